// The DHI-4 queue descriptors and id maps of the port object (groups 2 and 17), the DHI-4 ring
// object that queue creation binds WQs to, and the queue-creation, entry-consumption and ring
// routines (queues.cpp, ring4.cpp, receive4.cpp). Host records only: no hardware format here.
#pragma once

#include "crvstor/hostif/dhi4/dhi4_formats.h"

// ---- queue geometry (fixed) ----

#define DHI4_EQ_ENTRIES 2048
#define DHI4_EQ_ENTRY_SIZE 4
#define DHI4_EQ_RING_BYTES (DHI4_EQ_ENTRIES * DHI4_EQ_ENTRY_SIZE)  // 8,192
#define DHI4_CQ_ENTRIES 1024
#define DHI4_CQ_ENTRY_SIZE 16
#define DHI4_CQ_RING_BYTES (DHI4_CQ_ENTRIES * DHI4_CQ_ENTRY_SIZE)  // 16,384
#define DHI4_WQ_ENTRIES 256
#define DHI4_WQ_ENTRY_SIZE 64
#define DHI4_WQ128_ENTRY_SIZE 128
#define DHI4_WQ_RING_BYTES (DHI4_WQ_ENTRIES * DHI4_WQ_ENTRY_SIZE)        // 16,384
#define DHI4_WQ128_RING_BYTES (DHI4_WQ_ENTRIES * DHI4_WQ128_ENTRY_SIZE)  // 32,768
#define DHI4_RQ_ENTRIES 512
#define DHI4_RQ_ENTRY_SIZE 8
#define DHI4_RQ_RING_BYTES (DHI4_RQ_ENTRIES * DHI4_RQ_ENTRY_SIZE)  // 4,096
#define DHI4_MQ_ENTRIES 16
#define DHI4_MQ_ENTRY_SIZE 256
#define DHI4_MQ_RING_BYTES (DHI4_MQ_ENTRIES * DHI4_MQ_ENTRY_SIZE)  // 4,096
#define DHI4_QUEUE_PAGE_SIZE 4096

// ---- table sizes of group 2 ----

#define DHI4_MAX_EQS 128
#define DHI4_MAX_CQS 512
#define DHI4_MAX_WQS 132
#define DHI4_MAX_RQS 4
#define DHI4_EQ_ID_MAP_SIZE 1024
#define DHI4_CQ_ID_MAP_SIZE 2048
#define DHI4_WQ_ID_MAP_SIZE 1024
#define DHI4_CQ_BINDING_SIZE 132  // CQ-to-EQ map and per-EQ first-CQ table
#define DHI4_REG_FCFI_RQS 4

#define DHI4_QUEUE_ID_NONE 0xFFFF  // create failures, unknown ids, absent REG_FCFI RQs
#define DHI4_ORDINAL_NONE 0xFFFF   // id-map entry of an id never created

// The CQs with fixed roles (engagement needs all four).
#define DHI4_CQ_MAILBOX 0
#define DHI4_CQ_FCP 1
#define DHI4_CQ_ELS_CT 2
#define DHI4_CQ_RECEIVE 3
#define DHI4_FIXED_CQS 4

// CQ kinds.
#define DHI4_CQ_KIND_MAILBOX 1
#define DHI4_CQ_KIND_WORK 2
#define DHI4_CQ_KIND_RECEIVE 3

// EQ and CQ descriptor flags.
#define DHI4_QUEUE_FLAG_EQ_FULL 0x01     // an overflow EQE was met (EQ only)
#define DHI4_QUEUE_FLAG_AUTO_VALID 0x02  // valid entries are marked by a phase bit
#define DHI4_QUEUE_FLAG_PHASE 0x04       // the phase currently expected

// WQ descriptor flags.
#define DHI4_WQ_FLAG_PENDING 0x01    // requests wait on the pending list
#define DHI4_WQ_FLAG_DPP 0x02        // direct packet push on
#define DHI4_WQ_FLAG_DPP_ID_SHIFT 2  // bits 2-6: the direct-packet-push id
#define DHI4_WQ_FLAG_DPP_ID_MASK 0x7C

// WQ doorbell formats.
#define DHI4_WQ_DOORBELL_COUNT_ONLY 1  // no index in the doorbell (DbgMode bit 1)
#define DHI4_WQ_DOORBELL_INDEXED 2

#define DHI4_WQEC_INTERVAL 32

// Command paths (channels) of the FCP ring; 128 is the overflow WQ shared by every path.
#define DHI4_COMMAND_PATHS 128
#define DHI4_OVERFLOW_PATH 128
#define DHI4_WQ_TABLE_SIZE (DHI4_COMMAND_PATHS + 1)

// ---- descriptors ----

// One EQ or CQ. ringBytes is 0 until the ring was first allocated.
struct Dhi4QueueDescriptor {
    PUCHAR ring;
    USHORT index;       // host index: the next entry to consume
    USHORT indexLimit;  // entries - 1
    UCHAR entrySize;
    UCHAR ordinal;
    USHORT queueId;  // from the adapter; DHI4_QUEUE_ID_NONE until created
    UCHAR cqKind;    // CQ only: DHI4_CQ_KIND_*
    UCHAR flags;     // DHI4_QUEUE_FLAG_*
    ULONG physicalLow;
    ULONG physicalHigh;
    ULONG ringBytes;
};

// The mailbox queue.
struct Dhi4MqDescriptor {
    PUCHAR ring;
    USHORT putIndex;
    USHORT indexLimit;  // 15
    USHORT entrySize;   // 256
    USHORT mqId;
    USHORT cqId;  // the CQ its completions and events arrive on
    ULONG physicalLow;
    ULONG physicalHigh;
    ULONG ringBytes;  // 4,096
    LIST_ENTRY list;  // emptied at each creation
};

// One RQ of the header/data pairs: even ordinals take frame headers, odd ones payloads.
struct Dhi4RqDescriptor {
    PUCHAR ring;
    USHORT index;
    USHORT indexLimit;  // 511
    UCHAR entrySize;    // 8
    UCHAR ordinal;
    USHORT rqId;
    USHORT cqId;
    ULONG physicalLow;
    ULONG physicalHigh;
    ULONG ringBytes;  // 4,096
    LIST_ENTRY list;  // emptied at each creation
};

// One WQ. The descriptor begins with an interlocked-list entry so that it can be the only entry
// of its command path's list on the ring object: popping it gives exclusive use of the WQ.
struct Dhi4WqDescriptor {
    SLIST_ENTRY pathLink;
    PULONG doorbell;  // register the indexed or count-only doorbell is written to
    PUCHAR ring;
    ULONG hostIndex;               // put index
    volatile ULONG consumerIndex;  // written by WQE-release completions, read atomically
    USHORT indexLimit;             // 255
    UCHAR wqecCountdown;           // 32 at creation
    UCHAR flags;                   // DHI4_WQ_FLAG_*
    volatile LONG busy;            // compare-exchange 0 to 1
    UCHAR doorbellFormat;          // DHI4_WQ_DOORBELL_*, or the adapter's in dual-chute mode
    UCHAR ordinal;
    UCHAR channelId;  // command path it serves (0x80: overflow)
    USHORT wqId;
    USHORT cqId;
    USHORT entrySize;  // 64 or 128
    ULONG physicalLow;
    ULONG physicalHigh;
    ULONG ringBytes;
    LIST_ENTRY pendingRequests;  // contexts waiting for room, oldest first
    ULONG pendingCount;
    ULONG drainedCount;
    LIST_ENTRY pendingAborts;
    ULONG inserts;
    ULONG lockedInserts;
    ULONG wqecRequests;
    ULONG releasedEntries;  // 32 per WQE release
    ULONG releases;
    PUCHAR dppWindow;    // direct-packet-push data window
    PULONG dppDoorbell;  // direct-packet-push doorbell
};

// Queue descriptors, id maps and creation counts (group 2), the per-EQ delay multipliers and
// EQ ids in creation order (group 17), and the counts the first engagement used (re-initialisation
// engages again with them).
struct Dhi4QueueState {
    Dhi4QueueDescriptor eqs[DHI4_MAX_EQS];
    Dhi4QueueDescriptor cqs[DHI4_MAX_CQS];
    Dhi4WqDescriptor wqs[DHI4_MAX_WQS];
    Dhi4RqDescriptor rqs[DHI4_MAX_RQS];
    Dhi4MqDescriptor mq;
    USHORT eqIdToOrdinal[DHI4_EQ_ID_MAP_SIZE];  // DHI4_ORDINAL_NONE for ids never created
    USHORT cqIdToOrdinal[DHI4_CQ_ID_MAP_SIZE];
    USHORT wqIdToOrdinal[DHI4_WQ_ID_MAP_SIZE];
    USHORT cqToEq[DHI4_CQ_BINDING_SIZE];     // CQ ordinal -> EQ ordinal
    USHORT eqFirstCq[DHI4_CQ_BINDING_SIZE];  // EQ ordinal -> first CQ ordinal other than CQ 0
    USHORT regFcfiRqIds[DHI4_REG_FCFI_RQS];  // header RQ ids, DHI4_QUEUE_ID_NONE when absent
    USHORT defaultFcfi;                      // the FCFI REG_FCFI returned for the default VPI
    USHORT eqCount;
    USHORT cqCount;
    USHORT wqCount;
    USHORT rqCount;
    // 17.
    ULONG eqDelayMultiplier[DHI4_MAX_EQS];
    USHORT eqIds[DHI4_MAX_EQS];  // in creation order
    // The counts the bridge engaged with.
    USHORT engagedVectorCount;
    USHORT engagedCqCount;
    USHORT engagedBaseWqCount;
    USHORT engagedRqPairCount;
    USHORT engagedMaxEqDelay;
    // Per-vector statistics of the completion path and the outstanding work of each completion
    // path (the fast path adds, completions take away; changed atomically).
    ULONG interruptsWithWork[DHI4_MAX_EQS];
    ULONG interruptsNull[DHI4_MAX_EQS];
    ULONG cqesProcessed[DHI4_MAX_EQS];
    volatile LONG outstandingCommands[DHI4_MAX_EQS];
    volatile LONG64 outstandingBytes[DHI4_MAX_EQS];
    // Interrupt moderation (moderation.cpp): the counts seen at its last run and the rates of
    // the last period, per vector.
    ULONG moderationInterruptsSeen[DHI4_MAX_EQS];
    ULONG moderationCqesSeen[DHI4_MAX_EQS];
    ULONG interruptsPerSecond[DHI4_MAX_EQS];
    ULONG cqesPerSecond[DHI4_MAX_EQS];
};

// ---- the DHI-4 ring object ----

// Counters of a DHI-4 ring object, kept by submission, completion and abort handling.
struct Dhi4RingCounters {
    ULONG abortsIssued;
    ULONG abortCompletions;
    ULONG abortRequests;
    ULONG abortCyclesCompleted;
    ULONG postsPerPath[DHI4_WQ_TABLE_SIZE];
    ULONG nvmePosts;
    ULONG completionsPerPath[DHI4_WQ_TABLE_SIZE];
    ULONG collisionsPerPath[DHI4_WQ_TABLE_SIZE];
    ULONG requestsWithoutPath;
};

// The ring object of a DHI-4 port: the common header, then one interlocked list per command
// path holding that path's WQ descriptor, the WQ table (paths 0-127 and the overflow WQ at 128),
// the receive lists and the counters. Zeroed at construction.
struct Dhi4RingObject {
    RingObject common;
    SLIST_HEADER pathLists[DHI4_COMMAND_PATHS];
    Dhi4WqDescriptor* wqTable[DHI4_WQ_TABLE_SIZE];
    USHORT wqCount;
    LIST_ENTRY pendingReceives;
    LIST_ENTRY activeReceives;
    Dhi4RingCounters counters;
};

FORCEINLINE Dhi4RingObject* Dhi4AbGetRing(RingObject* Ring) {
    return (Dhi4RingObject*)Ring;
}

// ---- queue creation (queues.cpp) ----
// Every routine here runs at bring-up or re-initialisation under the adapter lock (or in the
// discovery start before interrupts are armed); every command is polled.

// Sets every id map to DHI4_ORDINAL_NONE, every descriptor's id to DHI4_QUEUE_ID_NONE, the
// REG_FCFI RQ ids to none and copies the fixed CQ-to-EQ binding (CQs 0-3 to EQ 0, CQ 4 + k to
// EQ k + 1). The constructor calls it, and every engagement starts with it; rings already
// allocated are kept.
void Dhi4AbInitQueueState(PortObject* Port);

// Creates, binds and arms every queue of the port, registers the default fabric indexes on FC
// ports and starts the link. FALSE when an EQ, CQ, RQ or MQ count ends at zero, when fewer than
// the four fixed-role CQs exist, or when too few WQs were created.
BOOLEAN Dhi4AbEngageQDrive(PortObject* Port, USHORT VectorCount, USHORT CqCount, USHORT BaseWqCount,
                           USHORT RqPairCount, USHORT MaxEqDelay);

// Create functions: the adapter's queue id, DHI4_QUEUE_ID_NONE on failure.
USHORT Dhi4AbCreateEQ(PortObject* Port, USHORT Ordinal);
USHORT Dhi4AbCreateCQ(PortObject* Port, USHORT Ordinal, USHORT EqId, UCHAR Kind);
USHORT Dhi4AbCreateWQ(PortObject* Port, USHORT Ordinal, USHORT CqId, UCHAR ChannelId);
USHORT Dhi4AbCreateWQ128(PortObject* Port, USHORT Ordinal, USHORT CqId, UCHAR ChannelId);
USHORT Dhi4AbCreateRQ(PortObject* Port, USHORT Ordinal, USHORT CqId);
USHORT Dhi4AbCreateMQExt(PortObject* Port, USHORT CqId);
USHORT Dhi4AbCreateMQ(PortObject* Port, USHORT CqId);

// Formatters: write the subsystem payload (header and body) of a create command into Payload
// (at least DHI4_MQE_EMBEDDED_PAYLOAD_MAX bytes) and return its length; 0 when the adapter's
// command version is not one the driver builds.
ULONG Dhi4AbFormatCreateEQ(PortObject* Port, PUCHAR Payload, Dhi4QueueDescriptor* Eq);
ULONG Dhi4AbFormatCreateCQ(PortObject* Port, PUCHAR Payload, Dhi4QueueDescriptor* Cq, USHORT EqId);
ULONG Dhi4AbFormatCreateMQ(PortObject* Port, PUCHAR Payload, Dhi4MqDescriptor* Mq, USHORT CqId);
ULONG Dhi4AbFormatCreateMQExt(PortObject* Port, PUCHAR Payload, Dhi4MqDescriptor* Mq, USHORT CqId);
ULONG Dhi4AbFormatCreateWQ(PortObject* Port, PUCHAR Payload, Dhi4WqDescriptor* Wq, USHORT CqId);
ULONG Dhi4AbFormatCreateRQ(PortObject* Port, PUCHAR Payload, Dhi4RqDescriptor* Rq, USHORT CqId);

// REG_FCFI, INIT_VFI and REG_VFI on FC ports (FCoE ports: TRUE at once). Context may be null.
BOOLEAN Dhi4AbRegDefaultVPI(PortObject* Port, MbxContext* Context);
// INIT_LINK with the Topology and LinkSpeed settings; returns Context (or its own) to the pool.
BOOLEAN Dhi4AbIssueInitLink(PortObject* Port, MbxContext* Context);
void Dhi4AbFormatInitLink(Dhi4Mqe* Mqe, PortObject* Port);
// REG_VFI of the default VPI: the port's WWPN and timeouts, local N_Port id 0.
void Dhi4AbFormatRegVFI(Dhi4Mqe* Mqe, PortObject* Port, USHORT Vfi, USHORT Fcfi, USHORT Vpi);

// The next valid entry of an EQ or CQ (advancing the index), or null. Any IRQL; the caller owns
// the queue (its vector's lock or the port timer).
Dhi4Eqe* Dhi4AbGetNextEQE(PortObject* Port, Dhi4QueueDescriptor* Eq);
Dhi4Cqe* Dhi4AbGetNextCQE(PortObject* Port, Dhi4QueueDescriptor* Cq);

// The CQ id completions of a completion path go to (path 0: the FCP CQ; path k: the CQ of EQ
// k), or DHI4_QUEUE_ID_NONE, which lets the adapter use the WQ's default CQ.
USHORT Dhi4AbGetCompletionPathCqId(PortObject* Port, UCHAR CompletionPath);

// Arming doorbell values (no entries consumed) by interface type.
ULONG Dhi4AbCqArmDoorbell(UCHAR IfType, USHORT CqId);
ULONG Dhi4AbEqArmDoorbell(UCHAR IfType, USHORT EqId);

// Ordinal of a queue id, DHI4_ORDINAL_NONE for an id out of the map or never created.
USHORT Dhi4AbGetEQOrdinal(PortObject* Port, USHORT EqId);
USHORT Dhi4AbGetCQOrdinal(PortObject* Port, USHORT CqId);
USHORT Dhi4AbGetWQOrdinal(PortObject* Port, USHORT WqId);

// ---- ring objects (ring4.cpp) ----

// Allocates and zeroes the ring object of Ordinal, builds its IocbContext pool and fills slots
// 4-8. FALSE when the object cannot be allocated. PASSIVE (construction), adapter lock.
BOOLEAN Dhi4AbRingConstructor(PortObject* Port, UCHAR Type, UCHAR Ordinal);

// ---- receive queues (receive4.cpp) ----

// Writes the 512 entries of both RQs with eight cycles of the port's 64 receive buffers, leaves
// the last cycle on the posted list and rings the header RQ's doorbell. TRUE.
BOOLEAN Dhi4AbPopulateRQ(PortObject* Port, Dhi4RqDescriptor* HeaderRq, Dhi4RqDescriptor* DataRq);
