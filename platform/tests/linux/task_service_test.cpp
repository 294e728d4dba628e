#include "platform/task_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.h"

namespace platform {
namespace {

TEST(StandInTaskService, RegistersReplacesAndDeletesTasks) {
  test_support::TempDir root("orvane-tasks");
  auto service = task_service_at(root.path());
  // Before connect the folder request fails with this fixed HRESULT.
  EXPECT_EQ(service->root_folder().error().hresult, static_cast<std::int32_t>(0x80041314u))
      << "a folder before connecting";
  ASSERT_TRUE(service->connect());
  auto folder = service->root_folder();
  ASSERT_TRUE(folder);
  auto& tasks = **folder;
  // Makes a new definition, sets its XML and registers it under name, giving back the
  // registration's result.
  const auto register_task = [&](std::string_view name, std::string_view xml) {
    auto definition = service->new_task();
    EXPECT_TRUE(definition);
    EXPECT_TRUE((*definition)->set_xml(xml));
    return tasks.register_definition(name, **definition);
  };

  // A task that does not exist reads as an empty optional, not as an error.
  EXPECT_EQ(tasks.task_xml("Orvane Lumarel Update").value(), std::nullopt);
  ASSERT_TRUE(register_task("Orvane Lumarel Update", "<a/>"));
  ASSERT_TRUE(register_task("Orvane Lumarel Update", "<b/>"));  // create or update
  EXPECT_EQ(tasks.task_xml("Orvane Lumarel Update").value(), "<b/>");
  struct stat info {};
  ASSERT_EQ(::stat((root.path() / "tasks" / "Orvane Lumarel Update.xml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(tasks.delete_task("Orvane Lumarel Update"));
  EXPECT_TRUE(std::filesystem::is_empty(root.path() / "tasks")) << "the parameters go with it";
  auto again = tasks.delete_task("Orvane Lumarel Update");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().hresult, hresult_file_not_found);
  EXPECT_EQ(again.error().message, "The system cannot find the file specified.");
  // A name with a slash is refused.
  EXPECT_FALSE(register_task("a/b", "<a/>"));
}

}  // namespace
}  // namespace platform
