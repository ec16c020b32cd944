// Command entries: the 64-byte request-ring entries tvport writes for SCSI commands (types 0x18,
// 0x68 and their 0x0A continuations; 0x48 and 0x6A with the command IU, the segment list and
// the protection context in host memory), the marker 0x04, and the four builders that prepare
// them in a request's TvSrbExtension. Building touches only the request's own records; putting
// the entries on a ring belongs to start-I/O.
#pragma once

#include "tvport/core/devext.h"

// Entry types.
#define TV_ET_MARKER 0x04
#define TV_ET_CONTINUATION 0x0A
#define TV_ET_COMMAND 0x18      // scheme 10
#define TV_ET_COMMAND_IU 0x48   // scheme 11: command IU and segment list in host memory
#define TV_ET_COMMAND_CRC 0x68  // scheme 10 with T10 protection
#define TV_ET_COMMAND_IU_CRC 0x6A

// Control word of a command entry.
#define TV_CTL_DATA_OUT 0x0001
#define TV_CTL_DATA_IN 0x0002
#define TV_CTL_SEGMENT_LIST 0x0004  // types 0x48/0x6A: offset 52 names a segment list
#define TV_CTL_PRIORITY_SHIFT 6

// Task attributes of the entry and the IU.
#define TV_TASK_SIMPLE 0
#define TV_TASK_HEAD_OF_QUEUE 1
#define TV_TASK_ORDERED 2

// Marker modifiers.
#define TV_MK_DEVICE_LUN 0
#define TV_MK_DEVICE 1
#define TV_MK_ALL 2

#define TV_FCP_LUN_FLAT 0x40          // SAM addressing byte: flat space addressing
#define TV_FCP_FLAT_LUN_LIMIT 0x4000  // a flat LUN has 14 bits
#define TV_PROTECTION_INTERVAL 512
#define TV_PROTECTION_TUPLE 8
#define TV_CRC_OPTIONS 0x0000014A  // the firmware's protection option word, written unchanged
#define TV_TIMEOUT_LIMIT 6553      // a longer firmware time-out is sent as 0 (none)
#define TV_CDB_BYTES 16
#define TV_SCHEME11_RESPONSE_BYTES 240
#define TV_ENTRY_DSD_CONTINUATION 5  // segments per continuation entry
#define TV_ENTRY_DSD_CRC_SLOT 4      // segments in the second slot of a 0x68 command

#pragma pack(push, 1)

// Data segment descriptor.
struct TvDsd {
    ULONG64 Address;
    ULONG Length;
};
static_assert(sizeof(TvDsd) == 12);

// The four header bytes and the handle every entry starts with.
struct TvIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR ResponseQueue;  // request entries: the response queue chosen at submission
    ULONG Handle;
    UCHAR Body[56];
};
static_assert(sizeof(TvIocb) == 64);
static_assert(FIELD_OFFSET(TvIocb, Handle) == 4);

// Command type 0x18; type 0x68 shares offsets 0-51.
struct TvCommandIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR ResponseQueue;
    ULONG Handle;
    USHORT LoopId;
    USHORT Timeout;
    USHORT DsdCount;
    USHORT Reserved14;
    UCHAR FcpLun[8];
    USHORT Control;
    UCHAR TaskAttribute;
    UCHAR Reserved27;
    UCHAR Cdb[TV_CDB_BYTES];  // each four bytes as a little-endian word of their big-endian value
    ULONG ByteCount;
    UCHAR PortId[3];  // AL_PA, area, domain
    UCHAR VpIndex;
    TvDsd Dsd0;
};
static_assert(sizeof(TvCommandIocb) == 64);
static_assert(FIELD_OFFSET(TvCommandIocb, LoopId) == 8);
static_assert(FIELD_OFFSET(TvCommandIocb, Timeout) == 10);
static_assert(FIELD_OFFSET(TvCommandIocb, DsdCount) == 12);
static_assert(FIELD_OFFSET(TvCommandIocb, FcpLun) == 16);
static_assert(FIELD_OFFSET(TvCommandIocb, Control) == 24);
static_assert(FIELD_OFFSET(TvCommandIocb, TaskAttribute) == 26);
static_assert(FIELD_OFFSET(TvCommandIocb, Cdb) == 28);
static_assert(FIELD_OFFSET(TvCommandIocb, ByteCount) == 44);
static_assert(FIELD_OFFSET(TvCommandIocb, PortId) == 48);
static_assert(FIELD_OFFSET(TvCommandIocb, VpIndex) == 51);
static_assert(FIELD_OFFSET(TvCommandIocb, Dsd0) == 52);

// Continuation type 0x0A.
struct TvContinuationIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR Reserved3;
    TvDsd Dsd[TV_ENTRY_DSD_CONTINUATION];
};
static_assert(sizeof(TvContinuationIocb) == 64);
static_assert(FIELD_OFFSET(TvContinuationIocb, Dsd) == 4);

// Command type 0x68: two slots when it carries data.
struct TvCrcCommandIocb {
    UCHAR Head[52];  // as TvCommandIocb up to Dsd0
    ULONG RefTag;
    USHORT AppTag;
    UCHAR RefTagMask[4];
    USHORT Reserved62;
    ULONG Options;
    USHORT Reserved68;
    USHORT ReadFlag;  // 1 reads, 0 writes
    USHORT IntervalSize;
    USHORT Reserved74;
    ULONG DataLength;  // without protection bytes
    TvDsd Dsd[TV_ENTRY_DSD_CRC_SLOT];
};
static_assert(sizeof(TvCrcCommandIocb) == 128);
static_assert(FIELD_OFFSET(TvCrcCommandIocb, RefTag) == 52);
static_assert(FIELD_OFFSET(TvCrcCommandIocb, RefTagMask) == 58);
static_assert(FIELD_OFFSET(TvCrcCommandIocb, Options) == 64);
static_assert(FIELD_OFFSET(TvCrcCommandIocb, ReadFlag) == 70);
static_assert(FIELD_OFFSET(TvCrcCommandIocb, IntervalSize) == 72);
static_assert(FIELD_OFFSET(TvCrcCommandIocb, DataLength) == 76);
static_assert(FIELD_OFFSET(TvCrcCommandIocb, Dsd) == 80);

// Command types 0x48 and 0x6A.
struct TvIuCommandIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR ResponseQueue;
    ULONG Handle;
    USHORT LoopId;
    USHORT Timeout;
    USHORT DsdCount;
    USHORT Reserved14;
    UCHAR FcpLun[8];
    USHORT Control;
    USHORT IuLength;
    ULONG64 IuAddress;
    ULONG64 Reserved36;
    ULONG ByteCount;
    UCHAR PortId[3];
    UCHAR VpIndex;
    union {
        TvDsd Dsd;  // 0x48: the segment list (control bit 2) or the single segment
        struct {
            ULONG64 ContextAddress;  // 0x6A: the protection context
            ULONG ContextLength;
        };
    };
};
static_assert(sizeof(TvIuCommandIocb) == 64);
static_assert(FIELD_OFFSET(TvIuCommandIocb, Control) == 24);
static_assert(FIELD_OFFSET(TvIuCommandIocb, IuLength) == 26);
static_assert(FIELD_OFFSET(TvIuCommandIocb, IuAddress) == 28);
static_assert(FIELD_OFFSET(TvIuCommandIocb, Reserved36) == 36);
static_assert(FIELD_OFFSET(TvIuCommandIocb, ByteCount) == 44);
static_assert(FIELD_OFFSET(TvIuCommandIocb, PortId) == 48);
static_assert(FIELD_OFFSET(TvIuCommandIocb, Dsd) == 52);
static_assert(FIELD_OFFSET(TvIuCommandIocb, ContextLength) == 60);

// CTX_CRC_2: the protection context of a 0x6A command.
struct TvCrcContext {
    ULONG Handle;
    ULONG RefTag;
    USHORT AppTag;
    UCHAR RefTagMask[4];
    ULONG Reserved14;
    USHORT ReadFlag;
    ULONG IntervalSize;
    ULONG DataLength;
    UCHAR Reserved28[12];
    ULONG64 ListAddress;  // the segment list, or the single segment
    ULONG ListLength;
    UCHAR Reserved52[12];
};
static_assert(sizeof(TvCrcContext) == 64);
static_assert(FIELD_OFFSET(TvCrcContext, RefTag) == 4);
static_assert(FIELD_OFFSET(TvCrcContext, RefTagMask) == 10);
static_assert(FIELD_OFFSET(TvCrcContext, ReadFlag) == 18);
static_assert(FIELD_OFFSET(TvCrcContext, IntervalSize) == 20);
static_assert(FIELD_OFFSET(TvCrcContext, DataLength) == 24);
static_assert(FIELD_OFFSET(TvCrcContext, ListAddress) == 40);
static_assert(FIELD_OFFSET(TvCrcContext, ListLength) == 48);

// FCP_CMND IU, big-endian.
#define TV_IU_WRITE_DATA 0x01
#define TV_IU_READ_DATA 0x02
#define TV_IU_BYTES 32
#define TV_IU_BYTES_BIDIRECTIONAL 36
struct TvFcpCmndIu {
    UCHAR Lun[8];
    UCHAR Crn;
    UCHAR TaskAttribute;
    UCHAR TaskManagement;
    UCHAR Direction;  // bit 1 read data, bit 0 write data
    UCHAR Cdb[TV_CDB_BYTES];
    UCHAR DataLength[4];
    UCHAR ReadDataLength[4];  // bidirectional only
};
static_assert(sizeof(TvFcpCmndIu) == TV_IU_BYTES_BIDIRECTIONAL);
static_assert(FIELD_OFFSET(TvFcpCmndIu, TaskAttribute) == 9);
static_assert(FIELD_OFFSET(TvFcpCmndIu, Direction) == 11);
static_assert(FIELD_OFFSET(TvFcpCmndIu, Cdb) == 12);
static_assert(FIELD_OFFSET(TvFcpCmndIu, DataLength) == 28);

// Marker type 0x04.
struct TvMarkerIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR ResponseQueue;
    ULONG Handle;
    USHORT LoopId;
    UCHAR Modifier;
    UCHAR Reserved11[5];
    UCHAR FcpLun[8];
    UCHAR Unused[40];
};
static_assert(sizeof(TvMarkerIocb) == 64);
static_assert(FIELD_OFFSET(TvMarkerIocb, LoopId) == 8);
static_assert(FIELD_OFFSET(TvMarkerIocb, Modifier) == 10);
static_assert(FIELD_OFFSET(TvMarkerIocb, FcpLun) == 16);

#pragma pack(pop)

// The request's address, data and attributes from either SRB kind. Any IRQL.
VOID TvSrbAddress(PVOID Srb, PUCHAR Path, PUCHAR Target, PUCHAR Lun);
// The device-database index of the request's path and target (path × 128 + target). Any IRQL.
ULONG TvSrbDeviceIndex(PVOID Srb);
// The device entry at database index Index, or NULL beyond the database. Any IRQL.
TvDeviceDataEntry* TvDeviceAtIndex(TvDeviceExtension* Adapter, ULONG Index);
// The device entry of bus Path, target Target, or NULL. Any IRQL.
TvDeviceDataEntry* TvDeviceAt(TvDeviceExtension* Adapter, UCHAR Path, UCHAR Target);
// The device entry of the request's path and target, or NULL. Any IRQL.
TvDeviceDataEntry* TvSrbDevice(TvDeviceExtension* Adapter, PVOID Srb);
// The command entry's direction of a request's flags: data-in when the read bit is set (also
// with both), data-out when only the write bit is, else 0.
USHORT TvSrbDirection(ULONG SrbFlags);

// LUN bitmaps of a device entry (LunMask, DifLunMap): bit Lun % 8 of byte Lun / 8.
FORCEINLINE BOOLEAN TvLunBit(const UCHAR* Map, UCHAR Lun) {
    return (Map[Lun / 8] & (1 << (Lun % 8))) != 0;
}
FORCEINLINE VOID TvSetLunBit(PUCHAR Map, UCHAR Lun, BOOLEAN On) {
    if (On) {
        Map[Lun / 8] |= (UCHAR)(1 << (Lun % 8));
    } else {
        Map[Lun / 8] &= (UCHAR) ~(1 << (Lun % 8));
    }
}
PUCHAR TvSrbCdb(PVOID Srb);
// The queue action (SRB_*_TAG_REQUEST) when the request enables queue actions, else 0.
UCHAR TvSrbQueueAction(PVOID Srb);

// Firmware time-out of a command whose request allows T seconds and has waited W on the retry
// queue: with `ulpto` and T > 5, T - W - 3 when T > W + 3; otherwise T - W - 5 when T > 25 and
// T > W + 5; else Unchanged (T when the entry is built, the entry's own time-out when a waiting
// request goes out again). Above 6,553 it is 0 (no firmware time-out). Any IRQL.
USHORT TvCommandTimeout(TvDeviceExtension* Adapter, USHORT T, USHORT W, USHORT Unchanged);

// The 8-byte FCP LUN field of a command or marker entry for LUN number `Lun` of `Device`: the SAM
// LUN as two little-endian words. FALSE when the number has no form for the device (256 and
// above without flat addressing). Any IRQL.
BOOLEAN TvFcpLun(TvDeviceDataEntry* Device, ULONG Lun, PUCHAR Field);

// The 16 CDB bytes as a command entry carries them: each four as a little-endian word.
VOID TvReverseCdbWords(const UCHAR* Cdb, PUCHAR Field);

// Bytes of a request's extension from `Entries` on, as Storport registered the extension for
// the adapter's command scheme. Any IRQL.
ULONG TvEntryRoom(TvDeviceExtension* Adapter);

// Entries of a command carrying n segments: scheme 10 and its protected form.
ULONG TvEntriesForSegments(ULONG Segments);
ULONG TvCrcEntriesForSegments(ULONG Segments);

// Builders of the command entries in the request's extension, with `EntryCount` and `RingSlot`
// set to the entries the command occupies. TRUE when built. FALSE when the request cannot be
// sent; its SRB status is then set (INVALID_REQUEST: the entries do not fit the extension or the
// ring; SELECTION_TIMEOUT: a LUN the device cannot be addressed with; ERROR: a data request with
// no scatter-gather list, or a scheme-11 command whose memory rules fail and that does not fit
// scheme 10 either). The plain builders divert to their protected twins for READ and WRITE to a
// LUN that uses T10 DIF. Build-I/O and start-I/O context; no lock (the records are the
// request's own).
BOOLEAN TvPrepareIocbBs10(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvPrepareIocbBs10CRC(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvPrepareIocbBs11(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvPrepareIocbBs11CRC(TvDeviceExtension* Adapter, PVOID Srb);
// The same with the request's scatter-gather list given (NULL: none): scheme 10 or 11, the
// protected form when asked or when the LUN and command call for it. The builders above pass
// Storport's list for the request.
BOOLEAN TvPrepareIocbWithList(TvDeviceExtension* Adapter, PVOID Srb, PSTOR_SCATTER_GATHER_LIST Sgl,
                              UCHAR Scheme, BOOLEAN Protected);
