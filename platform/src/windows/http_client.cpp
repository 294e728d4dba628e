// The HTTP client on WinHTTP: one session per client (WinHTTP pools its connections and TLS
// sessions and is safe from any thread), TLS 1.2 and 1.3 against the system's root store, HTTP/2
// where the system offers it, redirects returned as they are (a download follows them itself, on a
// session of its own, which also carries the download's own proxy). Requests run in WinHTTP's
// asynchronous mode, so that waiting for each step can end at the request's deadline. Proxies of
// the client, set per request (WINHTTP_OPTION_PROXY): the environment's (https_proxy, http_proxy,
// no_proxy, also in upper case) when set, else the current user's Internet settings
// (WinHttpGetIEProxyConfigForCurrentUser): a fixed proxy with its bypass list, or automatic
// detection and a configuration script, asked per URL.
#include "platform/http_client.h"

#include <windows.h>
// After windows.h.
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "http_headers.h"
#include "windows/win_util.h"

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif
#ifndef WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL
#define WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL 133
#endif
#ifndef WINHTTP_PROTOCOL_FLAG_HTTP2
#define WINHTTP_PROTOCOL_FLAG_HTTP2 0x1
#endif

namespace platform {
namespace {

struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

// WinHTTP's own errors have their texts in winhttp.dll.
std::string winhttp_error_text(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS |
            FORMAT_MESSAGE_ALLOCATE_BUFFER,
        GetModuleHandleW(L"winhttp.dll"), code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length != 0) {
      std::wstring_view text(buffer, length);
      while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
      std::string result = win::utf8(text) + " (os error " + std::to_string(code) + ")";
      LocalFree(buffer);
      return result;
    }
  }
  // The texts of the common ones where winhttp.dll has none to give (as under Wine).
  static constexpr std::pair<DWORD, const char*> known[] = {
      {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was terminated abnormally"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
       "The server returned an invalid or unrecognized response"},
      {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
      {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation was canceled"},
  };
  for (const auto& [known_code, text] : known) {
    if (known_code == code) return std::string(text) + " (os error " + std::to_string(code) + ")";
  }
  return os_error(static_cast<int>(code)).text();
}

using Clock = std::chrono::steady_clock;

std::string last_error_text() {
  return winhttp_error_text(GetLastError());
}

char lower_case(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(lower_case(c));
  return out;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

const wchar_t* method_text(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return L"GET";
    case HttpMethod::Post:
      return L"POST";
    case HttpMethod::Put:
      return L"PUT";
  }
  return L"GET";
}

std::optional<std::string> environment(const char* lower_name, const char* upper_name) {
  for (const char* name : {lower_name, upper_name}) {
    if (name == nullptr) continue;
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return std::string(value);
  }
  return std::nullopt;
}

// True when host matches an entry of a no_proxy list ("*", "example.com", ".example.com").
bool bypassed(std::string_view host, std::string_view list) {
  const std::string host_lower = lower(host);
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string entry = lower(trim_ows(list.substr(0, comma)));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (host_lower == entry) return true;
    if (host_lower.size() > entry.size() &&
        host_lower.compare(host_lower.size() - entry.size(), entry.size(), entry) == 0 &&
        host_lower[host_lower.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The proxy "host:port" of a proxy URL such as "http://proxy:3128/".
std::wstring proxy_server(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  return win::wide(url);
}

// The current user's Internet settings, read once per client.
struct UserProxySettings {
  bool auto_detect = false;
  std::wstring auto_config_url;
  std::wstring proxy;
  std::wstring bypass;

  static UserProxySettings read() {
    UserProxySettings settings;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return settings;
    settings.auto_detect = config.fAutoDetect != FALSE;
    if (config.lpszAutoConfigUrl != nullptr) {
      settings.auto_config_url = config.lpszAutoConfigUrl;
      GlobalFree(config.lpszAutoConfigUrl);
    }
    if (config.lpszProxy != nullptr) {
      settings.proxy = config.lpszProxy;
      GlobalFree(config.lpszProxy);
    }
    if (config.lpszProxyBypass != nullptr) {
      settings.bypass = config.lpszProxyBypass;
      GlobalFree(config.lpszProxyBypass);
    }
    return settings;
  }
};

// Sets a named proxy ("host:port", or a per-scheme list) on one request.
void use_named_proxy(HINTERNET request, std::wstring server, std::wstring bypass = {}) {
  WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.data(),
                          bypass.empty() ? nullptr : bypass.data()};
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
}

// The environment's proxy of the scheme, set on the request unless no_proxy names the host. False
// when the environment names no proxy for the scheme.
bool use_environment_proxy(HINTERNET request, std::string_view host, bool https) {
  const auto env_proxy =
      https ? environment("https_proxy", "HTTPS_PROXY") : environment("http_proxy", nullptr);
  if (!env_proxy) return false;
  const auto no_proxy = environment("no_proxy", "NO_PROXY");
  if (!no_proxy || !bypassed(host, *no_proxy)) use_named_proxy(request, proxy_server(*env_proxy));
  return true;
}

// The request's header lines as WinHTTP takes them: "Accept: */*" unless the caller sets accept,
// the caller's headers in order (names in lower case), and the content length of a request that
// carries a body, even an empty one (every method but a GET without one). WinHTTP adds Host, and
// uses our content length instead of adding its own.
Result<std::wstring> header_block(const std::vector<HttpHeader>& headers,
                                  std::optional<std::size_t> content_length) {
  std::wstring block;
  bool has_accept = false;
  for (const HttpHeader& header : headers) {
    if (auto checked = check_request_header(header); !checked) return fail(checked.error());
    has_accept = has_accept || lower(header.name) == "accept";
    block += win::wide(lower(header.name)) + L": " + win::wide(header.value) + L"\r\n";
  }
  if (!has_accept) block.insert(0, L"Accept: */*\r\n");
  if (content_length) block += L"Content-Length: " + std::to_wstring(*content_length) + L"\r\n";
  return block;
}

std::string sending_failure(std::string_view url, std::string_view text) {
  return "error sending request for url (" + std::string(url) + "): " + std::string(text);
}

std::string reading_failure(std::string_view url, std::string_view text) {
  return "error reading response body for url (" + std::string(url) + "): " + std::string(text);
}

// Where a URL points, as WinHTTP opens it.
struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

// Only http and https, whatever the case of the scheme; anything else is refused unsent.
Result<Target> target_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  const std::string scheme =
      lower(std::string_view(url).substr(0, std::min(scheme_end, url.size())));
  if (scheme_end == std::string::npos || (scheme != "http" && scheme != "https")) {
    return fail(sending_failure(url, "URL scheme is not allowed"));
  }
  const std::wstring wide_url = win::wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
    return fail("builder error: relative URL without a base");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail(sending_failure(url, "URL scheme is not allowed"));
  }
  Target target;
  target.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return target;
}

// What WinHTTP may still touch after a call of an asynchronous request returned: the completion
// the owner waits for, the body being sent and the buffer being read into. It lives until the
// request handle's last callback (WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING).
struct AsyncState {
  std::mutex mutex;
  std::condition_variable changed;
  bool completed = false;       // the call in progress has ended
  DWORD error = ERROR_SUCCESS;  // how it ended
  DWORD bytes = 0;              // what a read delivered
  bool closing = false;         // no callback comes after this
  std::vector<std::uint8_t> body;
  std::array<std::uint8_t, 16 * 1024> buffer{};
};

void CALLBACK on_request_status(HINTERNET, DWORD_PTR context, DWORD status, void* info,
                                DWORD length) {
  auto* state = reinterpret_cast<AsyncState*>(context);
  if (state == nullptr) return;
  std::lock_guard lock(state->mutex);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      state->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      state->bytes = length;
      state->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      state->error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      state->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      state->closing = true;
      break;
    default:
      return;
  }
  state->changed.notify_all();
}

// One request on its own connection handle, in WinHTTP's asynchronous mode. Each step starts its
// call and waits for the completion no longer than the step's deadline; at the deadline the request
// handle is closed, which cancels the call in progress, and the step ends with
// ERROR_WINHTTP_TIMEOUT. WinHTTP's own limits bound each wait for the network only, so a server
// that trickles its answer would outlast them: these waits are what holds a whole-request limit.
// Used by one thread at a time.
class AsyncRequest {
 public:
  static Result<std::unique_ptr<AsyncRequest>> open(HINTERNET session, const std::string& url,
                                                    const Target& target, const wchar_t* method) {
    std::unique_ptr<AsyncRequest> opened(new AsyncRequest);
    opened->connection_.reset(WinHttpConnect(session, target.host.c_str(), target.port, 0));
    if (!opened->connection_) return fail(sending_failure(url, last_error_text()));
    opened->request_ = WinHttpOpenRequest(opened->connection_.get(), method, target.path.c_str(),
                                          nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          target.https ? WINHTTP_FLAG_SECURE : 0);
    if (opened->request_ == nullptr) return fail(sending_failure(url, last_error_text()));
    // The context first: a handle closes with its last callback only when it has one.
    auto context = reinterpret_cast<DWORD_PTR>(opened->state_);
    if (!WinHttpSetOption(opened->request_, WINHTTP_OPTION_CONTEXT_VALUE, &context,
                          sizeof context) ||
        WinHttpSetStatusCallback(
            opened->request_, &on_request_status,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return fail(sending_failure(url, last_error_text()));
    }
    opened->callbacks_ = true;
    // Redirects are the caller's; no cookie jar.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(opened->request_, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    return opened;
  }

  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  // Closes the request and waits for its last callback. Should that never come, the state is left
  // to WinHTTP rather than freed under it.
  ~AsyncRequest() {
    if (request_ != nullptr) close();
    if (!callbacks_) {
      delete state_;
      return;
    }
    std::unique_lock lock(state_->mutex);
    const bool closed = state_->changed.wait_for(lock, std::chrono::seconds(10),
                                                 [this] { return state_->closing; });
    lock.unlock();
    if (closed) delete state_;
  }

  HINTERNET handle() const { return request_; }
  // The handle was closed at a step's deadline; nothing more can be asked of it.
  bool timed_out() const { return timed_out_; }

  DWORD send(const std::wstring& headers, std::span<const std::uint8_t> body,
             Clock::time_point deadline) {
    state_->body.assign(body.begin(), body.end());
    const DWORD size = static_cast<DWORD>(state_->body.size());
    void* data = size == 0 ? WINHTTP_NO_REQUEST_DATA : state_->body.data();
    return step(deadline, [&] {
      return WinHttpSendRequest(request_, headers.c_str(), static_cast<DWORD>(headers.size()), data,
                                size, size, reinterpret_cast<DWORD_PTR>(state_));
    });
  }

  DWORD receive(Clock::time_point deadline) {
    return step(deadline, [&] { return WinHttpReceiveResponse(request_, nullptr); });
  }

  // The next piece of the body; an empty one at its end.
  DWORD read(std::span<const std::uint8_t>& piece, Clock::time_point deadline) {
    const DWORD code = step(deadline, [&] {
      return WinHttpReadData(request_, state_->buffer.data(),
                             static_cast<DWORD>(state_->buffer.size()), nullptr);
    });
    piece = code == ERROR_SUCCESS ? std::span<const std::uint8_t>(state_->buffer.data(), bytes_)
                                  : std::span<const std::uint8_t>();
    return code;
  }

 private:
  AsyncRequest() = default;

  template <typename Call>
  DWORD step(Clock::time_point deadline, Call call) {
    if (timed_out_) return ERROR_WINHTTP_TIMEOUT;
    {
      std::lock_guard lock(state_->mutex);
      state_->completed = false;
      state_->error = ERROR_SUCCESS;
      state_->bytes = 0;
    }
    if (!call()) return as_deadline(GetLastError(), deadline);
    std::unique_lock lock(state_->mutex);
    if (state_->changed.wait_until(lock, deadline, [this] { return state_->completed; })) {
      bytes_ = state_->bytes;
      return as_deadline(state_->error, deadline);
    }
    lock.unlock();
    timed_out_ = true;
    close();
    return ERROR_WINHTTP_TIMEOUT;
  }

  // WinHTTP's own limits end at the deadline too, with errors of their own (Wine passes on its
  // socket's WSAETIMEDOUT): a call that failed by a time limit, or once its deadline had passed,
  // failed by the deadline.
  static DWORD as_deadline(DWORD code, Clock::time_point deadline) {
    if (code == ERROR_SUCCESS) return code;
    if (code == WSAETIMEDOUT || Clock::now() >= deadline) return ERROR_WINHTTP_TIMEOUT;
    return code;
  }

  void close() {
    if (!closed_) WinHttpCloseHandle(request_);
    closed_ = true;
  }

  AsyncState* state_ = new AsyncState;
  UniqueInternet connection_;  // closed after the request, by the member's own destruction
  HINTERNET request_ = nullptr;
  DWORD bytes_ = 0;
  bool callbacks_ = false;  // the handle reports to state_, up to its closing
  bool closed_ = false;
  bool timed_out_ = false;
};

// The status code of a received response, 0 when WinHTTP has none.
int status_of(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return static_cast<int>(status);
}

// The headers of a received response, names in lower case, in arrival order.
std::vector<HttpHeader> headers_of(HINTERNET request) {
  std::vector<HttpHeader> headers;
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return headers;
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = win::utf8(raw);
  std::string_view rest = text;
  bool status_line = true;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    if (status_line) {
      status_line = false;
      continue;
    }
    if (trim_ows(line).empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!headers.empty()) headers.back().value.append(" ").append(trim_ows(line));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back(
        HttpHeader{lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return headers;
}

// Milliseconds left until the deadline, for WinHTTP's per-step limits: at least 1, rounded up so
// that a step's own limit never ends before the deadline.
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 1, 0x7FFF'FFFF));
}

void set_receive_timeout(HINTERNET request, Clock::time_point deadline) {
  int receive_ms = ms_until(deadline);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive_ms, sizeof receive_ms);
}

// Where a redirect's location points from `base`: an absolute URL, one without a scheme
// ("//host/path"), an absolute path or a path relative to the base's directory.
std::string resolve_location(const std::string& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return std::string(location);
  if (location.substr(0, 2) == "//") return base.substr(0, scheme_end + 1) + std::string(location);
  const auto path_start = base.find('/', scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  if (!location.empty() && location.front() == '/') return origin + std::string(location);
  std::string directory = path_start == std::string::npos ? "/" : base.substr(path_start);
  directory = directory.substr(0, directory.find_first_of("?#"));
  directory = directory.substr(0, directory.rfind('/') + 1);
  return origin + directory + std::string(location);
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  UniqueInternet session;  // asynchronous: the requests
  // Synchronous, for the configuration script's answers; opened only when the settings have one.
  UniqueInternet proxy_lookup;
  UserProxySettings user_proxy;

  // Sets the proxy of one request: the environment's, else the user's settings.
  void choose_proxy(HINTERNET request, const std::wstring& url, std::string_view host,
                    bool https) const {
    if (use_environment_proxy(request, host, https)) return;
    if (user_proxy.auto_detect || !user_proxy.auto_config_url.empty()) {
      WINHTTP_AUTOPROXY_OPTIONS automatic{};
      automatic.fAutoLogonIfChallenged = TRUE;
      if (!user_proxy.auto_config_url.empty()) {
        automatic.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        automatic.lpszAutoConfigUrl = user_proxy.auto_config_url.c_str();
      } else {
        automatic.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        automatic.dwAutoDetectFlags =
            WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      WINHTTP_PROXY_INFO info{};
      if (proxy_lookup &&
          WinHttpGetProxyForUrl(proxy_lookup.get(), url.c_str(), &automatic, &info)) {
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
        if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
        return;
      }
    }
    if (!user_proxy.proxy.empty()) use_named_proxy(request, user_proxy.proxy, user_proxy.bypass);
  }
};

std::chrono::milliseconds request_timeout_of(const HttpClient::Impl& impl) {
  return impl.options.request_timeout;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

namespace {

// A session of its own: no user agent (none is sent), TLS 1.2 and 1.3, HTTP/2 where the system
// offers it. Its proxy is `proxy` ("host:port") for every request, or none but the one set per
// request. Requests run asynchronously unless `synchronous`.
Result<UniqueInternet> open_session(const std::optional<std::wstring>& proxy = std::nullopt,
                                    bool synchronous = false) {
  UniqueInternet session(
      proxy ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->c_str(),
                          WINHTTP_NO_PROXY_BYPASS, synchronous ? 0 : WINHTTP_FLAG_ASYNC)
            : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, synchronous ? 0 : WINHTTP_FLAG_ASYNC));
  if (!session) return fail("failed to open the WinHTTP session: " + last_error_text());
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    // Systems without TLS 1.3 in WinHTTP refuse the flag: TLS 1.2 alone.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  return session;
}

// WinHTTP's limits per step, each what is left of the whole; connecting also within its own. They
// only back up the waits of AsyncRequest, which hold the deadline.
void set_step_timeouts(HINTERNET request, Clock::time_point deadline,
                       std::chrono::milliseconds connect_timeout) {
  const int connect_ms = static_cast<int>(
      std::min<std::chrono::milliseconds::rep>(connect_timeout.count(), ms_until(deadline)));
  WinHttpSetTimeouts(request, ms_until(deadline), connect_ms, ms_until(deadline),
                     ms_until(deadline));
  int response_ms = ms_until(deadline);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                   sizeof response_ms);
}

// The content length a request carries: every method but a GET without a body sends one.
std::optional<std::size_t> content_length_of(const HttpRequest& request) {
  if (request.method == HttpMethod::Get && request.body.empty()) return std::nullopt;
  return request.body.size();
}

}  // namespace

Result<std::unique_ptr<HttpClient>> HttpClient::create(const HttpClientOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto session = open_session();
  if (!session) return fail(session.error());
  impl->session = std::move(*session);
  impl->user_proxy = UserProxySettings::read();
  if (impl->user_proxy.auto_detect || !impl->user_proxy.auto_config_url.empty()) {
    auto lookup = open_session(std::nullopt, /*synchronous=*/true);
    if (!lookup) return fail(lookup.error());
    impl->proxy_lookup = std::move(*lookup);
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request,
                                         std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  auto headers = header_block(request.headers, content_length_of(request));
  if (!headers) return fail(headers.error());
  auto target = target_of(request.url);
  if (!target) return fail(target.error());
  auto opened =
      AsyncRequest::open(impl_->session.get(), request.url, *target, method_text(request.method));
  if (!opened) return fail(opened.error());
  AsyncRequest& req = **opened;
  set_step_timeouts(req.handle(), deadline, impl_->options.connect_timeout);
  impl_->choose_proxy(req.handle(), win::wide(request.url), win::utf8(target->host), target->https);

  DWORD code = req.send(*headers, request.body, deadline);
  if (code == ERROR_SUCCESS) code = req.receive(deadline);
  if (code != ERROR_SUCCESS) return fail(sending_failure(request.url, winhttp_error_text(code)));

  HttpResponse response;
  response.status = status_of(req.handle());
  if (response.status == 0)
    return fail(
        sending_failure(request.url, winhttp_error_text(ERROR_WINHTTP_INVALID_SERVER_RESPONSE)));
  response.headers = headers_of(req.handle());

  for (;;) {
    set_receive_timeout(req.handle(), deadline);
    std::span<const std::uint8_t> piece;
    if (code = req.read(piece, deadline); code != ERROR_SUCCESS) {
      response.body_error = reading_failure(request.url, winhttp_error_text(code));
      break;
    }
    if (piece.empty()) break;
    response.body.insert(response.body.end(), piece.begin(), piece.end());
    if (Clock::now() >= deadline) {
      response.body_error = reading_failure(request.url, winhttp_error_text(ERROR_WINHTTP_TIMEOUT));
      break;
    }
  }
  return response;
}

tl::expected<DownloadOutcome, DownloadError> download(const HttpRequest& request,
                                                      const DownloadOptions& options,
                                                      DownloadReceiver& receiver) {
  constexpr std::string_view head_late = "the response head did not arrive within its time limit";
  constexpr std::string_view body_late = "the body did not arrive within its time limit";
  auto headers = header_block(request.headers, std::nullopt);
  if (!headers) return fail(headers.error());
  // The download's own proxy is the session's, for every request and redirect: no bypass list, no
  // other source.
  auto session =
      open_session(options.proxy ? std::optional(proxy_server(*options.proxy)) : std::nullopt);
  if (!session) return tl::unexpected(DownloadError(std::move(session.error()), true));

  const auto head_deadline = Clock::now() + options.head_timeout;
  int redirects_left = options.max_redirects;
  std::string url = request.url;
  for (;;) {
    auto target = target_of(url);
    if (!target) return fail(target.error());
    if (Clock::now() >= head_deadline) return fail(sending_failure(url, head_late));
    auto opened = AsyncRequest::open(session->get(), url, *target, L"GET");
    if (!opened) return fail(opened.error());
    AsyncRequest& req = **opened;
    // Past its deadline a step fails with the limit's own text (ended at the deadline, or by
    // WinHTTP's step limit, which is what was left of the whole).
    const auto failure_text = [&](DWORD code, Clock::time_point deadline, std::string_view late) {
      if (req.timed_out() || (code == ERROR_WINHTTP_TIMEOUT && Clock::now() >= deadline))
        return std::string(late);
      return winhttp_error_text(code);
    };
    set_step_timeouts(req.handle(), head_deadline, options.connect_timeout);
    if (!options.proxy) use_environment_proxy(req.handle(), win::utf8(target->host), target->https);
    DWORD code = req.send(*headers, {}, head_deadline);
    if (code == ERROR_SUCCESS) code = req.receive(head_deadline);
    if (code != ERROR_SUCCESS)
      return fail(sending_failure(url, failure_text(code, head_deadline, head_late)));
    const int status = status_of(req.handle());
    if (status == 0)
      return fail(sending_failure(url, winhttp_error_text(ERROR_WINHTTP_INVALID_SERVER_RESPONSE)));
    const std::vector<HttpHeader> head = headers_of(req.handle());
    const auto location = std::find_if(head.begin(), head.end(),
                                       [](const HttpHeader& h) { return h.name == "location"; });
    if (is_followed_redirect(status) && location != head.end()) {
      if (redirects_left-- <= 0) return fail(sending_failure(url, "too many redirects"));
      url = resolve_location(url, location->value);
      continue;
    }

    DownloadOutcome outcome;
    outcome.status = status;
    if (!receiver.head(status, head)) return outcome;
    const auto body_deadline = Clock::now() + options.body_timeout;
    for (;;) {
      set_receive_timeout(req.handle(), body_deadline);
      std::span<const std::uint8_t> piece;
      if (code = req.read(piece, body_deadline); code != ERROR_SUCCESS) {
        outcome.body_error = reading_failure(url, failure_text(code, body_deadline, body_late));
        break;
      }
      if (piece.empty()) break;
      if (!receiver.body(piece)) {
        outcome.body_error = reading_failure(url, "the receiver stopped the transfer");
        break;
      }
      if (Clock::now() >= body_deadline) {
        outcome.body_error = reading_failure(url, body_late);
        break;
      }
    }
    return outcome;
  }
}

std::optional<std::string> current_user_proxy() {
  const UserProxySettings settings = UserProxySettings::read();
  if (settings.proxy.empty()) return std::nullopt;
  return win::utf8(settings.proxy);
}

}  // namespace platform
