// Key expressions and FOR filters, the texts a CDX tag header carries: parsed, then evaluated over
// one record holding a field of every kind (real, blank and missing), the key encoded to a key
// length taken from the first byte.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "cdx_index/expression.h"
#include "cdx_index/filter.h"
#include "fuzz_input.h"

namespace {

using cdx_index::EvalRecord;
using V = dbf::FieldValue;

// Wraps an optional string as a Character field value; std::nullopt gives the blank cell that LEER
// holds.
V text(std::optional<std::string> value) {
  return V{V::Character{std::move(value)}};
}

// Built once on first call and shared by every input; it holds edge values such as NaN, the lowest
// int32, a leap day, an impossible date 99999-99-99, and blank numeric and date cells.
const EvalRecord& record() {
  static const EvalRecord eval = cdx_index::make_eval_record(
      dbf::DbfRecord{
          {"NAME", text("M\xC3\xBCller")},
          {"VORNAME", text("  Anna ")},
          {"LEER", text(std::nullopt)},
          {"PREIS", V{V::Numeric{-1234.5}}},
          {"NONUM", V{V::Numeric{std::nullopt}}},
          {"HUGE", V{V::Numeric{1e308}}},
          {"NAN", V{V::Double{std::numeric_limits<double>::quiet_NaN()}}},
          {"FLT", V{V::Float{2.5f}}},
          {"INT", V{V::Integer{std::numeric_limits<std::int32_t>::min()}}},
          {"AKTIV", V{V::Logical{true}}},
          {"DATUM", V{V::DateValue{dbf::Date{2024, 2, 29}}}},
          {"NODATE", V{V::DateValue{std::nullopt}}},
          {"ODD", V{V::DateValue{dbf::Date{99999, 99, 99}}}},
          {"GELD", V{V::Currency{12.5}}},
          {"ZEIT", V{V::DateTimeValue{}}},
          {"MEMO", V{V::Memo{"memo"}}},
      },
      7, false);
  return eval;
}

// Only some fields have a width: MISSING has a width but no value in the record, while FLT, GELD
// and others have a value but no width, so the evaluator meets both mismatches.
const cdx_index::FieldWidths& widths() {
  static const cdx_index::FieldWidths known = {
      {"NAME", 30}, {"VORNAME", 20}, {"LEER", 10}, {"PREIS", 10}, {"NONUM", 5},
      {"HUGE", 20}, {"INT", 4},      {"DATUM", 8}, {"AKTIV", 1},  {"MISSING", 12},
  };
  return known;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte only sets the key length; the rest of the input is the expression text.
  const auto [selector, expression] = fuzz::take_selector(fuzz::as_text(data, size));
  const auto key = cdx_index::parse_key_expression(expression);
  const std::string key_text = cdx_index::eval_key_expression(key, record(), widths());
  (void)cdx_index::encode_key(key_text, static_cast<std::uint16_t>(selector % 240 + 1));
  // The same text is also parsed as a FOR filter and tested with the flag both false and true.
  const auto filter = cdx_index::parse_for_filter(expression);
  (void)cdx_index::for_filter_passes(filter, record(), false);
  (void)cdx_index::for_filter_passes(filter, record(), true);
  return 0;
}
