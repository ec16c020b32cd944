// What the Storport glue, the bridge, the FC port layer and the host interface use of the
// management interfaces and FC-SP authentication: the request and down-call records, the
// authentication context as far as the registry reader fills it, the virtual-port table, and
// the operations of that subsystem. Bodies are the management subsystem's, except the few
// early services in early_services.cpp.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include <ntddscsi.h>

struct IocbContext;
struct FcNodeObject;
struct FcDiscoveryObject;
struct BaseDiscoveryObject;
struct CrvZevQosEntry;

// ---- management request ----

// An SRB_IO_CONTROL header followed by the payload: at byte 28, or at byte 32 for a 64-bit
// caller (bit 16 of ControlCode).
struct CrvIoctlRequest {
    SRB_IO_CONTROL header;
};
static_assert(sizeof(SRB_IO_CONTROL) == 28);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, HeaderLength) == 0);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, Signature) == 4);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, Timeout) == 12);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, ControlCode) == 16);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, ReturnCode) == 20);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, Length) == 24);

#define CRV_IOCTL_PAYLOAD_OFFSET 28
#define CRV_IOCTL_PAYLOAD_OFFSET_64 32
#define CRV_IOCTL_64BIT_CALLER 0x00010000U
#define CRV_IOCTL_CODE_MASK 0xF00EFFFFU
#define CRV_IOCTL_DEFAULT_TIMEOUT 10

// Signature classes of CrvStorIoctlValidateSignature.
#define CRV_SIGNATURE_KT6000 0
#define CRV_SIGNATURE_ZEVCSMI 1
#define CRV_SIGNATURE_ZEVFC 2
#define CRV_SIGNATURE_ZQOS 3
#define CRV_SIGNATURE_MXTOOL 4
#define CRV_SIGNATURE_NONE 6

// ---- down-call vector (shared with mrbtplus; offsets fixed) ----

// The upper driver's lock callback: (context, saved-IRQL cell, 1 acquire / 0 release).
typedef void CRV_UPPER_LOCK_ROUTINE(PVOID Context, PUCHAR SavedIrql, UCHAR Acquire);
typedef CRV_UPPER_LOCK_ROUTINE* PCRV_UPPER_LOCK_ROUTINE;

struct CrvDownCallVector {
    USHORT version;        // 258
    UCHAR callerRevision;  // below 2: down-rev caller; 3 adds flags
    UCHAR status;          // 1 once the adapter is shut down
    ULONG networkChild;    // 0
    ULONG TargetOption;
    ULONG RmaDepth;
    ULONG TraceBufSiz;
    ULONG reserved;
    UCHAR upperPrivate[8];
    PCRV_UPPER_LOCK_ROUTINE lockRoutine;
    PVOID ctCommandDownCall;   // in: 16-byte information block; out: CT command down-call
    PVOID ctResponseDownCall;  // in: 8-byte information block; out: CT response down-call
    PVOID adapterHandle;
    PVOID upperContext;
    ULONG flags;
};
static_assert(FIELD_OFFSET(CrvDownCallVector, callerRevision) == 2);
static_assert(FIELD_OFFSET(CrvDownCallVector, status) == 3);
static_assert(FIELD_OFFSET(CrvDownCallVector, networkChild) == 4);
static_assert(FIELD_OFFSET(CrvDownCallVector, TargetOption) == 8);
static_assert(FIELD_OFFSET(CrvDownCallVector, RmaDepth) == 12);
static_assert(FIELD_OFFSET(CrvDownCallVector, TraceBufSiz) == 16);
static_assert(FIELD_OFFSET(CrvDownCallVector, upperPrivate) == 24);
static_assert(FIELD_OFFSET(CrvDownCallVector, lockRoutine) == 32);
static_assert(FIELD_OFFSET(CrvDownCallVector, ctCommandDownCall) == 40);
static_assert(FIELD_OFFSET(CrvDownCallVector, ctResponseDownCall) == 48);
static_assert(FIELD_OFFSET(CrvDownCallVector, adapterHandle) == 56);
static_assert(FIELD_OFFSET(CrvDownCallVector, upperContext) == 64);
static_assert(FIELD_OFFSET(CrvDownCallVector, flags) == 72);

// ---- authentication context ----

#define CRV_AUTH_BUCKETS 16
#define CRV_AUTH_SECRET_MAX 128

// Entry flags (the presence mask the registry reader sets, and the per-remote mark).
#define CRV_AUTH_POLICY_CONFIGURED 0x0001
#define CRV_AUTH_LOCAL_SECRET_SET 0x0002
#define CRV_AUTH_REMOTE_SECRET_SET 0x0004
#define CRV_AUTH_PER_REMOTE_ENTRY 0x0800

// Policy flags.
#define CRV_AUTH_POLICY_BIDIRECTIONAL 0x01

// Extension flags.
#define CRV_AUTH_EXT_PER_REMOTE_ALLOWED 0x01
#define CRV_AUTH_EXT_CONFIG_OBJECT_READ 0x02

// Defaults of a new entry.
#define CRV_AUTH_DEFAULT_TIMEOUT 45
#define CRV_AUTH_DEFAULT_MODE 1
#define CRV_AUTH_DEFAULT_REAUTH_SECONDS 18000

struct CrvAuthPolicy {
    USHORT timeout;  // seconds
    UCHAR mode;
    UCHAR flags;  // CRV_AUTH_POLICY_*
    UCHAR typePriority[4];
    UCHAR hashPriority[4];
    UCHAR dhGroupPriority[8];
    ULONG reauthInterval;  // seconds
};
static_assert(sizeof(CrvAuthPolicy) == 24);

struct CrvAuthSecret {
    USHORT length;  // 0-128
    USHORT type;
    UCHAR data[CRV_AUTH_SECRET_MAX];
};
static_assert(sizeof(CrvAuthSecret) == 132);

// One authentication entry (the fabric entry, or one per remote port). The protocol state
// of a transaction is laid out by the authentication subsystem inside protocolState.
struct CrvAuthEntry {
    LIST_ENTRY activeLink;
    LIST_ENTRY bucketLink;
    BaseDiscoveryObject* base;
    FcDiscoveryObject* discovery;
    FcNodeObject* node;
    USHORT flags;  // CRV_AUTH_* entry flags
    UCHAR state;
    UCHAR busyCount;
    ULONG busyCountdown;
    UCHAR elsRetryCount;
    UCHAR reserved0;
    USHORT transactionLimit;
    USHORT transactionTimer;
    USHORT reserved1;
    IocbContext* request;
    UCHAR receivedMessage[512];
    ULONG transactionWord;
    ULONG transactionId;
    ULONG sinceLastAuthentication;
    UCHAR protocolState[620];
    UCHAR localWwpn[8];   // wire order
    UCHAR remoteWwpn[8];  // wire order
    CrvAuthPolicy policy;
    CrvAuthSecret localSecret;
    CrvAuthSecret remoteSecret;
    UCHAR status;
    UCHAR failureCode;
    USHORT reserved2;
    ULONG secondsInStatus;
};
static_assert(sizeof(CrvAuthEntry) == 1536);
static_assert(FIELD_OFFSET(CrvAuthEntry, localWwpn) == 1224);

#define CRV_AUTH_BIGNUM_COUNT 44
#define CRV_AUTH_DH_GROUPS 4

// The fixed pool of big numbers (8,192 bits each) the Diffie-Hellman computations draw from,
// made with the extension at PASSIVE so that authenticating allocates nothing.
struct CrvAuthBigNumPool {
    PVOID numbers[CRV_AUTH_BIGNUM_COUNT];
    ULONG64 inUse;                         // bit n: numbers[n] is taken
    PVOID context;                         // the one scratch context of the exponentiations
    PVOID montgomery[CRV_AUTH_DH_GROUPS];  // per DH group, over its prime
};

// The authentication extension of an adapter (allocated by the authentication subsystem from
// the port object's dynamic pool). Its tail (the big-number pool) belongs to that subsystem.
struct CrvAuthExtension {
    CrvDeviceExtension* adapter;
    PortObject* port;
    UCHAR protocolVersion;
    UCHAR flags;  // CRV_AUTH_EXT_*
    USHORT transactions;
    ULONG reserved;
    CrvAuthEntry fabricEntry;  // remote WWPN all ones
    LIST_ENTRY buckets[CRV_AUTH_BUCKETS];
    LIST_ENTRY activeList;
    CrvAuthBigNumPool bigNumbers;
};

// ---- adapter identity ----

// AutoMap parameter values.
#define CRV_AUTOMAP_DISABLED 0
#define CRV_AUTOMAP_WWNN 1
#define CRV_AUTOMAP_WWPN 2
// Binding-support flags (CrvDeviceExtension::bindingSupport).
#define CRV_BIND_SUPPORT_NO_AUTOMAP 0x02
#define CRV_BIND_SUPPORT_WWNN 0x04
#define CRV_BIND_SUPPORT_WWPN 0x08
// DUMP word 1 bits a prepared DUMP clears before it sets its mode.
#define CRV_DUMP_MODE_CLEAR 0x0DU

// ---- virtual-port table ----

#define CRV_VPORT_IDS 256
#define CRV_VPORT_NAME_LENGTH 64

typedef BOOLEAN CRV_VPORT_COMPLETION(PVOID Context, ULONG Status, ULONG VportId);

struct CrvVportTable {
    UCHAR reserved0;
    UCHAR operation;  // 0 activate, 1 deactivate, 2 query
    UCHAR requestKind;
    UCHAR reserved1;
    UCHAR registrationPending;
    CRV_VPORT_COMPLETION* completion;
    PVOID completionContext;
    ULONG activationStatus;
    ULONG nPortId[CRV_VPORT_IDS];
    ULONG inUseMap[CRV_VPORT_IDS / 32];  // id n: bit n % 32 of word n / 32
    ULONG activeMap[CRV_VPORT_IDS / 32];
    UCHAR wwpn[CRV_VPORT_IDS][8];
    UCHAR wwnn[CRV_VPORT_IDS][8];
    PVOID virtObject[CRV_VPORT_IDS];
    PCHAR namePointer[CRV_VPORT_IDS];
    CHAR name[CRV_VPORT_IDS][CRV_VPORT_NAME_LENGTH];
    UCHAR state[CRV_VPORT_IDS];
    UCHAR options[CRV_VPORT_IDS][16];
};

// ---- per-LUN VFA settings ----

#define CRV_VFA_ENTRIES 1024

struct CrvVfaEntry {
    UCHAR portWwpn[8];    // wire order
    UCHAR targetWwpn[8];  // wire order
    ULONG lunBitmap[8];   // LUN n: bit n % 32 of word n / 32
    UCHAR priority[256];  // one per LUN, 0 = none
};
static_assert(sizeof(CrvVfaEntry) == 304);
static_assert(FIELD_OFFSET(CrvVfaEntry, lunBitmap) == 16);
static_assert(FIELD_OFFSET(CrvVfaEntry, priority) == 48);
static_assert(sizeof(CrvVfaEntry) * CRV_VFA_ENTRIES == 311296);

// ---- per-target latency statistics ----

#define CRV_IOSTAT_BUCKETS 19

struct CrvIoStatConfig {
    PVOID counters;                            // 1,024 x 80 bytes while enabled
    ULONG64 bucketLimits[CRV_IOSTAT_BUCKETS];  // nanoseconds
    ULONG granularity;
    UCHAR enabled[CRV_VPORT_IDS];  // per DiscoveryId
};

// ---- WMI library contexts (adapter, LUN), laid out by the WMI provider ----

struct CrvWmiContexts {
    PVOID adapterContext;
    PVOID lunContext;
};

// ---- operations ----

CrvAuthExtension* CrvAuthGetExtension(CrvDeviceExtension* Adapter);
ULONG CrvAuthHashWwn(const UCHAR* Wwn);
ULONG CrvAuthInitializeControlPoint(BaseDiscoveryObject* Base);
BOOLEAN CrvAuthIoctl(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvAuthPassiveInitialization(CrvDeviceExtension* Adapter);
void CrvAuthReadConfigObject(CrvDeviceExtension* Adapter);
UCHAR CrvAuthSetConfigState(CrvDeviceExtension* Adapter, UCHAR Set, UCHAR Value);
BOOLEAN CrvAuthenticate(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                        FcNodeObject* Node);
BOOLEAN CrvAuthenticationInitNode(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                  FcNodeObject* Node);
ULONG CrvAuthenticationMessageHandler(PVOID Discovery, PortObject* Port, IocbContext* Received);
BOOLEAN CrvAuthenticationPlogiCheck(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                    FcNodeObject* Node, IocbContext* Received);
BOOLEAN CrvAuthenticationStateChange(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                     FcNodeObject* Node);
BOOLEAN CrvAuthenticationTimer(BaseDiscoveryObject* Base, PVOID Reserved1, PVOID Reserved2);
void CrvEmptyHook();
void CrvOemToolSetLogMode(CrvDeviceExtension* Adapter, UCHAR Value);
BOOLEAN CrvStorHbaApiFcpTargetMapping(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Index);
void CrvStorIoctlGetFcfTableComplete(CrvDeviceExtension* Adapter, PVOID Srb, BOOLEAN Failed);
// The ends of the held loopback and read/write tests (CRV_LOOPBACK_END, CRV_RW_TEST_END).
void CrvStorIoctlLBComplete(CrvDeviceExtension* Adapter, PVOID Srb, ULONG ErrorCode);
void CrvStorIoctlRWComplete(CrvDeviceExtension* Adapter, PVOID Srb, ULONG CommandWord,
                            ULONG ParameterWord, ULONG ErrorCode, BOOLEAN CompleteNow);
UCHAR CrvStorIoctlValidateSignature(CrvDeviceExtension* Adapter, PVOID Srb);
void CrvStorUtilBuildNpivWwnTable(CrvDeviceExtension* Adapter);
// Sets a DUMP of Region for Words words in the mailbox image: word 1 keeps its bits outside
// CRV_DUMP_MODE_CLEAR and gains Mode (DHI_DUMP_IN_MAILBOX or DHI_DUMP_TO_EXTENSION).
void CrvStorUtilPrepareDumpMailbox(PUCHAR Mailbox, USHORT Region, ULONG Words, ULONG Mode);
void CrvStorUtilSerialFromWwn(CrvDeviceExtension* Adapter);
// While the serial number is empty: the port's VPD serial (all 32 bytes), else the WWPN digits.
// Text receives the serial number NUL-terminated (33 bytes) for a trace line.
void CrvStorUtilStoreSerialNumber(CrvDeviceExtension* Adapter, PCHAR Text);
PUCHAR CrvStorUtilGetMailboxBuffer(CrvDeviceExtension* Adapter);
UCHAR CrvStorUtilGetPersistLnkDn(CrvDeviceExtension* Adapter);
void CrvStorUtilInitialize(CrvDeviceExtension* Adapter);
BOOLEAN CrvStorUtilReadAdapterVpd(CrvDeviceExtension* Adapter, BOOLEAN LockHeld);
BOOLEAN CrvStorUtilReadTraceBufferV2(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Selector);
BOOLEAN CrvStorWmiInitialize(CrvDeviceExtension* Adapter, PVOID WmiContext);
void CrvStorWmiLUNInitialize(CrvDeviceExtension* Adapter, PVOID WmiContext);
BOOLEAN CrvStorWmiProcessSrb(CrvDeviceExtension* Adapter, PVOID Request);
BOOLEAN CrvVirtualClearPendingFlag(CrvDeviceExtension* Adapter);
ULONG CrvVirtualCountVports(CrvDeviceExtension* Adapter);
BOOLEAN CrvVirtualCreateVport(CrvDeviceExtension* Adapter, PVOID Srb, PVOID Request,
                              CrvVportTable* Table, BOOLEAN FullRequest, ULONG Reserved);
BOOLEAN CrvVirtualFcpTargetMapping(CrvDeviceExtension* Adapter, PVOID Srb, PVOID Payload,
                                   CrvVportTable* Table, ULONG Index);
ULONG CrvVirtualFindVportByWwn(PVOID Payload, CrvVportTable* Table);
BOOLEAN CrvVirtualListVports(CrvDeviceExtension* Adapter, PVOID Srb, PVOID Payload,
                             CrvVportTable* Table);
BOOLEAN CrvVirtualGetVportResources(CrvDeviceExtension* Adapter, PVOID Srb, PVOID Payload,
                                    CrvVportTable* Table);
BOOLEAN CrvVirtualGetVportAttributes(CrvDeviceExtension* Adapter, PVOID Srb, PVOID Payload,
                                     CrvVportTable* Table);
BOOLEAN CrvVirtualGetNpivResources(CrvDeviceExtension* Adapter, PVOID Srb, PVOID Payload,
                                   CrvVportTable* Table);
BOOLEAN CrvVirtualGetVportTable(CrvDeviceExtension* Adapter, PVOID Srb, PVOID Payload,
                                CrvVportTable* Table);
BOOLEAN CrvVirtualDeleteVport(CrvDeviceExtension* Adapter, PVOID Srb, PVOID Payload,
                              CrvVportTable* Table);
BOOLEAN CrvVirtualReserveVport(CrvDeviceExtension* Adapter, PVOID Srb, PVOID Request,
                               CrvVportTable* Table, ULONG Kind);
void CrvWmiFireAdapterEvent(CrvDeviceExtension* Adapter, ULONG EventType, const void* EventData);
void CrvWmiFireBoardEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                          const void* EventData);
void CrvWmiFireElsEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                        const void* EventRecord);
void CrvWmiFireLinkEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                         ULONG ByteCount, const void* Incident);
void CrvWmiFirePortEvent(CrvDeviceExtension* Adapter, ULONG EventType, ULONG FabricPortId,
                         const UCHAR* PortWwpn);
void CrvWmiFireScsiEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                         const void* Payload);
void CrvWmiFireTargetEvent(CrvDeviceExtension* Adapter, ULONG EventType, const UCHAR* PortWwpn,
                           const UCHAR* TargetWwpn);
BOOLEAN CrvWmiIsEventEnabled(CrvDeviceExtension* Adapter, ULONG EventClass, ULONG EventMask,
                             USHORT Index);
UCHAR CrvZevGetPriority(CrvDeviceExtension* Adapter, const UCHAR* InitiatorWwpn,
                        const UCHAR* TargetWwpn);
void CrvZevSetQosGlobalFlag(CrvDeviceExtension* Adapter, UCHAR Mode);
void initAuthDefaults(CrvAuthEntry* Entry);
void makeRandomBytes(CrvDeviceExtension* Adapter, PUCHAR Output);

// Management request handlers: (adapter record, SRB) -> TRUE when the request stays pending
// and is completed later, FALSE when start-I/O completes it at once.
BOOLEAN CrvAuthIoctl(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiFcpPersistentBinding(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiGetAdapterAttributes(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiGetDiscPortAttributes(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiGetEventBuffer(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiGetPortAttributes(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiGetPortAttributesByWwn(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiGetPortStatistics(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiGetRnidMgmtInfo(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiRefreshInfo(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiSendRnid(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorHbaApiSetRnidMgmtInfo(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlBIUDiag(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlBusChange(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlCancelCtReceive(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlDebugControl(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlDiagIlock(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlDirectRegAccess(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlDrvDumpEvent(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlEnableCtReceive(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlEnumShutdown(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlFakeBusReset(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlFcpPassthru(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetBusNumber(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetDrvDumpRegion(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetDrvInfo(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetFcfTableEntry(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetFcoeFcfRecord(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetFcoeParams(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetIoStatTarget(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetPortCounters(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetTrunkInfo(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetTrunkInfoEx(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetVfaLunList(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetVfaLunListV2(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlGetVpdInfo(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlInquireDownCalls(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlInquireDrvParams(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlInquireLunInfo(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlInquireLunList(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlInquireNodeList(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlInquireNodeMap(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlInquireParam(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlInquireScsiId(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlInquireStrParams(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlIssueEls(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlIssueMb(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlIssueMbDhi4(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlIssueMbWExt(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlIssueParse(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlLoopbackTest(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlLunMapping(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlLunMasking(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlMultiLunMasking(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlNodeBinding(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlReadDhim(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlReadEventLog(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlReadReg(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlReadTraceBuffer(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlReadTraceBufferEx(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlResetAdapter(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlResetDiscovery(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlResetQueueDepth(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlResetTraceBuffer(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlReturnA8AC(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlReturnHbaInfo(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlReturnSwDate(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlRev(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlRwTest(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlScsiMap(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlScsiPassthru(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlSendCtCommand(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlSetDmaAdapter(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlSetDumpEnv(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlSetIoStatConfig(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlSetIoStatTarget(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlSetLunVFA(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlSetLunVFAV2(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlSetLunVFAV3(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlTraceBuffer(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlVfaTable(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlVfaTableV2(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlWriteDhim(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorIoctlWriteReg(CrvDeviceExtension* Adapter, PVOID Srb);
