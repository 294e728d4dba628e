// The scheduler object's start-up on a thread of its own: COM in the multithreaded apartment, kept
// on the thread afterwards, refused on a thread already in a single-threaded apartment. Nothing
// here connects to the Task Scheduler's service.
#include "platform/task_service.h"

#include <gtest/gtest.h>
#include <objbase.h>

#include <thread>
#include <vector>

#include "wine.h"

namespace platform {
namespace {

// Runs `body` on a new thread and waits for it.
template <class Body>
void on_new_thread(Body body) {
  std::thread(body).join();
}

TEST(TaskServiceStartup, AThreadInASingleThreadedApartmentIsRefused) {
  on_new_thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    std::vector<TaskStartupStep> steps;
    auto service = create_task_service([&](TaskStartupStep step) { steps.push_back(step); });
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().hresult, hresult_changed_mode);
    EXPECT_TRUE(steps.empty()) << "nothing after the failed CoInitializeEx";
    CoUninitialize();
  });
}

TEST(TaskServiceStartup, ComStaysOnTheThreadAfterTheObjectIsGone) {
  on_new_thread([] {
    {
      auto first = create_task_service();
      ASSERT_TRUE(first) << first.error().message;
    }
    // Still set up in the multithreaded apartment: a further initialisation only counts up.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();  // ours only
    // A second start-up on the same thread finds the process's COM security already set (Wine's
    // CoInitializeSecurity is a stub that always succeeds, so there it is set again).
    std::vector<TaskStartupStep> steps;
    auto second = create_task_service([&](TaskStartupStep step) { steps.push_back(step); });
    ASSERT_TRUE(second) << second.error().message;
    std::vector<TaskStartupStep> expected = {TaskStartupStep::com_initialized,
                                             TaskStartupStep::security_already_set,
                                             TaskStartupStep::object_created};
    if (test_support::running_under_wine()) expected.erase(expected.begin() + 1);
    EXPECT_EQ(steps, expected);
  });
}

}  // namespace
}  // namespace platform
