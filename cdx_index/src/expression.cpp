/*
 * Turns a key-expression text into a flat list of terms (fields, quoted literals, numbers and
 * calls with parsed arguments), then evaluates that list against one record by joining each term's
 * text in order. make_eval_record builds the map the evaluator reads: every field name
 * upper-cased, plus the deleted flag and record number under kDeletedField and kRecnoField, which
 * deleted() and recno() read back. Field widths, when known, pad and align each field's text.
 * encode_key then turns the joined text into a key of exactly key_length bytes. Parsing never
 * fails: operators other than "+" and stray characters are dropped, and unknown functions evaluate
 * to empty text.
 */
#include "cdx_index/expression.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "comparison.h"
#include "overloaded.h"
#include "text.h"
#include "windows1252.h"

namespace cdx_index {
namespace {

// Widths and counts beyond this give empty text: no key comes near it (keys are at most 240 bytes),
// and it keeps a damaged or hostile expression from asking for gigabytes of blanks.
constexpr std::uint64_t kMaxFormatWidth = 65535;

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_start(char32_t c) {
  // Only letters and underscore start an identifier, so a leading digit starts a number term
  // instead.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return text::is_alphabetic(c);
}

bool is_quote(char32_t c) {
  return c == '"' || c == '\'';
}

// Empty text counts as all identifier characters, since all_of holds on an empty range.
bool all_identifier_chars(std::string_view utf8) {
  const std::u32string chars = text::decode_utf8(utf8);
  return std::all_of(chars.begin(), chars.end(), text::is_identifier_char);
}

// The text between the quotes when `utf8` is at least two characters long and starts and ends with
// the same quote character.
std::optional<std::string_view> quoted_text(std::string_view utf8) {
  // The first byte is widened through unsigned char so that a UTF-8 lead byte can never compare
  // equal to a quote. "'ab'" gives "ab", while "'ab\"" and a lone "'" give nullopt; the inner text
  // may itself contain the quote.
  if (utf8.size() < 2 || !is_quote(static_cast<unsigned char>(utf8.front())) ||
      utf8.front() != utf8.back()) {
    return std::nullopt;
  }
  return utf8.substr(1, utf8.size() - 2);
}

KeyFunction key_function(std::string_view lower_name) {
  // The match is exact on the lowered name; trim, rtrim and alltrim all map to Trim.
  static constexpr std::pair<std::string_view, KeyFunction> kNames[] = {
      {"str", KeyFunction::Str},       {"strzero", KeyFunction::StrZero},
      {"dtos", KeyFunction::Dtos},     {"dtoc", KeyFunction::Dtoc},
      {"upper", KeyFunction::Upper},   {"lower", KeyFunction::Lower},
      {"trim", KeyFunction::Trim},     {"rtrim", KeyFunction::Trim},
      {"alltrim", KeyFunction::Trim},  {"ltrim", KeyFunction::Ltrim},
      {"left", KeyFunction::Left},     {"right", KeyFunction::Right},
      {"substr", KeyFunction::Substr}, {"padl", KeyFunction::Padl},
      {"padr", KeyFunction::Padr},     {"padc", KeyFunction::Padc},
      {"space", KeyFunction::Space},   {"val", KeyFunction::Val},
      {"chr", KeyFunction::Chr},       {"asc", KeyFunction::Asc},
      {"iif", KeyFunction::Iif},       {"deleted", KeyFunction::Deleted},
      {"recno", KeyFunction::Recno},
  };
  for (const auto& [name, function] : kNames) {
    if (name == lower_name) return function;
  }
  // call() evaluates Unrecognised to empty text.
  return KeyFunction::Unrecognised;
}

// Declared ahead because parse_key_argument recurses into it for nested arguments.
KeyExpression parse_code_points(std::u32string_view s);

// The order of tests decides the kind: "10" becomes a Number, "'x'" a Literal, "name" the Field
// NAME, and "upper(a)" a nested Expression.
KeyArgument parse_key_argument(std::string_view text) {
  if (auto number = text::parse_double(text)) return KeyArgument{KeyArgument::Number{*number}};
  if (auto quoted = quoted_text(text)) {
    return KeyArgument{KeyArgument::Literal{std::string(*quoted)}};
  }
  if (all_identifier_chars(text)) return KeyArgument{KeyArgument::Field{text::to_upper(text)}};
  return KeyArgument{KeyArgument::Expression{parse_code_points(text::decode_utf8(text))}};
}

KeyArgument parse_key_condition(std::string_view text) {
  // Two-character spellings come before their one-character prefixes, so "a<=5" splits at "<="
  // instead of at "<" with "=5" on the right. The scan stops at the first spelling in table order
  // that occurs anywhere in the text, not at the leftmost operator.
  static constexpr std::pair<std::string_view, ComparisonOperator> kOperators[] = {
      {"<=", ComparisonOperator::LessOrEqual}, {">=", ComparisonOperator::GreaterOrEqual},
      {"<>", ComparisonOperator::NotEqual},    {"!=", ComparisonOperator::NotEqual},
      {"==", ComparisonOperator::Equal},       {"<", ComparisonOperator::Less},
      {">", ComparisonOperator::Greater},      {"=", ComparisonOperator::Equal},
      {"#", ComparisonOperator::NotEqual},
  };
  for (const auto& [spelling, op] : kOperators) {
    const std::size_t at = text.find(spelling);
    if (at == std::string_view::npos) continue;
    const std::string_view left = text::trim(text.substr(0, at));
    const std::string_view right = text::trim(text.substr(at + spelling.size()));
    // When the left side is not a bare identifier, no other spelling is tried and the whole text
    // becomes a plain argument.
    if (!all_identifier_chars(left)) return parse_key_argument(text);
    // The right side is kept as written, without upper-casing; anything that is neither quoted nor
    // a number falls back to a plain argument.
    if (auto quoted = quoted_text(right)) {
      return KeyArgument{
          KeyArgument::TextComparison{text::to_upper(left), op, std::string(*quoted)}};
    }
    if (auto number = text::parse_double(right)) {
      return KeyArgument{KeyArgument::NumberComparison{text::to_upper(left), op, *number}};
    }
    return parse_key_argument(text);
  }
  return parse_key_argument(text);
}

// The arguments of a call from the text between its parentheses: split at commas outside nested
// parentheses (quotes are not looked at), each piece trimmed; a last piece counts only when it is
// not empty.
std::vector<KeyArgument> parse_arguments(KeyFunction function, std::u32string_view inside) {
  // An unmatched ")" drives depth below zero, and after that no comma splits.
  std::vector<std::string> pieces;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] == '(') ++depth;
    if (inside[i] == ')') --depth;
    if (inside[i] == ',' && depth == 0) {
      pieces.emplace_back(text::trim(text::encode_utf8(inside.substr(start, i - start))));
      start = i + 1;
    }
  }
  std::string last(text::trim(text::encode_utf8(inside.substr(start))));
  // "f()" gives no arguments and "f(a,)" gives one, but an empty piece before a comma is kept, as
  // in "f(,a)".
  if (!last.empty()) pieces.push_back(std::move(last));

  std::vector<KeyArgument> arguments;
  arguments.reserve(pieces.size());
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    // Only iif's first argument is read as a condition; every other position is a plain argument.
    arguments.push_back(k == 0 && function == KeyFunction::Iif ? parse_key_condition(pieces[k])
                                                               : parse_key_argument(pieces[k]));
  }
  return arguments;
}

// Appends one term, built in place (a temporary KeyTerm trips g++'s uninitialised-use analysis).
template <class T>
void add_term(KeyExpression& expression, T term) {
  expression.terms.emplace_back().kind.template emplace<T>(std::move(term));
}

// Each branch advances i by at least one, so the loop always ends. Because "+" is skipped like
// white space, "a+b" simply joins the texts of A and B.
KeyExpression parse_code_points(std::u32string_view s) {
  KeyExpression expression;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    if (text::is_white_space(c) || c == '+') {
      ++i;
    } else if (is_quote(c)) {
      // An unterminated quote takes the rest of the text as its literal.
      const std::size_t close = s.find(c, i + 1);
      const std::size_t end = close == std::u32string_view::npos ? s.size() : close;
      add_term(expression, KeyTerm::Literal{text::encode_utf8(s.substr(i + 1, end - i - 1))});
      i = close == std::u32string_view::npos ? s.size() : close + 1;
    } else if (is_identifier_start(c)) {
      std::size_t end = i;
      while (end < s.size() && text::is_identifier_char(s[end])) ++end;
      const std::string identifier = text::encode_utf8(s.substr(i, end - i));
      std::size_t next = end;
      while (next < s.size() && text::is_white_space(s[next])) ++next;
      if (next < s.size() && s[next] == '(') {
        // The argument text runs to the matching parenthesis, or to the end without one.
        std::size_t close = next + 1;
        // Parentheses inside quoted text are counted as well.
        for (int depth = 1; close < s.size(); ++close) {
          if (s[close] == '(') ++depth;
          if (s[close] == ')' && --depth == 0) break;
        }
        const KeyFunction function = key_function(text::to_lower(identifier));
        add_term(expression,
                 KeyTerm::Call{function,
                               parse_arguments(function, s.substr(next + 1, close - next - 1))});
        // close equals s.size() when no matching ")" was found, so parsing ends there.
        i = close < s.size() ? close + 1 : s.size();
      } else {
        // Field names are upper-cased to match the keys make_eval_record writes.
        add_term(expression, KeyTerm::Field{text::to_upper(identifier)});
        i = next;
      }
    } else if (is_ascii_digit(c) || (c == '-' && i + 1 < s.size() && is_ascii_digit(s[i + 1]))) {
      std::size_t end = i + 1;
      while (end < s.size() && (is_ascii_digit(s[end]) || s[end] == '.')) ++end;
      // A run of digits and dots that parse_double rejects becomes 0.
      const double value =
          text::parse_double(text::encode_utf8(s.substr(i, end - i))).value_or(0.0);
      add_term(expression, KeyTerm::Number{value});
      i = end;
    } else {
      ++i;  // operators other than "+" and stray characters vanish
    }
  }
  return expression;
}

std::string right_aligned(std::string text, std::size_t width) {
  // Text longer than width is returned whole, never cut.
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string date_text(const dbf::Date& date) {
  // The zero padding makes the text YYYYMMDD, eight characters for years up to 9999.
  return fmt::format("{:04}{:02}{:02}", date.year, date.month, date.day);
}

// A whole number as a 64-bit integer's decimal text, any other value in its shortest form.
template <class T>
std::string number_text(T value) {
  // A finite whole value prints as a saturated 64-bit integer, so 12.0 gives "12"; fractions, NaN
  // and infinities use shortest_decimal.
  if (std::isfinite(value) && value == std::trunc(value)) {
    return fmt::format("{}", text::saturating_i64(static_cast<double>(value)));
  }
  return text::shortest_decimal(value);
}

std::size_t char_count(std::string_view utf8) {
  // Counts every byte that is not a continuation byte (10xxxxxx), so a two-byte "é" counts as one
  // character.
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first `count` characters of the text (all of it when shorter).
std::string first_chars(std::string_view utf8, std::uint64_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of character count + 1: "abc" with count 2 stops at index 2 and
      // gives "ab", and count 0 gives empty text.
      if (seen == count) return std::string(utf8.substr(0, i));
      ++seen;
    }
  }
  return std::string(utf8);
}

// The text cut at the largest character boundary at most `width` bytes from its start.
std::string cut_to_byte_width(std::string_view utf8, std::uint64_t width) {
  if (utf8.size() <= width) return std::string(utf8);
  auto end = static_cast<std::size_t>(width);
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return std::string(utf8.substr(0, end));
}

// The text str(v, w, d) gives: empty for width 0; d lowered to w - 2; with d > 0 the fixed-point
// form with d decimals, else v cut toward zero; right-aligned in w characters; w asterisks when
// that is longer.
std::string format_str_number(double value, std::uint64_t width, std::uint64_t decimals) {
  if (width == 0 || width > kMaxFormatWidth) return {};
  // Leaves room for a digit and the point; width 1 forces 0 decimals. str(3.14159, 5, 3) keeps 3
  // decimals and gives "3.142".
  decimals = std::min(decimals, width >= 2 ? width - 2 : 0);
  std::string out;
  if (decimals > 0) {
    if (std::isfinite(value)) {
      out = fmt::format("{:.{}f}", value, static_cast<int>(decimals));
    } else {
      // Non-finite values have no fixed-point form, so they use shortest_decimal.
      out = text::shortest_decimal(value);
    }
  } else {
    out = fmt::format("{}", text::saturating_i64(value));
  }
  out = right_aligned(std::move(out), width);
  // str(123.456, 5, 2) formats as "123.46", which is six characters, so the result is "*****".
  if (out.size() > width) return std::string(width, '*');
  return out;
}

// Evaluation of one expression against one record.
class Evaluator {
 public:
  // Holds only references, so record and widths must outlive the evaluator; eval_key_expression
  // uses it as a temporary.
  Evaluator(const EvalRecord& record, const FieldWidths& widths)
      : record_(record), widths_(widths) {}

  std::string expression_text(const KeyExpression& expression) const {
    std::string out;
    for (const KeyTerm& term : expression.terms) {
      std::visit(Overloaded{
                     [&](const KeyTerm::Field& f) { out += field_key_text(f.name); },
                     [&](const KeyTerm::Literal& l) { out += l.text; },
                     [&](const KeyTerm::Number& n) { out += text::shortest_decimal(n.value); },
                     [&](const KeyTerm::Call& c) { out += call(c); },
                 },
                 term.kind);
    }
    return out;
  }

 private:
  const dbf::FieldValue* find(const std::string& name) const {
    const auto it = record_.find(name);
    return it == record_.end() ? nullptr : &it->second;
  }

  std::optional<std::size_t> width(const std::string& name) const {
    const auto it = widths_.find(name);
    if (it == widths_.end()) return std::nullopt;
    return it->second;
  }

  // A field missing from the record yields as many blanks as its known width, or empty text when
  // no width is known. Numbers are right-aligned to the width, and other kinds ignore it.
  std::string field_key_text(const std::string& name) const {
    const std::optional<std::size_t> w = width(name);
    const std::string blanks(w.value_or(0), ' ');
    const dbf::FieldValue* value = find(name);
    if (value == nullptr) return blanks;
    auto aligned = [&](std::string text) { return w ? right_aligned(std::move(text), *w) : text; };
    using V = dbf::FieldValue;
    return std::visit(
        Overloaded{
            [&](const V::Character& v) -> std::string {
              if (!v.text) return blanks;
              if (!w) return *v.text;
              // Width counts characters, not bytes: the text is cut to w characters and padded
              // with blanks to w characters.
              std::string text = first_chars(*v.text, *w);
              const std::size_t chars = char_count(text);
              if (chars < *w) text.append(*w - chars, ' ');
              return text;
            },
            [&](const V::Numeric& v) { return v.value ? aligned(number_text(*v.value)) : blanks; },
            [&](const V::Float& v) { return v.value ? aligned(number_text(*v.value)) : blanks; },
            [&](const V::Double& v) { return aligned(number_text(v.value)); },
            [&](const V::Integer& v) { return aligned(fmt::format("{}", v.value)); },
            [&](const V::Logical& v) -> std::string {
              // A null logical is one blank, the same width as "T" or "F".
              if (!v.value) return " ";
              return *v.value ? "T" : "F";
            },
            [&](const V::DateValue& v) {
              // Eight blanks match the width of date_text.
              return v.value ? date_text(*v.value) : std::string(8, ' ');
            },
            [&](const V::Memo& v) { return v.text; },
            [&](const V::Currency&) { return std::string(); },
            [&](const V::DateTimeValue&) { return std::string(); },
        },
        value->kind);
  }

  // A null argument (a missing position) gives empty text, and comparisons have no text of their
  // own.
  std::string argument_text(const KeyArgument* argument) const {
    if (argument == nullptr) return {};
    return std::visit(
        Overloaded{
            [&](const KeyArgument::Field& f) { return field_key_text(f.name); },
            [&](const KeyArgument::Number& n) { return text::shortest_decimal(n.value); },
            [&](const KeyArgument::Literal& l) { return l.text; },
            [&](const KeyArgument::Expression& e) { return expression_text(e.expression); },
            [&](const KeyArgument::NumberComparison&) { return std::string(); },
            [&](const KeyArgument::TextComparison&) { return std::string(); },
        },
        argument->kind);
  }

  // Missing fields and non-numeric kinds give 0, as do null Numeric and Float values.
  double field_number(const std::string& name) const {
    const dbf::FieldValue* value = find(name);
    if (value == nullptr) return 0.0;
    using V = dbf::FieldValue;
    return std::visit(
        Overloaded{
            [](const V::Numeric& v) { return v.value.value_or(0.0); },
            [](const V::Float& v) { return static_cast<double>(v.value.value_or(0)); },
            [](const V::Double& v) { return v.value; },
            [](const V::Integer& v) { return static_cast<double>(v.value); },
            [](const auto&) { return 0.0; },
        },
        value->kind);
  }

  double argument_number(const KeyArgument* argument) const {
    if (argument == nullptr) return 0.0;
    // Nested expressions and comparisons give 0, and a literal is parsed, falling back to 0.
    return std::visit(
        Overloaded{
            [&](const KeyArgument::Field& f) { return field_number(f.name); },
            [](const KeyArgument::Number& n) { return n.value; },
            [](const KeyArgument::Literal& l) { return text::parse_double(l.text).value_or(0.0); },
            [](const auto&) { return 0.0; },
        },
        argument->kind);
  }

  std::uint64_t argument_count(const KeyArgument* argument) const {
    return text::saturating_u64(argument_number(argument));
  }

  bool truth(const KeyArgument& argument) const {
    using V = dbf::FieldValue;
    // A field is true only when it is a nonzero Integer, a true Logical or a nonzero Numeric;
    // every other kind, and any missing field, is false.
    return std::visit(
        Overloaded{
            [&](const KeyArgument::Field& f) {
              const dbf::FieldValue* value = find(f.name);
              if (value == nullptr) return false;
              return std::visit(
                  Overloaded{
                      [](const V::Integer& v) { return v.value != 0; },
                      [](const V::Logical& v) { return v.value.value_or(false); },
                      [](const V::Numeric& v) { return v.value.has_value() && *v.value != 0.0; },
                      [](const auto&) { return false; },
                  },
                  value->kind);
            },
            [](const KeyArgument::Number& n) { return n.value != 0.0; },
            [](const KeyArgument::Literal& l) {
              const std::string lower = text::to_lower(l.text);
              // The literal is lowered first, so "TRUE" and ".T." are both true.
              return lower == "1" || lower == "true" || lower == ".t.";
            },
            [&](const KeyArgument::Expression& e) {
              const std::string lower = text::to_lower(expression_text(e.expression));
              // The expression's text is false when it trims to empty or is exactly "0", ".f." or
              // "false" after lowering.
              return !(text::trim(lower).empty() || lower == "0" || lower == ".f." ||
                       lower == "false");
            },
            [&](const KeyArgument::NumberComparison& c) {
              // field_number makes a missing field compare as 0.
              return compare_numbers(field_number(c.field), c.op, c.value);
            },
            [&](const KeyArgument::TextComparison& c) {
              // The field side is the padded text from field_key_text, compared byte by byte with
              // the literal.
              return compare_texts(field_key_text(c.field), c.op, c.text);
            },
        },
        argument.kind);
  }

  std::string call(const KeyTerm::Call& c) const {
    // Missing positions give nullptr, which the argument_* helpers turn into empty text or 0.
    const auto arg = [&c](std::size_t k) -> const KeyArgument* {
      return k < c.arguments.size() ? &c.arguments[k] : nullptr;
    };
    switch (c.function) {
      case KeyFunction::Str:
      case KeyFunction::StrZero: {
        if (c.arguments.empty()) return {};
        // The width defaults to 10 and the decimals to 0 when not given.
        std::string out =
            format_str_number(argument_number(arg(0)), arg(1) ? argument_count(arg(1)) : 10,
                              arg(2) ? argument_count(arg(2)) : 0);
        // Every blank turns into "0": strzero(42, 5) goes from "   42" to "00042".
        if (c.function == KeyFunction::StrZero) std::replace(out.begin(), out.end(), ' ', '0');
        return out;
      }
      case KeyFunction::Dtos: {
        // Only a bare date field works here; any other argument, or an empty date, gives eight
        // blanks.
        if (arg(0) != nullptr) {
          if (const auto* field = std::get_if<KeyArgument::Field>(&arg(0)->kind)) {
            if (const dbf::FieldValue* value = find(field->name)) {
              if (const auto* date = std::get_if<dbf::FieldValue::DateValue>(&value->kind);
                  date != nullptr && date->value) {
                return date_text(*date->value);
              }
            }
          }
        }
        return std::string(8, ' ');
      }
      case KeyFunction::Upper:
        return text::to_upper(argument_text(arg(0)));
      case KeyFunction::Lower:
        return text::to_lower(argument_text(arg(0)));
      case KeyFunction::Trim:
        // Trim removes trailing white space only; Ltrim removes it from the start.
        return std::string(text::trim_end(argument_text(arg(0))));
      case KeyFunction::Ltrim:
        return std::string(text::trim_start(argument_text(arg(0))));
      case KeyFunction::Left:
        // Counts characters, not bytes.
        return first_chars(argument_text(arg(0)), argument_count(arg(1)));
      case KeyFunction::Right: {
        const std::u32string chars = text::decode_utf8(argument_text(arg(0)));
        // n is capped at the length: right("abcde", 2) gives "de", and a larger n gives the whole
        // text.
        const std::uint64_t n = std::min<std::uint64_t>(argument_count(arg(1)), chars.size());
        return text::encode_utf8(std::u32string_view(chars).substr(chars.size() - n));
      }
      case KeyFunction::Substr: {
        const std::u32string chars = text::decode_utf8(argument_text(arg(0)));
        // Positions are 1-based and 0 is treated as 1: substr("abcdef", 3, 2) starts at index 2
        // and gives "cd".
        const std::uint64_t start =
            arg(1) ? std::max<std::uint64_t>(argument_count(arg(1)), 1) - 1 : 0;
        if (start >= chars.size()) return {};
        const std::uint64_t rest = chars.size() - start;
        const std::uint64_t n = arg(2) ? std::min(argument_count(arg(2)), rest) : rest;
        return text::encode_utf8(std::u32string_view(chars).substr(start, n));
      }
      case KeyFunction::Padl:
      case KeyFunction::Padr: {
        std::string t = argument_text(arg(0));
        const std::uint64_t w = argument_count(arg(1));
        // Text of at least w bytes is cut at a character boundary within w bytes; shorter text is
        // padded by w minus its character count.
        if (t.size() >= w) return cut_to_byte_width(t, w);
        // The kMaxFormatWidth cap applies only once padding would be needed.
        if (w > kMaxFormatWidth) return {};
        const std::string blanks(w - char_count(t), ' ');
        return c.function == KeyFunction::Padl ? blanks + t : t + blanks;
      }
      case KeyFunction::Space: {
        const std::uint64_t n = argument_count(arg(0));
        return n > kMaxFormatWidth ? std::string() : std::string(n, ' ');
      }
      case KeyFunction::Iif:
        // iif with fewer than three arguments gives empty text; otherwise truth picks the second
        // or third argument.
        if (c.arguments.size() < 3) return {};
        return argument_text(truth(c.arguments[0]) ? arg(1) : arg(2));
      case KeyFunction::Deleted: {
        const dbf::FieldValue* value = find(std::string(kDeletedField));
        const auto* logical = value ? std::get_if<dbf::FieldValue::Logical>(&value->kind) : nullptr;
        // Reads the Logical entry that make_eval_record adds under kDeletedField.
        return logical != nullptr && logical->value.value_or(false) ? ".T." : ".F.";
      }
      case KeyFunction::Recno: {
        const dbf::FieldValue* value = find(std::string(kRecnoField));
        const auto* integer = value ? std::get_if<dbf::FieldValue::Integer>(&value->kind) : nullptr;
        // Reads the Integer entry that make_eval_record adds under kRecnoField, or "0" without it.
        return integer != nullptr ? fmt::format("{}", integer->value) : "0";
      }
      case KeyFunction::Dtoc:
      case KeyFunction::Padc:
      case KeyFunction::Val:
      case KeyFunction::Chr:
      case KeyFunction::Asc:
      case KeyFunction::Unrecognised:
        // These functions parse as calls but evaluate to empty text.
        return {};
    }
    return {};
  }

  const EvalRecord& record_;
  const FieldWidths& widths_;
};

}  // namespace

KeyExpression parse_key_expression(std::string_view text) {
  // Decoding to code points first lets the identifier and quote tests see whole characters.
  return parse_code_points(text::decode_utf8(text));
}

EvalRecord make_eval_record(const dbf::DbfRecord& record, std::uint32_t record_number,
                            bool deleted) {
  EvalRecord out;
  out.reserve(record.size() + 2);
  // Upper-cased names match the parser's field names; two names that differ only in case end up as
  // one entry.
  for (const auto& [name, value] : record) out[text::to_upper(name)] = value;
  // Written after the fields, so these entries replace any record field with the same names.
  out[std::string(kDeletedField)] = dbf::FieldValue{dbf::FieldValue::Logical{deleted}};
  out[std::string(kRecnoField)] =
      dbf::FieldValue{dbf::FieldValue::Integer{static_cast<std::int32_t>(record_number)}};
  return out;
}

std::string eval_key_expression(const KeyExpression& expression, const EvalRecord& record,
                                const FieldWidths& widths) {
  return Evaluator(record, widths).expression_text(expression);
}

std::string encode_key(std::string_view key_text, std::uint16_t key_length) {
  std::string out;
  // All-ASCII text is cut by bytes directly; any other text is first converted to Windows-1252 and
  // then cut.
  if (std::all_of(key_text.begin(), key_text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(key_text.substr(0, key_length));
  } else {
    out = encode_windows1252(key_text);
    out.resize(std::min<std::size_t>(out.size(), key_length));
  }
  // Pads with blanks to exactly key_length bytes, so "ab" with length 4 gives "ab  ".
  out.resize(key_length, ' ');
  return out;
}

}  // namespace cdx_index
