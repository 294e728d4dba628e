#include "sync/cached_table_reads_impl.h"

namespace kestrun {

// Explicitly instantiates CachedTableReads::read for five single tables; Patient and TempPatient
// rows are read through the SyncPatientTable and SyncTempPatientTable models.
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(Voreinst, VoreinstTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(Workdays, WorkdaysTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(Behandprax, BehandpraxTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(Patient, SyncPatientTable)
KESTRUN_INSTANTIATE_SINGLE_TABLE_READ(TempPatient, SyncTempPatientTable)

}  // namespace kestrun
