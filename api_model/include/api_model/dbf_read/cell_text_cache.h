// CellTextCache: the texts one table read has interned so far, so that a text repeated across rows
// (a treatment name, a room, a yes/no flag) is looked up in the process's shared table once per
// read and every further cell holding it costs one reference-count increment. Owned by one read and
// used from that read's thread only; the references it holds are dropped when it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/interned_string.h"

namespace api_model {

class CellTextCache {
 public:
  // The interned form of a decoded, non-empty text: from the cache when the same text was met
  // recently in this read, else from the shared table (and then remembered).
  platform::InternedString intern(std::string_view text);

 private:
  // Direct-mapped: a text lives in the one slot its hash picks, and a newcomer with the same slot
  // replaces it. Sized for the few hundred distinct short texts a table repeats; a table of
  // mostly distinct texts only churns the slots and stays bounded.
  static constexpr unsigned slot_bits = 12;
  struct Slot {
    std::uint64_t hash = 0;
    platform::InternedString text;
  };
  std::unique_ptr<Slot[]> slots_;  // allocated at the first text
};

}  // namespace api_model
