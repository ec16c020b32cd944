// The device and host databases and the loop-ID reservation map: the entry records with their
// documented layouts, and the routines start-up calls to rebuild the map and divide the device
// slots between the physical and the virtual ports. Sizing and placement are find-adapter's.
#pragma once

#include <fcbytes.h>

#define TV_DB_NONE 0xFFFF         // no entry, in every lookup and allocation
#define TV_LOOP_ID_NONE 0x00FF    // no loop ID assigned yet
#define TV_LOOP_ID_FAILED 1024    // the reservation failed
#define TV_LOOP_ID_RESERVED 0x81  // always taken after a rebuild
#define TV_LOOP_ID_WORDS 32       // 1024 bits
#define TV_SCSI_IDS_PER_BUS 128
#define TV_MAX_DEVICE_ENTRIES 1024
#define TV_IO_DESCRIPTORS 32  // asynchronous login descriptors

// Results of the discovery routines.
#define TV_DISC_DONE 0
#define TV_DISC_FAILED 1    // the timer tries again
#define TV_DISC_FATAL 2     // a mailbox command answered 0xF000
#define TV_DISC_NO_SLOTS 3  // out of device slots or loop IDs
#define TV_DISC_NO_PORTS 5  // no ports of the type asked for

// DeviceFlags / HostFlags bits.
#define TV_DF_IN_USE 0x00000001
#define TV_DF_PUBLIC 0x00000002
#define TV_DF_LUN_MASKING 0x00000004   // the device's LunMask applies; survives a host copy
#define TV_DF_SEEN_IN_LIST 0x00000008  // mapddb: seen in the current port list
#define TV_DF_PERSISTENT 0x00000010    // loaded from the registry; survives a host copy
#define TV_DF_NEW_HOST 0x00000020
#define TV_DF_LINK_SPEED_WORK 0x00000080       // link-speed work pending
#define TV_DF_LINK_SPEED_ELSEWHERE 0x00000100  // link speed from the persistent target table
#define TV_DF_QOS_TAGGED 0x00000200
#define TV_DF_FLAT_LUN 0x00004000    // flat space LUN addressing
#define TV_DF_LOGGED_OUT 0x00040000  // logged out by the driver
#define TV_DF_ADISC_QUEUED 0x00080000
#define TV_DF_NEW_DEVICE 0x00400000
#define TV_DF_ADDED_ON_REQUEST 0x00800000
#define TV_DF_PRIORITY 0x01000000  // priority tagging of its commands
#define TV_DF_LOGIN_QUEUED 0x02000000
#define TV_DF_LOGIN_OPTION1 0x04000000
#define TV_DF_LOGIN_OPTION2 0x08000000
#define TV_DF_SEQUENTIAL 0x20000000  // sequential access with FCP retry: never logged out
#define TV_DF_INITIATOR_ONLY 0x40000000
#define TV_DF_NOT_READY 0x80000000  // login outstanding or retried; not reported as gone
#define TV_HF_INITIAL (TV_DF_IN_USE | TV_DF_NEW_HOST)
#define TV_DF_LOGOUT_CLEARED 0x8E800000  // DeviceFlags bits 23, 25-27 and 31 of a logged-out port

#define TV_IOD_INDEX_NONE 0x0FFF  // IoDescSlot's low 12 bits: no descriptor
#define TV_MS_LOOP_ID_NONE 0      // MsLoopId: none reserved

// Host-lookup type filters.
#define TV_HOST_INITIATORS 0  // only entries with TV_DF_INITIATOR_ONLY
#define TV_HOST_TARGETS 1     // only entries without it
#define TV_HOST_ANY 2

// DeviceState values and the QueueSelector bit the request path reads.
#define TV_DS_OFFLINE 0
#define TV_DS_ONLINE 1
#define TV_DS_NOT_READY 2
#define TV_QS_NOT_USABLE 0x80  // the device is not usable for I/O

#define TV_QOS_LUN_ENTRY_BYTES 256  // LUN-level QoS database: one priority byte per LUN

// One remote port presented to Windows as a SCSI target (132 bytes).
struct TvDeviceDataEntry {
    ULONG DeviceFlags;
    USHORT LoopId;
    USHORT BaseLun;
    UCHAR NodeName[8];
    UCHAR PortId[3];  // domain, area, AL_PA
    UCHAR QueueSelector;
    UCHAR VpIndex;
    UCHAR DeviceState;  // 0 offline, 1 online, 2 not ready
    USHORT LoginRetryCnt;
    UCHAR PortName[8];
    UCHAR DeviceInfo;
    UCHAR TargetLinkSpeed;
    USHORT IoDescSlot;  // bits 0-11 descriptor index (0xFFF none), 12-15 retries
    UCHAR LunMask[32];
    UCHAR ReportedLuns[32];  // first dword: OfflineWord
    UCHAR DifLunMap[32];
};
static_assert(FIELD_OFFSET(TvDeviceDataEntry, LoopId) == 4);
static_assert(FIELD_OFFSET(TvDeviceDataEntry, NodeName) == 8);
static_assert(FIELD_OFFSET(TvDeviceDataEntry, PortId) == 16);
static_assert(FIELD_OFFSET(TvDeviceDataEntry, VpIndex) == 20);
static_assert(FIELD_OFFSET(TvDeviceDataEntry, LoginRetryCnt) == 22);
static_assert(FIELD_OFFSET(TvDeviceDataEntry, PortName) == 24);
static_assert(FIELD_OFFSET(TvDeviceDataEntry, IoDescSlot) == 34);
static_assert(FIELD_OFFSET(TvDeviceDataEntry, LunMask) == 36);
static_assert(FIELD_OFFSET(TvDeviceDataEntry, ReportedLuns) == 68);
static_assert(FIELD_OFFSET(TvDeviceDataEntry, DifLunMap) == 100);
static_assert(sizeof(TvDeviceDataEntry) == 132, "device-database entries are 132 bytes");

// One remote port known but not presented (32 bytes).
struct TvHostDataEntry {
    ULONG HostFlags;
    USHORT LoopId;
    UCHAR VpIndex;
    UCHAR LoginRetryCnt;
    UCHAR NodeName[8];
    UCHAR PortName[8];
    UCHAR PortId[3];
    UCHAR HostState;
    UCHAR DeviceInfo;
    UCHAR TargetLinkSpeed;
    USHORT IoDescSlot;
};
static_assert(FIELD_OFFSET(TvHostDataEntry, LoopId) == 4);
static_assert(FIELD_OFFSET(TvHostDataEntry, NodeName) == 8);
static_assert(FIELD_OFFSET(TvHostDataEntry, PortName) == 16);
static_assert(FIELD_OFFSET(TvHostDataEntry, PortId) == 24);
static_assert(FIELD_OFFSET(TvHostDataEntry, HostState) == 27);
static_assert(FIELD_OFFSET(TvHostDataEntry, IoDescSlot) == 30);
static_assert(sizeof(TvHostDataEntry) == 32, "host-database entries are 32 bytes");

// One asynchronous login descriptor (request entries tracked through response processing).
#define TV_IOD_IN_USE 0x0001
struct TvIoDesc {
    USHORT IoDescFlags;  // bit 0 in use, 1-11 own index, 12-15 completion routine
    USHORT IoDescAge;
    USHORT EntryIndex;
    USHORT Reserved0;
    ULONG PortId;
    ULONG Signature;
    USHORT DeferFlags;
    USHORT Reserved1;
    ULONG Reserved2;
    PVOID DeferEntry;
    UCHAR DeferPortId[3];
};
static_assert(FIELD_OFFSET(TvIoDesc, PortId) == 8);
static_assert(FIELD_OFFSET(TvIoDesc, DeferEntry) == 24);

struct TvDeviceExtension;

// Rebuilds the loop-ID map: clears it and, unless ClearOnly, marks the loop ID of every device
// and host entry in use; loop ID 0x81 ends up taken either way. PASSIVE or DISPATCH; callers
// are serialised by start-up, the start-I/O lock, the DPC or the timer.
VOID TvCleanupLoopIdTable(TvDeviceExtension* Adapter, BOOLEAN ClearOnly);
// Divides the device slots: NumPorts ports from FirstPort on, SlotsPerPort each. TRUE unless
// logging out the physical port's devices beyond its new range failed fatally.
BOOLEAN TvChangePPandVPDeviceSlots(TvDeviceExtension* Adapter, USHORT FirstPort, USHORT NumPorts,
                                   USHORT SlotsPerPort);
// Ends a login descriptor: it becomes free and no longer counts as in use.
VOID TvFreeIoDesc(TvDeviceExtension* Adapter, TvIoDesc* Descriptor);

// Loop-ID reservation: the next free ID above LoopIdBase (then, on a fabric, any free ID; then
// once more after a rebuild). TV_DISC_DONE with the ID, or TV_DISC_NO_SLOTS with
// TV_LOOP_ID_FAILED.
ULONG TvReserveLoopId(TvDeviceExtension* Adapter, PUSHORT LoopId);
// Releases a loop ID in the reservation map (IDs of 1024 and above are refused).
VOID TvFreeLoopId(TvDeviceExtension* Adapter, USHORT LoopId);
// Port Port's management-server loop ID, reserved on first use; 0 when none could be.
USHORT TvGetVpMsLoopId(TvDeviceExtension* Adapter, USHORT Port);
// The slot ranges of ports FirstPort .. NumPorts - 1 (SlotsPerPort each; the physical port keeps
// 0 .. SlotsPerPort - 1). Always TRUE.
BOOLEAN TvChangePPandVPDeviceSlotsEx(TvDeviceExtension* Adapter, USHORT FirstPort, USHORT NumPorts,
                                     USHORT SlotsPerPort);
// Drops port Port's devices beyond its range, from the top, logging public ones out. 0, or 1
// after a fatal logout (the firmware dump has been started).
ULONG TvCheckPPSlots(TvDeviceExtension* Adapter, USHORT Port, USHORT SlotsPerPort);

// The end of the populated device area: the physical port's NextDeviceSlot, or the last
// partitioned port's (every entry in use lies below it).
ULONG TvDeviceHighWater(TvDeviceExtension* Adapter);

// Device entries in the range of CurrentVpIndex. Allocation takes NextDeviceSlot (in mapddb
// mode the template's loop ID when it lies in the range) and copies the template's names and
// port ID; TV_DB_NONE when the range is full.
USHORT TvGetAvailDeviceData(TvDeviceExtension* Adapter, const TvDeviceDataEntry* Template);
// Releases entry Index; later entries of the range move down one slot, so indices held across
// the call must be found again. The vacated last slot is cleared.
VOID TvFreeDeviceDataEntry(TvDeviceExtension* Adapter, USHORT Index);
// Host entries 0 .. LastHostSlot: a free one is reused before the table grows.
USHORT TvGetAvailHostData(TvDeviceExtension* Adapter);
VOID TvFreeHostDataEntry(TvDeviceExtension* Adapter, USHORT Index);
// Copies host entry Host into device entry Device (of the current range); Device or TV_DB_NONE.
USHORT TvCopyHostDataEntry(TvDeviceExtension* Adapter, USHORT Device, USHORT Host);
// Copies host entry Host into Device (a new entry when TV_DB_NONE) and frees the host entry.
USHORT TvMoveHostDataEntry(TvDeviceExtension* Adapter, USHORT Device, USHORT Host);

// Lookups: the first matching index, or TV_DB_NONE. Port IDs are domain, area, AL_PA; in
// mapddb mode the domain is ignored (mode 1 compares only the low 4 bits of the area).
USHORT TvFindDeviceByPortId(TvDeviceExtension* Adapter, const UCHAR* PortId);
USHORT TvFindDeviceByPortName(TvDeviceExtension* Adapter, const UCHAR* PortName);
USHORT TvFindHostByPortId(TvDeviceExtension* Adapter, const UCHAR* PortId, ULONG Type);
USHORT TvFindHostByPortName(TvDeviceExtension* Adapter, const UCHAR* PortName, USHORT Skip,
                            ULONG Type);
// Clears the port and node names of every entry carrying PortName.
VOID TvZeroOutWWNInDeviceDatabase(TvDeviceExtension* Adapter, const UCHAR* PortName);
VOID TvZeroOutWWNInHostDatabase(TvDeviceExtension* Adapter, const UCHAR* PortName);
// TRUE when PortId is the adapter's own address or that of one of its active virtual ports.
BOOLEAN TvIsLocalPortId(TvDeviceExtension* Adapter, const UCHAR* PortId);

// Updates the device database from the firmware's port lists: 0 done, 1 come back later, 2
// failed (the start resets the chip). PASSIVE or DISPATCH, polling.
ULONG TvUpdateDeviceDatabase(TvDeviceExtension* Adapter);
// The bus change: BusChange = Buses, then BusChangeDetected for every bus whose bit is set (with
// its time and count), then the virtual ports' buses. Adapter DPC or discovery; DISPATCH.
VOID TvNotifyBusChange(TvDeviceExtension* Adapter, UCHAR Buses);
