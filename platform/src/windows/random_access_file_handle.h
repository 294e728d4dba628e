// The open file behind a RandomAccessFile, shared by the file's own calls and its byte-range locks.
#pragma once

#include "platform/random_access_file.h"
#include "windows/win_util.h"

namespace platform {

struct RandomAccessFile::Handle {
  win::UniqueHandle file;
};

// An OVERLAPPED that only carries a file position (the handle itself is synchronous).
inline OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset & 0xFFFF'FFFFu);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

}  // namespace platform
