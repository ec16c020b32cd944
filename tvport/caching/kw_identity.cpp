// The caching family's host information and port identity requests (built with the family's
// management work). DPC or timer, start-I/O lock held.
#include "tvport/caching/kw_regs.h"

// Stand-ins until the identity chain: post-initialisation ends here without a firmware request.
BOOLEAN TvGetPortInfo(TvDeviceExtension* Adapter) {
    TvNotBuilt(Adapter, "TvGetPortInfo");
    return FALSE;
}
BOOLEAN TvRegHostInfo(TvDeviceExtension* Adapter) {
    TvNotBuilt(Adapter, "TvRegHostInfo");
    return FALSE;
}
