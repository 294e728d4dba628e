// Row encoding and content hashing of appointment-book rows, and the encoding of a whole sync set,
// each beside a baseline over the same data: raw HighwayHash of the same bytes, and libprotobuf
// serialising the same rows.
#include <benchmark/benchmark.h>
#include <highwayhash/highwayhash.h>

#include "api_model/content_hash.h"
#include "api_model/protocol/sync_set.h"
#include "build_settings.h"
#if ORVANE_HAVE_PROTOBUF_ORACLE
#include "proto_bridge.h"
#include "rows.pb.h"
#endif

namespace {

using namespace api_model;

// Rows for the per-row benchmarks, built once by tb_rows().
constexpr std::size_t hash_rows = 100000;
// Rows in one book of the sync set.
constexpr std::size_t book_rows = 2000;

// Appointment rows as a practice has them: most optional numbers present, a few texts.
std::vector<Tb> make_tb_rows(std::size_t count) {
  // Default-constructed rows, each filled in place below; fields not set keep their defaults.
  std::vector<Tb> rows(count);
  // Each row gets a copy of these same three texts.
  const Text patient("Müller, Anna"), art("KONTROLLE"), pp("PZR");
  for (std::size_t i = 0; i < count; ++i) {
    Tb& r = rows[i];
    r.inr = static_cast<U32>(i + 1);
    r.tb = 7;
    r.firsttb = 7;
    // Numbers cycle so that the rows differ: zi takes 0 to 4, and von runs from 480 to 1079. For
    // example, i = 650 gives von 530 and bis 560.
    r.zi = static_cast<I32>(i % 5);
    r.artbeha = art;
    r.patient = patient;
    r.datum = Date{19000 + static_cast<I32>(i % 400)};
    r.status = 1;
    r.category = 3;
    r.von = static_cast<U32>(480 + i % 600);
    r.bis = r.von + 30;
    r.folge = 0;
    r.farbe = 16777215;
    r.date = Date{19000};
    r.time = 43200;
    r.tinr = static_cast<I32>(i);
    r.pp = pp;
    r.geraet1 = Text();
    r.recno = static_cast<I32>(i + 1);
    r.ds4id = static_cast<U32>(i * 3);
  }
  return rows;
}

// Built on first use and shared by the hash, encode and libprotobuf benchmarks, so all measure the
// same rows and none times the building.
const std::vector<Tb>& tb_rows() {
  static const std::vector<Tb> rows = make_tb_rows(hash_rows);
  return rows;
}

void BM_EncodeAndHashTbRows(benchmark::State& state) {
  const auto& rows = tb_rows();
  for (auto _ : state) benchmark::DoNotOptimize(rows_content_hash<Tb>(rows));
  // Items are rows, so items per second compare directly with BM_EncodeTbMultiMessage.
  state.SetItemsProcessed(state.iterations() * rows.size());
}
BENCHMARK(BM_EncodeAndHashTbRows)->Unit(benchmark::kMillisecond);

void BM_RawHighwayHashOfTheSameBytes(benchmark::State& state) {
  // Every row is encoded and followed by the separator before the loop, so the loop times only the
  // hash; the gap to BM_EncodeAndHashTbRows is what encoding and per-row work add.
  Bytes all;
  for (const Tb& row : tb_rows()) {
    encode_row(row, all);
    all.insert(all.end(), build_settings::content_hash_separator.begin(),
               build_settings::content_hash_separator.end());
  }
  const auto& k = build_settings::content_hash_key_words;
  // The key is the four configured key words.
  const highwayhash::HHKey key = {k[0], k[1], k[2], k[3]};
  for (auto _ : state) {
    // A fresh state from the key on each iteration, so every pass hashes from the same starting
    // point.
    highwayhash::HHStateT<HH_TARGET> hasher(key);
    highwayhash::HHResult128 result;
    highwayhash::HighwayHashT(&hasher, reinterpret_cast<const char*>(all.data()), all.size(),
                              &result);
    benchmark::DoNotOptimize(result);
  }
  // Bytes processed, so the result reads as hash throughput.
  state.SetBytesProcessed(state.iterations() * all.size());
}
BENCHMARK(BM_RawHighwayHashOfTheSameBytes)->Unit(benchmark::kMillisecond);

void BM_EncodeTbMultiMessage(benchmark::State& state) {
  const auto& rows = tb_rows();
  for (auto _ : state) benchmark::DoNotOptimize(encode_multi_message<Tb>(rows));
  state.SetItemsProcessed(state.iterations() * rows.size());
}
BENCHMARK(BM_EncodeTbMultiMessage)->Unit(benchmark::kMillisecond);

#if ORVANE_HAVE_PROTOBUF_ORACLE
// Rows are converted to the protobuf message before the loop, so only SerializeToString is timed,
// including the new string's allocation on each pass.
void BM_LibprotobufSerialiseTbMultiMessage(benchmark::State& state) {
  rows::TbMultiMessage list;
  for (const Tb& row : tb_rows()) proto_bridge::to_proto(row, *list.add_items());
  for (auto _ : state) {
    std::string out;
    list.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * tb_rows().size());
}
BENCHMARK(BM_LibprotobufSerialiseTbMultiMessage)->Unit(benchmark::kMillisecond);
#endif

// 99 books of 2,000 rows each as full updates, the set a first upload sends.
const protocol::SyncSet& big_sync_set() {
  // Each of the book_count books gets its own copy of the same 2,000 rows, marked full.
  static const protocol::SyncSet set = [] {
    protocol::SyncSet s;
    s.full_tb_update = true;
    const std::vector<Tb> book = make_tb_rows(book_rows);
    for (std::size_t b = 0; b < api_model::protocol::book_count; ++b) {
      s.tb[b].rows = book;
      s.tb[b].full = true;
    }
    return s;
  }();
  return set;
}

void BM_EncodeSyncSet(benchmark::State& state) {
  const protocol::SyncSet& set = big_sync_set();
  for (auto _ : state) benchmark::DoNotOptimize(encode_sync_set(set));
  // The encoded length is taken once after the loop and multiplied by the iteration count.
  state.SetBytesProcessed(state.iterations() * sync_set_encoded_len(set));
}
BENCHMARK(BM_EncodeSyncSet)->Unit(benchmark::kMillisecond);

#if ORVANE_HAVE_PROTOBUF_ORACLE
void BM_LibprotobufSerialiseSyncSet(benchmark::State& state) {
  rows::SyncSet proto;
  proto_bridge::to_proto(big_sync_set(), proto);
  for (auto _ : state) {
    std::string out;
    proto.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  // ByteSizeLong gives the serialised size, so both sync-set benchmarks report bytes per second.
  state.SetBytesProcessed(state.iterations() * proto.ByteSizeLong());
}
BENCHMARK(BM_LibprotobufSerialiseSyncSet)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// One main registers and runs every benchmark in this file.
BENCHMARK_MAIN();
