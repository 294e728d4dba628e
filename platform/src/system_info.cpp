/*
 * Formats a line describing the operating system and names per-project cache and data directories
 * under the per-user bases. project_dirs reads those bases from the environment again on every
 * call.
 */
#include "platform/system_info.h"

#include "platform/files.h"
#include "project_dirs.h"

namespace platform {

std::string os_text(const OsInfo& info) {
  std::string text = info.type;
  // Each empty part is left out. Type "Windows", version "10", edition "Pro" and X64 give "Windows
  // 10 (Pro) [64-bit]".
  if (!info.version.empty()) text.append(" ").append(info.version);
  if (!info.edition.empty()) text.append(" (").append(info.edition).append(")");
  if (!info.codename.empty()) text.append(" (").append(info.codename).append(")");
  switch (info.bitness) {
    case Bitness::X32:
      text.append(" [32-bit]");
      break;
    case Bitness::X64:
      text.append(" [64-bit]");
      break;
    case Bitness::Unknown:
      text.append(" [unknown bitness]");
      break;
  }
  return text;
}

Result<ProjectDirs> project_dirs_for(std::string_view organisation, std::string_view application,
                                     const DirBases& bases) {
  // Both bases are required, so having only one of them still fails.
  if (!bases.cache_home || !bases.data_home)
    return fail("the per-user cache and data folders cannot be determined");
  const std::filesystem::path project = path_from_utf8(organisation) / path_from_utf8(application);
  // A cache base /home/u/.cache with organisation "o" and application "a" gives
  // /home/u/.cache/o/a/cache.
  return ProjectDirs{*bases.cache_home / project / "cache", *bases.data_home / project / "data"};
}

Result<ProjectDirs> project_dirs(std::string_view organisation, std::string_view application) {
  return project_dirs_for(organisation, application, DirBases::from_environment());
}

}  // namespace platform
