// The sync run's operations as the entry calls them: the interface lives with the sync module that
// implements it (SyncRun), so the entry, above it, includes it and the sync module needs nothing
// from the entry. Called on the main thread.
#pragma once

#include "cli/run_config.h"
#include "platform/result.h"

namespace kestrun {

// The two booking flags of the server state fetched at the start of a run; false when the server
// state leaves them out.
struct ServerFlags {
  bool orvane_patient_search = false;
  bool orvane_patient_write = false;
};

class SyncOperations {
 public:
  virtual ~SyncOperations() = default;
  // Fetches the server state, which the sync operations keep for the upload, and answers its
  // booking flags. The error text means the run has failed and nothing further is sent.
  virtual platform::Result<ServerFlags> get_server_state(const RunConfig& config) = 0;
  // The booking-request pass under its own deadline; it never fails.
  virtual void sync_bookings(const RunConfig& config, bool orvane_patient_search,
                             bool orvane_patient_write) = 0;
  // Reads and uploads the sync set against the server state fetched before, which it uses up; an
  // error text means the upload failed.
  virtual platform::Result<void> sync_dbf_data(const RunConfig& config) = 0;
};

}  // namespace kestrun
