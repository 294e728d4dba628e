// The stand-in service control manager: services as state files under a private root, started as
// detached processes that inherit a descriptor telling them the manager started them.
#include "platform/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/windows_command_line.h"
#include "service_store.h"
#include "spawn_attributes.h"

// The current environment, passed unchanged to each started service.
extern char** environ;

namespace platform {

// Only file-not-found and access-denied get a kind other than other; numbers not in the table read
// "Unknown error".
OsError windows_error(int code) {
  static const std::map<int, const char*> messages = {
      {win_error::file_not_found, "The system cannot find the file specified."},
      {win_error::access_denied, "Access is denied."},
      {win_error::call_not_implemented, "This function is not supported on this system."},
      {win_error::invalid_name,
       "The filename, directory name, or volume label syntax is incorrect."},
      {win_error::service_already_running, "An instance of the service is already running."},
      {win_error::service_does_not_exist,
       "The specified service does not exist as an installed service."},
      {win_error::service_cannot_accept_ctrl,
       "The service cannot accept control messages at this time."},
      {win_error::service_not_active, "The service has not been started."},
      {win_error::failed_service_controller_connect,
       "The service process could not connect to the service controller."},
      {win_error::service_marked_for_delete, "The specified service has been marked for deletion."},
      {win_error::service_exists, "The specified service already exists."},
  };
  const auto found = messages.find(code);
  OsErrorKind kind = OsErrorKind::other;
  if (code == win_error::file_not_found) kind = OsErrorKind::not_found;
  if (code == win_error::access_denied) kind = OsErrorKind::permission_denied;
  return OsError{code, kind, found == messages.end() ? "Unknown error" : found->second};
}

namespace service_store {
namespace {

// Values are one line each: backslashes and line feeds escaped.
std::string escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Backslashes are doubled first so a stored backslash followed by 'n' stays apart from an
    // escaped line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Inverse of escape: a backslash takes the next character literally except 'n', which becomes a
// line feed; a lone trailing backslash is kept.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      out.push_back(value[i + 1] == 'n' ? '\n' : value[i + 1]);
      ++i;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// A missing key and unparsable text both read as 0, because from_chars leaves value untouched on
// failure; "12x" reads as 12.
std::uint32_t number(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto found = fields.find(key);
  if (found == fields.end()) return 0;
  std::uint32_t value = 0;
  std::from_chars(found->second.data(), found->second.data() + found->second.size(), value);
  return value;
}

// True while the process runs (a zombie has ended).
bool process_alive(std::uint32_t pid) {
  // 0 is the process id that records hold once stopped.
  if (pid == 0) return false;
  // A missing /proc entry gives empty text and so reads as not alive.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the last ')' and a space, since the command name in parentheses may
  // itself hold ')' or spaces; "42 (a) b) S ..." gives S.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

// An exclusive flock on a .lock file in the services directory serialises store access across
// processes; it waits for other holders and retries on EINTR.
OsResult<StoreLock> StoreLock::take(const std::filesystem::path& root) {
  const auto lock_path = services_dir(root) / ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(last_os_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const auto error = last_os_error();
      ::close(fd);
      return tl::unexpected(error);
    }
  }
  return StoreLock(fd);
}

OsResult<std::optional<ServiceRecord>> read_record(const std::filesystem::path& root,
                                                   std::string_view name) {
  // An absent file means no such service; a file that exists but cannot be read, or whose
  // existence cannot be checked, reads as access denied.
  auto text = read_file(state_path(root, name));
  if (!text) {
    std::error_code error;
    if (!std::filesystem::exists(state_path(root, name), error) && !error) return std::nullopt;
    return tl::unexpected(windows_error(win_error::access_denied));
  }
  const std::string_view lines = text->view();
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // One key=value per line, split at the first '='; lines without '=' are skipped and a later
  // duplicate key wins.
  while (start < lines.size()) {
    auto end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(start, end - start);
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      fields[std::string(line.substr(0, eq))] = unescape(line.substr(eq + 1));
    }
    start = end + 1;
  }
  ServiceRecord record;
  record.name = fields["name"];
  record.configuration.display_name = fields["display_name"];
  record.configuration.binary_path = fields["binary_path"];
  record.configuration.service_type = number(fields, "service_type");
  record.configuration.start_type = number(fields, "start_type");
  record.configuration.error_control = number(fields, "error_control");
  record.state = number(fields, "state");
  record.controls_accepted = number(fields, "controls_accepted");
  record.process_id = number(fields, "process_id");
  record.delete_pending = number(fields, "delete_pending") != 0;
  // A record left running by a process that has died or become a zombie reads as stopped, so the
  // service can be started again; nothing is written back here.
  if (record.state != service_state::stopped && !process_alive(record.process_id)) {
    record.state = service_state::stopped;
    record.controls_accepted = 0;
    record.process_id = 0;
  }
  return record;
}

// Writes every field in a fixed key order, each value escaped onto one line, to the name's state
// path.
OsResult<void> write_record(const std::filesystem::path& root, const ServiceRecord& record) {
  const auto& c = record.configuration;
  std::string text;
  const auto add = [&](std::string_view key, const std::string& value) {
    text.append(key).append("=").append(escape(value)).append("\n");
  };
  add("name", record.name);
  add("display_name", c.display_name);
  add("binary_path", c.binary_path);
  add("service_type", std::to_string(c.service_type));
  add("start_type", std::to_string(c.start_type));
  add("error_control", std::to_string(c.error_control));
  add("state", std::to_string(record.state));
  add("controls_accepted", std::to_string(record.controls_accepted));
  add("process_id", std::to_string(record.process_id));
  add("delete_pending", record.delete_pending ? "1" : "0");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return write_private_file(state_path(root, record.name), {bytes, text.size()});
}

OsResult<void> remove_record(const std::filesystem::path& root, std::string_view name) {
  std::error_code ignored;
  // The control socket goes first and its failure is ignored; the result is that of removing the
  // state file.
  std::filesystem::remove(control_path(root, name), ignored);
  return remove_file(state_path(root, name));
}

}  // namespace service_store

namespace {

using service_store::ServiceRecord;
using service_store::StoreLock;

tl::unexpected<ServicePlatformError> fail_code(int code) {
  return tl::unexpected<ServicePlatformError>(windows_error(code));
}

// A failure of the stand-in's own files, shown as the Windows call would fail.
tl::unexpected<ServicePlatformError> fail_os(const OsError& error) {
  // Permission failures become the Windows access-denied number; other OS errors pass through with
  // their errno.
  if (error.kind == OsErrorKind::permission_denied) return fail_code(win_error::access_denied);
  return tl::unexpected<ServicePlatformError>(error);
}

// Names become file names in the store, so separators, nul, "." and ".." are refused, with at most
// 256 bytes.
bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 256 &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != "." && name != "..";
}

// Only type, state, accepted controls and process id are filled; the other fields keep their
// defaults.
ServiceStatus status_of(const ServiceRecord& record) {
  ServiceStatus status;
  status.service_type = record.configuration.service_type;
  status.current_state = record.state;
  status.controls_accepted = record.controls_accepted;
  status.process_id = record.process_id;
  return status;
}

// Waits for the child on a detached thread so an ended service does not remain a zombie.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the service stays a zombie of ours until we end, read as stopped.
  }
}

// Sends one control over the service's socket; answers the service's result code.
ServiceResult<std::uint32_t> send_control(const std::filesystem::path& socket_path,
                                          std::uint32_t code) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // sun_path must hold the path and its terminating nul, hence >=.
  if (path.size() >= sizeof address.sun_path) return fail_os(os_error(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail_os(last_os_error());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Not listening (yet, or any more): the service takes no controls now.
    return fail_code(win_error::service_cannot_accept_ctrl);
  }
  // The code goes as 4 raw bytes in host byte order, as answer_one reads it; a partial send counts
  // as not accepted.
  if (::send(fd.get(), &code, sizeof code, MSG_NOSIGNAL) != sizeof code) {
    return fail_code(win_error::service_cannot_accept_ctrl);
  }
  std::uint32_t answer = 0;
  std::size_t got = 0;
  // If the service closes before the 4-byte answer is complete, the control reads as not accepted.
  while (got < sizeof answer) {
    const auto n = ::recv(fd.get(), reinterpret_cast<char*>(&answer) + got, sizeof answer - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_code(win_error::service_cannot_accept_ctrl);
    got += static_cast<std::size_t>(n);
  }
  return answer;
}

// Starts the launch line detached (own session, no console streams) with the manager's descriptor
// on number 3; answers its process id.
ServiceResult<pid_t> start_detached(const std::filesystem::path& root,
                                    const ServiceRecord& record) {
  // The stored binary path is a Windows command line; its first word is the program and the rest
  // become its arguments.
  auto words = split_windows_command_line(record.configuration.binary_path);
  if (words.empty() || words.front().empty()) return fail_code(win_error::file_not_found);

  int pair[2];
  // One end stays here to send the hello, the other goes to the child; close-on-exec keeps both
  // out of other spawned processes.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail_os(last_os_error());
  }
  // Above 3, so that the child's dup2 onto 3 always makes an inheritable copy.
  UniqueFd ours(::fcntl(pair[0], F_DUPFD_CLOEXEC, 4));
  UniqueFd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, 4));
  ::close(pair[0]);
  ::close(pair[1]);
  if (ours.get() < 0 || theirs.get() < 0) return fail_os(last_os_error());

  // The hello is queued in the socket before the child exists and our end is closed right after,
  // so the child reads three lines and then end of file.
  const std::string hello =
      std::string(service_store::hello_line) + "\n" + root.string() + "\n" + record.name + "\n";
  if (::send(ours.get(), hello.data(), hello.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(hello.size())) {
    return fail_os(last_os_error());
  }
  ours.close();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets /dev/null on its standard streams and the socket on hello_fd; adddup2 onto
  // another number leaves the copy without close-on-exec, so only that copy reaches the new
  // program.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), service_store::hello_fd);
  // POSIX_SPAWN_SETSID puts the child in a new session, detached from the caller's terminal.
  const SpawnAttributes attributes(POSIX_SPAWN_SETSID);
  auto argv = spawn_argv(words.front().c_str(), std::span(words).subspan(1));
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno; a missing program maps to file
  // not found.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (rc == ENOENT || rc == ENOTDIR) return fail_code(win_error::file_not_found);
    return fail_os(os_error(rc));
  }
  // Started children are waited for on a detached thread; the record, not this call, tracks their
  // state.
  reap_in_background(pid);
  return pid;
}

// Holds only the root, name and granted access mask; each call reloads the record under the store
// lock, so it sees changes made by others and by the service itself.
class FileServiceHandle final : public ServiceHandle {
 public:
  FileServiceHandle(std::filesystem::path root, std::string name, std::uint32_t access)
      : root_(std::move(root)), name_(std::move(name)), access_(access) {}

  ServiceResult<ServiceStatus> query_status() override {
    if (!(access_ & service_access::query_status)) return fail_code(win_error::access_denied);
    auto record = locked_record();
    if (!record) return tl::unexpected(record.error());
    return status_of(record->second);
  }

  ServiceResult<ServiceConfiguration> query_configuration() override {
    if (!(access_ & service_access::query_config)) return fail_code(win_error::access_denied);
    auto record = locked_record();
    if (!record) return tl::unexpected(record.error());
    return record->second.configuration;
  }

  ServiceResult<ServiceStatus> control(std::uint32_t code) override {
    // A stop needs the stop right; any other code needs only the query-status right.
    const std::uint32_t needed =
        code == service_control_stop ? service_access::stop : service_access::query_status;
    if (!(access_ & needed)) return fail_code(win_error::access_denied);
    ServiceStatus stopped;  // what a stopped service that was deleted meanwhile reads as
    {
      auto record = locked_record();
      if (!record) return tl::unexpected(record.error());
      const auto& r = record->second;
      if (r.state == service_state::stopped) return fail_code(win_error::service_not_active);
      if (code == service_control_stop && !(r.controls_accepted & service_accept_stop)) {
        return fail_code(win_error::service_cannot_accept_ctrl);
      }
      // Kept so the answer for a service deleted during its stop still carries its type.
      stopped.service_type = r.configuration.service_type;
    }
    // The lock is not held while the service answers: its status report takes it.
    auto answer = send_control(service_store::control_path(root_, name_), code);
    if (!answer) return tl::unexpected(answer.error());
    // A nonzero answer is the handler's own error number, returned as that Windows error.
    if (*answer != 0) return fail_code(static_cast<int>(*answer));
    // The status after the control, whatever rights the handle has for queries. A service marked
    // for deletion goes as soon as it reports STOPPED, which may come before this read: the stop
    // it accepted has then happened.
    auto record = locked_record();
    if (!record) {
      const auto* error = std::get_if<OsError>(&record.error());
      const bool deleted = error != nullptr && error->code == win_error::service_marked_for_delete;
      if (code == service_control_stop && deleted) return stopped;
      return tl::unexpected(record.error());
    }
    return status_of(record->second);
  }

  // Checked and written under one lock, so two starts cannot both see stopped.
  ServiceResult<void> start() override {
    if (!(access_ & service_access::start)) return fail_code(win_error::access_denied);
    auto record = locked_record();
    if (!record) return tl::unexpected(record.error());
    auto& r = record->second;
    if (r.delete_pending) return fail_code(win_error::service_marked_for_delete);
    if (r.state != service_state::stopped) return fail_code(win_error::service_already_running);
    auto pid = start_detached(root_, r);
    if (!pid) return tl::unexpected(pid.error());
    // The record says start pending with the child's pid until the service reports its own state.
    r.state = service_state::start_pending;
    r.controls_accepted = 0;
    r.process_id = static_cast<std::uint32_t>(*pid);
    if (auto written = service_store::write_record(root_, r); !written) {
      return fail_os(written.error());
    }
    return {};
  }

  // A stopped service is removed at once; a running one is only marked, and its record goes when
  // it reports stopped. Marking twice fails as already marked.
  ServiceResult<void> remove() override {
    if (!(access_ & service_access::remove)) return fail_code(win_error::access_denied);
    auto record = locked_record();
    if (!record) return tl::unexpected(record.error());
    auto& r = record->second;
    if (r.delete_pending) return fail_code(win_error::service_marked_for_delete);
    // The state here has already been corrected for a dead process by read_record.
    if (r.state == service_state::stopped) {
      if (auto removed = service_store::remove_record(root_, name_); !removed) {
        return fail_os(removed.error());
      }
      return {};
    }
    r.delete_pending = true;
    if (auto written = service_store::write_record(root_, r); !written) {
      return fail_os(written.error());
    }
    return {};
  }

 private:
  // The store's lock and the service's record; a service deleted since it was opened is error
  // 1072.
  ServiceResult<std::pair<StoreLock, ServiceRecord>> locked_record() {
    // Locking before reading keeps the record from changing while the caller acts on it; the lock
    // travels in the pair, so it stays held until the pair is dropped.
    auto lock = StoreLock::take(root_);
    if (!lock) return fail_os(lock.error());
    auto record = service_store::read_record(root_, name_);
    if (!record) return fail_os(record.error());
    if (!*record) return fail_code(win_error::service_marked_for_delete);
    return std::pair<StoreLock, ServiceRecord>(std::move(*lock), std::move(**record));
  }

  std::filesystem::path root_;
  std::string name_;
  std::uint32_t access_;
};

class FileConnection final : public ServiceManagerConnection {
 public:
  FileConnection(std::filesystem::path root, std::uint32_t access)
      : root_(std::move(root)), access_(access) {}

  // A store without its services directory has no services, and StoreLock::take could not open its
  // lock file there.
  ServiceResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name,
                                                             std::uint32_t access) override {
    if (!valid_name(name)) return fail_code(win_error::invalid_name);
    std::error_code error;
    // A failed existence check reads as no such service.
    if (!std::filesystem::exists(service_store::services_dir(root_), error)) {
      return fail_code(win_error::service_does_not_exist);
    }
    auto lock = StoreLock::take(root_);
    if (!lock) return fail_os(lock.error());
    auto record = service_store::read_record(root_, name);
    if (!record) return fail_os(record.error());
    if (!*record) return fail_code(win_error::service_does_not_exist);
    return std::make_unique<FileServiceHandle>(root_, std::string(name), access);
  }

  ServiceResult<std::unique_ptr<ServiceHandle>> create_service(const NewService& service) override {
    if (!(access_ & service_access::manager_create_service)) {
      return fail_code(win_error::access_denied);
    }
    if (!valid_name(service.name)) return fail_code(win_error::invalid_name);
    auto lock = StoreLock::take(root_);
    if (!lock) return fail_os(lock.error());
    auto existing = service_store::read_record(root_, service.name);
    if (!existing) return fail_os(existing.error());
    // A record marked for deletion still holds the name, so creation reports the mark instead of
    // plain existence.
    if (*existing) {
      return fail_code((*existing)->delete_pending ? win_error::service_marked_for_delete
                                                   : win_error::service_exists);
    }
    ServiceRecord record;
    record.name = service.name;
    record.configuration = service.configuration;
    if (auto written = service_store::write_record(root_, record); !written) {
      return fail_os(written.error());
    }
    return std::make_unique<FileServiceHandle>(root_, service.name, service.access);
  }

 private:
  std::filesystem::path root_;
  std::uint32_t access_;
};

class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(std::filesystem::path root) : root_(std::move(root)) {}

  ServiceResult<std::unique_ptr<ServiceManagerConnection>> connect(std::uint32_t access) override {
    // The root is made by the first connection that may create services; without it there are
    // none. A root this user may not enter refuses the connection.
    const auto dir = service_store::services_dir(root_);
    // Creating access needs read, write and search rights on the directory; other access needs
    // only read and search.
    const bool create = (access & service_access::manager_create_service) != 0;
    if (create) {
      if (auto made = create_private_directories(dir); !made) return fail_os(made.error());
    }
    std::error_code error;
    // A missing directory still connects, and later calls report no services.
    if (std::filesystem::exists(dir, error) &&
        ::access(dir.c_str(), create ? (R_OK | W_OK | X_OK) : (R_OK | X_OK)) != 0) {
      return fail_code(win_error::access_denied);
    }
    return std::make_unique<FileConnection>(root_, access);
  }

  // Writes one file per source under eventlog, holding a single tab-separated line naming the
  // message file.
  OsResult<void> register_event_source(std::string_view name,
                                       std::string_view message_file) override {
    if (auto made = create_private_directories(root_ / "eventlog"); !made) return made;
    // The source's values as the registry holds them, one a line: name, type and data.
    const std::string text = "EventMessageFile\tREG_SZ\t" + std::string(message_file) + "\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return write_private_file(root_ / "eventlog" / std::string(name), {bytes, text.size()});
  }

  // A missing source reads as the Windows file-not-found error; other failures pass through
  // unchanged.
  OsResult<void> remove_event_source(std::string_view name) override {
    auto removed = remove_file(root_ / "eventlog" / std::string(name));
    if (!removed && removed.error().kind == OsErrorKind::not_found) {
      return tl::unexpected(windows_error(win_error::file_not_found));
    }
    return removed;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

// An absolute path in the environment variable overrides the default root; a relative or empty
// value is ignored.
std::filesystem::path service_manager_root() {
  const char* configured = std::getenv("ORVANE_SERVICE_MANAGER_ROOT");
  if (configured != nullptr && configured[0] == '/') return configured;
  return "/var/lib/orvane-service-manager";
}

// Builds a manager over the root without touching the disk; directories are made only by connect.
std::unique_ptr<ServiceManager> service_manager_at(const std::filesystem::path& root) {
  return std::make_unique<FileServiceManager>(root);
}

std::unique_ptr<ServiceManager> local_service_manager() {
  return service_manager_at(service_manager_root());
}

}  // namespace platform
