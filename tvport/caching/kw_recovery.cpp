// The caching family's recovery, stop, restart and register dump (the warm reset itself comes
// with the family's recovery work). DISPATCH under the start-I/O lock, or DIRQL from the
// interrupt routine's dump.
#include "tvport/caching/caching.h"
#include "tvport/caching/kw_regs.h"

// Stand-in until the family's recovery: the adapter is disabled (the timer then fails what it
// is asked and retries recovery every 240 seconds) and whatever the driver holds is answered
// "no HBA".
VOID TvKWProcessSystemError(TvDeviceExtension* Adapter) {
    TvNotBuilt(Adapter, "TvKWProcessSystemError");
    Adapter->AdapterFlags &= ~TV_AF_SYSTEM_ERROR;
    Adapter->AdapterFlags |= TV_AF_DISABLED;
    Adapter->AdapterState = KW_FW_DOWN;
    TvKWCompleteHeld(Adapter, SRB_STATUS_NO_HBA);
}

// Stand-ins until the family's queues: nothing is held, so nothing is completed.
VOID TvKWCleanupAfterReset(TvDeviceExtension* Adapter) {
    TvNotBuilt(Adapter, "TvKWCleanupAfterReset");
}
VOID TvKWCleanupActiveCmd(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
}

// Stand-in until the family's register dump: goes on into recovery as the dump does, unless the
// caller leaves the recovery to the timer.
VOID TvKWRCPDebugDump24(TvDeviceExtension* Adapter, USHORT Reason) {
    TvNotBuilt(Adapter, "TvKWRCPDebugDump24");
    if (Reason != KW_DUMP_DEFER_RECOVERY) {
        TvKWProcessSystemError(Adapter);
    }
}

BOOLEAN TvKWStopAdapter(TvDeviceExtension* Adapter, PVOID Parameter) {
    UNREFERENCED_PARAMETER(Parameter);
    TvKWWrite0(Adapter, KW_REG_INTERRUPT_MASK, KW_MASK_NONE);
    Adapter->AdapterFlags |= TV_AF_STOPPED;
    return TRUE;
}

BOOLEAN TvKWRestartAdapter(TvDeviceExtension* Adapter, PVOID Parameter) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Parameter);
    return FALSE;  // nothing to restart
}
