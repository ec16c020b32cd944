// Discovery start of a DHI-4 port. Until the FC port layer and the port timer exist, a started
// port stays in asynchronous initialisation: nothing ends it, and the bus scan Storport is asked
// for finds no node behind the port.
#include "crvstor/bridge/discovery.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_queue_records.h"
#include "crvstor/hostif/port_object.h"

namespace {

#define DSC_DELAY_PER_VECTOR 8
#define DSC_FIXED_CQS 3  // the MQ, ELS and receive completion queues beside one per vector
#define DSC_BASE_WQS 2
#define DSC_RQ_PAIRS 1
#define DSC_STATE_ASYNC_INIT 1

}  // namespace

BOOLEAN CrvBridgeStartDHI4Discovery(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    if (port == nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeStartDHI4Discovery: Unable to start discovery: no PortObject...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDHI4Discovery: Engaging Q drive: %d MSIX...\n",
                         Adapter->messageCount);
    ULONG vectors = Adapter->messageCount != 0 ? Adapter->messageCount : 1;
    ULONG delay = Adapter->MaxEQDelay;
    if (Adapter->AutoDelay && DSC_DELAY_PER_VECTOR * vectors < delay) {
        delay = DSC_DELAY_PER_VECTOR * vectors;
    }
    if (!Dhi4AbEngageQDrive(port, (USHORT)vectors, (USHORT)(vectors + DSC_FIXED_CQS), DSC_BASE_WQS,
                            DSC_RQ_PAIRS, (USHORT)delay)) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDHI4Discovery: Failed to engage Q drive...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDHI4Discovery: Q drive engaged...\n");
    // Without the FC port layer and the timer the adapter stays in asynchronous
    // initialisation; the bus scan runs and finds no node.
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeStartDHI4Discovery: FC port layer not built: asynchronous "
                         "initialization without timer...\n");
    Adapter->devState = DSC_STATE_ASYNC_INIT;
    StorPortNotification(BusChangeDetected, Adapter, 0);
    return TRUE;
}

BOOLEAN CrvBridgeStartDiscoveryDPC(CrvDeviceExtension* Adapter, ULONG DiscoveryId) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscoveryDPC: Discovery event: Ident: %d...\n",
                         DiscoveryId);
    PortObject* port = Adapter->portObject;
    if (port == nullptr || DiscoveryId >= DHI_PORT_IDENTS) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeStartDiscoveryDPC: No port or identifier out of range: "
                             "Ident: %d...\n",
                             DiscoveryId);
        return FALSE;
    }
    if (port->discovery[DiscoveryId] != nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeStartDiscoveryDPC: Duplicate discovery event: Ident: %d...\n",
            DiscoveryId);
        return FALSE;
    }
    // C7 (discovery start) builds the rest on C5's FC port layer: FcPortCoreInitialize for the
    // identifier, the base discovery object and its settings. Until then the event is dropped
    // and the adapter's state is left as it is (no DEV_FAILED for a layer that is missing).
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeStartDiscoveryDPC: FC port layer not built: event dropped: "
                         "Ident: %d...\n",
                         DiscoveryId);
    return FALSE;
}
