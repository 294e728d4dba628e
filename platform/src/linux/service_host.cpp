// The stand-in service host: a process started by the stand-in manager finds the manager's hello on
// descriptor 3, then takes controls over a socket beside its state file (and SIGTERM as STOP) on
// the dispatcher's thread while the service routine runs on its own thread.
#include "platform/service_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "service_store.h"

namespace platform {
namespace {

using service_store::ServiceRecord;

// Wraps a Windows-style error number as the error value a service call returns.
tl::unexpected<ServicePlatformError> fail_code(int code) {
  return tl::unexpected<ServicePlatformError>(windows_error(code));
}

// The dispatcher of this process, while it runs.
struct Dispatcher {
  // Guards every field below; the dispatcher's thread and the service routine's thread both reach
  // them.
  std::mutex mutex;
  // True only while run_service_dispatcher is inside its loop; register_service_control_handler
  // refuses otherwise.
  bool running = false;
  std::filesystem::path root;
  std::string name;
  // Empty until the service registers one; controls arriving before then are answered as not
  // accepted.
  ServiceControlHandler handler;
};
Dispatcher& dispatcher() {
  static Dispatcher instance;
  return instance;
}

// Written by the SIGTERM handler and by the service thread when the routine has returned.
int wake_write_fd = -1;
// The two wake bytes the dispatcher loop reads from the pipe: a stop from SIGTERM, or the
// routine's end.
constexpr char wake_stop = 'T';
constexpr char wake_done = 'D';

// Runs in signal context, so it only writes one byte and restores errno, which write may change;
// the stop itself is handled on the dispatcher's thread.
void on_sigterm(int) {
  const int saved = errno;
  const char byte = wake_stop;
  [[maybe_unused]] const auto n = ::write(wake_write_fd, &byte, 1);
  errno = saved;
}

// The manager's hello on the inherited descriptor: the store's root and the service's name, or
// none when this process was not started by the manager.
std::optional<std::pair<std::string, std::string>> read_hello() {
  const int fd = service_store::hello_fd;
  struct stat info {};
  // Anything but a socket on that descriptor means the manager did not start this process.
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  std::string text;
  // Reads until the manager closes its end or five seconds pass; the poll timeout shrinks each
  // round, so EINTR retries do not stretch the wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[512];
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto first = text.find('\n');
  const auto second = first == std::string::npos ? first : text.find('\n', first + 1);
  const auto third = second == std::string::npos ? second : text.find('\n', second + 1);
  // Needs three line-ended lines: the fixed hello line, then root and name; e.g. hello_line,
  // "/srv" and "svc" each followed by a line feed give the pair ("/srv", "svc").
  if (third == std::string::npos || text.substr(0, first) != service_store::hello_line) {
    return std::nullopt;
  }
  return std::pair(text.substr(first + 1, second - first - 1),
                   text.substr(second + 1, third - second - 1));
}

// Copies the handler under the lock and calls it without, so the handler may run long or call into
// the dispatcher without holding the lock.
std::uint32_t handle_control(std::uint32_t code) {
  ServiceControlHandler handler;
  {
    std::lock_guard lock(dispatcher().mutex);
    handler = dispatcher().handler;
  }
  return handler ? handler(code)
                 : static_cast<std::uint32_t>(win_error::service_cannot_accept_ctrl);
}

// Serves one connection: reads exactly a 4-byte control code in host byte order, waiting at most a
// second for each piece, then sends back the handler's 4-byte answer; a short or slow client is
// closed unanswered.
void answer_one(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::uint32_t code = 0;
  std::size_t got = 0;
  while (got < sizeof code) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 1000) <= 0) break;
    const auto n = ::recv(fd, reinterpret_cast<char*>(&code) + got, sizeof code - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof code) {
    const std::uint32_t answer = handle_control(code);
    ::send(fd, &answer, sizeof answer, MSG_NOSIGNAL);
  }
  ::close(fd);
}

class FileStatusReporter final : public ServiceStatusReporter {
 public:
  FileStatusReporter(std::filesystem::path root, std::string name)
      : root_(std::move(root)), name_(std::move(name)) {}

  // Under the store lock, rewrites the record's state, accepted controls and process id, which is
  // 0 once stopped.
  ServiceResult<void> set_status(const ServiceStatus& status) override {
    auto lock = service_store::StoreLock::take(root_);
    if (!lock) return tl::unexpected<ServicePlatformError>(lock.error());
    auto record = service_store::read_record(root_, name_);
    if (!record) return tl::unexpected<ServicePlatformError>(record.error());
    if (!*record) return fail_code(win_error::service_does_not_exist);
    ServiceRecord& r = **record;
    r.state = status.current_state;
    r.controls_accepted = status.controls_accepted;
    r.process_id =
        status.current_state == service_state::stopped ? 0 : static_cast<std::uint32_t>(::getpid());
    // A service marked for deletion that reports stopped has its record and socket removed instead
    // of written.
    if (r.state == service_state::stopped && r.delete_pending) {
      auto removed = service_store::remove_record(root_, name_);
      if (!removed) return tl::unexpected<ServicePlatformError>(removed.error());
      return {};
    }
    auto written = service_store::write_record(root_, r);
    if (!written) return tl::unexpected<ServicePlatformError>(written.error());
    return {};
  }

 private:
  std::filesystem::path root_;
  std::string name_;
};

}  // namespace

ServiceResult<void> run_service_dispatcher(std::string_view name, ServiceMain service_main) {
  if (name.find('\0') != std::string_view::npos) {
    return tl::unexpected<ServicePlatformError>(
        ServiceLayerFailure{"Service name contains a nul byte"});
  }
  auto hello = read_hello();
  // Only a process whose hello names this same service may dispatch it; otherwise the call fails
  // as a failed controller connection.
  if (!hello || hello->second != name) {
    return fail_code(win_error::failed_service_controller_connect);
  }
  const std::filesystem::path root = hello->first;

  const std::string socket_path = service_store::control_path(root, name).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating nul, hence >=.
  if (socket_path.size() >= sizeof address.sun_path) {
    return tl::unexpected<ServicePlatformError>(os_error(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // The old socket file is unlinked before bind, which would otherwise fail with EADDRINUSE on an
  // existing path.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::unlink(socket_path.c_str());
  if (listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return tl::unexpected<ServicePlatformError>(last_os_error());
  }
  ::chmod(socket_path.c_str(), 0600);

  int wake[2];
  // Non-blocking so the signal handler's write cannot block on a full pipe.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return tl::unexpected<ServicePlatformError>(last_os_error());
  }
  UniqueFd wake_read(wake[0]);
  UniqueFd wake_write(wake[1]);
  wake_write_fd = wake_write.get();
  struct sigaction stop_action {};
  stop_action.sa_handler = on_sigterm;
  sigemptyset(&stop_action.sa_mask);
  // SA_RESTART lets slow calls interrupted by SIGTERM resume instead of failing with EINTR.
  stop_action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  ::sigaction(SIGTERM, &stop_action, &previous);

  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().running = true;
    dispatcher().root = root;
    dispatcher().name = std::string(name);
    // Cleared before the routine starts, so a handler from an earlier dispatch is never called.
    dispatcher().handler = nullptr;
  }
  // Captures by reference; the locals outlive the thread because it is joined before returning.
  std::thread service_thread([&] {
    service_main({std::string(name)});
    const char byte = wake_done;
    [[maybe_unused]] const auto n = ::write(wake_write_fd, &byte, 1);
  });

  // Waits on the wake pipe and the listener together; a failed poll, such as EINTR from SIGTERM,
  // just loops.
  for (bool done = false; !done;) {
    pollfd watched[2] = {{wake_read.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents != 0) {
      char bytes[16];
      const auto n = ::read(wake_read.get(), bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) {
        // A stop byte read after the done byte in the same batch is ignored, since the routine has
        // already returned.
        if (bytes[i] == wake_done) done = true;
        if (bytes[i] == wake_stop && !done) handle_control(service_control_stop);
      }
    }
    if (!done && watched[1].revents != 0) answer_one(listener.get());
  }
  // The earlier SIGTERM action is restored only after the thread has joined.
  service_thread.join();
  ::sigaction(SIGTERM, &previous, nullptr);
  wake_write_fd = -1;
  ::unlink(socket_path.c_str());
  std::lock_guard lock(dispatcher().mutex);
  dispatcher().running = false;
  dispatcher().handler = nullptr;
  return {};
}

// Succeeds only while the dispatcher for this same name runs; the new handler replaces any earlier
// one.
ServiceResult<std::unique_ptr<ServiceStatusReporter>> register_service_control_handler(
    std::string_view name, ServiceControlHandler handler) {
  std::lock_guard lock(dispatcher().mutex);
  if (!dispatcher().running || dispatcher().name != name) {
    return fail_code(win_error::service_does_not_exist);
  }
  dispatcher().handler = std::move(handler);
  return std::make_unique<FileStatusReporter>(dispatcher().root, dispatcher().name);
}

}  // namespace platform
