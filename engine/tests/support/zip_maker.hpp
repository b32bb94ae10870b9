#pragma once
// Zip archives built by a test with libzip, such as addon releases and the
// broken archives the installer must refuse.

#include <string>
#include <vector>

namespace swl_test {

struct ZipEntry {
  enum Kind { File, Folder, Link };
  std::string name;
  std::string data;  // a link's target for Link
  Kind kind = File;
};

// A zip of `entries` in order, the same bytes for the same entries. File
// data is stored uncompressed so that a test can find and damage it. Throws when libzip fails.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace swl_test
