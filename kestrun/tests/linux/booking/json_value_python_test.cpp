// The compact JSON text against Python's json module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "booking/json_value.h"

#include "temp_dir.h"

namespace kestrun {
namespace {

// Python's json module, with sorted keys and no spacing, writes the same compact text for every
// value whose numbers fit 64 bits.
std::vector<std::string> python_compact(const std::vector<std::string>& texts) {
  // Writes all texts as one JSON array of strings to a file. Python then prints each text
  // re-serialized with sorted keys, no spacing and no ASCII escaping. The newlines inside strings
  // come out escaped, so each value fills exactly one output line.
  const test_support::TempDir temp("json_value_test");
  const auto& dir = temp.path();
  {
    std::ofstream in(dir / "cases.json", std::ios::binary);
    in << to_json(JsonValue(texts));
  }
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys\n"
      "for t in json.load(open(sys.argv[1],encoding=\"utf-8\")):\n"
      "  sys.stdout.buffer.write(json.dumps(json.loads(t),separators=(\",\",\":\"),sort_keys=True,"
      "ensure_ascii=False).encode()+b\"\\n\")' " +
      (dir / "cases.json").string() + " > " + (dir / "out.txt").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "out.txt", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// The cases cover duplicate keys, where Python keeps the last; control-character and
// surrogate-pair escapes; integers at the signed and unsigned 64-bit limits; float forms including
// -0.0 and subnormals; nested empties; and surrounding whitespace.
TEST(JsonValue, WritesWhatPythonWritesForTheSameText) {
  const std::vector<std::string> texts = {
      R"({"b":1,"a":2})",
      R"({"a":1,"a":[2,3],"a":{"z":null,"y":true}})",
      "{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"a\":4,\"\":5}",
      R"(["\u0001\u001f\b\t\n\f\r\"\\\/\u007f\u00e4\ud83d\ude00 plain"])",
      "[\"\xc3\xa4\xe2\x82\xac\x7f\"]",
      "[0,-0,1,-1,9223372036854775807,-9223372036854775808,9223372036854775808,"
      "18446744073709551615]",
      "[1.5,-0.0,1e2,1E-7,0.1,1.7976931348623157e308,5e-324,123.456e5,-2.5e-3,1e300]",
      "{\"x\":[{\"y\":null,\"a\":true},[],{}],\"e\":false,\"s\":\"\"}",
      " \t\n{ \"a\" : [ 1 , 2 ] ,\r\n\"b\":\"c\"}\r\n \t",
      "\"just a string\"",
      "null",
  };
  const auto expected = python_compact(texts);
  // A line count that differs from the number of texts means Python failed on a text, so the
  // pairwise check below would be meaningless.
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto value = parse_json(texts[i]);
    ASSERT_TRUE(value) << texts[i] << ": " << value.error();
    EXPECT_EQ(to_json(*value), expected[i]) << texts[i];
  }
}

}  // namespace
}  // namespace kestrun
