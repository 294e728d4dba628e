// What the HTTP clients of every system share: the checks of request headers, the response
// header look-up and the deadline of a request.
#include "http_headers.h"

#include <algorithm>
#include <chrono>

namespace platform {
namespace {

// Bytes of 0x80 and above match neither the ranges nor the list, so any non-ASCII byte is
// rejected.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_header_name(std::string_view name) {
  // An empty name fails; "X-Id" passes, but "X Id" fails at the space.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

Result<void> check_request_header(const HttpHeader& header) {
  if (!is_header_name(header.name))
    return fail("builder error: header '" + header.name +
                "': " + std::string(invalid_header_name_text));
  // Only whether the check succeeds matters here; the copy it returns is dropped.
  if (!check_header_value(header.value))
    return fail("builder error: header '" + header.name +
                "': " + std::string(invalid_header_value_text));
  return {};
}

Result<std::string> check_header_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Rejects control bytes other than tab, and DEL; bytes of 0x80 and above pass. For example,
    // "a\r\nb" fails at the CR.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
      return fail(std::string(invalid_header_value_text));
  }
  return std::string(value);
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string_view> HttpResponse::first_header(std::string_view lower_case_name) const {
  for (const HttpHeader& header : headers)
    if (header.name == lower_case_name) return std::string_view(header.value);
  return std::nullopt;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  // The client's whole-request limit applies as it is.
  return perform(request, request_timeout_of(*impl_));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request,
                                      std::chrono::steady_clock::time_point deadline) const {
  // Rounding up means that 0.4 ms left counts as 1 ms, so only a deadline that is already reached
  // fails without sending.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero())
    return fail("error sending request for url (" + request.url + "): deadline has passed");
  // Whichever is shorter, the client's limit or the time left, bounds the request.
  return perform(request, std::min(request_timeout_of(*impl_), left));
}

}  // namespace platform
