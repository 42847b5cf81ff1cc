// A map's members in the order of their names (see member_order.hpp).
#include "src/frame/member_order.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace jorv {

namespace {

// Up to this many runs in order are merged; more are sorted.
constexpr std::size_t kMergedRuns = 16;
// Fewer entries than this are sorted by comparison; more by their prefixes' bytes first.
constexpr std::size_t kRadixEntries = 4096;

// The order of the `n` entries at `at`, in runs each in order (`runs`: where each starts, then n), merged two
// neighbours at a time, stably (a repeated name's entries keep their order). Entries merged so are left
// where they are: the order to read them in is kept beside them, a tenth of their size to write, once or
// twice over, and none of them moved.
template <class Before>
SortedMembers::Order merge_runs(const MemberEntry* at, std::size_t n, std::vector<std::size_t> runs,
                                const Before& before) {
  SortedMembers::Order from(new std::uint32_t[n]);
  SortedMembers::Order to(new std::uint32_t[n]);
  for (std::size_t i = 0; i < n; ++i) from[i] = static_cast<std::uint32_t>(i);
  const auto by_entry = [&](std::uint32_t a, std::uint32_t b) { return before(at[a], at[b]); };
  while (runs.size() > 2) {
    std::vector<std::size_t> merged{0};
    for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
      const std::size_t mid = runs[r + 1];
      const std::size_t last = r + 2 < runs.size() ? runs[r + 2] : mid;
      std::uint32_t* f = from.get();
      std::merge(f + runs[r], f + mid, f + mid, f + last, to.get() + runs[r], by_entry);
      merged.push_back(last);
    }
    runs = std::move(merged);
    std::swap(from, to);
  }
  return from;
}

// Sorts the entries in place by their prefixes, a byte a pass from the last (a pass that would move nothing
// is left out): a comparison sort would take tens of comparisons per entry, each a miss of the cache for
// millions of them.
void radix_sort_prefixes(MemberEntry* begin, std::size_t n) {
  constexpr std::size_t kDigits = 8;
  constexpr std::size_t kBuckets = 256;
  const auto digit = [](std::uint64_t prefix, std::size_t d) { return (prefix >> (8 * d)) & 0xff; };
  std::vector<std::uint32_t> counts(kDigits * kBuckets);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 0; d < kDigits; ++d) ++counts[d * kBuckets + digit(begin[i].prefix, d)];
  // Left unset: each pass writes every entry before the next reads it.
  const std::unique_ptr<MemberEntry[]> spare(new MemberEntry[n]);
  MemberEntry* from = begin;
  MemberEntry* to = spare.get();
  for (std::size_t d = 0; d < kDigits; ++d) {
    std::uint32_t* count = counts.data() + d * kBuckets;
    if (count[digit(from->prefix, d)] == n) continue;  // every entry has the same digit here
    std::uint32_t start = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) start += std::exchange(count[b], start);
    for (std::size_t i = 0; i < n; ++i) to[count[digit(from[i].prefix, d)]++] = from[i];
    std::swap(from, to);
  }
  if (from != begin) std::copy(from, from + n, begin);
}

}  // namespace

void SortedMembers::sort(const MemberNames& names) {
  const auto by_name = [&](const MemberEntry& a, const MemberEntry& b) { return names.rest_before(a, b); };
  const auto before = [&](const MemberEntry& a, const MemberEntry& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : by_name(a, b);
  };
  MemberEntry* const begin = at_;
  MemberEntry* const end = at_ + n_;
  // The runs the entries came in, each in order: one when sent in order already; a few for numbers sent in
  // order (a run for each count of digits), merged in a pass or two where the sort below would take seven
  // or eight.
  std::vector<std::size_t> runs{0};
  for (std::size_t i = 1; i < n_ && runs.size() <= kMergedRuns; ++i)
    if (before(begin[i], begin[i - 1])) runs.push_back(i);
  if (runs.size() == 1) return;
  if (runs.size() <= kMergedRuns) {
    runs.push_back(n_);
    order_ = merge_runs(begin, n_, std::move(runs), before);
    return;
  }
  if (n_ < kRadixEntries) {
    std::stable_sort(begin, end, before);
    return;
  }
  // By the prefixes, then each run of entries that agree there by their whole names.
  radix_sort_prefixes(begin, n_);
  for (MemberEntry* run = begin; run != end;) {
    MemberEntry* next = run + 1;
    while (next != end && next->prefix == run->prefix) ++next;
    if (next - run > 1) std::stable_sort(run, next, by_name);
    run = next;
  }
}

}  // namespace jorv
