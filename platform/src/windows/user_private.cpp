/*
 * Checks who owns a directory and creates files that only their owner can reach. directory_owner
 * sorts a path into link, non-directory, the user's or someone else's, from its attributes and
 * owner SID. make_private_file opens or creates a file with owner-only security and also applies
 * that security to the open handle.
 */
#include "platform/user_private.h"

#include <aclapi.h>
#include <windows.h>

#include <string>

#include "windows/owner_only.h"
#include "windows/win_util.h"

namespace platform {

OsResult<DirectoryOwner> directory_owner(const std::filesystem::path& dir) {
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::last_failure();
  // Reparse points are tested before directories, so a junction to a directory is reported as a
  // link.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return DirectoryOwner::symbolic_link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DirectoryOwner::not_a_directory;

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result =
      GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) return tl::unexpected(os_error(static_cast<int>(result)));
  auto user = win::current_user_sid();
  // `owner` points into `descriptor`, so the comparison has to happen before LocalFree releases
  // it.
  bool own = user && EqualSid(owner, const_cast<char*>(user->data()));
  // What an elevated administrator creates belongs to the Administrators group.
  if (!own && IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    BOOL member = FALSE;
    // The directory counts as the user's only when the current token is an enabled member of that
    // group.
    own = CheckTokenMembership(nullptr, owner, &member) && member;
  }
  LocalFree(descriptor);
  if (!user) return tl::unexpected(user.error());
  return own ? DirectoryOwner::user : DirectoryOwner::someone_else;
}

OsResult<void> make_private_file(const std::filesystem::path& path) {
  auto security = win::OwnerOnlySecurity::make(false);
  if (!security) return tl::unexpected(security.error());
  win::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, security->attributes(),
                                     OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return win::last_failure();
  // OPEN_ALWAYS keeps an existing file, and creation-time security does not apply to an existing
  // file, so the owner-only security is set on the open handle as well.
  return security->apply(file.get());
}

}  // namespace platform
