// What the HTTP clients of every system share. Private to platform.
#pragma once

#include <chrono>

#include "platform/http_client.h"

namespace platform {

// A header name must be a token (RFC 9110): letters, digits and !#$%&'*+-.^_`|~.
bool is_header_name(std::string_view name);

// The header's name and value as the request may carry them, or "builder error: header '<name>':
// failed to parse header name" (or "... value").
Result<void> check_request_header(const HttpHeader& header);

// A status a download follows to its location: 301, 302, 303, 307 and 308.
bool is_followed_redirect(int status);

// The client's whole-request limit (defined beside each system's client).
std::chrono::milliseconds request_timeout_of(const HttpClient::Impl& impl);

}  // namespace platform
