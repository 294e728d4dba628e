// Saving, changing and cancelling appointments in ZI-Zir tables made by python3-dbf
// (fixtures/writer_tables.py), read back with python3-dbfread: the rows' exact values, the blank
// values of the columns a row does not name, the bytes left alone, the locks released, the file
// times, and what a table locked by another process does to each operation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api_model/tb_tables.h"
#include "orvane_termin_insert/dsrequest.h"
#include "orvane_termin_insert/orvane_appoinment_insert.h"
#include "orvane_termin_insert/orvane_termin_change.h"
#include "orvane_termin_insert/writer_fixture.h"
#include "platform/files.h"
#include "read/log_capture.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The EOR value that each row the writer adds carries; the expectations compare it byte for byte,
// while proto_row leaves EOR blank for rows that do not name it.
constexpr std::string_view eor = "\u00AAU\u00CC3";
// 2025-03-07 14:07:09 local time: TIME 847, SECOND 9, "14:07".
constexpr platform::LocalDateTime clock_reading{2025, 3, 7, 14, 7, 9};

// Reads two hex digits per byte with std::stoi in base 16, so `hex` must hold at least twice
// uuid.size() digits and no dashes: "0123…" gives bytes 0x01, 0x23 and so on. A shorter or non-hex
// string makes substr or stoi throw.
Uuid uuid_of(std::string_view hex) {
  Uuid uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    uuid[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return uuid;
}

// An appointment for a patient the fixture tables already hold, so the save finds them and reuses
// number 4711 instead of adding a row. Neither tb nor dauer is set; the expected row shows book 1
// and BIS 525, that is VON 495 (8 × 60 + 15) plus 30 minutes.
DsRequestTerminSaveListEntry found_patient_entry() {
  DsRequestTerminSaveListEntry entry;
  entry.patient.name = "Muster";
  entry.patient.vorname = "Erika";
  entry.patient.gebdat =
      std::chrono::year_month_day(std::chrono::year(1980), std::chrono::May, std::chrono::day(17));
  entry.patient.mobil = "0170 1";
  entry.termin.id_extern = uuid_of("0123456789abcdef0123456789abcdef");
  entry.termin.datum = std::chrono::year_month_day(std::chrono::year(2025), std::chrono::March,
                                                   std::chrono::day(10));
  entry.termin.von = std::chrono::minutes(8 * 60 + 15);
  entry.termin.zi = 2;
  entry.termin.kategorie = 4;
  entry.termin.beschreibung = "Kontrolle";
  return entry;
}

// A patient the fixture tables do not hold, so the save appends them to TMXNEPAT.dbf. The start 23
// × 60 + 30 = 1410 plus the 60-minute dauer ends at 1470, beyond a day's 1440 minutes; no
// beschreibung is set, so ARTBEHA stays blank.
DsRequestTerminSaveListEntry new_patient_entry() {
  DsRequestTerminSaveListEntry entry;
  entry.patient.name = "Neu";
  entry.patient.vorname = "Nadine";
  entry.patient.mobil = "0171";
  entry.termin.id_extern = uuid_of("ffffffffffffffffffffffffffffff01");
  entry.termin.datum =
      std::chrono::year_month_day(std::chrono::year(2025), std::chrono::April, std::chrono::day(2));
  entry.termin.von = std::chrono::minutes(23 * 60 + 30);
  entry.termin.dauer = std::chrono::minutes(60);
  entry.termin.tb = 1;
  entry.termin.zi = 3;
  entry.termin.kategorie = 1;
  entry.termin.farbe = 7;
  return entry;
}

// The 60 values of the appointment row for found_patient_entry with INR 9 in book 1, and the blank
// values of the book's three further columns.
json saved_appointment() {
  // DS4ID and FIRSTDS4ID 1000009 are 1 000 000 × TB 1 plus INR 9; TIME and ETIME 847 are the
  // clock's 14 × 60 + 7 minutes and SECOND its 9 seconds.
  return {{"INR", 9},
          {"TB", 1},
          {"ZI", 2},
          {"ARTBEHA", "Kontrolle"},
          {"PATIENT", "4711"},
          {"DATUM", "20250310"},
          {"VON", 495},
          {"BIS", 525},
          {"STATUS", 0},
          {"CATEGORY", 4},
          {"FARBE", 15},
          {"EXTERNID", "01234567-89ab-cdef-0123-456789abcdef"},
          {"DATE", "20250307"},
          {"EDATE", "20250307"},
          {"TIME", 847},
          {"ETIME", 847},
          {"SECOND", 9},
          {"DS4ID", 1000009},
          {"FIRSTDS4ID", 1000009},
          {"FIRSTTB", 1},
          {"VORBER", 0},
          {"NACHBER", 0},
          {"ANKUNFT", -2},
          {"BEHASTART", -1},
          {"CHECKOUT", -1},
          {"FOLGE", 0},
          {"FOLGEID", 0},
          {"CONFERENCE", 0},
          {"NR", 0},
          {"FOLGEINDEX", 0},
          {"ANZ", 0},
          {"DAYDATE", 2},
          {"TINR", 0},
          {"THNR", 0},
          {"VNR", 0},
          {"PLANNEDINR", 0},
          {"TELINDEX", 0},
          {"REMIND", 0},
          {"RDAYS", 0},
          {"RECALL", -1},
          {"ABSTAND", 0},
          {"CONTROL", -1},
          {"ANZZI", ""},
          {"ARTBEHAPAT", ""},
          {"ABGESAGT", ""},
          {"ABGESAGT_T", ""},
          {"ISLATE", "J"},
          {"MITNR", "99997"},
          {"EMITNR", "99997"},
          {"STATION", "000000000001"},
          {"ESTATION", "000000000001"},
          {"FRIST", 0},
          {"PP", "X"},
          {"EMAIL", ""},
          {"GERAET1", ""},
          {"GERAET2", ""},
          {"GERAET3", ""},
          {"GERAET4", ""},
          {"GERAET5", ""},
          {"NEXTREC", nullptr},
          {"TELINR", nullptr},
          {"PALMSYNC", ""},
          {"EOR", eor}};
}

// Shapes record values as dbfread reports a record, with its deletion flag false.
json live(json values) {
  return {{"deleted", false}, {"values", std::move(values)}};
}

// A table's records with `rows` appended.
json appended(json table, std::vector<json> rows) {
  // `table` is taken by value, so the caller's snapshot stays as it was read before the operation;
  // rows go to the end in the order given, as the writer appends them.
  for (auto& row : rows) table["records"].push_back(live(std::move(row)));
  return table;
}

// The record values of a PROTO row: `named` and the blank values of the rest.
json proto_row(json named) {
  // Blank text columns read back as "" and blank numeric ones as null, which is what a PROTO row
  // holds in the columns the writer leaves out; update then overwrites or adds the named values.
  json row = {
      {"BEHA", nullptr},    {"ZI", nullptr},       {"ARTBEHA", ""},       {"PATIENT", ""},
      {"DATUM", ""},        {"STATUS", nullptr},   {"VON", nullptr},      {"BIS", nullptr},
      {"ANKUNFT", nullptr}, {"CHECKOUT", nullptr}, {"FOLGE", nullptr},    {"CONFERENCE", nullptr},
      {"NR", nullptr},      {"FARBE", nullptr},    {"CATEGORY", nullptr}, {"MITNR", ""},
      {"STATION", ""},      {"RECNO", nullptr},    {"DATE", ""},          {"TIME", ""},
      {"SECOND", nullptr},  {"ACTION", ""},        {"CHANGEFLAG", ""},    {"NAME", ""},
      {"EOR", ""}};
  row.update(named);
  return row;
}

// The indexes of the fixture tables, made by a full build: plain, compound, upper-cased and
// filtered keys.
const std::vector<std::pair<std::string, std::vector<cdx_index::CdxTag>>>& fixture_indexes() {
  using testing::index_tag;
  // Both books get the same five tags. OFFEN's filter keeps only records with ANKUNFT above -5, so
  // a cancel, which sets -5, must drop its record from that tag for expect_indexes_fresh to pass.
  const std::vector<cdx_index::CdxTag> book = {
      index_tag("INR", "str(INR,10)", 10), index_tag("DATVON", "DATUM+str(VON,4)", 12),
      index_tag("PATIENT", "upper(PATIENT)", 40), index_tag("FIRSTID", "str(FIRSTDS4ID,12)", 12),
      index_tag("OFFEN", "DATUM", 8, "ANKUNFT > -5")};
  // The function-local static is built once, on the first call, so SetUp and expect_indexes_fresh
  // compare against the same tag lists.
  static const std::vector<std::pair<std::string, std::vector<cdx_index::CdxTag>>> indexes = {
      {"TERMIN01.dbf", book},
      {"TERMIN00.dbf", book},
      {"TERMINH.dbf", {index_tag("INR", "str(INR,10)", 10)}},
      {"PROTO.dbf",
       {index_tag("ZEIT", "DATE+TIME", 13), index_tag("RECNO", "str(RECNO,10)+ACTION", 11)}},
      {"TMXNEPAT.dbf",
       {index_tag("PATNR", "PATNR", 10), index_tag("NAME", "upper(NAME)+upper(VORNAME)", 60)}},
  };
  return indexes;
}

class TerminWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets new tables in its own temporary root, then each indexed table gets a .cdx
    // written from a full build of its tags, so every test starts with indexes that match their
    // tables.
    testing::writer_tables({"create", root_.path().string()});
    for (const auto& [name, tags] : fixture_indexes()) {
      // The stream is a temporary opened in binary mode, truncating any index already there; it
      // closes at the end of the statement, before the next table is handled.
      std::ofstream(testing::index_path(table(name)), std::ios::binary)
          << testing::fresh_index(table(name), tags);
    }
  }

  // Every index walks to a fresh build's entries.
  void expect_indexes_fresh() const {
    // Tables not listed in fixture_indexes have no index and are not checked.
    for (const auto& [name, tags] : fixture_indexes()) testing::expect_index_fresh(table(name));
  }

  // All tables live in TMX/DATEN under the temporary root, the layout writer_tables creates.
  fs::path table(std::string_view name) const { return daten_ / name; }

  // Each call gives a new environment whose sleeper only records the pause, so lock retries are
  // counted without waiting, and whose clock always reads clock_reading, so DATE, TIME and SECOND
  // come out the same in every test.
  WriterEnvironment environment() {
    WriterEnvironment environment;
    // The lambda holds `this`, so an environment must not outlive the fixture.
    environment.sleeper = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    environment.clock = [] { return clock_reading; };
    return environment;
  }

  // A save, its standard output kept in `printed`.
  tl::expected<SavedTermin, TerminInsertError> save(const DsRequestTerminSaveListEntry& entry,
                                                    std::string* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    // Stdout capture starts before the call so all of the save's printout lands in `out`;
    // GetCapturedStdout has to run before the result is returned, or the capture stays open.
    auto saved = insert_termin_with_patient(daten_, entry, environment());
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return *saved;  // nothing only when asked to stop before writing
  }

  // Bytes of every file of the directory, and its last-write times.
  std::map<std::string, std::string> all_bytes() const {
    // directory_iterator does not recurse, so only DATEN's files count; a file an operation
    // creates or removes shows as a differing key when two maps are compared.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(daten_)) {
      out[entry.path().filename().string()] = testing::file_bytes(entry.path());
    }
    return out;
  }
  // Times are compared exactly, so any write or touch of a file, even one that leaves its bytes
  // alone, makes two snapshots differ.
  std::map<std::string, fs::file_time_type> all_times() const {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& entry : fs::directory_iterator(daten_)) {
      out[entry.path().filename().string()] = fs::last_write_time(entry.path());
    }
    return out;
  }
  // A file an operation left locked fails testing::lockable; going over every file also covers the
  // .LCK and .TIM files.
  void expect_all_lockable() const {
    for (const auto& entry : fs::directory_iterator(daten_)) {
      EXPECT_TRUE(testing::lockable(entry.path())) << entry.path();
    }
  }
  // Files of the directory dated back, so that a touch shows.
  void date_back() const {
    // The past time comes from the directory itself, a day before the tables were made; with every
    // file set to it, a commit's write time must be later, so the EXPECT_GT on the commit time
    // cannot pass by chance.
    const auto past = fs::last_write_time(daten_) - std::chrono::hours(24);
    for (const auto& entry : fs::directory_iterator(daten_))
      fs::last_write_time(entry.path(), past);
  }

  // The root holds both TMX/DATEN and DS/DATEN, the latter holding the PATIENT.DBF that a save
  // reads when it looks for the patient.
  test_support::TempDir root_{"termin_writer"};
  fs::path daten_ = root_.path() / "TMX" / "DATEN";
  // The pauses the sleeper was asked for, in order; tests with several cases clear it per case.
  std::vector<std::chrono::milliseconds> pauses_;
};

// A file a commit appended to: the old bytes are all there, but for the header's date and count
// (bytes 1..7) and the end-of-file mark, which the new records replace.
void expect_only_appended(const std::string& before, const std::string& after,
                          std::string_view name) {
  // The header size is the little-endian 16-bit value in bytes 8 and 9: bytes 0x41 and 0x01 give
  // 65 + 256 = 321.
  SCOPED_TRACE(name);
  const std::size_t header = static_cast<unsigned char>(before[8]) |
                             static_cast<std::size_t>(static_cast<unsigned char>(before[9])) << 8;
  // A commit that appended nothing stops here, before the substr comparisons.
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 1), before.substr(0, 1));
  EXPECT_EQ(after.substr(8, header - 8), before.substr(8, header - 8));
  // A trailing 0x1A end-of-file byte is left out of the compared data, as the first new record
  // overwrites it; a file without that mark is compared to its end.
  const std::size_t data_end = before.back() == '\x1A' ? before.size() - 1 : before.size();
  EXPECT_EQ(after.substr(header, data_end - header), before.substr(header, data_end - header));
}

TEST_F(TerminWriterTest, SaveForAFoundPatientWritesBookTermin00AndProtocol) {
  // The tables are read before date_back, whose time change does not alter what dbfread returns;
  // the byte and time snapshots come after it so they hold the dated-back times.
  const auto book = testing::dbfread_table(table("TERMIN01.dbf"));
  const auto termin00 = testing::dbfread_table(table("TERMIN00.dbf"));
  const auto proto = testing::dbfread_table(table("PROTO.dbf"));
  date_back();
  const auto bytes = all_bytes();
  const auto times = all_times();

  std::string printed;
  const auto saved = save(found_patient_entry(), &printed);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->patient_number, "4711");
  // INR 9 in book 1 gives id 1000009, the same value as the row's DS4ID.
  EXPECT_EQ(saved->termin_id, 1000009);

  EXPECT_EQ(testing::dbfread_table(table("TERMIN01.dbf")), appended(book, {saved_appointment()}));
  EXPECT_EQ(testing::dbfread_table(table("TERMIN00.dbf")),
            appended(termin00, {saved_appointment()}));
  // PROTO stores the time as "14:07" text rather than minutes, RECNO 5 is the book record number
  // of the new row, and MITNR differs from the book row's 99997.
  EXPECT_EQ(testing::dbfread_table(table("PROTO.dbf")),
            appended(proto, {proto_row({{"BEHA", 1},
                                        {"ZI", 2},
                                        {"ARTBEHA", "Kontrolle"},
                                        {"PATIENT", "4711"},
                                        {"DATUM", "20250310"},
                                        {"STATUS", 0},
                                        {"VON", 495},
                                        {"BIS", 525},
                                        {"ANKUNFT", -2},
                                        {"CHECKOUT", -1},
                                        {"FOLGE", 0},
                                        {"CONFERENCE", 0},
                                        {"NR", 0},
                                        {"FARBE", 15},
                                        {"CATEGORY", 4},
                                        {"MITNR", "00001"},
                                        {"STATION", "000000000001"},
                                        {"RECNO", 5},
                                        {"DATE", "20250307"},
                                        {"TIME", "14:07"},
                                        {"SECOND", 9},
                                        {"ACTION", "I"},
                                        {"CHANGEFLAG", "NNNNNNNNNNNNNNN"},
                                        {"NAME", "Muster"},
                                        {"EOR", eor}})}));

  const auto after = all_bytes();
  for (const char* name : {"TERMIN01.dbf", "TERMIN00.dbf", "PROTO.dbf"}) {
    expect_only_appended(bytes.at(name), after.at(name), name);
  }
  // These files belong to no table the save writes, or are lock and time files whose bytes stay
  // the same; BEHA.LCK keeps its bytes although its time moves.
  for (const char* name : {"TERMINH.dbf", "TMXNEPAT.dbf", "TERMIN01.TIM", "TERMIN01.LCK",
                           "PROTO.TIM", "BEHA.LCK", "TERMINH.cdx", "TMXNEPAT.cdx"}) {
    EXPECT_EQ(after.at(name), bytes.at(name)) << name;
  }
  // The appended records reach the indexes exactly as a full build would place them, and no file
  // is left locked.
  expect_indexes_fresh();
  expect_all_lockable();

  // One commit time on every file of the three tables; BEHA.LCK touched after it; the tables
  // outside the transaction left alone.
  const auto now = all_times();
  // The book's new time is taken as the commit time; the loop then requires exactly that time on
  // every file of the three tables, including their .TIM, .LCK and .cdx files.
  const auto committed = now.at("TERMIN01.dbf");
  EXPECT_GT(committed, times.at("TERMIN01.dbf"));
  for (const char* name : {"TERMIN01.TIM", "TERMIN01.LCK", "TERMIN01.cdx", "TERMIN00.dbf",
                           "TERMIN00.cdx", "PROTO.dbf", "PROTO.TIM", "PROTO.cdx"}) {
    EXPECT_EQ(now.at(name), committed) << name;
  }
  // BEHA.LCK is touched after the commit and may land on the same clock tick, hence
  // greater-or-equal.
  EXPECT_GE(now.at("BEHA.LCK"), committed);
  for (const char* name : {"TERMINH.dbf", "TMXNEPAT.dbf", "TERMINH.cdx", "TMXNEPAT.cdx"}) {
    EXPECT_EQ(now.at(name), times.at(name)) << name;
  }
  // No table was locked, so the save took no retry pause.
  EXPECT_TRUE(pauses_.empty());
  // The printed start 08:15 is VON 495 turned back into hours and minutes.
  EXPECT_EQ(printed,
            "🔄 Starte Einfügung von Termin mit Patient...\n"
            "✅ Termin mit Patient erfolgreich eingefügt!\n"
            "  👤 Patient: Erika Muster (4711)\n"
            "  📅 Termin: 2025-03-10 um 08:15\n"
            "  🔧 Behandlung: Kontrolle\n"
            "  📁 Terminbuch: 1\n");
}

TEST_F(TerminWriterTest, SaveForANewPatientAddsItsRowUnderTheNextNumber) {
  const auto patients = testing::dbfread_table(table("TMXNEPAT.dbf"));
  const auto before = testing::dbfread_table(table("TERMIN01.dbf"));
  // The log capture is a process-wide singleton, so it is cleared first to hold only this test's
  // lines.
  auto& log = testing::CapturedLog::instance();
  log.clear();
  std::string printed;
  const auto saved = save(new_patient_entry(), &printed);
  ASSERT_TRUE(saved) << saved.error().text();
  // "|0013" is the next number for a new patient in the fixture's TMXNEPAT.dbf.
  EXPECT_EQ(saved->patient_number, "|0013");
  EXPECT_EQ(saved->termin_id, 1000009);

  // The template takes every column name from the table's first row and blanks it, text to "" and
  // the rest to null, so the expected row asserts that each column not named below is written
  // blank.
  json patient = patients["records"][0]["values"];
  for (auto& [name, value] : patient.items()) value = value.is_string() ? json("") : json(nullptr);
  // The named values overwrite the blanks; GEBDATP stays null because new_patient_entry sets no
  // gebdat.
  patient.update({{"PATNR", "|0013"},
                  {"NAME", "Neu"},
                  {"VORNAME", "Nadine"},
                  {"HANDY", "0171"},
                  {"PRAXIS", 1},
                  {"BEHANDLER", 0},
                  {"PP", "J"},
                  {"PP_REGDRFL", "J"},
                  {"PATPORT", "J"},
                  {"QUICKINFO", "G"},
                  {"EOR", eor},
                  {"GEBDATP", nullptr}});
  EXPECT_EQ(testing::dbfread_table(table("TMXNEPAT.dbf")), appended(patients, {patient}));

  const auto book = testing::dbfread_table(table("TERMIN01.dbf"));
  // Exactly one record is appended, and it is the last one, read below.
  ASSERT_EQ(book["records"].size(), before["records"].size() + 1);
  const json& row = book["records"].back()["values"];
  EXPECT_EQ(row["PATIENT"], "|0013");
  EXPECT_EQ(row["VON"], 1410);
  EXPECT_EQ(row["BIS"], 1470);  // past midnight, not cut
  EXPECT_EQ(row["FARBE"], 7);
  EXPECT_EQ(row["ARTBEHA"], "");
  EXPECT_EQ(row["EXTERNID"], "ffffffff-ffff-ffff-ffff-ffffffffff01");
  expect_indexes_fresh();
  expect_all_lockable();

  // Lines are fetched by logger name and matched whole, including the level prefix and the leading
  // spaces.
  const auto lines = log.lines("kestrun::orvane_termin_insert::orvane_appoinment_insert");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO 👤 Schritt 2: Neuen Patienten einfügen (PATNR=|0013)..."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO    4 Operationen werden ausgeführt"),
            lines.end());
  // The printout gives first name, then name, then the new number, and "Unbekannt" for the blank
  // beschreibung.
  EXPECT_NE(printed.find("  👤 Patient: Nadine Neu (|0013)\n"), std::string::npos);
  EXPECT_NE(printed.find("  🔧 Behandlung: Unbekannt\n"), std::string::npos);
}

// Saves that fail write nothing and leave no lock.
TEST_F(TerminWriterTest, FailedSavesWriteNothing) {
  // Each case names the setup that breaks the directory, the expected error prefix and the
  // expected number of retry pauses; all cases here expect none, as none of these failures comes
  // from a lock.
  struct Case {
    std::string name;
    std::function<void()> setup;
    DsRequestTerminSaveListEntry entry;
    std::string error_start;
    std::size_t pauses;
  };
  // The fixture tables have no TERMIN07.dbf, so opening book 7 fails.
  auto other_book = found_patient_entry();
  other_book.termin.tb = 7;
  // The cases run in order on one directory and their setups are never undone: the INR 999999, the
  // broken PATIENT.DBF and the shortened book stay for every later case, which is why each byte
  // snapshot is taken after the setup.
  const std::vector<Case> cases = {
      {"book missing", [] {}, other_book,
       "Termin insert failed: Fehler beim Öffnen der DBF-Datei '", 0},
      {"INR would reach 1000000",
       [&] {
         // Record 4 of book 1 gets INR 999999, so the next INR would be 1000000; with DS4ID formed
         // as 1 000 000 × book plus INR, that id would read as 2000000, in book 2's range.
         testing::writer_tables({"set", table("TERMIN01.dbf").string(), "4", "INR", "999999"});
       },
       found_patient_entry(), "Termin insert failed: Die nächste INR 1000000 in '", 0},
      {"patient table unreadable",
       [&] { std::ofstream(root_.path() / "DS" / "DATEN" / "PATIENT.DBF") << "x"; },
       found_patient_entry(), "Patient insert failed: Fehler beim Suchen des Patienten in '", 0},
      // A read of the locked book that fails ends the scan: no INR is guessed past it.
      {"book cut off",
       [&] { fs::resize_file(table("TERMIN01.dbf"), fs::file_size(table("TERMIN01.dbf")) - 50); },
       new_patient_entry(), "Termin insert failed: Fehler beim Öffnen der DBF-Datei '", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const auto bytes = all_bytes();
    pauses_.clear();
    const auto saved = save(c.entry);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with(c.error_start)) << saved.error().text();
    // Equal maps mean no file was written, created or removed.
    EXPECT_EQ(all_bytes(), bytes);
    EXPECT_EQ(pauses_.size(), c.pauses);
    expect_all_lockable();
  }
  // The same cut-off book fails a change's lookup.
  const auto changed =
      change_termin(daten_, {1000007, 1, std::chrono::year_month_day{}, std::chrono::minutes(600)},
                    environment());
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().text().starts_with("Failed to update termin: Error { record_num: "))
      << changed.error().text();
}

TEST_F(TerminWriterTest, ChangeMovesTheAppointmentAndKeepsItsOldRecordInTerminh) {
  const auto book = testing::dbfread_table(table("TERMIN01.dbf"));
  const auto backup = testing::dbfread_table(table("TERMINH.dbf"));
  const auto proto = testing::dbfread_table(table("PROTO.dbf"));
  const auto bytes = all_bytes();

  // FIRSTDS4ID 1000007 is carried by records 1 and 4: the later one is changed.
  DsRequestMoveInner move{
      1000007, 1,
      std::chrono::year_month_day(std::chrono::year(2025), std::chrono::April, std::chrono::day(1)),
      std::chrono::minutes(9 * 60)};
  const auto changed = change_termin(daten_, move, environment());
  ASSERT_TRUE(changed) << changed.error().text();

  json expected_book = book;
  // Index 3 is the fourth record. BIS 585 keeps the appointment's length: the record ran from 700
  // to 745, 45 minutes, and 540 + 45 = 585.
  json& record = expected_book["records"][3]["values"];
  const json old_record = record;
  record.update({{"DATUM", "20250401"},
                 {"VON", 540},
                 {"BIS", 585},
                 {"DATE", "20250307"},
                 {"TIME", 847},
                 {"SECOND", 9}});
  EXPECT_EQ(testing::dbfread_table(table("TERMIN01.dbf")), expected_book);
  // The expected backup row is the record as it was before the change, less ETIME.
  json copy = old_record;
  copy.erase("ETIME");
  EXPECT_EQ(testing::dbfread_table(table("TERMINH.dbf")), appended(backup, {copy}));
  // PROTO logs the new values with ACTION "C" and RECNO 4, the changed record's number.
  EXPECT_EQ(testing::dbfread_table(table("PROTO.dbf")),
            appended(proto, {proto_row({{"BEHA", 1},
                                        {"ZI", 0},
                                        {"PATIENT", "P4"},
                                        {"DATUM", "20250401"},
                                        {"STATUS", 0},
                                        {"VON", 540},
                                        {"BIS", 585},
                                        {"ANKUNFT", 1},
                                        {"RECNO", 4},
                                        {"DATE", "20250307"},
                                        {"TIME", "14:07"},
                                        {"SECOND", 9},
                                        {"ACTION", "C"},
                                        {"CHANGEFLAG", "YYNNNNNNNNNNNNN"},
                                        {"MITNR", "00001"},
                                        {"STATION", "000000000001"},
                                        {"EOR", eor}})}));
  // The book's other records and its header (but for the date) are the bytes they were.
  const auto after = testing::file_bytes(table("TERMIN01.dbf"));
  const std::string& old = bytes.at("TERMIN01.dbf");
  // A change rewrites its record in place and appends nothing, so the size cannot change.
  ASSERT_EQ(after.size(), old.size());
  const std::size_t header = static_cast<unsigned char>(old[8]) |
                             static_cast<std::size_t>(static_cast<unsigned char>(old[9])) << 8;
  const std::size_t length = static_cast<unsigned char>(old[10]) |
                             static_cast<std::size_t>(static_cast<unsigned char>(old[11])) << 8;
  // Starting at byte 4 skips the version and the three date bytes; header + 3 × length is where
  // record 4, the changed one, starts, so the rest of the header and records 1 to 3 must be
  // unchanged.
  EXPECT_EQ(after.substr(4, header + 3 * length - 4), old.substr(4, header + 3 * length - 4));
  expect_indexes_fresh();
  expect_all_lockable();
}

TEST_F(TerminWriterTest, ChangeOfAnAppointmentWithoutDurationGivesItThirtyMinutes) {
  // Record 2 carries 1000008 and has no duration, so the move gives it 30 minutes: 600 to 630.
  DsRequestMoveInner move{
      1000008, 1,
      std::chrono::year_month_day(std::chrono::year(2025), std::chrono::May, std::chrono::day(5)),
      std::chrono::minutes(10 * 60)};
  ASSERT_TRUE(change_termin(daten_, move, environment()));
  const auto book = testing::dbfread_table(table("TERMIN01.dbf"));
  EXPECT_EQ(book["records"][1]["values"]["VON"], 600);
  EXPECT_EQ(book["records"][1]["values"]["BIS"], 630);
  EXPECT_EQ(book["records"][1]["values"]["ANKUNFT"], nullptr);  // not written by a change
  const auto proto = testing::dbfread_table(table("PROTO.dbf"));
  // PROTO still logs ANKUNFT -2 for it while the book's field stays blank, and RECNO 2 points to
  // the second record.
  EXPECT_EQ(proto["records"].back()["values"]["ANKUNFT"], -2);
  EXPECT_EQ(proto["records"].back()["values"]["RECNO"], 2);
}

TEST_F(TerminWriterTest, CancelMarksTheAppointmentAndTheSyncReadsIt) {
  const auto book = testing::dbfread_table(table("TERMIN01.dbf"));
  const auto proto = testing::dbfread_table(table("PROTO.dbf"));
  // The cancel finds its book from the id alone: 1000007 lies in book 1's millions.
  const auto cancelled = cancel_termin(daten_, DsRequestTerminDeleteEntry{1000007}, environment());
  ASSERT_TRUE(cancelled) << cancelled.error().text();

  json expected_book = book;
  // ANKUNFT -5 marks the cancel; with OFFEN's filter ANKUNFT > -5 the record leaves that tag,
  // which expect_indexes_fresh checks.
  expected_book["records"][3]["values"].update(
      {{"ANKUNFT", -5}, {"ISLATE", "N"}, {"DATE", "20250307"}, {"TIME", 847}, {"SECOND", 9}});
  EXPECT_EQ(testing::dbfread_table(table("TERMIN01.dbf")), expected_book);
  EXPECT_EQ(testing::dbfread_table(table("PROTO.dbf")),
            appended(proto, {proto_row({{"BEHA", 1},
                                        {"ZI", 0},
                                        {"PATIENT", "P4"},
                                        {"DATUM", "20250301"},
                                        {"STATUS", 0},
                                        {"VON", 700},
                                        {"BIS", 745},
                                        {"ANKUNFT", -5},
                                        {"RECNO", 4},
                                        {"DATE", "20250307"},
                                        {"TIME", "14:07"},
                                        {"SECOND", 9},
                                        {"ACTION", "C"},
                                        {"CHANGEFLAG", "YYNNNNNNNNNNNNN"},
                                        {"EOR", eor}})}));
  expect_indexes_fresh();
  expect_all_lockable();

  // The sync's own reading of the book.
  const auto rows = api_model::read_tb_rows(table("TERMIN01.dbf"),
                                            {api_model::Date{20000}, api_model::Date{21000}});
  ASSERT_TRUE(rows) << rows.error();
  const auto row =
      std::find_if(rows->begin(), rows->end(), [](const api_model::Tb& r) { return r.inr == 6; });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(row->ankunft, -5);
  EXPECT_EQ(row->time, 847);
  EXPECT_EQ(row->second, 9);
}

// An id that no live record of its book carries changes nothing and leaves nothing locked.
TEST_F(TerminWriterTest, UnknownIdsAreNotFound) {
  // The book of an id beyond 32 bits.
  fs::copy_file(table("TERMIN01.dbf"), table("TERMIN4295.dbf"));
  // Dating back after the copy puts the copy's time into the snapshot too, so any touch of any
  // file breaks the time comparison.
  date_back();
  const auto bytes = all_bytes();
  const auto times = all_times();
  // An id of 2^32 + 1000099 = 4295967395 lies in the book of its millions, 4295, hence the copy
  // named TERMIN4295.dbf; its error text gives the id's low 32 bits, 1000099.
  const auto date =
      std::chrono::year_month_day(std::chrono::year(2025), std::chrono::May, std::chrono::day(5));
  struct Case {
    std::string name;
    std::function<tl::expected<void, TerminChangeError>()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"change of a deleted record's id",
       [&] {
         // 1000005 is carried only by a record marked deleted, which the lookup passes over.
         return change_termin(daten_, {1000005, 1, date, {}}, environment());
       },
       "Termin with ID 1000005 not found"},
      {"change in another book",
       [&] {
         // Book 0 is TERMIN00.dbf, which has no live record with 1000007 although book 1 does: a
         // change searches the requested book only.
         return change_termin(daten_, {1000007, 0, date, {}}, environment());
       },
       "Termin with ID 1000007 not found"},
      {"cancel, book 0", [&] { return cancel_termin(daten_, {5}, environment()); },
       "Termin with ID 5 not found"},
      {"cancel of an id beyond 32 bits",
       [&] { return cancel_termin(daten_, {(std::int64_t{1} << 32) + 1000099}, environment()); },
       "Termin with ID 1000099 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = c.run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), c.error);
    EXPECT_EQ(all_bytes(), bytes);
    EXPECT_EQ(all_times(), times);
    expect_all_lockable();
  }
}

// A table that another process holds locked: each operation gives up after its 11 attempts.
TEST_F(TerminWriterTest, TableLockedByAnotherProcess) {
  const auto bytes = all_bytes();
  const auto date =
      std::chrono::year_month_day(std::chrono::year(2025), std::chrono::May, std::chrono::day(5));
  struct Case {
    std::string name;
    const char* locked;
    std::function<std::string()> run;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"save, PROTO locked", "PROTO.dbf",
       [&] {
         auto saved = save(found_patient_entry());
         return saved ? std::string() : saved.error().text();
       },
       "Termin insert failed: Lock error: Max retries (10) exceeded for files: "},
      {"change, TERMINH locked", "TERMINH.dbf",
       [&] {
         auto changed = change_termin(daten_, {1000007, 1, date, {}}, environment());
         return changed ? std::string() : changed.error().text();
       },
       "Failed to update termin: Lock error: Max retries (10) exceeded for files: "},
      {"cancel, book locked", "TERMIN01.dbf",
       [&] {
         auto cancelled = cancel_termin(daten_, {1000007}, environment());
         return cancelled ? std::string() : cancelled.error().text();
       },
       "Failed to update termin: Lock error: Max retries (10) exceeded for files: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pauses_.clear();
    {
      // The lock is scoped so it is released before expect_all_lockable, which would otherwise
      // fail on the foreign lock itself.
      const testing::ForeignLock lock(table(c.locked));
      const std::string error = c.run();
      EXPECT_TRUE(error.starts_with(c.error_start)) << error;
      EXPECT_NE(error.find(c.locked), std::string::npos) << error;
    }
    // Eleven attempts with a 250 ms pause between each pair make ten recorded pauses.
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(250)));
    // One snapshot serves all cases, as no case may write.
    EXPECT_EQ(all_bytes(), bytes);
    expect_all_lockable();
  }
}

// What the tables tell without their locks is answered at once, also while another program holds
// the book: an id that no record carries, a book that does not exist, and a new patient's missing
// TMXNEPAT.dbf. Waiting for the locks would take 10 pauses of 250 ms.
TEST_F(TerminWriterTest, AnswersThatNeedNoLockComeAtOnce) {
  const auto date =
      std::chrono::year_month_day(std::chrono::year(2025), std::chrono::May, std::chrono::day(5));
  // Unlike environment(), this sleeper really sleeps, so waiting on a lock would take 2.5 s and
  // show in pauses_.
  WriterEnvironment waiting = environment();
  waiting.sleeper = [this](std::chrono::milliseconds pause) {
    pauses_.push_back(pause);
    std::this_thread::sleep_for(pause);
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<std::string()> run;
    std::string error;
  };
  // The library's I/O error text for a missing file, the same for a book and for TMXNEPAT.dbf.
  const std::string no_file =
      "Error { record_num: 0, kind: An I/O error happened: No such file or directory (os error 2) "
      "}";
  const std::string book7 = platform::path_to_utf8(table("TERMIN07.dbf"));
  auto into_book7 = new_patient_entry();
  into_book7.termin.tb = 7;
  const std::vector<Case> cases = {
      {"change into a book that does not exist", [] {},
       [&] {
         // Id 7000001 lies in book 7, which has no file.
         auto changed = change_termin(daten_, {7000001, 7, date, {}}, waiting);
         return changed ? std::string() : changed.error().text();
       },
       "Failed to update termin: " + no_file},
      {"cancel in a book that does not exist", [] {},
       [&] {
         auto cancelled = cancel_termin(daten_, {7000001}, waiting);
         return cancelled ? std::string() : cancelled.error().text();
       },
       "Failed to update termin: " + no_file},
      // The book is met before the new patient's table, as the save's scans meet them.
      {"save into a book that does not exist, without TMXNEPAT.dbf",
       [&] { fs::remove(table("TMXNEPAT.dbf")); },
       [&] {
         ::testing::internal::CaptureStdout();
         auto saved = *insert_termin_with_patient(daten_, into_book7, waiting);
         ::testing::internal::GetCapturedStdout();
         return saved ? std::string() : saved.error().text();
       },
       "Termin insert failed: Fehler beim Öffnen der DBF-Datei '" + book7 + "': " + no_file},
      {"change of an id no record carries", [] {},
       [&] {
         auto changed = change_termin(daten_, {1000099, 1, date, {}}, waiting);
         return changed ? std::string() : changed.error().text();
       },
       "Termin with ID 1000099 not found"},
      {"cancel of an id no record carries", [] {},
       [&] {
         auto cancelled = cancel_termin(daten_, {1000099}, waiting);
         return cancelled ? std::string() : cancelled.error().text();
       },
       "Termin with ID 1000099 not found"},
      {"new patient without TMXNEPAT.dbf", [&] { fs::remove(table("TMXNEPAT.dbf")); },
       [&] {
         ::testing::internal::CaptureStdout();
         auto saved = *insert_termin_with_patient(daten_, new_patient_entry(), waiting);
         ::testing::internal::GetCapturedStdout();
         return saved ? std::string() : saved.error().text();
       },
       "Patient insert failed: Fehler beim Öffnen von TMXNEPAT.dbf: Error { record_num: 0, kind: "
       "An "
       "I/O error happened: No such file or directory (os error 2) }"},
  };
  // Another process holds the book for every case, so a case that waited for its lock would record
  // pauses.
  const testing::ForeignLock lock(table("TERMIN01.dbf"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const auto bytes = all_bytes();
    pauses_.clear();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.run(), c.error);
    // Only a hung lookup reaches the bound: that no lock pause was taken is what this checks.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(all_bytes(), bytes);
  }
}

// Of the unreadable records after the match, the lookup names the one nearest the end of the book,
// the first that a walk from the end meets.
TEST_F(TerminWriterTest, LookupNamesTheUnreadableRecordNearestTheEnd) {
  // Record 1 carries the id; records 2 and 4 get an INR that is no number.
  {
    // Opened for reading and writing without truncation, so only the bytes written below change.
    std::fstream book(table("TERMIN01.dbf"), std::ios::in | std::ios::out | std::ios::binary);
    unsigned char head[12];
    book.read(reinterpret_cast<char*>(head), sizeof head);
    // Header size and record length are the little-endian values in bytes 8–9 and 10–11.
    const std::size_t header = head[8] | head[9] << 8;
    const std::size_t record = head[10] | head[11] << 8;
    for (const std::size_t recno : {2, 4}) {
      // The +1 skips the deletion flag that opens each record, so the ten bytes overwrite the
      // first field, INR; record 4 starts at header + 3 × record.
      book.seekp(static_cast<std::streamoff>(header + (recno - 1) * record + 1));
      book.write("nonumber!!", 10);
    }
  }
  const auto changed =
      change_termin(daten_, {1000007, 1, std::chrono::year_month_day{}, std::chrono::minutes(600)},
                    environment());
  ASSERT_FALSE(changed);
  // The library counts records from 0 in its texts: 3 is the fourth record.
  EXPECT_TRUE(
      changed.error().text().starts_with("Failed to update termin: Error { record_num: 3, "))
      << changed.error().text();
}

// The same through the request handling: a save and a change become "Fehler" entries, a cancel
// ends the request with the status reply.
TEST_F(TerminWriterTest, LockedTablesInARequest) {
  // The writer uses the fixture's environment, so its lock retries are recorded in pauses_ rather
  // than slept; the context's own sleeper does nothing.
  const TableTerminWriter writer(environment());
  DsRequestMetadataCache cache;
  const WriterContext context{writer, cache,
                              ResultsDirectories{root_.path() / "cache", root_.path() / "tmp"},
                              [](std::chrono::milliseconds) {}};
  // Neither the save, which names no book and so goes to book 1, nor the move into book 1 can get
  // the foreign-locked TERMIN01.dbf.
  const json save = {{"patient", {{"name", "Muster"}, {"vorname", "Erika"}, {"mobil", "1"}}},
                     {"termin",
                      {{"idExtern", "00000000-0000-0000-0000-000000000001"},
                       {"datum", "20250307"},
                       {"von", 545},
                       {"zi", 1},
                       {"kategorie", 2},
                       {"bemerkung", ""}}}};
  const json move = {{"termin", {{"id", 1000007}, {"tb", 1}, {"datum", "20250308"}, {"von", 600}}}};
  // Builds a complete request with the other lists empty, so only the given saves, changes and
  // cancels run.
  const auto request = [](json saves, json changes, json cancels) {
    return json{{"interface", "orvane"},        {"version", "3.0"},
                {"terminSaveList", saves},      {"terminDeleteList", json::array()},
                {"requestList", json::array()}, {"terminChangeList", changes},
                {"terminCancelList", cancels}};
  };
  const std::string data_path = root_.path().string();
  const testing::ForeignLock lock(table("TERMIN01.dbf"));

  ::testing::internal::CaptureStdout();
  const auto reply = handle_ds_request(
      context, data_path, request(json::array({save}), json::array({move}), json::array()),
      Deadline::max());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply);
  // The reply carries headers before a blank line; the JSON body starts two characters after the
  // first "\n\n".
  const auto body = json::parse(reply->substr(reply->find("\n\n") + 2));
  ASSERT_EQ(body["ergebnisListe"].size(), 2u) << body.dump();
  // ergebnisListe keeps request order, the save's entry first and the change's second; each
  // statusText is the operation's own error behind a German prefix.
  for (const auto& [entry, start] : {std::pair{body["ergebnisListe"][0],
                                               "Fehler beim Speichern des Termins: Termin insert "
                                               "failed: Lock error: Max retries (10) exceeded"},
                                     std::pair{body["ergebnisListe"][1],
                                               "Fehler beim Ändern des Termins: Failed to update "
                                               "termin: Lock error: Max retries (10) exceeded"}}) {
    EXPECT_EQ(entry["status"], "Fehler");
    EXPECT_TRUE(entry["statusText"].get<std::string>().starts_with(start)) << entry.dump();
  }

  // A cancel gets no result entry: its failure turns the whole reply's status into "FEHLER" and
  // leaves ergebnisListe empty.
  const auto cancelled = handle_ds_request(
      context, data_path,
      request(json::array(), json::array(), json::array({json{{"id", 1000007}}})), Deadline::max());
  ASSERT_TRUE(cancelled);
  const auto status = json::parse(cancelled->substr(cancelled->find("\n\n") + 2));
  EXPECT_EQ(status["ergebnisListe"], json::array());
  EXPECT_EQ(status["status"]["status"], "FEHLER");
  EXPECT_TRUE(status["status"]["statusText"].get<std::string>().starts_with(
      "Fehler beim Stornieren des Termins: Failed to update termin: Lock error: Max retries (10) "
      "exceeded"))
      << status.dump();
}

}  // namespace
}  // namespace kestrun
