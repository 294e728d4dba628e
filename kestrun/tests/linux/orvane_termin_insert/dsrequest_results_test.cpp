/*
 * Tests the results database used by the dsrequest hand-off. The file name is derived from the
 * data path text, and the file is placed in a private cache directory or a temporary fallback,
 * which is refused when it is foreign or a link. Set-up creates the table and its sequence, and
 * rows are saved, read back, and rejected when a stored value does not parse. Each test builds its
 * files under a TempDir, checks log records through CapturedLog filtered by target, and reads
 * stored rows with sqlite_lines. init_results_database must run before any save or load, because a
 * file that was never set up has no results table.
 */
#include "orvane_termin_insert/dsrequest_results.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <highwayhash/highwayhash_target.h>
#include <highwayhash/instruction_sets.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvane_termin_insert/writer_fixture.h"
#include "read/log_capture.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_lines;
using testing::TempDir;

// Log target of the path and database-open records; log.lines filters by it, so records from other
// targets never enter these comparisons.
constexpr std::string_view hand_off_target = "kestrun::orvane_termin_insert::dsrequest";

// Returns only the permission bits, so the 0700 and 0600 checks ignore the file-type bits. lstat
// does not follow a symbolic link. If lstat fails, st stays zeroed and the result is 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // Masking with 0777 keeps the owner, group and other bits; a directory whose st_mode is 040700
  // gives 0700.
  return st.st_mode & 0777;
}

// The 16 hex digits libhighwayhash gives for the text: the first result word, little-endian.
std::string highwayhash_digits(const std::string& text) {
  const highwayhash::HHKey zero_key = {0, 0, 0, 0};
  highwayhash::HHResult128 words;
  // InstructionSets::Run picks a HighwayHash implementation for the running CPU and writes the
  // 128-bit result into words; only words[0] is used below.
  highwayhash::InstructionSets::Run<highwayhash::HighwayHash>(zero_key, text.data(), text.size(),
                                                              &words);
  std::string digits;
  // Takes byte i of the first 64-bit word, lowest byte first, as two lowercase hex digits; a word
  // whose low byte is 0xab makes the string start with "ab".
  for (int i = 0; i < 8; ++i) digits += fmt::format("{:02x}", (words[0] >> (8 * i)) & 0xFF);
  return digits;
}

// The expected name is built from a hash computed here, separately from the code under test, so a
// change in what text is hashed shows up as a mismatch.
TEST(ResultsDatabase, FileNameIsHighwayHashOfTheDataPathText) {
  struct Case {
    std::string data_path;
    std::string hashed;  // the text libhighwayhash sees
  };
  // Each case pairs the path passed in with the text expected to reach the hash; only the last
  // case differs, through its byte replacement.
  const std::vector<Case> cases = {
      {"C:\\ZIZIR", "C:\\ZIZIR"},
      {"c:\\zizir", "c:\\zizir"},
      {"C:\\ZIZIR\\", "C:\\ZIZIR\\"},
      {"/srv/praxis/zizir", "/srv/praxis/zizir"},
      {"D:\\Praxis M\xc3\xbcller", "D:\\Praxis M\xc3\xbcller"},
      // Bytes that are no UTF-8 become U+FFFD.
      {"D:\\a\xff"
       "b",
       "D:\\a\xef\xbf\xbd"
       "b"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    const auto name = results_database_file_name(c.data_path);
    EXPECT_EQ(name, "dsrequest_results_" + highwayhash_digits(c.hashed) + ".db") << c.data_path;
    // The prefix "dsrequest_results_" has 18 characters, the digits 16 and ".db" 3, so every name
    // has 37 characters whatever the path's length.
    EXPECT_EQ(name.size(), 18u + 16u + 3u);
    names.push_back(name);
  }
  // Case and a trailing backslash make other files.
  EXPECT_NE(names[0], names[1]);
  // Index 2 differs from index 0 only by the trailing backslash, so the path text is hashed
  // without trimming.
  EXPECT_NE(names[0], names[2]);
}

// The first call has a usable cache directory. In the second, the cache-directory lookup is an
// error, so the temporary base is used.
TEST(ResultsDatabase, PathLiesInThePrivateCacheDirectoryOrTheTemporaryFallback) {
  auto& log = testing::CapturedLog::instance();
  const TempDir root("results_path");
  const std::string data_path = "C:\\ZIZIR";
  const auto name = results_database_file_name(data_path);

  log.clear();
  const auto cache = root.path() / "home" / "Orvane GmbH" / "Lumarel" / "cache";
  // The second member of the pair is the temporary base. The cache directory does not exist
  // beforehand; the call creates it and gives it mode 0700.
  const auto in_cache = results_database_path(data_path, {cache, root.path() / "tmp"});
  EXPECT_EQ(in_cache.file, cache / name);
  EXPECT_FALSE(in_cache.refused);
  EXPECT_EQ(mode_of(cache), 0700u);
  // A working cache directory yields exactly one record, the debug line naming the chosen file and
  // the data path.
  EXPECT_EQ(log.lines(hand_off_target),
            std::vector<std::string>{"DEBUG Using results database path: " +
                                     (cache / name).string() + " for ZI-Zir path: C:\\ZIZIR"});

  log.clear();
  // The temporary base is made here, so the call creates only the fallback subdirectory and is
  // checked for that directory's mode.
  fs::create_directories(root.path() / "tmp");
  const auto fallback = root.path() / "tmp" / "lumarel-cache";
  const auto in_temp = results_database_path(
      data_path, {platform::fail("unable to initialize project dirs"), root.path() / "tmp"});
  EXPECT_EQ(in_temp.file, fallback / name);
  EXPECT_FALSE(in_temp.refused);
  EXPECT_EQ(mode_of(fallback), 0700u);
  const auto lines = log.lines(hand_off_target);
  // Two records are required; only the first, the error, is compared.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "ERROR Failed to get cache directory: unable to initialize project dirs, "
            "using temp");
  // The path call only prepares the directory. The database file is created by init, with mode
  // 0600.
  ASSERT_TRUE(init_results_database(in_temp));
  EXPECT_EQ(mode_of(in_temp.file), 0600u);
}

// A data path and a cache directory whose names are not ASCII: the database is made, written and
// read in the cache directory itself, and the log shows both names as they are. The directory is
// named through the standard's UTF-8 path constructor, independent of the connector's conversions.
TEST(ResultsDatabase, NonAsciiCacheDirectoryAndDataPathRoundTrip) {
  auto& log = testing::CapturedLog::instance();
  const TempDir root("results_non_ascii");
  // The u8 literal makes fs::path decode the directory name from UTF-8 itself, so the expected
  // location does not depend on the code under test.
  const fs::path cache = root.path() / fs::path(u8"Zwischenspeicher für Zähne");
  const std::string data_path = "D:\\Praxis Müller\\Termine";
  const std::string name = results_database_file_name(data_path);
  // The ASCII file name is converted to a u8string, so the expected full path is built with the
  // same UTF-8 constructor.
  const fs::path file = cache / fs::path(std::u8string(name.begin(), name.end()));

  log.clear();
  const auto path = results_database_path(data_path, {cache, root.path()});
  ASSERT_TRUE(init_results_database(path));
  const auto saved = save_error_result(path.file, "saveTermin", "Zimmer belegt");
  ASSERT_TRUE(saved) << saved.error();
  const auto rows = load_request_results(path.file, *saved);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 1u);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(cache)) files.push_back(entry.path());
  // Exactly one directory entry is expected: the database itself, under the expected name.
  EXPECT_EQ(files, std::vector<fs::path>{file});
  const std::u8string shown = file.u8string();
  // The log record must carry the path's UTF-8 bytes and the data path unchanged.
  EXPECT_EQ(log.lines(hand_off_target).at(0),
            "DEBUG Using results database path: " + std::string(shown.begin(), shown.end()) +
                " for ZI-Zir path: D:\\Praxis Müller\\Termine");
}

// Anyone may create entries in the temporary directory: a fallback directory that is not the
// user's own is not used, and nothing is written through it.
TEST(ResultsDatabase, ForeignOrLinkedFallbackDirectoryIsRefused) {
  auto& log = testing::CapturedLog::instance();
  struct Case {
    std::string name;
    // plant prepares the fallback directory in its hostile form before the path is resolved;
    // reason is the refusal text expected for that form.
    std::function<void(const fs::path& tmp, const fs::path& elsewhere)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const fs::path& tmp, const fs::path& elsewhere) {
         // The link points at elsewhere, which is checked to stay empty, so a write through the
         // link would be detected.
         fs::create_directory_symlink(elsewhere, tmp / "lumarel-cache");
       },
       "the directory is a symbolic link"},
      {"another user's directory",
       [](const fs::path& tmp, const fs::path&) {
         fs::create_directory(tmp / "lumarel-cache");
         // Gives the directory to a uid one above the effective one; this chown needs the
         // privilege to change ownership, and the assertion reports when it fails.
         ASSERT_EQ(::chown((tmp / "lumarel-cache").c_str(), ::geteuid() + 1, ::getegid()), 0);
       },
       "the directory belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh root, so the link planted for the first case cannot affect the
    // second.
    const TempDir root("results_refused");
    const auto tmp = root.path() / "tmp";
    const auto elsewhere = root.path() / "elsewhere";
    fs::create_directories(tmp);
    fs::create_directories(elsewhere);
    c.plant(tmp, elsewhere);
    log.clear();
    const auto path = results_database_path(
        "C:\\ZIZIR", {platform::fail("unable to initialize project dirs"), tmp});
    // refused is an optional reason; a refused fallback carries the text that is also logged and
    // returned by init.
    EXPECT_EQ(path.refused, c.reason);
    const auto lines = log.lines(hand_off_target);
    // Three records are required; the second is the creation error, which ends with the same
    // reason.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "ERROR Failed to create cache directory " +
                            (tmp / "lumarel-cache").string() + ": " + c.reason);
    // init must fail with the refusal reason instead of opening the file; elsewhere stays empty
    // and the database file is never created.
    const auto initialized = init_results_database(path);
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error(), "Failed to open database: " + c.reason);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(path.file));
  }
}

// A regular file blocks the directory's parent. Path resolution logs the OS error but still
// returns a path, and the failure appears only at open time as SQLite's code 14.
TEST(ResultsDatabase, DirectoryThatCannotBeCreatedFailsTheOpen) {
  auto& log = testing::CapturedLog::instance();
  const TempDir root("results_blocked");
  // The temporary ofstream is flushed and closed at the end of the statement, so the blocking file
  // exists before the path is resolved.
  std::ofstream(root.path() / "blocker") << "a file where the directory should be";
  const auto dir = root.path() / "blocker" / "cache";
  log.clear();
  const auto path = results_database_path("C:\\ZIZIR", {dir, root.path()});
  EXPECT_EQ(log.lines(hand_off_target).at(0), "ERROR Failed to create cache directory " +
                                                  dir.string() + ": Not a directory (os error 20)");
  const auto initialized = init_results_database(path);
  ASSERT_FALSE(initialized);
  EXPECT_EQ(initialized.error(), "Failed to open database: unable to open database file (code 14)");
}

// Set-up runs before every request: repeated, it keeps one sequence row and never lowers it.
TEST(ResultsDatabase, SetUpIsIdempotentAndNeverLowersTheSequence) {
  const TempDir root("results_setup");
  // The file is given directly with no refusal, bypassing directory resolution, as the remaining
  // tests do.
  const ResultsDatabasePath path{root.path() / "results.db", std::nullopt};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(init_results_database(path)) << i;
  // The sequence row holds first_request_id - 1, so the first AUTOINCREMENT id is
  // first_request_id; five set-ups leave one row, not five.
  EXPECT_EQ(sqlite_lines(path.file, "SELECT name, seq FROM sqlite_sequence"),
            std::vector<std::string>{"dsrequest_results|" + std::to_string(first_request_id - 1)});
  // Repeated set-up creates the single index only once.
  EXPECT_EQ(sqlite_lines(path.file, "SELECT count(*) FROM sqlite_master WHERE type = 'index'"),
            std::vector<std::string>{"1"});

  const auto first = save_error_result(path.file, "saveTermin", "x");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, first_request_id);
  // A set-up between two saves must not reset the sequence: the second id follows the first.
  ASSERT_TRUE(init_results_database(path));
  const auto second = save_error_result(path.file, "saveTermin", "x");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, first_request_id + 1);

  // A sequence above the floor (ids handed out by an older file) stays where it is.
  sqlite_lines(path.file, "UPDATE sqlite_sequence SET seq = 7000000");
  ASSERT_TRUE(init_results_database(path));
  const auto third = save_error_result(path.file, "saveTermin", "x");
  ASSERT_TRUE(third);
  // Set-up leaves the higher sequence alone, so the next id is 7000000 + 1.
  EXPECT_EQ(*third, 7000001);
  EXPECT_EQ(sqlite_lines(path.file, "SELECT count(*) FROM sqlite_sequence"),
            std::vector<std::string>{"1"});
}

TEST(ResultsDatabase, RowsAreStoredExactlyWithTheirNullsAndRisingIdsAcrossProcesses) {
  auto& log = testing::CapturedLog::instance();
  const TempDir root("results_rows");
  const ResultsDatabasePath path{root.path() / "results.db", std::nullopt};
  ASSERT_TRUE(init_results_database(path));
  // A fixed timestamp is passed to the saves, so created_at in the stored rows is predictable.
  const platform::LocalDateTime at{2025, 3, 2, 9, 5, 3};

  log.clear();
  const auto error_row =
      save_error_result(path.file, "changeTermin", "Fehler beim Ändern des Termins: 'x'", at);
  const auto change_row =
      save_success_result(path.file, "changeTermin", std::nullopt, 3000004, std::nullopt, at);
  // Another process writes to the same file between two of ours.
  sqlite_lines(path.file,
               "INSERT INTO dsrequest_results (operation_type, status, status_text, created_at) "
               "VALUES ('saveTermin', 'Fehler', 'other process', '2025-03-02 09:05:04')");
  const auto save_row = save_success_result(path.file, "saveTermin", std::string("P-17"), 1000002,
                                            std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
                                            {2025, 12, 31, 23, 59, 59});
  ASSERT_TRUE(error_row) << error_row.error();
  ASSERT_TRUE(change_row) << change_row.error();
  ASSERT_TRUE(save_row) << save_row.error();
  // Ids come from the sequence in the file, not from a counter in this process: the foreign insert
  // takes error_row + 2, so save_row is error_row + 3.
  EXPECT_EQ(*change_row, *error_row + 1);
  EXPECT_EQ(*save_row, *error_row + 3);

  const auto id = [](std::int64_t n) { return std::to_string(n); };
  // Columns are id, operation_type, status, status_text, patient_id, termin_id, termin_id_extern,
  // created_at. Success rows store an empty status_text, not NULL; the error row stores NULL in
  // all three optional columns.
  EXPECT_EQ(sqlite_lines(path.file, "SELECT * FROM dsrequest_results ORDER BY zi_zir_request_id"),
            (std::vector<std::string>{
                id(*error_row) + "|changeTermin|Fehler|Fehler beim Ändern des Termins: 'x'|NULL|"
                                 "NULL|NULL|2025-03-02 09:05:03",
                id(*change_row) + "|changeTermin|OK||NULL|3000004|NULL|2025-03-02 09:05:03",
                id(*error_row + 2) + "|saveTermin|Fehler|other process|NULL|NULL|NULL|"
                                     "2025-03-02 09:05:04",
                id(*save_row) + "|saveTermin|OK||P-17|1000002|"
                                "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0|2025-12-31 23:59:59"}));
  // Storage classes are checked separately from the text output: termin_id is stored as an
  // integer, and patient_id and status_text as text.
  EXPECT_EQ(sqlite_lines(path.file,
                         "SELECT typeof(termin_id), typeof(patient_id), typeof(status_text) FROM "
                         "dsrequest_results WHERE zi_zir_request_id = " +
                             id(*save_row)),
            std::vector<std::string>{"integer|text|text"});
  // Only rows saved through the library are logged, the error row at ERROR and the success rows at
  // INFO; the foreign insert leaves no record.
  EXPECT_EQ(
      log.lines(writer_results_log_target),
      (std::vector<std::string>{
          "ERROR ❌ changeTermin fehlgeschlagen (request_id: " + id(*error_row) +
              "): Fehler beim Ändern des Termins: 'x'",
          "INFO Saved dsrequest result: changeTermin - OK (request_id: " + id(*change_row) + ")",
          "INFO Saved dsrequest result: saveTermin - OK (request_id: " + id(*save_row) + ")"}));

  // Read back as written.
  const auto rows = load_request_results(path.file, *save_row);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.zi_zir_request_id, *save_row);
  EXPECT_EQ(row.operation_type, "saveTermin");
  EXPECT_EQ(row.status, "OK");
  // The empty status_text reads back as an empty string, not as an absent value.
  EXPECT_EQ(row.status_text, "");
  EXPECT_EQ(row.patient_id, "P-17");
  EXPECT_EQ(row.termin_id, 1000002);
  EXPECT_EQ(row.termin_id_extern, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(row.created_at, (platform::LocalDateTime{2025, 12, 31, 23, 59, 59}));
  const auto changed = load_request_results(path.file, *change_row);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  // NULL columns read back as empty optionals.
  EXPECT_FALSE(changed->front().patient_id);
  EXPECT_EQ(changed->front().termin_id, 3000004);
  EXPECT_FALSE(changed->front().termin_id_extern);

  // An id with no row gives a successful, empty list rather than an error.
  const auto none = load_request_results(path.file, 42);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ResultsDatabase, PendingRowsAreThoseOfTheLastDay) {
  const TempDir root("results_pending");
  const ResultsDatabasePath path{root.path() / "results.db", std::nullopt};
  ASSERT_TRUE(init_results_database(path));
  // Relative to the "now" passed below, 2 March 10:00, the rows lie just outside, on, and inside
  // the one-day window.
  const std::vector<platform::LocalDateTime> written = {
      {2025, 2, 28, 10, 0, 0},  // more than a day before now
      {2025, 3, 1, 9, 59, 59},  // one second too old
      {2025, 3, 1, 10, 0, 0},   // exactly a day before now
      {2025, 3, 2, 9, 0, 0},
  };
  std::vector<std::int64_t> ids;
  for (const auto& at : written) {
    auto id = save_error_result(path.file, "saveTermin", "x", at);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // Across a month end: 2 March 10:00 looks back to 1 March 10:00.
  const auto pending = load_pending_results(path.file, {2025, 3, 2, 10, 0, 0});
  ASSERT_TRUE(pending) << pending.error();
  std::vector<std::int64_t> pending_ids;
  for (const auto& row : *pending) pending_ids.push_back(row.zi_zir_request_id);
  // The cut-off is inclusive: 1 March 10:00:00 is pending and 09:59:59 is not. Results come in
  // rising id order.
  EXPECT_EQ(pending_ids, (std::vector<std::int64_t>{ids[2], ids[3]}));
}

TEST(ResultsDatabase, RowsThatDoNotReadBackFailTheRead) {
  struct Case {
    std::string values;  // operation_type, status, status_text, termin_id, created_at
    std::string error;
  };
  // Each case stores a row that is valid to SQLite but fails one column's read, and the error
  // names that column; values lists the five inserted columns in order.
  const std::vector<Case> cases = {
      {"'saveTermin', 'OK', '', 5, '2025-03-02T09:05:03'",
       "Failed to parse created_at: input contains invalid characters"},
      {"'saveTermin', 'OK', '', 5, '2025-02-30 09:05:03'",
       "Failed to parse created_at: input is out of range"},
      {"'saveTermin', 'OK', '', 5, '2025-03-02 09:05:03 UTC'",
       "Failed to parse created_at: trailing input"},
      {"'saveTermin', 'OK', '', 'five', '2025-03-02 09:05:03'",
       "Failed to read termin_id: Invalid column type Text at index: 5, name: termin_id"},
      {"x'07', 'OK', '', 5, '2025-03-02 09:05:03'",
       "Failed to read operation_type: Invalid column type Blob at index: 1, name: "
       "operation_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    const TempDir root("results_bad_row");
    const ResultsDatabasePath path{root.path() / "results.db", std::nullopt};
    ASSERT_TRUE(init_results_database(path));
    sqlite_lines(path.file,
                 "INSERT INTO dsrequest_results (operation_type, status, status_text, termin_id, "
                 "created_at) VALUES (" +
                     c.values + ")");
    // The bad row is the only row in a fresh file, so it carries first_request_id.
    const auto rows = load_request_results(path.file, first_request_id);
    ASSERT_FALSE(rows);
    // One bad row fails the whole read rather than being skipped.
    EXPECT_EQ(rows.error(), c.error);
  }
}

TEST(ResultsDatabase, FailuresOfTheFileAreTheirOperationsErrors) {
  const TempDir root("results_failures");
  // No results table: the file was never set up.
  const auto bare = root.path() / "bare.db";
  // Without set-up there is no table, so preparing the insert fails with SQLite's code 1; the load
  // below fails the same way with its own prefix.
  const auto saved = save_error_result(bare, "saveTermin", "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "Failed to prepare statement: no such table: dsrequest_results (code 1)");
  const auto loaded = load_request_results(bare, 1);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "Failed to prepare select statement: no such table: dsrequest_results (code 1)");
  // A file that is no database.
  const ResultsDatabasePath garbage{root.path() / "garbage.db", std::nullopt};
  // 4096 bytes of 'x' have no SQLite header, so the first statement, the table creation, fails
  // with code 26.
  std::ofstream(garbage.file) << std::string(4096, 'x');
  const auto initialized = init_results_database(garbage);
  ASSERT_FALSE(initialized);
  EXPECT_EQ(initialized.error(), "Failed to create table: file is not a database (code 26)");
}

// Against a database that another process holds with BEGIN EXCLUSIVE, the retry of an OK row
// ends within the busy timeout in all, not after a busy timeout per attempt.
TEST(ResultsDatabase, RetryOfAnOkRowEndsWithinTheBusyTimeoutInAll) {
  TempDir root("results_retry");
  const ResultsDatabasePath path{root.path() / "results.db", std::nullopt};
  ASSERT_TRUE(init_results_database(path));
  // The hold keeps the file locked for the rest of the test, so every attempt is refused as
  // locked.
  const testing::DatabaseHold held(path.file);
  int attempts = 0;
  const auto start = std::chrono::steady_clock::now();
  // retry_result_write calls the lambda once per attempt with the busy timeout to use for it,
  // pauses through the given sleeper, and returns the last attempt's error.
  const auto id = retry_result_write(
      [&](std::chrono::milliseconds busy_timeout) {
        ++attempts;
        return save_success_result(path.file, "saveTermin", std::string("P-1"), 1000002,
                                   std::nullopt, platform::local_now(), busy_timeout);
      },
      platform::sleep_this_thread);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Failed to prepare statement: database is locked (code 5)") << attempts;
  // The 100 ms slack on the lower bound allows the last attempt to end before the full timeout.
  EXPECT_GE(took, results_busy_timeout - std::chrono::milliseconds(100));
  // Fewer than four busy timeouts in all rules out one full busy timeout per attempt.
  EXPECT_LT(took, 4 * results_busy_timeout);  // one busy timeout per attempt took 263 s
}

TEST(ResultsDatabase, LocalDateTimeTextHasFixedWidths) {
  // Each field has a fixed width with zero padding: month 3 becomes "03" and second 3 becomes
  // "03".
  EXPECT_EQ(format_local_date_time({2025, 3, 2, 9, 5, 3}), "2025-03-02 09:05:03");
  // Second 60 is accepted, as is 29 February in a leap year.
  EXPECT_EQ(parse_local_date_time("2024-02-29 23:59:60"),
            (platform::LocalDateTime{2024, 2, 29, 23, 59, 60}));
  // A date without a time is rejected, with the parser's own message.
  EXPECT_EQ(parse_local_date_time("2025-03-02").error(), "premature end of input");
}

}  // namespace
}  // namespace kestrun
