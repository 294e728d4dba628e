/*
 * Applies a batch of record changes to every tag of a compound index file in place.
 * update_index_tags reads the geometry and tag headers through a page cache and merges the changes
 * to one per record. It walks each tag's tree for its entries and pages, and checks that the trees
 * keep clear of each other and of the headers. choose_upkeep_road then picks surgery (remove or
 * insert each changed entry in its leaf, splitting pages upward as needed), refusal, or a rewrite
 * that replans each affected tag over its old pages. Pages not reused from a tag go past the
 * file's end and every walked page.
 */
#include "upkeep.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "cdx_index/page_image.h"
#include "cdx_index/reader.h"
#include "cdx_index/tree_path.h"
#include "platform/coding.h"
#include "sound_tree.h"
#include "tree_build.h"

namespace cdx_index {

UpkeepRoad choose_upkeep_road(std::uint64_t changes, std::uint64_t inserted, std::uint64_t hits,
                              std::uint64_t entries) {
  // Two changes or fewer always take surgery. Otherwise the shares are integer percents rounded
  // down and must exceed 20 to refuse: of 1000 entries, 205 hits give 20 and a rewrite, while 210
  // give 21 and a refusal. With no entries, nothing is refused.
  if (changes <= 2) return UpkeepRoad::surgical;
  constexpr std::uint64_t kMaxPercent = 20;
  if (entries > 0 &&
      (hits * 100 / entries > kMaxPercent || inserted * 100 / entries > kMaxPercent)) {
    return UpkeepRoad::refuse;
  }
  return UpkeepRoad::rewrite;
}

namespace {

using PageSet = std::unordered_set<std::uint32_t>;

tl::unexpected<IndexError> other_error(std::string message) {
  return index_error(IndexErrorKind::other, std::move(message));
}

std::uint16_t attributes_of(std::string_view page) {
  return platform::load_le16(page.data() + page::kAttributes);
}
bool is_leaf_page(std::string_view page) {
  return (attributes_of(page) & page::kLeafBit) != 0;
}
bool is_root_page(std::string_view page) {
  return (attributes_of(page) & page::kRootBit) != 0;
}
std::size_t branch_entry_at(std::size_t k, std::uint16_t key_length) {
  return kPageHeaderSize + k * (key_length + kBranchEntryExtra);
}
// The child link of branch entry k, when the entry lies inside the page.
std::optional<std::uint32_t> branch_child(std::string_view page, std::size_t k,
                                          std::uint16_t key_length) {
  if (branch_entry_at(k + 1, key_length) > page.size()) return std::nullopt;
  return platform::load_be32(page.data() + branch_entry_at(k, key_length) + key_length + 4);
}

// Rounds up. For example, ceil_div(1000, 512) is 2, so with unit 512 the first unit past a
// 1000-byte file is 2.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

// ---------------------------------------------------------------------------------------------
// The whole-tag rewrite

struct TagWork {
  const CdxTag* tag = nullptr;
  std::optional<std::vector<IndexEntry>> new_entries;  // affected tags only
  const TreePages* pages = nullptr;                    // the tree's pages, as the walk found them
};

// The pages of the trees have been found sound, wholly inside the file and apart from each other
// and from the headers (walk_sound_tree, check_trees_apart), so a tag's old pages are its own to
// reuse.
IndexResult<void> rewrite_tags_in_place(IndexFile& file, std::vector<TagWork>& work,
                                        std::uint64_t start_length, const PageGeometry& g) {
  // Page numbers count offset units: page p lies at byte p * unit and spans stride units.
  auto length = file.length();
  if (!length) return tl::unexpected(length.error());
  const std::uint64_t l = *length;
  const std::uint32_t unit = g.offset_unit;
  const std::uint32_t size = g.block_size;
  const std::uint32_t stride = page_stride(g);

  // New pages go past every tag page and past the end of the file, never over anything in use.
  std::uint64_t next = ceil_div(l, unit);
  // Every tag's pages count here, changed or not, since a fresh page must land on none of them.
  for (const TagWork& t : work) {
    for (const auto* pages : {&t.pages->leaves, &t.pages->branches}) {
      for (const std::uint32_t p : *pages) next = std::max<std::uint64_t>(next, p + stride);
    }
  }

  std::vector<std::uint32_t> freed;
  for (std::size_t i = 0; i < work.size(); ++i) {
    TagWork& t = work[i];
    if (!t.new_entries) continue;
    const std::uint32_t root = t.tag->root_page;
    // The queue holds the tag's old pages except the root, leaves first and then branches. The
    // plan takes them in that order before any fresh page.
    std::vector<std::uint32_t> queue;
    for (const auto* pages : {&t.pages->leaves, &t.pages->branches}) {
      for (const std::uint32_t p : *pages) {
        if (p != root) queue.push_back(p);
      }
    }
    PageSet used{root};
    std::size_t taken = 0;
    std::uint64_t fresh = 0;
    // Old pages are handed out until the queue runs out, then fresh ones stride apart from next.
    // Each one goes into used, so whatever is left over can be freed.
    const auto allocate = [&]() -> std::uint32_t {
      std::uint32_t p;
      if (taken < queue.size()) {
        p = queue[taken++];
      } else {
        p = static_cast<std::uint32_t>(next + fresh * stride);
        ++fresh;
      }
      used.insert(p);
      return p;
    };
    // The page-number limit is checked before this tag is planned or written, against next plus
    // the entry count and two more pages of stride.
    if (next + (t.new_entries->size() + 2) * stride > 0xFFFFFFF0u) {
      return index_error(IndexErrorKind::invalid_input, "index file too large for page numbers");
    }

    // An emptied tag becomes one root leaf like any other: widths and no siblings.
    std::uint32_t max_record = 0;
    // The highest record decides the record-number width of the new leaves; an empty list leaves
    // it at 0.
    for (const IndexEntry& e : *t.new_entries) max_record = std::max(max_record, e.record);
    const std::uint16_t kl = t.tag->key_length;
    // branch_children is how many branch entries fit after kLeafHeaderSize bytes. It is 0 when the
    // page is smaller than that, and plan_tree then uses 2.
    const TreeShape shape{
        kl, max_record, size,
        size < kLeafHeaderSize ? 0u : (size - kLeafHeaderSize) / (kl + kBranchEntryExtra)};
    auto plan = plan_tree(*t.new_entries, shape, allocate);
    if (!plan) return tl::unexpected(plan.error());
    // The root keeps its page, so the tag header stays as it is; the page allocated for it,
    // the last one allocated, goes back (to be zeroed when it was an old page of the tag).
    if (fresh > 0) {
      --fresh;
    } else {
      // Fresh pages come only after the queue is used up, so a nonzero fresh count means the last
      // allocation was fresh; uncounting it keeps that page out of next.
      used.erase(queue[--taken]);
    }
    plan->pages.back().page = root;
    // Each page is written at page * unit in plan order; the root's image goes to the tag's
    // existing root page.
    for (const PlannedPage& p : plan->pages) {
      if (auto written = file.write_at(std::uint64_t{p.page} * unit, p.image); !written) {
        return written;
      }
    }
    // Unused old pages come from this tag's queue alone, so no other tag can have taken them. They
    // are zeroed after every tag is written.
    for (const std::uint32_t p : queue) {
      if (!used.count(p)) freed.push_back(p);
    }
    // Moving next past this tag's fresh pages keeps the next tag's fresh pages from overlapping
    // them.
    next += fresh * stride;
  }

  const std::string zeros(size, '\0');
  for (const std::uint32_t p : freed) {
    if (auto written = file.write_at(std::uint64_t{p} * unit, zeros); !written) return written;
  }
  // The file is lengthened, never shortened, to cover every fresh page and at least its starting
  // length.
  const std::uint64_t target = std::max(next * unit, start_length);
  auto now = file.length();
  if (!now) return tl::unexpected(now.error());
  if (*now < target) {
    if (auto set = file.set_length(target); !set) return set;
  }
  return file.flush();
}

// ---------------------------------------------------------------------------------------------
// The surgical road

class Surgery {
 public:
  // next_page is the first free page number in offset units. Each allocation takes it and moves it
  // on by one stride, laying new pages end to end.
  Surgery(IndexFile& file, const PageGeometry& g, std::uint32_t max_record, std::uint64_t next_page)
      : file_(file), g_(g), stride_(page_stride(g)), max_record_(max_record), next_(next_page) {}

  IndexResult<void> remove(const CdxTag& tag, std::uint32_t root, const LeafEntry& entry);
  // The tag's root afterwards (a new one when the old root split).
  IndexResult<std::uint32_t> insert(const CdxTag& tag, std::uint32_t root, const IndexEntry& entry);
  std::uint64_t next_page() const { return next_; }

 private:
  // Fails before anything is written when the page would reach past the page-number limit.
  IndexResult<std::uint32_t> allocate() {
    if (next_ + stride_ > 0xFFFFFFF0u) {
      return index_error(IndexErrorKind::invalid_input, "index file too large for page numbers");
    }
    const auto p = static_cast<std::uint32_t>(next_);
    next_ += stride_;
    return p;
  }
  IndexResult<void> write_page(std::uint32_t page, std::string_view image) {
    return file_.write_at(std::uint64_t{page} * g_.offset_unit, image);
  }
  IndexResult<std::vector<PathPage>> leaf_path(const CdxTag& tag, std::uint32_t root,
                                               std::string_view key, std::uint32_t record) {
    auto path = find_leaf_path(file_, root, key, record, tag.key_length, g_);
    if (!path) return tl::unexpected(path.error());
    // find_leaf_path can stop on a branch, but surgery needs the leaf, so such a tree is reported
    // as an error.
    if (path->empty() || !path->back().is_leaf()) {
      return other_error(fmt::format("Tree of tag {} does not end on a leaf", tag.name));
    }
    return path;
  }
  IndexResult<std::string> leaf_image(const std::vector<IndexEntry>& entries, const CdxTag& tag) {
    return build_leaf_page(entries, tag.key_length, max_record_, g_.block_size);
  }
  // Writes `image` over `old` at its page, keeping the old page's sibling links and root bit.
  IndexResult<void> replace_page(const PathPage& old, std::string image) {
    image.replace(page::kLeftSibling, 8, old.bytes, page::kLeftSibling, 8);
    if (is_root_page(old.bytes)) set_root_bit(image);
    return write_page(old.page, image);
  }
  // Writes the left half over `page` and the right half on a new page between it and its old
  // right neighbour, whose left link is changed; the new page.
  IndexResult<std::uint32_t> write_split(std::uint32_t page, std::string_view old_bytes,
                                         std::string left, std::string right);
  // A new root over two children.
  IndexResult<std::uint32_t> make_root(const CdxTag& tag, const BranchEntry& left,
                                       const BranchEntry& right);
  IndexResult<std::uint32_t> split_leaf(const CdxTag& tag, std::vector<PathPage>& path,
                                        std::vector<IndexEntry> entries, std::uint32_t root);
  IndexResult<std::uint32_t> climb(const CdxTag& tag, std::vector<PathPage>& path,
                                   std::size_t level, std::uint32_t left_child,
                                   const BranchEntry& left_high, const BranchEntry& right_high,
                                   std::uint32_t root);

  IndexFile& file_;
  PageGeometry g_;
  std::uint32_t stride_;
  std::uint32_t max_record_;
  std::uint64_t next_;
};

// Leaf entries as read become index entries, so they can be merged with new ones and rebuilt into
// a page.
std::vector<IndexEntry> as_index_entries(const std::vector<LeafEntry>& entries) {
  std::vector<IndexEntry> out;
  out.reserve(entries.size());
  for (const LeafEntry& e : entries) out.push_back(make_index_entry(e.key, e.record));
  return out;
}

IndexResult<void> Surgery::remove(const CdxTag& tag, std::uint32_t root, const LeafEntry& entry) {
  auto path = leaf_path(tag, root, entry.key, entry.record);
  if (!path) return tl::unexpected(path.error());
  const PathPage& leaf = path->back();
  std::vector<LeafEntry> kept;
  // Every entry of this record in the leaf is dropped, not only the one with this key.
  for (const LeafEntry& e : leaf.entries) {
    if (e.record != entry.record) kept.push_back(e);
  }
  // The entry must be where its key leads; leaving it behind would leave a stale key.
  if (kept.size() == leaf.entries.size()) {
    return other_error(
        fmt::format("Entry of record {} not found in tag {}", entry.record, tag.name));
  }
  const bool is_root = is_root_page(leaf.bytes);
  // Surgery does not unlink pages, so an emptied non-root leaf stops it with an error. An emptied
  // root leaf is written as an empty leaf.
  if (kept.empty() && !is_root) {
    return other_error("Leaf became empty during surgical update - need full rebuild");
  }
  auto image = leaf_image(as_index_entries(kept), tag);
  if (!image) return tl::unexpected(image.error());
  if (auto written = replace_page(leaf, std::move(*image)); !written) return written;
  // Removing the last entry lowers the leaf's high key, so the new last entry is written upward.
  // propagate_last_key stops once the changed entry is not a page's last.
  if (!kept.empty() && !is_root && path->size() > 1) {
    return propagate_last_key(file_, std::span<const PathPage>(*path).first(path->size() - 1),
                              leaf.page, kept.back().key, kept.back().record, tag.key_length, g_);
  }
  return {};
}

IndexResult<std::uint32_t> Surgery::insert(const CdxTag& tag, std::uint32_t root,
                                           const IndexEntry& entry) {
  auto path = leaf_path(tag, root, entry.key, entry.record);
  if (!path) return tl::unexpected(path.error());
  const PathPage& leaf = path->back();
  std::vector<IndexEntry> entries = as_index_entries(leaf.entries);
  // upper_bound puts the new entry after any entry that compares equal to it.
  entries.insert(std::upper_bound(entries.begin(), entries.end(), entry,
                                  [](const IndexEntry& a, const IndexEntry& b) {
                                    return compare_entries(a, b) < 0;
                                  }),
                 entry);
  auto image = leaf_image(entries, tag);
  // An error of kind other from the page builder is taken as the entries not fitting one page and
  // leads to a split; any other kind is returned.
  if (!image) {
    if (image.error().kind != IndexErrorKind::other) return tl::unexpected(image.error());
    return split_leaf(tag, *path, std::move(entries), root);
  }
  if (auto written = replace_page(leaf, std::move(*image)); !written) {
    return tl::unexpected(written.error());
  }
  // The new entry may now be the leaf's last, raising its high key, so the last key is written
  // upward; a root leaf has no ancestors.
  if (!is_root_page(leaf.bytes) && path->size() > 1) {
    auto climbed = propagate_last_key(
        file_, std::span<const PathPage>(*path).first(path->size() - 1), leaf.page,
        entries.back().key, entries.back().record, tag.key_length, g_);
    if (!climbed) return tl::unexpected(climbed.error());
  }
  return root;
}

IndexResult<std::uint32_t> Surgery::split_leaf(const CdxTag& tag, std::vector<PathPage>& path,
                                               std::vector<IndexEntry> entries,
                                               std::uint32_t root) {
  const PathPage& leaf = path.back();
  // The halves are split by count: 7 entries give 3 on the left and 4 on the right. Both images
  // are built before any write, so a failure here leaves the file as it was.
  const std::size_t half = entries.size() / 2;
  const std::vector<IndexEntry> left(entries.begin(),
                                     entries.begin() + static_cast<std::ptrdiff_t>(half));
  const std::vector<IndexEntry> right(entries.begin() + static_cast<std::ptrdiff_t>(half),
                                      entries.end());
  auto left_image = leaf_image(left, tag);
  if (!left_image) return tl::unexpected(left_image.error());
  auto right_image = leaf_image(right, tag);
  if (!right_image) return tl::unexpected(right_image.error());
  const bool was_root = is_root_page(leaf.bytes);
  // A leaf with no parent on the path must carry the root mark before a new root is made over it.
  if (path.size() == 1 && !was_root) {
    return other_error(
        fmt::format("Root leaf {} of tag {} lacks its root mark", leaf.page, tag.name));
  }
  auto q = write_split(leaf.page, leaf.bytes, std::move(*left_image), std::move(*right_image));
  if (!q) return tl::unexpected(q.error());
  // Each half's last entry becomes its key in the parent: the left half keeps the old page number
  // and the right half gets the new one.
  const BranchEntry left_high{left.back().key, left.back().record, leaf.page};
  const BranchEntry right_high{right.back().key, right.back().record, *q};
  // A split root leaf gets a new root over both halves, and no root bit is added to the left
  // half's image. Otherwise the parent, one level up the path, takes the right half.
  if (path.size() == 1) return make_root(tag, left_high, right_high);
  return climb(tag, path, path.size() - 2, leaf.page, left_high, right_high, root);
}

IndexResult<std::uint32_t> Surgery::climb(const CdxTag& tag, std::vector<PathPage>& path,
                                          std::size_t level, std::uint32_t left_child,
                                          const BranchEntry& left_high,
                                          const BranchEntry& right_high, std::uint32_t root) {
  const std::uint16_t kl = tag.key_length;
  const std::uint32_t w = path[level].page;
  // The parent is reread, since propagations and splits below may have rewritten it after the path
  // was read.
  auto bytes = read_page_at(file_, std::uint64_t{w} * g_.offset_unit, g_.block_size);
  if (!bytes) return tl::unexpected(bytes.error());
  const std::uint16_t n = platform::load_le16(bytes->data() + page::kEntryCount);
  std::vector<BranchEntry> entries;
  std::optional<std::size_t> left_at;
  for (std::size_t k = 0; k < n; ++k) {
    const auto child = branch_child(*bytes, k, kl);
    if (!child) break;
    const char* at = bytes->data() + branch_entry_at(k, kl);
    // The entry for the split child takes the left half's new high key; the first such entry fixes
    // where the right half goes.
    if (*child == left_child) {
      if (!left_at) left_at = k;
      entries.push_back(BranchEntry{left_high.key, left_high.record, *child});
    } else {
      entries.push_back(BranchEntry{std::string(at, kl), platform::load_be32(at + kl), *child});
    }
  }
  if (!left_at) {
    return index_error(IndexErrorKind::invalid_data,
                       fmt::format("Critical: Left child {} not found in branch {} during split "
                                   "propagation",
                                   left_child, w));
  }
  // The right half's entry goes directly after the left's, which keeps the children in key order.
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(*left_at + 1), right_high);
  const bool was_root = is_root_page(*bytes);
  auto image = build_branch_page(entries, kl, g_.block_size);
  if (image) {
    image->replace(page::kLeftSibling, 8, *bytes, page::kLeftSibling, 8);
    if (was_root) set_root_bit(*image);
    if (auto written = write_page(w, *image); !written) return tl::unexpected(written.error());
    // If the right half's entry is now the page's last, the page's high key changed too, and the
    // levels above receive it; a root has none.
    if (!was_root && level > 0 && *left_at + 2 == entries.size()) {
      auto climbed = propagate_last_key(file_, std::span<const PathPage>(path).first(level), w,
                                        right_high.key, right_high.record, kl, g_);
      if (!climbed) return tl::unexpected(climbed.error());
    }
    return root;
  }
  // Only an error of kind other leads to a branch split; other kinds are returned.
  if (image.error().kind != IndexErrorKind::other) return tl::unexpected(image.error());

  // The branch page is full: split it as the leaf was split.
  if (!was_root && level == 0) {
    return other_error(fmt::format("Top page {} of tag {} lacks its root mark", w, tag.name));
  }
  // Branch pages split by count like leaves. upper_left and upper_right are the last entries of
  // the two halves, their high keys.
  const std::size_t half = entries.size() / 2;
  const std::span<const BranchEntry> all(entries);
  auto left_image = build_branch_page(all.first(half), kl, g_.block_size);
  if (!left_image) return tl::unexpected(left_image.error());
  auto right_image = build_branch_page(all.subspan(half), kl, g_.block_size);
  if (!right_image) return tl::unexpected(right_image.error());
  auto a = write_split(w, *bytes, std::move(*left_image), std::move(*right_image));
  if (!a) return tl::unexpected(a.error());
  const BranchEntry upper_left{entries[half - 1].key, entries[half - 1].record, w};
  const BranchEntry upper_right{entries.back().key, entries.back().record, *a};
  // A non-root branch passes both halves one level up, which may split that level too. A split
  // root gets a new root, and no root bit is added to its left image.
  if (!was_root) return climb(tag, path, level - 1, w, upper_left, upper_right, root);
  return make_root(tag, upper_left, upper_right);
}

IndexResult<std::uint32_t> Surgery::write_split(std::uint32_t page, std::string_view old_bytes,
                                                std::string left, std::string right) {
  // Allocating first means running out of page numbers changes nothing. Given A <-> P <-> B,
  // splitting P into P and N gives A <-> P <-> N <-> B: P keeps its left link, N takes P's old
  // right link, and B's left link becomes N.
  auto fresh = allocate();
  if (!fresh) return tl::unexpected(fresh.error());
  const std::uint32_t old_left = platform::load_le32(old_bytes.data() + page::kLeftSibling);
  const std::uint32_t old_right = platform::load_le32(old_bytes.data() + page::kRightSibling);
  set_siblings(left, old_left, *fresh);
  set_siblings(right, page, old_right);
  if (auto w = write_page(page, left); !w) return tl::unexpected(w.error());
  if (auto w = write_page(*fresh, right); !w) return tl::unexpected(w.error());
  // When the old right link is no page pointer there is no neighbour to patch; otherwise its left
  // link is rewritten in place, little-endian.
  if (is_page_pointer(old_right)) {
    char link[4];
    platform::store_le32(link, *fresh);
    if (auto w = file_.write_at(std::uint64_t{old_right} * g_.offset_unit + page::kLeftSibling,
                                std::string_view(link, 4));
        !w) {
      return tl::unexpected(w.error());
    }
  }
  return *fresh;
}

IndexResult<std::uint32_t> Surgery::make_root(const CdxTag& tag, const BranchEntry& left,
                                              const BranchEntry& right) {
  // The new root's number is returned so the caller can write it into the tag header.
  auto root = allocate();
  if (!root) return tl::unexpected(root.error());
  const BranchEntry both[] = {left, right};
  auto image = build_branch_page(both, tag.key_length, g_.block_size);
  if (!image) return tl::unexpected(image.error());
  set_root_bit(*image);
  if (auto w = write_page(*root, *image); !w) return tl::unexpected(w.error());
  return *root;
}

// The record-number width the leaves of a tag use, read from its leftmost leaf; nullopt when the
// tree gives none.
IndexResult<std::optional<unsigned>> leaf_record_bits(IndexFile& file, const CdxTag& tag,
                                                      const PageGeometry& g) {
  std::uint32_t at = tag.root_page;
  // Follows first children down at most kMaxTreeDepth + 1 pages to the leftmost leaf. An empty
  // root on the first page counts as a leaf even without the leaf bit. An empty branch or a bad
  // link gives nullopt.
  for (unsigned pages = 0; pages <= kMaxTreeDepth; ++pages) {
    auto bytes = file.read_at(std::uint64_t{at} * g.offset_unit, g.block_size);
    if (!bytes) return tl::unexpected(bytes.error());
    const std::string_view page(*bytes);
    const std::uint16_t n = platform::load_le16(page.data() + page::kEntryCount);
    if (is_leaf_page(page) || (pages == 0 && is_root_page(page) && n == 0)) {
      return std::optional<unsigned>(static_cast<std::uint8_t>(page[leaf::kRecordBits]));
    }
    if (n == 0) return std::optional<unsigned>();
    const auto child = branch_child(page, 0, tag.key_length);
    if (!child || !is_page_pointer(*child)) return std::optional<unsigned>();
    at = *child;
  }
  return std::optional<unsigned>();
}

// What the walks gathered, shared by both roads. tags, entries, max_record and pages run in
// parallel, indexed by tag.
struct Road {
  std::vector<CdxTag> tags;
  // Per tag, in leaf-chain order: every entry on the rewrite road, the entries of changed records
  // on the surgical road, which needs no others.
  std::vector<std::vector<LeafEntry>> entries;
  std::vector<std::uint32_t> max_record;  // per tag, over all its entries
  std::vector<TreePages> pages;           // per tag
  std::vector<IndexChange> changes;       // one per record
  // Record numbers of every change, looked up during the walks and by both roads.
  std::unordered_set<std::uint32_t> changed;
};

IndexResult<IndexUpdateStats> surgical_update(IndexFile& file, const Road& road,
                                              const FieldWidths& widths,
                                              const LoadedRecords& loaded, const PageGeometry& g,
                                              std::uint64_t length) {
  // New pages go past every page of every tree and past the end of the file, whose pages the
  // walks found wholly inside it.
  const std::uint32_t stride = page_stride(g);
  std::uint64_t next = ceil_div(length, g.offset_unit);
  for (const TreePages& tree : road.pages) {
    for (const auto* pages : {&tree.leaves, &tree.branches}) {
      for (const std::uint32_t p : *pages) next = std::max<std::uint64_t>(next, p + stride);
    }
  }

  // One width serves every tag: the highest record over all trees and all changes, so a new record
  // above every indexed one is counted.
  std::uint32_t max_record = 0;
  for (const std::uint32_t m : road.max_record) max_record = std::max(max_record, m);
  for (const IndexChange& c : road.changes) max_record = std::max(max_record, c.record_number);
  for (std::size_t i = 0; i < road.tags.size(); ++i) {
    const CdxTag& tag = road.tags[i];
    auto bits = leaf_record_bits(file, tag, g);
    if (!bits) return tl::unexpected(bits.error());
    const unsigned wanted = leaf_widths(max_record, tag.key_length).record_bits;
    // Leaves rebuilt here use the wanted width while untouched leaves keep theirs, so a tag
    // already using another width is refused. A width of 0, or none found, is not checked.
    if (*bits && **bits != 0 && **bits != wanted) {
      return other_error(fmt::format(
          "RecNumLen would change from {} to {} for tag {} (max_record {} -> {}) - need full "
          "rebuild",
          **bits, wanted, tag.name, road.max_record[i] == 0 ? 1 : road.max_record[i], max_record));
    }
  }

  Surgery surgery(file, g, max_record, next);
  IndexUpdateStats stats;
  std::vector<std::optional<std::uint32_t>> new_roots(road.tags.size());
  for (std::size_t i = 0; i < road.tags.size(); ++i) {
    const CdxTag& tag = road.tags[i];
    const TagKeys keys(tag);
    // new_keys holds the key each changed record should have now. A record missing from loaded or
    // failing the filter has none, so its old entry is removed and nothing is inserted.
    std::unordered_map<std::uint32_t, std::string> new_keys;
    std::vector<IndexEntry> inserts;
    for (const IndexChange& c : road.changes) {
      const auto record = loaded.find(c.record_number);
      if (record == loaded.end()) continue;
      if (auto entry = keys.entry_for(record->second, widths)) {
        new_keys.emplace(c.record_number, entry->key);
        inserts.push_back(std::move(*entry));
      }
    }
    // On this road road.entries holds only entries of changed records, so old_keys is their
    // current key per record.
    std::unordered_map<std::uint32_t, std::string> old_keys;
    for (const LeafEntry& e : road.entries[i]) {
      if (road.changed.count(e.record)) old_keys.emplace(e.record, e.key);
    }
    // A changed record keeps its entry only when its key stays the same. Record 5 going from "AB"
    // to "AB" makes neither a removal nor an insert; "AB" to "AC" makes one of each.
    std::vector<LeafEntry> removals;
    for (const LeafEntry& e : road.entries[i]) {
      if (!road.changed.count(e.record)) continue;
      const auto now = new_keys.find(e.record);
      if (now == new_keys.end() || now->second != e.key) removals.push_back(e);
    }
    std::erase_if(inserts, [&](const IndexEntry& e) {
      const auto before = old_keys.find(e.record);
      return before != old_keys.end() && before->second == e.key;
    });
    // A tag whose keys all stayed the same is neither written nor counted as changed.
    if (removals.empty() && inserts.empty()) continue;

    std::uint32_t root = tag.root_page;
    // Removals run first because remove drops every entry of the record in its leaf; run after the
    // insert, it could drop the new entry as well.
    for (const LeafEntry& e : removals) {
      if (auto removed = surgery.remove(tag, root, e); !removed) {
        return tl::unexpected(removed.error());
      }
      ++stats.keys_removed;
    }
    for (const IndexEntry& e : inserts) {
      auto inserted = surgery.insert(tag, root, e);
      if (!inserted) return tl::unexpected(inserted.error());
      // An insert that split the root returns the new root, and later inserts start from it. The
      // header is updated after all tags are done.
      if (*inserted != root) {
        root = *inserted;
        new_roots[i] = root;
      }
      ++stats.keys_added;
    }
    ++stats.tags_changed;
  }

  // New roots are stored little-endian in each tag header's root field, only after every tag's
  // surgery succeeded.
  for (std::size_t i = 0; i < road.tags.size(); ++i) {
    if (!new_roots[i]) continue;
    char field[4];
    platform::store_le32(field, *new_roots[i]);
    if (auto w = file.write_at(road.tags[i].header_offset + tag_header::kRootPage,
                               std::string_view(field, 4));
        !w) {
      return tl::unexpected(w.error());
    }
  }
  // The file grows to cover the last page surgery allocated, never shrinks. total_keys is not set
  // on this road.
  const std::uint64_t end = surgery.next_page() * g.offset_unit;
  auto now = file.length();
  if (!now) return tl::unexpected(now.error());
  if (*now < end) {
    if (auto set = file.set_length(end); !set) return tl::unexpected(set.error());
  }
  if (auto flushed = file.flush(); !flushed) return tl::unexpected(flushed.error());
  return stats;
}

// The pages of the file as read so far, for one upkeep call: the walks of the tags, the search
// for the next free page and the page lists read the same pages, and the file is the caller's
// alone meanwhile. A write drops what it overlaps.
class PageCache final : public IndexFile {
 public:
  explicit PageCache(IndexFile& file) : file_(file) {}

  // A hit needs a cached run at exactly this offset at least as long as the request, and returns
  // its prefix. Longer reads than kMaxBlockSize go uncached, so no cached run exceeds that size.
  IndexResult<std::string> read_at(std::uint64_t offset, std::size_t length) override {
    const auto hit = pages_.find(offset);
    if (hit != pages_.end() && hit->second.size() >= length) return hit->second.substr(0, length);
    auto bytes = file_.read_at(offset, length);
    if (bytes && length <= kMaxBlockSize) pages_[offset] = *bytes;
    return bytes;
  }
  IndexResult<std::uint64_t> length() override { return file_.length(); }
  // Overlapped runs are dropped before the write goes through, so later reads see the new bytes.
  IndexResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    forget(offset, offset + bytes.size());
    return file_.write_at(offset, bytes);
  }
  // Every cached run reaching past the new length is dropped.
  IndexResult<void> set_length(std::uint64_t length) override {
    forget(length, std::numeric_limits<std::uint64_t>::max());
    return file_.set_length(length);
  }
  IndexResult<void> flush() override { return file_.flush(); }

 private:
  void forget(std::uint64_t begin, std::uint64_t end) {
    // No run is longer than kMaxBlockSize, so a run overlapping [begin, end) starts no earlier
    // than begin - kMaxBlockSize. A run at 512 of 512 bytes is dropped by a write to 700..704,
    // since 1024 > 700.
    auto it = pages_.lower_bound(begin > kMaxBlockSize ? begin - kMaxBlockSize : 0);
    while (it != pages_.end() && it->first < end) {
      it = it->first + it->second.size() > begin ? pages_.erase(it) : std::next(it);
    }
  }
  IndexFile& file_;
  std::map<std::uint64_t, std::string> pages_;
};

}  // namespace

IndexResult<IndexUpdateStats> update_index_tags(IndexFile& raw_file,
                                                std::span<const IndexChange> changes,
                                                const FieldWidths& widths,
                                                const LoadedRecords& loaded,
                                                std::uint32_t record_count) {
  PageCache file(raw_file);
  // Only 32 bytes are read here; the page size, offset unit and directory root are taken from
  // them.
  auto head = read_page_at(file, 0, 32);
  if (!head) return tl::unexpected(head.error());
  const std::uint32_t raw_size = platform::load_le32(head->data() + file_header::kBlockSize);
  const std::uint32_t raw_unit = platform::load_le32(head->data() + file_header::kOffsetUnit);
  // The unit is raised to at least kMinOffsetUnit, and the page size to at least both
  // kMinBlockSize and the unit.
  const std::uint32_t unit = std::max(raw_unit, kMinOffsetUnit);
  const PageGeometry g{std::max(std::max(raw_size, kMinBlockSize), unit), unit};
  // Pages are written with the geometry the reader reads them with, or not at all.
  if (clamp_geometry(raw_size, raw_unit) != g) {
    return index_error(
        IndexErrorKind::invalid_data,
        fmt::format("Page size {} or unit {} outside the supported range", raw_size, raw_unit));
  }
  auto length = file.length();
  if (!length) return tl::unexpected(length.error());

  Road road;
  auto tags = read_cdx_header(file);
  if (!tags) return tl::unexpected(tags.error());
  if (tags->empty()) return index_error(IndexErrorKind::invalid_data, "No tags found in CDX file");
  road.tags = std::move(*tags);

  // One change per record: a record changed twice must not get two entries.
  std::unordered_map<std::uint32_t, std::size_t> seen;
  for (const IndexChange& c : changes) {
    // A record's first change fixes its place in road.changes. A later Inserted change turns its
    // kind into Inserted.
    const auto [at, fresh] = seen.emplace(c.record_number, road.changes.size());
    if (fresh) {
      road.changes.push_back(c);
    } else if (c.kind == ChangeKind::Inserted) {
      road.changes[at->second].kind = ChangeKind::Inserted;
    }
    road.changed.insert(c.record_number);
  }

  // The road is chosen by the changes as the commit counts them (one per operation, a record
  // changed twice counting twice); the roads then handle each record once.
  const std::uint64_t change_count = changes.size();
  const auto inserted = static_cast<std::uint64_t>(
      std::count_if(changes.begin(), changes.end(),
                    [](const IndexChange& c) { return c.kind == ChangeKind::Inserted; }));
  std::uint64_t base = 0;
  std::uint64_t hits = 0;
  // Refusal and rewrite need every entry, surgery only those of changed records. This threshold
  // matches the two-or-fewer test of choose_upkeep_road and must stay in step with it.
  const bool keep_all = change_count > 2;
  for (const CdxTag& tag : road.tags) {
    std::vector<LeafEntry> kept;
    std::uint32_t tag_max = 0;
    // For each entry walked: base counts entries over all tags, hits those of changed records, and
    // tag_max the tag's highest record.
    auto walked = walk_sound_tree(file, *length, tag.root_page, tag.key_length, g, record_count,
                                  [&](std::string_view key, std::uint32_t record) {
                                    ++base;
                                    tag_max = std::max(tag_max, record);
                                    const bool changed = road.changed.count(record) != 0;
                                    hits += changed;
                                    if (keep_all || changed)
                                      kept.push_back(LeafEntry{std::string(key), record});
                                  });
    if (!walked) return tl::unexpected(walked.error());
    road.entries.push_back(std::move(kept));
    road.max_record.push_back(tag_max);
    road.pages.push_back(std::move(*walked));
  }
  // The in-place roads write only pages of these trees and new pages at the end of the file, so
  // the trees must keep clear of each other, of the headers and of the directory's pages.
  const std::uint32_t directory_root = platform::load_le32(head->data() + tag_header::kRootPage);
  // The directory tree is walked only for its pages; its entries are ignored and no record count
  // bounds them.
  auto directory = walk_sound_tree(file, *length, directory_root, kDirectoryKeyLength, g,
                                   std::nullopt, [](std::string_view, std::uint32_t) {});
  if (!directory) return tl::unexpected(directory.error());
  std::vector<const TreePages*> trees{&*directory};
  std::vector<std::uint64_t> header_offsets;
  for (std::size_t i = 0; i < road.tags.size(); ++i) {
    trees.push_back(&road.pages[i]);
    header_offsets.push_back(road.tags[i].header_offset);
  }
  if (auto apart = check_trees_apart(trees, header_offsets, g); !apart) {
    return tl::unexpected(apart.error());
  }

  switch (choose_upkeep_road(change_count, inserted, hits, base)) {
    case UpkeepRoad::surgical: {
      auto stats = surgical_update(file, road, widths, loaded, g, *length);
      // Any surgical failure is returned as the kSurgicalFailedText error, and the specific error
      // is dropped.
      if (!stats) return other_error(std::string(kSurgicalFailedText));
      return stats;
    }
    case UpkeepRoad::refuse:
      return other_error(std::string(kTooManyChangesText));
    case UpkeepRoad::rewrite:
      break;
  }

  // Which tags change: those holding a changed record, and those a changed record now enters.
  std::vector<TagWork> work(road.tags.size());
  IndexUpdateStats stats;
  for (std::size_t i = 0; i < road.tags.size(); ++i) {
    TagWork& t = work[i];
    t.tag = &road.tags[i];
    const TagKeys keys(*t.tag);
    // A tag is affected when it holds an entry of a changed record or a changed record now passes
    // its filter; other tags keep their trees.
    bool affected =
        std::any_of(road.entries[i].begin(), road.entries[i].end(),
                    [&](const LeafEntry& e) { return road.changed.count(e.record) != 0; });
    std::vector<IndexEntry> added;
    for (const IndexChange& c : road.changes) {
      const auto record = loaded.find(c.record_number);
      if (record == loaded.end()) continue;
      if (auto entry = keys.entry_for(record->second, widths)) added.push_back(std::move(*entry));
    }
    affected = affected || !added.empty();
    if (!affected) continue;
    std::vector<IndexEntry> list;
    list.reserve(road.entries[i].size() + added.size());
    // Every old entry of a changed record is dropped, and its current entry, if any, is added
    // back. A record with an unchanged key therefore counts as both removed and added.
    for (const LeafEntry& e : road.entries[i]) {
      if (!road.changed.count(e.record)) list.push_back(make_index_entry(e.key, e.record));
    }
    stats.keys_removed += road.entries[i].size() - list.size();
    stats.keys_added += added.size();
    ++stats.tags_changed;
    list.insert(list.end(), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
    sort_entries(list);
    t.new_entries = std::move(list);
  }
  // Unaffected tags contribute their walked entries to base unchanged.
  stats.total_keys = base - stats.keys_removed + stats.keys_added;
  // With no tag affected, nothing is written and empty stats, total_keys included, are returned.
  if (stats.tags_changed == 0) return IndexUpdateStats{};

  // Every tag needs its pages, affected or not, because fresh pages are placed past all trees.
  for (std::size_t i = 0; i < work.size(); ++i) work[i].pages = &road.pages[i];
  if (auto rewritten = rewrite_tags_in_place(file, work, *length, g); !rewritten) {
    return tl::unexpected(rewritten.error());
  }
  return stats;
}

}  // namespace cdx_index
