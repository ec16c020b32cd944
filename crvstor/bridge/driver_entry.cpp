// Driver entry: registers the miniport's callbacks with Storport, or hands a crash-dump or
// hibernation load to the crash-dump miniport. Owns the driver-wide state of this load and
// the accessors of the adapter record. Runs at PASSIVE; touches no adapter.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/stor_callbacks.h"
#include "crvstor/dump/dump_entry.h"
#include "crvstor/hostif/port_object.h"

// Registers the miniport with Storport and answers small questions about an adapter record for
// other layers. DriverEntry fills one initialisation block, sized by
// CrvStorGetDeviceExtensionSize, and turns on tracing only after Storport has reported its
// abilities. CrvDriver is shared by all adapters of the load: it holds the instance counter and
// the tracing state that CrvStorCleanupTracing resets.
CrvDriverState CrvDriver;

#define CRV_HW_CONTEXT_SIZE 272
#define CRV_LUN_EXTENSION_SIZE 8  // reference to the LUN's LunContext

// The interlocked increment gives concurrent callers different counter values, and subtracting 1
// makes the first number 0. Only the low byte is kept, so numbers repeat after 256 calls: a
// counter of 255 yields 255, and the next call yields 0.
ULONG CrvStorNextAdapterInstance() {
    return (ULONG)(InterlockedIncrement(&CrvDriver.instanceCounter) - 1) & 0xFF;
}

// The size is fixed before any adapter is known, so it must fit the larger of the two port object
// kinds. The added alignment leaves room to round the start of the port object area up.
ULONG CrvStorGetDeviceExtensionSize() {
    ULONG dhi23 = Dhi23AbGetPortObjectSize();
    ULONG dhi4 = Dhi4AbGetPortObjectSize();
    return (ULONG)sizeof(CrvDeviceExtension) + (dhi23 > dhi4 ? dhi23 : dhi4) +
           CRV_OBJECT_POOL_ALIGNMENT;
}

NTSTATUS DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    CrvDebugTrace("CRVSTOR: %s: DriverEntry...\n", CRV_DRIVER_VERSION_TEXT);
    if (DriverObject == nullptr) {
        return CrvCdpDriverEntry(nullptr, nullptr);
    }

    HW_INITIALIZATION_DATA init;
    // Members not set below stay zero, so callbacks that are not offered remain null.
    RtlZeroMemory(&init, sizeof(init));
    init.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    init.AdapterInterfaceType = PCIBus;
    init.HwInitialize = CrvStorInitialize;
    init.HwStartIo = CrvStorStartIo;
    init.HwInterrupt = CrvStorInterrupt;
    init.HwFindAdapter = CrvStorFindAdapter;
    init.HwResetBus = CrvStorResetBus;
    init.HwAdapterControl = CrvStorAdapterControl;
    init.HwBuildIo = CrvStorBuildIo;
    init.DeviceExtensionSize = CrvStorGetDeviceExtensionSize();
    init.SpecificLuExtensionSize = CRV_LUN_EXTENSION_SIZE;
    init.SrbExtensionSize = 0;  // set per adapter by find-adapter
    init.NumberOfAccessRanges = CRV_ACCESS_RANGES;
    init.MapBuffers = 0;
    init.NeedPhysicalAddresses = TRUE;
    init.TaggedQueuing = TRUE;
    init.AutoRequestSense = TRUE;
    init.MultipleRequestPerLu = TRUE;
    init.FeatureSupport = STOR_FEATURE_DUMP_POINTERS;
    init.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;

    UCHAR hwContext[CRV_HW_CONTEXT_SIZE];
    RtlZeroMemory(hwContext, sizeof(hwContext));

    CrvDebugTrace(
        "CRVSTOR: DriverEntry: DeviceExtensionSize: Total: %d bytes: base: %d bytes: SrbExtensionSize: %d bytes...\n",
        init.DeviceExtensionSize, (ULONG)sizeof(CrvDeviceExtension), init.SrbExtensionSize);
    NTSTATUS status = (NTSTATUS)StorPortInitialize(DriverObject, RegistryPath, &init, hwContext);
    // StorPortInitialize fills in PortVersionFlags, so this test has to follow the call. If the
    // flags are left untouched they are still zero and tracing is not registered.
    if ((init.PortVersionFlags & SP_VER_TRACE_SUPPORT) != 0) {
        CrvStorRegisterTracing(DriverObject, RegistryPath);
    }
    CrvDebugTrace("DriverEntry: StorPortInitialize: return: status: %X...\n", status);
    return status;
}

void CrvStorCleanupTracing(PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    CrvSanityShutdownTracing();
    CrvDriver.traceRegistered = 0;
    CrvDriver.traceHandle = nullptr;
}

// ---- accessors ----

ULONG CrvStorGetSlotNumber(CrvDeviceExtension* Adapter) {
    return Adapter->pciSlotNumber;
}

PVOID CrvStorGetDppRegBase(CrvDeviceExtension* Adapter) {
    return Adapter->DPPRegBase;
}

BOOLEAN CrvStorIsAuthEnabled(CrvDeviceExtension* Adapter) {
    return Adapter->EnableAUTH;
}

BOOLEAN CrvStorIsBbcRecoveryEnabled(CrvDeviceExtension* Adapter) {
    return Adapter->BBCRecovery != 0;
}

BOOLEAN CrvStorIsBlackHoleEnabled(CrvDeviceExtension* Adapter) {
    return Adapter->blackHole != 0;
}

// The comparison with 0 is needed because BOOLEAN is one byte: a masked bit above bit 7 would be
// cut off to FALSE.
BOOLEAN CrvStorIsExternalDifEnabled(CrvDeviceExtension* Adapter) {
    return (Adapter->optionWord & CRV_OPTION_EXTERNAL_DIF) != 0;
}

BOOLEAN CrvStorIsMdsdEnabled(CrvDeviceExtension* Adapter) {
    return Adapter->EnableMDSD;
}

void CrvStorSetDifEnabled(CrvDeviceExtension* Adapter, UCHAR Enabled) {
    Adapter->difEnabled = Enabled;
}

// Reads the eight name bytes as two big-endian halves, so printing both in hex gives the name in
// wire order: 10 00 00 5E becomes 0x1000005E.
void CrvStorSetPortName(CrvDeviceExtension* Adapter, const UCHAR* Wwpn) {
    Adapter->WWPN[0] = FcReadBe32(Wwpn);
    Adapter->WWPN[1] = FcReadBe32(Wwpn + 4);
}
