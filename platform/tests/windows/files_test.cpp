// The file layer on Windows: UTF-8 paths above it, UTF-16 below, and the file times.
#include "platform/files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/random_access_file.h"
#include "temp_dir.h"

namespace platform {
namespace {

// Views the text's bytes without copying, so the span is good only while the text's storage lives;
// the callers pass string literals.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A name with umlauts, an en dash and a check mark must come back byte for byte through
// path_from_utf8, path_to_utf8 and the directory listing, which also has to report the entry as a
// regular file.
TEST(WindowsFiles, NonAsciiNamesGoThroughUtf8BothWays) {
  test_support::TempDir dir("files");
  const std::string name = "Praxis Müller – Zahnärzte ✓.dat";
  const auto path = dir.path() / path_from_utf8(name);
  ASSERT_TRUE(write_private_file(path, bytes_of("Inhalt")));
  auto read = read_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "Inhalt");
  EXPECT_EQ(path_to_utf8(path.filename()), name);
  auto listing = list_directory(dir.path());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].name, name);
  ASSERT_TRUE(listing->entries[0].status);
  EXPECT_EQ(listing->entries[0].status->kind, FileKind::regular);
}

// The first time has 123 in its milliseconds, so a cut to whole seconds would show. The second is
// one day and one millisecond before 1970 (86,400,000 ms is a day), a negative count that must
// come back unchanged.
TEST(WindowsFiles, ModificationTimeRoundTripsToTheMillisecond) {
  test_support::TempDir dir("files");
  const auto path = dir.path() / "T.DBF";
  ASSERT_TRUE(write_private_file(path, bytes_of("x")));
  // Before 1970 too: file times count from 1601.
  for (const std::int64_t ms : {std::int64_t{1'700'000'000'123}, std::int64_t{-86'400'001}}) {
    const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    ASSERT_TRUE(set_modification_time(path, time));
    auto status = file_status(path);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->last_write_unix_ms, ms);
    EXPECT_EQ(status->kind, FileKind::regular);
    EXPECT_EQ(status->size, 1u);
  }
}

TEST(WindowsFiles, MissingPathsAreNotFound) {
  test_support::TempDir dir("files");
  // Both a missing name and a name below a missing directory must map to not_found, for the
  // directory test and the random-access open alike.
  for (const auto& path : {dir.path() / "missing", dir.path() / "missing" / "below"}) {
    const auto directory = platform::is_directory(path);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind, OsErrorKind::not_found) << directory.error().text();
    const auto opened = open_random_access_file(path, FileAccess::read_only);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, OsErrorKind::not_found);
  }
  // The temporary directory itself exists, so the same call answers true rather than an error.
  EXPECT_EQ(*platform::is_directory(dir.path()), true);
}

TEST(WindowsFiles, NewPrivateFileRefusesWhatExistsAndAppendsPieces) {
  test_support::TempDir dir("files");
  const auto path = dir.path() / "package.msi";
  {
    auto file = NewPrivateFile::create(path);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(file->write(bytes_of("first ")));
    ASSERT_TRUE(file->write(bytes_of("second")));
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(read_file(path).value(), "first second");
  // Creating over an existing file or over an existing directory must fail with already_exists and
  // leave the file's content as it was.
  for (const auto& taken : {path, dir.path()}) {
    auto again = NewPrivateFile::create(taken);
    ASSERT_FALSE(again) << path_to_utf8(taken);
    EXPECT_EQ(again.error().kind, OsErrorKind::already_exists) << again.error().text();
  }
  EXPECT_EQ(read_file(path).value(), "first second");
}

TEST(WindowsFiles, PrivateUniqueDirectoriesAreNewEachTime) {
  test_support::TempDir dir("files");
  auto first = create_private_unique_directory(dir.path(), "lumarel-");
  auto second = create_private_unique_directory(dir.path(), "lumarel-");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(*first, *second);
  for (const auto& made : {*first, *second}) {
    EXPECT_EQ(made.parent_path(), dir.path());
    const std::string name = path_to_utf8(made.filename());
    // The prefix has 8 characters, so each name is 14 long: the prefix and 6 more.
    EXPECT_EQ(name.size(), std::string_view("lumarel-").size() + 6) << name;
    EXPECT_TRUE(name.starts_with("lumarel-")) << name;
    EXPECT_TRUE(platform::is_directory(made).value_or(false)) << name;
  }
}

// A file written whole may be opened by others meanwhile for reading, writing and deleting: the
// write shares all three with a handle that holds them.
TEST(WindowsFiles, FilesWrittenWholeShareReadWriteAndDelete) {
  test_support::TempDir dir("files");
  const auto path = dir.path() / "0123.data.cache";
  ASSERT_TRUE(write_private_file(path, bytes_of("old")));
  // A second handle holding read, write and delete access, while sharing all three, stays open
  // across the whole write.
  HANDLE other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << last_os_error().text();
  const auto written = write_private_file(path, bytes_of("new content"));
  // The handle is closed only after write_private_file returns, so the write ran with it open. The
  // result is asserted afterwards, so a failing write still closes the handle.
  CloseHandle(other);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(read_file(path).value(), "new content");
}

FILETIME last_access(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  return data.ftLastAccessTime;
}

// The last-access touch opens the file for writing: a read-only file is left as it is. (Wine run
// as root opens a read-only file for writing all the same; there only the touch itself shows.)
TEST(WindowsFiles, TouchSetsTheAccessTimeOfWritableFilesOnly) {
  test_support::TempDir dir("files");
  const auto path = dir.path() / "0123.metadata.cache";
  ASSERT_TRUE(write_private_file(path, bytes_of("x")));
  const FILETIME long_ago{0x2D0A'0000u, 0x01D0'0000u};  // 2014
  {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Sets access and write times to the same old value, so both the moved access time and the
    // unchanged write time can be checked against it.
    EXPECT_TRUE(SetFileTime(file, nullptr, &long_ago, &long_ago));
    CloseHandle(file);
  }
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The probe decides whether the refusal can be checked. Where a writer gets through, only the
  // later touch on the writable file is tested.
  const bool read_only_refuses_writers = writer == INVALID_HANDLE_VALUE;
  if (!read_only_refuses_writers) CloseHandle(writer);
  const auto refused = touch_access_time(path);
  FILETIME accessed = last_access(path);
  if (read_only_refuses_writers) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ERROR_ACCESS_DENIED) << refused.error().text();
    EXPECT_EQ(CompareFileTime(&long_ago, &accessed), 0);
  }

  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
  const auto touched = touch_access_time(path);
  ASSERT_TRUE(touched) << touched.error().text();
  accessed = last_access(path);
  // -1 means the old time is earlier, so the touch moved the access time forward, while the write
  // time below must stay at the old value.
  EXPECT_EQ(CompareFileTime(&long_ago, &accessed), -1);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(CompareFileTime(&long_ago, &data.ftLastWriteTime), 0);
}

// A path holding an unpaired surrogate reads as text with U+FFFD in its place.
TEST(WindowsFiles, UnpairedSurrogatesReadAsReplacementCharacters) {
  // The expected text is split into two string literals because a hex escape takes every following
  // hex digit. Written as one literal, the b of "b.exe" would become part of the escape.
  const std::filesystem::path path(std::wstring(L"C:\\Praxis\\a") + wchar_t(0xD800) + L"b.exe");
  EXPECT_EQ(path_to_utf8(path),
            "C:\\Praxis\\a\xEF\xBF\xBD"
            "b.exe");
}

// A device opens by its name like a file, and is no ordinary file.
TEST(WindowsFiles, ADeviceIsNoOrdinaryFile) {
  // NUL is passed as a bare wide name, not a path below a directory. Opening it succeeds, and
  // is_ordinary_file must answer false rather than an error.
  auto device = create_random_access_file(L"NUL");
  ASSERT_TRUE(device) << device.error().text();
  const auto ordinary = device->is_ordinary_file();
  ASSERT_TRUE(ordinary) << ordinary.error().text();
  EXPECT_FALSE(*ordinary);
}

}  // namespace
}  // namespace platform
