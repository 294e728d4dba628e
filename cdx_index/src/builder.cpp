#include "cdx_index/builder.h"

#include <algorithm>

#include <fmt/format.h>

#include "cdx_index/page_image.h"
#include "platform/coding.h"
#include "tree_build.h"

namespace cdx_index {
namespace {

// Writes the fields half and the text half of a tag header (or of the file header, which is the
// directory's) at `at`.
void put_header(std::string& out, std::size_t at, std::uint32_t root, std::uint16_t key_length,
                std::uint8_t options) {
  platform::store_le32(out.data() + at + tag_header::kRootPage, root);
  platform::store_le16(out.data() + at + tag_header::kKeyLength, key_length);
  out[at + tag_header::kOptions] = static_cast<char>(options);
  out[at + tag_header::kSignature] = static_cast<char>(tag_header::kSignatureValue);
}

void put_texts(std::string& out, std::size_t at, std::string_view key,
               const std::optional<std::string>& for_expression) {
  key = key.substr(0, kMaxKeyExpressionBytes);
  const auto key_field = static_cast<std::uint16_t>(key.size() + 1);
  platform::store_le16(out.data() + at + tag_header::kKeyExpressionLength, key_field);
  platform::store_le16(out.data() + at + tag_header::kKeyExpressionLength2, key_field);
  char* texts = out.data() + at + kHeaderHalfSize;
  key.copy(texts, key.size());
  if (for_expression) {
    const std::string_view cut =
        std::string_view(*for_expression).substr(0, kExpressionAreaBytes - key.size());
    platform::store_le16(out.data() + at + tag_header::kForExpressionLength,
                         static_cast<std::uint16_t>(cut.size() + 1));
    cut.copy(texts + key.size() + 1, cut.size());
  }
}

void put_page(std::string& out, std::uint64_t offset, std::string_view image) {
  const auto at = static_cast<std::size_t>(offset);
  if (out.size() < at + image.size()) out.resize(at + image.size(), '\0');
  out.replace(at, image.size(), image);
}

}  // namespace

CdxConfig cdx_config_from_header(std::string_view first_bytes) {
  CdxConfig config;
  if (first_bytes.size() < 32) return config;
  const PageGeometry g =
      clamp_geometry(platform::load_le32(first_bytes.data() + file_header::kBlockSize),
                     platform::load_le32(first_bytes.data() + file_header::kOffsetUnit));
  config.block_size = g.block_size;
  config.offset_unit = g.offset_unit;
  config.version = platform::load_be32(first_bytes.data() + file_header::kVersion);
  config.marker =
      platform::load_le16(first_bytes.data() + file_header::kMarker) == file_header::kMarkerValue;
  return config;
}

struct IndexBuilder::State {
  FieldWidths widths;
  std::vector<CdxTag> tags;
  CdxConfig config;
  std::vector<TagKeys> keys;
  std::vector<std::vector<IndexEntry>> entries;  // per tag
  std::uint32_t max_record = 0;
};

IndexBuilder::IndexBuilder(FieldWidths widths, std::vector<CdxTag> tags, CdxConfig config)
    : state_(std::make_unique<State>()) {
  state_->widths = std::move(widths);
  state_->tags = std::move(tags);
  state_->config = config;
  for (const CdxTag& tag : state_->tags) state_->keys.emplace_back(tag);
  state_->entries.resize(state_->tags.size());
}
IndexBuilder::IndexBuilder(IndexBuilder&&) noexcept = default;
IndexBuilder& IndexBuilder::operator=(IndexBuilder&&) noexcept = default;
IndexBuilder::~IndexBuilder() = default;

void IndexBuilder::reserve(std::size_t records) {
  for (auto& entries : state_->entries) entries.reserve(records);
}

void IndexBuilder::add(const dbf::RecordRead& record) {
  state_->max_record = std::max(state_->max_record, record.record_number);
  const EvalRecord eval = make_eval_record(record.record, record.record_number, record.deleted);
  for (std::size_t i = 0; i < state_->keys.size(); ++i) {
    if (auto entry = state_->keys[i].entry_for(eval, record, state_->widths)) {
      state_->entries[i].push_back(std::move(*entry));
    }
  }
}

IndexResult<BuiltIndex> build_index(std::span<const dbf::RecordRead> records,
                                    const FieldWidths& widths, std::span<const CdxTag> tags,
                                    const CdxConfig& config) {
  IndexBuilder builder(widths, std::vector<CdxTag>(tags.begin(), tags.end()), config);
  builder.reserve(records.size());
  for (const dbf::RecordRead& r : records) builder.add(r);
  return builder.finish();
}

IndexResult<BuiltIndex> IndexBuilder::finish() {
  const std::span<const CdxTag> tags = state_->tags;
  const CdxConfig& config = state_->config;
  const std::uint32_t max_record = state_->max_record;
  const PageGeometry g = clamp_geometry(config.block_size, config.offset_unit);
  const std::uint32_t unit = g.offset_unit;
  const std::uint32_t stride = page_stride(g);
  // Tag headers are addressed by page number, so each starts on a page boundary.
  const std::uint32_t header_slot = (kHeaderBlockSize + unit - 1) / unit * unit;
  const auto tag_count = static_cast<std::uint32_t>(tags.size());
  const std::uint32_t directory_page = header_slot * (tag_count + 1) / unit;
  std::uint32_t next_page = directory_page + stride;

  BuiltIndex built;
  std::string& out = built.bytes;
  out.assign(std::size_t{next_page} * unit, '\0');

  const auto allocate = [&next_page, stride] {
    const std::uint32_t page = next_page;
    next_page += stride;
    return page;
  };
  std::vector<std::uint32_t> roots;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const CdxTag& tag = tags[i];
    std::vector<IndexEntry> entries = std::move(state_->entries[i]);
    sort_entries(entries);
    const TreeShape shape{tag.key_length, max_record, g.block_size,
                          branch_capacity(tag.key_length, g.block_size)};
    auto plan = plan_tree(entries, shape, allocate);
    if (!plan) return tl::unexpected(plan.error());
    for (const PlannedPage& p : plan->pages) put_page(out, std::uint64_t{p.page} * unit, p.image);
    roots.push_back(plan->root);
    built.stats.keys += entries.size();
    built.stats.leaf_pages += plan->leaf_pages;
    built.stats.branch_pages += plan->branch_pages;
  }

  std::vector<IndexEntry> directory;
  std::uint32_t max_header_page = 1;
  for (std::uint32_t i = 0; i < tag_count; ++i) {
    const std::size_t at = std::size_t{header_slot} * (i + 1);
    const CdxTag& tag = tags[i];
    put_header(out, at, roots[i], tag.key_length,
               tag.for_expression ? tag_header::kOptionsWithFor : tag_header::kOptionsPlain);
    put_texts(out, at, tag.key_expression, tag.for_expression);
    const auto header_page = static_cast<std::uint32_t>(at / unit);
    directory.push_back(IndexEntry{directory_key(tag.name), {}, header_page});
    max_header_page = i == 0 ? header_page : std::max(max_header_page, header_page);
  }
  std::stable_sort(directory.begin(), directory.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
  auto directory_image =
      build_leaf_page(directory, kDirectoryKeyLength, max_header_page, g.block_size);
  if (!directory_image) {
    return index_error(IndexErrorKind::invalid_input,
                       fmt::format("{} tags do not fit one directory page", tag_count));
  }
  set_root_bit(*directory_image);
  put_page(out, std::uint64_t{directory_page} * unit, *directory_image);

  put_header(out, 0, directory_page, kDirectoryKeyLength, file_header::kDirectoryOptions);
  platform::store_be32(out.data() + file_header::kVersion,
                       config.version == 0xFFFFFFFFu ? config.version : config.version + 1);
  if (config.marker) {
    platform::store_le16(out.data() + file_header::kMarker, file_header::kMarkerValue);
  }
  platform::store_le32(out.data() + file_header::kBlockSize, g.block_size);
  platform::store_le32(out.data() + file_header::kOffsetUnit, unit);
  platform::store_le16(out.data() + tag_header::kKeyExpressionLength, 1);
  platform::store_le16(out.data() + tag_header::kForExpressionLength, 1);
  platform::store_le16(out.data() + tag_header::kKeyExpressionLength2, 1);

  out.resize(std::size_t{next_page} * unit, '\0');
  built.stats.tags = tag_count;
  return built;
}

}  // namespace cdx_index
