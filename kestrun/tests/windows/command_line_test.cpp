// The built executable (beside this test program) started with command lines as Windows hands them
// over: the program name and the options are read from the one wide command line.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files.h"
#include "temp_dir.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  DWORD exit_code = 0;
  std::string out, err;
};

fs::path executable() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / L"orvane-lumarel.exe";
}

std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Starts the executable with exactly `command_line` (UTF-8), its output into files.
Outcome run(const std::string& command_line) {
  const test_support::TempDir dir("command-line");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto open = [&](const fs::path& path, DWORD access, DWORD disposition) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = open(dir.path() / "out", GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = open(dir.path() / "err", GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::wstring line = platform::path_from_utf8(command_line).native();
  Outcome outcome;
  const fs::path program = executable();
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                     nullptr, nullptr, &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &outcome.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    ADD_FAILURE() << "the executable did not start: " << GetLastError();
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  outcome.out = file_text(dir.path() / "out");
  outcome.err = file_text(dir.path() / "err");
  return outcome;
}

struct Case {
  std::string line;
  DWORD exit_code;
  std::string out_contains;  // "" : standard output is empty
  std::string err_contains;  // "" : standard error is empty
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome outcome = run(c.line);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    if (c.out_contains.empty()) {
      EXPECT_EQ(outcome.out, "");
    } else {
      EXPECT_NE(outcome.out.find(c.out_contains), std::string::npos) << outcome.out;
    }
    if (c.err_contains.empty()) {
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_NE(outcome.err.find(c.err_contains), std::string::npos) << outcome.err;
    }
  }
}

// Inside the program name a double quote anywhere switches quoting, and only the name's file part
// is shown. Options are "--long" and "-s" only: Windows-style words are unknown words.
TEST(WindowsCommandLine, ProgramNameQuotesAndNoWindowsStyleOptions) {
  const std::string unexpected = "The following argument was not expected: ";
  expect_cases({
      {"C:\\\"Program Files\"\\x.exe --version", 0, "orvane-lumarel ", ""},
      {"C:\\\"Program Files\"\\x.exe --help", 0, "x.exe", ""},
      {"\"C:\\Program Files\"\\x.exe help", 0, "check-service", ""},
      {"x.exe update /h", 2, "", unexpected + "/h"},
      {"x.exe check-service /l debug", 2, "",
       "The following arguments were not expected: debug /l"},
      {"x.exe check-service /log-level:debug", 2, "", unexpected + "/log-level:debug"},
      {"x.exe run-once /t abc", 2, "", "The following arguments were not expected: abc /t"},
      {"x.exe run-once /wait-on-error:true", 2, "", unexpected + "/wait-on-error:true"},
      {"x.exe /h", 2, "", "unrecognized subcommand '/h'"},
  });
}

// A data path that only a sharing violation keeps from being opened exists: the directory check
// follows. Where a handle without access rights is granted past the exclusive open (Wine does so,
// as Windows does for ordinary files) the check runs as for any path, with the same outcome.
TEST(WindowsCommandLine, ADataPathHeldExclusivelyExists) {
  const test_support::TempDir dir("data-path");
  const fs::path file = dir.path() / "table.dbf";
  std::ofstream(file) << "x";
  const auto exclusive = [](const fs::path& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  const HANDLE held_dir = exclusive(dir.path());
  const HANDLE held_file = exclusive(file);
  ASSERT_NE(held_dir, INVALID_HANDLE_VALUE);
  ASSERT_NE(held_file, INVALID_HANDLE_VALUE);
  const std::string dir_text = platform::path_to_utf8(dir.path());
  const std::string file_text = platform::path_to_utf8(file);
  expect_cases({
      // The path passes; the missing token is what is reported.
      {"x.exe run-once -p \"" + dir_text + "\"", 2, "", "--auth-token"},
      {"x.exe run-once -p \"" + file_text + "\"", 2, "", "'" + file_text + "' is not a directory"},
  });
  CloseHandle(held_file);
  CloseHandle(held_dir);
}

}  // namespace
}  // namespace kestrun
