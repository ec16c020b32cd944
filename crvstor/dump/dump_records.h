// Records of the crash-dump miniport: its device extension, nodes, I/O tags and request
// contexts, the layout of its one uncached area, and the routines its files share. The
// crash-dump miniport is self-contained: nothing here is used by, or uses, the normal miniport.
#pragma once

#include <fcbytes.h>
#include <storport.h>

#include "crvstor/dump/dump_entry.h"

struct CrvCdpDeviceExtension;
struct CrvCdpRequestContext;

typedef BOOLEAN CRV_CDP_HBA_ROUTINE(CrvCdpDeviceExtension* Ext, ULONG Flag);
typedef BOOLEAN CRV_CDP_INTR_ROUTINE(CrvCdpDeviceExtension* Ext);

// ---- sizes Storport is asked for -----------------------------------------------------------
#define CRV_CDP_EXTENSION_SIZE 1464
#define CRV_CDP_CONTEXT_SIZE 1544
#define CRV_CDP_UNCACHED_REQUEST 51400
#define CRV_CDP_UNCACHED_ZEROED 47304
#define CRV_CDP_UNCACHED_ALIGNMENT 4096
#define CRV_CDP_ACCESS_RANGES 3
#define CRV_CDP_PCI_CONFIG_BYTES 92
#define CRV_CDP_INTERFACE_REGISTER_DWORD 22  // configuration offset 0x58
// One request is at most 1 MiB in dump mode, so that with 17 breaks and elements split at
// 64 KiB no request needs more than the 34 data entries of a SCSI exchange's list.
#define CRV_CDP_MAX_TRANSFER 0x100000
#define CRV_CDP_PHYSICAL_BREAKS 17
#define CRV_CDP_CONFIG_INFO_MSI_LENGTH 224

// ---- uncached area (offsets from the 4,096-byte aligned base) --------------------------------
#define CRV_CDP_UC_EQ 0x0000  // DHI-4 event queue; the MQ shares the page (see below)
#define CRV_CDP_UC_PCB 0x0000
#define CRV_CDP_UC_HOST_MAILBOX 0x0080  // also the end of the PCB
#define CRV_CDP_UC_HOST_RING_POINTERS 0x0100
#define CRV_CDP_UC_ADAPTER_RING_POINTERS 0x0160
#define CRV_CDP_UC_RINGS 0x01C0
#define CRV_CDP_UC_HBQ_ENTRIES 0x03E0
#define CRV_CDP_UC_WQ 0x1000
#define CRV_CDP_UC_HEADER_RQ 0x2000
#define CRV_CDP_UC_DATA_RQ 0x3000
#define CRV_CDP_UC_CQ0 0x4000  // CQ n at 0x4000 + n * 0x1000
#define CRV_CDP_UC_RPI_TEMPLATES 0x7000
#define CRV_CDP_UC_RECEIVE_BUFFERS 0x71C0
#define CRV_CDP_UC_DISCOVERY_SGL 0x79C0
#define CRV_CDP_UC_RESPONSE_SGLS 0x7A00
#define CRV_CDP_UC_SCSI_SGLS 0x7C00
#define CRV_CDP_UC_BMBX 0x8080
#define CRV_CDP_UC_BMBX_COMPLETION 0x8180
#define CRV_CDP_UC_DISCOVERY_SLOT 0x8190
#define CRV_CDP_UC_RECEIVE_SLOTS 0x8798
#define CRV_CDP_UC_TOPOLOGY 0xB7D8
#define CRV_CDP_UC_SPARM 0xB858
#define CRV_CDP_UC_END 0xB8C8

#define CRV_CDP_EQ_ENTRIES 1024
#define CRV_CDP_CQ_ENTRIES 256
#define CRV_CDP_CQ_ENTRY_SIZE 16
#define CRV_CDP_WQ_ENTRIES 64
#define CRV_CDP_WQE_SIZE 64
#define CRV_CDP_RQ_ENTRIES 512
#define CRV_CDP_RECEIVE_SLOTS 8
#define CRV_CDP_RECEIVE_BUFFER_SIZE 256
#define CRV_CDP_RPI_TEMPLATES 7
#define CRV_CDP_RESPONSE_SGL_SIZE 64
#define CRV_CDP_SCSI_SGL_SIZE 576
#define CRV_CDP_TOPOLOGY_SIZE 128
#define CRV_CDP_SPARM_SIZE 112
#define CRV_CDP_MAILBOX_SIZE 256
#define CRV_CDP_BMBX_COMPLETION_SIZE 16

static_assert(CRV_CDP_UC_BMBX == CRV_CDP_UC_SCSI_SGLS + 2 * CRV_CDP_SCSI_SGL_SIZE);
static_assert(CRV_CDP_UC_BMBX_COMPLETION == CRV_CDP_UC_BMBX + CRV_CDP_MAILBOX_SIZE);
static_assert(CRV_CDP_UC_DISCOVERY_SLOT ==
              CRV_CDP_UC_BMBX_COMPLETION + CRV_CDP_BMBX_COMPLETION_SIZE);
static_assert(CRV_CDP_UC_RECEIVE_SLOTS == CRV_CDP_UC_DISCOVERY_SLOT + CRV_CDP_CONTEXT_SIZE);
static_assert(CRV_CDP_UC_TOPOLOGY ==
              CRV_CDP_UC_RECEIVE_SLOTS + CRV_CDP_RECEIVE_SLOTS * CRV_CDP_CONTEXT_SIZE);
static_assert(CRV_CDP_UC_SPARM == CRV_CDP_UC_TOPOLOGY + CRV_CDP_TOPOLOGY_SIZE);
static_assert(CRV_CDP_UC_END == CRV_CDP_UC_SPARM + CRV_CDP_SPARM_SIZE);
static_assert(CRV_CDP_UC_END == CRV_CDP_UNCACHED_ZEROED);
static_assert(CRV_CDP_UNCACHED_REQUEST == CRV_CDP_UC_END + CRV_CDP_UNCACHED_ALIGNMENT);
static_assert(CRV_CDP_UC_RECEIVE_BUFFERS + CRV_CDP_RECEIVE_SLOTS * CRV_CDP_RECEIVE_BUFFER_SIZE ==
              CRV_CDP_UC_DISCOVERY_SGL);
static_assert(CRV_CDP_UC_RPI_TEMPLATES + CRV_CDP_RPI_TEMPLATES * 64 == CRV_CDP_UC_RECEIVE_BUFFERS);
// The EQ's 1,024 entries of 4 bytes fill its page. The MQ is created on the same page because
// the adapter only reports events through it: the host never rings the MQ doorbell, so the
// adapter never writes an MQ ring entry over the EQ.
static_assert(CRV_CDP_UC_EQ + CRV_CDP_EQ_ENTRIES * 4 == CRV_CDP_UC_WQ);

// ---- flag words ------------------------------------------------------------------------------
// genFlags
#define CRV_CDP_GEN_DHI4 0x01
#define CRV_CDP_GEN_IFTYPE_SHIFT 1
#define CRV_CDP_GEN_IFTYPE_MASK 0x0E
#define CRV_CDP_GEN_TOPOLOGY_SHIFT 4
#define CRV_CDP_GEN_TOPOLOGY_MASK 0x30
#define CRV_CDP_GEN_BOOT_KIND_SHIFT 6
#define CRV_CDP_GEN_BOOT_KIND_MASK 0xC0
// boot-device kinds
#define CRV_CDP_BOOT_BY_ADDRESS 1
#define CRV_CDP_BOOT_BY_PORT_NAME 2
#define CRV_CDP_BOOT_FIRST_FOUND 3
// featureFlags
#define CRV_CDP_FEATURE_ENDIAN_SET 0x01
#define CRV_CDP_FEATURE_PHWQ 0x02
#define CRV_CDP_FEATURE_PHON 0x04
#define CRV_CDP_FEATURE_IFREG_SHIFT 3
// discFlags
#define CRV_CDP_DISC_HOST_MAILBOX 0x0001
#define CRV_CDP_DISC_MAILBOX_BUSY 0x0002
#define CRV_CDP_DISC_LINK_UP 0x0004
#define CRV_CDP_DISC_COMPLETE 0x0008
#define CRV_CDP_DISC_RETRY_READ_TOPOLOGY 0x0010
#define CRV_CDP_DISC_RETRY_CLEAR_LA 0x0020
#define CRV_CDP_DISC_LOOP 0x0040
#define CRV_CDP_DISC_PRIVATE_LOOP 0x0080
#define CRV_CDP_DISC_COMMAND_OUTSTANDING 0x0100
#define CRV_CDP_DISC_REPEAT_NAME_SERVER 0x0200
#define CRV_CDP_DISC_RELOGIN 0x0400
#define CRV_CDP_DISC_LINK_DOWN 0x1000
#define CRV_CDP_DISC_FCOE 0x2000
#define CRV_CDP_DISC_POINT_TO_POINT 0x4000
#define CRV_CDP_DISC_FLOGI_SENT 0x8000
// fcoeFlags
#define CRV_CDP_FCOE_FIP 0x01
#define CRV_CDP_FCOE_NV_VLAN_VALID 0x02
#define CRV_CDP_FCOE_FCF_VLAN_VALID 0x04
#define CRV_CDP_FCOE_CHECK_BITS 0x18
// CrvCdpNode flags
#define CRV_CDP_NODE_VALID 0x01
#define CRV_CDP_NODE_LOGGED_IN 0x02
#define CRV_CDP_NODE_READY 0x04
#define CRV_CDP_NODE_FLAT_LUNS 0x08
#define CRV_CDP_NODE_RELOGIN 0x10

// adapterState
#define CRV_CDP_STATE_INITIALISING 1
#define CRV_CDP_STATE_INITIALISED 2
#define CRV_CDP_STATE_DISCOVERY_ENDED 128
#define CRV_CDP_STATE_STOPPED 255
// dhiMode
#define CRV_CDP_DHI2 1
#define CRV_CDP_DHI3 2
#define CRV_CDP_DHI4 3
// discState values this file's routines set (the rest belong to discovery)
#define CRV_CDP_DISC_STATE_LINK_UP_BUSY 4
#define CRV_CDP_DISC_STATE_NAME_SERVER_QUERY 9
#define CRV_CDP_DISC_STATE_DONE 128

// IoTag states and values
#define CRV_CDP_TAG_FREE 1
#define CRV_CDP_TAG_IN_USE 2
#define CRV_CDP_TAG_ABORTED 3
#define CRV_CDP_IO_TAGS 11
#define CRV_CDP_TAG_SCSI 1           // entry 1
#define CRV_CDP_TAG_DISCOVERY 2      // entry 2, value 0x1002
#define CRV_CDP_TAG_FIRST_RECEIVE 3  // entries 3-10, values 0x2000-0x2007
#define CRV_CDP_TAG_VALUE_DISCOVERY 0x1002
#define CRV_CDP_TAG_VALUE_RECEIVE 0x2000
// request-context kinds
#define CRV_CDP_KIND_SCSI 1
#define CRV_CDP_KIND_DISCOVERY 2
#define CRV_CDP_KIND_RECEIVE 3

#define CRV_CDP_FABRIC_ID 0xFFFFFE
#define CRV_CDP_NAME_SERVER_ID 0xFFFFFC
#define CRV_CDP_TIMER_PERIOD_US 1000000
#define CRV_CDP_INITIALIZE_POLL_US 500
// HwInitialize waits for the boot target for at most this much stall time, then fails: without
// a reachable boot target the dump stack would otherwise never return.
#define CRV_CDP_INITIALIZE_BUDGET_US 120000000ull

// ---- records ---------------------------------------------------------------------------------
struct CrvCdpNode {
    UCHAR flags;
    UCHAR spare;
    USHORT rpi;
    ULONG nportId;
    UCHAR portName[8];  // wire order
    UCHAR nodeName[8];  // wire order
};
static_assert(sizeof(CrvCdpNode) == 24);
static_assert(FIELD_OFFSET(CrvCdpNode, nportId) == 4);
static_assert(FIELD_OFFSET(CrvCdpNode, portName) == 8);

struct CrvCdpIoTag {
    CrvCdpIoTag* next;
    CrvCdpRequestContext* context;
    UCHAR state;
    UCHAR spare;
    USHORT tag;
};
static_assert(sizeof(CrvCdpIoTag) == 24);
static_assert(FIELD_OFFSET(CrvCdpIoTag, state) == 16);
static_assert(FIELD_OFFSET(CrvCdpIoTag, tag) == 18);

struct CrvCdpRingDescriptor {
    PUCHAR commandRing;
    PUCHAR responseRing;
    ULONG commandEntries;
    ULONG responseEntries;
};
static_assert(sizeof(CrvCdpRingDescriptor) == 24);

struct CrvCdpDhi4Ids {
    USHORT rpiBase;
    USHORT xriBase;
    USHORT vpi;
    USHORT vfi;
    USHORT eqId;
    USHORT wqId;
    USHORT rqId;
    USHORT cqId[3];
    USHORT cqIndex[3];
    USHORT eqIndex;
    USHORT wqIndex;
    USHORT fcfi;
    USHORT rpiBitmap;
    USHORT lastPendingReceive;
};
static_assert(sizeof(CrvCdpDhi4Ids) == 36);

struct CrvCdpDeviceExtension {
    ULONG pciId;
    ULONG interfaceRegister;
    ULONG64 rangeAddress[CRV_CDP_ACCESS_RANGES];
    PUCHAR bar0;
    PUCHAR regs1;
    PUCHAR regs2;
    union {
        PUCHAR bar1;       // DHI-4 type 6: the doorbell window
        ULONG bar0Length;  // DHI-2/3: length of range 0
    } bar1Or0Length;
    PUCHAR statusRegister;
    PUCHAR bmbxRegister;
    PUCHAR cqDoorbell;
    PUCHAR wqDoorbell;
    PUCHAR rqDoorbell;
    PUCHAR eqDoorbell;
    PUCHAR bmbxVirtual;
    ULONG64 bmbxPhysical;
    PUCHAR uncached;
    CRV_CDP_HBA_ROUTINE* ResetHBA;
    CRV_CDP_HBA_ROUTINE* InitHBA;
    CRV_CDP_INTR_ROUTINE* Intr;
    UCHAR genFlags;
    UCHAR featureFlags;
    UCHAR interfaceHint;
    UCHAR bootDevice[8];
    CrvCdpNode fabricNode;
    CrvCdpNode nameServerNode;
    CrvCdpNode bootNode;
    PVOID heldSrb;
    UCHAR adapterState;
    UCHAR dhiMode;
    UCHAR cmdIocbSize;
    UCHAR rspIocbSize;
    union {
        CrvCdpRingDescriptor rings[2];
        CrvCdpDhi4Ids q;
    } gen;
    ULONG savedHostControl;
    ULONG lastLinkEventTag;
    UCHAR ringPointerIndex;
    UCHAR hbqPutIndex;
    UCHAR mailbox[CRV_CDP_MAILBOX_SIZE];
    UCHAR nodeName[8];
    UCHAR portName[8];
    USHORT discFlags;
    UCHAR discCount;
    UCHAR discIndex;
    USHORT fcfIndex;
    UCHAR raTov;
    UCHAR discState;
    ULONG edTov;
    ULONG ownId;
    CrvCdpIoTag* ioTagFreeHead;
    CrvCdpIoTag* ioTagFreeTail;
    CrvCdpIoTag ioTag[CRV_CDP_IO_TAGS];
    CrvCdpNode candidateNode;
    ULONG discList[128];
    USHORT nvVlan;
    USHORT fcfVlan;
    UCHAR fcMap[3];
    UCHAR fcoeFlags;
    UCHAR fcfConnection[20];
    UCHAR spare[4];
};
static_assert(sizeof(CrvCdpDeviceExtension) == CRV_CDP_EXTENSION_SIZE);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, rangeAddress) == 8);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, ResetHBA) == 136);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, genFlags) == 160);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, bootDevice) == 163);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, fabricNode) == 172);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, bootNode) == 220);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, heldSrb) == 248);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, adapterState) == 256);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, gen) == 264);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, mailbox) == 322);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, discFlags) == 594);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, edTov) == 604);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, ioTag) == 632);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, discList) == 920);
static_assert(FIELD_OFFSET(CrvCdpDeviceExtension, fcfConnection) == 1440);

struct CrvCdpRequestContext {
    UCHAR kind;
    UCHAR retries;
    PVOID srb;
    CrvCdpIoTag* ioTag;
    CrvCdpNode* node;
    union {
        UCHAR reportLuns[16];
        struct {
            USHORT receiveIndex;
            USHORT slotState;
        } receive;
    } data;
    UCHAR wqe[64];
    UCHAR request[340];
    UCHAR response[1028];
    UCHAR spare[64];  // the slots lie 1,544 bytes apart
};
static_assert(sizeof(CrvCdpRequestContext) == CRV_CDP_CONTEXT_SIZE);
static_assert(FIELD_OFFSET(CrvCdpRequestContext, srb) == 8);
static_assert(FIELD_OFFSET(CrvCdpRequestContext, data) == 32);
static_assert(FIELD_OFFSET(CrvCdpRequestContext, wqe) == 48);
static_assert(FIELD_OFFSET(CrvCdpRequestContext, request) == 112);
static_assert(FIELD_OFFSET(CrvCdpRequestContext, response) == 452);

// Receive-slot states
#define CRV_CDP_SLOT_FREE 0
#define CRV_CDP_SLOT_SENDING 1
#define CRV_CDP_SLOT_PENDING 2

// ---- accessors -------------------------------------------------------------------------------
FORCEINLINE ULONG CrvCdpInterfaceType(const CrvCdpDeviceExtension* Ext) {
    return (Ext->genFlags & CRV_CDP_GEN_IFTYPE_MASK) >> CRV_CDP_GEN_IFTYPE_SHIFT;
}
FORCEINLINE ULONG CrvCdpBootKind(const CrvCdpDeviceExtension* Ext) {
    return (Ext->genFlags & CRV_CDP_GEN_BOOT_KIND_MASK) >> CRV_CDP_GEN_BOOT_KIND_SHIFT;
}
FORCEINLINE VOID CrvCdpSetBootKind(CrvCdpDeviceExtension* Ext, ULONG Kind) {
    Ext->genFlags = (UCHAR)((Ext->genFlags & ~CRV_CDP_GEN_BOOT_KIND_MASK) |
                            ((Kind << CRV_CDP_GEN_BOOT_KIND_SHIFT) & CRV_CDP_GEN_BOOT_KIND_MASK));
}
FORCEINLINE ULONG CrvCdpTopologyPreference(const CrvCdpDeviceExtension* Ext) {
    return (Ext->genFlags & CRV_CDP_GEN_TOPOLOGY_MASK) >> CRV_CDP_GEN_TOPOLOGY_SHIFT;
}
FORCEINLINE CrvCdpRequestContext* CrvCdpDiscoverySlot(CrvCdpDeviceExtension* Ext) {
    return (CrvCdpRequestContext*)(Ext->uncached + CRV_CDP_UC_DISCOVERY_SLOT);
}
FORCEINLINE CrvCdpRequestContext* CrvCdpReceiveSlot(CrvCdpDeviceExtension* Ext, ULONG Slot) {
    return (CrvCdpRequestContext*)(Ext->uncached + CRV_CDP_UC_RECEIVE_SLOTS +
                                   Slot * CRV_CDP_CONTEXT_SIZE);
}
// The bus address of a byte of the uncached area. The area is one physically contiguous common
// buffer, so every address follows from the bootstrap mailbox's, which find-adapter asked
// Storport for.
FORCEINLINE ULONG64 CrvCdpUncachedPhysical(const CrvCdpDeviceExtension* Ext, const VOID* Address) {
    return Ext->bmbxPhysical - CRV_CDP_UC_BMBX + (ULONG64)((const UCHAR*)Address - Ext->uncached);
}

// ---- callbacks (dump_entry.cpp) ---------------------------------------------------------------
ULONG CrvCdpFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                        PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                        PBOOLEAN Again);
BOOLEAN CrvCdpInitialize(PVOID DeviceExtension);
BOOLEAN CrvCdpInterrupt(PVOID DeviceExtension);
BOOLEAN CrvCdpMessageInterrupt(PVOID DeviceExtension, ULONG MessageId);
BOOLEAN CrvCdpResetBus(PVOID DeviceExtension, ULONG PathId);
SCSI_ADAPTER_CONTROL_STATUS CrvCdpAdapterControl(PVOID DeviceExtension,
                                                 SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                 PVOID Parameters);
VOID CrvCdpTimer(PVOID DeviceExtension);
BOOLEAN CrvCdpStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// Decodes `interfaceRegister` into genFlags, featureFlags and interfaceHint.
VOID CrvCdpDecodeInterfaceRegister(CrvCdpDeviceExtension* Ext);
// Takes the boot target's identity from a DHI-2/3 BIOS boot block of eight dwords.
VOID CrvCdpParseBiosBootBlock(CrvCdpDeviceExtension* Ext, const ULONG* Block);

// ---- mailbox commands (byte 1 of the mailbox) -------------------------------------------------
#define CRV_CDP_MBX_READ_NV 0x02
#define CRV_CDP_MBX_INIT_LINK 0x05
#define CRV_CDP_MBX_CONFIG_LINK 0x07
#define CRV_CDP_MBX_CONFIG_RING 0x09
#define CRV_CDP_MBX_READ_CONFIG 0x0B
#define CRV_CDP_MBX_READ_REV 0x11
#define CRV_CDP_MBX_UNREG_LOGIN 0x14
#define CRV_CDP_MBX_CLEAR_LA 0x16
#define CRV_CDP_MBX_DUMP 0x17
#define CRV_CDP_MBX_CONFIG_HBQ 0x7C
#define CRV_CDP_MBX_CONFIG_PORT 0x88
#define CRV_CDP_MBX_READ_SPARM64 0x8D
#define CRV_CDP_MBX_REG_LOGIN 0x93
#define CRV_CDP_MBX_READ_TOPOLOGY 0x95
#define CRV_CDP_MBX_UNREG_VPI 0x97
#define CRV_CDP_MBX_DHI_CONFIG 0x9B
#define CRV_CDP_MBX_REQUEST_FEATURES 0x9D
#define CRV_CDP_MBX_REG_VFI 0x9F
#define CRV_CDP_MBX_REG_FCFI 0xA0
#define CRV_CDP_MBX_UNREG_VFI 0xA1
#define CRV_CDP_MBX_UNREG_FCFI 0xA2
#define CRV_CDP_MBX_INIT_VFI 0xA3
#define CRV_CDP_MBX_ACCESS_VDATA 0xA5

#define CRV_CDP_REGION23_SIZE 1024
#define CRV_CDP_READ_FCF_SIZE 580
#define CRV_CDP_ADD_FCF_SIZE 576
#define CRV_CDP_SGL_PAGES_PER_COMMAND 13
#define CRV_CDP_EXCHANGES 11  // XRI base + 0 to + 10

// ---- builders (dump_builders.cpp) ---------------------------------------------------------------
// Each clears the generation's mailbox (256 bytes DHI-4, 128 DHI-2/3) and writes one command.
VOID CrvCdpFormatConfigLink(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatInitLink(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatReadTopology(PUCHAR Mailbox, CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatReadSparm(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
// ServiceParameters: 112 bytes in the uncached area.
VOID CrvCdpFormatRegLogin(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, const CrvCdpNode* Node,
                          const VOID* ServiceParameters);
// Node null: every login.
VOID CrvCdpFormatUnregLogin(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext,
                            const CrvCdpNode* Node);
// UNREG_VPI, UNREG_VFI or UNREG_FCFI of one id.
VOID CrvCdpFormatUnregId(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, UCHAR Command,
                         USHORT Id);
VOID CrvCdpFormatClearLa(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
// A command without fields: READ_NV, READ_REV, READ_CONFIG, ACCESS_VDATA.
VOID CrvCdpFormatPlain(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, UCHAR Command);
VOID CrvCdpFormatDumpRegion23(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatRequestFeatures(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatInitVfi(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatRegVfi(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatRegFcfi(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
// The port-initialisation key CONFIG_PORT carries, from the port name of the READ_NV reply (in
// the reply's byte order) and READ_REV reply dword 124.
ULONG CrvCdpPortInitKey(const UCHAR* PortName, ULONG ReadRevDword124);
// CONFIG_PORT with `Key`, and the port control block it names at the start of the area: the
// host mailbox, the ring-pointer groups and the two rings of `gen.rings` (laid out before),
// in the form of `dhiMode` (DHI-2 or DHI-3).
VOID CrvCdpFormatConfigPort(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Key);
VOID CrvCdpFormatConfigRing(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Ring);
VOID CrvCdpFormatConfigHbq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatNop(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatFunctionReset(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatGetDhi4Param(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatCreateEq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatCreateCq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Cq);
VOID CrvCdpFormatCreateCqV2(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Cq);
VOID CrvCdpFormatCreateMq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatCreateMqExt(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatCreateWq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
VOID CrvCdpFormatCreateRq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Rq);
// Exchanges XRI base + First to + First + Count - 1 (at most 13).
VOID CrvCdpFormatPostSglPages(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG First,
                              ULONG Count);
VOID CrvCdpFormatPostHdrTemplates(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext);
// External requests: Buffer lies in the uncached area and holds the request and its reply.
VOID CrvCdpFormatReadFcf(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, PUCHAR Buffer,
                         USHORT FcfIndex);
VOID CrvCdpFormatAddFcf(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, PUCHAR Buffer);

// ---- DHI-4 (dump_dhi4.cpp) --------------------------------------------------------------------
BOOLEAN QzResetHBA(CrvCdpDeviceExtension* Ext, ULONG Flag);
BOOLEAN IF2ResetHBA(CrvCdpDeviceExtension* Ext, ULONG Flag);
BOOLEAN QzInitHBA(CrvCdpDeviceExtension* Ext, ULONG Flag);
BOOLEAN QZIntr(CrvCdpDeviceExtension* Ext);
// 0, the 16-bit mailbox status (with an embedded request's (status << 8 | additional) in bits
// 16-31), or 254 when the mailbox did not become ready.
ULONG QzIssueMailbox(PUCHAR Mailbox, CrvCdpDeviceExtension* Ext);
ULONG QzWriteToBMBX(CrvCdpDeviceExtension* Ext);
BOOLEAN QzWaitForMbdbReady(CrvCdpDeviceExtension* Ext);
ULONG QzInitEndian(CrvCdpDeviceExtension* Ext);
VOID QzPostRqBuffers(CrvCdpDeviceExtension* Ext);
VOID CrvCdpParseRegion23(CrvCdpDeviceExtension* Ext, const UCHAR* Data, ULONG Length);
VOID QzStartDiscovery(CrvCdpDeviceExtension* Ext);
VOID CrvCdpFreeRpi(CrvCdpDeviceExtension* Ext, USHORT Rpi);

#define CRV_CDP_MAILBOX_TIMEOUT 254

// ---- forward calls (dump_standins.cpp) ----------------------------------------------------------
// Boot-target discovery and the request path are not built yet: this records the completion it
// was given (null: a discovery step the caller wanted to start) and leaves discState alone.
VOID CrvCdpDiscoveryNotYetBuilt(CrvCdpDeviceExtension* Ext, const VOID* Completion);
// DHI-2/3 adapters are not driven yet: traces and returns FALSE, which makes find-adapter report
// the function not found and leaves every DHI-2/3 retry flag set.
BOOLEAN KtNotYetBuilt(CrvCdpDeviceExtension* Ext);

// ---- DHI-4 queues and events (dump_dhi4.cpp, dump_events.cpp) -----------------------------------
VOID QzRingEq(CrvCdpDeviceExtension* Ext, ULONG Count, BOOLEAN Clear);
VOID QzRingCq(CrvCdpDeviceExtension* Ext, ULONG Cq, ULONG Count);
VOID QzRingRq(CrvCdpDeviceExtension* Ext, ULONG Count);
VOID QzRingWq(CrvCdpDeviceExtension* Ext, ULONG Index);
USHORT CrvCdpAllocRpi(CrvCdpDeviceExtension* Ext);  // 0xFFFF when all 16 are in use
VOID QzPostWqe(CrvCdpDeviceExtension* Ext, CrvCdpRequestContext* Context);
VOID QzProcAsynCqe(CrvCdpDeviceExtension* Ext, const UCHAR* Cqe);
VOID QzProcWCqe(CrvCdpDeviceExtension* Ext, const UCHAR* Cqe);
VOID QzProcRCqe(CrvCdpDeviceExtension* Ext, const UCHAR* Cqe);
VOID QzProcPendingRcv(CrvCdpDeviceExtension* Ext);
CrvCdpIoTag* QzFindXriTag(CrvCdpDeviceExtension* Ext, ULONG Xri);
BOOLEAN QzCheckFcfRecord(CrvCdpDeviceExtension* Ext, const UCHAR* Record);
VOID QzUnRegAll(CrvCdpDeviceExtension* Ext);

// ---- request builders (dump_request_builders.cpp) -----------------------------------------------
#define CRV_CDP_ELS_LS_RJT 0x01
#define CRV_CDP_ELS_LS_ACC 0x02
#define CRV_CDP_ELS_PLOGI 0x03
#define CRV_CDP_ELS_FLOGI 0x04
#define CRV_CDP_ELS_LOGO 0x05
#define CRV_CDP_ELS_PRLI 0x20
#define CRV_CDP_ELS_ADISC 0x52
#define CRV_CDP_ELS_RSCN 0x61
#define CRV_CDP_ELS_SCR 0x62
#define CRV_CDP_ELS_PAYLOAD_SIZE 340
#define CRV_CDP_CT_RESPONSE_SIZE 1024
// Each builds the context's request and its WQE (DHI-4) or IOCB (DHI-2/3) in Context->wqe.
VOID CrvCdpBuildElsCommand(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext, UCHAR Code);
VOID CrvCdpBuildCtCommand(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext);
VOID CrvCdpBuildReportLuns(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext);
// Slot: the receive slot whose exchange carries the answer.
VOID CrvCdpBuildElsResponse(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext, UCHAR Code,
                            USHORT OxId, ULONG RemoteId, ULONG Slot);
