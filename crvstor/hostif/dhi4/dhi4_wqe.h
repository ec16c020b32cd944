// DHI-4 work queue entries: the WQE words the translation writes, the IocbType values that
// select it, and the routines that translate a request (wqe.cpp), write its scatter-gather list
// and submit it on a work queue (submit.cpp). Completions come back through completion.cpp.
#pragma once

#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_queue_records.h"
#include "crvstor/hostif/dhi4/dhi4_resource_records.h"

// ---- the request kinds (IocbContext::IocbType) ----

#define DHI4_IOCB_TYPE_FCP 1
#define DHI4_IOCB_TYPE_ELS_REQUEST 2
#define DHI4_IOCB_TYPE_CT_REQUEST 3
#define DHI4_IOCB_TYPE_ELS_RESPONSE 5
#define DHI4_IOCB_TYPE_SEQUENCE_SEND 6
#define DHI4_IOCB_TYPE_ABORT 7
#define DHI4_IOCB_TYPE_CT_RESPONSE 8
#define DHI4_IOCB_TYPE_ELS_REQUEST_2 9
#define DHI4_IOCB_TYPE_CT_REQUEST_2 10
#define DHI4_IOCB_TYPE_TSEND 11
#define DHI4_IOCB_TYPE_TRECEIVE 12
#define DHI4_IOCB_TYPE_TRESP 14
#define DHI4_IOCB_TYPE_NVME 15
#define DHI4_IOCB_TYPE_NVME_FAST 132
#define DHI4_IOCB_TYPE_NVME_RESPONSE 144
#define DHI4_IOCB_TYPE_NVME_FIRST 128  // this kind and above are NVMe in the completion path

// ---- work queue entry ----

#define DHI4_WQE_WORDS 16
#define DHI4_WQE128_WORDS 32
#define DHI4_WQE_BYTES 64
#define DHI4_WQE_TRIM_FAST 16          // words 12-15 left uncopied on the fast path
#define DHI4_WQE_IMMEDIATE_PAYLOAD 64  // WQE128: the immediate FCP_CMND from byte 64

// Words 0-4 of an FCP entry: the FCP_CMND's descriptor (or the immediate-payload descriptor of a
// WQE128), the FCP_CMND and FCP_RSP lengths, and the data length.
#define DHI4_WQE_FCP_CMND_WORD 0
#define DHI4_WQE_PAYLOAD_WORD 3
#define DHI4_WQE_TOTAL_LENGTH_WORD 4

// Word 7.
#define DHI4_WQE_COMMAND_BYTE 29                 // word 7 bits 8-15
#define DHI4_WQE_TIMER_BYTE 31                   // word 7 bits 24-31
#define DHI4_WQE7_CONTEXT_TYPE_SHIFT 2           // bits 2-3
#define DHI4_WQE7_CONTEXT_TYPE_PEER 0x00000004U  // bit 2
#define DHI4_WQE7_COMMAND_SHIFT 8
#define DHI4_WQE7_CLASS_SHIFT 16  // bits 16-18
#define DHI4_WQE7_BIT19 0x00080000U
#define DHI4_WQE7_BIT20 0x00100000U
#define DHI4_WQE7_BITS20_21 0x00300000U
#define DHI4_WQE7_PU_READ_CHECK 0x00200000U  // bits 20-21 = 2
#define DHI4_WQE7_RECOVERY 0x00400000U       // bit 22: FCP-2 error recovery, as in IOCB word 7
#define DHI4_WQE7_TIMER_SHIFT 24

// Word 10.
#define DHI4_WQE10_NVME 0x00000010U          // bit 4
#define DHI4_WQE10_WQ_ID_MASK 0x0000FFFFU    // bits 1-15 carry the WQ id x 2 in WQ hint mode
#define DHI4_WQE10_PRIORITY_VFA 0x00000040U  // bit 6
#define DHI4_WQE10_KIND_SHIFT 7              // bits 7-8
#define DHI4_WQE10_BIT7 0x00000080U
#define DHI4_WQE10_BIT8 0x00000100U
#define DHI4_WQE10_BIT9 0x00000200U
#define DHI4_WQE10_INLINE_SGL 0x00000800U  // bit 11
#define DHI4_WQE10_FCP_WRITE 0x00002000U   // bit 13
#define DHI4_WQE10_BIT14 0x00004000U
#define DHI4_WQE10_WQE128 0x00008000U              // bit 15
#define DHI4_WQE10_EXCHANGE_CONTINUES 0x00200000U  // bit 21
#define DHI4_WQE10_PRIORITY_ENABLE 0x00800000U     // bit 23
#define DHI4_WQE10_PRIORITY_SHIFT 24
#define DHI4_WQE_PRIORITY_BYTE 43  // word 10 bits 24-31: the CS_CTL priority

// Word 11.
#define DHI4_WQE11_TYPE_MASK 0x0000000FU
#define DHI4_WQE11_ELS_ID_SHIFT 4  // bits 4-6
#define DHI4_WQE11_WQEC 0x00000080U
#define DHI4_WQE11_CQ_ID_SHIFT 16
#define DHI4_WQE11_DEFAULT_CQ 0xFFFF0000U

// Words 13-15: the performance BDE, a copy of the first data element.
#define DHI4_WQE_PBDE_WORD 13

// Command types of word 11.
#define DHI4_WQE_TYPE_FCP_READ 0
#define DHI4_WQE_TYPE_FCP_WRITE 1
#define DHI4_WQE_TYPE_TRECEIVE 2
#define DHI4_WQE_TYPE_TRESP 3
#define DHI4_WQE_TYPE_TSEND 7
#define DHI4_WQE_TYPE_GENERAL 8
#define DHI4_WQE_TYPE_ELS 0xC
#define DHI4_WQE_TYPE_ELS_FIP 0xD

// Fixed command codes.
#define DHI4_WQE_CMD_ABORT 0x0F
#define DHI4_WQE_CMD_SEQUENCE_SEND 0x82
#define DHI4_WQE_OX_ID_NONE 0xFFFF

// Word 9: request tag and, on the fast path, the low four bits of the descriptor's generation.
#define DHI4_REQUEST_TAG_INDEX_MASK 0x0FFF
#define DHI4_REQUEST_TAG_GENERATION_SHIFT 12
#define DHI4_REQUEST_TAG_GENERATION_MASK 0xF

// IOCB fields the translation reads.
#define DHI4_IOCB_W4_ID_MASK 0x00FFFFFFU
#define DHI4_IOCB_W4_ID_VALID 0x01000000U  // bit 24
#define DHI4_IOCB_W4_ELS_ID_SHIFT 25       // bits 25-27
#define DHI4_IOCB_W4_ELS_ID_MASK 0x7U
#define DHI4_IOCB_W4_HIGH_BITS 0xFE000000U  // bits 25-31
#define DHI4_IOCB_CMD_SEQUENCE_CONTINUE 0x83
#define DHI4_FRAME_TYPE_VENDOR 0xF0
#define DHI4_FCP_CNTL_BYTE 11
#define DHI4_FCP_CNTL_WRITE 0x01
#define DHI4_FCP_DL_OFFSET 28
#define DHI4_TRANSFER_READY_BYTES 12

// The first data index of the SGL of each kind.
#define DHI4_SGL_FCP_FIRST_DATA 2

#define DHI4_CONTEXT_FLAG_RESPONSE_BUILT 0x08  // NVMe: an extended response was built

// ---- translation and SGLs (wqe.cpp) ----
// Run on the submitting path (start-I/O, build-I/O, DPC or interrupt); the context is the
// caller's and its exchange the port's, nothing else is touched.

// BDE count from the IOCB's list length and SGE count from the BDE lengths.
void Dhi4AbBDECountToSGECount(PortObject* Port, IocbContext* Context);
// Gives Context an exchange and builds its WQE and SGL. FALSE when no exchange was left (the
// IOCB carries local reject, no resources) or when an abort completed at once (status 0).
BOOLEAN Dhi4AbIocbToWQE(PortObject* Port, IocbContext* Context);
BOOLEAN Dhi4AbTransferSGL(IocbContext* Context, RqstDesc* Descriptor, ULONG FirstDataIndex);
BOOLEAN Dhi4AbTransferTargetSGL(IocbContext* Context, RqstDesc* Descriptor, ULONG FirstDataIndex);
BOOLEAN Dhi4AbTransferPrebuiltSGL(IocbContext* Context, RqstDesc* Descriptor);
void Dhi4AbTieXriToContext(RqstDesc* Descriptor, IocbContext* Context);
// Local reject with Reason in the context's IOCB, which becomes its response.
void Dhi4AbSetLocalReject(IocbContext* Context, UCHAR Reason);

// ---- the FCP WQE fields the bridge sets at issue (wqe.cpp) ----
// On the issue path of the request that owns Wqe; nothing else is touched.

// Word 6 bits 16-31: the node's RPI.
void Dhi4AbWqeSetRpi(PVOID Wqe, USHORT Rpi);
// Word 8: the request's LUN tag.
void Dhi4AbWqeSetTag(PVOID Wqe, ULONG Tag);
// Word 7 bit 22: FCP-2 error recovery on or off.
void Dhi4AbWqeSetRecovery(PVOID Wqe, BOOLEAN Recovery);
// Word 10 bit 4: the entry is an NVMe command.
BOOLEAN Dhi4AbWqeIsNvme(PVOID Wqe);
// The immediate FCP_CMND of a WQE128 from byte 64: Length bytes of Cmnd.
void Dhi4AbWqeSetImmediateFcpCmnd(PVOID Wqe, const VOID* Cmnd, ULONG Length);

// ---- submission (submit.cpp) ----

// Inserts Wqe into Wq and rings its doorbell; FALSE when the WQ is full. The caller owns the
// WQ (its busy word, its path list entry or the lock the pending drain runs under).
BOOLEAN Dhi4AbInsWQ(PortObject* Port, Dhi4WqDescriptor* Wq, PVOID Wqe, ULONG Trim);
BOOLEAN Dhi4AbInsWQ128(PortObject* Port, Dhi4WqDescriptor* Wq, PVOID Wqe, ULONG Trim);
// Slot 4: translates and submits; a request that cannot be given an exchange completes at once.
void Dhi4AbStartIocbCommand(RingObject* Ring, IocbContext* Context);
// Slot 7: the fast path of a prebuilt WQE. FALSE when no exchange was left (or, for NVMe, the
// WQ was full); the caller keeps the request.
BOOLEAN Dhi4AbStartWQECommand(RingObject* Ring, IocbContext* Context);
// Appends Context to Wq's pending list and marks the WQ pending. Under the WQ's drain lock.
void Dhi4AbQueuePendingWQE(Dhi4WqDescriptor* Wq, IocbContext* Context);
// The message whose EQ serves Wq's CQ, or DHI4_ORDINAL_NONE.
USHORT Dhi4AbGetWqMessage(PortObject* Port, Dhi4WqDescriptor* Wq);

// ---- completion (completion.cpp) ----
// Runs at DIRQL in the interrupt routine of the EQ's message, holding that message's lock (or
// the interrupt lock), or from the port timer when EQs are polled.

USHORT Dhi4AbFlushEQ(PortObject* Port, USHORT EqOrdinal, BOOLEAN CountStatistics);
USHORT Dhi4AbFlushCQ(PortObject* Port, USHORT CqOrdinal);
// Target-mode twins: ports other than port 0 flush EQ 0; CQs have no receive budget.
USHORT Dhi4AbFlushTargetEQ(PortObject* Port, USHORT EqOrdinal, BOOLEAN CountStatistics);
USHORT Dhi4AbFlushTargetCQ(PortObject* Port, USHORT CqOrdinal);
void Dhi4AbProcessCQE(PortObject* Port, Dhi4Cqe* Cqe, Dhi4QueueDescriptor* Cq);
void Dhi4AbProcessWQCQE(PortObject* Port, Dhi4Cqe* Cqe, Dhi4QueueDescriptor* Cq);
void Dhi4AbProcessRelWQE(PortObject* Port, Dhi4Cqe* Cqe, Dhi4QueueDescriptor* Cq);
// Drains Wq's pending list into the WQ. With the list empty and the pending flag set the flag
// is cleared and the busy word released, so that a WQ left busy recovers.
void Dhi4AbProcessWQPendingRequests(PortObject* Port, Dhi4WqDescriptor* Wq);
BOOLEAN Dhi4AbCQEToIocb(PortObject* Port, Dhi4Cqe* Cqe, IocbContext* Context);
void Dhi4AbCQEToNvmeResponse(PortObject* Port, Dhi4Cqe* Cqe, IocbContext* Context);
void Dhi4AbProcessArmCQE(PortObject* Port, Dhi4Cqe* Cqe);
void Dhi4AbProcessAsynchCQE(PortObject* Port, Dhi4Cqe* Cqe);
BOOLEAN Dhi4AbReInitQZMailbox(PortObject* Port);
// Issues the empty probe command (0x31) asynchronously, freed after its completion. FALSE in
// error attention, while re-initialising, after surprise removal or without a mailbox context;
// TRUE without a probe while the heartbeat is switched off. Adapter lock (port timer).
BOOLEAN Dhi4AbTestResponse(PortObject* Port);
// The completion of a context that waited for its busy exchange: untracked, its exchange
// cleared, its routine called, the delayed-completion flag cleared.
void Dhi4AbBusyDelayCompletion(PortObject* Port, IocbContext* Context);

// ---- neighbours of the completion path (exchange recovery and receive) ----

// ---- aborts and exchange recovery (aborts.cpp) ----
// The submitting path holds the adapter lock; the completion path the lock of the vector whose
// CQ reported the completion. Every WQ is written only under its busy word.

// One pass of the scan of an abort request: an abort WQE (Wqe, criterion 1) for each active
// exchange from the request's scan position on that carries its abort tag. Stops at a WQ that
// is full or stays busy; the number issued is added to the request's reference count.
USHORT Dhi4AbAbortByRequestTag(PortObject* Port, RqstDesc* Request, PVOID Wqe);
// The translation of an IocbType 7 request on its own exchange. TRUE: it waits on its WQ's
// pending-abort list; FALSE: nothing to abort, status 0 and the exchange freed.
BOOLEAN Dhi4AbStartAbortRequest(PortObject* Port, IocbContext* Context, RqstDesc* Descriptor);
// The NVMe layer's abort of every exchange with the context's abort tag; FALSE when nothing was
// to be aborted (or no exchange was left for the request).
BOOLEAN Dhi4AbBuildAbort(PortObject* Port, IocbContext* Context);
// One adapter-side abort of every exchange with the context's abort tag; TRUE when posted.
BOOLEAN Dhi4AbIssueMultiAbort(PortObject* Port, IocbContext* Context);
// The completion of one per-XRI abort of Request (state 4).
void Dhi4AbProcessAbortComplete(PortObject* Port, RqstDesc* Request);
// Continues the unfinished scans on Wq's pending-abort list; completes the requests that end.
void Dhi4AbProcessWQPendingAborts(PortObject* Port, Dhi4WqDescriptor* Wq);
// The port tick: resumes the scans on every WQ's list and frees WQs left pending with an empty
// list. Adapter lock.
void Dhi4AbResumeStalledAborts(PortObject* Port);
// Slot 6: completes ring 0's pending (not yet posted) requests with Tag, local reject 0x16.
void Dhi4AbRingAbortAll(RingObject* Ring, ULONG Tag);
// XRI-aborted entry (CQE code 5).
void Dhi4AbProcessXRIAborted(PortObject* Port, Dhi4Cqe* Cqe);
// BA_ACC for the received ABTS Context describes, on a fresh exchange; TRUE when posted.
BOOLEAN Dhi4AbXmitBlsResponse(RingObject* Ring, IocbContext* Context);
// Receive CQ entry.
void Dhi4AbProcessRQCQE(PortObject* Port, Dhi4Cqe* Cqe, Dhi4QueueDescriptor* Cq);
