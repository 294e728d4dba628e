// The auto-increment counter of a table that a commit appends to: every header the commit writes
// carries a counter above every value the records written so far hold, and a commit that fails at
// any one of its writes leaves on disk the header of its last complete insert, whose counter is
// still above every value it counts. Each write to the table file is seen as the system call it
// is: in a forked child, a system-call filter traps every pwrite to the table, and the trap's
// handler records it and makes it (or fails it with EIO).
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sstream>

#include "cdx_index/transaction.h"
#include "platform/coding.h"
#include "temp_dir.h"
#include "transaction_fixture.h"

namespace cdx_index {
namespace {

using testing::file_bytes;
using testing::sample_record;
using testing::sample_table;
using testing::SampleTable;
using testing::write_file;

#if defined(__x86_64__)

// A pwrite made by the trap's handler itself carries this as its (unused) fifth argument, so that
// the filter lets it through.
constexpr std::uint32_t kPassMark = 0x5EC0FFEE;

// One write to the table: where, and its first bytes (a header, or a record's deletion flag and
// ID).
struct Write {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  char head[32] = {};
};

// Filled by the handler, in the child only.
Write g_writes[256];
std::size_t g_write_count = 0;
std::size_t g_fail_at = SIZE_MAX;

void on_trapped_write(int, siginfo_t*, void* context) {
  greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto fd = static_cast<int>(r[REG_RDI]);
  const auto* bytes = reinterpret_cast<const char*>(r[REG_RSI]);
  const auto length = static_cast<std::size_t>(r[REG_RDX]);
  const auto offset = static_cast<std::uint64_t>(r[REG_R10]);
  const std::size_t index = g_write_count;
  if (index < std::size(g_writes)) {
    Write& w = g_writes[index];
    w.offset = offset;
    w.length = length;
    std::memcpy(w.head, bytes, std::min(length, sizeof w.head));
    ++g_write_count;
  }
  if (index == g_fail_at) {
    r[REG_RAX] = -EIO;
    return;
  }
  const int saved = errno;
  const long done = ::syscall(SYS_pwrite64, fd, bytes, length, offset, kPassMark);
  r[REG_RAX] = done < 0 ? -errno : done;
  errno = saved;
}

// From now on every pwrite of this process to `fd` goes through on_trapped_write.
bool trap_writes_to(int fd) {
  struct sigaction action {};
  action.sa_sigaction = on_trapped_write;
  action.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return false;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(fd), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPassMark, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog fprog = {static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

constexpr double kCounter = 41.0;
constexpr std::uint32_t kOldRecords = 2;

struct Header {
  std::uint32_t count = 0;
  double counter = 0;
};
Header header_of(std::string_view bytes) {
  return Header{platform::load_le32(bytes.data() + 4),
                std::bit_cast<double>(platform::load_le64(bytes.data() + 20))};
}

// What a commit of `inserts` inserts did, write by write, with the write `fail_at` failing.
struct CommitWrites {
  std::string outcome;
  std::vector<Write> writes;
};

CommitWrites commit_inserts(const std::filesystem::path& termin, int inserts, std::size_t fail_at) {
  CommitWrites run;
  const std::string out = testing::in_child_process([&]() -> std::string {
    TransactionOptions options;
    options.tables.push_back(table_spec_from_path(termin));
    auto t = begin_transaction(options);
    if (!t) return "begin: " + t.error().text();
    for (int i = 0; i < inserts; ++i) {
      const dbf::DbfRecord record{
          {"NAME", dbf::FieldValue{dbf::FieldValue::Character{"Neu" + std::to_string(i)}}}};
      if (!insert_record(*t, "TERMIN01", record)) return "insert";
    }
    g_fail_at = fail_at;
    if (!trap_writes_to(testing::open_descriptor(termin))) return "no seccomp filter";
    const auto committed = commit(std::move(*t));
    std::string log(committed ? "ok" : committed.error().text());
    log.push_back('\n');
    log.append(reinterpret_cast<const char*>(g_writes), g_write_count * sizeof(Write));
    return log;
  });
  const std::size_t end = out.find('\n');
  run.outcome = out.substr(0, end);
  if (end == std::string::npos) return run;
  const std::string_view log = std::string_view(out).substr(end + 1);
  for (std::size_t at = 0; at + sizeof(Write) <= log.size(); at += sizeof(Write)) {
    Write w;
    std::memcpy(&w, log.data() + at, sizeof w);
    run.writes.push_back(w);
  }
  return run;
}

bool is_header(const Write& w) {
  return w.offset == 0 && w.length == 32;
}

// The ID a record write gives its record.
std::int32_t id_of(const Write& w) {
  return static_cast<std::int32_t>(platform::load_le32(w.head + SampleTable::id_at));
}

TEST(CommitCounter, EveryHeaderWrittenCarriesTheCounterOfItsMoment) {
  test_support::TempDir dir("commit-counter");
  const auto termin = dir.path() / "TERMIN01.DBF";
  const std::string old =
      sample_table(kCounter, {sample_record(39, "Alt", "1.50", "20240101", 'T'),
                              sample_record(40, "Zwei", "2.00", "20240202", 'F')});
  for (const int inserts : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(inserts) + " inserts");
    write_file(termin, old);
    const CommitWrites whole = commit_inserts(termin, inserts, SIZE_MAX);
    ASSERT_EQ(whole.outcome, "ok");
    ASSERT_GE(whole.writes.size(), static_cast<std::size_t>(inserts) + 1);
    // Every header that reaches the file carries a counter above every value written before it.
    std::int32_t highest = 40;
    for (const Write& w : whole.writes) {
      if (is_header(w)) {
        EXPECT_GE(header_of(std::string_view(w.head, 32)).counter, highest + 1.0);
      } else {
        highest = std::max(highest, id_of(w));
      }
    }
    EXPECT_EQ(highest, 40 + inserts);
    const Header end = header_of(file_bytes(termin));
    EXPECT_EQ(end.count, kOldRecords + inserts);
    EXPECT_EQ(end.counter, kCounter + inserts);

    // A failure at each write: the header on disk is the last one written before it, and it is
    // the header of a complete insert, its count and counter of the same moment.
    for (std::size_t k = 0; k < whole.writes.size(); ++k) {
      SCOPED_TRACE("write " + std::to_string(k) + " fails");
      write_file(termin, old);
      const CommitWrites failed = commit_inserts(termin, inserts, k);
      ASSERT_NE(failed.outcome, "ok");
      ASSERT_EQ(failed.writes.size(), k + 1);
      std::string expected = old.substr(0, 32);
      for (std::size_t i = 0; i < k; ++i) {
        if (is_header(failed.writes[i])) expected.assign(failed.writes[i].head, 32);
      }
      const std::string bytes = file_bytes(termin);
      EXPECT_EQ(bytes.substr(0, 32), expected);
      const Header on_disk = header_of(bytes);
      EXPECT_EQ(on_disk.counter, kCounter + (on_disk.count - kOldRecords));
      for (std::uint32_t r = 0; r < on_disk.count; ++r) {
        const std::size_t at = SampleTable::header_length + r * SampleTable::record_length;
        EXPECT_LT(
            static_cast<std::int32_t>(platform::load_le32(bytes.data() + at + SampleTable::id_at)),
            on_disk.counter);
      }
    }
  }
}

#else

TEST(CommitCounter, EveryHeaderWrittenCarriesTheCounterOfItsMoment) {
  GTEST_SKIP() << "the write trap reads x86-64 registers";
}

#endif

}  // namespace
}  // namespace cdx_index
