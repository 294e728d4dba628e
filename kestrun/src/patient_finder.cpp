#include "patient_finder.h"

namespace kestrun {

// Until the patient finder is built the request goes to dsrequest.exe as the cloud sent it.
JsonValue enrich_for_patient_search(JsonValue request, const RunConfig&) {
  return request;
}

}  // namespace kestrun
