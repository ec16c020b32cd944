// The images of one NVMe I/O command inside the NVMe subsystem: the CMD IU header, the adapter
// timer byte and the 128-byte work queue entry (nvme_cmd.cpp).
#pragma once

#include "crvstor/bridge/crvstor.h"

#define CRV_NVME_CMD_IU_BYTES 96
#define CRV_NVME_CMD_IU_SQE 24  // the SQE inside the IU
#define CRV_NVME_IO_WQE_BYTES 128
#define CRV_NVME_IU_NO_DATA 0
#define CRV_NVME_IU_DATA_OUT 1  // to the device
#define CRV_NVME_IU_DATA_IN 2   // to the host

// One 16-byte entry of a context's scatter-gather list: address high, low, offset and flags,
// length.
struct NvmeSglEntry {
    ULONG addressHigh;
    ULONG addressLow;
    ULONG offsetFlags;
    ULONG length;
};
static_assert(sizeof(NvmeSglEntry) == 16);

struct NvmeIoWqeInputs {
    BOOLEAN byReference;  // DbgMode bit 0x10
    ULONG64 iuPhysical;
    UCHAR direction;  // CRV_NVME_IU_*
    ULONG transferLength;
    UCHAR classCode;                // the port's frame class
    UCHAR timer;                    // NvmTimerByte of the request's time-out
    const NvmeSglEntry* firstData;  // PBDE: the first data segment, or null
};

// The adapter's timer for a request time-out: none from 258 seconds, two seconds less from 6.
UCHAR NvmTimerByte(ULONG Seconds);
// Bytes 0-7 and 20-23 of a CMD IU; the SQE and the connection stamp are written apart.
void NvmFillCmdIuHeader(PUCHAR Iu, UCHAR Direction, ULONG DataLength);
void NvmBuildIoWqe(PULONG Wqe, const UCHAR* Iu, const NvmeIoWqeInputs* In);
