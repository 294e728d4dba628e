// The values the writer's rows derive from a request; the full layouts are checked against
// python3-dbfread in termin_writer_test.cpp.
#include "orvane_termin_insert/writer_rows.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrun {
namespace {

using V = dbf::FieldValue;

// Reads a numeric column as a double. -999 stands for a missing column or an empty value, so a
// test can tell both from a real zero; a column of another kind makes std::get throw.
double number(const dbf::DbfRecord& row, std::string_view name) {
  const auto* value = dbf::lookup_record_field(row, name);
  return value ? std::get<V::Numeric>(value->kind).value.value_or(-999) : -999;
}
// Tells three states apart: "absent" when the row has no such column, "?" when the column holds no
// text, and the text itself otherwise, so "" means present but empty.
std::string text(const dbf::DbfRecord& row, std::string_view name) {
  const auto* value = dbf::lookup_record_field(row, name);
  return value ? std::get<V::Character>(value->kind).text.value_or("?") : "absent";
}

// BIS is the start plus the length: 600+15 gives 615, and 1410+60 gives 1470, running past a day's
// 1440 minutes without wrapping. With no length, 495 gives 525. DS4ID is the book times 1000000
// plus INR, so 12 and 345 give 12000345; no book counts as book 1 and gives 1000002.
TEST(WriterRows, DerivedAppointmentValues) {
  const struct {
    std::string name;
    std::optional<std::uint32_t> tb;
    int von_minutes;
    std::optional<int> dauer;
    std::int32_t inr;
    double bis, ds4id, book;
  } cases[] = {
      {"no tb", std::nullopt, 495, std::nullopt, 2, 525, 1000002, 1},
      {"book 12, INR 345", 12, 600, 15, 345, 615, 12000345, 12},
      {"past midnight", 3, 23 * 60 + 30, 60, 9, 1470, 3000009, 3},
  };
  // TIME is the minute of the day, 14*60+7 = 847, and SECOND is 9. The proto row shows the same
  // moment as the text "14:07".
  const platform::LocalDateTime now{2025, 3, 7, 14, 7, 9};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DsRequestTermin termin;
    termin.tb = c.tb;
    termin.von = std::chrono::minutes(c.von_minutes);
    if (c.dauer) termin.dauer = std::chrono::minutes(*c.dauer);
    const auto row = build_termin_record(termin, "P", now, c.inr);
    EXPECT_EQ(row.size(), 60u);
    EXPECT_EQ(number(row, "BIS"), c.bis);
    EXPECT_EQ(number(row, "DS4ID"), c.ds4id);
    EXPECT_EQ(number(row, "FIRSTDS4ID"), c.ds4id);
    EXPECT_EQ(number(row, "FIRSTTB"), c.book);
    EXPECT_EQ(number(row, "TIME"), 847);
    EXPECT_EQ(number(row, "SECOND"), 9);
    const auto proto = build_proto_record(termin, std::nullopt, "P", 1, now);
    EXPECT_EQ(proto.size(), 25u);
    EXPECT_EQ(number(proto, "BEHA"), c.book);
    EXPECT_EQ(number(proto, "BIS"), c.bis);
    EXPECT_EQ(text(proto, "TIME"), "14:07");
  }
  // Book numbers are padded to two digits but never cut: 5 gives "TERMIN05", 100 gives
  // "TERMIN100", and -1 keeps its sign.
  EXPECT_EQ(book_table_name(5), "TERMIN05");
  EXPECT_EQ(book_table_name(100), "TERMIN100");
  EXPECT_EQ(book_table_name(-1), "TERMIN-1");
}

TEST(WriterRows, PatientRowLeavesOutWhatTheRequestLacks) {
  DsRequestPatient patient;
  patient.mobil = "0171";
  // With only a mobile number the row has 11 columns. NAME is there with empty text, while GEBDATP
  // and EMAIL are left out; setting both adds them, giving 13.
  const auto bare = build_new_patient_record(patient, "|0001");
  EXPECT_EQ(bare.size(), 11u);
  EXPECT_EQ(text(bare, "NAME"), "");
  EXPECT_EQ(text(bare, "GEBDATP"), "absent");
  EXPECT_EQ(text(bare, "EMAIL"), "absent");
  patient.email = "a@b.de";
  patient.gebdat =
      std::chrono::year_month_day(std::chrono::year(1980), std::chrono::May, std::chrono::day(17));
  const auto full = build_new_patient_record(patient, "|0001");
  EXPECT_EQ(full.size(), 13u);
  EXPECT_EQ(std::get<V::DateValue>(dbf::lookup_record_field(full, "GEBDATP")->kind).value,
            (dbf::Date{1980, 5, 17}));
  EXPECT_EQ(text(full, "EMAIL"), "a@b.de");
}

TEST(WriterRows, ChangeAndCancelRowsNameTheirOwnColumns) {
  const ChangeValues values{1, 4, "P4", "20250401", 540, 585, 1, {2025, 3, 7, 9, 5, 7}};
  const auto change = build_change_proto_record(values);
  const auto cancel = build_cancel_proto_record(values);
  EXPECT_EQ(change.size(), 18u);
  EXPECT_EQ(cancel.size(), 17u);
  // The change row carries MITNR as the five digits "00001", and the cancel row has no MITNR
  // column at all. The two rows set ANKUNFT to 1 and -5.
  EXPECT_EQ(text(change, "MITNR"), "00001");
  EXPECT_EQ(text(cancel, "MITNR"), "absent");
  EXPECT_EQ(text(cancel, "NAME"), "");
  EXPECT_EQ(number(change, "ANKUNFT"), 1);
  EXPECT_EQ(number(cancel, "ANKUNFT"), -5);
  EXPECT_EQ(text(change, "TIME"), "09:05");
  const auto update = build_change_update(values);
  EXPECT_EQ(update.size(), 6u);
  // The update's TIME is the timestamp's 9*60+5 = 545 minutes, and the cancel update takes SECOND
  // 7 from the same timestamp.
  EXPECT_EQ(number(update, "TIME"), 545);
  const auto cancelled = build_cancel_update(values);
  EXPECT_EQ(cancelled.size(), 5u);
  EXPECT_EQ(text(cancelled, "ISLATE"), "N");
  EXPECT_EQ(number(cancelled, "SECOND"), 7);
}

}  // namespace
}  // namespace kestrun
