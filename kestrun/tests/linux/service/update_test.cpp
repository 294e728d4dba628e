// The self-update against an update server on loopback, with real MSI packages: built by wixl and
// signed by osslsigncode with certificates openssl makes at test time (the oracles of the package
// format and of its signature). The background task runs a stand-in msiexec script and a service
// manager that writes every stop and start into the same log as the script, so the log shows the
// order in which the service was stopped, the package installed and the service started.
#include "service/update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "entry/entry.h"
#include "loopback_server.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "process/utils.h"
#include "read/log_capture.h"
#include "service/fake_clock.h"
#include "service/fake_service_manager.h"
#include "temp_dir.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackServer;

// The common name of the certificate that signs the accepted packages; test_settings makes it the
// expected signer.
constexpr std::string_view signer_name = "Orvane Update Test Signer";

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file with the text; executable adds owner read, write and execute to the existing
// permission bits.
void write_text(const fs::path& path, std::string_view text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Runs a tool with the remaining words as its arguments. A failed start or a nonzero exit fails
// the current test, and because ASSERT only returns from this helper, the caller carries on after
// a failure.
void run_tool(const std::vector<std::string>& words) {
  auto ran = platform::run_program(words.front(), {words.begin() + 1, words.end()});
  ASSERT_TRUE(ran) << words.front() << ": " << ran.error();
  ASSERT_EQ(ran->exit_code, 0) << words.front() << ": " << ran->err << ran->out;
}

// A small MSI package (wixl), signed copies of it and the certificates, made once for all tests.
struct Packages {
  // The directory belongs to the single static Packages, so the files last for the whole test
  // process.
  test_support::TempDir dir{"update-packages"};
  fs::path unsigned_msi = dir.path() / "unsigned.msi";
  fs::path signed_msi = dir.path() / "signed.msi";
  fs::path foreign_msi = dir.path() / "foreign.msi";  // signed by another, also trusted, signer
  fs::path tampered_msi = dir.path() / "tampered.msi";
  fs::path roots = dir.path() / "roots.pem";  // both certificates as trusted roots

  // Builds the unsigned package from a one-file WiX source, makes two self-signed code-signing
  // certificates, signs the same unsigned package with each and trusts both. The foreign package
  // therefore differs from the accepted one only in who signed it.
  Packages() {
    const auto d = dir.path();
    write_text(d / "payload.txt", "Lumarel\n");
    write_text(d / "package.wxs", R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Lumarel Test" Version="1.0.0" Manufacturer="Orvane Test" Language="1033"
           UpgradeCode="6f1c3a52-8d0e-4c1b-9a57-1f0f2b6f1e01">
    <Package InstallerVersion="200" Compressed="yes"/>
    <Media Id="1" Cabinet="p.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Lumarel">
          <Component Id="Payload" Guid="6f1c3a52-8d0e-4c1b-9a57-1f0f2b6f1e02">
            <File Id="PayloadFile" Source="payload.txt"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
)");
    run_tool({"wixl", "-o", unsigned_msi.string(), (d / "package.wxs").string()});
    for (const auto& [name, common_name] :
         {std::pair{"maker", std::string(signer_name)}, std::pair{"other", std::string("Other")}}) {
      // Each key is RSA 2048 without a passphrase (-nodes), valid for two days, with the
      // code-signing extended key usage.
      run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                (d / (std::string(name) + "_key.pem")).string(), "-out",
                (d / (std::string(name) + "_cert.pem")).string(), "-subj",
                "/CN=" + common_name + "/O=Orvane Test", "-addext",
                "extendedKeyUsage=codeSigning"});
    }
    auto sign = [&](std::string_view who, const fs::path& out) {
      run_tool({"osslsigncode", "sign", "-certs", (d / (std::string(who) + "_cert.pem")).string(),
                "-key", (d / (std::string(who) + "_key.pem")).string(), "-in",
                unsigned_msi.string(), "-out", out.string()});
    };
    sign("maker", signed_msi);
    sign("other", foreign_msi);
    // Both PEM certificates are concatenated into one file of trusted roots.
    write_text(roots, read_text(d / "maker_cert.pem") + read_text(d / "other_cert.pem"));
    // One byte of the signed content changed after signing.
    std::string bytes = read_text(signed_msi);
    // Flips the lowest bit of the middle byte, so the signature no longer matches the content.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    write_text(tampered_msi, bytes);
  }

  // The function-local static builds all packages on first use and only once; later tests reuse
  // the same files.
  static Packages& get() {
    static Packages packages;
    return packages;
  }
};

// A service that reports its stops and starts into the shared log.
class LoggingServiceManager final : public platform::ServiceManager {
 public:
  // `stop_polls`: how many status queries after the stop control still see StopPending before
  // the service has stopped (its stop is then noted as "stopped"); 0 stops it at once, -1 never.
  LoggingServiceManager(fs::path log, bool installed, std::uint32_t state, int stop_polls = 0)
      : state(state), log_(std::move(log)), installed_(installed), stop_polls_(stop_polls) {}
  // Every connection and handle refers back to this manager, so a stop and a later start act on
  // the same state.
  platform::ServiceResult<std::unique_ptr<platform::ServiceManagerConnection>> connect(
      std::uint32_t) override {
    return std::make_unique<Connection>(*this);
  }
  // Event sources always succeed and are not written to the log.
  platform::OsResult<void> register_event_source(std::string_view, std::string_view) override {
    return {};
  }
  platform::OsResult<void> remove_event_source(std::string_view) override { return {}; }

  // The current service state, set from the constructor and then changed only by stop, status
  // queries and start.
  std::uint32_t state;
  std::function<void()> on_stop;  // called when the stop control arrives

 private:
  // The log is opened anew for each note and appended to, so these lines and the msiexec script's
  // lines appear in the order in which they happened.
  void note(std::string_view what) { std::ofstream(log_, std::ios::app) << what << "\n"; }

  class Handle final : public platform::ServiceHandle {
   public:
    explicit Handle(LoggingServiceManager& m) : m_(m) {}
    // While StopPending, each query counts pending_left_ down, and the query that finds it at 0
    // notes "stopped" and switches the state. With stop_polls 3, three queries still see
    // StopPending and the fourth sees stopped; with a negative count the service never stops.
    platform::ServiceResult<platform::ServiceStatus> query_status() override {
      if (m_.state == platform::service_state::stop_pending && m_.pending_left_ >= 0 &&
          m_.pending_left_-- == 0) {
        m_.note("stopped");
        m_.state = platform::service_state::stopped;
      }
      platform::ServiceStatus status;
      status.current_state = m_.state;
      status.controls_accepted = platform::service_accept_stop;
      return status;
    }
    platform::ServiceResult<platform::ServiceConfiguration> query_configuration() override {
      return platform::ServiceConfiguration{};
    }
    // Only the stop control changes anything: it notes "stop", runs on_stop, then stops at once
    // when stop_polls_ is 0 and goes to StopPending otherwise. Other codes answer with the current
    // state unchanged.
    platform::ServiceResult<platform::ServiceStatus> control(std::uint32_t code) override {
      if (code == platform::service_control_stop) {
        m_.note("stop");
        if (m_.on_stop) m_.on_stop();
        m_.pending_left_ = m_.stop_polls_;
        m_.state = m_.stop_polls_ == 0 ? platform::service_state::stopped
                                       : platform::service_state::stop_pending;
      }
      platform::ServiceStatus answer;
      answer.current_state = m_.state;
      return answer;
    }
    // start is noted and sets the state to running without looking at the state before it.
    platform::ServiceResult<void> start() override {
      m_.note("start");
      m_.state = platform::service_state::running;
      return {};
    }
    platform::ServiceResult<void> remove() override { return {}; }

   private:
    LoggingServiceManager& m_;
  };

  class Connection final : public platform::ServiceManagerConnection {
   public:
    explicit Connection(LoggingServiceManager& m) : m_(m) {}
    platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> open_service(
        std::string_view, std::uint32_t) override {
      // An uninstalled service makes every open fail with the service-does-not-exist error.
      if (!m_.installed_) {
        return tl::unexpected<platform::ServicePlatformError>(
            platform::windows_error(platform::win_error::service_does_not_exist));
      }
      return std::make_unique<Handle>(m_);
    }
    // Creating a service always fails with access denied.
    platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> create_service(
        const platform::NewService&) override {
      return tl::unexpected<platform::ServicePlatformError>(
          platform::windows_error(platform::win_error::access_denied));
    }

   private:
    LoggingServiceManager& m_;
  };

  fs::path log_;
  bool installed_;
  int stop_polls_;
  // Status queries left before a pending stop completes; it is negative when the service never
  // stops.
  int pending_left_ = 0;
};

// Settings for the given URL that expect signer_name's signature, checked against both trusted
// roots.
UpdateSettings test_settings(const std::string& url) {
  UpdateSettings settings;
  settings.update_url = url;
  settings.signer = {std::string(signer_name), Packages::get().roots};
  return settings;
}

// Every file and directory below dir, as a path relative to it; an empty list means that nothing
// was left behind.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    found.push_back(fs::relative(entry.path(), dir).string());
  return found;
}

// --- Pure parts -------------------------------------------------------------------------------

TEST(UpdateRequest, QueryIsFormEncodedAndTextsOutsideVisibleAsciiReadUnknown) {
  // The installed version is added as the installed-version query parameter; this one holds only
  // characters that form encoding keeps, so it appears unchanged.
  EXPECT_EQ(update_request_url("https://u.example/api/zi-zir/v2/update.msi",
                               "2026-01-02_03-04-05_main_0123456789abcdef0123456789abcdef01234567"),
            "https://u.example/api/zi-zir/v2/update.msi?installed-version="
            "2026-01-02_03-04-05_main_0123456789abcdef0123456789abcdef01234567");
  // A space becomes "+"; letters, digits and "*-._" stay as they are; "~", "/", "+", "&" and "="
  // are percent-encoded; "ä" becomes its two UTF-8 bytes.
  EXPECT_EQ(form_encode("a b*-._~/+&=ä"), "a+b*-._%7E%2F%2B%26%3D%C3%A4");
  // A tab and brackets pass; a non-ASCII letter or a newline turns the whole text into "unknown".
  EXPECT_EQ(visible_ascii_or_unknown("Debian 12\t[64-bit]"), "Debian 12\t[64-bit]");
  EXPECT_EQ(visible_ascii_or_unknown("Windows Édition"), "unknown");
  EXPECT_EQ(visible_ascii_or_unknown("a\nb"), "unknown");
}

TEST(UpdateRequest, ProxyEntriesAndTheirLogText) {
  struct Case {
    std::string entry;
    std::string proxy;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"proxy.local:3128", "http://proxy.local:3128/"},
      {"http://proxy.local:8080", "http://proxy.local:8080/"},
      {"https://10.0.0.1:443", "https://10.0.0.1/"},
      {"http=proxy.local:80;https=proxy.local:443", ""},
      {"ftp://proxy.local:21", ""},
  };
  for (const auto& c : cases) {
    auto proxy = proxy_url(c.entry);
    if (c.proxy.empty()) {
      EXPECT_FALSE(proxy) << c.entry << " -> " << *proxy;
    } else {
      ASSERT_TRUE(proxy) << c.entry << ": " << proxy.error();
      EXPECT_EQ(*proxy, c.proxy);
    }
  }
  EXPECT_EQ(proxy_log_text(std::nullopt), "None");
  // The log text is "None", or Some with the value quoted and its quotes and backslashes escaped.
  EXPECT_EQ(proxy_log_text(std::string(R"(a"b\c)")), R"(Some("a\"b\\c"))");
}

TEST(UpdateRequest, PackageNamesAreFreshVersion4Uuids) {
  const std::string a = new_package_file_name();
  const std::string b = new_package_file_name();
  EXPECT_NE(a, b);
  // The prefix is 15 characters, then the 36-character UUID, then ".msi".
  ASSERT_EQ(a.size(), std::string("lumarel-update-").size() + 36 + 4) << a;
  const std::string uuid = a.substr(15, 36);
  // Hyphens stand at 8, 13, 18 and 23, the version digit at 14 is 4, and the variant digit at 19
  // is one of 8, 9, a and b.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[i], '-') << a;
  EXPECT_EQ(uuid[14], '4') << a;
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << a;
  EXPECT_EQ(a.substr(a.size() - 4), ".msi");
}

// --- The update command --------------------------------------------------------------------------

struct UpdateRun {
  // A fresh directory for each run, holding the executable and the temporary directory.
  test_support::TempDir dir{"update-run"};
  testing::FakeService service;
  testing::FakeClock clock;
  fs::path exe = dir.path() / "app" / "orvane-lumarel";
  fs::path temp = dir.path() / "temp";
  std::unique_ptr<testing::FakeServiceManager> manager =
      std::make_unique<testing::FakeServiceManager>(service);
  // host refers to *manager and reads exe, both declared above it, since members are initialised
  // in declaration order; tests may replace executable_path.
  UpdateHost host{*manager, clock, [this] { return platform::Result<fs::path>(exe); }};

  UpdateRun() {
    // A proxy set in the test's environment must not take the loopback requests.
    ::setenv("no_proxy", "127.0.0.1", 1);
    // The executable's directory also receives updater.exe and started.txt.
    fs::create_directories(exe.parent_path());
    fs::create_directories(temp);
    // The "executable": its copy records the arguments it was started with.
    write_text(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started.txt\"\n", true);
  }

  // Settings for the loopback server's update path, with the downloaded package stored below temp.
  UpdateSettings settings(const LoopbackServer& server) {
    auto s = test_settings(server.url(std::string(update_path)));
    s.temp_dir = temp;
    return s;
  }

  // What the started updater copy wrote, once it has.
  std::string started() {
    // Waits up to 5 s (200 × 25 ms) for the file, then 25 ms more so that the script can finish
    // writing it.
    const auto file = exe.parent_path() / "started.txt";
    for (int i = 0; i < 200 && !fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return read_text(file);
  }
};

std::string msi_answer(const fs::path& package) {
  // A 200 answer whose body is the package's bytes.
  return LoopbackServer::answer("HTTP/1.1 200 OK", "content-type: application/x-msi\r\n",
                                read_text(package));
}

TEST(Update, SignedPackageIsStoredPrivatelyAndHandedToTheUpdaterCopy) {
  UpdateRun run;
  LoopbackServer server([](const std::string&) { return msi_answer(Packages::get().signed_msi); });
  auto& log = testing::CapturedLog::instance();
  log.clear();
  // A read-only copy of an earlier run is replaced.
  write_text(run.exe.parent_path() / "updater.exe", "old copy");
  // Owner read only, so the new copy must replace a file that has no write permission.
  fs::permissions(run.exe.parent_path() / "updater.exe", fs::perms::owner_read);

  auto updated = run_update(run.settings(server), run.host);
  ASSERT_TRUE(updated) << updated.error();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  // The request line carries the version, form-encoded, as its query.
  EXPECT_EQ(request.substr(0, request.find("\r\n")),
            "GET /api/zi-zir/v2/update.msi?installed-version=" +
                form_encode(version_header_value()) + " HTTP/1.1");
  EXPECT_NE(request.find("\r\nx-connector-version: " + version_header_value() + "\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("\r\nx-os-version: "), std::string::npos);
  // Neither an authorization header nor the x-lumarelversion header is sent.
  EXPECT_EQ(request.find("authorization"), std::string::npos);
  EXPECT_EQ(request.find("x-lumarelversion"), std::string::npos);

  // The copy was started with the package and the executable; the package lies in a directory
  // only the user can enter, byte for byte as served.
  const std::string started = run.started();
  // One argument per line, since the script prints each argument followed by a newline.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t end; (end = started.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(started.substr(at, end - at));
    return out;
  }();
  ASSERT_EQ(lines.size(), 3u) << started;
  EXPECT_EQ(lines[0], "do-update-background-task");
  EXPECT_EQ(lines[2], run.exe.string());
  const fs::path package = lines[1];
  // The package lies in a directory of its own directly below temp.
  EXPECT_EQ(package.parent_path().parent_path(), run.temp);
  EXPECT_TRUE(package.filename().string().starts_with("lumarel-update-"));
  EXPECT_EQ(read_text(package), read_text(Packages::get().signed_msi));
  struct stat dir_stat {};
  ASSERT_EQ(::stat(package.parent_path().c_str(), &dir_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
  // updater.exe now holds the same bytes as the executable.
  EXPECT_EQ(read_text(run.exe.parent_path() / "updater.exe"), read_text(run.exe));
  EXPECT_TRUE(run.service.calls.empty());  // starting the service is the copy's work
  const auto records = log.lines("kestrun::update");
  // No proxy is configured here, so the logged proxy is None.
  EXPECT_NE(std::find(records.begin(), records.end(), "INFO System-Proxy für Update: None"),
            records.end());
}

TEST(Update, PackagesWithoutTheMakersSignatureAreRefusedAndDeleted) {
  const auto& p = Packages::get();
  // Each package is refused with the signer error; nothing is left in temp, no updater copy is
  // made and the service is never touched.
  for (const fs::path& package : {p.unsigned_msi, p.foreign_msi, p.tampered_msi}) {
    UpdateRun run;
    LoopbackServer server([&](const std::string&) { return msi_answer(package); });
    auto updated = run_update(run.settings(server), run.host);
    ASSERT_FALSE(updated) << package;
    EXPECT_TRUE(updated.error().starts_with("Update-Datei abgelehnt: keine gültige Signatur von '" +
                                            std::string(signer_name) + "'"))
        << updated.error();
    EXPECT_TRUE(files_below(run.temp).empty()) << package;
    EXPECT_FALSE(fs::exists(run.exe.parent_path() / "updater.exe"));
    EXPECT_TRUE(run.service.calls.empty()) << package;
  }
}

TEST(Update, NoUpdateStartsTheServiceAndOtherAnswersFail) {
  struct Case {
    std::string answer;
    bool service_installed;
    std::string error;  // "" for success
    std::vector<std::string> calls;
  };
  const std::string not_modified = "HTTP/1.1 304 Not Modified\r\n\r\n";
  // 304 means no update: an installed, stopped service is opened, queried and started; one that is
  // not installed is only opened and the command still succeeds. A 500 answer or an unknown status
  // fails before the service is touched.
  const std::vector<Case> cases = {
      {not_modified, true, "", {"open", "query_status", "start"}},
      {not_modified, false, "", {"open"}},
      {LoopbackServer::answer("HTTP/1.1 500 Internal Server Error", "", "boom"),
       true,
       "HTTP-Fehler 500 Internal Server Error beim Download der Update-Datei!",
       {}},
      {LoopbackServer::answer("HTTP/1.1 599 Whatever", "", ""),
       true,
       "HTTP-Fehler 599 <unknown status code> beim Download der Update-Datei!",
       {}},
  };
  for (const auto& c : cases) {
    UpdateRun run;
    run.service.exists = c.service_installed;
    // The service reports stopped, so the no-update path starts it.
    run.service.states = {platform::service_state::stopped};
    LoopbackServer server([&](const std::string&) { return c.answer; });
    auto updated = run_update(run.settings(server), run.host);
    if (c.error.empty()) {
      EXPECT_TRUE(updated) << updated.error();
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error(), c.error);
    }
    EXPECT_EQ(run.service.calls, c.calls) << c.answer;
    EXPECT_TRUE(files_below(run.temp).empty());
  }
}

TEST(Update, RedirectsAreFollowedToTheFinalAnswer) {
  UpdateRun run;
  // The first request is redirected; the request that follows the redirect gets 304, which ends
  // the command without a package.
  LoopbackServer server([&](const std::string& request) -> std::optional<std::string> {
    if (request.starts_with("GET /api/")) {
      return LoopbackServer::answer("HTTP/1.1 302 Found", "location: /elsewhere/update.msi\r\n",
                                    "");
    }
    return std::string("HTTP/1.1 304 Not Modified\r\n\r\n");
  });
  auto updated = run_update(run.settings(server), run.host);
  ASSERT_TRUE(updated) << updated.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Two requests in all, the second for the location's path.
  EXPECT_TRUE(requests[1].starts_with("GET /elsewhere/update.msi HTTP/1.1")) << requests[1];
}

TEST(Update, SlowServersOversizedPackagesAndNoServerEndTheDownload) {
  const std::string signed_bytes = read_text(Packages::get().signed_msi);
  struct Case {
    std::string name;
    std::function<std::optional<std::string>()> answer;
    std::uint64_t size_limit;
    std::string error_start;
  };
  // "no head" answers with nullopt, "body stalls" declares 100000 bytes but sends only 1000, and
  // "too large" serves the whole package under a 1000-byte limit.
  const std::vector<Case> cases = {
      {"no head", [] { return std::nullopt; }, 1u << 30, "Fehler beim HTTP-Download"},
      {"body stalls",
       [&] {
         return std::string("HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n") +
                signed_bytes.substr(0, 1000);
       },
       1u << 30, "Fehler beim Lesen der Update-Bytes: error reading response body"},
      {"too large", [&] { return msi_answer(Packages::get().signed_msi); }, 1000,
       "Fehler beim Lesen der Update-Bytes: Das Update ist größer als 1000 Bytes"},
  };
  for (const auto& c : cases) {
    UpdateRun run;
    LoopbackServer server([&](const std::string&) { return c.answer(); });
    auto settings = run.settings(server);
    // Timeouts of 300 ms, so a stalled answer ends in well under a second.
    settings.download.head_timeout = std::chrono::milliseconds(300);
    settings.download.body_timeout = std::chrono::milliseconds(300);
    settings.package_size_limit = c.size_limit;
    const auto started = std::chrono::steady_clock::now();
    auto updated = run_update(settings, run.host);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(updated) << c.name;
    EXPECT_TRUE(updated.error().starts_with(c.error_start)) << c.name << ": " << updated.error();
    // Well short of the 30 s default limits the test's own must have replaced.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    EXPECT_TRUE(files_below(run.temp).empty()) << c.name;
    EXPECT_TRUE(run.service.calls.empty()) << c.name;
  }

  UpdateRun run;
  // Nothing answers on port 1 of loopback, which gives the generic download error.
  auto settings = test_settings("http://127.0.0.1:1/api/zi-zir/v2/update.msi");
  auto refused = run_update(settings, run.host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Fehler beim HTTP-Download");
}

TEST(Update, APackageThatCannotBeStoredEndsTheCommand) {
  UpdateRun run;
  LoopbackServer server([](const std::string&) { return msi_answer(Packages::get().signed_msi); });
  auto settings = run.settings(server);
  // A temporary directory that does not exist, so the package's private directory cannot be made
  // below it.
  settings.temp_dir = run.temp / "missing";
  auto updated = run_update(settings, run.host);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "Konnte die MSI-Update-Datei nicht im Temp-Verzeichnis erstellen");
  EXPECT_TRUE(files_below(run.temp).empty());
  EXPECT_FALSE(fs::exists(run.exe.parent_path() / "updater.exe"));
}

// --- The background task ---------------------------------------------------------------------

struct BackgroundTask {
  test_support::TempDir dir{"update-task"};
  fs::path log = dir.path() / "log.txt";
  fs::path app = dir.path() / "app";
  fs::path updater = app / "updater.exe";
  fs::path original = app / "orvane-lumarel";
  // The package lies in a directory of its own, as run_update stores it.
  fs::path package = dir.path() / "lumarel-update-x" / "lumarel-update-x.msi";
  fs::path msiexec = dir.path() / "msiexec";
  bool installed = true;
  // A task that fails before it stops the service is shown a stopped one, which it must start.
  std::uint32_t service_state = platform::service_state::running;
  int stop_polls = 0;
  testing::FakeClock clock;
  // The path the task sees as its own executable; by default it is the updater copy, and one case
  // sets the original to be refused.
  std::string exe_path = updater.string();
  std::function<void()> on_stop;
  UpdateSettings settings = test_settings("http://127.0.0.1:1/");

  BackgroundTask() {
    fs::create_directories(app);
    fs::create_directories(package.parent_path());
    write_text(original, "exe");
    fs::copy_file(Packages::get().signed_msi, package);
    // The stand-in msiexec: notes its arguments into the shared log, then does what a case asks.
    settings.msiexec = msiexec.string();
    // By default msiexec succeeds.
    msiexec_does("exit 0");
  }

  // The script first appends "msiexec" and its arguments to the shared log, then runs the given
  // shell.
  void msiexec_does(std::string_view shell) {
    write_text(
        msiexec,
        "#!/bin/sh\necho \"msiexec $*\" >> '" + log.string() + "'\n" + std::string(shell) + "\n",
        true);
  }

  platform::Result<void> run() {
    // A new manager is built from the current fields on each run, so whatever a case sets up
    // before run takes effect.
    LoggingServiceManager manager(log, installed, service_state, stop_polls);
    manager.on_stop = on_stop;
    UpdateHost host{manager, clock, [this] { return platform::Result<fs::path>(exe_path); }};
    return run_update_background_task(package.string(), original.string(), settings, host);
  }

  // The shared log line by line; an empty list when no line was written.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST(UpdateBackgroundTask, StopsInstallsAndStartsTheServiceInEveryOutcome) {
  struct Case {
    std::string name;
    std::function<void(BackgroundTask&)> setup;
    std::string error;  // "" for success; "@" stands for the package's path
    bool installs;      // the service was stopped and msiexec ran
    bool package_kept;
  };
  const std::vector<Case> cases = {
      {"installs", [](BackgroundTask&) {}, "", true, true},
      {"a lock file left by a holder that has gone stops nobody",
       [](BackgroundTask& t) { write_text(t.app / "updater.lock", ""); }, "", true, true},
      // Its standard input is empty: reading it to the end ends at once.
      {"msiexec reads its standard input", [](BackgroundTask& t) { t.msiexec_does("cat; exit 0"); },
       "", true, true},
      {"msiexec fails",
       [](BackgroundTask& t) { t.msiexec_does("echo 'Paket kaputt' >&2; exit 1603"); },
       "MSI-Update fehlgeschlagen: MSI-Installation fehlgeschlagen: Paket kaputt\n", true, true},
      {"unsigned package",
       [](BackgroundTask& t) {
         // The package is swapped for the unsigned one, and the service starts out stopped, since
         // the check fails before any stop.
         fs::copy_file(Packages::get().unsigned_msi, t.package,
                       fs::copy_options::overwrite_existing);
         t.service_state = platform::service_state::stopped;
       },
       // The task was given the file and did not make it: it stays.
       "Update-Datei abgelehnt: keine gültige Signatur von 'Orvane Update Test Signer' (no valid "
       "signature from a trusted certificate)",
       false, true},
      {"no package",
       [](BackgroundTask& t) {
         fs::remove(t.package);
         t.service_state = platform::service_state::stopped;
       },
       "MSI-Update-Datei existiert nicht: @", false, false},
      {"not the updater copy",
       [](BackgroundTask& t) {
         t.exe_path = t.original.string();
         t.service_state = platform::service_state::stopped;
       },
       "Der Updater muss als 'updater.exe' ausgeführt werden", false, true},
  };
  for (const auto& c : cases) {
    BackgroundTask task;
    c.setup(task);
    auto done = task.run();
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error();
    } else {
      ASSERT_FALSE(done) << c.name;
      std::string error = c.error;
      if (auto at = error.find('@'); at != std::string::npos)
        error.replace(at, 1, task.package.string());
      EXPECT_EQ(done.error(), error) << c.name;
    }
    // The installing cases log a stop and the msiexec call first; every case, failures included,
    // ends with a start.
    std::vector<std::string> expected;
    if (c.installs) expected = {"stop", "msiexec /i " + task.package.string() + " /qn /norestart"};
    expected.push_back("start");
    EXPECT_EQ(task.log_lines(), expected) << c.name;
    // The lock file is gone in every case, including one left beforehand.
    EXPECT_FALSE(fs::exists(task.app / "updater.lock")) << c.name;
    EXPECT_EQ(fs::exists(task.package), c.package_kept) << c.name;
  }
}

TEST(UpdateBackgroundTask, MsiexecIsWaitedForToItsEnd) {
  // An installation that takes its time, and ends after it has written its outcome.
  BackgroundTask task;
  // Sleeps 2 s, notes its end, writes to standard error and exits with 1603; "msiexec ended"
  // before "start" shows that the wait lasted until msiexec ended.
  task.msiexec_does("sleep 2; echo 'msiexec ended' >> '" + task.log.string() +
                    "'; echo 'spät' >&2; exit 1603");
  auto done = task.run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "MSI-Update fehlgeschlagen: MSI-Installation fehlgeschlagen: spät\n");
  EXPECT_EQ(task.log_lines(), (std::vector<std::string>{
                                  "stop", "msiexec /i " + task.package.string() + " /qn /norestart",
                                  "msiexec ended", "start"}));
}

// A failed wait for msiexec is the task's error, and the service is started all the same. In a
// forked child that ignores SIGCHLD from the service's stop on (after the package's signature
// check, which runs a program of its own), which makes the system reap msiexec itself.
TEST(UpdateBackgroundTask, AFailedWaitForMsiexecIsTheError) {
  BackgroundTask task;
  // Runs when the stop control arrives, so SIGCHLD is ignored only from the stop on and msiexec's
  // child is reaped without a wait.
  task.on_stop = [] { ::signal(SIGCHLD, SIG_IGN); };
  // Runs in a forked child so that the ignored SIGCHLD does not spread to the test process; the
  // log file still shows the child's steps.
  const auto outcome = test_support::in_child_process([&]() -> std::string {
    auto done = task.run();
    return done ? "ok" : done.error();
  });
  // The wait's own error text becomes the task's error.
  EXPECT_EQ(outcome, "MSI-Update fehlgeschlagen: No child processes (os error 10)");
  EXPECT_EQ(task.log_lines(),
            (std::vector<std::string>{
                "stop", "msiexec /i " + task.package.string() + " /qn /norestart", "start"}));
}

TEST(UpdateBackgroundTask, AHeldLockStopsASecondTaskWhichStillStartsTheService) {
  BackgroundTask task;
  task.service_state = platform::service_state::stopped;
  // Holding the lock stands for a first task that is still running.
  auto held = platform::HeldLockFile::try_hold(task.app / "updater.lock");
  ASSERT_TRUE(held) << held.error().text();
  auto done = task.run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Update-Benachrichtigungsdatei existiert bereits. Ein anderes Update läuft "
            "möglicherweise.");
  // Only the start is logged: no stop and no msiexec.
  EXPECT_EQ(task.log_lines(), std::vector<std::string>{"start"});
  EXPECT_TRUE(fs::exists(task.app / "updater.lock"));  // still the first task's
}

TEST(UpdateBackgroundTask, WithoutTheServiceNothingIsInstalledAndTheStartFailureIsTheError) {
  BackgroundTask task;
  task.installed = false;
  auto done = task.run();
  ASSERT_FALSE(done);
  // Opening the service fails, so nothing is logged and no lock file remains.
  EXPECT_EQ(done.error(), "IO error in winapi call");
  EXPECT_TRUE(task.log_lines().empty());
  EXPECT_FALSE(fs::exists(task.app / "updater.lock"));
}

TEST(UpdateBackgroundTask, WaitsForTheServiceToStopBeforeMsiexecButNotForever) {
  const std::string warning =
      "WARN Service ist nach 60 Sekunden noch nicht gestoppt; starte MSI-Installation trotzdem";
  struct Case {
    int stop_polls;
    bool stops;
  };
  // With 3 polls the wait ends once the service has stopped, so "stopped" comes before msiexec and
  // no warning is logged; with -1 the warning is logged once and msiexec runs anyway.
  for (const auto& c : {Case{3, true}, Case{-1, false}}) {
    BackgroundTask task;
    task.stop_polls = c.stop_polls;
    auto& log = testing::CapturedLog::instance();
    log.clear();
    auto done = task.run();
    ASSERT_TRUE(done) << c.stop_polls << ": " << done.error();
    std::vector<std::string> expected = {"stop"};
    if (c.stops) expected.push_back("stopped");
    expected.push_back("msiexec /i " + task.package.string() + " /qn /norestart");
    expected.push_back("start");
    EXPECT_EQ(task.log_lines(), expected) << c.stop_polls;
    const auto records = log.lines("kestrun::update");
    EXPECT_EQ(std::count(records.begin(), records.end(), warning), c.stops ? 0 : 1) << c.stop_polls;
  }
}

TEST(Update, APackageThatIsNotHandedOnIsRemoved) {
  struct Case {
    std::string name;
    std::function<void(UpdateRun&)> setup;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"no executable path",
       [](UpdateRun& run) {
         // The executable path cannot be found, with the error text "x".
         run.host.executable_path = [] { return platform::Result<fs::path>(platform::fail("x")); };
       },
       "Fehler beim Ermitteln des EXE-Pfads: x"},
      {"the copy fails", [](UpdateRun& run) { fs::remove(run.exe); }, "Fehler beim Kopieren von '"},
      {"the copy cannot be started",
       [](UpdateRun& run) {
         // Without the execute permission the copy cannot be started.
         fs::permissions(run.exe, fs::perms::owner_read | fs::perms::owner_write);
       },
       "Fehler beim Starten des Updates: "},
  };
  for (const auto& c : cases) {
    UpdateRun run;
    c.setup(run);
    LoopbackServer server(
        [](const std::string&) { return msi_answer(Packages::get().signed_msi); });
    auto updated = run_update(run.settings(server), run.host);
    ASSERT_FALSE(updated) << c.name;
    EXPECT_TRUE(updated.error().starts_with(c.error_start)) << c.name << ": " << updated.error();
    // In each failure after the download the package is removed.
    EXPECT_TRUE(files_below(run.temp).empty()) << c.name;
  }
}

}  // namespace
}  // namespace kestrun
