// The reply envelope and the dsrequest.exe metadata, against the dsrequest.exe stand-in.
#include "orvane_termin_insert/dsrequest_envelope.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "orvane_termin_insert/writer_fixture.h"
#include "read/log_capture.h"
#include "test_support.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;

constexpr std::string_view target = "kestrun::orvane_termin_insert::dsrequest";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A ZI-Zir data path whose DS directory holds the stand-in, answering with a chosen text.
class StandinPractice {
 public:
  StandinPractice() : dir_("envelope_practice") {
    fs::create_directories(ds());
    fs::copy_file(DSREQUEST_STANDIN, ds() / "dsrequest.exe");
  }
  fs::path path() const { return dir_.path(); }
  fs::path ds() const { return dir_.path() / "DS"; }
  // The program's path as every text shows it: the data path joined the Windows way.
  std::string program_text() const { return dir_.path().string() + "\\DS\\dsrequest.exe"; }
  void answer(const std::string& text, int exit_code = 0) const {
    std::ofstream(ds() / "standin_mode") << "answer " << exit_code;
    std::ofstream(ds() / "standin_answer", std::ios::binary) << text;
  }
  void mode(const std::string& mode) const { std::ofstream(ds() / "standin_mode") << mode; }
  int runs() const {
    const auto text = read_text(ds() / "standin_runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  testing::TempDir dir_;
};

// A clock the test moves.
struct TestClock {
  SystemTime now = SystemTime(std::chrono::hours(24 * 365 * 55));
  DsRequestMetadataCache::Clock function() {
    return [this] { return now; };
  }
};

TEST(DsRequestEnvelope, MetadataComesFromTheAnswerMemberByMember) {
  struct Case {
    std::string answer;
    platform::Result<DsRequestMetadata> metadata;
  };
  const std::vector<Case> cases = {
      {"Content-type: application/json\n\n{\"revision\":\"12345\",\"dswinver\":\"5.1\"}",
       DsRequestMetadata{"12345", "00000", "", "", "5.1"}},
      {R"({"revision":"1","anwnr":"2","freigeschaltet":"ja","probeablauf":"nein","dswinver":"3"})"
       "\n",
       DsRequestMetadata{"1", "2", "ja", "nein", "3"}},
      {R"({"revision":12345,"anwnr":null,"dswinver":["5.1"]})", missing_member_metadata},
      // The document starts at the first "{", wherever that is.
      {"[1, {\"revision\":\"1\"}]",
       platform::fail("Failed to parse JSON response: trailing characters at line 1 column 17")},
      // Without one the whole text is the document; one that is no object lacks every member.
      {"[1, 2]", missing_member_metadata},
      {"{\"revision\":\"1\"} and more",
       platform::fail("Failed to parse JSON response: trailing characters at line 1 column 18")},
      {"no json", platform::fail("Failed to parse JSON response: syntax error while parsing "
                                 "value - invalid literal at line 1 column 2")},
      // Bytes that are no UTF-8 become U+FFFD.
      {"{\"revision\":\"a\xff\"}",
       DsRequestMetadata{"a\xef\xbf\xbd", "00000", "", "", "Replacement"}},
  };
  const auto text = [](const platform::Result<DsRequestMetadata>& m) {
    return m ? fmt::format("{}|{}|{}|{}|{}", m->revision, m->anwnr, m->freigeschaltet,
                           m->probeablauf, m->dswinver)
             : m.error();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(metadata_from_answer(c.answer)), text(c.metadata)) << c.answer;
  }
}

// The envelope's bytes are those of Python's json.dumps with sorted keys, compact separators and
// no ASCII escaping, over the same object built by Python itself.
TEST(DsRequestEnvelope, EnvelopeBytesEqualPythonsSortedCompactJson) {
  auto& log = testing::CapturedLog::instance();
  const StandinPractice practice;
  practice.answer(R"({"revision":"R\"1\\","anwnr":"Zahnärzte 🦷","freigeschaltet":"tab\tnl\n",)"
                  R"("probeablauf":"\u0001\u007f","dswinver":"ü\/€"})");
  TestClock clock;
  DsRequestMetadataCache cache(clock.function());
  log.clear();
  const auto envelope = call_dsrequest_envelope(practice.path(), cache, Deadline::max());
  ASSERT_TRUE(envelope);
  const auto metadata = metadata_from_answer(read_text(practice.ds() / "standin_answer"));
  ASSERT_TRUE(metadata);
  const auto python = test::run_program(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "r, a, f, p, d = (s.encode('utf-8', 'surrogateescape').decode('utf-8') for s in "
       "sys.argv[1:])\n"
       "e = {'version': '3.0', 'revision': r, 'anwnr': a, 'freigeschaltet': f, "
       "'probeablauf': p, 'dswinver': d, 'interface': 'orvane', 'paramList': {}, "
       "'ergebnisListe': []}\n"
       "sys.stdout.buffer.write(json.dumps(e, sort_keys=True, separators=(',', ':'), "
       "ensure_ascii=False).encode('utf-8'))\n",
       metadata->revision, metadata->anwnr, metadata->freigeschaltet, metadata->probeablauf,
       metadata->dswinver});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(to_json(*envelope), python.out);
  EXPECT_TRUE(to_json(*envelope).starts_with(R"({"anwnr":"Zahnärzte 🦷","dswinver":"ü/€",)"
                                             R"("ergebnisListe":[],)"));
  EXPECT_TRUE(to_json(*envelope).ends_with(R"("version":"3.0"})"));
  EXPECT_EQ(
      log.lines(target),
      (std::vector<std::string>{
          "DEBUG Cache abgelaufen, frage dsrequest.exe Metadaten neu ab",
          "DEBUG Abfrage dsrequest.exe Metadaten von: " + practice.program_text(),
          "INFO dsrequest.exe Metadaten erfolgreich abgerufen: revision=R\"1\\, anwnr=Zahnärzte "
          "🦷, freigeschaltet=tab\tnl\n, dswinver=ü/€"}));
  // The stand-in got the empty request, announced by the length of its Base64 text.
  EXPECT_EQ(read_text(practice.ds() / "standin_arg"), "24");
}

TEST(DsRequestEnvelope, MetadataIsQueriedOncePer1800Seconds) {
  auto& log = testing::CapturedLog::instance();
  const StandinPractice practice;
  practice.answer(R"({"revision":"1","anwnr":"2","dswinver":"3"})");
  TestClock clock;
  DsRequestMetadataCache cache(clock.function());
  const auto fetched = clock.now;
  const DsRequestMetadata first{"1", "2", "", "", "3"};
  const DsRequestMetadata second{"9", "2", "", "", "3"};
  struct Step {
    std::chrono::system_clock::duration since_fetch;
    int runs;
    std::string log;
    DsRequestMetadata metadata;
  };
  const std::vector<Step> steps = {
      {0s, 1, "DEBUG Cache abgelaufen, frage dsrequest.exe Metadaten neu ab", first},
      {10s, 1, "DEBUG Verwende gecachte dsrequest.exe Metadaten", first},
      {1800s, 1, "DEBUG Verwende gecachte dsrequest.exe Metadaten", first},
      // A clock that went back counts as no time elapsed.
      {-1h, 1, "DEBUG Verwende gecachte dsrequest.exe Metadaten", first},
      {1800s + 100ns, 2, "DEBUG Cache abgelaufen, frage dsrequest.exe Metadaten neu ab", second},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.since_fetch.count());
    if (step.runs == 2) practice.answer(R"({"revision":"9","anwnr":"2","dswinver":"3"})");
    clock.now = fetched + step.since_fetch;
    log.clear();
    EXPECT_EQ(cache.metadata(practice.path(), Deadline::max()), step.metadata);
    EXPECT_EQ(practice.runs(), step.runs);
    EXPECT_EQ(log.lines(target).at(0), step.log);
  }
}

TEST(DsRequestEnvelope, FailedQueriesGiveTheFallbackValuesForAnotherHalfHour) {
  auto& log = testing::CapturedLog::instance();
  const StandinPractice practice;
  const std::string fallback_line = ". Verwende Fallback-Werte.";
  struct Case {
    std::string name;
    std::function<fs::path()> prepare;  // the data path
    std::vector<std::string> log;
    int runs;
  };
  const testing::TempDir empty("envelope_no_program");
  const std::vector<Case> cases = {
      {"no dsrequest.exe",
       [&] { return empty.path(); },
       {"DEBUG Cache abgelaufen, frage dsrequest.exe Metadaten neu ab",
        "WARN Fehler beim Abfragen der dsrequest.exe Metadaten: dsrequest.exe nicht gefunden: " +
            empty.path().string() + "\\DS\\dsrequest.exe" + fallback_line},
       0},
      // A relative data path is shown as joined, not made absolute.
      {"no dsrequest.exe under a relative data path",
       [&] { return fs::relative(empty.path()); },
       {"DEBUG Cache abgelaufen, frage dsrequest.exe Metadaten neu ab",
        "WARN Fehler beim Abfragen der dsrequest.exe Metadaten: dsrequest.exe nicht gefunden: " +
            fs::relative(empty.path()).string() + "\\DS\\dsrequest.exe" + fallback_line},
       0},
      {"exit code 2",
       [&] {
         practice.mode("fail");
         return practice.path();
       },
       {"DEBUG Cache abgelaufen, frage dsrequest.exe Metadaten neu ab",
        "DEBUG Abfrage dsrequest.exe Metadaten von: " + practice.program_text(),
        "WARN Fehler beim Abfragen der dsrequest.exe Metadaten: dsrequest.exe exited with code: "
        "Some(2)" +
            fallback_line},
       1},
      {"a valid answer with a non-zero exit code",
       [&] {
         practice.answer(R"({"revision":"1"})", 3);
         return practice.path();
       },
       {"DEBUG Cache abgelaufen, frage dsrequest.exe Metadaten neu ab",
        "DEBUG Abfrage dsrequest.exe Metadaten von: " + practice.program_text(),
        "WARN Fehler beim Abfragen der dsrequest.exe Metadaten: dsrequest.exe exited with code: "
        "Some(3)" +
            fallback_line},
       2},
      {"not executable",
       [&] {
         fs::permissions(practice.ds() / "dsrequest.exe", fs::perms::owner_read);
         return practice.path();
       },
       {"DEBUG Cache abgelaufen, frage dsrequest.exe Metadaten neu ab",
        "DEBUG Abfrage dsrequest.exe Metadaten von: " + practice.program_text(),
        "ERROR Fehler beim Starten von dsrequest.exe '" + practice.program_text() +
            "': Permission denied (os error 13) (os error: Some(13))",
        "WARN Fehler beim Abfragen der dsrequest.exe Metadaten: Failed to spawn dsrequest.exe: "
        "Permission denied (os error 13)" +
            fallback_line},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    DsRequestMetadataCache cache(clock.function());
    const auto data_path = c.prepare();
    log.clear();
    const auto envelope = call_dsrequest_envelope(data_path, cache, Deadline::max());
    ASSERT_TRUE(envelope);
    EXPECT_EQ((*envelope)["revision"], "00000");
    EXPECT_EQ((*envelope)["anwnr"], "00000");
    EXPECT_EQ((*envelope)["dswinver"], "");
    EXPECT_EQ(log.lines(target), c.log);
    EXPECT_EQ(practice.runs(), c.runs);
    // The fallback is kept like an answer: no start for the next 30 minutes.
    clock.now += 1800s;
    log.clear();
    ASSERT_TRUE(call_dsrequest_envelope(data_path, cache, Deadline::max()));
    EXPECT_EQ(log.lines(target),
              std::vector<std::string>{"DEBUG Verwende gecachte dsrequest.exe Metadaten"});
    EXPECT_EQ(practice.runs(), c.runs);
  }
}

// A read of the answer or the wait for dsrequest.exe's end that fails ends the query with its own
// text. Each runs in a forked child: the read fails through a system-call filter on our end of the
// output pipe, the wait through SIGCHLD ignored, which makes the system reap the child itself.
TEST(DsRequestEnvelope, FailedReadOrWaitEndsTheQueryWithItsText) {
  const StandinPractice practice;
  practice.answer(R"({"revision":"1"})");
  struct Case {
    std::string name;
    std::function<bool()> arm;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"read",
       // Our three pipes take the lowest free descriptors, standard input's two first, then
       // standard output's, whose read end is ours.
       [] { return test_support::fail_system_call(__NR_read, test_support::descriptor_after(2)); },
       "Failed to read stdout: Input/output error (os error 5)"},
      {"wait", [] { return ::signal(SIGCHLD, SIG_IGN) != SIG_ERR; },
       "Failed to wait for process: No child processes (os error 10)"},
  };
  for (const auto& c : cases) {
    const auto outcome = test_support::in_child_process([&]() -> std::string {
      if (!c.arm()) return "fault not injected";
      const auto queried = query_dsrequest_metadata(practice.path(), Deadline::max());
      if (!queried) return "deadline";
      return *queried ? "metadata" : queried->error();
    });
    EXPECT_EQ(outcome, c.error) << c.name;
  }
}

// A query that the pass abandons at its deadline leaves the child it started to end by itself and
// releases the cache: the cache stays empty, so the next call queries again at once.
TEST(DsRequestEnvelope, QueryAbandonedAtTheDeadlineLeavesItsChildRunning) {
  const StandinPractice practice;
  practice.mode("hang");
  TestClock clock;
  DsRequestMetadataCache cache(clock.function());
  // Time enough for the stand-in to start and note its process id on a busy machine; it hangs
  // until released.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(call_dsrequest_envelope(practice.path(), cache, started + 2s));
  const int pid = std::stoi(read_text(practice.ds() / "standin_pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the stand-in was stopped";

  practice.answer(R"({"revision":"7"})");
  const auto envelope = call_dsrequest_envelope(practice.path(), cache, started + 30s);
  ASSERT_TRUE(envelope) << "the abandoned query still holds the cache";
  EXPECT_EQ((*envelope)["revision"], "7");
  EXPECT_EQ(practice.runs(), 2);
  EXPECT_EQ(::kill(pid, 0), 0) << "the first stand-in was stopped";

  // Released, the first child ends and is reaped without anyone waiting for it.
  std::ofstream(practice.ds() / "standin_release").flush();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(::kill(pid, 0), -1) << "the stand-in still runs or was not reaped";
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kestrun
