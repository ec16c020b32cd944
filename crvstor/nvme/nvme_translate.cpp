// SCSI to NVMe translation of one request for a namespace: the CDB check, the dispatch by
// operation code, the READ and WRITE forms, fixed-format sense, and the mapping of an FC-NVMe
// extended response back to SRB status and sense. Runs in build-I/O (translation) and in the
// completion path (response mapping); touches only the SRB and the SQE it is given, and reads
// the node's flags and namespace table without a lock.
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/nvme/nvme_node.h"
#include "crvstor/nvme/nvme_translate.h"

#include <scsi.h>

namespace {

// CDB operation codes the translation knows.
#define NVX_OP_TEST_UNIT_READY 0x00
#define NVX_OP_REQUEST_SENSE 0x03
#define NVX_OP_READ6 0x08
#define NVX_OP_WRITE6 0x0A
#define NVX_OP_INQUIRY 0x12
#define NVX_OP_MODE_SELECT6 0x15
#define NVX_OP_MODE_SENSE6 0x1A
#define NVX_OP_START_STOP_UNIT 0x1B
#define NVX_OP_READ_CAPACITY10 0x25
#define NVX_OP_READ10 0x28
#define NVX_OP_WRITE10 0x2A
#define NVX_OP_SYNCHRONIZE_CACHE10 0x35
#define NVX_OP_UNMAP 0x42
#define NVX_OP_LOG_SENSE 0x4D
#define NVX_OP_MODE_SELECT10 0x55
#define NVX_OP_MODE_SENSE10 0x5A
#define NVX_OP_PERSISTENT_RESERVE_IN 0x5E
#define NVX_OP_PERSISTENT_RESERVE_OUT 0x5F
#define NVX_OP_READ16 0x88
#define NVX_OP_WRITE16 0x8A
#define NVX_OP_SYNCHRONIZE_CACHE16 0x91
#define NVX_OP_SERVICE_ACTION_IN16 0x9E
#define NVX_OP_REPORT_LUNS 0xA0
#define NVX_OP_READ12 0xA8
#define NVX_OP_WRITE12 0xAA

#define NVX_CONTROL_NACA 0x04
#define NVX_CDB_FUA 0x08

// Additional sense codes used here.
#define NVX_ASC_INVALID_OPCODE 0x20
#define NVX_ASC_LBA_OUT_OF_RANGE 0x21
#define NVX_ASC_INVALID_FIELD 0x24
#define NVX_ASC_INVALID_LUN 0x25
#define NVX_ASC_WRITE_PROTECTED 0x27
#define NVX_ASC_NOT_READY 0x04
#define NVX_ASC_WRITE_ERROR 0x03
#define NVX_ASC_PROTECTION 0x10
#define NVX_ASC_UNRECOVERED_READ 0x11
#define NVX_ASC_INTERNAL_FAILURE 0x44

// The opcodes a CDB may carry at all (others are refused before dispatch).
const UCHAR kAcceptedOpcodes[] = {0x00, 0x03, 0x04, 0x08, 0x0A, 0x12, 0x15, 0x1A, 0x1B, 0x25,
                                  0x28, 0x2A, 0x35, 0x3B, 0x42, 0x4D, 0x55, 0x5A, 0x5E, 0x5F,
                                  0x88, 0x8A, 0x91, 0x9E, 0xA0, 0xA2, 0xA8, 0xAA, 0xB5};

// The length of an accepted opcode's CDB; its last byte is the control byte.
ULONG NvxCdbBytes(UCHAR Opcode) {
    if (Opcode < 0x20) {
        return 6;
    }
    if (Opcode <= 0x5F) {
        return 10;
    }
    return Opcode < 0xA0 ? 16 : 12;
}

void NvxSetStatus(PVOID Srb, UCHAR Status) {
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = Status;
}

void NvxCheckCondition(PVOID Srb, UCHAR Key, UCHAR Asc, UCHAR Ascq) {
    NvxSetStatus(Srb, SRB_STATUS_ERROR);
    CrvNvmeSetSenseData(Srb, SCSISTAT_CHECK_CONDITION, Key, Asc, Ascq);
}

ULONG NvxBe(const UCHAR* Bytes, ULONG Count) {
    ULONG value = 0;
    for (ULONG i = 0; i < Count; i++) {
        value = (value << 8) | Bytes[i];
    }
    return value;
}

// Handlers other work builds (INQUIRY, capacity, mode and log pages, cache, unmap,
// reservations): the request is refused with sense until then.
UCHAR CrvNvmeNotBuilt(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                      BOOLEAN Flag) {
    UNREFERENCED_PARAMETER(Node);
    UNREFERENCED_PARAMETER(Flag);
    UNREFERENCED_PARAMETER(Sqe);
    UCHAR length = 0;
    PUCHAR cdb = CrvSrbGetCdb(Srb, &length);
    CrvDebugTraceAdapter(Adapter, "CrvNvmeTranslate: handler not built: OpCode %X...\n",
                         (ULONG)(cdb != nullptr ? cdb[0] : 0xFF));
    NvxSetStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    CrvNvmeSetSenseData(Srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ILLEGAL_REQUEST,
                        NVX_ASC_INVALID_OPCODE, 0);
    return CRV_NVME_XLATE_COMPLETE;
}

UCHAR NvxTestUnitReady(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                       BOOLEAN Flag) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Flag);
    UNREFERENCED_PARAMETER(Node);
    UNREFERENCED_PARAMETER(Sqe);
    NvxSetStatus(Srb, SRB_STATUS_SUCCESS);
    return CRV_NVME_XLATE_COMPLETE;
}

// One handler per operation code; Flag is 1 for a READ form and ignored elsewhere.
typedef UCHAR NVX_HANDLER(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                          BOOLEAN Flag);

struct NvxOpcode {
    UCHAR opcode;
    NVX_HANDLER* handler;
    BOOLEAN flag;
};

// One row per operation code; the unbuilt handlers answer with sense.
const NvxOpcode kOpcodes[] = {
    {NVX_OP_TEST_UNIT_READY, NvxTestUnitReady, FALSE},
    {NVX_OP_REQUEST_SENSE, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_READ6, CrvNvmeReadWrite6, TRUE},
    {NVX_OP_WRITE6, CrvNvmeReadWrite6, FALSE},
    {NVX_OP_INQUIRY, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_MODE_SELECT6, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_MODE_SELECT10, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_MODE_SENSE6, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_START_STOP_UNIT, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_READ_CAPACITY10, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_READ10, CrvNvmeReadWrite10, TRUE},
    {NVX_OP_WRITE10, CrvNvmeReadWrite10, FALSE},
    {NVX_OP_SYNCHRONIZE_CACHE10, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_SYNCHRONIZE_CACHE16, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_UNMAP, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_LOG_SENSE, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_MODE_SENSE10, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_PERSISTENT_RESERVE_IN, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_PERSISTENT_RESERVE_OUT, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_READ16, CrvNvmeReadWrite16, TRUE},
    {NVX_OP_WRITE16, CrvNvmeReadWrite16, FALSE},
    {NVX_OP_SERVICE_ACTION_IN16, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_REPORT_LUNS, CrvNvmeNotBuilt, FALSE},
    {NVX_OP_READ12, CrvNvmeReadWrite12, TRUE},
    {NVX_OP_WRITE12, CrvNvmeReadWrite12, FALSE},
};

// Fills the SQE of a READ or WRITE once the checks passed, or completes the SRB.
UCHAR NvxReadWrite(PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe, BOOLEAN Read, ULONG64 Lba,
                   ULONG Blocks, BOOLEAN Fua, BOOLEAN CountZeroIsNone) {
    UCHAR path = 0, target = 0, lun = 0;
    CrvSrbGetAddress(Srb, &path, &target, &lun);
    NvmeNamespaceEntry* ns = FcPortNvmeGetNSEntry(Node, lun);
    ULONG length = CrvSrbGetDataTransferLength(Srb);
    if (ns->maxBlocks != 0 && Blocks > ns->maxBlocks) {
        NvxCheckCondition(Srb, SCSI_SENSE_ILLEGAL_REQUEST, NVX_ASC_INVALID_FIELD, 0);
        return CRV_NVME_XLATE_COMPLETE;
    }
    if (length == 0) {
        NvxSetStatus(Srb, SRB_STATUS_SUCCESS);
        return CRV_NVME_XLATE_COMPLETE;
    }
    if (CountZeroIsNone && Blocks == 0) {
        CrvSrbSetDataTransferLength(Srb, 0);
        NvxSetStatus(Srb, SRB_STATUS_DATA_OVERRUN);
        return CRV_NVME_XLATE_COMPLETE;
    }
    // The NLB field holds 65,536 blocks and the SGL offsets 1 MiB: anything larger is refused
    // rather than cut short.
    if (Blocks > CRV_NVME_MAX_BLOCKS || length > CRV_NVME_MAX_TRANSFER) {
        NvxSetStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return CRV_NVME_XLATE_COMPLETE;
    }
    RtlZeroMemory(Sqe, CRV_NVME_SQE_BYTES);
    Sqe[0] = Read ? CRV_NVME_OP_READ : CRV_NVME_OP_WRITE;
    Sqe[1] = CRV_NVME_SQE_SGL;
    NvmPutLe32(Sqe + 4, ns->nsid);
    NvmPutLe32(Sqe + 32, length);
    Sqe[39] = CRV_NVME_SGL_TRANSPORT_DATA;
    NvmPutLe32(Sqe + 40, (ULONG)Lba);
    NvmPutLe32(Sqe + 44, (ULONG)(Lba >> 32));
    NvmPutLe32(Sqe + 48, (Blocks - 1) | (Fua ? CRV_NVME_CDW12_FUA : 0));
    return CRV_NVME_XLATE_SEND;
}

}  // namespace

// ---- the CDB check and sense ----

BOOLEAN CrvNvmeIsInvalidCdb(const UCHAR* Cdb) {
    UCHAR opcode = Cdb[0];
    BOOLEAN known = FALSE;
    for (UCHAR accepted : kAcceptedOpcodes) {
        if (accepted == opcode) {
            known = TRUE;
            break;
        }
    }
    if (!known) {
        return TRUE;
    }
    return (BOOLEAN)((Cdb[NvxCdbBytes(opcode) - 1] & NVX_CONTROL_NACA) != 0);
}

BOOLEAN CrvNvmeSetSenseData(PVOID Srb, UCHAR ScsiStatus, UCHAR SenseKey, UCHAR Asc, UCHAR Ascq) {
    CrvSrbSetScsiStatus(Srb, ScsiStatus);
    UCHAR capacity = 0;
    PUCHAR sense = (PUCHAR)CrvSrbGetSenseBuffer(Srb, &capacity);
    if (ScsiStatus == SCSISTAT_GOOD || sense == nullptr || capacity < CRV_NVME_SENSE_BYTES) {
        return FALSE;
    }
    RtlZeroMemory(sense, capacity);
    sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
    sense[2] = (UCHAR)(SenseKey & 0x0F);
    sense[7] = CRV_NVME_SENSE_BYTES - 8;
    sense[12] = Asc;
    sense[13] = Ascq;
    CrvSrbSetSenseLength(Srb, CRV_NVME_SENSE_BYTES);
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    return TRUE;
}

// ---- READ and WRITE ----

UCHAR CrvNvmeReadWrite6(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                        BOOLEAN Read) {
    UNREFERENCED_PARAMETER(Adapter);
    UCHAR length = 0;
    const UCHAR* cdb = CrvSrbGetCdb(Srb, &length);
    ULONG64 lba = ((ULONG)(cdb[1] & 0x1F) << 16) | NvxBe(cdb + 2, 2);
    ULONG blocks = cdb[4] == 0 ? 256 : cdb[4];
    return NvxReadWrite(Srb, Node, Sqe, Read, lba, blocks, FALSE, FALSE);
}

UCHAR CrvNvmeReadWrite10(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                         BOOLEAN Read) {
    UNREFERENCED_PARAMETER(Adapter);
    UCHAR length = 0;
    const UCHAR* cdb = CrvSrbGetCdb(Srb, &length);
    return NvxReadWrite(Srb, Node, Sqe, Read, NvxBe(cdb + 2, 4), NvxBe(cdb + 7, 2),
                        (BOOLEAN)((cdb[1] & NVX_CDB_FUA) != 0), TRUE);
}

UCHAR CrvNvmeReadWrite12(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                         BOOLEAN Read) {
    UNREFERENCED_PARAMETER(Adapter);
    UCHAR length = 0;
    const UCHAR* cdb = CrvSrbGetCdb(Srb, &length);
    return NvxReadWrite(Srb, Node, Sqe, Read, NvxBe(cdb + 2, 4), NvxBe(cdb + 6, 4),
                        (BOOLEAN)((cdb[1] & NVX_CDB_FUA) != 0), TRUE);
}

UCHAR CrvNvmeReadWrite16(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                         BOOLEAN Read) {
    UNREFERENCED_PARAMETER(Adapter);
    UCHAR length = 0;
    const UCHAR* cdb = CrvSrbGetCdb(Srb, &length);
    ULONG64 lba = ((ULONG64)NvxBe(cdb + 2, 4) << 32) | NvxBe(cdb + 6, 4);
    return NvxReadWrite(Srb, Node, Sqe, Read, lba, NvxBe(cdb + 10, 4),
                        (BOOLEAN)((cdb[1] & NVX_CDB_FUA) != 0), TRUE);
}

// ---- dispatch ----

// Build-I/O. TRUE: the SQE is built and must be sent; FALSE: the SRB status is set (the caller
// completes it) or a handler's own command will complete it.
BOOLEAN CrvNvmeTranslate(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe) {
    NvmeNodeObjectBody* node = NvmBody(Node);
    UCHAR cdbLength = 0;
    PUCHAR cdb = CrvSrbGetCdb(Srb, &cdbLength);
    // A CDB shorter than its opcode's form is refused as well: its fields would be read from
    // beyond what the request gave.
    if (cdb == nullptr || cdbLength == 0 || CrvNvmeIsInvalidCdb(cdb) ||
        cdbLength < NvxCdbBytes(cdb[0])) {
        NvxSetStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    if (node->flags & NVM_NODE_DEAD) {
        NvxSetStatus(Srb, SRB_STATUS_SELECTION_TIMEOUT);
        return FALSE;
    }
    if (!(node->assocFlags & NVM_ASSOC_READY)) {
        NvxSetStatus(Srb, SRB_STATUS_INVALID_TARGET_ID);
        return FALSE;
    }
    UCHAR opcode = cdb[0];
    if (opcode != NVX_OP_INQUIRY && opcode != NVX_OP_REPORT_LUNS) {
        UCHAR path = 0, target = 0, lun = 0;
        CrvSrbGetAddress(Srb, &path, &target, &lun);
        if (lun >= node->nsCount) {
            NvxSetStatus(Srb, SRB_STATUS_INVALID_LUN);
            return FALSE;
        }
        NvmeNamespaceEntry* ns = FcPortNvmeGetNSEntry(Node, lun);
        if (ns->flags & NVM_NS_DEAD) {
            NvxSetStatus(Srb, SRB_STATUS_SELECTION_TIMEOUT);
            return FALSE;
        }
        if (!(ns->flags & NVM_NS_READY)) {
            NvxSetStatus(Srb, SRB_STATUS_INVALID_LUN);
            return FALSE;
        }
    }
    for (const NvxOpcode& row : kOpcodes) {
        if (row.opcode == opcode) {
            return (BOOLEAN)(row.handler(Adapter, Srb, Node, Sqe, row.flag) == CRV_NVME_XLATE_SEND);
        }
    }
    UCHAR path = 0, target = 0, lun = 0;
    CrvSrbGetAddress(Srb, &path, &target, &lun);
    CrvDebugTraceAdapter(Adapter, "CrvNvmeTranslate: NvmeNode %X Lun %X Unsupported OpCode %X...\n",
                         (ULONG)(ULONG_PTR)Node, (ULONG)lun, (ULONG)opcode);
    NvxSetStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    return FALSE;
}

// ---- the extended response ----

namespace {

struct NvxSense {
    UCHAR sc;
    UCHAR key;
    UCHAR asc;
    UCHAR ascq;
};

// Generic command status (SCT 0); 0x83 is a reservation conflict, answered without sense.
const NvxSense kGenericStatus[] = {
    {0x01, SCSI_SENSE_ILLEGAL_REQUEST, NVX_ASC_INVALID_OPCODE, 0},
    {0x02, SCSI_SENSE_ILLEGAL_REQUEST, NVX_ASC_INVALID_FIELD, 0},
    {0x03, SCSI_SENSE_ILLEGAL_REQUEST, NVX_ASC_INVALID_FIELD, 0},
    {0x04, SCSI_SENSE_MEDIUM_ERROR, 0, 0},
    {0x06, SCSI_SENSE_HARDWARE_ERROR, NVX_ASC_INTERNAL_FAILURE, 0},
    {0x0B, SCSI_SENSE_ILLEGAL_REQUEST, NVX_ASC_INVALID_LUN, 0},
    {0x80, SCSI_SENSE_ILLEGAL_REQUEST, NVX_ASC_LBA_OUT_OF_RANGE, 0},
    {0x81, SCSI_SENSE_MEDIUM_ERROR, 0, 0},
    {0x82, SCSI_SENSE_NOT_READY, NVX_ASC_NOT_READY, 0x01},
};

// Command-specific status (SCT 1).
const NvxSense kCommandSpecificStatus[] = {
    {0x80, SCSI_SENSE_ILLEGAL_REQUEST, NVX_ASC_INVALID_FIELD, 0},    // conflicting attributes
    {0x82, SCSI_SENSE_ILLEGAL_REQUEST, NVX_ASC_WRITE_PROTECTED, 0},  // write to read-only range
};

// Media and data integrity errors (SCT 2).
const NvxSense kMediaStatus[] = {
    {0x80, SCSI_SENSE_MEDIUM_ERROR, NVX_ASC_WRITE_ERROR, 0},           // write fault
    {0x81, SCSI_SENSE_MEDIUM_ERROR, NVX_ASC_UNRECOVERED_READ, 0},      // unrecovered read error
    {0x82, SCSI_SENSE_MEDIUM_ERROR, NVX_ASC_PROTECTION, 0x01},         // guard check
    {0x83, SCSI_SENSE_MEDIUM_ERROR, NVX_ASC_PROTECTION, 0x02},         // application tag check
    {0x84, SCSI_SENSE_MEDIUM_ERROR, NVX_ASC_PROTECTION, 0x03},         // reference tag check
    {0x86, SCSI_SENSE_ILLEGAL_REQUEST, NVX_ASC_INVALID_OPCODE, 0x02},  // access denied
    {0x87, SCSI_SENSE_MEDIUM_ERROR, NVX_ASC_UNRECOVERED_READ, 0},      // deallocated or unwritten
};

const NvxSense* NvxFind(const NvxSense* Table, ULONG Count, UCHAR Sc) {
    for (ULONG i = 0; i < Count; i++) {
        if (Table[i].sc == Sc) {
            return &Table[i];
        }
    }
    return nullptr;
}

}  // namespace

// Completion path. Maps one ERSP to SRB status, SCSI status and sense.
void CrvBridgeHandleNvmeRsp(CrvDeviceExtension* Adapter, PVOID Srb, const UCHAR* Ersp) {
    if (Ersp[CRV_NVME_ERSP_STATUS] != 0) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleNvmeRsp: ERSP status code %X...\n",
                             (ULONG)Ersp[CRV_NVME_ERSP_STATUS]);
        if (Ersp[CRV_NVME_ERSP_STATUS] == 1) {
            NvxCheckCondition(Srb, SCSI_SENSE_ILLEGAL_REQUEST, NVX_ASC_INVALID_FIELD, 0);
        } else {
            NvxSetStatus(Srb, SRB_STATUS_ABORTED);
        }
        return;
    }
    ULONG transferred = NvmGetBe32(Ersp + CRV_NVME_ERSP_TRANSFERRED);
    USHORT status = NvmGetLe16(Ersp + CRV_NVME_ERSP_CQE_STATUS);
    UCHAR sc = (UCHAR)(status >> 1);
    UCHAR sct = (UCHAR)((status >> 9) & 0x7);
    ULONG length = CrvSrbGetDataTransferLength(Srb);
    if (sc != 0 || sct != 0 || transferred != length) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeHandleNvmeRsp: SCT %X SC %X Transferred %d Length %d...\n",
                             (ULONG)sct, (ULONG)sc, transferred, length);
    }
    if (sct == 0 && sc == 0) {
        if (transferred == length) {
            NvxSetStatus(Srb, SRB_STATUS_SUCCESS);
        } else if (transferred < length) {
            CrvSrbSetDataTransferLength(Srb, transferred);
            NvxSetStatus(Srb, SRB_STATUS_DATA_OVERRUN);
        } else {
            // More than the request asked for cannot have landed in its buffer.
            NvxSetStatus(Srb, SRB_STATUS_ERROR);
        }
        return;
    }
    const NvxSense* row = nullptr;
    switch (sct) {
        case 0:
            if (sc == 0x83) {
                NvxSetStatus(Srb, SRB_STATUS_ERROR);
                CrvSrbSetScsiStatus(Srb, SCSISTAT_RESERVATION_CONFLICT);
                return;
            }
            row = NvxFind(kGenericStatus, ARRAYSIZE(kGenericStatus), sc);
            if (row == nullptr) {
                NvxSetStatus(Srb, SRB_STATUS_ABORTED);
                return;
            }
            break;
        case 1:
            row = NvxFind(kCommandSpecificStatus, ARRAYSIZE(kCommandSpecificStatus), sc);
            break;
        case 2:
            row = NvxFind(kMediaStatus, ARRAYSIZE(kMediaStatus), sc);
            break;
        default:
            break;
    }
    if (row == nullptr) {
        NvxCheckCondition(Srb, SCSI_SENSE_HARDWARE_ERROR, NVX_ASC_INTERNAL_FAILURE, 0);
        return;
    }
    NvxCheckCondition(Srb, row->key, row->asc, row->ascq);
}
