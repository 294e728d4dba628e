// The body of a cloud answer read as text, for the failure texts of the cloud requests. A function
// of its argument; any thread.
//
// The encoding is the `charset` parameter of the answer's first content-type header (any label ICU
// knows, matched without regard to case), UTF-8 when there is none or ICU does not know it. A
// byte-order mark at the start of the body (UTF-8, UTF-16 or UTF-32) wins over the label and is not
// part of the text. Bytes that do not decode become U+FFFD; the result is always UTF-8. A body
// that could not be read to its end gives the empty text.
#pragma once

#include <string>

#include "platform/http_client.h"

namespace kestrun {

std::string response_text(const platform::HttpResponse& response);

// "<code> <reason phrase>: <body text>", the tail of every "got status" failure text.
std::string status_and_text(const platform::HttpResponse& response);

}  // namespace kestrun
