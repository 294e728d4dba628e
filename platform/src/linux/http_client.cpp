#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "http_headers.h"

namespace platform {

namespace {

// Idle easy handles kept for reuse; each keeps its own live connections, so a run whose requests
// follow one another reuses one connection. More handles than this exist only while that many
// requests run at once.
constexpr std::size_t max_idle_handles = 8;

char lower_case(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

void append_lower_case(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(lower_case(c));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_case(x) == lower_case(y);
         });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

const char* method_text(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
  }
  return "GET";
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Builds libcurl's header list: the caller's headers in order, names in lower case (as HTTP/2
// requires, and alike on HTTP/1.1), then the removal of the headers
// libcurl would add by itself ("Name:" with nothing after the colon removes one; "Name;" sends an
// empty value).
Result<Slist> build_header_list(const std::vector<HttpHeader>& headers) {
  Slist list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool has_expect = false;
  bool has_content_type = false;
  std::string line;
  for (const HttpHeader& header : headers) {
    if (auto checked = check_request_header(header); !checked) return fail(checked.error());
    has_expect = has_expect || equals_ignoring_case(header.name, "expect");
    has_content_type = has_content_type || equals_ignoring_case(header.name, "content-type");
    line.clear();
    append_lower_case(line, header.name);
    if (header.value.empty()) {
      line.append(";");
    } else {
      line.append(": ").append(header.value);
    }
    if (!append(line)) return fail("builder error: out of memory");
  }
  if (!has_expect && !append("Expect:")) return fail("builder error: out of memory");
  if (!has_content_type && !append("Content-Type:")) return fail("builder error: out of memory");
  return list;
}

struct Transfer {
  HttpResponse response;
  bool head_done = false;   // lines after the head are trailers, which are not kept
  bool final_head = false;  // a head with a status from 200 up ended: the body comes next
  int head_status = 0;      // the status of the head being read
};

// The status code of a status line "HTTP/<version> <code> <reason>", 0 when there is none.
int status_of(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  int code = 0;
  for (char c : line.substr(blank + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// One header line of the response. A status line starts a new head (after an interim 1xx answer
// only the final head counts); a line starting with blank or tab continues the last value; a blank
// line ends the head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  std::vector<HttpHeader>& headers = transfer->response.headers;
  if (line.substr(0, 5) == "HTTP/") {
    headers.clear();
    transfer->head_done = false;
    transfer->head_status = status_of(line);
    return length;
  }
  if (transfer->head_done) return length;
  if (trim_ows(line).empty()) {
    transfer->head_done = true;
    transfer->final_head = transfer->head_status >= 200;
    return length;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    std::string_view more = trim_ows(line);
    if (!headers.empty() && !more.empty()) headers.back().value.append(" ").append(more);
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  HttpHeader header;
  append_lower_case(header.name, line.substr(0, colon));
  header.value.assign(trim_ows(line.substr(colon + 1)));
  headers.push_back(std::move(header));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  transfer->response.body.insert(transfer->response.body.end(), bytes, bytes + length);
  return length;
}

Result<void> global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
  if (code != CURLE_OK)
    return fail(std::string("failed to initialise libcurl: ") + curl_easy_strerror(code));
  return {};
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  // One lock per kind of shared data (DNS answers, TLS sessions), as libcurl asks for them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_lock;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  CURL* take_handle() {
    {
      std::lock_guard guard(idle_lock);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  // Resets the handle's options, which point into the finished request, and keeps its live
  // connections for the next request.
  void give_back(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard guard(idle_lock);
      if (idle.size() < max_idle_handles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
};

std::chrono::milliseconds request_timeout_of(const HttpClient::Impl& impl) {
  return impl.options.request_timeout;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(const HttpClientOptions& options) {
  if (auto init = global_init(); !init) return fail(init.error());
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->share = curl_share_init();
  if (impl->share == nullptr) return fail("failed to create the libcurl share handle");
  CURLSHcode code = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  if (code == CURLSHE_OK)
    code = curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  if (code == CURLSHE_OK) code = curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  if (code == CURLSHE_OK)
    code = curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (code == CURLSHE_OK)
    code = curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (code != CURLSHE_OK)
    return fail(std::string("failed to set up the libcurl share handle: ") +
                curl_share_strerror(code));
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request,
                                         std::chrono::milliseconds timeout) const {
  const HttpClientOptions& options = impl_->options;
  auto header_list = build_header_list(request.headers);
  if (!header_list) return fail(header_list.error());

  CURL* handle = impl_->take_handle();
  if (handle == nullptr) return fail("builder error: failed to create a libcurl handle");
  struct GiveBack {
    Impl* impl;
    CURL* handle;
    ~GiveBack() { impl->give_back(handle); }
  } give_back{impl_.get(), handle};

  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  static const char empty_body[] = "";

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text.data());
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, impl_->share);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, header_list->get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  if (request.method == HttpMethod::Get && request.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS,
        request.body.empty() ? empty_body : reinterpret_cast<const char*>(request.body.data()));
    if (request.method != HttpMethod::Post) set(CURLOPT_CUSTOMREQUEST, method_text(request.method));
  }
  if (code == CURLE_OK) code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    const char* text = error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(code);
    if (!transfer.final_head)
      return fail("error sending request for url (" + request.url + "): " + text);
    transfer.response.body_error =
        "error reading response body for url (" + request.url + "): " + text;
    transfer.response.status = transfer.head_status;
    return std::move(transfer.response);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace platform
