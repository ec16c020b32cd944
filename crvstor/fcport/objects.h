// The FC port layer's records: the BaseObject of a port with its BaseDiscoveryObject and node
// array, the FcDiscoveryObject of each N_Port (in its VirtObject), the FcNodeObject of each
// remote port, the name descriptors, the state-handler slots and the per-port DMA layout, with
// the allocation, chaining and stale-list routines of objects.cpp. Every record is used only
// under the adapter lock; nothing here is a wire format except where a field says wire order.
#pragma once

#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/port_object.h"

struct FcDiscoveryObject;
struct FcNodeObject;
struct NvmeNodeObject;

// ---- sizes and counts ----

#define FC_DISCOVERY_IDS 256  // 0 the physical N_Port, 1 to 255 NPIV virtual ports
#define FC_DISCOVERY_ID_MAP_WORDS (FC_DISCOVERY_IDS / 32)
#define FC_NODE_HASH_BUCKETS 128
#define FC_NAME_HASH_BUCKETS 128
#define FC_NAME_DESCRIPTORS 1024
#define FC_STATE_HANDLER_SLOTS 8
#define FC_SERVICE_PARAMS_SIZE 112  // bytes 4-115 of a login payload
#define FC_LOGIN_PAYLOAD_SIZE 340
#define FC_PRLI_PAYLOAD_SIZE 340
#define FC_READ_TOPOLOGY_SAVE_SIZE 624
#define FC_BASE_OBJECT_HEADER_SIZE 5456
#define FC_SYMBOLIC_NAME_SIZE 256
#define FC_HOST_NAME_SIZE 33
#define FC_LOGIN_SEQUENCE_ENTRIES 1024
#define FC_WWN_SIZE 8

// maxNodeObjects by the ConfigScale parameter (0 to 4).
#define FC_CONFIG_SCALES 5
#define FC_NODES_SCALE_0 128
#define FC_NODES_SCALE_1_TO_4 1024

// ---- the per-port DMA area (offsets the adapter writes into) ----

#define FC_DMA_LOOP_MAP_OFFSET 0
#define FC_DMA_LOOP_MAP_SIZE 128
#define FC_DMA_LOGIN_TEMPLATE_OFFSET 128
#define FC_DMA_FCP_PRLI_OFFSET 468
#define FC_DMA_NVME_PRLI_OFFSET 808
#define FC_DMA_GIDFT_OFFSET 1488
#define FC_DMA_GIDFT_SIZE 4352
#define FC_DMA_GIDFT_AREA(DiscoveryId) (FC_DMA_GIDFT_OFFSET + FC_DMA_GIDFT_SIZE * (DiscoveryId))
// The area the host interface allocates: one name-server buffer, or 257 of them with NPIV.
#define FC_DMA_AREA_SIZE 5840
#define FC_DMA_AREA_SIZE_NPIV 1119952
static_assert(FC_DMA_LOGIN_TEMPLATE_OFFSET == FC_DMA_LOOP_MAP_OFFSET + FC_DMA_LOOP_MAP_SIZE);
static_assert(FC_DMA_FCP_PRLI_OFFSET == FC_DMA_LOGIN_TEMPLATE_OFFSET + FC_LOGIN_PAYLOAD_SIZE);
static_assert(FC_DMA_NVME_PRLI_OFFSET == FC_DMA_FCP_PRLI_OFFSET + FC_PRLI_PAYLOAD_SIZE);
static_assert(FC_DMA_GIDFT_OFFSET >= FC_DMA_NVME_PRLI_OFFSET + FC_PRLI_PAYLOAD_SIZE);
static_assert(FC_DMA_AREA_SIZE == FC_DMA_GIDFT_AREA(1));
static_assert(FC_DMA_AREA_SIZE_NPIV == FC_DMA_GIDFT_AREA(257));

// PRLI templates, bytes as they go on the wire.
#define FC_ELS_PRLI 0x20
#define FC_PRLI_FCP_PAGE_LENGTH 0x10
#define FC_PRLI_FCP_PAYLOAD_LENGTH 0x0014
#define FC_PRLI_NVME_PAGE_LENGTH 0x14
#define FC_PRLI_NVME_PAYLOAD_LENGTH 0x0018
#define FC_PRLI_TYPE_FCP 0x08
#define FC_PRLI_TYPE_NVME 0x28
#define FC_PRLI_ESTABLISH_IMAGE_PAIR 0x20    // byte 6
#define FC_PRLI_RETRY 0x01                   // byte 18
#define FC_PRLI_TASK_RETRY_ID 0x02           // byte 18
#define FC_PRLI_READ_XFER_RDY_DISABLED 0x02  // byte 19
#define FC_PRLI_INITIATOR_FUNCTION 0x20      // byte 19
#define FC_PRLI_CONFIRMED_COMPLETION 0x80    // byte 19

// ---- the event report and the discovery operations ----

// Event-report classes.
#define FC_REPORT_INFORMATION 1
#define FC_REPORT_ERROR 2
#define FC_REPORT_RESOURCE 3

typedef void FC_EVENT_REPORT(PVOID Discovery, UCHAR Class, UCHAR Code, ULONG Argument,
                             ULONG Reserved);
typedef BOOLEAN FC_OPEN_CHANNEL_OP(PVOID Discovery, PVOID Argument);
typedef BOOLEAN FC_DISCOVERY_OP(PVOID Discovery, ULONG Argument);
typedef void FC_DISCOVERY_TIMER(PVOID Discovery, UCHAR Tick);  // 1 periodic, 0 stale release
struct CrvVportRequest;
typedef BOOLEAN FC_VPORT_OP(PVOID Discovery, CrvVportRequest* Request);

struct FcDiscoveryOps {
    FC_EVENT_REPORT* eventReport;
    FC_OPEN_CHANNEL_OP* openChannel;
    FC_VPORT_OP* activate;
    FC_DISCOVERY_OP* close;
    FC_DISCOVERY_OP* reset;
    FC_VPORT_OP* deactivate;
    FC_DISCOVERY_TIMER* timer;
};

// State-handler slot (the base's registry and each object's copy). 24 bytes.
typedef void FC_STATE_HANDLER(FcDiscoveryObject* Discovery, FcNodeObject* Node, PVOID Context,
                              UCHAR Code, USHORT Argument);
struct FcStateHandlerSlot {
    UCHAR reserved;
    UCHAR typeMask;
    UCHAR active;
    UCHAR pad[5];
    FC_STATE_HANDLER* callback;
    PVOID context;
};
static_assert(sizeof(FcStateHandlerSlot) == 24);

// Discovery states and close reasons used by this layer.
#define FC_DISCOVERY_OPENING 0
#define FC_DISCOVERY_LOCKED 1
#define FC_DISCOVERY_CLOSING 2
#define FC_DISCOVERY_CLOSED 3

// Bind modes.
#define FC_BIND_BY_WWNN 1
#define FC_BIND_KEEP_LUN_LINKS 3

// ---- the shared leading part of the base and of every FcDiscoveryObject ----

struct FcDiscoveryShared {
    FcDiscoveryObject* next;  // in the base: the chain head
    BaseObject* baseObject;
    PortObject* port;
    CrvDeviceExtension* adapter;  // set by the bridge
    UCHAR phaseFlags;             // bit 0 new discovery (phase 1), bit 1 phase 2
    UCHAR phaseFlags2;            // bit 0: close reason 9 instead of 1 at the next link down
    UCHAR state;
    UCHAR closeReason;
    UCHAR discoveryDead;
    UCHAR frameSizeMsb;
    UCHAR loop;
    UCHAR pointToPoint;
    UCHAR publicLoop;
    UCHAR elsTimeout;   // seconds
    ULONG linkTimeOut;  // ticks
    USHORT elsReceiveBufferCount;
    UCHAR activateTargetMode;
    UCHAR baseMarker;  // 1 in the BaseDiscoveryObject
    UCHAR upperSynch;
    UCHAR enableNpiv;
    UCHAR closedByOffLine;
    UCHAR offlinePending;
    UCHAR elsBuffersPosted;
    UCHAR bindMode;
    UCHAR enableFdmi;
    UCHAR enableKeenSan;
    UCHAR fabricLoggedIn;
    UCHAR nPortToNPort;
    USHORT linkSpeed;  // Gbit/s
    UCHAR rprtLevel;
    UCHAR fdmiRegistered;
    USHORT fdmiNPortCount;
    USHORT registeredNPortCount;
    ULONG nPortId;       // 24 bits
    UCHAR wwnn[8];       // wire order
    UCHAR wwpn[8];       // wire order
    FcDiscoveryOps ops;  // event report, open channel, activate, close, reset, deactivate, timer
    CHAR nodeSymbolicName[FC_SYMBOLIC_NAME_SIZE];
    UCHAR fabricServiceParams[FC_SERVICE_PARAMS_SIZE];  // wire order
    UCHAR linkUp;
    UCHAR linkDownSeen;
    UCHAR scanDown;
    UCHAR lockMarker;
};

// ---- the remote port ----

// flags
#define FC_NODE_IN_USE 0x01
#define FC_NODE_NVME 0x02
#define FC_NODE_SCSI_ADDRESS_HELD 0x04
#define FC_NODE_NVME_CHANGED 0x08  // NVMe discovery changed the node's NVMe nodes
#define FC_NODE_GONE 0x10          // being removed
// flags2
#define FC_NODE_ORPHAN 0x01
#define FC_NODE_PRLI_CHANGED 0x02  // a completed PRLI changed the node's FC-4 types
// TypeMask
#define FC_TYPE_FCP_TARGET 0x01
#define FC_TYPE_FCP_INITIATOR 0x02
#define FC_TYPE_NVME_TARGET 0x04
#define FC_TYPE_NVME_INITIATOR 0x08
#define FC_TYPE_NVME_DISCOVERY 0x10

#define FC_XRI_NONE 0xFFFF
#define FC_RPI_NONE 0xFFFF

typedef BOOLEAN FC_NODE_OPEN_CHANNEL(FcNodeObject* Node, IocbContext* Request, BOOLEAN Resume,
                                     UCHAR Channel);
typedef BOOLEAN FC_NODE_RESET(FcNodeObject* Node, ULONG Reason);
typedef BOOLEAN FC_NODE_VALIDATE(FcNodeObject* Node, BOOLEAN Notify);

struct FcNodeOps {
    FC_NODE_OPEN_CHANNEL* openChannel;
    PVOID reserved;
    FC_NODE_RESET* reset;
    FC_NODE_VALIDATE* validate;
};

struct FcNodeObject {
    LIST_ENTRY links;  // a node-hash bucket, the base free list or the orphan list
    FcDiscoveryObject* owner;
    PortObject* port;
    UCHAR flags;   // FC_NODE_IN_USE, FC_NODE_NVME, FC_NODE_SCSI_ADDRESS_HELD
    UCHAR flags2;  // FC_NODE_ORPHAN
    USHORT scsiAddress;
    UCHAR AuthPending;
    UCHAR Fcp2Recovery;
    UCHAR RpiReserved;
    UCHAR mapped;
    UCHAR defaulted;  // the second mapping byte
    UCHAR InitiatorTarget;
    UCHAR ReloginRequested;
    UCHAR PortLogin;
    UCHAR ProcessLogin;
    UCHAR Adisc;
    UCHAR PrliPending;
    UCHAR TypeMask;
    UCHAR genericChannel;
    UCHAR ChannelLogin;
    UCHAR XriPending;
    UCHAR persistentlyBound;
    UCHAR ValidateRequested;
    USHORT rpi;
    USHORT openXri;
    UCHAR abstractionName[8];
    UCHAR wwnn[8];  // wire order
    UCHAR wwpn[8];  // wire order
    ULONG did;
    FcNodeOps ops;
    IocbContext* channelRequest;
    LIST_ENTRY channelQueue;
    LIST_ENTRY nvmeDiscoveryLinks;
    LIST_ENTRY nvmeTargetLinks;
    LIST_ENTRY nvmeNodes;
    PVOID authContext;
    // Login bytes.
    UCHAR SecurityBitOrig;
    UCHAR SecurityBitRcv;
    UCHAR AuthAttempted;
    UCHAR InNameServerData;
    UCHAR LogoDuringAdisc;
    UCHAR PlogiPending;
    UCHAR LogoDuringPrli;
    UCHAR RegPending;
    UCHAR LirrRegistered;
    UCHAR LirrFunction;
    UCHAR InCurrentConfig;
    UCHAR ValidationRef;
    UCHAR ForcedOut;
    UCHAR AdiscRef;
    UCHAR HasLoginRef;
    UCHAR PrliCanceled;
    UCHAR LoginType;  // 0 FCP, 1 NVMe, 2 both
    UCHAR SavedTypeMask;
    UCHAR DeleteRequested;
    UCHAR TypeChanged;  // the login sequence saw the node's types change
    UCHAR FcpTypeGone;  // the node no longer offers FCP
    USHORT sequenceNumber;
    ULONG bucket;
    ULONG RpiReleaseTick;
    LONG resetRequested;  // set by the I/O path, taken by the timer with compare-and-swap
    // The bridge's per-node SCSI state, declared here so that its place never moves.
    PVOID lunContext;
    ULONG outstanding;
    ULONG scsiFlags;
    ULONG nodeTimer;
    USHORT lunFlags;                   // CRV_NODE_LUN_*: the state of the node's LUN map
    volatile LONG reportLunsInFlight;  // the one REPORT LUNS probe of the target
    ULONG protectionBlockSize;  // logical block size from READ CAPACITY (16); 0 until one passed
    ULONG scsiReserved[8];
    // The bridge's port-event state: target unusable, LUNs paused (and the first pause that
    // succeeded was not LUN 0), the node timer.
    UCHAR bridgeDown;
    UCHAR bridgeHalted;
    UCHAR bridgeHaltedLun;
    UCHAR nodeTimerRunning;
    UCHAR nodeTimedOut;
    ULONG nodeDueTick;
    // NVMe: the transport address "nn-0x<WWNN>:pn-0x<WWPN>" of an NVMe target, NUL-terminated.
    CHAR nvmeTransportAddress[44];
};

static_assert(FIELD_OFFSET(FcNodeObject, flags) == 32);  // where an NvmeNodeObject keeps its own
static_assert(FIELD_OFFSET(FcNodeObject, scsiAddress) == 34);

// Name descriptor of a node. 40 bytes.
struct FcNameDescriptor {
    LIST_ENTRY links;  // the name's hash bucket
    UCHAR name[8];     // wire order
    FcNodeObject* node;
    ULONG bucket;
    ULONG reserved;
};
static_assert(sizeof(FcNameDescriptor) == 40);

// Name-server response buffer of an N_Port.
struct FcNameServerBuffer {
    PVOID virtualAddress;
    ULONG bdeWord;  // bits 0-23: 4,352
    ULONG physicalLow;
    ULONG physicalHigh;
};

// Login-sequence entry: bits 0-23 the DID, bits 24-31 the login type.
#define FC_LOGIN_SEQUENCE_DID_MASK 0x00FFFFFF
#define FC_LOGIN_SEQUENCE_TYPE_SHIFT 24

// ---- one N_Port ----

struct FcDiscoveryObject {
    FcDiscoveryShared shared;
    FcNodeObject* passThroughNode;
    BaseDiscoveryObject* base;
    PVOID vportConfig;
    FC_DISCOVERY_OP* disable;
    ULONG tickCount;
    ULONG linkTimerDueTick;
    ULONG DiscoverySequence;
    UCHAR fabricLoggedIn;
    UCHAR ContinuePending;
    UCHAR continuation;
    UCHAR rscnPending;
    UCHAR fullRediscovery;  // a pending RSCN overflowed: the next one rediscovers everything
    UCHAR linkTimerActive;
    UCHAR linkTimerExpired;
    USHORT nameServerRpi;
    USHORT vfi;
    USHORT vpi;
    USHORT managementServerRpi;
    UCHAR authenticationPending;
    UCHAR keepVfiVpi;
    USHORT discoveryId;
    USHORT LoginRefCount;
    USHORT DiscoveryRefCount;
    ULONG nextLoginOrdinal;
    USHORT NodeCount;
    USHORT LoginSequenceRefCount;
    USHORT ValidationRefCount;
    UCHAR pointToPointPlogiAllowed;
    UCHAR vlinkClearLocalEvent;
    UCHAR vlinkClearHandled;  // reset by the clear-virtual-link recovery under way
    UCHAR physicalMode;
    UCHAR virtualMode;
    UCHAR fabricLoginResetCopy;
    USHORT nvmeDiscoveryCount;
    USHORT nvmeTargetCount;
    LIST_ENTRY nvmeDiscoveryNodes;
    LIST_ENTRY nvmeTargetNodes;
    LIST_ENTRY nvmePollRequests;
    LIST_ENTRY pendingRscns;
    LIST_ENTRY orphans;
    LIST_ENTRY timedRetries;
    LIST_ENTRY nodeHash[FC_NODE_HASH_BUCKETS];
    LIST_ENTRY nameHash[FC_NAME_HASH_BUCKETS];
    FcNodeObject* nameServerNode;
    FcNodeObject* managementServerNode;
    FcNameDescriptor* nextFreeName;
    ULONG namesAvailable;
    ULONG OrphanCount;
    IocbContext* pointToPointPendingPlogi;
    USHORT UnLoginRefCount;
    UCHAR resetPending;
    UCHAR pointToPointPassivePlogiPending;
    UCHAR nodeTimersEnabled;
    UCHAR beingDeactivated;
    UCHAR stale;
    UCHAR disableRequested;
    USHORT AdiscRefCount;
    USHORT nodeSequence;
    FcNodeObject passThrough;
    FcNameDescriptor names[FC_NAME_DESCRIPTORS];
    FcStateHandlerSlot stateHandlers[FC_STATE_HANDLER_SLOTS];
    FcNameServerBuffer nameServerBuffer;
    CHAR portSymbolicName[FC_SYMBOLIC_NAME_SIZE];
    ULONG nextLoginSlot;
    USHORT loginSequenceRefused;  // DIDs of this pass refused because the sequence was full
    UCHAR nameServerHold;         // the name-server chain holds one DiscoveryRefCount
    ULONG loginSequence[FC_LOGIN_SEQUENCE_ENTRIES];
    // The bridge's view: a timed-out node makes the object report its paths at the next OPEN or
    // timer check; the timer skips an object that asks for it.
    UCHAR bridgeRescan;
    UCHAR timerSkip;
    UCHAR difRecheck;  // a node reported changed INQUIRY data: the timer re-probes protection
    // Virtual-port state: the VPI registration held, the FDISC in flight and what its answer or
    // the UNREG_VPI completion must do next.
    UCHAR vpiHeld;
    UCHAR idChange;     // an FDISC accept changed the N_Port ID: register again after UNREG_VPI
    UCHAR logoPending;  // a LOGO counted in the base's LogoRefCount
    UCHAR deactivationPending;
    UCHAR securityEnabled;
    UCHAR regVpiPostAdisc;  // the REG_VPI in flight was issued after an ADISC recovery
    IocbContext* fdiscInFlight;
    IocbContext* bindContext;  // the FDISC's context, returned when REG_VPI or UPDATE_VPI ends
    UCHAR activationReported;  // this virtualisation's outcome went to the requester
    UCHAR snsReadDue;          // an RSCN's name-server read waits for the object's next tick
};

// The allocation that holds one FcDiscoveryObject.
struct VirtObject {
    FcDiscoveryObject discovery;
};

// ---- the port's base ----

typedef BOOLEAN FC_BASE_HOOK(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                             FcNodeObject* Node);
typedef ULONG FC_AUTH_ELS_HOOK(BaseDiscoveryObject* Base, PortObject* Port, IocbContext* Received);
typedef BOOLEAN FC_AUTH_TIMER_HOOK(BaseDiscoveryObject* Base, PVOID Reserved1, PVOID Reserved2);
typedef BOOLEAN FC_VPORT_CALLBACK(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                  PVOID Reserved);

// ---- the virtual-port request ----

// Called when the activation or deactivation of one DiscoveryId ends.
typedef void FC_VPORT_COMPLETION(PVOID Context, ULONG Status, USHORT DiscoveryId);

#define FC_VPORT_ACTIVATE 0
#define FC_VPORT_DEACTIVATE 1
#define FC_VPORT_QUERY 2
// Request and activation statuses.
#define FC_VPORT_STATUS_DONE 0
#define FC_VPORT_STATUS_REFUSED 1
#define FC_VPORT_STATUS_NOT_SUPPORTED 2
#define FC_VPORT_STATUS_RESOURCES 3
#define FC_VPORT_STATUS_FDISC_FAILED 5
#define FC_VPORT_STATUS_NO_NPIV 8
#define FC_VPORT_STATUS_PENDING 16

// The virtual-port request the management layer fills (the base embeds one to replay a
// deferred DiscoveryId).
struct CrvVportRequest {
    UCHAR busy;  // must be 0 for the request to be taken
    UCHAR kind;  // FC_VPORT_ACTIVATE, FC_VPORT_DEACTIVATE, FC_VPORT_QUERY
    UCHAR persistent;
    UCHAR hyperVBus;
    ULONG status;  // out
    FC_VPORT_COMPLETION* completion;
    PVOID completionContext;
    ULONG desiredMap[FC_DISCOVERY_ID_MAP_WORDS];  // bit 0 the physical port
    UCHAR wwpn[FC_DISCOVERY_IDS][8];              // wire order
    UCHAR wwnn[FC_DISCOVERY_IDS][8];              // wire order
    VirtObject* virtObject[FC_DISCOVERY_IDS];
    PVOID vportConfig[FC_DISCOVERY_IDS];
    PCHAR vportName[FC_DISCOVERY_IDS];
};

// One DiscoveryId's request held while another activation or deactivation is in progress.
struct FcDeferredVport {
    USHORT discoveryId;
    USHORT kind;
    UCHAR persistent;
    UCHAR hyperVBus;
    UCHAR wwpn[8];
    UCHAR wwnn[8];
    VirtObject* virtObject;
    PVOID vportConfig;
    PCHAR vportName;
    FC_VPORT_COMPLETION* completion;
    PVOID completionContext;
};

struct BaseDiscoveryObject {
    FcDiscoveryShared shared;
    FC_BASE_HOOK* authenticate;
    FC_VPORT_CALLBACK* vportActivated;  // a vport's activation ended (Reserved non-null: success)
    FC_VPORT_CALLBACK* vportPurged;
    FC_BASE_HOOK* nodeEvent;
    FC_BASE_HOOK* nodeCreated;
    FC_BASE_HOOK* endPointCheck;
    FC_AUTH_ELS_HOOK* receivedAuthEls;
    FC_AUTH_TIMER_HOOK* authenticationTimer;
    FC_BASE_HOOK* authenticationCallback;
    ULONG authenticationCode;
    PVOID authenticationExtension;  // null without FC-SP
    FC_DISCOVERY_OP* disable;
    IocbContext* deferredFlogi;
    ULONG deferredFlogiDueTick;
    UCHAR savedFabricName[8];
    CHAR hostName[FC_HOST_NAME_SIZE];      // the computer name, loaded by the bridge
    UCHAR wwnnTable[FC_DISCOVERY_IDS][8];  // wire order
    UCHAR wwpnTable[FC_DISCOVERY_IDS][8];  // wire order
    PCHAR vportName[FC_DISCOVERY_IDS];
    FcDiscoveryObject* discoveries[FC_DISCOVERY_IDS];
    PVOID vportConfig[FC_DISCOVERY_IDS];
    UCHAR vportAttributes[FC_DISCOVERY_IDS];
    UCHAR vportHyperVBus[FC_DISCOVERY_IDS];
    ULONG requestedMap[FC_DISCOVERY_ID_MAP_WORDS];
    ULONG activeMap[FC_DISCOVERY_ID_MAP_WORDS];
    ULONG activatedMap[FC_DISCOVERY_ID_MAP_WORDS];
    ULONG targetModeMap[FC_DISCOVERY_ID_MAP_WORDS];
    ULONG deferredMap[FC_DISCOVERY_ID_MAP_WORDS];
    // Virtual WWPNs that repeat an earlier entry (bit i of word i/32): never offered to FDISC.
    ULONG unusableWwpnMap[FC_DISCOVERY_ID_MAP_WORDS];
    ULONG persistentMap[FC_DISCOVERY_ID_MAP_WORDS];
    FcDeferredVport deferred[FC_DISCOVERY_IDS];
    CrvVportRequest replayRequest;  // a deferred DiscoveryId's request, rebuilt for its replay
    FC_VPORT_COMPLETION* activationCompletion;
    PVOID activationContext;
    USHORT pendingCompletions;
    UCHAR virtualMode;
    FC_VPORT_CALLBACK* virtualize;  // the virtualisation routine activation installs
    ULONG fdiscTick;                // the base tick of the last FDISC sent + 1 (0: none yet)
    USHORT DiscoveryCount;
    UCHAR fcfiValid;
    UCHAR disabled;
    UCHAR baseDiscoveryStarted;
    UCHAR activationInProgress;
    UCHAR fabricSecurity;
    UCHAR FabricLoginReset;
    UCHAR ordinal;
    USHORT NextDiscId;
    USHORT fabricRpi;
    UCHAR passiveSide;
    ULONG tickCount;
    ULONG fanDueTick;
    UCHAR clearLaNeeded;
    UCHAR linkAttentionInProgress;
    UCHAR linkTimerActive;
    UCHAR linkTimerExpired;
    ULONG linkTimerDueTick;
    UCHAR discoveryInitiated;
    UCHAR activeSide;
    UCHAR fanReceived;
    UCHAR expectingFan;
    UCHAR linkUp;
    UCHAR reinitialize;
    ULONG clearLaEventTag;  // 0xFFFFFFFF none
    ULONG loopMapLength;
    volatile LONG virtMemoryCharged;  // bytes of VirtObjects; changed with interlocked operations
    UCHAR vlinkClearPending;
    UCHAR vlinkClearRecovering;
    UCHAR VLinkClearRefCount;
    UCHAR SavedVPIRefCount;
    USHORT LogoRefCount;
    ULONG vlinkClearDueTick;
    USHORT VpiRefCount;
    UCHAR authenticationPending;
    UCHAR fabricLost;
    USHORT vfi;
    USHORT vpi;
    USHORT fcfi;
    // FCoE: the FCF being registered, REG_FCFI's step (3 while outstanding), a FIP-mode table
    // read outstanding after link up, an FCF loss being handled, and a link-up continuation
    // waiting for UNREG_FCFI.
    UCHAR fcfIndex;
    USHORT fcfVlanId;
    UCHAR fcfiRegistrationStep;
    UCHAR expectingFcfFound;
    UCHAR fcfLost;
    UCHAR linkUpAfterUnRegFcfi;
    UCHAR bound;
    UCHAR fabricInitialized;
    UCHAR ident;
    UCHAR ready;
    UCHAR pointToPointPendingPassivePlogi;
    UCHAR nPortConfigLinkIssued;
    UCHAR loopback;
    UCHAR fabricNpivSupport;
    UCHAR fabricAssignedName;  // the port runs under a name the fabric gave it
    UCHAR savedTopology[FC_READ_TOPOLOGY_SAVE_SIZE];
    IocbContext* pointToPointPendingPlogi;
    IocbContext* flogiContext;
    IocbContext* pendingReceivedFlogi;
    FcDiscoveryObject* staleList;  // chained through shared.next
    UCHAR ownServiceParams[FC_SERVICE_PARAMS_SIZE];
    FcStateHandlerSlot stateHandlers[FC_STATE_HANDLER_SLOTS];
    PVOID nvmeNodePool;
    LIST_ENTRY nvmeFreeList;
    ULONG nvmeNodeSize;
    USHORT nvmeNodeCount;
    USHORT nvmeFreeCount;
    LIST_ENTRY nodeFreeList;
    USHORT maxNodeObjects;
    USHORT maxNodeObjectsCopy;
    FcNodeObject nodes[1];  // maxNodeObjects of them end the allocation
};

// ---- the root of a port ----

// DMA template of the table: virtual and physical address.
struct FcDmaTemplate {
    PUCHAR virtualAddress;
    ULONG64 physical;
};

// link flags
#define FC_LINK_FLAG_ACTIVE 0x01  // cleared by each attention, set when it settles
#define FC_LINK_FLAG_UP 0x02
#define FC_LINK_FLAG_RELEASED 0x08  // CLEAR_LA done or traffic released
#define FC_LINK_FLAG_LOOP 0x10
#define FC_LINK_FLAG_FABRIC 0x80
// link state
#define FC_LINK_STATE_RELEASED 1
#define FC_LINK_STATE_PROCESSED 2

struct BaseObjectFields {
    PortObject* port;
    RingObject* rings[DHI_MAX_RINGS];
    ULONG portNumber;
    UCHAR wwpn[8];  // wire order, from the login template
    ULONG myId;
    UCHAR wwnn[8];  // wire order
    BaseDiscoveryObject* baseDiscovery;
    ULONG linkFlags;
    ULONG linkState;
    ULONG linkEventTag;
    FcDmaTemplate loginTemplate;
    FcDmaTemplate fcpPrliTemplate;
    FcDmaTemplate nvmePrliTemplate;
    FcDmaTemplate dmaBase;
    UCHAR trunkConfig;           // READ_TOPOLOGY byte 52 of the last attention taken
    LIST_ENTRY pendingRequests;  // kept empty by this layer's own work
};

// The header of a port's block: the fields, then room up to its documented size. The
// BaseDiscoveryObject follows the header in the same block.
struct BaseObject {
    BaseObjectFields f;
    UCHAR reserved[FC_BASE_OBJECT_HEADER_SIZE - sizeof(BaseObjectFields)];
};
static_assert(sizeof(BaseObject) == FC_BASE_OBJECT_HEADER_SIZE);

FORCEINLINE BaseDiscoveryObject* FcPortBaseOfBlock(BaseObject* Base) {
    return (BaseDiscoveryObject*)((PUCHAR)Base + sizeof(BaseObject));
}
// Bytes of a BaseObject block for Nodes node objects.
FORCEINLINE ULONG FcPortBaseObjectSize(USHORT Nodes) {
    return (ULONG)(sizeof(BaseObject) + FIELD_OFFSET(BaseDiscoveryObject, nodes) +
                   (ULONG)Nodes * sizeof(FcNodeObject));
}

// ---- objects.cpp ----

extern BaseDiscoveryObject* FcPortDiscoveryTable[];
#define FC_PORT_DISCOVERY_TABLE_SIZE 256

// maxNodeObjects for a ConfigScale value (out-of-range values as scale 0).
USHORT FcPortMaxNodeObjects(UCHAR ConfigScale);
// Bytes of the DMA area the host interface allocated for the port.
ULONG FcPortDmaAreaSize(PortObject* Port);
// The name-server buffer of DiscoveryId: FALSE (traced) when its 4,352 bytes do not fit the
// port's DMA area or the identifier is beyond the tables.
BOOLEAN FcPortGetNameServerBuffer(BaseObject* Base, USHORT DiscoveryId, FcNameServerBuffer* Out);
// Fills the 340-byte FCP and NVMe PRLI templates.
void FcPortBuildFcpPrliTemplate(PUCHAR Template);
void FcPortBuildNvmePrliTemplate(PUCHAR Template);
// The 256-entry WWNN and WWPN tables from the port's names (wire order). Virtual WWPNs that
// repeat an earlier entry are marked unusable.
void FcPortBuildVirtualNames(BaseDiscoveryObject* Base);
BOOLEAN FcPortIsVirtWwpnUsable(BaseDiscoveryObject* Base, USHORT DiscoveryId);

BaseObject* FcPortAllocBaseObject(PortObject* Port, USHORT MaxNodeObjects);
VirtObject* FcPortAllocVirtObject(PortObject* Port);
void FcPortFreeVirtObject(PortObject* Port, VirtObject* Object);
void FcPortLinkDiscoveryObject(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery);
FcDiscoveryObject* FcPortUnLinkDiscoveryObject(BaseDiscoveryObject* Base);
void FcPortLinkStaleDiscoveryObjects(BaseDiscoveryObject* Base);
ULONG FcPortIsVirtIdInUse(BaseDiscoveryObject* Base, USHORT DiscoveryId);
BOOLEAN FcPortQueryVirtNames(BaseDiscoveryObject* Base, PVOID ActivationRecord);
void FcPortInvalidateVFI(PortObject* Port);

// Layout of the activation record FcPortQueryVirtNames fills.
struct FcVirtNamesQuery {
    ULONG requestedMap[FC_DISCOVERY_ID_MAP_WORDS];
    UCHAR wwpn[FC_DISCOVERY_IDS][8];
    UCHAR wwnn[FC_DISCOVERY_IDS][8];
};
