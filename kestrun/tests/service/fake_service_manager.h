// Test helper: a scripted service manager holding at most the one service, recording the calls
// made on it. Each status query takes the next state of `states` (the last one repeats).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace kestrun::testing {

// State shared by reference among the manager, its connections and handles, so it must outlive
// them all.
struct FakeService {
  bool exists = true;
  // Each status query takes the next entry, and the last entry repeats.
  std::vector<std::uint32_t> states = {platform::service_state::running};
  std::uint32_t controls_accepted = platform::service_accept_stop;
  std::uint32_t process_id = 4242;
  platform::ServiceConfiguration configuration{
      platform::service_win32_own_process, platform::service_auto_start,
      platform::service_error_normal, "", "Orvane Lumarel"};
  // Error codes of the calls (0: succeeds).
  int connect_error = 0;
  // A nonzero code makes that call fail before it has any effect on the state.
  int open_error = 0;
  int query_error = 0;
  int config_error = 0;
  int control_error = 0;
  int start_error = 0;
  int remove_error = 0;
  int create_error = 0;
  // What happened.
  std::vector<std::string> calls;
  // Counts status queries and doubles as the index into states.
  std::size_t queries = 0;
};

class FakeServiceManager final : public platform::ServiceManager {
 public:
  explicit FakeServiceManager(FakeService& service) : s_(service) {}

  platform::ServiceResult<std::unique_ptr<platform::ServiceManagerConnection>> connect(
      std::uint32_t) override {
    // connect records no call; only its error code is checked.
    if (s_.connect_error) return fail(s_.connect_error);
    return std::make_unique<Connection>(s_);
  }
  platform::OsResult<void> register_event_source(std::string_view, std::string_view) override {
    s_.calls.push_back("register_event_source");
    return {};
  }
  platform::OsResult<void> remove_event_source(std::string_view) override {
    s_.calls.push_back("remove_event_source");
    return {};
  }

 private:
  // Wraps a Windows error code in the failure type that every call returns.
  static tl::unexpected<platform::ServicePlatformError> fail(int code) {
    return tl::unexpected<platform::ServicePlatformError>(platform::windows_error(code));
  }

  class Handle final : public platform::ServiceHandle {
   public:
    explicit Handle(FakeService& s) : s_(s) {}
    platform::ServiceResult<platform::ServiceStatus> query_status() override {
      s_.calls.push_back("query_status");
      if (s_.query_error) return fail(s_.query_error);
      return status();
    }
    // Unlike the other handle calls, query_configuration records nothing.
    platform::ServiceResult<platform::ServiceConfiguration> query_configuration() override {
      if (s_.config_error) return fail(s_.config_error);
      return s_.configuration;
    }
    // Any control code answers stop_pending but leaves states and queries untouched.
    platform::ServiceResult<platform::ServiceStatus> control(std::uint32_t code) override {
      s_.calls.push_back("control " + std::to_string(code));
      if (s_.control_error) return fail(s_.control_error);
      platform::ServiceStatus answer;
      answer.current_state = platform::service_state::stop_pending;
      return answer;
    }
    platform::ServiceResult<void> start() override {
      s_.calls.push_back("start");
      if (s_.start_error) return fail(s_.start_error);
      return {};
    }
    platform::ServiceResult<void> remove() override {
      s_.calls.push_back("remove");
      if (s_.remove_error) return fail(s_.remove_error);
      // Once removed, open fails with service_does_not_exist and create succeeds again.
      s_.exists = false;
      return {};
    }

   private:
    platform::ServiceStatus status() {
      platform::ServiceStatus status;
      // Clamps to the last state. With states {a, b}, queries 0, 1 and 2 read a, b and b.
      const auto index = std::min(s_.queries++, s_.states.size() - 1);
      status.current_state = s_.states[index];
      const bool stopped = status.current_state == platform::service_state::stopped;
      // A stopped service reports no accepted controls and process id 0.
      status.controls_accepted = stopped ? 0 : s_.controls_accepted;
      status.process_id = stopped ? 0 : s_.process_id;
      return status;
    }
    FakeService& s_;
  };

  class Connection final : public platform::ServiceManagerConnection {
   public:
    explicit Connection(FakeService& s) : s_(s) {}
    platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> open_service(
        std::string_view, std::uint32_t) override {
      s_.calls.push_back("open");
      if (s_.open_error) return fail(s_.open_error);
      if (!s_.exists) return fail(platform::win_error::service_does_not_exist);
      return std::make_unique<Handle>(s_);
    }
    platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> create_service(
        const platform::NewService& service) override {
      // The call is recorded with the binary path before any error check, so failed creates still
      // appear in calls.
      s_.calls.push_back("create " + service.configuration.binary_path);
      if (s_.create_error) return fail(s_.create_error);
      // Creating over an existing service fails; on success the new configuration replaces the
      // held one.
      if (s_.exists) return fail(platform::win_error::service_exists);
      s_.exists = true;
      s_.configuration = service.configuration;
      return std::make_unique<Handle>(s_);
    }

   private:
    FakeService& s_;
  };

  FakeService& s_;
};

}  // namespace kestrun::testing
