/*
 * Checks Url::parse and href against Node's URL over a list of inputs, and checks that with_path
 * replaces only the path. All inputs go to a single node process as one JSON array built with
 * json::append_string. Node prints one JSON string per input, either the href or the marker
 * "<failure>", and the lines are read back in input order.
 */
#include "cli/url.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/json.h"
#include "test_support.h"

namespace kestrun {
namespace {

// Node's URL is the oracle: every input is parsed by both, and both must agree on failure or on
// the serialised text.
TEST(Url, ParsesAndSerialisesLikeNode) {
  // The inputs cover trimming, credentials, backslashes, IPv4 number forms, IPv6, international
  // names, out-of-range ports, special and other schemes, opaque paths, file URLs, relative
  // references and percent-encoding.
  const std::vector<std::string> inputs = {
      "https://x",
      "http://127.0.0.1:8089/",
      "HTTPS://Example.COM:443/a/b?q=1#f",
      "http://example.com:80",
      "http://example.com:8080/./a/../b/%2e%2E/c",
      "  http://example.com/ a b \t\n",
      "http://user:pa ss@host/p",
      "http://@host/",
      "http://a@b@host/",
      "http:example.com/x",
      "http:\\\\example.com\\a\\b",
      "http://0x7f.1/",
      "http://127.1/",
      "http://2130706433/",
      "http://256.256.256.256/",
      "http://1.2.3.4.5/",
      "http://09.1.1.1/",
      "http://[::1]:3000/",
      "http://[2001:db8:0:0:1:0:0:1]/",
      "http://[::ffff:192.168.0.1]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[::1/",
      "http://exa mple.com/",
      "http://ex%41mple.com/",
      "http://bücher.de/",
      "http://xn--bcher-kva.de/",
      "http://example.com:65536/",
      "http://example.com:99999999999999999/",
      "http://example.com:/x",
      "http:///example.com/",
      "http://",
      "https://example.com/?a='b'&c=<d>#<e>`",
      "foo://example.com/?a='b'",
      "foo://Ex ample/",
      "foo://EXAMPLE/%zz",
      "foo:/a/b",
      "foo:/.//a",
      "foo:opaque path?q#f",
      "mailto:someone@example.com",
      "data:text/plain,hello world",
      "file:///C:/x/../y",
      "file://localhost/etc/passwd",
      "file:///a/../../b",
      "file:c|/x",
      "file://host/share/x",
      "ws://example.com:80/",
      "wss://example.com:443/x",
      "ftp://example.com:21/",
      "/api",
      "api/x",
      "",
      "1http://x/",
      "a+b-c.d://x/",
      "http://example.com/{}|^`",
      "http://example.com/\xc3\xa4?\xc3\xa4#\xc3\xa4",
  };
  // Node reads standard input (descriptor 0), and JSON.stringify keeps each result on one line
  // even when it holds a line break, so results pair with inputs line by line.
  std::string script =
      "const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
      "for (const i of inputs) { let r; try { r = new URL(i).href; } catch { r = '<failure>'; }"
      " console.log(JSON.stringify(r)); }";
  std::string json = "[";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i) json += ",";
    json::append_string(json, inputs[i]);
  }
  json += "]";
  auto node = test::run_program({"node", "-e", script}, json);
  // An exit code of 127 is taken to mean that node is missing, and the test is skipped rather than
  // failed.
  if (node.exit_code == 127) GTEST_SKIP() << "node is not installed";
  ASSERT_EQ(node.exit_code, 0) << node.err;
  std::istringstream lines(node.out);
  for (const auto& input : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // Each line is parsed back as JSON, so node's escapes are undone before the comparison.
    auto doc = json::Document::parse(line);
    ASSERT_TRUE(doc) << line;
    const std::string& expected = doc->root().text;
    auto url = Url::parse(input);
    if (expected == "<failure>") {
      // The streamed message is evaluated only when the expectation fails, that is, when url holds
      // a value, so url-> is valid there; likewise, url.error() below is read only on failure.
      EXPECT_FALSE(url) << "'" << input << "' parsed as " << url->href();
    } else {
      ASSERT_TRUE(url) << "'" << input << "': " << url.error() << ", node: " << expected;
      EXPECT_EQ(url->href(), expected) << input;
    }
  }
}

TEST(Url, PathReplacementKeepsQueryAndFragment) {
  struct Case {
    std::string base, path, expected;
  };
  // The base's own path is dropped while its query and fragment stay; an empty path gives "/" for
  // a special scheme, a space is percent-encoded, and an opaque path such as mailto's is left
  // unchanged.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8089/", "/api/zi-zir/v2/server-state",
       "http://127.0.0.1:8089/api/zi-zir/v2/server-state"},
      {"https://x/prefix/?k=v#frag", "/api/zi-zir/v2/data",
       "https://x/api/zi-zir/v2/data?k=v#frag"},
      {"https://x", "", "https://x/"},
      {"foo://h/a", "b c", "foo://h/b%20c"},
      {"mailto:a@b", "/x", "mailto:a@b"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.base);
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(url->with_path(c.path).href(), c.expected) << c.base << " + " << c.path;
  }
}

}  // namespace
}  // namespace kestrun
