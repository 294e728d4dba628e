// The booking-request pass, which fetches the cloud's pending booking requests and answers each
// one, and the call of ZI-Zir's dsrequest.exe that carries most of them out, with the pieces around
// it: the program's path, its encrypted input, the reply text of the appointment-writer path and
// the process-wide store of the answer to the empty request. Safe from any thread; a pass or a call
// blocks its thread until it ends or its deadline passes.
//
// The input of dsrequest.exe: the request as compact JSON, padded by PKCS#7 and encrypted with
// AES-256-CBC under the built-in key and IV (build_settings::dsrequest_aes_key_hex, _iv_hex; every
// request uses the same IV), then Base64 (standard alphabet, "=" padding) on one line without a
// line end. Its one argument is the length of that text in decimal; it reads exactly that many
// bytes and answers while its standard input is still open. Its answer is everything it writes,
// standard output first and standard error behind it, as raw bytes; its exit status means nothing
// here.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "booking/json_value.h"
#include "booking/pass_deadline.h"
#include "cli/run_config.h"
#include "platform/result.h"

namespace kestrun {

// The data path joined with DS and dsrequest.exe as Windows joins them
// (platform::join_windows_path): C:\Praxis and C:\Praxis\ both give C:\Praxis\DS\dsrequest.exe.
// Every text shows it as joined, neither made absolute nor changed in case; each use of the file
// finds it on the file system (platform::resolve_path).
std::string dsrequest_exe_path(const std::filesystem::path& data_path);

// The standard-input text of dsrequest.exe for one JSON text.
platform::Result<std::string> encode_dsrequest_input(std::string_view json_text);

// Runs dsrequest.exe with the request and returns its answer. A failure of the call itself (the
// program cannot be started, its input cannot be written) is logged as Error and answered with the
// compact text of {"error": <message>}, so there is always an answer. Nothing when the deadline
// passed first: the child is not stopped, it runs on (it may be in the middle of a booking) and is
// reaped when it ends.
std::optional<std::string> call_dsrequest(const std::filesystem::path& data_path,
                                          const JsonValue& request,
                                          Deadline deadline = Deadline::max());

// "Content-type: application/json; charset=UTF-8", two line feeds, the compact JSON of the value.
std::string format_dsrequest_reply(const JsonValue& value);

// The answers of dsrequest.exe to the empty request, by the program's last-write time and the data
// path (paths equal component by component), each fresh for 600 s from its store; a lookup does not
// renew an entry and removes an expired one. The lock is held for one lookup or one store only.
class EmptyRequestAnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds lifespan{600};

  struct Key {
    std::filesystem::file_time_type last_write;
    std::filesystem::path data_path;
    auto operator<=>(const Key&) const = default;
  };

  std::optional<std::string> lookup(const Key& key, Clock::time_point now = Clock::now());
  void store(Key key, std::string answer, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::string answer;
    Clock::time_point stored_at;
  };
  std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

// The store shared by all passes of this process.
EmptyRequestAnswerCache& empty_request_answer_cache();

// The answer of dsrequest.exe to the empty JSON object, the first step of a booking-request pass:
// from the store while fresh, else from a call that is then stored. When the program's last-write
// time cannot be read (it is missing, say) the store is bypassed. Nothing when the deadline passed
// first; nothing is stored then.
std::optional<std::string> empty_request_answer(const std::filesystem::path& data_path,
                                                Deadline deadline = Deadline::max());

enum class BookingPassEnd { Finished, DeadlinePassed };

// One pass over the cloud's pending booking requests:
//   0. with orvane_patient_write set, the repair of interrupted commits to the writer's tables
//      (repair_interrupted_commits, orvane_termin_insert/commit_repair.h),
//   1. the empty-request answer of dsrequest.exe (empty_request_answer),
//   2. POST <base>/api/zi-zir/v2/poll-dsrequest with that answer as body; the answer is a
//      DsRequestBatch,
//   3. per request, in order, one reply: its payload parsed as JSON (a payload that is no JSON is
//      answered with {"error": ...}); with orvane_patient_write set the appointment writer's reply,
//      else with orvane_patient_search set the request enriched by the patient search and relayed
//      to dsrequest.exe, else the request relayed to dsrequest.exe unchanged,
//   4. one PUT <base>/api/zi-zir/v2/put-dsrequest-response of every reply under its request_id, in
//      order; none when the poll brought no request.
// Failures are logged (target kestrun::dsrequest) and end the pass or, inside one request, become
// its reply; none reaches the caller. At the deadline the pass walks away from what it waits for
// (an HTTP request, a dsrequest.exe child that runs on by itself, a save's patient search) and
// starts nothing further: no further request or element, no PUT. An element of the appointment
// writer that has begun runs to its end first (pass_deadline.h). DeadlinePassed says so; the
// caller writes the record.
[[nodiscard]] BookingPassEnd sync_bookings_internal(const RunConfig& config,
                                                    bool orvane_patient_search,
                                                    bool orvane_patient_write,
                                                    const PassDeadline& deadline);

}  // namespace kestrun
