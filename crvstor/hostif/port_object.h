// The host-interface port object as the upper layers see it. This first form carries the
// upper context and the chain of dynamically allocated blocks; the host interface completes
// the record (operation table, rings, pools) and the DHI-2/3 and DHI-4 variants behind it.
#pragma once

#include "crvstor/bridge/crvstor.h"

// A block of the dynamic-resource chain: a link word ahead of the payload (16 bytes, so that
// the payload keeps the pool's 16-byte alignment).
struct DhiDynResBlock {
    DhiDynResBlock* next;
    ULONG_PTR payloadSize;
};
static_assert(sizeof(DhiDynResBlock) == 16);

// Payloads of this size and more are traced when they are allocated.
#define DHI_DYNRES_TRACE_THRESHOLD 32768

struct PortObject {
    CrvDeviceExtension* upperContext;  // first argument of every trace line and up-call
    DhiDynResBlock* dynResChain;       // newest first
};

// Nonpaged pool block with the driver's tag, chained on the port; null when the pool is
// exhausted. PASSIVE or DISPATCH.
PVOID DhiCommonAllocDynRes(PortObject* Port, ULONG Size);
// Unlinks and frees the block whose payload is Payload; an unknown pointer is ignored.
void DhiCommonFreeDynRes(PortObject* Port, PVOID Payload);
// Frees every block of the chain. PASSIVE or DISPATCH.
void DhiCommonReleaseDynRes(PortObject* Port);

// Sizes of the two port-object variants; the adapter record reserves room for the larger.
ULONG Dhi23AbGetPortObjectSize();
ULONG Dhi4AbGetPortObjectSize();
