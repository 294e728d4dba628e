// A file created for reading and writing: new, or an existing one cut to nothing, and open to other
// readers, writers and deleters while it is held, on Linux and Windows alike.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/random_access_file.h"
#include "temp_dir.h"

namespace platform {
namespace {

TEST(CreatedRandomAccessFile, IsNewOrCutToNothingAndSharedWithOthers) {
  test_support::TempDir dir("raf_create");
  const auto path = dir.path() / "TERMIN01.cdx.tmp";
  {
    auto created = create_random_access_file(path);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(*created->length(), 0u);
    EXPECT_TRUE(created->is_ordinary_file().value_or(false));
    ASSERT_TRUE(created->write_at(0, "abc"));
    auto other = open_random_access_file(path, FileAccess::read_write);
    ASSERT_TRUE(other) << other.error().text();
    std::string seen(3, '\0');
    EXPECT_EQ(*other->read_at(0, seen), 3u);
    EXPECT_EQ(seen, "abc");
  }
  std::ofstream(path, std::ios::binary) << "0123456789";
  {
    auto again = create_random_access_file(path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again->length(), 0u);
    EXPECT_TRUE(remove_file(path)) << "removed while it is held";
  }
  const auto missing = create_random_access_file(dir.path() / "missing" / "x.tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OsErrorKind::not_found);
}

}  // namespace
}  // namespace platform
