#include "stridewell_app/addons.hpp"

#include <type_traits>

#include "json_null.hpp"

namespace stridewell_app {

namespace json = swl_sync::json;

json::Ordered folder_json(const Folder& folder) {
  json::Ordered out = json::Ordered::object();
  out["path"] = folder.path;
  out["name"] = folder.name;
  out["characters"] = folder.characters;
  out["addon"] = or_null(folder.addon);
  out["updatedAt"] = or_null(folder.updated_at);
  std::visit(
      [&out](const auto& state) {
        using T = std::decay_t<decltype(state)>;
        namespace fs = folder_state;
        if constexpr (std::is_same_v<T, fs::Current>) {
          out["state"] = "current";
        } else if constexpr (std::is_same_v<T, fs::Waiting>) {
          out["state"] = "waiting";
          out["latest"] = state.latest;
        } else if constexpr (std::is_same_v<T, fs::Missing>) {
          out["state"] = "missing";
          out["latest"] = state.latest;
        } else if constexpr (std::is_same_v<T, fs::Developer>) {
          out["state"] = "developer";
        } else if constexpr (std::is_same_v<T, fs::Failed>) {
          out["state"] = "failed";
          out["why"] = state.why;
        } else if constexpr (std::is_same_v<T, fs::Behind>) {
          out["state"] = "behind";
          out["latest"] = state.latest;
        } else {
          static_assert(std::is_same_v<T, fs::OtherClient>);
          out["state"] = "otherClient";
        }
      },
      folder.state);
  return out;
}

}  // namespace stridewell_app
