// The caching family's command path: build-I/O and start-I/O twins, the driver's own SCSI
// commands, aborts and task management, the retry queue (the ring submission comes with the
// family's command path; until then no command reaches the adapter). Start-I/O lock held.
#include "tvport/caching/caching.h"
#include "tvport/caching/kw_regs.h"

// Stand-ins until the command path: every request is answered at once with "no HBA", nothing is
// sent and nothing waits for a retry.
BOOLEAN TvKWBuildIo(TvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    return TRUE;  // start-I/O answers it
}

BOOLEAN TvKWStartIo(TvDeviceExtension* Adapter, PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_NO_HBA);
    StorPortNotification(RequestComplete, Adapter, Srb);
    return TRUE;
}

BOOLEAN TvKWSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Command);
    return FALSE;
}

BOOLEAN TvKWWmiSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command,
                                    PVOID Device) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Command);
    UNREFERENCED_PARAMETER(Device);
    return FALSE;
}

BOOLEAN TvKWSendAbortByIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId,
                            ULONG HandleToAbort, USHORT Options, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(NPortHandle);
    UNREFERENCED_PARAMETER(PortId);
    UNREFERENCED_PARAMETER(HandleToAbort);
    UNREFERENCED_PARAMETER(Options);
    UNREFERENCED_PARAMETER(Srb);
    return FALSE;
}

BOOLEAN TvKWSendTMByMb24(TvDeviceExtension* Adapter, ULONG NPortHandle, const UCHAR* PortId,
                         UCHAR Lun, USHORT ControlFlags, USHORT* MailboxStatus) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(NPortHandle);
    UNREFERENCED_PARAMETER(PortId);
    UNREFERENCED_PARAMETER(Lun);
    UNREFERENCED_PARAMETER(ControlFlags);
    if (MailboxStatus != nullptr) {
        MailboxStatus[0] = 0x4001;  // invalid command: nothing was executed
    }
    return FALSE;
}

UCHAR TvKWSendTMbyIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId,
                       UCHAR Lun, USHORT ControlFlags, PVOID Srb, UCHAR VpIndex, PVOID Device) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(NPortHandle);
    UNREFERENCED_PARAMETER(PortId);
    UNREFERENCED_PARAMETER(Lun);
    UNREFERENCED_PARAMETER(ControlFlags);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(VpIndex);
    UNREFERENCED_PARAMETER(Device);
    return 0;
}

VOID TvKWRetryQueue(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
}
