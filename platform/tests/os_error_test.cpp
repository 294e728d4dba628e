/*
 * Checks that os_error turns codes from the filesystem, generic and system categories into an
 * OsError with the same number, the expected kind and a non-empty UTF-8 message, whose text
 * appends "(os error N)". On Linux the full texts of two generic codes are pinned as well.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/utf8.h"

#include "temp_dir.h"

namespace platform {
namespace {

// An error of the standard library shows the system's text for its number, as UTF-8 that survives
// the way to the system and back (UTF-16 on Windows), whichever category it came in.
TEST(OsError, StandardLibraryErrorsCarryTheSystemsTextAsUtf8) {
  const test_support::TempDir temp("os-error");
  // The error_code overload stores the failure here instead of throwing, so the first case uses a
  // code exactly as the filesystem library produces it.
  std::error_code missing;
  (void)std::filesystem::file_size(temp.path() / "missing", missing);
  ASSERT_TRUE(missing);
  struct Case {
    const char* what;
    std::error_code error;
    OsErrorKind kind;
  };
  const Case cases[] = {
      {"std::filesystem on a missing file", missing, OsErrorKind::not_found},
      {"generic category", std::make_error_code(std::errc::no_such_file_or_directory),
       OsErrorKind::not_found},
      {"generic category", std::make_error_code(std::errc::permission_denied),
       OsErrorKind::permission_denied},
      {"system category", std::error_code(2, std::system_category()), OsErrorKind::not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.error.value()));
    const OsError error = os_error(c.error);
    EXPECT_EQ(error.code, c.error.value());
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_FALSE(error.message.empty());
    EXPECT_TRUE(is_valid_utf8(error.message)) << error.message;
    // The message must come back unchanged after conversion to a path and back, the route text
    // takes to the system and back.
    EXPECT_EQ(path_to_utf8(path_from_utf8(error.message)), error.message);
    EXPECT_EQ(error.text(), error.message + " (os error " + std::to_string(c.error.value()) + ")");
    // Only a system-category value is the number the integer overload takes, so only then must
    // both messages agree.
    if (c.error.category() == std::system_category()) {
      EXPECT_EQ(error.message, os_error(c.error.value()).message);
    }
  }
#ifndef _WIN32
  EXPECT_EQ(os_error(cases[1].error).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(cases[2].error).text(), "Permission denied (os error 13)");
#endif
}

}  // namespace
}  // namespace platform
