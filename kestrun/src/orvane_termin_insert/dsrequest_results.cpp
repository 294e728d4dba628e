/*
 * Stores and reads the writer's result rows in the per-data-path SQLite file through short-lived
 * connections: every public operation opens the file with open_db, prepares one statement, binds
 * values through bind_value and closes both through their unique_ptr deleters on every return
 * path. results_database_path picks the file and its directory, and init_results_database must run
 * on that file before inserts and selects, since it creates the table that insert_row and
 * load_rows expect. Inserts go through insert_row, which returns the generated id. Reads go
 * through load_rows, read_rows and read_row, which turn each row back into a DsRequestResultRow
 * and fail the whole read on the first bad row or step. Timestamps travel as "YYYY-MM-DD HH:MM:SS"
 * text written by format_local_date_time and read back by parse_local_date_time.
 */
#include "orvane_termin_insert/dsrequest_results.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include "orvane_termin_insert/log_targets.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/user_private.h"
#include "process/utils.h"
#include "read/cache/hash.h"
#include "read/cache/site.h"

namespace kestrun {
namespace {

constexpr std::string_view file_prefix = "dsrequest_results_";
constexpr std::string_view file_extension = ".db";
constexpr std::size_t name_hex_digits = 16;
// Created under the temporary directory only when no per-user cache directory is known;
// results_database_path then checks who owns it.
constexpr std::string_view fallback_dir_name = "lumarel-cache";
// Must equal the table name in create_table_sql: it is the key of that table's row in
// sqlite_sequence, which the set-up binds as ?1.
constexpr std::string_view table_name = "dsrequest_results";

// The set-up, in this order. Values (the table's name in the sequence table, the floor) are bound.
constexpr std::string_view create_table_sql =
    "CREATE TABLE IF NOT EXISTS dsrequest_results ("
    "zi_zir_request_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "operation_type TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "status_text TEXT NOT NULL, "
    "patient_id TEXT, "
    "termin_id INTEGER, "
    "termin_id_extern TEXT, "
    "created_at TEXT NOT NULL)";
// ?1 appears twice and takes the same bound value in both places; the row is added only when the
// table has none, so running the set-up again on an existing file leaves its counter alone.
constexpr std::string_view insert_sequence_sql =
    "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 "
    "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?1)";
// Raises the counter to the floor but leaves a higher one alone: seq 42 becomes 1,000,000, so the
// next insert gets 1,000,001; seq 1,000,500 stays unchanged.
constexpr std::string_view update_sequence_sql =
    "UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1 AND seq < ?2";
constexpr std::string_view create_index_sql =
    "CREATE INDEX IF NOT EXISTS dsrequest_results_created_at ON dsrequest_results (created_at)";

// RETURNING hands the new key back as a result row of the insert itself, so insert_row reads the
// id without a second statement.
constexpr std::string_view insert_sql =
    "INSERT INTO dsrequest_results (operation_type, status, status_text, patient_id, termin_id, "
    "termin_id_extern, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "RETURNING zi_zir_request_id";
// This column order fixes the indexes read_row uses: 0 the id, 1 to 3 the required texts, 4
// patient_id, 5 termin_id, 6 termin_id_extern, 7 created_at. The trailing space lets a WHERE
// clause be appended directly.
constexpr std::string_view select_columns =
    "SELECT zi_zir_request_id, operation_type, status, status_text, patient_id, termin_id, "
    "termin_id_extern, created_at FROM dsrequest_results ";
const std::string select_one_sql = std::string(select_columns) + "WHERE zi_zir_request_id = ?1";
// ?1 is a cutoff in the same text format as created_at, so >= on text is the time comparison, and
// the created_at index can serve it.
const std::string select_pending_sql =
    std::string(select_columns) + "WHERE created_at >= ?1 ORDER BY zi_zir_request_id";

// "<message> (code N)", or "an SQLite error (code N)" without a message.
std::string sqlite_error(sqlite3* db, int code) {
  // sqlite3_errmsg is asked only when a handle exists; without a handle, or with an empty message,
  // the generic text is used.
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  if (message == nullptr || *message == '\0') return fmt::format("an SQLite error (code {})", code);
  return fmt::format("{} (code {})", message, code);
}

// The deleters let every early return close the connection and finalize the statement. Locals are
// destroyed in reverse order, so a Statement is finalized before the Db it was prepared on is
// closed.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Opens for reading and writing, creating the file when missing; waits busy_timeout on locks.
platform::Result<Db> open_db(const std::filesystem::path& path,
                             std::chrono::milliseconds busy_timeout = results_busy_timeout) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(platform::path_to_utf8(path).c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Wrapped before the check: SQLite usually returns a handle even when the open fails, that
  // handle must still be closed, and its message feeds the error text.
  Db db(raw);
  if (rc != SQLITE_OK) return platform::fail("Failed to open database: " + sqlite_error(raw, rc));
  // Without this call, a file locked by another connection fails at once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
  return db;
}

platform::Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // Passing the byte count means the view needs no terminating NUL after its bytes.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // On failure raw stays null, and finalizing a null statement does nothing, so wrapping it first
  // is harmless.
  Statement statement(raw);
  if (rc != SQLITE_OK) return platform::fail(sqlite_error(db, rc));
  return statement;
}

// A value bound to one parameter.
using Value = std::variant<std::monostate, std::string_view, std::int64_t>;

// SQLITE_TRANSIENT makes SQLite copy the bytes while binding, so the viewed text only needs to
// live until this call returns.
int bind_value(sqlite3_stmt* statement, int index, const Value& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    // SQLite takes a null pointer for NULL, also with length 0.
    return sqlite3_bind_text(statement, index, text->empty() ? "" : text->data(),
                             static_cast<int>(text->size()), SQLITE_TRANSIENT);
  }
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return sqlite3_bind_int64(statement, index, *number);
  }
  // std::monostate, the remaining alternative, binds SQL NULL.
  return sqlite3_bind_null(statement, index);
}

// Runs one statement that yields no rows, its values bound to ?1, ?2, ...
platform::Result<void> execute(sqlite3* db, std::string_view sql,
                               const std::vector<Value>& values) {
  auto statement = prepare(db, sql);
  if (!statement) return platform::fail(statement.error());
  // SQLite numbers parameters from 1; values fill ?1, ?2, ... in order.
  int index = 1;
  for (const auto& value : values) {
    if (const int rc = bind_value(statement->get(), index++, value); rc != SQLITE_OK) {
      return platform::fail(sqlite_error(db, rc));
    }
  }
  // SQLITE_ROW also counts as a failure here, so only statements without result rows belong in
  // this helper.
  const int rc = sqlite3_step(statement->get());
  if (rc != SQLITE_DONE) return platform::fail(sqlite_error(db, rc));
  return {};
}

// Hashes the data path's text and keeps the first name_hex_digits characters, so the same
// configured text always maps to the same file name.
std::string hex_prefix(std::string_view data_path) {
  return hex_digits(cache_hash_128(path_text(platform::path_from_utf8(data_path))))
      .substr(0, name_hex_digits);
}

// The text form of the refusal of a directory, or nothing when it may be used.
std::optional<std::string> refusal(const std::filesystem::path& dir) {
  // Failing to determine the owner is itself a refusal, carried as that error's text.
  const auto owner = platform::directory_owner(dir);
  if (!owner) return owner.error().text();
  switch (*owner) {
    case platform::DirectoryOwner::user:
      return std::nullopt;
    case platform::DirectoryOwner::symbolic_link:
      return "the directory is a symbolic link";
    case platform::DirectoryOwner::someone_else:
      return "the directory belongs to another user";
    case platform::DirectoryOwner::not_a_directory:
      return "not a directory";
  }
  // Reached only for a value outside the listed enumerators.
  return "not a directory";
}

// The bound parameters and failure texts of one insert.
struct InsertColumn {
  // Prefix of the error when binding this column fails; SQLite's message follows it.
  std::string_view failure;
  Value value;
};

// Binds the seven columns to ?1 to ?7 in insert_sql's order, then steps twice: the first step must
// yield the RETURNING row with the new id, the second must report SQLITE_DONE.
platform::Result<std::int64_t> insert_row(const std::filesystem::path& database,
                                          const std::array<InsertColumn, 7>& columns,
                                          std::chrono::milliseconds busy_timeout) {
  auto db = open_db(database, busy_timeout);
  if (!db) return platform::fail(db.error());
  auto statement = prepare(db->get(), insert_sql);
  if (!statement) return platform::fail("Failed to prepare statement: " + statement.error());
  for (int i = 0; i < 7; ++i) {
    const auto& column = columns[static_cast<std::size_t>(i)];
    if (const int rc = bind_value(statement->get(), i + 1, column.value); rc != SQLITE_OK) {
      return platform::fail(std::string(column.failure) + sqlite_error(db->get(), rc));
    }
  }
  // Any other step result, including a file still busy after busy_timeout, gives this fixed text
  // without SQLite's message.
  if (sqlite3_step(statement->get()) != SQLITE_ROW) {
    return platform::fail("Failed to execute insert and get returned request_id");
  }
  if (sqlite3_column_type(statement->get(), 0) != SQLITE_INTEGER) {
    return platform::fail("Failed to read returned request_id: Invalid column type at index: 0");
  }
  const std::int64_t id = sqlite3_column_int64(statement->get(), 0);
  // Finish the statement so that the row is committed before the connection closes.
  if (const int rc = sqlite3_step(statement->get()); rc != SQLITE_DONE) {
    return platform::fail("Failed to execute insert and get returned request_id");
  }
  return id;
}

// The view points into the caller's optional, which outlives the insert; bind_value copies the
// bytes.
Value optional_text(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return std::string_view(*text);
}

// Names used in the read error texts; the default case also covers SQLITE_NULL.
std::string_view column_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Reads column `index` of the current row as T (std::string or std::int64_t), optionally NULL.
template <class T, bool nullable>
platform::Result<std::conditional_t<nullable, std::optional<T>, T>> read_column(
    sqlite3_stmt* statement, int index, std::string_view name) {
  // Only the wanted storage class is accepted: a TEXT value in an integer column, or the reverse,
  // fails instead of being converted.
  constexpr int wanted = std::is_same_v<T, std::string> ? SQLITE_TEXT : SQLITE_INTEGER;
  const int type = sqlite3_column_type(statement, index);
  if constexpr (nullable) {
    // NULL is accepted only for nullable columns; in any other column it reaches the type check
    // and fails as "Null".
    if (type == SQLITE_NULL) return std::optional<T>();
  }
  if (type != wanted) {
    return platform::fail(
        fmt::format("Failed to read {}: Invalid column type {} at index: {}, "
                    "name: {}",
                    name, column_type_name(type), index, name));
  }
  if constexpr (std::is_same_v<T, std::string>) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so the string
    // keeps every byte of the value, embedded NULs included.
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
  } else {
    return sqlite3_column_int64(statement, index);
  }
}

// Fills the row from the columns fixed by select_columns; the first column that fails stops the
// row, and its error becomes the read's error.
platform::Result<DsRequestResultRow> read_row(sqlite3_stmt* statement) {
  DsRequestResultRow row;
  auto id = read_column<std::int64_t, false>(statement, 0, "zi_zir_request_id");
  if (!id) return platform::fail(id.error());
  row.zi_zir_request_id = *id;
  for (auto [index, name, field] :
       {std::tuple{1, "operation_type", &row.operation_type}, std::tuple{2, "status", &row.status},
        std::tuple{3, "status_text", &row.status_text}}) {
    auto text = read_column<std::string, false>(statement, index, name);
    if (!text) return platform::fail(text.error());
    *field = std::move(*text);
  }
  for (auto [index, name, field] : {std::tuple{4, "patient_id", &row.patient_id},
                                    std::tuple{6, "termin_id_extern", &row.termin_id_extern}}) {
    auto text = read_column<std::string, true>(statement, index, name);
    if (!text) return platform::fail(text.error());
    *field = std::move(*text);
  }
  auto termin_id = read_column<std::int64_t, true>(statement, 5, "termin_id");
  if (!termin_id) return platform::fail(termin_id.error());
  row.termin_id = *termin_id;
  auto created_at = read_column<std::string, false>(statement, 7, "created_at");
  if (!created_at) return platform::fail(created_at.error());
  // created_at must have exactly the stored form; a row whose text does not parse fails the whole
  // read instead of being skipped.
  auto parsed = parse_local_date_time(*created_at);
  if (!parsed) return platform::fail("Failed to parse created_at: " + parsed.error());
  row.created_at = *parsed;
  return row;
}

// Steps the prepared select to its end. A step that fails fails the read: a shortened list would
// tell the cloud that the missing results do not exist.
platform::Result<std::vector<DsRequestResultRow>> read_rows(sqlite3* db, sqlite3_stmt* statement) {
  std::vector<DsRequestResultRow> rows;
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW)
      return platform::fail("Failed to read result rows: " + sqlite_error(db, rc));
    auto row = read_row(statement);
    if (!row) return platform::fail(row.error());
    rows.push_back(std::move(*row));
  }
}

// Every select here takes exactly one parameter, bound to ?1; bind_failure prefixes a bind error.
platform::Result<std::vector<DsRequestResultRow>> load_rows(const std::filesystem::path& database,
                                                            std::string_view sql, Value parameter,
                                                            std::string_view bind_failure) {
  auto db = open_db(database);
  if (!db) return platform::fail(db.error());
  auto statement = prepare(db->get(), sql);
  if (!statement) return platform::fail("Failed to prepare select statement: " + statement.error());
  if (const int rc = bind_value(statement->get(), 1, parameter); rc != SQLITE_OK) {
    return platform::fail(std::string(bind_failure) + sqlite_error(db->get(), rc));
  }
  return read_rows(db->get(), statement->get());
}

// Reads exactly `width` decimal digits at text[pos].
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t width) {
  // Checks the range first, so from_chars never reads past the text.
  if (pos + width > text.size()) return std::nullopt;
  unsigned value = 0;
  const auto* first = text.data() + pos;
  const auto [end, error] = std::from_chars(first, first + width, value);
  // end must reach the full width: "7a" stops after one digit and is rejected, and so is a leading
  // sign, which from_chars does not accept for unsigned.
  if (error != std::errc() || end != first + width) return std::nullopt;
  return value;
}

}  // namespace

// Never fails itself: a missing cache directory travels as the error in cache_dir, and a temporary
// directory that cannot be found becomes "/tmp".
ResultsDirectories ResultsDirectories::of_process() {
  const auto& dirs = project_dirs();
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return {dirs ? platform::Result<std::filesystem::path>(dirs->cache_dir)
               : platform::fail(dirs.error()),
          std::move(temp)};
}

std::string results_database_file_name(std::string_view data_path) {
  return std::string(file_prefix) + hex_prefix(data_path) + std::string(file_extension);
}

ResultsDatabasePath results_database_path(std::string_view data_path,
                                          const ResultsDirectories& directories) {
  std::filesystem::path dir;
  // Decided once; it later limits the owner check to the directory under the temporary directory.
  const bool fallback = !directories.cache_dir;
  if (fallback) {
    OL_ERROR(writer_log_target, "Failed to get cache directory: {}, using temp",
             directories.cache_dir.error());
    dir = directories.temp_dir / platform::path_from_utf8(fallback_dir_name);
  } else {
    dir = *directories.cache_dir;
  }
  ResultsDatabasePath path{dir / platform::path_from_utf8(results_database_file_name(data_path)),
                           std::nullopt};
  // A failure to create the directory is only logged. The path is still returned without refused,
  // and the open in init_results_database then reports the failure.
  if (auto created = platform::create_private_directories(dir); !created) {
    OL_ERROR(writer_log_target, "Failed to create cache directory {}: {}",
             platform::path_to_utf8(dir), created.error().text());
  } else if (fallback) {
    // Anyone may create entries in the temporary directory: use ours only.
    path.refused = refusal(dir);
    if (path.refused) {
      OL_ERROR(writer_log_target, "Failed to create cache directory {}: {}",
               platform::path_to_utf8(dir), *path.refused);
    }
  }
  OL_DEBUG(writer_log_target, "Using results database path: {} for ZI-Zir path: {}",
           platform::path_to_utf8(path.file), data_path);
  return path;
}

platform::Result<void> init_results_database(const ResultsDatabasePath& path) {
  // A refused directory is never touched: no file is made or opened in it.
  if (path.refused) return platform::fail("Failed to open database: " + *path.refused);
  // Created private before SQLite sees it; SQLite gives its journal the file's own rights. A
  // failure here (the directory is missing, say) is the open's to report.
  (void)platform::make_private_file(path.file);
  auto db = open_db(path.file);
  if (!db) return platform::fail(db.error());
  // With first_request_id 1,000,001 the floor is 1,000,000, the value sqlite_sequence holds just
  // before that id is handed out.
  const std::int64_t floor = first_request_id - 1;
  struct Step {
    std::string_view failure;
    std::string_view sql;
    std::vector<Value> values;
  };
  // The order matters: sqlite_sequence exists only after a table with AUTOINCREMENT has been
  // created, the insert makes sure there is a row for the update to raise, and the first failing
  // step stops the rest.
  const Step steps[] = {
      {"Failed to create table: ", create_table_sql, {}},
      {"Failed to insert sequence entry: ", insert_sequence_sql, {table_name, floor}},
      {"Failed to update sequence value: ", update_sequence_sql, {table_name, floor}},
      {"Failed to create index: ", create_index_sql, {}},
  };
  for (const auto& step : steps) {
    if (auto done = execute(db->get(), step.sql, step.values); !done) {
      return platform::fail(std::string(step.failure) + done.error());
    }
  }
  return {};
}

platform::Result<std::int64_t> save_error_result(const std::filesystem::path& database,
                                                 std::string_view operation_type,
                                                 std::string_view status_text,
                                                 const platform::LocalDateTime& now) {
  // Formatted once, in the form parse_local_date_time expects when the row is read back.
  const std::string created_at = format_local_date_time(now);
  // Always waits the full results_busy_timeout; only save_success_result lets its caller shorten
  // the wait.
  auto id = insert_row(database,
                       {{{"Failed to bind operation_type: ", operation_type},
                         {"Failed to bind status: ", status_failed},
                         {"Failed to bind status_text: ", status_text},
                         {"Failed to bind null patient_id: ", std::monostate{}},
                         {"Failed to bind null termin_id: ", std::monostate{}},
                         {"Failed to bind null termin_id_extern: ", std::monostate{}},
                         {"Failed to bind created_at: ", created_at}}},
                       results_busy_timeout);
  // Logged only after the row exists, so the message can name its id; a failed insert returns its
  // error without logging it here.
  if (id) {
    OL_ERROR(writer_results_log_target, "❌ {} fehlgeschlagen (request_id: {}): {}", operation_type,
             *id, status_text);
  }
  return id;
}

platform::Result<std::int64_t> save_success_result(
    const std::filesystem::path& database, std::string_view operation_type,
    const std::optional<std::string>& patient_id, std::int64_t termin_id,
    const std::optional<std::string>& termin_id_extern, const platform::LocalDateTime& now,
    std::chrono::milliseconds busy_timeout) {
  const std::string created_at = format_local_date_time(now);
  // The empty status_text view is bound as empty text, not NULL, which the NOT NULL column
  // requires. The failure texts say whether a NULL or a value was being bound.
  auto id =
      insert_row(database,
                 {{{"Failed to bind operation_type: ", operation_type},
                   {"Failed to bind status: ", status_ok},
                   {"Failed to bind status_text: ", std::string_view()},
                   {patient_id ? "Failed to bind patient_id: " : "Failed to bind null patient_id: ",
                    optional_text(patient_id)},
                   {"Failed to bind termin_id: ", termin_id},
                   {termin_id_extern ? "Failed to bind termin_id_extern: "
                                     : "Failed to bind null termin_id_extern: ",
                    optional_text(termin_id_extern)},
                   {"Failed to bind created_at: ", created_at}}},
                 busy_timeout);
  if (id) {
    OL_INFO(writer_results_log_target, "Saved dsrequest result: {} - OK (request_id: {})",
            operation_type, *id);
  }
  return id;
}

platform::Result<std::int64_t> retry_result_write(const ResultWrite& write,
                                                  const platform::Sleeper& sleeper,
                                                  const SteadyNow& now) {
  using std::chrono::milliseconds;
  // Example: with the clock at 0 ms, the end is 5000 ms. Another attempt follows only when a 100
  // ms pause still ends by 5000 ms, so a failure at 4950 ms is returned as it is.
  const auto end = now() + results_busy_timeout;
  // Each attempt waits for locks only as long as the whole retry has left.
  const auto left = [&] {
    // Clamped so that a clock reading past the end never yields a negative busy timeout.
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(end - now()));
  };
  auto written = write(left());
  // first is true only on the first pass, so the warning appears once however many attempts
  // follow.
  for (bool first = true; !written && now() + results_retry_pause <= end; first = false) {
    if (first) {
      OL_WARN(writer_results_log_target, "Ergebnis nicht gespeichert, neuer Versuch: {}",
              written.error());
    }
    sleeper(results_retry_pause);
    written = write(left());
  }
  return written;
}

platform::Result<std::vector<DsRequestResultRow>> load_request_results(
    const std::filesystem::path& database, std::int64_t zi_zir_request_id) {
  // At most one row, since the id is the primary key.
  return load_rows(database, select_one_sql, zi_zir_request_id,
                   "Failed to bind zi_zir_request_id: ");
}

platform::Result<std::vector<DsRequestResultRow>> load_pending_results(
    const std::filesystem::path& database, const platform::LocalDateTime& now) {
  // The same time of day, one day earlier.
  using namespace std::chrono;
  // Calendar arithmetic on sys_days crosses month and year boundaries: day 1 of month 3 becomes
  // the last day of month 2, the 29th in a leap year.
  const year_month_day yesterday =
      sys_days(year_month_day(year(now.year), month(now.month), day(now.day))) - days(1);
  // Only the date changes; the time of day is copied from now.
  platform::LocalDateTime cutoff = now;
  cutoff.year = static_cast<int>(yesterday.year());
  cutoff.month = static_cast<unsigned>(yesterday.month());
  cutoff.day = static_cast<unsigned>(yesterday.day());
  // Stops compilation if the window constant changes, since the date step here is fixed at one
  // day.
  static_assert(pending_results_window == hours(24));
  const std::string since = format_local_date_time(cutoff);
  // The view points into since, which lives until load_rows returns.
  return load_rows(database, select_pending_sql, std::string_view(since),
                   "Failed to bind created_at: ");
}

std::string format_local_date_time(const platform::LocalDateTime& time) {
  // Zero-padded fixed widths keep text order equal to time order: 9:05:03 is written "09:05:03",
  // so it sorts before "10:00:00".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", time.year, time.month, time.day,
                     time.hour, time.minute, time.second);
}

platform::Result<platform::LocalDateTime> parse_local_date_time(std::string_view text) {
  // Positions of "YYYY-MM-DD HH:MM:SS".
  constexpr std::size_t length = 19;
  // The checks run in a fixed order, so the error names the first kind of mismatch found: length,
  // separators, digits, trailing text, then range.
  if (text.size() < length) return platform::fail("premature end of input");
  for (auto [pos, separator] : {std::pair{4u, '-'}, std::pair{7u, '-'}, std::pair{10u, ' '},
                                std::pair{13u, ':'}, std::pair{16u, ':'}}) {
    if (text[pos] != separator) return platform::fail("input contains invalid characters");
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) {
    return platform::fail("input contains invalid characters");
  }
  // Tested after the fields, so a longer text whose fields are bad reports invalid characters, not
  // trailing input.
  if (text.size() > length) return platform::fail("trailing input");
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(*month), std::chrono::day(*day)};
  // date.ok() rejects impossible dates such as month 13 or day 30 of month 2; a second of 60 is
  // let through.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
    return platform::fail("input is out of range");
  }
  return platform::LocalDateTime{static_cast<int>(*year), *month, *day, *hour, *minute, *second};
}

}  // namespace kestrun
