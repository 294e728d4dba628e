// Facts about the running system: the executable's path, the operating-system description and the
// per-user project directories. Plain queries without shared state; any thread may call them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The full path of the running executable (/proc/self/exe on Linux), which must be valid UTF-8.
Result<std::string> executable_path();

enum class Bitness { X32, X64, Unknown };

// The operating-system description. On Linux: type from NAME, version from VERSION_ID, edition from
// VARIANT and codename from VERSION_CODENAME of os-release; bitness from the kernel's machine name.
struct OsInfo {
  std::string type = "Linux";
  std::string version;   // "" when unknown
  std::string edition;   // "" when unknown
  std::string codename;  // "" when unknown
  Bitness bitness = Bitness::Unknown;
};

// Reads /etc/os-release (or /usr/lib/os-release) and uname.
OsInfo os_info();

// The description from the text of an os-release file and a machine name such as "x86_64".
OsInfo os_info_from(std::string_view os_release_text, std::string_view machine);

// "<type>[ <version>][ (<edition>)][ (<codename>)] [<bitness>]", bitness one of "32-bit",
// "64-bit" and "unknown bitness".
std::string os_text(const OsInfo& info);

// The base folders of the per-user directories; empty when they cannot be determined.
struct DirBases {
  std::optional<std::filesystem::path> cache_home;
  std::optional<std::filesystem::path> data_home;

  // XDG_CACHE_HOME and XDG_DATA_HOME when they hold absolute paths, else $HOME/.cache and
  // $HOME/.local/share (HOME from the environment or, failing that, the user database).
  static DirBases from_environment();
};

struct ProjectDirs {
  std::filesystem::path cache_dir;       // <cache home>/<organisation>/<application>/cache
  std::filesystem::path data_local_dir;  // <data home>/<organisation>/<application>/data
};

// The directories are only named here, not created. Fails when a base is missing.
Result<ProjectDirs> project_dirs_for(std::string_view organisation, std::string_view application,
                                     const DirBases& bases);

}  // namespace platform
