/*
 * Converts a run configuration to and from its compact JSON and its encrypted hex text. Writing
 * goes from serialize_run_config through PKCS#7 padding and run_cipher to hex. Reading reverses
 * this in decrypt_run_config, which hands the plaintext to deserialize_run_config. There
 * ConfigReader fills one RunConfig member for each JSON member, by array position or by name.
 * Every buffer that held plaintext or the key is wiped with OPENSSL_cleanse on every path out.
 * parse_service_config wraps decryption with event-log logging for the --service-config argument.
 */
#include "cli/run_config.h"

#include <openssl/crypto.h>

#include <memory>

#include <fmt/format.h>

#include "build_settings.h"
#include "platform/aes.h"
#include "platform/coding.h"
#include "platform/event_log.h"
#include "platform/highway_hash.h"
#include "platform/utf8.h"
#include "process/utils.h"

namespace kestrun {

using json::Document;
using json::Kind;
using json::Value;
using platform::fail;
using platform::Result;
namespace log = platform::log;

namespace {

// Level names as written; reading accepts any letter case.
constexpr std::array<std::pair<std::string_view, log::Level>, 6> level_names = {{
    {"OFF", log::Level::Off},
    {"ERROR", log::Level::Error},
    {"WARN", log::Level::Warn},
    {"INFO", log::Level::Info},
    {"DEBUG", log::Level::Debug},
    {"TRACE", log::Level::Trace},
}};

// Compares the name with each table entry after folding ASCII lower-case letters to upper case by
// subtracting 32, so "warn" and "Warn" both give Warn. Every other byte must match exactly, and a
// name of a different length never matches.
std::optional<log::Level> level_from_name(std::string_view name) {
  for (const auto& [text, level] : level_names) {
    bool equal = text.size() == name.size();
    for (std::size_t i = 0; equal && i < text.size(); ++i) {
      char c = name[i];
      equal = text[i] == (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    }
    if (equal) return level;
  }
  return std::nullopt;
}

// This is the inverse of level_from_name. A level that is not in the table is written as "INFO".
std::string_view level_text(log::Level level) {
  for (const auto& [text, l] : level_names) {
    if (l == level) return text;
  }
  return "INFO";
}

// Writes the claims as one JSON object in a fixed order: time claims as numbers, text claims as
// strings, aud as a string or an array, then the four own fields, which are always written. Absent
// optional claims are left out entirely rather than written as null.
void write_claims(const AuthClaims& claims, std::string& out) {
  const StandardClaims& s = claims.standard;
  out.push_back('{');
  bool first = true;
  // Puts a comma before every name except the first, so the object never starts or ends with a
  // separator.
  auto name = [&](std::string_view n) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, n);
    out.push_back(':');
  };
  for (auto [n, v] :
       {std::pair{"iat", &s.iat}, std::pair{"exp", &s.exp}, std::pair{"nbf", &s.nbf}}) {
    if (*v) {
      name(n);
      out += fmt::format("{}", **v);
    }
  }
  for (auto [n, v] : {std::pair{"iss", &s.iss}, std::pair{"sub", &s.sub}}) {
    if (*v) {
      name(n);
      json::append_string(out, **v);
    }
  }
  if (s.aud) {
    name("aud");
    // A set audience is written as an array in the set's sorted order, so the same audience always
    // gives the same text.
    if (const auto* one = std::get_if<std::string>(&*s.aud)) {
      json::append_string(out, *one);
    } else {
      out.push_back('[');
      bool first_item = true;
      for (const auto& item : std::get<std::set<std::string>>(*s.aud)) {
        if (!first_item) out.push_back(',');
        first_item = false;
        json::append_string(out, item);
      }
      out.push_back(']');
    }
  }
  for (auto [n, v] : {std::pair{"jti", &s.jti}, std::pair{"nonce", &s.nonce}}) {
    if (*v) {
      name(n);
      json::append_string(out, **v);
    }
  }
  name("installation_id");
  out += fmt::format("{}", claims.installation_id);
  name("medical_practice_id");
  out += fmt::format("{}", claims.medical_practice_id);
  name("customer_name");
  json::append_string(out, claims.customer_name);
  name("session_key");
  json::append_string(out, claims.session_key);
  out.push_back('}');
}

// AES-256-ECB under config_key over whole blocks, in place; the key bytes are wiped before it
// returns. Padding is ours on both ways: PKCS#7 when writing, the lenient rule below when reading.
bool run_cipher(bool encrypt, std::string& bytes) {
  // The key copy is wiped after the cipher call whether or not it succeeds, because the outcome is
  // saved in ok first.
  auto key = derive_config_key();
  const platform::AesCipher cipher{platform::AesMode::Ecb, key, {}};
  // The cipher works on whole blocks, so the size must be a multiple of config_block_length:
  // encrypt_run_config pads first, and decrypt_run_config refuses any other size.
  const std::span<std::uint8_t> data(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  const bool ok = encrypt ? platform::aes_encrypt_in_place(cipher, data).has_value()
                          : platform::aes_decrypt_in_place(cipher, data).has_value();
  OPENSSL_cleanse(key.data(), key.size());
  return ok;
}

// Readers of the RunConfig members, by position in the array form and by name in the object form.
struct ConfigReader {
  // Filled member by member. A member that is never read keeps the RunConfig default, for example
  // wait_on_error stays false.
  RunConfig config;
  // Used only to pass to deserialize_auth_claims, so that its errors carry a line and column.
  const Document& doc;

  // `member` is an index into member_names. The array form passes the position directly; the
  // object form looks the index up by name.
  Result<void> read(std::size_t member, const Value& v) {
    switch (member) {
      case 0: {
        auto claims = deserialize_auth_claims(doc, v);
        if (!claims) return fail(claims.error());
        config.auth_token = std::move(*claims);
        return {};
      }
      case 1: {
        const Value* name = &v;
        // Also accepts an object with exactly one member whose value is null and whose name is the
        // level, such as {"Debug":null}. That name is matched in any letter case, like a plain
        // string.
        if (v.kind == Kind::Object && v.items.size() == 1 && v.items[0].kind == Kind::Null) {
          auto level = level_from_name(v.keys[0]);
          if (!level) return fail("unknown level");
          config.log_level = *level;
          return {};
        }
        if (name->kind != Kind::String) return fail("log_level is no string");
        auto level = level_from_name(name->text);
        if (!level) return fail("unknown level");
        config.log_level = *level;
        return {};
      }
      case 2: {
        // Null means there is no base-URL token of its own, so service_base_url falls back to the
        // built-in default token.
        if (v.kind == Kind::Null) {
          config.service_base_url_token.reset();
          return {};
        }
        if (v.kind != Kind::String) return fail("service_base_url_token is no string");
        // The URL is only parsed here; no token signature is checked when reading a configuration.
        auto url = Url::parse(v.text);
        if (!url) return fail(url.error());
        config.service_base_url_token = std::move(*url);
        return {};
      }
      case 3:
        if (v.kind != Kind::String) return fail("zi_zir_data_path is no string");
        config.zi_zir_data_path = v.text;
        return {};
      case 4:
        if (v.kind != Kind::Bool) return fail("wait_on_error is no boolean");
        config.wait_on_error = v.boolean;
        return {};
    }
    // Reached for any index past wait_on_error. The length check in deserialize_run_config keeps
    // the array form from getting here.
    return fail("too many members");
  }
};

// Fixes the positional order of the array form and the index that ConfigReader::read switches on.
constexpr std::array<std::string_view, 5> member_names = {
    "auth_token", "log_level", "service_base_url_token", "zi_zir_data_path", "wait_on_error"};
constexpr std::size_t required_members = 4;  // in the array form; the object form needs 0, 1 and 3

}  // namespace

// Writes the object form with all five members in member_names order. A missing base-URL token is
// written as null, which reading turns back into an empty optional.
Result<void> serialize_run_config(const RunConfig& config, std::string& out) {
  out += "{\"auth_token\":";
  write_claims(config.auth_token, out);
  out += ",\"log_level\":\"";
  out += level_text(config.log_level);
  out += "\",\"service_base_url_token\":";
  if (config.service_base_url_token) {
    json::append_string(out, config.service_base_url_token->href());
  } else {
    out += "null";
  }
  out += ",\"zi_zir_data_path\":";
  // On this failure `out` keeps the text appended so far; encrypt_run_config wipes it and discards
  // it.
  if (!platform::is_valid_utf8(config.zi_zir_data_path))
    return fail(std::string(invalid_path_text));
  json::append_string(out, config.zi_zir_data_path);
  out += ",\"wait_on_error\":";
  out += config.wait_on_error ? "true" : "false";
  out.push_back('}');
  return {};
}

std::array<std::uint8_t, config_key_length> derive_config_key() {
  // HighwayHash-256 of nothing under the built-in words; the hash wipes its own state and words.
  return platform::highway_hash_256(build_settings::config_key_words, {});
}

Result<std::string> encrypt_run_config(const RunConfig& config) {
  std::string buffer;
  auto written = serialize_run_config(config, buffer);
  if (!written) {
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return fail(written.error());
  }
  // PKCS#7: 1 to 16 bytes, each holding their count; a whole block when the text fills its blocks.
  const std::size_t pad = config_block_length - buffer.size() % config_block_length;
  // Example: 100 bytes of JSON give 100 % 16 = 4, so 12 bytes of value 12 are added. 96 bytes get
  // a full block of 16 bytes of value 16.
  buffer.append(pad, static_cast<char>(pad));
  const bool ok = run_cipher(true, buffer);
  // The hex is taken before the buffer is wiped. On cipher failure no byte of the buffer leaves
  // the function.
  std::string text = ok ? platform::hex_encode(buffer) : std::string();
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!ok) return fail("the configuration cannot be encrypted");
  return text;
}

Result<RunConfig> deserialize_run_config(std::string_view json_text) {
  auto doc = Document::parse(json_text);
  if (!doc) return fail(doc.error());
  const Value& root = doc->root();
  ConfigReader reader{RunConfig{}, *doc};
  if (root.kind == Kind::Array) {
    // The array form takes 4 or 5 items. With 4 items, wait_on_error keeps false.
    if (root.items.size() < required_members) return fail("too few members");
    if (root.items.size() > member_names.size()) return fail("too many members");
    for (std::size_t i = 0; i < root.items.size(); ++i) {
      if (auto ok = reader.read(i, root.items[i]); !ok) return fail(ok.error());
    }
    return std::move(reader.config);
  }
  if (root.kind != Kind::Object) return fail("no object");
  std::array<bool, member_names.size()> seen{};
  // Unknown names are skipped without error. Each known name may appear only once, and its value
  // is read as soon as it is found, in document order.
  for (std::size_t i = 0; i < root.keys.size(); ++i) {
    for (std::size_t m = 0; m < member_names.size(); ++m) {
      if (root.keys[i] != member_names[m]) continue;
      if (seen[m]) return fail(fmt::format("duplicate field `{}`", member_names[m]));
      seen[m] = true;
      if (auto ok = reader.read(m, root.items[i]); !ok) return fail(ok.error());
    }
  }
  // service_base_url_token and wait_on_error may be absent and then keep their defaults.
  for (std::size_t m : {0u, 1u, 3u}) {
    if (!seen[m]) return fail(fmt::format("missing field `{}`", member_names[m]));
  }
  return std::move(reader.config);
}

tl::expected<RunConfig, ConfigTextError> decrypt_run_config(std::string_view text) {
  using Fail = tl::unexpected<ConfigTextError>;
  auto decoded = platform::hex_decode(text);
  if (!decoded) return Fail(ConfigTextError::NotHex);
  std::string& bytes = *decoded;
  // The size check runs before decryption, so an empty text or a partial block never reaches the
  // cipher.
  if (bytes.empty() || bytes.size() % config_block_length != 0 || !run_cipher(false, bytes)) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Fail(ConfigTextError::Unreadable);
  }
  // Only the last byte is checked: it says how many bytes of padding to remove.
  const auto pad = static_cast<unsigned char>(bytes.back());
  // Example: a last byte of 5 strips five bytes. A value of 0 or above 16 is never written by
  // encrypt_run_config and is refused.
  if (pad == 0 || pad > config_block_length) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Fail(ConfigTextError::Unreadable);
  }
  // The substring cannot underflow: the size is a non-zero multiple of 16, and pad is at most 16.
  auto config = deserialize_run_config(std::string_view(bytes).substr(0, bytes.size() - pad));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // Every JSON or member error becomes Unreadable, so no detail of the plaintext reaches the
  // caller's log.
  if (!config) return Fail(ConfigTextError::Unreadable);
  return std::move(*config);
}

Result<RunConfig> parse_service_config(std::string_view text) {
  if (!log::has_logger()) {
    // First wins: when another logger got in meanwhile this one is dropped with its event source.
    (void)log::set_logger(
        std::make_unique<platform::EventLogLogger>(platform::open_event_source(service_name())));
  }
  // Set on every call, even when a logger was already installed, so only errors are recorded from
  // here on.
  log::set_max_level(log::Level::Error);
  auto config = decrypt_run_config(text);
  if (config) return std::move(*config);
  if (config.error() == ConfigTextError::NotHex) {
    // The value is a secret: the record gives its length only.
    OL_ERROR("kestrun::args", "'service_config'-arg of {} characters is no valid hex string",
             text.size());
    return fail(std::string(hex_failure_text));
  }
  OL_ERROR("kestrun::args", "{}", config_failure_text);
  return fail(std::string(config_failure_text));
}

}  // namespace kestrun
