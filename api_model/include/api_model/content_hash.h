// The content hash of a table's rows (MessageHash): HighwayHash-128 over body(row 1), separator,
// body(row 2), separator, ..., body(row n), separator, in list order; the result is hash word 0
// then word 1, each little-endian. The key and the separator must equal the cloud's; they come
// from the build settings. A function of its arguments, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "api_model/protocol/remote_hash_model.h"
#include "api_model/rows.h"

namespace api_model {

using api_model::protocol::MessageHash;
using HashKey = std::array<std::uint64_t, 4>;
using HashSeparator = std::array<std::uint8_t, 4>;

// With the build's key and separator. Instantiated for every row type.
template <class Row>
MessageHash rows_content_hash(std::span<const Row> rows);

// The same hash over rows already encoded as their `<Type>MultiMessage` (each row one field 1 with
// its body), as encode_multi_message writes them: the bodies are hashed where they lie.
MessageHash multi_message_content_hash(std::span<const std::uint8_t> multi_message);

// With a key and separator of the caller's.
template <class Row>
MessageHash rows_content_hash(std::span<const Row> rows, const HashKey& key,
                              const HashSeparator& separator);

}  // namespace api_model
