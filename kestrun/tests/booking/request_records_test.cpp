/*
 * Tests that decoding parsed JSON into each booking-request record type gives either the expected
 * fields or the expected error text. Each test passes a list of JSON texts to check. check parses
 * each text, decodes it as the named record type and turns the result into one line through the
 * describe overloads, so every expectation is a single string. The termin() and call() builders
 * produce valid objects that cases extend with extra keys, and termin_with patches the expected
 * line of the plain appointment to match. Records are decoded both from objects keyed by name and
 * from arrays in field order, and the cases cover both shapes.
 */
#include "booking/request_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace kestrun {
namespace {

// Each case is a JSON text and either the decoded record, written out by the describe functions
// below, or "error: " and the decoding error.
struct Case {
  // The text goes through parse_json first, so it must be valid JSON: a text that fails to parse
  // stops the test before the decoder is reached.
  std::string json;
  std::string expected;
};

// An absent optional prints as "-" so every field keeps its place in the line. Present values use
// fmt's default formatting, so 7 gives "7" and true gives "true".
template <class T>
std::string opt(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "-";
}
// Year is padded to four digits and month and day to two, so 2024, 3, 15 gives 2024-03-15. The
// casts turn chrono's year, month and day into plain integers for the width specs.
std::string date(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}
std::string opt_date(const std::optional<std::chrono::year_month_day>& d) {
  return d ? date(*d) : "-";
}
// The decoded records hold durations, which print here as whole seconds. Given the expectations, a
// von of 600 minutes in the JSON appears as 36000s.
std::string seconds(std::chrono::seconds s) {
  return fmt::format("{}s", s.count());
}
// Each element of the Uuid prints as two lowercase hex digits with no separator, which gives the
// 32-digit simple form that uuid_hex is written in.
std::string uuid(const Uuid& u) {
  return fmt::format("{:02x}", fmt::join(u, ""));
}

// The external id comes first and has no key. Optional members print "-" when absent, while zi,
// kategorie and bemerkung always print. dauer goes through seconds so it prints in the same form
// as von.
std::string describe(const DsRequestTermin& t) {
  return fmt::format(
      "{} id={} {} von={} dauer={} tb={} zi={} kat={} beschr={} bem={} farbe={} art={}",
      uuid(t.id_extern), opt(t.id), date(t.datum), seconds(t.von),
      t.dauer ? seconds(*t.dauer) : "-", opt(t.tb), t.zi, t.kategorie, opt(t.beschreibung),
      t.bemerkung, opt(t.farbe), opt(t.artbeha));
}
// All four members are required, so this line never contains "-".
std::string describe(const DsRequestMoveInner& m) {
  return fmt::format("id={} tb={} {} von={}", m.id, m.tb, date(m.datum), seconds(m.von));
}
// mobil is quoted so that an empty or space-padded number stays visible, as in mobil='' and
// mobil=' 0171 '. Every other member is optional and prints "-" when absent.
std::string describe(const DsRequestPatient& p) {
  return fmt::format("id={} name={} vorname={} gebdat={} anrede={} mobil='{}' abgleich={} email={}",
                     opt(p.id), opt(p.name), opt(p.vorname), opt_date(p.gebdat), opt(p.anrede),
                     p.mobil, opt(p.abgleich), opt(p.email));
}
// The save-list expectations rebuild this shape from patient_only_mobil and termin_plain.
std::string describe(const DsRequestTerminSaveListEntry& e) {
  return "{" + describe(e.patient) + " | " + describe(e.termin) + "}";
}
std::string describe(const DsRequestTerminDeleteEntry& e) {
  return fmt::format("id={}", e.id);
}
std::string describe(const DsRequestUpdateEntry& e) {
  return fmt::format("request={}", e.request);
}
// The "move " prefix sets change-list entries apart from the other lists in a DsRequestCall line.
std::string describe(const DsRequestMove& e) {
  return "move " + describe(e.termin);
}
// Each element is described by the overload for its type, and the parts are joined with ", "
// inside brackets. An empty list gives "[]".
template <class T>
std::string describe(const std::vector<T>& list) {
  std::vector<std::string> parts;
  for (const auto& item : list) parts.push_back(describe(item));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}
// Interface and version come first, then the five lists in a fixed order. A request with all lists
// empty therefore matches call_empty.
std::string describe(const DsRequestCall& c) {
  return fmt::format("{} {} save={} delete={} request={} change={} cancel={}", c.interface,
                     c.version, describe(c.termin_save_list), describe(c.termin_delete_list),
                     describe(c.request_list), describe(c.termin_change_list),
                     describe(c.termin_cancel_list));
}

// ASSERT_TRUE returns from check at the first text that fails to parse, which skips the remaining
// cases. A decoding failure becomes "error: " plus its message, so successes and failures are
// compared against the same kind of string.
template <class Record>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto value = parse_json(c.json);
    ASSERT_TRUE(value) << c.json << ": " << value.error();
    const auto record = decode_ds_request_record<Record>(*value);
    // The JSON text is streamed with a failure so that a mismatch names its case.
    EXPECT_EQ(record ? describe(*record) : "error: " + record.error(), c.expected) << c.json;
  }
}

// A valid appointment with the given members added (a later member of the same key wins).
const std::string uuid_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// more is appended after the six default members, so a repeated key in more comes later than its
// default. An empty more adds no comma, which keeps the object valid.
std::string termin(const std::string& more = "") {
  return R"({"idExtern":")" + uuid_text +
         R"(","datum":"20240315","von":600,"zi":1,"kategorie":2,"bemerkung":"b")" +
         (more.empty() ? "" : "," + more) + "}";
}
// uuid_text in the lowercase 32-digit form that uuid() prints.
const std::string uuid_hex = "67e5504410b1426f9247bb680e5fe0c8";
// The line for termin() with nothing added: 600 minutes is 36000 seconds, and every optional
// member prints "-".
const std::string termin_plain =
    uuid_hex + " id=- 2024-03-15 von=36000s dauer=- tb=- zi=1 kat=2 beschr=- bem=b farbe=- art=-";
// Only the first occurrence of from is replaced. from must occur in termin_plain, because find
// returning npos makes replace throw std::out_of_range.
std::string termin_with(const std::string& from, const std::string& to) {
  std::string text = termin_plain;
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(DsRequestRecords, Termin) {
  // von counts minutes of the day: 1439 is accepted as 86340s and 1440 fails. dauer accepts up to
  // 1440 minutes, which is 86400s. zi accepts the u32 maximum 4294967295 and rejects one more.
  // Keys are case-sensitive, so Tb and Bemerkung are ignored like any unknown key. The array form
  // accepts ten elements ending at bemerkung, with farbe and artbeha left out. Shorter arrays
  // fail, and so does an array of thirteen.
  check<DsRequestTermin>({
      {termin(), termin_plain},
      {termin(R"("id":7,"dauer":30,"tb":12,"beschreibung":"PZR","farbe":255,"artbeha":4,)"
              R"("Tb":99,"telefon":[1,{}])"),
       uuid_hex + " id=7 2024-03-15 von=36000s dauer=1800s tb=12 zi=1 kat=2 beschr=PZR bem=b "
                  "farbe=255 art=4"},
      {termin(R"("id":null,"tb":null,"dauer":null,"beschreibung":null)"), termin_plain},
      {termin(R"("zi":4294967295,"zi":7)"), termin_with("zi=1", "zi=7")},
      {termin(R"("zi":4294967295)"), termin_with("zi=1", "zi=4294967295")},
      {termin(R"("zi":4294967296)"), "error: invalid value: integer `4294967296`, expected u32"},
      {termin(R"("von":0)"), termin_with("von=36000s", "von=0s")},
      {termin(R"("von":1439)"), termin_with("von=36000s", "von=86340s")},
      {termin(R"("von":1440)"), "error: invalid time from minutes"},
      {termin(R"("von":-1)"), "error: invalid value: integer `-1`, expected u32"},
      {termin(R"("von":600.0)"), "error: invalid type: floating point `600.0`, expected u32"},
      {termin(R"("von":"600")"), "error: invalid type: string \"600\", expected u32"},
      {termin(R"("von":null)"), "error: invalid type: null, expected u32"},
      {termin(R"("dauer":0)"), termin_with("dauer=-", "dauer=0s")},
      {termin(R"("dauer":1440)"), termin_with("dauer=-", "dauer=86400s")},
      {termin(R"("dauer":1441)"), "error: max appointment duration is 1440 minutes"},
      {termin(R"("bemerkung":null)"), "error: invalid type: null, expected a string"},
      {termin(R"("Bemerkung":"x","bemerkung":7)"),
       "error: invalid type: integer `7`, expected a string"},
      {termin(R"("datum":"20240229")"), termin_with("2024-03-15", "2024-02-29")},
      {termin(R"("datum":"20230229")"), "error: invalid date format: input is out of range"},
      {termin(R"("datum":"20241301")"), "error: invalid date format: input is out of range"},
      {termin(R"("datum":"2024-03-15")"),
       "error: invalid date format: input contains invalid characters"},
      {termin(R"("datum":"202403151")"), "error: invalid date format: trailing input"},
      {termin(R"("datum":"202403")"), "error: invalid date format: premature end of input"},
      {termin(R"("datum":20240315)"), "error: invalid type: integer `20240315`, expected a string"},
      {termin(R"("idExtern":"67E55044-10B1-426F-9247-BB680E5FE0C8")"), termin_plain},
      {termin(R"("idExtern":"67e5504410b1426f9247bb680e5fe0c8")"), termin_plain},
      {termin(R"("idExtern":"{67e55044-10b1-426f-9247-bb680e5fe0c8}")"), termin_plain},
      {termin(R"("idExtern":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")"), termin_plain},
      {termin(R"("idExtern":null)"), "error: invalid type: null, expected a UUID string"},
      {termin(R"("idExtern":"67e55044-10b1-426f-9247")"),
       "error: UUID parsing failed: invalid group count: expected 5, found 4"},
      {termin(R"("idExtern":"67e55044-10b1-426f-9247-bb680e5fe0c")"),
       "error: UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {termin(R"("idExtern":"67e5504410b1426f9247bb680e5fe0c")"),
       "error: UUID parsing failed: invalid length: expected length 32 for simple format, "
       "found 31"},
      {termin(R"("idExtern":"67e55044-10b1-426f-9247-bb680e5fe0cg")"),
       "error: UUID parsing failed: invalid character: expected an optional prefix of "
       "`urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
      // The first faulty value in key order wins; a missing key is reported only after them all.
      {termin(R"("datum":"x","von":1440)"),
       "error: invalid date format: input contains invalid characters"},
      {R"({"datum":"20240315","von":600,"zi":-1,"kategorie":2,"bemerkung":"b"})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"datum":"20240315","von":600,"zi":1,"kategorie":2})", "error: missing field `idExtern`"},
      {R"({"idExtern":")" + uuid_text + R"(","von":600,"zi":1,"kategorie":2,"bemerkung":"b"})",
       "error: missing field `datum`"},
      {termin(R"("bemerkung":"x","Bemerkung":"y")"), termin_with("bem=b", "bem=x")},
      {R"("x")", "error: invalid type: string \"x\", expected struct DsRequestTermin"},
      {"5", "error: invalid type: integer `5`, expected struct DsRequestTermin"},
      {"true", "error: invalid type: boolean `true`, expected struct DsRequestTermin"},
      {"null", "error: invalid type: null, expected struct DsRequestTermin"},
      {R"([")" + uuid_text + R"("])",
       "error: invalid length 2, expected struct DsRequestTermin with 12 elements"},
      {R"([")" + uuid_text + R"(",1,"20240315",600])",
       "error: invalid length 6, expected struct DsRequestTermin with 12 elements"},
      {R"([")" + uuid_text + R"(",1,"20240315",600,30,12,1,2])",
       "error: invalid length 9, expected struct DsRequestTermin with 12 elements"},
      {R"([")" + uuid_text + R"(",null,"20240315",600,null,null,1,2,null,"b"])", termin_plain},
      {R"([")" + uuid_text + R"(",1,"20240315",600,30,12,1,2,"d","b",3,4,5])",
       "error: invalid length 13, expected fewer elements in array"},
  });
}

// All four members are required, and unknown keys such as x are ignored. In the case with datum
// "1", the bad date is reported instead of the missing von, which follows the same ordering as the
// Termin cases.
TEST(DsRequestRecords, MoveInner) {
  check<DsRequestMoveInner>({
      {R"({"id":12000001,"tb":12,"datum":"20240315","von":600,"x":1})",
       "id=12000001 tb=12 2024-03-15 von=36000s"},
      {R"([12000001,12,"20240315",600])", "id=12000001 tb=12 2024-03-15 von=36000s"},
      {R"({"id":1,"tb":null,"datum":"20240315","von":600})",
       "error: invalid type: null, expected u32"},
      {R"({"von":600})", "error: missing field `id`"},
      {R"({"id":1,"datum":"20240315","von":600})", "error: missing field `tb`"},
      {R"({"id":1,"tb":2,"von":600})", "error: missing field `datum`"},
      {R"({"datum":"1","id":1,"tb":2})", "error: invalid date format: premature end of input"},
      {R"([1,2,"20240315"])",
       "error: invalid length 3, expected struct DsRequestMoveInner with 4 elements"},
      {"[]", "error: invalid length 0, expected struct DsRequestMoveInner with 4 elements"},
      {R"([1,2,"20240315",600,0])", "error: invalid length 5, expected fewer elements in array"},
      {"{}", "error: missing field `id`"},
      {"[1.5]", "error: invalid type: floating point `1.5`, expected u32"},
  });
}

// Expected line when only the required mobil is given. An explicit null for gebdat or abgleich
// produces the same line.
const std::string patient_only_mobil =
    "id=- name=- vorname=- gebdat=- anrede=- mobil='0171' abgleich=- email=-";

// mobil is the only required member, and its surrounding spaces are kept. The array form needs the
// six elements up to mobil, while abgleich and email may follow it. Extra keys such as telefon are
// ignored even when they hold an object.
TEST(DsRequestRecords, Patient) {
  check<DsRequestPatient>({
      {R"({"mobil":"0171"})", patient_only_mobil},
      {R"({"mobil":""})", "id=- name=- vorname=- gebdat=- anrede=- mobil='' abgleich=- email=-"},
      {R"({"id":"42","name":"Muster","vorname":"Eva","gebdat":"19800101","anrede":"Frau",)"
       R"("mobil":" 0171 ","abgleich":true,"email":"e@x.de","telefon":{"a":1}})",
       "id=42 name=Muster vorname=Eva gebdat=1980-01-01 anrede=Frau mobil=' 0171 ' abgleich=true "
       "email=e@x.de"},
      {R"({"name":"Muster"})", "error: missing field `mobil`"},
      {R"({"mobil":null})", "error: invalid type: null, expected a string"},
      {R"({"abgleich":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"mobil":"1","name":4,"email":3})",
       "error: invalid type: integer `3`, expected a string"},
      {R"({"mobil":"0171","gebdat":null,"abgleich":null})", patient_only_mobil},
      {R"({"mobil":"0171","gebdat":"1980-01-01"})",
       "error: invalid date format: input contains invalid characters"},
      {R"({"mobil":"0171","gebdat":19800101})",
       "error: invalid type: integer `19800101`, expected a string"},
      {R"([null,null,null,null,null,"0171"])", patient_only_mobil},
      {R"([null,null,null,null,null,"0171",false,"e"])",
       "id=- name=- vorname=- gebdat=- anrede=- mobil='0171' abgleich=false email=e"},
      {R"([null,null,null,null,null])",
       "error: invalid length 5, expected struct DsRequestPatient with 8 elements"},
      {"[]", "error: invalid length 5, expected struct DsRequestPatient with 8 elements"},
      {R"([null,null,null,null,null,"0171",null,null,null])",
       "error: invalid length 9, expected fewer elements in array"},
      {R"("Eva")", "error: invalid type: string \"Eva\", expected struct DsRequestPatient"},
  });
}

// An entry is a patient and a termin, written either as an object or as a two-element array.
// Nested errors come through unchanged. With both records empty, the patient's missing mobil is
// reported even though termin comes first in the text.
TEST(DsRequestRecords, SaveListEntry) {
  const std::string patient = R"({"mobil":"0171"})";
  check<DsRequestTerminSaveListEntry>({
      {R"({"patient":)" + patient + R"(,"termin":)" + termin() + "}",
       "{" + patient_only_mobil + " | " + termin_plain + "}"},
      {"[" + patient + "," + termin() + "]", "{" + patient_only_mobil + " | " + termin_plain + "}"},
      {"{}", "error: missing field `patient`"},
      {R"({"patient":)" + patient + "}", "error: missing field `termin`"},
      {R"({"termin":{},"patient":{}})", "error: missing field `mobil`"},
      {R"({"termin":{}})", "error: missing field `idExtern`"},
      {"[" + patient + "]",
       "error: invalid length 1, expected struct DsRequestTerminSaveListEntry with 2 elements"},
      {"[" + patient + "," + termin() + ",1]",
       "error: invalid length 3, expected fewer elements in array"},
  });
}

// id is a signed 64-bit integer, and both ends of the i64 range are accepted. One past the top is
// a value error. A literal beyond the u64 range is expected to arrive as a floating point number,
// so it is reported as a type error.
TEST(DsRequestRecords, DeleteEntry) {
  check<DsRequestTerminDeleteEntry>({
      {R"({"id":-7})", "id=-7"},
      {R"({"id":9223372036854775807})", "id=9223372036854775807"},
      {R"({"id":-9223372036854775808})", "id=-9223372036854775808"},
      {"[12]", "id=12"},
      {R"({"id":"123"})", "error: invalid type: string \"123\", expected i64"},
      {R"({"id":null})", "error: invalid type: null, expected i64"},
      {R"({"id":5.0})", "error: invalid type: floating point `5.0`, expected i64"},
      {R"({"id":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {R"({"ID":1})", "error: missing field `id`"},
      {"[]", "error: invalid length 0, expected struct DsRequestTerminDeleteEntry with 1 element"},
      {"[1,2]", "error: invalid length 2, expected fewer elements in array"},
  });
}

// request is required and may be negative.
TEST(DsRequestRecords, UpdateEntry) {
  check<DsRequestUpdateEntry>({
      {R"({"request":-1})", "request=-1"},
      {"{}", "error: missing field `request`"},
      {"[]", "error: invalid length 0, expected struct DsRequestUpdateEntry with 1 element"},
      {"false", "error: invalid type: boolean `false`, expected struct DsRequestUpdateEntry"},
  });
}

// The nested termin may use the array form of DsRequestMoveInner. A null there is a type error
// that names the inner record.
TEST(DsRequestRecords, Move) {
  check<DsRequestMove>({
      {R"({"termin":[1,2,"20240315",0]})", "move id=1 tb=2 2024-03-15 von=0s"},
      {"{}", "error: missing field `termin`"},
      {"[]", "error: invalid length 0, expected struct DsRequestMove with 1 element"},
      {R"({"termin":null})", "error: invalid type: null, expected struct DsRequestMoveInner"},
  });
}

// A request with the seven keys; `lists` replaces the members given (later keys win).
std::string call(const std::string& more = "") {
  return R"({"interface":"orvane","version":"3.0","terminSaveList":[],"terminDeleteList":[],)"
         R"("requestList":[],"terminChangeList":[],"terminCancelList":[])" +
         (more.empty() ? "" : "," + more) + "}";
}
// Expected line for call() with nothing added.
const std::string call_empty = "orvane 3.0 save=[] delete=[] request=[] change=[] cancel=[]";

// Each list is decoded element by element with its entry's own record type. One bad entry among
// valid ones fails the whole request with that entry's error, as the third save-list entry with
// 20230229 shows. An object where a list is expected is a type error.
TEST(DsRequestRecords, Call) {
  const std::string patient = R"({"mobil":"0171"})";
  const std::string entry = R"({"patient":)" + patient + R"(,"termin":)" + termin() + "}";
  const std::string bad_entry =
      R"({"patient":)" + patient + R"(,"termin":)" + termin(R"("datum":"20230229")") + "}";
  // The array form needs exactly seven elements: interface, version, then the save, delete,
  // request, change and cancel lists.
  check<DsRequestCall>({
      {call(), call_empty},
      {call(R"("extra":{"a":[1]},"terminSaveList":[)" + entry +
            R"(],"terminDeleteList":[{"id":5}],"requestList":[{"request":-1}],)"
            R"("terminChangeList":[{"termin":[1,2,"20240315",0]}],"terminCancelList":[[6]])"),
       "orvane 3.0 save=[{" + patient_only_mobil + " | " + termin_plain +
           "}] delete=[id=5] request=[request=-1] change=[move id=1 tb=2 2024-03-15 von=0s] "
           "cancel=[id=6]"},
      {R"({"interface":"i","version":"v","terminSaveList":[],"terminDeleteList":[],)"
       R"("requestList":[],"terminChangeList":[]})",
       "error: missing field `terminCancelList`"},
      {R"({"terminSaveList":[],"terminDeleteList":[],"requestList":[],"terminChangeList":[],)"
       R"("terminCancelList":[]})",
       "error: missing field `interface`"},
      {call(R"("terminSaveList":null)"), "error: invalid type: null, expected a sequence"},
      {call(R"("interface":null)"), "error: invalid type: null, expected a string"},
      {call(R"("version":5,"requestList":[{"request":"x"}])"),
       "error: invalid type: string \"x\", expected i64"},
      {call(R"("terminSaveList":[)" + entry + "," + entry + "," + bad_entry + "]"),
       "error: invalid date format: input is out of range"},
      {call(R"("terminSaveList":[5])"),
       "error: invalid type: integer `5`, expected struct DsRequestTerminSaveListEntry"},
      {"null", "error: invalid type: null, expected struct DsRequestCall"},
      {R"("x")", "error: invalid type: string \"x\", expected struct DsRequestCall"},
      {"1.5", "error: invalid type: floating point `1.5`, expected struct DsRequestCall"},
      {R"(["i","v",[],[],[],[],[]])", "i v save=[] delete=[] request=[] change=[] cancel=[]"},
      {R"(["i","v",[],[],[],[]])",
       "error: invalid length 6, expected struct DsRequestCall with 7 elements"},
      {R"(["i","v",[],[],[],[],[],0])",
       "error: invalid length 8, expected fewer elements in array"},
      {R"(["i","v",{}])", "error: invalid type: map, expected a sequence"},
  });
}

}  // namespace
}  // namespace kestrun
