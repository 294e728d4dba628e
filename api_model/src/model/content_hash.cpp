#include "api_model/content_hash.h"

#include <algorithm>

#include "build_settings.h"
#include "platform/highway_hash.h"

namespace api_model {

namespace {

// Rows are written into one buffer reused for every row; most rows fit the first size.
constexpr std::size_t initial_row_buffer = 128;

// The build's content-hash key, set word by word in place for one hash state and wiped once the
// statement that hands it over has ended. The volatile stores keep the compiler from gathering the
// four words into one block of read-only data, where the executable would hold the key side by
// side.
struct ContentHashKey {
  HashKey words;
  ContentHashKey() {
    volatile std::uint64_t* const word = words.data();
    word[0] = build_settings::content_hash_key_words[0];
    word[1] = build_settings::content_hash_key_words[1];
    word[2] = build_settings::content_hash_key_words[2];
    word[3] = build_settings::content_hash_key_words[3];
  }
  ~ContentHashKey() {
    volatile std::uint64_t* const word = words.data();
    for (std::size_t i = 0; i < words.size(); ++i) word[i] = 0;
  }
  ContentHashKey(const ContentHashKey&) = delete;
  ContentHashKey& operator=(const ContentHashKey&) = delete;
};

}  // namespace

template <class Row>
MessageHash rows_content_hash(std::span<const Row> rows, const HashKey& key,
                              const HashSeparator& separator) {
  platform::HighwayHashStream state(key);
  Bytes buffer(initial_row_buffer);
  for (const Row& row : rows) {
    const std::size_t length = protobuf_codec::body_len(row);
    if (length > buffer.size()) buffer.resize(length);
    protobuf_codec::write_body(buffer.data(), row);
    state.append(buffer.data(), length);
    state.append(separator.data(), separator.size());
  }
  return state.finish_128();
}

MessageHash multi_message_content_hash(std::span<const std::uint8_t> multi_message) {
  platform::HighwayHashStream state(ContentHashKey{}.words);
  const HashSeparator& separator = build_settings::content_hash_separator;
  const std::uint8_t* at = multi_message.data();
  const std::uint8_t* const end = at + multi_message.size();
  while (at < end) {
    ++at;  // the key of field 1, length-delimited: one byte
    std::uint64_t length = 0;
    for (unsigned shift = 0; at < end; shift += 7) {
      const std::uint8_t byte = *at++;
      length |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80u) == 0) break;
    }
    length = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(end - at));
    state.append(at, static_cast<std::size_t>(length));
    state.append(separator.data(), separator.size());
    at += length;
  }
  return state.finish_128();
}

template <class Row>
MessageHash rows_content_hash(std::span<const Row> rows) {
  return rows_content_hash(rows, ContentHashKey{}.words, build_settings::content_hash_separator);
}

#define API_MODEL_INSTANTIATE_HASH(Row)                                             \
  template MessageHash rows_content_hash<Row>(std::span<const Row>);                \
  template MessageHash rows_content_hash<Row>(std::span<const Row>, const HashKey&, \
                                              const HashSeparator&);
API_MODEL_INSTANTIATE_HASH(Tb)
API_MODEL_INSTANTIATE_HASH(TbRecno)
API_MODEL_INSTANTIATE_HASH(Beha)
API_MODEL_INSTANTIATE_HASH(Patient)
API_MODEL_INSTANTIATE_HASH(TempPatient)
API_MODEL_INSTANTIATE_HASH(DsAngest)
API_MODEL_INSTANTIATE_HASH(DsBehandler)
API_MODEL_INSTANTIATE_HASH(Behandprax)
API_MODEL_INSTANTIATE_HASH(ArtBeha)
API_MODEL_INSTANTIATE_HASH(Praxzeit)
API_MODEL_INSTANTIATE_HASH(Speztag)
API_MODEL_INSTANTIATE_HASH(SpezData)
API_MODEL_INSTANTIATE_HASH(ZiBeleg)
API_MODEL_INSTANTIATE_HASH(TmxColor)
API_MODEL_INSTANTIATE_HASH(Voreinst)
API_MODEL_INSTANTIATE_HASH(Zimmer)
API_MODEL_INSTANTIATE_HASH(TbNum)
API_MODEL_INSTANTIATE_HASH(Workdays)
API_MODEL_INSTANTIATE_HASH(Category)
API_MODEL_INSTANTIATE_HASH(Swechsel)

}  // namespace api_model
