/*
 * Tests ConsoleLogger through a ConsoleOutput whose writers, clock and thread id are lambdas, so
 * every expected line is a fixed string. Error goes to the err writer and the other levels to out.
 * Debug adds the thread id and target, and Trace adds the file and line. Further tests cover the
 * level filter, whole lines under four threads, and the global facade: set_logger accepts only the
 * first logger, and records above the max level are not formatted.
 */
#include "platform/console_logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

struct Captured {
  std::string out, err;
};

// The writers capture c by reference, so the Captured must outlive every use of the returned
// output.
ConsoleOutput capture(Captured& c) {
  ConsoleOutput o;
  o.write_out = [&c](std::string_view t) { c.out.append(t); };
  o.write_err = [&c](std::string_view t) { c.err.append(t); };
  // 2026-12-14 07:05:09 UTC
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797231909)); };
  // A fixed id, shown as (7) in Debug and Trace lines.
  o.thread_id = [] { return std::uint64_t{7}; };
  return o;
}

TEST(ConsoleLogger, GoldenLinesForEveryLevel) {
  struct Case {
    Level level;
    int line;
    std::string out, err;
  };
  // A line of 0 is printed as <unknown> instead of a number.
  const std::vector<Case> cases = {
      {Level::Error, 12, "", "07:05:09 \x1b[31m[ERROR] \x1b[0mboom\n"},
      {Level::Warn, 12, "07:05:09 \x1b[33m[WARN] \x1b[0mboom\n", ""},
      {Level::Info, 12, "07:05:09 \x1b[34m[INFO] \x1b[0mboom\n", ""},
      {Level::Debug, 12, "07:05:09 \x1b[36m[DEBUG] \x1b[0m(7) kestrun::sync_dbf_files: boom\n", ""},
      {Level::Trace, 12,
       "07:05:09 \x1b[37m[TRACE] \x1b[0m(7) kestrun::sync_dbf_files: [src/a.cpp:12] boom\n", ""},
      {Level::Trace, 0,
       "07:05:09 \x1b[37m[TRACE] \x1b[0m(7) kestrun::sync_dbf_files: [src/a.cpp:<unknown>] boom\n",
       ""},
  };
  for (const auto& c : cases) {
    Captured got;
    // Level::Trace lets every case through the filter.
    ConsoleLogger logger(Level::Trace, capture(got));
    logger.log(Record{c.level, "kestrun::sync_dbf_files", "boom", "src/a.cpp", c.line});
    EXPECT_EQ(got.out, c.out) << level_name(c.level);
    EXPECT_EQ(got.err, c.err) << level_name(c.level);
  }
}

// A stream coloured out of band (a console that shows escape sequences as text): the colour is
// switched around the tag alone, and the text carries no escape sequence.
TEST(ConsoleLogger, ColoursOutOfBandAroundTheTagOnly) {
  std::string out, err;
  Captured unused;
  ConsoleOutput o = capture(unused);  // the clock and thread id of the other tests
  // The appended | marks each separate write: the time, the tag and the rest of the line arrive in
  // three writes, with colour calls between them.
  o.write_out = [&out](std::string_view t) { out.append(t).append("|"); };
  o.write_err = [&err](std::string_view t) { err.append(t).append("|"); };
  // The expected output shows the reset after the tag arriving as Level::Off.
  o.colour_out = [&out](Level level) { out.append("<").append(level_name(level)).append(">"); };
  o.colour_err = [&err](Level level) { err.append("<").append(level_name(level)).append(">"); };
  ConsoleLogger logger(Level::Debug, o);
  logger.log(Record{Level::Info, "t", "shown", nullptr, 0});
  logger.log(Record{Level::Debug, "kestrun::read", "more", nullptr, 0});
  logger.log(Record{Level::Error, "t", "boom", nullptr, 0});
  EXPECT_EQ(out,
            "07:05:09 |<INFO>[INFO] |<OFF>shown\n|"
            "07:05:09 |<DEBUG>[DEBUG] |<OFF>(7) kestrun::read: more\n|");
  EXPECT_EQ(err, "07:05:09 |<ERROR>[ERROR] |<OFF>boom\n|");
}

TEST(ConsoleLogger, FilterDropsMoreVerboseRecordsAndOffDropsAll) {
  Captured got;
  ConsoleLogger info(Level::Info, capture(got));
  info.log(Record{Level::Debug, "t", "hidden", nullptr, 0});
  info.log(Record{Level::Info, "t", "shown", nullptr, 0});
  // Under Info the Debug record is dropped, and only the Info line appears.
  EXPECT_EQ(got.out, "07:05:09 \x1b[34m[INFO] \x1b[0mshown\n");

  Captured none;
  ConsoleLogger off(Level::Off, capture(none));
  // Off drops even Error records.
  off.log(Record{Level::Error, "t", "x", nullptr, 0});
  EXPECT_EQ(none.out + none.err, "");
}

TEST(ConsoleLogger, MultiLineMessageIsWrittenUnchanged) {
  Captured got;
  ConsoleLogger logger(Level::Info, capture(got));
  logger.log(Record{Level::Warn, "t", "a\nb", nullptr, 0});
  // The second line of the message gets no prefix of its own.
  EXPECT_EQ(got.out, "07:05:09 \x1b[33m[WARN] \x1b[0ma\nb\n");
}

TEST(ConsoleLogger, ConcurrentRecordsAreWholeLines) {
  std::string out;
  ConsoleOutput o;
  o.write_out = [&out](std::string_view t) { out.append(t); };
  // Both writers append to one string with no lock, so the test relies on the logger not running
  // two writes at once.
  o.write_err = o.write_out;
  ConsoleLogger logger(Level::Info, o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      const std::string msg(50, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) logger.log(Record{Level::Info, "t", msg, nullptr, 0});
    });
  }
  for (auto& th : threads) th.join();
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string_view line(out.data() + start, nl - start);
    // The last 50 characters are the message; an interleaved line would mix letters.
    const auto body = line.substr(line.size() - 50);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string_view::npos) << line;
  }
  // 4 threads times 200 records.
  EXPECT_EQ(lines, 800u);
}

TEST(ConsoleLogger, ThreadIdsAreDistinctPerThread) {
  const auto mine = current_thread_id();
  std::uint64_t other = 0;
  // The thread is joined before the comparison, so other is set by then.
  std::thread([&other] { other = current_thread_id(); }).join();
  EXPECT_NE(mine, other);
  // Repeated calls on one thread give the same id.
  EXPECT_EQ(mine, current_thread_id());
}

// A Logger that only counts the records it receives into a caller-owned int.
class Counting final : public Logger {
 public:
  explicit Counting(int* n) : n_(n) {}
  void log(const Record&) override { ++*n_; }

 private:
  int* n_;
};

TEST(Facade, SecondLoggerIsRefusedAndFirstStays) {
  // The installed logger outlives this test: its counter must too.
  static int first = 0, second = 0;
  ASSERT_TRUE(set_logger(std::make_unique<Counting>(&first)));
  auto again = set_logger(std::make_unique<Counting>(&second));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "attempted to set a logger after the logging system was already initialized");
  // With the max level at Info, OL_DEBUG is dropped, so only one record reaches first.
  set_max_level(Level::Info);
  OL_INFO("t", "x {}", 1);
  OL_DEBUG("t", "not formatted {}", 2);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(Facade, RecordAboveMaxLevelIsNotFormatted) {
  set_max_level(Level::Warn);
  int formatted = 0;
  // Counts evaluations, showing that the arguments are evaluated only when the record passes the
  // max level.
  auto costly = [&formatted] {
    ++formatted;
    return 1;
  };
  OL_INFO("t", "{}", costly());
  EXPECT_EQ(formatted, 0);
  OL_WARN("t", "{}", costly());
  EXPECT_EQ(formatted, 1);
}

}  // namespace
}  // namespace platform::log
