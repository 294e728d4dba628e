/*
 * Decodes a response body to UTF-8 with ICU. A byte-order mark found by
 * ucnv_detectUnicodeSignature picks the source charset. Otherwise the charset parameter of the
 * content-type header picks it. Each conversion runs twice: once to measure the output, once to
 * fill it. A label that is missing, too long or unknown to ICU falls back to converting the bytes
 * as UTF-8.
 */
#include "sync/response_text.h"

#include <unicode/ucnv.h>

#include <string_view>

namespace kestrun {
namespace {

constexpr std::string_view utf8_label = "UTF-8";
// Long enough for any registered charset name.
constexpr std::size_t max_label_length = 64;

// Lower-cases ASCII only, whatever the locale, for matching parameter names.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The charset parameter of a content-type value: `type/subtype; charset=label` (label optionally
// quoted). Empty when there is none.
std::string charset_of(std::string_view content_type) {
  // Example: for "text/plain; Charset=\"ISO-8859-1\"" the first ';' is at 10. The parameter after
  // it trims to Charset="ISO-8859-1", its name lowers to charset, and the quotes are stripped,
  // giving ISO-8859-1.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const std::size_t next = rest.find(';');
    std::string_view parameter = trim(rest.substr(0, next));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos) {
      std::string name;
      for (char c : trim(parameter.substr(0, equals))) name.push_back(lower(c));
      std::string_view value = trim(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (name == "charset") return std::string(value);
    }
    // next counts from the start of rest, which begins at at + 1, so the next ';' lies at at + 1 +
    // next; npos ends the loop.
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return {};
}

// Converts with ICU's substituting callbacks; false when the converter cannot be opened.
bool convert_to_utf8(const char* label, std::string_view bytes, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  // With no target buffer the call only measures: needed is the UTF-8 length, and a non-empty
  // input reports U_BUFFER_OVERFLOW_ERROR.
  const int32_t needed = ucnv_convert("UTF-8", label, nullptr, 0, bytes.data(),
                                      static_cast<int32_t>(bytes.size()), &status);
  // Any other failure, such as a label ICU does not know, means no converter.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(needed));
  // Empty input gives empty text without a second call.
  if (needed == 0) return true;
  status = U_ZERO_ERROR;
  ucnv_convert("UTF-8", label, out.data(), needed, bytes.data(), static_cast<int32_t>(bytes.size()),
               &status);
  // The buffer holds exactly needed bytes with no room for a terminator, so the not-terminated
  // warning is the expected outcome.
  return U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING;
}

}  // namespace

std::string response_text(const platform::HttpResponse& response) {
  if (response.body_error) return {};  // a body only partly read is no text
  std::string_view bytes(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  std::string label;
  UErrorCode status = U_ZERO_ERROR;
  int32_t signature_length = 0;
  const char* signature = ucnv_detectUnicodeSignature(
      bytes.data(), static_cast<int32_t>(bytes.size()), &signature_length, &status);
  // A byte-order mark names the charset, and its bytes are dropped so the text starts after it.
  if (U_SUCCESS(status) && signature != nullptr) {
    label = signature;
    bytes.remove_prefix(static_cast<std::size_t>(signature_length));
  } else if (auto content_type = response.first_header("content-type")) {
    label = charset_of(*content_type);
    // An overlong label is discarded, leading to the UTF-8 fallback.
    if (label.size() > max_label_length) label.clear();
  }
  std::string text;
  if (!label.empty() && convert_to_utf8(label.c_str(), bytes, text)) return text;
  // Reached when no label was found or its converter could not be opened.
  convert_to_utf8(utf8_label.data(), bytes, text);
  return text;
}

std::string status_and_text(const platform::HttpResponse& response) {
  // A body that failed to read leaves the part after the colon empty.
  return platform::status_text(response.status) + ": " + response_text(response);
}

}  // namespace kestrun
