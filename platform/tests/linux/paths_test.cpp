// Names that differ only in case, which one Windows directory cannot hold side by side but a copy
// of the data on a Linux file system may.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"

#include "temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(ResolvePathOnLinux, ExactNameFirstElseTheSmallestThatFits) {
  const test_support::TempDir temp("orvane-paths");
  const fs::path& root = temp.path();
  for (const char* file :
       {"DS/daten/PATIENT.DBF", "DS/daten/Patient.dbf", "DS/daten/patient.dbf"}) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << file;
  }
  const std::string r = root.string();
  struct Case {
    std::string text;
    std::string expected;  // relative to root
  };
  const std::vector<Case> cases = {
      {r + R"(\DS\DATEN\patient.dbf)", "DS/daten/patient.dbf"},
      {r + R"(\DS\DATEN\Patient.DBF)", "DS/daten/PATIENT.DBF"},
      {r + R"(\ds\daten\PATIENT.dbf)", "DS/daten/PATIENT.DBF"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_path(c.text), root / c.expected) << c.text;
}

}  // namespace
}  // namespace platform
