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
// cannot re-enter it. Outstanding, pending and retry requests are completed with NO_HBA: the
// adapter is gone for them. Any context that holds the adapter; no lock.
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
    TvFlushQueues(Adapter, SRB_STATUS_NO_HBA, TRUE);
    PULONG control = (PULONG)(Adapter->Regs24 + TV_REC_REG_INTERRUPT_CONTROL);
    StorPortWriteRegisterUlong(Adapter, control, TV_REC_INTERRUPTS_OFF);
    MemoryBarrier();
    if ((Adapter->ExtraFlags & TV_XF_MSIX) == 0) {
        (VOID) StorPortReadRegisterUlong(Adapter, control);
    }
    return FALSE;
}

// Placeholder until T6-tvport-timer-recovery brings the cleanup after a reset: the lists are left
// as they are.
VOID TvCleanupAfterReset(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
}

// Placeholder until T6-tvport-timer-recovery brings queue cleanup: the lists are left as they
// are.
BOOLEAN TvCleanupQueue(TvDeviceExtension* Adapter, PVOID CleanupRequest) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(CleanupRequest);
    return TRUE;
}

// Placeholder until T6-tvport-timer-recovery brings aborts: no abort entry is sent, so the abort
// is answered ABORT_FAILED (start-I/O completes it) and the command runs on.
BOOLEAN TvAbortCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    SrbSetSrbStatus(Srb, SRB_STATUS_ABORT_FAILED);
    return TRUE;
}

// Placeholders until T6-tvport-timer-recovery brings task management: no reset is sent, so the
// request is answered ERROR (start-I/O completes it) and Storport escalates.
BOOLEAN TvResetDevice(TvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
    return TRUE;
}

BOOLEAN TvResetLun(TvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
    return TRUE;
}
