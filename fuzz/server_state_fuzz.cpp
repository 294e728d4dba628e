// The server-state answer as the sync run takes it: the zstd step when the answer says so (odd
// selector byte), its output cap, and the ServerState decoding with its remote hashes and
// whitelists. The protobuf decoding also runs on the bytes as they stand.
#include <cstdint>
#include <vector>

#include "api_model/protocol/server_state.h"
#include "fuzz_input.h"
#include "platform/http_client.h"
#include "sync/server_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, body] = fuzz::take_selector(fuzz::as_text(data, size));
  const auto bytes = fuzz::as_bytes(body);
  (void)api_model::protocol::decode_server_state(bytes);
  platform::HttpResponse response;
  response.status = 200;
  if (selector & 1) response.headers.push_back({"content-encoding", "zstd"});
  response.body.assign(bytes.begin(), bytes.end());
  (void)kestrun::server_state_from_response(response);
  return 0;
}
