#include "zip_maker.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

#include "temp_dir.hpp"

namespace swl_test {

namespace {
constexpr time_t kEntryTime = 1577836800;  // 2020-01-01 00:00:00 UTC
}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const auto path = dir / "archive.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.kind == ZipEntry::Folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) {
      zip_discard(za);
      throw std::runtime_error("cannot add " + e.name);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    // A fixed time, so the same entries always give the same bytes: archives
    // built a moment apart would otherwise differ when a two-second step of
    // the zip clock falls between them.
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), kEntryTime, 0);
    if (e.kind == ZipEntry::Link) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    throw std::runtime_error("zip_close failed");
  }
  auto bytes = read(path);
  if (!bytes) throw std::runtime_error("cannot read the archive");
  return *bytes;
}

}  // namespace swl_test
