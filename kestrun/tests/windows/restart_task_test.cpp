// The restart task's registration on a thread that entered a single-threaded apartment first: COM
// refuses the multithreaded apartment there, and the registration ends before it reaches the Task
// Scheduler's service.
#include <gtest/gtest.h>
#include <objbase.h>

#include <thread>

#include "service/task_schedule_install.h"

namespace kestrun {
namespace {

TEST(RestartTask, RegistrationFromASingleThreadedApartmentEndsWithTheComError) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    auto installed = install_restart_task();
    CoUninitialize();
    ASSERT_FALSE(installed);
    const auto* com = std::get_if<TaskCom>(&installed.error());
    ASSERT_NE(com, nullptr);
    EXPECT_EQ(com->error.hresult, platform::hresult_changed_mode);
    const std::string text = task_error_text(installed.error());
    EXPECT_TRUE(text.starts_with("Failed with error '")) << text;
    EXPECT_TRUE(text.ends_with("(0x80010106)'") || text == "Failed with error '0x80010106'")
        << text;
  }).join();
}

}  // namespace
}  // namespace kestrun
