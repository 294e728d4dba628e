// Joining and opening ZI-Zir table paths. ZI-Zir spells table paths the Windows way, relative to
// its data path and with backslashes (`TMX\DATEN\TERMIN01.DBF`,
// `TMX\DATEN\..\..\DS\daten\PATIENT.DBF`), and Windows finds files whatever the case of their
// names; a copy of the data on a Linux file system keeps whatever case it was written with. Safe
// from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The path text `base` and the relative `name` joined as Windows joins them: a backslash between,
// unless base is empty, already ends in a separator ('\\' or '/') or is a bare drive ("C:", to
// which Windows joins without a separator: C:TMX is relative to the drive's current directory).
// Text only: the result is neither made absolute nor changed in case; resolve_path finds it.
std::string join_windows_path(std::string_view base, std::string_view name);

// The path that path_text names as Windows would find it:
// - '\' and '/' both separate components; empty components and "." are dropped;
// - ".." removes the previous component lexically, and stays at the root at the root;
// - a relative text is taken relative to the current directory;
// - on Windows each component stays as spelled: the system matches names ignoring case;
// - on Linux each component is the exact name when it exists, else the first entry of its
//   directory (by byte order) equal to it ignoring ASCII case, else the name as given, so that
//   opening the result fails with "No such file or directory". Costs one stat when the normalised
//   path exists as spelled.
std::filesystem::path resolve_path(std::string_view path_text);

}  // namespace platform
