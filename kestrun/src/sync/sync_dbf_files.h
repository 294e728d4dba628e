// The steps of one sync run after the server state: the booking-request pass under its time limit
// (sync_bookings) and the read and upload of the sync set under its own (sync_dbf_data), and
// SyncRun, the run's operations as the entry calls them. Called from the main thread; the work of
// each step runs on the blocking pool, so that at its limit the step can walk away from work that
// still waits on a file share or the network.
//
// A step under a limit lets its work finish before it looks at the clock: work that ends in the
// same moment the limit passes counts as finished. The booking step writes its Error record at its
// limit and returns; the abandoned work is told to stop and does nothing further that anyone could
// see. The one thing it waits for past its limit is an element of the pass that has begun to write
// (a save, change or cancellation with its result row), which must not be cut in two. The upload
// step's limit takes effect where its work waits: work that computes when the limit passes stops at
// its next wait (no further table read, no upload: a request in flight is cut off at the same
// deadline), and only then does the step write its Error record, after the work's last one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api_model/protocol/sync_set.h"
#include "booking/dsrequest.h"
#include "cli/run_config.h"
#include "platform/blocking_pool.h"
#include "platform/http_client.h"
#include "platform/result.h"
#include "sync/server_state.h"
#include "sync/sync_operations.h"
#include "sync/sync_set_read.h"

namespace kestrun {

inline constexpr std::string_view sync_log_target = "kestrun::sync_dbf_files";
inline constexpr std::string_view dsrequest_log_target = "kestrun::dsrequest";
inline constexpr std::string_view upload_timeout_text =
    "sync_dbf_data_internal timed out after 300 seconds";
inline constexpr std::string_view booking_timeout_text =
    "sync_bookings_internal timed out adter 120 seconds";

struct SyncLimits {
  std::chrono::milliseconds booking_pass{120'000};
  std::chrono::milliseconds upload{300'000};
};

// "YYYY-MM-DD" of a day count from 1970-01-01 (years past 9999 or before 0 with their sign), or an
// error for a day outside the calendar the connector can show (years -262143 to 262142).
platform::Result<std::string> calendar_date_text(protobuf_codec::Date date);

// One read of the whole sync set; any thread. Copies share nothing that changes.
using SyncSetReader = std::function<platform::Result<api_model::protocol::SyncSet>(
    api_model::protocol::RemoteHashModel remote_hash, const SyncSetInputs& inputs,
    UpdateFlags& flags, bool force)>;

// The reader over the cached table reads, each waiting on its files until the inputs' deadline.
SyncSetReader cached_sync_set_reader();

// The booking-request pass: the run's configuration, the two server-state flags (absent counts as
// false) and the step's deadline, at which it must stop waiting and start nothing further; the
// elements it begins before then (PassElement) it runs to their end. It reports its own failures;
// DeadlinePassed says it was cut short. sync_bookings_internal is the run's pass.
using BookingPass =
    std::function<BookingPassEnd(const RunConfig& config, bool orvane_patient_search,
                                 bool orvane_patient_write, const PassDeadline& deadline)>;

// The pass of a run without booking requests to carry out.
BookingPass empty_booking_pass();

// Runs the pass under `limit`; never fails. At the limit: the Error record "sync_bookings_internal
// timed out adter 120 seconds" (target kestrun::dsrequest); then, when an element of the pass is in
// progress, one Warn record with its request id, and the step returns only after that element has
// ended. From then on the pass begins nothing: nothing it does outlives the step but what it
// abandoned where it waited (a transfer cut at the deadline, a dsrequest.exe child, a patient
// search that only reads).
void sync_bookings(const RunConfig& config, bool orvane_patient_search, bool orvane_patient_write,
                   const BookingPass& pass, std::chrono::milliseconds limit);

struct UploadParts {
  std::shared_ptr<const platform::HttpClient> client;
  SyncSetReader read_sync_set;
  // Starts the cleanup of stale cache files without waiting for it.
  std::function<void()> start_cleanup;
  std::chrono::milliseconds limit{300'000};
};

// Reads the sync set (twice when book reads came back full and partial mixed), starts the cache
// cleanup, and POSTs the zstd-compressed SyncSet to <base>/api/zi-zir/v2/data, all under
// `parts.limit`, which stops the work at its next wait after the limit. Texts: the read's own,
// "zstd compression of sync set body failed: ...", "failed to send sync data: ...", "failed to send
// sync data, got status <status>: <text>", a date outside the calendar, and the timeout text (also
// written as an Error record).
platform::Result<void> sync_dbf_data(const RunConfig& config,
                                     api_model::protocol::ServerState state,
                                     const UploadParts& parts);

// The body of sync_dbf_data, on a pool thread; everything it uses is its own copy. The sync set
// reads wait on their files until `deadline`, and `abandoned` tells a body the step has given up
// to start nothing further. A read or request that fails at or after `deadline` ends the body with
// the timeout text, like the step itself.
platform::Result<void> sync_dbf_data_internal(const RunConfig& config,
                                              const api_model::protocol::ServerState& state,
                                              const UploadParts& parts,
                                              std::chrono::steady_clock::time_point deadline,
                                              const std::atomic<bool>& abandoned);

// The sync run's operations for the entry. The cache cleanup of a run is kept so that a successful
// process can wait for it before it ends (wait_for_cleanup).
class SyncRun final : public SyncOperations {
 public:
  struct Parts {
    // None: the process-wide http_client, built when the run sends its first request.
    std::shared_ptr<const platform::HttpClient> client;
    SyncSetReader read_sync_set;
    BookingPass booking_pass;
    SyncLimits limits;
  };
  // The process-wide client (not built here), the cached table reads, the booking-request pass,
  // the standard limits.
  static Parts standard_parts();

  explicit SyncRun(Parts parts);

  // Keeps the fetched state for sync_dbf_data.
  platform::Result<ServerFlags> get_server_state(const RunConfig& config) override;
  void sync_bookings(const RunConfig& config, bool orvane_patient_search,
                     bool orvane_patient_write) override;
  platform::Result<void> sync_dbf_data(const RunConfig& config) override;

  // Blocks until the cache cleanup started by this run's upload, if any, has ended.
  void wait_for_cleanup();

 private:
  // The client of the run's requests; the process-wide one is built on this first call.
  std::shared_ptr<const platform::HttpClient> client();

  Parts parts_;
  std::optional<api_model::protocol::ServerState>
      state_;  // fetched by get_server_state, used up by sync_dbf_data
  std::optional<platform::BlockingTask<bool>> cleanup_;
};

}  // namespace kestrun
