// The repair of interrupted commits at the start of a booking pass that may write. A commit to a
// ZI-Zir table marks the table's index before its first write and removes the mark once the index
// is current (cdx_index/transaction.h); a commit that ended early (the process killed, an error)
// leaves the index behind its table, and ZI-Zir would read and write that index until the next
// commit to the same table, which may be weeks away. So every pass first looks for such marks among
// the appointment writer's tables (<data path>\TMX\DATEN) and finishes each commit: the index is
// rebuilt under the table's locks. A table another program holds locked is left for the next pass.
//
// Runs on the pass's thread before its first request; costs one directory listing when nothing was
// interrupted. Logs with the target kestrun::orvane_termin_insert::commit_repair: one Warn record
// per index rebuilt (naming its mark as well when the mark could not be removed) and one per index
// left behind or not rebuilt; a mark whose table or index is gone is removed with one Info record,
// as there is nothing left to repair.
#pragma once

#include <filesystem>

#include "booking/dsrequest.h"

namespace kestrun {

// Repairs every interrupted commit to the tables of the data path, one table after another, until
// the deadline has passed. Each repair is an element of the pass: once begun it runs to its end,
// and the run waits for it. Never fails: what cannot be repaired now is logged and waits for the
// next pass.
void repair_interrupted_commits(const std::filesystem::path& data_path,
                                const PassDeadline& deadline);

}  // namespace kestrun
