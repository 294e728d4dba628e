// Windows form of the system facts: the version from the kernel (RtlGetVersion, which no
// compatibility shim alters), the product name and display version from the registry, the
// bitness of the machine, and the per-user folders from the known folders.
#include <shlobj.h>
#include <windows.h>

#include <bit>
#include <cstdlib>
#include <thread>

#include "platform/system_info.h"
#include "platform/windows_command_line.h"
#include "project_dirs.h"
#include "windows/win_util.h"

namespace platform {
namespace {

std::string registry_text(const wchar_t* name) {
  wchar_t value[256];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return {};
  }
  return win::utf8(value);
}

std::string kernel_version() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  auto get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr) return {};
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version(&info) != 0) return {};
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) {
    CoTaskMemFree(path);
    return std::nullopt;
  }
  std::filesystem::path result(path);
  CoTaskMemFree(path);
  return result;
}

}  // namespace

Result<std::filesystem::path> executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(last_os_error().text());
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(std::move(path));
    }
    path.resize(path.size() * 2);
  }
}

// The processors of the process's affinity within its processor group.
unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    const int count = std::popcount(static_cast<std::uint64_t>(process_mask));
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::string> process_arguments(int, char**) {
  return split_windows_command_line(win::utf8(GetCommandLineW()));
}

OsInfo os_info() {
  OsInfo info;
  info.type = "Windows";
  info.version = kernel_version();
  info.edition = registry_text(L"ProductName");
  info.codename = registry_text(L"DisplayVersion");
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
    case PROCESSOR_ARCHITECTURE_ARM64:
    case PROCESSOR_ARCHITECTURE_IA64:
      info.bitness = Bitness::X64;
      break;
    case PROCESSOR_ARCHITECTURE_INTEL:
    case PROCESSOR_ARCHITECTURE_ARM:
      info.bitness = Bitness::X32;
      break;
    default:
      info.bitness = Bitness::Unknown;
  }
  return info;
}

// The process heap already takes blocks of 512 KiB and more straight from the system and gives
// them back when they are freed.
void return_large_blocks_when_freed() {}

// Both the cache and the local data live under the user's local application data folder. The
// project's directories derive from the roaming one as well (none of those is used): both folders
// are looked up, and without either there are no project directories.
DirBases DirBases::from_environment() {
  const auto local = known_folder(FOLDERID_LocalAppData);
  const auto roaming = known_folder(FOLDERID_RoamingAppData);
  DirBases bases;
  if (local && roaming) {
    bases.cache_home = local;
    bases.data_home = local;
  }
  return bases;
}

}  // namespace platform
