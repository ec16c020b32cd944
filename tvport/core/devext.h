// The adapter record: TvDeviceExtension, the device extension Storport allocates per adapter,
// with every flag word's bits as named constants, and the virtual-port table entry. This is the
// fixed part that find-adapter clears; the inline queue descriptors, virtual-port table and
// databases lie behind it in the extension (laid out by the memory work of find-adapter).
#pragma once

#include <fcbytes.h>

#include "tvport/core/trace.h"
#include "tvport/core/uncached.h"
#include "tvport/discovery/devdb.h"

// ---- AdapterFlags ---------------------------------------------------------------------------
#define TV_AF_CHIP_RESET_DONE 0x00000001
#define TV_AF_LAYOUT_24XX 0x00000004      // 24xx-style register layout (every supported part)
#define TV_AF_CONFIG_REQUIRED 0x00000008  // `configrequired`
#define TV_AF_PAUSED 0x00000010           // Storport paused by the driver
#define TV_AF_MAILBOX_OUTSTANDING 0x00000020
#define TV_AF_MAILBOX_CAPTURED 0x00000040
#define TV_AF_POLLING 0x00000080  // no interrupts yet
#define TV_AF_SYSTEM_ERROR 0x00000100
#define TV_AF_DMA64 0x00000400
#define TV_AF_CLEANUP_AFTER_RESET 0x00000800
#define TV_AF_PORT_UPDATE 0x00001000
#define TV_AF_TIMER_ARMED 0x00004000  // retry timer armed, for the adapter's life (also by a dump)
#define TV_AF_RESTART 0x00008000
#define TV_AF_MAPDDB_MODE2 0x00010000  // `mapddb` 2 (with TV_AF_MAPDDB)
#define TV_AF_VSA 0x00080000           // `vsa` 1
#define TV_AF_STOPPED 0x00100000
#define TV_AF_MAPDDB 0x00200000    // `mapddb` 1 or 2
#define TV_AF_DISABLED 0x00400000  // chip reset or start failed
#define TV_AF_DRIVER_VERSION_ACCEPTED 0x00800000
#define TV_AF_RECOVERY_REQUESTED 0x08000000  // a declined dump left recovery to the retry timer
#define TV_AF_INTERRUPTS_HELD 0x00000200     // keeps the chip's interrupts disabled
#define TV_AF_CONNECTION_5_6 0x02000000      // firmware options 2 connection option 5 or 6
#define TV_AF_LUN_MASKING 0x20000000         // LUN masking applies (`LunMask`)
#define TV_AF_PORT_UPDATE_MORE 0x04000000    // cleared with the port-update bit by each pass
#define TV_AF_FULL_FABRIC_UPDATE 0x00040000

// ---- ExtendedFlags: family bits and parameter switches ------------------------------------------
#define TV_EF_FAMILY_26XX 0x00000002  // 2031, 27xx and 28xx parts ("26xx class")
#define TV_EF_FAMILY_25XX 0x00000008  // 25xx parts and later
#define TV_EF_MQ2 0x00000020
#define TV_EF_QF2BSY 0x00000040
#define TV_EF_INITRESET 0x00001000
#define TV_EF_LOGOUT_SINCE_NO_LOGINS 0x00000200  // a logout completed since the firmware ran out
#define TV_EF_NO_MORE_LOGINS 0x00002000          // the firmware has no login resources left
#define TV_EF_BIND_PID 0x00004000
#define TV_EF_INITWAIT 0x00020000
#define TV_EF_LOGIS 0x01000000
#define TV_EF_VSA 0x02000000
#define TV_EF_ULPTO 0x04000000
#define TV_EF_REGNS 0x10000000
#define TV_EF_SNSGET_EXT 0x40000000  // `snsget` 4 or 5

// ---- ExtraFlags ------------------------------------------------------------------------------
#define TV_XF_NVFLASH 0x00000001
#define TV_XF_EVTLOG_WORKAROUND 0x00000002  // TvLogError passes its code as the unique value
#define TV_XF_TEXT_MODE 0x00000004          // trace records carry formatted text
#define TV_XF_WMIFCPTMAP 0x00000008
#define TV_XF_REGISTRY_LOADED 0x00000080
#define TV_XF_MSI_CAPABLE 0x00000200
#define TV_XF_MSI_PER_MESSAGE 0x00000400
#define TV_XF_MSIX 0x00000800
#define TV_XF_MSIX_MQ 0x00001000
#define TV_XF_TGLS 0x00004000
#define TV_XF_FDMI_REQUESTED 0x00008000
#define TV_XF_IOCTL_IN_PROGRESS 0x00020000       // a management request is being served
#define TV_XF_INIT_COMPLETE 0x00002000           // initialisation has completed
#define TV_XF_MQ_RESPONSE_INTERRUPTS 0x00100000  // per-queue response interrupts enabled
#define TV_XF_RSTTOSC 0x00400000
#define TV_XF_FABRIC_REREGISTER 0x02000000
#define TV_XF_SYSERR_DURING_INIT 0x20000000  // system error while initialising: stop after the dump
#define TV_XF_SYSERR_REPEATED 0x40000000     // third system error: stop after the dump
#define TV_XF_SPI_FROM_REGISTRY 0x80000000u  // the SPI flash data address came from the registry

// ---- ExtraFlags2 ------------------------------------------------------------------------------
#define TV_XF2_FLASH_READ_FAIL_REPORTED 0x00000001
#define TV_XF2_FWDUMPMQ 0x00000010
#define TV_XF2_PPTSHOOT 0x00000040
#define TV_XF2_STOPPING 0x00000800
#define TV_XF2_BIT12 0x00001000  // cleared with polling mode at find time
#define TV_XF2_NO_DEVICE_DB_POOL 0x00002000
#define TV_XF2_RESETS_DISABLED 0x04000000

// ---- ExtraFlags3 ------------------------------------------------------------------------------
#define TV_XF3_NM 0x00001000
#define TV_XF3_FABRIC_PORT_NAME 0x00002000  // a fabric-assigned port name is enabled
#define TV_XF3_KEEN_SAN 0x00004000
#define TV_XF3_NEWBUSYRETRY 0x00008000
#define TV_XF3_NO_MCTP_BUFFER 0x20000000

// ---- ExtraFlags4 (16 bits) ---------------------------------------------------------------------
#define TV_XF4_TCA_FORMAT0 0x0004
#define TV_XF4_W12_NO_TIMEOUT_LOG 0x0020
#define TV_XF4_CLASS_27XX 0x0100  // 27xx and 28xx parts
#define TV_XF4_BIO_ONLY 0x0200
#define TV_XF4_MANY_PROCESSORS 0x0400
#define TV_XF4_PARAMETER_STRING 0x0800
#define TV_XF4_MSILOCK 0x1000
#define TV_XF4_TEMPERATURE 0x0008  // shutdown-temperature checking

// ---- ExtraFlags5 ------------------------------------------------------------------------------
#define TV_XF5_T10_DIF 0x00000004
#define TV_XF5_IOCB_PRIORITY 0x00000008
#define TV_XF5_PCI_CTO 0x00001000           // PCI completion time-out fix
#define TV_XF5_FLOGI_CAPTURE 0x00004000     // the FLOGI accept is handed to the driver
#define TV_XF5_FLOGI_COLLECTING 0x00008000  // its continuation entries are being counted
#define TV_XF5_LUN_QOS_DB 0x00010000
#define TV_XF5_FLASH_QOS_VALID 0x00040000
#define TV_XF5_FLASH_QOS_VALID2 0x00080000
#define TV_XF5_FLASH_WINDOW 0x00100000     // flash through the second memory window (28xx parts)
#define TV_XF5_MPI_DUMP 0x00200000         // 28xx parts: MPI dump procedure supported
#define TV_XF5_NS_LOGIN_NEEDED 0x00000200  // the name server logged the port out
#define TV_XF5_NS_LOGIN_BUSY 0x00000400    // the login to the name server is under way

// ---- AdditionalFlags (8 bits) ----------------------------------------------------------------
#define TV_ADF_FW_FROM_FLASH 0x01
#define TV_ADF_DRIVER_LED 0x02
#define TV_ADF_FLASH_ACCESS 0x04  // flash access holds the adapter
#define TV_ADF_RBFWDMP 0x08
#define TV_ADF_FULL_DUMP 0x10
#define TV_ADF_FLASH_IMAGE_BAD 0x40  // the firmware image in flash is unusable
#define TV_ADF_NVRAM_INVALID 0x80

// ---- FwDumpFlag, FwDumpFlag2 (16 bits each) ----------------------------------------------------
#define TV_FWD_IN_PROGRESS 0x0001  // capture running: no trace records
#define TV_FWD_TO_TRACE 0x0004
#define TV_FWD_FLASH_SIMULATION 0x0020  // `fwdump` 2
#define TV_FWD_BUFFER 0x0040            // FwBuf exists
#define TV_FWD_BUFFER_FULL 0x0080
#define TV_FWD_DONE 0x0800
#define TV_FWD_DISABLED 0x2000  // `fcdmp` 0
#define TV_FWD_BINARY_BUFFER 0x4000
#define TV_FWD_BIT3 0x0008            // capture state, cleared with bit 0 when the adapter is gone
#define TV_FWD2_BUFFER_UNREAD 0x0001  // FwDumpFlag2: FwBuf holds a dump not handed out
#define TV_FWD2_BINARY_UNREAD 0x0002  // FwDumpFlag2: the binary buffer holds one

// ---- VPFlags ---------------------------------------------------------------------------------
#define TV_VPF_ID_REPORTED 0x00000001  // a port-ID report was received
#define TV_VPF_FORMAT0_REPORTED 0x00000002
#define TV_VPF_NO_VPS 0x00000008
#define TV_VPF_NPIV_FABRIC 0x00000010
#define TV_VPF_PARTITIONED 0x00000020
#define TV_VPF_VSAN_CAPABLE 0x00000800
#define TV_VPF_MAXV 0x00001000
#define TV_VPF_VFCONLY 0x00004000
#define TV_VPF_MAXTARGET 0x00008000
#define TV_VPF_EVFP_START 0x20000000  // the FC-SP/VSAN event asked for the EVFP exchange
#define TV_VPF_VSAN 0x40000000
#define TV_VPF_GET_ID 0x80000000  // the EVFP parameters are to be read (GET_ID)

#define TV_QOS_LEVELS 32

// ---- Qom -------------------------------------------------------------------------------------
#define TV_QOM_MULTI_QUEUE 0x00000002
#define TV_QOM_SHARED_REQUEST_QUEUE 0x00000004  // `orq`
#define TV_QOM_TEST_NUMA 0x00000800
#define TV_QOM_POOL_REQUEST_RINGS 0x00010000     // request rings in the request-ring pool
#define TV_QOM_POOL_COMPLETION_RINGS 0x00020000  // response rings in the completion-ring pool
#define TV_QOM_POOL_DESCRIPTORS 0x00040000       // descriptors in the descriptor pool
#define TV_QOM_FULL_QOS_GROUPS 0x00080000
#define TV_QOM_LOG_INVALID_MID 0x00100000    // log message numbers at or above NumCqs
#define TV_QOM_DESCRIPTOR_TABLE 0x00800000   // queue-descriptor pointer table allocated
#define TV_QOM_MESSAGE_TARGETS 0x04000000    // Storport's message targets are known
#define TV_QOM_NODE_ALLOC_FAILED 0x20000000  // a ring could not be had on its node
#define TV_QOM_QOS_GROUPS 0x00200000
#define TV_QOM_SEPARATE_LAYOUT 0x02000000  // NUMA set-up by TvPreQ: NUMA tables allocated
#define TV_QOM_POOL_CONTIGUOUS 0x08000000
#define TV_QOM_NUMA_PERF 0x40000000           // descriptors through the pointer table
#define TV_QOM_FIXED_QOS_TABLE 0x00008000     // `qos` 2
#define TV_QOM_QUEUES_CUT_TO_MSIX 0x10000000  // nq cut to the MSI-X table size

// ---- Qomko: why multi-queue or QoS was refused
// -----------------------------------------------------
#define TV_QOMKO_24XX 0x00000001
#define TV_QOMKO_NO_MSIX_TABLE 0x00000002
#define TV_QOMKO_NO_DOORBELL 0x00000004
#define TV_QOMKO_DOORBELL_TOO_SMALL 0x00000008
#define TV_QOMKO_FW_NO_MULTI_QUEUE 0x00000010
#define TV_QOMKO_MSIX_NOT_ENABLED 0x00000020
#define TV_QOMKO_MSIX_NOT_USED 0x00000040
#define TV_QOMKO_CRASH_DUMP 0x00000100
#define TV_QOMKO_NQ_ONE 0x00000200
#define TV_QOMKO_QOS_OFF 0x00000400
#define TV_QOMKO_CQ_ABOVE_MAX 0x00000800
#define TV_QOMKO_CQ_ABOVE_MAX2 0x00001000
#define TV_QOMKO_RQ_ABOVE_MAX2 0x00002000
#define TV_QOMKO_RQ_ABOVE_MAX 0x00004000
#define TV_QOMKO_CQ_BEYOND_DOORBELL 0x00008000
#define TV_QOMKO_RQ_BEYOND_DOORBELL 0x00010000
#define TV_QOMKO_NO_RQ_POOL 0x00020000
#define TV_QOMKO_NO_CQ_POOL 0x00040000
#define TV_QOMKO_NO_QD_POOL 0x00080000
#define TV_QOMKO_NUMA_TABLES 0x00100000    // the NUMA tables could not be allocated
#define TV_QOMKO_POINTER_TABLE 0x00200000  // the descriptor pool or pointer table could not be
#define TV_QOMKO_NODE_REQUEST_RING 0x04000000
#define TV_QOMKO_NODE_RESPONSE_RING 0x08000000

// ---- dump-template word ------------------------------------------------------------------------
#define TV_DTW_SIZED 0x0004  // template sizing done (once)
#define TV_DTW_FW_TEMPLATE 0x0008
#define TV_DTW_FW_DUMP_BUFFER 0x0010
#define TV_DTW_MPI_TEMPLATE 0x0040
#define TV_DTW_MPI_DUMP_BUFFER 0x0080

// ---- DPC word, notify byte, FC-SP word
// ------------------------------------------------------------
#define TV_DPC_READY 0x0001
#define TV_DPC_RESPONSES_IN_DPC 0x0002  // `dpc` (set by default)
#define TV_NOTIFY_VCNOTIFY 0x01
#define TV_FCSP_AUTHENTICATED 0x0001      // the port is authenticated
#define TV_FCSP_NEGOTIATE_SENT 0x0004     // the port sent its AUTH_Negotiate in this transaction
#define TV_FCSP_SWITCH_STARTED 0x0008     // the switch started this transaction
#define TV_FCSP_ENABLED 0x0010            // FC-SP word bit 4
#define TV_FCSP_POLLED 0x0020             // polled transaction: the start waits for the FC-SP event
#define TV_FCSP_EVENT_HANDLED 0x0040      // the FC-SP event was handled
#define TV_FCSP_IGNORE_MISCOMPARE 0x0080  // `fcsp` 2

// ---- virtual-port table entry (192 bytes; one per port, index 0 the physical port) --------------
#define VP_STATE_UNUSED 0
#define VP_STATE_INACTIVE 1
#define VP_STATE_ACTIVE 2
#define VP_STATE_DELETED 3
#define VP_STATE_ENABLE_PENDING 6
#define VP_STATE_ENABLING 7
#define TV_VP_INDEX_NONE 0xFFFF  // NewVpIndex: no virtual port waits for its first update

#define TV_VPS_NS_REGISTRATION 0x0001
#define TV_VPS_RSCN_OWN_ID 0x0002
#define TV_VPS_PORT_UPDATE 0x0004
#define TV_VPS_FDMI_DUE 0x0008
#define TV_VPS_DEFER_CREATE 0x0010  // "DeferVPCreate"
#define TV_VPS_MSFC_CREATE 0x0020
#define TV_VPS_MSFC_REPORT 0x0040
#define TV_VPS_OLD_NPIV 0x0080
#define TV_VPS_NEW_NPIV 0x0100
#define TV_VPS_REMOVED 0x0200

#define TV_VSAN_VFID_VALID 0x0001
#define TV_VSAN_PRIORITY_VALID 0x0002
#define TV_VSAN_HOPCOUNT_VALID 0x0004

// Fc4Stats of a port: the FC-4 statistics of its SCSI requests.
#define TV_FC4_INPUT_REQUESTS 0
#define TV_FC4_OUTPUT_REQUESTS 1
#define TV_FC4_CONTROL_REQUESTS 2
#define TV_FC4_INPUT_BYTES 3
#define TV_FC4_OUTPUT_BYTES 4

struct TvVpTableEntry {
    UCHAR PortName[8];
    UCHAR NodeName[8];
    PVOID PendingCreate;
    USHORT State;
    USHORT Id;
    ULONG TCount;
    USHORT VsanFlags;
    USHORT VfId;
    UCHAR Priority;
    UCHAR HopCount;
    UCHAR Tag[16];
    CHAR VirtualName[64];
    UCHAR PortId[3];
    USHORT VpSlotFlags;
    UCHAR QosIndex;
    UCHAR QosSlot;
    USHORT Beg;
    USHORT End;
    USHORT NextDeviceSlot;
    USHORT MsLoopId;
    ULONG64 Fc4Stats[5];
    UCHAR Reserved[16];
};
static_assert(FIELD_OFFSET(TvVpTableEntry, State) == 24);
static_assert(FIELD_OFFSET(TvVpTableEntry, Tag) == 38);
static_assert(FIELD_OFFSET(TvVpTableEntry, PortId) == 118);
static_assert(FIELD_OFFSET(TvVpTableEntry, VpSlotFlags) == 122);
static_assert(FIELD_OFFSET(TvVpTableEntry, Fc4Stats) == 136);
static_assert(sizeof(TvVpTableEntry) == 192, "virtual-port table entries are 192 bytes");

// ---- flash descriptor table and flash layout cache sizes
// -----------------------------------------
#define TV_FLT_CACHE_BYTES 4096
#define TV_FDT_BYTES 128
#define TV_NVRAM_BYTES 512
#define TV_VPD_BYTES 512
#define TV_NAME_TEXT_BYTES 256
#define TV_SYMBOLIC_NAME_BYTES 256  // symbolic node and port names (FC: at most 255)
#define TV_VPD_TEXT_BYTES 68        // a serial number or EC text: 67 characters and a zero
#define TV_QOS_AREA_BYTES 2064
#define TV_NPIV_AREA_BYTES 0x4000
#define TV_ASYNC_EVENT_SLOTS 32

// NVRAM image offsets the driver reads or sets.
#define TV_NVR_SIGNATURE 0x000
#define TV_NVR_VERSION 0x008
#define TV_NVR_FRAME_SIZE 0x00C
#define TV_NVR_EXECUTION_THROTTLE 0x00E
#define TV_NVR_PORT_NAME 0x014
#define TV_NVR_NODE_NAME 0x01C
#define TV_NVR_RETRY_COUNT 0x024
#define TV_NVR_LOGIN_TIMEOUT 0x02A
#define TV_NVR_FW_OPTIONS1 0x02C
#define TV_NVR_FW_OPTIONS2 0x030
#define TV_NVR_FW_OPTIONS3 0x034
#define TV_NVR_UID 0x040
#define TV_NVR_HOST_PARAMS 0x100
#define TV_NVR_HOST_PARAMS2 0x102
#define TV_NVR_ALT_PORT_NAME 0x104
#define TV_NVR_ALT_NODE_NAME 0x10C
#define TV_NVR_PORT_DOWN_RETRY 0x154
#define TV_NVR_LINK_DOWN_TIMEOUT 0x156
#define TV_NVR_PCIE_DEVCTL 0x160
#define TV_NVR_PCIE_LINKCTL 0x162
#define TV_NVR_UID_STATE 0x16C
#define TV_NVR_MODEL 0x1E0
#define TV_NVR_CHECKSUM 0x1FC

#define TV_NVR_HOST_ALT_NAMES 0x8000        // host parameters bit 15
#define TV_NVR_HOST2_FORCE_FLASH_FW 0x4000  // host parameters 2 bit 14

// NUMA tables of the queue placement, one pool block: a node table (16 bytes per node), the
// message table (Storport's GROUP_AFFINITY per MSI-X message), a processor table (4 bytes per
// processor) and the message-target table (8 bytes per message).
struct TvNumaNodeEntry {
    ULONG64 Mask;
    USHORT Group;
    USHORT Reserved[3];
};
static_assert(sizeof(TvNumaNodeEntry) == 16);
static_assert(FIELD_OFFSET(TvNumaNodeEntry, Group) == 8);
struct TvNumaProcessorEntry {
    USHORT Node;
    USHORT Group;
};
static_assert(sizeof(TvNumaProcessorEntry) == 4);
struct TvMessageTarget {
    ULONG Node;  // NUMA node of the message's processor
    USHORT NodeGroup;
    USHORT Processor;
};
static_assert(sizeof(TvMessageTarget) == 8);
static_assert(FIELD_OFFSET(TvMessageTarget, NodeGroup) == 4);

// One entry of the mailbox engine's four-entry history ring (16 bytes): when a command was
// issued (system time, 100-ns units), its code, its final status and the wait budget chosen
// (10-µs units). Printed on a hard failure and captured by a firmware dump.
#define TV_MAILBOX_HISTORY_ENTRIES 4
struct TvMailboxHistoryEntry {
    ULONG TimeLow;
    ULONG TimeHigh;
    USHORT Command;
    USHORT Status;
    ULONG WaitCount;
};
static_assert(sizeof(TvMailboxHistoryEntry) == 16, "mailbox history entries are 16 bytes");
static_assert(FIELD_OFFSET(TvMailboxHistoryEntry, Command) == 8);
static_assert(FIELD_OFFSET(TvMailboxHistoryEntry, WaitCount) == 12);

// One event's statistics: how often it came and the system time of the last one.
struct TvEventStatistic {
    ULONG64 Count;
    ULONG TimeLow;
    ULONG TimeHigh;
};
#define TV_EVS_LIP_RESET 0
#define TV_EVS_LIP 1
#define TV_EVS_LINK_UP 2
#define TV_EVS_LINK_MODE_UP 3
#define TV_EVS_LINK_DOWN 4
#define TV_EVS_RSCN 5
#define TV_EVS_PORT_UPDATE 6
#define TV_EVS_COUNT 7

// One record of the failed-completion history (nothing reads it back but a debugger).
struct TvFailedCompletion {
    UCHAR Cdb[16];
    PVOID Srb;
    USHORT CompletionStatus;
    USHORT ScsiStatusWord;
    USHORT Zero;
    USHORT LoopId;
    UCHAR Lun;
    UCHAR TargetId;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
};
static_assert(FIELD_OFFSET(TvFailedCompletion, Srb) == 16);
static_assert(FIELD_OFFSET(TvFailedCompletion, Lun) == 32);
#define TV_HISTORY_RECORDS 12
#define TV_RSCN_QUEUE_WORDS 128

// WorkFlags: what the interrupt side leaves to the adapter DPC.
#define TV_WORK_STOP_AUTO_DMA 0x00000001   // post the stop-auto-DMA mailbox entry on queue 0
#define TV_WORK_FCSP_NEGOTIATE 0x00000002  // send the port's AUTH_Negotiate on queue 0
#define TV_RDP_EXCHANGE_SLOTS 129
#define TV_RLIR_BUFFERS 8
#define TV_RLIR_BUFFER_BYTES 256  // the frame (at most 252 bytes), then the seconds counter

// Topology codes (CurrRcpConfig) and the name-server command's result word.
#define TV_TOPOLOGY_LOOP 0
#define TV_TOPOLOGY_NONE 0xFFFF
#define TV_SNS_RESULT_OK 0
#define TV_SNS_RESULT_FAILED 1
#define TV_SNS_RESULT_SYSTEM_ERROR 2  // set by system-error recovery
#define TV_SNS_RESULT_NO_RESOURCES 3  // firmware out of resources: retryable
#define TV_SNS_RESULT_NO_DEVICES 5
#define TV_SNS_RESULT_LOGIN_FAILED 0x4005
#define TV_SNS_RESULT_PENDING 0xFFFF

// Called with the adapter when the name-server command in flight has finished.
struct TvDeviceExtension;
typedef VOID TvSnsCallback(TvDeviceExtension* Adapter);

// AdapterState: the link and discovery state the event handler, the DPC and recovery move.
#define TV_AS_LINK_DOWN 0
#define TV_AS_LINK_UP 1
#define TV_AS_LOOP_INIT 2    // loop initialising (LIP)
#define TV_AS_PORT_UPDATE 3  // port updating (port update or RSCN)
#define TV_AS_READY 4        // link up and the device-database update done

// CachingFamily bits: the caching family's KWFLAG word (bit 0 marks the family).
#define TV_CF_CACHING 0x00000001  // the adapter belongs to the caching family
#define KWFLAG_FAMILY TV_CF_CACHING
#define KWFLAG_PROC_SYSTEM_RESET 0x00000002  // warm reset in progress
#define KWFLAG_POST_INIT 0x00000004          // the DPC starts the port-information request
#define KWFLAG_IN_RESPONSES 0x00000008       // a response-ring pass is running
#define KWFLAG_POLL_FW_STARTED 0x00000010    // the timer polls AsyncEvent0 for "started"
#define KWFLAG_REINIT 0x00000020             // re-initialisation: no start wait, no timer
#define KWFLAG_REBOOT_REQUIRED 0x00000040    // the timer runs system-error recovery
#define KWFLAG_NO_HANG_RESET 0x00000080      // no heartbeat supervision
#define KWFLAG_HEARTBEAT 0x00000100          // heartbeat supervision active
#define KWFLAG_OFFLINE_SWEEP 0x00000200      // devices not re-confirmed go offline
#define KWFLAG_SYSTEM_ERROR 0x00000400       // a System/Transfer Error was reported
#define KWFLAG_CRITICAL_TEMP 0x00000800      // critical temperature: the adapter is idle
#define KWFLAG_HOST_INFO_SAVED 0x00001000    // host and OS names were handed in
#define KWFLAG_HOST_INFO_READY 0x00002000    // the timer may register the host information
#define KWFLAG_EXTENDED_IO 0x00004000        // long CDBs and more than 128 segments accepted
#define KWFLAG_TARGETS_SETTLED 0x00008000    // target list settled

// The caching family's own fields of the adapter record (the core's shared fields it also
// uses stay where the core keeps them). Written by the family's start-up, interrupt routine,
// DPC and timer only.
#define TV_KW_AREAS 5
#define TV_KW_REPLY_BYTES 64
struct TvKWFields {
    PUCHAR Bar0;  // control registers
    PUCHAR Bar1;  // shared window: mailbox, event registers, indexes, rings
    ULONG Bar1Length;
    // Request ring.
    PUCHAR RequestRing;
    PUCHAR RequestNext;  // the entry the in-index designates
    USHORT RequestIn;
    USHORT RequestOutCached;  // BAR1 0xA4 as last read
    USHORT RequestDepth;
    // Response ring.
    USHORT ResponseIn;  // copy of BAR1 0xA8
    PUCHAR ResponseRing;
    PUCHAR ResponseNext;
    USHORT ResponseOut;
    USHORT ResponseDepth;
    ULONG CardAddress[4];  // AsyncEvent1-4, kept for the trace
    USHORT RingDoorbell;
    USHORT MailboxDoorbell;
    // Heartbeat, sweep, recovery.
    ULONG LastHeartbeat;
    ULONG HeartbeatCountdown;
    ULONG HeartbeatUnchanged;
    ULONG OfflineSweepTicks;
    ULONG RecoveryTicks;
    ULONG RecoveryWaitTicks;
    ULONG RecoveryWaitLimit;
    ULONG RecoveryLastCode;
    ULONG CriticalCleanupPending;  // the timer's next tick cleans up after a critical temperature
    // Completions the response processing saves for the DPC.
    ULONG PortUpdCompPending;
    UCHAR PortUpdReply[TV_KW_REPLY_BYTES];
    ULONG IoctlCompPending;
    UCHAR IoctlReply[TV_KW_REPLY_BYTES];
    ULONG CompletedInPass;
    USHORT IoctlAge;
    USHORT NotReadySeconds;
    USHORT PortUpdateState;  // a port update is in progress (non-zero)
    USHORT P2PRuntime;
    USHORT ExecutionThrottle;  // the NVRAM execution-throttle value the family reports
    UCHAR RetryLimit;
    UCHAR InterfaceType;
    UCHAR ReadyByte;
    UCHAR FwInitialized;
    USHORT InitCount16;  // the two per-initialisation counters
    ULONG InitCount32;
    ULONG WorkPending;
    ULONG MailboxOut[8];  // MB0-MB7 captured by the interrupt routine
    ULONG64 Ticks;        // timer ticks
    // RNID management information the WMI RNID methods report.
    UCHAR RnidUnitType;
    UCHAR RnidAttachedNodes;
    UCHAR RnidTopologyFlags;
    UCHAR Reserved;
    // Command path: the family's one queue descriptor, laid out behind the device table (its
    // active command table, last handle, outstanding count, pending and retry lists).
    TvQueueDescriptor* Queue;
    UCHAR SelectionTimeouts[128];  // per device entry: retry passes that gave up on it absent
    // Uncached extension: aligned base and the five areas.
    PUCHAR UncachedAligned;
    PUCHAR Area[TV_KW_AREAS];
    ULONG64 AreaPhysical[TV_KW_AREAS];
};

// CommandScheme: the command-entry scheme of `bs`.
#define TV_BS_ENTRIES 10        // command entries with continuation entries in the extension
#define TV_BS_COMMAND_IU 11     // command IU and segment list in host memory
#define TV_BS_AUTO 12           // TV_BS_COMMAND_IU above 32 list elements, else TV_BS_ENTRIES
#define TV_BS_ENTRIES_LARGE 20  // TV_BS_ENTRIES in the larger extension

// BusChangeMode: when a discovery pass reports a bus change to Storport.
#define TV_BUS_CHANGE_NEVER 0
#define TV_BUS_CHANGE_ADDED_ONLY 1  // only when devices were added and none went not ready
#define TV_BUS_CHANGE_EVERY_PASS 2

// The adapter record's fixed part. Field groups in the order of the record's description;
// later work adds its fields to the group it belongs to.
struct TvDeviceExtension {
    // 1. Flag words.
    ULONG AdapterFlags;
    ULONG ExtendedFlags;
    ULONG ExtraFlags;
    ULONG ExtraFlags2;
    ULONG ExtraFlags3;
    USHORT ExtraFlags4;
    USHORT FwDumpFlag;
    ULONG ExtraFlags5;
    UCHAR AdditionalFlags;
    UCHAR NotifyByte;
    USHORT FwDumpFlag2;
    ULONG VPFlags;
    ULONG Qom;
    ULONG Qomko;
    USHORT DpcWord;
    USHORT FcspWord;

    // 2. State words.
    ULONG AdapterState;  // TV_AS_*
    ULONG NameServerRetryState;
    ULONG CachingFamily;      // TV_CF_*
    UCHAR BootTargetWWPN[8];  // crash-dump instance: the boot target's port name
    UCHAR CommandScheme;      // `bs`: TV_BS_*
    UCHAR Found;              // set when find-adapter reported the adapter
    UCHAR DumpParameter;      // `dump` was 1 for this find
    UCHAR FwLoad;             // firmware source (`fwload`): below 2 flash, 2 driver image
    USHORT NsElapsedTicks;    // name-server elapsed-tick counter
    USHORT PauseSeconds;      // restart pause counted down by the retry timer

    // 3. PCI identity.
    ULONG BusNumber;
    ULONG SlotNumber;
    USHORT FunctionNumber;
    USHORT InterruptLevel16;
    ULONG InterruptLevel;
    USHORT DeviceId;
    USHORT SubVendorId;
    USHORT SubSystemId;
    USHORT Revision;
    ULONG RegisterRangeStart;
    ULONG RegisterRangeLength;
    UCHAR SavedDevCtlLow;  // PCIe device control low byte before find-adapter's change
    UCHAR MsiControl;
    UCHAR MsiControlNext;
    UCHAR MsixCapability;
    USHORT MsixControl;
    USHORT LinkCapability;
    USHORT LinkStatus;
    USHORT MsixTableSize;

    // 4. Register windows.
    PUCHAR Regs24;          // 24xx-style window
    PUCHAR RegsOld;         // older layout: the same mapped range
    PUCHAR FlashWindow;     // second memory window (flash on the 28xx parts)
    PUCHAR DoorbellWindow;  // per-queue doorbell pages, or NULL
    ULONG DoorbellLength;
    ULONG SecondWindowIndex;  // access range of the second memory window (0xFFFFFFFF none)
    PVOID ExtFunctionTable;

    // 5. Flash and NVRAM.
    ULONG SPIFlashDataAddr;
    ULONG RiscCodeFlashOffset;
    ULONG VpdFlashOffset;
    ULONG NvramFlashOffset;
    ULONG BootRegionStart;  // boot/option-ROM region (also the dump-area begin)
    ULONG FlashQosAddress;
    ULONG FwAttributes;  // dword 7 of the firmware image in use
    ULONG FltAddress;    // byte address of the flash layout table
    UCHAR FltCached;
    UCHAR UseBuiltInTable;
    UCHAR FltErrorLogged;
    UCHAR FdtRead;
    UCHAR FdtValid;
    UCHAR FpcmPortNumber;
    UCHAR FpcmNvramRegion;
    UCHAR FpcmVpdRegion;
    ULONG FdtDwordAddress;
    ULONG FlashSectorBytes;  // sector size the firmware reported (0: not asked yet)
    union {
        UCHAR FltCache[TV_FLT_CACHE_BYTES];
        ULONG FltCacheDwords[TV_FLT_CACHE_BYTES / 4];
    };
    union {
        UCHAR Fdt[TV_FDT_BYTES];
        ULONG FdtDwords[TV_FDT_BYTES / 4];
    };
    PUCHAR FlashBuffer;  // 256-byte flash transfer buffer (uncached), 25xx and later
    ULONG64 FlashBufferPhysical;
    union {
        UCHAR Nvram[TV_NVRAM_BYTES];  // the adapter's NVRAM image
        ULONG NvramDwords[TV_NVRAM_BYTES / 4];
    };
    UCHAR NodeName[8];
    UCHAR PortName[8];
    UCHAR NodeNameOverride[8];  // alternate names when the NVRAM enables them
    UCHAR PortNameOverride[8];
    UCHAR RegistryPortName[8];     // port name used for registry values
    UCHAR ReplacementPortName[8];  // registry replacement port name (0: none)
    UCHAR OriginalPortName[8];     // port name before a fabric-assigned one
    UCHAR LinkDownTimeout;
    UCHAR NvramErrorPending;
    UCHAR FlashErrorPending;
    UCHAR ActiveImage;  // 0 none, 1 primary, 2 secondary
    CHAR ModelText[16];
    UCHAR SerialNumberLength;
    CHAR SerialNumber[TV_VPD_TEXT_BYTES];
    UCHAR EcLength;
    CHAR EcText[TV_VPD_TEXT_BYTES];
    ULONG BIValid;       // 0x01 fw, 0x02 EFI, 0x04 FCode, 0x08 BIOS, 0x10 SN, 0x20 MPI, 0x40 PEP
    UCHAR FwVersion[4];  // major, minor, subminor, attributes
    UCHAR EfiVersion[2];
    UCHAR FCodeVersion[2];
    UCHAR BiosVersion[2];
    UCHAR MpiVersion[4];
    UCHAR PepVersion[4];
    CHAR BiosVersionText[16];
    ULONG RiscFlashOffset;  // active firmware image (Tollis, Dravo)
    UCHAR BootImageWalkFailed;
    UCHAR FlashQosValid;
    USHORT Reserved5;
    UCHAR AsyncEvents[TV_ASYNC_EVENT_SLOTS][16];  // event queue shared with the event drain
    USHORT AsyncEventWrite;                       // slot indexes; both wrap
    USHORT AsyncEventRead;
    PUCHAR QosArea;   // 2,064-byte QoS area (uncached extension)
    PUCHAR NpivArea;  // 16-KB NPIV area (uncached extension)
    ULONG NpivAreaBytes;

    // 6. Text from the registry.
    CHAR OsName[TV_NAME_TEXT_BYTES];
    CHAR HostName[TV_NAME_TEXT_BYTES];

    // 7. Queue configuration and descriptors.
    USHORT NumRqs;  // request queues
    USHORT NumCqs;  // completion (response) queues
    USHORT NumQueueDescriptors;
    USHORT RequestRingDepth;
    USHORT FirstMsg;  // MSI-X message range for the queues (0: none)
    USHORT LastMsg;
    TvQueueDescriptor* QueueDescriptors;       // descriptor array
    TvQueueDescriptor** QueueDescriptorTable;  // pointer table with QOM_NUMA_PERF
    STOR_DPC AdapterDpc;
    LONG DpcRequested;
    USHORT QosGroupCount;            // groups of the QoS level table
    USHORT PtrUpdIndex;              // pointer-update ring (24xx parts): next entry to fill
    UCHAR QosLevels[TV_QOS_LEVELS];  // QoS priority table; entry 0 the default priority
    PULONG PtrUpdRing;               // 512 entries at the start of the uncached extension
    PULONG PtrUpdEntry;
    ULONG64 PtrUpdRingPhysical;
    ULONG PtrUpdConsumer;  // chip's consumer index as last read (+0x30)
    ULONG QueueRingAreaBytes;
    PUCHAR QueueRingArea;        // queue ring area of the uncached extension
    PVOID QueueMessageTargets;   // separately allocated layout: the NUMA table block
    PVOID QueueDescriptorBlock;  // separately allocated layout: the descriptors
    ULONG ProcessorCount;        // np: processors for queue placement
    ULONG RequestedQueues;       // nq: completion queues wanted
    ULONG SharedRequestQueue;    // orq: 1 or 0
    USHORT MaxCqs;               // 256
    USHORT MaxRqs;               // 256
    USHORT MqVp0Queue;           // `mqv0`: queue of virtual port 0
    USHORT ProcessorGroup;       // processor group used and its processor count (TvEnumGroup)
    USHORT GroupProcessorCount;
    USHORT ProcessorGroupCount;
    ULONG MqRequestBytes;     // queue memory handed to TvInitMq: request rings,
    ULONG MqCompletionBytes;  // completion rings and descriptors (pool sizes when pooled)
    ULONG MqDescriptorBytes;
    ULONG MqInlineDescriptorBytes;  // descriptor bytes of the record's inline area
    USHORT HighestNode;             // NUMA enumeration (TvEnum)
    USHORT NodeCount;               // highest node + 1
    USHORT AdapterNode;             // the node Storport reports for the adapter
    USHORT Reserved7;
    TvNumaNodeEntry* NumaNodes;  // parts of the NUMA table block
    GROUP_AFFINITY* MessageAffinity;
    TvNumaProcessorEntry* NumaProcessors;
    TvMessageTarget* MessageTargetTable;
    PUCHAR* RequestRingTable;  // ring parts of the descriptor pointer table (by queue)
    PUCHAR* ResponseRingTable;

    // 8. Memory, trace rings, dump buffers, databases, virtual ports.
    PVOID UncachedExtension;
    PUCHAR DriverVersionText;  // shared uncached buffer: the driver-version text for the firmware
    ULONG64 DriverVersionTextPhysical;
    TvTraceBuffer InlineTrace;
    ULONG InlineTraceData[TV_TRACE_INLINE_DWORDS];
    TvTraceBuffer* TraceRing;  // allocated ring header, or NULL
    PULONG TraceRingData;
    ULONG TraceRingDwords;
    volatile USHORT TraceBusy;  // 1 while an append is under way
    USHORT Reserved8;
    ULONG TraceRingBytes;  // hand-out: ring size, chunk size and count, last chunk
    ULONG TraceChunkBytes;
    ULONG TraceChunks;
    ULONG TraceLastChunkBytes;
    ULONG TraceChunkNumber;     // next chunk the management methods hand out
    ULONG TraceStreamPosition;  // ring dword the management stream has read up to
    PVOID PoolRequestRings;  // multi-queue pools
    PVOID PoolCompletionRings;
    PVOID PoolQueueDescriptors;
    ULONG PoolRequestRingBytes;  // the ring pools' sizes as allocated (contiguous memory)
    ULONG PoolCompletionRingBytes;
    PVOID FwBuf;           // firmware-dump record buffer
    PVOID FwBinBuf;        // firmware-dump binary buffer
    PVOID DumpBuffers[4];  // acquired by the adapter start on demand
    PVOID ExchangeBuffer;
    PVOID ElsRequestBuffer;
    PVOID ElsResponseBuffer;
    PVOID DeviceDatabasePool;
    PVOID QosTargetDbFromFlash;
    PVOID QosTargetDb;
    TvVpTableEntry* VpTable;
    USHORT MaxVp;
    UCHAR VpCount;
    UCHAR Reserved9;
    USHORT CurrentVpIndex;
    USHORT NumDb;              // device-database entries
    PUCHAR UncachedBase;       // what Storport returned; UncachedExtension is the aligned start
    ULONG UncachedBytes;       // requested, alignment slack included
    ULONG UncachedExtraBytes;  // buffers of later work (absent in a crash-dump instance)
    PUCHAR UncachedRegion[TV_UR_COUNT];  // each region's start, NULL when absent
    ULONG64 UncachedRegionPhysical[TV_UR_COUNT];
    ULONG UncachedRegionBytes[TV_UR_COUNT];
    TvDeviceDataEntry* DeviceDatabase;
    TvHostDataEntry* HostDatabase;
    USHORT NumHost;  // host-table entries
    USHORT LastHostSlot;
    USHORT TgtsPerVP;  // device slots per virtual port
    USHORT PartitionPorts;
    USHORT HighestTargetIndex;  // MaximumNumberOfTargets × buses − 1
    UCHAR NBus;                 // SCSI buses reported to Storport
    UCHAR VpSlotCount;          // virtual-port count used for slot ranges
    USHORT ConnectionOption;    // point-to-point option: 0x81 or 0
    USHORT IoDescUsage;         // bit 0 requests wait for a descriptor, bits 1-11 in use
    USHORT IoDescCounter;
    USHORT Reserved11;
    ULONG InitGetDumpRiscMem;  // `initgetdumpriscmem` as read
    ULONG LoopIdTable[TV_LOOP_ID_WORDS];
    TvIoDesc IoDescs[TV_IO_DESCRIPTORS];
    ULONG TraceRingFindDwords;  // size of the allocated trace ring as find-adapter chose it
    // Request path: statistics (diagnostic, updated without a lock) and refusals.
    ULONG64 ReadRequests;
    ULONG64 WriteRequests;
    ULONG64 ControlRequests;
    ULONG64 ReadBytes;
    ULONG64 WriteBytes;
    ULONG SgListFailures;                             // data requests that came without a list
    ULONG64 LastSgListFailureTime;                    // system time of the last one
    ULONG WideLunLogged[TV_MAX_DEVICE_ENTRIES / 32];  // LUN beyond the device's form logged
    ULONG bSendMarkerFlag;  // 1: a global marker must precede the next command
    PVOID MgmtListHead;     // pended management requests, linked in their data buffers
    PVOID MgmtListTail;
    ULONG BootDeviceIndex;  // crash-dump instance: the boot target's device entry
    UCHAR BootTargetFound;
    UCHAR Reserved12[3];
    PVOID* DumpPointerTable;  // normal instance: {mappings, boot target} per device index

    // 9. Per-adapter settings from the parameter string.
    USHORT LunQueueDepth;         // `qd`
    UCHAR ResetDelay;             // `resetdelay`
    UCHAR BusResetMode;           // `rstbus`
    UCHAR SnsMethod;              // `snsget`
    UCHAR FdmiEnabled;            // `regfdmi`
    UCHAR DifDisabledByRegistry;  // `regdif` 0
    UCHAR Reserved10;
    ULONG FwTraceBytes;       // `fwtb` × 16 KB
    ULONG FcTraceBytes;       // `fctb` × 16 KB
    ULONG MaxTransferLength;  // as given to Storport (`ts`)
    ULONG NumPhysicalBreaks;

    // 10. Mailbox engine and interrupt service.
    USHORT LoginTimeout;        // seconds, from NVRAM
    USHORT RATov;               // fabric R_A_TOV in seconds (GET_RETRY_COUNT mailbox 3 / 10)
    USHORT LastMailboxCommand;  // code of the last command issued
    USHORT MailboxSnapshot[8];  // mailboxes 0-7 as captured when the completion arrived
    ULONG MailboxPollCount;     // polls left in the current wait
    ULONG MailboxHistoryIndex;  // 0-3: the entry of the command under way
    TvMailboxHistoryEntry MailboxHistory[TV_MAILBOX_HISTORY_ENTRIES];

    // 11. Chip reset and firmware load.
    ULONG64 ResetCount;      // chip resets since find-adapter
    ULONG LastResetTimeLow;  // system time of the last reset (100-ns units)
    ULONG LastResetTimeHigh;
    ULONG FwStartAddress;  // RISC address of segment 1 of the image loaded
    const UCHAR*
        MgmtFwImage;         // firmware file handed over by a management request (big-endian words)
    ULONG MgmtFwImageBytes;  // its length as recorded with the request
    UCHAR MgmtFwImagePending;    // the management-supplied image is to be loaded at the next start
    UCHAR ResetStatus;           // one-byte status cleared at every reset
    UCHAR LoadedFwVersionKnown;  // LoadedFwVersion holds the image loaded
    UCHAR LoadedFwVersion[4];    // low bytes of version words 4-7 of the image loaded
    ULONG FirmwareAttributes;    // attribute word of the running firmware (ABOUT_FIRMWARE)

    // 13. Firmware start (init_adapter.cpp).
    ULONG FirmwareAttributes2;   // 27xx class: ABOUT_FIRMWARE mailboxes 16 and 17
    ULONG FirmwareWord45;        // (ABOUT_FIRMWARE mailbox 5 << 16) | mailbox 4
    USHORT FwMajor;              // running firmware version
    USHORT FwMinorSub;           // minor << 8 | subminor
    UCHAR SerdesVersion[3];      // 28xx parts
    UCHAR RunningMpiVersion[3];  // 27xx class
    UCHAR RunningPepVersion[3];
    UCHAR LinkUp;              // cleared when the ready wait ended without the link
    USHORT MaxSupportedSpeed;  // 27xx class: 100, 50 or 22
    USHORT FwState[3];         // GET_FW_STATE mailboxes 1-3 as last read
    ULONG SharedRamStart;      // 27xx class RAM ranges
    ULONG SharedRamEnd;
    ULONG DdrRamStart;
    ULONG DdrRamEnd;
    CHAR FwVersionText[16];  // "major.mm.ss"
    UCHAR SymbolicNodeNameLength;
    UCHAR SymbolicPortNameLength;
    CHAR SymbolicNodeName[TV_SYMBOLIC_NAME_BYTES];
    CHAR SymbolicPortName[TV_SYMBOLIC_NAME_BYTES];
    USHORT FceAnswer[6];      // FC event trace enable: answer mailboxes 0-5
    USHORT DumpTemplateWord;  // TV_DTW_* bits
    PVOID FwDumpTemplate;     // 27xx class template dump: template and data buffers
    ULONG FwDumpTemplateBytes;
    PVOID FwDumpData;
    ULONG FwDumpDataBytes;
    PVOID MpiDumpTemplate;
    ULONG MpiDumpTemplateBytes;
    PVOID MpiDumpData;
    ULONG MpiDumpDataBytes;
    PVOID RdpExchangeBuffer;  // 516 bytes
    ULONG MarkerFlag;         // 1 once a start has completed
    ULONG TimerTicks;         // the retry timer's tick counter
    ULONG DisabledReports;    // adapter-disabled reports the timer keeps

    // 12. Firmware dump state (diag/dump.cpp and the retry timer).
    UCHAR FwDumpCount;     // requests past the entry's first gates since the last hand-out
    UCHAR FwHaltedByUser;  // the firmware was halted on the user's request: no dumps
    USHORT FwDumpReason;   // reason word kept for the capture
    USHORT FwDumpStep;     // capture position: step and sub-state, one 32-bit word
    USHORT FwDumpSubState;
    ULONG FwDumpStagingIndex;     // dwords staged in the uncached extension
    ULONG FwDumpDelay;            // ticks the retry timer lets pass before the next capture call
    ULONG FwDumpBinMemCurrIndex;  // next dword of the binary buffer

    // 14. Response path, events and the adapter DPC.
    UCHAR PortDownRetryCount;  // seconds a selection time-out is retried (NVRAM)
    UCHAR SendMarkerFlag;      // bSendMarkerFlag: a marker goes out before the next command
    UCHAR SystemErrorCount;
    UCHAR LinkSpeed;  // Gbit/s written as hexadecimal digits (0x16 for 16)
    UCHAR LinkMode;   // FCoE families: 1 while the link mode is up
    UCHAR MsLoginByte;
    UCHAR NsFailure;  // the name-server command failed (entry-status reject)
    USHORT AdapterLoopId;
    // The virtual port whose first update runs next: the lowest VP index reported since the
    // last format-0 port-ID report (read as signed 16 bits; 0xFFFF none).
    USHORT NewVpIndex;
    USHORT NsWalkPosition;
    USHORT DeviceCount;
    UCHAR AdapterPortId[3];
    USHORT CurrRcpConfig;  // GET_ID mailbox 6: 0 loop, 1 loop and fabric, 2 P2P, 3 fabric
    ULONG SnsState;
    ULONG NameServerRetrySeconds;
    ULONG LoginNSRetryCnt;
    ULONG LinkDownTimerArmed;
    ULONG LoopDownCount;
    ULONG VpAcquisition;  // virtual-port ID acquisition word
    USHORT VpRscnCount;
    UCHAR VpScan;
    UCHAR VpReserved[3];
    USHORT FlogiAccRemaining;  // FLOGI accept payload bytes still to come
    USHORT FlogiAccOffset;
    USHORT AttachedPortBBCredit;
    STOR_ADDR_BTL8 NpivBusAddress;  // the one address of the VP buses' state-change reports
    ULONG RscnQueue[TV_RSCN_QUEUE_WORDS];
    ULONG RscnIn;
    ULONG RscnOut;
    ULONG CurrentRscn;

    // The discovery driver: RSCN words of the current interrupt-driven pass (a pool block of
    // TV_RSCN_QUEUE_WORDS words acquired at find time, NULL in a crash-dump instance), GET_ID's
    // fabric-assigned port name, the update-done byte and the name-server retry limit (seconds).
    PULONG VpRscnList;
    UCHAR FabricAttachedWwpn[8];
    UCHAR UpdateDone;
    UCHAR Reserved14b[3];
    ULONG NameServerRetryLimit;

    USHORT LastLinkDown[4];    // code and mailboxes 1-3 of the last link down
    USHORT LinkDownReason[2];  // mailboxes 2 and 3 of the last link down
    TvEventStatistic EventStats[TV_EVS_COUNT];
    ULONG LipResetCount;  // port statistics read by the management interfaces
    ULONG LipF8Count;
    ULONG EventRegistration;  // a management client takes the asynchronous-event queue
    ULONG WmiEventFlags;
    ULONG64 SecondsSinceEvent;
    USHORT DPortResult[2];
    USHORT DPortSwitchTimeout;
    USHORT DPortAdapterTimeout;
    USHORT FwDumpWord2;  // second dump word: MPI dumps enabled and wanted
    USHORT UpdatePending;
    ULONG BusChangeMode;  // TV_BUS_CHANGE_*
    ULONG NotReadyCount;
    ULONG AddedCount;
    ULONG64 BusChangeCount;
    LARGE_INTEGER BusChangeTime;
    UCHAR BusChange;  // one bit per bus with a change to report ("BChange")
    UCHAR Reserved14;
    ULONG WorkFlags;  // TV_WORK_*: work the adapter DPC does for the interrupt side
    USHORT StopAutoDmaArgument;
    USHORT HistoryIndex;  // next record of the failed-completion history
    PVOID DifProbeBlock;  // the T10 DIF probe records and their INQUIRY buffers (pool)
    ULONG DifProbeFree;   // bit n: probe record n is free
    TvFailedCompletion History[TV_HISTORY_RECORDS];

    // 15. FC-SP authentication (discovery/fcsp.cpp).
    USHORT FcspRemoteHandle;  // sender of the last received AUTH_ELS frame
    UCHAR FcspReplyGroup;     // DH group of the port's last DHCHAP_Reply (0 or 3)
    UCHAR Reserved15;
    ULONG FcspTransactionId;        // identifier of the current transaction
    UCHAR FcspPortChallenge[16];    // sent in the port's DHCHAP_Reply
    UCHAR FcspSwitchChallenge[16];  // sent in the port's DHCHAP_Challenge
    UCHAR FcspFcPortWWNN[8];        // the fabric port's name from its Negotiate or Challenge
    // Group 3: the port's challenge augmented by the shared value, which the switch's response
    // in its DHCHAP_Success covers.
    UCHAR FcspPortChallengeAugmented[16];

    // 16. Discovery: the loop-ID search base and the last logout's mailbox-style status.
    USHORT LoopIdBase;        // 0x81 on topologies 1 and 3, else 0
    USHORT LastMbxStatus[2];  // mailbox status and reason of the last logout by mailbox

    // 17. The name-server command context (discovery/sns_ct.cpp): one command in flight.
    USHORT SnsCmd;      // CT command code, or the mailbox-style step sharing the completion
    SHORT SnsRetryCnt;  // send attempts left
    ULONG SnsResult;    // TV_SNS_RESULT_*
    ULONG SnsArgument;  // GID_FT/GNN_FT scope word
    ULONG SnsTypeArgument;
    UCHAR SnsPortId[4];  // domain, area, AL_PA, 0
    TvSnsCallback* SnsCallback;
    USHORT SnsResponseWords;  // response buffer in 16-bit words
    USHORT SnsSavedWords[2];  // caller values kept for a resend
    union {
        ULONG SnsTOWord;  // both watchdog fields, cleared by one store
        struct {
            USHORT SnsTOLmt;  // seconds the command may be outstanding
            USHORT SnsTOCnt;  // seconds counted by the retry timer
        };
    };
    PUCHAR SnsBuffer;  // general CT buffer, set by the caller per command
    ULONG64 SnsBufferPhysical;
    UCHAR LoginNSTickCnt;  // name-server login: timer passes while a login is needed
    UCHAR Reserved17[7];

    // 18. Retry timer (retry_timer.cpp): its counters and the work of later fabric services.
    ULONG VanishCount;       // ticks on which the host status register read all ones (0-5)
    ULONG64 WorkingTicks;    // working ticks (TimerTicks counts them too)
    UCHAR NewVpWait;         // ticks a new virtual port has waited to settle (0-2)
    UCHAR TimerDmaShutDown;  // the timer shut a disabled adapter's DMA down
    UCHAR BlinkLed;          // blink phase of the beacon (diag/led.cpp)
    UCHAR LedBeacon;         // non-zero while the beacon is on
    UCHAR FdmiDelay;         // ticks since FDMI registration was requested
    UCHAR LinkSpeedDelay;    // ticks of the target link-speed delay
    USHORT LinkSpeedIndex;   // running device index of the link-speed scan
    USHORT FdmiCmd;          // FDMI command last sent
    USHORT FdmiTimeoutLmt;   // FDMI watchdog: limit and elapsed ticks
    USHORT FdmiTimeoutCnt;
    USHORT FdmiState;  // 0 idle
    USHORT FdmiRejectCnt;
    USHORT FdmiPortIndex;  // port being registered (0 the physical port)
    USHORT FdmiRetryCnt;   // attempts left for the FDMI step in flight
    UCHAR Fdmi2Rejected;   // an FDMI-2 RHBA was rejected: FDMI-1 sets until the driver reloads
    UCHAR ActiveFc4Types;  // FC-4 types the port runs: bit 0 FCP, bit 1 type 0x05
    UCHAR TglsState;       // target link speed: step in flight (0 idle)
    UCHAR Reserved18a;
    USHORT TglsPortIndex;         // port whose management-server login is in progress
    UCHAR TglsSwitchPortName[8];  // fabric port name from the last GFPN_ID
    UCHAR TglsDevicePortName[8];  // port name of the device at LinkSpeedIndex when its step began
    PVOID DPortSrb;               // the pended D-Port request
    // A start (TvInitializeAdapter) is running: the timer's ticks wait for its end.
    UCHAR StartRunning;
    UCHAR Reserved18b[7];

    // 19. Asynchronous logins and the interrupt-driven update (iodesc.cpp, intr_update.cpp).
    UCHAR RequestQueueFull;  // a login entry found the base request ring full
    UCHAR Reserved18;
    USHORT LoginPhase;   // 0 device entries, 1 host entries
    USHORT NsListIndex;  // GID_FT / GNN_FT entry being worked on
    // Whether the fabric port's name carries the prefix 00 60 69 (in bytes 2-4), which picks
    // the port-list method: 0xFFFF not known yet, 1 the prefix is present, 0 otherwise.
    USHORT FabricNamePrefixSwitch;
    ULONG NsWalkPortId;       // the last GA_NXT answer's port ID (domain << 16 | area << 8 | AL_PA)
    UCHAR FabricPortName[8];  // GFPN_ID of the adapter's own port ID
    TvDeviceDataEntry NsTemplate;  // the port being handled
    UCHAR FabricNodeName[8];       // the fabric port's node name (port database of 0x7FC)
    UCHAR LastTopology;            // CurrRcpConfig at the end of the last polled list pass
    UCHAR NsListDone;              // a polled list pass has completed on this adapter
    UCHAR Reserved19[6];

    // 20. Received ELS (discovery/rcv_els.cpp): the RDP waiting for the timer's answer and the
    // received RLIR frames the management interface reads.
    UCHAR RdpPure[64];                          // the PURE entry of the last RDP
    UCHAR RdpAcceptCode;                        // 2 accept, 1 reject
    UCHAR RdpPending;                           // answered at the next tick
    USHORT RlirLast;                            // the buffer filled last
    UCHAR RlirInUse;                            // bit n: buffer n holds a frame not yet read
    ULONG RdpExchanges[TV_RDP_EXCHANGE_SLOTS];  // RDPs since the last answer, 0 = free
    UCHAR RlirBuffer[TV_RLIR_BUFFERS][TV_RLIR_BUFFER_BYTES];
    // The management ELS pass-through in flight: the pool blocks of its request and response,
    // kept by its sender until the status entry frees them, and the response block's size.
    PVOID ElsPtRequestBuffer;
    PVOID ElsPtResponseBuffer;
    ULONG ElsPtResponseBytes;

    // 21. The caching family (tvport/caching/).
    TvKWFields KW;
};
static_assert(FIELD_OFFSET(TvDeviceExtension, SnsTOCnt) ==
                  FIELD_OFFSET(TvDeviceExtension, SnsTOLmt) + 2,
              "the watchdog limit and count form one 32-bit word");
static_assert(FIELD_OFFSET(TvDeviceExtension, FwDumpSubState) ==
                  FIELD_OFFSET(TvDeviceExtension, FwDumpStep) + 2,
              "step and sub-state form one 32-bit word");

// Every later field joins the record; it must stay within what both registrations allocate.
static_assert(sizeof(TvDeviceExtension) <= TV_DEVICE_EXTENSION_SIZE,
              "record within the registered extension");
static_assert(sizeof(TvDeviceExtension) <= TV_DUMP_DEVICE_EXTENSION_SIZE,
              "record within the crash-dump extension");

// The adapter belongs to the caching family, whose twins take the shared callbacks.
FORCEINLINE BOOLEAN TvIsCachingFamily(const TvDeviceExtension* Adapter) {
    return (Adapter->CachingFamily & TV_CF_CACHING) != 0;
}

// The family tag of the debug-print prefix: "28", "27", "26", "25" or "24".
PCSTR TvFamilyTag(TvDeviceExtension* Adapter);
