// Child processes on Windows: CreateProcessW with a quoted command line, standard streams on named
// pipes whose ends of ours are overlapped (so one thread writes, reads and watches the deadline at
// once), and an explicit list of the handles a child inherits (so a child started meanwhile by
// another thread inherits none of ours).
#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows_command_line.h"
#include "windows/named_pipe.h"
#include "windows/owner_only.h"
#include "windows/win_util.h"

namespace platform {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr std::size_t kReadChunk = 8 * 1024;

// An inheritable copy of one of our own standard handles; none when there is none.
win::UniqueHandle inheritable_copy(DWORD which) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return win::UniqueHandle(copy);
}

// Starts program with args, the child's standard streams on the given handles (each may be null),
// inheriting only those, in working_directory (empty: ours).
OsResult<PROCESS_INFORMATION> create_process(const std::filesystem::path& program,
                                             std::span<const std::string> args,
                                             std::array<HANDLE, 3> streams, DWORD flags,
                                             const std::filesystem::path& working_directory = {}) {
  std::vector<std::string> elements{win::utf8(program.native())};
  elements.insert(elements.end(), args.begin(), args.end());
  std::wstring command_line = win::wide(join_windows_command_line(elements));

  std::vector<HANDLE> inherited;
  for (HANDLE h : streams) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return win::last_failure();
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    return win::last_failure();
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams[0];
  startup.StartupInfo.hStdOutput = streams[1];
  startup.StartupInfo.hStdError = streams[2];
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessW(
      program.c_str(), command_line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
      flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
      working_directory.empty() ? nullptr : working_directory.c_str(), &startup.StartupInfo,
      &process);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!created) return tl::unexpected(os_error(static_cast<int>(error)));
  CloseHandle(process.hThread);
  process.hThread = nullptr;
  return process;
}

DWORD wait_ms(ChildProcess::Clock::time_point deadline) {
  if (deadline == ChildProcess::Clock::time_point::max()) return INFINITE;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now());
  return static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 0x7FFF'FFFF));
}

// One overlapped transfer on a pipe end of ours.
struct Transfer {
  HANDLE pipe = nullptr;
  OVERLAPPED overlapped{};
  win::UniqueHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  bool pending = false;
  bool open = true;
  std::array<char, kReadChunk> buffer{};

  // Waits for a pending transfer to give its buffer back after it was cancelled.
  void cancel() {
    if (!pending) return;
    CancelIoEx(pipe, &overlapped);
    DWORD n = 0;
    GetOverlappedResult(pipe, &overlapped, &n, TRUE);
    pending = false;
  }
};

}  // namespace

namespace win {

OsResult<ChildPipe> make_child_pipe(bool child_reads) {
  // About 143 random bits: FILE_FLAG_FIRST_PIPE_INSTANCE makes a name taken first fail rather than
  // join someone else's pipe, and nobody can take it first without knowing it.
  auto random = random_characters(24);
  if (!random) return tl::unexpected(random.error());
  auto security = OwnerOnlySecurity::make(false);
  if (!security) return tl::unexpected(security.error());
  ChildPipe pipe;
  pipe.name = L"\\\\.\\pipe\\orvane-lumarel-" + wide(*random);
  pipe.ours.reset(
      CreateNamedPipeW(pipe.name.c_str(),
                       (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, kPipeBuffer, kPipeBuffer, 0, security->attributes()));
  if (!pipe.ours.valid()) return last_failure();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.child.reset(CreateFileW(pipe.name.c_str(),
                               child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE,
                               0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!pipe.child.valid()) return last_failure();
  return pipe;
}

}  // namespace win

// The child's process handle (null once let go) and our ends of its three pipes.
struct ChildProcess::Handle {
  win::UniqueHandle process;
  win::UniqueHandle in;
  win::UniqueHandle out;
  win::UniqueHandle err;

  void close_pipes() {
    in.reset();
    out.reset();
    err.reset();
  }
  // Nothing to reap on Windows: closing the handles lets the child run on by itself.
  void let_go() {
    close_pipes();
    process.reset();
  }
  void kill_and_wait() {
    close_pipes();
    if (!process.valid()) return;
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    process.reset();
  }
};

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         std::span<const std::string> args) {
  auto in = win::make_child_pipe(true);
  if (!in) return fail(in.error().text());
  auto out = win::make_child_pipe(false);
  if (!out) return fail(out.error().text());
  auto err = win::make_child_pipe(false);
  if (!err) return fail(err.error().text());
  // No creation flags: a console program shares our console (and gets one of its own when we
  // have none), as when it is started from a command prompt.
  auto process =
      create_process(program, args, {in->child.get(), out->child.get(), err->child.get()}, 0);
  if (!process) return fail(process.error().text());
  auto handle = std::make_unique<Handle>();
  handle->process.reset(process->hProcess);
  handle->in = std::move(in->ours);
  handle->out = std::move(out->ours);
  handle->err = std::move(err->ours);
  return ChildProcess(std::move(handle));
}

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() {
  if (handle_) handle_->let_go();
}

Result<ChildExchange> ChildProcess::exchange(std::string_view input, Clock::time_point deadline,
                                             AtDeadline at_deadline, InputEnd input_end) {
  Handle& h = *handle_;
  ChildExchange result;
  std::array<Transfer, 3> transfers;
  Transfer& writer = transfers[0];
  Transfer& out = transfers[1];
  Transfer& err = transfers[2];
  writer.pipe = h.in.get();
  out.pipe = h.out.get();
  err.pipe = h.err.get();
  std::size_t written = 0;
  const auto end_of_input = [&] {
    writer.open = false;
    if (input_end == InputEnd::when_written) h.in.reset();
  };
  // A pipe whose writer has gone answers a read with ERROR_BROKEN_PIPE: the end of that stream.
  const auto read_ended = [&](Transfer& t, const OsError& error) {
    t.open = false;
    if (error.code != ERROR_BROKEN_PIPE && error.code != ERROR_HANDLE_EOF) {
      (&t == &out ? result.out_read_error : result.err_read_error) = error.text();
    }
  };
  if (input.empty()) end_of_input();
  const auto cancel_all = [&] {
    for (Transfer& t : transfers) t.cancel();
  };
  const auto give_up = [&] {
    cancel_all();
    result.deadline_passed = true;
    if (at_deadline == AtDeadline::kill) {
      h.kill_and_wait();
    } else {
      h.let_go();
    }
  };

  while (writer.open || out.open || err.open) {
    // Start what is not under way.
    for (Transfer& t : transfers) {
      if (!t.open || t.pending) continue;
      ResetEvent(t.event.get());
      t.overlapped = OVERLAPPED{};
      t.overlapped.hEvent = t.event.get();
      BOOL started = FALSE;
      if (&t == &writer) {
        const auto want =
            static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 1u << 20));
        started = WriteFile(t.pipe, input.data() + written, want, nullptr, &t.overlapped);
      } else {
        started = ReadFile(t.pipe, t.buffer.data(), static_cast<DWORD>(t.buffer.size()), nullptr,
                           &t.overlapped);
      }
      if (started || GetLastError() == ERROR_IO_PENDING) {
        t.pending = true;
        continue;
      }
      const OsError error = last_os_error();
      if (&t == &writer) {
        cancel_all();
        h.let_go();
        return fail(error.text());
      }
      read_ended(t, error);
    }
    std::vector<HANDLE> events;
    for (Transfer& t : transfers) {
      if (t.pending) events.push_back(t.event.get());
    }
    if (events.empty()) continue;
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(),
                                              FALSE, wait_ms(deadline));
    if (woke == WAIT_FAILED) {
      const OsError error = last_os_error();
      cancel_all();
      for (Transfer* t : {&out, &err}) {
        if (t->open) (t == &out ? result.out_read_error : result.err_read_error) = error.text();
      }
      if (written < input.size()) {
        h.let_go();
        return fail(error.text());
      }
      break;
    }
    // Collect every transfer that completed, whichever woke the wait.
    for (Transfer& t : transfers) {
      if (!t.pending) continue;
      DWORD n = 0;
      if (!GetOverlappedResult(t.pipe, &t.overlapped, &n, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) continue;
        t.pending = false;
        const OsError error = last_os_error();
        if (&t == &writer) {
          cancel_all();
          h.let_go();
          return fail(error.text());
        }
        read_ended(t, error);
        continue;
      }
      t.pending = false;
      if (&t == &writer) {
        written += n;
        if (written == input.size()) end_of_input();
      } else if (n == 0) {
        t.open = false;
      } else {
        (&t == &out ? result.out : result.err).append(t.buffer.data(), n);
      }
    }
    const bool done = !writer.open && !out.open && !err.open;
    if (!done && Clock::now() >= deadline) {
      give_up();
      return result;
    }
  }

  h.close_pipes();
  const DWORD waited = WaitForSingleObject(h.process.get(), wait_ms(deadline));
  if (waited == WAIT_TIMEOUT) {
    give_up();
    return result;
  }
  DWORD code = 0;
  if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(h.process.get(), &code)) {
    result.exit_code = static_cast<int>(code);
  } else {
    result.wait_error = last_os_error().text();
  }
  h.process.reset();
  return result;
}

struct SupervisedChild::Handle {
  win::UniqueHandle process;
};

namespace {

// Starts a child on inheritable copies of our own standard streams.
OsResult<PROCESS_INFORMATION> create_process_on_our_streams(
    const std::filesystem::path& program, std::span<const std::string> args, DWORD flags,
    const std::filesystem::path& working_directory = {}) {
  const win::UniqueHandle in = inheritable_copy(STD_INPUT_HANDLE);
  const win::UniqueHandle out = inheritable_copy(STD_OUTPUT_HANDLE);
  const win::UniqueHandle err = inheritable_copy(STD_ERROR_HANDLE);
  return create_process(program, args, {in.get(), out.get(), err.get()}, flags, working_directory);
}

}  // namespace

OsResult<SupervisedChild> SupervisedChild::spawn(const std::filesystem::path& program,
                                                 std::span<const std::string> args) {
  // The child shares our standard streams.
  auto process = create_process_on_our_streams(program, args, 0);
  if (!process) return tl::unexpected(process.error());
  auto handle = std::make_unique<Handle>();
  handle->process.reset(process->hProcess);
  return SupervisedChild(std::move(handle));
}

SupervisedChild::SupervisedChild(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
SupervisedChild::SupervisedChild(SupervisedChild&& other) noexcept = default;
SupervisedChild::~SupervisedChild() = default;

OsResult<std::optional<int>> SupervisedChild::try_wait() {
  Handle& h = *handle_;
  if (!h.process.valid()) return tl::unexpected(os_error(ERROR_INVALID_HANDLE));
  const DWORD waited = WaitForSingleObject(h.process.get(), 0);
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited == WAIT_FAILED) return win::last_failure();
  DWORD code = 0;
  if (!GetExitCodeProcess(h.process.get(), &code)) return win::last_failure();
  h.process.reset();
  return std::optional<int>(static_cast<int>(code));
}

void SupervisedChild::kill_and_wait() {
  Handle& h = *handle_;
  if (!h.process.valid()) return;
  TerminateProcess(h.process.get(), 1);
  WaitForSingleObject(h.process.get(), INFINITE);
  h.process.reset();
}

void SupervisedChild::kill() {
  Handle& h = *handle_;
  if (!h.process.valid()) return;
  TerminateProcess(h.process.get(), 1);
  h.process.reset();
}

// A name with a separator is taken as it stands; otherwise the directories of PATH (never the
// current directory, where anyone could plant a program), with ".exe" added to a bare name.
OsResult<std::filesystem::path> find_program(std::string_view name) {
  if (name.find_first_of("\\/") != std::string_view::npos)
    return std::filesystem::path(win::wide(name));
  std::wstring file = win::wide(name);
  if (name.find('.') == std::string_view::npos) file += L".exe";
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::wstring_view dirs = path;
  while (!dirs.empty()) {
    const auto semicolon = dirs.find(L';');
    const std::wstring_view dir = dirs.substr(0, semicolon);
    if (!dir.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / file;
      const DWORD attributes = GetFileAttributesW(candidate.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return candidate;
      }
    }
    if (semicolon == std::wstring_view::npos) break;
    dirs.remove_prefix(semicolon + 1);
  }
  return tl::unexpected(os_error(ERROR_FILE_NOT_FOUND));
}

OsResult<std::filesystem::path> find_system_program(std::string_view name) {
  if (name.find_first_of("\\/") != std::string_view::npos)
    return std::filesystem::path(win::wide(name));
  const UINT size = GetSystemDirectoryW(nullptr, 0);
  std::wstring dir(size, L'\0');
  const UINT length = GetSystemDirectoryW(dir.data(), size);
  if (length == 0 || length >= size) return win::last_failure();
  dir.resize(length);
  std::wstring file = win::wide(name);
  if (name.find('.') == std::string_view::npos) file += L".exe";
  std::filesystem::path program = std::filesystem::path(dir) / file;
  const DWORD attributes = GetFileAttributesW(program.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return tl::unexpected(os_error(ERROR_FILE_NOT_FOUND));
  return program;
}

// No console of its own (DETACHED_PROCESS) and our standard streams; its handle is let go at once,
// so nothing of ours waits for it or keeps it.
OsResult<void> start_detached(const std::filesystem::path& program,
                              std::span<const std::string> args,
                              const std::filesystem::path& working_directory) {
  auto process = create_process_on_our_streams(program, args, DETACHED_PROCESS, working_directory);
  if (!process) return tl::unexpected(process.error());
  CloseHandle(process->hProcess);
  return {};
}

}  // namespace platform
