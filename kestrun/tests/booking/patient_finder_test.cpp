// The patient finder and the request enrichment on the small practice folder that
// fixtures/patient_finder/make_fixture.py writes with python3-dbf (the rows and their purposes are
// listed there).
#include "booking/patient_finder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "read/log_capture.h"
#include "test_support.h"

namespace kestrun {
namespace {

using std::chrono::year;
using std::chrono::year_month_day;
namespace fs = std::filesystem;

// Same text as the sync step's dsrequest target. The enrichment writes its records here, and the
// finder writes under patient_finder_log_target.
constexpr std::string_view dsrequest_target = "kestrun::dsrequest";

// The fixture is read in place under the source tree; only the unreadable-table enrichment test
// copies a file out, to a temporary folder.
fs::path fixture_data_path() {
  return fs::path(test::source_dir()) / "kestrun/tests/fixtures/patient_finder/data";
}

// A std::chrono calendar date; ymd(2001, 3, 4) is 4 March 2001.
year_month_day ymd(int y, unsigned m, unsigned d) {
  return year(y) / std::chrono::month(m) / std::chrono::day(d);
}

// Every record of both targets that is more visible than Debug.
std::vector<std::string> records_above_debug() {
  // The capture is one process-wide instance, so each test clears it before the call it checks.
  auto& log = testing::CapturedLog::instance();
  std::vector<std::string> out;
  for (const auto target : {patient_finder_log_target, dsrequest_target}) {
    for (auto& line : log.lines(target)) {
      // Each record starts with its level in capitals and a space, so "DEBUG " marks the only
      // records allowed to hold personal texts.
      if (!line.starts_with("DEBUG ")) out.push_back(std::move(line));
    }
  }
  return out;
}

// Names, birth dates and phone numbers that the fixture and the requests below use.
const std::vector<std::string> personal_texts = {
    "J\u00fcrgen", "M\u00fcller", "Noah",     "Sch\u00e4fer", "Lukas", "Weber", "Nina",
    "Neu",         "1985",        "19851312", "2010",         "0171",  "12345"};

// A plain substring search, so a birth year or phone fragment buried inside a longer message above
// Debug fails the test too.
void expect_nothing_personal_above_debug() {
  for (const auto& line : records_above_debug()) {
    for (const auto& text : personal_texts) {
      EXPECT_EQ(line.find(text), std::string::npos) << "'" << text << "' in: " << line;
    }
  }
}

// The finder counts the rows with the birth date, then scores their names; lower is better. Score
// 20 still matches and 21 does not, and a later row with a better score replaces an earlier match.
TEST(FindPatient, BirthDateThenBestNameBelowTheThreshold) {
  struct Case {
    const char* what;
    const char* table;  // relative to the data path, spelt as the enrichment asks for it
    year_month_day birth_date;
    const char* query;
    std::optional<std::string> patnr;
    std::vector<std::string> records;
  };
  // Both paths start in TMX/DATEN; the patient table is reached from there by two ".." steps,
  // which stay unresolved.
  const char* patient = "TMX/DATEN/../../DS/daten/PATIENT.DBF";
  const char* temp = "TMX/DATEN/TMXNEPAT.dbf";
  const std::vector<Case> cases = {
      {"score 20 is a match",
       patient,
       ymd(2001, 3, 4),
       "Noah Sch\u00e4fer",
       "500",
       {"INFO patients with matching birthdate: 1", "INFO best match found: 500"}},
      {"score 21 is none",
       patient,
       ymd(1979, 11, 23),
       "Lukas Weber",
       std::nullopt,
       {"INFO patients with matching birthdate: 1", "INFO no match found"}},
      {"of equal scores the first in byte order, phones aside",
       patient,
       ymd(1985, 4, 12),
       "J\u00fcrgen M\u00fcller",
       "10",
       {"INFO patients with matching birthdate: 2", "INFO best match found: 10"}},
      {"a better later row replaces a match",
       patient,
       ymd(1950, 1, 2),
       "Hans M\u00fcller",
       "201",
       {"INFO patients with matching birthdate: 2", "INFO best match found: 201"}},
      {"the second birth-date column is not read",
       patient,
       ymd(1960, 6, 1),
       "Erika Musterfrau",
       std::nullopt,
       {"INFO patients with matching birthdate: 0", "INFO no match found"}},
      {"a deleted record is not read",
       patient,
       ymd(1970, 7, 7),
       "Olga Geloescht",
       std::nullopt,
       {"INFO patients with matching birthdate: 0", "INFO no match found"}},
      {"same name, another birth date",
       patient,
       ymd(1950, 1, 4),
       "Hans M\u00fcller",
       std::nullopt,
       {"INFO patients with matching birthdate: 0", "INFO no match found"}},
      {"the new patients' table",
       temp,
       ymd(2010, 10, 10),
       "Nina Neu",
       "N1",
       {"INFO patients with matching birthdate: 1", "INFO best match found: N1"}},
  };
  // Cleared per case so that each case's record list holds only its own call.
  auto& log = testing::CapturedLog::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    // Finding nobody is still success with nullopt; an error means only that the table could not
    // be read.
    const auto found = find_patient(fixture_data_path() / c.table, c.birth_date, c.query);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.patnr);
    // Compared as an exact list, so any added INFO or WARN record under the finder's target breaks
    // every case.
    EXPECT_EQ(log.lines(patient_finder_log_target), c.records);
    expect_nothing_personal_above_debug();
  }
}

TEST(FindPatient, TheThresholdRowsScoreWhatTheirCasesSay) {
  // Keeps the two threshold rows of the fixture honest should the name matcher change.
  EXPECT_EQ(patient_name_score("Noah Sch\u00e4fer", "Noa Maria Sch\u00e4fer"), 20);
  // 20 sits on the match side and 21 on the other, so a matcher change that moves either query
  // across the threshold shows here first.
  EXPECT_EQ(patient_name_score("Lukas Weber", "Lukes Waber"), 21);
}

TEST(FindPatient, AnUnreadableTableIsTheOnlyFailureWhicheverTableItIs) {
  auto& log = testing::CapturedLog::instance();
  log.clear();
  // The missing table is the new patients' one, yet the text says patient.dbf: the finder uses
  // that one message whichever table failed.
  const auto found = find_patient(fs::path(::testing::TempDir()) / "nowhere" / "TMXNEPAT.dbf",
                                  ymd(2010, 10, 10), "Nina Neu");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("failed to read patient.dbf: ")) << found.error();
  // The finder writes no record before it fails.
  EXPECT_TRUE(log.lines(patient_finder_log_target).empty());
}

// A save-list entry is searched only when its patient is an object with string gebdat, name and
// vorname. A found patient is cut down to id and mobil: mobil is kept as the request had it
// (number or null), or an empty string when absent. Anything else stays as it was.
TEST(EnrichForPatientSearch, ReplacesFoundPatientsAndLeavesTheRest) {
  struct Case {
    const char* what;
    const char* request;
    const char* expected;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"no save list",
       R"({"terminDeleteList":[{"id":1}]})",
       R"({"terminDeleteList":[{"id":1}]})",
       {}},
      {"a save list that is no array",
       R"({"terminSaveList":{"patient":{"gebdat":"19850412","name":"Müller","vorname":"Jürgen"}}})",
       R"({"terminSaveList":{"patient":{"gebdat":"19850412","name":"Müller","vorname":"Jürgen"}}})",
       {}},
      {"found in PATIENT.DBF: number kept as number, the rest dropped, an old id replaced",
       R"({"terminSaveList":[{"patient":{"id":"77","gebdat":"19850412","name":"Müller",
          "vorname":"Jürgen","mobil":12345,"email":"j@example.org"},"termin":{"zi":1}}]})",
       R"({"terminSaveList":[{"patient":{"id":"10","mobil":12345},"termin":{"zi":1}}]})",
       {}},
      {"found only in TMXNEPAT.dbf, without mobil",
       R"({"terminSaveList":[{"patient":{"gebdat":"20101010","name":"Neu","vorname":"Nina"}}]})",
       R"({"terminSaveList":[{"patient":{"id":"N1","mobil":""}}]})",
       {}},
      {"not found: the whole patient stays",
       R"({"terminSaveList":[{"patient":{"id":"77","gebdat":"19850413","name":"Müller",
          "vorname":"Jürgen","mobil":"0171"}}]})",
       R"({"terminSaveList":[{"patient":{"id":"77","gebdat":"19850413","name":"Müller",
          "vorname":"Jürgen","mobil":"0171"}}]})",
       {}},
      {"a thirteenth month",
       R"({"terminSaveList":[{"patient":{"gebdat":"19851312","name":"Müller","vorname":"Jürgen"}}]})",
       R"({"terminSaveList":[{"patient":{"gebdat":"19851312","name":"Müller","vorname":"Jürgen"}}]})",
       {"WARN enrich_payload_with_patient_search: ungültiges Geburtsdatum"}},
      {"missing or mistyped members, entries that are no objects",
       R"({"terminSaveList":[{"patient":{"gebdat":"19850412","name":"Müller"}},
          {"patient":{"gebdat":19850412,"name":"Müller","vorname":"Jürgen"}},
          {"patient":"Jürgen Müller"},7,{"termin":{}}]})",
       R"({"terminSaveList":[{"patient":{"gebdat":"19850412","name":"Müller"}},
          {"patient":{"gebdat":19850412,"name":"Müller","vorname":"Jürgen"}},
          {"patient":"Jürgen Müller"},7,{"termin":{}}]})",
       {}},
      {"the same patient twice, each replaced; empty names search too",
       R"({"terminSaveList":[
          {"patient":{"gebdat":"19850412","name":"Müller","vorname":"Jürgen","mobil":null}},
          {"patient":{"gebdat":"19850412","name":"Müller","vorname":"Jürgen"}},
          {"patient":{"gebdat":"19850412","name":"","vorname":""}}]})",
       R"({"terminSaveList":[{"patient":{"id":"10","mobil":null}},
          {"patient":{"id":"10","mobil":""}},
          {"patient":{"gebdat":"19850412","name":"","vorname":""}}]})",
       {}},
  };
  // Only the data path is set; the enrichment derives both table paths from it.
  RunConfig config;
  config.zi_zir_data_path = fixture_data_path().string();
  auto& log = testing::CapturedLog::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    const auto request = parse_json(c.request);
    const auto expected = parse_json(c.expected);
    ASSERT_TRUE(request && expected);
    // Both sides go through to_json, so the line breaks inside the case literals do not count.
    EXPECT_EQ(to_json(enrich_for_patient_search(*request, config)), to_json(*expected));
    std::vector<std::string> warnings;
    // The warnings are the dsrequest records above Debug; the impossible date yields one WARN that
    // leaves the date out.
    for (auto& line : log.lines(dsrequest_target)) {
      if (!line.starts_with("DEBUG ")) warnings.push_back(std::move(line));
    }
    EXPECT_EQ(warnings, c.warnings);
    expect_nothing_personal_above_debug();
  }
}

TEST(EnrichForPatientSearch, AnUnreadablePatientTableStillSearchesTheNewPatients) {
  // A data folder with TMXNEPAT.DBF only.
  const fs::path data = fs::path(::testing::TempDir()) / ("enrich_" + std::to_string(::getpid()));
  fs::create_directories(data / "TMX/DATEN");
  // overwrite_existing lets the copy succeed over a file of the same name left in that folder.
  fs::copy_file(fixture_data_path() / "TMX/DATEN/TMXNEPAT.DBF", data / "TMX/DATEN/TMXNEPAT.DBF",
                fs::copy_options::overwrite_existing);
  RunConfig config;
  config.zi_zir_data_path = data.string();
  auto& log = testing::CapturedLog::instance();
  log.clear();

  const auto request = parse_json(
      R"({"terminSaveList":[{"patient":{"gebdat":"19850412","name":"Müller","vorname":"Jürgen"}}]})");
  ASSERT_TRUE(request);
  // PATIENT.DBF is missing, yet the search goes on in the new patients' table and finds N2 there.
  EXPECT_EQ(to_json(enrich_for_patient_search(*request, config)),
            R"({"terminSaveList":[{"patient":{"id":"N2","mobil":""}}]})");

  const auto records = log.lines(dsrequest_target);
  // The warning shows the path with its ".." steps joined by the platform's separator, then the
  // finder's error, so only its start is compared.
  const std::string warning =
      "WARN enrich_payload_with_patient_search: Fehler bei Suche in '" +
      (data / "TMX" / "DATEN" / ".." / ".." / "DS" / "daten" / "PATIENT.DBF").string() +
      "': failed to read patient.dbf: ";
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records[0].starts_with(warning)) << records[0];
  expect_nothing_personal_above_debug();
  fs::remove_all(data);
}

// An impossible date, a found patient and one not found each leave a DEBUG record holding the
// personal texts, while the final check keeps them out of every higher level.
TEST(EnrichForPatientSearch, NamesAndBirthDatesReachTheDebugRecordsOnly) {
  RunConfig config;
  config.zi_zir_data_path = fixture_data_path().string();
  auto& log = testing::CapturedLog::instance();
  log.clear();
  const auto request = parse_json(R"({"terminSaveList":[
      {"patient":{"gebdat":"19851312","name":"Müller","vorname":"Jürgen"}},
      {"patient":{"gebdat":"19850412","name":"Müller","vorname":"Jürgen"}},
      {"patient":{"gebdat":"19850412","name":"Neu","vorname":"Nina"}}]})");
  ASSERT_TRUE(request);
  (void)enrich_for_patient_search(*request, config);
  const std::vector<std::string> debug = {
      "DEBUG enrich_payload_with_patient_search: ungültiges Geburtsdatum '19851312'",
      "DEBUG enrich_payload_with_patient_search: Patient 'Jürgen Müller' gefunden -> PATNR=10",
      "DEBUG enrich_payload_with_patient_search: Kein Patient gefunden für 'Nina Neu'",
  };
  const auto lines = log.lines(dsrequest_target);
  for (const auto& line : debug) {
    // Searched for anywhere in the list, since other DEBUG records may lie between them.
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  ASSERT_FALSE(lines.empty());
  // The last record is the payload handed on to dsrequest.exe; only its prefix is compared,
  // because the rest holds the enriched entries.
  EXPECT_TRUE(lines.back().starts_with(
      "DEBUG enrich_payload_with_patient_search: sending enriched payload to dsrequest.exe: "
      R"({"terminSaveList":[{"patient":{"gebdat":"19851312")"))
      << lines.back();
  expect_nothing_personal_above_debug();
}

}  // namespace
}  // namespace kestrun
