#include "booking/json_value.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrun {
namespace {

// An input iterator over the text that records how far the reader has got, so that a container
// refused for its depth gets a position although the reader reports none for it.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// Builds the tree from the reader's events and refuses containers nested too deep.
class TreeBuilder {
 public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  explicit TreeBuilder(JsonValue& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return put(value) != nullptr; }
  bool string(string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(binary_t&) { return false; }  // never produced by the JSON reader

  bool start_object(std::size_t) { return open(JsonValue::value_t::object); }
  bool start_array(std::size_t) { return open(JsonValue::value_t::array); }
  bool key(string_t& key) {
    // operator[] finds an earlier member of the same key, so the later value replaces it.
    member_ = &(*open_.back())[std::move(key)];
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t bytes_read, const std::string&,
                   const nlohmann::detail::exception& error) {
    reader_error_ = error.what();
    reader_error_id_ = error.id;
    reader_bytes_read_ = bytes_read;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool root_done() const { return root_done_; }
  bool in_array() const { return !open_.empty() && open_.back()->is_array(); }
  bool in_object() const { return !open_.empty() && open_.back()->is_object(); }
  const std::string& reader_error() const { return reader_error_; }
  int reader_error_id() const { return reader_error_id_; }
  // Bytes the reader had taken when it failed, the end of the input counting as one more.
  std::size_t reader_bytes_read() const { return reader_bytes_read_; }

 private:
  template <class V>
  JsonValue* put(V&& value) {
    if (open_.empty()) {
      root_ = JsonValue(std::forward<V>(value));
      root_done_ = !root_.is_structured();
      return &root_;
    }
    JsonValue& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<JsonValue::array_t&>();
      items.emplace_back(std::forward<V>(value));
      return &items.back();
    }
    *member_ = JsonValue(std::forward<V>(value));
    return member_;
  }
  bool open(JsonValue::value_t kind) {
    if (open_.size() + 1 >= json_max_depth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(put(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    root_done_ = open_.empty();
    return true;
  }

  JsonValue& root_;
  std::vector<JsonValue*> open_;
  JsonValue* member_ = nullptr;
  bool root_done_ = false;
  bool too_deep_ = false;
  std::string reader_error_;
  int reader_error_id_ = 0;
  std::size_t reader_bytes_read_ = 0;
};

constexpr int number_overflow_error_id = 406;  // nlohmann's out_of_range.406

constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view invalid_first_byte_text =
    "syntax error while parsing value - invalid literal at line 1 column 1";

// The reader's own wording without its "[json.exception...] parse error at ...: " lead and without
// the echo of the bytes last read (which may hold anything from the payload).
std::string reader_description(std::string_view what) {
  if (const auto colon = what.find(": "); colon != std::string_view::npos) {
    what.remove_prefix(colon + 2);
  }
  const auto echo = what.find("; last read: ");
  if (echo == std::string_view::npos) return std::string(what);
  std::string description(what.substr(0, echo));
  if (const auto expected = what.rfind("; expected ");
      expected != std::string_view::npos && expected > echo) {
    description.append(what.substr(expected));
  }
  return description;
}

std::string describe(const TreeBuilder& builder, bool at_end) {
  if (builder.too_deep()) return "recursion limit exceeded";
  if (builder.root_done()) return "trailing characters";
  if (builder.reader_error_id() == number_overflow_error_id) return "number out of range";
  if (at_end) {
    if (builder.reader_error().find("missing closing quote") != std::string::npos) {
      return "EOF while parsing a string";
    }
    if (builder.in_array()) return "EOF while parsing a list";
    if (builder.in_object()) return "EOF while parsing an object";
    return "EOF while parsing a value";
  }
  return reader_description(builder.reader_error());
}

}  // namespace

platform::Result<JsonValue> parse_json(std::string_view text) {
  // The reader would pass over a byte-order mark in front of the value; the text is the value
  // alone, so the mark is an invalid first byte, as the reader reports one.
  if (text.starts_with(utf8_byte_order_mark)) {
    return platform::fail(std::string(invalid_first_byte_text));
  }
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* furthest = begin;
  JsonValue root;
  TreeBuilder builder(root);
  const bool ok = JsonValue::sax_parse(CountingIterator(begin, &furthest),
                                       CountingIterator(end, &furthest), &builder);
  if (ok) return root;

  // The reader's own position is exact (it gives back a byte it looked ahead at); the counting
  // iterator serves where the builder stopped the reading itself.
  const bool at_end = !builder.too_deep() && builder.reader_bytes_read() > text.size();
  const auto consumed = builder.too_deep() ? static_cast<std::size_t>(furthest - begin)
                                           : std::min(builder.reader_bytes_read(), text.size());
  const std::string_view read = text.substr(0, consumed);
  const auto line = 1 + std::count(read.begin(), read.end(), '\n');
  const auto line_start = read.rfind('\n');
  const auto column = line_start == std::string_view::npos ? consumed : consumed - line_start - 1;
  return platform::fail(
      fmt::format("{} at line {} column {}", describe(builder, at_end), line, column));
}

std::string to_json(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace kestrun
