// The base URL of a run's cloud requests: the configuration's own base-URL token, else the
// built-in default token. Pure apart from service_base_url (built-in key, system clock); any
// thread.
#pragma once

#include <cstdint>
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

}  // namespace kestrun
