// T10 protection information on DHI-4 adapters whose firmware inserts and strips it: the
// standard-INQUIRY probe that decides per target whether protection is active, and the seed SGE
// that the SGE-list builder adds to each protected block read or write of such a target.
// The seed is built in build-I/O at DISPATCH; the probe is issued under the adapter lock (node-up,
// the one-second timer) or in the REPORT LUNS completion, and its completion runs in completion
// processing.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"

namespace {

#define PRT_INQUIRY_LENGTH 171
#define PRT_INQUIRY_RING 2
#define PRT_INQUIRY_BDES 3
#define PRT_INQUIRY_TIMEOUT 10
#define PRT_VENDOR_OFFSET 8
#define PRT_CAPACITY_BLOCK_OFFSET 8  // READ CAPACITY (16) data: logical block length
#define PRT_CAPACITY_BLOCK_END 12
#define PRT_VENDOR_LENGTH 8
#define PRT_SEED_TYPE 0x40  // byte 11: SGE type 8 (seed), not last
#define PRT_SEED_WRITE 0x08
#define PRT_SEED_READ 0x68  // 0x08 plus the reference and guard check enables
#define PRT_SEED_BYTE15 0x01
#define PRT_PROTECT_001 0x20  // RDPROTECT / WRPROTECT = 001b in CDB byte 1 bits 5-7

// One protected operation: its CDB operation code, whether it reads, and the CDB offset of the
// low 32 bits of its logical block address.
struct PrtOperation {
    UCHAR opcode;
    UCHAR read;
    UCHAR lbaOffset;
};

const PrtOperation kPrtOperations[] = {
    {SCSIOP_READ, 1, 2},
    {SCSIOP_WRITE, 0, 2},
    {SCSIOP_WRITE_VERIFY, 0, 2},
    {SCSIOP_VERIFY, 0, 2},
    {SCSIOP_WRITE_SAME, 0, 2},
    {SCSIOP_READ16, 1, 6},
    {SCSIOP_COMPARE_AND_WRITE, 0, 6},
    {SCSIOP_WRITE16, 0, 6},
    {SCSIOP_VERIFY16, 0, 6},
    {SCSIOP_WRITE_SAME16, 0, 6},
    {SCSIOP_READ12, 1, 2},
    {SCSIOP_WRITE12, 0, 2},
    {SCSIOP_VERIFY12, 0, 2},
};

const PrtOperation* PrtFind(UCHAR Opcode) {
    for (const PrtOperation& op : kPrtOperations) {
        if (op.opcode == Opcode) {
            return &op;
        }
    }
    return nullptr;
}

// The array family whose vendor-specific INQUIRY bytes mark protection as active.
const CHAR kPrtVendor[PRT_VENDOR_LENGTH + 1] = "DIFARRAY";

}  // namespace

BOOLEAN CrvBridgeIsProtectedOperation(UCHAR Opcode, PBOOLEAN Read) {
    const PrtOperation* op = PrtFind(Opcode);
    if (op != nullptr && Read != nullptr) {
        *Read = (BOOLEAN)op->read;
    }
    return (BOOLEAN)(op != nullptr);
}

ULONG CrvBridgeProtectedLength(ULONG Length, ULONG BlockSize) {
    // 8 bytes of protection information per logical block.
    if (BlockSize == 0 || BlockSize == CRV_PROTECTION_DEFAULT_BLOCK) {
        return Length + ((Length >> 6) & ~7U);
    }
    return Length + (Length / BlockSize) * 8;
}

void CrvBridgeNoteReadCapacity(LunContext* Lun, PVOID Srb) {
    auto* node = Lun != nullptr ? (FcNodeObject*)Lun->node : nullptr;
    auto* data = (PUCHAR)CrvSrbGetDataBuffer(Srb);
    if (node == nullptr || (node->flags & FC_NODE_NVME) || data == nullptr ||
        CrvSrbGetDataTransferLength(Srb) < PRT_CAPACITY_BLOCK_END) {
        return;
    }
    ULONG block = FcReadBe32(data, PRT_CAPACITY_BLOCK_OFFSET);
    if (block != 0) {
        node->protectionBlockSize = block;
    }
}

BOOLEAN CrvBridgeAddDifSge(CrvDeviceExtension* Adapter, IocbContext* Context, PVOID Sge) {
    UNREFERENCED_PARAMETER(Adapter);
    PUCHAR cdb = CrvFcpCmndOf(Context->requestArea)->cdb;
    const PrtOperation* op = PrtFind(cdb[0]);
    if (op == nullptr) {
        return FALSE;
    }
    cdb[1] = (UCHAR)((cdb[1] & 0x1F) | PRT_PROTECT_001);
    ULONG tag = FcReadBe32(cdb, op->lbaOffset);
    auto* seed = (PUCHAR)Sge;
    CrvSanityZeroMemory(seed, sizeof(Dhi4Sge));
    auto* words = (PULONG)Sge;
    if (op->read) {
        words[0] = tag;
    } else {
        words[1] = tag;
    }
    seed[11] = PRT_SEED_TYPE;
    seed[14] = op->read ? PRT_SEED_READ : PRT_SEED_WRITE;
    seed[15] = PRT_SEED_BYTE15;
    return TRUE;
}

BOOLEAN CrvBridgeIssueDIFInquiry(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeIssueDIFInquiry: Issuing Inquiry for DID: %X: Address: %X...\n",
                         Node->did, (ULONG)Node->scsiAddress);
    // Every caller already holds the adapter lock (node-up, the timer) or its completion
    // vector's lock (the REPORT LUNS completion), so the context is taken in place.
    CrvAllocContextRequest take = {nullptr, PRT_INQUIRY_RING};
    CrvBridgeAllocIocbContextInSynch(Adapter, &take);
    IocbContext* c = take.result;
    if (c == nullptr) {
        return FALSE;
    }
    if (c->bdeCapacity < PRT_INQUIRY_BDES || c->responseArea == nullptr ||
        c->requestArea == nullptr) {
        DhiCommonFreeIocbContext(c->ring, c);
        return FALSE;
    }
    UCHAR cdb[16] = {SCSIOP_INQUIRY};
    cdb[4] = PRT_INQUIRY_LENGTH;
    CrvBridgeStartProbeCommand(Adapter, Node, c, cdb, PRT_INQUIRY_LENGTH, PRT_INQUIRY_LENGTH,
                               PRT_INQUIRY_BDES, PRT_INQUIRY_TIMEOUT,
                               CrvBridgeDIFInquiryCompletion);
    return TRUE;
}

void CrvBridgeDIFInquiryCompletion(IocbContext* Context, PVOID Port) {
    auto* port = (PortObject*)Port;
    CrvDeviceExtension* adapter = port->upperContext;
    auto* node = (FcNodeObject*)Context->node;
    DhiIocb* response = Context->response != nullptr ? Context->response : Context->iocb;
    UCHAR status = (UCHAR)(response->ownerStatus >> 4);
    CrvDebugTraceAdapter(
        adapter,
        "CrvBridgeDIFInquiryCompletion: Response status: %X: DID: %X: Upper address: %X... Flag %X\n",
        (ULONG)status, node->did, (ULONG)node->scsiAddress, (ULONG)node->lunFlags);
    if (node->lunFlags & CRV_NODE_LUN_DIF_PAUSED) {
        node->lunFlags &= (USHORT)~CRV_NODE_LUN_DIF_PAUSED;
        CrvBridgeResumeAdapter(adapter);
    }
    node->lunFlags &= (USHORT)~CRV_NODE_LUN_DIF_REPROBE;
    node->lunFlags |= CRV_NODE_LUN_DIF_PROBED;
    if (status != 0) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeDIFInquiryCompletion: Local error indication: statLocalError: %X...\n",
            response->parameter);
    } else {
        CrvDebugTraceAdapter(
            adapter, "CrvBridgeDIFInquiryCompletion: Completed command: DID: %X ...\n", node->did);
        PUCHAR data = Context->responseArea;
        if (RtlCompareMemory(data + PRT_VENDOR_OFFSET, kPrtVendor, PRT_VENDOR_LENGTH) ==
            PRT_VENDOR_LENGTH) {
            CrvDebugTraceAdapter(adapter, "CrvBridgeDIFInquiryCompletion: DID: %X DIF %X...\n",
                                 node->did, (ULONG)data[170]);
            node->lunFlags |= CRV_NODE_LUN_DIF_VENDOR;
            if (data[168] == 2 && data[169] == 1 && (data[170] & 0x80) != 0) {
                node->lunFlags |= CRV_NODE_LUN_DIF_ACTIVE;
            } else {
                node->lunFlags &= (USHORT)~CRV_NODE_LUN_DIF_ACTIVE;
            }
        } else {
            node->lunFlags &= (USHORT)~CRV_NODE_LUN_DIF_ACTIVE;
        }
    }
    DhiCommonFreeIocbContext(Context->ring, Context);
}
