// NVMe over Fabrics admin command images: one row per member saying its command, its WQE class
// and its data, then one builder for the CMD IU, the SQE fields of each member and the 64-byte
// WQE, and the Connect data. Writes only the buffers it is given; takes the queue's sequence
// number atomically. Runs wherever the association procedures run.
#include "crvstor/nvme/nvme_admin.h"

#include "crvstor/nvme/nvme_cmd.h"
#include "crvstor/nvme/nvme_translate.h"

namespace {

// Builds the admin commands that set up an NVMe association. NvmBuildAdminCommand takes the
// constant part of a command from its kMembers row, adds the fields that depend on the arguments
// in one switch, and then describes the finished IU in a WQE through the caller's descriptor. The
// returned image repeats the kind, code, length and descriptor count. For Connect,
// NvmConnectKeepAliveMs supplies a value that fits the keepAliveMs argument, and
// NvmBuildConnectData fills the separate data buffer.
#define NVA_OPCODE_FABRICS 0x7F
#define NVA_FCTYPE_PROPERTY_SET 0x00
#define NVA_FCTYPE_CONNECT 0x01
#define NVA_FCTYPE_PROPERTY_GET 0x04
#define NVA_OPCODE_GET_LOG 0x02
#define NVA_OPCODE_IDENTIFY 0x06
#define NVA_OPCODE_SET_FEATURES 0x09
#define NVA_PROPERTY_CAP 0x00
#define NVA_PROPERTY_CC 0x14
#define NVA_PROPERTY_CSTS 0x1C
#define NVA_FEATURE_QUEUES 0x07
#define NVA_LOG_DISCOVERY_CDW10 0x23FF0070U  // log 0x70, 0x2400 dwords

#define NVA_WQE_TO_CONTROLLER 0x98U
#define NVA_WQE_TO_HOST 0x9AU
#define NVA_WQE_NO_DATA 0x9CU
#define NVA_WQE7_CLASS 2U
#define NVA_WQE7_DATA (1U << 21)
#define NVA_WQE10_BASE (1U << 14)
#define NVA_WQE10_NO_DATA 0x210U
#define NVA_WQE10_CONNECT 0x390U
#define NVA_WQE10_TO_HOST 0x2390U
#define NVA_WQE11_CONNECT 1U
#define NVA_WQE_BYTES 64
#define NVA_WQE_LENGTHS 128

struct NvaRow {
    UCHAR opcode;
    UCHAR fabricsType;  // Fabrics commands only
    UCHAR kind;
    UCHAR wqeCommand;
    ULONG wqeClass;  // word 10 bits besides bit 14
    UCHAR iuFlags;   // CMD IU byte 7
    ULONG dataLength;
};

// Indexed by NvmeAdminMember.
const NvaRow kMembers[] = {
    {NVA_OPCODE_FABRICS, NVA_FCTYPE_CONNECT, CRV_NVME_KIND_FABRICS, NVA_WQE_TO_CONTROLLER,
     NVA_WQE10_CONNECT, CRV_NVME_IU_DATA_OUT, CRV_NVME_CONNECT_DATA_BYTES},
    {NVA_OPCODE_FABRICS, NVA_FCTYPE_PROPERTY_GET, CRV_NVME_KIND_FABRICS, NVA_WQE_NO_DATA,
     NVA_WQE10_NO_DATA, CRV_NVME_IU_NO_DATA, 0},
    {NVA_OPCODE_FABRICS, NVA_FCTYPE_PROPERTY_GET, CRV_NVME_KIND_FABRICS, NVA_WQE_NO_DATA,
     NVA_WQE10_NO_DATA, CRV_NVME_IU_NO_DATA, 0},
    {NVA_OPCODE_FABRICS, NVA_FCTYPE_PROPERTY_SET, CRV_NVME_KIND_FABRICS, NVA_WQE_NO_DATA,
     NVA_WQE10_NO_DATA, CRV_NVME_IU_NO_DATA, 0},
    {NVA_OPCODE_IDENTIFY, 0, CRV_NVME_KIND_ADMIN, NVA_WQE_TO_HOST, NVA_WQE10_TO_HOST,
     CRV_NVME_IU_DATA_IN, CRV_NVME_IDENTIFY_BYTES},
    {NVA_OPCODE_GET_LOG, 0, CRV_NVME_KIND_ADMIN, NVA_WQE_TO_HOST, NVA_WQE10_TO_HOST,
     CRV_NVME_IU_DATA_IN, NVM_DISCOVERY_LOG_BYTES},
    {NVA_OPCODE_SET_FEATURES, 0, CRV_NVME_KIND_ADMIN, NVA_WQE_NO_DATA, NVA_WQE10_NO_DATA,
     CRV_NVME_IU_NO_DATA, 0},
};
// Catches a missing or surplus row, but not two rows in the wrong order: the rows must follow the
// enum by hand.
static_assert(ARRAYSIZE(kMembers) == NvmeAdminSetFeatures + 1);

}  // namespace

NvmeAdminImage NvmBuildAdminCommand(NvmeAdminMember Member, const NvmeAdminArgs* Args, PUCHAR Iu,
                                    PULONG Wqe, const NvmeRequestDescriptor* IuDesc, USHORT Rpi,
                                    UCHAR Timeout) {
    // Member is the index as it stands, so it must be one of the enumerators.
    const NvaRow* row = &kMembers[Member];
    // The code below writes only nonzero or member-specific fields, so all the other IU bytes rely
    // on this clearing.
    RtlZeroMemory(Iu, CRV_NVME_CMD_IU_BYTES);
    NvmFillCmdIuHeader(Iu, row->iuFlags, row->dataLength);
    // Each call uses up a sequence number of the queue, so building the same command twice gives
    // two different IUs.
    NvmStampCommandIu(Args->queue, Iu);
    PUCHAR sqe = Iu + CRV_NVME_CMD_IU_SQE;
    sqe[0] = row->opcode;
    sqe[1] = CRV_NVME_SQE_SGL;
    // Byte 39 is the type of the SGL descriptor in SQE bytes 24-39, and bytes 32-35 are its
    // length. It is set for commands without data too, with length 0.
    sqe[39] = CRV_NVME_SGL_TRANSPORT_DATA;
    NvmPutLe32(sqe + 32, row->dataLength);
    if (row->opcode == NVA_OPCODE_FABRICS) {
        sqe[4] = row->fabricsType;
    }
    switch (Member) {
        case NvmeAdminConnect:
            NvmPutLe16(sqe + 42, Args->queueId);
            // The queue size on the wire is zero-based: 32 entries are sent as 31. A size of 0
            // stays 0 instead of wrapping to 0xFFFF.
            NvmPutLe16(sqe + 44, Args->queueSize != 0 ? Args->queueSize - 1U : 0);
            NvmPutLe32(sqe + 48, Args->keepAliveMs);
            break;
        case NvmeAdminGetCap:
            sqe[40] = 1;  // an 8-byte property
            NvmPutLe32(sqe + 44, NVA_PROPERTY_CAP);
            break;
        case NvmeAdminGetCsts:
            NvmPutLe32(sqe + 44, NVA_PROPERTY_CSTS);
            break;
        case NvmeAdminSetCc:
            NvmPutLe32(sqe + 44, NVA_PROPERTY_CC);
            NvmPutLe32(sqe + 48, (ULONG)Args->value);
            NvmPutLe32(sqe + 52, (ULONG)(Args->value >> 32));
            break;
        case NvmeAdminIdentify:
            if (Args->cns == 0) {
                NvmPutLe32(sqe + 4, Args->nsid);
            }
            // Controller id 9 with CNS 1 gives 0x00090001.
            NvmPutLe32(sqe + 40, ((ULONG)Args->controllerId << 16) | Args->cns);
            break;
        case NvmeAdminGetLog:
            NvmPutLe32(sqe + 40, NVA_LOG_DISCOVERY_CDW10);
            break;
        case NvmeAdminSetFeatures: {
            // Queue counts are zero-based as well, and the same count is asked for submission
            // queues (low half) and completion queues (high half): 16 becomes 0x000F000F. Asking
            // for 0 sends the same value as asking for 1.
            ULONG wanted = Args->featureQueues != 0 ? Args->featureQueues - 1 : 0;
            NvmPutLe32(sqe + 40, NVA_FEATURE_QUEUES);
            NvmPutLe32(sqe + 44, (wanted << 16) | wanted);
            break;
        }
    }

    RtlZeroMemory(Wqe, NVA_WQE_BYTES);
    Wqe[0] = IuDesc->lengthType;
    Wqe[1] = IuDesc->addressLow;
    Wqe[2] = IuDesc->addressHigh;
    Wqe[3] = NVA_WQE_LENGTHS;
    Wqe[4] = row->dataLength;
    Wqe[6] = (ULONG)Rpi << 16;
    // For Connect with a time-out of 10 this gives 0x0A229800: timer 0x0A, data bit 21 and class 2
    // together 0x22, command 0x98.
    Wqe[7] = ((ULONG)row->wqeCommand << 8) | (NVA_WQE7_CLASS << 16) |
             (row->dataLength != 0 ? NVA_WQE7_DATA : 0) | ((ULONG)Timeout << 24);
    Wqe[10] = NVA_WQE10_BASE | row->wqeClass;
    if (Member == NvmeAdminConnect) {
        Wqe[11] = NVA_WQE11_CONNECT;
    }
    // Fabrics commands share opcode 0x7F, so their type is reported to tell them apart. Data adds
    // a third descriptor.
    NvmeAdminImage image = {row->kind,
                            row->opcode == NVA_OPCODE_FABRICS ? row->fabricsType : row->opcode,
                            row->dataLength, (UCHAR)(row->dataLength != 0 ? 3 : 2)};
    return image;
}

void NvmBuildConnectData(FcDiscoveryObject* Discovery, NvmeNodeObject* Node, BOOLEAN AdminQueue,
                         PUCHAR Data) {
    NvmeNodeObjectBody* node = NvmBody(Node);
    RtlZeroMemory(Data, CRV_NVME_CONNECT_DATA_BYTES);
    RtlCopyMemory(Data, Discovery->shared.wwpn, 8);
    // The admin queue asks for a controller id and an I/O queue names the one assigned, so
    // assignedCntlId must be set before I/O queue data is built.
    NvmPutLe16(Data + 16, AdminQueue ? node->requestedCntlId : node->assignedCntlId);
    NvmCopyText((PCHAR)Data + 256, 256, node->subNqn, CRV_NVME_SUBNQN_LENGTH);
    NvmHostNqnFor(Discovery, (PCHAR)Data + 512, 256);
}

ULONG NvmConnectKeepAliveMs(CrvDeviceExtension* Adapter, NvmeNodeObject* Node, BOOLEAN AdminQueue) {
    NvmeNodeObjectBody* node = NvmBody(Node);
    if (!AdminQueue || !(node->assocFlags & NVM_ASSOC_IO_CONTROLLER) ||
        (CrvNvmeGetDbgMode(Adapter) & NVM_DBG_NO_KEEP_ALIVE)) {
        return 0;
    }
    // Three keep-alive times, converted from seconds to milliseconds: 15 gives 45000.
    return (ULONG)CrvNvmeGetKATime(Adapter) * 3000;
}
