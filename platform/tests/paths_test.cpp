#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"

#include "temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A data directory copied from Windows with mixed case, as ZI-Zir names never match exactly.
class ResolvePath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    for (const char* file : {"tmx/Daten/Termin01.dbf", "DS/daten/PATIENT.DBF",
                             "DS/daten/Patient.dbf", "DS/daten/patient.dbf"}) {
      fs::create_directories((root_ / file).parent_path());
      std::ofstream(root_ / file) << file;
    }
  }
  void TearDown() override { fs::current_path(fs::temp_directory_path()); }
  test_support::TempDir temp_{"orvane-paths"};
  fs::path root_;
};

TEST_F(ResolvePath, MatchesEachComponentIgnoringCase) {
  const std::string r = root_.string();
  struct Case {
    std::string text;
    std::string expected;  // relative to root_
  };
  const std::vector<Case> cases = {
      {r + R"(\TMX\DATEN\TERMIN01.DBF)", "tmx/Daten/Termin01.dbf"},
      {r + R"(\TMX\DATEN\..\..\DS\daten\PATIENT.DBF)", "DS/daten/PATIENT.DBF"},
      {r + R"(\DS\DATEN\patient.dbf)", "DS/daten/patient.dbf"},  // exact name wins
      {r + R"(\DS\DATEN\Patient.DBF)", "DS/daten/PATIENT.DBF"},  // several fit: smallest
      {r + R"(\.\TMX\\DATEN\.\termin01.DBF\)", "tmx/Daten/Termin01.dbf"},
      {r + R"(\NOPE\..\tmx/daten/TERMIN01.dbf)", "tmx/Daten/Termin01.dbf"},  // ".." is lexical
      {r + R"(\TMX\DATEN\TERMIN02.DBF)", "tmx/Daten/TERMIN02.DBF"},          // absent: as given
      {r + R"(\NOPE\DATEN\TERMIN01.DBF)", "NOPE/DATEN/TERMIN01.DBF"},
      {R"(\..\..\..\..\..\..\..\..\..)" + r + R"(\TMX\DATEN\TERMIN01.DBF)",
       "tmx/Daten/Termin01.dbf"},  // ".." stays at the root
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_path(c.text), root_ / c.expected) << c.text;
  }
  EXPECT_EQ(resolve_path(R"(\..\.)"), fs::path("/"));

  const auto missing = read_file(resolve_path(r + R"(\TMX\DATEN\TERMIN02.DBF)"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(ResolvePath, RelativeTextStartsAtTheCurrentDirectory) {
  fs::current_path(root_ / "tmx");
  EXPECT_EQ(resolve_path(R"(DATEN\TERMIN01.DBF)"), root_ / "tmx/Daten/Termin01.dbf");
  EXPECT_EQ(resolve_path(R"(..\ds\DATEN\patient.dbf)"), root_ / "DS/daten/patient.dbf");
}

}  // namespace
}  // namespace platform
