// The run configuration: its JSON form read directly, the configuration text read as given (hex,
// AES, padding), and the input encrypted as the service stores it and read back, so that the JSON
// reader is reached through the decryption too.
#include <cstdint>
#include <string>

#include "cli/run_config.h"
#include "fuzz_input.h"
#include "platform/aes.h"
#include "platform/coding.h"

namespace {

std::string sealed_text(std::string_view json) {
  const auto key = kestrun::derive_config_key();
  const auto sealed = platform::aes_encrypt({platform::AesMode::Ecb, key, {}}, fuzz::as_bytes(json),
                                            platform::AesPadding::Pkcs7);
  if (!sealed) return {};
  return platform::hex_encode({reinterpret_cast<const char*>(sealed->data()), sealed->size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)kestrun::deserialize_run_config(text);
  (void)kestrun::decrypt_run_config(text);
  (void)kestrun::decrypt_run_config(sealed_text(text));
  return 0;
}
