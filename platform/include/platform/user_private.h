// Files and directories that only the user running the connector may read: checks and set-up for
// places that hold personal data. Plain blocking calls; safe from any thread.
#pragma once

#include <filesystem>

#include "platform/os_error.h"

namespace platform {

// What stands at a path that should be a directory of the user's own.
enum class DirectoryOwner {
  user,            // a directory (not a symbolic link) owned by the user
  symbolic_link,   // a symbolic link, wherever it points
  someone_else,    // a directory owned by another user
  not_a_directory  // a file or another kind of entry
};

// Looks at the path itself, symbolic links not followed. Fails when nothing can be read there.
OsResult<DirectoryOwner> directory_owner(const std::filesystem::path& dir);

// Creates the file empty when it is missing, readable and writable by the user only (Linux: mode
// 0600), and takes an existing file's rights for group and others away; its contents stay. Does not
// follow a symbolic link at the path.
OsResult<void> make_private_file(const std::filesystem::path& path);

}  // namespace platform
