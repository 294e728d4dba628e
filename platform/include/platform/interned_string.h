// InternedString: an immutable text held once per process in a shared table; equal texts share one
// entry, so equality is a pointer comparison. Copies are cheap (one atomic increment); the entry is
// removed from the table when its last holder releases it. Safe to create, copy and release from
// any thread.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class InternedString {
 public:
  // One allocation: this header, then the text's bytes. Laid out here so that reading a text (the
  // hot path of encoding rows) is inline.
  struct Entry {
    std::atomic<std::uint32_t> refs;
    std::uint32_t shard;
    std::size_t hash;
    std::size_t size;
    const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    std::string_view view() const noexcept { return {text(), size}; }
  };

  InternedString() noexcept = default;  // the empty text; holds no entry
  explicit InternedString(std::string_view text);
  InternedString(const InternedString& other) noexcept;
  InternedString(InternedString&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }
  InternedString& operator=(const InternedString& other) noexcept;
  InternedString& operator=(InternedString&& other) noexcept {
    if (this != &other) {
      Entry* const old = entry_;
      entry_ = other.entry_;
      other.entry_ = nullptr;
      if (old != nullptr) release(old);
    }
    return *this;
  }
  ~InternedString();

  std::string_view view() const noexcept {
    return entry_ == nullptr ? std::string_view() : entry_->view();
  }
  std::size_t size() const noexcept { return entry_ == nullptr ? 0 : entry_->size; }
  bool empty() const noexcept { return entry_ == nullptr; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }

  friend bool operator==(const InternedString& a, const InternedString& b) noexcept {
    return a.entry_ == b.entry_;
  }
  friend bool operator==(const InternedString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  // Ordered by text bytes.
  friend std::strong_ordering operator<=>(const InternedString& a,
                                          const InternedString& b) noexcept {
    if (a.entry_ == b.entry_) return std::strong_ordering::equal;
    return a.view().compare(b.view()) <=> 0;
  }

  // The number of distinct texts held by the process's table (for tests and diagnostics).
  static std::size_t table_size();

 private:
  static void release(Entry* entry) noexcept;

  Entry* entry_ = nullptr;
};

}  // namespace platform
