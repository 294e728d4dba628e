// Who may use what the connector makes on Windows, read back from the system (under Wine on the
// build machine): the access lists of private directories, files and child-process pipes, the
// removal of read-only files and the moves over them, the programs taken from the system directory
// and the test for a console on the standard output.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/code_signature.h"
#include "platform/console_keys.h"
#include "platform/files.h"
#include "temp_dir.h"
#include "windows/named_pipe.h"
#include "windows/owner_only.h"
#include "windows/win_util.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// One entry of an access list: whom it names, what it grants and how it is inherited.
struct Entry {
  std::string sid;
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  bool operator==(const Entry&) const = default;
};

struct AccessList {
  bool is_protected = false;
  std::vector<Entry> entries;
};

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(sid, &text));
  std::string out = win::utf8(text);
  LocalFree(text);
  return out;
}

std::string current_user() {
  auto sid = win::current_user_sid();
  EXPECT_TRUE(sid);
  return sid_text(const_cast<char*>(sid->data()));
}

AccessList read_back(HANDLE object, SE_OBJECT_TYPE type) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result = GetSecurityInfo(object, type, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       &dacl, nullptr, &descriptor);
  EXPECT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
  AccessList list;
  if (result != ERROR_SUCCESS) return list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  list.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    list.entries.push_back(Entry{sid_text(const_cast<DWORD*>(&allowed->SidStart)),
                                 allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask});
  }
  LocalFree(descriptor);
  return list;
}

AccessList read_back(const fs::path& path) {
  win::UniqueHandle handle(CreateFileW(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  EXPECT_TRUE(handle.valid()) << path.string();
  return read_back(handle.get(), SE_FILE_OBJECT);
}

constexpr BYTE inherited_inside = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

Entry full_access(std::string sid, BYTE flags) {
  return Entry{std::move(sid), ACCESS_ALLOWED_ACE_TYPE, flags, FILE_ALL_ACCESS};
}

// Whom the lists of `private_to` name: the user, and LocalSystem where asked for (once, when the
// user is LocalSystem).
std::vector<std::string> admitted(PrivateTo private_to) {
  const std::string user = current_user();
  if (private_to == PrivateTo::user || user == "S-1-5-18") return {user};
  return {user, "S-1-5-18"};
}

std::vector<Entry> full_access_for(const std::vector<std::string>& sids, BYTE flags) {
  std::vector<Entry> entries;
  for (const auto& sid : sids) entries.push_back(full_access(sid, flags));
  return entries;
}

TEST(WindowsAccess, PrivateListsAdmitTheUserAndWhereAskedLocalSystem) {
  // The lists as the system keeps them, read back from an object made with them (Wine keeps the
  // lists of kernel objects but not those of files).
  for (PrivateTo private_to : {PrivateTo::user, PrivateTo::user_and_system}) {
    for (bool container : {true, false}) {
      auto security = win::OwnerOnlySecurity::make(container, private_to);
      ASSERT_TRUE(security) << security.error().text();
      win::UniqueHandle event(CreateEventW(security->attributes(), TRUE, FALSE, nullptr));
      ASSERT_TRUE(event.valid());
      const AccessList list = read_back(event.get(), SE_KERNEL_OBJECT);
      EXPECT_TRUE(list.is_protected);
      EXPECT_EQ(list.entries,
                full_access_for(admitted(private_to), container ? inherited_inside : BYTE{0}));
    }
  }
}

TEST(WindowsAccess, PrivateDirectoriesAndFilesCarryTheirLists) {
  test_support::TempDir dir("access");
  // The update's package: the Windows Installer service, which runs as LocalSystem, opens it.
  for (PrivateTo private_to : {PrivateTo::user, PrivateTo::user_and_system}) {
    auto made = create_private_unique_directory(dir.path(), "lumarel-", private_to);
    ASSERT_TRUE(made) << made.error().text();
    auto file = NewPrivateFile::create(*made / "package.msi", private_to);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(file->close());
    for (const auto& [path, flags] :
         {std::pair{*made, inherited_inside}, std::pair{*made / "package.msi", BYTE{0}}}) {
      const AccessList list = read_back(path);
      if (!list.is_protected) {
        // Wine answers every file with a list of its own making (LocalSystem and the owner, from
        // the Unix mode): what was set cannot be seen there.
        std::printf("the file system keeps no access list of ours: %s\n", path.string().c_str());
        continue;
      }
      EXPECT_EQ(list.entries, full_access_for(admitted(private_to), flags)) << path.string();
    }
  }
}

TEST(WindowsAccess, ChildPipesHaveUnguessableNamesAndLetInOnlyTheUser) {
  const std::string user = current_user();
  std::set<std::wstring> names;
  for (bool child_reads : {true, false, false}) {
    auto pipe = win::make_child_pipe(child_reads);
    ASSERT_TRUE(pipe) << pipe.error().text();
    const std::wstring prefix = L"\\\\.\\pipe\\orvane-lumarel-";
    ASSERT_TRUE(pipe->name.starts_with(prefix));
    const std::wstring rest = pipe->name.substr(prefix.size());
    // 24 random letters and digits, where the process id and a counter were all there was to guess.
    EXPECT_EQ(rest.size(), 24u);
    EXPECT_EQ(
        rest.find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
        std::wstring::npos);
    names.insert(pipe->name);
    const AccessList list = read_back(pipe->ours.get(), SE_KERNEL_OBJECT);
    EXPECT_TRUE(list.is_protected);
    EXPECT_EQ(list.entries, std::vector<Entry>{full_access(user, 0)});
  }
  EXPECT_EQ(names.size(), 3u);
}

bool read_only(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

TEST(WindowsFiles, ReadOnlyFilesAreRemovedAndKeepTheirAttributeWhenTheyStay) {
  test_support::TempDir dir("remove");
  const auto file = dir.path() / "updater.exe";
  std::ofstream(file) << "copy";
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  // What the standard library does with it: error 5, "Access is denied".
  std::error_code error;
  EXPECT_FALSE(fs::remove(file, error));
  EXPECT_EQ(error.value(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(fs::exists(file));

  // Held open without leave to delete it: it stays, read-only as before.
  {
    win::UniqueHandle held(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.valid());
    auto refused = remove_file(file);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(read_only(file));
  }

  auto removed = remove_file(file);
  EXPECT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(fs::exists(file));
  auto missing = remove_file(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OsErrorKind::not_found);
}

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file moved over a read-only, a hidden or a system file takes its place, with its own
// attributes; over one held open without leave to delete it the move is refused, the file there
// stays with its attributes and the moved one where it was.
TEST(WindowsFiles, ReplaceFileMovesOverReadOnlyHiddenAndSystemFiles) {
  test_support::TempDir dir("replace");
  const auto mark = dir.path() / "TERMIN01.cdx.tmp";
  const auto side = dir.path() / "TERMIN01.cdx.tmp.new";
  for (const DWORD attribute :
       {DWORD{FILE_ATTRIBUTE_READONLY}, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
    SCOPED_TRACE(attribute);
    std::ofstream(mark, std::ios::binary) << "old";
    ASSERT_TRUE(SetFileAttributesW(mark.c_str(), attribute));
    std::ofstream(side, std::ios::binary) << "new";
    {
      win::UniqueHandle held(CreateFileW(mark.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(held.valid());
      EXPECT_FALSE(replace_file(side, mark));
      EXPECT_EQ(content_of(mark), "old");
      EXPECT_EQ(GetFileAttributesW(mark.c_str()) & attribute, attribute);
      EXPECT_TRUE(fs::exists(side));
    }
    const auto replaced = replace_file(side, mark);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(content_of(mark), "new");
    EXPECT_EQ(GetFileAttributesW(mark.c_str()) & attribute, 0u);
    EXPECT_FALSE(fs::exists(side));
  }
}

// Restores an environment variable when the test ends.
class SavedVariable {
 public:
  explicit SavedVariable(const wchar_t* name) : name_(name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return;
    value_.resize(size);
    value_.resize(GetEnvironmentVariableW(name, value_.data(), size));
    had_ = true;
  }
  ~SavedVariable() { SetEnvironmentVariableW(name_, had_ ? value_.c_str() : nullptr); }
  SavedVariable(const SavedVariable&) = delete;
  SavedVariable& operator=(const SavedVariable&) = delete;
  const std::wstring& value() const { return value_; }

 private:
  const wchar_t* name_;
  std::wstring value_;
  bool had_ = false;
};

TEST(WindowsPrograms, SystemProgramsComeFromTheSystemDirectoryWhateverPathSays) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(length, 0u);
  const fs::path system_dir(std::wstring(system, length));

  // A directory anyone could write to, ahead of the system directory on PATH, with both planted.
  test_support::TempDir planted("planted");
  for (const char* name : {"schtasks.exe", "msiexec.exe"})
    std::ofstream(planted.path() / name) << "planted";
  SavedVariable path(L"PATH");
  ASSERT_TRUE(
      SetEnvironmentVariableW(L"PATH", (planted.path().wstring() + L";" + path.value()).c_str()));

  for (const char* name : {"schtasks", "msiexec"}) {
    auto found = find_system_program(name);
    ASSERT_TRUE(found) << name << ": " << found.error().text();
    EXPECT_TRUE(fs::equivalent(*found, system_dir / (std::string(name) + ".exe"))) << name;
    EXPECT_EQ(find_program(name).value(), planted.path() / (std::string(name) + ".exe"))
        << "the usual search would have taken the planted one";
  }
  // A path is taken as it stands (tests name their own installer).
  EXPECT_EQ(find_system_program("C:\\tools\\msiexec.exe").value(),
            fs::path(L"C:\\tools\\msiexec.exe"));
  auto missing = find_system_program("orvane-test-no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OsErrorKind::not_found);
}

// Puts a handle in place of one standard handle for the test's time.
class SwappedStdHandle {
 public:
  SwappedStdHandle(DWORD which, HANDLE handle) : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which, handle);
  }
  ~SwappedStdHandle() { SetStdHandle(which_, saved_); }
  SwappedStdHandle(const SwappedStdHandle&) = delete;
  SwappedStdHandle& operator=(const SwappedStdHandle&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

TEST(WindowsConsole, OutputToAFileIsNoTerminalEvenWithAConsoleToReadFrom) {
  test_support::TempDir dir("console");
  win::UniqueHandle file(CreateFileW((dir.path() / "out.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid());
  {
    SwappedStdHandle output(STD_OUTPUT_HANDLE, file.get());
    EXPECT_FALSE(standard_output_is_terminal());
  }

  // A console of our own, where Wine can make one: its output is a terminal; with the output to a
  // file, its input still hands out keys, which is what used to make a redirected install wait.
  // AllocConsole puts the console in place of the standard handles; ours come back afterwards.
  SwappedStdHandle keep_in(STD_INPUT_HANDLE, GetStdHandle(STD_INPUT_HANDLE));
  SwappedStdHandle keep_out(STD_OUTPUT_HANDLE, GetStdHandle(STD_OUTPUT_HANDLE));
  SwappedStdHandle keep_err(STD_ERROR_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  const bool had_console = GetConsoleWindow() != nullptr;
  if (!had_console && !AllocConsole()) {
    std::printf("no console to be had here: only the redirected output was checked\n");
    return;
  }
  win::UniqueHandle console_out(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  win::UniqueHandle console_in(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  if (console_out.valid() && console_in.valid()) {
    SwappedStdHandle input(STD_INPUT_HANDLE, console_in.get());
    {
      SwappedStdHandle output(STD_OUTPUT_HANDLE, console_out.get());
      EXPECT_TRUE(standard_output_is_terminal());
    }
    SwappedStdHandle output(STD_OUTPUT_HANDLE, file.get());
    EXPECT_FALSE(standard_output_is_terminal());
    EXPECT_NE(SingleKeyMode::enter(), nullptr);
  }
  if (!had_console) FreeConsole();
}

TEST(WindowsCodeSignature, ARefusedSignatureShowsItsHresultInHexadecimal) {
  test_support::TempDir dir("signature");
  const auto file = dir.path() / "lumarel-update.msi";
  std::ofstream(file) << "no package at all";
  auto verified = verify_code_signature(file, CodeSigner{"Orvane GmbH", {}});
  ASSERT_FALSE(verified);
  const std::string& text = verified.error();
  EXPECT_TRUE(text.starts_with("no valid signature from a trusted certificate: ")) << text;
  EXPECT_EQ(text.find("os error"), std::string::npos) << text;
  // "(0x800B0003)" at the end, or the hexadecimal form alone: 0x and eight upper-case digits.
  const auto hex = text.rfind("0x");
  ASSERT_NE(hex, std::string::npos) << text;
  const std::string digits = text.substr(hex + 2, 8);
  EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
  EXPECT_EQ(digits.size(), 8u) << text;
  EXPECT_EQ(digits.substr(0, 1), "8") << "an HRESULT of failure: " << text;
}

}  // namespace
}  // namespace platform
