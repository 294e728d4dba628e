/*
 * Turns a tag's records into sorted index entries and lays out a complete B-tree over them as page
 * images, each numbered by a caller-supplied allocator. TagKeys holds the parsed key expression
 * and FOR filter and makes one entry per passing record, and sort_entries puts a list in tag
 * order. plan_tree packs leaves using the byte estimates of average_new_key_bytes and
 * leaf_fit_count and links each level's pages as siblings. It then stacks branch levels, whose
 * entries carry each child's last key, until a single root remains.
 */
#include "tree_build.h"

#include <algorithm>

#include "cdx_index/page_image.h"
#include "platform/coding.h"

namespace cdx_index {
namespace {

// Counts the blanks a key ends with, measured against key_length; an all-blank or empty key counts
// as all blanks. For "AB  " with key_length 4, the last non-blank is at 1, so 4 - 2 = 2 is
// returned.
std::size_t trailing_blanks(std::string_view key, std::size_t key_length) {
  const std::size_t last = key.find_last_not_of(' ');
  return last == std::string_view::npos ? key_length : key_length - std::min(last + 1, key_length);
}

// The result is the length of the shared leading bytes, bounded by the shorter view.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The key bytes entry k stores after entry k - 1 on the same page.
std::size_t new_key_bytes(std::span<const IndexEntry> entries, std::size_t k,
                          std::size_t key_length) {
  const std::size_t trail = trailing_blanks(entries[k].key, key_length);
  // room is the key without its trailing blanks, and the shared prefix is capped at room so the
  // subtraction cannot underflow. With key_length 6, previous "ABCD  " and this "ABXY  ": trail 2,
  // room 4, shared 2, so 2 new bytes. Entry 0 shares nothing.
  const std::size_t room = key_length - std::min(trail, key_length);
  const std::size_t dup =
      k == 0 ? 0 : std::min(common_prefix(entries[k].key, entries[k - 1].key), room);
  return room - dup;
}

}  // namespace

TagKeys::TagKeys(const CdxTag& tag)
    : key_(parse_key_expression(tag.key_expression)), key_length_(tag.key_length) {
  if (tag.for_expression) filter_ = parse_for_filter(*tag.for_expression);
}

bool TagKeys::passes(const dbf::RecordRead& record) const {
  if (!filter_) return true;
  return for_filter_passes(*filter_,
                           make_eval_record(record.record, record.record_number, record.deleted),
                           record.deleted);
}

std::optional<IndexEntry> TagKeys::entry_for(const dbf::RecordRead& record,
                                             const FieldWidths& widths) const {
  return entry_for(make_eval_record(record.record, record.record_number, record.deleted),
                   record.record_number, record.deleted, widths);
}

// The filter runs before the key is evaluated, so a rejected record costs no key evaluation.
std::optional<IndexEntry> TagKeys::entry_for(const EvalRecord& eval, std::uint32_t record_number,
                                             bool deleted, const FieldWidths& widths) const {
  if (filter_ && !for_filter_passes(*filter_, eval, deleted)) return std::nullopt;
  return make_index_entry(encode_key(eval_key_expression(key_, eval, widths), key_length_),
                          record_number);
}

void sort_entries(std::vector<IndexEntry>& entries) {
  // A stable sort keeps entries that compare equal in their input order.
  std::stable_sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    return compare_entries(a, b) < 0;
  });
}

std::size_t average_new_key_bytes(std::span<const IndexEntry> entries, std::size_t count,
                                  std::uint16_t key_length) {
  // Entry 0 serves only as the previous key of entry 1. For three entries storing 4 and 2 new
  // bytes after the first, the result is 6 / 2 = 3; identical keys give 0, which is raised to 1.
  count = std::min(count, entries.size());
  if (count < 2) return key_length;
  std::size_t total = 0;
  for (std::size_t i = 1; i < count; ++i) total += new_key_bytes(entries, i, key_length);
  return std::max<std::size_t>(1, total / (count - 1));
}

std::size_t leaf_fit_count(std::span<const IndexEntry> entries, std::size_t limit,
                           std::uint16_t key_length, unsigned entry_bytes, std::size_t space) {
  // Entries are added until the running total passes space. With space 40, entry_bytes 6 and new
  // key bytes 10, 4, 4, 4, the total runs 16, 26, 36, 46, so 3 is returned. A first entry that
  // does not fit still gives 1, and an empty span gives 0.
  limit = std::min(limit, entries.size());
  std::size_t used = 0;
  for (std::size_t k = 0; k < limit; ++k) {
    used += entry_bytes + new_key_bytes(entries, k, key_length);
    if (used > space) return std::max<std::size_t>(1, k);
  }
  return limit;
}

// The root bit is ORed in, so the other attribute bits read with it stay as they were.
void set_root_bit(std::string& image) {
  platform::store_le16(
      image.data() + page::kAttributes,
      static_cast<std::uint16_t>(platform::load_le16(image.data()) | page::kRootBit));
}

void set_siblings(std::string& image, std::uint32_t left, std::uint32_t right) {
  platform::store_le32(image.data() + page::kLeftSibling, left);
  platform::store_le32(image.data() + page::kRightSibling, right);
}

IndexResult<TreePlan> plan_tree(std::span<const IndexEntry> entries, const TreeShape& shape,
                                const std::function<std::uint32_t()>& allocate) {
  TreePlan plan;
  // Even with no entries there is a tree: one empty leaf, marked root, on one allocated page.
  if (entries.empty()) {
    auto image = build_leaf_page({}, shape.key_length, shape.max_record, shape.page_size);
    if (!image) return tl::unexpected(image.error());
    set_root_bit(*image);
    plan.root = allocate();
    plan.pages.push_back(PlannedPage{plan.root, std::move(*image)});
    plan.leaf_pages = 1;
    return plan;
  }

  // Leaves: an estimate of the entries per leaf from the first thousand keys, cut shorter where the
  // keys at hand share less prefix.
  const LeafWidths widths = leaf_widths(shape.max_record, shape.key_length);
  // The estimate divides the leaf area by one entry's average size. For example, 488 bytes of
  // space, 6 bytes per entry and 2 key bytes on average give 61 entries per leaf.
  const std::size_t space = shape.page_size - kLeafHeaderSize;
  const std::size_t average =
      average_new_key_bytes(entries, std::min<std::size_t>(entries.size(), 1000), shape.key_length);
  const std::size_t estimate = std::max<std::size_t>(1, space / (widths.entry_bytes + average));
  std::vector<BranchEntry> level;
  std::size_t first_of_level = 0;
  for (std::size_t at = 0; at < entries.size();) {
    const auto rest = entries.subspan(at);
    // leaf_fit_count cuts the estimate where these keys share less prefix than the sample did.
    // Each leaf's last key and record become its entry in the level above.
    const std::size_t count = leaf_fit_count(rest, std::min(estimate, rest.size()),
                                             shape.key_length, widths.entry_bytes, space);
    auto image =
        build_leaf_page(rest.first(count), shape.key_length, shape.max_record, shape.page_size);
    if (!image) return tl::unexpected(image.error());
    const std::uint32_t page = allocate();
    plan.pages.push_back(PlannedPage{page, std::move(*image)});
    level.push_back(BranchEntry{rest[count - 1].key, rest[count - 1].record, page});
    at += count;
  }
  plan.leaf_pages = level.size();

  // Links the pages from first to the end as one level. This works because a level's pages are
  // appended together, after every page of the level below; the outer pages get kNoPage.
  const auto link_level = [&plan](std::size_t first) {
    for (std::size_t i = first; i < plan.pages.size(); ++i) {
      set_siblings(plan.pages[i].image, i == first ? kNoPage : plan.pages[i - 1].page,
                   i + 1 == plan.pages.size() ? kNoPage : plan.pages[i + 1].page);
    }
  };
  link_level(first_of_level);

  // At least two children per branch makes each level smaller, so the loop ends. For example, 5
  // leaves with 2 per branch give 3 branches, then 2, then 1 root.
  const std::size_t per_branch = std::max<std::uint32_t>(shape.branch_children, 2);
  while (level.size() > 1) {
    first_of_level = plan.pages.size();
    std::vector<BranchEntry> upper;
    for (std::size_t at = 0; at < level.size(); at += per_branch) {
      const std::span<const BranchEntry> group =
          std::span<const BranchEntry>(level).subspan(at, std::min(per_branch, level.size() - at));
      auto image = build_branch_page(group, shape.key_length, shape.page_size);
      if (!image) return tl::unexpected(image.error());
      const std::uint32_t page = allocate();
      plan.pages.push_back(PlannedPage{page, std::move(*image)});
      upper.push_back(BranchEntry{group.back().key, group.back().record, page});
      ++plan.branch_pages;
    }
    link_level(first_of_level);
    level = std::move(upper);
  }
  // The last page made is the only page of the top level, which is a lone leaf when everything fit
  // on one, so it becomes the root.
  set_root_bit(plan.pages.back().image);
  plan.root = plan.pages.back().page;
  return plan;
}

}  // namespace cdx_index
