#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"

#include "os_error_texts.h"
#include "temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A data directory copied from Windows with mixed case, as ZI-Zir names never match exactly. Each
// file holds its own name. Windows finds a name whatever its case, so the path stays as spelled
// there; Linux must be given the name as it is on disk.
class ResolvePath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    for (const char* file : {"tmx/Daten/Termin01.dbf", "DS/daten/PATIENT.DBF"}) {
      fs::create_directories((root_ / file).parent_path());
      std::ofstream(root_ / file) << file;
    }
  }
  void TearDown() override { fs::current_path(fs::temp_directory_path()); }

  struct Case {
    std::string text;
    std::string spelled;  // relative to root_: the text made whole (Windows)
    std::string on_disk;  // relative to root_: each component as it is on disk, if it is (Linux)
    bool exists = true;   // then the file holds on_disk
  };
  void expect(const Case& c) {
    const fs::path resolved = resolve_path(c.text);
#ifdef _WIN32
    EXPECT_EQ(resolved, root_ / c.spelled) << c.text;
#else
    EXPECT_EQ(resolved, root_ / c.on_disk) << c.text;
#endif
    if (c.exists) {
      const auto read = read_file(resolved);
      EXPECT_EQ(read ? std::string(read->view()) : "unreadable", c.on_disk) << c.text;
    }
  }

  test_support::TempDir temp_{"orvane-paths"};
  fs::path root_;
};

TEST_F(ResolvePath, MatchesEachComponentIgnoringCase) {
  const std::string r = root_.string();
  // The drive (Windows) or the root directory (Linux) of the temporary folder, and the rest.
  const std::string top = root_.root_path().string();
  const std::string below_top = root_.relative_path().string();
  const std::vector<Case> cases = {
      {r + R"(\TMX\DATEN\TERMIN01.DBF)", "TMX/DATEN/TERMIN01.DBF", "tmx/Daten/Termin01.dbf"},
      {r + R"(\TMX\DATEN\..\..\DS\daten\PATIENT.DBF)", "DS/daten/PATIENT.DBF",
       "DS/daten/PATIENT.DBF"},
      {r + R"(\DS\DATEN\patient.dbf)", "DS/DATEN/patient.dbf", "DS/daten/PATIENT.DBF"},
      {r + R"(\.\TMX\\DATEN\.\termin01.DBF\)", "TMX/DATEN/termin01.DBF", "tmx/Daten/Termin01.dbf"},
      {r + R"(\NOPE\..\tmx/daten/TERMIN01.dbf)", "tmx/daten/TERMIN01.dbf",
       "tmx/Daten/Termin01.dbf"},  // ".." is lexical
      // Absent: as given from the first component that is missing on.
      {r + R"(\TMX\DATEN\TERMIN02.DBF)", "TMX/DATEN/TERMIN02.DBF", "tmx/Daten/TERMIN02.DBF", false},
      {r + R"(\NOPE\DATEN\TERMIN01.DBF)", "NOPE/DATEN/TERMIN01.DBF", "NOPE/DATEN/TERMIN01.DBF",
       false},
      // ".." stays at the root.
      {top + R"(..\..\..\..\..\..\..\..\..\)" + below_top + R"(\TMX\DATEN\TERMIN01.DBF)",
       "TMX/DATEN/TERMIN01.DBF", "tmx/Daten/Termin01.dbf"},
  };
  for (const Case& c : cases) expect(c);
  EXPECT_EQ(resolve_path(R"(\..\.)"), fs::current_path().root_path());

  const auto missing = read_file(resolve_path(r + R"(\TMX\DATEN\TERMIN02.DBF)"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), test_support::missing_file_text());
}

TEST_F(ResolvePath, RelativeTextStartsAtTheCurrentDirectory) {
  fs::current_path(root_ / "tmx");
  expect({R"(DATEN\TERMIN01.DBF)", "tmx/DATEN/TERMIN01.DBF", "tmx/Daten/Termin01.dbf"});
  expect({R"(..\ds\DATEN\patient.dbf)", "ds/DATEN/patient.dbf", "DS/daten/PATIENT.DBF"});
}

}  // namespace
}  // namespace platform
