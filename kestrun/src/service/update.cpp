/*
 * Downloads, verifies and installs an update package across two processes. run_update queries the
 * update URL with the installed version, through the user's proxy when one is set. On 304 it only
 * makes sure the service runs. On a 2xx body it streams the package into a private directory
 * through PackageReceiver, checks its signature, copies the running executable to the updater file
 * name and starts that copy detached with the background-task command. run_update_background_task,
 * running in that copy, rechecks the files and the signature under a lock file, stops the service,
 * runs msiexec and starts the service again whatever the installation's outcome.
 */
#include "service/update.h"

#include <openssl/rand.h>

#include <array>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "build_settings.h"
#include "cli/url.h"
#include "entry/entry.h"
#include "platform/child_process.h"
#include "platform/coding.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/system_info.h"
#include "platform/utf8.h"
#include "process/process_exit.h"
#include "process/utils.h"
#include "service/service_error.h"
#include "service/service_restart.h"

namespace kestrun {
namespace {

constexpr std::string_view target = "kestrun::update";
constexpr std::string_view background_task_command = "do-update-background-task";

// The cause reaches only the debug log; the returned error carries the message alone.
platform::Result<void> fail_logged(std::string message, std::string_view cause) {
  OL_DEBUG(target, "{}: {}", message, cause);
  return platform::fail(std::move(message));
}

// The package's private directory and what lies in it go when the update gives the package up.
void discard_package(const std::filesystem::path& package) {
  std::error_code ignored;
  std::filesystem::remove(package, ignored);
  const auto dir = package.parent_path();
  if (platform::path_to_utf8(dir.filename()).starts_with(update_file_prefix))
    std::filesystem::remove(dir, ignored);  // only when empty
}

// Opens the service and starts it unless it runs; the handle is closed at once.
platform::ServiceResult<void> start_service_now(UpdateHost& host) {
  auto service = open_service(host.manager);
  if (!service) return tl::unexpected(service.error());
  return start_service_and_wait(**service, host.clock);
}

// Opens the service, sends it the stop control unless it is stopped, and waits for it to reach
// Stopped: msiexec would otherwise meet the service's files in use and answer 3010 (restart
// required). The wait is bounded; past it, or when the state cannot be read, the installation goes
// on as without the wait, and a Warn record says so.
platform::ServiceResult<void> stop_service_now(UpdateHost& host) {
  auto service = open_service(host.manager);
  if (!service) return tl::unexpected(service.error());
  // A failure to stop the service ends the update; only the later wait is allowed to fail softly.
  if (auto stopped = stop_service_and_wait(**service, host.clock); !stopped) return stopped;
  auto reached = wait_for_service_state(**service, host.clock, platform::service_state::stopped,
                                        service_stop_wait_limit);
  // reached holds an error when the state could not be read, and false when the limit passed
  // first. Both cases only warn, and the function still succeeds.
  if (!reached) {
    OL_WARN(target, "Service-Status nicht lesbar ({}); starte MSI-Installation trotzdem",
            service_platform_error_text(reached.error()));
  } else if (!*reached) {
    OL_WARN(target,
            "Service ist nach {} Sekunden noch nicht gestoppt; starte MSI-Installation trotzdem",
            service_stop_wait_limit.count());
  }
  return {};
}

// Streams a 2xx body into a new file of the update's own private directory.
class PackageReceiver final : public platform::DownloadReceiver {
 public:
  // settings_ is a reference, so the settings must outlive the receiver. In run_update both live
  // in the same call.
  explicit PackageReceiver(const UpdateSettings& settings) : settings_(settings) {}

  // A non-2xx status refuses the body before any directory or file exists. The status is kept
  // either way.
  bool head(int status, const std::vector<platform::HttpHeader>&) override {
    status_ = status;
    if (status < 200 || status > 299) return false;
    std::error_code error;
    // An empty temp_dir in the settings means the system temporary directory.
    auto temp = settings_.temp_dir.empty() ? std::filesystem::temp_directory_path(error)
                                           : settings_.temp_dir;
    if (error) return refuse(platform::os_error(error).text());
    // The Windows Installer service (LocalSystem) opens the package on msiexec's behalf, also when
    // an administrator runs the update: it must be let in, and nobody else.
    auto dir = platform::create_private_unique_directory(temp, update_file_prefix,
                                                         platform::PrivateTo::user_and_system);
    if (!dir) return refuse(dir.error().text());
    // The random name from new_package_file_name gives each package its own new file inside a
    // directory created just for it.
    path_ = *dir / platform::path_from_utf8(new_package_file_name());
    auto file = platform::NewPrivateFile::create(path_, platform::PrivateTo::user_and_system);
    if (!file) return refuse(file.error().text());
    file_.emplace(std::move(*file));
    return true;
  }

  // The size is counted before writing, so the piece that crosses the limit is never written. With
  // a limit of 100, pieces of 60 and 50 leave 60 bytes on disk and set too_large_. This relies on
  // body being called only after head returned true, when file_ is set.
  bool body(std::span<const std::uint8_t> piece) override {
    size_ += piece.size();
    if (size_ > settings_.package_size_limit) {
      too_large_ = true;
      return false;
    }
    if (auto written = file_->write(piece); !written) {
      write_error_ = written.error().text();
      return false;
    }
    return true;
  }

  // After the transfer: the outcome of the file, closed.
  platform::Result<void> finish(const std::optional<std::string>& body_error) {
    if (create_error_) {
      return fail_logged("Konnte die MSI-Update-Datei nicht im Temp-Verzeichnis erstellen",
                         *create_error_);
    }
    if (write_error_)
      return give_up(fail_logged("Fehler beim Schreiben der MSI-Update-Datei", *write_error_));
    if (too_large_) {
      return give_up(platform::fail(
          fmt::format("Fehler beim Lesen der Update-Bytes: Das Update ist größer als {} Bytes",
                      settings_.package_size_limit)));
    }
    if (body_error) {
      return give_up(platform::fail("Fehler beim Lesen der Update-Bytes: " + *body_error));
    }
    if (auto closed = file_->close(); !closed) {
      return give_up(
          fail_logged("Fehler beim Schreiben der MSI-Update-Datei", closed.error().text()));
    }
    return {};
  }

  // Resetting the optional closes the file before the package and its directory are deleted.
  platform::Result<void> give_up(platform::Result<void> error) {
    file_.reset();
    discard_package(path_);
    return error;
  }

  int status() const { return status_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  // Keeps the cause for finish and returns false so the transfer stops. A path already chosen,
  // whose file could not be created, is removed with its directory.
  bool refuse(std::string cause) {
    create_error_ = std::move(cause);
    if (!path_.empty()) discard_package(path_);
    return false;
  }

  const UpdateSettings& settings_;
  int status_ = 0;
  std::filesystem::path path_;
  std::optional<platform::NewPrivateFile> file_;
  std::uint64_t size_ = 0;
  // These three record why head or body returned false; finish reads them once the transfer is
  // over.
  std::optional<std::string> create_error_;
  std::optional<std::string> write_error_;
  bool too_large_ = false;
};

// The package's signature, checked before anything of it runs.
platform::Result<void> check_package(const std::filesystem::path& package,
                                     const UpdateSettings& settings) {
  // Verified against the signer in the settings. The failure is logged with the path and returned
  // with the expected signer's common name.
  auto verified = platform::verify_code_signature(package, settings.signer);
  if (verified) return {};
  OL_ERROR(target, "Signaturprüfung von '{}' fehlgeschlagen: {}", platform::path_to_utf8(package),
           verified.error());
  return platform::fail(fmt::format("Update-Datei abgelehnt: keine gültige Signatur von '{}' ({})",
                                    settings.signer.common_name, verified.error()));
}

// Steps 9 and 10 of the update: the updater copy and its start.
platform::Result<void> start_updater(const std::filesystem::path& package, UpdateHost& host) {
  auto exe = host.executable_path();
  if (!exe) return platform::fail("Fehler beim Ermitteln des EXE-Pfads: " + exe.error());
  const std::filesystem::path& exe_path = *exe;
  const std::string exe_text = platform::path_to_utf8(exe_path);
  // The updater lives next to the running executable under the fixed updater file name.
  const std::filesystem::path updater =
      exe_path.parent_path() / platform::path_from_utf8(updater_file_name);

  // A file there is removed whatever its mode (a copy of a read-only executable is read-only
  // too); no file there is no failure.
  if (auto removed = platform::remove_file(updater);
      !removed && removed.error().kind != platform::OsErrorKind::not_found) {
    return platform::fail("Fehler beim Löschen des alten updater.exe: " + removed.error().text());
  }
  std::error_code error;
  // The background task runs from this copy, so the installed executable is not the running
  // program while msiexec works.
  std::filesystem::copy_file(exe_path, updater, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) {
    return platform::fail(fmt::format("Fehler beim Kopieren von '{}' zu '{}': {}", exe_text,
                                      updater_file_name, platform::os_error(error).text()));
  }

  // The arguments are the background-task command, the package path and the original executable
  // path, in that order. The working directory is the executable's directory.
  const std::vector<std::string> args = {std::string(background_task_command),
                                         platform::path_to_utf8(package), exe_text};
  const std::string updater_text = platform::path_to_utf8(updater);
  auto started = platform::start_detached(updater, args, exe_path.parent_path());
  if (!started) {
    OL_ERROR(target, "Fehler beim Starten des Update-Hintergrundprozesses '{}'", updater_text);
    return platform::fail("Fehler beim Starten des Updates: " + started.error().text());
  }
  OL_INFO(target, "Update-Hintergrundprozess '{}' erfolgreich gestartet", updater_text);
  return {};
}

// Steps 1 to 9 of the background task; the caller starts the service afterwards in every case.
platform::Result<void> install_package(const std::string& msi_path,
                                       const std::string& original_exe_path,
                                       const UpdateSettings& settings, UpdateHost& host) {
  const auto package = platform::path_from_utf8(msi_path);
  // Both paths must still exist, since the copy was started with them by a different process.
  if (!platform::file_status(package))
    return platform::fail("MSI-Update-Datei existiert nicht: " + msi_path);
  if (!platform::file_status(platform::path_from_utf8(original_exe_path)))
    return platform::fail("Ursprüngliche EXE-Datei existiert nicht: " + original_exe_path);
  auto exe = host.executable_path();
  if (!exe) return platform::fail(exe.error());
  const std::filesystem::path& exe_path = *exe;
  // Only a process running under the updater file name may install, so the executable that started
  // the update never runs this part itself.
  if (platform::path_to_utf8(exe_path.filename()) != updater_file_name)
    return platform::fail("Der Updater muss als 'updater.exe' ausgeführt werden");

  // The lock file sits next to the updater. lock_conflict means someone else holds it; any other
  // error is reported with its code.
  auto lock = platform::HeldLockFile::try_hold(exe_path.parent_path() /
                                               platform::path_from_utf8(update_lock_file_name));
  if (!lock) {
    if (lock.error().kind == platform::OsErrorKind::lock_conflict) {
      return platform::fail(
          "Update-Benachrichtigungsdatei existiert bereits. Ein anderes Update läuft "
          "möglicherweise.");
    }
    return platform::fail(
        fmt::format("Fehler beim Erstellen der Update-Benachrichtigungsdatei. Fehlercode: {}",
                    lock.error().code));
  }

  // Checked again here: the file lay on disk between the download and now, and only a package
  // that is still the maker's may stop the service. A refused file stays where it is: the task
  // was given it and did not make it.
  if (auto checked = check_package(package, settings); !checked) return checked;

  OL_INFO(target, "Starte Update-Prozess mit MSI: {}", msi_path);
  OL_INFO(target, "Stoppe Service für Update...");
  if (auto stopped = stop_service_now(host); !stopped)
    return platform::fail(service_platform_error_text(stopped.error()));

  OL_INFO(target, "Starte MSI-Installation: {}", msi_path);
  // /i installs the package, /qn shows no interface, and /norestart keeps msiexec from restarting
  // the machine.
  const std::vector<std::string> args = {"/i", msi_path, "/qn", "/norestart"};
  // Waited for to its end, however long it takes: an installation that stalls leaves the service
  // stopped only until the daily restart task starts it again.
  auto ran = platform::run_system_program(settings.msiexec, args);
  if (!ran) return platform::fail("MSI-Update fehlgeschlagen: " + ran.error());
  // Any non-zero exit code, a restart-required one included, counts as failure, with msiexec's
  // stderr as the cause.
  if (ran->exit_code != 0) {
    const auto err = platform::utf8_lossy(ran->err);
    OL_ERROR(target, "MSI-Update fehlgeschlagen: {}", err);
    return platform::fail("MSI-Update fehlgeschlagen: MSI-Installation fehlgeschlagen: " + err);
  }
  OL_INFO(target, "MSI-Update erfolgreich abgeschlossen");
  return {};
}

}  // namespace

// The URL joins the build's server origin and the update path, and the signer is the build's
// common name. Every other setting keeps its default.
UpdateSettings build_update_settings() {
  UpdateSettings settings;
  settings.update_url =
      std::string(build_settings::update_server_origin) + std::string(update_path);
  settings.signer.common_name = std::string(build_settings::update_signer);
  return settings;
}

// Any byte outside printable ASCII, other than tab, turns the whole text into "unknown". For
// example, "1.4.2" stays as it is, but "1.4\n" becomes "unknown".
std::string visible_ascii_or_unknown(std::string_view text) {
  for (char c : text) {
    if ((c < 0x20 || c > 0x7E) && c != '\t') return "unknown";
  }
  return std::string(text);
}

// Letters, digits and * - . _ pass through, a space becomes +, and every other byte becomes %XX in
// upper-case hex. For example, "1.0 rc+1" becomes "1.0+rc%2B1".
std::string form_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string update_request_url(std::string_view update_url, std::string_view version) {
  return fmt::format("{}?installed-version={}", update_url, form_encode(version));
}

platform::Result<std::string> proxy_url(std::string_view entry) {
  auto parsed = Url::parse(entry);
  if (!parsed || !parsed->host()) parsed = Url::parse("http://" + std::string(entry));
  if (!parsed || !parsed->host() || parsed->host()->empty())
    return platform::fail("no proxy address: " + (parsed ? std::string(entry) : parsed.error()));
  const auto& scheme = parsed->scheme();
  // Only these four schemes pass, and the download uses the normalized href.
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return platform::fail("unknown proxy scheme");
  return parsed->href();
}

// A missing entry logs as None. A quote or backslash gets a backslash in front, so the entry x"y
// logs as Some("x\"y").
std::string proxy_log_text(const std::optional<std::string>& entry) {
  if (!entry) return "None";
  std::string out = "Some(\"";
  for (char c : *entry) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

std::string new_package_file_name() {
  std::array<std::uint8_t, 16> bytes{};
  // When no random bytes come, the process ends rather than using a predictable name.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    fatal_error("the random generator gave no bytes for the update file name");
  }
  // Sets the four version bits to 4 and the top two variant bits to 10, so the 32 hex digits form
  // a random UUID. It is printed in groups of 8-4-4-4-12 after the prefix.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = platform::hex_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return fmt::format("{}{}-{}-{}-{}-{}.msi", update_file_prefix, hex.substr(0, 8), hex.substr(8, 4),
                     hex.substr(12, 4), hex.substr(16, 4), hex.substr(20));
}

platform::Result<void> run_update(const UpdateSettings& settings, UpdateHost& host) {
  // Both header values are reduced to printable ASCII or "unknown" before going into the URL and
  // the request headers.
  const std::string version = visible_ascii_or_unknown(version_header_value());
  const std::string os_version = visible_ascii_or_unknown(os_version_header_value());
  const std::string url = update_request_url(settings.update_url, version);

  const auto proxy_entry = platform::current_user_proxy();
  OL_INFO(target, "System-Proxy für Update: {}", proxy_log_text(proxy_entry));
  platform::DownloadOptions options = settings.download;
  if (proxy_entry) {
    auto proxy = proxy_url(*proxy_entry);
    if (!proxy) return fail_logged("Fehler beim Erstellen des Proxy-Objekts", proxy.error());
    options.proxy = *proxy;
  }

  OL_INFO(target, "Sende Update-Anfrage an {}...", url);
  platform::HttpRequest request;
  request.url = url;
  request.headers = {{"x-connector-version", version}, {"x-os-version", os_version}};
  PackageReceiver receiver(settings);
  auto outcome = platform::download(request, options, receiver);
  if (!outcome) {
    return fail_logged(outcome.error().client_not_built ? "Fehler beim Erstellen des HTTP-Clients"
                                                        : "Fehler beim HTTP-Download",
                       outcome.error().text);
  }

  // 304 means there is nothing to install, and head already refused the body, so no file exists.
  // The service is started anyway; a start failure is only logged and the call still succeeds.
  if (outcome->status == 304) {
    OL_INFO(target, "Kein Update erforderlich - aktuelle Version ist bereits die neueste");
    if (auto started = start_service_now(host); !started) {
      OL_ERROR(target, "Fehler beim vorsorglichen Starten des Services: {}",
               service_platform_error_text(started.error()));
    }
    return {};
  }
  // Any other non-2xx status also arrives here without a file.
  if (outcome->status < 200 || outcome->status > 299) {
    return platform::fail(fmt::format("HTTP-Fehler {} beim Download der Update-Datei!",
                                      platform::status_text(outcome->status)));
  }
  // finish runs only for a 2xx answer, after the transfer, and on failure it deletes the package
  // itself.
  if (auto stored = receiver.finish(outcome->body_error); !stored) return stored;
  const std::string package_text = platform::path_to_utf8(receiver.path());
  OL_INFO(target, "Update-Download abgeschlossen und in '{}' gespeichert ({} Bytes)", package_text,
          receiver.size());

  // Only a package handed on to the updater copy stays; the copy's task leaves it in place.
  if (auto checked = check_package(receiver.path(), settings); !checked) {
    discard_package(receiver.path());
    return platform::fail(checked.error() + "; die Datei wurde gelöscht");
  }
  // On success the package stays for the updater copy; if the copy fails to start, the package is
  // deleted.
  auto started = start_updater(receiver.path(), host);
  if (!started) discard_package(receiver.path());
  return started;
}

platform::Result<void> run_update_background_task(const std::string& msi_path,
                                                  const std::string& original_exe_path,
                                                  const UpdateSettings& settings,
                                                  UpdateHost& host) {
  auto installed = install_package(msi_path, original_exe_path, settings, host);
  if (installed) OL_INFO(target, "Update-Prozess erfolgreich abgeschlossen");
  // The service is started whether or not the installation succeeded. A start failure replaces the
  // installation's result; otherwise the installation's result is returned.
  OL_INFO(target, "Starte Service nach Update...");
  if (auto started = start_service_now(host); !started)
    return platform::fail(service_platform_error_text(started.error()));
  return installed;
}

}  // namespace kestrun
