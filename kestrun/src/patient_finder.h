// The patient search of booking requests: looks the patients of a request's save list up in the
// ZI-Zir patient tables and puts their patient numbers into the request before it is relayed to
// dsrequest.exe. The booking-request pass calls it on a blocking-pool thread; any thread may.
#pragma once

#include "json_value.h"
#include "run_config.h"

namespace kestrun {

// The request to relay in place of `request`. It never fails: problems are logged and the request
// goes on as far as it could be enriched.
JsonValue enrich_for_patient_search(JsonValue request, const RunConfig& config);

}  // namespace kestrun
