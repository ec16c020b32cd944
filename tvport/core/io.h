// The request path as the lifecycle and Storport reach it: build-I/O, start-I/O and the SRB
// lists, the adapter DPC, response processing and the bus reset.
#pragma once

#include "tvport/core/devext.h"

HW_BUILDIO TvBuildIo;           // build_io.cpp
HW_STARTIO TvStartIo;           // start_io.cpp
HW_RESET_BUS TvResetBus;        // recovery.cpp
HW_DPC_ROUTINE TvAdapterDpc;    // dpc.cpp
HW_DPC_ROUTINE TvProcRspQueue;  // response.cpp

// The adapter DPC's work (dpc.cpp); every caller passes queue index 0.
VOID TvDpcRoutine(TvDeviceExtension* Adapter, ULONG QueueIndex);
// Response-ring processing of one queue (response.cpp); both return 0. The caller holds the
// lock that guards the queue.
ULONG TvProcRspQueueMq(TvDeviceExtension* Adapter, ULONG QueueIndex);
ULONG TvProcRspQueueMq2G(TvDeviceExtension* Adapter, ULONG Queue);

// Unlinks the request from the pending (or retry) list of its queue wherever it is; FALSE when
// it is not on that list. The list count drops by one and the tail is fixed. Caller holds the
// lock that guards the queue.
BOOLEAN TvDequeueCommand(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvDequeueRetryCommand(TvDeviceExtension* Adapter, PVOID Srb);
