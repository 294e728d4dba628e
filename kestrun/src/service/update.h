// The self-update: the `update` command asks the maker's update server whether a newer MSI package
// exists for the running build; when one does, it downloads the package into a directory of its
// own, checks the package's signature, copies the running executable to `updater.exe` beside it
// and starts that copy detached with `do-update-background-task`. The copy (the background task)
// checks the signature again, stops the service and waits (bounded) for it to stop, installs the
// package with msiexec, waiting for its end without a time limit, and starts the service again,
// whatever happened before.
// Running from the copy lets the installer replace the connector's own executable. Log target
// kestrun::update; the texts are German. Both commands run on the calling thread and block.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/code_signature.h"
#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/service_manager.h"
#include "service/service_clock.h"

namespace kestrun {

inline constexpr std::string_view update_path = "/api/zi-zir/v2/update.msi";
inline constexpr std::string_view update_lock_file_name = "updater.lock";
inline constexpr std::string_view update_file_prefix = "lumarel-update-";
// How long the background task waits for the stopped service to reach Stopped before msiexec runs.
// A service stops within seconds; one that does not is not waited for longer.
inline constexpr std::chrono::seconds service_stop_wait_limit{60};

// What the update works with; build_update_settings() gives the build's, tests shorten the limits
// and name their own server, signer and msiexec.
struct UpdateSettings {
  // The update server's origin followed by update_path.
  std::string update_url;
  // Whose signature a package must carry before anything of it runs.
  platform::CodeSigner signer;
  // Connect 10 s, response head 30 s, body 30 s from its start; up to 10 redirects.
  platform::DownloadOptions download;
  // A larger package ends the download as a failed read: a server gone wrong must not fill the
  // disk. Real packages are a few tens of megabytes.
  std::uint64_t package_size_limit = std::uint64_t{1} << 30;
  // The installer, in the system directory (a path is taken as it stands).
  std::string msiexec = "msiexec";
  // Where the package's private directory is made; empty: the system's temporary directory.
  std::filesystem::path temp_dir;
};

UpdateSettings build_update_settings();

// The service manager, the clock of its waits and the running executable's path (tests give
// another path, so that the updater copy is made of a small program of theirs).
struct UpdateHost {
  platform::ServiceManager& manager;
  ServiceClock& clock;
  std::function<platform::Result<std::filesystem::path>()> executable_path;
};

// `text` if every character is visible ASCII (32 to 126) or a tab, else "unknown".
std::string visible_ascii_or_unknown(std::string_view text);

// The text as an HTML form encodes a value: letters, digits and "*-._" as they are, a blank as
// "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

// The update address with its one query pair, installed-version=<version>.
std::string update_request_url(std::string_view update_url, std::string_view version);

// The proxy of a manual Internet-settings entry: the text as a URL, or with "http://" in front of
// it when it has no scheme ("host:port"). Fails for text that is no proxy address either way (a
// per-scheme list "http=host:port;https=host:port", say).
platform::Result<std::string> proxy_url(std::string_view entry);

// "None", or "Some(\"<entry>\")" with quotes and backslashes inside escaped.
std::string proxy_log_text(const std::optional<std::string>& entry);

// "lumarel-update-<uuid>.msi" with a new random version-4 UUID.
std::string new_package_file_name();

// The `update` command.
platform::Result<void> run_update(const UpdateSettings& settings, UpdateHost& host);

// The `do-update-background-task` command.
platform::Result<void> run_update_background_task(const std::string& msi_path,
                                                  const std::string& original_exe_path,
                                                  const UpdateSettings& settings, UpdateHost& host);

}  // namespace kestrun
