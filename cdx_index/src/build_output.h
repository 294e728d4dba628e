// The file a build writes a new index into, opened the one way every build into a file opens it:
// created, or an existing one cut to zero bytes, for reading and writing, others free to read,
// write and delete it meanwhile (on Windows a new file's attributes are normal, so an existing
// hidden or system file is refused). Only an ordinary file will do: the build seeks in it and its
// caller reads it back whole, so a FIFO or a device under that name (a symbolic link is followed)
// is refused before anything is written. A commit checks its mark with it before it writes a table,
// so that the rebuild that follows cannot fail on its file. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "platform/os_error.h"
#include "platform/random_access_file.h"

namespace cdx_index {

struct BuildOutputError {
  enum class Why {
    cannot_open,   // the system refused the open: `error`
    not_ordinary,  // it opened, and is no ordinary file
  };
  Why why = Why::cannot_open;
  platform::OsError error;  // not_ordinary: none, of kind `other`

  // The system's text, or "not an ordinary file".
  std::string text() const {
    return why == Why::not_ordinary ? std::string("not an ordinary file") : error.text();
  }
};

// `found` is the file as it is spelt on disk.
tl::expected<platform::RandomAccessFile, BuildOutputError> create_build_output(
    const std::filesystem::path& found);

}  // namespace cdx_index
