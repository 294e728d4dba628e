// Compile-time checks of the row declarations live in rows.h; this unit makes sure the header
// stands alone.
#include "api_model/rows.h"
