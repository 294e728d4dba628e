#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "environment.h"
#include "loopback_server.h"
#include "wine.h"

namespace platform {
namespace {

using testing::LoopbackServer;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string text(const std::vector<std::uint8_t>& body) {
  return {body.begin(), body.end()};
}

// The header lines of a raw request, without the request line and the host line.
std::vector<std::string> header_lines(const std::string& request) {
  std::vector<std::string> lines;
  // head_end is where the blank line starts. The loop runs while at is below head_end + 2, so the
  // last header line, which ends at head_end, is still taken. Example: for "GET / HTTP/1.1\r\nA:
  // 1\r\n\r\n", at starts at 16 and head_end is 20. "A: 1" is taken, at becomes 22, and the loop
  // ends.
  const size_t head_end = request.find("\r\n\r\n");
  size_t at = request.find("\r\n") + 2;
  while (at < head_end + 2) {
    const size_t end = request.find("\r\n", at);
    std::string line = request.substr(at, end - at);
    // rfind at position 0 is a prefix test, and only the capitalised "Host:" spelling is dropped.
    if (line.rfind("Host:", 0) != 0) lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

std::unique_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
  // A proxy set in the test's environment must not take the loopback requests.
#ifdef _WIN32
  ::_putenv_s("no_proxy", "127.0.0.1");
#else
  test_support::set_environment_variable("no_proxy", "127.0.0.1");
#endif
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

// What Wine's WinHTTP changes in a request head, undone before comparing: a "Connection:
// Keep-Alive" line of its own before the others, and a blank after the colon of an empty value.
std::vector<std::string> without_wine_additions(std::vector<std::string> lines) {
  if (!test_support::running_under_wine()) return lines;
  if (!lines.empty() && lines.front() == "Connection: Keep-Alive") lines.erase(lines.begin());
  for (std::string& line : lines)
    if (line.ends_with(": ") && line.find(": ") == line.size() - 2) line.pop_back();
  return lines;
}

TEST(HttpClient, SendsExactlyTheCallersHeadersAndTheBody) {
  struct Case {
    HttpMethod method;
    std::string body;
    std::vector<HttpHeader> headers;
    std::string request_line;
    std::vector<std::string> lines;  // everything after the request line but host, in order
  };
  const std::vector<Case> cases = {
      {HttpMethod::Get,
       "",
       {{"authorization", "key-1"},
        {"x-osversion", "Debian 12 [64-bit]"},
        {"accept-encoding", "zstd"}},
       "GET /api/state?q=1 HTTP/1.1",
       {"Accept: */*", "authorization: key-1", "x-osversion: Debian 12 [64-bit]",
        "accept-encoding: zstd"}},
      {HttpMethod::Post,
       "\x28\xb5\x2f\xfd",
       {{"Authorization", ""}, {"X-LumarelVersion", "v\tr\xc3\xa4"}},
       "POST /api/state?q=1 HTTP/1.1",
       {"Accept: */*", "authorization:", "x-lumarelversion: v\tr\xc3\xa4", "Content-Length: 4"}},
      {HttpMethod::Put,
       "{}",
       {{"accept", "application/json"}, {"content-type", "application/json"}},
       "PUT /api/state?q=1 HTTP/1.1",
       {"accept: application/json", "content-type: application/json", "Content-Length: 2"}},
      {HttpMethod::Post,
       "",
       {},
       "POST /api/state?q=1 HTTP/1.1",
       {"Accept: */*", "Content-Length: 0"}},
  };
  LoopbackServer server(
      [](const std::string&) { return LoopbackServer::answer("HTTP/1.1 200 OK", "", ""); });
  auto client = make_client();
  for (const Case& c : cases) {
    auto response =
        client->send({c.method, server.url("/api/state?q=1"), c.headers, bytes(c.body)});
    ASSERT_TRUE(response) << response.error();
    // requests() grows with each request, so back() is the request just sent.
    const std::string request = server.requests().back();
    EXPECT_EQ(request.substr(0, request.find("\r\n")), c.request_line);
    EXPECT_EQ(without_wine_additions(header_lines(request)), c.lines) << c.request_line;
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), c.body);
  }
  // One connection served all requests one after another.
  EXPECT_EQ(server.connection_count(), 1);
}

TEST(HttpClient, ReturnsStatusHeadersAndBodyAsReceived) {
  struct Case {
    std::string answer;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool interim_head = false;  // Wine's WinHTTP refuses any answer with one (error 12152)
  };
  // Response header names are expected in lower case and in arrival order. Duplicates stay
  // separate, and the blanks around a value are trimmed, so "  b " gives "b". Each answer built
  // with LoopbackServer::answer is expected to carry a content-length equal to its body length,
  // for example 4 for "nope". Chunks "ab" and "c" join to "abc".
  const std::vector<Case> cases = {
      {LoopbackServer::answer("HTTP/1.1 404 Not Found",
                              "Content-Type: text/plain\r\nX-Dup: a\r\nx-dup:  b \r\n", "nope"),
       404,
       {{"content-type", "text/plain"}, {"x-dup", "a"}, {"x-dup", "b"}, {"content-length", "4"}},
       "nope"},
      // Compressed bodies are handed over undecoded: the caller decides how to decode.
      {LoopbackServer::answer("HTTP/1.1 200 OK", "Content-Encoding: gzip\r\n", "\x1f\x8b not gzip"),
       200,
       {{"content-encoding", "gzip"}, {"content-length", "11"}},
       "\x1f\x8b not gzip"},
      // A redirect is an answer like any other: not followed.
      {LoopbackServer::answer("HTTP/1.1 302 Found", "Location: /elsewhere\r\n", ""),
       302,
       {{"location", "/elsewhere"}, {"content-length", "0"}},
       ""},
      // Chunks are joined; trailers are not headers.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n"
       "x-trailer: 9\r\n\r\n",
       200,
       {{"transfer-encoding", "chunked"}},
       "abc"},
      // Only the final head of a response counts.
      {"HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n" +
           LoopbackServer::answer("HTTP/1.1 599 Odd", "X-Late: 2\r\n", "z"),
       599,
       {{"x-late", "2"}, {"content-length", "1"}},
       "z",
       true},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    if (c.interim_head && test_support::running_under_wine()) continue;
    // Each case gets a new server, so one recorded request shows nothing was retried or followed.
    LoopbackServer server([&](const std::string&) { return c.answer; });
    auto response = client->send({HttpMethod::Get, server.url("/"), {}, {}});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const HttpHeader& header : response->headers)
      headers.emplace_back(header.name, header.value);
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(text(response->body), c.body);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// A failure after the final head is the body's, told apart from one of the whole request: the
// status and headers stay usable.
TEST(HttpClient, ABodyThatFailsKeepsTheStatusAndHeaders) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string answer;
    int status;
    std::string error_part;     // of the body error after its url
    bool bad_framing = false;   // Wine's WinHTTP takes the chunk size "zz" for the last chunk: an
                                // empty body, no error
    bool interim_head = false;  // Wine's WinHTTP refuses any answer with one (error 12152)
  };
  // "zz" is not a hex chunk size, so the body fails after a readable head. The last case announces
  // five bytes, sends two and stalls, so only the 1 s request limit ends it. An empty error_part
  // matches at any position, so the first two cases check only the prefix.
  const std::vector<Case> cases = {
      {"HTTP/1.1 503 Service Unavailable\r\n" + chunked + "zz\r\n", 503, "", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + chunked + "zz\r\n", 200, "", true,
       true},
      // The whole-request limit ends a body that stops coming.
      {"HTTP/1.1 200 OK\r\n" + chunked + "5\r\nab", 200, "timed out"},
  };
  // Short limits keep the stalled case to about one second.
  auto client = make_client({.connect_timeout = 1s, .request_timeout = 1s});
  const bool wine = test_support::running_under_wine();
  for (const Case& c : cases) {
    if (c.interim_head && wine) continue;
    LoopbackServer server([&](const std::string&) { return c.answer; });
    auto response = client->send({HttpMethod::Get, server.url("/x"), {}, {}});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    // Every answer's head holds only transfer-encoding, so exactly one header is expected.
    ASSERT_EQ(response->headers.size(), 1u);
    EXPECT_EQ(response->headers[0].name, "transfer-encoding");
    if (c.bad_framing && wine) {
      EXPECT_EQ(text(response->body), "");
      continue;
    }
    ASSERT_TRUE(response->body_error);
    const std::string prefix = "error reading response body for url (" + server.url("/x") + "): ";
    EXPECT_TRUE(response->body_error->starts_with(prefix)) << *response->body_error;
    EXPECT_NE(response->body_error->find(c.error_part, prefix.size()), std::string::npos)
        << *response->body_error;
  }
  // A well-formed answer on the same client shows that body_error stays empty when nothing failed.
  LoopbackServer fine(
      [](const std::string&) { return LoopbackServer::answer("HTTP/1.1 200 OK", "", "ok"); });
  auto whole = client->send({HttpMethod::Get, fine.url("/"), {}, {}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->body_error);
}

TEST(HttpClient, FailsWithoutSendingWhatItMustNotSend) {
  struct Case {
    std::string name;
    std::string url;  // "{}" stands for the loopback server's address
    std::vector<HttpHeader> headers;
    std::string error_part;
  };
  // Every case must fail before a connection is made: a malformed header name or value, or a
  // scheme other than http (ftp in either case, or file).
  const std::vector<Case> cases = {
      {"line break in a value",
       "http://{}/",
       {{"x-osversion", "Linux\r\nx-evil: 1"}},
       "builder error: header 'x-osversion': failed to parse header value"},
      {"NUL in a value",
       "http://{}/",
       {{"authorization", std::string("a\0b", 3)}},
       "failed to parse header value"},
      {"colon in a name", "http://{}/", {{"x-a: b", "c"}}, "failed to parse header name"},
      {"ftp scheme", "ftp://{}/", {}, "error sending request for url (ftp://"},
      {"ftp scheme in capitals", "FTP://{}/", {}, "error sending request for url"},
      {"file scheme",
       "file:///etc/hostname",
       {},
       "error sending request for url (file:///etc/hostname)"},
  };
  LoopbackServer server(
      [](const std::string&) { return LoopbackServer::answer("HTTP/1.1 200 OK", "", ""); });
  auto client = make_client();
  for (const Case& c : cases) {
    std::string url = c.url;
    // Puts the loopback address and port in place of "{}"; the file URL has no placeholder and
    // stays as it is.
    if (size_t at = url.find("{}"); at != std::string::npos)
      url.replace(at, 2, "127.0.0.1:" + std::to_string(server.port()));
    auto response = client->send({HttpMethod::Get, url, c.headers, {}});
    ASSERT_FALSE(response) << c.name;
    EXPECT_NE(response.error().find(c.error_part), std::string::npos)
        << c.name << ": " << response.error();
    // A refused header value never shows in the text: it may be a secret.
    EXPECT_EQ(response.error().find("x-evil"), std::string::npos);
  }
  // The pause gives a stray connection time to reach the server before the count is taken, so zero
  // shows that no case connected.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connection_count(), 0);
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  // Destroying the server leaves its port with no listener, so the later connection is refused.
  int port = 0;
  {
    LoopbackServer closed([](const std::string&) { return std::nullopt; });
    port = closed.port();
  }
  auto client = make_client();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto response = client->send({HttpMethod::Get, url, {}, {}});
  ASSERT_FALSE(response);
  // rfind at position 0 equal to 0 is a prefix test on the error text.
  EXPECT_EQ(response.error().rfind("error sending request for url (" + url + "): ", 0), 0u)
      << response.error();
}

TEST(HttpClient, WholeRequestTimeoutEndsARequestThatIsNeverAnswered) {
  LoopbackServer silent([](const std::string&) { return std::nullopt; });
  auto client = make_client({.connect_timeout = 1s, .request_timeout = 1s});
  const auto start = std::chrono::steady_clock::now();
  auto response = client->send({HttpMethod::Get, silent.url("/"), {}, {}});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
  // The window of 900 ms to 5 s allows for scheduling delay. It shows that the 1 s limit ended the
  // request, not an early failure or a hang.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  // The request reached the server exactly once before the limit ended it.
  EXPECT_EQ(silent.requests().size(), 1u);
}

// A caller's deadline cuts a request short of the client's own limit; a deadline already gone sends
// nothing at all.
TEST(HttpClient, DeadlineOfTheRequestEndsItEarlyOrSendsNothing) {
  LoopbackServer silent([](const std::string&) { return std::nullopt; });
  // The client's limits are long, so only the request's deadline can end it within 5 s.
  auto client = make_client({.connect_timeout = 5s, .request_timeout = 30s});
  struct Case {
    std::chrono::milliseconds deadline_in;
    std::size_t requests_seen;  // by the server so far
  };
  // Both cases expect one request in total because requests() accumulates on the same server. The
  // 300 ms case delivers one request, and the -1 ms case, whose deadline has already passed, adds
  // none.
  for (const Case& c : {Case{300ms, 1}, Case{-1ms, 1}}) {
    const auto start = std::chrono::steady_clock::now();
    auto response =
        client->send({HttpMethod::Post, silent.url("/"), {}, bytes("x")}, start + c.deadline_in);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(silent.requests().size(), c.requests_seen) << c.deadline_in.count();
  }
}

TEST(HttpClient, ServesSeveralThreadsAtOnce) {
  LoopbackServer server([](const std::string& request) {
    // Skips "GET " (4 characters) and takes the text up to the next space. The path is echoed as
    // the body, so each response can be matched to its request.
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    return LoopbackServer::answer("HTTP/1.1 200 OK", "", path);
  });
  auto client = make_client();
  constexpr int threads = 6;
  constexpr int requests_each = 5;
  std::vector<std::thread> workers;
  std::atomic<int> right{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < requests_each; ++i) {
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto response = client->send({HttpMethod::Get, server.url(path), {}, {}});
        // A failed or mismatched response leaves the count short. The atomic counter lets all
        // threads add to it.
        if (response && text(response->body) == path) ++right;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(right, threads * requests_each);
  // The bound allows up to one connection per concurrent thread.
  EXPECT_LE(server.connection_count(), threads);
}

TEST(HeaderValue, RefusesControlBytesButTabAndHighBytes) {
  struct Case {
    std::string value;
    bool accepted;
  };
  // Tab and bytes from 0x80 up are accepted, as are space and tilde, the ends of the printable
  // range. Every other byte below 0x20, and 0x7f, is refused.
  const std::vector<Case> cases = {
      {"", true},         {"Debian GNU/Linux 12 (bookworm) [64-bit]", true},
      {"a\tb", true},     {"M\xc3\xbcnchen", true},
      {"\x80\xff", true}, {"a\nb", false},
      {"a\rb", false},    {std::string("a\0b", 3), false},
      {"\x01", false},    {"\x08", false},
      {"\x0b", false},    {"\x1f", false},
      {"a\x7f", false},   {" ~", true},
  };
  for (const Case& c : cases) {
    auto checked = check_header_value(c.value);
    EXPECT_EQ(checked.has_value(), c.accepted) << ::testing::PrintToString(c.value);
    // An accepted value comes back unchanged. A refused one gives a fixed text that does not
    // contain the value.
    EXPECT_EQ(checked ? *checked : checked.error(),
              c.accepted ? c.value : "failed to parse header value");
  }
}

TEST(StatusText, ShowsCodeAndStandardReason) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  // Codes without a standard reason show "<unknown status code>" after the number. status_reason
  // gives an empty string for 0.
  for (const auto& [code, expected] : cases) EXPECT_EQ(status_text(code), expected);
  EXPECT_EQ(status_reason(418), "I'm a teapot");
  EXPECT_EQ(status_reason(0), "");
}

// Keeps the head and the body it is given; stops the body after `stop_after` bytes.
struct Collector final : DownloadReceiver {
  bool want_body = true;
  // SIZE_MAX means the body is never stopped.
  std::size_t stop_after = SIZE_MAX;
  int status = 0;
  std::string body_text;
  bool head(int code, const std::vector<HttpHeader>&) override {
    status = code;
    // Returning false declines the body, and download then reports no body error.
    return want_body;
  }
  bool body(std::span<const std::uint8_t> piece) override {
    body_text.append(piece.begin(), piece.end());
    // The first call that takes the total past stop_after returns false, and that piece is still
    // kept.
    return body_text.size() <= stop_after;
  }
};

TEST(Download, FollowsRedirectsUpToItsLimitAndHandsOnTheFinalAnswer) {
  test_support::set_environment_variable("no_proxy", "127.0.0.1");
  LoopbackServer server([](const std::string& request) -> std::optional<std::string> {
    if (request.starts_with("GET /loop ")) {
      return LoopbackServer::answer("HTTP/1.1 302 Found", "location: /loop\r\n", "moved");
    }
    if (request.starts_with("GET /start ")) {
      return LoopbackServer::answer("HTTP/1.1 301 Moved", "location: /final\r\n", "moved");
    }
    return LoopbackServer::answer("HTTP/1.1 200 OK", "", "the package");
  });
  HttpRequest request;
  DownloadOptions options;
  // With a limit of 2, /start takes one hop to /final, which answers 200. /loop redirects to
  // itself, so after the first request and two followed redirects a third hop would be needed.
  // That fails, making 2 + 3 requests in all.
  options.max_redirects = 2;

  request.url = server.url("/start");
  Collector collector;
  auto done = download(request, options, collector);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->status, 200);
  EXPECT_FALSE(done->body_error);
  EXPECT_EQ(collector.body_text, "the package");  // the redirect's own body is not handed on

  request.url = server.url("/loop");
  Collector looped;
  auto loop = download(request, options, looped);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text,
            "error sending request for url (" + server.url("/loop") + "): too many redirects");
  // A status of 0 shows that head() was never called during the failed redirect chain.
  EXPECT_EQ(looped.status, 0);
  EXPECT_EQ(server.requests().size(), 2u + 3u);
}

TEST(Download, TheReceiverDecidesAboutTheBody) {
  test_support::set_environment_variable("no_proxy", "127.0.0.1");
  LoopbackServer server([](const std::string&) {
    return LoopbackServer::answer("HTTP/1.1 200 OK", "", std::string(100000, 'x'));
  });
  HttpRequest request;
  request.url = server.url("/p");

  Collector unwanted;
  unwanted.want_body = false;
  auto skipped = download(request, {}, unwanted);
  ASSERT_TRUE(skipped) << skipped.error().text;
  EXPECT_EQ(skipped->status, 200);
  EXPECT_FALSE(skipped->body_error);
  EXPECT_EQ(unwanted.body_text, "");

  Collector stopping;
  stopping.stop_after = 10;
  auto stopped = download(request, {}, stopping);
  ASSERT_TRUE(stopped) << stopped.error().text;
  // Stopping the body is reported as a body error, while the download itself still succeeds.
  EXPECT_EQ(stopped->body_error, "error reading response body for url (" + server.url("/p") +
                                     "): the receiver stopped the transfer");
}

TEST(Download, AProxyOfItsOwnTakesTheRequest) {
  // The loopback server plays the proxy: it gets the request with the whole URL in its first line.
  LoopbackServer proxy(
      [](const std::string&) { return std::string("HTTP/1.1 304 Not Modified\r\n\r\n"); });
  // "*" would bypass every environment proxy, yet the download's own proxy still takes the
  // request. The variable is set back right after the call.
  test_support::set_environment_variable("no_proxy",
                                         "*");  // ignored: the download's own proxy is the only one
  HttpRequest request;
  // A .invalid host never resolves, so the answer can only come from the proxy.
  request.url = "http://update.invalid/api/zi-zir/v2/update.msi?installed-version=x";
  DownloadOptions options;
  options.proxy = proxy.url("");
  Collector collector;
  auto done = download(request, options, collector);
  test_support::set_environment_variable("no_proxy", "127.0.0.1");
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->status, 304);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Wine's WinHTTP writes the default port into the URL it hands the proxy.
  const std::string sent_url =
      test_support::running_under_wine()
          ? "http://update.invalid:80/api/zi-zir/v2/update.msi?installed-version=x"
          : request.url;
  EXPECT_TRUE(requests[0].starts_with("GET " + sent_url + " HTTP/1.1\r\n")) << requests[0];
}

TEST(Download, AHeadThatNeverComesEndsAtItsLimit) {
  test_support::set_environment_variable("no_proxy", "127.0.0.1");
  LoopbackServer server([](const std::string&) { return std::nullopt; });
  HttpRequest request;
  request.url = server.url("/slow");
  DownloadOptions options;
  options.head_timeout = 200ms;
  Collector collector;
  const auto started = std::chrono::steady_clock::now();
  auto done = download(request, options, collector);
  // A 10 s bound shows the 200 ms head limit applied, not a longer default.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the default limit is 30 s
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "error sending request for url (" + server.url("/slow") +
                                   "): the response head did not arrive within its time limit");
  // The client was built, so this is a request failure, not a failure to build the client.
  EXPECT_FALSE(done.error().client_not_built) << "the client was made: the request failed";
}

}  // namespace
}  // namespace platform
