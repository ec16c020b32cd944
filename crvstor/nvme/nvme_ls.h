// FC-NVMe link-service images inside the NVMe subsystem: the request payloads (Create
// Association, Create I/O Connection, Disconnect), the host's accept and reject, their work
// queue entries, and the two texts that name the remote port and a virtual port's host
// (nvme_ls.cpp).
#pragma once

#include "crvstor/fcport/objects.h"
#include "crvstor/nvme/nvme_node.h"

#define CRV_NVME_LS_CREATE_ASSOCIATION 0x03
#define CRV_NVME_LS_CREATE_CONNECTION 0x04
#define CRV_NVME_LS_DISCONNECT 0x05
#define CRV_NVME_LS_ACCEPT 0x02
#define CRV_NVME_LS_REJECT 0x01

#define CRV_NVME_LS_BUFFER_BYTES 1024
#define CRV_NVME_LS_REPLY_BUFFER_BYTES 56
#define CRV_NVME_LS_ACCEPT_BYTES 24
#define CRV_NVME_LS_REJECT_BYTES 40

// Reject reasons, as the FC link-service table numbers them.
#define CRV_NVME_LS_RJT_UNABLE 0x09
#define CRV_NVME_LS_RJT_NOT_SUPPORTED 0x0B
#define CRV_NVME_LS_RJT_INVALID_ASSOCIATION 0x40

#define CRV_NVME_TRADDR_CHARS 43  // "nn-0x" 16 ":pn-0x" 16

// A 12-byte request descriptor: length in bits 0-23 and type in bits 24-31, then the
// physical address, low and high.
struct NvmeRequestDescriptor {
    ULONG lengthType;
    ULONG addressLow;
    ULONG addressHigh;
};
static_assert(sizeof(NvmeRequestDescriptor) == 12);
#define CRV_NVME_DESCRIPTOR_DATA 0
#define CRV_NVME_DESCRIPTOR_RESPONSE 8

void NvmMakeDescriptor(NvmeRequestDescriptor* Descriptor, ULONG Length, UCHAR Type,
                       ULONG64 Physical);
// The seconds an LS or admin command may take: the discovery object's own LS time-out, or twice
// R_A_TOV.
UCHAR NvmLsTimeout(FcDiscoveryObject* Discovery);
// The host NQN the node's discovery object speaks with: the adapter's, and for a virtual port
// ":" and its WWPN. Capacity bytes at most, always terminated; the characters written.
ULONG NvmHostNqnFor(FcDiscoveryObject* Discovery, PCHAR Text, ULONG Capacity);
// The request payload of LS command Command into Buffer (1024 bytes, cleared here); the length
// to send, 0 for a command the host never sends. QueueIndex names the I/O queue of command 4.
ULONG NvmBuildLsRequest(FcDiscoveryObject* Discovery, NvmeNodeObject* Node, UCHAR Command,
                        ULONG QueueIndex, PUCHAR Buffer);
// The accept or reject of a received request whose first word is RequestWord0 (wire order).
ULONG NvmBuildLsAccept(PUCHAR Buffer, const UCHAR* RequestWord0);
ULONG NvmBuildLsReject(PUCHAR Buffer, const UCHAR* RequestWord0, UCHAR Reason, UCHAR Explanation);
// The 64-byte work queue entries of a request and of a reply.
void NvmBuildLsRequestWqe(PULONG Wqe, const NvmeRequestDescriptor* Request, USHORT Rpi,
                          UCHAR Timeout);
void NvmBuildLsReplyWqe(PULONG Wqe, const NvmeRequestDescriptor* Reply, USHORT Rpi, UCHAR Timeout,
                        USHORT ExchangeId);
void FcPortNvmeGetVportName(FcDiscoveryObject* Discovery, PCHAR Text);
