// Token verification: the compact JWT form, its header and the claims of both token kinds. An even
// selector hands the input over as a token; an odd one signs it first with the development key
// (the built-in public key's private half), header and claims JSON split by the split marker (a
// standard header when there is none), so that the claims readers behind the signature check are
// reached as well.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/json.h"
#include "cli/tokens.h"
#include "fuzz_input.h"
#include "test_support.h"

namespace {

// Inside the token's time window whatever its claims say about it are.
constexpr std::int64_t kNow = 1'700'000'000;

const kestrun::test::Signer& signer() {
  static const kestrun::test::Signer key = kestrun::test::Signer::development_key();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ORVANE_SOURCE_DIR", ORVANE_SOURCE_DIR, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, rest] = fuzz::take_selector(fuzz::as_text(data, size));
  std::string token(rest);
  if (selector & 1) {
    const auto [first, second] = fuzz::split_input(rest);
    token = second ? signer().token(first, *second) : signer().token(first);
    (void)kestrun::deserialize_base_url_claims(second ? *second : first);
    if (auto doc = kestrun::json::Document::parse(second ? *second : first)) {
      (void)kestrun::deserialize_auth_claims(*doc, doc->root());
    }
  }
  (void)kestrun::verify_auth_token(token, kestrun::public_key(), kNow);
  (void)kestrun::verify_base_url_token(token, kestrun::public_key(), kNow);
  return 0;
}
