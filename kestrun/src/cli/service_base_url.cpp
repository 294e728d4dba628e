/*
 * Picks the base URL for cloud requests. It uses the configuration's stored URL when there is one,
 * and otherwise the URL from the built-in default token after verifying that token against the
 * public key and the current time. Endpoint URLs are built from this base.
 */
#include "cli/service_base_url.h"

#include <string>
#include <utility>

#include "build_settings.h"
#include "process/process_exit.h"

namespace kestrun {

platform::Result<Url> service_base_url_with(const RunConfig& config, std::string_view default_token,
                                            const PublicKey& key, std::int64_t now) {
  // A stored URL is returned as it is, with no verification and no use of the clock.
  if (config.service_base_url_token) return *config.service_base_url_token;
  auto claims = verify_base_url_token(default_token, key, now);
  // The reason is given token_failure_prefix in front, the same prefix the token parsers use.
  if (!claims) return platform::fail(std::string(token_failure_prefix) + claims.error());
  return std::move(claims->base_url);
}

Url service_base_url(const RunConfig& config) {
  auto url = service_base_url_with(config, build_settings::default_base_url_token, public_key(),
                                   unix_now());
  if (!url) {
    fatal_error(
        "the built-in service base URL token is not valid at this time (check the system "
        "clock): " +
        url.error());
  }
  return std::move(*url);
}

std::string endpoint_url(const Url& base, std::string_view path) {
  return base.with_path(path).href();
}

}  // namespace kestrun
