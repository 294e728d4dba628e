// The booking step's deadline and the elements of the pass: an element that has begun runs to its
// end and the step waits for it; none begins after the deadline; and a process that ends right
// after the step never leaves a committed appointment without its result row.
#include "booking/pass_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane_termin_insert/dsrequest_results.h"
#include "orvane_termin_insert/writer_fixture.h"
#include "read/log_capture.h"
#include "sync/sync_dbf_files.h"
#include "test_support.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string waiting_for_42 =
    "WARN waiting for the booking of ds request 42 in progress to end before the upload";

TEST(PassDeadline, NoElementBeginsOnceTheDeadlineHasComeOrThePassWasStopped) {
  struct Case {
    std::string name;
    Deadline at;
    bool stop;
    bool begins;
  };
  const std::vector<Case> cases = {
      {"before the deadline", Clock::now() + 1h, false, true},
      {"deadline come", Clock::now(), false, false},
      {"stopped before the deadline", Clock::now() + 1h, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PassDeadline deadline(c.at);
    int waits = 0;
    if (c.stop) deadline.stop([&](std::optional<std::int64_t>) { ++waits; });
    EXPECT_EQ(deadline.passed(), !c.begins);
    PassElement element(deadline.for_request(7));
    EXPECT_EQ(element.begin(), c.begins);
    EXPECT_EQ(element.begin(), c.begins);  // asking again changes nothing
    EXPECT_EQ(waits, 0);
  }
}

// The step at its limit: the timeout record, one Warn record naming the element in progress (the
// request it belongs to, or the pass's own repair of an interrupted commit), and it returns only
// once that element has ended; the pass begins nothing after it.
TEST(SyncBookings, WaitsForTheElementInProgressAndNoOtherBegins) {
  struct Case {
    std::optional<std::int64_t> request_id;
    std::string waiting;
  };
  const std::vector<Case> cases = {
      {42, waiting_for_42},
      {std::nullopt,
       "WARN waiting for the repair of an interrupted commit in progress to end before the upload"},
  };
  auto& log = testing::CapturedLog::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waiting);
    log.clear();
    constexpr auto limit = 300ms;
    constexpr auto overrun = 700ms;  // how long the element runs on past the deadline
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto next_began = std::make_shared<std::promise<bool>>();
    const BookingPass pass = [=](const RunConfig&, bool, bool, const PassDeadline& deadline) {
      {
        PassElement element(c.request_id ? deadline.for_request(*c.request_id) : deadline);
        EXPECT_TRUE(element.begin());
        std::this_thread::sleep_until(deadline.at() + overrun);
        ended->store(true);
      }
      PassElement next(deadline.for_request(43));
      next_began->set_value(next.begin());
      return BookingPassEnd::DeadlinePassed;
    };
    const auto start = Clock::now();
    sync_bookings(RunConfig{}, false, true, pass, limit);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(ended->load());
    EXPECT_GE(took, limit + overrun);
    EXPECT_LT(took, 20s);  // only a step that waits for nothing in particular would reach it
    auto began = next_began->get_future();
    ASSERT_EQ(began.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(began.get());
    EXPECT_EQ(log.lines(dsrequest_log_target),
              (std::vector<std::string>{"ERROR " + std::string(booking_timeout_text), c.waiting}));
  }
}

// A save whose book another program holds past the step's deadline, and whose results database is
// held past the commit: the process ends by itself right after the step, as a run's process does
// after its upload. The save has committed and its result row is there, because the step waited
// for both.
TEST(BookingStep, AProcessEndingRightAfterItLeavesNoCommitWithoutItsRow) {
  testing::TempDir root("pass_kill");
  testing::writer_tables({"create", root.path().string()});
  const fs::path cache = root.path() / "cache";
  const fs::path book = root.path() / "TMX" / "DATEN" / "TERMIN01.dbf";
  const auto records_before = testing::dbfread_table(book)["records"].size();
  const auto database =
      results_database_path(root.path().string(), ResultsDirectories{cache, cache});
  ASSERT_TRUE(init_results_database(database));

  // The step's limit, and when the process ends: before the save could have committed its row
  // had the step not waited for it.
  constexpr auto limit = 2s;
  constexpr auto exit_at = 4s;
  std::optional<testing::ForeignLock> book_held(std::in_place, book);
  auto child = std::async(std::launch::async, [&] {
    return test::run_program({BOOKING_PASS_CHILD, root.path().string(), cache.string(),
                              std::to_string(limit / 1ms), std::to_string(exit_at / 1ms)});
  });
  // Once the save has begun (its lock attempts), the database is held too; the book is let go
  // after the deadline, the database after the commit.
  for (const auto give_up = Clock::now() + 60s; !fs::exists(cache / "began");) {
    ASSERT_LT(Clock::now(), give_up) << "the save never began";
    std::this_thread::sleep_for(10ms);
  }
  {
    const testing::DatabaseHold database_held(database.file);
    std::this_thread::sleep_for(limit + 1s);
    book_held.reset();
    std::this_thread::sleep_for(1500ms);
  }
  const auto outcome = child.get();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;

  const auto records = testing::dbfread_table(book)["records"];
  ASSERT_EQ(records.size(), records_before + 1) << outcome.out;
  const auto inr = records.back()["values"]["INR"].get<std::int64_t>();
  EXPECT_EQ(testing::sqlite_lines(
                database.file, "SELECT operation_type, status, termin_id FROM dsrequest_results"),
            std::vector<std::string>{"saveTermin|OK|" + std::to_string(1'000'000 + inr)});
  EXPECT_NE(
      outcome.out.find("ERROR " + std::string(booking_timeout_text) + "\n" + waiting_for_42 + "\n"),
      std::string::npos)
      << outcome.out;
}

}  // namespace
}  // namespace kestrun
