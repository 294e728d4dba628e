// Facts about the running system: the executable's path, the operating-system description and the
// per-user project directories. Plain queries without shared state; any thread may call them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

// The full path of the running executable as the system reports it (Windows: unpaired surrogates
// kept, so the file can be opened by it; path_to_utf8 shows them as U+FFFD, Linux bytes that are
// no UTF-8 stay as they are). A caller that registers or starts the path as text must refuse one
// that is not valid Unicode. The error is the system's text.
Result<std::filesystem::path> executable_path();

// The processors this process may run on (its affinity), at least 1.
unsigned usable_processors();

// From now on a large block (a table's file bytes, its rows, their encoding) goes back to the
// system as soon as it is freed, instead of staying with the heap for reuse: a sync run holds a
// hundred megabytes of encoded rows only until they are compressed, then needs room for the
// compressed body, and the service process lives on between runs. Call once, early in the
// process. (On Windows the heap already serves and releases large blocks this way.)
void return_large_blocks_when_freed();

// The process's command line as UTF-8 elements, the program first. Linux: argv as given. Windows:
// the wide command line split by the Windows rules (split_windows_command_line), since main's
// argv holds only the system code page's rendering of it.
std::vector<std::string> process_arguments(int argc, char** argv);

enum class Bitness { X32, X64, Unknown };

// The operating-system description: its name, version, edition and codename as the system names
// them, and the bitness of the machine.
struct OsInfo {
  std::string type = "Linux";
  std::string version;   // "" when unknown
  std::string edition;   // "" when unknown
  std::string codename;  // "" when unknown
  Bitness bitness = Bitness::Unknown;
};

// The description of the running system.
OsInfo os_info();

// "<type>[ <version>][ (<edition>)][ (<codename>)] [<bitness>]", bitness one of "32-bit",
// "64-bit" and "unknown bitness".
std::string os_text(const OsInfo& info);

struct ProjectDirs {
  std::filesystem::path cache_dir;       // <cache home>/<organisation>/<application>/cache
  std::filesystem::path data_local_dir;  // <data home>/<organisation>/<application>/data
};

// The application's directories under the user's cache and local data folders, named only, not
// created. Fails when the user's folders cannot be determined.
Result<ProjectDirs> project_dirs(std::string_view organisation, std::string_view application);

}  // namespace platform
