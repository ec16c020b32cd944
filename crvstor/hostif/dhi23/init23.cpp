// DHI-2/3 bring-up: the port constructor, the mailbox sequence from the reset to the four
// configured rings (READ_REV, READ_NV, CONFIG_PORT, SET_VAR, ASYNCH_ENA, READ_CONFIG, VPD,
// CONFIG_RING), the ring objects, and the link start with the interrupt enable. Runs at
// PASSIVE (find-adapter, HwInitialize) with polled mailbox commands; never touches the rings'
// index words after CONFIG_RING, which belong to rings23.cpp.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/pools.h"

namespace {

// Mailbox command codes of the bring-up.
#define MBX_INIT_LINK 0x05
#define MBX_CONFIG_RING 0x09
#define MBX_READ_CONFIG 0x0B
#define MBX_READ_REV 0x11
#define MBX_SET_VAR 0x21
#define MBX_CONFIG_MSI 0x30
#define MBX_ASYNCH_ENA 0x33

#define MBX_STATUS_DHI3_REFUSED 0xFFFF
#define MBX_STATUS_INVALID_LINK_SPEED 0x500

// READ_REV.
#define READ_REV_REQUEST 0x88000000U
#define READ_REV_VALID 0x40000000U
#define READ_REV_FEATURE_LEVEL_BYTE 27
#define READ_REV_DHI3_FEATURE_LEVEL 9
#define READ_REV_HC_WORKAROUND 0x2057706DU
#define READ_REV_WORD_FAMILY 7
#define READ_REV_WORD_FW_ID 8
#define READ_REV_WORD_FW_NAME 9
#define READ_REV_WORD_FACTOR 31

// CONFIG_PORT.
#define CONFIG_PORT_DHI3 0x3000000U
#define CONFIG_PORT_WORD9 0x80000000U
#define FEATURE_ERBM 0x004
#define FEATURE_INB 0x008
#define FEATURE_CRP 0x040
#define FEATURE_NPIV 0x080
#define FEATURE_VSAN 0x200
#define FEATURE_REDIRECTION 0x400
#define FEATURE_BASE 0x800
#define CONFIG_PORT_RECEIVE_QUEUES 8
#define CONFIG_PORT_NPIV_WORD15 256
#define CONFIG_PORT_NPIV_WORD16 16

// PCB and host memory.
#define PCB_WORD0 3
#define PCB_MAILBOX_SIZE 2368
#define PORT_GROUP_OFFSET_INB 216
#define HOST_GROUP_DHI2 48
#define HOST_GROUP_ERBM 32
#define PCB_RING_WORDS 6
#define PCB_FIRST_RING_WORD 8
#define DHI23_COMMAND_SIZE_DHI2 32
#define DHI23_COMMAND_SIZE_DHI3 128
#define DHI23_RESPONSE_SIZE_DHI2 32
#define DHI23_RESPONSE_SIZE_DHI3 64

// CONFIG_RING.
#define CONFIG_RING_WORD2 0x08000800U
#define CONFIG_RING_MASKS_BYTE 6

// SET_VAR.
#define SET_VAR_WORD1 0x100506U
#define SET_VAR_DEFAULT_CODE 2

// VPD.
#define VPD_CHUNKS 4
#define VPD_CHUNK_BYTES 256
#define VPD_CHUNK_WORDS 64
#define VPD_TAG_IDENTIFIER 0x82
#define VPD_TAG_READ_ONLY 0x90
#define VPD_LARGE_HEADER 3
#define VPD_KEYWORD_HEADER 3

// INIT_LINK and the interrupt enable.
#define LINK_FLAG_PT2PT 0x0002
#define LINK_FLAG_LOOP 0x0004
#define LINK_FLAG_AUTO 0x0400
#define LINK_FLAG_FIXED_SPEED 0x0800
#define LINK_FLAG_4000 0x4000
#define HC_ENABLE_ALL 0x2000001FU

// CONFIG_MSI.
#define MSI_SOURCES 0x60008888U
#define MSI_MAP_OFFSET 32
#define MSI_AUTO_CLEAR_WORD 28

// Link timing at construction.
#define LINK_ED_TOV 2000
#define LINK_RA_TOV 2000
#define LINK_TIMING_A 1500
#define LINK_TIMING_B 256

// Event codes of the bring-up.
#define EVENT_DHI2_OVERLAY 405
#define EVENT_DHI3_OVERLAY 406
#define EVENT_DHI3_MODE_WITHOUT_OVERLAY 407
#define EVENT_CONFIG_PORT_FAILED 442
#define EVENT_CONFIG_RING_FAILED 446
#define EVENT_INIT_LINK_FAILED 454
#define EVENT_LINK_SPEED_INVALID 1302

#define DHI_MODE_AUTO 0
#define DHI_MODE_DHI2 2
#define DHI_MODE_DHI3 3
#define DEVICE_ID_TYPE9_ALTERNATE 0xFC00
#define HBA_INIT_MULTIPLIER 0x9E3779B1U

ULONG InitParam(Dhi23PortObject* Port, ULONG Row) {
    return Port->paramValues != nullptr ? CrvStorUtilGetParamValue(Port->paramValues, Row) : 0;
}

void InitReport(PortObject* Port, UCHAR Severity, UCHAR Code, ULONG Data) {
    if (Port->ops.UpperEventCallback != nullptr) {
        Port->ops.UpperEventCallback(Port, Severity, Code, Data);
    }
}

// A polled request of the host interface's own type on Context.
MbxRequest* InitPolledRequest(MbxContext* Context) {
    MbxRequest* request = &Context->request;
    request->requestType = DHI_MBX_REQUEST_POLLED_TYPE;
    request->flags = DHI_MBX_FLAG_POLLED;
    return request;
}

USHORT InitIssue(PortObject* Port, MbxRequest* Request) {
    Request->flags = DHI_MBX_FLAG_POLLED;
    return Dhi23AbIssueMbCommand(Request, Port);
}

void InitFormatCommand(DhiMailbox* Image, UCHAR Command) {
    CrvSanityZeroMemory(Image, sizeof(*Image));
    Image->header.command = Command;
}

// Pool 1 memory of Size bytes; FALSE when the pool is exhausted.
BOOLEAN InitTakeUncached(PortObject* Port, ULONG Size, PUCHAR* Virtual, ULONG64* Physical) {
    DhiResourceRequest request = {};
    request.size = Size;
    if (!DhiCommonAllocResource(Port->upperContext, DHI_POOL_UNCACHED, &request)) {
        return FALSE;
    }
    *Virtual = (PUCHAR)request.virtualAddress;
    *Physical = ((ULONG64)request.physicalHigh << 32) | request.physicalLow;
    return TRUE;
}

// Fails a bring-up step: the context goes back, the last status says why.
BOOLEAN InitFail(PortObject* Port, MbxContext* Context, NTSTATUS Status) {
    if (Context != nullptr) {
        DhiCommonFreeMbxContext(Port, Context);
    }
    Port->lastStatus = Status;
    return FALSE;
}

// Model names by adapter type code (2 to 25; 22 has none).
const PCSTR InitModelNames[] = {
    nullptr,   nullptr,   "CV2-210", "CV2-220", "CV2-230", "CV2-240", "CV2-250",
    "CV2-260", "CV2-270", "CV2-280", "CV3-300", "CV3-310", "CV3-320", "CV3-330",
    "CV3-340", "CV3-350", "CV3-360", "CV2-215", "CV2-245", "CV2-235", "CV2-275",
    "CV2-225", nullptr,   "CV2-255", "CV2-265", "CV3-345",
};
#define INIT_MODEL_NAMES (sizeof(InitModelNames) / sizeof(InitModelNames[0]))
#define INIT_TYPE9_ALTERNATE_NAME "CV2-285"

void InitTraceText(PortObject* Port, PCSTR Format, const CHAR* Field, ULONG Size) {
    CHAR text[DHI_VPD_V1_SIZE + 1];
    ULONG n = 0;
    for (; n < Size && n < DHI_VPD_V1_SIZE && Field[n] != '\0'; n++) {
        text[n] = Field[n];
    }
    text[n] = '\0';
    CrvDebugTraceAdapter(Port->upperContext, Format, text);
}

// Copies a keyword's value into its field: at most the field's size and never past Limit.
void InitStoreKeyword(PCHAR Field, ULONG FieldSize, const UCHAR* Value, ULONG Length,
                      PUCHAR Present) {
    ULONG n = Length < FieldSize ? Length : FieldSize;
    CrvSanityZeroMemory(Field, FieldSize);
    for (ULONG i = 0; i < n; i++) {
        Field[i] = (CHAR)Value[i];
    }
    *Present = 1;
}

}  // namespace

ULONG Dhi23AbGetAdapterType(ULONG Word7, PUSHORT FamilyMask) {
    // Type by family code F, and the sub-code S exceptions.
    static const UCHAR byFamily[16] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 11, 12, 13, 15, 16};
    static const UCHAR withSub8[16] = {0, 17, 21, 19, 23, 24, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0};
    ULONG f = (Word7 >> 20) & 0xF;
    ULONG s = (Word7 >> 16) & 0xF;
    ULONG type = byFamily[f];
    if (s == 8 && withSub8[f] != 0) {
        type = withSub8[f];
    } else if (s == 1 && (f == 0 || f == 4)) {
        type = 18;
    } else if (s == 0 && f == 0xA) {
        type = DHI_ADAPTER_TYPE_25;
    }
    *FamilyMask = (USHORT)(type == 0    ? 0
                           : type == 24 ? DHI_FAMILY_MASK_TYPE24
                                        : DHI_FAMILY_MASK_DHI23);
    return type;
}

BOOLEAN Dhi23AbMapAdapter(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    if (port->resources.registers == nullptr) {
        CrvDebugTraceAdapter(
            Port->upperContext,
            "Dhi23AbMapAdapter: Cannot support initialization without prior address translation...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi23AbMapAdapter: Already mapped: MemRegs: %X: MailBox: %X...\n",
                         (ULONG)(ULONG_PTR)port->resources.registers,
                         (ULONG)(ULONG_PTR)port->resources.adapterMemory);
    port->registers = port->resources.registers;
    port->adapterMemory = port->resources.adapterMemory;
    port->adapterMailbox = port->resources.adapterMemory;
    return TRUE;
}

NTSTATUS Dhi23AbPortConstructor(PVOID PortMemory, const Dhi23AdapterResources* Resources,
                                PDEVICE_OBJECT DeviceObject, CrvDeviceExtension* UpperContext,
                                const CrvParameterValue* ParamValues,
                                DHI_UPPER_EVENT_CALLBACK* UpperEventCallback, USHORT PciDeviceId,
                                PortObject** OutPort) {
    Dhi23PortObject* port = (Dhi23PortObject*)PortMemory;
    PortObject* p = &port->common;
    CrvSanityZeroMemory(port, sizeof(*port));
    DhiPortHeader* header = DhiCommonGetPortHeader();
    p->upperContext = UpperContext;
    CrvDebugTraceAdapter(
        UpperContext, "Dhi23AbPortConstructor: Request to construct port object for port %d...\n",
        header != nullptr ? (ULONG)header->nextPortOrdinal : 0);
    p->portNumber = header != nullptr ? header->nextPortNumber : 0;
    p->dhiLevel = DHI_LEVEL_2;
    p->pciDeviceId = PciDeviceId;
    p->deviceObject = DeviceObject;
    port->resources = *Resources;
    port->paramValues = ParamValues;

    p->edTov = LINK_ED_TOV;
    p->raTov = LINK_RA_TOV;
    p->linkTimingA = LINK_TIMING_A;
    p->linkTimingB = LINK_TIMING_B;
    p->coalesceMsCnt = (UCHAR)InitParam(port, CRV_ROW_COALESCE_MS_CNT);
    p->coalesceRspCnt = (UCHAR)InitParam(port, CRV_ROW_COALESCE_RSP_CNT);
    p->enableAck0 = (UCHAR)InitParam(port, CRV_ROW_ENABLE_ACK0);
    p->linkSpeed = (USHORT)InitParam(port, CRV_ROW_LINK_SPEED);
    p->topology = (USHORT)InitParam(port, CRV_ROW_TOPOLOGY);
    p->targetMode = (UCHAR)InitParam(port, CRV_ROW_TARGET_OPTION);
    p->elsPoolSize = (USHORT)InitParam(port, CRV_ROW_NUM_ELS_CONTEXT);
    p->fcpPoolSize = (USHORT)InitParam(port, CRV_ROW_NUM_FCP_CONTEXT);
    p->genPoolSize = (USHORT)InitParam(port, CRV_ROW_NUM_GEN_CONTEXT);
    port->dhiMode = (UCHAR)InitParam(port, CRV_ROW_DHI_MODE);
    p->configScale = (UCHAR)InitParam(port, CRV_ROW_CONFIG_SCALE);
    p->enableNpiv = (UCHAR)InitParam(port, CRV_ROW_ENABLE_NPIV);
    p->pciMaxRead = InitParam(port, CRV_ROW_PCI_MAX_READ);
    p->autoDelay = (UCHAR)InitParam(port, CRV_ROW_AUTO_DELAY);
    p->maxEqDelay = (USHORT)InitParam(port, CRV_ROW_MAX_EQ_DELAY);
    if (port->dhiMode == DHI_MODE_AUTO || port->dhiMode == DHI_MODE_DHI3) {
        port->dhi3Resources = 1;
        p->dhi3Requested = 1;
        port->erbmEnable = 1;
        p->inbRequested = 1;
        p->crpRequested = 1;
    }
    if (port->dhiMode == DHI_MODE_DHI2) {
        p->enableNpiv = 0;
    }
    port->redirectionRequested = (UCHAR)((Resources->flags & DHI23_RESOURCE_REDIRECTION) != 0);
    p->ring0MapLimit = p->targetMode ? DHI_MAP_LIMIT_TARGET_MODE : 0;
    CrvDebugTraceAdapter(UpperContext, "Dhi23AbPortConstructor: Dhi2Mode: %d: NPIVEnabled: %d...\n",
                         (ULONG)port->dhiMode, (ULONG)p->enableNpiv);
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi23AbPortConstructor: NewPortObject->DHI3Resources: %X...\n",
                         (ULONG)port->dhi3Resources);
    CrvDebugTraceAdapter(UpperContext, "Dhi23AbPortConstructor: NewPortObject->EnableDHI3: %X...\n",
                         (ULONG)p->dhi3Requested);
    CrvDebugTraceAdapter(UpperContext, "Dhi23AbPortConstructor: NewPortObject->EnableERBM: %X...\n",
                         (ULONG)port->erbmEnable);
    CrvDebugTraceAdapter(UpperContext, "Dhi23AbPortConstructor: NewPortObject->EnableINB: %X...\n",
                         (ULONG)p->inbRequested);
    CrvDebugTraceAdapter(UpperContext, "Dhi23AbPortConstructor: NewPortObject->EnableCRP: %X...\n",
                         (ULONG)p->crpRequested);

    CrvSanityInitializeListHead(&p->mbxPendingQueue);
    CrvSanityInitializeListHead(&p->mbxFreeList);
    p->ops.UpperEventCallback = UpperEventCallback;
    StorPortInitializeDpc(UpperContext, &port->interruptDpc, Dhi23AbInterruptDpc);
    port->interruptDpcReady = 1;
    for (ULONG i = 0; i < DHI_MAX_RINGS; i++) {
        p->ringTypes[i] = DHI_RING_TYPE_NONE;
    }

    if (!Dhi23AbMapAdapter(p)) {
        CrvDebugTraceAdapter(
            UpperContext,
            "Dhi23AbPortConstructor:  Failed base initialization of on board i/o space...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi23AbPortConstructor:  Base hardware registers mapped...\n");
    if (!DhiCommonInitMbxContextQueue(p)) {
        CrvDebugTraceAdapter(
            UpperContext,
            "Dhi23AbPortConstructor:  Failed to initialize mailbox context pool...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi23AbPortConstructor:  Mailbox context pool initialized...\n");
    if (!Dhi23AbInitializeAdapter(p)) {
        CrvDebugTraceAdapter(UpperContext,
                             "Dhi23AbPortConstructor:  Failed DHI2 level initialization...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    CrvDebugTraceAdapter(UpperContext,
                         p->dhi3Mode ? "Dhi23AbPortConstructor:   Have adapter in DHI3 mode...\n"
                                     : "Dhi23AbPortConstructor:   Have adapter in DHI2 mode...\n");
    for (UCHAR ordinal = 0; ordinal < DHI_MAX_RINGS; ordinal++) {
        if (p->ringTypes[ordinal] == DHI_RING_TYPE_NONE) {
            break;
        }
        if (!DhiCommonRingConstructor(p, p->ringTypes[ordinal], ordinal)) {
            return DHI_STATUS_NO_RESOURCES;
        }
    }

    p->ops.AllocateVFI = DhiCommonReturnZero;
    p->ops.FreeVFI = DhiCommonReturnTrue;
    p->ops.AllocateVPI = DhiCommonReturnZero;
    p->ops.FreeVPI = DhiCommonReturnTrue;
    p->ops.AllocateRPI = DhiCommonReturnZero;
    p->ops.FreeRPI = DhiCommonReturnTrue;
    p->ops.AllocateXRI = DhiCommonReturnZero;
    p->ops.FreeXRI = DhiCommonReturnTrue;
    p->ops.IssueMbCommand = Dhi23AbPortSubmitMbCommand;
    p->ops.PortOffLine = port->useCr ? Dhi23AbPortOffLineMulti : Dhi23AbPortOffLine;
    p->ops.PortOnLine = port->useCr ? Dhi23AbPortOnLineMulti : Dhi23AbPortOnLine;
    p->ops.PortShutdown = Dhi23AbPortShutdown;
    p->ops.EventHandler = Dhi23AbEventHandler;
    p->ops.PortTimer = Dhi23AbPortTimer;
    DhiCommonInstallAllocateAdapter(p);
    *OutPort = p;
    if (header != nullptr) {
        header->nextPortOrdinal++;
        header->nextPortNumber++;
    }
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi23AbPortConstructor: Constructed port object for port %d...\n",
                         (ULONG)p->portNumber);
    return STATUS_SUCCESS;
}

void Dhi23AbFormatConfigPort(DhiMailbox* Image, PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    InitFormatCommand(Image, MBX_CONFIG_PORT);
    Image->words[2] = (ULONG)port->pcbPhysical;
    Image->words[3] = (ULONG)(port->pcbPhysical >> 32);
    Image->words[4] = port->hbaInitParm;
    Image->words[9] = CONFIG_PORT_WORD9;
    Port->dhi3Mode = 0;
    Port->dhi3Granted = 0;
    port->commandEntrySize = DHI23_COMMAND_SIZE_DHI2;
    port->responseEntrySize = DHI23_RESPONSE_SIZE_DHI2;
    port->hostGroupOffset = HOST_GROUP_DHI2;
    ULONG requested = FEATURE_BASE;
    if (Port->inbRequested) {
        requested |= FEATURE_INB;
    }
    if (Port->crpRequested) {
        requested |= FEATURE_CRP;
    }
    if (port->erbmEnable) {
        requested |= FEATURE_ERBM;
        Image->bytes[54] = CONFIG_PORT_RECEIVE_QUEUES;
        Image->bytes[55] = 0;
    }
    if (Port->enableNpiv) {
        requested |= FEATURE_NPIV | FEATURE_VSAN;
        Image->words[15] = CONFIG_PORT_NPIV_WORD15;
        Image->words[16] = CONFIG_PORT_NPIV_WORD16;
    }
    if (Port->dhi3Requested && Port->dhi3Overlay) {
        if (port->redirectionRequested) {
            CrvDebugTraceAdapter(
                adapter, "Dhi23AbFormatConfigPort: Requesting interrupt redirection feature...\n");
            requested |= FEATURE_REDIRECTION;
        }
        Image->words[1] = CONFIG_PORT_DHI3;
        Port->dhi3Mode = 1;
        Port->dhi3Granted = 1;
        port->commandEntrySize = DHI23_COMMAND_SIZE_DHI3;
        port->responseEntrySize = DHI23_RESPONSE_SIZE_DHI3;
        if (port->erbmEnable) {
            port->hostGroupOffset = HOST_GROUP_ERBM;
        }
    }
    Image->words[10] = requested;

    PULONG pcb = (PULONG)port->pcb;
    ULONG64 hostMailbox = port->pcbPhysical + DHI23_PCB_HOST_MAILBOX_OFFSET;
    ULONG64 hostGroup = port->resources.accessRanges[0].start + port->hostGroupOffset * 4ULL;
    ULONG64 portGroup =
        hostMailbox +
        ((Port->dhi3Mode && Port->inbRequested) ? PORT_GROUP_OFFSET_INB : DHI23_PORT_GROUP_OFFSET);
    pcb[0] = PCB_WORD0;
    pcb[1] = PCB_MAILBOX_SIZE;
    pcb[2] = (ULONG)hostMailbox;
    pcb[3] = (ULONG)(hostMailbox >> 32);
    pcb[4] = (ULONG)hostGroup;
    pcb[5] = (ULONG)(hostGroup >> 32);
    pcb[6] = (ULONG)portGroup;
    pcb[7] = (ULONG)(portGroup >> 32);
    for (ULONG i = 0; i < DHI_MAX_RINGS; i++) {
        PULONG ring = pcb + PCB_FIRST_RING_WORD + PCB_RING_WORDS * i;
        ULONG64 command =
            port->commandRingsPhysical + (ULONG64)i * DHI23_RING_ENTRIES * port->commandEntrySize;
        ULONG64 response =
            port->responseRingsPhysical + (ULONG64)i * DHI23_RING_ENTRIES * port->responseEntrySize;
        ring[0] = DHI23_RING_ENTRIES;
        ring[1] = (ULONG)command;
        ring[2] = (ULONG)(command >> 32);
        ring[3] = DHI23_RING_ENTRIES;
        ring[4] = (ULONG)response;
        ring[5] = (ULONG)(response >> 32);
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbFormatConfigPort: Pcb->mailBoxSize: %d...\n", pcb[1]);
    static const PCSTR ringLines[DHI_MAX_RINGS] = {
        "Dhi23AbFormatConfigPort: Ring0: %d command entries: %d response entries...\n",
        "Dhi23AbFormatConfigPort: Ring1: %d command entries: %d response entries...\n",
        "Dhi23AbFormatConfigPort: Ring2: %d command entries: %d response entries...\n",
        "Dhi23AbFormatConfigPort: Ring3: %d command entries: %d response entries...\n",
    };
    for (ULONG i = 0; i < DHI_MAX_RINGS; i++) {
        CrvDebugTraceAdapter(adapter, ringLines[i], (ULONG)DHI23_RING_ENTRIES,
                             (ULONG)DHI23_RING_ENTRIES);
    }
}

void Dhi23AbFormatConfigRing(DhiMailbox* Image, PortObject* Port, UCHAR Ring) {
    UNREFERENCED_PARAMETER(Port);
    // (TYPE << 24) | (TYPE mask << 16) | (R_CTL << 8) | R_CTL mask, per ring.
    static const ULONG masks[DHI_MAX_RINGS][2] = {
        {0x08FF06F8, 0xE2FF04F8}, {0x01FE22FF, 0}, {0x05FF04FF, 0}, {0xE1FF04F8, 0x20FF04F8}};
    static const UCHAR counts[DHI_MAX_RINGS] = {2, 1, 1, 2};
    InitFormatCommand(Image, MBX_CONFIG_RING);
    Image->words[1] = Ring & 0xF;
    Image->bytes[CONFIG_RING_MASKS_BYTE] = counts[Ring];
    Image->words[2] = CONFIG_RING_WORD2;
    Image->words[3] = masks[Ring][0];
    Image->words[4] = masks[Ring][1];
}

void Dhi23AbFormatSetVar(DhiMailbox* Image, PortObject* Port, ULONG PciMaxRead) {
    InitFormatCommand(Image, MBX_SET_VAR);
    Image->words[1] = SET_VAR_WORD1;
    ULONG code;
    switch (PciMaxRead) {
        case 512:
            code = 0;
            break;
        case 1024:
            code = 1;
            break;
        case 2048:
            code = 2;
            break;
        case 4096:
            code = 3;
            break;
        default:
            CrvDebugTraceAdapter(
                Port->upperContext,
                "Dhi23AbFormatSetVar: Illegal value for Word2: %d: Forcing to default: 2048...\n",
                PciMaxRead);
            Port->pciMaxRead = 2048;
            code = SET_VAR_DEFAULT_CODE;
            break;
    }
    Image->words[2] = code;
}

void Dhi23AbFormatDumpVPD(DhiMailbox* Image, PortObject* Port, ULONG Chunk) {
    CrvDebugTraceAdapter(Port->upperContext, "Dhi23AbFormatDumpVPD...\n");
    InitFormatCommand(Image, MBX_DUMP_MEMORY);
    DhiMbxDump* dump = (DhiMbxDump*)Image;
    dump->type = DHI_DUMP_TO_EXTENSION;
    dump->regionId = DHI_DUMP_REGION_VPD;
    dump->regionOffset = (USHORT)(Chunk * VPD_CHUNK_BYTES);
    dump->wordCount = VPD_CHUNK_WORDS;
    dump->dataOffset = DHI_MBX_HOST_EXTENSION_OFFSET;
}

void Dhi23AbFormatInitLink(DhiMailbox* Image, PortObject* Port, UCHAR AlPa) {
    CrvDeviceExtension* adapter = Port->upperContext;
    InitFormatCommand(Image, MBX_INIT_LINK);
    Image->bytes[4] = AlPa;
    USHORT flags = (USHORT)Port->initLinkFlags;
    CrvDebugTraceAdapter(adapter, "Dhi23AbFormatInitLink: Link flags: %X...\n", (ULONG)flags);
    if (Port->linkSpeed != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbFormatInitLink: Forcing link speed to: %d...\n",
                             (ULONG)Port->linkSpeed);
        flags |= LINK_FLAG_FIXED_SPEED;
        Image->words[3] = Port->linkSpeed;
    } else {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbFormatInitLink: Using auto link speed selection...\n");
    }
    Image->bytes[8] = (UCHAR)flags;
    Image->bytes[9] = (UCHAR)(flags >> 8);
}

void Dhi23AbFormatConfigMSI(DhiMailbox* Image, PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    InitFormatCommand(Image, MBX_CONFIG_MSI);
    Image->words[2] = MSI_SOURCES;
    Image->words[MSI_AUTO_CLEAR_WORD] = 0;
    Image->words[MSI_AUTO_CLEAR_WORD + 1] = 0;
    if (!Port->dhi3Mode) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbFormatConfigMSI: Not in DHI3 mode: autoclear suppressed...\n");
    }
    if (Port->readRevWord2 == READ_REV_HC_WORKAROUND) {
        port->hcWorkaround = 1;
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbFormatConfigMSI: Number of messages: %d...\n",
                         (ULONG)Port->msiMessagesInUse);
    if (Port->msiMessagesInUse <= 1) {
        return;
    }
    UCHAR message = 0;
    for (ULONG bit = 0; bit < 32; bit++) {
        if ((MSI_SOURCES & (1U << bit)) == 0) {
            continue;
        }
        Image->bytes[MSI_MAP_OFFSET + (bit ^ 3)] = message;
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbFormatConfigMSI: Message ordinal: %d: configed to message number: %d...\n", bit,
            (ULONG)message);
        message++;
    }
}

void Dhi23AbMapMSI(PortObject* Port, MbxRequest* Request) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter, "Dhi23AbMapMSI: NumMsi: %d...\n", (ULONG)Port->msiMessagesInUse);
    if (Port->msiMessagesInUse < 2) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbMapMSI: Mapping not needed...\n");
        return;
    }
    Dhi23AbFormatConfigMSI(&Request->image, Port);
    USHORT status = InitIssue(Port, Request);
    if (status != MBX_SUCCESS) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbMapMSI: Config MSI failed: status: %X...\n",
                             (ULONG)status);
        Port->msiMessagesInUse = 1;
        return;
    }
    port->autoClear[0] = Request->image.words[MSI_AUTO_CLEAR_WORD];
    port->autoClear[1] = Request->image.words[MSI_AUTO_CLEAR_WORD + 1];
    CrvDebugTraceAdapter(
        adapter,
        "Dhi23AbMapMSI: Config MSI complete: NumMSI: %d: AutoClear0: %X: AutoClear1: %X...\n",
        (ULONG)Port->msiMessagesInUse, port->autoClear[0], port->autoClear[1]);
}

void Dhi23AbParseVpd(PortObject* Port) {
    const UCHAR* image = Port->vpdImage;
    ULONG offset = 0;
    while (offset + VPD_LARGE_HEADER <= DHI_VPD_IMAGE_SIZE) {
        UCHAR tag = image[offset];
        ULONG length = image[offset + 1] | ((ULONG)image[offset + 2] << 8);
        ULONG start = offset + VPD_LARGE_HEADER;
        if (tag == VPD_TAG_IDENTIFIER) {
            offset = start + length;
            continue;
        }
        if (tag != VPD_TAG_READ_ONLY) {
            return;
        }
        ULONG end = start + length < DHI_VPD_IMAGE_SIZE ? start + length : DHI_VPD_IMAGE_SIZE;
        ULONG at = start;
        while (at + VPD_KEYWORD_HEADER <= end) {
            CHAR k0 = (CHAR)image[at];
            CHAR k1 = (CHAR)image[at + 1];
            ULONG n = image[at + 2];
            const UCHAR* value = image + at + VPD_KEYWORD_HEADER;
            // Only the part of the value that lies inside the image is taken.
            ULONG inside = DHI_VPD_IMAGE_SIZE - (at + VPD_KEYWORD_HEADER);
            ULONG take = n < inside ? n : inside;
            if (k0 == 'S' && k1 == 'N') {
                InitStoreKeyword(Port->vpdSerialNumber, DHI_VPD_SN_SIZE, value, take,
                                 &Port->vpdSnPresent);
            } else if (k0 == 'V' && n != 0) {
                switch (k1) {
                    case '1':
                        InitStoreKeyword(Port->vpdModelDescription, DHI_VPD_V1_SIZE, value, take,
                                         &Port->vpdV1Present);
                        break;
                    case '2':
                        InitStoreKeyword(Port->vpdModelName, DHI_VPD_V2_SIZE, value, take,
                                         &Port->vpdV2Present);
                        break;
                    case '3':
                        InitStoreKeyword(Port->vpdV3, DHI_VPD_V3_SIZE, value, take,
                                         &Port->vpdV3Present);
                        break;
                    case '4':
                        InitStoreKeyword(Port->vpdV4, DHI_VPD_V4_SIZE, value, take,
                                         &Port->vpdV4Present);
                        break;
                    default:
                        break;
                }
            }
            at += VPD_KEYWORD_HEADER + n;
        }
        offset = start + length;
    }
}

void Dhi23AbOutputAdapterType(PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    if (Port->vpdPresent) {
        Dhi23AbParseVpd(Port);
        if (Port->vpdV1Present) {
            InitTraceText(Port, "Dhi4AbOutputAdapterType: Description:   %s...\n",
                          Port->vpdModelDescription, DHI_VPD_V1_SIZE);
        }
        if (Port->vpdV2Present) {
            InitTraceText(Port, "Dhi4AbOutputAdapterType: Model:         %s...\n",
                          Port->vpdModelName, DHI_VPD_V2_SIZE);
        }
        if (Port->vpdSnPresent) {
            InitTraceText(Port, "Dhi4AbOutputAdapterType: Serial Number: %s...\n",
                          Port->vpdSerialNumber, DHI_VPD_SN_SIZE);
        }
        return;
    }
    ULONG type = Port->adapterType;
    PCSTR name = type < INIT_MODEL_NAMES ? InitModelNames[type] : nullptr;
    if (type == 9 && Port->pciDeviceId == DEVICE_ID_TYPE9_ALTERNATE) {
        name = INIT_TYPE9_ALTERNATE_NAME;
    }
    if (name == nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbOutputAdapterType: Have unrecognized adapter type...\n");
        return;
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbOutputAdapterType: Adapter model: %s...\n", name);
}

// The link-speed capability word of READ_CONFIG (0 when READ_CONFIG failed).
ULONG Dhi23AbReadLinkSpeedMask(PortObject* Port) {
    return Dhi23AbGetPort(Port)->linkCapability;
}

void Dhi23AbSetSupportedSpeed(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    ULONG l = port->linkCapability;
    ULONG maximum = (l & 0x100)           ? 10
                    : (l & 0x80)          ? 8
                    : (l & 0x40)          ? 4
                    : (l & 0x20)          ? 3
                    : (l & 0x8)           ? 2
                    : (l >= 3 && l <= 23) ? 1
                                          : 0;
    CrvDebugTraceAdapter(adapter,
                         "Dhi23AbSetSupportedSpeed: Supported link speed is: %d: LMTCopy: %X...\n",
                         maximum, l);
    if (Port->linkSpeed > maximum) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbSetSupportedSpeed: Invalid linkSpeed selection: %X: reverting to auto...\n",
            (ULONG)Port->linkSpeed);
        CrvStorEventLog(adapter, EVENT_LINK_SPEED_INVALID, Port->linkSpeed, 0, 0, 0);
        InitReport(Port, DHI_EVENT_SEVERITY_ERROR, DHI_EVENT_LINK_SPEED_ABOVE_MAXIMUM,
                   (ULONG)Port->linkSpeed << 8);
        Port->linkSpeed = 0;
    }
    if (Port->linkSpeed != 0) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbSetSupportedSpeed: Operational link speed is: %d...\n",
                             (ULONG)Port->linkSpeed);
    } else {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbSetSupportedSpeed: Operational link speed is: AUTO...\n");
    }
}

namespace {

// What tells the first initialisation and the re-initialisation apart in the mailbox sequence
// they share: the trace prefix and the event codes through entry 13.
struct InitRoad {
    PCSTR name;
    PCSTR unknownTypeName;  // the prefix of the unrecognised-type trace
    UCHAR readRevFailed;
    UCHAR readRevNotValid;
    UCHAR typeUnknown;
    UCHAR configPortFailed;
    UCHAR setVarFailed;
    UCHAR readConfigFailed;
    UCHAR configRingFailed;  // + ring ordinal
    UCHAR reinitialize;
};

const InitRoad InitFirstRoad = {
    "Dhi23AbInitializeAdapter",     "DhiAbInitializeAdapter",
    DHI_EVENT_READ_REV_FAILED,      DHI_EVENT_READ_REV_NOT_VALID,
    DHI_EVENT_ADAPTER_TYPE_UNKNOWN, DHI_EVENT_CONFIG_PORT_FAILED,
    DHI_EVENT_SET_VAR_FAILED,       DHI_EVENT_READ_CONFIG_FAILED,
    DHI_EVENT_CONFIG_RING_FAILED,   FALSE,
};

const InitRoad InitReRoad = {
    "Dhi23AbReInitializeAdapter",          "Dhi23AbReInitializeAdapter",
    DHI_EVENT_REINIT_READ_REV_FAILED,      DHI_EVENT_REINIT_READ_REV_NOT_VALID,
    DHI_EVENT_REINIT_ADAPTER_TYPE_UNKNOWN, DHI_EVENT_REINIT_CONFIG_PORT_FAILED,
    DHI_EVENT_REINIT_SET_VAR_FAILED,       DHI_EVENT_REINIT_READ_CONFIG_FAILED,
    DHI_EVENT_REINIT_CONFIG_RING_FAILED,   TRUE,
};

// A value the adapter's initialisation check accepts, from READ_NV words 5 and 6 and the
// READ_REV factor.
ULONG InitComputeHbaInitParm(PortObject* Port, ULONG Factor) {
    ULONG w5 = Port->readNvWords[0], w6 = Port->readNvWords[1];
    ULONG folded = ((w5 & 0xFFFF) ^ (w6 >> 16)) | (((w5 >> 16) ^ (w6 & 0xFFFF)) << 16);
    return folded ^ (Factor * HBA_INIT_MULTIPLIER);
}

BOOLEAN InitReadRev(PortObject* Port, MbxContext* Context, const InitRoad* Road) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    MbxRequest* request = InitPolledRequest(Context);
    InitFormatCommand(&request->image, MBX_READ_REV);
    request->image.words[1] = READ_REV_REQUEST;
    USHORT status = InitIssue(Port, request);
    const ULONG* w = request->image.words;
    if (status != MBX_SUCCESS) {
        CrvDebugTraceAdapter(adapter, "%s: Failure occured on ReadRev: %X...\n", Road->name,
                             (ULONG)status);
        InitReport(Port, DHI_EVENT_SEVERITY_ERROR, Road->readRevFailed, 0);
        return InitFail(Port, Context, DHI_STATUS_DEVICE_ERROR);
    }
    if ((w[1] & READ_REV_VALID) == 0) {
        CrvDebugTraceAdapter(adapter, "%s: Have unknown adapter type...\n", Road->name);
        InitReport(Port, DHI_EVENT_SEVERITY_ERROR, Road->readRevNotValid, 0);
        return InitFail(Port, Context, DHI_STATUS_DEVICE_ERROR);
    }
    Port->operationalFwId = w[READ_REV_WORD_FW_ID];
    Port->readRevWord2 = w[2];
    CHAR name[sizeof(Port->firmwareName) + 1];
    RtlCopyMemory(name, &w[READ_REV_WORD_FW_NAME], sizeof(Port->firmwareName));
    name[sizeof(Port->firmwareName)] = '\0';
    CrvDebugTraceAdapter(adapter, "%s: READ_REV: FwName: %s: operationalFwId: %X...\n", Road->name,
                         name, Port->operationalFwId);
    Port->dhi3Overlay = 0;
    if (request->image.bytes[READ_REV_FEATURE_LEVEL_BYTE] < READ_REV_DHI3_FEATURE_LEVEL) {
        CrvDebugTraceAdapter(adapter, "%s: Using DHI2 Overlay...\n", Road->name);
        CrvStorEventLog(adapter, EVENT_DHI2_OVERLAY, 0, 0, 0, 0);
    } else {
        CrvDebugTraceAdapter(adapter, "%s: Using DHI3 Overlay...\n", Road->name);
        CrvStorEventLog(adapter, EVENT_DHI3_OVERLAY, 0, 0, 0, 0);
        Port->dhi3Overlay = 1;
    }
    if (port->dhiMode == DHI_MODE_DHI3 && !Port->dhi3Overlay) {
        CrvDebugTraceAdapter(adapter, "%s: DHIMode = 3 but using DHI2 Overlay...\n", Road->name);
        CrvStorEventLog(adapter, EVENT_DHI3_MODE_WITHOUT_OVERLAY, 0, 0, 0, 0);
    }
    RtlCopyMemory(Port->firmwareName, &w[READ_REV_WORD_FW_NAME], sizeof(Port->firmwareName));
    Port->familyMask = DHI_FAMILY_MASK_DHI23;
    USHORT mask = 0;
    Port->adapterType = Dhi23AbGetAdapterType(w[READ_REV_WORD_FAMILY], &mask);
    if (Port->adapterType == 0) {
        CrvDebugTraceAdapter(adapter, "%s: Have unrecognized adapter type: %X...\n",
                             Road->unknownTypeName, w[READ_REV_WORD_FAMILY] & 0xF00000);
        Port->familyMask = 0;
        InitReport(Port, DHI_EVENT_SEVERITY_ERROR, Road->typeUnknown, 0);
        return InitFail(Port, Context, DHI_STATUS_DEVICE_ERROR);
    }
    Port->familyMask = mask;
    port->hbaInitFactor = w[READ_REV_WORD_FACTOR];
    return TRUE;
}

void InitReadNv(PortObject* Port, MbxContext* Context) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    ULONG factor = port->hbaInitFactor;
    MbxRequest* request = InitPolledRequest(Context);
    InitFormatCommand(&request->image, MBX_READ_NV);
    if (InitIssue(Port, request) != MBX_SUCCESS) {
        return;
    }
    for (ULONG i = 0; i < 4; i++) {
        Port->readNvWords[i] = request->image.words[5 + i];
    }
    port->hbaInitParm = InitComputeHbaInitParm(Port, factor);
    CrvDebugTraceAdapter(Port->upperContext, "Dhi23AbInitializeAdapter: Computed HBAInitParm...\n");
}

BOOLEAN InitConfigPort(PortObject* Port, MbxContext* Context, const InitRoad* Road) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    MbxRequest* request = InitPolledRequest(Context);
    CrvSanityZeroMemory(port->pcb, DHI23_PCB_SIZE);
    Port->hostMailbox = port->pcb + DHI23_PCB_HOST_MAILBOX_OFFSET;
    Dhi23AbFormatConfigPort(&request->image, Port);
    USHORT status = InitIssue(Port, request);
    if (status == MBX_STATUS_DHI3_REFUSED) {
        CrvDebugTraceAdapter(
            adapter, "%s: ConfigPort failed in DHI3 mode: reverting to DHI2 mode...\n", Road->name);
        Port->dhi3Overlay = 0;
        CrvSanityZeroMemory(port->pcb, DHI23_PCB_SIZE);
        Dhi23AbFormatConfigPort(&request->image, Port);
        status = InitIssue(Port, request);
    }
    if (status != MBX_SUCCESS) {
        CrvDebugTraceAdapter(adapter, "%s: Configure port failed: %X...\n", Road->name,
                             (ULONG)status);
        CrvStorEventLog(adapter, EVENT_CONFIG_PORT_FAILED, status, 0, 0, 0);
        InitReport(Port, DHI_EVENT_SEVERITY_ERROR, Road->configPortFailed, 0);
        Port->dhi3Mode = 0;
        Port->dhi3Granted = 0;
        Port->hostMailbox = nullptr;
        if (!Road->reinitialize) {
            port->pcb = nullptr;
        }
        // A re-initialisation keeps the PCB: it is the port's memory for the next attempt.
        return InitFail(Port, Context, DHI_STATUS_DEVICE_ERROR);
    }
    CrvDebugTraceAdapter(adapter, "%s: Configure port complete...\n", Road->name);
    ULONG granted = request->image.words[11];
    if (granted & FEATURE_INB) {
        CrvDebugTraceAdapter(adapter, "%s: INB ENabled...\n", Road->name);
    } else {
        CrvDebugTraceAdapter(adapter, "%s: INB DISabled...\n", Road->name);
        Port->inbRequested = 0;
    }
    if (granted & FEATURE_CRP) {
        CrvDebugTraceAdapter(adapter, "%s: CRP ENabled...\n", Road->name);
    } else {
        CrvDebugTraceAdapter(adapter, "%s: CRP DISabled...\n", Road->name);
        Port->crpRequested = 0;
    }
    if (granted & FEATURE_ERBM) {
        CrvDebugTraceAdapter(adapter, "%s: ERBM ENabled...\n", Road->name);
    } else {
        CrvDebugTraceAdapter(adapter, "%s: ERBM DISabled...\n", Road->name);
        port->erbmEnable = 0;
    }
    Port->npivGranted = (UCHAR)((granted & FEATURE_NPIV) != 0);
    CrvDebugTraceAdapter(adapter,
                         Port->npivGranted ? "%s: NPIV ENabled...\n" : "%s: NPIV DISabled...\n",
                         Road->name);
    Port->vsanGranted = (UCHAR)((granted & FEATURE_VSAN) != 0);
    if (Road->reinitialize) {
        CrvDebugTraceAdapter(adapter,
                             Port->vsanGranted ? "%s: VSAN ENabled...\n" : "%s: VSAN DISabled...\n",
                             Road->name);
    }
    Port->redirectionEnabled = (UCHAR)((granted & FEATURE_REDIRECTION) != 0);
    CrvDebugTraceAdapter(
        adapter,
        Port->redirectionEnabled ? "%s: Redirection ENabled...\n" : "%s: Redirection DISabled...\n",
        Road->name);
    CrvStorSetDifEnabled(adapter, 0);
    port->inbActive = Port->inbRequested;
    port->crpActive = Port->crpRequested;
    port->erbmActive = port->erbmEnable;
    Port->ringCount = DHI_MAX_RINGS;
    volatile UCHAR* owner = (volatile UCHAR*)Port->hostMailbox;
    *owner = (UCHAR)(*owner & ~DHI_MBX_OWNER_HOST_SET);
    port->mailboxInHostMemory = 1;
    if (Port->dhi3Mode) {
        Port->dhiLevel = DHI_LEVEL_3;
    }
    return TRUE;
}

void InitSetVar(PortObject* Port, MbxContext* Context, const InitRoad* Road) {
    CrvDeviceExtension* adapter = Port->upperContext;
    if (Port->pciMaxRead != 0) {
        MbxRequest* request = InitPolledRequest(Context);
        Dhi23AbFormatSetVar(&request->image, Port, Port->pciMaxRead);
        USHORT status = InitIssue(Port, request);
        if (status != MBX_SUCCESS) {
            CrvDebugTraceAdapter(adapter, "%s: SET_VAR failed: %X...\n", Road->name, (ULONG)status);
            InitReport(Port, DHI_EVENT_SEVERITY_WARNING, Road->setVarFailed, 0);
            return;
        }
    }
    CrvDebugTraceAdapter(adapter, "%s: SET_VAR complete: PciMaxRead: %X...\n", Road->name,
                         Port->pciMaxRead);
}

void InitAsynchEna(PortObject* Port, MbxContext* Context, const InitRoad* Road) {
    MbxRequest* request = InitPolledRequest(Context);
    InitFormatCommand(&request->image, MBX_ASYNCH_ENA);
    USHORT status = InitIssue(Port, request);
    if (status != MBX_SUCCESS) {
        Port->temperatureKind = DHI_TEMPERATURE_NOT_AVAILABLE;
    }
    CrvDebugTraceAdapter(Port->upperContext, "%s: ASYNCH_ENA complete: status: %X...\n", Road->name,
                         (ULONG)status);
}

void InitReadConfig(PortObject* Port, MbxContext* Context, const InitRoad* Road) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    MbxRequest* request = InitPolledRequest(Context);
    InitFormatCommand(&request->image, MBX_READ_CONFIG);
    if (InitIssue(Port, request) != MBX_SUCCESS) {
        InitReport(Port, DHI_EVENT_SEVERITY_ERROR, Road->readConfigFailed, 0);
        CrvDebugTraceAdapter(adapter, "%s:   Read config command failed...\n", Road->name);
        return;
    }
    const ULONG* w = request->image.words;
    Port->maxXri = (USHORT)w[12];
    Port->maxRpi = (USHORT)w[14];
    ULONG vpi = w[18] & 0xFFFF;
    Port->maxVpiCount = (USHORT)(vpi < 256 ? vpi : 256);
    port->linkCapability = w[9];
    if (Road->reinitialize) {
        CrvDebugTraceAdapter(adapter, "%s: Max XRI %d: Avail XRI: %d...\n", Road->name,
                             (ULONG)Port->maxXri, w[15]);
    } else {
        CrvDebugTraceAdapter(adapter, "%s: Max XRI %d: Avail XRI: %d: Max RPI: %d...\n", Road->name,
                             (ULONG)Port->maxXri, w[15], (ULONG)Port->maxRpi);
    }
    Dhi23AbSetSupportedSpeed(Port);
}

void InitReadVpd(PortObject* Port, MbxContext* Context) {
    CrvDeviceExtension* adapter = Port->upperContext;
    PUCHAR extension = (PUCHAR)Port->hostMailbox + DHI_MBX_HOST_EXTENSION_OFFSET;
    for (ULONG chunk = 0; chunk < VPD_CHUNKS; chunk++) {
        CrvSanityZeroMemory(extension, VPD_CHUNK_BYTES);
        MbxRequest* request = InitPolledRequest(Context);
        Dhi23AbFormatDumpVPD(&request->image, Port, chunk);
        USHORT status = InitIssue(Port, request);
        if (status != MBX_SUCCESS) {
            CrvDebugTraceAdapter(adapter, "Dhi23AbInitializeAdapter: Dump VPD failed: %X...\n",
                                 (ULONG)status);
            break;
        }
        if (((DhiMbxDump*)&request->image)->wordCount == 0) {
            break;
        }
        CrvDebugTraceAdapter(adapter, "Dhi23AbInitializeAdapter: Have VPD...\n");
        Port->vpdPresent = 1;
        RtlCopyMemory(Port->vpdImage + chunk * VPD_CHUNK_BYTES, extension, VPD_CHUNK_BYTES);
    }
}

BOOLEAN InitConfigRings(PortObject* Port, MbxContext* Context, const InitRoad* Road) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    static const PCSTR configured[DHI_MAX_RINGS] = {
        "%s:   FCP Initiator Ring configured...\n",
        "%s:   RCV ELS Request Ring configured...\n",
        "%s:   IP Sequence Ring configured...\n",
        "%s:   WSD Sequence Ring configured...\n",
    };
    for (UCHAR i = 0; i < DHI_MAX_RINGS; i++) {
        Port->ringTypes[i] = DHI_RING_TYPE_NONE;
        Dhi23RingDescriptor* d = &port->ringDescriptors[i];
        d->commandBase =
            port->commandRings + (ULONG)i * DHI23_RING_ENTRIES * port->commandEntrySize;
        d->lastCommandIndex = DHI23_RING_ENTRIES - 1;
        d->responseBase =
            port->responseRings + (ULONG)i * DHI23_RING_ENTRIES * port->responseEntrySize;
        d->lastResponseIndex = DHI23_RING_ENTRIES - 1;
        d->flags = 0;
        d->issueClaim = 0;
        MbxRequest* request = InitPolledRequest(Context);
        Dhi23AbFormatConfigRing(&request->image, Port, i);
        USHORT status = InitIssue(Port, request);
        if (status != MBX_SUCCESS) {
            InitReport(Port, DHI_EVENT_SEVERITY_ERROR, (UCHAR)(Road->configRingFailed + i), 0);
            CrvStorEventLog(adapter, EVENT_CONFIG_RING_FAILED, status, 0, 0, 0);
            return InitFail(Port, Context, DHI_STATUS_DEVICE_ERROR);
        }
        Port->ringTypes[i] = i;
        PULONG group = port->adapterMemory + port->hostGroupOffset;
        StorPortWriteRegisterUlong(adapter, group + 2 * i, 0);
        StorPortWriteRegisterUlong(adapter, group + 2 * i + 1, 0);
        CrvDebugTraceAdapter(adapter, configured[i], Road->name);
    }
    return TRUE;
}

// Step 13 of the sequence: the FC port layer's DMA area and the scratch page. The first
// initialisation takes them; a re-initialisation keeps both and clears the area's start.
BOOLEAN InitFcDmaArea(PortObject* Port, MbxContext* Context, const InitRoad* Road) {
    if (Road->reinitialize) {
        if (Port->fcDmaArea == nullptr) {
            return InitFail(Port, Context, DHI_STATUS_NO_RESOURCES);
        }
        CrvSanityZeroMemory(Port->fcDmaArea, FC_DMA_AREA_SIZE);  // the first 5,840 bytes
        return TRUE;
    }
    ULONG dmaSize = Port->enableNpiv ? FC_DMA_AREA_SIZE_NPIV : FC_DMA_AREA_SIZE;
    PUCHAR dma = nullptr;
    PUCHAR scratch = nullptr;
    ULONG64 scratchPhysical = 0;
    if (!InitTakeUncached(Port, dmaSize, &dma, &Port->fcDmaPhysical) ||
        !InitTakeUncached(Port, DHI_SCRATCH_PAGE_SIZE, &scratch, &scratchPhysical)) {
        return InitFail(Port, Context, DHI_STATUS_NO_RESOURCES);
    }
    CrvSanityZeroMemory(dma, dmaSize);
    Port->fcDmaArea = dma;
    Port->scratchPage = scratch;
    Port->scratchPhysicalLow = (ULONG)scratchPhysical;
    Port->scratchPhysicalHigh = (ULONG)(scratchPhysical >> 32);
    return TRUE;
}

}  // namespace

BOOLEAN Dhi23AbRunBringUpCommands(PortObject* Port, BOOLEAN Reinitialize) {
    const InitRoad* road = Reinitialize ? &InitReRoad : &InitFirstRoad;
    if (Dhi23AbGetPort(Port)->pcb == nullptr) {
        return InitFail(Port, nullptr, DHI_STATUS_NO_RESOURCES);
    }
    MbxContext* context = nullptr;
    NTSTATUS status = DhiCommonAllocMbxContext(Port, FALSE, nullptr, &context);
    if (status != STATUS_SUCCESS) {
        return InitFail(Port, nullptr, status);
    }
    if (!InitReadRev(Port, context, road)) {
        return FALSE;
    }
    InitReadNv(Port, context);
    if (!InitConfigPort(Port, context, road)) {
        return FALSE;
    }
    InitSetVar(Port, context, road);
    InitAsynchEna(Port, context, road);
    InitReadConfig(Port, context, road);
    if (!road->reinitialize) {
        InitReadVpd(Port, context);
    }
    Dhi23AbOutputAdapterType(Port);  // a re-initialisation works on the VPD kept from the first
    if (!InitFcDmaArea(Port, context, road) || !InitConfigRings(Port, context, road)) {
        return FALSE;
    }
    DhiCommonFreeMbxContext(Port, context);
    Port->lastStatus = STATUS_SUCCESS;
    CrvDebugTraceAdapter(Port->upperContext, "%s: Done...\n", road->name);
    return TRUE;
}

BOOLEAN Dhi23AbInitializeAdapter(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter, "Dhi23AbInitializeAdapter: Beginning initialization...\n");
    DhiCommonInitIoTagList(Port);
    DhiCommonInitTrackingList(Port);
    if (!Dhi23AbResetAdapter(Port)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbInitializeAdapter: Couldn't bring port to READY...\n");
        return InitFail(Port, nullptr, DHI_STATUS_DEVICE_ERROR);
    }
    ULONG commandSize = port->dhi3Resources ? DHI23_RING_ENTRIES * DHI23_COMMAND_SIZE_DHI3 * 4
                                            : DHI23_RING_ENTRIES * DHI23_COMMAND_SIZE_DHI2 * 4;
    ULONG responseSize = port->dhi3Resources ? DHI23_RING_ENTRIES * DHI23_RESPONSE_SIZE_DHI3 * 4
                                             : DHI23_RING_ENTRIES * DHI23_RESPONSE_SIZE_DHI2 * 4;
    if (!InitTakeUncached(Port, DHI23_PCB_SIZE, &port->pcb, &port->pcbPhysical) ||
        !InitTakeUncached(Port, commandSize, &port->commandRings, &port->commandRingsPhysical) ||
        !InitTakeUncached(Port, responseSize, &port->responseRings, &port->responseRingsPhysical)) {
        return InitFail(Port, nullptr, DHI_STATUS_NO_RESOURCES);
    }
    port->pcbSize = DHI23_PCB_SIZE;
    CrvDebugTraceAdapter(adapter, "Dhi23AbInitializeAdapter: Allocated PCB: AllocSize: %d...\n",
                         (ULONG)DHI23_PCB_SIZE);
    return Dhi23AbRunBringUpCommands(Port, FALSE);
}

BOOLEAN DhiCommonRingConstructor(PortObject* Port, UCHAR Type, UCHAR Ordinal) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    DhiResourceRequest request = {};
    request.size = sizeof(RingObject);
    if (!DhiCommonAllocResource(adapter, DHI_POOL_NONPAGED, &request)) {
        CrvDebugTraceAdapter(adapter,
                             "DhiCommonRingConstructor: Failed to allocate Ring Object...\n");
        return FALSE;
    }
    RingObject* ring = (RingObject*)request.virtualAddress;
    CrvSanityZeroMemory(ring, sizeof(*ring));
    Port->rings[Ordinal] = ring;
    ring->ordinal = Ordinal;
    ring->type = Type;
    ring->ops.port = Port;
    ring->descriptor = &port->ringDescriptors[Ordinal];
    CrvSanityInitializeListHead(&ring->resetList);
    CrvSanityInitializeListHead(&ring->waitQueue);
    CrvSanityInitializeListHead(&ring->freeList);
    if (!DhiCommonInitIocbContextPool(ring, DhiCommonGetPoolSizeByType(Port, Type))) {
        return FALSE;
    }
    ring->ops.StartIocbCommand = Dhi23AbStartIocbCommand;
    ring->ops.QueueReceive = Dhi23AbQueueReceive;
    ring->ops.RingAbortAll = Dhi23AbRingAbortAll;
    ring->ops.StartWQECommand = Dhi23AbStartEnhancedIocbSlot;
    ring->ops.ResetRing = Dhi23AbResetRing;
    if (!Dhi23AbConstructHBQObjects(Port, ring)) {
        return FALSE;
    }
    CrvDebugTraceAdapter(
        adapter, "DhiCommonRingConstructor: Constructed Ring Object for ring: %d, type: %d...\n",
        (ULONG)Ordinal, (ULONG)Type);
    if (Ordinal == 0) {
        ring->ops.StartIocbCommand = Dhi23AbStartEnhancedIocbCommand;
        CrvDebugTraceAdapter(adapter,
                             "DhiCommonRingConstructor: Using enhanced path for ring: %d...\n",
                             (ULONG)Ordinal);
    }
    return TRUE;
}

USHORT Dhi23AbEnableInterrupt(PortObject* Port, USHORT MessagesGranted) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    MbxContext* context = nullptr;
    NTSTATUS status = DhiCommonAllocMbxContext(Port, FALSE, nullptr, &context);
    if (status != STATUS_SUCCESS) {
        Port->lastStatus = status;
        return 0;
    }
    MbxRequest* request = InitPolledRequest(context);
    if (InitParam(port, CRV_ROW_PERSIST_LNK_DN) != 0 && Port->adapterType != DHI_ADAPTER_TYPE_25) {
        Port->persistentLinkDown = 1;
    } else {
        Port->persistentLinkDown = 0;
        ULONG flags;
        switch (Port->topology) {
            case 0:
                flags = LINK_FLAG_LOOP;
                CrvDebugTraceAdapter(adapter, "Dhi23AbEnableInterrupt:   Topology select: AL...\n");
                break;
            case 1:
                flags = LINK_FLAG_PT2PT;
                CrvDebugTraceAdapter(adapter,
                                     "Dhi23AbEnableInterrupt:   Topology select: Pt2Pt...\n");
                break;
            case 3:
                flags = LINK_FLAG_AUTO | LINK_FLAG_PT2PT;
                CrvDebugTraceAdapter(adapter,
                                     "Dhi23AbEnableInterrupt:   Topology select: Auto, Pt2Pt...\n");
                break;
            default:
                flags = LINK_FLAG_AUTO | LINK_FLAG_LOOP;
                CrvDebugTraceAdapter(adapter,
                                     "Dhi23AbEnableInterrupt:   Topology select: Auto, AL...\n");
                break;
        }
        Port->initLinkFlags = flags | LINK_FLAG_4000;
        Dhi23AbFormatInitLink(&request->image, Port, 0);
        USHORT result = InitIssue(Port, request);
        UCHAR code = DHI_EVENT_INIT_LINK_FAILED;
        if (result == MBX_STATUS_INVALID_LINK_SPEED) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi23AbEnableInterrupt:   Invalid link speed: %d: forcing auto-link speed...\n",
                (ULONG)Port->linkSpeed);
            Port->linkSpeed = 0;
            Dhi23AbFormatInitLink(&request->image, Port, 0);
            result = InitIssue(Port, request);
            code = DHI_EVENT_INIT_LINK_AUTO_FAILED;
        }
        if (result != MBX_SUCCESS) {
            CrvDebugTraceAdapter(
                adapter, "Dhi23AbEnableInterrupt:   Init Link command failed: ffStatus: %X...\n",
                (ULONG)result);
            InitReport(Port, DHI_EVENT_SEVERITY_ERROR, code, 0);
            CrvStorEventLog(adapter, EVENT_INIT_LINK_FAILED, result, 0, 0, 0);
            DhiCommonFreeMbxContext(Port, context);
            Port->lastStatus = DHI_STATUS_DEVICE_ERROR;
            return 0;
        }
        CrvDebugTraceAdapter(adapter, "Dhi23AbEnableInterrupt:   Init Link command issued...\n");
    }
    Port->msiMessagesInUse = MessagesGranted;
    CrvDebugTraceAdapter(adapter, "Dhi23AbEnableInterrupt:   NumMsi: %d...\n",
                         (ULONG)MessagesGranted);
    if (MessagesGranted != 0) {
        Dhi23AbMapMSI(Port, request);
    }
    DhiCommonFreeMbxContext(Port, context);
    if (Port->msiMessagesInUse != MessagesGranted) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbEnableInterrupt: NumMSI downshifted to %d...\n",
                             (ULONG)Port->msiMessagesInUse);
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbEnableInterrupt:   Enabling interrupts: %X...\n",
                         HC_ENABLE_ALL);
    port->hostControlCopy = 0;
    Dhi23AbWriteRegister(port, DHI_REG_HC, HC_ENABLE_ALL);
    return Port->msiMessagesInUse;
}
