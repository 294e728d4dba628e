// The HTTP client on WinHTTP: one session per client (WinHTTP pools its connections and TLS
// sessions and is safe from any thread), TLS 1.2 and 1.3 against the system's root store, HTTP/2
// where the system offers it, redirects returned as they are. Proxies: the environment's
// (https_proxy, http_proxy, no_proxy, also in upper case) when set, else the current user's
// Internet settings (WinHttpGetIEProxyConfigForCurrentUser): a fixed proxy with its bypass list,
// or automatic detection and a configuration script, asked per URL.
#include "platform/http_client.h"

#include <windows.h>
// After windows.h.
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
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

// WinHTTP limits each step only, and a server that stays silent can outlast them: at the deadline
// the watchdog closes the request handle, which ends the blocking call in progress. The handle is
// closed exactly once, by the watchdog or by the owner.
class RequestWatchdog {
 public:
  RequestWatchdog(HINTERNET request, std::chrono::steady_clock::time_point deadline)
      : request_(request), thread_([this, deadline] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_until(lock, deadline, [this] { return done_; })) {
            fired_ = true;
            WinHttpCloseHandle(request_);
          }
        }) {}
  RequestWatchdog(const RequestWatchdog&) = delete;
  RequestWatchdog& operator=(const RequestWatchdog&) = delete;
  ~RequestWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
    if (!fired_) WinHttpCloseHandle(request_);
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  HINTERNET request_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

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

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  UniqueInternet session;
  UserProxySettings user_proxy;

  // Sets the proxy of one request: the environment's, else the user's settings.
  void choose_proxy(HINTERNET request, const std::wstring& url, std::string_view host,
                    bool https) const {
    const auto env_proxy =
        https ? environment("https_proxy", "HTTPS_PROXY") : environment("http_proxy", nullptr);
    if (env_proxy) {
      const auto no_proxy = environment("no_proxy", "NO_PROXY");
      if (no_proxy && bypassed(host, *no_proxy)) return;
      std::wstring server = proxy_server(*env_proxy);
      WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.data(), nullptr};
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
      return;
    }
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
      if (WinHttpGetProxyForUrl(session.get(), url.c_str(), &automatic, &info)) {
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
        if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
        return;
      }
    }
    if (!user_proxy.proxy.empty()) {
      std::wstring server = user_proxy.proxy;
      std::wstring bypass = user_proxy.bypass;
      WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.data(),
                              bypass.empty() ? nullptr : bypass.data()};
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }
  }
};

std::chrono::milliseconds request_timeout_of(const HttpClient::Impl& impl) {
  return impl.options.request_timeout;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(const HttpClientOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // No user agent: none is sent.
  impl->session.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0));
  if (!impl->session) return fail("failed to open the WinHTTP session: " + last_error_text());
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(impl->session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    // Systems without TLS 1.3 in WinHTTP refuse the flag: TLS 1.2 alone.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(impl->session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                     sizeof protocols);
  }
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(impl->session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  impl->user_proxy = UserProxySettings::read();
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request,
                                         std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const auto sending_failed = [&](const std::string& text) {
    return fail("error sending request for url (" + request.url + "): " + text);
  };
  // WinHTTP has limits per step only: each step gets what is left of the whole.
  const auto left_ms = [&] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 1, 0x7FFF'FFFF));
  };

  std::wstring headers;
  bool has_accept = false;
  for (const HttpHeader& header : request.headers) {
    if (auto checked = check_request_header(header); !checked) return fail(checked.error());
    has_accept = has_accept || lower(header.name) == "accept";
    headers += win::wide(lower(header.name)) + L": " + win::wide(header.value) + L"\r\n";
  }
  if (!has_accept) headers += L"accept: */*\r\n";

  // Only http and https, whatever the case of the scheme; anything else is refused unsent.
  const auto scheme_end = request.url.find("://");
  const std::string scheme =
      lower(std::string_view(request.url).substr(0, std::min(scheme_end, request.url.size())));
  if (scheme_end == std::string::npos || (scheme != "http" && scheme != "https")) {
    return sending_failed("URL scheme is not allowed");
  }
  const std::wstring url = win::wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return fail("builder error: relative URL without a base");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return sending_failed("URL scheme is not allowed");
  }
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  UniqueInternet connection(WinHttpConnect(impl_->session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return sending_failed(last_error_text());
  UniqueInternet handle(WinHttpOpenRequest(
      connection.get(), method_text(request.method), path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return sending_failed(last_error_text());
  HINTERNET req = handle.release();
  RequestWatchdog watchdog(req, deadline);
  // The failure text of a call, the deadline's when the watchdog ended it.
  const auto failure_text = [&] {
    const DWORD code = GetLastError();
    return winhttp_error_text(watchdog.fired() ? DWORD{ERROR_WINHTTP_TIMEOUT} : code);
  };
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
  const int connect_ms = static_cast<int>(
      std::min<std::chrono::milliseconds::rep>(impl_->options.connect_timeout.count(), left_ms()));
  WinHttpSetTimeouts(req, left_ms(), connect_ms, left_ms(), left_ms());
  impl_->choose_proxy(req, url, win::utf8(host), https);

  const void* body = request.body.empty() ? WINHTTP_NO_REQUEST_DATA : request.body.data();
  const auto body_size = static_cast<DWORD>(request.body.size());
  if (!WinHttpSendRequest(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                          const_cast<void*>(body), body_size, body_size, 0) ||
      !WinHttpReceiveResponse(req, nullptr)) {
    return sending_failed(failure_text());
  }

  HttpResponse response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return sending_failed(failure_text());
  }
  response.status = static_cast<int>(status);
  size = 0;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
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
        if (!response.headers.empty())
          response.headers.back().value.append(" ").append(trim_ows(line));
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      response.headers.push_back(
          HttpHeader{lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    }
  }

  for (;;) {
    const int receive_ms = left_ms();
    WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<int*>(&receive_ms),
                     sizeof receive_ms);
    std::uint8_t buffer[16 * 1024];
    DWORD n = 0;
    if (!WinHttpReadData(req, buffer, sizeof buffer, &n)) {
      response.body_error =
          "error reading response body for url (" + request.url + "): " + failure_text();
      break;
    }
    if (n == 0) break;
    response.body.insert(response.body.end(), buffer, buffer + n);
    if (Clock::now() >= deadline) {
      response.body_error = "error reading response body for url (" + request.url +
                            "): " + winhttp_error_text(ERROR_WINHTTP_TIMEOUT);
      break;
    }
  }
  return response;
}

}  // namespace platform
