#include "api_model/content_hash.h"

#include <highwayhash/highwayhash.h>

#include "build_settings.h"

namespace api_model {

namespace {

// Rows are written into one buffer reused for every row; most rows fit the first size.
constexpr std::size_t initial_row_buffer = 128;

void store_le(std::uint64_t word, std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

}  // namespace

template <class Row>
MessageHash rows_content_hash(std::span<const Row> rows, const HashKey& key,
                              const HashSeparator& separator) {
  const highwayhash::HHKey hh_key = {key[0], key[1], key[2], key[3]};
  highwayhash::HighwayHashCatT<HH_TARGET> state(hh_key);
  Bytes buffer(initial_row_buffer);
  for (const Row& row : rows) {
    const std::size_t length = protobuf_codec::body_len(row);
    if (length > buffer.size()) buffer.resize(length);
    protobuf_codec::write_body(buffer.data(), row);
    state.Append(reinterpret_cast<const char*>(buffer.data()), length);
    state.Append(reinterpret_cast<const char*>(separator.data()), separator.size());
  }
  highwayhash::HHResult128 result;
  state.Finalize(&result);
  MessageHash hash;
  store_le(result[0], hash.data());
  store_le(result[1], hash.data() + 8);
  return hash;
}

template <class Row>
MessageHash rows_content_hash(std::span<const Row> rows) {
  return rows_content_hash(rows, build_settings::content_hash_key_words,
                           build_settings::content_hash_separator);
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
