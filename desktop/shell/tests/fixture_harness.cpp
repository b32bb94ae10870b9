// The page and commands of the add-on tests that run in the real shell: the
// fixture page, whose start is announced by its "ready" command.

#include "harness.hpp"

namespace shell_fixture {
const stridewell_shell::AssetTable& page_assets();
}

namespace harness {

const stridewell_shell::AssetTable& page_table() { return shell_fixture::page_assets(); }

stridewell_shell::CommandTable commands() {
  stridewell_shell::CommandTable t;
  t.now("ready", {}, [](auto&, auto&) -> stridewell_shell::Answer {
    page_ready();
    return stridewell_shell::Json::null();
  });
  return t;
}

}  // namespace harness
