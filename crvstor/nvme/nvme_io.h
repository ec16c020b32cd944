// The NVMe I/O command path between the bridge and the NVMe subsystem: the completion record a
// built command's context carries, the I/O queue the bridge's issue routine takes for it and
// gives back, and the completion routine (nvme_io.cpp).
#pragma once

#include "crvstor/nvme/nvme_node.h"

// The 16-byte completion entry the adapter's completion is copied into: inside the context's
// 128-byte IOCB area, past the 32-byte image and the words the completion path writes there.
#define CRV_NVME_COMPLETION_RECORD_OFFSET 64
#define CRV_NVME_COMPLETION_RECORD_BYTES 16

PUCHAR NvmContextCompletionRecord(IocbContext* Context);
// The I/O queue a built command goes to, stamped into its IU (and embedded WQE); null when every
// queue of the node is full or none is connected. Recorded in the context for the completion.
NvmeQueueEntry* NvmTakeIoQueue(IocbContext* Context, PUSHORT Slot);
// Gives the queue back to its node after the post: with the new tail after a good one, without
// after a failed one. Takes the node, not the context: a good post may already have completed.
void NvmReturnIoQueue(NvmeNodeObject* Node, NvmeQueueEntry* Queue, PUSHORT Slot);
void CrvBridgeNvmeCompletionHandler(IocbContext* Context, PVOID Argument);
