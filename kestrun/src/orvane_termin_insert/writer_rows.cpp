/*
 * Defines the column lists of every row the appointment writer appends or rewrites, and the
 * builders that fill a values struct and hand it to build_row. A save's appointment row and its
 * protocol row compute VON, BIS and FARBE the same way from the request. Each builder takes its
 * clock columns only from the LocalDateTime it is given. A change's and a cancel's protocol rows
 * are one shared list merged with each one's own columns, over ProtoValues made by
 * change_proto_values.
 */
#include "orvane_termin_insert/writer_rows.h"

#include <fmt/format.h>

#include "platform/coding.h"

namespace kestrun {
namespace {

// The default duration of an appointment without "dauer", in minutes.
constexpr std::int32_t default_duration_minutes = 30;
// FARBE of the appointment and of its save protocol row when the request carries no farbe.
constexpr double default_farbe = 15;
// ANKUNFT that a cancel writes, both in its protocol row and in the appointment's own record.
constexpr double ankunft_cancelled = -5;
// STATION and ESTATION of appointment rows, and STATION of save and change protocol rows.
constexpr std::string_view writer_station = "000000000001";
// MITNR and EMITNR of appointment rows.
constexpr std::string_view writer_staff = "99997";
// MITNR of save and change protocol rows; a cancel's protocol row has no MITNR column.
constexpr std::string_view protocol_staff = "00001";
// CHANGEFLAG of change and cancel protocol rows; a save's row writes all N instead.
constexpr std::string_view changed_columns_flags = "YYNNNNNNNNNNNNN";

// Truncates toward zero: 5400 s gives 90 minutes and 89 s gives 1.
std::int32_t duration_minutes(const std::optional<std::chrono::seconds>& dauer) {
  if (!dauer) return default_duration_minutes;
  return static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::minutes>(*dauer).count());
}

// ---------------------------------------------------------------------------------------------
// The appointment

struct TerminValues {
  // Numbers are double because build_row takes number members only as double Values::*; a member
  // of another numeric type would not compile into a ColumnSource.
  double inr, book, zi, von, bis, category, farbe, time, second, ds4id;
  std::string artbeha, patient, datum, externid, date;
};

template <class V>
using Columns = std::span<const RowColumn<V>>;

using T = TerminValues;
// Several columns read one member, so a new appointment's EDATE equals DATE, ETIME equals TIME,
// FIRSTDS4ID equals DS4ID and FIRSTTB equals TB. NEXTREC, TELINR and PALMSYNC of
// termin_field_names are not named and get the commit's blank values.
constexpr RowColumn<T> termin_columns[] = {
    {"INR", member(&T::inr)},
    {"TB", member(&T::book)},
    {"ZI", member(&T::zi)},
    {"ARTBEHA", member(&T::artbeha)},
    {"PATIENT", member(&T::patient)},
    {"DATUM", member(&T::datum)},
    {"VON", member(&T::von)},
    {"BIS", member(&T::bis)},
    {"STATUS", fixed_number<T>(0)},
    {"CATEGORY", member(&T::category)},
    {"FARBE", member(&T::farbe)},
    {"EXTERNID", member(&T::externid)},
    {"DATE", member(&T::date)},
    {"EDATE", member(&T::date)},
    {"TIME", member(&T::time)},
    {"ETIME", member(&T::time)},
    {"SECOND", member(&T::second)},
    {"DS4ID", member(&T::ds4id)},
    {"FIRSTDS4ID", member(&T::ds4id)},
    {"FIRSTTB", member(&T::book)},
    {"VORBER", fixed_number<T>(0)},
    {"NACHBER", fixed_number<T>(0)},
    {"ANKUNFT", fixed_number<T>(-2)},
    {"BEHASTART", fixed_number<T>(-1)},
    {"CHECKOUT", fixed_number<T>(-1)},
    {"FOLGE", fixed_number<T>(0)},
    {"FOLGEID", fixed_number<T>(0)},
    {"CONFERENCE", fixed_number<T>(0)},
    {"NR", fixed_number<T>(0)},
    {"FOLGEINDEX", fixed_number<T>(0)},
    {"ANZ", fixed_number<T>(0)},
    {"DAYDATE", fixed_number<T>(2)},
    {"TINR", fixed_number<T>(0)},
    {"THNR", fixed_number<T>(0)},
    {"VNR", fixed_number<T>(0)},
    {"PLANNEDINR", fixed_number<T>(0)},
    {"TELINDEX", fixed_number<T>(0)},
    {"REMIND", fixed_number<T>(0)},
    {"RDAYS", fixed_number<T>(0)},
    {"RECALL", fixed_number<T>(-1)},
    {"ABSTAND", fixed_number<T>(0)},
    {"CONTROL", fixed_number<T>(-1)},
    {"ANZZI", fixed_text<T>("")},
    {"ARTBEHAPAT", fixed_text<T>("")},
    {"ABGESAGT", fixed_text<T>("")},
    {"ABGESAGT_T", fixed_text<T>("")},
    {"ISLATE", fixed_text<T>("J")},
    {"MITNR", fixed_text<T>(writer_staff)},
    {"EMITNR", fixed_text<T>(writer_staff)},
    {"STATION", fixed_text<T>(writer_station)},
    {"ESTATION", fixed_text<T>(writer_station)},
    {"FRIST", fixed_number<T>(0)},
    {"PP", fixed_text<T>("X")},
    {"EMAIL", fixed_text<T>("")},
    {"GERAET1", fixed_text<T>("")},
    {"GERAET2", fixed_text<T>("")},
    {"GERAET3", fixed_text<T>("")},
    {"GERAET4", fixed_text<T>("")},
    {"GERAET5", fixed_text<T>("")},
    {"EOR", fixed_text<T>(row_end_marker)},
};
// Holds the list to the 60 columns that writer_rows.h states; adding or removing a column means
// changing both.
static_assert(std::size(termin_columns) == 60);

// ---------------------------------------------------------------------------------------------
// The new patient

struct PatientValues {
  // HANDY is a plain string and is always written, even when empty; only GEBDATP and EMAIL are
  // optional and drop out of the row when empty.
  std::string patnr, name, vorname, handy;
  std::optional<dbf::Date> gebdatp;
  std::optional<std::string> email;
};

using P = PatientValues;
// Only PATNR, NAME, VORNAME, GEBDATP, HANDY and EMAIL vary; the other columns are the same for
// every new patient.
constexpr RowColumn<P> patient_columns[] = {
    {"PATNR", member(&P::patnr)},
    {"NAME", member(&P::name)},
    {"VORNAME", member(&P::vorname)},
    {"GEBDATP", member(&P::gebdatp)},
    {"HANDY", member(&P::handy)},
    {"EMAIL", member(&P::email)},
    {"PRAXIS", fixed_number<P>(1)},
    {"BEHANDLER", fixed_number<P>(0)},
    {"PP", fixed_text<P>("J")},
    {"PP_REGDRFL", fixed_text<P>("J")},
    {"PATPORT", fixed_text<P>("J")},
    {"QUICKINFO", fixed_text<P>("G")},
    {"EOR", fixed_text<P>(row_end_marker)},
};
static_assert(std::size(patient_columns) == 13);

// ---------------------------------------------------------------------------------------------
// Protocol rows and updates: one values struct for the save's, change's and cancel's rows.

struct ProtoValues {
  // The zero defaults matter because each builder sets only the members its columns read. time and
  // minutes hold the same clock reading, as "HH:MM" text for protocol rows and as a number for
  // in-place updates.
  double beha = 0, zi = 0, von = 0, bis = 0, ankunft = 0, farbe = 0, category = 0, recno = 0,
         minutes = 0, second = 0;
  std::string artbeha, patient, datum, date, time, name;
};

using R = ProtoValues;
// BEHA holds the book and RECNO the record number the new appointment takes. ACTION is "I" and
// CHANGEFLAG all N here, where change and cancel rows write "C" and changed_columns_flags.
constexpr RowColumn<R> save_proto_columns[] = {
    {"BEHA", member(&R::beha)},
    {"ZI", member(&R::zi)},
    {"ARTBEHA", member(&R::artbeha)},
    {"PATIENT", member(&R::patient)},
    {"DATUM", member(&R::datum)},
    {"STATUS", fixed_number<R>(0)},
    {"VON", member(&R::von)},
    {"BIS", member(&R::bis)},
    {"ANKUNFT", fixed_number<R>(-2)},
    {"CHECKOUT", fixed_number<R>(-1)},
    {"FOLGE", fixed_number<R>(0)},
    {"CONFERENCE", fixed_number<R>(0)},
    {"NR", fixed_number<R>(0)},
    {"FARBE", member(&R::farbe)},
    {"CATEGORY", member(&R::category)},
    {"MITNR", fixed_text<R>(protocol_staff)},
    {"STATION", fixed_text<R>(writer_station)},
    {"RECNO", member(&R::recno)},
    {"DATE", member(&R::date)},
    {"TIME", member(&R::time)},
    {"SECOND", member(&R::second)},
    {"ACTION", fixed_text<R>("I")},
    {"CHANGEFLAG", fixed_text<R>("NNNNNNNNNNNNNNN")},
    {"NAME", member(&R::name)},
    {"EOR", fixed_text<R>(row_end_marker)},
};
static_assert(std::size(save_proto_columns) == 25);

// The columns a change's and a cancel's protocol rows share, then each one's own.
constexpr RowColumn<R> changed_proto_columns[] = {
    {"BEHA", member(&R::beha)},
    {"ZI", fixed_number<R>(0)},
    {"ARTBEHA", fixed_text<R>("")},
    {"PATIENT", member(&R::patient)},
    {"DATUM", member(&R::datum)},
    {"STATUS", fixed_number<R>(0)},
    {"VON", member(&R::von)},
    {"BIS", member(&R::bis)},
    {"RECNO", member(&R::recno)},
    {"DATE", member(&R::date)},
    {"TIME", member(&R::time)},
    {"SECOND", member(&R::second)},
    {"ACTION", fixed_text<R>("C")},
    {"CHANGEFLAG", fixed_text<R>(changed_columns_flags)},
    {"EOR", fixed_text<R>(row_end_marker)},
};
// The shared list and each own list name no column twice, so the merged change row holds 15 + 3 =
// 18 columns and the cancel row 15 + 2 = 17.
constexpr RowColumn<R> change_proto_own_columns[] = {
    {"ANKUNFT", member(&R::ankunft)},
    {"MITNR", fixed_text<R>(protocol_staff)},
    {"STATION", fixed_text<R>(writer_station)},
};
// A cancel's ANKUNFT is fixed, where a change takes ChangeValues::ankunft. NAME is written empty,
// and MITNR and STATION are left out.
constexpr RowColumn<R> cancel_proto_own_columns[] = {
    {"ANKUNFT", fixed_number<R>(ankunft_cancelled)},
    {"NAME", fixed_text<R>("")},
};

// In-place updates: TIME here is the minutes since midnight, as in the appointment row.
constexpr RowColumn<R> change_update_columns[] = {
    {"DATUM", member(&R::datum)}, {"VON", member(&R::von)},      {"BIS", member(&R::bis)},
    {"DATE", member(&R::date)},   {"TIME", member(&R::minutes)}, {"SECOND", member(&R::second)},
};
// A cancel rewrites ANKUNFT, ISLATE and the clock columns but leaves DATUM, VON and BIS as stored.
constexpr RowColumn<R> cancel_update_columns[] = {
    {"ANKUNFT", fixed_number<R>(ankunft_cancelled)},
    {"ISLATE", fixed_text<R>("N")},
    {"DATE", member(&R::date)},
    {"TIME", member(&R::minutes)},
    {"SECOND", member(&R::second)},
};

// The clock columns of the values, from one reading.
void set_clock(ProtoValues& values, const platform::LocalDateTime& now) {
  // One reading fills all four: at 14:07:33 TIME is "14:07", minutes 847 and second 33, with DATE
  // that day's eight digits.
  values.date = eight_digit_date(now);
  values.time = clock_text(now);
  values.minutes = minutes_of_day(now);
  // The modulo keeps SECOND within 0..59, turning a reading of 60 into 0.
  values.second = now.second % 60;
}

// ZI and ARTBEHA stay unset because the change and cancel lists write them as a fixed 0 and empty
// text.
ProtoValues change_proto_values(const ChangeValues& change) {
  ProtoValues values;
  values.beha = static_cast<double>(change.book);
  values.patient = change.patient;
  values.datum = change.datum;
  values.von = static_cast<double>(change.von);
  values.bis = static_cast<double>(change.bis);
  values.ankunft = change.ankunft;
  values.recno = change.recno;
  set_clock(values, change.now);
  return values;
}

}  // namespace

// Pads years below 1000 to four digits, and months and days to two.
std::string eight_digit_date(const std::chrono::year_month_day& date) {
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string eight_digit_date(const platform::LocalDateTime& time) {
  return fmt::format("{:04}{:02}{:02}", time.year, time.month, time.day);
}

std::string dashed_date(const std::chrono::year_month_day& date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string clock_text(const platform::LocalDateTime& time) {
  return fmt::format("{:02}:{:02}", time.hour, time.minute);
}

// Hours, then the minute within the hour, with seconds dropped: 34245 s (9:30:45) gives 9 × 60 +
// 30 = 570. Times of a day or more keep counting hours, so 90000 s gives 1500.
std::int32_t minutes_of_day(std::chrono::seconds time_of_day) {
  const auto seconds = time_of_day.count();
  return static_cast<std::int32_t>(seconds / 3600 * 60 + (seconds / 60) % 60);
}

std::int32_t minutes_of_day(const platform::LocalDateTime& time) {
  return static_cast<std::int32_t>(time.hour * 60 + time.minute);
}

// Hex-encodes the raw bytes and cuts the text at 8, 12, 16 and 20 characters; the last group takes
// whatever remains, which is 12 digits for a 16-byte id.
std::string uuid_text(const Uuid& uuid) {
  const std::string hex = platform::hex_encode(
      std::string_view(reinterpret_cast<const char*>(uuid.data()), uuid.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// Book 5 and INR 42 give 5000042; INRs below inr_limit keep the ids of different books apart.
std::int64_t appointment_id(std::int64_t book, std::int32_t inr) {
  return book * 1'000'000 + inr;
}

std::uint32_t book_of(const DsRequestTermin& termin) {
  return termin.tb.value_or(1);
}

std::string book_table_name(std::int64_t book) {
  return fmt::format("TERMIN{:02}", book);
}

// VON is the request's time of day in minutes. BIS adds the duration in 64 bits before converting,
// so a 9:30 appointment without dauer gets VON 570 and BIS 600. TIME is the clock's minutes as a
// number, unlike the protocol row's text.
dbf::DbfRecord build_termin_record(const DsRequestTermin& termin, std::string_view patient_number,
                                   const platform::LocalDateTime& now, std::int32_t inr) {
  const std::uint32_t book = book_of(termin);
  const std::int32_t von = minutes_of_day(termin.von);
  const TerminValues values{
      .inr = static_cast<double>(inr),
      .book = static_cast<double>(book),
      .zi = static_cast<double>(termin.zi),
      .von = static_cast<double>(von),
      .bis = static_cast<double>(std::int64_t{von} + duration_minutes(termin.dauer)),
      .category = static_cast<double>(termin.kategorie),
      .farbe = termin.farbe ? static_cast<double>(*termin.farbe) : default_farbe,
      .time = static_cast<double>(minutes_of_day(now)),
      .second = static_cast<double>(now.second % 60),
      .ds4id = static_cast<double>(appointment_id(book, inr)),
      .artbeha = termin.beschreibung.value_or(""),
      .patient = std::string(patient_number),
      .datum = eight_digit_date(termin.datum),
      .externid = uuid_text(termin.id_extern),
      .date = eight_digit_date(now),
  };
  return build_row<T>(termin_columns, values);
}

dbf::DbfRecord build_new_patient_record(const DsRequestPatient& patient,
                                        std::string_view patient_number) {
  // Positional initialisation follows PatientValues' member order: patnr, name, vorname, handy,
  // gebdatp, email. GEBDATP starts empty and is filled below only when the request has a birth
  // date.
  PatientValues values{std::string(patient_number),
                       patient.name.value_or(""),
                       patient.vorname.value_or(""),
                       patient.mobil,
                       std::nullopt,
                       patient.email};
  if (patient.gebdat) {
    // year() goes through int because std::chrono::year converts only to int.
    values.gebdatp = dbf::Date{static_cast<std::uint32_t>(static_cast<int>(patient.gebdat->year())),
                               static_cast<unsigned>(patient.gebdat->month()),
                               static_cast<unsigned>(patient.gebdat->day())};
  }
  return build_row<P>(patient_columns, values);
}

// Repeats build_termin_record's VON, BIS and FARBE so that the protocol row matches the
// appointment. NAME is written empty when there is no patient name.
dbf::DbfRecord build_proto_record(const DsRequestTermin& termin,
                                  const std::optional<std::string>& patient_name,
                                  std::string_view patient_number, std::uint32_t recno,
                                  const platform::LocalDateTime& now) {
  ProtoValues values;
  const std::int32_t von = minutes_of_day(termin.von);
  values.beha = book_of(termin);
  values.zi = termin.zi;
  values.artbeha = termin.beschreibung.value_or("");
  values.patient = std::string(patient_number);
  values.datum = eight_digit_date(termin.datum);
  values.von = von;
  values.bis = static_cast<double>(std::int64_t{von} + duration_minutes(termin.dauer));
  values.farbe = termin.farbe ? static_cast<double>(*termin.farbe) : default_farbe;
  values.category = termin.kategorie;
  values.recno = recno;
  values.name = patient_name.value_or("");
  set_clock(values, now);
  return build_row<R>(save_proto_columns, values);
}

// change_proto_values runs twice over the same ChangeValues and gives both lists identical values,
// because the clock comes from the stored now and is not read again.
dbf::DbfRecord build_change_proto_record(const ChangeValues& values) {
  dbf::DbfRecord row = build_row<R>(changed_proto_columns, change_proto_values(values));
  row.merge(build_row<R>(change_proto_own_columns, change_proto_values(values)));
  return row;
}

dbf::DbfRecord build_cancel_proto_record(const ChangeValues& values) {
  dbf::DbfRecord row = build_row<R>(changed_proto_columns, change_proto_values(values));
  row.merge(build_row<R>(cancel_proto_own_columns, change_proto_values(values)));
  return row;
}

dbf::DbfRecord build_change_update(const ChangeValues& values) {
  return build_row<R>(change_update_columns, change_proto_values(values));
}

dbf::DbfRecord build_cancel_update(const ChangeValues& values) {
  return build_row<R>(cancel_update_columns, change_proto_values(values));
}

}  // namespace kestrun
