#include "sync/sync_dbf_files.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <span>
#include <utility>

#include "cli/service_base_url.h"
#include "platform/civil_date.h"
#include "platform/log.h"
#include "platform/system_info.h"
#include "process/utils.h"
#include "read/cache/cleanup.h"
#include "read/cache/format.h"
#include "read/read_env.h"
#include "sync/cached_table_reads.h"
#include "sync/response_text.h"

namespace kestrun {
namespace {

// The calendar the date texts cover: the proleptic Gregorian years -262143 to 262142.
constexpr std::int64_t min_calendar_year = -262'143;
constexpr std::int64_t max_calendar_year = 262'142;

// A failure that ends the body at or after the deadline is the step's timeout: the read or request
// was cut there, and this thread may report it before the waiting one wakes.
platform::Result<void> failed_by(std::string text, std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline)
    return platform::fail(std::string(upload_timeout_text));
  return platform::fail(std::move(text));
}

}  // namespace

platform::Result<void> sync_dbf_data_internal(const RunConfig& config,
                                              const api_model::protocol::ServerState& state,
                                              const UploadParts& parts,
                                              std::chrono::steady_clock::time_point deadline,
                                              const std::atomic<bool>& abandoned) {
  auto from = calendar_date_text(state.from_date);
  if (!from) return platform::fail(std::move(from.error()));
  auto to = calendar_date_text(state.to_date);
  if (!to) return platform::fail(std::move(to.error()));
  OL_INFO(sync_log_target, "doing sync from {} to {}", *from, *to);
  OL_INFO(sync_log_target, "reading sync set");

  std::vector<std::string> tmp_patnr_texts;
  tmp_patnr_texts.reserve(state.tmp_patnr_whitelist.size());
  for (const platform::InternedString& text : state.tmp_patnr_whitelist)
    tmp_patnr_texts.emplace_back(text.view());
  const SyncSetInputs inputs{config.zi_zir_data_path,
                             api_model::DateWindow{state.from_date, state.to_date},
                             state.read_recno_white_list,
                             state.patnr_whitelist,
                             tmp_patnr_texts,
                             &abandoned,
                             deadline};
  UpdateFlags flags;
  auto set = parts.read_sync_set(state.remote_hash, inputs, flags, false);
  if (!set) return failed_by(std::move(set.error()), deadline);
  if (flags.full_update_seen && flags.partial_update_seen) {
    OL_WARN(sync_log_target,
            "redoing transport data read because a mix of incremental and full tb updates was "
            "returned");
    // The first set is still held while the second is read, as the second may fail.
    auto again = parts.read_sync_set(state.remote_hash, inputs, flags, true);
    if (!again) return failed_by(std::move(again.error()), deadline);
    set = std::move(again);
  }
  if (abandoned.load()) return platform::fail(std::string(upload_timeout_text));
  parts.start_cleanup();

  // The reads are done: every processor of the process may help compress the one frame. The body
  // is never held whole: it goes into the frame piece by piece, each table's rows in the encoding
  // its read kept, released once taken in.
  const std::uint64_t encoded_size = api_model::protocol::sync_set_encoded_len(*set);
  auto compressed = [&]() -> platform::Result<CacheBytes> {
    auto frame = start_payload_frame(encoded_size, platform::usable_processors());
    if (!frame) return platform::fail(std::move(frame.error()));
    std::string failure;
    const bool drained =
        api_model::protocol::drain_sync_set(*set, [&](std::span<const std::uint8_t> piece) {
          auto added = frame->add(piece);
          if (!added) failure = std::move(added.error());
          return added.has_value();
        });
    set = platform::Result<api_model::protocol::SyncSet>{};  // the rows are not needed any more
    if (!drained) return platform::fail(std::move(failure));
    return frame->finish();
  }();
  if (!compressed)
    return platform::fail("zstd compression of sync set body failed: " + compressed.error());
  OL_INFO(sync_log_target, "sending sync of size {} (compressed size: {})", encoded_size,
          compressed->size());

  platform::HttpRequest request{
      platform::HttpMethod::Post, endpoint_url(service_base_url(config), sync_data_path),
      cloud_headers(config.auth_token.session_key), std::move(*compressed)};
  auto response = parts.client->send(request, deadline);
  if (!response) return failed_by("failed to send sync data: " + response.error(), deadline);
  if (response->is_success()) return {};  // the body of a success is not read
  // An error text cut off at the deadline is the step's timeout like any cut transfer.
  std::string failure = "failed to send sync data, got status " + status_and_text(*response);
  if (response->body_error) return failed_by(std::move(failure), deadline);
  return platform::fail(std::move(failure));
}

platform::Result<std::string> calendar_date_text(protobuf_codec::Date date) {
  const platform::CivilDate civil = platform::civil_from_days(date.epoch_days);
  if (civil.year < min_calendar_year || civil.year > max_calendar_year) {
    return platform::fail("date of day " + std::to_string(date.epoch_days) +
                          " since 1970-01-01 lies outside the calendar");
  }
  char text[32];
  if (civil.year >= 0 && civil.year <= 9999) {
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02u", civil.year, civil.month, civil.day);
  } else {
    std::snprintf(text, sizeof text, "%+05" PRId64 "-%02u-%02u", civil.year, civil.month,
                  civil.day);
  }
  return std::string(text);
}

SyncSetReader cached_sync_set_reader() {
  return [](api_model::protocol::RemoteHashModel remote_hash, const SyncSetInputs& inputs,
            UpdateFlags& flags, bool force) {
    DeadlineReadEnv env(inputs.deadline);
    CachedTableReads reads(env);
    return read_sync_set(reads, std::move(remote_hash), inputs, flags, force);
  };
}

BookingPass empty_booking_pass() {
  return [](const RunConfig&, bool, bool, const PassDeadline&) { return BookingPassEnd::Finished; };
}

void sync_bookings(const RunConfig& config, bool orvane_patient_search, bool orvane_patient_write,
                   const BookingPass& pass, std::chrono::milliseconds limit) {
  const PassDeadline deadline(std::chrono::steady_clock::now() + limit);
  auto task = platform::spawn_blocking(
      [config, orvane_patient_search, orvane_patient_write, pass, deadline] {
        return pass(config, orvane_patient_search, orvane_patient_write, deadline);
      });
  // A pass that stopped at the deadline may return in the same moment the wait ends: either way
  // it was cut short.
  const auto end = task.wait_until(deadline.at());
  if (end && *end == BookingPassEnd::Finished) return;
  OL_ERROR(dsrequest_log_target, "{}", booking_timeout_text);
  // An element that has begun may be between its commit and its result row: the upload, and the
  // end of the process after it, wait for it.
  deadline.stop([](std::optional<std::int64_t> request_id) {
    if (request_id) {
      OL_WARN(dsrequest_log_target,
              "waiting for the booking of ds request {} in progress to end before the upload",
              *request_id);
    } else {
      OL_WARN(
          dsrequest_log_target,
          "waiting for the repair of an interrupted commit in progress to end before the upload");
    }
  });
}

platform::Result<void> sync_dbf_data(const RunConfig& config,
                                     api_model::protocol::ServerState state,
                                     const UploadParts& parts) {
  const auto deadline = std::chrono::steady_clock::now() + parts.limit;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto task = platform::spawn_blocking(
      [config, state = std::move(state), parts, deadline, abandoned]() -> platform::Result<void> {
        return sync_dbf_data_internal(config, state, parts, deadline, *abandoned);
      });
  auto done = task.wait_until(deadline);
  // A body that ran into the deadline ends like one still running: the timeout record and text.
  if (done && (*done || done->error() != upload_timeout_text)) return std::move(*done);
  if (!done) {
    // The deadline takes effect where the body waits next: it is told to start nothing further,
    // and the step waits until it has stopped there, so that nothing of the body follows the
    // timeout record.
    abandoned->store(true);
    abandoned->notify_all();  // for work that waits on it
    done = task.wait();
    if (*done) return std::move(*done);  // its last request had been answered in time
  }
  OL_ERROR(sync_log_target, "{}", upload_timeout_text);
  return platform::fail(std::string(upload_timeout_text));
}

SyncRun::Parts SyncRun::standard_parts() {
  // A process that sends no request never builds the client.
  return Parts{nullptr, cached_sync_set_reader(), sync_bookings_internal, SyncLimits{}};
}

SyncRun::SyncRun(Parts parts) : parts_(std::move(parts)) {}

std::shared_ptr<const platform::HttpClient> SyncRun::client() {
  // The process-wide client lives until the process ends: shared without ownership.
  if (!parts_.client) parts_.client.reset(&http_client(), [](const platform::HttpClient*) {});
  return parts_.client;
}

platform::Result<ServerFlags> SyncRun::get_server_state(const RunConfig& config) {
  auto state = kestrun::get_server_state(config, *client());
  if (!state) return platform::fail(std::move(state.error()));
  state_ = std::move(*state);
  return ServerFlags{state_->orvane_patient_search.value_or(false),
                     state_->orvane_patient_write.value_or(false)};
}

void SyncRun::sync_bookings(const RunConfig& config, bool orvane_patient_search,
                            bool orvane_patient_write) {
  kestrun::sync_bookings(config, orvane_patient_search, orvane_patient_write, parts_.booking_pass,
                         parts_.limits.booking_pass);
}

platform::Result<void> SyncRun::sync_dbf_data(const RunConfig& config) {
  if (!state_) return platform::fail("no server state fetched for the upload");
  api_model::protocol::ServerState state = std::move(*state_);
  state_.reset();
  auto cleanup = std::make_shared<std::optional<platform::BlockingTask<bool>>>();
  UploadParts parts{client(), parts_.read_sync_set,
                    [cleanup] {
                      cleanup->emplace(platform::spawn_blocking([] {
                        cleanup_old_cache_files();
                        return true;
                      }));
                    },
                    parts_.limits.upload};
  auto result = kestrun::sync_dbf_data(config, std::move(state), parts);
  // Only a finished upload started the cleanup, so the slot is no longer written.
  if (result && cleanup->has_value()) cleanup_ = std::move(**cleanup);
  return result;
}

void SyncRun::wait_for_cleanup() {
  if (cleanup_) (void)cleanup_->wait();
}

}  // namespace kestrun
