// Management initialisers find-adapter and HwInitialize call, until the management subsystem is
// built: the utility, NPIV-name and WMI initialisers do nothing (no WMI event is enabled), and
// authentication does not start. Each traces. PASSIVE.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/mgmt/mgmt_services.h"

void CrvStorUtilInitialize(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvStorUtilInitialize: management utility not built...\n");
}

void CrvStorUtilBuildNpivWwnTable(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvStorUtilBuildNpivWwnTable: NPIV names not built...\n");
}

BOOLEAN CrvStorWmiInitialize(CrvDeviceExtension* Adapter, PVOID WmiContext) {
    UNREFERENCED_PARAMETER(WmiContext);
    CrvDebugTraceAdapter(Adapter,
                         "CrvStorWmiInitialize: WMI provider not built: no event enabled...\n");
    return TRUE;
}

void CrvStorWmiLUNInitialize(CrvDeviceExtension* Adapter, PVOID WmiContext) {
    UNREFERENCED_PARAMETER(WmiContext);
    CrvDebugTraceAdapter(Adapter, "CrvStorWmiLUNInitialize: WMI provider not built...\n");
}

BOOLEAN CrvAuthPassiveInitialization(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvAuthPassiveInitialization: authentication not built...\n");
    return FALSE;
}

// FC-SP is not configured until the authentication subsystem exists: no hook is attached.
ULONG CrvAuthInitializeControlPoint(BaseDiscoveryObject* Base) {
    CrvDebugTraceAdapter(Base->shared.port->upperContext,
                         "CrvAuthInitializeControlPoint: not configured...\n");
    return 0;
}

// No WMI event is enabled until the WMI provider exists; the question asked is traced.
BOOLEAN CrvWmiIsEventEnabled(CrvDeviceExtension* Adapter, ULONG EventClass, ULONG EventMask,
                             USHORT Index) {
    CrvDebugTraceAdapter(Adapter,
                         "CrvWmiIsEventEnabled: not built: Class: %d: Mask: %X: Index: %d...\n",
                         EventClass, EventMask, (ULONG)Index);
    return FALSE;
}

void CrvWmiFireAdapterEvent(CrvDeviceExtension* Adapter, ULONG EventType, const void* EventData) {
    UNREFERENCED_PARAMETER(EventData);
    CrvDebugTraceAdapter(Adapter, "CrvWmiFireAdapterEvent: not built: EventType: %d...\n",
                         EventType);
}

void CrvWmiFireBoardEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                          const void* EventData) {
    UNREFERENCED_PARAMETER(PortWwpn);
    UNREFERENCED_PARAMETER(EventData);
    CrvDebugTraceAdapter(Adapter, "CrvWmiFireBoardEvent: not built: EventType: %d...\n", EventType);
}

void CrvWmiFireScsiEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                         const void* Payload) {
    UNREFERENCED_PARAMETER(PortWwpn);
    UNREFERENCED_PARAMETER(Payload);
    CrvDebugTraceAdapter(Adapter, "CrvWmiFireScsiEvent: not built: EventType: %d...\n", EventType);
}

void CrvWmiFireElsEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                        const void* EventRecord) {
    UNREFERENCED_PARAMETER(PortWwpn);
    UNREFERENCED_PARAMETER(EventRecord);
    CrvDebugTraceAdapter(Adapter, "CrvWmiFireElsEvent: not built: EventType: %d...\n", EventType);
}
