// The check of a downloaded program package's Authenticode signature before anything of it runs.
// Windows: WinVerifyTrust and the signer's certificate. Linux: the osslsigncode tool, found on
// PATH. Plain blocking call; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace platform {

// Whose signature a package must carry.
struct CodeSigner {
  // The common name (CN) of the signing certificate, compared exactly.
  std::string common_name;
  // Linux: a PEM file of the root certificates the signature must chain to; empty: the system's
  // CA bundle. Windows: the system's trusted roots always.
  std::filesystem::path trusted_roots;
};

// Succeeds when every signature of the file verifies, over the file's content, with a certificate
// chain to a trusted root, and every signing certificate is the signer's. The error tells why not
// (unsigned, altered, an untrusted chain, another signer, the tool missing).
Result<void> verify_code_signature(const std::filesystem::path& file, const CodeSigner& signer);

}  // namespace platform
