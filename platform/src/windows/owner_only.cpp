/*
 * Builds security descriptors whose access list admits only the current user's SID, and
 * LocalSystem on request, by compiling an SDDL string. make reads the user SID from the process
 * token, renders it as text and compiles the descriptor. The object owns that descriptor and frees
 * it with LocalFree, and a move hands ownership over by nulling the source. attributes() passes it
 * to creation calls, while apply copies just its access list onto an already open handle as a
 * protected list.
 */
#include "windows/owner_only.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "windows/win_util.h"

namespace platform::win {

OsResult<std::string> current_user_sid() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return last_failure();
  UniqueHandle token(raw_token);
  DWORD size = 0;
  // This first call is expected to fail and only reports the buffer size that TokenUser needs.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return last_failure();
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD sid_size = GetLengthSid(user->User.Sid);
  // The SID is copied out because it lives inside the buffer that is released on return.
  return std::string(static_cast<const char*>(user->User.Sid), sid_size);
}

OwnerOnlySecurity::OwnerOnlySecurity(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  // Handles opened with these attributes are not inherited by child processes.
  attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::OwnerOnlySecurity(OwnerOnlySecurity&& other) noexcept
    : OwnerOnlySecurity(other.descriptor_) {
  other.descriptor_ = nullptr;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

OsResult<OwnerOnlySecurity> OwnerOnlySecurity::make(bool container, PrivateTo private_to) {
  auto sid = current_user_sid();
  if (!sid) return tl::unexpected(sid.error());
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<char*>(sid->data()), &sid_text)) return last_failure();
  const std::wstring user = sid_text;
  LocalFree(sid_text);
  // P: protected, no entries inherited from above; OICI: inherited by files and directories made
  // inside; FA: full access; SY: LocalSystem (S-1-5-18), once, also when it is the user.
  const std::wstring inherit = container ? L"OICI" : L"";
  std::wstring sddl = L"D:P(A;" + inherit + L";FA;;;" + user + L")";
  if (private_to == PrivateTo::user_and_system && user != L"S-1-5-18")
    sddl += L"(A;" + inherit + L";FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return last_failure();
  }
  return OwnerOnlySecurity(descriptor);
}

OsResult<void> OwnerOnlySecurity::apply(HANDLE file) const {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted)) return last_failure();
  const DWORD result = SetSecurityInfo(
      file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (result != ERROR_SUCCESS) return tl::unexpected(os_error(static_cast<int>(result)));
  return {};
}

}  // namespace platform::win
