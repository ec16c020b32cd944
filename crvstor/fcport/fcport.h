// The FC port layer as the bridge and the host interface see it: its records (objects.h), the
// up-calls it installs in PortObjectOps slots 24 to 27 and 29, the mailbox wrapper and its
// dispatcher, node creation and lookup, and the routines of the later discovery work that the
// core already calls. Everything runs under the adapter lock unless a comment says otherwise.
#pragma once

#include "crvstor/fcport/objects.h"
#include "crvstor/nvme/nvme_services.h"

// ---- mailbox request types (the value travels with the context) ----

#define FC_MBX_NPORT_CONFIG_LINK 0
#define FC_MBX_ELS_RLS 1  // READ_LNK_STAT answering a received RLS
#define FC_MBX_READ_TOPOLOGY 9
#define FC_MBX_CLEAR_LA 12
#define FC_MBX_UNREG_FABRIC_LOGIN 15
#define FC_MBX_RCV_LOGI_READ_SPARM 29
#define FC_MBX_UNREG_DID_ALL 33
#define FC_MBX_UNREG_FABRIC_LOGIN_MULTI 37
#define FC_MBX_PASSIVE_READ_SPARM 41
#define FC_MBX_PT2PT_RELOGIN_READ_SPARM 42
#define FC_MBX_RPS_READ_LNK_STAT 56
#define FC_MBX_RESUME_RPI 57
#define FC_MBX_UNREG_LOGIN_NODE 58
#define FC_MBX_DIAG_UNREG 60  // the diagnostic unregistration: no owner

// Mailbox command codes of the FC port layer.
#define FC_MBX_CMD_INIT_LINK 0x05
#define FC_MBX_CMD_CONFIG_LINK 0x07
#define FC_MBX_CMD_READ_SPARM 0x0D
#define FC_MBX_CMD_READ_XRI 0x10
#define FC_MBX_CMD_READ_LNK_STAT 0x12
#define FC_MBX_CMD_REG_LOGIN 0x13
#define FC_MBX_CMD_UNREG_LOGIN 0x14
#define FC_MBX_CMD_CLEAR_LA 0x16
#define FC_MBX_CMD_UNREG_DID 0x23
#define FC_MBX_CMD_READ_SPARM64 0x8D
#define FC_MBX_CMD_REG_LOGIN64 0x93
#define FC_MBX_CMD_READ_TOPOLOGY 0x95
#define FC_MBX_CMD_REG_VPI 0x96
#define FC_MBX_CMD_UNREG_VPI 0x97
#define FC_MBX_CMD_RESUME_RPI 0x9E
#define FC_MBX_CMD_REG_VFI 0x9F
#define FC_MBX_CMD_REG_FCFI 0xA0
#define FC_MBX_CMD_UNREG_VFI 0xA1
#define FC_MBX_CMD_UNREG_FCFI 0xA2
#define FC_MBX_CMD_INIT_VFI 0xA3
#define FC_MBX_CMD_INIT_VPI 0xA4

// One row of the request-type table: what the type stands for and whether its completion
// finds an owner in the context.
struct FcMbxRequestType {
    ULONG type;
    UCHAR command;
    UCHAR hasOwner;
    PCSTR name;
};
extern const FcMbxRequestType FcPortMbxRequestTypes[];
extern const ULONG FcPortMbxRequestTypeCount;
const FcMbxRequestType* FcPortFindMbxRequestType(ULONG Type);

// ---- event reports (class, code, argument) ----

struct FcEventReport {
    UCHAR reportClass;
    UCHAR code;
};
// The (class, code) pairs of the layer's reports; the argument is each caller's.
constexpr FcEventReport FC_EVENT_NO_BINDING_AFTER_FLOGI = {FC_REPORT_RESOURCE, 41};
constexpr FcEventReport FC_EVENT_NO_CONTEXT_REG_LOGIN = {FC_REPORT_RESOURCE, 40};
constexpr FcEventReport FC_EVENT_NO_IOCB_CONTEXT = {FC_REPORT_RESOURCE, 43};
constexpr FcEventReport FC_EVENT_NO_MBX_CONTEXT = {FC_REPORT_RESOURCE, 48};
constexpr FcEventReport FC_EVENT_UNKNOWN_MBX_COMMAND = {FC_REPORT_ERROR, 49};
constexpr FcEventReport FC_EVENT_LINK_ATTENTION_DISMISSED = {FC_REPORT_ERROR, 50};
constexpr FcEventReport FC_EVENT_LINK_NEITHER_UP_NOR_DOWN = {FC_REPORT_ERROR, 51};
constexpr FcEventReport FC_EVENT_LINK_ALREADY_UP = {FC_REPORT_ERROR, 52};
constexpr FcEventReport FC_EVENT_READ_SPARM_LINK_UP_FAILED = {FC_REPORT_ERROR, 53};
constexpr FcEventReport FC_EVENT_READ_SPARM_BINDING_FAILED = {FC_REPORT_ERROR, 54};
constexpr FcEventReport FC_EVENT_READ_SPARM_RECEIVED_LOGIN_FAILED = {FC_REPORT_ERROR, 55};
constexpr FcEventReport FC_EVENT_NO_FREE_NODE = {FC_REPORT_ERROR, 119};

// Calls the discovery object's event-report operation.
void FcPortReportEvent(FcDiscoveryShared* Discovery, FcEventReport Report, ULONG Argument);

// ---- core.cpp ----

BOOLEAN FcPortCoreInitialize(PortObject* Port, UCHAR Ident);
BOOLEAN FcPortInitializeBaseDiscovery(BaseObject* Base, UCHAR Ident, BaseDiscoveryObject* Discovery,
                                      VirtObject* Virt, USHORT MaxNodeObjects);
void FcPortCoreRegisterUpCalls(PortObject* Port);
void FcPortOffLineUpCall(PortObject* Port, CrvDeviceExtension* UpperContext);
void FcPortAbortUpCall(PortObject* Port, CrvDeviceExtension* Reserved, USHORT Xri,
                       PVOID ReceivedAbts);
// The result of entry 14: 0 done, 253 busy, 254 time-out, 255 queued.
USHORT FcPortIssueMbxCommand(MbxRequest* Request, BaseObject* Base);
void FcPortHandleMbxCompletion(MbxContext* Context, MbxRequest* Request);
BOOLEAN FcPortHandleResourceError(IocbContext* Context, BaseObject* Base);
BOOLEAN FcPortHandleAuthEls(BaseDiscoveryObject* Base, PortObject* Port, IocbContext* Received);
// Takes an MbxContext for an FC port layer command: zeroed image, type and owner set, freed
// after its completion. Null (class 3, code 48 reported on Report) when the pool is empty.
MbxContext* FcPortTakeMbxContext(PortObject* Port, FcDiscoveryShared* Report, ULONG Type,
                                 PVOID Owner);
// The discovery objects of the port's chain, or the base when the chain is empty.
FcDiscoveryObject* FcPortFirstDiscovery(BaseDiscoveryObject* Base);
// Calls Visit for every node in the object's node hash (bucket order) until it answers TRUE;
// the node it stopped at, or null.
typedef BOOLEAN FC_NODE_VISIT(FcNodeObject* Node, PVOID Context);
FcNodeObject* FcPortCoreEnumerateNode(FcDiscoveryObject* Discovery, FC_NODE_VISIT* Visit,
                                      PVOID Context);

// ---- exports.cpp: the discovery exports and the accessors ----

// Exported by name for other kernel drivers; each takes the adapter lock itself (DISPATCH at
// most), so none may be called with it held.
// The base of the port of that number in FcPortDiscoveryTable; null beyond the table.
CRV_EXPORT BaseDiscoveryObject* FcPortEnumerateDiscovery(ULONG PortNumber);
// State-handler registry of a discovery object (the base or an FcDiscoveryObject): the first
// free slot of the object's own 8; FALSE for a null object or when all 8 are taken. A
// registration on the base is copied into every object opened later; removal from the base
// also clears every chained object's copy.
CRV_EXPORT BOOLEAN FcPortCoreRegisterStateHandler(PVOID Discovery, FC_STATE_HANDLER* Callback,
                                                  PVOID Context, UCHAR TypeMask);
CRV_EXPORT BOOLEAN FcPortCoreDeRegisterStateHandler(PVOID Discovery, FC_STATE_HANDLER* Callback);
// The Index-th node (from 0) in use and owned by the object, in node-array order; null past the
// last one and for the base.
CRV_EXPORT FcNodeObject* FcPortCoreEnumerateNode(FcDiscoveryObject* Discovery, USHORT Index);

BaseDiscoveryObject* FcPortGetBaseDiscovery(PortObject* Port);
// For an FcDiscoveryObject the object itself; for the base the chained object of DiscoveryId
// that is not being deactivated; null otherwise.
FcDiscoveryObject* FcPortCoreGetDiscovery(PVOID Discovery, USHORT DiscoveryId);
USHORT FcPortGetDiscoveryId(FcDiscoveryObject* Discovery);
USHORT FcPortGetNodeDiscoveryId(FcNodeObject* Node);
USHORT FcPortCoreGetNodeDiscoveryId(FcNodeObject* Node);
BOOLEAN FcPortCoreIsDiscoveryActive(FcDiscoveryObject* Discovery);
ULONG FcPortCoreGetLoginCount(PVOID Discovery);
ULONG FcPortCoreGetVirtCount(PVOID Discovery);
USHORT FcPortGetBaseVPI(PortObject* Port);
UCHAR FcPortGetFabricNpivSupport(BaseDiscoveryObject* Base);
BOOLEAN FcPortGetVirtWWPN(PortObject* Port, USHORT DiscoveryId, PUCHAR Wwpn);
FcDiscoveryObject* FcPortFindDiscoveryByWWPN(BaseDiscoveryObject* Base, const UCHAR* Wwpn);
void FcPortGetNodeWWPN(FcNodeObject* Node, PUCHAR Wwpn);
// Path and target out: the node's SCSI address when mapped and held, else 0xFF and 0xFF.
FcNodeObject* FcPortFindTargetByWWPN(PVOID Discovery, const UCHAR* Wwpn, PUCHAR Path,
                                     PUCHAR Target);
FcNodeObject* FcPortFindNodeByRPI(PortObject* Port, USHORT DiscoveryId, USHORT Rpi);
USHORT FcPortGetRPIByDID(PortObject* Port, ULONG Did);
// 88-byte entries (WWPN, then the 80 bytes of I/O counters, cleared) of the mapped nodes whose
// timer has not expired, as many whole entries as Capacity bytes hold; FALSE without the object.
BOOLEAN FcPortGetAllNodeStats(CrvDeviceExtension* Adapter, PVOID Discovery, USHORT DiscoveryId,
                              PUCHAR Output, ULONG Capacity, PULONG Count);
void FcPortGetServiceParams(PortObject* Port, PUCHAR Destination);
UCHAR FcPortGetLoginTemplateCode(BaseObject* Base);
void FcPortFormatRegLogin(PUCHAR Image, BaseObject* Base, ULONG Did);
// Asks the object's timer to reset Node: its reset-requested word set to 1 by atomic exchange;
// the previous value. Any IRQL (the DHI-4 completion path flags unresponsive targets).
LONG FcPortFlagNodeReset(PortObject* Port, FcNodeObject* Node);
// Slot 25 on FC ports: the link speed into the base, then a link attention.
void FcPortFCAsynchEventUpCall(PortObject* Port, CrvDeviceExtension* UpperContext, ULONG EventTag,
                               ULONG Data, ULONG Type);
// Tick 0 without the adapter lock: the VirtObjects of the stale list are freed.
void FcPortFreeStaleVirtObjects(BaseDiscoveryObject* Base);
// Slot 26 where the port is not a DHI-4 FCoE port: continues as a link attention.
void FcPortContinueAsLinkAttention(PortObject* Port, CrvDeviceExtension* UpperContext);

// ---- nodes.cpp ----

ULONG FcPortNodeBucket(ULONG Did);
ULONG FcPortNameBucket(const UCHAR* Name);
FcNodeObject* FcPortFindNode(FcDiscoveryObject* Discovery, ULONG Did);
FcNameDescriptor* FcPortFindName(FcDiscoveryObject* Discovery, const UCHAR* Name);
FcNameDescriptor* FcPortMakeName(FcDiscoveryObject* Discovery, FcNodeObject* Node,
                                 const UCHAR* Name);
FcNodeObject* FcPortAllocateNodeObject(FcDiscoveryObject* Discovery, const UCHAR* Name);
FcNodeObject* FcPortCreateNodeObject(FcDiscoveryObject* Discovery, ULONG Did, const UCHAR* Wwnn,
                                     const UCHAR* Wwpn);
void FcPortNewNodeDid(FcDiscoveryObject* Discovery, FcNameDescriptor* Name, ULONG NewDid);
BOOLEAN FcPortValidateNode(FcNodeObject* Node, BOOLEAN Notify);
BOOLEAN FcPortOpenChannel(FcNodeObject* Node, IocbContext* Request, BOOLEAN Resume, UCHAR Channel);
void FcPortFlushRetiredNodes(FcDiscoveryObject* Discovery);
// Prepares an FcDiscoveryObject's lists and name descriptors (at creation of the object).
void FcPortInitializeDiscoveryNames(FcDiscoveryObject* Discovery);

#define FC_WELL_KNOWN_MASK 0xFFF000
#define FC_DID_NAME_SERVER 0xFFFFFC
#define FC_DID_MANAGEMENT_SERVER 0xFFFFFA

// State-change events (discovery.cpp).
#define FC_STATE_NODE_INVALID 3
#define FC_STATE_NODE_ORPHANED 4
#define FC_STATE_EXCHANGE_ABORTED 5
#define FC_STATE_COMPANION 10
#define FC_STATE_MASK_ALL 0xFF
void FcPortIndicateStateChange(FcDiscoveryObject* Discovery, FcNodeObject* Node, UCHAR Code,
                               USHORT Argument, UCHAR Mask);

// ---- binding.cpp ----

// Completion of a binding command: the port's BaseObject, the request, the image status.
typedef void FC_BIND_COMPLETION(BaseObject* Base, MbxRequest* Request, USHORT Status);

// Each issuer answers TRUE when entry 14 accepted the command (0 or 255) and FALSE when no
// context was to be had or entry 14 answered busy or time-out; in the last case the context and
// every index the issuer allocated for the command are given back.
USHORT FcPortBindIssueMbCommand(MbxRequest* Request, PortObject* Port);
void FcPortBindHandleMbxCompletion(MbxContext* Context, MbxRequest* Request);
BOOLEAN FcPortBindIssueConfigLink(PortObject* Port, ULONG MyId, FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueReadSparm(BaseDiscoveryObject* Base, ULONG64 Physical,
                                 FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueRegLogin(BaseDiscoveryObject* Base, IocbContext* Login, ULONG Did,
                                USHORT Vpi, ULONG64 Physical, FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueRegRPI(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                              IocbContext* Login, ULONG Did, ULONG64 Physical,
                              FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueResumeRPI(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                 USHORT Rpi, FcNodeObject* Node, FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueUnRegLogin(PVOID Object, FcNodeObject* Node, ULONG Flags, ULONG Type,
                                  PVOID Owner, FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueUnRegRPI(PVOID Object, FcNodeObject* Node, ULONG Type, PVOID Owner,
                                FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueUnRegRPIAll(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                   FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueInitVFI(BaseDiscoveryObject* Base, PVOID Unused, PVOID Owner,
                               FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueInitVPI(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery, PVOID Owner,
                               FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueRegVFI(BaseDiscoveryObject* Base, IocbContext* Login, ULONG64 Physical,
                              FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueRegVPI(FcDiscoveryObject* Discovery, PVOID Owner,
                              FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueUpdateVPI(FcDiscoveryObject* Discovery, PVOID Owner,
                                 FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueUnRegVPI(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueUnRegVFI(BaseDiscoveryObject* Base, FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueRegFCFI(PortObject* Port, UCHAR FcfIndex, USHORT VlanId,
                               FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueUnRegFCFI(BaseDiscoveryObject* Base, FC_BIND_COMPLETION* Completion);
// The DHI-2/3 CONFIG_LINK image over 256 bytes; Name begins its trace lines.
void FcPortFillConfigLink(PUCHAR Image, PortObject* Port, ULONG MyId, PCSTR Name);
void FcPortBindFormatConfigLink(PUCHAR Image, PortObject* Port, ULONG MyId);
void FcPortBindFormatRegRPI(PUCHAR Image, ULONG64 Physical, ULONG Did, USHORT Vpi, USHORT Rpi);
void FcPortBindFormatRegVFI(PUCHAR Image, PortObject* Port, ULONG64 Physical, ULONG NPortId,
                            USHORT Fcfi, USHORT Vfi, USHORT Vpi, const UCHAR* Wwpn,
                            UCHAR FabricBbscn);
void FcPortBindFormatRegVPI(PUCHAR Image, ULONG NPortId, USHORT Vpi, USHORT Vfi, const UCHAR* Wwpn,
                            UCHAR Update);
void FcPortBindFormatRegFCFI(PUCHAR Image, PortObject* Port, UCHAR FcfIndex, USHORT VlanId);
// The polled diagnostic pair (DHI-4): the RPI, or 0xFFFF; the UNREG_RPI status (0xFE time-out,
// 255 without a context).
USHORT FcPortBindIssueRWRegRPI(PortObject* Port);
USHORT FcPortBindIssueRWUnRegRPI(PortObject* Port, USHORT Rpi);
void FcPortHandleResumeRPI(BaseObject* Base, MbxRequest* Request, USHORT Status);

// FCoE (DHI-4): the FCF table commands. Their completions get (port, QZ context, response
// status); the QZ context's issuerContext then points at the response body and its
// issuerArgument holds the read number.
typedef void FC_FCF_COMPLETION(PortObject* Port, QZMbxContext* Context, UCHAR Status);
USHORT FcPortBindIssueNonEmbedded(MbxRequest* Request, PortObject* Port);
void FcPortBindHandleNonEmbeddedCompletion(MbxContext* Context, MbxRequest* Request);
UCHAR FcPortBindIssueCommand(QZMbxContext* Context, PortObject* Port, UCHAR NonEmbedded);
void FcPortBindHandleEmbeddedCompletion(QZMbxContext* Context);
// READ_FCF_TABLE from the first record of the table on.
#define FC_FCF_READ_FROM_START 0xFFFF
BOOLEAN FcPortBindIssueReadFCFTable(PortObject* Port, USHORT FcfIndex, UCHAR ReadNumber,
                                    FC_FCF_COMPLETION* Completion);
BOOLEAN FcPortBindIssueRediscoverFCF(PortObject* Port, FC_BIND_COMPLETION* Completion);
BOOLEAN FcPortBindIssueAddFCFTable(PortObject* Port, FC_FCF_COMPLETION* Completion);
ULONG FcPortBindFormatReadFCFTable(QZMbxContext* Context, PUCHAR Image, PortObject* Port,
                                   USHORT FcfIndex);
ULONG FcPortBindFormatRediscoverFCF(PUCHAR Image, PortObject* Port);
ULONG FcPortBindFormatAddFCFTable(PUCHAR Buffer, PortObject* Port);
BOOLEAN FcPortBindCheckConfig(PortObject* Port, const UCHAR* Record);
USHORT FcPortBindGetVLanId(PortObject* Port, const UCHAR* Record);
BOOLEAN FcPortBindFilterFCF(PortObject* Port, const UCHAR* Body, UCHAR ReadNumber, PUSHORT Out);
// The FCF record's index field, and the record's place in the READ_FCF_TABLE response body.
#define FC_FCF_INDEX 32
#define FC_FCF_RECORD_IN_BODY 8

// ---- link.cpp ----

// READ_TOPOLOGY result (mailbox image bytes).
#define FC_TOPO_EVENT_TAG 4
#define FC_TOPO_TYPE 8
#define FC_TOPO_FLAGS 9  // bit 0: the L bit
#define FC_TOPO_TOPOLOGY 12
#define FC_TOPO_ALPA 15
#define FC_TOPO_MAP_BDE 16
#define FC_TOPO_SPEED 33
#define FC_TOPO_TRUNK 52
#define FC_TOPO_LINK_UP 1
#define FC_TOPO_LINK_DOWN 2
#define FC_TOPO_LOOP 2
// INIT_LINK flags.
#define FC_INIT_LINK_FIXED_SPEED 0x0800
#define FC_INIT_LINK_TOPOLOGY_MASK 0x0406
#define FC_LOOP_ADDRESSES 126
// The AL_PAs of NL_Ports on an arbitrated loop, ascending, then two 0xF0 bytes.
#define FC_LOOP_TABLE_SIZE 128
extern const UCHAR FcLoopAddresses[FC_LOOP_TABLE_SIZE];
#define FC_LOOP_MAP_ALL 128  // what the loop-map walk answers when it logs in to every address

void FcPortLinkAttentionUpCallMulti(PortObject* Port, CrvDeviceExtension* Reserved);
void FcPortHandleLinkAttention(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleLinkAttentionMulti(BaseObject* Base, MbxRequest* Request, USHORT Status);
// The fabric is gone (FAN missing or not matching): DHI-4 closes the base, DHI-2/3 unregisters.
void FcPortLoseFabric(BaseDiscoveryObject* Base);
void FcPortContinueLinkAttentionMulti(BaseDiscoveryObject* Base);
BOOLEAN FcPortInitiateDiscoveryMulti(BaseDiscoveryObject* Base);
BOOLEAN FcPortQueueElsReceiveBuffer(PortObject* Port);
void FcPortHandleConfigLinkPort(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleConfigLinkFabric(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleConfigLinkMulti(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortIssueNPortConfigLink(FcDiscoveryObject* Discovery);
void FcPortFormatConfigLink(PUCHAR Image, BaseObject* Base, ULONG Address);
void FcPortFormatInitLink(PUCHAR Image, PortObject* Port, UCHAR Alpa);
ULONG FcPortTopologyFlags(USHORT Topology);
USHORT FcPortLinkSpeedFromCode(UCHAR Code);
void FcPortResetDiscoveryByLink(FcDiscoveryShared* Discovery);
void FcPortHandleLoopOpen(BaseObject* Base, MbxRequest* Request, USHORT Status);
ULONG FcPortHandleLoopMap(BaseObject* Base, ULONG MapLength);
void FcPortLoginAllLoopAddresses(BaseObject* Base);
void FcPortIssueClearLaMulti(BaseDiscoveryObject* Base);
void FcPortHandleClearLaMulti(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortReleaseTraffic(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                          FcNodeObject* Node);
void FcPortResetEventTag(PortObject* Port);
void FcPortHandleReadLnkStat(BaseObject* Base, MbxRequest* Request, USHORT Status);

// ---- later discovery work the core calls (each traces while it is not built) ----

// The one trace line of a routine that is not built yet: its name, "not built" and a value.
void FcPortTraceNotBuilt(PortObject* Port, PCSTR Routine, ULONG Value);

// ---- discovery.cpp: the discovery object lifecycle ----

// Close reasons.
#define FC_CLOSE_LINK_DOWN 1
#define FC_CLOSE_RESET 2
#define FC_CLOSE_LINK_UP 4
#define FC_CLOSE_OFF_LINE 5
#define FC_CLOSE_LINK_TIMER 6
#define FC_CLOSE_DEACTIVATE 7
#define FC_CLOSE_DISABLE 8
#define FC_CLOSE_LINK_DOWN_ALTERNATE 9
#define FC_CLOSE_RESET_TARGET_MODE 10
// De-reference reasons of FcPortDeRefDiscovery (other values: non-specific).
#define FC_DEREF_POLL 0
#define FC_DEREF_UNREG 1
#define FC_DEREF_NULL 2
#define FC_DEREF_UNREG_DID_OLDRPI 3
#define FC_DEREF_LOOP_CLOSE 4
// State-change events beyond those above.
#define FC_STATE_PASS_SETTLED 0
#define FC_STATE_CLOSING 1
#define FC_STATE_NODE_UP 2
#define FC_STATE_REINITIALIZED 7
#define FC_STATE_PASS_STARTED 8
#define FC_STATE_NODE_PURGED 9
#define FC_STATE_FDISC_DONE 11
// PLOGIs of one pass in flight at once; ticks an RPI stays reserved after a close.
#define FC_DISCOVERY_PLOGI_WINDOW 32
#define FC_RPI_RELEASE_TICKS 120
#define FC_DID_FABRIC 0xFFFFFE
#define FC_BIND_HYPERV_BUS 4
// Node reset operations the lifecycle and the timer ask for.
#define FC_NODE_RESET_RELOGIN 1
#define FC_NODE_RESET_RPI_RELEASE 4
#define FC_NODE_RESET_LOGO 5
#define FC_NODE_RESET_REQUESTED 6

// The one way the layer's reference counts go down: never below 0 (an underflow is traced).
USHORT FcPortDecrementCount(PortObject* Port, PUSHORT Counter, PCSTR Name);
BOOLEAN FcPortOpenDiscoveryMulti(BaseDiscoveryObject* Base);
BOOLEAN FcPortOpenDiscovery(BaseObject* Base, FcDiscoveryObject* Discovery);
// Given the base, continues with its first object (or starts base discovery again).
void FcPortStartDiscovery(FcDiscoveryObject* Discovery);
void FcPortTakeNameServerHold(FcDiscoveryObject* Discovery);
void FcPortReleaseNameServerHold(FcDiscoveryObject* Discovery);
void FcPortDeRefDiscovery(FcDiscoveryObject* Discovery, ULONG Reason);
BOOLEAN FcPortCloseDiscovery(PVOID Discovery, ULONG Reason);
BOOLEAN FcPortCloseDiscoveryMulti(PVOID Discovery, ULONG Reason);
BOOLEAN FcPortForceCloseDiscovery(PVOID TraceTarget, BaseDiscoveryObject* Base);
BOOLEAN FcPortDisableDiscovery(PVOID Discovery, ULONG Argument);
BOOLEAN FcPortDisableDiscoveryMulti(PVOID Discovery, ULONG Argument);
BOOLEAN FcPortResetDiscovery(PVOID Discovery, ULONG TargetMode);
BOOLEAN FcPortResetDiscoveryMulti(PVOID Discovery, ULONG TargetMode);
void FcPortReInitialize(FcDiscoveryObject* Discovery);
void FcPortReInitializeDiscovery(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery);
void FcPortRecycleBaseDiscovery(BaseDiscoveryObject* Base);
void FcPortHandleDiscoveryDone(FcDiscoveryObject* Discovery);
void FcPortHandleDiscoveryDoneMulti(BaseDiscoveryObject* Base);
BOOLEAN FcPortIsDiscoveryComplete(PVOID Discovery);
// Timed retries and NVMe status polls end with status 3 and no retries left; pending RSCNs
// are dropped.
void FcPortCancelTimer(FcDiscoveryObject* Discovery);

// The completion of a request: the answer the host interface wrote, or (where it translates
// the completion into the request's own image) the request image itself.
FORCEINLINE DhiIocb* FcPortResponseOf(IocbContext* Context) {
    return Context->response != nullptr ? Context->response : Context->iocb;
}

// ---- fabric_login.cpp: fabric and N_Port login, N_Port registration ----

// Unbind modes of FcPortUnBindFromNport (other values unregister and release).
#define FC_UNBIND_RELEASE_ONLY 0x40000000
#define FC_UNBIND_KEEP_RPI 0x80000000
#define FC_UNBIND_REASON_LOGOUT 15
// Operation types of FcPortSetControlFields and the DHI-4 context types it stamps.
#define FC_OPTYPE_BASE 0
#define FC_OPTYPE_VFI 1
#define FC_OPTYPE_VPI 2
#define FC_CONTEXT_TYPE_NONE 0
#define FC_CONTEXT_TYPE_VPI 1
#define FC_CONTEXT_TYPE_VFI 2
#define FC_CONTEXT_TYPE_FCFI 3
#define FC_ELS_FLOGI 0x04
#define FC_BDE_LIST 0x40  // the IOCB's descriptor points at a list of descriptors
// retryState: the context waits for its due tick, its links on a timed-retry list (the base's
// FLOGI, which has no list, self-linked), and the adapter no longer holds it.
#define FC_RETRY_STATE_WAITING 0x02

void FcPortHandleReadSparmPort(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleReadSparmFabric(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortInitiateBaseDiscovery(BaseDiscoveryObject* Base);
BOOLEAN FcPortInitializeFabric(BaseDiscoveryObject* Base);
void FcPortHandleFabricInitialized(BaseObject* Base, MbxRequest* Request, USHORT Status);
BOOLEAN FcPortIssueFlogiMulti(BaseDiscoveryObject* Base);
void FcPortFlogiResponseHandlerMulti(IocbContext* Context, PVOID Base);
void FcPortFlogiResponseHandlerNport(IocbContext* Context, PVOID Base);
// Non-zero when the binding started or was deferred (fabric identity change: R_A_TOV later).
ULONG FcPortBindToFabric(BaseDiscoveryObject* Base, IocbContext* Login, ULONG FabricId,
                         const UCHAR* FabricName, ULONG64 Physical, BOOLEAN CheckIdentity);
void FcPortHandleRegLoginFabricMulti(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleReadSparmNport(BaseObject* Base, MbxRequest* Request, USHORT Status);
BOOLEAN FcPortAuthenticationCallBack(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                     FcNodeObject* Node);
BOOLEAN FcPortAuthenticationCallBackError(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                          FcNodeObject* Node);
// DHI-4 only: the FCFI, VFI or VPI context of a request image by operation type.
void FcPortSetControlFields(PortObject* Port, BaseDiscoveryObject* Base,
                            FcDiscoveryObject* Discovery, DhiIocb* Image, UCHAR OperationType);
BOOLEAN FcPortBindToNport(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                          IocbContext* Login, ULONG NPortId, ULONG64 Physical);
BOOLEAN FcPortUnBindFromNport(FcNodeObject* Node, ULONG Mode, ULONG Reason, PVOID Owner,
                              BOOLEAN RequireLogin);

#define FC_AUTH_CODE_PROCEED 1  // an authentication refusal that lets discovery go on

// ---- timers.cpp ----

// Tick 1 periodic under the adapter lock; tick 0 (base only) frees stale objects without it.
void FcPortTimer(PVOID Discovery, UCHAR Tick);
void FcPortBaseTimer(BaseDiscoveryObject* Base, UCHAR Tick);
void FcPortTimedRetry(PVOID Discovery);

// ---- multiplex.cpp: the physical port's multiplexed discovery ----

#define FC_DISCOVERY_ID_NONE 0xFFFF
USHORT FcPortGetNextActivationVirtId(BaseDiscoveryObject* Base);
USHORT FcPortGetNextPendingVirtId(BaseDiscoveryObject* Base);
void FcPortRestoreActivationVirtIds(BaseDiscoveryObject* Base);
BOOLEAN FcPortContinueMultiplexDiscovery(BaseDiscoveryObject* Base, UCHAR Phase, USHORT Count);
UCHAR FcPortStartMultiplexDiscovery(BaseDiscoveryObject* Base);
// The virtual ports' branch (npiv.cpp).
void FcPortStartMultiplexDiscoveryNPIV(BaseDiscoveryObject* Base);

// ---- stand-ins of neighbouring work the lifecycle calls (each traces while not built) ----

// els_responder.cpp: answers a point-to-point PLOGI the passive side held (LS_RJT, logical
// busy, when it cannot be served).
void FcPortElsPlogiHandlerPt2Pt(FcDiscoveryObject* Discovery, IocbContext* Received);
// npiv.cpp
BOOLEAN FcPortUnBindFromVport(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery);
ULONG FcPortCreateRegVirtual(PortObject* Port, FcDiscoveryObject* Discovery);
void FcPortHandleFabricUpdateVPI(BaseObject* Base, MbxRequest* Request, USHORT Status);
// unbind.cpp: leaving the fabric (DHI-2/3 UNREG_LOGIN; DHI-4 UNREG_VPI, UNREG_VFI, FCFI).
ULONG FcPortUnBindFromFabric(BaseDiscoveryObject* Base);
BOOLEAN FcPortUnregFabricLoginMulti(BaseDiscoveryObject* Base);
void FcPortHandleUnBindAllNports(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleUnBindBaseVPI(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleUnRegVFI(BaseObject* Base, MbxRequest* Request, USHORT Status);

// npiv.cpp (activation operations)

BOOLEAN FcPortActivateDiscovery(PVOID Discovery, CrvVportRequest* Request);
BOOLEAN FcPortDeActivateDiscovery(PVOID Discovery, CrvVportRequest* Request);
void FcPortActivationCallBack(FcDiscoveryObject* Discovery, ULONG Status, UCHAR MakePersistent,
                              UCHAR Removed);
// The virtualisation routine: TRUE while the virtualisation goes on (INIT_VPI or FDISC out),
// FALSE when it ended or had nothing to do (the outcome went through the activation callback).
BOOLEAN FcPortInitializeVport(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                              PVOID Argument);
void FcPortHandleInitVPI(BaseObject* Base, MbxRequest* Request, USHORT Status);
BOOLEAN FcPortIssueFdisc(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                         IocbContext* Context);
void FcPortFdiscResponseHandler(IocbContext* Context, PVOID Base);
UCHAR FcPortBindToVport(FcDiscoveryObject* Discovery, IocbContext* Context, UCHAR AdiscMode);
BOOLEAN FcPortRegVPI(FcDiscoveryObject* Discovery, IocbContext* Context, UCHAR OperationType);
void FcPortHandleVportUpdateVPI(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortRegVPIStartDiscovery(FcDiscoveryObject* Discovery);
void FcPortUnRegVPI(FcDiscoveryObject* Discovery);
// retryState: a timed-retry entry that was never started (a paced request): its first start
// takes the image as built.
#define FC_RETRY_STATE_FIRST_START 0x04

// DiscoveryId maps: bit Id % 32 of word Id / 32.
FORCEINLINE BOOLEAN FcPortMapTest(const ULONG* Map, ULONG Id) {
    return (Map[Id / 32] >> (Id % 32)) & 1;
}
FORCEINLINE void FcPortMapSet(ULONG* Map, ULONG Id) {
    Map[Id / 32] |= 1u << (Id % 32);
}
FORCEINLINE void FcPortMapClear(ULONG* Map, ULONG Id) {
    Map[Id / 32] &= ~(1u << (Id % 32));
}
// fabric_login.cpp: the mailbox type of the fabric's REG_LOGIN
#define FC_MBTYPE_FABRIC_LOGIN 1

// ---- login.cpp: node logins ----

// Login types of a login-sequence entry and of a node.
#define FC_LOGIN_TYPE_FCP 0
#define FC_LOGIN_TYPE_NVME 1
#define FC_LOGIN_TYPE_BOTH 2

// Request kinds (IocbContext::ioType); the mailbox type of a REG_LOGIN is its login's kind.
#define FC_IOTYPE_NONE 0
#define FC_IOTYPE_PLOGI 2  // counted in DiscoveryRefCount
#define FC_IOTYPE_CT_REQ 3
#define FC_IOTYPE_NS_PLOGI 4
#define FC_IOTYPE_FLOGI 5
#define FC_IOTYPE_LOGO 10
#define FC_IOTYPE_CREATE_XRI_NET 19
#define FC_IOTYPE_CREATE_XRI 26
#define FC_IOTYPE_RCV_PLOGI 28
#define FC_IOTYPE_NVME_CT_REQ 32
#define FC_IOTYPE_MGMT_PLOGI 39
#define FC_IOTYPE_RCV_PLOGI_PT2PT 43
#define FC_IOTYPE_CHANNEL_PLOGI 45
#define FC_IOTYPE_NS_CHANNEL_PLOGI 61

#define FC_ELS_RING 2  // ring ordinal of ELS and CT requests
#define FC_IOCB_ELS_REQUEST64 0x8A
#define FC_ELS_RESPONSE_SIZE 340
#define FC_ELS_TIMEOUT_FLOOR 2  // seconds
#define FC_ELS_PLOGI 0x03
#define FC_ELS_ADISC 0x52
#define FC_PLOGI_PAYLOAD_LENGTH 116
#define FC_PRLI_FCP_LENGTH 20
#define FC_PRLI_NVME_LENGTH 24
#define FC_ADISC_PAYLOAD_LENGTH 28
#define FC_PLOGI_RETRIES 2
#define FC_PLOGI_RETRIES_PT2PT 16
#define FC_PRLI_RETRIES 2
#define FC_ADISC_RETRIES 2

// State events raised for nodes, and the sub-types of the management event.
#define FC_STATE_NODE_DOWN FC_STATE_NODE_INVALID
#define FC_STATE_PROGRESS 8
#define FC_STATE_TARGET_UNAVAILABLE 9
#define FC_MANAGEMENT_NODE_AVAILABLE 2
#define FC_MANAGEMENT_NODE_UNAVAILABLE 3

#define FC_MBXERR_RPI_FULL 12
#define FC_MBXERR_NO_RESOURCES 13
#define FC_LS_RJT_UNABLE 0x09

constexpr FcEventReport FC_EVENT_PLOGI_RETRIES_EXHAUSTED = {FC_REPORT_ERROR, 73};
constexpr FcEventReport FC_EVENT_PLOGI_ACCEPTED = {FC_REPORT_INFORMATION, 74};
constexpr FcEventReport FC_EVENT_NO_NODE_AT_REG_LOGIN = {FC_REPORT_ERROR, 59};
constexpr FcEventReport FC_EVENT_PRLI_NOT_SENT = {FC_REPORT_ERROR, 60};
constexpr FcEventReport FC_EVENT_PRLI_UNKNOWN_NODE = {FC_REPORT_ERROR, 87};
constexpr FcEventReport FC_EVENT_FCP_TARGET_FOUND = {FC_REPORT_INFORMATION, 89};
constexpr FcEventReport FC_EVENT_FCP_PRLI_FAILED = {FC_REPORT_ERROR, 90};

BOOLEAN FcPortIsNvmeEnabled(PortObject* Port);
BOOLEAN FcPortIsVirtualMode(FcDiscoveryObject* Discovery);
// The object's link is up and neither it nor its base is clearing its virtual links.
BOOLEAN FcPortIsLinkReady(FcDiscoveryObject* Discovery);
// Adds one DID to the object's login sequence: FALSE where the DID is excluded (own, 0 or
// well-known), the sequence is full, or an NVMe add only turned an FCP entry into a dual one.
BOOLEAN FcPortAddLoginSequence(FcDiscoveryObject* Discovery, ULONG Did, BOOLEAN Force,
                               UCHAR LoginType);
// A context of the ELS ring with the layer's request fields cleared for Discovery; null when
// the ring has none left.
IocbContext* FcPortTakeElsContext(FcDiscoveryObject* Discovery);
void FcPortFreeElsContext(IocbContext* Context);
void FcPortAllocateTempRPI(PortObject* Port, IocbContext* Context);
UCHAR FcPortElsTimeout(FcDiscoveryObject* Discovery);
// The ELS request image around a payload already in the request area: two-entry buffer list,
// own and destination IDs, ContextField (DiscoveryId and VPI type in virtual mode), class 3.
void FcPortBuildElsRequest(FcDiscoveryObject* Discovery, IocbContext* Context, ULONG Did,
                           USHORT ContextField, ULONG PayloadLength);
void FcPortStartElsRequest(IocbContext* Context);
void FcPortBuildPlogiPayload(FcDiscoveryObject* Discovery, PUCHAR Payload);
void FcPortBuildAdiscPayload(FcDiscoveryObject* Discovery, PUCHAR Payload);
BOOLEAN FcPortIssuePlogi(FcDiscoveryObject* Discovery, ULONG Did, IocbContext* Request,
                         UCHAR LoginType);
void FcPortPlogiResponseHandler(IocbContext* Context, PVOID Base);
void FcPortHandleRegLogin(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleRegLoginPort(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleRegLoginError(BaseObject* Base, MbxRequest* Request, USHORT Status);
BOOLEAN FcPortIssuePrli(FcDiscoveryObject* Discovery, ULONG Did);
void FcPortIssueFcpPrli(FcDiscoveryObject* Discovery, FcNodeObject* Node, IocbContext* Context);
void FcPortIssueNvmePrli(FcDiscoveryObject* Discovery, FcNodeObject* Node, IocbContext* Context);
void FcPortFcpPrliResponseHandler(IocbContext* Context, PVOID Base);
void FcPortNvmePrliResponseHandler(IocbContext* Context, PVOID Base);
void FcPortPrliCompletion(FcDiscoveryObject* Discovery, FcNodeObject* Node);

// ---- name_server.cpp and fdmi.cpp: name server, State Change Registration and FDMI ----

// Codes of FcPortInitiateCT (low byte); FC_CT_CODE_FDMI carries its step in bits 8-15.
#define FC_CT_CODE_QUERY 11
#define FC_CT_CODE_REGISTRATION 24
#define FC_CT_CODE_RFF_ID 27
#define FC_CT_CODE_NVME_RFF_ID 29
#define FC_CT_CODE_NVME_QUERY 31
#define FC_CT_CODE_RNN_ID 33
#define FC_CT_CODE_RSNN_NN 35
#define FC_CT_CODE_RSPN_ID 37
#define FC_CT_CODE_FDMI 40
#define FC_CT_FDMI_CODE(Step) (((ULONG)(Step) << 8) | FC_CT_CODE_FDMI)
// Steps (the request kind of a CT context).
#define FC_CT_STEP_GID_FT_FCP 3
#define FC_CT_STEP_RFT_ID 23
#define FC_CT_STEP_RFF_ID_FCP 28
#define FC_CT_STEP_RFF_ID_NVME 30
#define FC_CT_STEP_GID_FT_NVME 32
#define FC_CT_STEP_RNN_ID 34
#define FC_CT_STEP_RSNN_NN 36
#define FC_CT_STEP_RSPN_ID 38
#define FC_CT_STEP_DHBA 41
#define FC_CT_STEP_RHBA_FDMI1 42
#define FC_CT_STEP_DPRT 43
#define FC_CT_STEP_RPA_FDMI1 44
#define FC_CT_STEP_RHBA_FDMI2 45
#define FC_CT_STEP_RHBA_FDMI2_FAILED 46
#define FC_CT_STEP_RPA_KEEN 47
#define FC_CT_STEP_RPA_KEEN_FAILED 48
#define FC_CT_STEP_RPA_FDMI2 49
#define FC_CT_STEP_RPA_COUNT 50
#define FC_CT_ACCEPT 0x8002

BOOLEAN FcPortInitiateCT(FcNodeObject* Node, ULONG Code);
void FcPortIssueSnsDiscovery(FcDiscoveryObject* Discovery, ULONG Step, FcNodeObject* Node);
ULONG FcPortBuildNameServerPayload(FcDiscoveryObject* Discovery, ULONG Step, PUCHAR Payload);
void FcPortCtResponseHandler(IocbContext* Context, PVOID Port);
BOOLEAN FcPortHandleNameServerResponse(FcDiscoveryObject* Discovery, const UCHAR* Response,
                                       ULONG Length, BOOLEAN Nvme);
BOOLEAN FcPortIssueRscnRegistration(FcDiscoveryObject* Discovery);
void FcPortScrResponseHandler(IocbContext* Context, PVOID Base);
void FcPortConstructPortSymName(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery);
BOOLEAN FcPortIsFdmiStep(ULONG Step);
// The code of the first FDMI step after the management-server login.
ULONG FcPortFdmiStartCode(FcDiscoveryObject* Discovery);
// The CT payload of an FDMI step in at most Capacity bytes; attributes that would not fit are
// left out (the attribute count says how many were written). Its length.
ULONG FcPortBuildFdmiPayload(FcDiscoveryObject* Discovery, ULONG Step, PUCHAR Payload,
                             ULONG Capacity);
void FcPortFdmiResponseHandler(IocbContext* Context, PortObject* Port);
ULONG FcPortBuildHbaAttributes(FcDiscoveryObject* Discovery, PUCHAR Payload, ULONG Capacity,
                               BOOLEAN Fdmi2);
// Port attributes of level 0 (FDMI-1), 1 (FDMI-2) or 2 (FDMI-2 with Keen SAN).
ULONG FcPortBuildPortAttributes(FcDiscoveryObject* Discovery, PUCHAR Payload, ULONG Capacity,
                                ULONG Level);
ULONG FcPortBuildPortCountAttribute(FcDiscoveryObject* Discovery, PUCHAR Payload);
ULONG FcPortCurrentSpeedBits(USHORT Gbps, BOOLEAN Fcoe);
// The option-ROM version text of two BIOS version bytes; its length.
ULONG FcPortFormatRomVersion(UCHAR First, UCHAR Second, PCHAR Out);

// ---- els_errors.cpp: ELS errors, validation and node exchanges ----

#define FC_IOERR_INVALID_RPI 0x04
#define FC_IOERR_NO_RESOURCES 0x11
#define FC_IOERR_LOOP_OPEN_FAILURE 0x18
#define FC_IOERR_LINK_DOWN 0x1A
#define FC_RETRY_UNLIMITED 0xFF

constexpr FcEventReport FC_EVENT_ELS_COMMAND_REJECTED = {FC_REPORT_ERROR, 69};
constexpr FcEventReport FC_EVENT_ELS_COMMAND_FAILED = {FC_REPORT_INFORMATION, 70};
constexpr FcEventReport FC_EVENT_ELS_NO_RETRY = {FC_REPORT_INFORMATION, 71};
constexpr FcEventReport FC_EVENT_ADISC_UNKNOWN_NODE = {FC_REPORT_RESOURCE, 42};
constexpr FcEventReport FC_EVENT_ADISC_PORT_NAME_CHANGED = {FC_REPORT_ERROR, 78};
constexpr FcEventReport FC_EVENT_ADISC_NODE_NAME_CHANGED = {FC_REPORT_ERROR, 79};
constexpr FcEventReport FC_EVENT_ADISC_FAILED = {FC_REPORT_ERROR, 80};
constexpr FcEventReport FC_EVENT_CREATE_XRI_FAILED = {FC_REPORT_ERROR, 95};

BOOLEAN FcPortElsCommandError(IocbContext* Context);
// FALSE when a retry was queued (the caller leaves the context alone), TRUE when it gives up.
BOOLEAN FcPortHandleElsError(IocbContext* Context, BaseObject* Base);
void FcPortHandleElsErrorSpecial(IocbContext* Context);
BOOLEAN FcPortIssueAdisc(FcDiscoveryObject* Discovery, ULONG Did);
void FcPortAdiscResponseHandler(IocbContext* Context, PVOID Base);
BOOLEAN FcPortTerminatePollSequence(FcDiscoveryObject* Discovery);
BOOLEAN FcPortTerminatePollSequenceMulti(BaseDiscoveryObject* Base);
void FcPortClearPendingLogins(FcDiscoveryObject* Discovery);
void FcPortAsynchResponseHandler(IocbContext* Context, PortObject* Port);
BOOLEAN FcPortIssueCreateXri(FcNodeObject* Node, UCHAR Code);
void FcPortCreateXriResponseHandler(IocbContext* Context, PVOID Base);
BOOLEAN FcPortIssueCloseXri(FcDiscoveryObject* Discovery, UCHAR Code, USHORT Xri);
void FcPortCloseXriResponseHandler(IocbContext* Context, PVOID Base);
void FcPortChannelXriComplete(FcNodeObject* Node, IocbContext* Request, USHORT Xri);

// ---- logout.cpp: logout, unregistration and node reset ----

// Unregistration types: the request type of an UNREG_LOGIN / UNREG_RPI mailbox context, which
// chooses what its completion does.
#define FC_MBX_UNREG_ONE 15
#define FC_MBX_UNREG_ONE_PLOGI 35
#define FC_MBX_UNREG_DO_FLOGI_MULTI FC_MBX_UNREG_FABRIC_LOGIN_MULTI
#define FC_MBX_UNREG_OLDRPI 48
#define FC_MBX_UNREG_ONE_RSCN 49
#define FC_MBX_UNREG_LOGO 50
#define FC_MBX_UNREG_ONE_RELOGI 51
#define FC_MBX_UNREG_ONE_TERMINATE 52
#define FC_MBX_UNREG_ONE_ADISC 53
#define FC_MBX_UNREG_RELEASE_RPI 54
#define FC_MBX_UNREG_ONE_DELETE 55
// Unregistration flags (the unbind mode).
#define FC_UNREG_FREE_RPI 0
// Node reset reasons beyond those of the lifecycle and the timer.
#define FC_NODE_RESET_CLOSE 0
#define FC_NODE_RESET_TERMINATE 2
#define FC_RESET_RELEASE_OLD_RPI FC_NODE_RESET_RPI_RELEASE
#define FC_ELS_LOGO 0x05
#define FC_LOGO_PAYLOAD_LENGTH 16

constexpr FcEventReport FC_EVENT_UNBIND_NOT_ISSUED = {FC_REPORT_RESOURCE, 44};
constexpr FcEventReport FC_EVENT_UNRESPONSIVE_TARGET_RESET = {FC_REPORT_RESOURCE, 81};
constexpr FcEventReport FC_EVENT_LOGO_FAILED = {FC_REPORT_ERROR, 85};
constexpr FcEventReport FC_EVENT_LOGO_DONE = {FC_REPORT_INFORMATION, 86};

void FcPortIssueLogo(FcDiscoveryObject* Discovery, ULONG Did);
void FcPortLogoResponseHandler(IocbContext* Context, PVOID Base);
BOOLEAN FcPortDeleteLogin(FcNodeObject* Node);
BOOLEAN FcPortUnLogin(FcNodeObject* Node, ULONG Type);
void FcPortReLogin(FcNodeObject* Node, BOOLEAN Adisc);
// Every node's reset entry. TRUE when a LOGO or an unregistration went out.
BOOLEAN FcPortResetNode(FcNodeObject* Node, ULONG Reason);
void FcPortPurgeNode(FcDiscoveryObject* Discovery, FcNodeObject* Node);
void FcPortHandleUnRegLogin(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleUnRegDid(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortUnRegOldRpi(FcDiscoveryObject* Discovery, FcNodeObject* Node);
USHORT FcPortUnRegMgmtLogin(FcDiscoveryObject* Discovery);
// The diagnostic RPI release: the issue result, or the allocation status without a context.
ULONG FcPortUnRegRPI(PortObject* Port, USHORT Rpi);
void FcPortZeroAllNodeTimers(FcDiscoveryObject* Discovery);
void FcPortResetAllNodeStats(CrvDeviceExtension* Adapter, BaseDiscoveryObject* Base,
                             USHORT DiscoveryId);
// NODE DOWN and its MANAGEMENT companion (node unavailable) for one node.
void FcPortIndicateNodeDown(FcDiscoveryObject* Discovery, FcNodeObject* Node);
// The base's node-event hook for a node with an authentication context, the event's code
// written into the base's authentication code first.
void FcPortNotifyNodeEvent(FcDiscoveryObject* Discovery, FcNodeObject* Node, ULONG Code);

// ---- rscn.cpp: RSCN handling ----

#define FC_ELS_RSCN 0x61
#define FC_RSCN_PAGE_LENGTH 4
#define FC_RSCN_MAX_PAGES 32  // a pending RSCN never holds more
#define FC_RSCN_FORMAT_PORT 0
#define FC_RSCN_FORMAT_AREA 1
#define FC_RSCN_FORMAT_DOMAIN 2
#define FC_RSCN_FORMAT_FABRIC 3
#define FC_STATE_COMPANION_RSCN 4  // event 10's argument for an RSCN page

// Pages: the first RSCN page (wire order); Count 0 asks for a rediscovery of everything. TRUE
// when a name-server read was started.
BOOLEAN FcPortIndicateRscn(FcDiscoveryObject* Discovery, const UCHAR* Pages, ULONG Count);
// TRUE when the page names one of the port's own N_Port IDs.
BOOLEAN FcPortRscnDidFilter(FcDiscoveryObject* Discovery, ULONG Page);
void FcPortRscnInitiateSnsRead(FcDiscoveryObject* Discovery);
// A virtual port's name-server read is started by its object's next tick (FcPortRunDueSnsRead).
void FcPortScheduleVportSnsRead(FcDiscoveryObject* Discovery);
void FcPortRunDueSnsRead(FcDiscoveryObject* Discovery);
// FALSE when the pending RSCN already holds 32 pages (the caller asks for a full rediscovery).
BOOLEAN FcPortMergeRscnDids(FcDiscoveryObject* Discovery, IocbContext* New);
// Prunes an RSCN about to be pended; FALSE when no page remains.
BOOLEAN FcPortPendRscnFilter(FcDiscoveryObject* Discovery, IocbContext* Context);
void FcPortUnPendRscn(FcDiscoveryObject* Discovery);
// The responder's RSCN handler (els_responder.cpp) for an RSCN Discovery held pending: 1 done,
// 2 pended again. FireEvent asks for the management event of a newly received RSCN.
#define FC_RSCN_DONE 1
#define FC_RSCN_PENDED 2
ULONG FcPortElsRscnHandler(FcDiscoveryObject* Discovery, IocbContext* Context, BOOLEAN FireEvent);

// ---- received_login.cpp: our service parameters in the answer to a received login ----

// READ_SPARM64 of type 29 into the received context's answer; its completion sends the ACC.
void FcPortIssueRcvLogiReadSparm(BaseDiscoveryObject* Base, PortObject* Port,
                                 IocbContext* Received);
// The same for type 29, 41 or 42; FALSE (class 3, code 48 reported) without a context.
BOOLEAN FcPortIssueReceivedLoginReadSparm(BaseDiscoveryObject* Base, IocbContext* Received,
                                          ULONG Type);
void FcPortHandleReadSparm(BaseObject* Base, MbxRequest* Request, USHORT Status);

// ---- els_responder.cpp and els_replies.cpp: the unsolicited ELS responder ----

// ELS command codes (payload byte 0).
#define FC_ELS_LOGO 0x05
#define FC_ELS_ESTC 0x0C
#define FC_ELS_RTV 0x0E
#define FC_ELS_RLS 0x0F
#define FC_ELS_ECHO 0x10
#define FC_ELS_TEST 0x11
#define FC_ELS_REC 0x13
#define FC_ELS_RDP 0x18
#define FC_ELS_PRLO 0x21
#define FC_ELS_PDISC 0x50
#define FC_ELS_RPS 0x56
#define FC_ELS_RPL 0x57
#define FC_ELS_FAN 0x60
#define FC_ELS_RSCN 0x61
#define FC_ELS_RNFT 0x63
#define FC_ELS_RNID 0x78
#define FC_ELS_RLIR 0x79
#define FC_ELS_LIRR 0x7A
#define FC_ELS_BEACON 0x81
#define FC_ELS_EMPTY 0xFF  // the preset of a posted receive buffer the adapter never wrote
// A received login on the authentication path (FC-SP configured): its DiscoveryId is kept in
// the context.
#define FC_CONTEXT_FLAG_AUTH_LOGIN 0x20
// The point-to-point N_Port ID a received PLOGI carried, kept in the context's did.
#define FC_RCV_PLOGI_ID_VALID 0x80000000U
// Unregistration types of a received LOGO (the UNREG_ONE type is FC_UNBIND_REASON_LOGOUT).
#define FC_MBX_UNREG_LOGO 50
#define FC_MBX_UNREG_ONE_RELOGI 51

// The completion of every received ELS (PortObjectOps receive context of the ELS ring).
void FcPortElsReceiveHandler(IocbContext* Context, PVOID Base);
// REG_VFI completion of a passive point-to-point PLOGI (DHI-4).
void FcPortHandlePassivePlogi(BaseObject* Base, MbxRequest* Request, USHORT Status);
// After the ACC of a LOGO: the node the LOGO named is unbound (keeping its RPI reserved).
void FcPortElsLogoUnregLogin(IocbContext* Context);
void FcPortElsRlsMbxCompletion(BaseObject* Base, MbxRequest* Request, USHORT Status);
// A received request left unanswered: its exchange is released and the context goes back onto
// its ring for the next request (freed when the ring refuses it). Adapter lock held.
void FcPortRequeueReceive(IocbContext* Context);
// A received request that gets no answer: its exchange and special ELS buffer are released,
// the context freed and a new receive buffer posted. Adapter lock held.
void FcPortDiscardReceive(IocbContext* Context);
// Answers on the received exchange (Received: the received image, or null to keep the
// context's own). LS_ACC of Length bytes of the response area (4 when 0; ZeroFirst clears it
// first, KeepHeader keeps the handler's first word); LS_RJT with reason and explanation. TRUE.
BOOLEAN FcPortAcceptElsCommand(IocbContext* Context, DhiIocb* Received, BOOLEAN ZeroFirst,
                               BOOLEAN KeepHeader, ULONG Length);
BOOLEAN FcPortRejectElsCommand(IocbContext* Context, DhiIocb* Received, UCHAR Reason,
                               UCHAR Explanation);
// ---- rdp.cpp: Read Diagnostic Parameters (DHI-4), adapter lock held ----

// Checks a received RDP payload addressed to ReceivedFor and queues the context on the port:
// 2 (answered by the port timer), or 0 when the request is refused.
ULONG FcPortElsRdpHandler(IocbContext* Context, BaseObject* Base, const UCHAR* Payload,
                          ULONG Length, ULONG ReceivedFor);
// Builds and sends the accept from the READ_LNK_STAT image (MQE bytes, word n at byte 4n) and
// the two 256-byte pages (each reversed by 4-byte groups first when ConvertPages).
void FcPortElsRdpResponse(PortObject* Port, const UCHAR* LinkStat, IocbContext* Context,
                          PUCHAR PageA0, PUCHAR PageA2, ULONG LinkCapability, BOOLEAN ConvertPages);
// Descriptor builders: each writes one descriptor at Place and returns its size (0 when the
// optional descriptor does not apply).
ULONG FcPortRdpSfpDescriptor(PUCHAR Place, const UCHAR* PageA0, const UCHAR* PageA2);
ULONG FcPortRdpPortSpeedDescriptor(PUCHAR Place, ULONG LinkCapability, ULONG LinkSpeed);
ULONG FcPortRdpLinkErrorDescriptor(PUCHAR Place, const UCHAR* LinkStat);
ULONG FcPortRdpPortNamesDescriptor(PUCHAR Place, PortObject* Port);
ULONG FcPortRdpAttachedNamesDescriptor(PUCHAR Place, PortObject* Port);
ULONG FcPortRdpFecDescriptor(PUCHAR Place, const UCHAR* LinkStat);
ULONG FcPortRdpBufferCreditDescriptor(PUCHAR Place, PortObject* Port);
ULONG FcPortRdpTemperatureDescriptor(PUCHAR Place, PortObject* Port, const UCHAR* PageA2);
ULONG FcPortRdpVoltageDescriptor(PUCHAR Place, PortObject* Port, const UCHAR* PageA2);
ULONG FcPortRdpTxBiasDescriptor(PUCHAR Place, PortObject* Port, const UCHAR* PageA2);
ULONG FcPortRdpTxPowerDescriptor(PUCHAR Place, PortObject* Port, const UCHAR* PageA2);
ULONG FcPortRdpRxPowerDescriptor(PUCHAR Place, PortObject* Port, const UCHAR* PageA2);
ULONG FcPortRdpOpticalProductDescriptor(PUCHAR Place, const UCHAR* PageA0);

// BA_ACC for a received ABTS; Received may be null. TRUE when it was sent.
BOOLEAN FcPortAcceptBlsCommand(PVOID Received);
void FcPortElsResponseComplete(IocbContext* Context, PVOID Argument);
void FcPortBlsResponseComplete(IocbContext* Context, PVOID Argument);

// ---- fcoe.cpp: FCF discovery and selection on DHI-4 FCoE ports ----

// Slot 25 event types on FCoE ports.
#define FC_FCOE_EVENT_LINK_DOWN 0
#define FC_FCOE_EVENT_LINK_UP 1
#define FC_FCOE_EVENT_FCF_LOST 2
#define FC_FCOE_EVENT_FCF_FOUND 3
#define FC_FCOE_EVENT_VLINK_CLEAR 4
#define FC_FCOE_EVENT_FCF_CHANGED 5
#define FC_FCF_REGISTRATION_PENDING 3  // the base's registration step while REG_FCFI is out
#define FC_VLINK_CLEAR_DELAY_TICKS 2

constexpr FcEventReport FC_EVENT_REG_FCFI_FAILED = {FC_REPORT_RESOURCE, 201};

void FcPortFCoEAsynchEventUpCall(PortObject* Port, CrvDeviceExtension* UpperContext, ULONG EventTag,
                                 ULONG Data, ULONG Type);
void FcPortContinueFCoEAsynchEvent(PortObject* Port, CrvDeviceExtension* UpperContext);
void FcPortHandleAddFCFTable(PortObject* Port, QZMbxContext* Context, UCHAR Status);
void FcPortHandleReadFCFTable(PortObject* Port, QZMbxContext* Context, UCHAR Status);
void FcPortHandleBuildFCFTable(PortObject* Port, QZMbxContext* Context, UCHAR Status);
void FcPortHandleRefreshFCFTable(PortObject* Port, QZMbxContext* Context, UCHAR Status);
void FcPortHandleRegFCFI(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleUnRegFCFI(BaseObject* Base, MbxRequest* Request, USHORT Status);
// The FCFI step of leaving the fabric on an FC port: nothing to unregister (the default FCFI
// stays), the rest as FcPortHandleUnRegFCFI.
void FcPortFCUnRegFCFI(PortObject* Port, BaseDiscoveryObject* Base);
void FcPortHandleRediscoverFCF(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleRestartFCFDiscovery(BaseObject* Base, MbxRequest* Request, USHORT Status);
// An FCoE port in FCF mode with no clear-virtual-link recovery under way: TRUE.
BOOLEAN FcPortInQuietFcfMode(PortObject* Port, BaseDiscoveryObject* Base);
// The fabric could not be reached through the chosen FCF: the base is closed as for a link down,
// the port leaves FCF mode and asks the adapter to discover FCFs again.
void FcPortRestimulateFCFDiscovery(PortObject* Port, BaseDiscoveryObject* Base);
// Starts clear-virtual-link recovery for DiscoveryId Index (0: the physical port and every
// virtual port). 1.
ULONG FcPortHandleVLinkClear(PortObject* Port, BaseDiscoveryObject* Base, ULONG Index);
// Sets or clears an object's local clear-virtual-link flag; the base's LogoRefCount counts the
// objects that hold it.
void FcPortSetLocalVLinkClear(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery, BOOLEAN On);
// npiv.cpp
void FcPortHandleRegVPI(BaseObject* Base, MbxRequest* Request, USHORT Status);
void FcPortHandleUnRegVPI(BaseObject* Base, MbxRequest* Request, USHORT Status);
// ---- the bridge's side (bridge/port_events.cpp, bridge/scsi_address.cpp, bridge/lun_map.cpp) ----

BOOLEAN CrvBindDeleteScsiAddress(CrvDeviceExtension* Adapter, USHORT Address);
void CrvBridgeHandleManagementEvent(CrvDeviceExtension* Adapter, FcDiscoveryShared* Discovery,
                                    FcNodeObject* Node, ULONG Kind);
void CrvBridgeUnLinkFcNodeObject(CrvDeviceExtension* Adapter, FcNodeObject* Node);
void CrvBridgeUnLinkPrevFcNodeObject(CrvDeviceExtension* Adapter, FcNodeObject* Node);
void CrvBridgeQueueDiscoveryDPC(CrvDeviceExtension* Adapter, UCHAR DiscoveryId);
// The end of a discovery pass (not built: traces), and a validation the pass started on
// DiscoveryId 0.
void CrvBridgeResetComplete(CrvDeviceExtension* Adapter);
void CrvBridgeCheckReportChange(CrvDeviceExtension* Adapter);
