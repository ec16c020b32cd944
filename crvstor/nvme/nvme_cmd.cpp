// The images of one NVMe I/O command: the FC-NVMe command IU header around a translated SQE, the
// adapter timer byte, and the 128-byte work queue entry with the IU embedded or by reference and
// the first data segment in the entry (PBDE). Writes only the buffers it is given; runs in
// build-I/O.
#include "crvstor/nvme/nvme_cmd.h"

#include "crvstor/nvme/nvme_node.h"

namespace {

#define NVC_IU_FORMAT_ID 0xFD
#define NVC_IU_FC_ID 0x28
#define NVC_IU_WORDS 0x0018

#define NVC_WQE_EMBEDDED_WORD0 0x01000038U  // 56 bytes of immediate data
#define NVC_WQE_EMBEDDED_OFFSET 64
#define NVC_WQE_LENGTHS 128  // IU and ERSP
#define NVC_WQE7_READ 0x9AU
#define NVC_WQE7_WRITE 0x98U
#define NVC_WQE7_NO_DATA 0x9CU
#define NVC_WQE7_DATA (1U << 21)
#define NVC_WQE10_NVME (1U << 4)
#define NVC_WQE10_READ ((1U << 7) | (1U << 8) | (1U << 13))
#define NVC_WQE10_WRITE ((1U << 7) | (1U << 8))
#define NVC_WQE10_BY_REFERENCE (1U << 14)
#define NVC_WQE10_EMBEDDED (1U << 15)
#define NVC_WQE11_WRITE 1U
#define NVC_WQE11_PBDE 0x20U  // bits 4-6 = 0b010
#define NVC_LENGTH_MASK 0x00FFFFFFU

#define NVC_TIMER_NONE_FROM 258
#define NVC_TIMER_SHORTEN_FROM 6

}  // namespace

UCHAR NvmTimerByte(ULONG Seconds) {
    if (Seconds >= NVC_TIMER_NONE_FROM) {
        return 0;
    }
    return (UCHAR)(Seconds >= NVC_TIMER_SHORTEN_FROM ? Seconds - 2 : Seconds);
}

void NvmFillCmdIuHeader(PUCHAR Iu, UCHAR Direction, ULONG DataLength) {
    Iu[0] = NVC_IU_FORMAT_ID;
    Iu[1] = NVC_IU_FC_ID;
    NvmPutBe16(Iu + 2, NVC_IU_WORDS);
    Iu[4] = Iu[5] = Iu[6] = 0;
    Iu[7] = Direction;
    NvmPutBe32(Iu + 20, DataLength);
}

void NvmBuildIoWqe(PULONG Wqe, const UCHAR* Iu, const NvmeIoWqeInputs* In) {
    RtlZeroMemory(Wqe, CRV_NVME_IO_WQE_BYTES);
    if (In->byReference) {
        Wqe[0] = CRV_NVME_CMD_IU_BYTES;
        Wqe[1] = (ULONG)In->iuPhysical;
        Wqe[2] = (ULONG)(In->iuPhysical >> 32);
        Wqe[10] = NVC_WQE10_BY_REFERENCE;
    } else {
        Wqe[0] = NVC_WQE_EMBEDDED_WORD0;
        Wqe[1] = NVC_WQE_EMBEDDED_OFFSET;
        Wqe[10] = NVC_WQE10_EMBEDDED;
        PUCHAR bytes = (PUCHAR)Wqe;
        RtlCopyMemory(bytes + 64, Iu + 4, 4);
        RtlCopyMemory(bytes + 80, Iu + 24, 8);
        RtlCopyMemory(bytes + 88, Iu + 64, 32);
    }
    Wqe[3] = NVC_WQE_LENGTHS;
    Wqe[4] = In->transferLength;
    ULONG command = NVC_WQE7_NO_DATA;
    ULONG data = 0;
    Wqe[10] |= NVC_WQE10_NVME;
    if (In->direction == CRV_NVME_IU_DATA_IN) {
        command = NVC_WQE7_READ;
        data = NVC_WQE7_DATA;
        Wqe[10] |= NVC_WQE10_READ;
    } else if (In->direction == CRV_NVME_IU_DATA_OUT) {
        command = NVC_WQE7_WRITE;
        data = NVC_WQE7_DATA;
        Wqe[10] |= NVC_WQE10_WRITE;
        Wqe[11] = NVC_WQE11_WRITE;
    }
    Wqe[7] =
        (command << 8) | ((ULONG)(In->classCode & 0x7) << 16) | data | ((ULONG)In->timer << 24);
    if (In->firstData != nullptr) {
        Wqe[11] |= NVC_WQE11_PBDE;
        Wqe[13] = In->firstData->length & NVC_LENGTH_MASK;
        Wqe[14] = In->firstData->addressLow;
        Wqe[15] = In->firstData->addressHigh;
    }
}
