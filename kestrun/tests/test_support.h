// Helpers shared by the connector's tests: running a command and collecting its streams.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::test {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program with the given words (no shell), optional standard input text (Linux only).
Outcome run_program(const std::vector<std::string>& words, const std::string& input = {});

// The process's one scratch directory of program runs and temporary files, removed at exit.
std::string scratch_dir();

std::string write_temp_file(const std::string& name, const std::string& contents);
std::string source_dir();

std::string base64url(std::string_view bytes);

// An Ed25519 signing key for making tokens in tests.
class Signer {
 public:
  static Signer generate();
  // The development key of the fixtures, whose public half is the built-in default.
  static Signer development_key();
  std::string public_pem_single_line() const;
  // "<header>.<claims>.<signature>", each part Base64url of the given JSON.
  std::string token(std::string_view header_json, std::string_view claims_json) const;
  std::string token(std::string_view claims_json) const {
    return token(R"({"alg":"EdDSA","typ":"JWT"})", claims_json);
  }
  // The unpadded Base64url signature of the given bytes.
  std::string signature(std::string_view signing_input) const;

 private:
  std::shared_ptr<void> key_;
};

}  // namespace kestrun::test
