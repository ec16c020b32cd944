// Management routines other layers call before the management subsystem builds them: the
// WMI initialisers do nothing (no WMI event is enabled), authentication
// does not start and no OEM QoS table is read. Each traces that it is not built; the management
// work deletes each one as it builds it. Declared in mgmt/mgmt_services.h.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/mgmt/mgmt_services.h"

// HwInitialize: no event is enabled.
BOOLEAN CrvStorWmiInitialize(CrvDeviceExtension* Adapter, PVOID WmiContext) {
    UNREFERENCED_PARAMETER(WmiContext);
    CrvTraceNotBuilt(Adapter, "CrvStorWmiInitialize");
    return TRUE;
}

void CrvStorWmiLUNInitialize(CrvDeviceExtension* Adapter, PVOID WmiContext) {
    UNREFERENCED_PARAMETER(WmiContext);
    CrvTraceNotBuilt(Adapter, "CrvStorWmiLUNInitialize");
}

BOOLEAN CrvAuthPassiveInitialization(CrvDeviceExtension* Adapter) {
    CrvTraceNotBuilt(Adapter, "CrvAuthPassiveInitialization");
    return FALSE;
}

// FC-SP is not configured until the authentication subsystem exists: no hook is attached.
ULONG CrvAuthInitializeControlPoint(BaseDiscoveryObject* Base) {
    CrvTraceNotBuilt(Base->shared.port->upperContext, "CrvAuthInitializeControlPoint");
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
    UNREFERENCED_PARAMETER(EventType);
    UNREFERENCED_PARAMETER(EventData);
    CrvTraceNotBuilt(Adapter, "CrvWmiFireAdapterEvent");
}

void CrvWmiFireBoardEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                          const void* EventData) {
    UNREFERENCED_PARAMETER(EventType);
    UNREFERENCED_PARAMETER(PortWwpn);
    UNREFERENCED_PARAMETER(EventData);
    CrvTraceNotBuilt(Adapter, "CrvWmiFireBoardEvent");
}

void CrvWmiFireScsiEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                         const void* Payload) {
    UNREFERENCED_PARAMETER(EventType);
    UNREFERENCED_PARAMETER(PortWwpn);
    UNREFERENCED_PARAMETER(Payload);
    CrvTraceNotBuilt(Adapter, "CrvWmiFireScsiEvent");
}

void CrvWmiFireElsEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                        const void* EventRecord) {
    UNREFERENCED_PARAMETER(EventType);
    UNREFERENCED_PARAMETER(PortWwpn);
    UNREFERENCED_PARAMETER(EventRecord);
    CrvTraceNotBuilt(Adapter, "CrvWmiFireElsEvent");
}

// No OEM QoS table is read yet, so every pair has priority 0.
UCHAR CrvZevGetPriority(CrvDeviceExtension* Adapter, const UCHAR* InitiatorWwpn,
                        const UCHAR* TargetWwpn) {
    UNREFERENCED_PARAMETER(InitiatorWwpn);
    UNREFERENCED_PARAMETER(TargetWwpn);
    CrvTraceNotBuilt(Adapter, "CrvZevGetPriority");
    return 0;
}
