// The updater clean-up thread's body, run on the test's thread with pauses that only count.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "read/log_capture.h"
#include "temp_dir.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;

// Twelve 5-second pauses make up the minute; abort_after 5 stops within it and 12 stops after the
// last pause, and both expect no deletion, so the flag is checked after every pause, the last
// included.
TEST(UpdaterCleanup, DeletesTheOldUpdaterAfterAMinuteUnlessItIsTheUpdaterOrAborted) {
  struct Case {
    std::string name;
    std::string exe_name;  // the running executable's file name
    int abort_after;       // pauses before the abort flag is set; -1: never
    bool updater_exists;
    bool deleted;
    bool read_only = false;  // the copy of a read-only executable
  };
  const std::vector<Case> cases = {
      {"the connector deletes it", "orvane-lumarel", -1, true, true},
      {"the updater never deletes itself", "updater.exe", -1, true, false},
      {"a stop within the minute", "orvane-lumarel", 5, true, false},
      {"a stop after the last pause", "orvane-lumarel", 12, true, false},
      {"nothing to delete", "orvane-lumarel", -1, false, false},
      {"a read-only copy is deleted too", "orvane-lumarel", -1, true, true, true},
  };
  auto& log = testing::CapturedLog::instance();
  for (const auto& c : cases) {
    test_support::TempDir dir{"updater-cleanup"};
    const fs::path updater = dir.path() / "updater.exe";
    if (c.updater_exists) std::ofstream(updater) << "copy";
    // Owner and group may only read, yet the case still expects the file to be deleted.
    if (c.read_only) fs::permissions(updater, fs::perms::owner_read | fs::perms::group_read);
    const std::string exe = (dir.path() / c.exe_name).string();
    std::vector<std::chrono::seconds> pauses;
    // The abort flag is global: it is cleared before and after each case so no case carries it
    // into the next.
    updater_cleanup_abort = false;
    log.clear();

    cleanup_old_updater(
        [&](std::chrono::seconds pause) {
          pauses.push_back(pause);
          // Sets the flag from inside the pause that completes abort_after pauses, as a stop
          // arriving during that wait would.
          if (static_cast<int>(pauses.size()) == c.abort_after) updater_cleanup_abort = true;
        },
        [&] { return platform::Result<std::filesystem::path>(exe); });
    updater_cleanup_abort = false;

    // A run never aborted makes all 12 pauses; an aborted one makes exactly as many as it took to
    // set the flag.
    const auto expected_pauses = c.abort_after < 0 ? 12 : c.abort_after;
    EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(expected_pauses, std::chrono::seconds(5)))
        << c.name;
    EXPECT_EQ(fs::exists(updater), c.updater_exists && !c.deleted) << c.name;
    const auto records = log.lines("kestrun");
    // Only a deletion logs, as one INFO record naming the file.
    if (c.deleted) {
      EXPECT_EQ(records,
                std::vector<std::string>{"INFO Successfully cleaned up old updater file: " +
                                         updater.string()})
          << c.name;
    } else {
      EXPECT_TRUE(records.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrun
