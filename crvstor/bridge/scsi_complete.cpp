// The completion of an FCP command: the response command code and IOSTAT to an SRB status, the
// FCP_RSP (residuals, response code, SCSI status, sense) and local rejects, the target
// throttle on TASK SET FULL and BUSY, the retry-delay hold, the outstanding counters, the
// latency histogram and the LUN queue depth after an INQUIRY. Completion processing of the
// adapter (any message, concurrently); the counters change only with locked operations and
// the retry-delay list only under its own lock.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/port_events.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/mgmt_services.h"

namespace {

// Sense that protection handling reads.
#define SCP_ASCQ_VOLUME_SET_MODIFIED 0x0A  // with SCSI_ADSENSE_OPERATING_CONDITIONS_CHANGED
// The three sense code pairs above and below this line that name a volume set or reported LUNs all
// lead to the same rescan request in ScpSenseStep; this one differs from its neighbour only in the
// trace text.
#define SCP_ASCQ_VOLUME_SET_DELETED 0x0B
#define SCP_ASC_DIF 0x4B
#define SCP_ASCQ_DIF 0x82
#define SCP_REPROBE_PAUSE_SECONDS 60

#define SCP_READ_CAPACITY_16_ACTION 0x10
// Seconds. The test is strictly greater, so a request with a time-out of 10 is completed at once
// and one with 11 may be held.
#define SCP_RETRY_DELAY_MIN_TIMEOUT 10
// Units of the adapter's tickCount. A request queued at tick 100 gets due tick 102 and is released
// by the first flush that sees tickCount at 102 or more.
#define SCP_RETRY_DELAY_TICKS 2
// Counters per target row. The first 19 buckets each have an upper limit in bucketLimits; the last
// one takes whatever exceeds them all, so it has no limit to compare with.
#define SCP_LATENCY_BUCKETS 20

// Response IOCB.

// Error report identifiers.
#define SCP_REPORT_UNEXECUTED 0xA5
#define SCP_REPORT_IOSTAT 0xA6
#define SCP_REPORT_UNDERRUN 0xA7
#define SCP_REPORT_OVERRUN 0xA8
#define SCP_REPORT_RESPONSE_CODE 0xA9
#define SCP_REPORT_SENSE 0xAA
#define SCP_REPORT_SCSI_STATUS 0xAB
#define SCP_REPORT_READ_CHECK 0xAC
#define SCP_REPORT_LOCAL_REJECT 0xAD
#define SCP_REPORT_WRITE_CHECK 0xB1

// Local reject reasons the host interface does not name.
#define SCP_REASON_INVALID_RPI 0x04
#define SCP_REASON_LINK_DOWN 0x1A

// Event codes.
#define SCP_EVENT_UNDERRUN 716
#define SCP_EVENT_SCSI_ERROR 730
#define SCP_EVENT_READ_CHECK 734
#define SCP_EVENT_SENSE 737
#define SCP_EVENT_TASK_MANAGEMENT 749

// The IOSTAT sits in the upper four bits of ownerStatus: a byte of 0x35 gives status 3, and the
// lower four bits are dropped.
UCHAR ScpStatus(DhiIocb* Response) {
    return (UCHAR)(Response->ownerStatus >> 4);
}

// Writes the whole status byte, so flag bits set earlier, such as SRB_STATUS_AUTOSENSE_VALID, are
// lost unless the caller passes them again.
void ScpSetStatus(PVOID Srb, UCHAR Status) {
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = Status;
}

// Returns the raw byte with its flag bits. Compare it directly only where no flag can be set yet;
// otherwise mask it with SRB_STATUS first, as the READ CAPACITY (16) test in
// CrvBridgeCompleteScsiCommand does.
UCHAR ScpGetStatus(PVOID Srb) {
    return ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus;
}

// Used for traces and event records, where 0 stands for a context without a node.
ULONG ScpDid(IocbContext* Context) {
    auto* node = (FcNodeObject*)Context->node;
    return node != nullptr ? node->did : 0;
}

// The CDB of the request (the own one when it carries its own address) and its first byte.
PUCHAR ScpCdb(SrbContext* Request, PVOID Srb, PUCHAR Op) {
    // Op becomes 0xFF when there is no CDB or its length is 0, so comparisons with a real
    // operation code simply fail. Callers that read further CDB bytes must still test the returned
    // pointer, which is null for a zero length.
    PUCHAR cdb = nullptr;
    UCHAR length = 0;
    if (Request->header.ownAddress) {
        cdb = Request->header.ownCdb;
        length = CRV_FCP_CDB_SIZE;
    } else {
        cdb = CrvSrbGetCdb(Srb, &length);
    }
    *Op = cdb != nullptr && length != 0 ? cdb[0] : 0xFF;
    return length != 0 ? cdb : nullptr;
}

// The retry-delay list's lock: taken at any IRQL by completion, the timer and off-line paths.
void ScpLockRetryList(CrvDeviceExtension* Adapter) {
    // Spins until the previous value was 0. The lock is not recursive: a holder that called
    // anything which takes it again would spin forever, so completion work is done only after the
    // unlock.
    while (InterlockedCompareExchange(&Adapter->retryDelayLock, 1, 0) != 0) {
    }
    // A null Flink marks a list head that was not set up yet. Doing this under the lock keeps two
    // first users from both initialising the head, which would drop an entry queued in between,
    // and lets every holder walk the list without a null test.
    if (Adapter->retryDelayList.Flink == nullptr) {
        InitializeListHead(&Adapter->retryDelayList);
    }
}

void ScpUnlockRetryList(CrvDeviceExtension* Adapter) {
    // The interlocked exchange is also a full memory barrier, so the list changes are visible to
    // other processors before the lock reads as free.
    InterlockedExchange(&Adapter->retryDelayLock, 0);
}

// Only marks the request; CrvBridgeCompleteScsiCommand does the actual queuing. The size of Delay
// does not matter beyond being non-zero: the hold lasts SCP_RETRY_DELAY_TICKS whatever the target
// asked for. Requests with a short time-out are left unmarked, since the hold uses up part of that
// time.
void ScpSetRetryDelay(SrbContext* Request, PVOID Srb, ULONG Delay) {
    if (Delay != 0 && CrvSrbGetTimeOutValue(Srb) > SCP_RETRY_DELAY_MIN_TIMEOUT) {
        Request->header.retryDelayRequest = 1;
    }
}

ULONG ScpQueueDepth(CrvDeviceExtension* Adapter) {
    ULONG depth = Adapter->QueueDepth;
    // With QueueTarget 1 a LUN gets a quarter of the configured depth: 32 gives 8, while 3 divides
    // down to 0 and is raised to 1, so this branch never yields a depth of 0.
    if (Adapter->QueueTarget == 1) {
        depth /= 4;
        if (depth == 0) {
            depth = 1;
        }
    }
    return depth;
}

}  // namespace

ULONG CrvBridgeLunQueueDepth(CrvDeviceExtension* Adapter) {
    return ScpQueueDepth(Adapter);
}

// Sorts a finished command by the code in its response. A response code leads to
// CrvBridgeProcessFCPCompletion, which completes the SRB itself; a code still equal to a command's
// own means it was not executed, and the reject reason alone picks the SRB status. A context
// without an SRB skips all this and goes straight to CrvBridgeCompleteScsiCommand as task
// management.
void CrvBridgeFCPCompletionHandler(IocbContext* Context, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)Argument;
    // Without a separate response entry the command's own IOCB is read as the response. If both
    // are null, command stays 0 and an SRB falls into the default case, which does not touch
    // response.
    DhiIocb* response = Context->response != nullptr ? Context->response : Context->iocb;
    UCHAR command = response != nullptr ? response->ulpCommand : 0;
    PVOID srb = Context->srb;
    if (srb != nullptr) {
        switch (command) {
            case 0x99:
            case 0x9B:
            case 0x9D:
            case 0xF9:
            case 0xFB:
                CrvBridgeProcessFCPCompletion(Context, Context->port, adapter);
                // Must return here rather than break: the call has already completed the SRB, and
                // falling through to the end of the function would complete it a second time.
                return;
            // The first three are CRV_FCP_CMD_WRITE, CRV_FCP_CMD_READ and CRV_FCP_CMD_NO_DATA.
            // Their executed forms above are one higher, for example 0x98 against 0x99.
            case 0x98:
            case 0x9A:
            case 0x9C:
            case 0xF8:
            case 0xFA: {
                UCHAR reason = response->parameterBytes[0];
                CrvBridgeReportError(adapter, 1, SCP_REPORT_UNEXECUTED, (ULONG)reason << 8);
                // The default for every reason not singled out below; the adapter's configured
                // abort status is used rather than a fixed one.
                UCHAR status = adapter->abortSrbStatus;
                if (reason == SCP_REASON_INVALID_RPI || reason == SCP_REASON_LINK_DOWN) {
                    CrvDebugTraceAdapter(
                        adapter, "CrvBridgeFCPCompletionHandler: Local error: %X: DID: %X...\n",
                        (ULONG)reason, ScpDid(Context));
                    CrvDebugTraceAdapter(
                        adapter,
                        "CrvBridgeFCPCompletionHandler: Local error: word 4: %X: word 7: %X...\n",
                        response->parameter, ((PULONG)response)[7]);
                    if (reason == SCP_REASON_INVALID_RPI) {
                        CrvDebugTraceAdapter(
                            adapter,
                            "CrvBridgeFCPCompletionHandler: Invalid RPI: %X: discoveryId: %d...\n",
                            (ULONG)response->ulpContext,
                            (ULONG)CrvBridgeGetSrbContext(srb)->header.discoveryId);
                    } else {
                        CrvDebugTraceAdapter(adapter,
                                             "CrvBridgeFCPCompletionHandler: Link down...\n");
                    }
                    // An invalid RPI and a lost link both mean the target cannot be reached now,
                    // so they share the configured status for an unavailable device.
                    status = adapter->unavailSrbStatus;
                } else if (reason == DHI_REASON_NO_RESOURCES) {
                    LONG outstanding = adapter->outstanding;
                    if (adapter->DbgMode != 0) {
                        CrvDebugTraceAdapter(
                            adapter,
                            "CrvBridgeFCPCompletionHandler: No resource error: Execute auto-throttle: current depth: %d...\n",
                            (ULONG)outstanding);
                    }
                    // Storport is asked to hold new requests until an eighth of the outstanding
                    // ones have completed: 100 outstanding gives 12, and 5 gives 0, which is
                    // raised to 1. The count is read before CrvBridgeUncount runs for this
                    // command.
                    ULONG n = (ULONG)outstanding / 8;
                    StorPortBusy(adapter, n != 0 ? n : 1);
                    status = SRB_STATUS_BUSY;
                } else if (reason == DHI_REASON_ABORT_REQUESTED) {
                    // An abort during an error attention is not an ordinary abort: the adapter
                    // itself has failed, and the SRB says so with SRB_STATUS_NO_HBA. Otherwise the
                    // abort status chosen above stays.
                    if (DhiCommonIsErrorAttention(Context->port)) {
                        status = SRB_STATUS_NO_HBA;
                        CrvDebugTraceAdapter(
                            adapter,
                            "CrvBridgeFcpCompletionHandler: port is in fatal error state: DID: %X: SrbStatus: %X ...\n",
                            ScpDid(Context), (ULONG)status);
                    } else {
                        CrvDebugTraceAdapter(
                            adapter,
                            "CrvBridgeFcpCompletionHandler: Abort requested: DID: %X: SrbStatus: %X...\n",
                            ScpDid(Context), (ULONG)status);
                    }
                }
                ScpSetStatus(srb, status);
                break;
            }
            default:
                CrvDebugTraceAdapter(
                    adapter, "CrvBridgeFCPCompletionHandler: Unsupported command type: %X...\n",
                    (ULONG)command);
                ScpSetStatus(srb, SRB_STATUS_ABORTED);
                break;
        }
    }
    // Reached for unexecuted and unknown commands with their status already set, and for contexts
    // without an SRB.
    CrvBridgeCompleteScsiCommand(Context, Context->port);
}

// Management events of a completion: class 2 holds the SCSI events, class 4 the board events.
#define SCP_MGMT_NODE_DOWN 3  // the management event of a node that became unavailable
#define SCP_WMI_CLASS_SCSI 2
#define SCP_WMI_CLASS_BOARD 4
#define SCP_SCSI_EVENT_FABRIC 1
#define SCP_SCSI_EVENT_REMOTE_PORT 2
#define SCP_SCSI_EVENT_READ_CHECK 4
#define SCP_BOARD_EVENT_TASK_SET_FULL 1
#define SCP_BOARD_EVENT_BUSY 2
#define SCP_BOARD_EVENT_SENSE 4
// The fields use the first 20 bytes: WWPN at 0, LUN at 8, CDB bytes at 12 and Value at 16. The
// rest stays zero from the initialiser.
#define SCP_EVENT_RECORD_SIZE 32

// Fires the event Type of EventClass for the node's N_Port when the management layer has it
// enabled there and the N_Port's WWPN is known: the node's WWPN, the LUN, the first four CDB
// bytes and Value (a check value or the sense key, ASC and ASCQ) as its record.
static void ScpFireEvent(CrvDeviceExtension* Adapter, FcNodeObject* Node, ULONG EventClass,
                         ULONG Type, ULONG Lun, const UCHAR* Cdb, ULONG Value) {
    // The N_Port is found through the node's owner; without a node or owner the event is
    // attributed to discovery id 0.
    USHORT id = (Node != nullptr && Node->owner != nullptr) ? Node->owner->discoveryId : 0;
    UCHAR portWwpn[FC_WWN_SIZE];
    // The enable test comes first, so a disabled event costs no WWPN lookup. A failed lookup drops
    // the event without a trace.
    if (!CrvWmiIsEventEnabled(Adapter, EventClass, Type, id) ||
        !FcPortGetVirtWWPN(Adapter->portObject, id, portWwpn)) {
        return;
    }
    // Zeroed first because a missing node or CDB leaves its field unwritten, and the whole record
    // goes to the management layer.
    UCHAR record[SCP_EVENT_RECORD_SIZE] = {};
    if (Node != nullptr) {
        CrvSanityMemCopy(record, Node->wwpn, FC_WWN_SIZE);
    }
    // The LUN and Value are stored little-endian, whatever the byte order of the frames they came
    // from.
    FcWriteLe32(record, 8, Lun);
    if (Cdb != nullptr) {
        CrvSanityMemCopy(record + 12, Cdb, 4);
    }
    FcWriteLe32(record, 16, Value);
    if (EventClass == SCP_WMI_CLASS_BOARD) {
        CrvWmiFireBoardEvent(Adapter, Type, portWwpn, record);
    } else {
        CrvWmiFireScsiEvent(Adapter, Type, portWwpn, record);
    }
}

// Maps the IOSTAT of an executed command to an SRB status, handing FCP_RSP errors and local
// rejects to their own routines. Each branch leaves a status in the SRB and none completes it; the
// single call at the end does that, so a new case must break, not return.
void CrvBridgeProcessFCPCompletion(IocbContext* Context, PortObject* Port,
                                   CrvDeviceExtension* Adapter) {
    DhiIocb* response = Context->response != nullptr ? Context->response : Context->iocb;
    PVOID srb = Context->srb;
    UCHAR status = ScpStatus(response);
    switch (status) {
        case IOSTAT_SUCCESS:
            ScpSetStatus(srb, SRB_STATUS_SUCCESS);
            // The SCSI status is written as well as the SRB status, so a value left in the SRB
            // before the command ran cannot be taken for this command's answer.
            CrvSrbSetScsiStatus(srb, SCSISTAT_GOOD);
            break;
        case IOSTAT_FCP_RSP_ERROR:
            CrvBridgeHandleScsiError(Context, Port, Adapter);
            break;
        case IOSTAT_REMOTE_STOP:
            CrvDebugTraceAdapter(Adapter, "CrvBridgeProcessFCPCompletion: IOSTAT_REMOTE_STOP...\n");
            CrvBridgeReportError(Adapter, 1, SCP_REPORT_IOSTAT, 0x200);
            ScpSetStatus(srb, Adapter->abortSrbStatus);
            break;
        case IOSTAT_LOCAL_REJECT:
            CrvBridgeHandleLocalError(Context, Port, Adapter);
            break;
        case IOSTAT_REMOTE_PORT_CONDITION:
        case IOSTAT_FABRIC_CONDITION:
            CrvBridgeReportError(Adapter, 1, SCP_REPORT_IOSTAT, (ULONG)status << 8);
            // The condition concerns the port or fabric, not one command, so the record carries
            // LUN 0, no CDB and Value 0.
            ScpFireEvent(Adapter, (FcNodeObject*)Context->node, SCP_WMI_CLASS_SCSI,
                         status == IOSTAT_FABRIC_CONDITION ? SCP_SCSI_EVENT_FABRIC
                                                           : SCP_SCSI_EVENT_REMOTE_PORT,
                         0, nullptr, 0);
            ScpSetStatus(srb, Adapter->abortSrbStatus);
            break;
        default:
            CrvDebugTraceAdapter(Adapter, "CrvBridgeProcessFCPCompletion: cmdStatus %X...\n",
                                 (ULONG)status);
            CrvBridgeReportError(Adapter, 1, SCP_REPORT_IOSTAT, (ULONG)status << 8);
            ScpSetStatus(srb, Adapter->abortSrbStatus);
            break;
    }
    CrvBridgeCompleteScsiCommand(Context, Port);
}

// Sense of a target the protection probe found to be of the protection-capable vendor, on an
// adapter that handles protection: changed INQUIRY data asks the timer for a re-probe with the
// adapter paused (once: a pause already taken for the re-probe is not taken again, so the
// probe's completion ends it); protection check failures become BUS_RESET so that Windows
// retries.
static void ScpProtectionSense(CrvDeviceExtension* Adapter, FcNodeObject* Node, PVOID Srb,
                               UCHAR Key, UCHAR Asc, UCHAR Ascq) {
    // On other adapters or vendors the sense keeps the error status ScpSenseStep gave it and
    // reaches the class driver as it is.
    if (!Adapter->difEnabled || Node == nullptr || !(Node->lunFlags & CRV_NODE_LUN_DIF_VENDOR)) {
        return;
    }
    if (Key == SCSI_SENSE_UNIT_ATTENTION && Asc == SCSI_ADSENSE_OPERATING_CONDITIONS_CHANGED &&
        Ascq == SCSI_SENSEQ_INQUIRY_DATA_CHANGED) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeHandleScsiError: Inquiry data change (FcDisc %X FcNode %X)\n",
            (ULONG)(ULONG_PTR)Node->owner, (ULONG)(ULONG_PTR)Node);
        if (Node->owner != nullptr) {
            Node->owner->difRecheck = 1;
        }
        // The old flag has to be read before the next line sets it; otherwise the pause below
        // would never be taken. Several commands can report the same change, and just the first
        // one to see the flag clear pauses the adapter.
        BOOLEAN paused = (BOOLEAN)((Node->lunFlags & CRV_NODE_LUN_DIF_PAUSED) != 0);
        Node->lunFlags |= CRV_NODE_LUN_DIF_REPROBE | CRV_NODE_LUN_DIF_PAUSED;
        ScpSetStatus(Srb, SRB_STATUS_BUS_RESET);
        if (!paused) {
            CrvBridgePauseAdapter(Adapter, SCP_REPROBE_PAUSE_SECONDS);
        }
    } else if (Key == SCSI_SENSE_ILLEGAL_REQUEST && Asc == SCP_ASC_DIF && Ascq == SCP_ASCQ_DIF) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeHandleScsiError: DIF Illegal request (FcNode %X)...\n",
                             (ULONG)(ULONG_PTR)Node);
        ScpSetStatus(Srb, SRB_STATUS_BUS_RESET);
    } else if ((Node->lunFlags & CRV_NODE_LUN_DIF_ACTIVE) && Key == SCSI_SENSE_ABORTED_COMMAND &&
               ((Asc == 0x00 && Ascq == 0x00) || (Asc == 0x10 && Ascq == 0x01) || Ascq == 0x03)) {
        ScpSetStatus(Srb, SRB_STATUS_BUS_RESET);
    }
}

namespace {

// What a step of the FCP_RSP error mapping leaves behind.
enum ScpStepResult {
    ScpStepContinue,  // the next step runs
    ScpStepSettled,   // the SRB's status and length are final
};

// What the steps of one FCP_RSP error share.
struct ScpRspError {
    CrvDeviceExtension* adapter;
    IocbContext* context;
    PVOID srb;
    SrbContext* request;
    FcNodeObject* node;
    // Null when the request has no usable CDB; op is then 0xFF.
    PUCHAR cdb;
    DhiIocb* response;
    CrvFcpRsp* rsp;
    // Destination for the sense data, with its capacity in senseLength. It is the SRB's buffer, or
    // the request's own one for requests that carry their own address.
    PUCHAR sense;
    ULONG transfer;
    ULONG check;  // K: data bytes the adapter did not move
    // Filled from FCP_RESID only on an underrun. It stays 0 otherwise, including on an overrun, so
    // any non-zero check then counts as lost data.
    ULONG residual;
    ULONG rspLength;
    // The 14-bit retry delay timer. It remains 0 until the SCSI-status step meets a status other
    // than GOOD.
    ULONG delay;
    UCHAR flags;
    UCHAR scsi;
    UCHAR senseLength;
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    UCHAR op;
    BOOLEAN read;
    BOOLEAN write;
};

// The request's address, CDB, sense buffer and direction; the SRB starts as ABORTED.
void ScpBeginRspError(ScpRspError* E, IocbContext* Context, CrvDeviceExtension* Adapter) {
    // Fields that no step sets must read as 0, so this has to come before the assignments below.
    CrvSanityZeroMemory(E, sizeof(*E));
    E->adapter = Adapter;
    E->context = Context;
    E->srb = Context->srb;
    E->request = CrvBridgeGetSrbContext(E->srb);
    E->node = (FcNodeObject*)Context->node;
    E->response = Context->response != nullptr ? Context->response : Context->iocb;
    E->rsp = CrvFcpRspOf(Context->fcpResponseArea);
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeHandleScsiError: Called due to IOSTAT_FCP_RSP_ERROR...\n");
    E->transfer = CrvSrbGetDataTransferLength(E->srb);
    // The steps that settle early never store a SCSI status, so those SRBs report GOOD next to
    // their SRB error. The target's own status replaces it only in the SCSI-status step.
    CrvSrbSetScsiStatus(E->srb, SCSISTAT_GOOD);
    CrvBridgeGetRequestAddress(E->request, E->srb, &E->path, &E->target, &E->lun);
    E->op = 0xFF;
    E->cdb = ScpCdb(E->request, E->srb, &E->op);
    // Requests with their own address bring their CDB, sense buffer and direction in the
    // SrbContext header; for them the SRB's fields are not consulted. Direction 1 is a read and 2
    // a write, and any other value leaves both flags FALSE.
    if (E->request->header.ownAddress) {
        E->sense = (PUCHAR)E->request->header.ownSense;
        E->senseLength = E->sense != nullptr ? E->request->header.ownSenseLength : 0;
        E->read = (BOOLEAN)(E->request->header.ownDirection == 1);
        E->write = (BOOLEAN)(E->request->header.ownDirection == 2);
    } else {
        E->sense = (PUCHAR)CrvSrbGetSenseBuffer(E->srb, &E->senseLength);
        ULONG flags = CrvSrbGetFlags(E->srb);
        E->read = (BOOLEAN)((flags & SRB_FLAGS_DATA_IN) != 0);
        E->write = (BOOLEAN)((flags & SRB_FLAGS_DATA_OUT) != 0);
    }
    E->check = E->response->parameter;
    // This is the status the request ends with if it is GOOD on the SCSI side, has no residual
    // flag and lost nothing, because no later step then changes it.
    ScpSetStatus(E->srb, SRB_STATUS_ABORTED);
    // Cleared on each error so the underrun details of an earlier use cannot be read as belonging
    // to this one.
    E->request->header.underrunWord = 0;
    E->request->header.underrunResidual = 0;
    E->flags = E->rsp->flags;
}

// The residual step: an underrun shortens the transfer, an overrun is reported; a residual
// beyond the transfer or an overrun on a read is a protocol error that settles the request.
ScpStepResult ScpResidualStep(ScpRspError* E) {
    CrvDeviceExtension* Adapter = E->adapter;
    PVOID srb = E->srb;
    // The underrun flag is tested first, so if a target sets both flags the overrun is ignored.
    if (E->flags & CRV_FCP_RESID_UNDER) {
        E->residual = FcReadBe32(E->rsp->residual);
        // Guards the unsigned subtraction below: a transfer of 512 with a residual of 1024 would
        // otherwise wrap to a length near 4 GB.
        if (E->residual > E->transfer) {
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeHandleScsiError: Protocol error: residual: %d beyond transfer length: %d...\n",
                E->residual, E->transfer);
            ScpSetStatus(srb, SRB_STATUS_ERROR);
            CrvSrbSetDataTransferLength(srb, 0);
            return ScpStepSettled;
        }
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeHandleScsiError: Data UNDERrun: residual: %d bytes...\n",
                             E->residual);
        CrvStorEventLog(Adapter, SCP_EVENT_UNDERRUN, E->transfer, E->residual, 0, 0);
        E->request->header.underrunWord = ((PULONG)E->response)[0] & 0x00FFFFFF;
        E->request->header.underrunResidual = E->residual;
        // A transfer of 4096 with a residual of 1024 is reported as 3072 bytes moved.
        CrvSrbSetDataTransferLength(srb, E->transfer - E->residual);
        CrvBridgeReportError(Adapter, 0, SCP_REPORT_UNDERRUN, E->residual << 8);
        // Windows uses DATA_OVERRUN for short transfers too and learns the real amount from the
        // transfer length. The status is provisional: a SCSI status other than GOOD replaces it
        // two steps later.
        ScpSetStatus(srb, SRB_STATUS_DATA_OVERRUN);
    } else if (E->flags & CRV_FCP_RESID_OVER) {
        // A read overrun ends as an error with no data, while an overrun on any other request only
        // records DATA_OVERRUN and lets the following steps look at the response code and SCSI
        // status.
        if (E->read) {
            CrvDebugTraceAdapter(
                Adapter, "CrvBridgeHandleScsiError: Protocol error: overrun on a read...\n");
            ScpSetStatus(srb, SRB_STATUS_ERROR);
            CrvSrbSetDataTransferLength(srb, 0);
            return ScpStepSettled;
        }
        CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleScsiError: Data OVERrun...\n");
        CrvBridgeReportError(Adapter, 1, SCP_REPORT_OVERRUN, 0);
        ScpSetStatus(srb, SRB_STATUS_DATA_OVERRUN);
    }
    return ScpStepContinue;
}

// The response-code step: a non-zero FCP response code settles the request.
ScpStepResult ScpResponseCodeStep(ScpRspError* E) {
    CrvDeviceExtension* Adapter = E->adapter;
    // Stored even when the step continues, because the sense data starts behind the response
    // information and ScpSenseStep needs its length.
    E->rspLength = (E->flags & CRV_FCP_RSP_LEN_VALID) ? FcReadBe32(E->rsp->responseLength) : 0;
    // The code is at byte 3 of the information, so at least 4 bytes must be present before it
    // means anything. A code of 0 reports no failure and lets the SCSI status decide.
    if ((E->flags & CRV_FCP_RSP_LEN_VALID) == 0 || E->rspLength < CRV_FCP_RSP_CODE_MIN_LENGTH ||
        E->rsp->info[CRV_FCP_RSP_CODE_BYTE] == 0) {
        return ScpStepContinue;
    }
    UCHAR code = E->rsp->info[CRV_FCP_RSP_CODE_BYTE];
    CrvBridgeReportError(Adapter, 1, SCP_REPORT_RESPONSE_CODE, (ULONG)code << 8);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleScsiError: FCP error: infoSns[3]: %X...\n",
                         (ULONG)code);
    UCHAR status = code == 4   ? SRB_STATUS_MESSAGE_REJECTED
                   : code == 5 ? SRB_STATUS_COMMAND_TIMEOUT
                               : Adapter->abortSrbStatus;
    ScpSetStatus(E->srb, status);
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeHandleScsiError: FCP problem: Srb posted with status: %X...\n",
                         (ULONG)status);
    return ScpStepSettled;
}

// The SCSI-status step: GOOD settles the request (a read or write check that lost data aborts
// it); any other status becomes an SRB error carrying it, TASK SET FULL and BUSY a throttled
// BUSY with the target's retry delay.
ScpStepResult ScpScsiStatusStep(ScpRspError* E) {
    CrvDeviceExtension* Adapter = E->adapter;
    PVOID srb = E->srb;
    E->scsi = E->rsp->scsiStatus;
    // The adapter's count of bytes not moved should equal the residual the target reported. With a
    // residual of 512, a check of 512 is a plain short transfer, while a check of 1024 means 512
    // bytes went missing on the way. A check of 0 is never treated as loss.
    BOOLEAN lost = (BOOLEAN)(E->check != 0 && E->check != E->residual);
    if (E->scsi == SCSISTAT_GOOD) {
        if ((E->read || E->write) && lost) {
            if (E->read) {
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvBridgeHandleScsiError: Have read check error: fcpi_parm: %X: Residual: %X...\n",
                    E->check, E->residual);
                ScpFireEvent(Adapter, E->node, SCP_WMI_CLASS_SCSI, SCP_SCSI_EVENT_READ_CHECK,
                             E->lun, E->cdb, E->check);
                CrvBridgeReportError(Adapter, 2, SCP_REPORT_READ_CHECK, E->check << 8);
                CrvStorEventLog(Adapter, SCP_EVENT_READ_CHECK, E->check, E->residual, 0, 0);
            } else {
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvBridgeHandleScsiError: Have write check error: fcpi_parm: %X: Residual: %X...\n",
                    E->check, E->residual);
                CrvBridgeReportError(Adapter, 2, SCP_REPORT_WRITE_CHECK, E->check << 8);
            }
            // The length drops to 0 because it is not known which part of the data arrived; the
            // residual step may already have stored a shortened length.
            CrvSrbSetDataTransferLength(srb, 0);
            ScpSetStatus(srb, SRB_STATUS_ABORTED);
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeHandleScsiError: %s check: SrbStatus: %X: SCSI status: %X; DataTransferLength: 0; data loss: %d bytes...\n",
                E->read ? "Read" : "Write", (ULONG)SRB_STATUS_ABORTED, 0UL, E->check - E->residual);
            return ScpStepSettled;
        }
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeHandleScsiError: General error: Srb posted with status: %X: SCSI status: %X...\n",
            (ULONG)ScpGetStatus(srb), 0UL);
        // The status set earlier stands here: DATA_OVERRUN after a residual, otherwise the ABORTED
        // from ScpBeginRspError.
        return ScpStepSettled;
    }
    if (E->read) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeHandleScsiError: SCSI error: %X: TransferLength: %d: bytes not transferred: %d...\n",
            (ULONG)E->scsi, E->transfer, E->check);
        CrvStorEventLog(Adapter, SCP_EVENT_SCSI_ERROR, E->flags, E->scsi, E->residual, 0);
    }
    // Replaces any DATA_OVERRUN from the residual step, and the sense step relies on finding
    // exactly this value.
    ScpSetStatus(srb, SRB_STATUS_ERROR);
    CrvSrbSetScsiStatus(srb, E->scsi);
    // Big-endian bytes with the top two bits masked off: 0xC0 and 0x05 give 0xC005, and the mask
    // leaves a delay of 5.
    E->delay =
        (((ULONG)E->rsp->retryDelay[0] << 8) | E->rsp->retryDelay[1]) & CRV_FCP_RETRY_DELAY_MASK;
    if (E->read && lost) {
        CrvSrbSetDataTransferLength(srb, 0);
    }
    if (E->scsi == SCSISTAT_QUEUE_FULL || E->scsi == SCSISTAT_BUSY) {
        ULONG type =
            E->scsi == SCSISTAT_BUSY ? SCP_BOARD_EVENT_BUSY : SCP_BOARD_EVENT_TASK_SET_FULL;
        ScpFireEvent(Adapter, E->node, SCP_WMI_CLASS_BOARD, type, E->lun, nullptr, 0);
        // Pauses the target's busy LUNs while this command is still counted, as CrvBridgeUncount
        // runs later in the completion.
        CrvBridgeThrottleTarget(Adapter, E->path, E->target);
        // With BUSY in place of ERROR the sense step does nothing for this request, so no
        // autosense is reported with it.
        ScpSetStatus(srb, SRB_STATUS_BUSY);
        // Restores the full length, since the request is to be retried as a whole and an underrun
        // or lost read data may have shortened it above.
        CrvSrbSetDataTransferLength(srb, E->transfer);
        ScpSetRetryDelay(E->request, srb, E->delay);
    }
    return ScpStepContinue;
}

// The sense step: sense data of a request still in error is copied (bounded by the FCP_RSP
// area and both lengths) and acted on: changed LUN inventories ask for a rescan of the path,
// protection sense goes to its own handling. Never settles the request.
ScpStepResult ScpSenseStep(ScpRspError* E) {
    CrvDeviceExtension* Adapter = E->adapter;
    PVOID srb = E->srb;
    // The comparison is exact: a BUSY from the previous step fails it. Without a destination
    // buffer the sense data is not parsed either, so no rescan or protection handling follows.
    if ((E->flags & CRV_FCP_SNS_LEN_VALID) == 0 || ScpGetStatus(srb) != SRB_STATUS_ERROR ||
        E->senseLength == 0 || E->sense == nullptr) {
        return ScpStepContinue;
    }
    // The sense data must lie inside the 64-byte FCP_RSP the adapter was given. FCP_RSP_LEN
    // comes from the target: the start is reckoned in 64 bits, so no length wraps it back
    // into the header.
    ULONG64 start = (ULONG64)FIELD_OFFSET(CrvFcpRsp, info) + E->rspLength;
    if ((E->flags & CRV_FCP_RSP_LEN_VALID) == 0) {
        start = FIELD_OFFSET(CrvFcpRsp, info);
    }
    ULONG available = start < CRV_FCP_RSP_AREA ? (ULONG)(CRV_FCP_RSP_AREA - start) : 0;
    ULONG snsLength = FcReadBe32(E->rsp->senseLength);
    // The smallest of three bounds wins: an 18-byte buffer, 96 bytes announced by the target and
    // 40 available give a copy of 18.
    ULONG n = E->senseLength;
    if (snsLength < n) {
        n = snsLength;
    }
    if (available < n) {
        n = available;
    }
    PUCHAR sense = E->sense;
    // The autosense flag is set only when bytes were really copied; otherwise the class driver
    // would interpret a buffer that was never filled.
    if (n != 0) {
        ScpSetStatus(srb, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        CrvSanityMemCopy(sense, (PUCHAR)E->rsp + start, n);
    }
    // For these requests ownSenseLength was the buffer's capacity until now and becomes the number
    // of valid bytes, possibly 0, for the request's owner to read.
    if (E->request->header.ownAddress) {
        E->request->header.ownSenseLength = (UCHAR)n;
    } else {
        CrvSrbSetSenseLength(srb, (UCHAR)n);
    }
    // Byte positions of fixed-format sense data. A copy too short to reach a field yields 0 for it
    // instead of reading old buffer contents.
    UCHAR key = n > 2 ? (UCHAR)(sense[2] & 0x0F) : 0;
    UCHAR asc = n > 12 ? sense[12] : 0;
    UCHAR ascq = n > 13 ? sense[13] : 0;
    ScpFireEvent(Adapter, E->node, SCP_WMI_CLASS_BOARD, SCP_BOARD_EVENT_SENSE, E->lun, E->cdb,
                 ((ULONG)key << 16) | ((ULONG)asc << 8) | ascq);
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeHandleScsiError: SCSI error with the following sense data:\n");
    CrvDebugTraceAdapter(Adapter, "Sense Key: %X, AdSCode: %X, AdSCQ: %X...\n", (ULONG)key,
                         (ULONG)asc, (ULONG)ascq);
    CrvDebugTraceAdapter(Adapter, "SCSI Address: Path: %X, Target: %X, Lun: %X...\n",
                         (ULONG)E->path, (ULONG)E->target, (ULONG)E->lun);
    CrvStorEventLog(Adapter, SCP_EVENT_SENSE, key, asc, ascq, ScpGetStatus(srb));
    // Packs ASCQ, ASC and target into the upper three bytes: ASCQ 0x0E, ASC 0x3F and target 2 give
    // 0x0E3F0200.
    CrvBridgeReportError(Adapter, 1, SCP_REPORT_SENSE,
                         ((((ULONG)ascq * 256 + asc) * 256) + E->target) * 256);
    if (asc == SCSI_ADSENSE_OPERATING_CONDITIONS_CHANGED &&
        (ascq == SCP_ASCQ_VOLUME_SET_MODIFIED || ascq == SCP_ASCQ_VOLUME_SET_DELETED ||
         ascq == SCSI_SENSEQ_REPORTED_LUNS_DATA_CHANGED)) {
        CrvDebugTraceAdapter(Adapter, ascq == SCP_ASCQ_VOLUME_SET_MODIFIED
                                          ? "CrvBridgeHandleScsiError: Volume set modified...\n"
                                      : ascq == SCP_ASCQ_VOLUME_SET_DELETED
                                          ? "CrvBridgeHandleScsiError: Volume set deleted...\n"
                                          : "CrvBridgeHandleScsiError: New report LUNs...\n");
        // rescanMask has one bit per path and 16 bits, so path 3 sets 0x0008 and a higher path
        // than 15 is skipped. The locked OR keeps bits that other completions set at the same
        // time.
        if (E->path < 16) {
            InterlockedOr16((volatile SHORT*)&Adapter->ioState.rescanMask, (SHORT)(1 << E->path));
        }
    }
    // Comes after the event log and report, which therefore show the original error. It may
    // replace the status, including the autosense flag, with BUS_RESET.
    ScpProtectionSense(Adapter, E->node, srb, key, asc, ascq);
    return ScpStepContinue;
}

// The end of an error the steps left open: the final status traced, the retry delay of a
// CHECK CONDITION held, any other status reported.
void ScpFinishScsiError(ScpRspError* E) {
    CrvDeviceExtension* Adapter = E->adapter;
    UCHAR final = ScpGetStatus(E->srb);
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeHandleScsiError: SCSI error: Srb posted with status: %X: SCSI Status: %X: SCSI Op: %X: bytes transferred: %d...\n",
        (ULONG) final, (ULONG)E->scsi, (ULONG)E->op, CrvSrbGetDataTransferLength(E->srb));
    // Other statuses are reported with the SCSI status, LUN and target packed into the upper three
    // bytes: status 0x08, LUN 1 and target 2 give 0x08010200. A BUSY request already had its delay
    // handled in the SCSI-status step.
    if (E->scsi == SCSISTAT_CHECK_CONDITION) {
        ScpSetRetryDelay(E->request, E->srb, E->delay);
    } else {
        CrvBridgeReportError(Adapter, 2, SCP_REPORT_SCSI_STATUS,
                             (((ULONG)E->lun << 8) | ((ULONG)E->scsi << 16) | E->target) << 8);
    }
}

}  // namespace

void CrvBridgeHandleScsiError(IocbContext* Context, PortObject* Port, CrvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Port);
    ScpRspError error;
    ScpBeginRspError(&error, Context, Adapter);
    // The short-circuit keeps the order and stops at the first settled step. The SRB is not
    // completed here; CrvBridgeProcessFCPCompletion does that after the return.
    if (ScpResidualStep(&error) == ScpStepSettled ||
        ScpResponseCodeStep(&error) == ScpStepSettled ||
        ScpScsiStatusStep(&error) == ScpStepSettled || ScpSenseStep(&error) == ScpStepSettled) {
        return;
    }
    ScpFinishScsiError(&error);
}

// Chooses the SRB status from the reject reason in the first parameter byte. The status starts as
// the configured abort status, and cases that do not assign one keep it; it is written to the SRB
// once, after the switch. The result is TRUE for every reason, and completing the SRB is left to
// the caller.
BOOLEAN CrvBridgeHandleLocalError(IocbContext* Context, PortObject* Port,
                                  CrvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Port);
    DhiIocb* response = Context->response != nullptr ? Context->response : Context->iocb;
    PVOID srb = Context->srb;
    SrbContext* request = CrvBridgeGetSrbContext(srb);
    UCHAR reason = response->parameterBytes[0];
    UCHAR op = 0xFF;
    ScpCdb(request, srb, &op);
    auto* node = (FcNodeObject*)Context->node;
    CrvBridgeReportError(Adapter, 1, SCP_REPORT_LOCAL_REJECT, (ULONG)reason << 8);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleLocalError: Response error: %X: DID: %X...\n",
                         (ULONG)reason, ScpDid(Context));
    UCHAR status = Adapter->abortSrbStatus;
    PCSTR trace = nullptr;
    switch (reason) {
        case 0x02:
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeHandleLocalError: Sequence timeout: ScsiOP: %X: TimeOutValue: %d...\n",
                (ULONG)op, CrvSrbGetTimeOutValue(srb));
            status = SRB_STATUS_COMMAND_TIMEOUT;
            break;
        case SCP_REASON_INVALID_RPI: {
            CrvDebugTraceAdapter(Adapter,
                                 "CrvBridgeHandleLocalError: Invalid RPI: %X: DiscoveryId: %d...\n",
                                 (ULONG)response->ulpContext, (ULONG)request->header.discoveryId);
            status = Adapter->unavailSrbStatus;
            auto* lun = node != nullptr ? (LunContext*)node->lunContext : nullptr;
            // A target reset in progress explains the invalid RPI, so the command is reported as a
            // victim of the reset instead of as sent to an unavailable device.
            if (lun != nullptr && lun->targetResetPending) {
                CrvDebugTraceAdapter(Adapter,
                                     "CrvBridgeHandleLocalError: Target reset pending...\n");
                status = SRB_STATUS_BUS_RESET;
            }
            break;
        }
        case 0x05:
            // The exchange number is read from the low 16 bits of WQE word 6, and only when the
            // context has an exchange.
            if (Context->exchange != nullptr) {
                CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleLocalError: Invalid XRI: %X...\n",
                                     ((PULONG)Context->wqe)[6] & 0xFFFF);
            } else {
                CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleLocalError: Invalid XRI...\n");
            }
            status = SRB_STATUS_ERROR;
            CrvSrbSetScsiStatus(srb, SCSISTAT_GOOD);
            break;
        case 0x0D:
        case 0x0E: {
            ULONG bits = ((PULONG)response)[15];
            CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleLocalError: TX/RX DMA failed (%X)...\n",
                                 bits);
            // The mask 0x17 covers bits 0, 1, 2 and 4. A word of 0x10 on an adapter with
            // protection becomes BUS_RESET, while 0x08 misses the mask and keeps the abort status.
            if (Adapter->difEnabled && (bits & 0x17) != 0) {
                status = SRB_STATUS_BUS_RESET;
            }
            break;
        }
        case 0x0F:
            CrvDebugTraceAdapter(
                Adapter, "CrvBridgeHandleLocalError: Illegal frame: Did: %X: ScsiOP: %X...\n",
                ScpDid(Context), (ULONG)op);
            break;
        case DHI_REASON_NO_RESOURCES:
            trace = "CrvBridgeHandleLocalError: No resources...\n";
            break;
        case 0x15:
            trace = "CrvBridgeHandleLocalError: Abort in progress...\n";
            break;
        case DHI_REASON_ABORT_REQUESTED:
            trace = "CrvBridgeHandleLocalError: Abort requested...\n";
            break;
        case 0x18:
            CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleLocalError: Loop open failure...\n");
            status = SRB_STATUS_BUSY;
            if (node != nullptr) {
                // The node is marked down before this command completes with BUSY, and the
                // management event follows with a null port argument if the node has no owner.
                CrvBridgeHandleNodeDown(Adapter, node);
                CrvBridgeHandleManagementEvent(
                    Adapter, node->owner != nullptr ? &node->owner->shared : nullptr, node,
                    SCP_MGMT_NODE_DOWN);
            }
            break;
        case SCP_REASON_LINK_DOWN:
            trace = "CrvBridgeHandleLocalError: Link down...\n";
            status = Adapter->unavailSrbStatus;
            break;
        case 0x1D:
            CrvDebugTraceAdapter(
                Adapter, "CrvBridgeHandleLocalError: Out of order data: Did: %X: ScsiOP: %X...\n",
                ScpDid(Context), (ULONG)op);
            break;
        case 0x25: {
            // Aborted by the LUN's abort-by-tag: the LUN reset's count of exchanges to wait for.
            CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleLocalError: MXRI Abort...\n");
            Context->iocb->word3 = 0;
            // Taken from the request rather than the node, so the reset bookkeeping goes to the
            // LUN context this command was sent with.
            auto* lun = (LunContext*)request->header.lunContext;
            if (lun != nullptr) {
                CrvBridgeLunResetCommandAborted(Adapter, lun, Context->completionPath);
            }
            break;
        }
        case 0x40:
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeHandleLocalError: Invalid relative offset: Did: %X: ScsiOP: %X...\n",
                ScpDid(Context), (ULONG)op);
            break;
        case 0x47:
            status = SRB_STATUS_BUSY;
            break;
        default:
            trace = "CrvBridgeHandleLocalError: Unrecognized error...\n";
            status = SRB_STATUS_ERROR;
            CrvSrbSetScsiStatus(srb, SCSISTAT_GOOD);
            break;
    }
    if (trace != nullptr) {
        CrvDebugTraceAdapter(Adapter, trace);
    }
    ScpSetStatus(srb, status);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleLocalError: SrbStatus: %X...\n", (ULONG)status);
    return TRUE;
}

// Last stage for each command, with its status already final. A marked request is parked on the
// retry-delay list and comes back through CrvBridgeFlushRetryDelay; otherwise its counts are
// undone and it goes either to Storport or to the internal owner's completion routine.
void CrvBridgeCompleteScsiCommand(IocbContext* Context, PortObject* Port) {
    auto* adapter = Port->upperContext;
    PVOID srb = Context->srb;
    // Task management has no SRB and so no SrbContext; nothing below may run for it. Its
    // completion routine gets the context as both arguments.
    if (srb == nullptr) {
        auto* node = (FcNodeObject*)Context->node;
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeCompleteScsiCommand: Completed task management command: DID: %X...\n",
            ScpDid(Context));
        CrvStorEventLog(adapter, SCP_EVENT_TASK_MANAGEMENT, ScpDid(Context),
                        node != nullptr ? node->scsiAddress : 0xFFFF, 0, 0);
        if (Context->internalCompletion != nullptr) {
            Context->internalCompletion(Context, Context);
        }
        return;
    }
    SrbContext* request = CrvBridgeGetSrbContext(srb);
    // While the port restarts nothing is parked, so the request completes now rather than waiting
    // for a later flush.
    if (request->header.retryDelayRequest && !Port->restarting) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeCompleteScsiCommand: RetryDelay Srb: %X SrbContext %X IocbContext %X ...\n",
            (ULONG)(ULONG_PTR)srb, (ULONG)(ULONG_PTR)request, (ULONG)(ULONG_PTR)Context);
        // Cleared before queuing so that the second pass, started by the flush, goes on to
        // complete the request instead of parking it again. The saved context is what the flush
        // uses to resume. The command stays counted as outstanding while it is held.
        request->header.retryDelayRequest = 0;
        request->header.context = Context;
        ScpLockRetryList(adapter);
        request->header.retryDelayDueTick = adapter->tickCount + SCP_RETRY_DELAY_TICKS;
        InsertTailList(&adapter->retryDelayList, &request->header.retryDelayLinks);
        ScpUnlockRetryList(adapter);
        return;
    }
    request->header.retryDelayRequest = 0;
    UCHAR path = 0, target = 0, lun = 0;
    CrvBridgeGetRequestAddress(request, srb, &path, &target, &lun);
    auto* lunContext = (LunContext*)request->header.lunContext;
    // Read before CrvBridgeUncount, which clears the flag; afterwards a command that was never
    // counted could not be told apart.
    BOOLEAN counted = (BOOLEAN)(Context->counter0 != 0);
    CrvBridgeUncount(adapter, Context, lunContext, lun);
    if (counted && lunContext != nullptr) {
        lunContext->completed++;
    }
    if (Context->internalCompletion == nullptr) {  // an SRB from Storport
        CrvIoStatConfig* stats = &adapter->ioStats;
        USHORT id = request->header.discoveryId;
        // The id is checked against the array size before it is used as an index, and bit 0 is the
        // per-port switch for latency statistics.
        if (id < CRV_VPORT_IDS && (stats->enabled[id] & 1) != 0) {
            CrvBridgeAddLatencySample(adapter, srb);
        }
        UCHAR op = 0xFF;
        PUCHAR cdb = ScpCdb(request, srb, &op);
        // Only a standard INQUIRY, with the EVPD bit clear, sets the queue depth, as that is the
        // command Windows uses to discover a LUN. The command's own status is not looked at.
        if (op == SCSIOP_INQUIRY && cdb != nullptr && (cdb[1] & 1) == 0) {
            ULONG depth = ScpQueueDepth(adapter);
            if (StorPortSetDeviceQueueDepth(adapter, path, target, lun, depth)) {
                CrvDebugTraceAdapter(
                    adapter,
                    "CrvBridgeCompleteScsiCommand: successfully set Queue Depth (%d %d %d) %d...\n",
                    (ULONG)path, (ULONG)target, (ULONG)lun, depth);
            } else {
                CrvDebugTraceAdapter(
                    adapter,
                    "CrvBridgeCompleteScsiCommand: Failed setting Queue Depth (%d %d %d) %d...\n",
                    (ULONG)path, (ULONG)target, (ULONG)lun, depth);
            }
        }
        // The low five bits of CDB byte 1 hold the service action. Only a successful answer may be
        // used, because a failed one leaves no valid block size in the data buffer.
        if (op == SCSIOP_SERVICE_ACTION_IN16 && cdb != nullptr &&
            (cdb[1] & 0x1F) == SCP_READ_CAPACITY_16_ACTION &&
            SRB_STATUS(ScpGetStatus(srb)) == SRB_STATUS_SUCCESS) {
            CrvBridgeNoteReadCapacity(lunContext, srb);
        }
        // Storport owns the SRB and its extension from this call on and may reuse them at once, so
        // every access to srb and request has to come before it.
        StorPortNotification(RequestComplete, adapter, srb);
        return;
    }
    // Stored in the SrbContext so that the internal completion routine can read the target's
    // status there.
    request->header.internalScsiStatus = CrvFcpRspOf(Context->fcpResponseArea)->scsiStatus;
    Context->internalCompletion(Context, srb);
}

// Sorts the time since the request's startTime into one of 20 buckets of the target's row. Without
// a counter table, or for an address outside it, the sample is dropped.
void CrvBridgeAddLatencySample(CrvDeviceExtension* Adapter, PVOID Srb) {
    CrvIoStatConfig* stats = &Adapter->ioStats;
    auto* counters = (volatile LONG*)stats->counters;  // read once: a disable may clear it
    if (counters == nullptr) {
        return;
    }
    SrbContext* request = CrvBridgeGetSrbContext(Srb);
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    // System time counts in units of 100 ns, so multiplying by 100 below gives nanoseconds, the
    // unit of bucketLimits: 30 units are compared as 3000. The first limit not exceeded wins,
    // which requires the limits to be in ascending order.
    ULONG64 elapsed = (ULONG64)now.QuadPart - request->header.startTime;
    ULONG bucket = SCP_LATENCY_BUCKETS - 1;
    for (ULONG i = 0; i < SCP_LATENCY_BUCKETS - 1; i++) {
        if (elapsed * 100 <= stats->bucketLimits[i]) {
            bucket = i;
            break;
        }
    }
    UCHAR path = 0, target = 0, lun = 0;
    CrvSrbGetAddress(Srb, &path, &target, &lun);
    // Keeps the index inside the table, which has one row per path and target.
    if (path >= CRV_SCSI_PATHS || target >= CRV_SCSI_TARGETS) {
        return;
    }
    // Path 0 and target 5 give row 5; bucket 3 of that row is counter 5 x 20 + 3 = 103.
    // CrvBridgeResetNodeStatistics must use the same layout.
    ULONG row = (ULONG)path * CRV_SCSI_TARGETS + target;
    InterlockedIncrement(&counters[row * SCP_LATENCY_BUCKETS + bucket]);
}

void CrvBridgeResetNodeStatistics(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    auto* counters = (PULONG)Adapter->ioStats.counters;
    // An unmapped node has no valid SCSI address and therefore no row to clear.
    if (counters == nullptr || Node == nullptr || !Node->mapped) {
        return;
    }
    // An address of 0x0302 means path 2 and target 3.
    UCHAR path = (UCHAR)(Node->scsiAddress & 0xFF);
    UCHAR target = (UCHAR)(Node->scsiAddress >> 8);
    if (path >= CRV_SCSI_PATHS || target >= CRV_SCSI_TARGETS) {
        return;
    }
    ULONG row = (ULONG)path * CRV_SCSI_TARGETS + target;
    CrvSanityZeroMemory(counters + row * SCP_LATENCY_BUCKETS, SCP_LATENCY_BUCKETS * sizeof(ULONG));
}

// Completes held requests one at a time, searching again from the head after each. The lock is
// dropped during a completion, so a saved list position could be stale by then. With FlushAll the
// due ticks are ignored and the loop ends when the list is empty.
void CrvBridgeFlushRetryDelay(CrvDeviceExtension* Adapter, BOOLEAN FlushAll) {
    for (;;) {
        SrbContext* due = nullptr;
        ScpLockRetryList(Adapter);
        for (PLIST_ENTRY e = Adapter->retryDelayList.Flink; e != &Adapter->retryDelayList;
             e = e->Flink) {
            SrbContext* request = CONTAINING_RECORD(e, SrbContext, header.retryDelayLinks);
            if (FlushAll || request->header.retryDelayDueTick <= Adapter->tickCount) {
                // Unlinking under the lock gives this caller sole ownership of the request, so two
                // concurrent flushes cannot complete it twice. The walk must stop here because the
                // entry is no longer part of the list.
                RemoveEntryList(e);
                due = request;
                break;
            }
        }
        ScpUnlockRetryList(Adapter);
        if (due == nullptr) {
            return;
        }
        IocbContext* context = due->header.context;
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeFlushRetryDelay: SrbContext %X IocbContext %X flushAll %X...\n",
            (ULONG)(ULONG_PTR)due, (ULONG)(ULONG_PTR)context, (ULONG)FlushAll);
        // Called without the lock, since it calls into Storport or an internal completion routine.
        // The request's retry mark was cleared when it was parked, so this call finishes it.
        CrvBridgeCompleteScsiCommand(context, context->port);
    }
}

void CrvBridgeCopyPassthruStatus(PVOID Srb) {
    SrbContext* request = CrvBridgeGetSrbContext(Srb);
    auto* data = (PUCHAR)CrvSrbGetDataBuffer(Srb);
    // The last byte written is at offset 85, so the buffer must hold at least 86 bytes; a shorter
    // one is left untouched.
    if (request == nullptr || data == nullptr || CrvSrbGetDataTransferLength(Srb) < 86) {
        return;
    }
    CrvFcpRsp* rsp = CrvFcpRspOf(request->fcpRsp);
    data[84] = rsp->scsiStatus;
    data[85] = rsp->flags;
}
