#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string>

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

// The options every request of ours has: the URL, http and https only, no redirects followed by
// libcurl, HTTP/2 over TLS when offered, TLS 1.2 and up with verified peers, bodies as received.
CURLcode set_wire_options(CURL* handle, const std::string& url, char* error_text,
                          std::chrono::milliseconds connect_timeout, curl_slist* headers) {
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  return code;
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

  CURLcode code = set_wire_options(handle, request.url, error_text.data(), options.connect_timeout,
                                   header_list->get());
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_SHARE, impl_->share);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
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

namespace {

using SteadyClock = std::chrono::steady_clock;

// One download across its redirects. A hop's head whose status is a redirect with a location is
// not the final head: its body is dropped and the next hop goes to the location.
struct Download {
  Download(DownloadReceiver& receiver, const DownloadOptions& options)
      : receiver(receiver),
        options(options),
        head_deadline(SteadyClock::now() + options.head_timeout),
        redirects_left(options.max_redirects) {}

  DownloadReceiver& receiver;
  const DownloadOptions& options;
  SteadyClock::time_point head_deadline;
  SteadyClock::time_point body_deadline = SteadyClock::time_point::max();
  int redirects_left = 0;

  // Per hop.
  Transfer transfer;
  bool redirect = false;

  // Once the final head has arrived.
  bool delivered = false;
  bool unwanted = false;  // the receiver did not want the body
  bool stopped = false;   // the receiver stopped the body
  // Why we ended the transfer ourselves, when we did.
  std::optional<std::string> own_failure;

  void next_hop() {
    transfer = Transfer{};
    redirect = false;
  }
};

size_t on_download_header(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const bool was_final = d->transfer.final_head;
  const size_t length = on_header(data, size, count, &d->transfer);
  if (was_final || !d->transfer.final_head) return length;
  const int status = d->transfer.head_status;
  if (is_followed_redirect(status) && d->transfer.response.first_header("location")) {
    if (d->redirects_left-- <= 0) {
      d->own_failure = "too many redirects";
      return 0;
    }
    d->redirect = true;
    return length;
  }
  d->delivered = true;
  d->body_deadline = SteadyClock::now() + d->options.body_timeout;
  if (!d->receiver.head(status, d->transfer.response.headers)) {
    d->unwanted = true;
    return 0;
  }
  return length;
}

size_t on_download_body(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t length = size * count;
  if (d->redirect || !d->delivered) return length;
  if (!d->receiver.body({reinterpret_cast<const std::uint8_t*>(data), length})) {
    d->stopped = true;
    return 0;
  }
  return length;
}

// libcurl calls it at least once a second while a transfer runs, also while nothing arrives.
int on_download_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  const auto deadline = d->delivered ? d->body_deadline : d->head_deadline;
  if (SteadyClock::now() < deadline) return 0;
  d->own_failure = d->delivered ? "the body did not arrive within its time limit"
                                : "the response head did not arrive within its time limit";
  return 1;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

tl::expected<DownloadOutcome, DownloadError> download(const HttpRequest& request,
                                                      const DownloadOptions& options,
                                                      DownloadReceiver& receiver) {
  const auto not_built = [](std::string text) {
    return tl::unexpected(DownloadError(std::move(text), true));
  };
  if (auto init = global_init(); !init) return not_built(init.error());
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return not_built("builder error: failed to create a libcurl handle");
  auto header_list = build_header_list(request.headers);
  if (!header_list) return fail(header_list.error());

  Download d(receiver, options);
  std::string url = request.url;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  for (;;) {
    d.next_hop();
    error_text[0] = '\0';
    CURLcode code = set_wire_options(handle.get(), url, error_text.data(), options.connect_timeout,
                                     header_list->get());
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(handle.get(), option, value);
    };
    set(CURLOPT_HTTPGET, 1L);
    if (options.proxy) {
      set(CURLOPT_PROXY, options.proxy->c_str());
      set(CURLOPT_NOPROXY, "");
    }
    set(CURLOPT_HEADERFUNCTION, &on_download_header);
    set(CURLOPT_HEADERDATA, &d);
    set(CURLOPT_WRITEFUNCTION, &on_download_body);
    set(CURLOPT_WRITEDATA, &d);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_download_progress);
    set(CURLOPT_XFERINFODATA, &d);
    if (code == CURLE_OK) code = curl_easy_perform(handle.get());
    const std::string text = d.own_failure   ? *d.own_failure
                             : error_text[0] ? std::string(error_text.data())
                                             : std::string(curl_easy_strerror(code));
    if (d.redirect && !d.own_failure) {
      char* next = nullptr;
      if (curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
          next != nullptr) {
        url = next;
        curl_easy_reset(handle.get());
        continue;
      }
      return fail("error sending request for url (" + url + "): redirect without a target");
    }
    if (!d.delivered) {
      if (code == CURLE_OK) return fail("error sending request for url (" + url + "): no answer");
      return fail("error sending request for url (" + url + "): " + text);
    }
    DownloadOutcome outcome;
    outcome.status = d.transfer.head_status;
    if (code != CURLE_OK && !d.unwanted) {
      outcome.body_error = "error reading response body for url (" + url + "): " +
                           (d.stopped ? std::string("the receiver stopped the transfer") : text);
    }
    return outcome;
  }
}

std::optional<std::string> current_user_proxy() {
  return std::nullopt;
}

}  // namespace platform
