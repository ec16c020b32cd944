// The host-interface port object as every layer above the adapter sees it: the shared fields
// of both families in their documented order, the operation table (PortObjectOps, entries 3 to
// 29), the ring object with its table (RingObjectOps, slots 3 to 8), the driver-wide port
// header and the common accessors. The family parts (DHI-2/3 in dhi23/, DHI-4 in dhi4/) follow
// this record in memory and are never read from here.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include "crvstor/hostif/iocb.h"
#include "crvstor/hostif/tracking.h"

struct BaseDiscoveryObject;
struct BaseObject;
struct IocbContext;
struct MbxContext;
struct MbxRequest;
struct QZMbxContext;
struct RqstDesc;
struct RingObject;
struct Dhi23RingDescriptor;

// ---- family levels, rings and discovery identifiers ----

#define DHI_LEVEL_2 2
#define DHI_LEVEL_3 3
#define DHI_LEVEL_4 4

#define DHI_MAX_RINGS 4
#define DHI_RING_TYPE_NONE 0xFF  // in the ring type list: no ring here, and none after it
// Ring types (DHI-2/3 ordinals 0 to 3 carry the type of the same number).
#define DHI_RING_TYPE_FCP_INITIATOR 0
#define DHI_RING_TYPE_ELS_REQUEST 1
#define DHI_RING_TYPE_IP_SEQUENCE 2
#define DHI_RING_TYPE_WSD_SEQUENCE 3

// Pool sizes by ring type (DhiCommonGetPoolSizeByType).
#define DHI_POOL_SIZE_DEFAULT 128
#define DHI_POOL_SIZE_FCP_INITIATOR 8  // ring type 0 while target mode is off
// Buffer descriptors each context of a ring is built for, by ring type (the map limit).
#define DHI_MAP_LIMIT_TARGET_MODE 257
#define DHI_MAP_LIMIT_SMALL 4
#define DHI_MAP_LIMIT_WSD 32

#define DHI_SCRATCH_PAGE_SIZE 4096

#define DHI_PORT_IDENTS 16  // discovery identifiers: 0 the physical N_Port, then NPIV ports

// ---- VPD and temperature ----

#define DHI_VPD_V1_SIZE 256
#define DHI_VPD_V2_SIZE 80
#define DHI_VPD_SN_SIZE 64
#define DHI_VPD_V3_SIZE 256
#define DHI_VPD_V4_SIZE 64
#define DHI_VPD_IMAGE_SIZE 1024

// Temperature event kinds (DhiCommonGetTemperatureStatus).
#define DHI_TEMPERATURE_NONE 0
#define DHI_TEMPERATURE_FATAL 1
#define DHI_TEMPERATURE_WARNING 2
#define DHI_TEMPERATURE_SAFE 3
#define DHI_TEMPERATURE_NOT_AVAILABLE 0xFFFFFFFFU

// Adapter family masks and the one adapter type the common layer tests.
#define DHI_FAMILY_MASK_DHI23 0xA000
#define DHI_FAMILY_MASK_TYPE24 0x6000
#define DHI_ADAPTER_TYPE_25 25

// DhiCommonGetPortFeatures bits on a DHI-2/3 port (a DHI-4 port answers all ones).
#define DHI_PORT_FEATURE_DHI3_MODE 0x1
#define DHI_PORT_FEATURE_NPIV 0x2
#define DHI_PORT_FEATURE_VSAN 0x4
#define DHI_PORT_FEATURE_EMBED_FCP_CMND 0x4  // the same bit, as the bridge reads it on DHI-4
#define DHI_PORT_FEATURE_DHI3_OVERLAY 0x8
#define DHI_PORT_FEATURES_DHI4 0xFFFFFFFFU

// Last-status values of a failed bring-up step.
#define DHI_STATUS_DEVICE_ERROR ((NTSTATUS)0xC0000185L)
#define DHI_STATUS_NO_RESOURCES ((NTSTATUS)0xC000009AL)

// ---- upper events (entry 13): severities and codes ----

#define DHI_EVENT_SEVERITY_INFO 0
#define DHI_EVENT_SEVERITY_WARNING 2
#define DHI_EVENT_SEVERITY_ERROR 3

#define DHI_EVENT_LINK_SPEED_ABOVE_MAXIMUM 0
#define DHI_EVENT_READ_REV_FAILED 1
#define DHI_EVENT_READ_REV_NOT_VALID 2
#define DHI_EVENT_ADAPTER_TYPE_UNKNOWN 3
#define DHI_EVENT_CONFIG_PORT_FAILED 4
#define DHI_EVENT_SET_VAR_FAILED 5
#define DHI_EVENT_READ_CONFIG_FAILED 6
#define DHI_EVENT_CONFIG_RING_FAILED 7  // + ring ordinal (7 to 10)
#define DHI_EVENT_INIT_LINK_FAILED 11
#define DHI_EVENT_INIT_LINK_AUTO_FAILED 12
#define DHI_EVENT_REINIT_READ_REV_FAILED 13
#define DHI_EVENT_REINIT_READ_REV_NOT_VALID 14
#define DHI_EVENT_REINIT_ADAPTER_TYPE_UNKNOWN 15
#define DHI_EVENT_REINIT_CONFIG_PORT_FAILED 16
#define DHI_EVENT_REINIT_SET_VAR_FAILED 17
#define DHI_EVENT_REINIT_READ_CONFIG_FAILED 18
#define DHI_EVENT_REINIT_CONFIG_RING_FAILED 19  // + ring ordinal (19 to 22)
#define DHI_EVENT_MAILBOX_NOT_RESPONDING 23
#define DHI_EVENT_PORT_SHUT_DOWN 24
#define DHI_EVENT_PORT_OFF_LINE 25
#define DHI_EVENT_PORT_ON_LINE 26
#define DHI_EVENT_PORT_OFF_LINE_SELECTIVE 27
#define DHI_EVENT_FIRMWARE_TRAP_INFO1 28
#define DHI_EVENT_FIRMWARE_TRAP_INFO2 29
#define DHI_EVENT_FATAL_TEMPERATURE 30
#define DHI_EVENT_FIRMWARE_RESET_REQUEST 31
#define DHI_EVENT_OTHER_ERROR_ATTENTION 32
#define DHI_EVENT_MAILBOX_NOT_PENDING 33
#define DHI_EVENT_TEMPERATURE_WARNING 34
#define DHI_EVENT_TEMPERATURE_SAFE 35
#define DHI_EVENT_TAG_NOT_IN_IOTAG_LIST 36
#define DHI_EVENT_TAG_BEYOND_POOL 37
#define DHI_EVENT_TAG_NAMES_FREE_CONTEXT 38
#define DHI_EVENT_DISCARDED_RESPONSE 39

// Host status the error callback (entry 21) receives when the mailbox is neutralised.
#define DHI_HOST_STATUS_MAILBOX_TIMEOUT 0x80000000U

// ---- the operation table ----

typedef BOOLEAN DHI_ALLOCATE_ADAPTER(PortObject* Port, PDRIVER_CONTROL Callback,
                                     ULONG MapRegisterCount, PVOID Context);
typedef ULONG DHI_ALLOCATE_INDEX(PortObject* Port);
typedef BOOLEAN DHI_FREE_INDEX(PortObject* Port, ULONG Index);
typedef RqstDesc* DHI_ALLOCATE_XRI(PortObject* Port, IocbContext* Context);
typedef BOOLEAN DHI_FREE_XRI(PortObject* Port, RqstDesc* Descriptor);
typedef void DHI_UPPER_EVENT_CALLBACK(PortObject* Port, UCHAR Severity, UCHAR Code, ULONG Data);
typedef USHORT DHI_ISSUE_MB_COMMAND(PortObject* Port, MbxContext* Context);
typedef UCHAR DHI_ISSUE_QZ_MB_COMMAND(PortObject* Port, QZMbxContext* Context);
typedef void DHI_PORT_OFF_LINE(PortObject* Port, UCHAR Flags);
typedef void DHI_PORT_ON_LINE(PortObject* Port, UCHAR Action);
typedef void DHI_PORT_SHUTDOWN(PortObject* Port, UCHAR Hibernate, UCHAR Wait);
typedef void DHI_EVENT_HANDLER(PortObject* Port, USHORT EventType);
typedef void DHI_PORT_TIMER(PortObject* Port);
typedef void DHI_ERROR_CALLBACK(PortObject* Port, CrvDeviceExtension* UpperContext,
                                ULONG HostStatus);
typedef void DHI_DUMP_EVENT_CALLBACK(PortObject* Port, CrvDeviceExtension* UpperContext,
                                     ULONG DumpInProgress);
typedef BOOLEAN DHI_RESTART_EVENT_CALLBACK(PortObject* Port, CrvDeviceExtension* UpperContext);
typedef void DHI_LINK_ATTENTION(PortObject* Port, CrvDeviceExtension* UpperContext);
typedef void DHI_ASYNCH_EVENT(PortObject* Port, CrvDeviceExtension* UpperContext, ULONG EventTag,
                              ULONG Data, ULONG Type);
typedef void DHI_CONTINUE_ASYNCH_EVENT(PortObject* Port, CrvDeviceExtension* UpperContext);
typedef void DHI_OFF_LINE_HOOK(PortObject* Port, CrvDeviceExtension* UpperContext);
typedef void DHI_ABORTED_EXCHANGE(PortObject* Port, CrvDeviceExtension* UpperContext,
                                  USHORT ExchangeContext, PVOID ReceivedAbts);

// Entries are known by number; entry n sits at DHI_PORT_OPS_OFFSET(n) in the table. Entries 4
// and 28 are left empty by every writer; callers of 21 to 29 test for null first.
#define DHI_PORT_OPS_OFFSET(Entry) (((Entry)-3) * sizeof(PVOID))

struct PortObjectOps {
    DHI_ALLOCATE_ADAPTER* AllocateAdapter;             // 3
    PVOID entry4;                                      // 4 (empty)
    DHI_ALLOCATE_INDEX* AllocateVFI;                   // 5
    DHI_FREE_INDEX* FreeVFI;                           // 6
    DHI_ALLOCATE_INDEX* AllocateVPI;                   // 7
    DHI_FREE_INDEX* FreeVPI;                           // 8
    DHI_ALLOCATE_INDEX* AllocateRPI;                   // 9
    DHI_FREE_INDEX* FreeRPI;                           // 10
    DHI_ALLOCATE_XRI* AllocateXRI;                     // 11
    DHI_FREE_XRI* FreeXRI;                             // 12
    DHI_UPPER_EVENT_CALLBACK* UpperEventCallback;      // 13
    DHI_ISSUE_MB_COMMAND* IssueMbCommand;              // 14
    DHI_ISSUE_QZ_MB_COMMAND* IssueQZMbCommand;         // 15
    DHI_PORT_OFF_LINE* PortOffLine;                    // 16
    DHI_PORT_ON_LINE* PortOnLine;                      // 17
    DHI_PORT_SHUTDOWN* PortShutdown;                   // 18
    DHI_EVENT_HANDLER* EventHandler;                   // 19
    DHI_PORT_TIMER* PortTimer;                         // 20
    DHI_ERROR_CALLBACK* ErrorCallback;                 // 21
    DHI_DUMP_EVENT_CALLBACK* DumpEventCallback;        // 22
    DHI_RESTART_EVENT_CALLBACK* RestartEventCallback;  // 23
    DHI_LINK_ATTENTION* LinkAttention;                 // 24
    DHI_ASYNCH_EVENT* AsynchEvent;                     // 25
    DHI_CONTINUE_ASYNCH_EVENT* ContinueAsynchEvent;    // 26
    DHI_OFF_LINE_HOOK* OffLineHook;                    // 27
    PVOID entry28;                                     // 28 (empty)
    DHI_ABORTED_EXCHANGE* AbortedExchange;             // 29
};
static_assert(FIELD_OFFSET(PortObjectOps, AllocateAdapter) == DHI_PORT_OPS_OFFSET(3));
static_assert(FIELD_OFFSET(PortObjectOps, entry4) == DHI_PORT_OPS_OFFSET(4));
static_assert(FIELD_OFFSET(PortObjectOps, AllocateVFI) == DHI_PORT_OPS_OFFSET(5));
static_assert(FIELD_OFFSET(PortObjectOps, FreeVFI) == DHI_PORT_OPS_OFFSET(6));
static_assert(FIELD_OFFSET(PortObjectOps, AllocateVPI) == DHI_PORT_OPS_OFFSET(7));
static_assert(FIELD_OFFSET(PortObjectOps, FreeVPI) == DHI_PORT_OPS_OFFSET(8));
static_assert(FIELD_OFFSET(PortObjectOps, AllocateRPI) == DHI_PORT_OPS_OFFSET(9));
static_assert(FIELD_OFFSET(PortObjectOps, FreeRPI) == DHI_PORT_OPS_OFFSET(10));
static_assert(FIELD_OFFSET(PortObjectOps, AllocateXRI) == DHI_PORT_OPS_OFFSET(11));
static_assert(FIELD_OFFSET(PortObjectOps, FreeXRI) == DHI_PORT_OPS_OFFSET(12));
static_assert(FIELD_OFFSET(PortObjectOps, UpperEventCallback) == DHI_PORT_OPS_OFFSET(13));
static_assert(FIELD_OFFSET(PortObjectOps, IssueMbCommand) == DHI_PORT_OPS_OFFSET(14));
static_assert(FIELD_OFFSET(PortObjectOps, IssueQZMbCommand) == DHI_PORT_OPS_OFFSET(15));
static_assert(FIELD_OFFSET(PortObjectOps, PortOffLine) == DHI_PORT_OPS_OFFSET(16));
static_assert(FIELD_OFFSET(PortObjectOps, PortOnLine) == DHI_PORT_OPS_OFFSET(17));
static_assert(FIELD_OFFSET(PortObjectOps, PortShutdown) == DHI_PORT_OPS_OFFSET(18));
static_assert(FIELD_OFFSET(PortObjectOps, EventHandler) == DHI_PORT_OPS_OFFSET(19));
static_assert(FIELD_OFFSET(PortObjectOps, PortTimer) == DHI_PORT_OPS_OFFSET(20));
static_assert(FIELD_OFFSET(PortObjectOps, ErrorCallback) == DHI_PORT_OPS_OFFSET(21));
static_assert(FIELD_OFFSET(PortObjectOps, DumpEventCallback) == DHI_PORT_OPS_OFFSET(22));
static_assert(FIELD_OFFSET(PortObjectOps, RestartEventCallback) == DHI_PORT_OPS_OFFSET(23));
static_assert(FIELD_OFFSET(PortObjectOps, LinkAttention) == DHI_PORT_OPS_OFFSET(24));
static_assert(FIELD_OFFSET(PortObjectOps, AsynchEvent) == DHI_PORT_OPS_OFFSET(25));
static_assert(FIELD_OFFSET(PortObjectOps, ContinueAsynchEvent) == DHI_PORT_OPS_OFFSET(26));
static_assert(FIELD_OFFSET(PortObjectOps, OffLineHook) == DHI_PORT_OPS_OFFSET(27));
static_assert(FIELD_OFFSET(PortObjectOps, entry28) == DHI_PORT_OPS_OFFSET(28));
static_assert(FIELD_OFFSET(PortObjectOps, AbortedExchange) == DHI_PORT_OPS_OFFSET(29));
static_assert(sizeof(PortObjectOps) == DHI_PORT_OPS_OFFSET(30));

// ---- the ring object ----

typedef void DHI_START_IOCB_COMMAND(RingObject* Ring, IocbContext* Context);
typedef BOOLEAN DHI_QUEUE_RECEIVE(RingObject* Ring, UCHAR Queue, IocbContext* Context);
typedef void DHI_RING_ABORT_ALL(RingObject* Ring, ULONG Tag);
typedef BOOLEAN DHI_START_WQE_COMMAND(RingObject* Ring, IocbContext* Context);
typedef BOOLEAN DHI_RESET_RING(RingObject* Ring, UCHAR FreeContexts);

#define DHI_RING_OPS_OFFSET(Slot) (((Slot)-3) * sizeof(PVOID))

struct RingObjectOps {
    PortObject* port;                          // 3
    DHI_START_IOCB_COMMAND* StartIocbCommand;  // 4
    DHI_QUEUE_RECEIVE* QueueReceive;           // 5
    DHI_RING_ABORT_ALL* RingAbortAll;          // 6
    DHI_START_WQE_COMMAND* StartWQECommand;    // 7
    DHI_RESET_RING* ResetRing;                 // 8 (CancelOutstandingReceives on DHI-4)
};
static_assert(FIELD_OFFSET(RingObjectOps, port) == DHI_RING_OPS_OFFSET(3));
static_assert(FIELD_OFFSET(RingObjectOps, StartIocbCommand) == DHI_RING_OPS_OFFSET(4));
static_assert(FIELD_OFFSET(RingObjectOps, QueueReceive) == DHI_RING_OPS_OFFSET(5));
static_assert(FIELD_OFFSET(RingObjectOps, RingAbortAll) == DHI_RING_OPS_OFFSET(6));
static_assert(FIELD_OFFSET(RingObjectOps, StartWQECommand) == DHI_RING_OPS_OFFSET(7));
static_assert(FIELD_OFFSET(RingObjectOps, ResetRing) == DHI_RING_OPS_OFFSET(8));

// ---- DHI-2/3 receive-buffer queues (two per ring, with DHI-3 resources only) ----

#define DHI23_HBQ_PER_RING 2
#define DHI23_HBQ_ENTRIES 256
#define DHI23_HBQ_ENTRY_SIZE 16
#define DHI23_HBQ_MEMORY_SIZE (DHI23_HBQ_ENTRIES * DHI23_HBQ_ENTRY_SIZE)  // 4 KB

// One entry of a receive-buffer queue as the adapter reads it.
struct Dhi23HbqEntry {
    DhiBde bde;   // words 0-2: the buffer, from the context's command image
    ULONG word3;  // (queue << 16) | the image's word 3 (its I/O tag)
};
static_assert(sizeof(Dhi23HbqEntry) == DHI23_HBQ_ENTRY_SIZE);
static_assert(FIELD_OFFSET(Dhi23HbqEntry, word3) == 12);

struct Dhi23HbqObject {
    UCHAR paused;
    ULONG putIndex;
    PortObject* port;
    RingObject* ring;
    ULONG posted;
    ULONG completed;
    ULONG waiting;
    ULONG outstanding;        // the CommandRef: buffers the adapter holds
    LIST_ENTRY waitingList;   // contexts not yet in the queue, oldest first
    Dhi23HbqEntry* entries;   // 256 entries of uncached memory
    ULONG64 entriesPhysical;  // the queue's physical address
    ULONG lastIndex;          // 255
    PULONG putLocation;       // adapter-memory word the put index is published in
};

// One per ring ordinal. The DHI-4 family extends it with its own part behind this record.
struct RingObject {
    RingObjectOps ops;
    UCHAR ordinal;
    UCHAR type;
    UCHAR issueUnderLock;
    UCHAR processing;
    ULONG mapLimit;         // descriptors each context of the ring is built for
    LIST_ENTRY resetList;   // contexts the ring resets clear
    LIST_ENTRY waitQueue;   // commands not yet on the command ring, oldest first
    LIST_ENTRY freeList;    // free IocbContexts: allocation takes the head, free appends
    IocbContext* poolBase;  // the ring's IocbContext array
    USHORT poolSize;
    USHORT freeCount;
    USHORT poolCapacity;  // contexts carved for the array (a rebuilt pool never exceeds it)
    Dhi23RingDescriptor* descriptor;  // DHI-2/3: this ring's descriptor inside the port
    // DHI-2/3 counters.
    ULONG responsesFullPass;
    ULONG responsesPartialPass;
    ULONG responsesEmptyPass;
    ULONG issued;
    ULONG queuedRingFull;
    ULONG issuedFromWaitQueue;
    ULONG fastPathRetries;
    ULONG receiveCompletions;
    ULONG unsolicitedCompletions;
    UCHAR discardingChain;
    UCHAR ringFullReported;
    UCHAR erbmConfigured;
    Dhi23HbqObject hbq[DHI23_HBQ_PER_RING];
};

// ---- the driver-wide port header ----

struct DhiPortHeader {
    UCHAR nextPortOrdinal;
    UCHAR nextPortNumber;
    LIST_ENTRY ports;
};

// Driver-wide host-interface state of one load (zero-initialised; touched only at find-adapter
// and shutdown, which Storport serialises).
struct DhiDriverState {
    DhiPortHeader* portHeader;  // null until the first DhiCommonInitialize, and after a drop
    DhiPortHeader portHeaderStorage;
    UCHAR instanceCount;
    ULONG traceTopics;  // DHI_TRACE_* switches of the noisy traces; all off
};

extern DhiDriverState DhiDriver;

// Topic switches of the noisy host-interface traces (DhiDriver.traceTopics).
#define DHI_TRACE_MANAGEMENT 0x1  // the management mailbox paths
#define DHI_TRACE_RPI 0x2         // temporary RPIs released with their contexts
#define DHI_TRACE_INTERRUPTS 0x4  // DHI-2/3 per-message interrupts and ring attentions

// ---- dynamic resources ----

// A block of the dynamic-resource chain: a link word ahead of the payload (16 bytes, so that
// the payload keeps the pool's 16-byte alignment).
struct DhiDynResBlock {
    DhiDynResBlock* next;
    ULONG_PTR payloadSize;
};
static_assert(sizeof(DhiDynResBlock) == 16);

// Payloads of this size and more are traced when they are allocated.
#define DHI_DYNRES_TRACE_THRESHOLD 32768

// ---- the port object: the shared fields of both families, in order ----

struct PortObject {
    // 1. header bytes
    UCHAR msiMessageCount;
    UCHAR targetMode;
    UCHAR dhiLevel;
    USHORT portNumber;
    UCHAR restarting;      // set by the bridge while off line or restarting
    UCHAR errorAttention;  // set while the port is in error attention
    // 2. the operation table
    PortObjectOps ops;
    // 3.
    NTSTATUS lastStatus;  // of the last failed bring-up step
    // 4.
    UCHAR fcoe;
    UCHAR dhi4ErrorDumpState;  // DHI-2/3 keeps 0
    // 5.
    CrvDeviceExtension* upperContext;  // first argument of every trace line and up-call
    // 6. and 7.
    BaseDiscoveryObject* discovery[DHI_PORT_IDENTS];
    BaseObject* baseObject;
    // 8. FC port layer DMA area
    PVOID fcDmaArea;
    ULONG64 fcDmaPhysical;
    // 9.
    PDMA_ADAPTER dmaAdapter;
    PDEVICE_OBJECT deviceObject;
    // 10. rings
    UCHAR ringCount;
    UCHAR ringTypes[DHI_MAX_RINGS];  // DHI_RING_TYPE_NONE ends the list
    RingObject* rings[DHI_MAX_RINGS];
    // 11. link timing
    ULONG edTov;
    ULONG tovReserved;
    ULONG raTov;
    ULONG linkTimingA;  // 1,500 at construction (consumed by the CONFIG_LINK formatting)
    ULONG linkTimingB;  // 256 at construction
    // 12.
    UCHAR coalesceMsCnt;
    UCHAR coalesceRspCnt;
    UCHAR shuttingDown;       // mailbox completions polled, pending requests end untouched
    UCHAR drainMailboxQueue;  // set by the bridge while it takes the adapter off line
    UCHAR inbRequested;
    UCHAR coalescingOn;
    UCHAR enableAck0;
    UCHAR hibernate;
    UCHAR configScale;
    USHORT topology;
    ULONG initLinkFlags;
    CHAR firmwareName[16];
    USHORT linkSpeed;  // 0 automatic
    UCHAR dhi3Requested;
    UCHAR dhi3Granted;
    UCHAR npivGranted;
    UCHAR recovering;
    UCHAR resetInhibit;
    UCHAR crpRequested;
    // 13.
    ULONG operationalFwId;
    ULONG readRevWord2;
    ULONG readNvWords[4];
    PVOID hostMailbox;  // DHI-2/3: the mailbox copy in host memory (after CONFIG_PORT)
    // 14.
    USHORT maxVpiCount;
    USHORT familyMask;
    // 15.
    UCHAR autoDelay;
    UCHAR persistentLinkDown;
    UCHAR heartbeatDisable;
    // 16. context-pool parameters
    ULONG ring0MapLimit;  // 257 with target mode, else 0
    USHORT elsPoolSize;   // ring type 1 (NumElsContext)
    USHORT fcpPoolSize;   // ring type 0 (NumFcpContext)
    USHORT genPoolSize;   // ring type 2 (NumGenContext)
    USHORT maxEqDelay;
    USHORT msiMessagesInUse;
    ULONG msixSelectionMask;
    ULONG pciMaxRead;
    // 17. mailbox queue
    LIST_ENTRY mbxPendingQueue;  // MbxRequests waiting for the mailbox, oldest first
    LIST_ENTRY mbxFreeList;
    MbxContext* mbxPoolBase;
    USHORT mbxTotalCount;
    USHORT mbxFreeCount;
    UCHAR incarnation;  // separates context generations across re-initialisations
    UCHAR mailboxBusy;
    UCHAR portOffLine;
    UCHAR dhi3Overlay;
    UCHAR dhi3Mode;
    UCHAR redirectionEnabled;
    UCHAR vpdPresent;
    UCHAR rwTestMode;
    UCHAR vsanGranted;
    MbxRequest* activeMbx;
    PVOID scratchPage;  // 4 KB
    ULONG scratchPhysicalLow;
    ULONG scratchPhysicalHigh;
    // 18. VPD and limits
    UCHAR vpdV1Present;
    UCHAR vpdV2Present;
    UCHAR vpdSnPresent;
    UCHAR vpdV3Present;
    UCHAR vpdV4Present;
    UCHAR enableNpiv;
    UCHAR vfaMode;
    UCHAR temperatureCritical;
    UCHAR surpriseRemoved;
    USHORT maxRpi;
    USHORT maxXri;
    USHORT pciDeviceId;
    CHAR vpdModelDescription[DHI_VPD_V1_SIZE];  // V1
    CHAR vpdModelName[DHI_VPD_V2_SIZE];         // V2
    CHAR vpdSerialNumber[DHI_VPD_SN_SIZE];      // SN
    CHAR vpdV3[DHI_VPD_V3_SIZE];
    CHAR vpdV4[DHI_VPD_V4_SIZE];
    UCHAR vpdImage[DHI_VPD_IMAGE_SIZE];
    // 19. and 20. tag structures
    DhiIoTagList ioTagList;
    SLIST_HEADER trackingList;
    DhiTrackingSlot trackingSlots[DHI_TRACKING_SLOTS];
    // 21.
    DhiDynResBlock* dynResChain;  // newest first
    ULONG adapterType;
    ULONG temperatureKind;
    ULONG temperatureValue;
    ULONG onLineStatus;  // of the last on-line operation (entry 17): 0 when it succeeded
    // 22. the family part follows (Dhi23PortObject, Dhi4PortObject).
};

// ---- dynamic resources (pools.cpp) ----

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

// ---- common accessors (port_common.cpp) ----
// Table entries and accessors run under the adapter lock unless their comment says otherwise.

UCHAR DhiCommonGetDhiLevel(PortObject* Port);
// The ring object of an ordinal below the first DHI_RING_TYPE_NONE of the type list; null
// for ordinal 4 and above.
RingObject* DhiCommonGetRingObject(UCHAR Ordinal, PortObject* Port);
void DhiCommonClearRingObjects(PortObject* Port);
BOOLEAN DhiCommonCheckPortFailed(PortObject* Port);
BOOLEAN DhiCommonIsErrorAttention(PortObject* Port);
BOOLEAN DhiCommonValidateAdapter(PortObject* Port);
ULONG DhiCommonGetPortFeatures(PortObject* Port);
// HBA API speed bits of the adapter's link-speed capability word.
ULONG DhiCommonGetSupportedSpeeds(PortObject* Port);
ULONG DhiCommonGetIOXRICount(PortObject* Port);
ULONG DhiCommonGetMaxRPI(PortObject* Port);
USHORT DhiCommonGetAdapterFamilyMask(PortObject* Port);
BOOLEAN DhiCommonIsAdapterType25(PortObject* Port);
// VPD keyword texts: 0 when the keyword was absent, else the bytes copied (the field up to its
// first zero byte, cut to Length). No terminator is added.
ULONG DhiCommonGetModelDescription(PortObject* Port, PCHAR Buffer, ULONG Length);
ULONG DhiCommonGetModelName(PortObject* Port, PCHAR Buffer, ULONG Length);
ULONG DhiCommonGetVpdV3(PortObject* Port, PCHAR Buffer, ULONG Length);
ULONG DhiCommonGetVpdV4(PortObject* Port, PCHAR Buffer, ULONG Length);
// FALSE when SN was absent; else copies Length bytes (at most the 64 of the field).
BOOLEAN DhiCommonGetSerialNumber(PortObject* Port, PCHAR Buffer, ULONG Length);
// The last temperature event and its value; the kind then reads 0 until the next event, except
// DHI_TEMPERATURE_NOT_AVAILABLE, which stays.
void DhiCommonGetTemperatureStatus(PortObject* Port, PULONG Kind, PULONG Value);
BOOLEAN DhiCommonIsTemperatureCritical(PortObject* Port);
BOOLEAN DhiCommonIsPersistentLinkDown(PortObject* Port);
BOOLEAN DhiCommonIsVfaEnabled(PortObject* Port);
BOOLEAN DhiCommonIsRedirectionEnabled(PortObject* Port);
void DhiCommonSetResetInhibit(PortObject* Port, UCHAR Value);
void DhiCommonSetHeartbeatDisable(PortObject* Port, UCHAR Value);
void DhiCommonNotifySurpriseRemoval(PortObject* Port, UCHAR Value);
void DhiCommonSetMSIMessageCount(PortObject* Port, UCHAR Value);
void DhiCommonSetMSIXSelectionMask(PortObject* Port, ULONG Mask);
void DhiCommonSetRwTestMode(PortObject* Port);
void DhiCommonClearRwTestMode(PortObject* Port);
void DhiCommonSetHibernateMode(PortObject* Port);
BOOLEAN DhiCommonSetDmaAdapter(PortObject* Port, PDEVICE_OBJECT DeviceObject,
                               PDMA_ADAPTER DmaAdapter);
void DhiCommonInstallAllocateAdapter(PortObject* Port);
// Entry 3: requests a DMA channel for Callback. FALSE without a DMA adapter or when the
// request fails (traced); the callback is then never called. DISPATCH.
BOOLEAN Dhi2AbAllocateAdapter(PortObject* Port, PDRIVER_CONTROL Callback, ULONG MapRegisterCount,
                              PVOID Context);
// Points the map-limit descriptors of Context at the port's scratch page (the read/write test
// receive path).
void DhiCommonFillScratchBdes(PortObject* Port, IocbContext* Context);
// Contexts a ring of Type gets (both families).
USHORT DhiCommonGetPoolSizeByType(PortObject* Port, UCHAR Type);

DhiPortHeader* DhiCommonGetPortHeader();
PUCHAR DhiCommonGetInstanceCount();
// Decrements the instance count (never below 0); with Drop set also forgets the port header.
void DhiCommonDecrementInstanceCount(UCHAR Drop);

// Shared bodies of table entries that have nothing to do, one per entry shape.
ULONG DhiCommonReturnZero(PortObject* Port);
RqstDesc* DhiCommonReturnZero(PortObject* Port, IocbContext* Context);
BOOLEAN DhiCommonReturnTrue(PortObject* Port, ULONG Index);
BOOLEAN DhiCommonReturnTrue(PortObject* Port, RqstDesc* Descriptor);
BOOLEAN DhiCommonReturnFalse(PortObject* Port);
