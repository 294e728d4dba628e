// The open file behind a RandomAccessFile, shared by the file's own calls and its byte-range locks.
#pragma once

#include <unistd.h>

#include "platform/random_access_file.h"

namespace platform {

struct RandomAccessFile::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace platform
