// NVMe over Fabrics admin command images inside the NVMe subsystem: one table row per member
// (Connect, Property Get of CAP and CSTS, Property Set of CC, Identify, Get Log Page, Set
// Features), the CMD IU with its SQE, the 64-byte WQE, and the Connect data (nvme_admin.cpp).
#pragma once

#include "crvstor/nvme/nvme_ls.h"

enum NvmeAdminMember : UCHAR {
    NvmeAdminConnect,
    NvmeAdminGetCap,
    NvmeAdminGetCsts,
    NvmeAdminSetCc,
    NvmeAdminIdentify,
    NvmeAdminGetLog,
    NvmeAdminSetFeatures,
};

#define CRV_NVME_KIND_FABRICS 0x91  // Connect, Property Get and Set
#define CRV_NVME_KIND_ADMIN 0x92    // Identify, Get Log Page, Set Features
#define CRV_NVME_CONNECT_DATA_BYTES 1024
#define CRV_NVME_IDENTIFY_BYTES 4096
#define CRV_NVME_CC_ENABLE 0x00460001U
#define CRV_NVME_CC_DISABLE 0x00460000U
#define CRV_NVME_QUEUE_ADMIN 0xFFFFFFFFU  // Connect's queue index for the admin queue

// What one command needs beyond its member's row.
struct NvmeAdminArgs {
    NvmeQueueEntry* queue;  // the queue the command goes to (its connection id and sequence)
    USHORT queueId;         // Connect
    USHORT queueSize;       // Connect
    ULONG keepAliveMs;      // Connect on the admin queue of an I/O controller
    ULONG64 value;          // Property Set
    UCHAR cns;              // Identify
    ULONG nsid;             // Identify with CNS 0
    USHORT controllerId;    // Identify: the assigned controller id
    ULONG featureQueues;    // Set Features: the I/O queues asked for
};

struct NvmeAdminImage {
    UCHAR kind;         // CRV_NVME_KIND_*
    UCHAR commandCode;  // the Fabrics command type or the NVMe opcode
    ULONG dataLength;   // 0 without data
    UCHAR descriptors;  // 2 or 3
};

// The CMD IU (96 bytes) and the WQE (64 bytes) of Member; the stamp of the queue is taken here.
NvmeAdminImage NvmBuildAdminCommand(NvmeAdminMember Member, const NvmeAdminArgs* Args, PUCHAR Iu,
                                    PULONG Wqe, const NvmeRequestDescriptor* IuDesc, USHORT Rpi,
                                    UCHAR Timeout);
// The 1,024 bytes of Connect data for the node on the discovery object's N_Port.
void NvmBuildConnectData(FcDiscoveryObject* Discovery, NvmeNodeObject* Node, BOOLEAN AdminQueue,
                         PUCHAR Data);
// The keep-alive time-out Connect hands an I/O controller's admin queue, in milliseconds.
ULONG NvmConnectKeepAliveMs(CrvDeviceExtension* Adapter, NvmeNodeObject* Node, BOOLEAN AdminQueue);
