// The adapter record (CrvDeviceExtension), the device states, the driver-wide state of one
// load and the accessors other layers call instead of reading the record. Every layer keeps
// its per-adapter state here; the port object lives in the area behind the record. Fields are
// added inside the named groups by their owners, never reordered.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include "crvstor/bridge/binding.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/lun_context.h"
#include "crvstor/bridge/parameters.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/mgmt/mgmt_services.h"
#include "crvstor/nvme/nvme_services.h"

// devState values.
#define DEV_READY 1
#define DEV_DISCOVERY_STARTING 2
#define DEV_DIAGNOSTIC_MODE 5
#define DEV_INITIALIZING 6
#define DEV_FAILED 7
#define DEV_ASYNCH_INIT0 8
#define DEV_ASYNCH_INIT1 9

#define CRV_DISCOVERY_DPCS 16
#define CRV_ACCESS_RANGES 3
#define CRV_HBA_EVENT_RING_ENTRIES 32
#define CRV_EXCHANGES 4096
#define CRV_OBJECT_POOL_ALIGNMENT 128
#define CRV_HOST_NAME_LENGTH 32
#define CRV_SYMBOLIC_NODE_NAME_SIZE 160
#define CRV_PARAMETER_STRING_LENGTH 256
#define CRV_SERVICE_NAME_LENGTH 8
#define CRV_RW_TEST_SLOTS 16  // transmit chains of one read/write test

struct BaseDiscoveryObject;
struct IocbContext;

// One access range as Storport listed it.
struct CrvAccessRange {
    ULONG64 start;
    ULONG length;
    UCHAR inMemory;
};

// Per-message and per-processor placement (the processor-topology code fills them).
struct CrvMessageMaps {
    UCHAR completionPath[128];  // per message
    UCHAR firstProcessor[128];  // per message
    UCHAR messageNode[128];     // per message: NUMA node
    UCHAR processorNode[128];   // per processor: NUMA node
};
static_assert(sizeof(CrvMessageMaps) == 512);

// Copies NVMe initialisation makes of its settings.
struct CrvNvmeSettings {
    USHORT maxNode;
    UCHAR maxNamespaces;
    UCHAR maxIoQueues;
    UCHAR keepAliveInterval;
    UCHAR enabled;
    UCHAR subsystemCount;
    // The NVMe DMA area: region A (keep-alive IUs), region B (node data) behind it.
    PUCHAR regionA;
    ULONG64 regionAPhysical;
    PUCHAR regionB;
    ULONG64 regionBPhysical;
    ULONG areaSize;
    CrvNvmeSubsystemEntry* subsystems;  // CRV_NVME_SUBSYSTEM_ENTRIES, from the pool
    CHAR hostNqn[CRV_NVME_HOSTNQN_LENGTH];
};

// Boot device from the adapter's BIOS data.
struct CrvBootDevice {
    UCHAR enabled;
    UCHAR byWwpn;
    UCHAR wwpn[8];
    ULONG did;
    UCHAR lun[8];
    ULONG savedBiosWords[4];  // dwords 0, 1, 4 and 5 of the BIOS block
    UCHAR pointToPoint;       // the BIOS asked for point-to-point (DHI-4: kept here)
};

// Timer and discovery switches of the bridge (start-up, port events, timer, restart).
struct CrvBridgeSwitches {
    UCHAR timerActive;
    UCHAR UpperSynch;
    UCHAR bindMode;
    UCHAR bindModeEffective;
    UCHAR iocbClass;
    UCHAR mailboxReady;
    UCHAR linkDown;
    UCHAR bootFromSan;
    UCHAR forcedReport;
    UCHAR stateChangeInProgress;
    UCHAR difProbing;
    UCHAR resetActive;
    UCHAR forcedCompletionPending;
    UCHAR forcedCompletionArgument;
    UCHAR stopped;
    UCHAR shutDown;
    UCHAR loginsDrained;
    UCHAR trapState;
    UCHAR trapRequested;
    UCHAR warmStartDone;
    UCHAR driverDumpRegion;  // a management tool has started reading the driver dump
    UCHAR dumpHold;          // the management stop holds the adapter for its dump
    UCHAR ctRepostNeeded;
    UCHAR bootVportsLoaded;
    UCHAR qosMode;
    UCHAR oemTaskAttributeValid;
    UCHAR oemTaskAttribute;
};

// One entry of the HBA API event ring.
struct CrvHbaEvent {
    ULONG information;  // bits 0-23 information, bits 24-31 type (2 up, 3 down; 0 free)
    ULONG extra;
};

struct CrvHbaEventRing {
    CrvHbaEvent entries[CRV_HBA_EVENT_RING_ENTRIES];
    USHORT producer;
    USHORT consumer;
};

// The most FCF records one management FCF-table read walks (the adapter's table holds 32).
#define CRV_FCF_READS_MAX 32

// The walk of the management FCF-table read held in the FCF-table slot: where the next entry
// goes in the caller's buffer, the caller's room and what was written, the records counted,
// the index to read next, the stop-at-room flag, and the indexes read so far (a chain that
// comes back to one ends).
struct CrvFcfTableRead {
    PUCHAR entries;
    USHORT room;
    USHORT written;
    USHORT count;
    USHORT nextIndex;
    UCHAR stopAtRoom;
    UCHAR reads;
    USHORT indexesRead[CRV_FCF_READS_MAX];
};

// A held loopback or read/write test (one of each at a time): the frame the management layer
// prepared in the request's buffer (the loopback's echo lands in as many bytes right after it),
// the expected and received frame counts, the node of the own N_Port ID it uses (null: a login
// registered for the test), the RPI and own N_Port ID, the loopback's transmit context and the
// management layer's end of the test (CRV_LOOPBACK_END, CRV_RW_TEST_END).
struct CrvDiagTest {
    PUCHAR buffer;
    ULONG length;
    ULONG expected;
    ULONG received;
    PVOID node;
    ULONG rpi;
    ULONG ownId;
    IocbContext* transmit;
    PVOID end;
};

// Interrupt, throttle and timer state of the bridge, with the upper driver's link.
struct CrvBridgeIoState {
    USHORT exchangeLimit;
    USHORT nodeTimerCount;
    USHORT autoConfigMask;
    USHORT rescanMask;
    USHORT hyperVPathMask;
    USHORT deferredStateChangeMask;
    USHORT normalPathMask;
    USHORT reserved;
    UCHAR stateChangeAddress[16];
    ULONG readRevision;
    ULONG discoveryTimer;
    ULONG lastInformedTick;
    ULONG resetDueTick;
    ULONG forcedCompletionDueTick;
    ULONG loopbackTicks;
    ULONG rwTestTicks;
    ULONG uiDumpDueTick;
    PVOID heldResetSrb;
    PVOID heldLoopbackSrb;
    PVOID heldRwTestSrb;
    PVOID heldUiDumpSrb;
    PVOID heldMbxPassthruSrb;  // the one DHI-4 mailbox pass-through in flight
    PVOID heldFcfTableSrb;     // the one management FCF-table read in flight
    CrvFcfTableRead fcfTableRead;
    // The diagnostic tests' contexts: the loopback's posted receive and the read/write test's
    // transmit chains (null = slot free), and what each held test uses.
    IocbContext* loopbackReceive;
    IocbContext* rwSlots[CRV_RW_TEST_SLOTS];
    CrvDiagTest loopbackTest;
    CrvDiagTest rwTest;
    PVOID hostMailbox;
    BaseDiscoveryObject* baseDiscovery;
    ULONG discoveryIdentifiers[CRV_DISCOVERY_DPCS];
    CrvHbaEventRing hbaEvents;
    USHORT ctExchangeTags[CRV_EXCHANGES];
    USHORT ctExchangeRpis[CRV_EXCHANGES];
    PCRV_UPPER_LOCK_ROUTINE upperLockRoutine;
    PVOID upperLockContext;
    CrvDownCallVector* downCallVector;
    UCHAR upperInformation[16];
    UCHAR upperName[8];
    ULONG upperFlags;
    PVOID dmaAdapter;
    PVOID deviceObject;
};

#define CRV_CHANNEL_SLOTS 64

// The posted unsolicited-CT receive contexts (null = free slot) and the per-exchange tables of
// DHI-4 ports. In the adapter record.
struct CrvChannelTable {
    IocbContext* slots[CRV_CHANNEL_SLOTS];
    USHORT UnsolRefCount;
    UCHAR exchangeTablesReady;  // the per-exchange tables hold "none" until this is set
    UCHAR inUpperHandler;       // an upper handler runs (adapter lock held)
    USHORT sequenceCounters[CRV_EXCHANGES];
};

struct CrvDeviceExtension {
    ULONG messageCount;
    STOR_DPC discoveryDpcs[CRV_DISCOVERY_DPCS];
    STOR_DPC deferredFreeDpc;
    PVOID preInitBuffer;
    ULONG preInitLength;
    ULONG64 preInitPhysical;
    ULONG pciBusNumber;
    CrvBridgeSwitches switches;
    UCHAR dhiModeLevel;
    UCHAR abortSrbStatus;
    UCHAR unavailSrbStatus;
    ULONG MaxFcpExtents;
    ULONG NumElsContext;
    ULONG NumFcpContext;
    ULONG NumGenContext;
    UCHAR perMessageLock;
    UCHAR PerPortTrace;
    UCHAR LimTransferSize;
    UCHAR ExtTransferSize;
    USHORT MaxEQDelay;
    UCHAR MSIXMode;
    UCHAR msixModeApplied;
    ULONG completionPathMask;
    UCHAR AutoDelay;
    USHORT processorCount;
    UCHAR groupCount;
    UCHAR nodeCount;
    USHORT coreCount;
    USHORT PerfMode;
    USHORT DbgMode;
    UCHAR AutoMap;
    UCHAR autoMapEffective;
    UCHAR perMessageCapable;
    ULONG qosCount;
    CrvZevQosEntry* qosTable;
    PVOID DumpContext;
    UCHAR DHILevel;
    UCHAR IFType;
    UCHAR chipType;
    UCHAR scratchPadFlag;
    ULONG scratchPadWord;  // as find-adapter read it from configuration space
    ULONG RmaDepth;
    ULONG TraceBufSiz;
    ULONG QueueDepth;
    UCHAR QueueTarget;
    UCHAR blackHole;
    UCHAR LogErrors;
    USHORT pciCommand;
    ULONG osMajor;
    ULONG osMinor;
    UCHAR osIsServer;
    ULONG NodeTimeOut;
    ULONG LinkTimeOut;
    UCHAR EnableFDMI;
    UCHAR EnableKeenSAN;
    UCHAR BBCRecovery;
    UCHAR TargetOption;
    UCHAR Region22Signature[4];
    ULONG maxTransferLength;
    ULONG chipId;
    USHORT pciVendorId;
    USHORT pciDeviceId;
    USHORT pciSubVendorId;
    USHORT pciSubSystemId;
    PortObject* portObject;
    PVOID ObjectPool;
    PVOID uncachedExtension;
    ULONG uncachedSize;
    ULONG64 uncachedPhysical;
    CrvTraceBufferHeader* TraceBuffer;
    CrvTraceBufferHeader* CommonTraceBuffer;
    ULONG instance;
    ULONG mainPoolSize;
    PVOID mainPool;
    PVOID resourcePools[2];
    UCHAR InitTimeOut;
    CrvMessageMaps messageMaps;
    CrvNvmeSettings nvmeSettings;
    ULONG PciMaxRead;
    UCHAR DhiMode;
    UCHAR ConfigScale;
    UCHAR adapterStopped;
    UCHAR EnableMDSD;
    UCHAR EnableNPIV;
    UCHAR EnableAUTH;
    UCHAR EnableVelv;
    UCHAR VelvPriority;
    ULONG vfaCount;
    CrvVfaEntry* vfaTable;
    UCHAR SrbTimeout;
    UCHAR PersistLnkDn;
    UCHAR fcoePersonality;
    CHAR serviceName[CRV_SERVICE_NAME_LENGTH];
    ULONG serviceNameLength;  // including the NUL
    ULONG DriverTraceMask;
    PCHAR hostName;
    CHAR HostNameString[CRV_HOST_NAME_LENGTH];
    PVOID dhi23Range0;
    PVOID dhi23Range1;
    PVOID bar0;
    PVOID bar1;
    PVOID bar2;
    PVOID DPPRegBase;
    CrvAccessRange accessRanges[CRV_ACCESS_RANGES];
    PVOID controlRegisterBase;
    PVOID adapterMemoryBase;
    CrvParameterValue parameterValues[CRV_PARAM_TABLE_SIZE];
    CrvBindingTable bindingTable;
    UCHAR difEnabled;
    CrvTargetMapTable targetMap;
    ULONG devState;
    ULONG tickCount;
    ULONG initDueTick;
    LunContext lunContexts[CRV_LUN_CONTEXTS];
    CrvBootDevice bootDevice;
    CrvBridgeIoState ioState;
    UCHAR offLine;
    UCHAR trapped;
    UCHAR topologyAware;
    UCHAR msiVectored;
    UCHAR debugSwitches;
    UCHAR powerRemoved;
    UCHAR powerHibernating;
    UCHAR powerSurpriseRemoved;
    UCHAR powerShuttingDown;
    volatile LONG outstanding;
    CrvVportTable vportTable;
    // The virtual-port request the management layer prepared; passed down by
    // CrvBridgeSynchVirtDiscovery. Null while none was prepared.
    struct CrvVportRequest* vportRequest;
    CrvAuthExtension* authContext;
    LIST_ENTRY retryDelayList;
    ULONG timeIncrement;
    CrvIoStatConfig ioStats;
    CHAR serialNumber[32];
    // Adapter identity set at start (mgmt/identity.cpp): the DHI-2/3 option-ROM version word
    // (byte 3 is 3 when valid; 0 when none) and the binding-support flags (CRV_BIND_SUPPORT_*).
    ULONG optionRomVersion;
    USHORT bindingSupport;
    CHAR symbolicNodeName[CRV_SYMBOLIC_NODE_NAME_SIZE];
    UCHAR diagFlags;  // set by management; bit 2 allows a forced restart
    ULONG wmiPortEvents;
    ULONG wmiLinkEvents;
    ULONG wmiTargetEvents;
    CrvEventLogEntry eventRing[CRV_EVENT_RING_SLOTS];
    ULONG pciSlotNumber;
    UCHAR pciConfig[256];
    ULONG WWNN[2];  // host-order halves: "%08x%08x" prints the name in wire order
    ULONG WWPN[2];
    UCHAR EnableNVME;
    ULONG optionWord;
    ULONG LinkSpeed;
    UCHAR FrameSizeMSB;
    UCHAR AbortStatus;
    UCHAR UnavailStatus;
    UCHAR CoalesceMsCnt;
    UCHAR CoalesceRspCnt;
    USHORT NumNVMENode;
    UCHAR NumNVMENS;
    UCHAR NumNVMEIOQ;
    UCHAR NVMEKATimeInt;
    CHAR hostNQN[256];
    CrvParameterSlot parameterSlots[CRV_PARAM_TABLE_SIZE];
    CrvWmiContexts wmiContexts;
    ULONG64 controlRequests;
    ULONG64 readRequests;
    ULONG64 writeRequests;
    UCHAR mailboxBuffer[256];
    CHAR parameterString[CRV_PARAMETER_STRING_LENGTH];
    // Bridge port initialisation: message interrupts taken (wraps), and a per-port ring
    // allocated or unpublished outside the adapter lock for the trace switch.
    USHORT messageInterrupts;
    // Set by a DHI-2/3 interrupt routine while it runs under the interrupt lock, which is then
    // the adapter lock: work it calls that asks for the adapter lock already holds it.
    UCHAR interruptHoldsAdapterLock;
    CrvTraceBufferHeader* preparedTraceBuffer;
    // SCSI address binding: 1 per (path x 128 + target) in use; the binding table's LUN switches.
    UCHAR scsiTable[CRV_LUN_CONTEXTS];
    UCHAR lunMaskOverride;
    UCHAR lunAutomap;
    // Discovery start: an identifier whose FC port layer start is running (compare-exchange).
    volatile LONG discoveryStarting[CRV_DISCOVERY_DPCS];
    UCHAR discoveryDpcQueued;  // DHI-2/3: one discovery DPC at a time
    // The SCSI path: the outstanding count's high-water mark, the one report of an exchange
    // limit that admits nothing, forced synchronisation of DHI-2/3 issue (LUN resets), the
    // retry-delay list's lock, the count of adapter-wide pauses and the LUN queue depth last
    // applied.
    ULONG outstandingHighWater;
    UCHAR admissionClosedReported;
    volatile LONG forcedSynchronisation;
    volatile LONG retryDelayLock;
    volatile LONG adapterPauses;
    ULONG appliedQueueDepth;
    // CT and ELS pass-through: the unsolicited-CT receive channels.
    CrvChannelTable channelTable;
    // The port-object area follows the record (see CrvStorGetObjectPool).
};

// ---- driver-wide state of one load (zero-initialised) ----

struct CrvDriverState {
    volatile LONG instanceCounter;  // find-adapter calls so far; an instance is its low byte
    ULONG parameterRowCount;        // rows before the end row
    CrvTraceBufferHeader* volatile commonTraceBuffer;
    CrvDeviceExtension* commonTraceOwner;  // adapter that allocated or handed over the ring
    UCHAR commonTraceHandedOver;           // the ring in use belongs to the upper driver
    volatile LONG traceLock;               // 0 free, 1 held
    UCHAR traceToDebugger;                 // off
    UCHAR traceRingDisabled;               // ring output is on unless this is set
    CHAR emptyArgumentString[256];
    ULONG portCounter;
    PVOID traceHandle;  // software-tracing registration
    UCHAR traceRegistered;
    const UCHAR* alpaScanTable;  // AL_PAs in SCSI scan order (mgmt/identity.cpp); null: descending
};

extern CrvDriverState CrvDriver;

// ---- entry and sizes ----

CRV_EXPORT NTSTATUS DriverEntry(PVOID DriverObject, PVOID RegistryPath);

// Unload callback of the software-tracing registration.
void CrvStorCleanupTracing(PVOID Argument);

// The instance number of the adapter whose find-adapter starts now: the counter's value
// before it is advanced (interlocked, so two find-adapters never share a number), as a u8.
ULONG CrvStorNextAdapterInstance();

// Device-extension size: the record, the larger port-object variant, and slack for aligning
// the port-object area to 128 bytes.
ULONG CrvStorGetDeviceExtensionSize();

// First 128-byte boundary at or after the end of the record.
FORCEINLINE PVOID CrvStorGetObjectPool(CrvDeviceExtension* Adapter) {
    return (PVOID)ALIGN_UP_BY((ULONG_PTR)(Adapter + 1), CRV_OBJECT_POOL_ALIGNMENT);
}

// ---- accessors ----

ULONG CrvStorGetSlotNumber(CrvDeviceExtension* Adapter);
PVOID CrvStorGetDppRegBase(CrvDeviceExtension* Adapter);
BOOLEAN CrvStorIsAuthEnabled(CrvDeviceExtension* Adapter);
BOOLEAN CrvStorIsBbcRecoveryEnabled(CrvDeviceExtension* Adapter);
BOOLEAN CrvStorIsBlackHoleEnabled(CrvDeviceExtension* Adapter);
BOOLEAN CrvStorIsExternalDifEnabled(CrvDeviceExtension* Adapter);
BOOLEAN CrvStorIsMdsdEnabled(CrvDeviceExtension* Adapter);
void CrvStorSetDifEnabled(CrvDeviceExtension* Adapter, UCHAR Enabled);
// Stores an 8-byte wire-order WWPN as two host-order halves (each half's bytes reversed).
void CrvStorSetPortName(CrvDeviceExtension* Adapter, const UCHAR* Wwpn);
