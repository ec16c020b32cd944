// Where an authentication entry's policy and secrets come from besides the registry reader: the
// corrections every source applies to a policy, and the DHI-4 adapter's "auth" configuration
// object loaded into the fabric entry. Writes only the entry it is given.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/mgmt/auth/auth.h"
#include "crvstor/mgmt/auth/config.h"

#define CRV_AUTH_OBJECT_TAG 0x61757468  // "auth"
#define CRV_AUTH_OBJECT_ENTRIES_MAX 16
#define CRV_AUTH_CONFIG_VALID 0x80
#define CRV_AUTH_CONFIG_BIDIRECTIONAL 0x01
#define CRV_AUTH_MINUTES_DEFAULT 300

// One entry of the configuration object (little-endian).
#pragma pack(push, 1)
struct CrvAuthConfigEntry {
    UCHAR localWwpn[8];
    UCHAR remoteWwpn[8];  // all ones for the fabric
    USHORT timeout;
    UCHAR mode;
    UCHAR flags;  // CRV_AUTH_CONFIG_*
    UCHAR typePriority[4];
    UCHAR hashPriority[4];
    UCHAR dhGroupPriority[8];
    ULONG reauthMinutes;
    UCHAR localSecretLength;
    UCHAR localSecretType;
    UCHAR remoteSecretLength;
    UCHAR remoteSecretType;
    UCHAR localSecret[CRV_AUTH_SECRET_MAX];
    UCHAR remoteSecret[CRV_AUTH_SECRET_MAX];
};
#pragma pack(pop)
static_assert(sizeof(CrvAuthConfigEntry) == 300);
static_assert(FIELD_OFFSET(CrvAuthConfigEntry, reauthMinutes) == 36);
static_assert(FIELD_OFFSET(CrvAuthConfigEntry, localSecret) == 44);

USHORT CrvAuthNormalizeTimeout(ULONG Seconds) {
    return (USHORT)((Seconds >= 20 && Seconds <= 999) ? Seconds : CRV_AUTH_DEFAULT_TIMEOUT);
}

UCHAR CrvAuthNormalizeMode(ULONG Mode) {
    return (UCHAR)((Mode >= 1 && Mode <= 3) ? Mode : CRV_AUTH_DEFAULT_MODE);
}

ULONG CrvAuthIntervalSeconds(ULONG Minutes) {
    ULONG minutes =
        (Minutes == 0 || (Minutes >= 10 && Minutes <= 3600)) ? Minutes : CRV_AUTH_MINUTES_DEFAULT;
    return minutes * 60;
}

// A secret of the object: at most 128 bytes kept, the rest of the block zeroed. Marked set only
// when it has bytes: an empty secret would let anyone compute the response.
static void CrvAuthLoadSecret(CrvAuthEntry* Entry, CrvAuthSecret* Secret, const UCHAR* Bytes,
                              ULONG Length, UCHAR Type, USHORT Flag) {
    ULONG length = Length < CRV_AUTH_SECRET_MAX ? Length : CRV_AUTH_SECRET_MAX;
    RtlSecureZeroMemory(Secret, sizeof(*Secret));
    RtlCopyMemory(Secret->data, Bytes, length);
    Secret->length = (USHORT)length;
    Secret->type = Type;
    if (length != 0) {
        Entry->flags |= Flag;
    } else {
        Entry->flags &= (USHORT)~Flag;
    }
}

BOOLEAN CrvAuthLoadConfigObject(CrvAuthEntry* Fabric, const UCHAR* LocalWwpn, const UCHAR* Object) {
    static const UCHAR allOnes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (FcReadLe32(Object, 0) != CRV_AUTH_OBJECT_TAG) {
        return FALSE;
    }
    ULONG header = FcReadLe32(Object, 4);
    ULONG first = (header >> 8) & 0xFF;
    ULONG count = header >> 16;
    if (count > CRV_AUTH_OBJECT_ENTRIES_MAX) {
        count = CRV_AUTH_OBJECT_ENTRIES_MAX;
    }
    for (ULONG i = 0; i < count; i++) {
        const CrvAuthConfigEntry* config =
            (const CrvAuthConfigEntry*)(Object + first + i * sizeof(CrvAuthConfigEntry));
        if ((config->flags & CRV_AUTH_CONFIG_VALID) == 0 ||
            !RtlEqualMemory(config->localWwpn, LocalWwpn, 8) ||
            !RtlEqualMemory(config->remoteWwpn, allOnes, 8)) {
            continue;
        }
        CrvAuthPolicy* policy = &Fabric->policy;
        RtlCopyMemory(Fabric->localWwpn, config->localWwpn, 8);
        RtlCopyMemory(Fabric->remoteWwpn, config->remoteWwpn, 8);
        policy->timeout = CrvAuthNormalizeTimeout(config->timeout);
        policy->mode = CrvAuthNormalizeMode(config->mode);
        policy->flags = (config->flags & CRV_AUTH_CONFIG_BIDIRECTIONAL) != 0
                            ? (UCHAR)(policy->flags | CRV_AUTH_POLICY_BIDIRECTIONAL)
                            : (UCHAR)(policy->flags & ~CRV_AUTH_POLICY_BIDIRECTIONAL);
        RtlCopyMemory(policy->typePriority, config->typePriority, sizeof(policy->typePriority));
        RtlCopyMemory(policy->hashPriority, config->hashPriority, sizeof(policy->hashPriority));
        RtlCopyMemory(policy->dhGroupPriority, config->dhGroupPriority,
                      sizeof(policy->dhGroupPriority));
        policy->reauthInterval = CrvAuthIntervalSeconds(config->reauthMinutes);
        Fabric->flags |= CRV_AUTH_POLICY_CONFIGURED;
        CrvAuthLoadSecret(Fabric, &Fabric->localSecret, config->localSecret,
                          config->localSecretLength, config->localSecretType,
                          CRV_AUTH_LOCAL_SECRET_SET);
        CrvAuthLoadSecret(Fabric, &Fabric->remoteSecret, config->remoteSecret,
                          config->remoteSecretLength, config->remoteSecretType,
                          CRV_AUTH_REMOTE_SECRET_SET);
        return TRUE;
    }
    return FALSE;
}

// DHI-4 bring-up at PASSIVE, after COMMON_READ_OBJECT filled the port's object buffer; or
// re-initialisation under the adapter lock. Without an extension there is nothing to load into.
void CrvAuthReadConfigObject(CrvDeviceExtension* Adapter) {
    CrvAuthExtension* extension = CrvAuthGetExtension(Adapter);
    if (extension == nullptr) {
        return;
    }
    const UCHAR* object = (const UCHAR*)Dhi4AbGetAuthObjectBuffer(Adapter->portObject);
    if (object == nullptr) {
        return;
    }
    UCHAR wwpn[8];
    FcWriteBe32(wwpn, 0, Adapter->WWPN[0]);
    FcWriteBe32(wwpn, 4, Adapter->WWPN[1]);
    CrvAuthLoadConfigObject(&extension->fabricEntry, wwpn, object);
}
