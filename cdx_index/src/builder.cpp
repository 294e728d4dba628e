/*
 * Builds a complete CDX index from table records, into a BuildFile, a file on disk or memory.
 * BuildRecords first keeps only the fields that some tag's key or FOR expression reads.
 * build_index then fixes the layout: the file header, one header slot per tag, then the directory
 * page, then tree pages handed out one stride apart. It writes the header with directory root 0,
 * then each tag's tree and its header, then the directory leaf, then patches the root and sets the
 * final length. Each tree is written without links or root mark, and these are patched in
 * afterwards by reading page headers back.
 */
#include "cdx_index/builder.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "build_output.h"
#include "cdx_index/filter.h"
#include "cdx_index/page_image.h"
#include "overloaded.h"
#include "platform/coding.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random_access_file.h"
#include "platform_index_file.h"
#include "text.h"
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
  // Every header gets the signature byte, the file header included.
  out[at + tag_header::kSignature] = static_cast<char>(tag_header::kSignatureValue);
}

void put_texts(std::string& out, std::size_t at, std::string_view key,
               const std::optional<std::string>& for_expression) {
  // The lengths stored count one byte more than the text, a terminating zero that the zero-filled
  // header buffer already holds after the copied text.
  key = key.substr(0, kMaxKeyExpressionBytes);
  const auto key_field = static_cast<std::uint16_t>(key.size() + 1);
  platform::store_le16(out.data() + at + tag_header::kKeyExpressionLength, key_field);
  platform::store_le16(out.data() + at + tag_header::kKeyExpressionLength2, key_field);
  char* texts = out.data() + at + kHeaderHalfSize;
  key.copy(texts, key.size());
  if (for_expression) {
    // The FOR text starts one byte after the key text and is cut to what the expression area
    // leaves after the key; without a FOR expression its length field keeps the buffer's zero.
    const std::string_view cut =
        std::string_view(*for_expression).substr(0, kExpressionAreaBytes - key.size());
    platform::store_le16(out.data() + at + tag_header::kForExpressionLength,
                         static_cast<std::uint16_t>(cut.size() + 1));
    cut.copy(texts + key.size() + 1, cut.size());
  }
}

}  // namespace

CdxConfig cdx_config_from_header(std::string_view first_bytes) {
  CdxConfig config;
  // Shorter input yields a default CdxConfig, so a missing or truncated header still gives a
  // usable build configuration.
  if (first_bytes.size() < 32) return config;
  // Clamped with clamp_geometry, as readers clamp it, so the build and later reads agree on page
  // sizes.
  const PageGeometry g =
      clamp_geometry(platform::load_le32(first_bytes.data() + file_header::kBlockSize),
                     platform::load_le32(first_bytes.data() + file_header::kOffsetUnit));
  config.block_size = g.block_size;
  config.offset_unit = g.offset_unit;
  // The version is read big-endian, unlike the other header fields.
  config.version = platform::load_be32(first_bytes.data() + file_header::kVersion);
  // Only the exact marker value counts; any other value reads as no marker.
  config.marker =
      platform::load_le16(first_bytes.data() + file_header::kMarker) == file_header::kMarkerValue;
  return config;
}

namespace {

// Declared ahead because arguments and expressions recurse into each other.
void add_read_fields(const KeyExpression& expression, std::set<std::string, std::less<>>& out);

void add_read_fields(const KeyArgument& argument, std::set<std::string, std::less<>>& out) {
  // Field and comparison arguments name a field; nested expressions are searched in turn; any
  // other argument kind adds nothing.
  std::visit(Overloaded{
                 [&](const KeyArgument::Field& f) { out.insert(f.name); },
                 [&](const KeyArgument::Expression& e) { add_read_fields(e.expression, out); },
                 [&](const KeyArgument::NumberComparison& c) { out.insert(c.field); },
                 [&](const KeyArgument::TextComparison& c) { out.insert(c.field); },
                 [](const auto&) {},
             },
             argument.kind);
}

// Every field the evaluator may look up for the expression (the record number and deletion mark
// are added to every record anyway).
void add_read_fields(const KeyExpression& expression, std::set<std::string, std::less<>>& out) {
  for (const KeyTerm& term : expression.terms) {
    std::visit(Overloaded{
                   [&](const KeyTerm::Field& f) { out.insert(f.name); },
                   [&](const KeyTerm::Call& c) {
                     for (const KeyArgument& a : c.arguments) add_read_fields(a, out);
                   },
                   [](const auto&) {},
               },
               term.kind);
  }
}

}  // namespace

// Collects into read_ every field any tag reads, from both its key and its FOR expression; FOR
// conditions that did not parse add no field.
BuildRecords::BuildRecords(std::span<const CdxTag> tags) {
  for (const CdxTag& tag : tags) {
    add_read_fields(parse_key_expression(tag.key_expression), read_);
    if (!tag.for_expression) continue;
    for (const ForCondition& condition : parse_for_filter(*tag.for_expression).conditions) {
      std::visit(Overloaded{
                     [&](const ForCondition::NumberComparison& c) { read_.insert(c.field); },
                     [&](const ForCondition::TextComparison& c) { read_.insert(c.field); },
                     [](const ForCondition::Unparsed&) {},
                 },
                 condition.kind);
    }
  }
}

// Keeps only the fields that some tag reads. names_ remembers per field name whether it is read,
// so each distinct name is upper-cased and looked up in read_ once for all records.
void BuildRecords::add(const dbf::RecordRead& record) {
  dbf::DbfRecord read;
  for (const auto& [name, value] : record.record) {
    auto known = names_.find(name);
    if (known == names_.end()) {
      known = names_.emplace(name, read_.count(text::to_upper(name)) != 0).first;
    }
    if (known->second) read.emplace(name, value);
  }
  // The evaluation record also gets the record number and deletion mark.
  records_.push_back(BuildRecord{make_eval_record(read, record.record_number, record.deleted),
                                 record.record_number, record.deleted});
}

namespace {

// The page geometry of a build and where its headers and directory stand.
struct Layout {
  PageGeometry g;
  // Page-number distance between two pages a build hands out, from page_stride.
  std::uint32_t stride = 0;
  // Tag headers are addressed by page number, so each starts on a page boundary.
  std::uint32_t header_slot = 0;
  // Page number of the directory leaf, directly after the file header and all tag header slots.
  std::uint32_t directory_page = 0;
};

Layout layout_of(const CdxConfig& config, std::size_t tag_count) {
  Layout l;
  l.g = clamp_geometry(config.block_size, config.offset_unit);
  l.stride = page_stride(l.g);
  // The header block size rounded up to a whole number of offset units: for a header block of 1024
  // bytes and a unit of 768, (1024+767)/768*768 = 1536.
  l.header_slot = (kHeaderBlockSize + l.g.offset_unit - 1) / l.g.offset_unit * l.g.offset_unit;
  // One slot for the file header plus one per tag, in offset units. With a slot of 1024, a unit of
  // 512 and 2 tags, that is 1024*3/512 = 6; the product is taken in 64 bits.
  l.directory_page =
      static_cast<std::uint32_t>(std::uint64_t{l.header_slot} * (tag_count + 1) / l.g.offset_unit);
  return l;
}

// The directory leaf of the tags: one entry per tag, its upper-cased name under the page number of
// its header, in key order; invalid_input when the entries do not fit one page.
IndexResult<std::string> directory_leaf(std::span<const CdxTag> tags, const Layout& l) {
  std::vector<IndexEntry> directory;
  // Tracks the highest header page, which sets the leaf's record bit width; it stays 1 when there
  // are no tags.
  std::uint32_t max_header_page = 1;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto header_page =
        static_cast<std::uint32_t>(std::uint64_t{l.header_slot} * (i + 1) / l.g.offset_unit);
    directory.push_back(IndexEntry{directory_key(tags[i].name), {}, header_page});
    max_header_page = i == 0 ? header_page : std::max(max_header_page, header_page);
  }
  // Stable, so tags whose directory keys are equal keep their order.
  std::stable_sort(directory.begin(), directory.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
  auto image = build_leaf_page(directory, kDirectoryKeyLength, max_header_page, l.g.block_size);
  // The leaf's overflow error is replaced by one naming the tag count.
  if (!image) {
    return index_error(IndexErrorKind::invalid_input,
                       fmt::format("{} tags do not fit one directory page", tags.size()));
  }
  return image;
}

// Keeps the inner error's kind and replaces only its message.
tl::unexpected<IndexError> wrapped(const IndexError& inner, std::string message) {
  return index_error(inner.kind, std::move(message));
}

// The writes of one build, each a seek and a write (or read) on the output file.
class Writer {
 public:
  // Keeps references, so the file and layout must outlive the Writer.
  Writer(BuildFile& file, const Layout& l) : file_(file), l_(l) {}

  std::uint64_t offset_of(std::uint32_t page) const {
    return std::uint64_t{page} * l_.g.offset_unit;
  }

  // Bytes at an offset; failures as they come.
  IndexResult<void> put(std::uint64_t offset, std::string_view bytes) {
    // Seek and write errors are passed on unchanged, unlike write_leaf_page's.
    if (auto sought = file_.seek(offset); !sought) return sought;
    return file_.write(bytes);
  }

  // A leaf page image at its page, with the leaf writer's texts.
  IndexResult<void> write_leaf_page(std::uint32_t page, std::string_view image) {
    const std::uint64_t at = offset_of(page);
    if (auto sought = file_.seek(at); !sought) {
      return wrapped(sought.error(),
                     fmt::format("seek to offset {} failed: {}", at, sought.error().text()));
    }
    if (auto written = file_.write(image); !written) {
      return wrapped(written.error(),
                     fmt::format("write at offset {} failed: {}", at, written.error().text()));
    }
    return {};
  }

  // The sibling links of one level's pages, left to right, each patched in its first 12 bytes.
  // With `leaf_texts` failures carry the link texts.
  IndexResult<void> link_level(std::span<const std::uint32_t> pages, bool leaf_texts) {
    // Each page's left link names the previous page and its right link the next, with kNoPage at
    // both ends: pages 5, 7, 9 give page 7 the links 5 and 9. The header is read, patched and
    // written back to the same offset, so a second seek is needed after the read.
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const std::uint64_t at = offset_of(pages[i]);
      const auto fail = [&](const IndexError& e, std::string_view what) {
        return leaf_texts ? wrapped(e, fmt::format("{} {} failed: {}", what, at, e.text()))
                          : tl::unexpected(e);
      };
      if (auto sought = file_.seek(at); !sought) return fail(sought.error(), "link seek to");
      auto head = file_.read(kPageHeaderSize);
      if (!head) return fail(head.error(), "link read at");
      set_siblings(*head, i == 0 ? kNoPage : pages[i - 1],
                   i + 1 == pages.size() ? kNoPage : pages[i + 1]);
      if (auto sought = file_.seek(at); !sought) return fail(sought.error(), "link write-seek to");
      if (auto written = file_.write(*head); !written)
        return fail(written.error(), "link write at");
    }
    return {};
  }

  // Marks a leaf page the root: attributes 3 written over its own.
  IndexResult<void> mark_root_leaf(std::uint32_t page) {
    // Overwrites the whole attributes field with leaf plus root, so it suits leaf pages only.
    char attributes[2];
    platform::store_le16(attributes, page::kLeafBit | page::kRootBit);
    return put(offset_of(page), std::string_view(attributes, 2));
  }

  // Sets the root bit in the page's attributes, read from the file.
  IndexResult<void> mark_root_page(std::uint32_t page) {
    // Reads the attributes back and adds the root bit, keeping every other bit.
    if (auto sought = file_.seek(offset_of(page)); !sought) return sought;
    auto attributes = file_.read(2);
    if (!attributes) return tl::unexpected(attributes.error());
    set_root_bit(*attributes);
    return put(offset_of(page), *attributes);
  }

 private:
  BuildFile& file_;
  const Layout& l_;
};

// A page image as the build first writes it: no siblings and no root mark, which the link and
// root steps patch in afterwards.
std::string unlinked(std::string image) {
  // Clears the root bit and keeps the other attribute bits.
  set_siblings(image, kNoPage, kNoPage);
  platform::store_le16(image.data() + page::kAttributes,
                       static_cast<std::uint16_t>(platform::load_le16(image.data()) &
                                                  ~std::uint16_t{page::kRootBit}));
  return image;
}

// The pages of a tree, written level by level as planned.
IndexResult<void> write_tree(Writer& w, const TreePlan& plan) {
  // The plan lists its leaf pages first, in order, then the branch levels.
  const std::size_t leaves = plan.leaf_pages;
  std::vector<std::uint32_t> level;
  for (std::size_t i = 0; i < leaves; ++i) {
    const PlannedPage& p = plan.pages[i];
    if (auto written = w.write_leaf_page(p.page, unlinked(p.image)); !written) {
      return wrapped(written.error(), fmt::format("write_leaf_page failed at block {}: {}", p.page,
                                                  written.error().text()));
    }
    level.push_back(p.page);
  }
  // Leaves are linked even when there is only one, which leaves both of its links kNoPage.
  if (auto linked = w.link_level(level, true); !linked) {
    return wrapped(linked.error(),
                   fmt::format("update_leaf_links failed: {}", linked.error().text()));
  }
  // A lone leaf is the whole tree and becomes its root.
  if (leaves == 1) return w.mark_root_leaf(plan.root);
  // The branch levels follow the leaves, each level's pages in order; a page's left neighbour on
  // its level is the one its plan names.
  for (std::size_t i = leaves; i < plan.pages.size();) {
    level.clear();
    // Consecutive branch pages form one level while each plan image's left-sibling field names the
    // page before it; the first page that does not starts the next level. The written copies have
    // no links, so the plan images are what is checked.
    do {
      const PlannedPage& p = plan.pages[i];
      if (auto written = w.put(w.offset_of(p.page), unlinked(p.image)); !written) return written;
      level.push_back(p.page);
      ++i;
    } while (i < plan.pages.size() &&
             platform::load_le32(plan.pages[i].image.data() + page::kLeftSibling) == level.back());
    // A one-page level (the top) has no neighbours to link.
    if (level.size() >= 2) {
      if (auto linked = w.link_level(level, false); !linked) return linked;
    }
  }
  // The root bit goes on last, after every page and link is in place.
  return w.mark_root_page(plan.root);
}

}  // namespace

// The same directory check build_index makes first, without writing anything.
IndexResult<void> check_directory_fits(std::span<const CdxTag> tags, const CdxConfig& config) {
  auto directory = directory_leaf(tags, layout_of(config, tags.size()));
  if (!directory) return tl::unexpected(directory.error());
  return {};
}

IndexResult<BuildStats> build_index(std::span<const BuildRecord> records, const FieldWidths& widths,
                                    std::span<const CdxTag> tags, BuildFile& file,
                                    const CdxConfig& config) {
  const Layout l = layout_of(config, tags.size());
  // Before anything is written or built: a file whose directory cannot hold its tags is never
  // begun.
  auto directory = directory_leaf(tags, l);
  // Refusing here means the output is never touched when the tags cannot all be listed.
  if (!directory) return tl::unexpected(directory.error());
  Writer w(file, l);

  // The file header, its directory root still 0.
  std::string header(kHeaderBlockSize, '\0');
  // The directory's root is still 0 here and is patched in at the end, once the directory leaf is
  // written.
  put_header(header, 0, 0, kDirectoryKeyLength, file_header::kDirectoryOptions);
  platform::store_be32(header.data() + file_header::kVersion,
                       config.version == 0xFFFFFFFFu ? config.version : config.version + 1);
  if (config.marker) {
    platform::store_le16(header.data() + file_header::kMarker, file_header::kMarkerValue);
  }
  platform::store_le32(header.data() + file_header::kBlockSize, l.g.block_size);
  platform::store_le32(header.data() + file_header::kOffsetUnit, l.g.offset_unit);
  // Length 1 for each expression: empty texts with only their terminating zero.
  platform::store_le16(header.data() + tag_header::kKeyExpressionLength, 1);
  platform::store_le16(header.data() + tag_header::kForExpressionLength, 1);
  platform::store_le16(header.data() + tag_header::kKeyExpressionLength2, 1);
  if (auto written = w.put(0, header); !written) return tl::unexpected(written.error());

  // One highest record number across all records sets the leaf bit widths of every tag.
  std::uint32_t max_record = 0;
  for (const BuildRecord& r : records) max_record = std::max(max_record, r.record_number);
  // Handing out starts one stride past the directory page, which stays reserved for the directory
  // leaf written at the end.
  std::uint32_t next_page = l.directory_page + l.stride;
  const auto allocate = [&next_page, &l] {
    const std::uint32_t page = next_page;
    next_page += l.stride;
    return page;
  };

  BuildStats stats;
  stats.tags = tags.size();
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const CdxTag& tag = tags[i];
    std::vector<IndexEntry> entries;
    {
      // TagKeys is scoped so it is released before the tree is planned; records for which
      // entry_for yields nothing get no entry.
      const TagKeys keys(tag);
      entries.reserve(records.size());
      for (const BuildRecord& r : records) {
        if (auto entry = keys.entry_for(r.fields, r.record_number, r.deleted, widths)) {
          entries.push_back(std::move(*entry));
        }
      }
    }
    sort_entries(entries);
    const TreeShape shape{tag.key_length, max_record, l.g.block_size,
                          branch_capacity(tag.key_length, l.g.block_size)};
    auto plan = plan_tree(entries, shape, allocate);
    if (!plan) return tl::unexpected(plan.error());
    stats.keys += entries.size();
    // The entries are freed before the pages are written, since the plan holds the page images.
    entries = {};
    if (auto written = write_tree(w, *plan); !written) return tl::unexpected(written.error());
    stats.leaf_pages += plan->leaf_pages;
    stats.branch_pages += plan->branch_pages;

    // Its header: the fields half, then the text half.
    std::string tag_header(kHeaderBlockSize, '\0');
    put_header(tag_header, 0, plan->root, tag.key_length,
               tag.for_expression ? tag_header::kOptionsWithFor : tag_header::kOptionsPlain);
    put_texts(tag_header, 0, tag.key_expression, tag.for_expression);
    // Slot i+1, since slot 0 holds the file header.
    const std::uint64_t at = std::uint64_t{l.header_slot} * (i + 1);
    const std::string_view halves(tag_header);
    // The header's fields half and its text half are written as two separate writes.
    if (auto written = w.put(at, halves.substr(0, kHeaderHalfSize)); !written) {
      return tl::unexpected(written.error());
    }
    if (auto written = w.put(at + kHeaderHalfSize, halves.substr(kHeaderHalfSize)); !written) {
      return tl::unexpected(written.error());
    }
  }

  // Written after all tags; it is marked the root leaf and its page then becomes the file header's
  // root.
  if (auto written = w.write_leaf_page(l.directory_page, unlinked(*directory)); !written) {
    return tl::unexpected(written.error());
  }
  if (auto marked = w.mark_root_leaf(l.directory_page); !marked) {
    return tl::unexpected(marked.error());
  }
  // The directory page goes into the first four bytes of the file header.
  char root[4];
  platform::store_le32(root, l.directory_page);
  if (auto written = w.put(0, std::string_view(root, 4)); !written) {
    return tl::unexpected(written.error());
  }
  // Cuts the file after the last page handed out, which drops any bytes an existing longer file
  // still had past it.
  if (auto set = file.set_length(std::uint64_t{next_page} * l.g.offset_unit); !set) {
    return tl::unexpected(set.error());
  }
  return stats;
}

namespace {

// A build's output over an IndexFile: the position is the file's next offset.
class PositionedFile final : public BuildFile {
 public:
  explicit PositionedFile(IndexFile& file) : file_(file) {}
  // Seeking only records the position, so it never fails.
  IndexResult<void> seek(std::uint64_t offset) override {
    at_ = offset;
    return {};
  }
  IndexResult<std::string> read(std::size_t length) override {
    auto bytes = file_.read_at(at_, length);
    // The position advances only after a successful read or write.
    if (bytes) at_ += length;
    return bytes;
  }
  IndexResult<void> write(std::string_view bytes) override {
    auto written = file_.write_at(at_, bytes);
    if (written) at_ += bytes.size();
    return written;
  }
  IndexResult<void> set_length(std::uint64_t length) override { return file_.set_length(length); }

 private:
  IndexFile& file_;
  std::uint64_t at_ = 0;
};

}  // namespace

tl::expected<platform::RandomAccessFile, BuildOutputError> create_build_output(
    const std::filesystem::path& found) {
  auto created = platform::create_random_access_file(found);
  if (!created) {
    return tl::unexpected(BuildOutputError{BuildOutputError::Why::cannot_open, created.error()});
  }
  // A failure to find out the file's type is reported as cannot_open.
  auto ordinary = created->is_ordinary_file();
  if (!ordinary) {
    return tl::unexpected(BuildOutputError{BuildOutputError::Why::cannot_open, ordinary.error()});
  }
  // not_ordinary carries no system error.
  if (!*ordinary) return tl::unexpected(BuildOutputError{BuildOutputError::Why::not_ordinary, {}});
  return std::move(*created);
}

IndexResult<BuildStats> build_index(std::span<const BuildRecord> records, const FieldWidths& widths,
                                    std::span<const CdxTag> tags, const std::filesystem::path& path,
                                    const CdxConfig& config) {
  // The path as given names the file in the error; the file is found as Windows would find it.
  auto created = create_build_output(platform::resolve_path(platform::path_to_utf8(path)));
  if (!created) {
    return index_error(IndexErrorKind::io,
                       fmt::format("Cannot create output file ({}): {}",
                                   platform::path_to_utf8(path), created.error().text()));
  }
  PlatformIndexFile index_file(*created);
  PositionedFile out(index_file);
  return build_index(records, widths, tags, out, config);
}

IndexResult<BuiltIndex> build_index(std::span<const dbf::RecordRead> records,
                                    const FieldWidths& widths, std::span<const CdxTag> tags,
                                    const CdxConfig& config) {
  // The records are first reduced to the fields the tags read, then built into memory and returned
  // as bytes with the build's counts.
  BuildRecords read(tags);
  read.reserve(records.size());
  for (const dbf::RecordRead& r : records) read.add(r);
  MemoryFile memory;
  PositionedFile out(memory);
  auto stats = build_index(read.records(), widths, tags, out, config);
  if (!stats) return tl::unexpected(stats.error());
  return BuiltIndex{memory.bytes(), *stats};
}

}  // namespace cdx_index
