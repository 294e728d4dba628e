/*
 * Turns URL text into a Url by following the WHATWG basic URL parser without a base URL, and
 * rebuilds the Url's href text from its parts. Url::parse trims and cleans the input, then
 * UrlParser::run steps a state machine over it byte by byte. The machine fills the scheme,
 * credentials, host, port, path segments or opaque path, query and fragment of url_, and serialise
 * then builds href_ from them and records where the path lies inside it. Hosts go through
 * parse_host, which picks IPv6, an opaque host, or ICU IDNA followed by an IPv4 check. with_path
 * reruns only the path states on a copy.
 */
#include "cli/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "platform/coding.h"

namespace kestrun {

using platform::fail;
using platform::Result;

namespace {

// Percent-encode sets, as bit tests over ASCII; every byte from 0x7F up is always encoded.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Decides whether byte c must be percent-encoded in the given component; each set adds printable
// characters to the controls, DEL and non-ASCII bytes that are always encoded, so a space is kept
// only by C0Control and a single quote is encoded only by SpecialQuery.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto one_of = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != chars.npos;
  };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return one_of(" \"<>`");
    case EncodeSet::Query:
      return one_of(" \"#<>");
    case EncodeSet::SpecialQuery:
      return one_of(" \"#<>'");
    case EncodeSet::Path:
      return one_of(" \"#<>?`{}");
    case EncodeSet::Userinfo:
      return one_of(" \"#<>?^`{}/:;=@[\\]|");
  }
  // Reached only for a value outside the enumerators, and then the byte is encoded.
  return true;
}

// Appends c unchanged or as '%' and two uppercase hex digits, e.g. byte 0xE9 becomes "%E9" and a
// space in a path becomes "%20".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Bytes are encoded one at a time, so each byte of a multi-byte UTF-8 sequence becomes its own
// %XX.
std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

bool ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
bool ascii_hex(int c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// ASCII-only lowering: bytes of UTF-8 sequences and the locale never affect it.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// A parsed port equal to the scheme's default is dropped in the Port state.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes are those with a default port, plus "file"; they treat a backslash like a slash,
// run hosts through IDNA and use the special query set.
bool special(std::string_view scheme) {
  return default_port(scheme) || scheme == "file";
}

// Two bytes, a letter then ':' or '|', e.g. "C|"; the normalized form requires ':'.
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return windows_drive_letter(s) && s[1] == ':';
}

// Dot segments can arrive percent-encoded because the Path state keeps '%' as typed; double_dot
// lowercases first, so "%2E%2e" counts as well.
bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Only well-formed %XX triplets are decoded; a lone or malformed '%' is copied as is, e.g.
// "a%41%z" gives "aA%z".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(platform::hex_digit_value(s[i + 1]) * 16 +
                                      platform::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The length is given because the text starts with a NUL byte, which would otherwise end the view
// at once.
constexpr std::string_view forbidden_host = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);

// Applied after IDNA, so a '%' or control byte that percent-decoding produced is still rejected.
bool forbidden_domain_char(unsigned char c) {
  return c <= 0x1F || c == '%' || c == 0x7F ||
         forbidden_host.find(static_cast<char>(c)) != forbidden_host.npos;
}

// Parses one IPv4 part; empty on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is not a number, so "1..2" is not an address.
  if (s.empty()) return std::nullopt;
  // A "0x" prefix means hex and a leading 0 followed by more digits means octal, e.g. "0x1F" gives
  // 31, "010" gives 8, "09" fails, and a bare "0x" leaves no digits and yields 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && ascii_hex(c)) {
      d = platform::hex_digit_value(c);
    } else if (ascii_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // Anything above 2^32 fails later anyway; saturate instead of overflowing.
    value =
        value > (std::uint64_t{1} << 40) ? value : value * static_cast<std::uint64_t>(radix) + d;
  }
  return value;
}

// Always yields at least one part: "" gives one empty part and "a." gives "a" and an empty part,
// which lets callers call back() safely.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) break;
    start = dot + 1;
  }
  return parts;
}

// A domain counts as IPv4 when its last label, ignoring one trailing empty label, is all digits or
// a valid hex or octal number; "1.2.3.4." and "foo.0x10" qualify, "example.com" does not.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == last.npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address has too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  }
  // With n parts the last must be below 256^(5-n): 2^32 for one part, 2^8 for four.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("IPv4 address part out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                     ipv4 & 0xFF);
}

// Fills eight 16-bit pieces; compress records the piece index where "::" stood, and the pieces
// read after it are moved to the end of the array later.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  const Result<std::string> invalid = fail("invalid IPv6 address");
  // A leading colon is valid only as the start of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Another group after eight pieces means too many groups.
    if (piece == 8) return invalid;
    if (at(p) == ':') {
      if (compress != -1) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // At most four hex digits form a piece; a fifth digit reaches the check below and is rejected.
    while (length < 4 && ascii_hex(at(p))) {
      value = value * 16 + platform::hex_digit_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A '.' after the digits starts an embedded IPv4 tail: the same digits are read again as
    // decimal, and the tail needs room for two pieces, so piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return invalid;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid;
          }
        }
        if (!ascii_digit(at(p))) return invalid;
        while (ascii_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return invalid;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // The IPv4 tail must have four parts and must end the address.
      if (numbers_seen != 4) return invalid;
      break;
    }
    // A colon separates pieces but may not end the input, so "1:" fails.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return invalid;
    } else if (at(p) != -1) {
      return invalid;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end, e.g. "1::2" leaves compress 1 and piece 2, so one
  // swap puts 2 at index 7 and indexes 1 to 6 stay zero.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  // Prints lowercase hex without leading zeros; at the run, "::" is written at index 0, otherwise
  // one ':' after the separator already there, and zeros are skipped until the run ends, e.g.
  // 1,0,0,0,0,0,0,2 prints "[1::2]".
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Pure ASCII with no "xn--" label is only lowercased; anything else goes through ICU's UTS #46
// mapping, with bidi and joiner checks and nontransitional processing.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  bool punycode_label = false;
  for (auto label : split_dots(domain)) {
    punycode_label =
        punycode_label || (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
                           label[2] == '-' && label[3] == '-');
  }
  if (ascii && !punycode_label) {
    for (char c : domain) out.push_back(lower(c));
  } else {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                        &status),
        uidna_close);
    if (U_FAILURE(status)) return fail("domain to ASCII failed");
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // Four bytes per input byte plus slack; a longer result makes ICU report a failure status,
    // which is rejected below.
    std::string buffer(domain.size() * 4 + 64, '\0');
    int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               buffer.data(), static_cast<int32_t>(buffer.size()), &info, &status);
    // Hyphen placement and DNS lengths are not checked for URLs.
    constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0)
      return fail("invalid international domain name");
    out.assign(buffer.data(), static_cast<std::size_t>(length));
  }
  // An empty host is an error whichever branch produced it.
  if (out.empty()) return fail("empty host");
  for (char c : out) {
    if (forbidden_domain_char(static_cast<unsigned char>(c)))
      return fail("invalid domain character");
  }
  return out;
}

// Bracketed text is read as IPv6; a non-special scheme keeps an opaque host in which only controls
// and non-ASCII bytes are encoded; a special scheme percent-decodes, converts to ASCII and turns a
// numeric ending into dotted IPv4.
Result<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    for (char c : input) {
      if (forbidden_host.find(c) != forbidden_host.npos) return fail("invalid host character");
    }
    return encode(input, EncodeSet::C0Control);
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// The basic URL parser of the WHATWG URL Standard for the case without a base URL and without a
// state override (the pathname setter aside): one state machine over the input bytes.
class UrlParser {
 public:
  enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment
  };

  static Result<Url> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string input;
    for (char c : raw.substr(b, e - b)) {
      if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }
    // The parser holds a view of input, which lives until the end of this function; serialise runs
    // before returning so that href_ reflects every field.
    UrlParser parser(input);
    auto ok = parser.run(State::SchemeStart, false);
    if (!ok) return fail(ok.error());
    parser.url_.serialise();
    return std::move(parser.url_);
  }

  // Applies a path the way the pathname setter does: an opaque path is returned unchanged, the old
  // segments are dropped, and only PathStart and Path run, neither of which can fail, so the
  // result is ignored.
  static Url set_path(Url url, std::string_view path) {
    if (url.opaque_path_) return url;
    url.segments_.clear();
    std::string input;
    for (char c : path) {
      if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }
    UrlParser parser(input);
    parser.url_ = std::move(url);
    (void)parser.run(State::PathStart, true);
    parser.url_.serialise();
    return std::move(parser.url_);
  }

 private:
  explicit UrlParser(std::string_view input) : input_(input) {}

  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
  // -1 stands for any position outside the input, so every state tests for the end as c == -1.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < size() ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                                : -1;
  }
  // The bytes after the current one, used to look one byte ahead.
  std::string_view remaining() const {
    return pointer_ + 1 < size() ? input_.substr(static_cast<std::size_t>(pointer_ + 1))
                                 : std::string_view();
  }
  bool is_special() const { return special(url_.scheme_); }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  // A state that wants the next state to read the current byte again decrements pointer_, and the
  // loop's increment then returns to the same byte. buffer and the flags carry text between bytes
  // within the authority, host and path states.
  Result<void> run(State state, bool path_override) {
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    for (pointer_ = 0;; ++pointer_) {
      // The loop stops only after a state has handled the end position, so each state that steps
      // back at the end passes -1 on to the state after it.
      const int c = at(pointer_);
      switch (state) {
        case State::SchemeStart:
          if (ascii_alpha(c)) {
            buffer.push_back(lower(static_cast<char>(c)));
            state = State::Scheme;
          } else {
            return fail("relative URL without a base");
          }
          break;
        case State::Scheme:
          if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(lower(static_cast<char>(c)));
          } else if (c == ':') {
            url_.scheme_ = std::move(buffer);
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::File;
            } else if (is_special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining().starts_with('/')) {
              state = State::PathOrAuthority;
              ++pointer_;
            } else {
              url_.opaque_path_ = true;
              state = State::OpaquePath;
            }
          } else {
            return fail("relative URL without a base");
          }
          break;
        // Two slashes are expected; extra slashes, backslashes or none at all are absorbed by the
        // next state, so "http:example.com" still reaches Authority.
        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && remaining().starts_with('/')) {
            ++pointer_;
          } else {
            --pointer_;
          }
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --pointer_;
          }
          break;
        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --pointer_;
          }
          break;
        case State::Authority:
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char bc : buffer) {
              if (bc == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password_ : url_.username_,
                             static_cast<unsigned char>(bc), EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail("invalid credentials");
            pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::Host:
          // inside_brackets keeps the colons of an IPv6 literal from being read as the port
          // separator.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail("empty host");
            auto host = parse_host(buffer, !is_special());
            if (!host) return fail(host.error());
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::Port;
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) {
            --pointer_;
            if (is_special() && buffer.empty()) return fail("empty host");
            auto host = parse_host(buffer, !is_special());
            if (!host) return fail(host.error());
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::Port:
          if (ascii_digit(c)) {
            buffer.push_back(static_cast<char>(c));
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) {
            if (!buffer.empty()) {
              long port = 0;
              for (char d : buffer) {
                port = port * 10 + (d - '0');
                if (port > 65535) return fail("invalid port number");
              }
              auto def = default_port(url_.scheme_);
              url_.port_ = def && *def == port ? std::nullopt : std::optional<int>(port);
              buffer.clear();
            }
            state = State::PathStart;
            --pointer_;
          } else {
            return fail("invalid port number");
          }
          break;
        case State::File:
          // A file URL always gets a host, empty unless FileHost sets one.
          url_.host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else {
            state = State::Path;
            --pointer_;
          }
          break;
        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            state = State::Path;
            --pointer_;
          }
          break;
        case State::FileHost:
          if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer_;
            if (windows_drive_letter(buffer)) {
              state = State::Path;  // the drive letter is the first path segment
            } else if (buffer.empty()) {
              url_.host_ = std::string();
              state = State::PathStart;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return fail(host.error());
              url_.host_ = *host == "localhost" ? std::string() : std::move(*host);
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::PathStart:
          // Special schemes always go on to Path and consume one leading slash or backslash; a
          // non-special one may start a query or fragment here; the pathname setter adds an empty
          // segment when there is no host.
          if (is_special()) {
            state = State::Path;
            if (c != '/' && c != '\\') --pointer_;
          } else if (!path_override && c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (!path_override && c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != -1) {
            state = State::Path;
            if (c != '/') --pointer_;
          } else if (path_override && !url_.host_) {
            url_.segments_.emplace_back();
          }
          break;
        case State::Path:
          if (c == -1 || c == '/' || (is_special() && c == '\\') ||
              (!path_override && (c == '?' || c == '#'))) {
            const bool slash = c == '/' || (is_special() && c == '\\');
            if (double_dot(buffer)) {
              shorten_path();
              if (!slash) url_.segments_.emplace_back();
            } else if (single_dot(buffer) && !slash) {
              url_.segments_.emplace_back();
            } else if (!single_dot(buffer)) {
              // The first segment of a file path is normalized to the "X:" form when it is a drive
              // letter.
              if (url_.scheme_ == "file" && url_.segments_.empty() &&
                  windows_drive_letter(buffer)) {
                buffer[1] = ':';
              }
              url_.segments_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            // Path bytes are encoded as they arrive, and '%' is kept, so a typed "%2e" is still
            // recognized by single_dot and double_dot.
            append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
          }
          break;
        case State::OpaquePath:
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != -1) {
            append_encoded(url_.opaque_, static_cast<unsigned char>(c), EncodeSet::C0Control);
          }
          break;
        // The query is buffered and encoded at the end or at '#'; special schemes also encode the
        // single quote, so "?a'b" becomes "?a%27b" for http but stays unchanged for a non-special
        // scheme.
        case State::Query:
          if (c == -1 || c == '#') {
            *url_.query_ +=
                encode(buffer, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::Fragment:
          if (c != -1)
            append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
          break;
      }
      // The run ends once the pointer stands on the end after a state has run.
      if (pointer_ >= size()) break;
    }
    return {};
  }

  // A view of the cleaned string owned by the caller, which must outlive the parser.
  std::string_view input_;
  // Signed because a state at index 0 can step back to -1 before the loop increment returns it to
  // 0.
  std::ptrdiff_t pointer_ = 0;
  Url url_;
};

Result<Url> Url::parse(std::string_view input) {
  return UrlParser::parse(input);
}

Url Url::with_path(std::string_view path) const {
  // Works on a copy, so *this is unchanged.
  return UrlParser::set_path(*this, path);
}

// A view into href_, valid only while this Url is unchanged.
std::string_view Url::path() const {
  return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_);
}

void Url::serialise() {
  href_ = scheme_;
  href_.push_back(':');
  if (host_) {
    href_ += "//";
    // Credentials are written when either part is non-empty, and the ':' only when there is a
    // password.
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_.append(":").append(password_);
      href_.push_back('@');
    }
    href_ += *host_;
    if (port_) href_ += fmt::format(":{}", *port_);
  }
  // Without a host, a path that starts with an empty segment would print as "//" and read back as
  // an authority; "/." prevents that and stays outside path(), e.g. segments "" and "x" under
  // "web+x:" give "web+x:/.//x".
  if (!host_ && !opaque_path_ && segments_.size() > 1 && segments_[0].empty()) href_ += "/.";
  path_begin_ = href_.size();
  if (opaque_path_) {
    href_ += opaque_;
  } else {
    for (const auto& segment : segments_) href_.append("/").append(segment);
  }
  path_end_ = href_.size();
  if (query_) href_.append("?").append(*query_);
  if (fragment_) href_.append("#").append(*fragment_);
}

}  // namespace kestrun
