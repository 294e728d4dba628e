#include "cdx_index/filter.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "comparison.h"
#include "overloaded.h"
#include "text.h"

namespace cdx_index {
namespace {

// Outside quotes ASCII capitals become small letters; a quoted stretch (to the same quote character
// or the end) is copied unchanged.
std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = text.find(c, i + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
      out.append(text.substr(i, end - i));
      i = end - 1;
    } else {
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One test of the deletion mark in a normalised FOR text: the call "deleted()" (blanks allowed
// before and between its parentheses) with the negations written in front of it, "!", ".not." or
// the word "not", as many as there are, blanks between them. Each negation turns the test over.
struct DeletionTest {
  std::size_t begin = 0;  // the first negation, or the call
  std::size_t end = 0;    // after the ")"
  bool negated = false;
};

// Where the call "deleted()" that starts at `at` ends; nothing when no call starts there.
std::optional<std::size_t> deleted_call_end(std::string_view text, std::size_t at) {
  static constexpr std::string_view kName = "deleted";
  if (text.substr(at, kName.size()) != kName) return std::nullopt;
  if (at > 0 && is_word_char(text[at - 1])) return std::nullopt;
  std::size_t i = at + kName.size();
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i == text.size() || text[i] != '(') return std::nullopt;
  ++i;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i == text.size() || text[i] != ')') return std::nullopt;
  return i + 1;
}

// The negations written right before `at`: where the first of them starts and how many there are.
std::pair<std::size_t, int> negations_before(std::string_view text, std::size_t at) {
  std::size_t begin = at;
  int count = 0;
  for (;;) {
    std::size_t i = begin;
    while (i > 0 && is_blank(text[i - 1])) --i;
    const std::string_view before = text.substr(0, i);
    std::size_t length = 0;
    if (before.ends_with("!")) {
      length = 1;
    } else if (before.ends_with(".not.")) {
      length = 5;
    } else if (before.ends_with("not") && (i == 3 || !is_word_char(before[i - 4]))) {
      length = 3;
    }
    if (length == 0) return {begin, count};
    begin = i - length;
    ++count;
  }
}

std::vector<DeletionTest> deletion_tests(std::string_view text) {
  std::vector<DeletionTest> tests;
  for (std::size_t at = text.find("deleted"); at != std::string_view::npos;
       at = text.find("deleted", at + 1)) {
    const auto end = deleted_call_end(text, at);
    if (!end) continue;
    const auto [begin, negations] = negations_before(text, at);
    tests.push_back(DeletionTest{begin, *end, negations % 2 == 1});
    at = *end - 1;
  }
  return tests;
}

std::string_view trim_double_quotes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of('"') - first + 1);
}

// One ".and." piece as a condition: the first operator rule that makes one.
ForCondition parse_condition(std::string_view piece) {
  struct Rule {
    std::string_view spelling;
    ComparisonOperator op;
    bool text_fallback;  // a value that is no number makes a text comparison
  };
  static constexpr Rule kRules[] = {
      {">=", ComparisonOperator::GreaterOrEqual, false},
      {"<=", ComparisonOperator::LessOrEqual, false},
      {"<>", ComparisonOperator::NotEqual, true},
      {">", ComparisonOperator::Greater, false},
      {"<", ComparisonOperator::Less, false},
      {"#", ComparisonOperator::NotEqual, true},
      {"=", ComparisonOperator::Equal, true},
  };
  for (const Rule& rule : kRules) {
    const std::size_t at = piece.find(rule.spelling);
    if (at == std::string_view::npos) continue;
    std::string field = text::to_upper(text::trim(piece.substr(0, at)));
    const std::string_view value = text::trim(piece.substr(at + rule.spelling.size()));
    if (auto number = text::parse_double(value)) {
      return ForCondition{ForCondition::NumberComparison{std::move(field), rule.op, *number}};
    }
    if (rule.text_fallback) {
      return ForCondition{ForCondition::TextComparison{std::move(field), rule.op,
                                                       std::string(trim_double_quotes(value))}};
    }
  }
  return ForCondition{ForCondition::Unparsed{}};
}

using V = dbf::FieldValue;

// The number a comparison reads from a field, or nothing for kinds it does not read.
std::optional<double> comparison_number(const dbf::FieldValue& value) {
  return std::visit(
      Overloaded{
          [](const V::Numeric& v) -> std::optional<double> { return v.value.value_or(0.0); },
          [](const V::Float& v) -> std::optional<double> {
            return static_cast<double>(v.value.value_or(0.0f));
          },
          [](const V::Integer& v) -> std::optional<double> { return v.value; },
          [](const V::Double& v) -> std::optional<double> { return v.value; },
          [](const auto&) -> std::optional<double> { return std::nullopt; },
      },
      value.kind);
}

// The text a comparison reads from a field.
std::string comparison_text(const dbf::FieldValue& value) {
  auto whole = [](double v) { return fmt::format("{}", text::saturating_i64(v)); };
  return std::visit(
      Overloaded{
          [](const V::Character& v) { return v.text.value_or(std::string()); },
          [&](const V::Numeric& v) { return v.value ? whole(*v.value) : std::string(); },
          [&](const V::Float& v) { return v.value ? whole(*v.value) : std::string(); },
          [&](const V::Double& v) { return whole(v.value); },
          [](const V::Integer& v) { return fmt::format("{}", v.value); },
          [](const V::Logical& v) -> std::string {
            if (!v.value) return {};
            return *v.value ? "T" : "F";
          },
          [](const auto&) { return std::string(); },
      },
      value.kind);
}

bool holds(const ForCondition::NumberComparison& c, const EvalRecord& record) {
  const auto it = record.find(c.field);
  if (it == record.end()) return false;
  const std::optional<double> a = comparison_number(it->second);
  if (!a) return false;
  // Unlike the "iif" comparison, a difference of exactly 2^-52 is not "not equal" here.
  return compare_with(
      *a, c.op, c.value, [](double x, double y) { return std::abs(x - y) < kNumberEpsilon; },
      [](double x, double y) { return std::abs(x - y) > kNumberEpsilon; });
}

bool holds(const ForCondition::TextComparison& c, const EvalRecord& record) {
  const auto it = record.find(c.field);
  if (it == record.end()) return false;
  const std::string field_text = comparison_text(it->second);
  return compare_texts(text::trim(field_text), c.op, text::trim(c.text));
}

bool holds(const ForCondition::Unparsed&, const EvalRecord&) {
  return true;
}

}  // namespace

ForFilter parse_for_filter(std::string_view text) {
  ForFilter filter;
  std::string normalised = normalise(text::trim(text));
  // Any negated test keeps the deleted records out, and then the tests that are not negated stay
  // in the text as pieces; without one, the plain tests keep only the deleted records.
  const std::vector<DeletionTest> tests = deletion_tests(normalised);
  filter.excludes_deleted =
      std::any_of(tests.begin(), tests.end(), [](const DeletionTest& t) { return t.negated; });
  filter.only_deleted = !filter.excludes_deleted && !tests.empty();
  for (auto t = tests.rbegin(); t != tests.rend(); ++t) {
    if (t->negated == filter.excludes_deleted) normalised.erase(t->begin, t->end - t->begin);
  }
  std::string_view rest = normalised;
  static constexpr std::string_view kAnd = ".and.";
  while (true) {
    const std::size_t at = rest.find(kAnd);
    const std::string_view piece = text::trim(rest.substr(0, at));
    if (!piece.empty()) filter.conditions.push_back(parse_condition(piece));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kAnd.size());
  }
  return filter;
}

bool for_filter_passes(const ForFilter& filter, const EvalRecord& record, bool deleted) {
  if (deleted && filter.excludes_deleted) return false;
  if (!deleted && filter.only_deleted) return false;
  for (const ForCondition& condition : filter.conditions) {
    const bool held =
        std::visit([&record](const auto& c) { return holds(c, record); }, condition.kind);
    if (!held) return false;
  }
  return true;
}

}  // namespace cdx_index
