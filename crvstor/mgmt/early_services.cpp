// The few management services the Storport glue and the registry readers need before the
// management subsystem is built: the virtual-port count, the authentication hash bucket and
// the numeric defaults of an authentication entry. Pure functions over records; any IRQL.
#include "crvstor/bridge/adapter.h"

ULONG CrvVirtualCountVports(CrvDeviceExtension* Adapter) {
    ULONG count = 0;
    for (ULONG id = 1; id < CRV_VPORT_IDS; id++) {
        if ((Adapter->vportTable.inUseMap[id / 32] & (1U << (id % 32))) != 0) {
            count++;
        }
    }
    return count;
}

ULONG CrvAuthHashWwn(const UCHAR* Wwn) {
    return Wwn[7] & 0x0F;
}

void initAuthDefaults(CrvAuthEntry* Entry) {
    RtlZeroMemory(&Entry->policy, sizeof(Entry->policy));
    RtlZeroMemory(&Entry->localSecret, sizeof(Entry->localSecret));
    RtlZeroMemory(&Entry->remoteSecret, sizeof(Entry->remoteSecret));
    Entry->policy.timeout = CRV_AUTH_DEFAULT_TIMEOUT;
    Entry->policy.mode = CRV_AUTH_DEFAULT_MODE;
    Entry->policy.reauthInterval = CRV_AUTH_DEFAULT_REAUTH_SECONDS;
}
