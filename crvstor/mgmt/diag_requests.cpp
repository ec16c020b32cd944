// Diagnostic requests of management tools that the bridge carries out on the adapter: the
// loopback test and the SCSI pass-through to a SCSI address. Every length and offset of the
// request is checked against the buffer it arrived in before the bridge sees it; the bridge
// builds every descriptor from that buffer. The completions write the outcome into the request
// and complete the SRB exactly once.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/diag_passthru.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/names_queries.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/mgmt_services.h"

// Loopback request: the frame length n, the n bytes to send, then n bytes of receive area.
#define DRQ_LB_LENGTH 0
#define DRQ_LB_FRAME 4
#define DRQ_LB_STALL_MICROSECONDS 500

// Loopback return codes (also the test's end codes).
#define DRQ_LB_BUSY 4
#define DRQ_LB_NOT_READY 2
#define DRQ_LB_SEND_FAILED 6
#define DRQ_LB_NO_LOGIN 9

// SCSI pass-through to a SCSI address: path, target, LUN, CDB length, sense length, direction
// flag, data length, CDB, then the data and the sense area after it.
#define DRQ_SP_PATH 0
#define DRQ_SP_TARGET 4
#define DRQ_SP_LUN 8
#define DRQ_SP_CDB_LENGTH 12
#define DRQ_SP_SENSE_LENGTH 13
#define DRQ_SP_DATA_IN 14
#define DRQ_SP_DATA_LENGTH 16
#define DRQ_SP_CDB 20
#define DRQ_SP_DATA 36

// SCSI pass-through return codes.
#define DRQ_SP_SHORT_BUFFER 21
#define DRQ_SP_NOT_READY 10
#define DRQ_SP_BAD_ADDRESS 33
#define DRQ_SP_BAD_LUN 32
#define DRQ_SP_NOT_ISSUED 4
#define DRQ_SP_LUN_LIMIT 255
#define DRQ_SP_SINGLE_LUN 0x10000000U  // option word bit 28

#define DRQ_DIRECTION_IN 1
#define DRQ_DIRECTION_OUT 2

static BOOLEAN DrqInvalid(PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    return FALSE;
}

static BOOLEAN DrqAnswer(PVOID Srb, ULONG ReturnCode) {
    CrvStorIoctlGetHeader(Srb)->ReturnCode = ReturnCode;
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    return FALSE;
}

// ---- loopback ----

struct DrqLoopbackStart {
    PVOID srb;
    PUCHAR frame;
    ULONG length;
};

// Takes the adapter's loopback slot for the request. Adapter lock held.
static BOOLEAN DrqTakeLoopbackSlotSynch(PVOID LockArgument, PVOID Context) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* start = (DrqLoopbackStart*)Context;
    if (adapter->ioState.heldLoopbackSrb != nullptr) {
        return FALSE;
    }
    CrvDiagTest* test = &adapter->ioState.loopbackTest;
    RtlZeroMemory(test, sizeof(*test));
    test->buffer = start->frame;
    test->length = start->length;
    CRV_LOOPBACK_END* end = CrvStorIoctlLBComplete;
    test->end = (PVOID)end;
    adapter->ioState.heldLoopbackSrb = start->srb;
    adapter->ioState.loopbackTicks = 0;
    return TRUE;
}

// Ends the held test without completing the request (start-I/O answers it). Adapter lock held.
static BOOLEAN DrqEndLoopbackSynch(PVOID LockArgument, PVOID Context) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* srb = (PVOID)Context;
    ULONG code = CrvStorIoctlGetHeader(srb)->ReturnCode;
    if (adapter->ioState.heldLoopbackSrb == srb) {
        CrvBridgeLBCleanup(adapter, CrvBridgeGetSrbContext(srb), (UCHAR)code);
    }
    return TRUE;
}

// Frees the slot of a test whose receive could not be posted. Adapter lock held.
static BOOLEAN DrqFreeLoopbackSlotSynch(PVOID LockArgument, PVOID Context) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    if (adapter->ioState.heldLoopbackSrb == Context) {
        adapter->ioState.heldLoopbackSrb = nullptr;
        adapter->ioState.loopbackTicks = 0;
    }
    return TRUE;
}

static void DrqRunLocked(CrvDeviceExtension* Adapter, PCRV_SYNCH_ROUTINE Routine, PVOID Context) {
    CrvSanityRunSynchronized(Adapter, Routine, Context, Adapter->perMessageLock, CRV_ALL_MESSAGES);
}

// Start-I/O (0x8000012B). One pass: the echo area is posted, the login to the own N_Port ID
// found or registered, and the frame sent; the test ends in CrvStorIoctlLBComplete.
BOOLEAN CrvStorIoctlLoopbackTest(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, DRQ_LB_FRAME);
    if (payload == nullptr) {
        return DrqInvalid(Srb);
    }
    ULONG length = FcReadLe32(payload, DRQ_LB_LENGTH);
    if (CrvStorIoctlGetPayloadRoom(Srb, (ULONG64)DRQ_LB_FRAME + length, 1, length) == nullptr) {
        return DrqInvalid(Srb);
    }
    if (Adapter->ioState.heldLoopbackSrb != nullptr) {
        return DrqAnswer(Srb, DRQ_LB_BUSY);
    }
    if (length == 0) {
        return DrqAnswer(Srb, CRV_LOOPBACK_SUCCESS);
    }
    if (!CrvBridgeIsDiscoveryComplete(Adapter)) {
        return DrqAnswer(Srb, DRQ_LB_NOT_READY);
    }
    CrvBridgeGetSrbContext(Srb)->header.adapter = Adapter;
    DrqLoopbackStart start = {Srb, payload + DRQ_LB_FRAME, length};
    if (!CrvSanityRunSynchronized(Adapter, DrqTakeLoopbackSlotSynch, &start,
                                  Adapter->perMessageLock, CRV_ALL_MESSAGES)) {
        return DrqAnswer(Srb, DRQ_LB_BUSY);
    }
    if (!CrvBridgeQueueLoopbackReceive(Adapter, Srb)) {
        DrqRunLocked(Adapter, DrqFreeLoopbackSlotSynch, Srb);
        return DrqAnswer(Srb, DRQ_LB_BUSY);
    }
    StorPortStallExecution(DRQ_LB_STALL_MICROSECONDS);
    ULONG failure = 0;
    if (!CrvBridgeLBGetRpi(Adapter, Srb)) {
        failure = DRQ_LB_NO_LOGIN;
    } else {
        CrvDebugTraceAdapter(Adapter, "CrvStorIoctlLoopbackTest: Initiating test (1 pass)...\n");
        if (CrvBridgeIssueLoopback(Adapter, Srb)) {
            return TRUE;
        }
        failure = DRQ_LB_SEND_FAILED;
    }
    CrvStorIoctlGetHeader(Srb)->ReturnCode = failure;
    DrqRunLocked(Adapter, DrqEndLoopbackSynch, Srb);
    return DrqAnswer(Srb, failure);
}

// The end of a held loopback test (the bridge's completion path or timer, adapter lock held).
void CrvStorIoctlLBComplete(CrvDeviceExtension* Adapter, PVOID Srb, ULONG ErrorCode) {
    CrvDebugTraceAdapter(Adapter, "CrvStorIoctlLBComplete: Srb x%X ErrCode %d \n",
                         (ULONG)(ULONG_PTR)Srb, ErrorCode);
    CrvBridgeLBCleanup(Adapter, CrvBridgeGetSrbContext(Srb), (UCHAR)ErrorCode);
    CrvStorIoctlGetHeader(Srb)->ReturnCode = ErrorCode;
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    StorPortNotification(RequestComplete, Adapter, Srb);
}

// ---- SCSI pass-through ----

static void CrvStorCompleteScsiCommand(IocbContext* Context, PVOID Srb);

// What a SCSI pass-through request gives the bridge, its lengths already checked.
struct DrqScsiCommand {
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    UCHAR cdbLength;
    UCHAR senseLength;
    BOOLEAN dataIn;
    const UCHAR* cdb;
    PUCHAR data;
    ULONG dataLength;
    const CrvLunMapEntry* lunOverride;  // null: the LUN map's entry
};

// Fills the SrbContext from the command and hands it to the bridge; TRUE when it pends.
static BOOLEAN DrqIssueScsi(CrvDeviceExtension* Adapter, PVOID Srb, const DrqScsiCommand* Command) {
    SrbContextHeader* request = &CrvBridgeGetSrbContext(Srb)->header;
    request->adapter = Adapter;
    request->ownAddress = 1;
    request->ownPath = Command->path;
    request->ownTarget = Command->target;
    request->ownLun = Command->lun;
    request->ownDirection = Command->dataLength == 0
                                ? 0
                                : (UCHAR)(Command->dataIn ? DRQ_DIRECTION_IN : DRQ_DIRECTION_OUT);
    RtlZeroMemory(request->ownCdb, sizeof(request->ownCdb));
    CrvSanityMemCopy(request->ownCdb, Command->cdb,
                     Command->cdbLength < sizeof(request->ownCdb) ? Command->cdbLength
                                                                  : sizeof(request->ownCdb));
    request->ownData = Command->data;
    request->ownDataLength = Command->dataLength;
    request->ownSenseLength = Command->senseLength;
    request->ownSense = Command->senseLength != 0 ? Command->data + Command->dataLength : nullptr;
    request->lunMapOverride = nullptr;
    if (Command->lunOverride != nullptr) {
        CrvSanityMemCopy(request->ownLunMap, Command->lunOverride, sizeof(CrvLunMapEntry));
        request->lunMapOverride = request->ownLunMap;
    }
    SrbSetSrbStatus(Srb, SRB_STATUS_PENDING);
    if (CrvBridgeIssueScsiPassthru(Adapter, Srb, CrvStorCompleteScsiCommand)) {
        return TRUE;
    }
    request->ownAddress = 0;
    request->lunMapOverride = nullptr;
    return DrqAnswer(Srb, DRQ_SP_NOT_ISSUED);
}

// Start-I/O (0x8000011D).
BOOLEAN CrvStorIoctlScsiPassthru(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, DRQ_SP_DATA);
    if (payload == nullptr) {
        return DrqInvalid(Srb);
    }
    ULONG path = FcReadLe32(payload, DRQ_SP_PATH);
    ULONG target = FcReadLe32(payload, DRQ_SP_TARGET);
    ULONG lun = FcReadLe32(payload, DRQ_SP_LUN);
    ULONG dataLength = FcReadLe32(payload, DRQ_SP_DATA_LENGTH);
    UCHAR senseLength = payload[DRQ_SP_SENSE_LENGTH];
    if (CrvStorIoctlGetPayloadRoom(Srb, (ULONG64)DRQ_SP_DATA + dataLength, 1, senseLength) ==
        nullptr) {
        return DrqAnswer(Srb, DRQ_SP_SHORT_BUFFER);
    }
    if (!CrvBridgeIsDiscoveryComplete(Adapter)) {
        return DrqAnswer(Srb, DRQ_SP_NOT_READY);
    }
    // 1,024 addresses, path x 128 + target from 0 to 1,023.
    if (path >= CRV_SCSI_PATHS || target >= CRV_SCSI_TARGETS) {
        return DrqAnswer(Srb, DRQ_SP_BAD_ADDRESS);
    }
    if (lun >= DRQ_SP_LUN_LIMIT || (lun != 0 && (Adapter->optionWord & DRQ_SP_SINGLE_LUN))) {
        return DrqAnswer(Srb, DRQ_SP_BAD_LUN);
    }
    ULONG status = 0;
    if (!CrvBridgeValidateScsiAddress(Adapter, path, target, &status)) {
        return DrqAnswer(Srb, status);
    }
    if (CrvBridgeGetFcNodeByScsiAddress(Adapter, (UCHAR)path, (UCHAR)target, FALSE) == nullptr) {
        return DrqAnswer(Srb, DRQ_SP_BAD_ADDRESS);
    }
    DrqScsiCommand command = {(UCHAR)path,          (UCHAR)target,
                              (UCHAR)lun,           payload[DRQ_SP_CDB_LENGTH],
                              senseLength,          (BOOLEAN)(payload[DRQ_SP_DATA_IN] != 0),
                              payload + DRQ_SP_CDB, payload + DRQ_SP_DATA,
                              dataLength,           nullptr};
    // INQUIRY, READ CAPACITY and REPORT LUNS reach the LUN even where the map has no entry.
    CrvLunMapEntry entry = {(USHORT)lun, CRV_LUN_DEFINED, 0, 0, lun * 256};
    UCHAR op = payload[DRQ_SP_CDB];
    if (command.cdbLength != 0 &&
        (op == SCSIOP_INQUIRY || op == SCSIOP_READ_CAPACITY || op == SCSIOP_REPORT_LUNS)) {
        command.lunOverride = &entry;
    }
    return DrqIssueScsi(Adapter, Srb, &command);
}

// SCSI pass-through to a node named by WWPN, WWNN or N_Port ID: the name, the 8-byte FCP LUN
// (the LUN override), flags, CDB length, sense length,
// data length, the CDB, then the data and the sense area after it.
#define DRQ_FP_NAME 0
#define DRQ_FP_FCP_LUN 8
#define DRQ_FP_FLAGS 16
#define DRQ_FP_CDB_LENGTH 17
#define DRQ_FP_SENSE_LENGTH 18
#define DRQ_FP_DATA_LENGTH 20
#define DRQ_FP_CDB 24
#define DRQ_FP_DATA 40
#define DRQ_FP_BY_WWNN 0x01
#define DRQ_FP_BY_WWPN 0x02
#define DRQ_FP_DATA_IN 0x04
#define DRQ_FP_NO_NODE 33
#define DRQ_FP_OFF_LINE 17

struct DrqNodeLookup {
    const UCHAR* name;
    UCHAR flags;
    BOOLEAN usable;  // exists, is an FCP target and is logged in
    USHORT address;  // path in the low byte, target in the high byte
};

static BOOLEAN DrqLookupNodeSynch(PVOID LockArgument, PVOID Context) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* lookup = (DrqNodeLookup*)Context;
    FcNodeObject* node;
    if (lookup->flags & DRQ_FP_BY_WWPN) {
        node = CrvBridgeGetNodeByWwpn(adapter, lookup->name);
    } else if (lookup->flags & DRQ_FP_BY_WWNN) {
        node = CrvBridgeGetNodeByWwnn(adapter, lookup->name);
    } else {
        node = CrvBridgeGetNodeByDid(adapter, FcReadLe32(lookup->name, 0));
    }
    lookup->usable = (BOOLEAN)(node != nullptr && (node->TypeMask & FC_TYPE_FCP_TARGET) &&
                               CrvBridgeIsNodeLoggedIn(node));
    lookup->address = lookup->usable ? CrvBridgeGetScsiAddress(node) : 0xFFFF;
    return TRUE;
}

// Start-I/O (0x80000134).
BOOLEAN CrvStorIoctlFcpPassthru(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, DRQ_FP_DATA);
    if (payload == nullptr) {
        return DrqInvalid(Srb);
    }
    ULONG dataLength = FcReadLe32(payload, DRQ_FP_DATA_LENGTH);
    UCHAR senseLength = payload[DRQ_FP_SENSE_LENGTH];
    if (CrvStorIoctlGetPayloadRoom(Srb, (ULONG64)DRQ_FP_DATA + dataLength, 1, senseLength) ==
        nullptr) {
        return DrqAnswer(Srb, DRQ_SP_SHORT_BUFFER);
    }
    UCHAR flags = payload[DRQ_FP_FLAGS];
    DrqNodeLookup lookup = {payload + DRQ_FP_NAME, flags, FALSE, 0xFFFF};
    CrvSanityRunSynchronized(Adapter, DrqLookupNodeSynch, &lookup, Adapter->perMessageLock,
                             CRV_ALL_MESSAGES);
    UCHAR path = (UCHAR)(lookup.address & 0xFF);
    UCHAR target = (UCHAR)(lookup.address >> 8);
    if (!lookup.usable || path >= CRV_SCSI_PATHS || target >= CRV_SCSI_TARGETS) {
        return DrqAnswer(Srb, DRQ_FP_NO_NODE);
    }
    if (Adapter->portObject != nullptr && DhiCommonGetDhiLevel(Adapter->portObject) < 4 &&
        Adapter->offLine) {
        return DrqAnswer(Srb, DRQ_FP_OFF_LINE);
    }
    // The 8 bytes are the FCP LUN in wire order: bytes 0-3 are the entry's FcLun1.
    CrvLunMapEntry entry = {0, CRV_LUN_DEFINED, 0, FcReadLe32(payload, DRQ_FP_FCP_LUN + 4),
                            FcReadLe32(payload, DRQ_FP_FCP_LUN)};
    DrqScsiCommand command = {path,
                              target,
                              0,
                              payload[DRQ_FP_CDB_LENGTH],
                              senseLength,
                              (BOOLEAN)((flags & DRQ_FP_DATA_IN) != 0),
                              payload + DRQ_FP_CDB,
                              payload + DRQ_FP_DATA,
                              dataLength,
                              &entry};
    return DrqIssueScsi(Adapter, Srb, &command);
}

// Completion path: the SRB status the SCSI path mapped becomes the return code, the header's
// Length the data bytes moved; the request goes back whole (the sense area follows the data).
static void CrvStorCompleteScsiCommand(IocbContext* Context, PVOID Srb) {
    SrbContextHeader* request = &CrvBridgeGetSrbContext(Srb)->header;
    CrvDeviceExtension* adapter = request->adapter;
    UNREFERENCED_PARAMETER(Context);
    PSRB_IO_CONTROL header = (PSRB_IO_CONTROL)CrvSrbGetDataBuffer(Srb);
    ULONG residual = request->underrunResidual;
    ULONG moved = request->ownDataLength;
    UCHAR status = SrbGetSrbStatus(Srb);
    if (SRB_STATUS(status) != SRB_STATUS_SUCCESS && SRB_STATUS(status) != SRB_STATUS_DATA_OVERRUN) {
        moved = 0;
    } else if (residual < moved) {
        moved -= residual;
    } else if (residual != 0) {
        moved = 0;
    }
    // The SCSI path may have shortened the transfer length by the residual: the reply is the
    // whole request again, header, data and sense.
    CrvSrbSetDataTransferLength(Srb, header->HeaderLength + header->Length);
    header->ReturnCode = status;
    header->Length = moved;
    request->ownAddress = 0;
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    StorPortNotification(RequestComplete, adapter, Srb);
}
