// Receive-buffer queues of the DHI-2/3 rings. Only ports with DHI-3 resources have them, and no
// port gets those resources before the DHI-2/3 bring-up grants them; so re-initialising a
// ring's queues has nothing to do yet.
#include "crvstor/hostif/dhi23/dhi23_port.h"

BOOLEAN Dhi23AbReinitializeHBQObjects(PortObject* Port, RingObject* Ring) {
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Ring);
    return TRUE;
}
