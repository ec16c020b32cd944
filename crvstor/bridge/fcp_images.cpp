// FCP command images: the FCP_CMND IU, the time-out byte, the standard and extended DHI-2/3
// FCP IOCBs with their BDEs, and the two DHI-4 work queue entry forms (a BDE list the ring turns
// into the exchange's SGL, or the request's own SGE list), with the DHI-4 channel token and VFA
// priority. Build-I/O at DISPATCH on any processor; a builder writes only the request's own SRB
// extension and never fails.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"

BOOLEAN CrvBridgeIssueFcpCommand(CrvDeviceExtension* Adapter, PVOID IssueBlock);
BOOLEAN CrvBridgeIssueDHI4FCPCommand(CrvDeviceExtension* Adapter, PVOID IssueBlock);
void CrvBridgeFCPCompletionHandler(IocbContext* Context, PVOID Adapter);

namespace {

#define FCI_TIMEOUT_NONE_ABOVE 257
#define FCI_TIMEOUT_KEEP_UP_TO 5
#define FCI_TIMEOUT_MARGIN 2
#define FCI_TIMEOUT_CLAMP 60

// IOCB word 7 (bytes 28-31).
#define FCI_OWNER_LAST_ONE_BDE 0x07  // byte 28 bits 0-2
#define FCI_OWNER 0x01
#define FCI_LAST_ENTRY 0x02
#define FCI_READ_CHECK 0x20  // byte 30 bits 4-5 = 2
#define FCI_CLASS_MASK 0x07

// Extended IOCB.
#define FCI_EXT_SIZE 128
#define FCI_EXT_FCP_CMND 96
#define FCI_EXT_RSP_WORD 12
#define FCI_EXT_BDE_COUNT 40
#define FCI_EXT_DATA_WORD 15
#define FCI_EXT_EMBEDDED_BDES 3
#define FCI_EXT_LIST_FLAGS 63

// DHI-4 entries.
#define FCI_WQE10_BITS0_3 0x0000000FU
#define FCI_WQE10_IO_DIRECTION 0x00002000U  // bit 13: set for reads
#define FCI_WQE11_PBDE 0x00000020U
#define FCI_WQE11_BITS4_6 0x00000070U
#define FCI_SGE_OFFSET_MASK 0x000FFFFFU
#define FCI_SGE_LAST 0x80000000U
#define FCI_WQE7_DIF_MASK 0x00000003U
#define FCI_WQE7_DIF_STRIP 0x00000002U   // read: check and strip the protection information
#define FCI_WQE7_DIF_INSERT 0x00000003U  // write: insert it
#define FCI_IMMEDIATE_FCP_CMND 0x01000020U

SrbContext* FciRequest(IocbContext* Context) {
    return CrvBridgeGetSrbContext(Context->srb);
}

// The LUN map entry the request addresses: a pass-through's own, or the LunContext's.
CrvLunMapEntry* FciLunEntry(SrbContext* Request, PVOID Srb) {
    if (Request->header.lunMapOverride != nullptr) {
        return (CrvLunMapEntry*)Request->header.lunMapOverride;
    }
    auto* lun = (LunContext*)Request->header.lunContext;
    if (lun == nullptr || lun->lunMap == nullptr) {
        return nullptr;
    }
    UCHAR path = 0, target = 0, n = 0;
    CrvBridgeGetRequestAddress(Request, Srb, &path, &target, &n);
    return &lun->lunMap[n];
}

// Data length, FCP_CMND (zeroed, task attribute, direction, CDB, FCP_DL); the command code.
UCHAR FciFillFcpCmnd(IocbContext* Context, PVOID Srb, ULONG* Length) {
    CrvFcpCmnd* fcp = CrvFcpCmndOf(Context->requestArea);
    ULONG length = CrvSrbGetDataTransferLength(Srb);
    Context->payloadLength = length;
    *Length = length;
    CrvSanityZeroMemory(fcp, sizeof(*fcp));
    switch (CrvSrbGetQueueAction(Srb)) {
        case SRB_HEAD_OF_QUEUE_TAG_REQUEST:
            fcp->taskAttribute = CRV_FCP_ATTRIBUTE_HEAD;
            break;
        case SRB_ORDERED_QUEUE_TAG_REQUEST:
            fcp->taskAttribute = CRV_FCP_ATTRIBUTE_ORDERED;
            break;
        default:
            break;
    }
    ULONG flags = CrvSrbGetFlags(Srb);
    UCHAR command = CRV_FCP_CMD_NO_DATA;
    if (flags & SRB_FLAGS_DATA_IN) {
        command = CRV_FCP_CMD_READ;
        fcp->control = CRV_FCP_RDDATA;
    } else if (flags & SRB_FLAGS_DATA_OUT) {
        command = CRV_FCP_CMD_WRITE;
        fcp->control = CRV_FCP_WRDATA;
    }
    FcWriteBe32(fcp->dataLength, 0, length);
    UCHAR cdbLength = 0;
    PUCHAR cdb = CrvSrbGetCdb(Srb, &cdbLength);
    if (cdb != nullptr) {
        CrvSanityMemCopy(fcp->cdb, cdb,
                         cdbLength < CRV_FCP_CDB_SIZE ? cdbLength : CRV_FCP_CDB_SIZE);
    }
    return command;
}

// The data entries of a request: one per scatter-gather element while data remains.
ULONG FciDataEntries(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Length) {
    PSTOR_SCATTER_GATHER_LIST sg =
        Length != 0 ? StorPortGetScatterGatherList(Adapter, (PSCSI_REQUEST_BLOCK)Srb) : nullptr;
    ULONG entries = 0;
    ULONG remaining = Length;
    for (ULONG i = 0; sg != nullptr && i < sg->NumberOfElements && remaining != 0; i++) {
        ULONG size = sg->List[i].Length;
        entries++;
        remaining = size < remaining ? remaining - size : 0;
    }
    return entries;
}

// A descriptor list of the SRB extension holds Room entries: what the adapter reads of it in one
// physically contiguous piece (DHI-2/3 BDEs, the DHI-4 request's own SGEs), or what the host's
// translation of a DHI-4 BDE list takes. A longer list is never written nor handed on, so no
// element is dropped and no DMA runs past the list: the request fails as build-I/O fails a
// scatter-gather list it cannot carry (SRB_STATUS_INVALID_REQUEST, report 202). FALSE then.
BOOLEAN FciListFits(CrvDeviceExtension* Adapter, IocbContext* Context, ULONG Entries, ULONG Room) {
    if (Entries <= Room) {
        return TRUE;
    }
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeBuildScsiCommand: descriptor list of %d entries: the SRB extension holds %d...\n",
        Entries, Room);
    CrvBridgeReportError(Adapter, 3, CRV_REPORT_SG_LIST, 0);
    ((PSCSI_REQUEST_BLOCK)Context->srb)->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    Context->readyToIssue = 0;
    return FALSE;
}

// The list of the FCP_CMND, the FCP_RSP and one BDE per data element within the context's
// capacity; otherwise the request fails as FciListFits fails it.
BOOLEAN FciBdeListFits(CrvDeviceExtension* Adapter, IocbContext* Context) {
    PVOID srb = Context->srb;
    return FciListFits(
        Adapter, Context,
        DHI_CONTEXT_EXTRA_BDES + FciDataEntries(Adapter, srb, CrvSrbGetDataTransferLength(srb)),
        Context->bdeCapacity);
}

// The FCP_CMND and FCP_RSP entries and one BDE per scatter-gather element while data remains;
// the number of data entries.
ULONG FciWriteBdeList(CrvDeviceExtension* Adapter, IocbContext* Context, PVOID Srb, ULONG Length,
                      UCHAR DataFlags) {
    DhiBde* list = Context->bdeList;
    DhiBdeSet(&list[0], CRV_SRB_FCP_CMND_SIZE, DHI_BDE_OUTBOUND, Context->requestPhysical);
    DhiBdeSet(&list[1], CRV_FCP_RSP_AREA, DHI_BDE_OUTBOUND, Context->fcpResponsePhysical);
    ULONG entries = 0;
    PSTOR_SCATTER_GATHER_LIST sg =
        Length != 0 ? StorPortGetScatterGatherList(Adapter, (PSCSI_REQUEST_BLOCK)Srb) : nullptr;
    ULONG remaining = Length;
    for (ULONG i = 0; sg != nullptr && i < sg->NumberOfElements && remaining != 0; i++) {
        ULONG size = sg->List[i].Length;
        DhiBdeSet(&list[2 + entries], size, DataFlags,
                  (ULONG64)sg->List[i].PhysicalAddress.QuadPart);
        entries++;
        remaining = size < remaining ? remaining - size : 0;
    }
    return entries;
}

void FciFinish(IocbContext* Context, UCHAR Ready, UCHAR Type, CRV_ISSUE_ROUTINE* Issue) {
    Context->completionRoutine = CrvBridgeFCPCompletionHandler;
    Context->completionArgument = FciRequest(Context)->header.adapter;
    Context->readyToIssue = Ready;
    Context->IocbType = Type;
    FciRequest(Context)->header.issueRoutine = Issue;
}

BOOLEAN FciClampTimeout(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->SrbTimeout == 1);
}

// The first words of a DHI-4 entry both forms share: command, length, class, time-out, command
// type, and the IOCB image's command byte and last-entry bit the filter and completion read.
void FciWqeCommon(CrvDeviceExtension* Adapter, IocbContext* Context, PVOID Srb, UCHAR Command,
                  ULONG Length) {
    PULONG w = (PULONG)Context->wqe;
    PUCHAR b = (PUCHAR)Context->wqe;
    b[DHI4_WQE_COMMAND_BYTE] = Command;
    w[DHI4_WQE_TOTAL_LENGTH_WORD] = Length;
    w[7] |= ((ULONG)Adapter->switches.iocbClass & FCI_CLASS_MASK) << DHI4_WQE7_CLASS_SHIFT;
    if (Command != CRV_FCP_CMD_NO_DATA) {
        w[7] |= DHI4_WQE7_PU_READ_CHECK;
    }
    b[DHI4_WQE_TIMER_BYTE] = CrvBridgeFcpTimeoutByte(CrvSrbGetTimeOutValue(Srb), FALSE);
    w[10] &= ~(DHI4_WQE10_BIT9 | DHI4_WQE10_INLINE_SGL);
    w[10] |= DHI4_WQE10_BIT7 | DHI4_WQE10_BIT8;
    if (Command == CRV_FCP_CMD_READ) {
        w[10] |= FCI_WQE10_IO_DIRECTION;
    }
    w[11] &= ~DHI4_WQE11_TYPE_MASK;
    if (Command == CRV_FCP_CMD_WRITE) {
        w[11] |= DHI4_WQE_TYPE_FCP_WRITE;
    }
    CrvSanityZeroMemory(Context->iocb, DHI_IOCB_BASE_SIZE);
    Context->iocb->ulpCommand = Command;
    Context->iocb->ownerStatus = FCI_LAST_ENTRY;
}

// FCP_CMND, the entry's first EntryBytes cleared, and the words both DHI-4 forms share.
void FciWqeBegin(CrvDeviceExtension* Adapter, IocbContext* Context, ULONG EntryBytes,
                 ULONG* Length) {
    UCHAR command = FciFillFcpCmnd(Context, Context->srb, Length);
    CrvSanityZeroMemory(Context->wqe, EntryBytes);
    FciWqeCommon(Adapter, Context, Context->srb, command, *Length);
}

// The channel token and, on a VFA LUN, the CS_CTL priority (both DHI-4 forms).
void FciChannelAndPriority(CrvDeviceExtension* Adapter, IocbContext* Context, PVOID Srb) {
    SrbContext* request = FciRequest(Context);
    PULONG w = (PULONG)Context->wqe;
    PUCHAR b = (PUCHAR)Context->wqe;
    w[10] &= ~(DHI4_WQE10_PRIORITY_VFA | DHI4_WQE10_PRIORITY_ENABLE);
    b[DHI4_WQE_PRIORITY_BYTE] = 0;
    Context->command.priority = 0;
    if (CrvFcpCmndOf(Context->requestArea)->taskAttribute != CRV_FCP_ATTRIBUTE_SIMPLE) {
        return;  // no token: the command path stays 0xFF
    }
    CrvLunMapEntry* entry = nullptr;
    if (DhiCommonIsVfaEnabled(Context->port)) {
        auto* lun = (LunContext*)request->header.lunContext;
        if (lun != nullptr && lun->lunMap != nullptr) {
            entry = FciLunEntry(request, Srb);
        }
    }
    BOOLEAN vfa = (BOOLEAN)(entry != nullptr && (entry->flags & CRV_LUN_VFA_ENABLED) != 0);
    UCHAR token = Dhi4AbAllocChannelToken(Context->port, vfa ? 1 : 0);
    Context->command.path = token;
    request->header.channelToken = token;
    if (!vfa) {
        return;
    }
    UCHAR priority = entry->vfaPriority != 0 ? entry->vfaPriority : Adapter->VelvPriority;
    w[10] |= DHI4_WQE10_PRIORITY_VFA | DHI4_WQE10_PRIORITY_ENABLE;
    b[DHI4_WQE_PRIORITY_BYTE] = (UCHAR)(priority * 2);
    Context->command.priority = (UCHAR)(priority * 2 | 1);
}

// The node of a request that gets protection information: the adapter inserts and strips it
// and the LunContext's FCP node has protection active.
FcNodeObject* FciProtectedNode(CrvDeviceExtension* Adapter, IocbContext* Context) {
    if (!Adapter->difEnabled) {
        return nullptr;
    }
    auto* lun = (LunContext*)FciRequest(Context)->header.lunContext;
    auto* node = lun != nullptr ? (FcNodeObject*)lun->node : nullptr;
    if (node == nullptr || (node->flags & FC_NODE_NVME) ||
        (node->lunFlags & CRV_NODE_LUN_DIF_ACTIVE) == 0) {
        return nullptr;
    }
    return node;
}

}  // namespace

UCHAR CrvBridgeFcpTimeoutByte(ULONG TimeOutValue, BOOLEAN Clamp) {
    ULONG value = TimeOutValue;
    if (value > FCI_TIMEOUT_NONE_ABOVE) {
        value = 0;
    } else if (value > FCI_TIMEOUT_KEEP_UP_TO) {
        value -= FCI_TIMEOUT_MARGIN;
    }
    if (Clamp && (value == 0 || value > FCI_TIMEOUT_CLAMP)) {
        value = FCI_TIMEOUT_CLAMP;
    }
    return (UCHAR)value;
}

void CrvBridgeGetRequestAddress(SrbContext* Request, PVOID Srb, PUCHAR Path, PUCHAR Target,
                                PUCHAR Lun) {
    if (Request != nullptr && Request->header.ownAddress) {
        *Path = Request->header.ownPath;
        *Target = Request->header.ownTarget;
        *Lun = Request->header.ownLun;
        return;
    }
    *Path = *Target = *Lun = 0;
    if (Srb != nullptr) {
        CrvSrbGetAddress(Srb, Path, Target, Lun);
    }
}

LunContext* CrvBridgeGetLunContext(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target) {
    if (Path >= CRV_SCSI_PATHS || Target >= CRV_SCSI_TARGETS) {
        return nullptr;
    }
    return &Adapter->lunContexts[(ULONG)Path * CRV_SCSI_TARGETS + Target];
}

BOOLEAN CrvBridgeBuildScsiCommand(CrvDeviceExtension* Adapter, IocbContext* Context) {
    PortObject* port = Context->port;
    if (DhiCommonGetDhiLevel(port) >= 4) {
        return CrvBridgeBuildDHI4ScsiCommand(Adapter, Context);
    }
    if (port->dhi3Mode) {
        CrvBridgeBuildScsiCommandExtended(Adapter, Context);
        return FALSE;
    }
    if (!FciBdeListFits(Adapter, Context)) {
        return FALSE;
    }
    PVOID srb = Context->srb;
    ULONG length = 0;
    UCHAR command = FciFillFcpCmnd(Context, srb, &length);
    if (Adapter->switches.oemTaskAttributeValid) {
        CrvFcpCmndOf(Context->requestArea)->taskAttribute = Adapter->switches.oemTaskAttribute;
    }
    DhiIocb* iocb = Context->iocb;
    CrvSanityZeroMemory(iocb, DHI_IOCB_BASE_SIZE);
    iocb->ownerStatus = FCI_OWNER_LAST_ONE_BDE;
    iocb->ulpCommand = command;
    iocb->classFlags = (UCHAR)((Adapter->switches.iocbClass & FCI_CLASS_MASK) |
                               (command == CRV_FCP_CMD_READ ? FCI_READ_CHECK : 0));
    iocb->parameter = length;
    iocb->ioTag = Context->ioTag;
    ULONG entries = FciWriteBdeList(Adapter, Context, srb, length, DHI_BDE_OUTBOUND);
    DhiBdeSet(&iocb->bde, (entries + 2) * sizeof(DhiBde), DHI_BDE_LIST, Context->bdeListPhysical);
    iocb->timeout = CrvBridgeFcpTimeoutByte(CrvSrbGetTimeOutValue(srb), FciClampTimeout(Adapter));
    FciFinish(Context, 1, DHI4_IOCB_TYPE_FCP, CrvBridgeIssueFcpCommand);
    return FALSE;
}

void CrvBridgeBuildScsiCommandExtended(CrvDeviceExtension* Adapter, IocbContext* Context) {
    PVOID srb = Context->srb;
    // Up to three elements travel inside the entry; more go to the external list, all of them.
    ULONG entries = FciDataEntries(Adapter, srb, CrvSrbGetDataTransferLength(srb));
    if (entries > FCI_EXT_EMBEDDED_BDES &&
        !FciListFits(Adapter, Context, entries, Context->bdeCapacity)) {
        return;
    }
    SrbContext* request = FciRequest(Context);
    ULONG length = 0;
    UCHAR command = FciFillFcpCmnd(Context, srb, &length);
    CrvFcpCmnd* fcp = CrvFcpCmndOf(Context->requestArea);
    UCHAR attribute = fcp->taskAttribute;
    auto* lun = (LunContext*)request->header.lunContext;
    if (Adapter->switches.qosMode && lun != nullptr) {
        attribute |= (UCHAR)((lun->priority & 0x0F) * 8);
        CrvDebugTraceAdapter(Adapter, "CrvBridgeBuildScsiCommandExtended: fcpCntl1: %X...\n",
                             (ULONG)attribute);
    }
    // The FCP_CMND travels inside the entry: the area in the extension is left clear.
    UCHAR control = fcp->control;
    UCHAR cdb[CRV_FCP_CDB_SIZE];
    CrvSanityMemCopy(cdb, fcp->cdb, CRV_FCP_CDB_SIZE);
    CrvSanityZeroMemory(fcp, sizeof(*fcp));

    PUCHAR b = (PUCHAR)Context->iocb;
    PULONG w = (PULONG)Context->iocb;
    CrvSanityZeroMemory(b, FCI_EXT_SIZE);
    b[28] = FCI_OWNER;
    b[29] = command;
    b[30] = (UCHAR)((Adapter->switches.iocbClass & FCI_CLASS_MASK) |
                    (command == CRV_FCP_CMD_READ ? FCI_READ_CHECK : 0));
    Context->iocb->ioTag = Context->ioTag;
    DhiBdeSet((DhiBde*)&w[0], CRV_SRB_FCP_CMND_SIZE, DHI_BDE_IMMEDIATE, FCI_EXT_FCP_CMND);
    w[4] = length;
    DhiBdeSet((DhiBde*)&w[FCI_EXT_RSP_WORD], CRV_FCP_RSP_AREA, DHI_BDE_FCP_RSP,
              Context->fcpResponsePhysical);
    b[FCI_EXT_BDE_COUNT] = 1;
    if (length != 0) {
        UCHAR flags = command == CRV_FCP_CMD_READ ? DHI_BDE_INBOUND : DHI_BDE_OUTBOUND;
        PSTOR_SCATTER_GATHER_LIST sg =
            StorPortGetScatterGatherList(Adapter, (PSCSI_REQUEST_BLOCK)srb);
        ULONG elements = sg != nullptr ? sg->NumberOfElements : 0;
        if (Adapter->DbgMode != 0) {
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeBuildScsiCommandExtended: ScatterGatherList: NumberOfElements: %d...\n",
                elements);
        }
        ULONG remaining = length;
        ULONG used = 0;
        for (ULONG i = 0; i < elements && remaining != 0; i++) {
            if (used == FCI_EXT_EMBEDDED_BDES) {
                used = 0xFFFFFFFF;  // a fourth element: the external list takes them all
                break;
            }
            ULONG size = sg->List[i].Length;
            DhiBdeSet((DhiBde*)&w[FCI_EXT_DATA_WORD + 3 * used], size, flags,
                      (ULONG64)sg->List[i].PhysicalAddress.QuadPart);
            b[FCI_EXT_BDE_COUNT]++;
            used++;
            remaining = size < remaining ? remaining - size : 0;
        }
        if (used == 0xFFFFFFFF) {
            CrvSanityZeroMemory(&w[FCI_EXT_DATA_WORD], 3 * FCI_EXT_EMBEDDED_BDES * sizeof(ULONG));
            ULONG entries = 0;
            remaining = length;
            for (ULONG i = 0; i < elements && remaining != 0; i++) {
                ULONG size = sg->List[i].Length;
                DhiBdeSet(&Context->bdeList[entries], size, flags,
                          (ULONG64)sg->List[i].PhysicalAddress.QuadPart);
                entries++;
                remaining = size < remaining ? remaining - size : 0;
            }
            DhiBdeSet((DhiBde*)&w[FCI_EXT_DATA_WORD], entries * sizeof(DhiBde), DHI_BDE_LIST,
                      Context->bdeListPhysical);
            b[FCI_EXT_BDE_COUNT] = 2;
            if (Adapter->DbgMode != 0) {
                CrvDebugTraceAdapter(
                    Adapter, "CrvBridgeBuildScsiCommandExtended: BdesConsumed: %d...\n", entries);
            }
        }
    }
    // The embedded FCP_CMND, each word byte-reversed; the LUN (bytes 96-103) is the filter's.
    b[104] = control;
    b[105] = 0;
    b[106] = attribute;
    b[107] = 0;
    for (ULONG i = 0; i < CRV_FCP_CDB_SIZE; i++) {
        b[108 + (i ^ 3)] = cdb[i];
    }
    w[31] = length;
    b[31] = CrvBridgeFcpTimeoutByte(CrvSrbGetTimeOutValue(srb), FciClampTimeout(Adapter));
    FciFinish(Context, 2, DHI4_IOCB_TYPE_FCP, CrvBridgeIssueFcpCommand);
}

BOOLEAN CrvBridgeBuildDHI4ScsiCommand(CrvDeviceExtension* Adapter, IocbContext* Context) {
    if (Adapter->chipType != 0 && Adapter->ConfigScale == 4) {
        return CrvBridgeBuildDHI4ScsiCommandSgl(Adapter, Context);
    }
    PVOID srb = Context->srb;
    if (!FciBdeListFits(Adapter, Context)) {
        return FALSE;
    }
    ULONG length = 0;
    FciWqeBegin(Adapter, Context, DHI4_WQE_BYTES, &length);
    PULONG w = (PULONG)Context->wqe;
    w[10] |= DHI4_WQE10_BIT14;
    ULONG entries = FciWriteBdeList(Adapter, Context, srb, length, DHI_BDE_OUTBOUND);
    DhiBdeSet(&Context->iocb->bde, (entries + 2) * sizeof(DhiBde), DHI_BDE_LIST,
              Context->bdeListPhysical);
    CrvSanityMemCopy(&w[DHI4_WQE_FCP_CMND_WORD], &Context->bdeList[0], sizeof(DhiBde));
    w[DHI4_WQE_PAYLOAD_WORD] =
        DhiBdeGetSize(&Context->bdeList[0]) + DhiBdeGetSize(&Context->bdeList[1]);
    FciFinish(Context, 1, CRV_IOCB_TYPE_DHI4_BDE, CrvBridgeIssueDHI4FCPCommand);
    FciChannelAndPriority(Adapter, Context, srb);
    return TRUE;
}

BOOLEAN CrvBridgeBuildDHI4ScsiCommandSgl(CrvDeviceExtension* Adapter, IocbContext* Context) {
    PVOID srb = Context->srb;
    // The adapter reads this list from the extension by DMA: FCP_CMND, FCP_RSP, the protection
    // seed when there may be one, and the data SGEs.
    ULONG listed = DHI_CONTEXT_EXTRA_BDES + (FciProtectedNode(Adapter, Context) != nullptr) +
                   FciDataEntries(Adapter, srb, CrvSrbGetDataTransferLength(srb));
    ULONG run = 0;
    StorPortGetPhysicalAddress(Adapter, nullptr, Context->bdeList, &run);
    if (!FciListFits(Adapter, Context, listed, run / sizeof(Dhi4Sge))) {
        return FALSE;
    }
    ULONG length = 0;
    FciWqeBegin(Adapter, Context, DHI4_WQE128_WORDS * sizeof(ULONG), &length);
    PULONG w = (PULONG)Context->wqe;
    w[10] &= ~FCI_WQE10_BITS0_3;

    auto* sgl = (Dhi4Sge*)Context->bdeList;
    auto sge = [](Dhi4Sge* Sge, ULONG64 Address, ULONG Offset, ULONG Length) {
        Sge->addressHigh = (ULONG)(Address >> 32);
        Sge->addressLow = (ULONG)Address;
        Sge->offsetType = Offset & FCI_SGE_OFFSET_MASK;
        Sge->length = Length;
    };
    sge(&sgl[0], Context->requestPhysical, 0, CRV_SRB_FCP_CMND_SIZE);
    sge(&sgl[1], Context->fcpResponsePhysical, 0, CRV_FCP_RSP_AREA);
    ULONG count = 2;
    FcNodeObject* node = FciProtectedNode(Adapter, Context);
    if (node != nullptr && CrvBridgeAddDifSge(Adapter, Context, &sgl[count])) {
        count++;
        ULONG wire = CrvBridgeProtectedLength(length, node->protectionBlockSize);
        FcWriteBe32(CrvFcpCmndOf(Context->requestArea)->dataLength, 0, wire);
        w[DHI4_WQE_TOTAL_LENGTH_WORD] = wire;
        BOOLEAN read = FALSE;
        CrvBridgeIsProtectedOperation(CrvFcpCmndOf(Context->requestArea)->cdb[0], &read);
        w[7] = (w[7] & ~FCI_WQE7_DIF_MASK) | (read ? FCI_WQE7_DIF_STRIP : FCI_WQE7_DIF_INSERT);
    }
    ULONG firstData = count;
    PSTOR_SCATTER_GATHER_LIST sg =
        length != 0 ? StorPortGetScatterGatherList(Adapter, (PSCSI_REQUEST_BLOCK)srb) : nullptr;
    ULONG offset = 0;
    for (ULONG i = 0; sg != nullptr && i < sg->NumberOfElements && offset < length; i++) {
        sge(&sgl[count], (ULONG64)sg->List[i].PhysicalAddress.QuadPart, offset, sg->List[i].Length);
        offset += sg->List[i].Length;
        count++;
    }
    sgl[count - 1].offsetType |= FCI_SGE_LAST;
    Context->sgeCount = (USHORT)count;
    Context->ownSgl = sgl;
    Context->ownSglPhysical = Context->bdeListPhysical;

    if (DhiCommonGetPortFeatures(Context->port) & DHI_PORT_FEATURE_EMBED_FCP_CMND) {
        w[10] = (w[10] & ~DHI4_WQE10_BIT14) | DHI4_WQE10_WQE128;
        w[DHI4_WQE_FCP_CMND_WORD] = FCI_IMMEDIATE_FCP_CMND;
        w[DHI4_WQE_FCP_CMND_WORD + 1] = DHI4_WQE_IMMEDIATE_PAYLOAD;
        w[DHI4_WQE_FCP_CMND_WORD + 2] = 0;
    } else {
        w[10] |= DHI4_WQE10_BIT14;
        w[DHI4_WQE_FCP_CMND_WORD] = CRV_SRB_FCP_CMND_SIZE;
        w[DHI4_WQE_FCP_CMND_WORD + 1] = (ULONG)Context->requestPhysical;
        w[DHI4_WQE_FCP_CMND_WORD + 2] = (ULONG)(Context->requestPhysical >> 32);
    }
    // The performance BDE names the first data element, which follows the seed when one is there.
    if (Dhi4AbIsPbdeEnabled(Context->port) && count > firstData) {
        w[DHI4_WQE_PBDE_WORD] = sgl[firstData].length & DHI_BDE_SIZE_MASK;
        w[DHI4_WQE_PBDE_WORD + 1] = sgl[firstData].addressLow;
        w[DHI4_WQE_PBDE_WORD + 2] = sgl[firstData].addressHigh;
        w[11] = (w[11] & ~FCI_WQE11_BITS4_6) | FCI_WQE11_PBDE;
    }
    w[DHI4_WQE_PAYLOAD_WORD] = CRV_SRB_FCP_CMND_SIZE + CRV_FCP_RSP_AREA;
    FciFinish(Context, 1, CRV_IOCB_TYPE_DHI4_SGL, CrvBridgeIssueDHI4FCPCommand);
    FciChannelAndPriority(Adapter, Context, srb);
    return TRUE;
}
