/*
 * Tests the encrypted run configuration: encrypt_run_config serialises a RunConfig to JSON,
 * encrypts it with AES-256-ECB under the key from derive_config_key and writes the cipher text as
 * hex, and decrypt_run_config reverses these steps. The openssl command line, given the same key,
 * serves as the independent cipher on both sides. It decrypts what the code encrypts, and it
 * encrypts chosen plaintexts for the code to decrypt. The other tests cover the padding of a
 * block-aligned text, a refused path, which JSON shapes decryption accepts, the defaults of absent
 * members and the rules for the hex input.
 */
#include "cli/run_config.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/coding.h"
#include "test_support.h"

namespace kestrun {
namespace {

using platform::log::Level;

// The derived key as hex text, the form that openssl's -K option takes.
std::string key_hex() {
  auto key = derive_config_key();
  return platform::hex_encode(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The openssl command line under the same key: the independent implementation of the cipher.
test::Outcome openssl(const std::vector<std::string>& options, const std::string& input) {
  // ECB takes no IV, so -K alone sets the cipher; with no file named, openssl enc reads the input
  // from standard input and writes the result to standard output.
  std::vector<std::string> words = {"openssl", "enc", "-aes-256-ecb", "-K", key_hex()};
  words.insert(words.end(), options.begin(), options.end());
  return test::run_program(words, input);
}

// The values force escaping and optional members: a negative id, UTF-8, a quote, a tab and a
// control byte in the name, a URL with a query, and a path with a backslash.
RunConfig sample_config() {
  RunConfig config;
  config.auth_token.standard.iat = 1'600'000'000;
  config.auth_token.standard.exp = 1'000;  // long past: stored claims are not checked again
  config.auth_token.standard.iss = "orvane";
  config.auth_token.standard.aud = std::set<std::string>{"a", "b"};
  config.auth_token.installation_id = -5;
  config.auth_token.medical_practice_id = 42;
  config.auth_token.customer_name = "Zahnarztpraxis M\xc3\xbcller \"Nord\"\t\x01";
  config.auth_token.session_key = "session-secret";
  config.log_level = Level::Debug;
  config.service_base_url_token = *Url::parse("https://cloud.example/base?x=1");
  config.zi_zir_data_path = "C:\\ZIZIR";
  config.wait_on_error = true;
  return config;
}

TEST(RunConfigCipher, AgreesWithTheOpensslCommandLine) {
  const RunConfig config = sample_config();
  auto text = encrypt_run_config(config);
  ASSERT_TRUE(text) << text.error();
  // The text holds lowercase hex digits only.
  EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string json;
  ASSERT_TRUE(serialize_run_config(config, json));
  EXPECT_EQ(json, R"({"auth_token":{"iat":1600000000,"exp":1000,"iss":"orvane","aud":["a","b"],)"
                  R"("installation_id":-5,"medical_practice_id":42,)"
                  R"("customer_name":"Zahnarztpraxis M)"
                  "\xc3\xbc"
                  R"(ller \"Nord\"\t\u0001","session_key":"session-secret"},"log_level":"DEBUG",)"
                  R"("service_base_url_token":"https://cloud.example/base?x=1",)"
                  R"("zi_zir_data_path":"C:\\ZIZIR","wait_on_error":true})");
  // openssl checks the PKCS#7 padding itself when decrypting.
  auto decrypted = openssl({"-d"}, *platform::hex_decode(*text));
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  EXPECT_EQ(decrypted.out, json);
  // ECB uses no IV or random input, so two encryptions of one configuration give the same text.
  EXPECT_EQ(encrypt_run_config(config), text) << "the same configuration gives the same text";

  // The round trip must restore every member, the long-expired exp included.
  auto back = decrypt_run_config(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);
}

TEST(RunConfigCipher, FullBlockGetsAWholePaddingBlock) {
  RunConfig config = sample_config();
  std::string json;
  ASSERT_TRUE(serialize_run_config(config, json));
  // This padding makes the JSON length a multiple of 160 and so of 16: a 403-byte text gets 77 'x'
  // and becomes 480 bytes, and each 'x' adds exactly one byte because it needs no escaping.
  config.auth_token.customer_name.append(160 - json.size() % 160, 'x');
  json.clear();
  ASSERT_TRUE(serialize_run_config(config, json));
  ASSERT_EQ(json.size() % 16, 0u);
  auto text = encrypt_run_config(config);
  ASSERT_TRUE(text);
  // PKCS#7 adds a whole block of sixteen 0x10 bytes to a block-aligned text, so 480 JSON bytes
  // give 496 cipher bytes, which are 992 hex digits.
  EXPECT_EQ(text->size(), (json.size() + 16) * 2);
  // With -nopad, openssl keeps the padding bytes, so the test can compare them.
  auto plain = openssl({"-d", "-nopad"}, *platform::hex_decode(*text));
  EXPECT_EQ(plain.out, json + std::string(16, '\x10'));
}

TEST(RunConfigCipher, InvalidPathIsRefused) {
  RunConfig config = sample_config();
  // The byte 0xff makes the path invalid UTF-8, and encryption returns the path error instead of a
  // text.
  config.zi_zir_data_path = "C:\\\xff";
  EXPECT_EQ(encrypt_run_config(config).error(), invalid_path_text);
}

// Decryption of texts made by openssl from chosen plaintexts (padding added by the case itself).
TEST(RunConfigCipher, DecryptionRules) {
  const std::string claims =
      R"({"installation_id":1,"medical_practice_id":2,"customer_name":"c","session_key":"s"})";
  // Pads to the next multiple of 16 with bytes whose value is the pad length, from 1 to 16: 90
  // bytes get 6 bytes of 0x06 and become 96.
  auto pkcs7 = [](std::string text) {
    std::size_t pad = 16 - text.size() % 16;
    return text.append(pad, static_cast<char>(pad));
  };
  auto object = [&](std::string_view members) {
    // The doubled braces are literal braces for fmt; the claims become the auth_token member.
    return fmt::format(R"({{"auth_token":{},{}}})", claims, members);
  };
  const std::string base = R"("log_level":"info","zi_zir_data_path":"p")";
  struct Case {
    std::string name;
    std::string plaintext;  // padded
    bool accepted;
  };
  // Padding with spaces is possible because the spaces are JSON whitespace after the object, so
  // once '?' and 0x02 are dropped the rest still parses: 87 bytes plus '?' become 95 with spaces,
  // and 96 with the 0x02.
  auto two_byte_pad = [&](std::string json) {
    // A final block ending in 0x02 whose byte before it is no 0x02: both are removed.
    json.push_back('?');
    while ((json.size() + 1) % 16 != 0) json.insert(json.size() - 1, " ");
    return json + '\x02';
  };
  const std::vector<Case> cases = {
      {"object", pkcs7(object(base)), true},
      {"lenient padding", two_byte_pad(object(base)), true},
      {"padding byte 0", object(base) + std::string(16 - object(base).size() % 16, '\0'), false},
      {"padding byte 17", object(base) + std::string(16 - object(base).size() % 16, '\x11'), false},
      {"extra member", pkcs7(object(base + R"(,"extra":[{}])")), true},
      {"log_level twice", pkcs7(object(base + R"(,"log_level":"warn")")), false},
      {"level as unit variant",
       pkcs7(object(R"("log_level":{"Trace":null},"zi_zir_data_path":"p")")), true},
      {"unknown level", pkcs7(object(R"("log_level":"loud","zi_zir_data_path":"p")")), false},
      {"path missing", pkcs7(object(R"("log_level":"info")")), false},
      {"null base url", pkcs7(object(base + R"(,"service_base_url_token":null)")), true},
      {"relative base url", pkcs7(object(base + R"(,"service_base_url_token":"/x")")), false},
      {"array of four", pkcs7(fmt::format(R"([{},"INFO",null,"p"])", claims)), true},
      {"array of three", pkcs7(fmt::format(R"([{},"INFO",null])", claims)), false},
      {"array of six", pkcs7(fmt::format(R"([{},"INFO",null,"p",true,1])", claims)), false},
      {"line break after", pkcs7(object(base) + "\n"), true},
      {"text after", pkcs7(object(base) + "x"), false},
      {"a string", pkcs7(R"("config")"), false},
  };
  for (const auto& c : cases) {
    // With -nopad, openssl refuses input that is not block-aligned, so every case must pad itself.
    ASSERT_EQ(c.plaintext.size() % 16, 0u) << c.name;
    auto cipher = openssl({"-nopad"}, c.plaintext);
    ASSERT_EQ(cipher.exit_code, 0) << cipher.err;
    auto config = decrypt_run_config(platform::hex_encode(cipher.out));
    EXPECT_EQ(config.has_value(), c.accepted) << c.name;
    // Every refusal of well-formed hex is reported as Unreadable, whatever part of the decrypted
    // text caused it.
    if (!config && !c.accepted) {
      EXPECT_EQ(config.error(), ConfigTextError::Unreadable) << c.name;
    }
  }
}

TEST(RunConfigCipher, DecodedValues) {
  // The input has no service_base_url_token and no wait_on_error, so the test checks that these
  // decode as empty and false.
  auto config = deserialize_run_config(
      R"({"zi_zir_data_path":"p","log_level":"info","auth_token":{"exp":5,"installation_id":1,)"
      R"("medical_practice_id":2,"customer_name":"c","session_key":"s"}})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->log_level, Level::Info);
  EXPECT_FALSE(config->service_base_url_token);
  EXPECT_FALSE(config->wait_on_error);
  EXPECT_EQ(config->auth_token.standard.exp, 5);
}

TEST(RunConfigCipher, HexRules) {
  auto text = *encrypt_run_config(sample_config());
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Uppercase hex digits decode as well.
  EXPECT_TRUE(decrypt_run_config(upper));
  // Empty text counts as Unreadable, not NotHex; an odd digit count or a non-hex digit is NotHex;
  // dropping one byte (two digits) or the final 16-byte block (32 digits) leaves valid hex that
  // does not decrypt to a configuration.
  const std::vector<std::pair<std::string, ConfigTextError>> failures = {
      {"", ConfigTextError::Unreadable},
      {text.substr(1), ConfigTextError::NotHex},
      {"g" + text.substr(1), ConfigTextError::NotHex},
      {text.substr(2), ConfigTextError::Unreadable},
      {text.substr(0, text.size() - 32), ConfigTextError::Unreadable},
  };
  for (const auto& [value, error] : failures) {
    auto config = decrypt_run_config(value);
    // Only the size is shown, so no configuration text reaches the test output.
    ASSERT_FALSE(config) << value.size();
    EXPECT_EQ(config.error(), error) << value.size();
  }
}

}  // namespace
}  // namespace kestrun
