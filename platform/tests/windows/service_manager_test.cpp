// The service control manager of the system (under Wine on the build machine): the Windows error
// codes of the calls that fail, as the connector's service commands rely on them.
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <random>

namespace platform {
namespace {

// Access rights every test opens or creates services with. Remove is included so that TearDown can
// delete what a test created.
constexpr std::uint32_t all_access = service_access::query_config | service_access::query_status |
                                     service_access::start | service_access::stop |
                                     service_access::remove;

// Yields the Windows code only when the error holds an OsError, and -1 otherwise, so a failure of
// another kind never equals an expected Windows code.
int code_of(const ServicePlatformError& error) {
  const auto* os = std::get_if<OsError>(&error);
  return os != nullptr ? os->code : -1;
}

// A name no other test run uses; the program is never started.
NewService service_named(const std::string& name) {
  NewService service;
  service.name = name;
  service.access = all_access;
  service.configuration.display_name = name;
  service.configuration.start_type = service_demand_start;
  // Creating a service only records this path; no test here starts the service.
  service.configuration.binary_path = "C:\\orvane-test\\missing.exe service";
  return service;
}

// The random_device number keeps repeated or concurrent runs from reusing the name of a service
// that is still registered.
std::string unique_name(std::string_view what) {
  std::random_device random;
  return "orvane-test-" + std::string(what) + "-" + std::to_string(random());
}

class SystemManager : public ::testing::Test {
 public:
  // Asks for the right to create services as well as to connect, because both the tests and
  // TearDown use this connection.
  std::unique_ptr<ServiceManagerConnection> connect() {
    auto connection =
        manager_->connect(service_access::manager_connect | service_access::manager_create_service);
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }
  // Removes each recorded name that can still be opened and ignores the result of the removal, so
  // a test that stopped partway still leaves nothing behind.
  void TearDown() override {
    auto scm = connect();
    for (const auto& name : created_) {
      if (auto service = scm->open_service(name, all_access)) (void)(*service)->remove();
    }
  }
  std::unique_ptr<ServiceManager> manager_ = local_service_manager();
  std::vector<std::string> created_;
};

TEST_F(SystemManager, FailingCallsAnswerTheWindowsCodes) {
  // Each act returns the error of its final call, and code is the Windows code that error must
  // carry.
  struct Case {
    std::string what;
    std::function<ServicePlatformError(SystemManager&, ServiceManagerConnection&,
                                       const std::string&)>
        act;
    int code;
  };
  const std::vector<Case> cases = {
      {"open a missing service",
       [](SystemManager&, ServiceManagerConnection& scm, const std::string& name) {
         return scm.open_service(name, all_access).error();
       },
       win_error::service_does_not_exist},
      {"create twice",
       [](SystemManager& t, ServiceManagerConnection& scm, const std::string& name) {
         // The name is recorded before any creation, so TearDown removes the service even when a
         // later step fails.
         t.created_.push_back(name);
         (void)scm.create_service(service_named(name));
         return scm.create_service(service_named(name)).error();
       },
       win_error::service_exists},
      {"stop a service that never started",
       [](SystemManager& t, ServiceManagerConnection& scm, const std::string& name) {
         t.created_.push_back(name);
         auto service = scm.create_service(service_named(name));
         return (*service)->control(service_control_stop).error();
       },
       win_error::service_not_active},
      {"delete twice while a handle is open",
       [](SystemManager&, ServiceManagerConnection& scm, const std::string& name) {
         // No name is recorded here: the first remove already marks the service for deletion, and
         // the second remove on the same open handle must report service_marked_for_delete.
         auto service = scm.create_service(service_named(name));
         EXPECT_TRUE((*service)->remove());
         return (*service)->remove().error();
       },
       win_error::service_marked_for_delete},
  };
  auto scm = connect();
  for (const Case& c : cases) {
    // A fresh name for each case keeps one case's service from being seen by another.
    const std::string name = unique_name("scm");
    EXPECT_EQ(code_of(c.act(*this, *scm, name)), c.code) << c.what;
  }
}

TEST_F(SystemManager, CreatedServiceKeepsItsConfiguration) {
  auto scm = connect();
  const std::string name = unique_name("config");
  created_.push_back(name);
  NewService wanted = service_named(name);
  // A quoted program path with a space, plus a quoted argument, checks that the stored command
  // line comes back byte for byte.
  wanted.configuration.binary_path = "\"C:\\Program Files\\Orvane\\x.exe\" service --a \"b c\"";
  auto service = scm->create_service(wanted);
  ASSERT_TRUE(service.has_value());
  auto config = (*service)->query_configuration();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->binary_path, wanted.configuration.binary_path);
  EXPECT_EQ(config->display_name, name);
  EXPECT_EQ(config->start_type, service_demand_start);
  auto status = (*service)->query_status();
  ASSERT_TRUE(status.has_value());
  // A demand-start service that was never started reports stopped.
  EXPECT_EQ(status->current_state, service_state::stopped);
}

// A registry value as the registry API reads it back.
struct RegistryValue {
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Every value of a key under HKEY_LOCAL_MACHINE, in the registry's order.
std::vector<RegistryValue> registry_values(const std::wstring& path) {
  std::vector<RegistryValue> values;
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key == nullptr) return values;
  // Each value is read into a 256-character name buffer and a 4096-byte data buffer. The loop ends
  // at the first result other than ERROR_SUCCESS, which is ERROR_NO_MORE_ITEMS after the last
  // value or ERROR_MORE_DATA for a value too big for these buffers.
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD name_size = 256;
    RegistryValue value;
    value.data.resize(4096);
    auto data_size = static_cast<DWORD>(value.data.size());
    if (RegEnumValueW(key, index, name, &name_size, nullptr, &value.type, value.data.data(),
                      &data_size) != ERROR_SUCCESS) {
      break;
    }
    // name_size comes back as the count of characters, without the terminating NUL.
    value.name.assign(name, name_size);
    // Shrinks the data to the bytes the registry actually stored.
    value.data.resize(data_size);
    values.push_back(std::move(value));
  }
  RegCloseKey(key);
  return values;
}

TEST(EventSource, RegistersAndRemovesItsKey) {
  auto manager = local_service_manager();
  std::random_device random;
  const std::string name = "orvane-test-source-" + std::to_string(random());
  ASSERT_TRUE(manager->register_event_source(name, "C:\\orvane\\orvane-lumarel.exe"));
  // The one value: the path as a plain string, the terminating NUL counted in its bytes.
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
                           std::wstring(name.begin(), name.end());
  const std::wstring path = L"C:\\orvane\\orvane-lumarel.exe";
  const auto values = registry_values(key);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].name == L"EventMessageFile");
  EXPECT_EQ(values[0].type, static_cast<DWORD>(REG_SZ));
  // Worked example: the path has 28 characters, so the stored string takes (28 + 1) * 2 = 58
  // bytes.
  ASSERT_EQ(values[0].data.size(), (path.size() + 1) * sizeof(wchar_t));
  std::wstring stored(path.size() + 1, L'\0');
  // The size check just above guarantees that the copy fills stored exactly.
  std::memcpy(stored.data(), values[0].data.data(), values[0].data.size());
  EXPECT_TRUE(stored == path + L'\0');
  EXPECT_TRUE(manager->remove_event_source(name));
  // After the key is gone, a second removal must fail with file_not_found rather than succeed.
  const auto again = manager->remove_event_source(name);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, win_error::file_not_found);
}

}  // namespace
}  // namespace platform
