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
API_MODEL_ROW(Tb, API_MODEL_TB_FIELDS);
// An appointment is identified by (tb, inr).
#define API_MODEL_TB_KEY_FIELDS(X) X(1, tb, U32) X(2, inr, U32)
API_MODEL_KEY(TbKey, Tb, API_MODEL_TB_KEY_FIELDS)

// The record-number view of the same files: one row per record asked for, deleted ones included.
#define API_MODEL_TB_RECNO_FIELDS(X) \
  X(1, tb, I32)                      \
  X(2, recno, I32)                   \
  X(3, deleted, Bool)
API_MODEL_ROW(TbRecno, API_MODEL_TB_RECNO_FIELDS);
#define API_MODEL_TB_RECNO_KEY_FIELDS(X) X(1, tb, I32) X(2, recno, I32)
API_MODEL_KEY(TbRecnoKey, TbRecno, API_MODEL_TB_RECNO_KEY_FIELDS)

}  // namespace api_model
