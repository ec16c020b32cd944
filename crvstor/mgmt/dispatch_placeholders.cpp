// What the management dispatcher calls of the virtual-port table before that table's
// management work exists. Fails safe: nothing is found.
#include "crvstor/bridge/adapter.h"
#include "crvstor/mgmt/mgmt_services.h"

// The virtual-port table work replaces this; until then no virtual port is found by name.
ULONG CrvVirtualFindVportByWwn(PVOID Payload, CrvVportTable* Table) {
    UNREFERENCED_PARAMETER(Payload);
    UNREFERENCED_PARAMETER(Table);
    return 0;
}
