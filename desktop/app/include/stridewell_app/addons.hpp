#pragma once
// The game folders as the addon manager shows them to the page: one row per
// flavour folder with its addon state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "swl_sync/json.hpp"

namespace stridewell_app {

// The addon state of one flavour folder. `latest` is the version of the
// cached release; `why` the failure recorded for the folder.
namespace folder_state {
struct Current {  // installed, nothing newer applies
  bool operator==(const Current&) const = default;
};
struct Waiting {  // a newer release goes in once this folder's game is not running
  std::string latest;
  bool operator==(const Waiting&) const = default;
};
struct Missing {  // no addon here; the cached release fits this folder's game
  std::string latest;
  bool operator==(const Missing&) const = default;
};
struct Developer {  // a developer copy, never changed
  bool operator==(const Developer&) const = default;
};
struct Failed {  // the last install here failed
  std::string why;
  bool operator==(const Failed&) const = default;
};
struct Behind {  // newer release, automatic updates off, not asked for this folder
  std::string latest;
  bool operator==(const Behind&) const = default;
};
struct OtherClient {  // the release is for another game version, or this one is unknown
  bool operator==(const OtherClient&) const = default;
};
}  // namespace folder_state

using FolderState = std::variant<folder_state::Current, folder_state::Waiting, folder_state::Missing,
                                 folder_state::Developer, folder_state::Failed, folder_state::Behind,
                                 folder_state::OtherClient>;

// One row of `folders` in the Status.
struct Folder {
  std::string path;  // display text (invalid UTF-8 replaced)
  std::string name;
  std::uint64_t characters = 0;           // saved files that name a character
  std::optional<std::string> addon;       // absent: no addon, or a developer copy
  std::optional<std::uint64_t> updated_at;  // last install by this program, seconds since the epoch
  FolderState state;
  bool operator==(const Folder&) const = default;
};

// The row as the page reads it, keys in this order, with `latest` or `why`
// right after `state` for the states that carry one:
// {"path":"/g/_retail_","name":"_retail_","characters":2,"addon":null,"updatedAt":null,"state":"missing","latest":"1.4.0"}
swl_sync::json::Ordered folder_json(const Folder& folder);

}  // namespace stridewell_app
