#include "stridewell_app/addons.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using stridewell_app::Folder;
using stridewell_app::FolderState;
namespace folder_state = stridewell_app::folder_state;

namespace {

std::string text(const Folder& folder) {
  return stridewell_app::folder_json(folder).dump(-1, ' ', false, swl_sync::json::Ordered::error_handler_t::replace);
}

TEST(FolderJson, StateNameWithLatestOrWhyRightAfterIt) {
  const std::vector<std::pair<FolderState, std::string>> cases = {
      {folder_state::Current{}, R"("state":"current"})"},
      {folder_state::Waiting{"1.3.0"}, R"("state":"waiting","latest":"1.3.0"})"},
      {folder_state::Missing{"1.3.0"}, R"("state":"missing","latest":"1.3.0"})"},
      {folder_state::Developer{}, R"("state":"developer"})"},
      {folder_state::Failed{"the disk is full"}, R"("state":"failed","why":"the disk is full"})"},
      {folder_state::Behind{"1.3.0"}, R"("state":"behind","latest":"1.3.0"})"},
      {folder_state::OtherClient{}, R"("state":"otherClient"})"},
  };
  for (const auto& [state, tail] : cases) {
    const Folder folder{"/g/_retail_", "_retail_", 3, "1.2.0", 1700000000, state};
    EXPECT_EQ(text(folder),
              R"({"path":"/g/_retail_","name":"_retail_","characters":3,"addon":"1.2.0","updatedAt":1700000000,)" + tail);
  }
}

TEST(FolderJson, NoAddonAndNoInstallAreNull) {
  const Folder folder{"/g/_classic_", "_classic_", 0, std::nullopt, std::nullopt, folder_state::Missing{"1.3.0"}};
  EXPECT_EQ(text(folder),
            R"({"path":"/g/_classic_","name":"_classic_","characters":0,"addon":null,"updatedAt":null,"state":"missing","latest":"1.3.0"})");
}

}  // namespace
