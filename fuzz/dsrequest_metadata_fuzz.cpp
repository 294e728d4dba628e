// The answer of dsrequest.exe to the empty request, read for the metadata of the reply envelope.
#include <cstdint>

#include "fuzz_input.h"
#include "orvane_termin_insert/dsrequest_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kestrun::metadata_from_answer(fuzz::as_text(data, size));
  return 0;
}
