// WinVerifyTrust checks a signature over the file's content and its chain to the system's trusted
// roots, revocation included. It checks one signature per call: the first, whose check also counts
// the others, then each further one by its index. The signer's name is taken from the verified
// state before it is closed.
#include "platform/code_signature.h"

#include <windows.h>
// After windows.h.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "windows/win_util.h"

namespace platform {
namespace {

// The signature selection of WINTRUST_DATA from Windows 8 on, which mingw-w64's header lacks.
constexpr DWORD kVerifySpecific = 0x1;     // WSS_VERIFY_SPECIFIC
constexpr DWORD kGetSecondaryCount = 0x2;  // WSS_GET_SECONDARY_SIG_COUNT

struct SignatureSettings {
  DWORD cbStruct;
  DWORD dwIndex;
  DWORD dwFlags;
  DWORD cSecondarySigs;
  DWORD dwVerifiedSigIndex;
  void* pCryptoPolicy;
};

struct TrustData {
  WINTRUST_DATA data;
  SignatureSettings* pSignatureSettings;
};

// The common name of the signing certificate of a verified signature, "" when it has none.
std::string signer_common_name(HANDLE state) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  if (provider == nullptr) return {};
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr) return {};
  CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(signer, 0);
  if (certificate == nullptr || certificate->pCert == nullptr) return {};
  wchar_t name[512];
  const DWORD length =
      CertGetNameStringW(certificate->pCert, CERT_NAME_ATTR_TYPE, 0,
                         const_cast<char*>(szOID_COMMON_NAME), name, std::size(name));
  return length > 1 ? win::utf8(std::wstring_view(name, length - 1)) : std::string();
}

struct Checked {
  LONG status = 0;
  DWORD further_signatures = 0;
  std::string common_name;
};

Checked check_signature(const std::wstring& path, DWORD index) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  SignatureSettings settings{};
  settings.cbStruct = sizeof settings;
  settings.dwIndex = index;
  settings.dwFlags = kVerifySpecific | (index == 0 ? kGetSecondaryCount : 0);
  TrustData trust{};
  trust.data.cbStruct = sizeof trust;
  trust.data.dwUIChoice = WTD_UI_NONE;
  trust.data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  trust.data.dwUnionChoice = WTD_CHOICE_FILE;
  trust.data.pFile = &file;
  trust.data.dwStateAction = WTD_STATEACTION_VERIFY;
  trust.data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  trust.pSignatureSettings = &settings;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const auto no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
  Checked checked;
  checked.status = WinVerifyTrust(no_window, &action, &trust.data);
  if (checked.status == ERROR_SUCCESS) {
    checked.common_name = signer_common_name(trust.data.hWVTStateData);
    checked.further_signatures = settings.cSecondarySigs;
  }
  trust.data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(no_window, &action, &trust.data);
  return checked;
}

}  // namespace

Result<void> verify_code_signature(const std::filesystem::path& file, const CodeSigner& signer) {
  const std::wstring path = file.native();
  DWORD signatures = 1;
  for (DWORD index = 0; index < signatures; ++index) {
    const Checked checked = check_signature(path, index);
    if (checked.status != ERROR_SUCCESS) {
      // WinVerifyTrust answers an HRESULT (TRUST_E_..., CERT_E_...), not a system error code.
      return fail("no valid signature from a trusted certificate: " +
                  win::hresult_text(checked.status));
    }
    if (index == 0) signatures += checked.further_signatures;
    if (checked.common_name.empty()) return fail("no signer named in the signature");
    if (checked.common_name != signer.common_name) {
      return fail("signed by '" + checked.common_name + "', not by '" + signer.common_name + "'");
    }
  }
  return {};
}

}  // namespace platform
