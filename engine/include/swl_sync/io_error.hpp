#pragma once
// The engine's I/O error: the system's error kind and its message.

#include <string>

namespace swl_sync {

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  IsADirectory,
  NotADirectory,
  DirectoryNotEmpty,
  StorageFull,
  ReadOnlyFilesystem,
  CrossesDevices,
  // Reserved for a state file that cannot be read as a State: the desktop
  // application sets a file aside as damaged on this kind alone, so no system
  // error may ever map to it.
  InvalidData,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;

  // Builds the error of a failed system call from its errno value.
  static IoError from_errno(int err);
  bool operator==(const IoError&) const = default;
};

}  // namespace swl_sync
