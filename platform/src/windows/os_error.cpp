// OsError from GetLastError codes, with the system's English message text.
#include "platform/os_error.h"

#include <windows.h>

#include <fmt/format.h>

#include "windows/win_util.h"

namespace platform {
namespace {

// Groups Win32 codes into the kinds callers branch on; any code not listed here becomes other.
OsErrorKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return OsErrorKind::not_found;
    case ERROR_ACCESS_DENIED:
      return OsErrorKind::permission_denied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return OsErrorKind::already_exists;
    case ERROR_LOCK_VIOLATION:
      return OsErrorKind::lock_conflict;
    case ERROR_OPERATION_ABORTED:
      return OsErrorKind::interrupted;
    default:
      return OsErrorKind::other;
  }
}

// Text in a code page (CP_UTF8, or CP_ACP: the ANSI code page) as UTF-16.
std::wstring wide_from(UINT code_page, std::string_view text) {
  if (text.empty()) return {};
  // The first call, with no output buffer, returns the UTF-16 length needed, and the second fills
  // a string of that size; empty input returns early because a zero length would read as failure.
  const int size =
      MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

}  // namespace

OsError os_error(int code) {
  const auto value = static_cast<DWORD>(code);
  // In US English when the system has it, else in its own language.
  std::string text = win::message_text(value, nullptr, {win::english_us, win::system_language});
  // FormatMessage can find no text in any of the languages for codes it does not know, hence the
  // fallback.
  return OsError{code, kind_of(value), text.empty() ? "Unknown error" : std::move(text)};
}

OsError os_error(const std::error_code& error) {
  // Win32 codes wrapped in a std::error_code take the same path as GetLastError values.
  if (error.category() == std::system_category()) return os_error(error.value());
  // Another category, mostly the C runtime's errno values (the generic category), whose texts come
  // in the ANSI code page.
  OsErrorKind kind = OsErrorKind::other;
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    kind = OsErrorKind::not_found;
  } else if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    kind = OsErrorKind::permission_denied;
  } else if (error == std::errc::file_exists) {
    kind = OsErrorKind::already_exists;
  } else if (error == std::errc::interrupted) {
    kind = OsErrorKind::interrupted;
  }
  // The runtime's message is widened from the ANSI code page and re-encoded, so the text of every
  // OsError is UTF-8.
  return OsError{error.value(), kind, win::utf8(wide_from(CP_ACP, error.message()))};
}

OsError last_os_error() {
  // Must run before any other API call that could overwrite the thread's last error code.
  return os_error(static_cast<int>(GetLastError()));
}

namespace win {

std::string message_text(DWORD code, HMODULE module, std::initializer_list<DWORD> languages) {
  // Without a module the text comes from the system's message table; IGNORE_INSERTS leaves
  // %1-style placeholders literal since no arguments are passed, and ALLOCATE_BUFFER has the
  // system allocate the buffer, which is freed with LocalFree below.
  const DWORD flags =
      (module == nullptr ? FORMAT_MESSAGE_FROM_SYSTEM : FORMAT_MESSAGE_FROM_HMODULE) |
      FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  // Tries each language in order and returns the first text found; if none has one, the result is
  // empty.
  for (DWORD language : languages) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(flags, module, code, language,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0) continue;
    std::wstring_view text(buffer, length);
    // Trailing CR, LF and spaces are dropped, e.g. "Access is denied.\r\n" becomes "Access is
    // denied.".
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
      text.remove_suffix(1);
    std::string result = utf8(text);
    LocalFree(buffer);
    return result;
  }
  return {};
}

std::string hresult_text(std::int32_t result) {
  const auto code = static_cast<DWORD>(result);
  // E.g. -2147024891 becomes 0x80070005; unlike os_error, the system's language is tried before US
  // English here.
  const std::string hex = fmt::format("0x{:08X}", code);
  const std::string text = message_text(code, nullptr, {system_language, english_us});
  return text.empty() ? hex : text + " (" + hex + ")";
}

std::wstring wide(std::string_view text) {
  return wide_from(CP_UTF8, text);
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // Same two-call pattern as wide_from: measure the UTF-8 size, then convert into a string of
  // exactly that size.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

}  // namespace win
}  // namespace platform
