// Injected failures at every step of a cache file write: the open, the permission change, the
// data write (failing outright, or cut short after each possible byte count by a file-size limit)
// and the close. Each write runs in a child process whose system-call filter or resource limit
// makes that one step fail. The write must report the failure, and the next read must either
// reject the file cleanly (as a foreign file, or as missing) or read back a value that was written
// whole, the new or, when the failed write never touched the file, the old one.
#include <sys/resource.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_model/rows.h"
#include "child_process.h"
#include "read/cache/store.h"
#include "read/rows_codec.h"
#include "temp_dir.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using api_model::protocol::CachedMetadata;
using Rows = std::vector<api_model::TbNum>;

SelfHash test_key() {
  SelfHash key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x31 * i + 7);
  return key;
}

enum class Step { Open, Chmod, Write, Close, SizeLimit };

struct Fault {
  Step step;
  std::uint64_t size_limit = 0;  // for SizeLimit: the bytes the file may reach
};

std::string describe(const Fault& fault) {
  static constexpr const char* names[] = {"open", "chmod", "write", "close", "size limit"};
  std::string text = names[static_cast<int>(fault.step)];
  if (fault.step == Step::SizeLimit) text += " " + std::to_string(fault.size_limit);
  return text;
}

// Commits `write` in a child process with `fault` injected; the commit's error text, or "ok".
std::string commit_with_fault(const CacheWrite& write, const Fault& fault) {
  return test_support::in_child_process([&]() -> std::string {
    bool armed = true;
    switch (fault.step) {
      case Step::Open:
        armed = test_support::fail_system_call(__NR_openat, std::nullopt);
        break;
      case Step::Chmod:
        armed = test_support::fail_system_call(__NR_fchmod, std::nullopt);
        break;
      case Step::Write:
        armed = test_support::fail_system_call(__NR_write, test_support::next_descriptor());
        break;
      case Step::Close:
        armed = test_support::fail_system_call(__NR_close, test_support::next_descriptor());
        break;
      case Step::SizeLimit: {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{fault.size_limit, fault.size_limit};
        armed = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        break;
      }
    }
    if (!armed) return "fault not injected";
    const auto committed = commit_cache_write(write);
    return committed ? "ok" : committed.error();
  });
}

std::string failure_text(const fs::path& path, const Fault& fault) {
  const std::string os = fault.step == Step::SizeLimit ? "File too large (os error 27)"
                                                       : "Input/output error (os error 5)";
  return "failed to write cache to \"" + path.string() + "\": " + os;
}

// The faults a write of `size` bytes can meet: each step failing, and the data cut short at every
// cipher-block boundary, one byte either side of it and one byte before the end.
std::vector<Fault> faults_of(std::size_t size) {
  std::vector<Fault> faults = {{Step::Open}, {Step::Chmod}, {Step::Write}, {Step::Close}};
  std::set<std::uint64_t> cuts = {0, 1, size - 1};
  for (std::uint64_t boundary = kCacheBlockSize; boundary < size; boundary += kCacheBlockSize) {
    cuts.insert({boundary - 1, boundary, boundary + 1});
  }
  for (const std::uint64_t cut : cuts) {
    if (cut < size) faults.push_back({Step::SizeLimit, cut});
  }
  return faults;
}

// Writes `fresh` over no file and over a file holding `old`, once per fault, and checks the
// report and what a read then finds.
template <CacheCodec C>
void check_every_fault(const typename C::Value& old, const typename C::Value& fresh) {
  test_support::TempDir dir("cache-write-fault");
  const FixedCacheSite site(dir.path(), test_key());
  const fs::path table = "TMX\\DATEN\\TBNUM.DBF";
  auto write = prepare_cache_write<C>(site, table, "TbNum", fresh);
  ASSERT_TRUE(write) << write.error();
  for (const bool had_old : {false, true}) {
    for (const Fault& fault : faults_of(write->bytes.size())) {
      SCOPED_TRACE(describe(fault) + (had_old ? ", over an old file" : ", no old file"));
      std::error_code ignored;
      fs::remove(write->path, ignored);
      if (had_old) {
        ASSERT_TRUE(write_cache<C>(site, table, "TbNum", old));
      }

      EXPECT_EQ(commit_with_fault(*write, fault), failure_text(write->path, fault));

      const auto read = read_cache<C>(site, table, "TbNum");
      switch (fault.step) {
        case Step::Open:  // nothing was touched
          if (had_old) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, old);
          } else {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().starts_with("failed to read")) << read.error();
          }
          break;
        case Step::Close:  // every byte reached the file before the close failed
          ASSERT_TRUE(read) << read.error();
          EXPECT_EQ(*read, fresh);
          break;
        default:  // emptied or cut short
          ASSERT_FALSE(read);
          EXPECT_EQ(read.error(), kForeignCacheFileText);
          break;
      }
    }
  }
}

TEST(CacheWriteFaults, MetadataFileAtEveryStep) {
  const CachedMetadata old{
      1'700'000'000, 1'690'000'000, std::vector<std::uint8_t>(16, 0x11), {0x01}};
  const CachedMetadata fresh{
      1'700'000'600, 1'690'000'300, std::vector<std::uint8_t>(16, 0x22), {0x02, 0x03}};
  check_every_fault<MetadataCacheCodec>(old, fresh);
}

TEST(CacheWriteFaults, DataFileAtEveryStep) {
  Rows old, fresh;
  for (std::uint32_t tb = 1; tb <= 20; ++tb) {
    old.push_back({tb, tb});
    fresh.push_back({tb, 100 + tb});
  }
  check_every_fault<RowsCacheCodec<api_model::TbNum>>(old, fresh);
}

}  // namespace
}  // namespace kestrun
