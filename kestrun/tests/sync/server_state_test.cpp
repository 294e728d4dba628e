/*
 * Tests how an HTTP answer becomes server state and how the endpoint URL is built. The answer's
 * status is checked first. Only the first content-encoding header, spelled exactly "zstd",
 * triggers decompression, and that decompression has a size cap. Error bodies are turned into text
 * by byte-order mark, then charset label, then a UTF-8 fallback. Each table case goes through
 * server_state_from_response and is compared with the expected message, with the raw decoder's
 * result, or with an error text.
 */
#include "sync/server_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "read/cache/format.h"
#include "sync/response_text.h"

namespace kestrun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sets only status, headers and body; every other response field keeps its default.
platform::HttpResponse response(int status, std::vector<platform::HttpHeader> headers, Bytes body) {
  platform::HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Each char becomes one byte, so escapes such as "\xFC" stay single bytes.
Bytes text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Status, content-encoding and body text rules of the answer; the message is {patnr_whitelist: 5}.
TEST(ServerStateResponse, StatusEncodingAndTexts) {
  const Bytes message = {0x38, 0x05};
  // Dereferenced without a check: every case below assumes compressing this small message
  // succeeds.
  const Bytes packed = *compress_cache_payload(message);
  struct Case {
    std::string name;
    platform::HttpResponse answer;
    std::string error;  // empty: decodes to the message; kept_compressed: read as it came
  };
  // A sentinel that never matches a real error text; it tells the loop to compare with the raw
  // decoder instead.
  const std::string kept_compressed = "kept compressed";
  const std::vector<Case> cases = {
      {"plain body", response(200, {}, message), ""},
      {"zstd body", response(204, {{"content-encoding", "zstd"}}, packed), ""},
      {"only the first content-encoding counts",
       response(200, {{"content-encoding", "zstd"}, {"content-encoding", "gzip"}}, packed), ""},
      {"zstd in capitals is not zstd", response(200, {{"content-encoding", "ZSTD"}}, packed),
       kept_compressed},
      {"a list is not zstd", response(200, {{"content-encoding", "zstd, identity"}}, packed),
       kept_compressed},
      {"zstd marked but not zstd", response(200, {{"content-encoding", "zstd"}}, message),
       "failed to decompress zstd server state: "},
      {"not found", response(404, {}, text_bytes("nope")),
       "failed to load server state, got status 404 Not Found: nope"},
      {"unknown status, latin-1 text",
       response(599, {{"content-type", "text/plain; charset=ISO-8859-1"}}, {'M', 0xFC, 'h', 'e'}),
       "failed to load server state, got status 599 <unknown status code>: M\xC3\xBChe"},
      {"undecodable UTF-8 replaced, unknown charset falls back to UTF-8",
       response(500, {{"content-type", "text/plain; charset=\"no-such-set\""}}, {'a', 0xFF, 'b'}),
       "failed to load server state, got status 500 Internal Server Error: a\xEF\xBF\xBD"
       "b"},
      {"byte-order mark wins over the label",
       response(502, {{"content-type", "text/plain; charset=latin1"}},
                {0xFF, 0xFE, 'o', 0, 'k', 0}),
       "failed to load server state, got status 502 Bad Gateway: ok"},
      {"empty error body", response(500, {}, {}),
       "failed to load server state, got status 500 Internal Server Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = server_state_from_response(c.answer);
    // An unrecognised encoding leaves the body as it came, so the result must equal decoding those
    // bytes directly. On failure, the error is the decoder's message behind a fixed prefix.
    if (c.error == kept_compressed) {
      // The compressed bytes went to the decoder as they came.
      auto raw = api_model::protocol::decode_server_state(c.answer.body);
      ASSERT_EQ(state.has_value(), raw.has_value());
      if (state) {
        EXPECT_EQ(*state, *raw);
      } else {
        EXPECT_EQ(state.error(), "failed to parse server state: " + raw.error().display());
      }
    } else if (c.error.empty()) {
      ASSERT_TRUE(state) << state.error();
      EXPECT_EQ(state->patnr_whitelist, (std::vector<std::int32_t>{5}));
    } else {
      ASSERT_FALSE(state);
      // Decompression errors end with library text, so only the prefix is compared.
      EXPECT_EQ(state.error().substr(0, c.error.size()), c.error);
      if (c.error.find("got status") != std::string::npos) {
        // Status errors are fully determined, so they are compared whole. For example, 0xFC read
        // as ISO-8859-1 becomes C3 BC, and a stray 0xFF under UTF-8 becomes EF BF BD.
        EXPECT_EQ(state.error(), c.error);
      }
    }
  }
}

// A zstd body that would expand past the cap is refused instead of filling memory.
TEST(ServerStateResponse, DecompressionIsBounded) {
  // One byte over the cap. Zeros compress to very little, so only the bound on expansion can
  // refuse this body.
  const Bytes big(max_server_state_bytes + 1, 0);
  auto state = server_state_from_response(
      response(200, {{"content-encoding", "zstd"}}, *compress_cache_payload(big)));
  ASSERT_FALSE(state);
  // rfind at position 0 tests only for the prefix.
  EXPECT_EQ(state.error().rfind("failed to decompress zstd server state: ", 0), 0u);
}

TEST(EndpointUrl, ReplacesThePathKeepsQueryAndFragment) {
  // The scheme, host, port, query and fragment are kept. Any path, including a trailing slash, is
  // replaced by server_state_path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8089", "http://127.0.0.1:8089/api/zi-zir/v2/server-state"},
      {"https://cloud.example/base/deeper/", "https://cloud.example/api/zi-zir/v2/server-state"},
      {"https://cloud.example/x?tenant=7#frag",
       "https://cloud.example/api/zi-zir/v2/server-state?tenant=7#frag"},
      {"https://cloud.example:8443?q", "https://cloud.example:8443/api/zi-zir/v2/server-state?q"},
  };
  for (const auto& [base, expected] : cases) {
    auto url = Url::parse(base);
    ASSERT_TRUE(url) << base;
    EXPECT_EQ(endpoint_url(*url, server_state_path), expected);
  }
}

}  // namespace
}  // namespace kestrun
