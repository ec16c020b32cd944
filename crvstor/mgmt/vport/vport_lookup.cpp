// Lookups in the virtual-port table that the management layer keeps in the adapter record.
#include "crvstor/bridge/adapter.h"
#include "crvstor/mgmt/mgmt_services.h"

#define VPL_WWN_SIZE 8

// The lowest virtual-port id (1-255) in use whose WWPN equals the 8 bytes at Payload; 0 when
// none. The WWNN is not compared. Any IRQL.
ULONG CrvVirtualFindVportByWwn(PVOID Payload, CrvVportTable* Table) {
    const UCHAR* wwpn = (const UCHAR*)Payload;
    for (ULONG id = 1; id < CRV_VPORT_IDS; id++) {
        if ((Table->inUseMap[id / 32] & (1U << (id % 32))) == 0) {
            continue;
        }
        if (RtlCompareMemory(Table->wwpn[id], wwpn, VPL_WWN_SIZE) == VPL_WWN_SIZE) {
            return id;
        }
    }
    return 0;
}
