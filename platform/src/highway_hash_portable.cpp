// HighwayHash's Portable code (see highway_hash_target.h).
#define HH_TARGET_NAME Portable
#include "highway_hash_target.h"

namespace platform::highway_detail {
const TargetCode portable_code = target_code_for<HH_TARGET>();
}  // namespace platform::highway_detail
