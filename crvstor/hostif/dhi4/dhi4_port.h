// The DHI-4 port object: the shared PortObject followed by the DHI-4 family part, in the order
// of its eighteen groups, and the bring-up and accessor routines (bringup.cpp). The groups that
// the mailbox, queue and resource work own are records of their own headers.
#pragma once

#include "crvstor/hostif/dhi4/dhi4_mailbox.h"
#include "crvstor/hostif/dhi4/dhi4_queue_records.h"
#include "crvstor/hostif/dhi4/dhi4_resource_records.h"

struct CrvParameterValue;

// ---- interface types and BARs ----

#define DHI4_IF_TYPE_0 0  // converged QZ chips: UE registers in BAR 0, doorbells in BAR 2
#define DHI4_IF_TYPE_2 2  // port status registers and doorbells in BAR 0
#define DHI4_IF_TYPE_6 6  // like 2, doorbells in BAR 1, direct packet push in BAR 2

#define DHI4_BARS 3
#define DHI4_ACCESS_RANGES 3

// ---- register offsets from the mapped BAR bases ----

#define DHI4_IF0_SEMAPHORE 0xAC           // BAR 1
#define DHI4_IF0_BOOTSTRAP_MAILBOX 0x160  // BAR 2, doorbells below likewise
#define DHI4_IF0_CQ_DOORBELL 0x120
#define DHI4_IF0_EQ_DOORBELL 0x120
#define DHI4_IF0_MQ_DOORBELL 0x140
#define DHI4_IF0_WQ_DOORBELL 0x40
#define DHI4_IF0_RQ_DOORBELL 0xA0
#define DHI4_IF0_UE_STATUS_LOW 0xA0  // BAR 0, the UE registers
#define DHI4_IF0_UE_STATUS_HIGH 0xA4
#define DHI4_IF0_UE_MASK_LOW 0xA8
#define DHI4_IF0_UE_MASK_HIGH 0xAC

#define DHI4_IF2_SEMAPHORE 0x400  // BAR 0 on IFType 2 and 6
#define DHI4_IF2_BOOTSTRAP_MAILBOX 0x160
#define DHI4_IF2_PORT_STATUS 0x404
#define DHI4_IF2_PORT_CONTROL 0x408
#define DHI4_IF2_ERROR1 0x40C
#define DHI4_IF2_ERROR2 0x410
#define DHI4_IF2_PHYSDEV_CONTROL 0x414
#define DHI4_IF2_CQ_DOORBELL 0x120  // BAR 0 on IFType 2
#define DHI4_IF2_EQ_DOORBELL 0x120
#define DHI4_IF2_MQ_DOORBELL 0x140
#define DHI4_IF2_WQ_DOORBELL 0x40
#define DHI4_IF2_RQ_DOORBELL 0xA0
#define DHI4_IF6_CQ_DOORBELL 0xC0  // BAR 1 on IFType 6
#define DHI4_IF6_EQ_DOORBELL 0x120
#define DHI4_IF6_MQ_DOORBELL 0x160
#define DHI4_IF6_WQ_DOORBELL 0x40
#define DHI4_IF6_RQ_DOORBELL 0x80

// Semaphore register, low 16 bits.
#define DHI4_SEMAPHORE_STAGE_MASK 0xFFFF
#define DHI4_POST_STAGE_ARMFW_READY 0xC000
#define DHI4_SEMAPHORE_STATE_MASK 0xF000
#define DHI4_SEMAPHORE_STATE_UE 0xF000
#define DHI4_SEMAPHORE_STATE_RECOVERING 0xE000

// Port status and control registers (IFType 2 and 6).
#define DHI4_PORT_STATUS_ERROR 0x80000000U
#define DHI4_PORT_STATUS_DUMP_IN_PROGRESS 0x02000000U
#define DHI4_PORT_STATUS_RESET_NEEDED 0x01000000U
#define DHI4_PORT_STATUS_READY 0x00800000U
#define DHI4_PORT_CONTROL_INITIALIZE 0x08000000U
#define DHI4_PHYSDEV_RESTART 2
#define DHI4_PHYSDEV_DUMP 6

#define DHI4_POLL_INTERVAL_US 50
#define DHI4_PORT_READY_POLLS 1200000  // 60 seconds
#define DHI4_PORT_INIT_POLLS 600000    // 30 seconds
#define DHI4_FW_READY_POLLS 600000     // 30 seconds

// ---- the pre-initialisation buffer ----

#define DHI4_PREINIT_DUMP_OFFSET 0
#define DHI4_PREINIT_DUMP_SIZE 1024
#define DHI4_PREINIT_BOOTSTRAP_OFFSET 1024
#define DHI4_PREINIT_CONTEXTS_OFFSET 5120

// ---- sizes of the blocks bring-up allocates ----

#define DHI4_DUMP_BUFFER_SIZE 1024
#define DHI4_AUTH_BUFFER_SIZE 8192
#define DHI4_LARGE_ELS_BUFFERS 4
#define DHI4_LARGE_ELS_BUFFER_SIZE 2048
#define DHI4_FC_DMA_AREA_SIZE 5840
#define DHI4_FC_DMA_AREA_SIZE_NPIV 1119952
#define DHI4_HDR_TEMPLATE_BYTES_PER_RPI 64
#define DHI4_HDR_TEMPLATE_PAGE_SIZE 4096
#define DHI4_HDR_TEMPLATE_MAX_PAGES 32

// Large-ELS buffer states.
#define DHI4_LARGE_ELS_NOT_ALLOCATED 0
#define DHI4_LARGE_ELS_FREE 1
#define DHI4_LARGE_ELS_IN_USE 2

// ---- response copies (group 18) ----

#define DHI4_READ_NV_COPY 40           // MQE bytes 4-43
#define DHI4_READ_REV_COPY 204         // from MQE byte 4
#define DHI4_REQUEST_FEATURES_COPY 12  // MQE bytes 4-15
#define DHI4_READ_CONFIG_COPY 72       // MQE bytes 4-75
#define DHI4_PARAMETERS_COPY 84        // GET_DHI4_PARAMETERS, after the subsystem header
#define DHI4_FW_CONFIG_COPY 140        // QUERY_FW_CONFIG, after the subsystem header
#define DHI4_EXTENT_INFO_COPY 4
#define DHI4_ALLOC_EXTENTS_COPY 516

// READ_CONFIG fields by MQE offset (the copy starts at MQE byte 4).
#define DHI4_READ_CONFIG_COPY_BASE 4
#define DHI4_RC_EXTENTS_WORD 4  // bit 31: resource extents in use
#define DHI4_RC_EXTENTS_IN_USE 0x80000000U
#define DHI4_RC_LINK_WORD 8    // bits 0-5 link number, bit 8 valid, bits 12-15 trunk
#define DHI4_RC_LINK_SPEED 26  // u16 configured link speed
#define DHI4_RC_BB_CREDIT_WORD 32
#define DHI4_RC_LINK_CAPABILITY 36
#define DHI4_RC_XRI_BASE 48  // u16 each from here
#define DHI4_RC_XRI_COUNT 50
#define DHI4_RC_RPI_BASE 52
#define DHI4_RC_RPI_COUNT 54
#define DHI4_RC_VPI_BASE 56
#define DHI4_RC_VPI_COUNT 58
#define DHI4_RC_VFI_BASE 60
#define DHI4_RC_VFI_COUNT 62
#define DHI4_RC_FCFI_COUNT 66
#define DHI4_RC_RQ_COUNT 68
#define DHI4_RC_EQ_COUNT 70
#define DHI4_RC_WQ_COUNT 72
#define DHI4_RC_CQ_COUNT 74

// GET_DHI4_PARAMETERS fields by payload offset (the copy starts at payload byte 16).
#define DHI4_PARAMETERS_COPY_BASE 16
#define DHI4_GP_IF_TYPE_WORD 20  // bits 12-15 IFType, bits 4-7 revision
#define DHI4_GP_EQ_WORD 24       // bit 31 EQAV
#define DHI4_GP_CQ_WORD 32       // bits 14-15 CQ version, bit 31 CQAV
#define DHI4_GP_MQ_WORD 40
#define DHI4_GP_WQ_WORD 48
#define DHI4_GP_RQ_WORD 56
#define DHI4_GP_FEATURE_WORD 64  // bit 13 PHOFF, 14 PHON, 15 PHWQ, 25 VFA
#define DHI4_GP_PHYS_XRI_MAX 84  // u16 each
#define DHI4_GP_PHYS_RPI_MAX 86
#define DHI4_GP_PHYS_VPI_MAX 88
#define DHI4_GP_PHYS_VFI_MAX 90
#define DHI4_GP_CAPABILITY_WORD 92  // bit 0 XECB, 1 MDSD, 3 NVME, 4 XIB
#define DHI4_GP_VERSION_SHIFT 14
#define DHI4_GP_VERSION_MASK 0x0000C000U
#define DHI4_GP_AV 0x80000000U
#define DHI4_GP_PHOFF 0x00002000U
#define DHI4_GP_PHON 0x00004000U
#define DHI4_GP_PHWQ 0x00008000U
#define DHI4_GP_VFA 0x02000000U
#define DHI4_GP_XECB 0x1U
#define DHI4_GP_MDSD 0x2U
#define DHI4_GP_NVME 0x8U
#define DHI4_GP_XIB 0x10U

// QUERY_FW_CONFIG fields by payload offset (the copy starts at payload byte 16).
#define DHI4_FW_CONFIG_COPY_BASE 16
#define DHI4_FC_CONFIG_NUMBER 16
#define DHI4_FC_ASIC_REVISION 20
#define DHI4_FC_PHYSICAL_PORT 24
#define DHI4_FC_FUNCTION_MODE 28
#define DHI4_FC_CHUTE0_MODE 32
#define DHI4_FC_CHUTE1_MODE 84
#define DHI4_FC_DUAL_CHUTE 0x800U
#define DHI4_FC_CHUTE_AVAILABLE 0x40U

// REQUEST_FEATURES bits.
#define DHI4_FEATURES_BASE 0x4110U
#define DHI4_FEATURE_NPIV 0x2U
#define DHI4_FEATURE_DIF 0x4U
#define DHI4_FEATURE_PERF_HINTS 0x800U

// READ_REV first word.
#define DHI4_READ_REV_FCOE 0x00100000U

// The port's copies of the PerfMode and DbgMode parameters.
#define DHI4_PERF_MODE_WQE128 0x04U          // bit 2: 128-byte work queue entries
#define DHI4_DBG_MODE_KEEP_IU_MODE 0x01U     // bit 0: the revision rule below does not apply
#define DHI4_DBG_MODE_IU_BY_REFERENCE 0x10U  // bit 4: NVMe command IUs by reference
#define DHI4_DBG_MODE_NO_PBDE 0x20U          // bit 5

// The mode byte (group 15): MDSD diagnostics granted.
#define DHI4_MODE_MDSD 0x80
#define DHI4_MODE_DIAGNOSTIC_REPORTED 0x40  // the MDSD diagnostic event was reported
#define DHI4_MODE_DIAGNOSTIC_MASK 0x0F      // any set: the port is in a diagnostic mode

// Values that mean "none".
#define DHI4_LINK_NUMBER_NONE 0xFF
#define DHI4_PORT_NAME_NONE 0xFF
#define DHI4_LINK_EVENT_STATE_NONE 0xFF

// Upper-event codes (class 3) of a failed bring-up; the mailbox status goes in bits 8 and up.
#define DHI4_EVENT_READ_NV_FAILED 248
#define DHI4_EVENT_READ_REV_FAILED 249
#define DHI4_EVENT_READ_CONFIG_FAILED 250
#define DHI4_EVENT_POST_HDR_TEMPLATES_FAILED 251
#define DHI4_EVENT_LOG_LINK_SPEED_REVERTED 1302

// ---- records ----

// Adapter resources record, built by the bridge and read by the constructor.
struct Dhi4AdapterResources {
    ULONG accessRangeCount;
    ACCESS_RANGE accessRanges[DHI4_ACCESS_RANGES];
    ULONG requestedChannels;
    UCHAR ifType;
    PUCHAR barBases[DHI4_BARS];  // as the bridge mapped them
};

// One of the four large-ELS buffers (group 5).
struct Dhi4LargeElsBuffer {
    UCHAR state;         // DHI4_LARGE_ELS_*
    IocbContext* owner;  // the ECHO context holding it while in use
    PVOID virtualAddress;
    ULONG physicalLow;
    ULONG physicalHigh;
};

// Register pointers (group 9), null where the interface type has none.
struct Dhi4Registers {
    PULONG semaphore;
    PULONG bootstrapMailbox;
    PULONG cqDoorbell;
    PULONG mqDoorbell;
    PULONG wqDoorbell;
    PULONG rqDoorbell;
    PULONG eqDoorbell;
    PULONG ueStatusLow;
    PULONG ueStatusHigh;
    PULONG ueMaskLow;
    PULONG ueMaskHigh;
    PULONG portStatus;
    PULONG portControl;
    PULONG error1;
    PULONG error2;
    PULONG physicalDeviceControl;
};

// Non-volatile FCoE parameters from configuration region 23 (group 14), read by FCF selection.
struct Dhi4NvFcoeParams {
    USHORT vlanId;
    UCHAR vlanValid;
    UCHAR fcMapValid;  // the byte before FC-MAP: 1
    UCHAR fcMap[3];
    // FCF connection record.
    UCHAR fcfFlags;
    USHORT fcfVlanId;
    UCHAR fabricName[8];
    UCHAR switchName[8];
};

// The FCF table the FC port layer keeps on FCoE ports (fcport/fcoe.cpp): 32 entries of 12
// bytes, the selection's priority, eligibility mask and current FCF.
#define DHI4_FCF_TABLE_ENTRIES 32
#define DHI4_FCF_INDEX_LIMIT 16  // FCFInfo holds the FCF index in its low 4 bits
#define DHI4_FCF_NONE 0xFFFF
struct Dhi4FcfEntry {
    USHORT vlanId;
    UCHAR valid;
    UCHAR available;
    ULONG fipPriority;  // only the low byte is compared
    USHORT fcfIndex;
    USHORT nextFcfIndex;
};
static_assert(sizeof(Dhi4FcfEntry) == 12);
struct Dhi4FcfState {
    Dhi4FcfEntry table[DHI4_FCF_TABLE_ENTRIES];
    ULONG count;
    UCHAR curFipPriority;  // 0xFF after a table reset
    ULONG selectMask;      // bit (FCF index mod 32): that FCF may be chosen
    USHORT curFcfIndex;
    USHORT curVlanId;
    USHORT fcfInfo;                       // (VLAN id << 4) | FCF index of the selected FCF
    UCHAR fcfMode;                        // an FCF is selected
    USHORT walk[DHI4_FCF_TABLE_ENTRIES];  // the FCF indexes a table walk has read, by read number
};

#define DHI4_DEFERRED_FLOGI_PAYLOAD 116
// The deferred-FLOGI state: nothing saved, a received FLOGI saved, the saved FLOGI to deliver.
#define DHI4_DEFERRED_FLOGI_NONE 0
#define DHI4_DEFERRED_FLOGI_SAVED 1
#define DHI4_DEFERRED_FLOGI_DELIVER 2
#define DHI4_MISCFG_LINKS 4

struct Dhi4PortObject {
    PortObject common;
    // 1.
    Dhi4QzState qz;
    // 2. (and 17.)
    Dhi4QueueState queues;
    // 3.
    Dhi4ResourceState resources;
    // 4. RDP state
    LIST_ENTRY rdpRequests;
    MbxContext* rdpContext;
    UCHAR rdpReadStatus;
    USHORT rdpAlarms;    // transceiver alarm flags seen, kept until management clears them
    USHORT rdpWarnings;  // transceiver warning flags seen, likewise
    // 5.
    Dhi4LargeElsBuffer largeEls[DHI4_LARGE_ELS_BUFFERS];
    // 6.
    UCHAR deferredFlogiState;     // DHI4_DEFERRED_FLOGI_*
    ULONG deferredFlogiFrame[6];  // the saved frame header words
    UCHAR deferredFlogiPayload[DHI4_DEFERRED_FLOGI_PAYLOAD];
    USHORT deferredFlogiVpi;
    LIST_ENTRY loopbackRecords;
    // 7.
    UCHAR barCount;     // 3 for IFType 0 and 6, 2 for IFType 2
    UCHAR dppBarIndex;  // 2 for IFType 6, else 0
    // 8. copied resources
    ULONG accessRangeCount;
    ACCESS_RANGE accessRanges[DHI4_ACCESS_RANGES];
    ULONG requestedChannels;
    UCHAR ifType;
    PUCHAR bridgeBars[DHI4_BARS];
    PUCHAR bars[DHI4_BARS];  // the mapped bases this layer uses
    PUCHAR dppRegBase;       // IFType 6 only
    USHORT pciSubsystemId;
    const CrvParameterValue* paramValues;  // the bridge's parameter value table
    // 9.
    Dhi4Registers registers;
    // 10.
    ULONG savedUeMaskLow;
    ULONG savedUeMaskHigh;
    // 11.
    PVOID bootstrapMailbox;  // the 272-byte region: MQE and MCQE
    ULONG bootstrapPhysicalLow;
    ULONG bootstrapPhysicalHigh;
    QZMbxContext* activeQz;
    // 12.
    PVOID hdrTemplates;
    ULONG hdrTemplatesPhysicalLow;
    ULONG hdrTemplatesPhysicalHigh;
    ULONG hdrTemplatesBytes;
    PVOID dumpBuffer;  // 1,024 bytes
    ULONG dumpBufferPhysicalLow;
    ULONG dumpBufferPhysicalHigh;
    PVOID authBuffer;  // 8 KB
    ULONG authBufferPhysicalLow;
    ULONG authBufferPhysicalHigh;
    // 13.
    ULONG mailboxDeadline;  // in port-timer ticks
    ULONG tickCount;        // one-second ticks of the port timer
    UCHAR mailboxNeutralized;
    UCHAR rqBuffersAllocated;
    UCHAR restartRequested;
    UCHAR queuesEngaged;
    UCHAR vendorDataRead;
    UCHAR currentLinkSpeed;
    USHORT logicalLinkSpeed;
    UCHAR passivePlogi;
    // 14.
    Dhi4NvFcoeParams nvFcoe;
    // 15.
    UCHAR qzBusy;
    UCHAR firmwareInitialized;
    UCHAR chute0Available;
    UCHAR chute1Available;
    UCHAR dualChuteMode;
    UCHAR perfHintsEnabled;
    UCHAR perfHintsWqMode;  // the PHWQ bit when hints were granted
    UCHAR uerSupported;
    UCHAR tpeState;
    UCHAR tpeTicks;
    UCHAR ue2ReadyPollSeconds;
    UCHAR ue2SoftResetSeconds;
    UCHAR nvmeConfigured;
    UCHAR nvmeModeOn;
    UCHAR linkStatus;
    UCHAR linkNumber;    // DHI4_LINK_NUMBER_NONE
    UCHAR portNameChar;  // DHI4_PORT_NAME_NONE
    UCHAR trunkConfig;   // bits 8-15 of the READ_CONFIG link word, low four bits cleared
    UCHAR linkEventState;
    ULONG lastEventTag;
    UCHAR fipEnabled;
    LONG fcfReadRef;  // READ_FCF_TABLE commands of the FC port layer in flight
    UCHAR modeByte;   // DHI4_MODE_MDSD
    UCHAR bbcRecoveryEnabled;
    UCHAR pbdeEnabled;
    USHORT supportedLinkSpeed;  // Gb/s, from the READ_CONFIG capability word
    ULONG perfMode;             // the port's copies of PerfMode and DbgMode
    ULONG dbgMode;
    // 16.
    Dhi4ChannelTokenState tokens;
    // 18. response copies
    UCHAR readNvCopy[DHI4_READ_NV_COPY];
    UCHAR readRevCopy[DHI4_READ_REV_COPY];
    UCHAR requestFeaturesCopy[DHI4_REQUEST_FEATURES_COPY];
    UCHAR readConfigCopy[DHI4_READ_CONFIG_COPY];
    UCHAR parametersCopy[DHI4_PARAMETERS_COPY];
    UCHAR fwConfigCopy[DHI4_FW_CONFIG_COPY];
    UCHAR extentInfoCopy[DHI4_EXTENT_INFO_COPY];
    UCHAR allocExtentsCopy[DHI4_ALLOC_EXTENTS_COPY];
    // 19. what the completion path learns from asynchronous events, and its drop counters
    USHORT qosSpeed;
    UCHAR linkSpeedGbps;
    UCHAR overTemperature;
    UCHAR flogiSaveBlocked;
    UCHAR offLineNotify;   // the FC port layer wants the off-line event
    UCHAR offLinePending;  // an off-line event arrived before it asked
    UCHAR misCfgState[DHI4_MISCFG_LINKS];
    ULONG completionErrors;  // completions dropped with report 252, 253 or 254
    ULONG skippedIds;        // EQEs and WQE releases naming a queue that was never created
    // 20. exchange recovery: unresponsive targets are flagged for a reset unless this is set.
    UCHAR unresponsiveTargetDetectionOff;
    // 21. FCF discovery and selection of FCoE ports (the FC port layer's).
    Dhi4FcfState fcf;
    // 22. port timer and recovery (port_timer.cpp)
    UCHAR needsRestart;    // the next on line resets the port first
    UCHAR portFailed;      // off line leaves the port alone; cleared by re-initialisation
    UCHAR removed;         // shutdown took the object out of the port header's counts
    UCHAR reinitializing;  // cleared when re-initialisation starts
    UCHAR errorPauseHeld;  // an error path's Storport pause that has not been ended yet
    USHORT attentionWord;  // DHI4_ATTENTION_* bits
};

FORCEINLINE Dhi4PortObject* Dhi4AbGetPort(PortObject* Port) {
    return (Dhi4PortObject*)Port;
}

// The READ_CONFIG counts and bases as the resource and queue work read them.
struct Dhi4ReadConfigCounts {
    UCHAR extentsInUse;
    USHORT xriBase;
    USHORT xriCount;
    USHORT rpiBase;
    USHORT rpiCount;
    USHORT vpiBase;
    USHORT vpiCount;
    USHORT vfiBase;
    USHORT vfiCount;
    USHORT fcfiCount;
    USHORT rqCount;
    USHORT eqCount;
    USHORT wqCount;
    USHORT cqCount;
};

// ---- bring-up (bringup.cpp): PASSIVE in find-adapter, or the port timer under the adapter
// lock on re-initialisation; every command polled through the bootstrap mailbox ----

// Resets the port and reads its names and revision through Buffer (contiguous, of
// Dhi4AbGetPreInitBufferSize bytes) on the zeroed scratch object Port. FALSE when a step the
// find-adapter routine needs failed (traced).
BOOLEAN Dhi4AbPreInitialize(CrvDeviceExtension* UpperContext, PortObject* Port, PVOID Buffer,
                            ULONG64 BufferPhysical, PUCHAR Bar0, PUCHAR Bar1, PUCHAR Bar2,
                            PULONG Wwpn, PULONG Wwnn, PULONG NvWwpn, PULONG Region22Word,
                            PUCHAR FcoeMode, UCHAR IfType);
ULONG Dhi4AbGetPreInitBufferSize();

// Builds the port in PortMemory (of Dhi4AbGetPortObjectSize bytes): 0, or
// DHI_STATUS_NO_RESOURCES (traced) with *OutPort left null.
NTSTATUS Dhi4AbPortConstructor(PVOID PortMemory, const Dhi4AdapterResources* Resources,
                               PDEVICE_OBJECT DeviceObject, CrvDeviceExtension* UpperContext,
                               const CrvParameterValue* ParamValues,
                               DHI_UPPER_EVENT_CALLBACK* UpperEventCallback, USHORT PciSubsystemId,
                               PortObject** OutPort);
BOOLEAN Dhi4AbMapAdapter(PortObject* Port);
// Brings the adapter from reset to the point where its queues can be created; also used by
// re-initialisation. FALSE (traced, last status or upper event set) on a fatal step, with the
// two bring-up contexts back in their pools.
BOOLEAN Dhi4AbInitializeAdapter(PortObject* Port);
// Resets the port; with Context also initialises the firmware and issues SOFT_RESET on it.
BOOLEAN Dhi4AbResetPort(PortObject* Port, QZMbxContext* Context);
// 0 ready, 0xFF failure (traced).
UCHAR Dhi4AbPortInitialize(PortObject* Port);
// 0, or the bootstrap result.
UCHAR Dhi4AbFirmwareInitialize(PortObject* Port);
void Dhi4AbOutputAdapterType(PortObject* Port);
// Parses a region-23 image of WordCount words (at most the 1,024 bytes of the dump area are
// read).
void Dhi4AbParseConfigRegion23(PortObject* Port, const UCHAR* Region, ULONG WordCount);
void Dhi4AbSetSupportedSpeed(PortObject* Port);
// The highest speed in Gb/s a READ_CONFIG link-capability word announces (0 none).
ULONG Dhi4AbSupportedSpeedFromCapability(ULONG Capability);
void Dhi4AbUpdateFeatureFlags(PortObject* Port);
void Dhi4AbSetPBDMode(PortObject* Port);
void Dhi4AbSetNvmeDisabled(PortObject* Port);
void Dhi4AbSetPassivePlogi(PortObject* Port, UCHAR On);
// Reissues an NVMe discovery command (a status poll) on its ring.
void Dhi4AbIssueNvmeDiscCmd(PortObject* Port, IocbContext* Context);
// Carves uncached memory from the adapter's pools. FALSE when exhausted.
BOOLEAN Dhi4AbAllocUncachedMemory(PortObject* Port, DhiResourceRequest* Request);

// ---- port timer, error checks, port state changes and reset (port_timer.cpp) ----
// Everything here runs under the adapter lock: the bridge's one-second timer, or the bridge's
// off-line, restart and shutdown paths; polled commands spin at the caller's IRQL.

// Port attention word bits.
#define DHI4_ATTENTION_CRITICAL_TEMPERATURE 0x0080
// Off-line flags (entry 16).
#define DHI4_OFFLINE_NOTIFY_AND_DRAIN 0x01
#define DHI4_OFFLINE_NO_RESET 0x40
// On-line actions (entry 17).
#define DHI4_ONLINE_FIRMWARE_RESTART 4
#define DHI4_ONLINE_BRING_UP 16
// The error and dump state byte (PortObject::dhi4ErrorDumpState).
#define DHI4_ERROR_STATE_HANDLING 0x01
#define DHI4_ERROR_STATE_USER_DUMP 0x02
// Host status the error callback (entry 21) receives for a port that cannot continue.
#define DHI4_HOST_STATUS_UNRECOVERABLE 0xFFFFFFFFU

// Entry 20.
void Dhi4AbPortTimer(PortObject* Port);
// Port-status registers (IFType 2 and 6): 1 when the port is in error or surprise-removed.
UCHAR Dhi4AbCheckForPortError(PortObject* Port);
// Unrecoverable-error registers and their recovery (IFType 0): the error-attention flag.
UCHAR Dhi4AbCheckForUError(PortObject* Port);
// Entries 16 to 18.
void Dhi4AbPortOffLine(PortObject* Port, UCHAR Flags);
void Dhi4AbPortOnLine(PortObject* Port, UCHAR Action);
void Dhi4AbPortShutdown(PortObject* Port, UCHAR Hibernate, UCHAR Wait);
// Engages the port again after a restart request: 0, DHI_STATUS_NO_RESOURCES, or
// DHI4_STATUS_QUEUES_NOT_ENGAGED.
#define DHI4_STATUS_QUEUES_NOT_ENGAGED ((NTSTATUS)0xC00000E5L)
NTSTATUS Dhi4AbReInitialize(PortObject* Port);
// Clears a ring's WQ count and counters.
void Dhi4AbResetRingCounters(RingObject* Ring);
// Asks the firmware for a dump (management path).
void Dhi4AbForceDump(PortObject* Port);
// SET_BEACON for the ELS BEACON responder: FALSE when no mailbox context is free; otherwise the
// completion runs with ElsContext as the mailbox context's owner.
BOOLEAN Dhi4AbSetBeacon(IocbContext* ElsContext, PDHI_MBX_COMPLETION Completion, ULONG State);
// Writes the embedded SET_BEACON command into Mqe.
void Dhi4AbFormatSetBeacon(PortObject* Port, Dhi4Mqe* Mqe, ULONG State);

void Dhi4AbEventHandler(PortObject* Port, USHORT EventType);

// ---- receive (receive.cpp) ----
// Builds the special ELS buffers not built yet and chains every free one on the loopback list.
// TRUE when all 128 are built. PASSIVE (construction) or re-initialisation.
BOOLEAN Dhi4AbInitSpecialElsBuffers(PortObject* Port);
// Returns every active receive context idle for more than five ticks to the pending list.
void Dhi4AbCheckActiveReceive(RingObject* Ring);
// Unlinks every active and pending receive context without calling it; its owner takes it.
void Dhi4AbCancelOutstandingReceives(RingObject* Ring);
// Gives back the large-ELS buffer Context holds, if any, and points it at its own buffer. A
// context queued again for receive (slot 5) gives its buffer back this way.
void Dhi4AbReleaseLargeElsBuffer(PortObject* Port, IocbContext* Context);

// ---- interrupt moderation (moderation.cpp), every fifth port-timer tick, adapter lock ----
// Recomputes every vector's EQ delay multiplier from the last period's load and sends the
// changed ones to the adapter.
void Dhi4AbModerateInterrupts(PortObject* Port);
// Sends one EQ's new delay multiplier with an asynchronous MODIFY_EQ_DELAY.
void Dhi4AbModifyEQDelay(PortObject* Port, USHORT EqId, ULONG DelayMultiplier, UCHAR Vector);

// ---- routines of other layers that bring-up and queue engagement call ----
// Boot-device rules applied to the vendor data READ_VENDOR_DATA returned (find-adapter).
void CrvStorGetBootDevice(CrvDeviceExtension* Adapter, const ULONG* Data, ULONG Length);
// Marks the VFI of the port's base discovery object invalid (FC port layer).
void FcPortInvalidateVFI(PortObject* Port);

// ---- accessors (any IRQL; adapter lock for consistency with the port timer) ----
UCHAR Dhi4AbGetIFType(PortObject* Port);
BOOLEAN Dhi4AbIsNvmeConfigured(PortObject* Port);
BOOLEAN Dhi4AbIsNvmeModeOn(PortObject* Port);
BOOLEAN Dhi4AbIsNvmeSupported(PortObject* Port);
BOOLEAN Dhi4AbIsVfaSupported(PortObject* Port);
ULONG Dhi4AbGetBBSCN(PortObject* Port, UCHAR Selector);
BOOLEAN Dhi4AbIsBbcRecoveryEnabled(PortObject* Port);
USHORT Dhi4AbGetDefaultFCFI(PortObject* Port);
BOOLEAN Dhi4AbIsFIPEnabled(PortObject* Port);
// READ_FCF_TABLE commands in flight: the issuer adds 1, the table completions take 1.
void Dhi4AbAddFCFReadRef(PortObject* Port, LONG Delta);
LONG Dhi4AbGetFCFReadRef(PortObject* Port);

// The FCF connection record of the non-volatile FCoE parameters, as the FC port layer reads it.
#define DHI4_FCOE_CONFIG_FABRIC_NAME_VALID 0x08
#define DHI4_FCOE_CONFIG_SWITCH_NAME_VALID 0x10
#define DHI4_FCOE_CONFIG_VLAN_VALID 0x20
struct Dhi4FcoeConfigInfo {
    UCHAR flags;
    UCHAR reserved;
    USHORT vlanId;
    UCHAR fabricName[8];
    UCHAR switchName[8];
};
static_assert(sizeof(Dhi4FcoeConfigInfo) == 20);
static_assert(FIELD_OFFSET(Dhi4FcoeConfigInfo, vlanId) == 2);
static_assert(FIELD_OFFSET(Dhi4FcoeConfigInfo, fabricName) == 4);
static_assert(FIELD_OFFSET(Dhi4FcoeConfigInfo, switchName) == 12);
void Dhi4AbGetFCoEConfigInfo(PortObject* Port, Dhi4FcoeConfigInfo* Info);
// fcport/fcoe.cpp: TRUE when an FCFI is registered and must be unregistered (FIP on, or an
// interface type other than 0); the configuration record copied when *Flag is non-zero (*Flag
// then 1, else 0), 1.
BOOLEAN Dhi4AbIsFCFIMode(PortObject* Port);
ULONG Dhi4AbCopyFCoEConfigInfo(PortObject* Port, Dhi4FcoeConfigInfo* Destination, PULONG Flag);
// fcport/fcoe.cpp: FCF table capture and selection.
void Dhi4AbCaptureFCFTableResponse(PortObject* Port, UCHAR ReadNumber, USHORT FcfIndex,
                                   USHORT VlanId, UCHAR Valid, UCHAR Available, USHORT NextIndex,
                                   UCHAR Priority);
BOOLEAN Dhi4AbSelectFCF(PortObject* Port, PUSHORT FcfInfo, PUSHORT PreviousFcfInfo,
                        BOOLEAN ResetMask);
BOOLEAN Dhi4AbGetNewFIPPriority(PortObject* Port);
USHORT Dhi4AbGetReadConfigLinkSpeed(PortObject* Port);
UCHAR Dhi4AbGetLinkSpeed(PortObject* Port);
// Appends a received RDP request to the port's list (checked links). Adapter lock held.
void Dhi4AbQueueRdpRequest(PortObject* Port, IocbContext* Context);
// The RDP reads into the dump buffer (page 0xA0 at 0, 0xA2 at 256) and READ_LNK_STAT, each on the
// port's RDP context; chained by the completions below (rdp.cpp), which set the RDP status.
BOOLEAN Dhi4AbReadSfpPage(PortObject* Port, USHORT Page);
BOOLEAN Dhi4AbReadLinkStatus(PortObject* Port, PDHI_MBX_COMPLETION Completion);
void Dhi4AbElsRdpPageA0MbxCompletion(MbxContext* Context, MbxRequest* Request);
void Dhi4AbElsRdpPageA2MbxCompletion(MbxContext* Context, MbxRequest* Request);
void Dhi4ARdpReadLnkStatCompletion(MbxContext* Context, MbxRequest* Request);
void Dhi4AbGetLinkQosSpeed(PortObject* Port, PUCHAR Status, PUSHORT Speed);
void Dhi4AbGetLinkInfo(PortObject* Port, PUCHAR Status, PUCHAR Trunk, PUSHORT Speed);
ULONG Dhi4AbGetLastEventTag(PortObject* Port);
BOOLEAN Dhi4AbGetPassivePlogi(PortObject* Port);
PUSHORT Dhi4AbGetFCFIRQIds(PortObject* Port);
PVOID Dhi4AbGetAuthObjectBuffer(PortObject* Port);
USHORT Dhi4AbGetMaxInterruptVectors(PortObject* Port, USHORT Requested);
Dhi4NvFcoeParams* Dhi4AbGetNonVolatileFCoEParams(PortObject* Port);
PUCHAR Dhi4AbGetDppRegBase(PortObject* Port);
// READ_CONFIG and GET_DHI4_PARAMETERS fields of the copies, by the offsets above (0 for an
// offset outside the copy).
ULONG Dhi4AbGetReadConfigU32(PortObject* Port, ULONG MqeOffset);
USHORT Dhi4AbGetReadConfigU16(PortObject* Port, ULONG MqeOffset);
ULONG Dhi4AbGetParametersU32(PortObject* Port, ULONG PayloadOffset);
USHORT Dhi4AbGetParametersU16(PortObject* Port, ULONG PayloadOffset);
void Dhi4AbGetReadConfigCounts(PortObject* Port, Dhi4ReadConfigCounts* Counts);
