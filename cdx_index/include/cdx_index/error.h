// IndexError: one failure of the CDX index engine, as a value: a kind that callers may tell apart
// and a fixed English message naming the step and the byte offset or page number concerned.
// Failures of the underlying byte source keep the source's own text. Plain value; safe to copy
// between threads.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace cdx_index {

enum class IndexErrorKind {
  io,              // the byte source failed (its text unchanged)
  unexpected_eof,  // a read ran past the end of the bytes
  invalid_data,    // the file's pages contradict the layout (cycles, impossible key counts)
  invalid_input,   // a caller passed values the layout cannot hold
  other,           // an entry list that does not fit one page
};

struct IndexError {
  IndexErrorKind kind = IndexErrorKind::other;
  std::string message;

  const std::string& text() const { return message; }
};

template <class T>
using IndexResult = tl::expected<T, IndexError>;

inline tl::unexpected<IndexError> index_error(IndexErrorKind kind, std::string message) {
  return tl::unexpected<IndexError>(IndexError{kind, std::move(message)});
}

}  // namespace cdx_index
