// Signed tokens: the auth token and service-base-URL tokens are compact JWTs signed with EdDSA
// over Ed25519 and verified against one public key built into the program. Verification is a pure
// function of (token, key, now); the value parsers of the command line bind it to the built-in key
// and the system clock. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "cli/json.h"
#include "cli/url.h"
#include "platform/result.h"

namespace kestrun {

// Every verification failure reads "could no verify token: " followed by the reason.
inline constexpr std::string_view token_failure_prefix = "could no verify token: ";
inline constexpr std::size_t max_token_length = 1'000'000;
inline constexpr std::size_t max_token_header_length = 8'192;
// How far the token's times may lie beyond the clock, in seconds.
inline constexpr std::int64_t token_time_tolerance = 900;

// The eight registered claims every token may carry; times are whole seconds since 1970.
struct StandardClaims {
  std::optional<std::int64_t> iat, exp, nbf;
  std::optional<std::string> iss, sub;
  // One audience text, or a set of them, in the form the token held.
  std::optional<std::variant<std::string, std::set<std::string>>> aud;
  std::optional<std::string> jti, nonce;
  friend bool operator==(const StandardClaims&, const StandardClaims&) = default;
};

struct AuthClaims {
  StandardClaims standard;
  std::int32_t installation_id = 0;
  std::int32_t medical_practice_id = 0;
  std::string customer_name;
  std::string session_key;  // a secret: never logged or shown
  friend bool operator==(const AuthClaims&, const AuthClaims&) = default;
};

struct BaseUrlClaims {
  StandardClaims standard;
  Url base_url;
};

// An Ed25519 public key.
class PublicKey {
 public:
  // PEM text of a SubjectPublicKeyInfo, with or without line breaks inside.
  static platform::Result<PublicKey> from_pem(std::string_view pem);
  // Whether the 64-byte signature is a valid Ed25519 signature of the message.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY, freed with the last copy
};

// The built-in key, parsed on first use; a built-in key that does not parse ends the process (101).
const PublicKey& public_key();

// Reads a JSON value into claims; no signature and no time check.
platform::Result<AuthClaims> deserialize_auth_claims(const json::Document& doc,
                                                     const json::Value& value);
platform::Result<BaseUrlClaims> deserialize_base_url_claims(std::string_view json_text);

// Verification: the reason of the first failing check (without the common prefix).
platform::Result<AuthClaims> verify_auth_token(std::string_view token, const PublicKey& key,
                                               std::int64_t now);
platform::Result<BaseUrlClaims> verify_base_url_token(std::string_view token, const PublicKey& key,
                                                      std::int64_t now);

// The value parsers of --auth-token and --service-base-url-token: built-in key, system clock,
// failures with the common prefix.
platform::Result<AuthClaims> parse_auth_token(std::string_view text);
platform::Result<Url> verify_service_base_url_token(std::string_view token);
platform::Result<Url> parse_service_base_url_token(std::string_view text);

std::int64_t unix_now();

}  // namespace kestrun
