// The base URL of a run's cloud requests (the configuration's own base-URL token, else the
// built-in default token) and the URLs of the cloud API's endpoints under it. Pure apart from
// service_base_url (built-in key, system clock); any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/run_config.h"
#include "cli/tokens.h"
#include "cli/url.h"
#include "platform/result.h"

namespace kestrun {

// The configuration's own base URL, else that of the given default token (verified on each call).
platform::Result<Url> service_base_url_with(const RunConfig& config, std::string_view default_token,
                                            const PublicKey& key, std::int64_t now);
// The same with the built-in default token. A default token that no longer verifies leaves the run
// without a cloud address: the process ends with a fatal error (101).
Url service_base_url(const RunConfig& config);

// An endpoint of the cloud API: the base URL with its path replaced by `path`; query and fragment
// stay.
std::string endpoint_url(const Url& base, std::string_view path);

}  // namespace kestrun
