// The pooled per-command records of the host interface: IocbContext (one per command, pooled
// per ring) and MbxContext (512 per port), their pools built at start-up from the resource
// pools, and the routines that take, return, reclaim and rebuild them (contexts.cpp), with the
// steps both families share: the context block layout, and the submission and drained
// completion of a mailbox request. Every routine here runs under the adapter lock; nothing
// here allocates after start-up.
#pragma once

#include "crvstor/hostif/iocb.h"
#include "crvstor/hostif/mailbox.h"
#include "crvstor/hostif/port_object.h"

// ---- IocbContext ----

typedef void DHI_IOCB_COMPLETION(IocbContext* Context, PVOID Argument);
typedef DHI_IOCB_COMPLETION* PDHI_IOCB_COMPLETION;

// state
#define DHI_CONTEXT_FREE 0
#define DHI_CONTEXT_IN_USE 1
#define DHI_CONTEXT_ON_RECEIVE_QUEUE 2

// flags
#define DHI_CONTEXT_FLAG_DIRECT_ISSUE 0x01        // being issued directly (not from the wait queue)
#define DHI_CONTEXT_FLAG_BIT1 0x02                // cleared at allocation
#define DHI_CONTEXT_FLAG_RETRY_QUEUED 0x02        // FC port layer: on a timed-retry list
#define DHI_CONTEXT_FLAG_SPECIAL_ERRORS 0x04      // FC port layer: check special ELS errors
#define DHI_CONTEXT_FLAG_LARGE_ELS 0x04           // DHI-4 receive contexts: an ECHO payload
#define DHI_CONTEXT_FLAG_DELAYED_COMPLETION 0x10  // completion may be delayed (DHI-4)

#define DHI_CONTEXT_PAYLOAD_SIZE 680  // request and response areas, when the map limit is not 0
#define DHI_CONTEXT_AREA_SIZE 340
#define DHI_CONTEXT_FCP_RESPONSE_OFFSET 32  // in the request area
#define DHI_CONTEXT_EXTRA_BDES 2            // BDE capacity = map limit + 2

// DHI-4 command path and priority of a context.
struct DhiCommandPath {
    UCHAR path;
    UCHAR priority;
};

struct IocbContext {
    // 1.
    LIST_ENTRY links;  // free list, wait queue or receive queue
    // 2.
    UCHAR state;
    USHORT ioTag;  // pool index, or DHI_IOTAG_FROM_LIST and a list tag
    // 3.
    PortObject* port;
    RingObject* ring;
    PVOID completionArgument;
    // 4.
    USHORT counter0;  // cleared at allocation
    USHORT counter1;
    USHORT bdeCapacity;
    UCHAR bdesInUse;
    UCHAR readyToIssue;    // non-zero while the context waits to be placed on a ring
    UCHAR IocbType;        // the request kind (selects the DHI-4 translation and tracking)
    UCHAR completionPath;  // completion ring ordinal (DHI-2/3) or path (DHI-4)
    union {
        USHORT commandSlot;      // DHI-2/3: command ring entry
        DhiCommandPath command;  // DHI-4
    };
    USHORT contextTag;
    UCHAR flags;
    UCHAR incarnation;
    // 5. DMA block
    PVOID dmaBase;
    DhiBde* bdeList;
    PUCHAR requestArea;
    PUCHAR fcpResponseArea;  // request area + 32
    PUCHAR responseArea;     // request area + 340
    DhiIocb* iocb;
    PUCHAR receiveStaging;  // DHI-2/3 receive-queue entry staging (DHI-3 resources only)
    PVOID wqe;              // DHI-4 work queue entry image
    DhiIocb* response;      // the response of the completion being reported
    ULONG64 dmaPhysical;
    ULONG64 bdeListPhysical;
    ULONG64 requestPhysical;
    ULONG64 fcpResponsePhysical;
    ULONG64 responsePhysical;
    ULONG64 iocbPhysical;
    // 6.
    RqstDesc* exchange;   // DHI-4 exchange descriptor
    ULONG payloadSize;    // 680 or 0
    ULONG payloadLength;  // or the received length
    // 7. upper-layer fields
    PVOID srb;
    PVOID node;
    PVOID discovery;
    USHORT retryCount;
    USHORT retryDelay;
    UCHAR retryState;
    ULONG retryDueTick;  // the owner's tick after which a timed retry is resubmitted
    UCHAR channel;
    // NVMe kinds: the NVMe layer's request object; bridge task management: the LUN reset's SRB,
    // or the bus reset a target reset belongs to; bridge pass-through: the channel, response or
    // down-call record the context serves.
    PVOID nvmeRequest;
    PVOID nvmeCompletion;                     // NVMe kinds: the completion record the flush writes
    PDHI_IOCB_COMPLETION savedCompletion;     // kept by the FC port layer while a channel opens
    PDHI_IOCB_COMPLETION internalCompletion;  // the bridge: an internal request's own completion
    // 8.
    USHORT tempRpi;
    UCHAR optionalWordValid;
    UCHAR tempRpiHeld;
    DhiTrackingSlot* trackingSlot;
    PDHI_IOCB_COMPLETION completionRoutine;
    // 9. DHI-4 exchange inputs: the SGE count the exchange allocation sizes its SGL by, the
    // request's own SGL (requests that bring one), the received exchange a receive context
    // holds (S_ID, OX_ID), and the WQE image's physical address.
    USHORT sgeCount;
    USHORT receivedOxId;
    ULONG receiveOffset;  // receive contexts: where the next frame of the sequence goes
    ULONG receivedSId;
    USHORT receivedRxId;
    ULONG receiveDeadline;  // the port tick after which an unfinished sequence is abandoned
    PUCHAR receiveBuffer;   // where the received payload lies: the request area or a large one
    PVOID largeElsBuffer;   // the family's large-ELS buffer record an ECHO context holds
    PVOID ownSgl;
    ULONG64 wqePhysical;
    // 10. DHI-4 translation inputs the upper layers set: the longest response an ELS or CT
    // request accepts, the local N_Port ID an ELS response names (when localIdValid), the
    // remote N_Port ID of a target-mode exchange, and the word of WQE word 9 (ELS request) or
    // 12 (ELS response) that optionalWordValid asks for.
    ULONG maxResponseLength;
    ULONG localId;
    ULONG remoteId;
    ULONG optionalWord;
    UCHAR localIdValid;
    ULONG64 ownSglPhysical;  // the request's own SGL (ownSgl), for the inline SGL BDE
    // 11. The FC port layer's request fields: the request kind (IoType, apart from the IocbType
    // the DHI-4 translation reads), the remote N_Port ID, the discovery pass it was issued in,
    // the tick a queued retry is due, the object's DiscoveryId, the exchange a channel request
    // was given, the ELS command and the login type.
    ULONG ioType;
    ULONG did;
    ULONG discoverySequence;
    ULONG dueTick;
    USHORT discoveryId;
    USHORT channelXri;
    UCHAR elsCommand;
    UCHAR loginType;
    // 12. The abort tag of an abort request the NVMe layer starts directly.
    ULONG abortTag;
};
// The bridge embeds an IocbContext in each SrbContext at offset 1,120, before the descriptor
// list at 1,536.
#define DHI_IOCB_CONTEXT_MAX_SIZE 416
static_assert(sizeof(IocbContext) <= DHI_IOCB_CONTEXT_MAX_SIZE);

// ---- MbxContext ----

typedef void DHI_MBX_COMPLETION(MbxContext* Context, MbxRequest* Request);
typedef DHI_MBX_COMPLETION* PDHI_MBX_COMPLETION;

// Request flags.
#define DHI_MBX_FLAG_AUTO_FREE 0x1  // free the context after its completion
#define DHI_MBX_FLAG_HC_SAVED 0x2   // host control was changed for a polled command
#define DHI_MBX_FLAG_POLLED 0x4
#define DHI_MBX_FLAG_DRAINED 0x8  // completed by a drain without reaching the adapter

#define DHI_MBX_REQUEST_POLLED_TYPE 6  // request type of the host interface's own commands
#define DHI_MBX_CONTEXTS 512

// The unit IssueMbCommand queues.
struct MbxRequest {
    LIST_ENTRY queueLinks;
    ULONG requestType;  // the caller's own value, carried unchanged
    ULONG flags;
    ULONG savedHostControl;
    DhiMailbox image;
};

struct MbxContext {
    // 1.
    LIST_ENTRY links;  // free list
    UCHAR state;       // DHI_CONTEXT_IN_USE while taken
    USHORT index;
    // 2.
    MbxRequest request;
    // 3.
    MbxContext* self;
    PortObject* port;
    ULONG requestType;  // copied into the request at submission
    UCHAR autoFree;
    UCHAR timeout;  // seconds, 30 at allocation
    PVOID owner;    // the caller's context (a discovery object, a node, ...)
    ULONG argument;
    PortObject* requestPort;
    PDHI_MBX_COMPLETION completionRoutine;
    PDHI_MBX_COMPLETION callerCompletion;  // kept by callers that install a trampoline
    // The FC port layer's binding completion, called by its trampoline.
    void (*bindCompletion)(BaseObject* Base, MbxRequest* Request, USHORT Status);
};

// The context a request belongs to.
FORCEINLINE MbxContext* DhiCommonGetMbxContext(MbxRequest* Request) {
    return CONTAINING_RECORD(Request, MbxContext, request);
}

// Status of a waiting allocation that found the pool empty.
#define DHI_STATUS_MBX_WAIT ((NTSTATUS)0xC0000002L)

// ---- pools ----

// Builds Count contexts for Ring from pool 0 (their DMA blocks from pool 1 through the family's
// request-context builder) and sets the ring's map limit. A builder failure keeps the contexts
// built so far; FALSE only when the array itself cannot be carved.
BOOLEAN DhiCommonInitIocbContextPool(RingObject* Ring, USHORT Count);
// Rebuilds the free list over the first Count contexts (never more than were carved); DMA
// blocks are kept.
void DhiCommonReInitIocbContextPool(RingObject* Ring, USHORT Count);
// 0, or STATUS_INSUFFICIENT_RESOURCES when the ring has no free context.
NTSTATUS DhiCommonAllocIocbContext(RingObject* Ring, PVOID Reserved1, PVOID Reserved2,
                                   IocbContext** Context);
// Returns a pool context to the tail of its ring's free list. Contexts outside the pools
// (list-tagged), contexts not in use and contexts of an earlier incarnation are refused
// (traced).
void DhiCommonFreeIocbContext(RingObject* Ring, IocbContext* Context);
// Takes a named free context off its ring's free list; a context that is not free is left
// where it is (traced). TRUE.
BOOLEAN DhiCommonReclaimIocbContext(RingObject* Ring, IocbContext* Context);
// Rebuilds the ring object of Ordinal in place after a reset. FALSE without such a ring.
BOOLEAN DhiCommonReInitializeRing(PortObject* Port, UCHAR Type, UCHAR Ordinal);

// The DMA block a family's request-context builder lays out: Block when the caller gave one,
// else BlockSize bytes of uncached memory (a failure traced under Name). FALSE when the memory
// cannot be had. PASSIVE (pool construction).
BOOLEAN DhiCommonGetContextBlock(PortObject* Port, PVOID Block, ULONG PhysicalLow,
                                 ULONG PhysicalHigh, ULONG BlockSize, PCSTR Name, PUCHAR* Virtual,
                                 ULONG64* Physical);
// Points Context at its DMA block: the BDE list of ListSize bytes first, then PayloadSize bytes
// of request area (the FCP response inside it) and response area, which starts ResponseOffset
// bytes into the request area; without payload the areas are null. What follows the areas is
// the family's.
void DhiCommonLayOutContextBlock(IocbContext* Context, PUCHAR Block, ULONG64 Physical,
                                 ULONG ListSize, ULONG PayloadSize, ULONG ResponseOffset);

BOOLEAN DhiCommonInitMbxContextQueue(PortObject* Port);
// Rebuilds the 512 contexts in place and empties the mailbox queue (requests on it are lost).
BOOLEAN DhiCommonReInitMbxContextQueue(PortObject* Port);
// 0; STATUS_INSUFFICIENT_RESOURCES when empty, or DHI_STATUS_MBX_WAIT when Wait is set.
NTSTATUS DhiCommonAllocMbxContext(PortObject* Port, UCHAR Wait, PVOID Reserved,
                                  MbxContext** Context);
// Returns a context to the tail of the free list; a context not in use is refused (traced).
void DhiCommonFreeMbxContext(PortObject* Port, MbxContext* Context);
// The request of Context made ready for the family's IssueMbCommand: interrupt-driven, of the
// context's request type, freed after its completion when the context asks for it.
MbxRequest* DhiCommonPrepareMbxSubmission(MbxContext* Context);
// Ends a request that never reached the adapter (shutdown, drain): status 0, so that callers
// finish without retrying, and the drained bit, so that they record no result; then calls its
// completion routine. Under the adapter lock.
void DhiCommonCompleteDrainedMbx(MbxRequest* Request);
