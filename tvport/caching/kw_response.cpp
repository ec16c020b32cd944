// Response-ring processing of the caching family (the status entries, their completion and the
// firmware replies come with the family's command path). Runs in the DPC without the start-I/O
// lock, or inline in the interrupt routine outside DPC mode.
#include "tvport/caching/kw_regs.h"

// Stand-in until the family's response processing: consumes what the firmware posted (the
// out-index follows the in-index, the response source is acknowledged) and completes nothing.
ULONG TvKWProcessResponseQueue(TvDeviceExtension* Adapter) {
    TvNotBuilt(Adapter, "TvKWProcessResponseQueue");
    TvKWFields* kw = &Adapter->KW;
    kw->CompletedInPass = 0;
    if (kw->ResponseDepth == 0 || kw->ResponseIn >= kw->ResponseDepth) {
        TvKWWrite0(Adapter, KW_REG_HOST_STATUS, KW_ACK_RESPONSE);
        return 0;
    }
    kw->ResponseOut = kw->ResponseIn;
    kw->ResponseNext = kw->ResponseRing + (ULONG)kw->ResponseOut * KW_ENTRY_BYTES;
    TvKWWrite1(Adapter, KW_SH_RESPONSE_OUT, kw->ResponseOut);
    TvKWWrite0(Adapter, KW_REG_HOST_STATUS, KW_ACK_RESPONSE);
    return 0;
}
