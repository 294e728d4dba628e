// The per-user base folders under which the project directories are named. Private to platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/system_info.h"

namespace platform {

// The base folders of the per-user directories; empty when they cannot be determined.
struct DirBases {
  std::optional<std::filesystem::path> cache_home;
  std::optional<std::filesystem::path> data_home;

  // XDG_CACHE_HOME and XDG_DATA_HOME when they hold absolute paths, else $HOME/.cache and
  // $HOME/.local/share (HOME from the environment or, failing that, the user database).
  static DirBases from_environment();
};

// The directories are only named here, not created. Fails when a base is missing.
Result<ProjectDirs> project_dirs_for(std::string_view organisation, std::string_view application,
                                     const DirBases& bases);

}  // namespace platform
