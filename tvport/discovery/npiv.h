// Virtual ports (NPIV): the firmware formats of VP work (VP database entry, VP control and VP
// modify entries, the port-ID report, EVFP status), the driver's VP requests, the NPIV
// management request's data part, and the routines of npiv_fw.cpp and vp_responses.cpp.
// The table entry itself (TvVpTableEntry), its states and VpSlotFlags bits are in devext.h.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/mgmt/request.h"

// ---- entry types and firmware values -----------------------------------------------------------
#define TV_VP_ET_CONTROL 0x30
#define TV_VP_ET_MODIFY 0x31
#define TV_VP_SYS_DEFINED 0x80  // system-defined byte of VP control and VP modify entries

#define VP_CONTROL_ENABLE 0
#define VP_CONTROL_DISABLE_FIRST 8  // 8 to 11: the disable variants
#define VP_CONTROL_REMOVE 8         // the removal after a failed port-ID acquisition
#define VP_CONTROL_DISABLE_VP 11    // the management request's disable
#define VP_MODIFY_ENABLE 1

#define TV_VPM_OPTIONS 0x38           // options of the management request's and timer's enables
#define TV_VPM_OPTIONS_WMI 0x30       // or-ed into the WMI methods' options
#define TV_VPM_FLAG_RING 0x2000       // flags bit 13: set in every ring-form VP modify
#define TV_VPM_VSAN_MASK 0x0007       // flags bits 0-2: the VSAN fields given
#define TV_VPM_HOP_COUNT_VF_GIVEN 15  // the timer's hop count when a VF ID is given

#define TV_VP_VFID_MASK 0x0FFF  // VF ID in bits 0-11 of the VF ID word, priority in 12-15
#define TV_VP_PRIORITY_SHIFT 12

#define TV_VP_MAP_BYTES_OLD 16  // VP index map: VPs 1-128 before the 25xx class
#define TV_VP_MAP_BYTES 32      // 25xx class: VPs 1-256

#define TV_VPDB_ACTIVE 0x0001  // VP database entry VpStatus bit 0

// Mailbox commands of VP work.
#define MBOX_CMD_GET_VP_DATABASE_ENTRY 0x004A
#define MBOX_CMD_EXECUTE_COMMAND_IOCB 0x0054
#define TV_MBX_EXECUTE_IOCB_MB1 0x0040
#define TV_MBS_VP_UNKNOWN_INDEX 0x4006  // GET_VP_DATABASE_ENTRY for an index never set up

// Results of TvGetVPDatabaseEntry.
#define TV_VPDB_OK 0
#define TV_VPDB_FIRMWARE_ERROR 1
#define TV_VPDB_HARD_FAILURE 2

// The mailbox form's fixed area: the request entry, then the firmware's answer entry.
#define TV_VP_MBX_AREA_BYTES 128

// ---- firmware formats --------------------------------------------------------------------------

// VP database entry (GET_VP_DATABASE_ENTRY); names with each 4-byte half byte-reversed.
struct TvVpDatabaseEntry {
    USHORT VpStatus;
    UCHAR Options;
    UCHAR HardPrevId;
    UCHAR PortName[8];
    UCHAR NodeName[8];
    UCHAR PortId[3];
    UCHAR Reserved;
};
static_assert(FIELD_OFFSET(TvVpDatabaseEntry, Options) == 2);
static_assert(FIELD_OFFSET(TvVpDatabaseEntry, HardPrevId) == 3);
static_assert(FIELD_OFFSET(TvVpDatabaseEntry, PortName) == 4);
static_assert(FIELD_OFFSET(TvVpDatabaseEntry, NodeName) == 12);
static_assert(FIELD_OFFSET(TvVpDatabaseEntry, PortId) == 20);
static_assert(sizeof(TvVpDatabaseEntry) == 24, "VP database entries are 24 bytes");

// VP control entry (type 0x30); the status entry has the same layout.
struct IOCB_ET_30_VP {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SystemDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT Reserved0;
    USHORT CompletionStatus;
    USHORT Command;
    USHORT VpCount;
    USHORT IndexMap[TV_VP_MAP_BYTES / 2];  // VP n: bit (n - 1) % 16 of word (n - 1) / 16
    USHORT VsanFlags;                      // 25xx class
    USHORT VfIdPriority;
    UCHAR Reserved1[3];
    UCHAR HopCount;
    UCHAR Reserved2[8];
};
static_assert(FIELD_OFFSET(IOCB_ET_30_VP, Handle) == 4);
static_assert(FIELD_OFFSET(IOCB_ET_30_VP, CompletionStatus) == 10);
static_assert(FIELD_OFFSET(IOCB_ET_30_VP, Command) == 12);
static_assert(FIELD_OFFSET(IOCB_ET_30_VP, VpCount) == 14);
static_assert(FIELD_OFFSET(IOCB_ET_30_VP, IndexMap) == 16);
static_assert(FIELD_OFFSET(IOCB_ET_30_VP, VsanFlags) == 48);
static_assert(FIELD_OFFSET(IOCB_ET_30_VP, VfIdPriority) == 50);
static_assert(FIELD_OFFSET(IOCB_ET_30_VP, HopCount) == 55);
static_assert(FIELD_OFFSET(IOCB_ET_30_VP, Reserved2) == 56);
static_assert(sizeof(IOCB_ET_30_VP) == 64, "request entries are 64 bytes");

// VP modify entry (type 0x31); the status entry has the same layout.
struct IOCB_ET_31_VP {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SystemDefined;
    UCHAR EntryStatus;
    ULONG Handle;  // ring form: the slot; mailbox form: 0
    USHORT Flags;
    USHORT CompletionStatus;
    UCHAR Command;
    UCHAR VpCount;
    UCHAR VpIndex;
    UCHAR Reserved0;
    UCHAR Options;
    UCHAR HardAddress;
    USHORT Reserved1;
    UCHAR PortName[8];
    UCHAR NodeName[8];
    UCHAR Reserved2[20];
    USHORT VfIdPriority;
    UCHAR Reserved3[3];
    UCHAR HopCount;
    UCHAR Reserved4[2];
};
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, Handle) == 4);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, Flags) == 8);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, CompletionStatus) == 10);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, Command) == 12);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, VpCount) == 13);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, VpIndex) == 14);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, Options) == 16);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, HardAddress) == 17);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, PortName) == 20);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, NodeName) == 28);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, Reserved2) == 36);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, VfIdPriority) == 56);
static_assert(FIELD_OFFSET(IOCB_ET_31_VP, HopCount) == 61);
static_assert(sizeof(IOCB_ET_31_VP) == 64, "request entries are 64 bytes");

// Unsolicited port-ID report (type 0x32).
#define TV_RIDA_VP_SETUP 8
#define TV_RIDA_VP_ACQUIRED 9
#define TV_RIDA_VP_INDEX 10
#define TV_RIDA_VP_STATUS 11
#define TV_RIDA_AL_PA 12
#define TV_RIDA_AREA 13
#define TV_RIDA_DOMAIN 14
#define TV_RIDA_FORMAT 15
#define TV_RIDA_FLAGS 17
#define TV_RIDA_FLOGI_SIZE 38
#define TV_RIDA_FA_PORT_NAME 40
#define TV_RIDA_FLAG_FA_PORT_NAME 0x40  // the fabric assigned the port name
#define TV_RIDA_FLOGI_SIZE_MASK 0x01FF
#define TV_RIDA_STATUS_FAILED 1

// VP modify status entry: what the firmware says of an enable.
#define TV_VPM_STATUS_OK 0
#define TV_VPM_STATUS_RETRY 9

// FLOGI-accept continuation (type 0x6F): payload bytes from offset 4; the first one's BB credit.
#define TV_FLOGI_PAYLOAD_OFFSET 4
#define TV_FLOGI_PAYLOAD_PER_ENTRY 60
#define TV_FLOGI_BB_CREDIT 8

// EVFP status (type 0x79).
#define TV_EVFP_STATUS 8
#define TV_EVFP_CONTROL_FLAGS 18
#define TV_EVFP_IO_PARAM0 32
#define TV_EVFP_IO_PARAM1 36
#define TV_EVFP_GET_VSAN_PARAMETERS 0x10
#define TV_EVFP_START_INITIATE 0x20
#define TV_EVFP_START_RESPONSE 0x40
#define TV_EVFP_SEND_SYNC_REJECT 0x80
#define TV_EVFP_NOT_ENABLED_PARAM0 0x31  // the I/O parameters of a link without virtual fabrics
#define TV_EVFP_NOT_ENABLED_PARAM1 0x32
#define TV_EVFP_VFID_BITMAP_BYTES 512

// ---- the driver's VP requests (in memory) ------------------------------------------------------

// Mailbox-form VP control: the map's first 16 bytes are sent.
struct TvVpControlRequest {
    USHORT Command;
    USHORT VpCount;  // 0: nothing to send
    USHORT IndexMap[TV_VP_MAP_BYTES / 2];
    USHORT VsanFlags;
    USHORT VfId;
    USHORT Priority;
    UCHAR HopCount;
};

// Mailbox-form VP modify (options 0x38 always).
struct TvVpModifyRequest {
    UCHAR Command;
    UCHAR VpIndex;
    UCHAR PortName[8];
    UCHAR NodeName[8];
    USHORT VsanFlags;
    USHORT VfId;
    USHORT Priority;
    UCHAR HopCount;
};

// Ring-form VP control of one VP.
struct TvVpRingControlRequest {
    USHORT VpIndex;
    USHORT Command;
    USHORT VpCount;
};

// Ring-form VP modify.
struct TvVpRingModifyRequest {
    UCHAR VpIndex;
    UCHAR Spare;
    UCHAR Command;
    UCHAR Options;
    UCHAR PortName[8];
    UCHAR NodeName[8];
    USHORT VsanFlags;
    USHORT VfId;
    USHORT Priority;
    UCHAR HopCount;
};

// ---- the NPIV management request ---------------------------------------------------------------
#define IOCTL_PQM_CC_VP 0xF0006CC0
#define INT_SC_VP_QUERY_PP 1
#define INT_SC_VP_ADD 2
#define INT_SC_VP_MODIFY 3
#define INT_SC_VP_DELETE 4
#define INT_SC_VP_QUERY_VP 5

#define TV_VPIO_DATA_OFFSET TV_MGMT_EXT_PAYLOAD  // the data part in the request buffer
#define TV_VPIO_SUBCODE (TV_MGMT_PAYLOAD + FIELD_OFFSET(EXT_IOCTL, SubCode))
#define TV_VPIO_STATUS TV_MGMT_STATUS
#define TV_VPIO_OPTION_DISABLE 1
#define TV_VPIO_LOOKUP_NAME 1
#define TV_VPIO_LOOKUP_ID 2
#define TV_VPIO_REPLY_ACTIVE 2
#define TV_VPIO_REPLY_INACTIVE 1

// Data part of the NPIV management request: request and reply in the same bytes.
struct TvVpIoctlData {
    UCHAR PortName[8];
    UCHAR NodeName[8];
    USHORT Option;
    USHORT VpId;
    UCHAR LookupMode;
    UCHAR Reserved;
    USHORT VsanFlags;
    USHORT VfId;
    USHORT Priority;
    USHORT HopCount;
    USHORT DeviceCount;
};
static_assert(FIELD_OFFSET(TvVpIoctlData, Option) == 16);
static_assert(FIELD_OFFSET(TvVpIoctlData, VpId) == 18);
static_assert(FIELD_OFFSET(TvVpIoctlData, LookupMode) == 20);
static_assert(FIELD_OFFSET(TvVpIoctlData, VsanFlags) == 22);
static_assert(FIELD_OFFSET(TvVpIoctlData, VfId) == 24);
static_assert(FIELD_OFFSET(TvVpIoctlData, Priority) == 26);
static_assert(FIELD_OFFSET(TvVpIoctlData, HopCount) == 28);
static_assert(FIELD_OFFSET(TvVpIoctlData, DeviceCount) == 30);
static_assert(sizeof(TvVpIoctlData) == 32, "the fixed data part is 32 bytes");

// QUERY_VP device record, after the fixed data part.
struct TvVpQueryDevice {
    UCHAR NodeName[8];
    UCHAR PortName[8];
    UCHAR PortId[3];  // domain, area, AL_PA
    UCHAR DeviceState;
    USHORT Reserved;
    USHORT Target;  // device index less the VP's Beg
};
static_assert(FIELD_OFFSET(TvVpQueryDevice, PortId) == 16);
static_assert(FIELD_OFFSET(TvVpQueryDevice, DeviceState) == 19);
static_assert(FIELD_OFFSET(TvVpQueryDevice, Target) == 22);
static_assert(sizeof(TvVpQueryDevice) == 24);

// QUERY_PP reply: capability byte, MaxVp and VpCount, then one 30-byte record per port.
#define TV_VPPP_CAPS 0
#define TV_VPPP_MAX_VP 2
#define TV_VPPP_VP_COUNT 4
#define TV_VPPP_RECORDS 6
#define TV_VPPP_RECORD_BYTES 30
#define TV_VPPP_CAP_FW_NPIV 0x01
#define TV_VPPP_CAP_BIT1 0x02
#define TV_VPPP_CAP_FABRIC_NPIV 0x04
#define TV_VPPP_CAP_VSAN 0x08
struct TvVpQueryPort {
    UCHAR PortName[8];
    UCHAR NodeName[8];
    USHORT State;
    USHORT Id;
    UCHAR Zero;
    UCHAR Untouched[9];
};
static_assert(FIELD_OFFSET(TvVpQueryPort, State) == 16);
static_assert(FIELD_OFFSET(TvVpQueryPort, Id) == 18);
static_assert(FIELD_OFFSET(TvVpQueryPort, Zero) == 20);
static_assert(sizeof(TvVpQueryPort) == TV_VPPP_RECORD_BYTES);

// ---- routines (npiv_fw.cpp) -------------------------------------------------------------------

// The name check of a create or enable: NAA 1 to 6; NAA 1 with the rest of byte 0 and byte 1 zero.
BOOLEAN TvVpPortNameValid(const UCHAR* PortName);
// The VP control count rule: 0 stays 0 (nothing to send), a count not below VpCount becomes
// VpCount - 1. FALSE for a command other than 0 and 8 to 11.
BOOLEAN TvVpControlCount(TvDeviceExtension* Adapter, USHORT Command, USHORT* Count);
// TRUE and the index when an entry 0 .. MaxVp - 1 has that port name (state not tested).
BOOLEAN TvFindVpByPortName(TvDeviceExtension* Adapter, const UCHAR* PortName, PUCHAR VpIndex);

// Mailbox forms, through EXECUTE_COMMAND_IOCB and the fixed 128-byte area (StartIo context).
// 0 success, 1 failure (TvIssueVPControl: also an invalid command; a count of 0 sends nothing
// and succeeds).
ULONG TvIssueVPControl(TvDeviceExtension* Adapter, const TvVpControlRequest* Request);
ULONG TvIssueVPModify(TvDeviceExtension* Adapter, const TvVpModifyRequest* Request);
// GET_VP_DATABASE_ENTRY for one VP: TV_VPDB_OK, TV_VPDB_FIRMWARE_ERROR, TV_VPDB_HARD_FAILURE.
ULONG TvGetVPDatabaseEntry(TvDeviceExtension* Adapter, USHORT VpIndex);
// Reverses each 4-byte half of the firmware entry's names in place, then prints it and table
// entry `VpIndex`.
VOID TvWmiPrintVPDatabaseEntry(TvDeviceExtension* Adapter, TvVpDatabaseEntry* Entry, ULONG VpIndex);

// Ring builders on queue 0: a marker first when one is owed, then one entry with `Owner` (an SRB
// or a driver-internal signature) in a free slot. TRUE when queued; FALSE leaves ring and slot
// as they were (ring full, no free handle, refused doorbell, an invalid command or a count of 0).
// StartIo lock or the timer's synchronisation held.
BOOLEAN TvWmiVPControlIocb24(TvDeviceExtension* Adapter, PVOID Owner,
                             const TvVpRingControlRequest* Request);
// The same for every VP k (1 .. the request's count) whose bit k is set in `Bitmap`.
BOOLEAN TvWmiVPControlIocb24All(TvDeviceExtension* Adapter, PVOID Owner,
                                const TvVpRingControlRequest* Request, const UCHAR* Bitmap);
// The WMI builder replaces a VF ID of 0 by the physical port's, in the request too.
BOOLEAN TvWmiVPModifyIocb24(TvDeviceExtension* Adapter, PVOID Owner,
                            TvVpRingModifyRequest* Request);
// The timer's enable of one VP (owner AQ_IOCB_SIG_VP_MODIFY).
BOOLEAN TvSendVPModifyIocb24(TvDeviceExtension* Adapter, TvVpRingModifyRequest* Request);
// Entry builders (Handle 0; the senders stamp it).
VOID TvFormatVpModifyRing(TvDeviceExtension* Adapter, TvVpRingModifyRequest* Request, BOOLEAN Wmi,
                          IOCB_ET_31_VP* Entry);

// A failed port-ID acquisition: ring VP control command 8 for the report's VP, owner
// AQ_IOCB_SIG_RVP_RIDF.
VOID TvWMIRemoveVPRepIDAcqFail(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Unused1,
                               ULONG Unused2);
// An MSFC create waiting for the port ID (VpSlotFlags bit 5): traced until the WMI methods land.
VOID TvWmiMSFCCompleteCreateVPRepIDDAcq(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Unused1,
                                        ULONG Unused2);
// Tests and clears VpSlotFlags bit 5 of VP `Index` in one interlocked step: TRUE only for the
// one caller that cleared it, which then finishes the pended create.
BOOLEAN TvTakePendedCreate(TvDeviceExtension* Adapter, ULONG Index);

// ---- routines (npiv.cpp) ----------------------------------------------------------------------

#define TV_STATE_CHANGE_ATTRIBUTES 1  // the attributes of a VP bus's state-change report

// The NPIV management request (IOCTL_PQM_CC_VP): Status (and the reply) in the request buffer.
// StartIo context, StartIo lock held.
VOID TvStartIoctlVP(TvDeviceExtension* Adapter, PVOID Srb);
// Logs out every device of VP `VpIndex` by mailbox, then reports the bus change. 0 done; 1 a
// logout met a hard failure and a firmware dump was started. StartIo context.
ULONG TvLogoutVpDevices(TvDeviceExtension* Adapter, USHORT VpIndex);
// Storport's answer to a VP bus's state-change report: traced.
VOID TvHW_STATE_CHANGE(PVOID HwDeviceExtension, PVOID Context, SHORT AddressType, PVOID Address,
                       ULONG Status);

// Response entries of VP work (vp_responses.cpp), inside the response-queue pass under the
// queue's lock. `Value` is the signature the slot held (0 for types 0x32 and 0x6F).
VOID TvProcVpEntry(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Value);
