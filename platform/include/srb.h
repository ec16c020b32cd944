// SCSI request blocks as the port driver hands them to a miniport: the classic
// SCSI_REQUEST_BLOCK, the extended STORAGE_REQUEST_BLOCK with its address and extended-data
// blocks, the power, PnP and WMI request forms, and the function, status and flag values.
// Layouts are the Windows x64 ones; every fixed size is checked below. No functions here.
#pragma once

#include <miniport.h>

// Pointers are already 8-byte aligned on x64, so these alignments matter for blocks made of
// smaller fields and for byte arrays. They round STOR_ADDR_BTL8 up from 12 bytes to 16 and put the
// Cdb arrays of the extended data blocks on an 8-byte boundary.
#define SRB_ALIGN DECLSPEC_ALIGN(8)
#define POINTER_ALIGN DECLSPEC_ALIGN(8)
#define STOR_ADDRESS_ALIGN DECLSPEC_ALIGN(8)

#ifndef ANYSIZE_ARRAY
// One element stands for a tail of variable length. sizeof therefore counts one element plus
// padding, so the size of a longer block has to be worked out from the offset of the array.
#define ANYSIZE_ARRAY 1
#endif

// ---- SRB functions ---------------------------------------------------------------------------
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
#define SRB_FUNCTION_QUIESCE_DEVICE 0x1A
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20
#define SRB_FUNCTION_SET_LINK_TIMEOUT 0x21
#define SRB_FUNCTION_LINK_TIMEOUT_OCCURRED 0x22
#define SRB_FUNCTION_LINK_TIMEOUT_COMPLETE 0x23
#define SRB_FUNCTION_POWER 0x24
#define SRB_FUNCTION_PNP 0x25
#define SRB_FUNCTION_DUMP_POINTERS 0x26
#define SRB_FUNCTION_FREE_DUMP_POINTERS 0x27
#define SRB_FUNCTION_STORAGE_REQUEST_BLOCK 0x28  // the request is a STORAGE_REQUEST_BLOCK
#define SRB_FUNCTION_CRYPTO_OPERATION 0x29
#define SRB_FUNCTION_GET_DUMP_INFO 0x2A
#define SRB_FUNCTION_FREE_DUMP_INFO 0x2B

// ---- SRB status ------------------------------------------------------------------------------
#define SRB_STATUS_PENDING 0x00
// Success is 1 and pending is 0, so a status byte that was merely cleared reads as a request still
// open. Compare with the named values instead of testing for zero or non-zero.
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_LINK_DOWN 0x25
#define SRB_STATUS_INSUFFICIENT_RESOURCES 0x26
#define SRB_STATUS_THROTTLED_REQUEST 0x27
#define SRB_STATUS_INTERNAL_ERROR 0x30
// Qualifier bits the port driver or miniport may add to the status byte.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips the two qualifier bits so that the result can be compared with the values above, which
// stay below 0x40. For example 0xC4 has both qualifiers set and gives 0x04, SRB_STATUS_ERROR;
// comparing the raw byte with SRB_STATUS_ERROR would miss it.
#define SRB_STATUS(Status) \
    ((UCHAR)((Status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN)))

// ---- SRB flags (SrbFlags) --------------------------------------------------------------------
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero is the absence of both direction bits, so it can't be found with a bitwise AND. Mask
// SrbFlags with SRB_FLAGS_UNSPECIFIED_DIRECTION and compare the result with zero.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both bits together give 0xC0. A test of SRB_FLAGS_DATA_IN alone is also true for this value, so
// code that must tell a plain read from it has to compare both bits.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200
#define SRB_FLAGS_FREE_SENSE_BUFFER 0x00000400
#define SRB_FLAGS_D3_PROCESSING 0x00000800
#define SRB_FLAGS_SEQUENTIAL_REQUIRED 0x00001000
#define SRB_FLAGS_IS_ACTIVE 0x00010000
#define SRB_FLAGS_ALLOCATED_FROM_ZONE 0x00020000
#define SRB_FLAGS_SGLIST_FROM_POOL 0x00040000
#define SRB_FLAGS_BYPASS_LOCKED_QUEUE 0x00080000
#define SRB_FLAGS_NO_KEEP_AWAKE 0x00100000
#define SRB_FLAGS_PORT_DRIVER_ALLOCSENSE 0x00200000
#define SRB_FLAGS_PORT_DRIVER_SENSEHASPORT 0x00400000
#define SRB_FLAGS_DONT_START_NEXT_PACKET 0x00800000
// This and the next value are four-bit masks, bits 24 to 27 and bits 28 to 31, not single flags.
#define SRB_FLAGS_PORT_DRIVER_RESERVED 0x0F000000
#define SRB_FLAGS_CLASS_DRIVER_RESERVED 0xF0000000

// Queue actions (QueueAction, with SRB_FLAGS_QUEUE_ACTION_ENABLE).
#define SRB_SIMPLE_TAG_REQUEST 0x20
// A head-of-queue request goes ahead of those waiting in the device, and an ordered one keeps its
// place among them, while simple ones may be reordered. The three values are the SCSI queue tag
// message codes.
#define SRB_HEAD_OF_QUEUE_TAG_REQUEST 0x21
#define SRB_ORDERED_QUEUE_TAG_REQUEST 0x22

// The three adapter flags share the value 1 but belong to different fields: WMIFlags,
// SrbPowerFlags and SrbPnPFlags. When the bit is set the request is for the adapter itself, so the
// path, target and LUN don't select a unit.
#define SRB_WMI_FLAGS_ADAPTER_REQUEST 0x01
#define SRB_POWER_FLAGS_ADAPTER_REQUEST 0x01
#define SRB_PNP_FLAGS_ADAPTER_REQUEST 0x01

// ---- the classic request block ---------------------------------------------------------------
typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length;  // sizeof(SCSI_REQUEST_BLOCK)
    // Stays at offset 2 in the classic, power, PnP, WMI and extended blocks, so it can be read
    // before the form is known. Its value decides which structure the pointer may be cast to.
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    // One byte, so the sense buffer can be described as 255 bytes long at most.
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;  // seconds
    PVOID DataBuffer;
    // Holds sense data for the reader only when SRB_STATUS_AUTOSENSE_VALID is set in SrbStatus.
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    // Memory that belongs to this one request, a fitting place for state such as a
    // SCSIWMI_REQUEST_CONTEXT that must live until completion. The extended block has no field of
    // this name; its MiniportContext takes that part.
    PVOID SrbExtension;
    // Three readings of the same four bytes at offset 64. Storing one overwrites the others, so
    // only the one that fits the current use of the request is meaningful.
    union {
        ULONG InternalStatus;
        ULONG QueueSortKey;
        ULONG LinkTimeoutValue;
    };
    // The union ends at 68, and these four bytes bring Cdb to offset 72; 72 + 16 gives the full 88
    // bytes.
    ULONG Reserved;  // x64 padding before the CDB
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

#define SCSI_REQUEST_BLOCK_SIZE sizeof(SCSI_REQUEST_BLOCK)

// The size alone would not reveal two fields of equal width changing places, so the offsets are
// checked as well. The block is shared with separately built code, and a shift would make both
// sides read different fields.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88, "SCSI_REQUEST_BLOCK is 88 bytes on x64");
static_assert(FIELD_OFFSET(SCSI_REQUEST_BLOCK, SrbFlags) == 12);
static_assert(FIELD_OFFSET(SCSI_REQUEST_BLOCK, DataTransferLength) == 16);
static_assert(FIELD_OFFSET(SCSI_REQUEST_BLOCK, TimeOutValue) == 20);
static_assert(FIELD_OFFSET(SCSI_REQUEST_BLOCK, DataBuffer) == 24);
static_assert(FIELD_OFFSET(SCSI_REQUEST_BLOCK, SenseInfoBuffer) == 32);
static_assert(FIELD_OFFSET(SCSI_REQUEST_BLOCK, OriginalRequest) == 48);
static_assert(FIELD_OFFSET(SCSI_REQUEST_BLOCK, SrbExtension) == 56);
static_assert(FIELD_OFFSET(SCSI_REQUEST_BLOCK, InternalStatus) == 64);
static_assert(FIELD_OFFSET(SCSI_REQUEST_BLOCK, Cdb) == 72);

// Power, PnP and WMI requests share the classic block's size and leading fields.
typedef enum _STOR_DEVICE_POWER_STATE {
    StorPowerDeviceUnspecified = 0,
    // D0 is 1, not 0, because the unspecified state comes first; D3 is therefore 4. Don't use the
    // digit in the name as the value.
    StorPowerDeviceD0,
    StorPowerDeviceD1,
    StorPowerDeviceD2,
    StorPowerDeviceD3,
    // An upper bound for range checks, equal to 5, not a state a device can be put in.
    StorPowerDeviceMaximum
} STOR_DEVICE_POWER_STATE,
    *PSTOR_DEVICE_POWER_STATE;

// Goes with the device power state and tells why the change happens, so that D3 for sleep can be
// told from D3 for hibernation or shutdown. The values run from 0 to 7 by position, so inserting
// an entry would renumber those after it.
typedef enum _STOR_POWER_ACTION {
    StorPowerActionNone = 0,
    StorPowerActionReserved,
    StorPowerActionSleep,
    StorPowerActionHibernate,
    StorPowerActionShutdown,
    StorPowerActionShutdownReset,
    StorPowerActionShutdownOff,
    StorPowerActionWarmEject
} STOR_POWER_ACTION,
    *PSTOR_POWER_ACTION;

// The values are those of the matching IRP_MN_* PnP minor codes, hence the gaps. Starting a device
// is 0, so a cleared PnPAction field reads as a start request.
typedef enum _STOR_PNP_ACTION {
    StorStartDevice = 0x0,
    StorRemoveDevice = 0x2,
    StorStopDevice = 0x4,
    StorQueryCapabilities = 0x9,
    StorQueryResourceRequirements = 0xB,
    StorFilterResourceRequirements = 0xD,
    StorSurpriseRemoval = 0x17
} STOR_PNP_ACTION,
    *PSTOR_PNP_ACTION;

typedef struct _SCSI_POWER_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_POWER
    UCHAR SrbStatus;
    // Takes offset 4, which is ScsiStatus in the classic block.
    UCHAR SrbPowerFlags;  // SRB_POWER_FLAGS_ADAPTER_REQUEST for the adapter
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    // These four bytes overlay QueueTag, QueueAction, CdbLength and SenseInfoBufferLength of the
    // classic block. Writing any of those through a classic pointer would damage the requested
    // state.
    STOR_DEVICE_POWER_STATE DevicePowerState;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    STOR_POWER_ACTION PowerAction;
    ULONG Reserved;
    // Covers the place of the CDB, so a power request carries none and the block still measures 88
    // bytes.
    UCHAR Reserved5[16];
} SCSI_POWER_REQUEST_BLOCK, *PSCSI_POWER_REQUEST_BLOCK;
static_assert(sizeof(SCSI_POWER_REQUEST_BLOCK) == 88);
static_assert(FIELD_OFFSET(SCSI_POWER_REQUEST_BLOCK, DevicePowerState) == 8);
static_assert(FIELD_OFFSET(SCSI_POWER_REQUEST_BLOCK, SrbExtension) == 56);
static_assert(FIELD_OFFSET(SCSI_POWER_REQUEST_BLOCK, PowerAction) == 64);

typedef struct _SCSI_PNP_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_PNP
    UCHAR SrbStatus;
    UCHAR PnPSubFunction;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    // Fills offsets 8 to 11, as DevicePowerState does in the power block, which keeps SrbFlags and
    // the fields after it at their classic offsets.
    STOR_PNP_ACTION PnPAction;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    // The adapter flag sits here at offset 64, in a ULONG, and not at offset 4 as in the power
    // block. PnPSubFunction has that earlier byte.
    ULONG SrbPnPFlags;  // SRB_PNP_FLAGS_ADAPTER_REQUEST for the adapter
    ULONG Reserved;
    UCHAR Reserved4[16];
} SCSI_PNP_REQUEST_BLOCK, *PSCSI_PNP_REQUEST_BLOCK;
static_assert(sizeof(SCSI_PNP_REQUEST_BLOCK) == 88);
static_assert(FIELD_OFFSET(SCSI_PNP_REQUEST_BLOCK, PnPAction) == 8);
static_assert(FIELD_OFFSET(SCSI_PNP_REQUEST_BLOCK, SrbPnPFlags) == 64);

typedef struct _SCSI_WMI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_WMI
    UCHAR SrbStatus;
    // One of the IRP_MN_* values below, the kind of value ScsiPortWmiDispatchFunction takes as
    // MinorFunction.
    UCHAR WMISubFunction;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR Reserved1;
    UCHAR WMIFlags;  // SRB_WMI_FLAGS_ADAPTER_REQUEST for the adapter
    // Two bytes of filler after offset 9 that bring SrbFlags to offset 12, its place in the
    // classic block.
    UCHAR Reserved2[2];
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    // Shares offset 32 with SenseInfoBuffer of the classic block. Code that handles sense data
    // must check Function first, or it would take this pointer for a sense buffer.
    PVOID DataPath;
    PVOID Reserved3;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG Reserved4;
    ULONG Reserved6;
    UCHAR Reserved5[16];
} SCSI_WMI_REQUEST_BLOCK, *PSCSI_WMI_REQUEST_BLOCK;
static_assert(sizeof(SCSI_WMI_REQUEST_BLOCK) == 88);
static_assert(FIELD_OFFSET(SCSI_WMI_REQUEST_BLOCK, WMIFlags) == 9);
static_assert(FIELD_OFFSET(SCSI_WMI_REQUEST_BLOCK, DataPath) == 32);
static_assert(FIELD_OFFSET(SCSI_WMI_REQUEST_BLOCK, SrbExtension) == 56);

// WMI sub-functions (WMISubFunction, SRBEX_DATA_WMI.WMISubFunction).
#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
// Codes 0x04 to 0x07 form two enable and disable pairs, first for events and then for collection,
// the same two choices that SCSIWMI_ENABLE_DISABLE_CONTROL offers.
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09
#define IRP_MN_REGINFO_EX 0x0B

// ---- addresses -------------------------------------------------------------------------------
#define STOR_ADDRESS_TYPE_UNKNOWN 0x0
#define STOR_ADDRESS_TYPE_BTL8 0x1
#define STOR_ADDRESS_TYPE_MAX 0xFFFF

// Counts Path, Target, Lun and Reserved only. The 8-byte header in front and the padding behind
// are left out, so it is not sizeof(STOR_ADDR_BTL8) - 8, which would be 8.
#define STOR_ADDR_BTL8_ADDRESS_LENGTH 4

// The general form of an address: an 8-byte header, then AddressLength bytes whose meaning depends
// on Type. Check Type before casting to a concrete form such as STOR_ADDR_BTL8.
typedef struct STOR_ADDRESS_ALIGN _STOR_ADDRESS {
    USHORT Type;
    USHORT Port;
    ULONG AddressLength;
    UCHAR AddressData[ANYSIZE_ARRAY];
} STOR_ADDRESS, *PSTOR_ADDRESS;

typedef struct STOR_ADDRESS_ALIGN _STOR_ADDR_BTL8 {
    USHORT Type;  // STOR_ADDRESS_TYPE_BTL8
    USHORT Port;
    ULONG AddressLength;  // STOR_ADDR_BTL8_ADDRESS_LENGTH
    UCHAR Path;
    UCHAR Target;
    UCHAR Lun;
    UCHAR Reserved;
} STOR_ADDR_BTL8, *PSTOR_ADDR_BTL8;
// The fields take 2 + 2 + 4 + 4 = 12 bytes, and the 8-byte alignment rounds that up to 16.
static_assert(sizeof(STOR_ADDR_BTL8) == 16);
static_assert(FIELD_OFFSET(STOR_ADDR_BTL8, Path) == 8);

// ---- the extended request block --------------------------------------------------------------
#define SRB_SIGNATURE 0x53524258  // 'SRBX'
#define STORAGE_REQUEST_BLOCK_VERSION_1 0x10

// The fixed head of a request whose other parts are found by offset. AddressOffset leads to the
// address and SrbExDataOffset to the extended data blocks, which hold what the classic block kept
// inline, such as the CDB and the sense buffer pointer. Both kinds of offset count from the start
// of this structure, so a copy stays consistent only if the whole SrbLength bytes are copied
// together.
typedef struct SRB_ALIGN _STORAGE_REQUEST_BLOCK {
    USHORT Length;   // sizeof(SCSI_REQUEST_BLOCK), as in the classic block
    UCHAR Function;  // SRB_FUNCTION_STORAGE_REQUEST_BLOCK
    UCHAR SrbStatus;
    // The classic block keeps ScsiStatus, PathId, TargetId and Lun in these bytes. Here the
    // address must be taken from the block at AddressOffset.
    UCHAR ReservedUchar[4];
    ULONG Signature;  // SRB_SIGNATURE
    ULONG Version;    // STORAGE_REQUEST_BLOCK_VERSION_1
    ULONG SrbLength;  // the whole block with its address and extended data
    // The operation really asked for, since Function only marks the block as extended. A
    // dispatcher that switches on Function alone would see 0x28 for a read, a reset and a power
    // request alike.
    ULONG SrbFunction;
    // At offset 24 here but at 12 in the classic block, so the flags can't be read before the form
    // of the block is known.
    ULONG SrbFlags;
    ULONG ReservedUlong;
    ULONG RequestTag;
    USHORT RequestPriority;
    USHORT RequestAttribute;
    ULONG TimeOutValue;
    ULONG SystemStatus;
    ULONG ZeroGuard1;
    ULONG AddressOffset;  // STOR_ADDRESS, from the start of the block
    ULONG NumSrbExData;
    ULONG DataTransferLength;
    PVOID POINTER_ALIGN DataBuffer;
    PVOID POINTER_ALIGN ZeroGuard2;
    PVOID POINTER_ALIGN OriginalRequest;
    PVOID POINTER_ALIGN ClassContext;
    PVOID POINTER_ALIGN PortContext;
    // The miniport's own per-request memory, in the role SrbExtension has in the classic block.
    PVOID POINTER_ALIGN MiniportContext;
    struct _STORAGE_REQUEST_BLOCK POINTER_ALIGN* NextSrb;
    ULONG SrbExDataOffset[ANYSIZE_ARRAY];  // NumSrbExData offsets, from the start of the block
} STORAGE_REQUEST_BLOCK, *PSTORAGE_REQUEST_BLOCK;

static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, Signature) == 8);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, SrbFunction) == 20);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, SrbFlags) == 24);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, TimeOutValue) == 40);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, AddressOffset) == 52);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, NumSrbExData) == 56);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, DataTransferLength) == 60);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, DataBuffer) == 64);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, OriginalRequest) == 80);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, MiniportContext) == 104);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, NextSrb) == 112);
static_assert(FIELD_OFFSET(STORAGE_REQUEST_BLOCK, SrbExDataOffset) == 120);
// The single array entry ends at 124 and alignment rounds the size to 128. With three extended
// data blocks the array ends at 120 + 3 * 4 = 132, beyond sizeof, so an address or data block
// placed behind it must start at 136 or later.
static_assert(sizeof(STORAGE_REQUEST_BLOCK) == 128);

#define SRB_TYPE_SCSI_REQUEST_BLOCK 0
#define SRB_TYPE_STORAGE_REQUEST_BLOCK 1
// Not interchangeable with STOR_ADDRESS_TYPE_BTL8, which is 1. Stored in the Type field of an
// address, this 0 would read as STOR_ADDRESS_TYPE_UNKNOWN.
#define STORAGE_ADDRESS_TYPE_BTL8 0

// ---- extended data blocks --------------------------------------------------------------------
typedef enum _SRBEXDATATYPE {
    // Only the first name of a run has an explicit value and the others count on from it: the CDB
    // and NVMe types are 0x40 to 0x43, and WMI, power and PnP are 0x60 to 0x62. A new name in the
    // middle of a run would shift those behind it.
    SrbExDataTypeUnknown = 0,
    SrbExDataTypeBidirectional,
    SrbExDataTypeScsiCdb16 = 0x40,
    SrbExDataTypeScsiCdb32,
    SrbExDataTypeScsiCdbVar,
    SrbExDataTypeNvmeCommand,
    SrbExDataTypeWmi = 0x60,
    SrbExDataTypePower,
    SrbExDataTypePnP,
    SrbExDataTypeIoInfo = 0x80,
    // Marks where a reserved range begins; it is not the type of a block defined here.
    SrbExDataTypeMSReservedStart = 0xF0000000,
    SrbExDataTypeReserved = 0xFFFFFFFF
} SRBEXDATATYPE,
    *PSRBEXDATATYPE;

// Length fields count the bytes after Type and Length.
typedef struct SRB_ALIGN _SRBEX_DATA {
    SRBEXDATATYPE Type;
    ULONG Length;
    UCHAR Data[ANYSIZE_ARRAY];
} SRBEX_DATA, *PSRBEX_DATA;

// 2 * 4 + 8 = 16, which is the 24-byte structure without its 8 bytes of Type and Length.
#define SRBEX_DATA_BIDIRECTIONAL_LENGTH ((2 * sizeof(ULONG)) + sizeof(PVOID))
typedef struct SRB_ALIGN _SRBEX_DATA_BIDIRECTIONAL {
    SRBEXDATATYPE Type;
    ULONG Length;
    ULONG DataInTransferLength;
    ULONG Reserved1;
    // The read half of a two-way transfer, with its length in DataInTransferLength. The write half
    // uses DataBuffer and DataTransferLength of the request block.
    PVOID POINTER_ALIGN DataInBuffer;
} SRBEX_DATA_BIDIRECTIONAL, *PSRBEX_DATA_BIDIRECTIONAL;
static_assert(sizeof(SRBEX_DATA_BIDIRECTIONAL) == 24);

// The 20 single bytes are the four small fields and the 16 CDB bytes; with one ULONG and one
// pointer that makes 20 + 4 + 8 = 32.
#define SRBEX_DATA_SCSI_CDB16_LENGTH ((20 * sizeof(UCHAR)) + sizeof(ULONG) + sizeof(PVOID))
typedef struct SRB_ALIGN _SRBEX_DATA_SCSI_CDB16 {
    SRBEXDATATYPE Type;
    ULONG Length;
    UCHAR ScsiStatus;
    UCHAR SenseInfoBufferLength;
    // The number of CDB bytes in use, which may be less than the 16 the array holds.
    UCHAR CdbLength;
    UCHAR Reserved;
    ULONG Reserved1;
    PVOID POINTER_ALIGN SenseInfoBuffer;
    UCHAR POINTER_ALIGN Cdb[16];
} SRBEX_DATA_SCSI_CDB16, *PSRBEX_DATA_SCSI_CDB16;
static_assert(sizeof(SRBEX_DATA_SCSI_CDB16) == 40);
static_assert(FIELD_OFFSET(SRBEX_DATA_SCSI_CDB16, SenseInfoBuffer) == 16);
static_assert(FIELD_OFFSET(SRBEX_DATA_SCSI_CDB16, Cdb) == 24);
static_assert(SRBEX_DATA_SCSI_CDB16_LENGTH == 32);

// As for the 16-byte form, with 16 more CDB bytes: 36 + 4 + 8 = 48.
#define SRBEX_DATA_SCSI_CDB32_LENGTH ((36 * sizeof(UCHAR)) + sizeof(ULONG) + sizeof(PVOID))
typedef struct SRB_ALIGN _SRBEX_DATA_SCSI_CDB32 {
    SRBEXDATATYPE Type;
    ULONG Length;
    UCHAR ScsiStatus;
    UCHAR SenseInfoBufferLength;
    UCHAR CdbLength;
    UCHAR Reserved;
    ULONG Reserved1;
    PVOID POINTER_ALIGN SenseInfoBuffer;
    UCHAR POINTER_ALIGN Cdb[32];
} SRBEX_DATA_SCSI_CDB32, *PSRBEX_DATA_SCSI_CDB32;
static_assert(sizeof(SRBEX_DATA_SCSI_CDB32) == 56);
static_assert(SRBEX_DATA_SCSI_CDB32_LENGTH == 48);

// The fixed part alone, 4 + 12 + 8 = 24 bytes, with no CDB byte counted. The CDB starts at offset
// 32, which is these 24 bytes plus Type and Length, so Length has to grow by the room the CDB
// takes.
#define SRBEX_DATA_SCSI_CDB_VAR_LENGTH_MIN \
    ((4 * sizeof(UCHAR)) + (3 * sizeof(ULONG)) + sizeof(PVOID))
typedef struct SRB_ALIGN _SRBEX_DATA_SCSI_CDB_VAR {
    SRBEXDATATYPE Type;
    ULONG Length;
    UCHAR ScsiStatus;
    UCHAR SenseInfoBufferLength;
    UCHAR Reserved[2];
    // A ULONG at offset 12, unlike the one-byte CdbLength at offset 10 of the two fixed forms.
    // Reading this block through one of those would find a reserved byte instead of the length.
    ULONG CdbLength;
    ULONG Reserved1[2];
    PVOID POINTER_ALIGN SenseInfoBuffer;
    UCHAR POINTER_ALIGN Cdb[ANYSIZE_ARRAY];
} SRBEX_DATA_SCSI_CDB_VAR, *PSRBEX_DATA_SCSI_CDB_VAR;
static_assert(FIELD_OFFSET(SRBEX_DATA_SCSI_CDB_VAR, CdbLength) == 12);
static_assert(FIELD_OFFSET(SRBEX_DATA_SCSI_CDB_VAR, SenseInfoBuffer) == 24);
static_assert(FIELD_OFFSET(SRBEX_DATA_SCSI_CDB_VAR, Cdb) == 32);

// The sub-function, flags and reserved fields fill the space of two ULONGs, and DataPath adds 8,
// giving 16.
#define SRBEX_DATA_WMI_LENGTH ((2 * sizeof(ULONG)) + sizeof(PVOID))
typedef struct SRB_ALIGN _SRBEX_DATA_WMI {
    SRBEXDATATYPE Type;
    ULONG Length;
    UCHAR WMISubFunction;
    UCHAR WMIFlags;
    UCHAR Reserved[2];
    ULONG Reserved1;
    PVOID POINTER_ALIGN DataPath;
} SRBEX_DATA_WMI, *PSRBEX_DATA_WMI;
static_assert(sizeof(SRBEX_DATA_WMI) == 24);
static_assert(FIELD_OFFSET(SRBEX_DATA_WMI, DataPath) == 16);

// The two ULONGs are SrbPowerFlags and Reserved1; with two 4-byte enums the sum is 16.
#define SRBEX_DATA_POWER_LENGTH \
    ((2 * sizeof(ULONG)) + sizeof(STOR_DEVICE_POWER_STATE) + sizeof(STOR_POWER_ACTION))
typedef struct SRB_ALIGN _SRBEX_DATA_POWER {
    SRBEXDATATYPE Type;
    ULONG Length;
    // A full ULONG, where the classic power block has a single byte for the same flag.
    ULONG SrbPowerFlags;  // SRB_POWER_FLAGS_ADAPTER_REQUEST for the adapter
    STOR_DEVICE_POWER_STATE DevicePowerState;
    STOR_POWER_ACTION PowerAction;
    ULONG Reserved1;
} SRBEX_DATA_POWER, *PSRBEX_DATA_POWER;
static_assert(sizeof(SRBEX_DATA_POWER) == 24);
static_assert(FIELD_OFFSET(SRBEX_DATA_POWER, DevicePowerState) == 12);

// 4 + 4 + 8 = 16: the sub-function with its three filler bytes, the action, then the flags and the
// reserved ULONG.
#define SRBEX_DATA_PNP_LENGTH ((4 * sizeof(UCHAR)) + sizeof(STOR_PNP_ACTION) + (2 * sizeof(ULONG)))
typedef struct SRB_ALIGN _SRBEX_DATA_PNP {
    SRBEXDATATYPE Type;
    ULONG Length;
    UCHAR PnPSubFunction;
    UCHAR Reserved[3];
    STOR_PNP_ACTION PnPAction;
    ULONG SrbPnPFlags;  // SRB_PNP_FLAGS_ADAPTER_REQUEST for the adapter
    ULONG Reserved1;
} SRBEX_DATA_PNP, *PSRBEX_DATA_PNP;
static_assert(sizeof(SRBEX_DATA_PNP) == 24);
static_assert(FIELD_OFFSET(SRBEX_DATA_PNP, SrbPnPFlags) == 16);

// The five ULONGs are Flags, Key, RWLength and the two of Reserved1; the four bytes are
// IsWriteRequest, CachePriority and the two of Reserved. Together they make 24.
#define SRBEX_DATA_IO_INFO_LENGTH ((5 * sizeof(ULONG)) + (4 * sizeof(UCHAR)))
// Separate bits for the Flags field of SRBEX_DATA_IO_INFO, which may be combined: an uncached
// paging request carries 0x01 | 0x02 = 0x03.
#define REQUEST_INFO_NO_CACHE_FLAG 0x00000001
#define REQUEST_INFO_PAGING_IO_FLAG 0x00000002
#define REQUEST_INFO_SEQUENTIAL_IO_FLAG 0x00000004
#define REQUEST_INFO_TEMPORARY_FLAG 0x00000008
#define REQUEST_INFO_WRITE_THROUGH_FLAG 0x00000010
typedef struct SRB_ALIGN _SRBEX_DATA_IO_INFO {
    SRBEXDATATYPE Type;
    ULONG Length;
    ULONG Flags;
    ULONG Key;
    ULONG RWLength;
    BOOLEAN IsWriteRequest;
    UCHAR CachePriority;
    UCHAR Reserved[2];
    ULONG Reserved1[2];
} SRBEX_DATA_IO_INFO, *PSRBEX_DATA_IO_INFO;
static_assert(sizeof(SRBEX_DATA_IO_INFO) == 32);
static_assert(SRBEX_DATA_IO_INFO_LENGTH == 24);
