// The two resource pools of an adapter (0: the nonpaged main pool, 1: the uncached extension
// with its physical addresses), carved once at start-up into every object the host interface
// keeps, and the start-up routine that sets them up (pools.cpp). Memory taken from a pool is
// never given back. Runs under the adapter lock or at find-adapter.
#pragma once

#include "crvstor/bridge/crvstor.h"

#define DHI_POOL_NONPAGED 0
#define DHI_POOL_UNCACHED 1

#define DHI_POOL_HEADER_ROOM 4096       // allocation begins this far into the region
#define DHI_POOL_ROUNDING 16            // every request
#define DHI_POOL_UNCACHED_ROUNDING 128  // and further in pool 1
#define DHI_POOL_TRACE_THRESHOLD 32768

// The header at the start of each region.
struct DhiResourcePool {
    ULONG freeBytes;
    PUCHAR cursor;
    PUCHAR start;
    ULONG physicalCursorLow;
    ULONG physicalCursorHigh;
    ULONG physicalStartLow;
    ULONG physicalStartHigh;
    UCHAR hasPhysicalAddresses;
};

// One allocation: Size in (replaced by the rounded size), the addresses out.
struct DhiResourceRequest {
    PVOID virtualAddress;
    ULONG physicalLow;  // pool 1 only
    ULONG physicalHigh;
    ULONG size;
};

// Sets up both pools from the regions find-adapter obtained, records them with the adapter,
// counts the driver instance and creates the port header when there is none. TRUE.
// PASSIVE (find-adapter).
BOOLEAN DhiCommonInitialize(CrvDeviceExtension* Adapter, PVOID NonpagedBase, PVOID UncachedBase,
                            ULONG NonpagedSize, ULONG UncachedSize, ULONG64 UncachedPhysical);
// Zeroes the region and lays the header at its start.
void DhiCommonInitResourcePool(PVOID Region, ULONG Size);
// Carves Request->size bytes (rounded) from pool Kind; FALSE when the pool is exhausted or
// does not exist (traced).
BOOLEAN DhiCommonAllocResource(CrvDeviceExtension* Adapter, UCHAR Kind,
                               DhiResourceRequest* Request);
ULONG DhiCommonQueryFreeResource(CrvDeviceExtension* Adapter, UCHAR Kind);
