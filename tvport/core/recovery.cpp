// Error recovery and resets: system-error recovery and the bus reset Storport asks for. Owns
// no queue or chip state of its own; the reset of the chip belongs to chip_reset.cpp.
#include "tvport/core/recovery.h"

#include "tvport/core/io.h"

#define TV_REC_REG_INTERRUPT_CONTROL 0x0C
#define TV_REC_INTERRUPTS_OFF 0

BOOLEAN TvResetBus(PVOID DeviceExtension, ULONG PathId) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(PathId);
    return TRUE;  // placeholder until recovery (T6)
}

// Stand-in until T6-tvport-timer-recovery: recovery leaves the adapter disabled (state 0).
// Nothing while a dump is in progress: the capture calls recovery itself when it is over.
// No chip reset follows here, so the chip's interrupt is turned off as for any disabled adapter:
// the end of a dump has just enabled it, and an interrupt left pending by a paused RISC would
// hold the line asserted. Issues no mailbox command, so a call from inside the mailbox engine
// cannot re-enter it. Any context that holds the adapter; no lock. Outstanding, pending and
// retry requests are completed here once T4-tvport-io-path holds any.
BOOLEAN TvProcessSystemError(TvDeviceExtension* Adapter) {
    if (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) {
        return FALSE;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvProcessSystemError: no restart available, adapter disabled, AF %x\n",
            Adapter->AdapterFlags);
    Adapter->AdapterState = TV_AS_LINK_DOWN;
    Adapter->AdapterFlags &= ~(TV_AF_SYSTEM_ERROR | TV_AF_RECOVERY_REQUESTED);
    Adapter->AdapterFlags |= TV_AF_DISABLED;
    PULONG control = (PULONG)(Adapter->Regs24 + TV_REC_REG_INTERRUPT_CONTROL);
    StorPortWriteRegisterUlong(Adapter, control, TV_REC_INTERRUPTS_OFF);
    MemoryBarrier();
    if ((Adapter->ExtraFlags & TV_XF_MSIX) == 0) {
        (VOID) StorPortReadRegisterUlong(Adapter, control);
    }
    return FALSE;
}

// Placeholder until T6-tvport-timer-recovery: nothing is outstanding before the I/O path lands,
// so nothing is cleaned up.
VOID TvCleanupAfterReset(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
}
