#include "ascii_transliteration.h"

#include <memory>
#include <mutex>
#include <vector>

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "platform/log.h"

namespace name_matcher {
namespace {

constexpr char32_t kLastKeptCharacter = 0x7E;  // '~': from the first character above it on we spell
constexpr std::string_view kUnspellable = "[?]";

// The transform, in order:
// - Russian letters by the BGN/PCGN system (Zh, Kh, Ts, Ch, Sh, Shch), which spells Russian names
// as
//   they are usually written in Latin letters; the generic Cyrillic rule gives Z for Zh and s for
//   shch.
// - A blank after every Han character, so that each syllable stays a word of its own.
// - Every other script into Latin letters.
// - Format characters (soft hyphen, zero-width joiners, byte-order mark), control characters and
// the
//   middle dot that BGN puts between t and s to mark them as two letters give nothing.
// - Latin letters to ASCII: marks stripped, ligatures and special letters spelt out, typographic
//   punctuation and spaces to their ASCII forms.
// - Combining marks left over (also ones standing alone) give nothing.
constexpr const char16_t* kTransformRules =
    u"::Russian-Latin/BGN;"
    u"([:Han:]) > $1 ' ';"
    u"::Any-Latin;"
    u"::[[:Cf:][:Cc:][\\u00B7]] Remove;"
    u"::Latin-ASCII;"
    u"::NFD;"
    u"::[:Mn:] Remove;"
    u"::NFC;";

// Created once per process (building the rules takes milliseconds); nullptr when ICU cannot build
// it.
const icu::Transliterator* prototype() {
  static const std::unique_ptr<icu::Transliterator> transform = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error{};
    std::unique_ptr<icu::Transliterator> created(
        icu::Transliterator::createFromRules(u"name-to-ascii", icu::UnicodeString(kTransformRules),
                                             UTRANS_FORWARD, parse_error, status));
    if (U_FAILURE(status)) {
      OL_ERROR("name_matcher", "cannot build the ASCII transliteration: {}", u_errorName(status));
      created.reset();
    }
    return created;
  }();
  return transform.get();
}

// ICU transforms must not be used by two threads at once, so every caller spells with a copy of
// its own, borrowed from a pool and given back afterwards: the pool holds as many copies as callers
// ever ran at the same time. (A copy per thread in thread-local storage needs a destructor at
// thread exit, which mingw-w64's runtime has called on memory already freed.)
class TransformPool {
 public:
  // A copy no one else uses; nullptr when ICU cannot build the transform.
  std::unique_ptr<icu::Transliterator> take() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<icu::Transliterator> transform = std::move(idle_.back());
        idle_.pop_back();
        return transform;
      }
    }
    const icu::Transliterator* original = prototype();
    return std::unique_ptr<icu::Transliterator>(original != nullptr ? original->clone() : nullptr);
  }

  void give_back(std::unique_ptr<icu::Transliterator> transform) {
    if (transform == nullptr) return;
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(transform));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<icu::Transliterator>> idle_;
};

TransformPool& transform_pool() {
  static TransformPool pool;
  return pool;
}

// A copy borrowed for one spelling.
class BorrowedTransform {
 public:
  BorrowedTransform() : transform_(transform_pool().take()) {}
  BorrowedTransform(const BorrowedTransform&) = delete;
  BorrowedTransform& operator=(const BorrowedTransform&) = delete;
  ~BorrowedTransform() { transform_pool().give_back(std::move(transform_)); }
  icu::Transliterator* get() const { return transform_.get(); }

 private:
  std::unique_ptr<icu::Transliterator> transform_;
};

}  // namespace

std::string transliterate_to_ascii(std::string_view text) {
  std::size_t prefix = 0;
  while (prefix < text.size() && static_cast<unsigned char>(text[prefix]) <= kLastKeptCharacter) {
    ++prefix;
  }
  if (prefix == text.size()) return std::string(text);

  std::string result(text.substr(0, prefix));
  icu::UnicodeString tail = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data() + prefix, static_cast<int32_t>(text.size() - prefix)));
  if (const BorrowedTransform transform; transform.get() != nullptr) {
    transform.get()->transliterate(tail);
  }
  const char16_t* units = tail.getBuffer();
  const int32_t length = tail.length();
  result.reserve(result.size() + static_cast<std::size_t>(length));
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units, i, length, c);
    if (c > static_cast<UChar32>(kLastKeptCharacter)) {
      result += kUnspellable;
    } else if (c >= 0x20) {
      result += static_cast<char>(c);
    }
    // Control characters give nothing (the transform removes them already when it is available).
  }
  return result;
}

}  // namespace name_matcher
