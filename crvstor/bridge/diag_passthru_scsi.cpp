// The SCSI pass-through of a management request: an FCP command to the node at the request's own
// path and target, built in the SRB's embedded context with every data descriptor taken from the
// SRB's own buffer (one per physical run, cut at pages), vetted by the command filter and issued
// on the SCSI path. Start-I/O; the issue routine takes the adapter lock itself.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/diag_passthru.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"

#define DPS_FIRST_DATA_BDE 2    // after FCP_CMND and FCP_RSP
#define DPS_TIMEOUT_SECONDS 10  // the IOCB's time-out byte
#define DPS_WORD7_LOW 0x07      // owner, last entry, one BDE (the list)
#define DPS_READ_CHECK 0x20     // word 7 bits 20-21 = 2
#define DPS_CLASS_MASK 0x07

static_assert(sizeof(((SrbContextHeader*)nullptr)->ownLunMap) == sizeof(CrvLunMapEntry));

// Logged in and not being validated, re-validated after an RSCN or authenticated.
static BOOLEAN DpsNodeReady(const FcNodeObject* Node) {
    return (BOOLEAN)(Node->PortLogin != 0 && Node->ValidateRequested == 0 &&
                     Node->ValidationRef == 0 && Node->AuthPending == 0);
}

// The request's data lies inside the SRB's own buffer.
static BOOLEAN DpsDataValid(PVOID Srb, const SrbContextHeader* Request) {
    if (Request->ownDataLength == 0) {
        return TRUE;
    }
    auto* base = (PUCHAR)CrvSrbGetDataBuffer(Srb);
    ULONG size = CrvSrbGetDataTransferLength(Srb);
    PUCHAR data = Request->ownData;
    if (base == nullptr || data == nullptr || data < base || data > base + size) {
        return FALSE;
    }
    return (BOOLEAN)(Request->ownDataLength <= size - (ULONG)(data - base));
}

// The adapter's time-out of the command: 10 seconds, kept below the SRB's own so that the
// request ends before Storport would recover it with a bus reset.
static UCHAR DpsTimeout(PVOID Srb) {
    ULONG limit = CrvSrbGetTimeOutValue(Srb);
    ULONG seconds = DPS_TIMEOUT_SECONDS;
    if (limit > 1 && seconds >= limit) {
        seconds = limit - 1;
    }
    return (UCHAR)seconds;
}

// FCP_CMND (task attribute, direction, FCP_DL, CDB) and the cleared FCP_RSP; the command code.
static UCHAR DpsFillFcpCmnd(IocbContext* Context, PVOID Srb, const SrbContextHeader* Request) {
    CrvFcpCmnd* fcp = CrvFcpCmndOf(Context->requestArea);
    CrvSanityZeroMemory(fcp, sizeof(*fcp));
    CrvSanityZeroMemory(Context->fcpResponseArea, CRV_FCP_RSP_AREA);
    if (CrvSrbGetFlags(Srb) & SRB_FLAGS_QUEUE_ACTION_ENABLE) {
        switch (CrvSrbGetQueueAction(Srb)) {
            case SRB_HEAD_OF_QUEUE_TAG_REQUEST:
                fcp->taskAttribute = CRV_FCP_ATTRIBUTE_HEAD;
                break;
            case SRB_ORDERED_QUEUE_TAG_REQUEST:
                fcp->taskAttribute = CRV_FCP_ATTRIBUTE_ORDERED;
                break;
            default:
                fcp->taskAttribute = CRV_FCP_ATTRIBUTE_SIMPLE;
                break;
        }
    }
    UCHAR command = CRV_FCP_CMD_NO_DATA;
    if (Request->ownDataLength != 0 && Request->ownDirection == 1) {
        command = CRV_FCP_CMD_READ;
        fcp->control = CRV_FCP_RDDATA;
    } else if (Request->ownDataLength != 0 && Request->ownDirection == 2) {
        command = CRV_FCP_CMD_WRITE;
        fcp->control = CRV_FCP_WRDATA;
    }
    FcWriteBe32(fcp->dataLength, 0, command == CRV_FCP_CMD_NO_DATA ? 0 : Request->ownDataLength);
    CrvSanityMemCopy(fcp->cdb, Request->ownCdb, CRV_FCP_CDB_SIZE);
    return command;
}

// FCP_CMND, FCP_RSP and one BDE per physical run of the data, within the context's capacity;
// the number of data BDEs, or -1 when the data cannot be described.
static LONG DpsWriteBdes(CrvDeviceExtension* Adapter, IocbContext* Context, PVOID Srb,
                         const SrbContextHeader* Request, UCHAR Command) {
    DhiBde* list = Context->bdeList;
    DhiBdeSet(&list[0], CRV_SRB_FCP_CMND_SIZE, DHI_BDE_OUTBOUND, Context->requestPhysical);
    DhiBdeSet(&list[1], CRV_FCP_RSP_AREA, DHI_BDE_OUTBOUND, Context->fcpResponsePhysical);
    if (Command == CRV_FCP_CMD_NO_DATA) {
        return 0;
    }
    ULONG count = 0;
    for (ULONG done = 0; done < Request->ownDataLength;) {
        ULONG64 address = 0;
        ULONG piece = CrvBridgeDiagMapRun(Adapter, Srb, Request->ownData + done,
                                          Request->ownDataLength - done, &address);
        if (piece == 0 || DPS_FIRST_DATA_BDE + count >= Context->bdeCapacity) {
            return -1;
        }
        DhiBdeSet(&list[DPS_FIRST_DATA_BDE + count], piece, DHI_BDE_OUTBOUND, address);
        count++;
        done += piece;
    }
    return (LONG)count;
}

// Start-I/O (management request). The request's own address, CDB, direction, data and sense
// are in its SrbContext; Completion is called with (context, SRB) when the command ends.
BOOLEAN CrvBridgeIssueScsiPassthru(CrvDeviceExtension* Adapter, PVOID Srb,
                                   PDHI_IOCB_COMPLETION Completion) {
    SrbContext* request = CrvBridgeGetSrbContext(Srb);
    SrbContextHeader* header = &request->header;
    if (Adapter->ioState.baseDiscovery == nullptr || Adapter->portObject == nullptr) {
        SrbSetSrbStatus(Srb, SRB_STATUS_SELECTION_TIMEOUT);
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeIssueScsiPassthru: FcNodeObject not found: exiting... \n");
        return FALSE;
    }
    if (!header->ownAddress || !DpsDataValid(Srb, header)) {
        return FALSE;
    }
    auto* node = (FcNodeObject*)CrvBridgeGetFcNodeByScsiAddress(Adapter, header->ownPath,
                                                                header->ownTarget, FALSE);
    if (node == nullptr) {
        return FALSE;
    }
    if (!DpsNodeReady(node)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_SELECTION_TIMEOUT);
        return FALSE;
    }
    if ((node->lunFlags & CRV_NODE_LUN_MAP_BUILT) == 0 || node->owner == nullptr) {
        return FALSE;
    }
    header->adapter = Adapter;
    if (!CrvBridgeInitIocbContext(Adapter, Srb)) {
        return FALSE;
    }
    IocbContext* context = header->context;
    header->contextPrepared = 1;
    header->lunContext = CrvBridgeGetLunContext(Adapter, header->ownPath, header->ownTarget);
    header->discoveryId = node->owner->discoveryId;
    header->retryDelayRequest = 0;
    header->underrunResidual = 0;
    context->node = node;
    CrvBridgeInitBdeList(Adapter, context, Srb);
    if (context->bdeList == nullptr || header->lunContext == nullptr) {
        return FALSE;
    }

    UCHAR command = DpsFillFcpCmnd(context, Srb, header);
    LONG entries = DpsWriteBdes(Adapter, context, Srb, header, command);
    if (entries < 0) {
        return FALSE;
    }
    ULONG length = command == CRV_FCP_CMD_NO_DATA ? 0 : header->ownDataLength;
    DhiIocb* iocb = context->iocb;
    CrvSanityZeroMemory(iocb, DHI_IOCB_BASE_SIZE);
    iocb->ownerStatus = DPS_WORD7_LOW;
    iocb->ulpCommand = command;
    iocb->classFlags = (UCHAR)((Adapter->switches.iocbClass & DPS_CLASS_MASK) |
                               (command == CRV_FCP_CMD_READ ? DPS_READ_CHECK : 0));
    iocb->parameter = length;
    iocb->ioTag = context->ioTag;
    DhiBdeSet(&iocb->bde, ((ULONG)entries + DPS_FIRST_DATA_BDE) * sizeof(DhiBde), DHI_BDE_LIST,
              context->bdeListPhysical);
    iocb->timeout = DpsTimeout(Srb);
    context->payloadLength = length;
    context->completionRoutine = CrvBridgeFCPCompletionHandler;
    context->completionArgument = Adapter;
    context->internalCompletion = Completion;
    context->readyToIssue = 1;
    context->IocbType = DHI4_IOCB_TYPE_FCP;
    header->issueRoutine = CrvBridgeIssueFcpCommand;

    if (CrvBridgeFilterFCPCommand(Adapter, Srb) == CRV_FILTER_REFUSED) {
        return FALSE;
    }
    CrvIssueBlock block = {Srb, context};
    CrvBridgeIssueFcpCommand(Adapter, &block);
    return (BOOLEAN)(block.srb == nullptr);
}
