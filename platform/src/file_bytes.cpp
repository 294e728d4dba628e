/*
 * Grows a FileBytes buffer to a larger capacity, keeping its first size_ bytes and leaving the
 * rest uninitialized.
 */
#include <cstring>

#include "platform/files.h"

namespace platform {

void FileBytes::reserve_uncleared(std::size_t capacity) {
  // Never shrinks, so a smaller request is a no-op.
  if (capacity <= capacity_) return;
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

}  // namespace platform
