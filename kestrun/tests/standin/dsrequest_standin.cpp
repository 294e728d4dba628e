// A stand-in for ZI-Zir's dsrequest.exe in tests. Like the real program it takes one argument, the
// length of the Base64 text on its standard input, reads exactly that many bytes, decrypts them
// with the built-in key and IV and answers while its standard input is still open.
//
// It works in the directory of its own path (argv[0]): it appends a line to "standin_runs", records
// its argument in "standin_arg", its raw input in "standin_input" and its process id in
// "standin_pid", and takes its behaviour from the first word of "standin_mode" (default "reply"):
//   reply  stdout {"received":<decrypted request>} in two writes, "standin-stderr" on stderr
//          between them;
//   fail   "partial answer" on stdout, exit code 2;
//   answer the bytes of the file "standin_answer" on stdout, "standin-stderr" on stderr, and the
//          exit code given as the second word of "standin_mode" (default 0);
//   hang   after reading, wait (up to a minute) until "standin_release" exists, then end silently;
//   flood  1 MiB of 'e' on stderr before reading, then 1 MiB of 'o' on stdout.
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "build_settings.h"
#include "platform/aes.h"
#include "platform/coding.h"

namespace {

constexpr std::size_t flood_bytes = 1024 * 1024;

std::string key;
std::string iv;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::exit(6);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void die(std::string_view why, int code) {
  write_all(STDERR_FILENO, why);
  std::exit(code);
}

std::string decrypt(const std::string& base64) {
  std::string cipher(base64.size() / 4 * 3, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(cipher.data());
  int length = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(base64.data()),
                               static_cast<int>(base64.size()));
  if (length < 0) die("stand-in: input is no Base64", 4);
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) --length;
  auto plain = platform::aes_decrypt(
      platform::AesCipher{platform::AesMode::Cbc, bytes_of(key), bytes_of(iv)},
      std::span<const std::uint8_t>(raw, static_cast<std::size_t>(length)),
      platform::AesPadding::Pkcs7);
  if (!plain) die("stand-in: input does not decrypt", 4);
  return std::string(plain->begin(), plain->end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("stand-in: expected one argument", 3);
  key = platform::hex_decode(build_settings::dsrequest_aes_key_hex).value_or("");
  iv = platform::hex_decode(build_settings::dsrequest_aes_iv_hex).value_or("");
  const auto dir = std::filesystem::path(argv[0]).parent_path();
  std::ofstream(dir / "standin_runs", std::ios::app) << "run\n";
  std::ofstream(dir / "standin_arg") << argv[1];
  std::ofstream(dir / "standin_pid") << ::getpid();
  std::string mode = "reply";
  int answer_exit_code = 0;
  std::ifstream(dir / "standin_mode") >> mode >> answer_exit_code;

  if (mode == "flood") write_all(STDERR_FILENO, std::string(flood_bytes, 'e'));

  const auto announced = std::stoul(argv[1]);
  std::string input(announced, '\0');
  for (std::size_t got = 0; got < announced;) {
    const auto n = ::read(STDIN_FILENO, input.data() + got, announced - got);
    if (n <= 0) die("stand-in: input ended early", 5);
    got += static_cast<std::size_t>(n);
  }
  std::ofstream(dir / "standin_input", std::ios::binary) << input;
  const std::string request = decrypt(input);

  if (mode == "reply") {
    write_all(STDOUT_FILENO, "{\"received\":");
    write_all(STDERR_FILENO, "standin-stderr");
    write_all(STDOUT_FILENO, request + "}");
  } else if (mode == "answer") {
    std::ifstream answer(dir / "standin_answer", std::ios::binary);
    write_all(STDOUT_FILENO, std::string(std::istreambuf_iterator<char>(answer), {}));
    write_all(STDERR_FILENO, "standin-stderr");
    return answer_exit_code;
  } else if (mode == "fail") {
    write_all(STDOUT_FILENO, "partial answer");
    return 2;
  } else if (mode == "hang") {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(dir / "standin_release") &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else if (mode == "flood") {
    write_all(STDOUT_FILENO, std::string(flood_bytes, 'o'));
  }
  return 0;
}
