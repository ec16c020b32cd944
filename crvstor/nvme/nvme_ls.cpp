// FC-NVMe link-service images: the payloads of Create Association, Create I/O Connection and
// Disconnect, the accept and reject the host sends on a received exchange, the work queue
// entries of both, and the texts naming a remote port (transport address) and a virtual port's
// host. Builds into the buffers it is given and reads the node, the discovery object and the
// port; posts nothing. Runs wherever the association procedures and the receive path run.
#include "crvstor/nvme/nvme_ls.h"

#include "crvstor/fcport/fcport.h"

namespace {

// Each tag goes in a descriptor's first four bytes through NvlDescriptorHeader.
#define NVL_DESCRIPTOR_REQUEST 1  // FC-NVMe LS descriptor tags
#define NVL_DESCRIPTOR_REJECT 2
#define NVL_DESCRIPTOR_CREATE_ASSOCIATION 3
#define NVL_DESCRIPTOR_CREATE_CONNECTION 4
#define NVL_DESCRIPTOR_DISCONNECT 5
#define NVL_DESCRIPTOR_ASSOCIATION_ID 7

// These are whole payload sizes. The length written at offset 4 leaves out the first 8 bytes, and
// each descriptor's own length leaves out its 8-byte header, so 1024 appears on the wire as 1016
// and then 1008.
#define NVL_CREATE_ASSOCIATION_BYTES 1024
#define NVL_CREATE_CONNECTION_BYTES 80
#define NVL_DISCONNECT_BYTES 48
#define NVL_NQN_FIELD_BYTES 256

#define NVL_WQE_BYTES 64
#define NVL_WQE5_NVME_LS_REQUEST 0x32280000U  // R_CTL 0x32, TYPE 0x28
#define NVL_WQE5_NVME_LS_REPLY 0x33280000U    // R_CTL 0x33, TYPE 0x28
#define NVL_WQE7_GENERIC_REQUEST 0xC2U
#define NVL_WQE7_TRANSMIT_SEQUENCE 0x82U
#define NVL_WQE7_CLASS 2U
#define NVL_WQE10_REQUEST ((1U << 9) | (1U << 13) | (1U << 14))
#define NVL_WQE10_REPLY ((1U << 8) | (1U << 14))
#define NVL_WQE11_COMMAND_TYPE 8U
#define NVL_LENGTH_MASK 0x00FFFFFFU

const CHAR kHexDigits[] = "0123456789abcdef";

// Writes two digits per byte, high nibble first, and no terminator. It has no capacity argument,
// so the caller must have room for 2 * Count characters. The count returned lets callers append at
// that offset.
ULONG NvlHex(PCHAR Text, const UCHAR* Bytes, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        Text[2 * i] = kHexDigits[Bytes[i] >> 4];
        Text[2 * i + 1] = kHexDigits[Bytes[i] & 0xF];
    }
    return 2 * Count;
}

// Length counts only the bytes after this 8-byte header: the association ID descriptor at offset 8
// says 8 and ends at 24, where the next one starts.
void NvlDescriptorHeader(PUCHAR At, ULONG Tag, ULONG Length) {
    NvmPutBe32(At, Tag);
    NvmPutBe32(At + 4, Length);
}

// One tenth of the queue size, rounded down but never 0: 32 gives 3, and 5 gives 1.
USHORT NvlErspRatio(USHORT Size) {
    return (USHORT)(Size / 10 != 0 ? Size / 10 : 1);
}

// The wire field is zero-based, so 32 entries are sent as 31. Size 0 stays 0 instead of wrapping
// to 65535.
USHORT NvlSqSizeField(USHORT Size) {
    return (USHORT)(Size != 0 ? Size - 1 : 0);
}

}  // namespace

// Words stay in host order, unlike the big-endian payloads. Length is cut to 24 bits so it cannot
// spill into the type: length 56 with type 8 gives 0x08000038.
void NvmMakeDescriptor(NvmeRequestDescriptor* Descriptor, ULONG Length, UCHAR Type,
                       ULONG64 Physical) {
    Descriptor->lengthType = (Length & NVL_LENGTH_MASK) | ((ULONG)Type << 24);
    Descriptor->addressLow = (ULONG)Physical;
    Descriptor->addressHigh = (ULONG)(Physical >> 32);
}

UCHAR NvmLsTimeout(FcDiscoveryObject* Discovery) {
    if (Discovery->shared.elsTimeout != 0) {
        return Discovery->shared.elsTimeout;
    }
    // The division by 1000 drops the fraction before doubling, so 2999 gives 4 and 999 gives 0.
    // The clamp keeps 200000, which works out at 400 seconds, from being truncated when narrowed
    // to a byte.
    ULONG seconds = 2 * (Discovery->shared.port->raTov / 1000);
    return (UCHAR)(seconds > 0xFF ? 0xFF : seconds);
}

// Any IRQL. 16 lowercase hex digits of the N_Port's own WWPN, no terminator.
void FcPortNvmeGetVportName(FcDiscoveryObject* Discovery, PCHAR Text) {
    NvlHex(Text, Discovery->shared.wwpn, 8);
}

ULONG NvmHostNqnFor(FcDiscoveryObject* Discovery, PCHAR Text, ULONG Capacity) {
    CrvDeviceExtension* adapter = Discovery->shared.port->upperContext;
    PCSTR own = CrvNvmeGetHostNqnBuffer(adapter);
    ULONG length = NvmCopyText(Text, Capacity, own, CRV_NVME_HOSTNQN_LENGTH);
    // The suffix is added whole or not at all: a colon, 16 digits and the terminator must all fit
    // after the copied name. Discovery ID 0 keeps the adapter's name unchanged.
    if (Discovery->discoveryId != 0 && length + 1 + 16 < Capacity) {
        Text[length++] = ':';
        FcPortNvmeGetVportName(Discovery, Text + length);
        length += 16;
        // The hex digits overwrote the terminator NvmCopyText left and bring none of their own.
        Text[length] = '\0';
    }
    return length;
}

// The NVMe PRLI completion, serialised per discovery object.
void FcPortNvmeBuildTrAddr(FcNodeObject* Node) {
    PCHAR text = Node->nvmeTransportAddress;
    // NvlHex checks no bounds, so this assertion is what guarantees room: 5 + 16 + 6 + 16 = 43
    // characters, plus the terminator.
    static_assert(sizeof(Node->nvmeTransportAddress) > CRV_NVME_TRADDR_CHARS);
    ULONG n = NvmCopyText(text, sizeof(Node->nvmeTransportAddress), "nn-0x", 5);
    n += NvlHex(text + n, Node->wwnn, 8);
    n += NvmCopyText(text + n, sizeof(Node->nvmeTransportAddress) - n, ":pn-0x", 6);
    n += NvlHex(text + n, Node->wwpn, 8);
    text[n] = '\0';
}

ULONG NvmBuildLsRequest(FcDiscoveryObject* Discovery, NvmeNodeObject* Node, UCHAR Command,
                        ULONG QueueIndex, PUCHAR Buffer) {
    NvmeNodeObjectBody* node = NvmBody(Node);
    // Clearing the full 1024 bytes zeroes the reserved fields and the tails of the name fields, so
    // the cases below write only what is non-zero. It happens before the command is checked, so a
    // call that returns 0 has still overwritten the buffer.
    RtlZeroMemory(Buffer, CRV_NVME_LS_BUFFER_BYTES);
    Buffer[0] = Command;
    switch (Command) {
        case CRV_NVME_LS_CREATE_ASSOCIATION: {
            USHORT size = node->adminQueue.size;
            NvmPutBe32(Buffer + 4, NVL_CREATE_ASSOCIATION_BYTES - 8);
            NvlDescriptorHeader(Buffer + 8, NVL_DESCRIPTOR_CREATE_ASSOCIATION,
                                NVL_CREATE_ASSOCIATION_BYTES - 16);
            NvmPutBe16(Buffer + 16, NvlErspRatio(size));
            // The requested controller ID is sent here, not the assigned one that the node also
            // keeps.
            NvmPutBe16(Buffer + 56, node->requestedCntlId);
            NvmPutBe16(Buffer + 58, NvlSqSizeField(size));
            // The host identifier field is 16 bytes long. The WWPN fills the first 8 and the rest
            // stay zero.
            RtlCopyMemory(Buffer + 64, Discovery->shared.wwpn, 8);
            NvmHostNqnFor(Discovery, (PCHAR)Buffer + 80, NVL_NQN_FIELD_BYTES);
            NvmCopyText((PCHAR)Buffer + 336, NVL_NQN_FIELD_BYTES, node->subNqn,
                        CRV_NVME_SUBNQN_LENGTH);
            return NVL_CREATE_ASSOCIATION_BYTES;
        }
        case CRV_NVME_LS_CREATE_CONNECTION: {
            // The index is checked before the queue record is looked up, as the valid records end
            // at the adapter's I/O queue maximum.
            if (QueueIndex >= CrvNvmeGetMaxIOQ(node->port->upperContext)) {
                return 0;
            }
            NvmeQueueEntry* queue = NvmIoQueue(Node, QueueIndex);
            NvmPutBe32(Buffer + 4, NVL_CREATE_CONNECTION_BYTES - 8);
            NvlDescriptorHeader(Buffer + 8, NVL_DESCRIPTOR_ASSOCIATION_ID, 8);
            // The ID comes from this queue's own record, so it must have been stored there before
            // the request is built. It is copied as raw bytes, with no byte swap.
            RtlCopyMemory(Buffer + 16, queue->associationId, 8);
            NvlDescriptorHeader(Buffer + 24, NVL_DESCRIPTOR_CREATE_CONNECTION, 48);
            NvmPutBe16(Buffer + 32, NvlErspRatio(queue->size));
            // The queue ID is one more than the index, because ID 0 is the admin queue: index 2
            // sends 3.
            NvmPutBe16(Buffer + 72, queue->queueId);
            NvmPutBe16(Buffer + 74, NvlSqSizeField(queue->size));
            return NVL_CREATE_CONNECTION_BYTES;
        }
        case CRV_NVME_LS_DISCONNECT:
            NvmPutBe32(Buffer + 4, NVL_DISCONNECT_BYTES - 8);
            NvlDescriptorHeader(Buffer + 8, NVL_DESCRIPTOR_ASSOCIATION_ID, 8);
            // Here the ID comes from the admin queue's record, and QueueIndex is ignored.
            RtlCopyMemory(Buffer + 16, node->adminQueue.associationId, 8);
            NvlDescriptorHeader(Buffer + 24, NVL_DESCRIPTOR_DISCONNECT, 16);
            return NVL_DISCONNECT_BYTES;
        default:
            return 0;
    }
}

// Buffer must hold 56 bytes although only 24 are sent, since all 56 are cleared. RequestWord0 must
// not point into Buffer, because the clearing comes before the copy.
ULONG NvmBuildLsAccept(PUCHAR Buffer, const UCHAR* RequestWord0) {
    RtlZeroMemory(Buffer, CRV_NVME_LS_REPLY_BUFFER_BYTES);
    Buffer[0] = CRV_NVME_LS_ACCEPT;
    NvmPutBe32(Buffer + 4, CRV_NVME_LS_ACCEPT_BYTES - 8);
    NvlDescriptorHeader(Buffer + 8, NVL_DESCRIPTOR_REQUEST, 8);
    RtlCopyMemory(Buffer + 16, RequestWord0, 4);
    return CRV_NVME_LS_ACCEPT_BYTES;
}

ULONG NvmBuildLsReject(PUCHAR Buffer, const UCHAR* RequestWord0, UCHAR Reason, UCHAR Explanation) {
    // The accept supplies the cleared buffer and the echoed request word. The code, the length and
    // a second descriptor at offset 24 then turn it into a reject.
    NvmBuildLsAccept(Buffer, RequestWord0);
    Buffer[0] = CRV_NVME_LS_REJECT;
    NvmPutBe32(Buffer + 4, CRV_NVME_LS_REJECT_BYTES - 8);
    NvlDescriptorHeader(Buffer + 24, NVL_DESCRIPTOR_REJECT, 8);
    // The reject descriptor's body starts at 32 with a reserved byte, so the reason lands at 33.
    Buffer[33] = Reason;
    Buffer[34] = Explanation;
    return CRV_NVME_LS_REJECT_BYTES;
}

void NvmBuildLsRequestWqe(PULONG Wqe, const NvmeRequestDescriptor* Request, USHORT Rpi,
                          UCHAR Timeout) {
    // Wqe must have room for sixteen ULONGs. Words not set below stay zero, and anything a caller
    // adds must be written after this call.
    RtlZeroMemory(Wqe, NVL_WQE_BYTES);
    Wqe[0] = Request->lengthType;
    Wqe[1] = Request->addressLow;
    Wqe[2] = Request->addressHigh;
    // The mask strips the type from the top byte, leaving the plain byte count here and in word
    // 15.
    Wqe[3] = Request->lengthType & NVL_LENGTH_MASK;
    Wqe[5] = NVL_WQE5_NVME_LS_REQUEST;
    Wqe[6] = (ULONG)Rpi << 16;
    // With a time-out of 4 this gives 0x0402C200: time-out in the top byte, then class 2, then
    // command 0xC2.
    Wqe[7] = (NVL_WQE7_GENERIC_REQUEST << 8) | (NVL_WQE7_CLASS << 16) | ((ULONG)Timeout << 24);
    Wqe[10] = NVL_WQE10_REQUEST;
    Wqe[11] = NVL_WQE11_COMMAND_TYPE;
    Wqe[15] = Request->lengthType & NVL_LENGTH_MASK;
}

void NvmBuildLsReplyWqe(PULONG Wqe, const NvmeRequestDescriptor* Reply, USHORT Rpi, UCHAR Timeout,
                        USHORT ExchangeId) {
    RtlZeroMemory(Wqe, NVL_WQE_BYTES);
    Wqe[0] = Reply->lengthType;
    Wqe[1] = Reply->addressLow;
    Wqe[2] = Reply->addressHigh;
    Wqe[5] = NVL_WQE5_NVME_LS_REPLY;
    Wqe[6] = (ULONG)Rpi << 16;
    Wqe[7] = (NVL_WQE7_TRANSMIT_SEQUENCE << 8) | (NVL_WQE7_CLASS << 16) | ((ULONG)Timeout << 24);
    // Names the exchange the request arrived on, in the upper half of the word, so the reply goes
    // out on that exchange.
    Wqe[9] = (ULONG)ExchangeId << 16;
    Wqe[10] = NVL_WQE10_REPLY;
    Wqe[11] = NVL_WQE11_COMMAND_TYPE;
    // A reply carries its byte count in word 12, where a request uses words 3 and 15.
    Wqe[12] = Reply->lengthType & NVL_LENGTH_MASK;
}
