// SyncSet, the upload of one sync run: one TableUpdate per table (the 216 table fields of the
// sync protocol, see protobuf_codec/remote_hash_model.h) and the flag full_tb_update. Encode only.
// Built and encoded by the sync run's own task; a plain value.
//
// Wire order: tags 1 .. 18 (single tables), 100 full_tb_update (only when true, A0 06 01),
// 101 .. 199 tb1 .. tb99, 201 .. 299 tbrecno1 .. tbrecno99. Every table field is written, an
// unchanged table as its key and length 0. A TableUpdate holds rows (1, a full update),
// upserted (2), deleted (3, key messages) and full (4, only when true).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_model/rows.h"
#include "protobuf_codec/remote_hash_model.h"

namespace api_model {

template <class Row, class Key = KeyOf<Row>>
struct TableUpdate {
  std::vector<Row> rows;
  std::vector<Row> upserted;
  std::vector<Key> deleted;
  bool full = false;

  static constexpr std::string_view message_name = "TableUpdate";
  static constexpr auto fields() {
    using protobuf_codec::Field;
    return std::tuple{
        Field<1, &TableUpdate::rows>{"rows"}, Field<2, &TableUpdate::upserted>{"upserted"},
        Field<3, &TableUpdate::deleted>{"deleted"}, Field<4, &TableUpdate::full>{"full"}};
  }
  friend bool operator==(const TableUpdate&, const TableUpdate&) = default;
};

struct SyncSet {
  TableUpdate<Category> category;
  TableUpdate<Speztag> speztag;
  TableUpdate<Swechsel> swechsel;
  TableUpdate<Praxzeit> praxzeit;
  TableUpdate<TbNum> tbnum;
  TableUpdate<Beha> beha;
  TableUpdate<Zimmer> zimmer;
  TableUpdate<DsBehandler> dsbehandler;
  TableUpdate<ArtBeha> artbeha;
  TableUpdate<TmxColor> tmxcolor;
  TableUpdate<SpezData> spezdata;
  TableUpdate<ZiBeleg> zibeleg;
  TableUpdate<DsAngest> dsangest;
  TableUpdate<Voreinst> voreinst;
  TableUpdate<Workdays> workdays;
  TableUpdate<Behandprax, BehandpraxKey> behandprax;
  TableUpdate<Patient> patient;
  TableUpdate<TempPatient> temp_patient;
  bool full_tb_update = false;
  std::array<TableUpdate<Tb>, protobuf_codec::book_count> tb;            // tb[n - 1] is tb<n>
  std::array<TableUpdate<TbRecno>, protobuf_codec::book_count> tbrecno;  // tbrecno[n - 1]

  static constexpr std::string_view message_name = "SyncSet";
  static constexpr auto fields() {
    using protobuf_codec::Field;
    constexpr auto always = protobuf_codec::Presence::Always;
    return std::tuple{Field<1, &SyncSet::category, always>{"category"},
                      Field<2, &SyncSet::speztag, always>{"speztag"},
                      Field<3, &SyncSet::swechsel, always>{"swechsel"},
                      Field<4, &SyncSet::praxzeit, always>{"praxzeit"},
                      Field<5, &SyncSet::tbnum, always>{"tbnum"},
                      Field<6, &SyncSet::beha, always>{"beha"},
                      Field<7, &SyncSet::zimmer, always>{"zimmer"},
                      Field<8, &SyncSet::dsbehandler, always>{"dsbehandler"},
                      Field<9, &SyncSet::artbeha, always>{"artbeha"},
                      Field<10, &SyncSet::tmxcolor, always>{"tmxcolor"},
                      Field<11, &SyncSet::spezdata, always>{"spezdata"},
                      Field<12, &SyncSet::zibeleg, always>{"zibeleg"},
                      Field<13, &SyncSet::dsangest, always>{"dsangest"},
                      Field<14, &SyncSet::voreinst, always>{"voreinst"},
                      Field<15, &SyncSet::workdays, always>{"workdays"},
                      Field<16, &SyncSet::behandprax, always>{"behandprax"},
                      Field<17, &SyncSet::patient, always>{"patient"},
                      Field<18, &SyncSet::temp_patient, always>{"temp_patient"},
                      Field<100, &SyncSet::full_tb_update>{"full_tb_update"},
                      Field<101, &SyncSet::tb>{"tb"},
                      Field<201, &SyncSet::tbrecno>{"tbrecno"}};
  }
};
static_assert(protobuf_codec::tags_ascending<SyncSet>(), "SyncSet: tags must ascend");

// The exact encoded byte count.
std::uint64_t sync_set_encoded_len(const SyncSet& set) noexcept;
// The whole message in one buffer of exactly sync_set_encoded_len bytes.
Bytes encode_sync_set(const SyncSet& set);

}  // namespace api_model
