/*
 * Turns a server-state response into a decoded ServerState and builds the GET that fetches it. The
 * checks run in order: the status, then the body read, then optional zstd decompression capped at
 * max_server_state_bytes, then decoding. Each step fails with its own text.
 */
#include "sync/server_state.h"

#include <utility>

#include "cli/service_base_url.h"
#include "platform/zstd_frame.h"
#include "process/utils.h"
#include "sync/response_text.h"

namespace kestrun {
namespace {

constexpr std::string_view zstd_encoding = "zstd";

}  // namespace

platform::Result<api_model::protocol::ServerState> server_state_from_response(
    const platform::HttpResponse& response) {
  if (!response.is_success())
    return platform::fail("failed to load server state, got status " + status_and_text(response));

  if (response.body_error)
    return platform::fail("failed to load server state body: " + *response.body_error);
  // Only the exact value "zstd" of the first content-encoding header means a compressed body.
  std::span<const std::uint8_t> body = response.body;
  std::vector<std::uint8_t> decompressed;
  // Comparing the optional header to zstd_encoding is false when the header is absent, so the body
  // is then decoded as received.
  if (response.first_header("content-encoding") == zstd_encoding) {
    auto plain = platform::zstd_decompress(body, max_server_state_bytes);
    if (!plain) return platform::fail("failed to decompress zstd server state: " + plain.error());
    decompressed = std::move(*plain);
    // body now views decompressed, which stays alive until decoding has finished.
    body = decompressed;
  }
  auto state = api_model::protocol::decode_server_state(body);
  if (!state) return platform::fail("failed to parse server state: " + state.error().display());
  return std::move(*state);
}

platform::Result<api_model::protocol::ServerState> get_server_state(
    const RunConfig& config, const platform::HttpClient& client) {
  platform::HttpRequest request{platform::HttpMethod::Get,
                                endpoint_url(service_base_url(config), server_state_path),
                                cloud_headers(config.auth_token.session_key),
                                {}};
  // This only offers zstd; an uncompressed answer is still accepted through the content-encoding
  // check.
  request.headers.push_back({"accept-encoding", std::string(zstd_encoding)});
  auto response = client.send(request);
  if (!response) return platform::fail("failed to load server state: " + response.error());
  return server_state_from_response(*response);
}

}  // namespace kestrun
