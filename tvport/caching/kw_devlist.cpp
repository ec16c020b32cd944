// The caching family's device list and port updates (the list is built from the adapter's own
// reports when the family's device-list work lands). DPC or timer, start-I/O lock held.
#include "tvport/caching/kw_regs.h"

// Stand-in until the device list: the database stays empty and the update ends here.
ULONG TvKWUpdateDeviceDB(TvDeviceExtension* Adapter) {
    TvNotBuilt(Adapter, "TvKWUpdateDeviceDB");
    Adapter->KW.PortUpdateState = 0;
    return 0;
}

// Stand-in until the device list: the queued port updates are dropped, the update ends.
VOID TvKWProcPortUpdate(TvDeviceExtension* Adapter) {
    TvNotBuilt(Adapter, "TvKWProcPortUpdate");
    Adapter->RscnOut = Adapter->RscnIn;
    Adapter->KW.PortUpdateState = 0;
}
