// FOR filters: the small dBASE dialect of a tag's FOR expression that the engine understands, an
// optional test of the deletion mark and a conjunction (".and.") of comparisons between one field
// and one constant. Parsed once per tag; tested per record before its key is made. Nothing here
// fails: a piece without an operator is ignored, and a comparison on a field the record lacks, or
// of a kind the comparison cannot read, does not hold. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cdx_index/expression.h"

namespace cdx_index {

struct ForCondition {
  struct NumberComparison {
    std::string field;  // upper-cased
    ComparisonOperator op = ComparisonOperator::Equal;
    double value = 0;
  };
  struct TextComparison {
    std::string field;                                  // upper-cased
    ComparisonOperator op = ComparisonOperator::Equal;  // Equal or NotEqual
    std::string text;
  };
  struct Unparsed {};  // a piece without an operator; always holds
  std::variant<NumberComparison, TextComparison, Unparsed> kind;
};

struct ForFilter {
  std::vector<ForCondition> conditions;  // every one must hold
  // "deleted()" under a negation ("!", ".not.", "not", each turning it over): deleted records fail.
  bool excludes_deleted = false;
  bool only_deleted =
      false;  // "deleted()" without a negation, and no negated one: live records fail
};

ForFilter parse_for_filter(std::string_view text);

bool for_filter_passes(const ForFilter& filter, const EvalRecord& record, bool deleted);

}  // namespace cdx_index
