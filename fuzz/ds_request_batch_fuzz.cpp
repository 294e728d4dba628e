// The booking-request batch of a poll answer: decoded, and what decodes must encode and decode
// back to the same batch.
#include <cstdint>
#include <cstdlib>

#include "api_model/protocol/ds_request_batch.h"
#include "fuzz_input.h"

using namespace api_model::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto batch = decode_ds_request_batch({data, size});
  if (!batch) return 0;
  const auto encoded = encode_ds_request_batch(*batch);
  const auto again = decode_ds_request_batch(encoded);
  if (!again || !(*again == *batch)) std::abort();
  return 0;
}
