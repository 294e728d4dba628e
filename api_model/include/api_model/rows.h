// The row types of the ZI-Zir tables, each at the same time a protobuf message with fixed tags,
// with their list messages and key messages. Plain values; any thread may use them.
//
// Field lists are in tag order, which is not the tables' column order: the readers own the column
// order. Key messages number their own fields from 1 in key order.
#pragma once

#include "api_model/row_message.h"

namespace api_model {

// ---- appointment books: TMX\DATEN\TERMINnn.DBF
// -----------------------------------------------------

#define API_MODEL_TB_FIELDS(X) \
  X(1, inr, U32)               \
  X(2, tb, U32)                \
  X(3, firsttb, OptI32)        \
  X(4, zi, OptI32)             \
  X(5, anzzi, Text)            \
  X(6, artbeha, Text)          \
  X(7, artbehapat, Text)       \
  X(8, patient, Text)          \
  X(9, datum, Date)            \
  X(10, status, OptI32)        \
  X(11, category, OptI32)      \
  X(12, von, U32)              \
  X(13, bis, U32)              \
  X(14, vorher, OptI32)        \
  X(15, nachber, OptI32)       \
  X(16, ankunft, OptI32)       \
  X(17, behastart, OptI32)     \
  X(18, checkout, OptI32)      \
  X(19, abgesagt, Text)        \
  X(20, abgesagt_t, Text)      \
  X(21, islate, Text)          \
  X(22, folge, OptI32)         \
  X(23, folgeid, OptI32)       \
  X(24, conference, OptI32)    \
  X(25, nr, OptI32)            \
  X(26, folgeindex, OptI32)    \
  X(27, anz, OptI32)           \
  X(28, nextrec, OptI32)       \
  X(29, farbe, OptI32)         \
  X(30, daydate, OptI32)       \
  X(31, mitnr, Text)           \
  X(32, enimnr, Text)          \
  X(33, date, OptDate)         \
  X(34, time, OptI32)          \
  X(35, second, OptI32)        \
  X(36, edate, OptDate)        \
  X(37, etime, OptI32)         \
  X(38, tinr, OptI32)          \
  X(39, thnr, OptI32)          \
  X(40, vnr, OptI32)           \
  X(41, plannedinr, OptI32)    \
  X(42, telinr, OptI32)        \
  X(43, telindex, OptI32)      \
  X(44, remind, OptI32)        \
  X(45, rdays, OptI32)         \
  X(46, recall, OptI32)        \
  X(47, first, OptI32)         \
  X(48, abstand, OptI32)       \
  X(49, control, OptI32)       \
  X(50, pp, Text)              \
  X(51, geraet1, OptText)      \
  X(52, geraet2, OptText)      \
  X(53, geraet3, OptText)      \
  X(54, geraet4, OptText)      \
  X(55, geraet5, OptText)      \
  X(56, recno, OptI32)         \
  X(60, ds4id, OptU32)         \
  X(61, firstds4id, OptU32)
// Generates the row type Tb and, judging by the extern declarations at the end, its list message
// TbMultiMessage. The tags are the wire numbers, so changing or reusing one changes the encoding.
// The list runs 1 to 56, skips 57 to 59 and resumes at 60 for ds4id and firstds4id.
API_MODEL_ROW(Tb, API_MODEL_TB_FIELDS);
// An appointment is identified by (tb, inr).
#define API_MODEL_TB_KEY_FIELDS(X) X(1, tb, U32) X(2, inr, U32)
// The key puts tb first and inr second, the reverse of their row tags (inr 1, tb 2). As a key
// message, tb is field 1 and inr field 2, not the row's tags.
API_MODEL_KEY(TbKey, Tb, API_MODEL_TB_KEY_FIELDS)

// The record-number view of the same files: one row per record asked for, deleted ones included.
#define API_MODEL_TB_RECNO_FIELDS(X) \
  X(1, tb, I32)                      \
  X(2, recno, I32)                   \
  X(3, deleted, Bool)
API_MODEL_ROW(TbRecno, API_MODEL_TB_RECNO_FIELDS);
// The key leaves out `deleted`, so two TbRecno rows for the same book and record number have equal
// keys whether or not the record is deleted. Here the key fields' numbers match the row tags.
#define API_MODEL_TB_RECNO_KEY_FIELDS(X) X(1, tb, I32) X(2, recno, I32)
// TbRecnoKey is the key message for the record-number view; its fields are the row's tb and recno
// under the same numbers.
API_MODEL_KEY(TbRecnoKey, TbRecno, API_MODEL_TB_RECNO_KEY_FIELDS)

// ---- TMX\DATEN\BEHA.DBF
// ------------------------------------------------------------------------------

#define API_MODEL_BEHA_FIELDS(X) \
  X(1, beha, U32)                \
  X(2, behandler, OptI32)        \
  X(3, mitnr, Text)              \
  X(4, praxis, OptI32)           \
  X(5, name, Text)               \
  X(6, kuerzel, Text)            \
  X(7, farbe, OptI32)            \
  X(8, zi, OptU32)               \
  X(9, bula, OptI32)             \
  X(10, intervall, OptI32)       \
  X(11, samstagwt, Text)         \
  X(12, safety, Text)            \
  X(13, katlinks, Text)          \
  X(14, katrechts, Text)         \
  X(15, allgebeha, Text)         \
  X(16, allgemeintermin, Text)   \
  X(17, ferien, OptI32)          \
  X(18, splitc, Text)            \
  X(19, ziverw, Text)            \
  X(20, folge, OptI32)           \
  X(21, conference, OptI32)      \
  X(22, status, OptI32)          \
  X(23, telserver, Text)         \
  X(24, autoupload, Text)        \
  X(101, zi1, Text)              \
  X(102, zi2, Text)              \
  X(103, zi3, Text)              \
  X(104, zi4, Text)              \
  X(105, zi5, Text)              \
  X(106, zi6, Text)              \
  X(107, zi7, Text)              \
  X(108, zi8, Text)              \
  X(109, zi9, Text)              \
  X(110, zi10, Text)             \
  X(111, zi11, Text)             \
  X(112, zi12, Text)             \
  X(113, zi13, Text)             \
  X(114, zi14, Text)             \
  X(115, zi15, Text)             \
  X(116, zi16, Text)             \
  X(117, zi17, Text)             \
  X(118, zi18, Text)             \
  X(119, zi19, Text)             \
  X(120, zi20, Text)             \
  X(121, zi21, Text)             \
  X(122, zi22, Text)             \
  X(123, zi23, Text)             \
  X(124, zi24, Text)             \
  X(125, zi25, Text)             \
  X(126, zi26, Text)             \
  X(127, zi27, Text)             \
  X(128, zi28, Text)             \
  X(129, zi29, Text)             \
  X(130, zi30, Text)             \
  X(131, zi31, Text)             \
  X(132, zi32, Text)             \
  X(133, zi33, Text)             \
  X(134, zi34, Text)             \
  X(135, zi35, Text)             \
  X(136, zi36, Text)             \
  X(137, zi37, Text)             \
  X(138, zi38, Text)             \
  X(139, zi39, Text)             \
  X(140, zi40, Text)             \
  X(141, zi41, Text)             \
  X(142, zi42, Text)             \
  X(143, zi43, Text)             \
  X(144, zi44, Text)             \
  X(145, zi45, Text)             \
  X(146, zi46, Text)             \
  X(147, zi47, Text)             \
  X(148, zi48, Text)             \
  X(149, zi49, Text)             \
  X(150, zi50, Text)             \
  X(200, palm, Text)
API_MODEL_ROW(Beha, API_MODEL_BEHA_FIELDS);
// Beha's tags are not contiguous: 1 to 24 for the plain columns, 100 + n for zi<n> (n = 1 .. 50,
// so zi37 is tag 137), and 200 for palm. A zi51 would need tag 151, below palm's 200.
#define API_MODEL_BEHA_KEY_FIELDS(X) X(1, beha, U32)
// A Beha row is identified by its beha number alone; the other fields are not part of the key.
API_MODEL_KEY(BehaKey, Beha, API_MODEL_BEHA_KEY_FIELDS)

// ---- DS\DATEN\Patient.DBF and TMX\DATEN\TMXNEPAT.DBF: the same fields, two row types
// ----------------

#define API_MODEL_PATIENT_FIELDS(X) \
  X(1, patnr, Text)                 \
  X(2, name, Text)                  \
  X(3, vorname, Text)               \
  X(4, gebdatp, OptDate)            \
  X(5, gebdatv, OptDate)            \
  X(6, telefon, Text)               \
  X(7, ntel, Text)                  \
  X(8, telefon2, Text)              \
  X(9, ntel2, Text)                 \
  X(10, ntel3, Text)                \
  X(11, ntel4, Text)                \
  X(12, ntel5, Text)                \
  X(13, ntel6, Text)                \
  X(14, telarbeit, Text)            \
  X(15, tel2, Text)                 \
  X(16, tel3, Text)                 \
  X(17, handy, Text)                \
  X(18, email, OptText)             \
  X(19, emailreg, OptText)          \
  X(20, askemail, OptText)          \
  X(21, mailrecall, OptText)
API_MODEL_ROW(Patient, API_MODEL_PATIENT_FIELDS);
// Patient and TempPatient expand the same field list into two distinct types. Each gets its own
// codecs and its own list message, and the registry files them under separate tags (17 and 18) and
// separate files.
API_MODEL_ROW(TempPatient, API_MODEL_PATIENT_FIELDS);
// A patient is keyed by its patnr text alone.
#define API_MODEL_PATIENT_KEY_FIELDS(X) X(1, patnr, Text)
// The next line reuses this key message for TempPatient instead of declaring a second key type.
// That is why API_MODEL_KEY_TYPES lists PatientKey once, while API_MODEL_ROW_TYPES pairs it with
// both row types.
API_MODEL_KEY(PatientKey, Patient, API_MODEL_PATIENT_KEY_FIELDS)
API_MODEL_ROW_KEY(PatientKey, TempPatient, API_MODEL_PATIENT_KEY_FIELDS)

// ---- staff and providers: DS\DATEN\ANGEST.DBF, BEHANDLER.DBF, BEHANDPRAX.DBF
// ------------------------

#define API_MODEL_DS_ANGEST_FIELDS(X) \
  X(1, patnr, Text)                   \
  X(2, name, Text)                    \
  X(3, vorname, Text)                 \
  X(4, anrede, Text)                  \
  X(5, titel, Text)                   \
  X(6, aktiv, Text)                   \
  X(7, behandler, OptI32)             \
  X(8, praxis, Text)                  \
  X(9, kuerzel, Text)                 \
  X(10, userid, Text)                 \
  X(11, praxen, Text)
API_MODEL_ROW(DsAngest, API_MODEL_DS_ANGEST_FIELDS);
// DsAngest is keyed by patnr, a text field like the patients' key. Here it is the staff table's
// identifier.
#define API_MODEL_DS_ANGEST_KEY_FIELDS(X) X(1, patnr, Text)
// The key message has one field, patnr as field 1, the same number it has in the row.
API_MODEL_KEY(DsAngestKey, DsAngest, API_MODEL_DS_ANGEST_KEY_FIELDS)

#define API_MODEL_DS_BEHANDLER_FIELDS(X) \
  X(1, pk, U32)                          \
  X(2, mitnr, I32)                       \
  X(3, behaname, Text)                   \
  X(4, prophylaxe, Text)
API_MODEL_ROW(DsBehandler, API_MODEL_DS_BEHANDLER_FIELDS);
// Only pk identifies a DsBehandler row; mitnr, behaname and prophylaxe can change without changing
// the key.
#define API_MODEL_DS_BEHANDLER_KEY_FIELDS(X) X(1, pk, U32)
// DsBehandlerKey carries pk as field 1, an unsigned 32-bit value as in the row.
API_MODEL_KEY(DsBehandlerKey, DsBehandler, API_MODEL_DS_BEHANDLER_KEY_FIELDS)

// A Behandprax row is its own key; as a key message its text is written also when empty.
#define API_MODEL_BEHANDPRAX_FIELDS(X) \
  X(1, behapk, OptU32)                 \
  X(2, praxis, OptU32)                 \
  X(3, behanr, OptU32)                 \
  X(4, aktiv, Text)
API_MODEL_ROW(Behandprax, API_MODEL_BEHANDPRAX_FIELDS);
// The key is built from the full field list, so every field of the row, aktiv included, is part of
// the key. Two rows that differ in any field have different keys. As the comment above notes, the
// key's aktiv text is written even when empty.
API_MODEL_KEY(BehandpraxKey, Behandprax, API_MODEL_BEHANDPRAX_FIELDS)

// ---- treatment kinds and practice hours: TMX\DATEN\ARTBEHA.DBF, PRAXZEIT.DBF
// -------------------------

#define API_MODEL_ART_BEHA_FIELDS(X) \
  X(1, pk, U32)                      \
  X(2, tb, U32)                      \
  X(3, zi, OptU32)                   \
  X(4, artbeha, Text)                \
  X(5, dauer, I32)                   \
  X(6, frist, OptI32)                \
  X(7, verber, OptI32)               \
  X(8, nachber, OptI32)              \
  X(9, abstand, OptI32)              \
  X(10, farbe, I32)                  \
  X(11, recall, OptI32)              \
  X(12, recallpp, Text)              \
  X(13, ctrl1, OptI32)               \
  X(14, ctrl2, OptI32)               \
  X(15, ctrl3, OptI32)               \
  X(16, ctrl4, OptI32)               \
  X(17, ctrl5, OptI32)               \
  X(18, ctrl6, OptI32)               \
  X(19, ctrl7, OptI32)               \
  X(20, ctrl8, OptI32)               \
  X(21, ctrlk1, OptI32)              \
  X(22, ctrlk2, OptI32)              \
  X(23, ctrlk3, OptI32)              \
  X(24, ctrlk4, OptI32)              \
  X(25, ctrlk5, OptI32)              \
  X(26, ctrlk6, OptI32)              \
  X(27, ctrlk7, OptI32)              \
  X(28, ctrlk8, OptI32)              \
  X(35, thplan, Text)                \
  X(40, control, OptText)            \
  X(41, geraet1, OptText)            \
  X(42, geraet2, OptText)            \
  X(43, geraet3, OptText)            \
  X(44, geraet4, OptText)            \
  X(45, geraet5, OptText)            \
  X(46, row_number_legacy, OptU32)
API_MODEL_ROW(ArtBeha, API_MODEL_ART_BEHA_FIELDS);
// ArtBeha's tags skip 29 to 34 and 36 to 39, with thplan at 35 and control at 40 to 46. New fields
// must not take a tag that is already used.
#define API_MODEL_ART_BEHA_KEY_FIELDS(X) X(1, pk, U32) X(2, tb, U32)
// An ArtBeha row is identified by (pk, tb), in that order, as key fields 1 and 2, matching their
// row tags.
API_MODEL_KEY(ArtBehaKey, ArtBeha, API_MODEL_ART_BEHA_KEY_FIELDS)

#define API_MODEL_PRAXZEIT_FIELDS(X) \
  X(1, praxvon, OptU32)              \
  X(2, praxbis, OptU32)              \
  X(3, tag_id, U32)                  \
  X(4, tb, U32)                      \
  X(5, mitvon, OptU32)               \
  X(6, mitbis, OptU32)               \
  X(7, pausevon, OptU32)             \
  X(8, pausebis, OptU32)             \
  X(9, res1von, OptU32)              \
  X(10, res1bis, OptU32)             \
  X(11, res2von, OptU32)             \
  X(12, res2bis, OptU32)             \
  X(13, res3von, OptU32)             \
  X(14, res3bis, OptU32)             \
  X(15, res4von, OptU32)             \
  X(16, res4bis, OptU32)             \
  X(17, res5von, OptU32)             \
  X(18, res5bis, OptU32)             \
  X(19, res6von, OptU32)             \
  X(20, res6bis, OptU32)             \
  X(21, res1farbe, OptU32)           \
  X(22, res2farbe, OptU32)           \
  X(23, res3farbe, OptU32)           \
  X(24, res4farbe, OptU32)           \
  X(25, res5farbe, OptU32)           \
  X(26, res6farbe, OptU32)           \
  X(27, pp, Text)                    \
  X(28, pp1von, OptU32)              \
  X(29, pp1bis, OptU32)              \
  X(30, pp2von, OptU32)              \
  X(31, pp2bis, OptU32)              \
  X(32, pp3von, OptU32)              \
  X(33, pp3bis, OptU32)
API_MODEL_ROW(Praxzeit, API_MODEL_PRAXZEIT_FIELDS);
// Praxzeit keeps tag_id and tb at row tags 3 and 4, while its many time fields surround them.
#define API_MODEL_PRAXZEIT_KEY_FIELDS(X) X(1, tag_id, U32) X(2, tb, U32)
// Key fields renumber from 1: tag_id, row tag 3, is key field 1, and tb, row tag 4, is key field
// 2. A key message's bytes therefore differ from the same fields' bytes inside a row.
API_MODEL_KEY(PraxzeitKey, Praxzeit, API_MODEL_PRAXZEIT_KEY_FIELDS)

// ---- special days, room occupancy, colours: TMX\DATEN\SPEZTAG, SPEZDATA, ZIBELEG, TMXCOLOR
// ------------

#define API_MODEL_SPEZTAG_FIELDS(X) \
  X(1, tb, OptU32)                  \
  X(2, tag, Text)                   \
  X(3, tag_id, U32)                 \
  X(4, von, OptDate)                \
  X(5, bis, OptDate)                \
  X(6, repeat, OptU32)              \
  X(7, start, OptU32)               \
  X(8, ende, OptU32)                \
  X(9, tpe, OptU32)                 \
  X(10, rate, OptText)              \
  X(11, ftibl, OptText)             \
  X(12, status, OptI32)             \
  X(13, mitstat, OptI32)            \
  X(14, farbe, OptI32)              \
  X(15, tinr, OptI32)               \
  X(16, kursnr, OptText)            \
  X(17, enitnr, OptText)            \
  X(18, mitnr, OptText)             \
  X(19, date, OptText)              \
  X(20, time, OptI32)
API_MODEL_ROW(Speztag, API_MODEL_SPEZTAG_FIELDS);
// Speztag has both a text field `tag` (tag 2) and a number `tag_id` (tag 3); only the latter
// identifies the row.
#define API_MODEL_SPEZTAG_KEY_FIELDS(X) X(1, tag_id, U32)
// The key is tag_id alone, row tag 3 renumbered as key field 1; tb is left out even though the row
// has it.
API_MODEL_KEY(SpeztagKey, Speztag, API_MODEL_SPEZTAG_KEY_FIELDS)

#define API_MODEL_SPEZ_DATA_FIELDS(X) \
  X(1, tb, U32)                       \
  X(2, date, Date)                    \
  X(3, id, U32)                       \
  X(4, color, I32)                    \
  X(5, bcolor, I32)                   \
  X(6, frame, Text)                   \
  X(7, praxzeit, Text)
API_MODEL_ROW(SpezData, API_MODEL_SPEZ_DATA_FIELDS);
// SpezData's first three tags, tb, date and id, are exactly its key fields, in the same order.
#define API_MODEL_SPEZ_DATA_KEY_FIELDS(X) X(1, tb, U32) X(2, date, Date) X(3, id, U32)
// A three-part key, (tb, date, id), including a Date field; all three keep their row numbers as
// key fields 1 to 3.
API_MODEL_KEY(SpezDataKey, SpezData, API_MODEL_SPEZ_DATA_KEY_FIELDS)

// Six groups of (tb, von, bis) at the tags 7 + 3n, 8 + 3n, 9 + 3n; tags 3 to 9 carry nothing.
#define API_MODEL_ZI_BELEG_FIELDS(X) \
  X(1, zi, U32)                      \
  X(2, tag_id, U32)                  \
  X(10, tb1, OptU32)                 \
  X(11, von1, OptU32)                \
  X(12, bis1, OptU32)                \
  X(13, tb2, OptU32)                 \
  X(14, von2, OptU32)                \
  X(15, bis2, OptU32)                \
  X(16, tb3, OptU32)                 \
  X(17, von3, OptU32)                \
  X(18, bis3, OptU32)                \
  X(19, tb4, OptU32)                 \
  X(20, von4, OptU32)                \
  X(21, bis4, OptU32)                \
  X(22, tb5, OptU32)                 \
  X(23, von5, OptU32)                \
  X(24, bis5, OptU32)                \
  X(25, tb6, OptU32)                 \
  X(26, von6, OptU32)                \
  X(27, bis6, OptU32)
API_MODEL_ROW(ZiBeleg, API_MODEL_ZI_BELEG_FIELDS);
// With n = 1 .. 6, group n sits at 7 + 3n, 8 + 3n and 9 + 3n. For example, group 4 is tb4 19, von4
// 20, bis4 21, and group 6 ends at tag 27.
#define API_MODEL_ZI_BELEG_KEY_FIELDS(X) X(1, zi, U32) X(2, tag_id, U32)
// A room-occupancy row is identified by (zi, tag_id), the two required fields; the six groups are
// all optional and outside the key.
API_MODEL_KEY(ZiBelegKey, ZiBeleg, API_MODEL_ZI_BELEG_KEY_FIELDS)

#define API_MODEL_TMX_COLOR_FIELDS(X) \
  X(1, farbe, I32)                    \
  X(2, bez, Text)                     \
  X(3, exclusive, Text)
API_MODEL_ROW(TmxColor, API_MODEL_TMX_COLOR_FIELDS);
// TmxColor's farbe is a signed 32-bit value, unlike the unsigned farbe fields of Zimmer and
// Praxzeit.
#define API_MODEL_TMX_COLOR_KEY_FIELDS(X) X(1, farbe, I32)
// The colour number alone is the key, as key field 1.
API_MODEL_KEY(TmxColorKey, TmxColor, API_MODEL_TMX_COLOR_KEY_FIELDS)

// ---- small practice tables
// -----------------------------------------------------------------------------

#define API_MODEL_VOREINST_FIELDS(X) \
  X(1, index, Text)                  \
  X(2, praxis, Text)                 \
  X(3, voreinst, Text)               \
  X(4, memo1, Text)                  \
  X(5, memo2, Text)                  \
  X(6, erstelltd, Text)              \
  X(7, erstelltu, Text)              \
  X(8, geaendertd, Text)             \
  X(9, geaendertu, Text)
API_MODEL_ROW(Voreinst, API_MODEL_VOREINST_FIELDS);
// Every Voreinst field is text, the key fields index and praxis included.
#define API_MODEL_VOREINST_KEY_FIELDS(X) X(1, index, Text) X(2, praxis, Text)
// A two-text key, (index, praxis), in the same order and numbers as the row.
API_MODEL_KEY(VoreinstKey, Voreinst, API_MODEL_VOREINST_KEY_FIELDS)

#define API_MODEL_ZIMMER_FIELDS(X) \
  X(1, nr, U32)                    \
  X(2, bez, Text)                  \
  X(3, farbe, OptU32)              \
  X(4, standort, OptI32)           \
  X(5, kuerzel, OptText)           \
  X(6, mehrfach, OptText)
API_MODEL_ROW(Zimmer, API_MODEL_ZIMMER_FIELDS);
// Room rows are identified by their unsigned number nr; bez and the optional fields are data only.
#define API_MODEL_ZIMMER_KEY_FIELDS(X) X(1, nr, U32)
// ZimmerKey carries nr as field 1.
API_MODEL_KEY(ZimmerKey, Zimmer, API_MODEL_ZIMMER_KEY_FIELDS)

#define API_MODEL_TB_NUM_FIELDS(X) X(1, tb, U32) X(2, anzeige, U32)
API_MODEL_ROW(TbNum, API_MODEL_TB_NUM_FIELDS);
// TbNum has two fields: the book number tb and anzeige.
#define API_MODEL_TB_NUM_KEY_FIELDS(X) X(1, tb, U32)
// Only tb is in the key, so each book has at most one TbNum key value.
API_MODEL_KEY(TbNumKey, TbNum, API_MODEL_TB_NUM_KEY_FIELDS)

#define API_MODEL_WORKDAYS_FIELDS(X) X(1, tb, U32) X(2, year, U32) X(3, workdays, Text)
API_MODEL_ROW(Workdays, API_MODEL_WORKDAYS_FIELDS);
// Workdays rows hold one text per book and year.
#define API_MODEL_WORKDAYS_KEY_FIELDS(X) X(1, tb, U32) X(2, year, U32)
// The key is (tb, year); the workdays text is not part of it.
API_MODEL_KEY(WorkdaysKey, Workdays, API_MODEL_WORKDAYS_KEY_FIELDS)

#define API_MODEL_CATEGORY_FIELDS(X) X(1, tb, OptU32) X(2, nr, U32) X(3, name, Text)
API_MODEL_ROW(Category, API_MODEL_CATEGORY_FIELDS);
// Category's tb is optional and, unlike most tb fields here, is part of the key.
#define API_MODEL_CATEGORY_KEY_FIELDS(X) X(1, tb, OptU32) X(2, nr, U32)
// The key keeps tb optional, as the row declares it, followed by the required nr.
API_MODEL_KEY(CategoryKey, Category, API_MODEL_CATEGORY_KEY_FIELDS)

#define API_MODEL_SWECHSEL_FIELDS(X) X(1, tb, U32) X(2, datum, Date) X(3, folge, Text)
API_MODEL_ROW(Swechsel, API_MODEL_SWECHSEL_FIELDS);
// Swechsel rows hold a text `folge` for each book and date.
#define API_MODEL_SWECHSEL_KEY_FIELDS(X) X(1, tb, U32) X(2, datum, Date)
// The key is (tb, datum), with datum a required Date, in row order as key fields 1 and 2.
API_MODEL_KEY(SwechselKey, Swechsel, API_MODEL_SWECHSEL_KEY_FIELDS)

// Every row type with its key message, for what is generated once per row type.
#define API_MODEL_ROW_TYPES(X)   \
  X(Tb, TbKey)                   \
  X(TbRecno, TbRecnoKey)         \
  X(Beha, BehaKey)               \
  X(Patient, PatientKey)         \
  X(TempPatient, PatientKey)     \
  X(DsAngest, DsAngestKey)       \
  X(DsBehandler, DsBehandlerKey) \
  X(Behandprax, BehandpraxKey)   \
  X(ArtBeha, ArtBehaKey)         \
  X(Praxzeit, PraxzeitKey)       \
  X(Speztag, SpeztagKey)         \
  X(SpezData, SpezDataKey)       \
  X(ZiBeleg, ZiBelegKey)         \
  X(TmxColor, TmxColorKey)       \
  X(Voreinst, VoreinstKey)       \
  X(Zimmer, ZimmerKey)           \
  X(TbNum, TbNumKey)             \
  X(Workdays, WorkdaysKey)       \
  X(Category, CategoryKey)       \
  X(Swechsel, SwechselKey)

}  // namespace api_model

// The codecs of the rows, their list messages and their keys are compiled once, in rows.cpp; every
// other file calls them.
#define API_MODEL_EXTERN_ROW_CODECS_(Row, Key)      \
  PROTOBUF_CODEC_EXTERN_OPERATIONS(api_model::Row); \
  PROTOBUF_CODEC_EXTERN_OPERATIONS(api_model::Row##MultiMessage);
// For each pair in API_MODEL_ROW_TYPES this declares the extern codecs of the row type and of its
// MultiMessage; the Key argument is not used here. Patient and TempPatient therefore each get
// their own row and list codecs. A new row type needs an entry here and, if it has a new key
// message, one in API_MODEL_KEY_TYPES as well.
API_MODEL_ROW_TYPES(API_MODEL_EXTERN_ROW_CODECS_)
#undef API_MODEL_EXTERN_ROW_CODECS_
// Every key message once (PatientKey serves two row types).
#define API_MODEL_KEY_TYPES(X) \
  X(TbKey)                     \
  X(TbRecnoKey)                \
  X(BehaKey)                   \
  X(PatientKey)                \
  X(DsAngestKey)               \
  X(DsBehandlerKey)            \
  X(BehandpraxKey)             \
  X(ArtBehaKey)                \
  X(PraxzeitKey)               \
  X(SpeztagKey)                \
  X(SpezDataKey)               \
  X(ZiBelegKey)                \
  X(TmxColorKey)               \
  X(VoreinstKey)               \
  X(ZimmerKey)                 \
  X(TbNumKey)                  \
  X(WorkdaysKey)               \
  X(CategoryKey)               \
  X(SwechselKey)
#define API_MODEL_EXTERN_KEY_CODECS_(Key) PROTOBUF_CODEC_EXTERN_OPERATIONS(api_model::Key);
API_MODEL_KEY_TYPES(API_MODEL_EXTERN_KEY_CODECS_)
#undef API_MODEL_EXTERN_KEY_CODECS_
