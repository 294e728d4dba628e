// Key expressions: the dBASE-notation text of a tag's key (for example NAME+VORNAME or
// dtos(DATUM)+str(ZEIT,4)) parsed once per tag, then evaluated per record to the key text, and the
// key text encoded to exactly the tag's key length in Windows-1252 bytes. Nothing here fails: what
// the dialect does not understand is skipped, unknown functions yield empty text and missing fields
// yield blanks of their width, so every record gets a key. Pure functions over caller-owned values;
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "dbf/field.h"

namespace cdx_index {

enum class ComparisonOperator { Less, Greater, LessOrEqual, GreaterOrEqual, Equal, NotEqual };

// The functions the evaluator knows, by code; several yield empty text only.
enum class KeyFunction {
  Str,      // str(v, w = 10, d = 0)
  StrZero,  // str with blanks turned to "0"
  Dtos,     // YYYYMMDD of a date field, else eight blanks
  Dtoc,     // empty text
  Upper,    // also "upper"
  Lower,
  Trim,  // "trim", "rtrim", "alltrim": trailing whitespace removed
  Ltrim,
  Left,
  Right,
  Substr,
  Padl,
  Padr,
  Padc,  // empty text
  Space,
  Val,  // empty text
  Chr,  // empty text
  Asc,  // empty text
  Iif,
  Deleted,  // ".T." / ".F."
  Recno,
  Unrecognised,  // empty text
};

struct KeyTerm;

// A parsed key expression: the key text is its terms' texts concatenated. Empty yields empty text.
struct KeyExpression {
  std::vector<KeyTerm> terms;
};

struct KeyArgument {
  struct Field {
    std::string name;  // upper-cased
  };
  struct Number {
    double value = 0;
  };
  struct Literal {
    std::string text;
  };
  struct Expression {
    KeyExpression expression;
  };
  // Only as the first argument of "iif".
  struct NumberComparison {
    std::string field;
    ComparisonOperator op = ComparisonOperator::Equal;
    double value = 0;
  };
  struct TextComparison {
    std::string field;
    ComparisonOperator op = ComparisonOperator::Equal;
    std::string text;
  };
  std::variant<Field, Number, Literal, Expression, NumberComparison, TextComparison> kind;
};

struct KeyTerm {
  struct Field {
    std::string name;  // upper-cased
  };
  struct Call {
    KeyFunction function = KeyFunction::Unrecognised;
    std::vector<KeyArgument> arguments;
  };
  struct Literal {
    std::string text;
  };
  struct Number {
    double value = 0;
  };
  std::variant<Field, Call, Literal, Number> kind;
};

// One record as expressions and FOR filters read it: every field under its upper-cased name, then
// "_DELETED_" (logical, the deletion mark) and "_RECNO_" (integer, the record number).
using EvalRecord = std::unordered_map<std::string, dbf::FieldValue>;
inline constexpr std::string_view kDeletedField = "_DELETED_";
inline constexpr std::string_view kRecnoField = "_RECNO_";

// Upper-cased field name to the field's declared length in the table header.
using FieldWidths = std::map<std::string, std::uint8_t, std::less<>>;

KeyExpression parse_key_expression(std::string_view text);

EvalRecord make_eval_record(const dbf::DbfRecord& record, std::uint32_t record_number,
                            bool deleted);

// The key text (UTF-8) of one record.
std::string eval_key_expression(const KeyExpression& expression, const EvalRecord& record,
                                const FieldWidths& widths);

// The key text in Windows-1252 (WHATWG: a character the encoding lacks becomes "&#<code point>;"),
// cut or filled up with 0x20 to exactly key_length bytes.
std::string encode_key(std::string_view key_text, std::uint16_t key_length);

}  // namespace cdx_index
