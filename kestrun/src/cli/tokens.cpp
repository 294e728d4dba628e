/*
 * Verifies compact JWTs signed with Ed25519 and decodes their claims. verify_token splits the
 * token into three Base64url parts and checks the header's alg and typ. It then verifies the
 * signature over the first two parts with a PublicKey, and only after that decodes the claims
 * through a decoder given by the caller and checks iat, nbf and exp against now within a
 * tolerance. decode_claims reads claim objects from tables of named member readers, whose closures
 * write straight into the fields of the result. PublicKey holds an OpenSSL key in a shared
 * pointer, and public_key builds the key from the built-in PEM once per process.
 */
#include "cli/tokens.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "build_settings.h"
#include "process/process_exit.h"

namespace kestrun {

using json::Document;
using json::Kind;
using json::Value;
using platform::fail;
using platform::Result;

namespace {

constexpr std::size_t ed25519_signature_length = 64;

// Unpadded Base64url (RFC 4648 section 5). Padding, blanks, other characters, a dangling single
// character and non-zero bits left over in the last character are all refused.
std::optional<std::string> decode_base64url(std::string_view text) {
  // Maps each alphabet character to its 6-bit value. Anything else, including '=' and blanks, maps
  // to -1.
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A length of 4n+1 leaves a lone 6 bits, which is less than a byte. Lengths of 4n+2 and 4n+3
  // leave 4 or 2 spare bits, which are checked below.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    // Older bits fall off the top of the 32-bit word in the unsigned shift. Only the low
    // bit_count+6 bits are ever read, so the lost bits are never needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // Example: 2 characters give 12 bits, which is one byte out and 4 bits left over. Those 4 bits
  // must be zero, so each byte string has exactly one accepted encoding.
  if ((bits & ((1u << bit_count) - 1)) != 0) return std::nullopt;
  return out;
}

// Both error builders place the position just past the offending value.
std::string type_error(const Document& doc, const Value& v, std::string_view expected) {
  return doc.error_at(fmt::format("invalid type: {}, expected {}", json::describe(v), expected),
                      v.end);
}
std::string value_error(const Document& doc, const Value& v, std::string_view found,
                        std::string_view expected) {
  return doc.error_at(fmt::format("invalid value: {}, expected {}", found, expected), v.end);
}

// Readers of one member value into its field.
Result<void> read_time(const Document& doc, const Value& v, std::optional<std::int64_t>& out) {
  // Any number is accepted, fraction included: to_int64 cuts 1.9 to 1. Negative values and values
  // beyond int64 are refused.
  if (v.kind != Kind::Number) return fail(type_error(doc, v, "a number of seconds"));
  auto seconds = json::to_int64(v);
  if (!seconds || *seconds < 0) {
    return fail(value_error(doc, v, json::describe(v), "a non-negative number of seconds"));
  }
  out = *seconds;
  return {};
}

Result<void> read_optional_text(const Document& doc, const Value& v,
                                std::optional<std::string>& out) {
  // Null clears the claim, exactly as if the member were absent.
  if (v.kind == Kind::Null) {
    out.reset();
    return {};
  }
  if (v.kind != Kind::String) return fail(type_error(doc, v, "a string"));
  out = v.text;
  return {};
}

Result<void> read_text(const Document& doc, const Value& v, std::string& out) {
  if (v.kind != Kind::String) return fail(type_error(doc, v, "a string"));
  out = v.text;
  return {};
}

Result<void> read_i32(const Document& doc, const Value& v, std::int32_t& out) {
  // Unlike times, a fraction or exponent is a type error here even for 5.0, because only integer
  // literals pass.
  if (v.kind != Kind::Number || !v.integer) return fail(type_error(doc, v, "i32"));
  auto n = json::to_int64(v);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
      *n > std::numeric_limits<std::int32_t>::max()) {
    return fail(value_error(doc, v, json::describe(v), "i32"));
  }
  out = static_cast<std::int32_t>(*n);
  return {};
}

Result<void> read_audience(const Document& doc, const Value& v, StandardClaims& claims) {
  constexpr std::string_view expected = "a string or a sequence of strings";
  if (v.kind == Kind::String) {
    claims.aud = v.text;
    return {};
  }
  if (v.kind != Kind::Array) return fail(type_error(doc, v, expected));
  // Duplicates collapse into one entry and document order is lost. An empty array gives an empty
  // set, not an absent claim.
  std::set<std::string> set;
  for (const auto& item : v.items) {
    if (item.kind != Kind::String) return fail(type_error(doc, item, "a string"));
    set.insert(item.text);
  }
  claims.aud = std::move(set);
  return {};
}

Result<void> read_url(const Document& doc, const Value& v, std::optional<Url>& out) {
  if (v.kind != Kind::String) return fail(type_error(doc, v, "a string"));
  auto url = Url::parse(v.text);
  // Unlike describe, this error quotes the rejected text itself and gives the URL parser's reason
  // as the expectation.
  if (!url) return fail(value_error(doc, v, fmt::format("string \"{}\"", v.text), url.error()));
  out = std::move(*url);
  return {};
}

using MemberReader = std::function<Result<void>(const Document&, const Value&)>;
// Pairs a member name with the reader that checks its value and stores it.
struct Member {
  std::string_view name;
  MemberReader read;
};

// The readers refer to c's fields, so the returned vector must only be used while c lives.
// decode_claims keeps both within one call.
std::vector<Member> standard_members(StandardClaims& c) {
  auto time = [](std::optional<std::int64_t>& f) {
    return [&f](const Document& d, const Value& v) { return read_time(d, v, f); };
  };
  auto text = [](std::optional<std::string>& f) {
    return [&f](const Document& d, const Value& v) { return read_optional_text(d, v, f); };
  };
  return {{"iat", time(c.iat)},
          {"exp", time(c.exp)},
          {"nbf", time(c.nbf)},
          {"iss", text(c.iss)},
          {"sub", text(c.sub)},
          {"aud", [&c](const Document& d, const Value& v) { return read_audience(d, v, c); }},
          {"jti", text(c.jti)},
          {"nonce", text(c.nonce)}};
}

// One claim set: the registered claims are read as they come; every other member is set aside and
// the set's own claims are taken from those when the object has ended.
Result<void> decode_claims(const Document& doc, const Value& object, StandardClaims& standard,
                           const std::vector<Member>& own) {
  if (object.kind != Kind::Object) return fail(type_error(doc, object, "a map"));
  const auto registered = standard_members(standard);
  std::vector<bool> registered_seen(registered.size(), false);
  std::vector<std::size_t> set_aside;
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    bool found = false;
    // found stops the search at the first matching name. Names that are not registered go to
    // set_aside.
    for (std::size_t m = 0; m < registered.size() && !found; ++m) {
      if (object.keys[i] != registered[m].name) continue;
      found = true;
      if (registered_seen[m]) {
        return fail(doc.error_at(fmt::format("duplicate field `{}`", registered[m].name),
                                 object.key_ends[i]));
      }
      registered_seen[m] = true;
      // A failing reader returns its positioned error at once. Fields read before the failure stay
      // written.
      if (auto ok = registered[m].read(doc, object.items[i]); !ok) return ok;
    }
    if (!found) set_aside.push_back(i);
  }
  std::vector<bool> own_seen(own.size(), false);
  // Own members are read only after all registered claims, and in document order among themselves.
  // Names found in neither table are ignored.
  for (std::size_t i : set_aside) {
    for (std::size_t m = 0; m < own.size(); ++m) {
      if (object.keys[i] != own[m].name) continue;
      if (own_seen[m]) {
        return fail(
            doc.error_at(fmt::format("duplicate field `{}`", own[m].name), object.key_ends[i]));
      }
      own_seen[m] = true;
      if (auto ok = own[m].read(doc, object.items[i]); !ok) return ok;
    }
  }
  // Every own member is required, and a missing one is reported at the object's end. Registered
  // claims are all optional.
  for (std::size_t m = 0; m < own.size(); ++m) {
    if (!own_seen[m]) {
      return fail(doc.error_at(fmt::format("missing field `{}`", own[m].name), object.end));
    }
  }
  return {};
}

struct Header {
  std::string alg;
  std::optional<std::string> typ;
};

Result<Header> decode_header(std::string_view json_text) {
  auto doc = Document::parse(json_text);
  if (!doc) return fail(doc.error());
  const Value& root = doc->root();
  if (root.kind != Kind::Object) return fail(type_error(*doc, root, "a map"));
  Header header;
  bool alg_seen = false, typ_seen = false;
  for (std::size_t i = 0; i < root.keys.size(); ++i) {
    const Value& v = root.items[i];
    // Members other than alg and typ are skipped without any check.
    bool* seen = root.keys[i] == "alg" ? &alg_seen : root.keys[i] == "typ" ? &typ_seen : nullptr;
    if (seen == nullptr) continue;
    if (*seen) {
      return fail(
          doc->error_at(fmt::format("duplicate field `{}`", root.keys[i]), root.key_ends[i]));
    }
    *seen = true;
    // alg must be a string. typ may also be null, which counts as absent.
    auto ok = seen == &alg_seen ? read_text(*doc, v, header.alg)
                                : read_optional_text(*doc, v, header.typ);
    if (!ok) return fail(ok.error());
  }
  if (!alg_seen) return fail(doc->error_at("missing field `alg`", root.end));
  return header;
}

// Takes a copy so it can fold ASCII lower case to upper. "jwt" and "at+jwt" pass; "jwtx" does not.
bool is_jwt_type(std::string typ) {
  for (char& c : typ) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return typ == "JWT" || typ.ends_with("+JWT");
}

template <class Claims>
Result<Claims> verify_token(std::string_view token, const PublicKey& key, std::int64_t now,
                            const std::function<Result<Claims>(std::string_view)>& decode) {
  // Both size checks run before any decoding, which bounds the work done on oversized input.
  if (token.size() > max_token_length) return fail("Token is too long");
  std::size_t first_dot = token.find('.');
  std::string_view header_part = token.substr(0, first_dot);
  // This is checked before the dot test, so a long text with no dot at all fails with "JWT header
  // too large".
  if (header_part.size() > max_token_header_length) return fail("JWT header too large");
  if (first_dot == token.npos) return fail("JWT compact encoding error");
  std::size_t second_dot = token.find('.', first_dot + 1);
  // Requires exactly two dots, giving three parts. Empty parts are not refused here; they fail in
  // the later steps.
  if (second_dot == token.npos || token.find('.', second_dot + 1) != token.npos) {
    return fail("JWT compact encoding error");
  }
  std::string_view claims_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
  std::string_view signature_part = token.substr(second_dot + 1);

  auto header_json = decode_base64url(header_part);
  if (!header_json) return fail("Invalid input");
  auto header = decode_header(*header_json);
  if (!header) return fail(header.error());
  if (header->typ && !is_jwt_type(*header->typ)) return fail("Not a JWT token");
  // typ is checked before alg, so a non-JWT type is reported even when alg is also wrong.
  if (header->alg != "EdDSA") return fail("JWT algorithm mismatch");

  auto signature = decode_base64url(signature_part);
  if (!signature) return fail("Invalid input");
  if (signature->size() != ed25519_signature_length) return fail("Invalid signature");
  // The signed message is the header and claims text with the dot between them, exactly as it
  // appears in the token, not the decoded bytes.
  if (!key.verify(token.substr(0, second_dot), *signature)) {
    return fail("Signature tag didn't verify");
  }

  // Claims are decoded only after the signature has verified, so unsigned claim text is never
  // parsed.
  auto claims_json = decode_base64url(claims_part);
  if (!claims_json) return fail("Invalid input");
  auto claims = decode(*claims_json);
  if (!claims) return claims;

  const StandardClaims& times = claims->standard;
  // Each bound is widened by token_time_tolerance seconds. With a tolerance T, exp equal to now -
  // T still passes and now - T - 1 fails. Each time claim is checked only when present.
  if (times.iat && *times.iat > now + token_time_tolerance) return fail("Clock drift detected");
  if (times.nbf && *times.nbf > now + token_time_tolerance) return fail("Token not valid yet");
  if (times.exp && *times.exp < now - token_time_tolerance) return fail("Token has expired");
  return claims;
}

// Adapts deserialize_auth_claims to the text-taking decoder signature that verify_token expects.
Result<AuthClaims> decode_auth_claims_text(std::string_view json_text) {
  auto doc = Document::parse(json_text);
  if (!doc) return fail(doc.error());
  return deserialize_auth_claims(*doc, doc->root());
}

// The 32 key bytes of an Ed25519 SubjectPublicKeyInfo given as Base64 (RFC 4648 section 4, padded):
// the DER is always the same 12 bytes (a SEQUENCE of the algorithm identifier 1.3.101.112 without
// parameters and a BIT STRING of 33 bytes) followed by the key. Nothing for any other text.
std::optional<std::string> ed25519_key_of_der(std::string_view base64) {
  static constexpr std::array<unsigned char, 12> prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                           0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  constexpr std::size_t key_length = 32;
  constexpr std::size_t der_length = prefix.size() + key_length;
  // 44 bytes are 15 groups of four characters, the last with one padding character.
  constexpr std::size_t text_length = (der_length + 2) / 3 * 4;
  // Needs exactly 60 characters ending in one '=': the last character is '=' and the one before it
  // is not, which matches 44 bytes.
  if (base64.size() != text_length || base64.back() != '=' || base64[text_length - 2] == '=') {
    return std::nullopt;
  }
  // Has room for one extra byte because EVP_DecodeBlock yields three bytes for each group, padding
  // included. So 60 characters give 45 bytes, the last of which must be zero.
  std::array<unsigned char, der_length + 1> der{};
  const int decoded =
      EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                      static_cast<int>(base64.size()));
  if (decoded != static_cast<int>(der.size()) || der.back() != 0 ||
      !std::equal(prefix.begin(), prefix.end(), der.begin())) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(der.data()) + prefix.size(), key_length);
}

std::string with_prefix(std::string_view reason) {
  return fmt::format("{}{}", token_failure_prefix, reason);
}

}  // namespace

Result<PublicKey> PublicKey::from_pem(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view end = "-----END PUBLIC KEY-----";
  // Only the first BEGIN marker and the first END marker count; any text outside them is ignored.
  std::size_t b = pem.find(begin);
  std::size_t e = pem.find(end);
  if (b == pem.npos || e == pem.npos || e < b) return fail("no PEM public key");
  std::string body;
  // Blanks are removed so the body can be matched against the one DER form and rewrapped for
  // OpenSSL.
  for (char c : pem.substr(b + begin.size(), e - b - begin.size())) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
  }
  // Every process checks its tokens against the built-in key, and OpenSSL's PEM reader sets up
  // its whole decoder chain to read it, which costs more than both signature checks together. An
  // Ed25519 key in its one DER form is taken apart here; any other text goes to OpenSSL.
  if (auto raw = ed25519_key_of_der(body)) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(raw->data()),
                                                raw->size());
    if (key == nullptr) return fail("out of memory");
    PublicKey parsed;
    parsed.key_ =
        std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
    return parsed;
  }
  // OpenSSL reads PEM only with line breaks: the body is wrapped anew at 64 characters.
  std::string text(begin);
  text.push_back('\n');
  // Example: a 60-character body becomes one line, and a 100-character body becomes lines of 64
  // and 36.
  for (std::size_t i = 0; i < body.size(); i += 64) text.append(body.substr(i, 64)).push_back('\n');
  text.append(end).push_back('\n');
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return fail("out of memory");
  EVP_PKEY* raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (raw == nullptr) return fail("the PEM text holds no public key");
  PublicKey key;
  key.key_ = std::shared_ptr<void>(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  // key_ is set before the type check, so the shared pointer frees a non-Ed25519 key when this
  // failure is returned.
  if (EVP_PKEY_get_id(raw) != EVP_PKEY_ED25519) return fail("the public key is no Ed25519 key");
  return key;
}

bool PublicKey::verify(std::string_view message, std::string_view signature) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is passed because Ed25519 signs the message itself, and the one-shot
  // EVP_DigestVerify is used. Any OpenSSL failure reads as not verified.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr,
                                   static_cast<EVP_PKEY*>(key_.get())) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

const PublicKey& public_key() {
  // Built once, on the first call, under C++'s thread-safe static initialization. Every later call
  // returns the same key.
  static const PublicKey key = [] {
    auto parsed = PublicKey::from_pem(build_settings::token_public_key_pem);
    // fatal_error ends the process, so the lambda only ever returns a parsed key.
    if (!parsed) fatal_error("the built-in token public key cannot be read: " + parsed.error());
    return std::move(*parsed);
  }();
  return key;
}

Result<AuthClaims> deserialize_auth_claims(const Document& doc, const Value& value) {
  AuthClaims claims;
  // The readers write into claims by reference and are used only within the decode_claims call
  // below.
  const std::vector<Member> own = {
      {"installation_id",
       [&](const Document& d, const Value& v) { return read_i32(d, v, claims.installation_id); }},
      {"medical_practice_id",
       [&](const Document& d, const Value& v) {
         return read_i32(d, v, claims.medical_practice_id);
       }},
      {"customer_name",
       [&](const Document& d, const Value& v) { return read_text(d, v, claims.customer_name); }},
      {"session_key",
       [&](const Document& d, const Value& v) { return read_text(d, v, claims.session_key); }}};
  if (auto ok = decode_claims(doc, value, claims.standard, own); !ok) return fail(ok.error());
  return claims;
}

Result<BaseUrlClaims> deserialize_base_url_claims(std::string_view json_text) {
  auto doc = Document::parse(json_text);
  if (!doc) return fail(doc.error());
  StandardClaims standard;
  std::optional<Url> base_url;
  const std::vector<Member> own = {
      {"base_url", [&](const Document& d, const Value& v) { return read_url(d, v, base_url); }}};
  if (auto ok = decode_claims(*doc, doc->root(), standard, own); !ok) return fail(ok.error());
  // base_url is always set when decode_claims succeeds, because every own member is required.
  return BaseUrlClaims{std::move(standard), std::move(*base_url)};
}

Result<AuthClaims> verify_auth_token(std::string_view token, const PublicKey& key,
                                     std::int64_t now) {
  return verify_token<AuthClaims>(token, key, now, decode_auth_claims_text);
}

Result<BaseUrlClaims> verify_base_url_token(std::string_view token, const PublicKey& key,
                                            std::int64_t now) {
  return verify_token<BaseUrlClaims>(token, key, now, deserialize_base_url_claims);
}

Result<AuthClaims> parse_auth_token(std::string_view text) {
  auto claims = verify_auth_token(text, public_key(), unix_now());
  // Only failures get the prefix; successful claims are returned unchanged.
  if (!claims) return fail(with_prefix(claims.error()));
  return claims;
}

Result<Url> verify_service_base_url_token(std::string_view token) {
  auto claims = verify_base_url_token(token, public_key(), unix_now());
  if (!claims) return fail(with_prefix(claims.error()));
  return std::move(claims->base_url);
}

Result<Url> parse_service_base_url_token(std::string_view text) {
  return verify_service_base_url_token(text);
}

std::int64_t unix_now() {
  // Whole seconds since the Unix epoch by the system clock, so a wrong system clock shifts every
  // token time check.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestrun
