// The caching family's twins. The family itself comes with its own work; until then its
// find-adapter declines the adapter (so no other twin is reached through a found adapter) and
// every twin answers its caller's neutral value: nothing claimed, nothing sent, requests
// answered rather than held.
#include "tvport/caching/caching.h"

#include "tvport/diag/dump.h"

// Turns the adapter away at discovery and gives fixed answers everywhere else, keeping no state
// between calls. A request would pass TvKWBuildIo untouched and be completed in TvKWStartIo, or in
// TvStartIoctlKW for a control request. Those two write the request's status, and TvKWSendTMByMb24
// writes a mailbox status for its caller. The remaining entry points ignore their arguments and
// return a constant, except the debug dump, which hands over to TvRCPTraceDebugDump24.
ULONG TvKWFindAdapter(TvDeviceExtension* Adapter, PVOID HwContext, PUCHAR PciConfig,
                      PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                      PBOOLEAN Again) {
    UNREFERENCED_PARAMETER(HwContext);
    UNREFERENCED_PARAMETER(PciConfig);
    UNREFERENCED_PARAMETER(ArgumentString);
    UNREFERENCED_PARAMETER(ConfigInfo);
    UNREFERENCED_PARAMETER(Again);
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvKWFindAdapter: caching adapter family %x is not supported yet\n",
            TV_CACHING_DEVICE_ID);
    // Storport takes this as no adapter found for the configuration it offered; ConfigInfo and
    // Again stay as it passed them.
    return SP_RETURN_NOT_FOUND;
}

BOOLEAN TvKWPassiveInitialization(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return TRUE;
}

BOOLEAN TvKWInitAdapter(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    // Storport treats FALSE from the initialize routine as a failed start.
    return FALSE;  // no firmware and no rings are up
}

BOOLEAN TvKWIsr(TvDeviceExtension* Adapter, ULONG MessageId) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(MessageId);
    // FALSE tells Storport the interrupt was not this adapter's; nothing is acknowledged here.
    return FALSE;
}

BOOLEAN TvKWBuildIo(TvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    // FALSE would mean the request was already completed here, so Storport would not call
    // start-I/O and the request would hang.
    return TRUE;  // start-I/O answers it
}

BOOLEAN TvKWStartIo(TvDeviceExtension* Adapter, PVOID Srb) {
    // The status must be in place before RequestComplete, because the request belongs to the port
    // driver from then on.
    SrbSetSrbStatus(Srb, SRB_STATUS_NO_HBA);
    StorPortNotification(RequestComplete, Adapter, Srb);
    return TRUE;
}

BOOLEAN TvStartIoctlKW(TvDeviceExtension* Adapter, PVOID Srb) {
    // As in TvKWStartIo, the status comes before the completion, but it rejects the request itself
    // rather than reporting a missing adapter.
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    StorPortNotification(RequestComplete, Adapter, Srb);
    return TRUE;
}

BOOLEAN TvKWSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Command);
    // Srb is neither completed nor kept, so it stays the caller's to finish.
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

BOOLEAN TvKWResetBus(TvDeviceExtension* Adapter, ULONG PathId) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(PathId);
    // Success is reported without completing any request.
    return TRUE;
}

BOOLEAN TvKWSendAbortByIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId,
                            ULONG HandleToAbort, USHORT Options, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(NPortHandle);
    UNREFERENCED_PARAMETER(PortId);
    UNREFERENCED_PARAMETER(HandleToAbort);
    UNREFERENCED_PARAMETER(Options);
    UNREFERENCED_PARAMETER(Srb);
    // No abort was queued; a caller such as TvKWAbortCommand turns FALSE into
    // SRB_STATUS_ABORT_FAILED.
    return FALSE;
}

BOOLEAN TvKWSendTMByMb24(TvDeviceExtension* Adapter, ULONG NPortHandle, const UCHAR* PortId,
                         UCHAR Lun, USHORT ControlFlags, USHORT* MailboxStatus) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(NPortHandle);
    UNREFERENCED_PARAMETER(PortId);
    UNREFERENCED_PARAMETER(Lun);
    UNREFERENCED_PARAMETER(ControlFlags);
    // The status word is optional here, so a null pointer is accepted.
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
    // Zero equals FALSE: no entry was placed and Srb has not been taken over.
    return 0;
}

BOOLEAN TvKWStopAdapter(TvDeviceExtension* Adapter, PVOID Parameter) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Parameter);
    return TRUE;
}

BOOLEAN TvKWRestartAdapter(TvDeviceExtension* Adapter, PVOID Parameter) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Parameter);
    return FALSE;  // nothing to restart
}

// Stand-in until the caching family's dump: ends as the capture stand-in does.
VOID TvKWRCPDebugDump24(TvDeviceExtension* Adapter, USHORT Reason) {
    TvRCPTraceDebugDump24(Adapter, Reason);
}
