// Carrying out a booking request on the appointment-writer path: the lists in their order, the
// result entries and rows, the three reply forms of the hand-off. The table work is a scripted
// TerminWriter; the results database is real and read back with the sqlite3 program; there is no
// dsrequest.exe, so the envelope carries the fallback values.
#include "orvane_termin_insert/dsrequest.h"

#include <gtest/gtest.h>

#include <fstream>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvane_termin_insert/writer_fixture.h"
#include "read/log_capture.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Log target of the dsrequest records compared below.
constexpr std::string_view target = "kestrun::orvane_termin_insert::dsrequest";
// The envelope built from fallback metadata when dsrequest.exe cannot be queried; its keys are in
// sorted order, which the exact string comparisons depend on.
constexpr std::string_view fallback_envelope =
    R"({"anwnr":"00000","dswinver":"","ergebnisListe":[],"freigeschaltet":"","interface":"orvane",)"
    R"("paramList":{},"probeablauf":"","revision":"00000","version":"3.0"})";

// Answers each operation with the next scripted outcome and records what it was asked.
class ScriptedWriter final : public TerminWriter {
 public:
  // Outcome queues are mutable because the overrides are const; each call takes the front outcome.
  mutable std::deque<platform::Result<SavedTermin>> saves;
  mutable std::deque<platform::Result<void>> changes;
  mutable std::deque<platform::Result<void>> cancels;
  // Records each call in order as "save <book directory name> <mobil>", "change <id>" or "cancel
  // <id>".
  mutable std::vector<std::string> calls;
  // before_writes runs before begin_writes and while_writing after it, so a test can act either
  // before or after a save has begun writing.
  std::function<void()> before_writes;
  std::function<void()> while_writing;

  std::optional<platform::Result<SavedTermin>> insert_termin_with_patient(
      const fs::path& book_dir, const DsRequestTerminSaveListEntry& entry,
      const BeginWrites& begin_writes) const override {
    calls.push_back("save " + book_dir.filename().string() + " " + entry.patient.mobil);
    if (before_writes) before_writes();  // the patient search
    // When begin_writes refuses, the save returns nullopt, meaning nothing was written, and its
    // scripted outcome stays in the queue.
    if (!begin_writes()) return std::nullopt;
    if (while_writing) while_writing();  // the lock attempts and the commit
    return next(saves);
  }
  platform::Result<void> change_termin(const fs::path&,
                                       const DsRequestMoveInner& move) const override {
    calls.push_back("change " + std::to_string(move.id));
    return next(changes);
  }
  platform::Result<void> cancel_termin(const fs::path&,
                                       const DsRequestTerminDeleteEntry& entry) const override {
    calls.push_back("cancel " + std::to_string(entry.id));
    return next(cancels);
  }

 private:
  template <class T>
  static T next(std::deque<T>& outcomes) {
    // The outcome is copied before pop_front, which destroys the front element.
    T outcome = outcomes.front();
    outcomes.pop_front();
    return outcome;
  }
};

// "von" is in minutes since midnight: 545 is 09:05. "datum" is YYYYMMDD and is logged as
// 2025-03-07.
json save_element(const std::string& mobil, const std::string& id_extern) {
  return {{"patient", {{"name", "Muster"}, {"vorname", "Erika"}, {"mobil", mobil}}},
          {"termin",
           {{"idExtern", id_extern},
            {"datum", "20250307"},
            {"von", 545},
            {"zi", 1},
            {"kategorie", 2},
            {"bemerkung", ""}}}};
}

// "von" 600 is logged as 10:00 on 2025-03-08; "id" is the appointment the change targets.
json move_element(std::uint32_t id) {
  return {{"termin", {{"id", id}, {"tb", 3}, {"datum", "20250308"}, {"von", 600}}}};
}

// All five lists are required fields: a payload without terminCancelList is rejected before any
// element runs.
json request(json saves, json changes, json deletes, json cancels, json requests) {
  return {{"interface", "orvane"},       {"version", "3.0"},
          {"terminSaveList", saves},     {"terminChangeList", changes},
          {"terminDeleteList", deletes}, {"terminCancelList", cancels},
          {"requestList", requests}};
}

// One save, then one change.
json save_then_change() {
  return request(json::array({save_element("1", "00000000-0000-0000-0000-000000000001")}),
                 json::array({move_element(5)}), json::array(), json::array(), json::array());
}

// A writer context over a scripted writer, a fresh metadata cache and a data path without
// dsrequest.exe, with the results database initialised.
class WriterFixture : public ::testing::Test {
 protected:
  // The context's sleeper and clock are fakes. Pauses are recorded and advance now_ without real
  // waiting, so retry timing is counted in the recorded pauses.
  WriterFixture()
      : root_("writer_call"),
        context_{writer_,
                 cache_,
                 {root_.path() / "cache", root_.path()},
                 [this](std::chrono::milliseconds pause) {
                   pauses_.push_back(pause);
                   now_ += pause;
                   // on_pause_ runs after the clock moves, so a test can change the database
                   // between two write attempts.
                   if (on_pause_) on_pause_();
                 },
                 [this] { return now_; }},
        data_path_(root_.path().string()),
        database_{root_.path() / "results.db", std::nullopt} {
    // The results database is a plain file given directly, set up once per test; call passes it to
    // the handler in place of a resolved cache path.
    EXPECT_TRUE(init_results_database(database_));
  }

  std::optional<platform::Result<JsonValue>> call(const json& payload,
                                                  const PassDeadline& deadline = {}) {
    // The book directory ends in DATEN, the name ScriptedWriter records for saves.
    return handle_ds_request_call(context_, data_path_, root_.path() / "TMX" / "DATEN",
                                  database_.file, payload, deadline);
  }
  std::vector<std::string> rows() const {
    // Ids are shown relative to first_request_id, so the first row of a fresh file reads as 0.
    // NULLs appear as "NULL".
    return testing::sqlite_lines(
        database_.file, "SELECT zi_zir_request_id - " + std::to_string(first_request_id) +
                            ", operation_type, status, status_text, patient_id, "
                            "termin_id, termin_id_extern FROM dsrequest_results ORDER BY 1");
  }

  testing::TempDir root_;
  std::vector<std::chrono::milliseconds> pauses_;  // between attempts to write an OK row
  // Starts at the clock's epoch; only differences matter.
  std::chrono::steady_clock::time_point now_;      // moved on by the pauses alone
  std::function<void()> on_pause_;
  ScriptedWriter writer_;
  DsRequestMetadataCache cache_;
  WriterContext context_;
  std::string data_path_;
  ResultsDatabasePath database_;
};

json made(std::int64_t offset, const std::string& status, const std::string& text,
          const std::string& type) {
  // offset is relative to first_request_id, matching the numbering of rows().
  return {{"request", first_request_id + offset},
          {"status", status},
          {"statusText", text},
          {"type", type}};
}

TEST_F(WriterFixture, EmptyListsGiveTheBareEnvelopeAndNoRow) {
  const auto reply =
      call(request(json::array(), json::array(), json::array(), json::array(), json::array()));
  ASSERT_TRUE(reply && *reply);
  // Empty lists give no entries and no rows, only the fallback envelope.
  EXPECT_EQ(to_json(**reply), fallback_envelope);
  EXPECT_TRUE(rows().empty());
}

TEST_F(WriterFixture, PayloadThatIsNoRequestFailsBeforeAnyElement) {
  struct Case {
    json payload;
    std::string error;
  };
  json without_cancel =
      request(json::array({save_element("0170", "00000000-0000-0000-0000-000000000001")}),
              json::array(), json::array(), json::array(), json::array());
  // Removing one required list makes the whole payload invalid.
  without_cancel.erase("terminCancelList");
  json late_time = request(json::array(), json::array({move_element(1)}), json::array(),
                           json::array(), json::array());
  // 1440 minutes would be 24:00, outside a day; only the error's prefix is checked.
  late_time["terminChangeList"][0]["termin"]["von"] = 1440;
  const std::vector<Case> cases = {
      {without_cancel, "Ungültiges JSON-Format: missing field `terminCancelList`"},
      {json(5), "Ungültiges JSON-Format: invalid type: integer `5`, expected struct DsRequestCall"},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.payload);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), c.error);
  }
  const auto late = call(late_time);
  ASSERT_TRUE(late && !*late);
  EXPECT_TRUE(late->error().starts_with("Ungültiges JSON-Format: ")) << late->error();
  // Invalid payloads fail before any writer call or row.
  EXPECT_TRUE(writer_.calls.empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(WriterFixture, SavesAndChangesGiveEntriesInOrderAndReadBackFollows) {
  auto& log = testing::CapturedLog::instance();
  // Outcomes are taken in call order: the second save fails and the third succeeds, so a failure
  // does not stop later elements.
  writer_.saves = {SavedTermin{"P-1", 3000002}, platform::fail("Termin insert failed: locked"),
                   SavedTermin{"P-2", 1000005}};
  writer_.changes = {platform::fail("Failed to update termin: no record"), {}};
  writer_.cancels = {{}, {}};
  log.clear();
  const auto reply = call(request(
      json::array({save_element("0170 1", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
                   save_element("0170 2", "00000000-0000-0000-0000-000000000001"),
                   save_element("0170 3", "ffffffff-ffff-ffff-ffff-ffffffffffff")}),
      json::array({move_element(7), move_element(3000002)}), json::array({json{{"id", 11}}}),
      json::array({json{{"id", 12}}}),
      json::array({json{{"request", first_request_id}}, json{{"request", first_request_id + 4}},
                   json{{"request", first_request_id + 3}}, json{{"request", 99}}})));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error();
  // Order is saves, changes, the deletion list, then the cancellation list; both of the last two
  // go through cancel_termin, giving "cancel 11" and "cancel 12".
  EXPECT_EQ(writer_.calls,
            (std::vector<std::string>{"save DATEN 0170 1", "save DATEN 0170 2", "save DATEN 0170 3",
                                      "change 7", "change 3000002", "cancel 11", "cancel 12"}));
  const std::string save_failure =
      "Fehler beim Speichern des Termins: Termin insert failed: locked";
  const std::string change_failure =
      "Fehler beim Ändern des Termins: Failed to update termin: no record";
  json expected = json::parse(fallback_envelope);
  // One entry per save and change, none for deletions or cancellations, then one entry per row
  // read back; id 99 adds nothing.
  expected["ergebnisListe"] = {
      made(0, "OK", "", "saveTermin"),
      made(1, "Fehler", save_failure, "saveTermin"),
      made(2, "OK", "", "saveTermin"),
      made(3, "Fehler", change_failure, "changeTermin"),
      made(4, "OK", "", "changeTermin"),
      // Read back: the save's row has patient and appointment, the change's OK row no "termin"
      // (no external id), an error row neither.
      {{"patient", {{"id", "P-1"}}},
       {"request", first_request_id},
       {"status", "OK"},
       {"statusText", ""},
       {"termin", {{"id", 3000002}, {"idExtern", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}}},
       {"type", "saveTermin"}},
      made(4, "OK", "", "changeTermin"),
      made(3, "Fehler", change_failure, "changeTermin"),
  };
  EXPECT_EQ(**reply, expected);
  // The change's OK row stores the changed termin id but no patient and no external id.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "0|saveTermin|OK||P-1|3000002|0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                        "1|saveTermin|Fehler|" + save_failure + "|NULL|NULL|NULL",
                        "2|saveTermin|OK||P-2|1000005|ffffffff-ffff-ffff-ffff-ffffffffffff",
                        "3|changeTermin|Fehler|" + change_failure + "|NULL|NULL|NULL",
                        "4|changeTermin|OK||NULL|3000002|NULL"}));
  const auto id = [](int offset) { return std::to_string(first_request_id + offset); };
  // "Generated request ID" follows only OK rows. The metadata lookup comes last, after every
  // element, and falls back when dsrequest.exe is missing.
  EXPECT_EQ(
      log.lines(target),
      (std::vector<std::string>{
          "INFO Speichere Termin für Patient am 2025-03-07",
          "DEBUG Speichere Termin für Patient (Mobil: 0170 1) am 2025-03-07",
          "INFO Termin erfolgreich gespeichert: Patient-ID: P-1, Termin-ID: 3000002",
          "INFO Generated request ID: " + id(0),
          "INFO Speichere Termin für Patient am 2025-03-07",
          "DEBUG Speichere Termin für Patient (Mobil: 0170 2) am 2025-03-07",
          "ERROR ❌ Termin-Speicherung fehlgeschlagen: Termin insert failed: locked",
          "INFO Speichere Termin für Patient am 2025-03-07",
          "DEBUG Speichere Termin für Patient (Mobil: 0170 3) am 2025-03-07",
          "INFO Termin erfolgreich gespeichert: Patient-ID: P-2, Termin-ID: 1000005",
          "INFO Generated request ID: " + id(2),
          "INFO Ändere Termin ID 7 auf Datum 2025-03-08 um 10:00",
          "ERROR ❌ Termin-Änderung fehlgeschlagen: Failed to update termin: no record",
          "INFO Ändere Termin ID 3000002 auf Datum 2025-03-08 um 10:00",
          "INFO Termin erfolgreich geändert: ID 3000002",
          "INFO Generated request ID: " + id(4),
          "INFO Lösche Termin ID 11",
          "INFO ✅ Termin ID 11 erfolgreich gelöscht",
          "INFO Sage Termin ID 12 ab",
          "INFO ✅ Termin ID 12 erfolgreich storniert",
          "INFO Verarbeite Aktualisierungsanfrage " + id(0),
          "INFO Lade Anfrage ID " + id(0),
          "INFO Gefunden 1 Ergebnisse für Request " + id(0),
          "INFO Verarbeite Aktualisierungsanfrage " + id(4),
          "INFO Lade Anfrage ID " + id(4),
          "INFO Gefunden 1 Ergebnisse für Request " + id(4),
          "INFO Verarbeite Aktualisierungsanfrage " + id(3),
          "INFO Lade Anfrage ID " + id(3),
          "INFO Gefunden 1 Ergebnisse für Request " + id(3),
          "INFO Verarbeite Aktualisierungsanfrage 99",
          "INFO Lade Anfrage ID 99",
          "INFO Keine Ergebnisse für Request 99 gefunden",
          "DEBUG Cache abgelaufen, frage dsrequest.exe Metadaten neu ab",
          "WARN Fehler beim Abfragen der dsrequest.exe Metadaten: dsrequest.exe nicht gefunden: " +
              root_.path().string() + "\\DS\\dsrequest.exe. Verwende Fallback-Werte."}));

  // -1 reads every row of the last day, by rising id.
  const auto pending = call(request(json::array(), json::array(), json::array(), json::array(),
                                    json::array({json{{"request", -1}}})));
  ASSERT_TRUE(pending && *pending);
  const auto& all = (**pending)["ergebnisListe"];
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // -1 returns every row of the last day; all five rows were written during this test, in rising
    // id order.
    EXPECT_EQ(all[i]["request"], first_request_id + static_cast<std::int64_t>(i));
  }
}

// A failing deletion ends the call: the saves before it stay with their rows, their entries are
// dropped, and nothing after it runs.
TEST_F(WriterFixture, FailedCancellationEndsTheCallAndKeepsWhatWasDone) {
  auto& log = testing::CapturedLog::instance();
  // Both saves succeed and write rows before the deletion fails.
  writer_.saves = {SavedTermin{"P-1", 1000002}, SavedTermin{"P-1", 1000003}};
  writer_.cancels = {platform::fail("Failed to update termin: locked")};
  log.clear();
  const auto reply =
      call(request(json::array({save_element("1", "00000000-0000-0000-0000-000000000001"),
                                save_element("2", "00000000-0000-0000-0000-000000000002")}),
                   json::array(), json::array({json{{"id", 11}}}), json::array({json{{"id", 12}}}),
                   json::array({json{{"request", -1}}})));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error(), "Fehler beim Stornieren des Termins: Failed to update termin: locked");
  EXPECT_EQ(writer_.calls.back(), "cancel 11");
  // The two save rows stay even though the call fails and their entries are dropped.
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(log.lines(target).back(),
            "ERROR ❌ Termin-Löschung fehlgeschlagen (ID 11): Failed to update termin: locked");

  writer_.calls.clear();
  // The cancellation list alone fails with "Stornierung" in the log, where the deletion list
  // logged "Löschung", while the reply texts are the same.
  writer_.cancels = {platform::fail("gone")};
  const auto cancelled = call(request(json::array(), json::array(), json::array(),
                                      json::array({json{{"id", 12}}}), json::array()));
  ASSERT_TRUE(cancelled && !*cancelled);
  EXPECT_EQ(cancelled->error(), "Fehler beim Stornieren des Termins: gone");
  EXPECT_EQ(log.lines(target).back(), "ERROR ❌ Termin-Stornierung fehlgeschlagen (ID 12): gone");
}

TEST_F(WriterFixture, ResultRowThatCannotBeWrittenEndsTheCall) {
  struct Case {
    std::string name;
    json payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"save",
       request(json::array({save_element("1", "00000000-0000-0000-0000-000000000001")}),
               json::array(), json::array(), json::array(), json::array()),
       "Failed to save success result: "},
      {"failed save",
       request(json::array({save_element("1", "00000000-0000-0000-0000-000000000001")}),
               json::array(), json::array(), json::array(), json::array()),
       "Failed to save error result: "},
      {"change",
       request(json::array(), json::array({move_element(5)}), json::array(), json::array(),
               json::array()),
       "Failed to save change success result: "},
      {"failed change",
       request(json::array(), json::array({move_element(5)}), json::array(), json::array(),
               json::array()),
       "Failed to save error result: "},
      {"read back",
       request(json::array(), json::array(), json::array(), json::array(),
               json::array({json{{"request", 5}}})),
       "Fehler beim Laden der Ergebnisse für Request 5: "},
      {"pending",
       request(json::array(), json::array(), json::array(), json::array(),
               json::array({json{{"request", -1}}})),
       "Fehler beim Laden aller Ergebnisse: "},
  };
  // Outcomes are consumed across the cases in order: the successful save and change come first,
  // then the failing ones.
  writer_.saves = {SavedTermin{"P-1", 1000002}, platform::fail("x")};
  writer_.changes = {{}, platform::fail("x")};
  // Dropping the table makes every row write and read fail with code 1.
  testing::sqlite_lines(database_.file, "DROP TABLE dsrequest_results");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call(c.payload);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_TRUE(reply->error().starts_with(c.error)) << reply->error();
    EXPECT_TRUE(reply->error().ends_with("no such table: dsrequest_results (code 1)"))
        << reply->error();
  }
  // Each OK row was tried for the busy timeout, 100 ms apart; error rows and reads once.
  EXPECT_EQ(pauses_,
            std::vector<std::chrono::milliseconds>(2 * 50, std::chrono::milliseconds(100)));
}

// An OK row follows a committed change of the tables: a failure that passes within the busy
// timeout still records it.
TEST_F(WriterFixture, OkRowIsRetriedUntilItIsWritten) {
  writer_.saves = {SavedTermin{"P-1", 1000002}};
  writer_.changes = {{}};
  // Renaming hides the table, so writing the save's OK row fails until it is restored.
  testing::sqlite_lines(database_.file, "ALTER TABLE dsrequest_results RENAME TO away");
  // After the third pause the table is back, so the fourth attempt writes the save's row; the
  // change's row then succeeds without a pause.
  on_pause_ = [&] {
    if (pauses_.size() == 3)
      testing::sqlite_lines(database_.file, "ALTER TABLE away RENAME TO dsrequest_results");
  };
  const auto reply = call(save_then_change());
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((**reply)["ergebnisListe"],
            json::array({made(0, "OK", "", "saveTermin"), made(1, "OK", "", "changeTermin")}));
  EXPECT_EQ(pauses_.size(), 3u);
  EXPECT_EQ(rows().size(), 2u);
}

// The process's kind of writer (its pauses not waited for) over a data path without appointment
// tables: every save and change becomes an error entry, a cancellation ends the call; nothing is
// created.
TEST_F(WriterFixture, TableWriterWithoutTablesTurnsEverySaveAndChangeIntoAnErrorEntry) {
  // The process-wide writer is a TableTerminWriter.
  EXPECT_NE(dynamic_cast<const TableTerminWriter*>(&process_termin_writer()), nullptr);
  WriterEnvironment environment;
  // A sleeper that returns at once, so the writer's pauses cost no time.
  environment.sleeper = [](std::chrono::milliseconds) {};
  const TableTerminWriter writer(environment);
  // The context reuses the fixture's directories with the real writer.
  const WriterContext process{writer, cache_, context_.directories};
  const auto book_dir = root_.path() / "TMX" / "DATEN";
  const std::string no_file =
      "Error { record_num: 0, kind: An I/O error happened: No such file or directory (os error 2) "
      "}";
  ::testing::internal::CaptureStdout();
  const auto reply = handle_ds_request_call(process, data_path_, book_dir, database_.file,
                                            save_then_change(), Deadline::max());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply && *reply);
  // Missing books are known before any lock is tried; the save's book before its new patient's
  // missing TMXNEPAT.dbf.
  EXPECT_EQ((**reply)["ergebnisListe"],
            json::array({made(0, "Fehler",
                              "Fehler beim Speichern des Termins: Termin insert failed: Fehler "
                              "beim Öffnen der DBF-Datei '" +
                                  (book_dir / "TERMIN01.dbf").string() + "': " + no_file,
                              "saveTermin"),
                         made(1, "Fehler",
                              "Fehler beim Ändern des Termins: Failed to update termin: " + no_file,
                              "changeTermin")}));
  const auto cancelled =
      handle_ds_request_call(process, data_path_, book_dir, database_.file,
                             request(json::array(), json::array(), json::array({json{{"id", 1}}}),
                                     json::array(), json::array()),
                             Deadline::max());
  ASSERT_TRUE(cancelled && !*cancelled);
  EXPECT_EQ(cancelled->error(),
            "Fehler beim Stornieren des Termins: Failed to update termin: " + no_file);
  // Neither the failing operations nor the cancellation create the book directory.
  EXPECT_FALSE(fs::exists(book_dir));
}

TEST_F(WriterFixture, PassedDeadlineStopsBeforeTheNextElement) {
  writer_.saves = {SavedTermin{"P-1", 1000002}};
  // A deadline of now is already passed, so the call returns no reply at all, nothing is called,
  // and no row is written.
  const auto reply =
      call(request(json::array({save_element("1", "00000000-0000-0000-0000-000000000001")}),
                   json::array(), json::array(), json::array(), json::array()),
           std::chrono::steady_clock::now());
  EXPECT_FALSE(reply);
  EXPECT_TRUE(writer_.calls.empty());
  EXPECT_TRUE(rows().empty());
}

// The deadline comes during a save's patient search: the save is dropped there, before its first
// write, whether it would have succeeded or failed; nothing after it starts.
TEST_F(WriterFixture, DeadlineDuringThePatientSearchDropsTheSaveBeforeItsFirstWrite) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "save that would succeed" : "save that would fail");
    writer_.calls.clear();
    writer_.saves = {succeeds ? platform::Result<SavedTermin>(SavedTermin{"P-1", 1000002})
                              : platform::fail("x")};
    const PassDeadline deadline;
    writer_.before_writes = [&] {
      // Stopping during the patient search, before begin_writes, leaves no element in progress, so
      // the callback must not be invoked.
      deadline.stop(
          [](std::optional<std::int64_t>) { ADD_FAILURE() << "no element was in progress"; });
    };
    const auto reply = call(save_then_change(), deadline);
    EXPECT_FALSE(reply);
    EXPECT_EQ(writer_.calls, std::vector<std::string>{"save DATEN 1"});
    // The save's outcome is never taken, so the save ended before any write.
    EXPECT_EQ(writer_.saves.size(), 1u);
    EXPECT_TRUE(rows().empty());
  }
}

// The deadline comes while a save that has begun is writing: it runs to its end with its result
// row, and no element starts after it.
TEST_F(WriterFixture, ASaveThatHasBegunRunsToItsEndPastTheDeadline) {
  writer_.saves = {SavedTermin{"P-1", 1000002}};
  writer_.changes = {{}};
  // The deadline falls 100 ms ahead; the write sleeps until 100 ms past it.
  const PassDeadline deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  writer_.while_writing = [&] {
    std::this_thread::sleep_until(deadline.at() + std::chrono::milliseconds(100));
  };
  const auto reply = call(save_then_change(), deadline);
  EXPECT_FALSE(reply);
  EXPECT_EQ(writer_.calls, std::vector<std::string>{"save DATEN 1"});
  // The begun save still stores its OK row even though the call gives no reply and the change
  // never starts.
  EXPECT_EQ(rows(), std::vector<std::string>{"0|saveTermin|OK||P-1|1000002|"
                                             "00000000-0000-0000-0000-000000000001"});
}

TEST_F(WriterFixture, StatusReplyCarriesTheErrorBetweenRevisionAndVersion) {
  const auto reply = dsrequest_status_reply(context_, data_path_, "Fehler \"x\"", Deadline::max());
  ASSERT_TRUE(reply);
  // The status object sits between revision and version, following the sorted key order; the
  // quotes in the text are escaped.
  EXPECT_EQ(to_json(*reply),
            R"({"anwnr":"00000","dswinver":"","ergebnisListe":[],"freigeschaltet":"",)"
            R"("interface":"orvane","paramList":{},"probeablauf":"","revision":"00000",)"
            R"("status":{"status":"FEHLER","statusText":"Fehler \"x\""},"version":"3.0"})");
}

// The hand-off's three reply forms, and its log records.
TEST_F(WriterFixture, HandOffRepliesInItsThreeForms) {
  auto& log = testing::CapturedLog::instance();
  // The first two forms begin with this header. The third, a failed database set-up, is a bare
  // status reply without it.
  const std::string header = "Content-type: application/json; charset=UTF-8\n\n";
  const json empty_request =
      request(json::array(), json::array(), json::array(), json::array(), json::array());
  // Expected database path: the fixture's cache directory joined with the name derived from the
  // data path.
  const std::string db = (root_.path() / "cache" / results_database_file_name(data_path_)).string();
  const auto status = [](const std::string& text) {
    json reply = json::parse(fallback_envelope);
    reply["status"] = {{"status", "FEHLER"}, {"statusText", text}};
    return to_json(reply);
  };

  log.clear();
  const auto handled = handle_ds_request(context_, data_path_, empty_request, Deadline::max());
  ASSERT_TRUE(handled);
  EXPECT_EQ(*handled, header + std::string(fallback_envelope));
  const auto lines = log.lines(target);
  // The first four records are the path, the payload size and body, and the database set-up.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "DEBUG Using results database path: " + db + " for ZI-Zir path: " + data_path_);
  EXPECT_EQ(lines[1], "INFO payload: " + std::to_string(to_json(empty_request).size()) + " bytes");
  EXPECT_EQ(lines[2], "DEBUG payload: " + to_json(empty_request));
  EXPECT_EQ(lines[3], "INFO SQLite results database initialized at: " + db);

  log.clear();
  // An empty object fails on its first missing field, interface.
  const auto failed = handle_ds_request(context_, data_path_, json::object(), Deadline::max());
  ASSERT_TRUE(failed);
  const std::string error = "Ungültiges JSON-Format: missing field `interface`";
  EXPECT_EQ(*failed, header + status(error));
  const auto failure_lines = log.lines(target);
  ASSERT_GE(failure_lines.size(), 2u);
  // Logged before the status reply is built.
  EXPECT_EQ(failure_lines[failure_lines.size() - 2], "ERROR failed to call dsrequest: " + error);
  // The first call filled the metadata cache, so this call uses the cached metadata.
  EXPECT_EQ(failure_lines.back(), "DEBUG Verwende gecachte dsrequest.exe Metadaten");

  // The cache directory cannot be created: a file stands in its way.
  testing::TempDir blocked("writer_blocked");
  std::ofstream(blocked.path() / "cache") << "x";
  // The cache directory lies under a regular file, so it cannot be created and opening the
  // database fails.
  const WriterContext no_directory{
      writer_, cache_, {blocked.path() / "cache" / "sub", blocked.path()}};
  log.clear();
  const auto uninitialised =
      handle_ds_request(no_directory, data_path_, empty_request, Deadline::max());
  ASSERT_TRUE(uninitialised);
  const std::string init_error = "Failed to open database: unable to open database file (code 14)";
  EXPECT_EQ(*uninitialised, status("Database initialization failed: " + init_error));
  // The fifth record reports the set-up failure with the database path it tried.
  EXPECT_EQ(
      log.lines(target).at(4),
      "ERROR Failed to initialize results database at " +
          (blocked.path() / "cache" / "sub" / results_database_file_name(data_path_)).string() +
          ": " + init_error);
}

}  // namespace
}  // namespace kestrun
