// Every row type, its list message and whole sync sets against libprotobuf: random values encoded
// by both give the same bytes, and the bytes libprotobuf writes decode back to the same values.
#include <gtest/gtest.h>

#if ORVANE_HAVE_PROTOBUF_ORACLE

#include <string>
#include <tuple>

#include "api_model/protocol/sync_set.h"
#include "api_model/rows.h"
#include "proto_bridge.h"
#include "rows.pb.h"

namespace api_model {
namespace {

using proto_bridge::Random;
using proto_bridge::to_proto;

// Copies the bytes unchanged into a std::string so they can be compared with SerializeAsString,
// which returns one.
std::string as_string(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
Bytes as_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// For each of 300 rounds, random fills a list of Row values. Each row is converted to its
// libprotobuf twin and the single-row encodings are compared. The twin is then appended to a
// ProtoList, the whole list's bytes are compared, and libprotobuf's list bytes are decoded back by
// our decoder. Random is passed by reference, so each row type continues the one seeded stream,
// and the whole test stays repeatable.
template <class Row, class ProtoRow, class ProtoList>
void check_row_type(Random& random) {
  const std::string type(Row::message_name);
  for (int round = 0; round < 300; ++round) {
    std::vector<Row> rows;
    random.fill(rows);
    ProtoList list;
    for (const Row& row : rows) {
      ProtoRow proto_row;
      to_proto(row, proto_row);
      // The bridge's mismatch report is checked right after each conversion, so a failure points
      // at the row that was just converted.
      ASSERT_EQ(proto_bridge::name_mismatch(), "");
      ASSERT_EQ(as_string(protobuf_codec::encode_message(row)), proto_row.SerializeAsString())
          << type;
      *list.add_items() = proto_row;
    }
    const std::string expected = list.SerializeAsString();
    const Bytes ours = encode_multi_message<Row>(rows);
    ASSERT_EQ(as_string(ours), expected) << type;
    // The list buffer must be allocated at its final size, with no spare capacity left over.
    ASSERT_EQ(ours.capacity(), ours.size()) << type;
    // rows_encoded_len counts each item's length prefix and body but not its key. Each item key is
    // the single byte 0a (field 1, length-delimited), so rows.size() is added. One empty row gives
    // 1 + 1 = 2 bytes, "0a 00".
    ASSERT_EQ(rows_encoded_len<Row>(rows) + rows.size(), ours.size()) << type;

    // This decodes libprotobuf's bytes rather than ours, so the decoder is checked against the
    // reference encoder and not against itself.
    auto decoded = decode_multi_message<Row>(as_bytes(expected));
    ASSERT_TRUE(decoded) << type << ": " << decoded.error().display();
    ASSERT_EQ(*decoded, rows) << type;
  }
}

TEST(Oracle, EveryRowTypeAndListMatchesLibprotobufBothWays) {
  // The fixed seed makes every run draw the same rows.
  Random random(5101);
  check_row_type<Tb, rows::Tb, rows::TbMultiMessage>(random);
  check_row_type<TbRecno, rows::TbRecno, rows::TbRecnoMultiMessage>(random);
  check_row_type<Beha, rows::Beha, rows::BehaMultiMessage>(random);
  check_row_type<Patient, rows::Patient, rows::PatientMultiMessage>(random);
  check_row_type<TempPatient, rows::TempPatient, rows::TempPatientMultiMessage>(random);
  check_row_type<DsAngest, rows::DsAngest, rows::DsAngestMultiMessage>(random);
  check_row_type<DsBehandler, rows::DsBehandler, rows::DsBehandlerMultiMessage>(random);
  check_row_type<Behandprax, rows::Behandprax, rows::BehandpraxMultiMessage>(random);
  check_row_type<ArtBeha, rows::ArtBeha, rows::ArtBehaMultiMessage>(random);
  check_row_type<Praxzeit, rows::Praxzeit, rows::PraxzeitMultiMessage>(random);
  check_row_type<Speztag, rows::Speztag, rows::SpeztagMultiMessage>(random);
  check_row_type<SpezData, rows::SpezData, rows::SpezDataMultiMessage>(random);
  check_row_type<ZiBeleg, rows::ZiBeleg, rows::ZiBelegMultiMessage>(random);
  check_row_type<TmxColor, rows::TmxColor, rows::TmxColorMultiMessage>(random);
  check_row_type<Voreinst, rows::Voreinst, rows::VoreinstMultiMessage>(random);
  check_row_type<Zimmer, rows::Zimmer, rows::ZimmerMultiMessage>(random);
  check_row_type<TbNum, rows::TbNum, rows::TbNumMultiMessage>(random);
  check_row_type<Workdays, rows::Workdays, rows::WorkdaysMultiMessage>(random);
  check_row_type<Category, rows::Category, rows::CategoryMultiMessage>(random);
  check_row_type<Swechsel, rows::Swechsel, rows::SwechselMultiMessage>(random);
}

// Random sets cover every TableUpdate and key message, and the always-written table fields.
TEST(Oracle, SyncSetsMatchLibprotobufAndTheirComputedLength) {
  Random random(4104);
  random.max_list = 2;
  for (int round = 0; round < 20; ++round) {
    const protocol::SyncSet set = random.make<protocol::SyncSet>();
    rows::SyncSet proto;
    to_proto(set, proto);
    ASSERT_EQ(proto_bridge::name_mismatch(), "");
    const Bytes ours = protocol::encode_sync_set(set);
    // The length computed without encoding must equal the size of what is actually written.
    ASSERT_EQ(ours.size(), protocol::sync_set_encoded_len(set));
    ASSERT_EQ(ours.capacity(), ours.size());
    ASSERT_EQ(as_string(ours), proto.SerializeAsString());
  }
}

}  // namespace
}  // namespace api_model

#endif
