// A shell miniport for the crvstor unit tests: it registers a device extension the size of
// the crvcna adapter record, finds every adapter and does nothing else, so that the tests can
// run the driver's library routines against a device extension Storport knows (pool, locks,
// message locks, system events). Kernel code; touches no record field.
#include "crvstor/bridge/adapter.h"

namespace {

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
    init.NumberOfAccessRanges = 1;
    return (NTSTATUS)StorPortInitialize(DriverObject, RegistryPath, &init, nullptr);
}
