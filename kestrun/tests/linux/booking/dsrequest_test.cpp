/*
 * Tests the call of dsrequest.exe from a temporary data path, using a program copied from
 * DSREQUEST_STANDIN. The request goes to the child's input as compact, encrypted JSON. The answer
 * is the child's standard output followed by its standard error. A missing program yields a logged
 * error object, and a child still running at the deadline is left running and later reaped. The
 * empty request's answer is cached by the program's last-write time and the data path. The copied
 * program reads its mode and release files from the DS directory and writes its argument, input,
 * pid and runs there for the tests to inspect.
 */
#include "booking/dsrequest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "platform/log.h"
#include "read/log_capture.h"

#include "temp_dir.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The flood case expects 1 MiB of standard output followed by 1 MiB of standard error.
constexpr std::size_t one_mib = 1024 * 1024;

// Error records of this process since the last clear, as "target: message".
std::vector<std::string> errors_logged() {
  return testing::CapturedLog::instance().messages_at(platform::log::Level::Error);
}

// A file that is absent reads as an empty string, because the failed stream yields no characters;
// the pid poll and runs() rely on this.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A data path whose DS directory holds a copy of the stand-in, both spelled in another case than
// the connector asks for (the Windows program finds them whatever their case).
class DsRequestCall : public ::testing::Test {
 protected:
  // The directory and program are named in another case than dsrequest_exe_path spells them, so
  // each successful call shows that the lookup ignores case.
  void SetUp() override {
    testing::CapturedLog::instance().clear();
    data_ = temp_.path();
    fs::create_directories(data_ / "ds");
    fs::copy_file(DSREQUEST_STANDIN, program());
  }

  fs::path ds() const { return data_ / "ds"; }
  fs::path program() const { return ds() / "DSREQUEST.EXE"; }
  void mode(const std::string& mode) const { std::ofstream(ds() / "standin_mode") << mode; }
  // Counts one newline per run, so before the first run there is no file and the count is 0.
  int runs() const {
    const auto text = read_text(ds() / "standin_runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  test_support::TempDir temp_{"dsrequest_test"};
  fs::path data_;
};

TEST_F(DsRequestCall, InputDecryptsWithOpensslToTheCompactRequest) {
  struct Case {
    std::string request;
    std::string compact;
    std::string argument;  // 4 * ceil(16 * (floor(n / 16) + 1) / 3)
  };
  // The expected argument follows the formula. For "{}", n=2 pads to 16 bytes and 4*ceil(16/3)=24.
  // For the 16-byte object, padding adds a whole block to make 32, and 4*ceil(32/3)=44.
  const std::vector<Case> cases = {
      {"{}", "{}", "24"},
      {R"({ "a" : "12345678" })", R"({"a":"12345678"})", "44"},  // 16 bytes: a whole pad block
      {R"({"b":1,"a":[true,null,"\u00e4\n\u0001"],"a2":-5.5e-1})",
       "{\"a\":[true,null,\"\xc3\xa4\\n\\u0001\"],\"a2\":-0.55,\"b\":1}", "64"},
  };
  // Decrypts the single-line base64 input with the build's key and IV, so the test checks the
  // encryption independently of the connector's own code.
  const std::string openssl = "openssl enc -d -aes-256-cbc -base64 -A -K " +
                              std::string(build_settings::dsrequest_aes_key_hex) + " -iv " +
                              std::string(build_settings::dsrequest_aes_iv_hex) + " -in ";
  for (const auto& c : cases) {
    const auto request = parse_json(c.request);
    ASSERT_TRUE(request);
    const auto answer = call_dsrequest(data_, *request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "{\"received\":" + c.compact + "}standin-stderr");
    EXPECT_EQ(read_text(ds() / "standin_arg"), c.argument);
    const auto input = read_text(ds() / "standin_input");
    // The argument passed to the program equals the byte length of its input.
    EXPECT_EQ(std::to_string(input.size()), c.argument);
    // The input must be one line, as the -A option of the decryption command requires.
    EXPECT_EQ(input.find('\n'), std::string::npos);
    ASSERT_EQ(std::system((openssl + (ds() / "standin_input").string() + " > " +
                           (ds() / "decrypted").string())
                              .c_str()),
              0);
    EXPECT_EQ(read_text(ds() / "decrypted"), c.compact) << c.request;
  }
  EXPECT_TRUE(errors_logged().empty());
}

// In flood mode the child writes 1 MiB to standard error before reading a 300 KiB input, which is
// larger than a pipe buffer. Unless the caller drains standard error while it writes the input,
// both sides block; the 30 s deadline bounds that case.
TEST_F(DsRequestCall, AnswerIsStandardOutputThenStandardErrorWhateverTheExitStatus) {
  struct Case {
    std::string mode;
    JsonValue request;
    std::string answer;
  };
  // flood writes 1 MiB on stderr before it reads an input larger than a pipe buffer.
  const std::vector<Case> cases = {
      {"fail", JsonValue::object(), "partial answer"},
      {"flood", JsonValue::object({{"note", std::string(300 * 1024, 'n')}}),
       std::string(one_mib, 'o') + std::string(one_mib, 'e')},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    const auto answer = call_dsrequest(data_, c.request, std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(answer) << c.mode;
    // The strings are compared inside EXPECT_TRUE so that a failure prints only the size, not 2
    // MiB of text.
    EXPECT_TRUE(*answer == c.answer) << c.mode << ": " << answer->size() << " bytes";
  }
  EXPECT_TRUE(errors_logged().empty());
}

TEST_F(DsRequestCall, MissingProgramAnswersWithTheLoggedErrorObject) {
  fs::remove(program());
  const auto answer = call_dsrequest(data_, JsonValue::object());
  // The joined text, as the JSON text escapes its backslashes.
  const std::string expected =
      "{\"error\":\"failed to run '" + data_.string() +
      "\\\\DS\\\\dsrequest.exe': No such file or directory (os error 2)\"}";
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(errors_logged(),
            std::vector<std::string>{"kestrun::dsrequest: failed to call dsrequest: " + expected});
}

// A relative data path is found from the current directory and shown as joined, not made absolute.
TEST_F(DsRequestCall, ARelativeDataPathIsFoundFromTheCurrentDirectoryAndShownAsJoined) {
  // Relative to the current directory, so the call must resolve the path without making it
  // absolute.
  const fs::path relative = fs::relative(data_);
  ASSERT_TRUE(relative.is_relative()) << relative;
  EXPECT_EQ(call_dsrequest(relative, JsonValue::object()), "{\"received\":{}}standin-stderr");
  fs::remove(program());
  EXPECT_EQ(call_dsrequest(relative, JsonValue::object()),
            "{\"error\":\"failed to run '" + relative.string() +
                "\\\\DS\\\\dsrequest.exe': No such file or directory (os error 2)\"}");
}

// A trailing separator, either backslash or slash, is not doubled. "C:" gets no separator, and the
// empty path yields the bare relative name.
TEST(DsRequestExePath, IsTheDataPathJoinedAsWindowsJoinsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data", "data\\DS\\dsrequest.exe"},
      {"C:\\Praxis", "C:\\Praxis\\DS\\dsrequest.exe"},
      {"C:\\Praxis\\", "C:\\Praxis\\DS\\dsrequest.exe"},
      {"/srv/praxis/", "/srv/praxis/DS\\dsrequest.exe"},
      {"C:", "C:DS\\dsrequest.exe"},
      {"", "DS\\dsrequest.exe"},
      // Kept as spelled: neither made absolute, nor normalised, nor changed in case.
      {"./Daten/../praxis", "./Daten/../praxis\\DS\\dsrequest.exe"},
  };
  for (const auto& [data_path, expected] : cases) {
    EXPECT_EQ(dsrequest_exe_path(data_path), expected) << data_path;
  }
}

// Reads the state letter after ") " in /proc/pid/stat. rfind is used because the command name may
// itself contain ')'. A missing process reads as empty and returns false.
bool alive_and_not_zombie(int pid) {
  const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto after_name = stat.rfind(')');
  return after_name != std::string::npos && stat.size() > after_name + 2 &&
         stat[after_name + 2] != 'Z';
}

// In hang mode the child waits for the release file, so the 300 ms deadline passes while it still
// runs and the call returns no answer.
TEST_F(DsRequestCall, ChildStillRunningAtTheDeadlineIsLeftRunningAndReaped) {
  mode("hang");
  const auto started = std::chrono::steady_clock::now();
  const auto answer = call_dsrequest(data_, JsonValue::object(), started + 300ms);
  EXPECT_FALSE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A slow machine may start the stand-in only after the deadline; its input waits in the pipe.
  int pid = 0;
  for (const auto give_up = std::chrono::steady_clock::now() + 10s;
       pid == 0 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(50ms);
    const auto text = read_text(ds() / "standin_pid");
    if (!text.empty()) pid = std::stoi(text);
  }
  ASSERT_GT(pid, 0);
  // Gives the caller time to stop the child, then checks it is still running and has not been
  // reaped as a zombie.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(alive_and_not_zombie(pid)) << "the child was stopped";

  // Releases the child. kill(pid, 0) keeps succeeding for a zombie, so ESRCH shows the caller also
  // reaped it.
  std::ofstream(ds() / "standin_release").put('x');
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(::kill(pid, 0), -1) << "the child ended but was not reaped";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(errors_logged().empty());
}

// Two calls run the program once. Moving the last-write time forward 1 s changes the key, so the
// fail-mode answer is fetched once and then cached too.
TEST_F(DsRequestCall, EmptyRequestAnswerIsStoredUntilTheProgramChanges) {
  const std::string expected = "{\"received\":{}}standin-stderr";
  EXPECT_EQ(empty_request_answer(data_), expected);
  EXPECT_EQ(empty_request_answer(data_), expected);
  EXPECT_EQ(runs(), 1);
  fs::last_write_time(program(), fs::last_write_time(program()) + 1s);  // a new dsrequest.exe
  mode("fail");
  EXPECT_EQ(empty_request_answer(data_), "partial answer");
  EXPECT_EQ(empty_request_answer(data_), "partial answer");
  EXPECT_EQ(runs(), 2);

  // Without the program there is no last-write time: each pass calls, nothing is stored.
  fs::remove(program());
  const auto missing = empty_request_answer(data_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("{\"error\":\"failed to run '")) << *missing;
}

// The lookups share one cache and run in order. The 600 s lookup finds the entry expired and
// removes it, so the following 1 s lookup also misses. At 599.9 s the entry is still fresh.
TEST(EmptyRequestAnswerCache, EntriesAreFreshForSixHundredSecondsFromTheirStore) {
  using Clock = EmptyRequestAnswerCache::Clock;
  const auto t = Clock::time_point() + 1000h;
  const auto written = fs::file_time_type() + 5s;
  const EmptyRequestAnswerCache::Key key{written, "/data/zizir"};
  struct Case {
    EmptyRequestAnswerCache::Key key;
    Clock::duration after;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {key, 0s, "answer"},
      {key, 599'900ms, "answer"},
      {{written + 1ns, "/data/zizir"}, 1s, std::nullopt},  // another dsrequest.exe
      {{written, "/data/zizir/other"}, 1s, std::nullopt},
      {{written, "/data//zizir"}, 1s, "answer"},  // the same components
      {key, 600s, std::nullopt},                  // expired, and removed:
      {key, 1s, std::nullopt},
  };
  // One store at t; each case looks up at t plus its offset.
  EmptyRequestAnswerCache cache;
  cache.store(key, "answer", t);
  for (const auto& c : cases) {
    EXPECT_EQ(cache.lookup(c.key, t + c.after), c.expected)
        << c.key.data_path << " +" << std::chrono::duration<double>(c.after).count() << "s";
  }
}

// 45 header bytes, two newlines and "{}" make 49. Object keys are written in sorted order.
TEST(DsRequestReply, IsTheHeaderAndTheCompactJson) {
  const auto empty = format_dsrequest_reply(JsonValue::object());
  EXPECT_EQ(empty, "Content-type: application/json; charset=UTF-8\n\n{}");
  EXPECT_EQ(empty.size(), 49u);
  EXPECT_EQ(format_dsrequest_reply(*parse_json(R"({"b":[1,2.5],"a":"x\ty"})")),
            "Content-type: application/json; charset=UTF-8\n\n{\"a\":\"x\\ty\",\"b\":[1,2.5]}");
}

}  // namespace
}  // namespace kestrun
