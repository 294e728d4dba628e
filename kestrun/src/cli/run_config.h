// The configuration of one run (RunConfig), its compact JSON form and the configuration text: that
// JSON, PKCS#7-padded, encrypted with AES-256-ECB under a key derived from the built-in hash key,
// as lower-case hex. The installed service keeps its whole configuration as this text in its launch
// command line. Pure functions (parse_service_config aside); any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tokens.h"
#include "cli/url.h"
#include "platform/log.h"
#include "platform/result.h"

namespace kestrun {

struct RunConfig {
  AuthClaims auth_token;
  platform::log::Level log_level = platform::log::Level::Info;
  std::optional<Url> service_base_url_token;  // the base URL of a verified base-URL token
  std::string zi_zir_data_path;               // as typed; UTF-8 when it came from the command line
  bool wait_on_error = false;
  friend bool operator==(const RunConfig&, const RunConfig&) = default;
};

// The configuration text's failures, as shown for --service-config.
inline constexpr std::string_view hex_failure_text = "must be in hex format";
inline constexpr std::string_view config_failure_text =
    "Failed to load config. Was the Hardware changed since the installation?";
inline constexpr std::string_view invalid_path_text = "path contains invalid UTF-8 characters";

inline constexpr std::size_t config_key_length = 32;
inline constexpr std::size_t config_block_length = 16;

// Appends the compact JSON of the configuration. Fails only for a data path that is no UTF-8.
platform::Result<void> serialize_run_config(const RunConfig& config, std::string& out);

// HighwayHash-256 of no bytes under the built-in key words; the four result words in order, least
// significant byte first. Callers wipe it as soon as the cipher is keyed.
std::array<std::uint8_t, config_key_length> derive_config_key();

platform::Result<std::string> encrypt_run_config(const RunConfig& config);

enum class ConfigTextError { NotHex, Unreadable };
// The decryption and decoding of a configuration text, without logging.
tl::expected<RunConfig, ConfigTextError> decrypt_run_config(std::string_view text);
// Reads a RunConfig JSON value (object or array form); no signature or time checks.
platform::Result<RunConfig> deserialize_run_config(std::string_view json_text);

// The value parser of --service-config. Side effects whatever the outcome: the event-log logger
// becomes the process's logger unless one is installed, and the maximum level is set to Error.
platform::Result<RunConfig> parse_service_config(std::string_view text);

}  // namespace kestrun
