// A shell miniport for the crvstor unit tests: it registers a device extension the size of
// the crvcna adapter record, finds every adapter and does nothing else, so that the tests can
// run the driver's library routines against a device extension Storport knows (pool, locks,
// message locks, system events). A test may install a start-I/O hook (CrvShellSetStartIoHook,
// a named export) that receives every request with its SRB extension, sized for the bridge's
// SrbContext, so that the SCSI path's routines run on requests Storport holds. Kernel code;
// touches no record field.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/port_init.h"

typedef void CRV_SHELL_START_IO_HOOK(PVOID Context, PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);

namespace {

#define SHELL_SRB_EXTENSION_SIZE (CRV_SRB_FIXED_SIZE + 256 * 16)
#define SHELL_MAXIMUM_TRANSFER (2 * 1024 * 1024)

CRV_SHELL_START_IO_HOOK* ShellStartIoHook;
PVOID ShellStartIoHookContext;

BOOLEAN ShellInterrupt(PVOID DeviceExtension) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    return FALSE;
}

BOOLEAN ShellMessageInterrupt(PVOID DeviceExtension, ULONG MessageId) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(MessageId);
    return FALSE;
}

ULONG ShellFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                       PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                       PBOOLEAN Again) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(HwContext);
    UNREFERENCED_PARAMETER(BusInformation);
    UNREFERENCED_PARAMETER(ArgumentString);
    *Again = FALSE;
    ConfigInfo->NumberOfBuses = 1;
    ConfigInfo->MaximumNumberOfTargets = 1;
    ConfigInfo->MaximumTransferLength = SHELL_MAXIMUM_TRANSFER;
    ConfigInfo->NumberOfPhysicalBreaks = SHELL_MAXIMUM_TRANSFER / 4096;
    ConfigInfo->SynchronizationModel = StorSynchronizeFullDuplex;
    ConfigInfo->HwMSInterruptRoutine = ShellMessageInterrupt;
    ConfigInfo->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
    return SP_RETURN_FOUND;
}

BOOLEAN ShellInitialize(PVOID DeviceExtension) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    return TRUE;
}

BOOLEAN ShellStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    if (ShellStartIoHook != nullptr) {
        ShellStartIoHook(ShellStartIoHookContext, DeviceExtension, Srb);
        return TRUE;
    }
    Srb->SrbStatus = SRB_STATUS_NO_HBA;
    StorPortNotification(RequestComplete, DeviceExtension, Srb);
    return TRUE;
}

BOOLEAN ShellResetBus(PVOID DeviceExtension, ULONG PathId) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(PathId);
    return TRUE;
}

}  // namespace

// The hook completes or keeps each request it receives; null restores the NO_HBA answer.
CRV_EXPORT void CrvShellSetStartIoHook(CRV_SHELL_START_IO_HOOK* Hook, PVOID Context) {
    ShellStartIoHook = Hook;
    ShellStartIoHookContext = Context;
}

CRV_EXPORT NTSTATUS DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    HW_INITIALIZATION_DATA init;
    RtlZeroMemory(&init, sizeof(init));
    init.HwInitializationDataSize = sizeof(init);
    init.AdapterInterfaceType = PCIBus;
    init.HwInitialize = ShellInitialize;
    init.HwStartIo = ShellStartIo;
    init.HwInterrupt = ShellInterrupt;
    init.HwFindAdapter = ShellFindAdapter;
    init.HwResetBus = ShellResetBus;
    init.DeviceExtensionSize = sizeof(CrvDeviceExtension) + 4096;
    init.SrbExtensionSize = SHELL_SRB_EXTENSION_SIZE;
    init.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    init.NumberOfAccessRanges = 1;
    return (NTSTATUS)StorPortInitialize(DriverObject, RegistryPath, &init, nullptr);
}
