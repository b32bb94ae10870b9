#pragma once
// The page permission grant: which shell facilities a page may call, from
// which window and which origin. Facility names hold a "." ("event.listen");
// the program's own command names never do.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace stridewell_shell {

enum class PageOrigin {
  Local,   // the page the shell serves from the embedded assets
  Remote,  // any other address
};

struct GrantEntry {
  std::string command;
  std::vector<std::string> windows;   // labels, matched exactly
  std::vector<std::string> webviews;  // labels, matched exactly
  bool local = true;                  // applies to the local page
  std::vector<std::string> remote_urls;  // other addresses it applies to (exact origins)
};

struct Grant {
  std::vector<GrantEntry> allowed;
  std::vector<GrantEntry> denied;
  // When false, the local page's calls of the program's own commands are not
  // held against the grant; calls from any other address always are.
  bool check_app_commands = false;
};

struct Caller {
  PageOrigin origin = PageOrigin::Remote;
  std::string_view origin_url;  // "stridewell://localhost", or the other page's origin
  std::string_view window;      // label of the window the page runs in
  std::string_view webview;     // label of the web view the page runs in
};

bool is_facility(std::string_view name);

// Whether `caller` may call `name`. The error is the text the page gets:
// "Command {name} not allowed by ACL". A permitted name may still have no
// handler; that answer ("Command {name} not found") is the dispatcher's.
std::expected<void, std::string> permit(const Grant& grant, const Caller& caller, std::string_view name);

}  // namespace stridewell_shell
