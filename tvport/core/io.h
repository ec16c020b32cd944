// The request path as the lifecycle and Storport reach it: build-I/O, start-I/O and the SRB
// lists, the adapter DPC, response processing and the bus reset.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/core/multiqueue.h"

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

// ---- submission and the SRB lists (srb_queues.cpp) ----
// Every routine here expects the caller to hold the lock that guards the request's queue (queue
// 0: the start-I/O lock) or to run where that Part says (DPC, timer); none takes a lock.

// Puts the prepared entries on the request ring of `Queue` with a handle slot of the message's
// queue and rings the doorbell. FALSE, with nothing left behind, when the ring is full, no slot
// is free, an owed marker cannot go first, or the doorbell is refused.
BOOLEAN TvSendCommandToRcpMq(TvDeviceExtension* Adapter, PVOID Srb);
// Puts one prepared 64-byte entry on queue 0's request ring; with TakeSlot, Owner (a request, or
// a driver-internal signature) takes a slot of queue 0's outstanding table first and the slot
// goes into the entry's handle (else the handle is 0). A refused doorbell withdraws the entry and
// gives the slot back. Without a slot the entry's handle stays as the caller wrote it (entries
// whose status is routed by their system-defined byte).
enum TvEntrySendResult { TvEntrySent, TvEntryRingFull, TvEntryNoSlot, TvEntryDoorbellRefused };
TvEntrySendResult TvSendEntryOnQueue0(TvDeviceExtension* Adapter, PUCHAR Entry, PVOID Owner,
                                      BOOLEAN TakeSlot, PULONG Slot);
// TRUE when N entries fit on the queue's request ring from its in index (the chip's out index is
// read again when the cached one says full).
BOOLEAN TvRingRoom(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, ULONG N);
// Submits behind the requests already pending on the queue, or pends the request; TRUE.
BOOLEAN TvSendOrQueueCommand(TvDeviceExtension* Adapter, PVOID Srb);
// Reserves RingSlot entries on the request's queue (RingSlot becomes the first index); FALSE
// with RingSlot 0xFFFF when they do not fit.
BOOLEAN TvReserveReqQueueEntries(TvDeviceExtension* Adapter, PVOID Srb);
// Puts one driver-internal entry on queue 0's request ring with Signature in its handle slot
// (the entry's handle is that slot) and rings the doorbell. TV_POST_SENT; TV_POST_RING_FULL
// when the ring is full or the doorbell is refused; TV_POST_NO_SLOT when every slot is taken.
// Nothing is left behind by a failure. The caller has sent any owed marker.
#define TV_POST_SENT 0
#define TV_POST_RING_FULL 2
#define TV_POST_NO_SLOT 3
ULONG TvPostInternalEntry(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Signature);
// Pending list of the request's queue: append, push at the head (both ask for the DPC), unlink
// wherever it is, take the head of queue `QueueIndex`.
VOID TvQueueCommand(TvDeviceExtension* Adapter, PVOID Srb);
VOID TvQueueCommandTop(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvDequeueCommand(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvDequeueTop(TvDeviceExtension* Adapter, PVOID* Srb, ULONG QueueIndex);
// Retry list of the request's queue (served by the retry timer).
BOOLEAN TvQueueRetryCommand(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvDequeueRetryCommand(TvDeviceExtension* Adapter, PVOID Srb);
// The adapter's management list (the caching family's pended management requests).
BOOLEAN TvDequeueIoctl(TvDeviceExtension* Adapter, PVOID Srb);
// Markers: a global one on queue 0 (the Sp form only when one is owed), one for a device's LUN,
// and the one after a task-management or abort completion on the request's queue. FALSE when
// the marker did not go out; the flag that asks for a marker stays set until one did.
BOOLEAN TvSendMarker(TvDeviceExtension* Adapter);
BOOLEAN TvSendMarkerSp(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvSendLunMarker(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device, UCHAR Lun);
BOOLEAN TvSendMarkerStorSyn(TvDeviceExtension* Adapter, PVOID Srb, ULONG Reason, ULONG Unused);
// Hands back a request the driver ends itself, its SRB status set: its own completion routine,
// the internal completion routine, or Storport; a request not yet started is only marked
// (SRBX_EARLY_STATUS) and reaches only its own routines.
VOID TvDeliverRequest(TvDeviceExtension* Adapter, PVOID Srb);
// Ends every request on the pending and retry lists of every queue, and with Outstanding every
// request in the outstanding tables, with SrbStatus.
VOID TvFlushQueues(TvDeviceExtension* Adapter, UCHAR SrbStatus, BOOLEAN Outstanding);

// ---- request preparation (build_io.cpp) ----
// Build-I/O's work on a request: TRUE = start-I/O goes on with it; FALSE = submitted (only
// with Submit, the multi-queue path) or completed. Start-I/O passes FALSE for a request that
// reached it without build-I/O's marks.
BOOLEAN TvPrepareRequest(TvDeviceExtension* Adapter, PVOID Srb, BOOLEAN Submit);
// Extended request: the data-block pointers in the extension, malformed ones marked; TRUE.
BOOLEAN TvPrepareSrbx(TvDeviceExtension* Adapter, PVOID Srb);
// TRUE: go on with the request; FALSE: answered with the masked-LUN sense data.
BOOLEAN TvMaskedLunCommand(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device, PVOID Srb);
// Answers SRB_FUNCTION_DUMP_POINTERS; sets the SRB status. Start-I/O context.
VOID TvHandleDumpPointersSrb(TvDeviceExtension* Adapter, PVOID Srb);
// Frees the cached dump-pointer records (adapter stop). PASSIVE or DISPATCH.
VOID TvFreeDumpPointers(TvDeviceExtension* Adapter);
// Prepares the command entries with the adapter's scheme; FALSE with the SRB status set when
// the request cannot be sent.
BOOLEAN TvBuildCommand(TvDeviceExtension* Adapter, PVOID Srb);
// Statistics of a request accepted for submission (no lock: diagnostic counters).
VOID TvCountRequest(TvDeviceExtension* Adapter, PVOID Srb);
// The normal queue of a message (an invalid one counts as 0): the message's own queue with
// per-message queues and more than one I/O queue, else queue 0.
ULONG TvNormalQueueIndex(TvDeviceExtension* Adapter, ULONG MessageId);
// TRUE when build-I/O submits ready commands itself (several queues, `bioonly`).
BOOLEAN TvBuildIoSubmits(TvDeviceExtension* Adapter);
// A standard INQUIRY with a configured queue depth sets the LUN's depth; FailureText is logged
// when Storport refuses.
VOID TvSetQueueDepthOnInquiry(TvDeviceExtension* Adapter, PVOID Srb, PCSTR FailureText);
// Drains a queue's pending list from its head (response.cpp); TRUE when a full ring stopped it.
BOOLEAN TvRestartPendingList(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue);
