// Software tracing: the registration DriverEntry makes when Storport supports tracing, the
// event-code messages CrvStorEventLog sends through it, and the removal of the registration.
// Messages may be sent at any IRQL; registration happens at PASSIVE in DriverEntry only.
#include "crvstor/bridge/adapter.h"

// Trace levels of the tracing tools.
#define CRV_TRACE_LEVEL_ERROR 2
#define CRV_TRACE_LEVEL_WARNING 3
#define CRV_TRACE_LEVEL_INFORMATION 4

// Trace flags: one per group of event codes.
#define CRV_TRACE_FLAG_GENERAL 0x0001
#define CRV_TRACE_FLAG_ELS 0x0002
#define CRV_TRACE_FLAG_DISCOVERY 0x0004
#define CRV_TRACE_FLAG_MAILBOX 0x0008
#define CRV_TRACE_FLAG_INIT 0x0010
#define CRV_TRACE_FLAG_SCSI 0x0020
#define CRV_TRACE_FLAG_LINK 0x0040
#define CRV_TRACE_FLAG_TAGS 0x0080
#define CRV_TRACE_FLAG_NPIV 0x0100
#define CRV_TRACE_FLAG_AUTH 0x0200
#define CRV_TRACE_FLAG_RSCN 0x0400
#define CRV_TRACE_FLAG_LOGO 0x0800

namespace {

// The hundreds of the code choose the flag by integer division: 712 / 100 is 7, which gives the
// SCSI flag, and 1305 gives 13, the link flag. Codes below 100 and hundreds without a case fall to
// the general flag, so a new group of codes is traced as general until it gets a case here.
ULONG CrvTraceFlagOfCode(ULONG Code) {
    switch (Code / 100) {
        case 1:
            return CRV_TRACE_FLAG_ELS;
        case 2:
            return CRV_TRACE_FLAG_DISCOVERY;
        case 3:
            return CRV_TRACE_FLAG_MAILBOX;
        case 4:
            return CRV_TRACE_FLAG_INIT;
        case 7:
            return CRV_TRACE_FLAG_SCSI;
        case 13:
        case 40:
            return CRV_TRACE_FLAG_LINK;
        case 14:
            return CRV_TRACE_FLAG_TAGS;
        case 18:
            return CRV_TRACE_FLAG_NPIV;
        case 19:
            return CRV_TRACE_FLAG_AUTH;
        case 20:
            return CRV_TRACE_FLAG_RSCN;
        case 30:
            return CRV_TRACE_FLAG_LOGO;
        default:
            return CRV_TRACE_FLAG_GENERAL;
    }
}

// A severity that is neither warning nor information is traced as an error, so an unknown value is
// raised in level rather than lowered.
ULONG CrvTraceLevelOfSeverity(ULONG Severity) {
    switch (Severity) {
        case CRV_EVENT_SEVERITY_WARNING:
            return CRV_TRACE_LEVEL_WARNING;
        case CRV_EVENT_SEVERITY_INFO:
            return CRV_TRACE_LEVEL_INFORMATION;
        default:
            return CRV_TRACE_LEVEL_ERROR;
    }
}

}  // namespace

void CrvStorRegisterTracing(PVOID DriverObject, PVOID RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);
    STOR_TRACE_NOTIFICATION notification;
    // Zeroing also sets Registration to null, which the test after the call relies on to tell
    // whether a registration was returned.
    RtlZeroMemory(&notification, sizeof(notification));
    notification.Size = sizeof(notification);
    notification.Operation = StorTraceRegister;
    notification.DriverObject = DriverObject;
    notification.CleanupRoutine = CrvStorCleanupTracing;
    StorPortNotification(TraceNotification, nullptr, &notification);
    if (notification.Registration != nullptr) {
        // The handle is stored before the flag is set, because CrvStorTraceEventCode tests only
        // the flag and then uses the handle.
        CrvDriver.traceHandle = notification.Registration;
        CrvDriver.traceRegistered = 1;
    }
}

void CrvStorTraceEventCode(CrvDeviceExtension* Adapter, ULONG Code, ULONG Severity, ULONG Argument1,
                           ULONG Argument2, ULONG Argument3, ULONG Argument4) {
    // Without a registration the message is dropped before any formatting is done.
    if (!CrvDriver.traceRegistered) {
        return;
    }
    // At their widest, two 11-character decimals and four 8-digit hex values make 71 characters
    // with the fixed text, so 96 bytes leave room for the terminator. A longer format needs this
    // sum redone.
    CHAR text[96];
    CrvSanityFormatString(text, sizeof(text), "Port%d: event %d: %x %x %x %x",
                          CrvStorGetAdapterInstance(Adapter), Code, Argument1, Argument2, Argument3,
                          Argument4);
    STOR_TRACE_NOTIFICATION notification;
    RtlZeroMemory(&notification, sizeof(notification));
    notification.Size = sizeof(notification);
    notification.Operation = StorTraceMessage;
    notification.Registration = CrvDriver.traceHandle;
    notification.Level = CrvTraceLevelOfSeverity(Severity);
    notification.Flags = CrvTraceFlagOfCode(Code);
    // Text points into this function's stack frame and is valid only until it returns.
    notification.Text = text;
    StorPortNotification(TraceNotification, Adapter, &notification);
}
