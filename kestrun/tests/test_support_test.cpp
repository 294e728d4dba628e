// Not a test of its own: the shared helpers of the connector's tests (test_support.h) but
// run_program, which is Linux's (linux/test_support_run_program_test.cpp).
#include "test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "temp_dir.h"

namespace kestrun::test {

// The process's one scratch directory of program runs and temporary files, removed at exit.
std::string scratch_dir() {
  // A function-local static, so every call in the process shares one directory, created on first
  // use.
  static const test_support::TempDir dir("kestrun_test");
  return dir.path().string();
}

std::string write_temp_file(const std::string& name, const std::string& contents) {
  const std::string dir = scratch_dir();
  std::string path = dir + "/" + name;
  // Binary mode writes the contents byte for byte and replaces any earlier file of that name.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

std::string source_dir() {
  // Tests that need the sources fail with an exception when the variable is missing.
  const char* dir = std::getenv("ORVANE_SOURCE_DIR");
  if (dir == nullptr) throw std::runtime_error("ORVANE_SOURCE_DIR is not set");
  return dir;
}

// Emits one character per six bits. Leftover bits are padded with zeros and no '=' is added. For
// example, the byte 0xFF gives '_' for its top six bits, then its last two bits shifted left by 4
// give 48, which is 'w', so the result is "_w". Only the lowest `count` bits of `bits` are still
// unread, and the 0x3F mask drops everything above them, so the value wrapping past 32 bits does
// no harm.
std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

namespace {
// Owns the key through a deleter that frees it. A null key, from failed generation or parsing,
// throws instead.
std::shared_ptr<void> own(EVP_PKEY* key) {
  if (key == nullptr) throw std::runtime_error("no key");
  return std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}
}  // namespace

Signer Signer::generate() {
  Signer signer;
  signer.key_ = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return signer;
}

Signer Signer::development_key() {
  std::string path = source_dir() + "/kestrun/tests/fixtures/development_ed25519_private_key.pem";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) throw std::runtime_error("no development key at " + path);
  Signer signer;
  signer.key_ = own(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  return signer;
}

// Newlines are dropped so the PEM fits on one line.
std::string Signer::public_pem_single_line() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY*>(key_.get()));
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem;
  for (long i = 0; i < length; ++i) {
    if (data[i] != '\n') pem.push_back(data[i]);
  }
  BIO_free(bio);
  return pem;
}

std::string Signer::signature(std::string_view signing_input) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get()));
  // An Ed25519 signature is 64 bytes; length receives the size actually written.
  unsigned char sig[64];
  size_t length = sizeof sig;
  EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                 signing_input.size());
  EVP_MD_CTX_free(ctx);
  return base64url(std::string_view(reinterpret_cast<const char*>(sig), length));
}

// The signature covers the two encoded parts joined by '.', and is then appended after another
// '.'.
std::string Signer::token(std::string_view header_json, std::string_view claims_json) const {
  std::string input = base64url(header_json) + "." + base64url(claims_json);
  return input + "." + signature(input);
}

}  // namespace kestrun::test
