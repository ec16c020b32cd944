// Registry-persisted adapter settings: the value layouts a management tool writes (the contract
// with it), the names made from the adapter's port name, and the loaders find-adapter calls
// (host and OS names, the SPI flash address, the processor count, the virtual-port databases,
// target link speeds, the device database with its LUN masks, the replacement port name).
// Every loader runs at PASSIVE during find-adapter (the device database also at Restart).
#pragma once

#include "tvport/core/devext.h"

// Scopes of StorPortRegistryRead: the adapter's own key ('Device0') and the driver's shared
// device-parameters key ('Device').
#define TV_REG_SCOPE_ADAPTER 0
#define TV_REG_SCOPE_GLOBAL 1

#define TV_REG_RECORDS 256            // entries of the device and link-speed databases
#define TV_REG_DATABASE_BYTES 0x2020  // 8,224: a 32-byte header and 256 entries of 32 bytes
#define TV_REG_NAME_TEXT_BYTES 256    // OSName, HostName
#define TV_REG_LUN_MAX_ENTRIES 256    // a LunData value beyond 256 entries is malformed
#define TV_REG_LUN_BYTES_PER_ENTRY 2016

#pragma pack(push, 1)
// One record of either virtual-port database (a value holds n consecutive records).
struct TvRegVpRecord {
    UCHAR PortName[8];
    UCHAR NodeName[8];
    UCHAR Tag[16];
    WCHAR Name[48];   // UTF-16, not necessarily terminated
    UCHAR Signature;  // the hex-named value only, from here to SanPriority
    UCHAR Version;
    USHORT Flags;        // TV_REG_VPF_*
    UCHAR Size;          // printed only
    UCHAR PortPriority;  // the port's QoS value
    USHORT VfId;
    UCHAR SanPriority;
    UCHAR Unused[23];
};
#define TV_REG_VPF_PORT_PRIORITY 0x0001
#define TV_REG_VPF_VFID 0x0002
#define TV_REG_VPF_SAN_PRIORITY 0x0004
static_assert(sizeof(TvRegVpRecord) == 160);
static_assert(FIELD_OFFSET(TvRegVpRecord, Tag) == 16);
static_assert(FIELD_OFFSET(TvRegVpRecord, Name) == 32);
static_assert(FIELD_OFFSET(TvRegVpRecord, Signature) == 128);
static_assert(FIELD_OFFSET(TvRegVpRecord, Flags) == 130);
static_assert(FIELD_OFFSET(TvRegVpRecord, Size) == 132);
static_assert(FIELD_OFFSET(TvRegVpRecord, PortPriority) == 133);
static_assert(FIELD_OFFSET(TvRegVpRecord, VfId) == 134);
static_assert(FIELD_OFFSET(TvRegVpRecord, SanPriority) == 136);

// "TargetLinkSpeedDB": the count, then 256 entries.
struct TvRegLinkSpeedEntry {
    UCHAR PortName[8];
    UCHAR Reserved0[8];
    ULONG Speed;  // link-speed code
    UCHAR Reserved1[12];
};
struct TvRegLinkSpeedDb {
    USHORT Reserved0;
    USHORT Count;
    UCHAR Reserved1[28];
    TvRegLinkSpeedEntry Entries[TV_REG_RECORDS];
};
static_assert(sizeof(TvRegLinkSpeedEntry) == 32);
static_assert(FIELD_OFFSET(TvRegLinkSpeedEntry, Speed) == 16);
static_assert(FIELD_OFFSET(TvRegLinkSpeedDb, Count) == 2);
static_assert(FIELD_OFFSET(TvRegLinkSpeedDb, Entries) == 32);
static_assert(sizeof(TvRegLinkSpeedDb) == TV_REG_DATABASE_BYTES);

// The device database "Data"; the header and the rest of each entry are not read.
struct TvRegDeviceEntry {
    UCHAR Reserved[12];
    UCHAR PortId[3];  // domain, area, AL_PA
    UCHAR Reserved1;
    UCHAR NodeName[8];
    UCHAR PortName[8];
};
struct TvRegDeviceDb {
    UCHAR Header[32];
    TvRegDeviceEntry Entries[TV_REG_RECORDS];
};
static_assert(sizeof(TvRegDeviceEntry) == 32);
static_assert(FIELD_OFFSET(TvRegDeviceEntry, PortId) == 12);
static_assert(FIELD_OFFSET(TvRegDeviceEntry, NodeName) == 16);
static_assert(FIELD_OFFSET(TvRegDeviceEntry, PortName) == 24);
static_assert(sizeof(TvRegDeviceDb) == TV_REG_DATABASE_BYTES);

// One entry of "LunData"; the entry count is the u16 at offset 2 of the value (in entry 0).
struct TvRegLunEntry {
    USHORT Reserved0;
    USHORT Count;
    UCHAR Reserved1[36];
    UCHAR PortName[8];
    UCHAR Reserved2[16];
    UCHAR Lun[TV_REG_LUN_BYTES_PER_ENTRY];  // byte n: LUN n; bit 7 set hides it
};
#define TV_REG_LUN_HIDDEN 0x80
static_assert(FIELD_OFFSET(TvRegLunEntry, Count) == 2);
static_assert(FIELD_OFFSET(TvRegLunEntry, PortName) == 40);
static_assert(FIELD_OFFSET(TvRegLunEntry, Lun) == 64);
static_assert(sizeof(TvRegLunEntry) == 2080);

// "Norvik": the adapter's replacement port name and the boot target.
struct TvRegReplacementName {
    ULONG Version;  // non-zero
    ULONG Size;     // 24
    UCHAR VirtualPortName[8];
    UCHAR BootTargetPortName[8];  // printed only
};
static_assert(sizeof(TvRegReplacementName) == 24);
static_assert(FIELD_OFFSET(TvRegReplacementName, VirtualPortName) == 8);
#pragma pack(pop)

// The target link-speed table in the uncached extension (TV_UR_LINK_SPEED): a 4-byte header
// whose first u16 is the count, then 12-byte entries (port name, speed u32).
#define TV_LINK_SPEED_TABLE_HEADER 4
#define TV_LINK_SPEED_TABLE_ENTRY 12
static_assert(TV_LINK_SPEED_TABLE_HEADER + TV_REG_RECORDS * TV_LINK_SPEED_TABLE_ENTRY <=
              TV_UNC_LINK_SPEED_BYTES);

// Value names from a port name (most significant byte first, lower-case digits): dashed
// "aa-bb-..-hh" (24 bytes with the zero), hex "aabb..hh" (17), prefixed "TVPP-" + hex (22).
VOID TvFormatWwnDashed(const UCHAR* Name, PCHAR Text);
VOID TvFormatWwnHex(const UCHAR* Name, PCHAR Text);
VOID TvFormatWwnTvppName(const UCHAR* Name, PCHAR Text);

// The loaders (find-adapter, PASSIVE). Every value is optional: a missing or malformed value
// leaves the defaults. Every registry buffer is released before a loader returns.
BOOLEAN TvLoadHostNameOSNameFromRegistry(TvDeviceExtension* Adapter);  // TRUE: buffer obtained
VOID TvLoadSpiAddrParamFromRegistry(TvDeviceExtension* Adapter);       // 26xx-class parts
VOID TvLoadNpParamFromRegistry(TvDeviceExtension* Adapter);
// FALSE when no registry buffer could be obtained; TRUE otherwise.
BOOLEAN TvLoadVPDatabaseFromRegistry(TvDeviceExtension* Adapter);
BOOLEAN TvLoadTvVPDatabaseFromRegistry(TvDeviceExtension* Adapter);
VOID TvLoadTargetLinkSpeedFromRegistry(TvDeviceExtension* Adapter);
// TRUE when the database was read. Adds an entry only for a port name the physical port does
// not already hold, so a second call (Restart) adds nothing twice.
BOOLEAN TvLoadDeviceDatabaseFromRegistry(TvDeviceExtension* Adapter);
VOID TvLoadLunBitmaskFromRegistry(TvDeviceExtension* Adapter);
// Applies LUN data of Length bytes to the device entries with the same port names.
VOID TvLoadLunDataHelper(TvDeviceExtension* Adapter, const UCHAR* Data, ULONG Length);
// Sets LunMask bit i (masked) where the entry's byte for LUN (BaseLun + i) has bit 7, clears
// every other bit, and turns LUN masking on for the device and the adapter.
VOID TvBuildInternalLunBitmaskFromData(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device,
                                       const UCHAR* LunData, USHORT BaseLun, USHORT Count);
VOID TvRetrieveRegistryVirtualPN(TvDeviceExtension* Adapter);
// TvGetBaseLunNumber, defined here, is declared with discovery's routines (discovery_api.h).
