// Driver entry: the driver-wide values, the registration of the miniport with Storport
// (HW_INITIALIZATION_DATA) and of the software-tracing provider. PASSIVE, once per load; the
// crash-dump instance is a separate load with its own copy of everything here.
#include "tvport/core/io.h"
#include "tvport/core/isr.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/tv2xver.h"

// The initialisers are positional, so a field added to or moved in the structure needs the same
// change here. constinit has the values in place at compile time, before DriverEntry or any
// callback could read them, and the trace registration starts out null, which TvCleanupTracing
// relies on.
constinit TvDriverGlobals TvDriver = {
    TV_DBG_ERROR,  // DebugLevel
    0,             // TimeStampLog
    0,             // CrashDump
    0,             // TracingSupported
    0,             // Fd8048
    0,             // Reserved
    0,             // Sequence
    0,             // LoadTime
    nullptr,       // TraceRegistration
    0,             // BaseLunNumber
    130,           // FabricDeviceCount
    0,             // NsListOverflowBytes
    0,             // NsListBytes
    0,             // DeviceExtensionBytes
};

namespace {

// The context word Storport hands back to every find-adapter call (HwContext): it outlives
// DriverEntry, so it is driver-wide.
constinit ULONG TvPortContext = 0;

// Storport's cleanup callback of the software-tracing registration: removes it. PASSIVE.
VOID TvCleanupTracing(PVOID DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    // Null when registration handed back no handle or when an earlier call already removed it.
    if (TvDriver.TraceRegistration == nullptr) {
        return;
    }
    STOR_TRACE_NOTIFICATION notification;
    RtlZeroMemory(&notification, sizeof(notification));
    notification.Size = sizeof(notification);
    notification.Operation = StorTraceUnregister;
    notification.Registration = TvDriver.TraceRegistration;
    // The handle is already copied into the notification, so the global can be cleared first; a
    // second cleanup call then returns at the check above.
    TvDriver.TraceRegistration = nullptr;
    StorPortNotification(TraceNotification, nullptr, &notification);
}

VOID TvRegisterTracing(PVOID DriverObject) {
    STOR_TRACE_NOTIFICATION notification;
    RtlZeroMemory(&notification, sizeof(notification));
    notification.Size = sizeof(notification);
    notification.Operation = StorTraceRegister;
    notification.DriverObject = DriverObject;
    notification.CleanupRoutine = TvCleanupTracing;
    StorPortNotification(TraceNotification, nullptr, &notification);
    // The handle comes back in the same structure that carried the request, and TvCleanupTracing
    // needs it to unregister.
    TvDriver.TraceRegistration = notification.Registration;
}

}  // namespace

ULONG TvMsPortInitialize(PVOID DriverObject, PVOID RegistryPath, PULONG Context) {
    HW_INITIALIZATION_DATA data;
    RtlZeroMemory(&data, sizeof(data));
    data.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    data.AdapterInterfaceType = PCIBus;
    data.HwInitialize = TvPassiveInitialization;
    data.HwStartIo = TvStartIo;
    data.HwInterrupt = TvIsr;
    data.HwFindAdapter = TvFindAdapter;
    data.HwResetBus = TvResetBus;
    data.HwAdapterState = TvAdapterState;
    data.HwAdapterControl = TvAdapterControl;
    data.HwBuildIo = TvBuildIo;
    // A load for the crash dump passes null objects. A null in either argument picks the smaller
    // extension, and the chosen size is kept in TvDriver as well.
    const BOOLEAN dumpSized = DriverObject == nullptr || RegistryPath == nullptr;
    data.DeviceExtensionSize = dumpSized ? TV_DUMP_DEVICE_EXTENSION_SIZE : TV_DEVICE_EXTENSION_SIZE;
    TvDriver.DeviceExtensionBytes = data.DeviceExtensionSize;
    data.SpecificLuExtensionSize = 0;
    data.SrbExtensionSize = TV_SRB_EXTENSION_SIZE;
    data.NumberOfAccessRanges = 3;
    data.MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    data.NeedPhysicalAddresses = TRUE;
    data.TaggedQueuing = TRUE;
    data.AutoRequestSense = TRUE;
    data.MultipleRequestPerLu = TRUE;
    data.FeatureSupport = STOR_FEATURE_DUMP_POINTERS;
    // Together with the BTL8 address type this asks Storport for extended requests, whose path,
    // target and LUN sit in a separate address block instead of in the request's own fields.
    data.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    data.AddressTypeFlags = ADDRESS_TYPE_FLAG_BTL8;

    TvDebug(TV_DBG_STARTUP, nullptr,
            "TvMsPortInitialize: DE %Xh(%d)bytes SrbExt %Xh(%d)bytes UncacheExt %Xh(%d)bytes\n",
            data.DeviceExtensionSize, data.DeviceExtensionSize, data.SrbExtensionSize,
            data.SrbExtensionSize, TV_UNCACHED_REPORTED_SIZE, TV_UNCACHED_REPORTED_SIZE);
    *Context = 0;
    const ULONG status = StorPortInitialize(DriverObject, RegistryPath, &data, Context);
    TvDebug(TV_DBG_STARTUP, nullptr, "TvMsPortInitialize: Status 0x%X\n", status);
    // StorPortInitialize fills in the version flags, so they mean something only after the call
    // above.
    if (data.PortVersionFlags & SP_VER_TRACE_SUPPORT) {
        TvDriver.TracingSupported = 1;
    }
    return status;
}

// Load time and the crash-dump mark are set before the registration, so that callbacks reached
// through it find them. Tracing follows the registration because the support flag is learned
// there. The status returned is the one from StorPortInitialize; a trace registration that yields
// no handle does not change it.
TVPORT_EXPORT ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    TvDebug(TV_DBG_ALWAYS, nullptr, "\nDriverEntry: Tv%s Brisken Driver version %s %s\n",
            TV_MODEL_WORD, TV_DRIVER_VERSION, TV_BUILD_OPTIONS);
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    TvDriver.LoadTime = (ULONG64)now.QuadPart;
    // Only the driver object decides this mark, whereas the extension size also looks at the
    // registry path.
    if (DriverObject == nullptr) {
        TvDriver.CrashDump = 1;
    }
    const ULONG status = TvMsPortInitialize(DriverObject, RegistryPath, &TvPortContext);
    if (TvDriver.TracingSupported == 1) {
        TvRegisterTracing(DriverObject);
    }
    TvDebug(TV_DBG_ALWAYS, nullptr, "DriverEntry: [END] [Status %lx]\n", status);
    return status;
}
