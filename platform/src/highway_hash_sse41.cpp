// HighwayHash's SSE41 code (see highway_hash_target.h).
// Built on x86-64 only.
#if defined(__x86_64__) || defined(_M_X64)
#define HH_TARGET_NAME SSE41
#include "highway_hash_target.h"

namespace platform::highway_detail {
const TargetCode sse41_code = target_code_for<HH_TARGET>();
}  // namespace platform::highway_detail
#endif
