// A booking request's payload: the generic JSON reader, the typed records of the appointment
// writer decoded from its tree, and the compact writer, whose text must read back to the same tree.
#include <cstdint>
#include <cstdlib>

#include "booking/dsrequest.h"
#include "booking/json_value.h"
#include "booking/request_records.h"
#include "fuzz_input.h"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = parse_json(fuzz::as_text(data, size));
  if (!value) return 0;
  (void)decode_ds_request_call(*value);
  (void)decode_ds_request_record<DsRequestTermin>(*value);
  (void)decode_ds_request_record<DsRequestPatient>(*value);
  (void)decode_ds_request_record<DsRequestMove>(*value);
  (void)decode_ds_request_record<DsRequestUpdateEntry>(*value);
  (void)deserialize_date(*value);
  (void)deserialize_time_from_minutes(*value);
  (void)deserialize_optional_duration_minutes(*value);
  const auto again = parse_json(to_json(*value));
  if (!again || *again != *value) std::abort();
  (void)format_dsrequest_reply(*value);
  return 0;
}
