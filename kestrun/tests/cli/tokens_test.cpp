/*
 * Checks the connector's token handling against one Ed25519 key pair generated once per test run.
 * Signed auth and base-URL tokens are built in the test, verified at a fixed clock, and each
 * outcome is compared with the exact or leading text of the expected error. Most malformed auth
 * tokens are built to pass the earlier checks and fail at one chosen check. Further tests cover
 * which claim values are kept, the base-URL token and its configuration override, reading PEM
 * public keys, and the built-in default key and token.
 */
#include "cli/tokens.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/run_config.h"
#include "cli/service_base_url.h"
#include "test_support.h"

namespace kestrun {
namespace {

using test::base64url;
using test::Signer;

// Fixed verification time in Unix seconds; the exp, nbf and iat cases are offsets from it, so
// results never depend on the real clock.
constexpr std::int64_t now = 1'700'000'000;
constexpr std::string_view jwt_header = R"({"alg":"EdDSA","typ":"JWT"})";

// Function-local static: the key pair is generated on first use and shared by every test, so
// tokens from any test verify under key().
const Signer& signer() {
  static const Signer s = Signer::generate();
  return s;
}
// Parses the signer's single-line PEM once; the dereference assumes from_pem succeeds.
const PublicKey& key() {
  static const PublicKey k = *PublicKey::from_pem(signer().public_pem_single_line());
  return k;
}

// Splices extra in right after the opening brace, so it must be whole members each ending in a
// comma; doubled braces are fmt's escape for literal ones. Example: auth_claims(R"("iss":"x",)")
// yields {"iss":"x","installation_id":7,...,"session_key":"sk"}.
std::string auth_claims(std::string_view extra = "") {
  return fmt::format(
      R"({{{}"installation_id":7,"medical_practice_id":-3,"customer_name":"Praxis","session_key":"sk"}})",
      extra);
}

// reason holds the whole expected error, or only its start when reason_is_prefix is set, for
// messages whose ending carries a position or detail.
struct Case {
  std::string name;
  std::string token;
  std::string reason;  // empty: accepted
  bool reason_is_prefix = false;
};

// Hand-assembled tokens reuse the Base64url header h and claims c of a normal token, so only the
// part under test is wrong.
std::vector<Case> auth_cases() {
  const Signer other = Signer::generate();
  const std::string good = signer().token(auth_claims());
  const std::string h = base64url(jwt_header), c = base64url(auth_claims());
  // Signs the exact header.claims text with the shared key, so a part that fails to decode is the
  // only fault of the token.
  auto signed_parts = [](const std::string& header_part, const std::string& claims_part) {
    std::string input = header_part + "." + claims_part;
    return input + "." + signer().signature(input);
  };
  auto with_claim = [](std::string_view member) { return signer().token(auth_claims(member)); };
  // A run of max_token_length+1 bytes fails on length alone, while one of exactly max_token_length
  // with no dots is taken whole as the header and fails the header limit; a header of
  // max_token_header_length passes it and reaches JSON parsing. Tampered claims reuse the good
  // token's signature. The exp, nbf and iat offsets 899 and 901 s fall on either side of the
  // accepted clock tolerance, and installation_id 2147483647 versus 2147483648 marks the i32
  // bound.
  return {
      {"good", good, ""},
      {"too long", std::string(max_token_length + 1, 'a'), "Token is too long"},
      {"exactly the length limit", std::string(max_token_length, 'a'), "JWT header too large"},
      {"header too large with dots", std::string(max_token_header_length + 1, 'a') + ".b.c",
       "JWT header too large"},
      {"header at its limit", std::string(max_token_header_length, 'a') + ".b.c",
       "expected value at line 1 column 1"},
      {"empty", "", "JWT compact encoding error"},
      {"one dot", "a.b", "JWT compact encoding error"},
      {"three dots", good + ".x", "JWT compact encoding error"},
      {"trailing dot", good + ".", "JWT compact encoding error"},
      {"padded header", h + "=." + c + ".x", "Invalid input"},
      {"plus in header", "+" + h.substr(1) + "." + c + ".x", "Invalid input"},
      {"dangling character", h + "A." + c + ".x", "Invalid input"},
      {"no typ", signer().token(R"({"alg":"EdDSA"})", auth_claims()), ""},
      {"typ in lower case", signer().token(R"({"alg":"EdDSA","typ":"jwt"})", auth_claims()), ""},
      {"typ ending in +jwt", signer().token(R"({"alg":"EdDSA","typ":"at+Jwt"})", auth_claims()),
       ""},
      {"empty typ", signer().token(R"({"alg":"EdDSA","typ":""})", auth_claims()),
       "Not a JWT token"},
      {"other typ", signer().token(R"({"alg":"EdDSA","typ":"JWS"})", auth_claims()),
       "Not a JWT token"},
      {"alg in other case", signer().token(R"({"alg":"EDDSA"})", auth_claims()),
       "JWT algorithm mismatch"},
      {"alg missing", signer().token(R"({"typ":"JWT"})", auth_claims()), "missing field `alg`",
       true},
      {"header not json", signer().token("{", auth_claims()), "EOF while parsing an object", true},
      {"63-byte signature", h + "." + c + "." + base64url(std::string(63, 'x')),
       "Invalid signature"},
      {"signed by another key", other.token(auth_claims()), "Signature tag didn't verify"},
      {"tampered claims",
       h + "." + base64url(auth_claims(R"("iss":"x",)")) + "." + good.substr(good.rfind('.') + 1),
       "Signature tag didn't verify"},
      {"claims not base64url", signed_parts(h, "%%"), "Invalid input"},
      {"exp 899 s ago", with_claim(fmt::format(R"("exp":{},)", now - 899)), ""},
      {"exp 901 s ago", with_claim(fmt::format(R"("exp":{},)", now - 901)), "Token has expired"},
      {"nbf 899 s ahead", with_claim(fmt::format(R"("nbf":{},)", now + 899)), ""},
      {"nbf 901 s ahead", with_claim(fmt::format(R"("nbf":{},)", now + 901)),
       "Token not valid yet"},
      {"iat 901 s ahead", with_claim(fmt::format(R"("iat":{},)", now + 901)),
       "Clock drift detected"},
      {"extra member", with_claim(R"("x":{"y":[1,null]},)"), ""},
      {"iat twice", with_claim(R"("iat":1,"iat":2,)"), "duplicate field `iat` at line 1 column",
       true},
      {"session_key twice", with_claim(R"("session_key":"a",)"),
       "duplicate field `session_key` at line 1 column", true},
      {"session_key missing",
       signer().token(R"({"installation_id":1,"medical_practice_id":2,"customer_name":"c"})"),
       "missing field `session_key` at line 1 column 65"},
      {"installation_id at the top",
       signer().token(
           R"({"installation_id":2147483647,"medical_practice_id":2,"customer_name":"c","session_key":"s"})"),
       ""},
      {"installation_id too big",
       signer().token(
           R"({"installation_id":2147483648,"medical_practice_id":2,"customer_name":"c","session_key":"s"})"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column", true},
      {"installation_id with fraction",
       signer().token(
           R"({"installation_id":1.0,"medical_practice_id":2,"customer_name":"c","session_key":"s"})"),
       "invalid type: floating point `1.0`, expected i32 at line 1 column", true},
      {"installation_id as string",
       signer().token(
           R"({"installation_id":"1","medical_practice_id":2,"customer_name":"c","session_key":"s"})"),
       "invalid type: a string, expected i32 at line 1 column 22"},
      {"iss null", with_claim(R"("iss":null,)"), ""},
      {"aud null", with_claim(R"("aud":null,)"), "invalid type: null", true},
      {"exp not a number", with_claim(R"("exp":"soon",)"), "invalid type: a string", true},
      {"claims an array", signer().token("[1]"), "invalid type: a sequence, expected a map", true},
      {"claims with trailing text", signer().token(auth_claims() + " x"), "trailing characters",
       true},
  };
}

// An empty reason expects success; otherwise a failure whose message equals the reason or starts
// with it is expected, and an accepted token is reported by name.
TEST(Tokens, AuthTokenChecksInOrder) {
  for (const auto& c : auth_cases()) {
    auto claims = verify_auth_token(c.token, key(), now);
    if (c.reason.empty()) {
      EXPECT_TRUE(claims) << c.name << ": " << claims.error();
    } else if (!claims) {
      if (c.reason_is_prefix) {
        EXPECT_TRUE(claims.error().starts_with(c.reason)) << c.name << ": " << claims.error();
      } else {
        EXPECT_EQ(claims.error(), c.reason) << c.name;
      }
    } else {
      ADD_FAILURE() << c.name << " was accepted";
    }
  }
}

// The fractional iat 100.9 is truncated to 100, a null iss counts as absent, and the aud array
// with a repeated "a" becomes the set {"a","b"}.
TEST(Tokens, ClaimValuesAreRead) {
  auto claims = verify_auth_token(
      signer().token(auth_claims(R"("iat":100.9,"iss":null,"sub":"s","aud":["a","b","a"],)")),
      key(), now);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->standard.iat, 100);
  EXPECT_FALSE(claims->standard.iss);
  EXPECT_EQ(claims->standard.sub, "s");
  EXPECT_EQ(claims->standard.aud,
            (std::variant<std::string, std::set<std::string>>(std::set<std::string>{"a", "b"})));
  EXPECT_EQ(claims->installation_id, 7);
  EXPECT_EQ(claims->medical_practice_id, -3);
  EXPECT_EQ(claims->customer_name, "Praxis");
  EXPECT_EQ(claims->session_key, "sk");
}

// expected is matched as a prefix of the href on success or of the error on failure. A bare host
// gains a trailing slash, "foo:bar" is accepted, the relative "/api" is refused, and the same
// claims signed by a fresh key fail on the signature instead, so the signature is checked before
// the claims are decoded.
TEST(Tokens, BaseUrlTokens) {
  struct UrlCase {
    std::string token;
    std::string expected;  // the URL, or the start of the reason
  };
  const std::vector<UrlCase> cases = {
      {signer().token(R"({"base_url":"https://cloud.example"})"), "https://cloud.example/"},
      {signer().token(R"({"base_url":"foo:bar"})"), "foo:bar"},
      {signer().token(R"({"base_url":"/api"})"), "invalid value: string \"/api\", expected"},
      {Signer::generate().token(R"({"base_url":"/api"})"), "Signature tag didn't verify"},
      {signer().token(R"({"base":"https://x/"})"), "missing field `base_url`"},
  };
  for (const auto& c : cases) {
    auto claims = verify_base_url_token(c.token, key(), now);
    std::string got = claims ? claims->base_url.href() : claims.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
}

// Without service_base_url_token the URL comes from the token, so the expired one fails with the
// verifier's message under a prefix; once the configuration sets a URL, it is returned and the
// expired token causes no error.
TEST(Tokens, ServiceBaseUrlPrefersTheConfiguration) {
  RunConfig config;
  const std::string expired = signer().token(
      fmt::format(R"({{"exp":{},"base_url":"http://default.example/"}})", now - 1000));
  const std::string fine = signer().token(R"({"base_url":"http://default.example/"})");
  EXPECT_EQ(service_base_url_with(config, fine, key(), now)->href(), "http://default.example/");
  EXPECT_EQ(service_base_url_with(config, expired, key(), now).error(),
            "could no verify token: Token has expired");
  config.service_base_url_token = *Url::parse("https://own.example");
  EXPECT_EQ(service_base_url_with(config, expired, key(), now)->href(), "https://own.example/");
}

TEST(Tokens, PublicKeysAreReadFromPem) {
  // The Ed25519 key in the forms the key text may take, other keys and damaged text: an Ed25519
  // key must check signatures as OpenSSL's own reading of it would, anything else is refused.
  const std::string single = signer().public_pem_single_line();
  // body is the Base64 text between the armour lines; the assert pins its 60 characters, on which
  // the substr offsets 40, 30, 56 and 59 below rely.
  const std::string head = "-----BEGIN PUBLIC KEY-----", tail = "-----END PUBLIC KEY-----";
  const std::string body = single.substr(head.size(), single.size() - head.size() - tail.size());
  ASSERT_EQ(body.size(), 60u);
  const std::string wrapped =
      head + "\n" + body.substr(0, 40) + "\n" + body.substr(40) + "\n" + tail;
  std::string flipped_bits = body;  // a key byte changed: a valid key, but another one
  // Picks whichever of 'A' and 'B' differs from the current character, so the text always changes
  // and stays Base64.
  flipped_bits[20] = flipped_bits[20] == 'A' ? 'B' : 'A';
  struct PemCase {
    std::string name;
    std::string pem;
    std::string reason;  // empty: read, and it checks the signer's tokens
  };
  const std::vector<PemCase> cases = {
      {"single line", single, ""},
      {"wrapped", wrapped, ""},
      {"CRLF and blanks",
       head + "\r\n " + body.substr(0, 30) + " \t" + body.substr(30) + "\r\n" + tail, ""},
      {"X25519 key", head + "MCowBQYDK2VuAyEAx8QdnYZu/ZmyzLsIcGqMgzE2+EZQTLZZbLQVcgAtoyA=" + tail,
       "the public key is no Ed25519 key"},
      {"Ed448 key",
       head +
           "MEMwBQYDK2VxAzoA92M5QfO2fWf1TVPmtC9sU/"
           "EI8R8hVIhf8xURR0p2OYWatXqSmHk9LmOCF8p9zcWd1f8zomxVTKCA" +
           tail,
       "the public key is no Ed25519 key"},
      {"key cut short", head + body.substr(0, 56) + tail, "the PEM text holds no public key"},
      {"padding missing", head + body.substr(0, 59) + tail, "the PEM text holds no public key"},
      {"not Base64", head + std::string(59, '*') + "=" + tail, "the PEM text holds no public key"},
      {"no end line", head + body, "no PEM public key"},
      {"other key bytes", head + flipped_bits + tail, "Signature tag didn't verify"},
  };
  const std::string token = signer().token(auth_claims());
  const std::string foreign_token = Signer::generate().token(auth_claims());
  // A key that fails to parse is judged on its error alone; one that parses must verify the
  // signer's token with the case's reason and must reject a token from a freshly generated key.
  for (const auto& c : cases) {
    auto parsed = PublicKey::from_pem(c.pem);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), c.reason) << c.name;
      continue;
    }
    auto checked = verify_auth_token(token, *parsed, now);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.reason) << c.name;
    EXPECT_FALSE(verify_auth_token(foreign_token, *parsed, now)) << c.name;
  }
}

TEST(Tokens, BuiltInDefaultsBelongTogether) {
  // The committed public key verifies the committed default token, and the development key of the
  // fixtures is the private half of that key.
  RunConfig config;
  // With an empty RunConfig the built-in default service URL is used.
  EXPECT_EQ(service_base_url(config).href(), "http://127.0.0.1:8089/");
  // parse_auth_token takes no key, so success shows the built-in public key matches the
  // development key.
  auto claims = parse_auth_token(Signer::development_key().token(auth_claims()));
  EXPECT_TRUE(claims) << claims.error();
  // "x" cannot be a Base64url part, so decoding fails and the message carries the prefix seen from
  // service_base_url_with.
  EXPECT_EQ(parse_auth_token("x.y.z").error(), "could no verify token: Invalid input");
}

}  // namespace
}  // namespace kestrun
