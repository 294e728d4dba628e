// A service for the stand-in manager's tests: `<program> <name> run` reports RUNNING and waits for
// STOP, then reports STOPPED; `<program> <name> stop-in-handler` does the same but reports STOPPED
// from its handler, before it answers the STOP; `<program> <name> pending` registers its handler
// but never reports RUNNING (it ends on SIGKILL). Run from a console it exits with the dispatcher's
// error code.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/service_host.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string name = argv[1];
  const std::string mode = argv[2];
  std::atomic<bool> stop{false};
  std::atomic<platform::ServiceStatusReporter*> running{nullptr};
  auto ran = platform::run_service_dispatcher(name, [&](std::vector<std::string>) {
    auto reporter = platform::register_service_control_handler(name, [&](std::uint32_t code) {
      if (code == platform::service_control_stop) {
        if (auto* now = running.load(); now != nullptr && mode == "stop-in-handler") {
          (void)now->set_status(platform::ServiceStatus{});  // stopped
        }
        stop = true;
        return 0u;
      }
      return code == platform::service_control_interrogate ? 0u : 120u;
    });
    if (!reporter) return;
    if (mode == "pending") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    platform::ServiceStatus status;
    status.current_state = platform::service_state::running;
    status.controls_accepted = platform::service_accept_stop;
    (void)(*reporter)->set_status(status);
    running = reporter->get();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status.current_state = platform::service_state::stopped;
    status.controls_accepted = 0;
    (void)(*reporter)->set_status(status);
  });
  if (!ran) {
    const auto* os = std::get_if<platform::OsError>(&ran.error());
    return os != nullptr && os->code == platform::win_error::failed_service_controller_connect ? 63
                                                                                               : 1;
  }
  return 0;
}
