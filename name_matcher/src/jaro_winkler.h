// The Jaro-Winkler similarity of two texts, from 0 (nothing in common) to 1 (equal), over Unicode
// code points compared exactly. Its floating-point steps are fixed (no fused operations) so that a
// similarity, and the distance rounded from it, is the same on every build. Pure; any thread.
#pragma once

#include <string_view>

namespace name_matcher {

// Both texts empty: 1; exactly one empty: 0. The Winkler boost applies above a Jaro similarity of
// 0.7 and counts at most four equal leading characters.
double jaro_winkler_similarity(std::string_view s, std::string_view t);

}  // namespace name_matcher
