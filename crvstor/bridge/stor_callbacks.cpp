// Request and control callbacks: the interrupt entries, power and Plug and Play requests,
// adapter control, the release of an adapter's resources and the request counters. While
// find-adapter reports every adapter as not found, Storport calls none of these; the SCSI and
// functional paths of build-I/O and start-I/O are not built yet and answer as an adapter
// without a port object would (SRB_STATUS_NO_HBA), so that nothing is left pending.
#include "crvstor/bridge/stor_callbacks.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/stop_restart.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/port_object.h"

namespace {

#define CBK_SUPPORTED_CONTROL_TYPES 5  // query, stop, restart, set boot and running config
#define CBK_COUNTER_LIMIT 0x7FFFFFFFFFFFFFFFULL

void CbkCount(ULONG64* Counter) {
    *Counter = *Counter >= CBK_COUNTER_LIMIT ? 0 : *Counter + 1;
}

CrvDeviceExtension* CbkAdapter(PVOID DeviceExtension) {
    return (CrvDeviceExtension*)DeviceExtension;
}

void CbkNotifyRemoval(CrvDeviceExtension* Adapter) {
    if (Adapter->portObject != nullptr) {
        DhiCommonNotifySurpriseRemoval(Adapter->portObject, Adapter->powerRemoved);
    }
}

}  // namespace

BOOLEAN CrvStorInitialize(PVOID DeviceExtension) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    return FALSE;
}

BOOLEAN CrvStorBuildIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(Srb);
    return TRUE;  // start-I/O answers
}

BOOLEAN CrvStorStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    Srb->SrbStatus = SRB_STATUS_NO_HBA;
    StorPortNotification(RequestComplete, DeviceExtension, Srb);
    return TRUE;
}

// HwInterrupt. DIRQL under the interrupt lock.
BOOLEAN CrvStorInterrupt(PVOID DeviceExtension) {
    return CrvBridgeInterrupt(CbkAdapter(DeviceExtension));
}

// HwMSInterruptRoutine. DIRQL holding the message's lock.
BOOLEAN CrvStorMSInterrupt(PVOID DeviceExtension, ULONG MessageId) {
    if (!CrvBridgeMSInterrupt(CbkAdapter(DeviceExtension), MessageId)) {
        CrvDebugTraceAdapter(CbkAdapter(DeviceExtension), "CrvStorMSInterrupt: I thought this was for me: MessageId: %d...\n", MessageId);
    }
    return TRUE;
}

BOOLEAN CrvStorResetBus(PVOID DeviceExtension, ULONG PathId) {
    CrvDebugTraceAdapter(CbkAdapter(DeviceExtension), "CrvStorResetBus: Enter: PathId: %d...\n", PathId);
    return TRUE;
}

// Start-I/O lock. A request for a single LUN succeeds and changes nothing: only the adapter's
// own request (its adapter-request flag) stops the adapter and releases its memory.
void CrvStorPowerStateNotification(CrvDeviceExtension* Adapter, PVOID Srb) {
    STOR_DEVICE_POWER_STATE state = StorPowerDeviceUnspecified;
    STOR_POWER_ACTION action = StorPowerActionNone;
    BOOLEAN forAdapter = FALSE;
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = SRB_STATUS_SUCCESS;
    if (!CrvSrbGetPower(Srb, &state, &action, &forAdapter) || !forAdapter) {
        return;
    }
    if (state == StorPowerDeviceD0) {
        CrvDebugTraceAdapter(Adapter, "CrvStorPowerStateNotification: Now in power state D0: PowerAction: %X...\n", (ULONG)action);
        Adapter->powerRemoved = 0;
        Adapter->powerHibernating = 0;
        Adapter->offLine = 0;
    }
    if (state != StorPowerDeviceD3) {
        CbkNotifyRemoval(Adapter);
        return;
    }
    if (action == StorPowerActionSleep || action == StorPowerActionHibernate) {
        Adapter->powerHibernating = 1;
    } else if (action == StorPowerActionShutdown || action == StorPowerActionShutdownReset ||
               action == StorPowerActionShutdownOff) {
        Adapter->powerShuttingDown = 1;
    }
    if (Adapter->powerHibernating && Adapter->portObject != nullptr) {
        DhiCommonSetHibernateMode(Adapter->portObject);
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorPowerStateNotification: Now in power state D3: PowerAction: %X: InHibernate: %d...\n", (ULONG)action, (ULONG)Adapter->powerHibernating);
    Adapter->powerRemoved = 1;
    CrvBridgeStopAdapter(Adapter);
    CrvStorFreeResources(Adapter);
    CbkNotifyRemoval(Adapter);
}

void CrvStorPnPStateNotification(CrvDeviceExtension* Adapter, PVOID Srb) {
    STOR_PNP_ACTION action = (STOR_PNP_ACTION)0;
    BOOLEAN forAdapter = FALSE;
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = SRB_STATUS_SUCCESS;
    if (!CrvSrbGetPnp(Srb, &action, &forAdapter)) {
        return;
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorPnPStateNotification: Called for PnP state change: PnPAction: %X...\n", (ULONG)action);
    if (action != StorRemoveDevice && action != StorSurpriseRemoval) {
        UCHAR path = 0, target = 0, lun = 0;
        CrvSrbGetAddress(Srb, &path, &target, &lun);
        CrvDebugTraceAdapter(Adapter, "CrvStorPnPStateNotification: Unsupported PnP indication: value: %X...\n", (ULONG)action);
        CrvDebugTraceAdapter(Adapter, "CrvStorPnpStateNotification: PathId: %d: TargetId: %d: Lun: %d...\n", (ULONG)path, (ULONG)target, (ULONG)lun);
        return;
    }
    if (!forAdapter) {
        return;  // a LUN going away leaves the adapter running
    }
    CrvDebugTraceAdapter(Adapter, action == StorRemoveDevice ? "CrvStorPnPStateNotification: Device removal indicated...\n" : "CrvStorPnPStateNotification: Surprise removal indicated...\n");
    Adapter->offLine = 0;
    Adapter->powerRemoved = 1;
    Adapter->powerSurpriseRemoved = 1;
    CrvBridgeStopAdapter(Adapter);
    CrvStorFreeResources(Adapter);
    CbkNotifyRemoval(Adapter);
}

// Releases what find-adapter took, skipping what is already released; nothing while
// hibernating, so that memory survives for the dump path. PASSIVE or the start-I/O lock, after
// the port was stopped.
void CrvStorFreeResources(CrvDeviceExtension* Adapter) {
    if (Adapter->powerHibernating) {
        return;
    }
    PortObject* port = Adapter->portObject;
    if (Adapter->mainPool != nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvStorFreeResources: Requesting release of dynamic resources...\n");
        if (port != nullptr) {
            DhiCommonReleaseDynRes(port);
        }
        CrvDebugTraceAdapter(Adapter, "CrvStorFreeResources: Releasing %d byte main driver pool...\n", Adapter->mainPoolSize);
        StorPortFreePool(Adapter, Adapter->mainPool);
        Adapter->mainPool = nullptr;
        if (port != nullptr) {
            DhiCommonClearRingObjects(port);
        }
    }
    for (ULONG i = 0; i < CRV_LUN_CONTEXTS; i++) {
        LunContext* lun = &Adapter->lunContexts[i];
        if (lun->lunMap != nullptr) {
            StorPortFreePool(Adapter, lun->lunMap);
            lun->lunMap = nullptr;
            CrvDebugTraceAdapter(Adapter, "CrvStorFreeResources: Released LunMap for NportId: %d...\n", i);
        }
        if (lun->LunRef != nullptr) {
            StorPortFreePool(Adapter, (PVOID)lun->LunRef);
            lun->LunRef = nullptr;
            CrvDebugTraceAdapter(Adapter, "CrvStorFreeResources: Released LunRef for NportId: %d...\n", i);
        }
    }
    if (Adapter->qosTable != nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvStorFreeResources: Releasing QoSConfigTable...\n");
        StorPortFreePool(Adapter, Adapter->qosTable);
        Adapter->qosTable = nullptr;
    }
    CrvStorReleaseTraceBuffers(Adapter);
    if (Adapter->DPPRegBase != nullptr) {
        CrvSanityUnmapIoSpace(Adapter->DPPRegBase, Adapter->accessRanges[2].length);
        Adapter->DPPRegBase = nullptr;
    }
    if (Adapter->topologyAware && Adapter->uncachedExtension != nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvStorFreeResources: Releasing %d byte uncached extension...\n", Adapter->uncachedSize);
        StorPortFreeContiguousMemorySpecifyCache(Adapter, Adapter->uncachedExtension,
                                                 Adapter->uncachedSize, MmCached);
        Adapter->uncachedExtension = nullptr;
    }
}

void CrvStorCountSrb(CrvDeviceExtension* Adapter, PVOID Srb) {
    ULONG flags = CrvSrbGetFlags(Srb);
    BOOLEAN data = (BOOLEAN)(CrvSrbGetDataTransferLength(Srb) != 0);
    if (data && (flags & SRB_FLAGS_DATA_IN)) {
        CbkCount(&Adapter->readRequests);
    } else if (data && (flags & SRB_FLAGS_DATA_OUT)) {
        CbkCount(&Adapter->writeRequests);
    } else {
        CbkCount(&Adapter->controlRequests);
    }
}

void CrvStorResetFC4Counters(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvStorResetFC4Counters: Reset FC-4 counters to 0\n");
    Adapter->controlRequests = 0;
    Adapter->readRequests = 0;
    Adapter->writeRequests = 0;
}

// PASSIVE. A refused or failed restart is reported as unsuccessful.
SCSI_ADAPTER_CONTROL_STATUS CrvStorAdapterControl(PVOID DeviceExtension,
                                                  SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                  PVOID Parameters) {
    CrvDeviceExtension* adapter = CbkAdapter(DeviceExtension);
    if (ControlType == ScsiQuerySupportedControlTypes) {
        PSCSI_SUPPORTED_CONTROL_TYPE_LIST list = (PSCSI_SUPPORTED_CONTROL_TYPE_LIST)Parameters;
        for (ULONG i = 0; i < list->MaxControlType; i++) {
            list->SupportedTypeList[i] = (BOOLEAN)(i < CBK_SUPPORTED_CONTROL_TYPES);
        }
        return ScsiAdapterControlSuccess;
    }
    CrvDebugTraceAdapter(adapter, "CrvStorAdapterControl: Called with control type: %d...\n", (ULONG)ControlType);
    if (adapter->portObject == nullptr) {
        return ScsiAdapterControlSuccess;
    }
    if (ControlType == ScsiStopAdapter) {
        CrvBridgeShutDownAdapter(adapter);
    } else if (ControlType == ScsiRestartAdapter) {
        if (!CrvBridgeRestartAdapter(adapter, nullptr, 0)) {
            return ScsiAdapterControlUnsuccessful;
        }
    }
    return ScsiAdapterControlSuccess;
}
