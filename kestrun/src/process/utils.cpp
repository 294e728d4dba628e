#include "process/utils.h"

#include <utility>

#include "build_version.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "process/process_exit.h"

namespace kestrun {

namespace {

constexpr std::string_view application_name = "Lumarel";
constexpr std::string_view unknown_os_text = "unknown";

// A process-wide value that cannot be built leaves nothing to go on with.
[[noreturn]] void fatal(const std::string& text) {
  fatal_error("fatal internal error: " + text);
}

}  // namespace

// Function-local statics give the one-time, thread-safe initialisation on first use.
const std::string& service_name() {
  static const std::string value = "Orvane Lumarel";
  return value;
}

const std::string& company_name() {
  static const std::string value = "Orvane GmbH";
  return value;
}

const std::string& restart_task_name() {
  static const std::string value = service_name() + " Service Restart";
  return value;
}

const std::string& update_task_name() {
  static const std::string value = service_name() + " Update";
  return value;
}

const platform::HttpClient& http_client() {
  // Never destroyed: requests of other threads may still be running while the process ends.
  static const platform::HttpClient* const client = [] {
    auto built = platform::HttpClient::create(platform::HttpClientOptions{});
    if (!built) fatal("failed to build the HTTP client: " + built.error());
    return built->release();
  }();
  return *client;
}

const std::string& header_os_version() {
  static const std::string value = "x-osversion";
  return value;
}

const std::string& header_connector_version() {
  static const std::string value = "x-lumarelversion";
  return value;
}

const std::string& version_header_value() {
  static const std::string value = [] {
    auto checked = platform::check_header_value(build_info::build_version());
    if (!checked) fatal("build_version is no valid header value: " + checked.error());
    return std::move(*checked);
  }();
  return value;
}

std::string os_header_value_from(const std::string& os_text) {
  auto checked = platform::check_header_value(os_text);
  if (checked) return std::move(*checked);
  OL_ERROR("kestrun", "failed to get os info: {}", checked.error());
  return std::string(unknown_os_text);
}

const std::string& os_version_header_value() {
  static const std::string value = os_header_value_from(platform::os_text(platform::os_info()));
  return value;
}

std::optional<std::string> unicode_path_text(const std::filesystem::path& path) {
  // Linux bytes that are no UTF-8 fail the first check, a Windows unpaired surrogate (shown as
  // U+FFFD) the way back.
  std::string text = platform::path_to_utf8(path);
  if (!platform::is_valid_utf8(text) || platform::path_from_utf8(text) != path) return std::nullopt;
  return text;
}

const std::string& exe_path() {
  static const std::string value = [] {
    auto path = platform::executable_path();
    if (!path) fatal("failed to get the executable path: " + path.error());
    // The text is registered with the service manager and the task store, and the service's
    // child is started by it.
    auto text = unicode_path_text(*path);
    if (!text) {
      fatal("failed to get the executable path: the path is not valid Unicode: " +
            platform::utf8_lossy(platform::path_to_utf8(*path)));
    }
    return std::move(*text);
  }();
  return value;
}

const platform::Result<platform::ProjectDirs>& project_dirs() {
  static const platform::Result<platform::ProjectDirs> value =
      [&]() -> platform::Result<platform::ProjectDirs> {
    auto dirs = platform::project_dirs(company_name(), application_name);
    if (!dirs) return platform::fail(std::string(project_dirs_error_text));
    return dirs;
  }();
  return value;
}

std::vector<platform::HttpHeader> cloud_headers(std::string_view session_key) {
  return {{"authorization", std::string(session_key)},
          {header_os_version(), os_version_header_value()},
          {header_connector_version(), version_header_value()}};
}

}  // namespace kestrun
