// The SCSI-to-NVMe translation's interface inside the NVMe subsystem: the handler results, the
// SQE and ERSP fields it writes and reads, and its routines (nvme_translate.cpp).
#pragma once

#include "crvstor/bridge/adapter.h"
#include "crvstor/nvme/nvme_services.h"

// Translation handler results.
#define CRV_NVME_XLATE_COMPLETE 0  // the SRB status is set: complete now
#define CRV_NVME_XLATE_SEND 1      // the SQE is built: send it
#define CRV_NVME_XLATE_OWN 2       // the handler's own command completes the SRB

#define CRV_NVME_SQE_BYTES 64
#define CRV_NVME_OP_WRITE 0x01
#define CRV_NVME_OP_READ 0x02
#define CRV_NVME_SQE_SGL 0x40             // byte 1 bits 6-7 = 01
#define CRV_NVME_SGL_TRANSPORT_DATA 0x5A  // transport SGL data block
#define CRV_NVME_CDW12_FUA 0x40000000U
#define CRV_NVME_SENSE_BYTES 18

// What one command may move: 65,536 blocks (16-bit NLB) and 1 MiB (the SGL's 20-bit offsets).
#define CRV_NVME_MAX_BLOCKS 65536U
#define CRV_NVME_MAX_TRANSFER 0x100000U

// ERSP IU fields read (32 bytes).
#define CRV_NVME_ERSP_BYTES 32
#define CRV_NVME_ERSP_STATUS 0
#define CRV_NVME_ERSP_TRANSFERRED 8  // big-endian
#define CRV_NVME_ERSP_CQE 16
#define CRV_NVME_ERSP_CQE_STATUS 30  // little-endian: phase, SC, SCT

BOOLEAN CrvNvmeIsInvalidCdb(const UCHAR* Cdb);
BOOLEAN CrvNvmeSetSenseData(PVOID Srb, UCHAR ScsiStatus, UCHAR SenseKey, UCHAR Asc, UCHAR Ascq);
BOOLEAN CrvNvmeTranslate(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe);
UCHAR CrvNvmeReadWrite6(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                        BOOLEAN Read);
UCHAR CrvNvmeReadWrite10(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                         BOOLEAN Read);
UCHAR CrvNvmeReadWrite12(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                         BOOLEAN Read);
UCHAR CrvNvmeReadWrite16(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node, PUCHAR Sqe,
                         BOOLEAN Read);
void CrvBridgeHandleNvmeRsp(CrvDeviceExtension* Adapter, PVOID Srb, const UCHAR* Ersp);
