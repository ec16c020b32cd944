// The semaphore check of a DHI-4 port: an unrecoverable firmware error (POST_STAGE_ARMFW_UE)
// raises error attention. Reads one register and reports upwards; the recovery from the error
// belongs to the port timer and the port-status checks, not here.
#include "crvstor/hostif/dhi4/dhi4_port.h"

#include "crvstor/bridge/trace.h"

#define DHI4_EVENT_PORT_ARMFW_UE 246

// Bring-up at PASSIVE, a bootstrap-mailbox time-out, or the port timer under the adapter lock.
UCHAR Dhi4AbCheckForError(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    if (port->registers.semaphore != nullptr) {
        ULONG semaphore = StorPortReadRegisterUlong(Port->upperContext, port->registers.semaphore);
        if ((semaphore & DHI4_SEMAPHORE_STATE_MASK) == DHI4_SEMAPHORE_STATE_UE) {
            ULONG stage = semaphore & DHI4_SEMAPHORE_STAGE_MASK;
            CrvDebugTraceAdapter(Port->upperContext,
                                 "Dhi4AbCheckForError: Port in POST_STAGE_ARMFW_UE state: %X..\n",
                                 stage);
            if (Port->ops.UpperEventCallback != nullptr) {
                Port->ops.UpperEventCallback(Port, DHI_EVENT_SEVERITY_ERROR,
                                             DHI4_EVENT_PORT_ARMFW_UE, stage << 8);
            }
            Port->errorAttention = 1;
        }
    }
    return Port->errorAttention;
}
