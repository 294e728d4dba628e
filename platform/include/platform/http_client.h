// HttpClient: the HTTP/1.1 and HTTP/2 client of the cloud requests, on libcurl. One client serves
// any number of threads at once; its connections, DNS answers and TLS sessions are kept and reused
// between requests. Also the header-value check and the table of standard reason phrases.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

inline constexpr std::string_view invalid_header_value_text = "failed to parse header value";
inline constexpr std::string_view invalid_header_name_text = "failed to parse header name";

// A header value may hold a tab and any byte from 0x20 up except 0x7F (bytes from 0x80 up pass
// unchanged); any other control byte would let a value end the header line or smuggle a new one.
// Answers the value, or invalid_header_value_text.
Result<std::string> check_header_value(std::string_view value);

// The standard reason phrase of a status code ("Not Found" for 404), "" for a code without one.
std::string_view status_reason(int code);

// "<code> <reason>" as status lines show it, "<code> <unknown status code>" for a code without one.
std::string status_text(int code);

struct HttpHeader {
  std::string name;
  std::string value;
};

enum class HttpMethod { Get, Post, Put };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order, names in lower case
  std::vector<std::uint8_t> body;   // sent as one buffer; empty: none for GET, length 0 otherwise
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // names in lower case, in arrival order, repeats kept
  std::vector<std::uint8_t> body;   // as received: no content decoding
  // Set when the status line and headers arrived but reading the body failed (the connection
  // broke, the deadline passed, the framing was wrong): the client's description. `body` then
  // holds only what arrived, which a caller must not take for the whole body.
  std::optional<std::string> body_error;

  // The value of the first header named `lower_case_name`, if any.
  std::optional<std::string_view> first_header(std::string_view lower_case_name) const;
  // A status from 200 to 299.
  bool is_success() const { return status >= 200 && status <= 299; }
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};  // from the start to the last body byte
};

// What goes on the wire is the caller's headers (names in lower case) plus only what HTTP itself
// needs: host, content length, and "accept: */*" unless the caller sets accept. No user agent, no
// "expect", no content type, no accept-encoding (callers that want a compressed answer ask for it
// and decode it). Redirects are returned as they are; only http and https URLs are served; TLS
// peers are verified against the system's CA store; proxies come from the environment (http_proxy,
// https_proxy, no_proxy).
//
// Failures are texts: "error sending request for url (<url>): <libcurl's description>" for anything
// between connecting and the end of the final response head (timeouts included); a failure after
// the head is the response's body_error, "error reading response body for url (<url>): <libcurl's
// description>"; "builder error: header '<name>':
// failed to parse header value" (or "... failed to parse header name") for a header refused before
// anything is sent. Header values never appear in a failure text.
class HttpClient {
 public:
  static Result<std::unique_ptr<HttpClient>> create(const HttpClientOptions& options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the whole response. Any thread, concurrently.
  Result<HttpResponse> send(const HttpRequest& request) const;
  // The same under a caller's own limit: the request is given up at `deadline`, even in the middle
  // of a transfer, when that comes before the client's request_timeout. Nothing is sent when the
  // deadline has already passed.
  Result<HttpResponse> send(const HttpRequest& request,
                            std::chrono::steady_clock::time_point deadline) const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  Result<HttpResponse> perform(const HttpRequest& request, std::chrono::milliseconds timeout) const;
  std::unique_ptr<Impl> impl_;
};

// A blocking GET whose body goes to the caller piece by piece instead of into memory: the download
// of the self-update, which has limits and a proxy of its own and shares nothing with HttpClient.
// The same wire rules as HttpClient; redirects (301, 302, 303, 307 and 308 with a location) are
// followed, at most max_redirects of them.
struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of the request to the end of the final response head, redirects included.
  std::chrono::milliseconds head_timeout{30'000};
  // From the end of the final response head to the last body byte.
  std::chrono::milliseconds body_timeout{30'000};
  int max_redirects = 10;
  // The one proxy of every scheme, no other proxy source consulted; none: the environment's.
  std::optional<std::string> proxy;
};

// Where a download's answer goes. Called on the calling thread, in order: head once, then body.
class DownloadReceiver {
 public:
  virtual ~DownloadReceiver() = default;
  // The final response head. False: the body is not wanted, the transfer ends there.
  virtual bool head(int status, const std::vector<HttpHeader>& headers) = 0;
  // The next piece of the body. False stops the transfer, which then ends with a body_error.
  virtual bool body(std::span<const std::uint8_t> piece) = 0;
};

struct DownloadOutcome {
  int status = 0;
  // As HttpResponse::body_error: the body did not arrive whole (its reading failed or passed its
  // limit, or the receiver stopped it).
  std::optional<std::string> body_error;
};

// Why a download ended without a final head.
struct DownloadError {
  // A failure of the request itself; every `fail(text)` of the download is one.
  DownloadError(std::string text, bool client_not_built = false)
      : text(std::move(text)), client_not_built(client_not_built) {}
  std::string text;
  // The HTTP client could not be made (the HTTP library did not start, or gave no session or
  // handle): nothing was sent.
  bool client_not_built = false;
};

// Sends the GET (request.method is ignored) and hands the final answer to `receiver`. Fails, with
// HttpClient's texts, when the client cannot be made or no final head arrived (connection, head
// limit, proxy, too many redirects, a header refused).
tl::expected<DownloadOutcome, DownloadError> download(const HttpRequest& request,
                                                      const DownloadOptions& options,
                                                      DownloadReceiver& receiver);

// The manual proxy entry of the current user's Internet settings, as it stands (Windows:
// "host:port" or a per-scheme list). Linux has no such setting: always none.
std::optional<std::string> current_user_proxy();

}  // namespace platform
