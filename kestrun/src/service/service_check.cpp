/*
 * Runs the check-service command: it connects to the service manager, opens the service with query
 * rights only, reads its status and configuration, and prints one report to standard output. A
 * missing service is the one failure that becomes a report, and check_service returns true for it.
 * Every other failure becomes an error text through service_platform_error_text. The word helpers
 * turn the raw numeric fields of status and configuration into readable names for that report.
 */
#include "service/service_check.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "process/utils.h"
#include "service/service_error.h"
#include "service/service_restart.h"

namespace kestrun {
namespace {

// Names every flag whose bits are all set in value, in table order, joined by " | ". A flag of
// several bits needs every one of them: with the service-type table, 0x50 names both OWN_PROCESS
// and USER_OWN_PROCESS, while 0x10 names only OWN_PROCESS.
template <std::size_t N>
std::string flag_words(std::uint32_t value,
                       const std::pair<std::uint32_t, const char*> (&flags)[N]) {
  std::string words;
  for (const auto& [bits, name] : flags) {
    if ((value & bits) != bits) continue;
    if (!words.empty()) words += " | ";
    words += name;
  }
  // No matching flag, value zero included, gives "(empty)".
  return words.empty() ? "(empty)" : words;
}

// Only 2 and 3 have their own word, and every other value reads Disabled. In check_service that
// can only be 4, because values outside 2 to 4 are refused before printing.
std::string_view start_type_word(std::uint32_t start_type) {
  switch (start_type) {
    case 2:
      return "AutoStart";
    case 3:
      return "OnDemand";
    default:
      return "Disabled";
  }
}

// Any state not listed, an unknown value included, reads as paused.
std::string_view state_line(std::uint32_t state) {
  switch (state) {
    case platform::service_state::stopped:
      return "⚠ Service is STOPPED";
    case platform::service_state::start_pending:
      return "⏳ Service is STARTING...";
    case platform::service_state::stop_pending:
      return "⏳ Service is STOPPING...";
    case platform::service_state::running:
      return "✓ Service is RUNNING and operational";
    case platform::service_state::continue_pending:
      return "⏳ Service is RESUMING...";
    case platform::service_state::pause_pending:
      return "⏳ Service is PAUSING...";
    default:
      return "⏸ Service is PAUSED";
  }
}

// Same split as start_type_word: anything other than 2 or 3 gets the disabled line.
std::string_view start_line(std::uint32_t start_type) {
  switch (start_type) {
    case 2:
      return "🔄 Service is configured to start automatically";
    case 3:
      return "🔧 Service is configured for manual start";
    default:
      return "❌ Service is DISABLED";
  }
}

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string service_type_words(std::uint32_t type) {
  static constexpr std::pair<std::uint32_t, const char*> flags[] = {
      {0x2, "FILE_SYSTEM_DRIVER"},   {0x1, "KERNEL_DRIVER"},     {0x10, "OWN_PROCESS"},
      {0x20, "SHARE_PROCESS"},       {0x50, "USER_OWN_PROCESS"}, {0x60, "USER_SHARE_PROCESS"},
      {0x100, "INTERACTIVE_PROCESS"}};
  // The mask clears unlisted bits so they never match. Every flag's bits lie inside it, so no
  // listed flag is lost.
  return flag_words(type & 0x173, flags);
}

std::string controls_accepted_words(std::uint32_t controls) {
  static constexpr std::pair<std::uint32_t, const char*> flags[] = {
      {0x10, "NETBIND_CHANGE"},
      {0x8, "PARAM_CHANGE"},
      {0x2, "PAUSE_CONTINUE"},
      {0x100, "PRESHUTDOWN"},
      {0x4, "SHUTDOWN"},
      {0x1, "STOP"},
      {0x20, "HARDWARE_PROFILE_CHANGE"},
      {0x40, "POWER_EVENT"},
      {0x80, "SESSION_CHANGE"},
      {0x200, "TIME_CHANGE"},
      {0x400, "TRIGGER_EVENT"}};
  // Each listed control bit lies inside the mask, so masking drops only unlisted bits.
  return flag_words(controls & 0x7ff, flags);
}

platform::Result<bool> check_service(platform::ServiceManager& manager) {
  auto scm = manager.connect(platform::service_access::manager_connect);
  if (!scm) return platform::fail(service_platform_error_text(scm.error()));
  auto service = (*scm)->open_service(service_name(), platform::service_access::query_status |
                                                          platform::service_access::query_config);
  if (!service) {
    // Only a missing service is a normal outcome here: it prints the not-installed report and
    // returns true instead of an error. A service-layer failure has code 0 and so never takes this
    // branch.
    if (service_platform_error_code(service.error()) ==
        platform::win_error::service_does_not_exist) {
      print(fmt::format(
          "Service Status Report:\n======================\n❌ Service is NOT INSTALLED\n\nThe {} "
          "service is not installed on this system.\nUse the 'install-service' command to install "
          "it.\n",
          service_name()));
      return true;
    }
    return platform::fail("Failed to query service status: " +
                          service_platform_error_text(service.error()));
  }
  auto status = query_checked_status(**service);
  if (!status) return platform::fail(service_platform_error_text(status.error()));
  auto config = (*service)->query_configuration();
  if (!config) return platform::fail(service_platform_error_text(config.error()));
  // The configuration is checked before anything is printed, so an out-of-range start type or
  // error control yields only an error and no partial report.
  if (config->start_type < 2 || config->start_type > 4) {
    return platform::fail("Invalid service start value");
  }
  if (config->error_control > 3) return platform::fail("Invalid service error control value");

  print(fmt::format(
      "Service Status Report:\n======================\nService Name: {}\nDisplay Name: {}\n"
      "Service Type: {}\nStart Type: {}\nCurrent State: {}\nControls Accepted: {}\n"
      "Process ID: {}\n\n{}\n{}\n",
      service_name(), config->display_name, service_type_words(config->service_type),
      start_type_word(config->start_type), service_state_name(status->current_state),
      controls_accepted_words(status->controls_accepted), status->process_id,
      state_line(status->current_state), start_line(config->start_type)));
  // False marks the full status report, telling it apart from the not-installed report.
  return false;
}

}  // namespace kestrun
