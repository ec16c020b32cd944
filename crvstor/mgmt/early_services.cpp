// The few management services the Storport glue, the registry readers and the FC port layer
// need before the management subsystem is built: the virtual-port count and pending flag, the
// authentication hash bucket and the numeric defaults of an authentication entry. Functions over
// records; any IRQL.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/mgmt_services.h"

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

// DH-CHAP first, MD5 then SHA-1, the largest DH group first and the NULL group last.
void initAuthDefaults(CrvAuthEntry* Entry) {
    static const UCHAR hashes[] = {1, 2};
    static const UCHAR groups[] = {5, 4, 3, 2, 1};
    RtlSecureZeroMemory(&Entry->policy, sizeof(Entry->policy));
    RtlSecureZeroMemory(&Entry->localSecret, sizeof(Entry->localSecret));
    RtlSecureZeroMemory(&Entry->remoteSecret, sizeof(Entry->remoteSecret));
    Entry->policy.timeout = CRV_AUTH_DEFAULT_TIMEOUT;
    Entry->policy.mode = CRV_AUTH_DEFAULT_MODE;
    Entry->policy.typePriority[0] = 1;
    RtlCopyMemory(Entry->policy.hashPriority, hashes, sizeof(hashes));
    RtlCopyMemory(Entry->policy.dhGroupPriority, groups, sizeof(groups));
    Entry->policy.reauthInterval = CRV_AUTH_DEFAULT_REAUTH_SECONDS;
}

BOOLEAN CrvVirtualClearPendingFlag(CrvDeviceExtension* Adapter) {
    if (!Adapter->vportTable.registrationPending) {
        return FALSE;
    }
    Adapter->vportTable.registrationPending = 0;
    return TRUE;
}
