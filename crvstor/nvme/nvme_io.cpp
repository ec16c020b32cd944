// The NVMe I/O command path around the images: the build of one SCSI request addressed to an
// NVMe namespace (translation, CMD IU, scatter-gather list, work queue entry, context fields),
// the I/O queue a built command takes when the bridge issues it, and the completion that turns
// the adapter's status and the ERSP into SRB status and sense. The build runs in build-I/O, the
// issue with the bridge's issue routine, the completion in the interrupt path.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_resource_records.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/nvme/nvme_cmd.h"
#include "crvstor/nvme/nvme_io.h"
#include "crvstor/nvme/nvme_translate.h"

namespace {

// The flag and the running offset share the offsetFlags word: bit 31 marks the last entry, bits
// 0-19 hold the offset.
#define NVI_SGE_LAST 0x80000000U
#define NVI_SGE_OFFSET_MASK 0x000FFFFFU
// Entries 0 and 1 of each list are the IU and the ERSP buffer, so a count above 2 means that data
// entries follow.
#define NVI_FIRST_DATA_ENTRY 2
#define NVI_REPORT_TRANSPORT 166
#define NVI_REPORT_REMOTE_STOP 512
// Values of byte 1 of the completion record, which the completion handler switches on.
#define NVI_STATUS_SUCCESS 0
#define NVI_STATUS_ERSP 1
#define NVI_STATUS_REMOTE_STOP 2
#define NVI_STATUS_LOCAL_REJECT 3

// Data-in is tested first, so a request with both direction flags set is built as a read.
UCHAR NviDirection(PVOID Srb) {
    ULONG flags = CrvSrbGetFlags(Srb);
    if (flags & SRB_FLAGS_DATA_IN) {
        return CRV_NVME_IU_DATA_IN;
    }
    return (flags & SRB_FLAGS_DATA_OUT) ? CRV_NVME_IU_DATA_OUT : CRV_NVME_IU_NO_DATA;
}

// Works for both request block forms, since Storport's extended block keeps SrbStatus at the same
// offset. The whole byte is replaced, flag bits included.
void NviSetStatus(PVOID Srb, UCHAR Status) {
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = Status;
}

// Assigns offsetFlags whole, which clears any last-entry flag; the build therefore sets that flag
// only after the list is filled. Address 0x320000000 is stored as high 3, low 0x20000000.
void NviSge(NvmeSglEntry* Entry, ULONG64 Address, ULONG Offset, ULONG Length) {
    Entry->addressHigh = (ULONG)(Address >> 32);
    Entry->addressLow = (ULONG)Address;
    Entry->offsetFlags = Offset & NVI_SGE_OFFSET_MASK;
    Entry->length = Length;
}

}  // namespace

PUCHAR NvmContextCompletionRecord(IocbContext* Context) {
    return (PUCHAR)Context->iocb + CRV_NVME_COMPLETION_RECORD_OFFSET;
}

// Returns CRV_START_SCSI_BUILT when the context is ready to issue. CRV_START_SCSI_STATUS means
// nothing may be issued; the caller completes the request with the status left in the SRB. No I/O
// queue is taken here, so a built command can still end BUSY at issue.
ULONG CrvBridgeBuildNvmeCommand(CrvDeviceExtension* Adapter, IocbContext* Context) {
    PVOID srb = Context->srb;
    auto* node = (NvmeNodeObject*)Context->node;
    FcNodeObject* fcNode = node != nullptr ? node->fcNode : nullptr;
    if (srb == nullptr) {
        return CRV_START_SCSI_STATUS;
    }
    if (fcNode == nullptr || (fcNode->flags & FC_NODE_GONE)) {
        NviSetStatus(srb, SRB_STATUS_SELECTION_TIMEOUT);
        return CRV_START_SCSI_STATUS;
    }
    ULONG length = CrvSrbGetDataTransferLength(srb);
    Context->payloadLength = length;
    Context->maxResponseLength = length;
    PUCHAR iu = NvmContextCommandIu(Context);
    // Cleared first because the translation and the header each fill only their own part of the
    // IU.
    RtlZeroMemory(iu, CRV_NVME_CMD_IU_BYTES);
    // A refusal leaves its own SRB status, such as SRB_STATUS_INVALID_LUN for a LUN beyond the
    // node's namespaces, so none is set here.
    if (!CrvNvmeTranslate(Adapter, srb, node, iu + CRV_NVME_CMD_IU_SQE)) {
        return CRV_START_SCSI_STATUS;
    }
    UCHAR direction = NviDirection(srb);
    NvmFillCmdIuHeader(iu, direction, length);

    // The list: the IU, the ERSP buffer, then Storport's elements with their running offsets.
    auto* sgl = (NvmeSglEntry*)Context->bdeList;
    NviSge(&sgl[0], Context->requestPhysical, 0, CRV_NVME_CMD_IU_BYTES);
    NviSge(&sgl[1], Context->responsePhysical, 0, CRV_NVME_ERSP_BYTES);
    ULONG count = NVI_FIRST_DATA_ENTRY;
    PSTOR_SCATTER_GATHER_LIST sg =
        length != 0 ? StorPortGetScatterGatherList(Adapter, (PSCSI_REQUEST_BLOCK)srb) : nullptr;
    ULONG offset = 0;
    // bdeCapacity counts DhiBde units while this list is made of NvmeSglEntry, so the room is
    // converted through bytes and rounded down.
    ULONG capacity = (ULONG)Context->bdeCapacity * sizeof(DhiBde) / sizeof(NvmeSglEntry);
    // Three elements of 4,096 bytes for a 12,288-byte read get offsets 0, 4096 and 8192 in entries
    // 2 to 4, and count ends at 5.
    for (ULONG i = 0; sg != nullptr && i < sg->NumberOfElements && offset < length; i++) {
        if (count >= capacity) {
            CrvDebugTraceAdapter(
                Adapter, "CrvBridgeBuildNvmeCommand: %d elements exceed the list of %d...\n",
                sg->NumberOfElements, capacity);
            NviSetStatus(srb, SRB_STATUS_INVALID_REQUEST);
            return CRV_START_SCSI_STATUS;
        }
        ULONG piece = sg->List[i].Length;
        // Trims an element that runs past the transfer: for a 512-byte read, a 4,096-byte element
        // gives a 512-byte entry.
        if (piece > length - offset) {
            piece = length - offset;
        }
        NviSge(&sgl[count], (ULONG64)sg->List[i].PhysicalAddress.QuadPart, offset, piece);
        offset += piece;
        count++;
    }
    // Also catches a missing list: with sg null and a nonzero length, offset is still 0.
    if (offset != length) {
        // The SGL would describe less than the IU promises the controller.
        NviSetStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return CRV_START_SCSI_STATUS;
    }
    // Without data, count is still 2 and the flag lands on the ERSP entry.
    sgl[count - 1].offsetFlags |= NVI_SGE_LAST;
    Context->sgeCount = (USHORT)count;
    // One byte wide, so it stops at 255; sgeCount keeps the full count.
    Context->bdesInUse = (UCHAR)(count < 0xFF ? count : 0xFF);
    Context->ownSgl = sgl;
    Context->ownSglPhysical = Context->bdeListPhysical;

    NvmeIoWqeInputs in = {};
    in.byReference = (BOOLEAN)((CrvNvmeGetDbgMode(Adapter) & NVM_DBG_IU_BY_REFERENCE) != 0);
    in.iuPhysical = Context->requestPhysical;
    in.direction = direction;
    in.transferLength = length;
    in.classCode = Adapter->switches.iocbClass;
    in.timer = NvmTimerByte(CrvSrbGetTimeOutValue(srb));
    // Null without data entries, as entry 2 would then hold whatever an earlier command left
    // there.
    in.firstData = Dhi4AbIsPbdeEnabled(Context->port) && count > NVI_FIRST_DATA_ENTRY
                       ? &sgl[NVI_FIRST_DATA_ENTRY]
                       : nullptr;
    // Needs the finished IU, which is embedded in the entry by default. The queue's connection id
    // and sequence number are stamped into both at issue.
    NvmBuildIoWqe((PULONG)Context->wqe, iu, &in);

    RtlZeroMemory(Context->responseArea, CRV_NVME_ERSP_BYTES);
    // A cleared record reads as status 0, success, so the adapter's entry must be copied in before
    // the completion handler runs.
    RtlZeroMemory(NvmContextCompletionRecord(Context), CRV_NVME_COMPLETION_RECORD_BYTES);
    Context->nvmeCompletion = NvmContextCompletionRecord(Context);
    Context->nvmeRequest = nullptr;
    Context->IocbType = DHI4_IOCB_TYPE_NVME_FAST;
    Context->completionRoutine = CrvBridgeNvmeCompletionHandler;
    Context->completionArgument = Adapter;
    Context->readyToIssue = 1;
    UCHAR token = Dhi4AbAllocChannelToken(Context->port, 0);
    Context->command.path = token;
    SrbContext* request = CrvBridgeGetSrbContext(srb);
    request->header.channelToken = token;
    request->header.issueRoutine = CrvBridgeIssueDHI4FCPCommand;
    return CRV_START_SCSI_BUILT;
}

// A null result is recorded too, so nvmeRequest names a queue only while the command holds one.
NvmeQueueEntry* NvmTakeIoQueue(IocbContext* Context, PUSHORT Slot) {
    auto* node = (NvmeNodeObject*)Context->node;
    NvmeQueueEntry* queue = FcPortNvmeAllocIOQ(node, Slot, Context);
    Context->nvmeRequest = queue;
    return queue;
}

void NvmReturnIoQueue(NvmeNodeObject* Node, NvmeQueueEntry* Queue, PUSHORT Slot) {
    FcPortNvmeFreeQEntry(Node, Queue, Slot);
}

void CrvBridgeNvmeCompletionHandler(IocbContext* Context, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)Argument;
    PVOID srb = Context->srb;
    // Cleared only here because the step that copies in the adapter's completion still uses it to
    // hand the SQ head to the queue.
    Context->nvmeRequest = nullptr;
    if (srb == nullptr) {
        return;
    }
    const UCHAR* record = NvmContextCompletionRecord(Context);
    UCHAR status = record[1];
    // Its meaning depends on the status: the response length for an ERSP, the reason code for a
    // local reject.
    ULONG extended = NvmGetLe32(record + 8);
    switch (status) {
        case NVI_STATUS_SUCCESS:
            NviSetStatus(srb, SRB_STATUS_SUCCESS);
            break;
        case NVI_STATUS_ERSP:
            // A 12-byte response, for example, ends with the adapter's abort status and the
            // response area is not read.
            if (extended < CRV_NVME_ERSP_BYTES) {
                CrvDebugTraceAdapter(
                    adapter, "CrvBridgeNvmeCompletionHandler: short response: %d bytes...\n",
                    extended);
                NviSetStatus(srb, adapter->abortSrbStatus);
            } else {
                // Status and sense come from the ERSP: 256 bytes moved of 512 gives
                // SRB_STATUS_DATA_OVERRUN with length 256.
                CrvBridgeHandleNvmeRsp(adapter, srb, Context->responseArea);
            }
            break;
        case NVI_STATUS_REMOTE_STOP:
            CrvBridgeReportError(adapter, 1, NVI_REPORT_TRANSPORT, NVI_REPORT_REMOTE_STOP);
            NviSetStatus(srb, adapter->abortSrbStatus);
            break;
        case NVI_STATUS_LOCAL_REJECT: {
            // The bridge's local-error mapping reads the reason where an IOCB response has it,
            // and the remote port from the context's node: the FC node behind this one.
            auto* node = (NvmeNodeObject*)Context->node;
            // Reason 0x02, a sequence timeout, ends as SRB_STATUS_COMMAND_TIMEOUT.
            Context->iocb->parameter = extended;
            Context->response = Context->iocb;
            Context->node = node != nullptr ? node->fcNode : nullptr;
            CrvBridgeHandleLocalError(Context, Context->port, adapter);
            // Put back before the common completion below, so that the context again names its
            // NVMe node.
            Context->node = node;
            break;
        }
        default:
            // The status goes in the second byte, so status 4 reports 1024, just as remote stop,
            // status 2, reports 512.
            CrvBridgeReportError(adapter, 1, NVI_REPORT_TRANSPORT, (ULONG)status << 8);
            NviSetStatus(srb, adapter->abortSrbStatus);
            break;
    }
    // Comes last, once the switch has settled the SRB's status; only a context without an SRB
    // skips it.
    CrvBridgeCompleteScsiCommand(Context, Context->port);
}
