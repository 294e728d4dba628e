// The request that fetches the server state (api_model/protocol/server_state.h) and what its
// response means. Functions of their arguments; get_server_state may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_model/protocol/server_state.h"
#include "cli/run_config.h"
#include "cli/service_base_url.h"
#include "cli/url.h"
#include "platform/http_client.h"
#include "platform/result.h"

namespace kestrun {

inline constexpr std::string_view server_state_path = "/api/zi-zir/v2/server-state";
inline constexpr std::string_view sync_data_path = "/api/zi-zir/v2/data";

// The most a zstd-compressed server state may expand to. A real one holds 216 hashes and a few
// whitelists (tens of kilobytes even for a large practice); anything beyond this is refused rather
// than allowed to exhaust memory.
inline constexpr std::size_t max_server_state_bytes = std::size_t{64} << 20;

// What a received response means: the decoded state, or the failure text of the request
// ("failed to load server state, got status ...", "failed to decompress zstd server state: ...",
// "failed to parse server state: ...").
platform::Result<api_model::protocol::ServerState> server_state_from_response(
    const platform::HttpResponse& response);

// GET <base>/api/zi-zir/v2/server-state with the cloud headers and "accept-encoding: zstd",
// through `client`. Writes no log record. The request itself failing gives "failed to load server
// state: " and the client's text.
platform::Result<api_model::protocol::ServerState> get_server_state(
    const RunConfig& config, const platform::HttpClient& client);

}  // namespace kestrun
