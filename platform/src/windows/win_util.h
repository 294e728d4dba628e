// Helpers of the Windows implementations: UTF-8 and UTF-16 text, owned handles and file times.
// Private to platform.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform::win {

// UTF-16 of UTF-8 text (invalid sequences become U+FFFD) and back (unpaired surrogates too).
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// Languages of FormatMessage: the one Windows picks for the user (the system's own), and US
// English.
inline constexpr DWORD system_language = 0;
inline constexpr DWORD english_us = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The message text of `code` from the message table of `module` (null: the system's), in the first
// of `languages` that has one, without the line break FormatMessage ends it with. Empty when none
// has it.
std::string message_text(DWORD code, HMODULE module, std::initializer_list<DWORD> languages);

// An HRESULT as the connector shows it: the system's text for it, in the system's language or else
// in English, and the HRESULT as "0x" and eight upper-case hexadecimal digits in parentheses; the
// hexadecimal form alone when there is no text.
std::string hresult_text(std::int32_t result);

// `count` characters drawn from letters and digits by the system's cryptographic generator.
OsResult<std::string> random_characters(std::size_t count);

// The error GetLastError holds, as an unexpected value.
inline tl::unexpected<OsError> last_failure() {
  return tl::unexpected<OsError>(last_os_error());
}

// Sole owner of a kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t kUnixEpochAsFileTime = 116'444'736'000'000'000;

// A FILETIME as 100-nanosecond intervals since 1970-01-01 UTC (negative before).
inline std::int64_t unix_100ns(FILETIME time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks) - kUnixEpochAsFileTime;
}

inline FILETIME file_time_from_unix_100ns(std::int64_t since_1970) {
  const auto ticks = static_cast<std::uint64_t>(since_1970 + kUnixEpochAsFileTime);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFF'FFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// Floor division for times before 1970.
inline std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t q = value / divisor;
  return (value % divisor < 0) ? q - 1 : q;
}

}  // namespace platform::win
