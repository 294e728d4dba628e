// Small indexes whose tag directory names one tag header again and again (thousands of times in
// one page of 512 or 8192 bytes, or only twice), or two tags by one name, over a table of 5000
// records: a commit into the table, and the repair of an interrupted one, end in an error before
// anything is written; in a child process whose data segment may grow by no more than 64 MiB. A
// rebuild of such a directory would build one tag per name, gigabytes here.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <new>
#include <string>

#include "cdx_index/page_image.h"
#include "cdx_index/transaction.h"
#include "index_oracle.h"
#include "platform/coding.h"
#include "temp_dir.h"
#include "transaction_fixture.h"
#include "tree_build.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_ADDRESS_SANITIZER 1
#endif
#endif

namespace cdx_index {
namespace {

using testing::file_bytes;
using testing::write_file;

constexpr std::uint32_t kRecords = 5000;
constexpr rlim_t kHeadroom = rlim_t{64} << 20;

// The index of the table with the one tag NAME, in pages of `block_size` bytes (page numbers in
// units of 512), whose directory is replaced by a tree naming the tag's header (page 2) `names`
// times.
std::string hostile_index(const testing::TableRecords& table, std::size_t names,
                          std::uint32_t block_size) {
  std::string bytes = testing::fresh_index(table, {testing::make_tag("NAME", "NAME", 10)},
                                           CdxConfig{block_size, 512, 0, false});
  const std::vector<IndexEntry> directory(names, IndexEntry{directory_key("NAME"), {}, 2});
  const std::uint32_t stride = block_size / 512;
  auto next = static_cast<std::uint32_t>(bytes.size() / 512);
  const auto plan = plan_tree(
      directory, TreeShape{10, 2, block_size, branch_capacity(10, block_size)}, [&next, stride] {
        const std::uint32_t page = next;
        next += stride;
        return page;
      });
  EXPECT_TRUE(plan);
  if (!plan) return bytes;
  bytes.resize(std::size_t{next} * 512, '\0');
  for (const PlannedPage& p : plan->pages) {
    bytes.replace(std::size_t{p.page} * 512, block_size, p.image);
  }
  platform::store_le32(bytes.data(), plan->root);
  return bytes;
}

// The data segment this process uses now, in bytes.
rlim_t data_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// `body` in a child whose data segment may grow by kHeadroom at most; its text, or how it ended.
std::string with_memory_cap(const std::function<std::string()>& body) {
  return testing::in_child_process([&]() -> std::string {
    const rlim_t cap = data_in_use() + kHeadroom;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) return "no limit";
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return "out of memory";
    }
  });
}

TEST(HostileDirectory, RebuildStaysWithinItsMemory) {
#if defined(ORVANE_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit a data segment limit";
#endif
  test_support::TempDir dir("hostile-directory");
  const auto termin = dir.path() / "TERMIN01.DBF";
  const auto cdx = dir.path() / "TERMIN01.cdx";
  const auto mark = dir.path() / "TERMIN01.cdx.tmp";
  std::vector<std::string> rows;
  for (std::uint32_t i = 1; i <= kRecords; ++i) {
    rows.push_back(testing::sample_record(static_cast<std::int32_t>(i),
                                          "N" + std::to_string(i % 97), "1.00", "20240101", 'T'));
  }
  write_file(termin, testing::sample_table(kRecords + 1.0, rows));
  const std::string dbf_start = file_bytes(termin);
  const auto records = testing::table_records(termin);
  const auto commit_one = [&]() -> std::string {
    TransactionOptions options;
    options.tables.push_back(table_spec_from_path(termin));
    auto t = begin_transaction(options);
    if (!t) return "begin: " + t.error().text();
    if (!insert_record(*t, "TERMIN01",
                       {{"NAME", dbf::FieldValue{dbf::FieldValue::Character{"Neu"}}}})) {
      return "insert";
    }
    const auto committed = commit(std::move(*t));
    return committed ? "ok" : committed.error().text();
  };
  const std::string refused = "I/O error: Reindex failed for " + cdx.string() + ": ";
  const std::string named_again =
      "the tag directory names the tag header at offset 1024 more than once";
  const struct {
    const char* name;
    std::string index;
    std::string error;
  } cases[] = {
      {"3000 names in pages of 512 bytes", hostile_index(records, 3000, 512),
       "3000 tags do not fit one directory page"},
      {"2600 names in one page of 8192 bytes", hostile_index(records, 2600, 8192), named_again},
      {"one header named twice", hostile_index(records, 2, 512), named_again},
      {"two tags by one name",
       testing::fresh_index(records, {testing::make_tag("NAME", "NAME", 10),
                                      testing::make_tag("NAME", "upper(NAME)", 10)}),
       "the tag directory names two tags 'NAME'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.index.size(), 96u * 1024);  // small next to what a rebuild would make of it
    write_file(cdx, c.index);
    // Refused before the table or the index is written.
    EXPECT_EQ(with_memory_cap(commit_one), refused + c.error);
    EXPECT_EQ(file_bytes(termin), dbf_start);
    EXPECT_EQ(file_bytes(cdx), c.index);
    EXPECT_FALSE(std::filesystem::exists(mark));

    // The repair of an interrupted commit refuses it the same way and keeps the mark.
    write_file(mark, "");
    EXPECT_EQ(with_memory_cap([&]() -> std::string {
                const auto repaired = repair_interrupted_commit(termin);
                return repaired ? "repaired" : repaired.error().text();
              }),
              refused + c.error);
    EXPECT_EQ(file_bytes(cdx), c.index);
    EXPECT_TRUE(std::filesystem::exists(mark));
    std::filesystem::remove(mark);
  }
}

}  // namespace
}  // namespace cdx_index
