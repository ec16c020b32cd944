// Persistent SCSI bindings and the target mapping table: the records the registry reader
// fills and the address-binding code reads. Records only.
#pragma once

#include "crvstor/bridge/lun_context.h"

// Binding entry flags.
#define CRV_BIND_BY_WWPN 0x8000
#define CRV_BIND_BY_WWNN 0x4000
#define CRV_BIND_SCSI_ID 0x2000  // the entry carries a SCSI address
#define CRV_BIND_VALID 0x1000
#define CRV_BIND_UNMASK 0x0001
#define CRV_BIND_KEY_FLAGS 0x00FF  // the key's "Flag" value, low byte

// Binding table flags (the ScsiMap key's "Flag").
#define CRV_BIND_TABLE_LUN_MASK_OVERRIDE 0x0002
#define CRV_BIND_TABLE_AUTOMAP_DISABLED 0x0004

#define CRV_BIND_MAX_LUN_RECORDS 255

// One persistent binding.
struct CrvBindingEntry {
    USHORT target;
    USHORT path;
    USHORT flags;  // CRV_BIND_*
    USHORT lunCount;
    UCHAR identity[8];       // WWPN or WWNN in wire order, or the DID in the first u32
    CrvLunMapEntry* lunMap;  // lunCount records, FcLun1 held first
};
static_assert(sizeof(CrvBindingEntry) == 24);

struct CrvBindingTable {
    USHORT flags;  // CRV_BIND_TABLE_*
    USHORT count;  // entries filled
    ULONG reserved;
    CrvBindingEntry* entries;  // from the port object's dynamic pool
};

// Target mapping table.
#define CRV_TARGET_MAP_ENTRIES 1536

struct CrvTargetMapHeader {
    UCHAR linkUp;
    UCHAR pointToPoint;
    UCHAR loop;
    UCHAR fabricLoggedIn;
    ULONG linkSpeed;
    UCHAR reserved[16];
    UCHAR fPortName[8];
    UCHAR fabricName[8];
    ULONG ownNPortId;
};
static_assert(sizeof(CrvTargetMapHeader) == 44);

struct CrvTargetMapEntry {
    ULONG path;
    ULONG target;
    ULONG reserved;
    ULONG flags;
    ULONG did;
    UCHAR wwnn[8];
    UCHAR wwpn[8];
};
static_assert(sizeof(CrvTargetMapEntry) == 36);

struct CrvTargetMapTable {
    CrvTargetMapHeader header;
    CrvTargetMapEntry entries[CRV_TARGET_MAP_ENTRIES];
};
