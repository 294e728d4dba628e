// The results database: a local SQLite file in which the appointment writer records the outcome of
// every saved and changed appointment, one row per outcome, so that the cloud can ask for it again
// later by its generated id. Plain blocking calls made on the booking-request pass's thread; every
// operation opens its own connection by path and closes it before it returns, so no connection is
// shared and SQLite's file locking alone keeps processes apart (a service run and a manual run-once
// may meet: each connection waits up to busy_timeout for the other's lock).
//
// One file per ZI-Zir data path text, in the per-user cache directory beside the table cache files
// (whose cleanup removes only "*.cache"), named "dsrequest_results_<16 hex digits>.db": the first 8
// bytes of the HighwayHash-128 (zero key) of the data path's UTF-8 text, exactly as configured. The
// directory and the file are the user's alone (0700 and 0600): the rows hold patient numbers.
//
// Layout: one table, dsrequest_results, whose columns are the fields of DsRequestResultRow;
// zi_zir_request_id is an AUTOINCREMENT key, so ids only ever rise, also after rows are deleted.
// The ids continue after the sequence floor first_request_id - 1, kept apart from the small numbers
// that ZI-Zir's dsrequest.exe gives its own requests. created_at is the local time of the insert as
// "%Y-%m-%d %H:%M:%S", which sorts as text; the index on it serves the pending rows.
//
// Set-up runs before every request of the writer path, so each of its four statements leaves a file
// that is already set up as it is: the table and the index are created only when missing, the
// sequence row only when it has none, and the sequence value is raised to the floor but never
// lowered (lowering it would hand an id out twice).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_termin_insert/log_targets.h"
#include "platform/file_lock.h"
#include "platform/local_time.h"
#include "platform/result.h"

namespace kestrun {

// The first id the file hands out.
inline constexpr std::int64_t first_request_id = 1'000'001;
// How long a connection waits for another process's lock on the file.
inline constexpr std::chrono::milliseconds results_busy_timeout{5000};
// The rows that "requestList" -1 reads back: those written within this time before now. Long
// enough to bridge a pass that was cut short before its replies went out; short enough that the
// reply stays small.
inline constexpr std::chrono::hours pending_results_window{24};

inline constexpr std::string_view status_ok = "OK";
inline constexpr std::string_view status_failed = "Fehler";

// One row of the results table.
struct DsRequestResultRow {
  std::int64_t zi_zir_request_id = 0;
  std::string operation_type;  // "saveTermin" or "changeTermin"
  std::string status;          // "OK" or "Fehler"
  std::string status_text;     // empty for OK rows, the error message for error rows
  std::optional<std::string> patient_id;
  std::optional<std::int64_t> termin_id;
  std::optional<std::string> termin_id_extern;
  platform::LocalDateTime created_at;
};

// Where the results database of a data path lies.
struct ResultsDirectories {
  // The per-user cache directory, or the error text that says why there is none.
  platform::Result<std::filesystem::path> cache_dir;
  // The system's temporary directory: its "lumarel-cache" is the fallback.
  std::filesystem::path temp_dir;

  // The process's: project_dirs' cache directory and the system's temporary directory.
  static ResultsDirectories of_process();
};

struct ResultsDatabasePath {
  std::filesystem::path file;
  // Set when the directory must not be used: the fallback in the shared temporary directory is a
  // symbolic link or belongs to someone else, so another user could read or plant the file there.
  // init_results_database then fails without opening anything.
  std::optional<std::string> refused;
};

// "dsrequest_results_<16 hex digits>.db" for the data path text.
std::string results_database_file_name(std::string_view data_path);

// The file of the data path, its directory created with missing parents (0700). Logs (target
// kestrun::orvane_termin_insert::dsrequest) Error "Failed to get cache directory: {}, using temp"
// without a cache directory, Error "Failed to create cache directory {}: {}" when the directory
// cannot be created or is refused, and Debug "Using results database path: {} for ZI-Zir path: {}".
ResultsDatabasePath results_database_path(std::string_view data_path,
                                          const ResultsDirectories& directories);

// Makes the file private (creating it when missing), opens it and runs the four set-up statements.
// Errors: "Failed to open database: {}", "Failed to create table: {}", "Failed to insert sequence
// entry: {}", "Failed to update sequence value: {}", "Failed to create index: {}", each with the
// SQLite error "<message> (code N)".
platform::Result<void> init_results_database(const ResultsDatabasePath& path);

// Appends an error row ("Fehler", the status text, no patient or appointment) and logs Error "❌
// {operation} fehlgeschlagen (request_id: {id}): {status text}". The new row's id.
platform::Result<std::int64_t> save_error_result(
    const std::filesystem::path& database, std::string_view operation_type,
    std::string_view status_text, const platform::LocalDateTime& now = platform::local_now());

// Appends an OK row and logs Info "Saved dsrequest result: {operation} - OK (request_id: {id})".
// The new row's id. The connection waits busy_timeout for another process's lock.
platform::Result<std::int64_t> save_success_result(
    const std::filesystem::path& database, std::string_view operation_type,
    const std::optional<std::string>& patient_id, std::int64_t termin_id,
    const std::optional<std::string>& termin_id_extern,
    const platform::LocalDateTime& now = platform::local_now(),
    std::chrono::milliseconds busy_timeout = results_busy_timeout);

// The pause between two attempts of retry_result_write.
inline constexpr std::chrono::milliseconds results_retry_pause{100};

// One attempt to write a row, waiting at most `busy_timeout` for another process's lock.
using ResultWrite = std::function<platform::Result<std::int64_t>(std::chrono::milliseconds)>;
// The monotonic clock of the attempts.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Runs `write` (an OK row whose change is already committed to the ZI-Zir tables) until it
// succeeds or its attempts have spanned results_busy_timeout, pausing results_retry_pause through
// `sleeper` between attempts: a failure that a waiting connection does not ride out (a lock
// another process took in a way SQLite does not wait for, a file briefly unavailable) would
// otherwise leave a committed appointment without its result. The whole retry ends within
// results_busy_timeout (and one last attempt that does not wait): each attempt waits for locks only
// for what is left of it, as the run waits for this element at its deadline. The last failure's
// text when none succeeds; Warn "Ergebnis nicht gespeichert, neuer Versuch: {error}" at the first
// failure.
platform::Result<std::int64_t> retry_result_write(
    const ResultWrite& write, const platform::Sleeper& sleeper,
    const SteadyNow& now = std::chrono::steady_clock::now);

// The rows of one id (none or one), or the error that stopped the reading.
platform::Result<std::vector<DsRequestResultRow>> load_request_results(
    const std::filesystem::path& database, std::int64_t zi_zir_request_id);

// The rows written within pending_results_window before now, by rising id.
platform::Result<std::vector<DsRequestResultRow>> load_pending_results(
    const std::filesystem::path& database,
    const platform::LocalDateTime& now = platform::local_now());

// "%Y-%m-%d %H:%M:%S" and back; the parse error names what does not fit.
std::string format_local_date_time(const platform::LocalDateTime& time);
platform::Result<platform::LocalDateTime> parse_local_date_time(std::string_view text);

}  // namespace kestrun
