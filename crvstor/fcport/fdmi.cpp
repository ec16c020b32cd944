// FDMI: the management-server requests of the physical port and of virtual ports (DHBA, DPRT,
// RHBA, RPA / RPRT and the discovered-port update), their attribute payloads and the answer
// handling that shortens the sequence on a failure. The requests go out through
// FcPortIssueSnsDiscovery. Adapter lock held throughout.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/names_queries.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"

// These values go on the wire: FcPutFdmiHeader writes the service and FDMI bytes as they are and
// the 16-bit command big-endian at byte 8 of the payload.
#define FC_CT_MANAGEMENT_SERVICE 0xFA
#define FC_CT_FDMI 0x10
#define FC_CT_RHBA 0x0200
#define FC_CT_RPRT 0x0210
#define FC_CT_RPA 0x0211
#define FC_CT_DHBA 0x0300
#define FC_CT_DPRT 0x0310
#define FC_CT_REJECT 0x8001

// Two scales with different numbers. The FC_FDMI_LEVEL values tell the payload builder how many
// attributes to send; the FC_RPRT_LEVEL values are stored in the base's rprtLevel. FDMI2 is 1 on
// the first and 2 on the second, so a value of one must not be passed where the other is expected.
#define FC_FDMI_LEVEL_FDMI1 0
#define FC_FDMI_LEVEL_FDMI2 1
#define FC_FDMI_LEVEL_KEEN 2
#define FC_RPRT_LEVEL_FDMI1 1
#define FC_RPRT_LEVEL_FDMI2 2
#define FC_RPRT_LEVEL_KEEN 3

#define FC_FDMI_DRIVER_VERSION "2.10a4"
#define FC_FDMI_OS_SUFFIX " for x64"
#define FC_SPEED_UNKNOWN 0x8000

// Relies on the numeric order of the step constants: the FDMI steps must stay between
// FC_CT_STEP_DHBA and FC_CT_STEP_RPA_COUNT, and a step of another kind placed between them would
// be taken for FDMI.
BOOLEAN FcPortIsFdmiStep(ULONG Step) {
    return Step >= FC_CT_STEP_DHBA && Step <= FC_CT_STEP_RPA_COUNT;
}

// DiscoveryId 0, or an object without a base, starts with DHBA. Another object goes straight to
// its port registration, at the level the fabric last accepted from DiscoveryId 0 as
// FcPortFdmiResponseHandler recorded it. With rprtLevel 3 it starts at the KEEN step; a level not
// yet recorded falls to the default, FDMI1.
ULONG FcPortFdmiStartCode(FcDiscoveryObject* Discovery) {
    if (Discovery->discoveryId == 0 || Discovery->base == nullptr) {
        return FC_CT_FDMI_CODE(FC_CT_STEP_DHBA);
    }
    switch (Discovery->base->shared.rprtLevel) {
        case FC_RPRT_LEVEL_KEEN:
            return FC_CT_FDMI_CODE(FC_CT_STEP_RPA_KEEN);
        case FC_RPRT_LEVEL_FDMI2:
            return FC_CT_FDMI_CODE(FC_CT_STEP_RPA_FDMI2);
        default:
            return FC_CT_FDMI_CODE(FC_CT_STEP_RPA_FDMI1);
    }
}

// ---- attribute writing, bounded by the request area ----

struct FcAttributeWriter {
    // Start of the whole request, not of the attribute list. Length and capacity count from here
    // too, so the builders start length past their fixed fields and can return it as the request
    // size.
    PUCHAR payload;
    ULONG length;    // bytes written so far
    ULONG capacity;  // bytes the payload may take
    ULONG count;     // attributes written
};

// One attribute {type, length, value padded with zeros to Padded bytes}; left out when it
// would pass the capacity.
static void FcPutAttribute(FcAttributeWriter* W, USHORT Type, const void* Value, ULONG Length,
                           ULONG Padded) {
    // The length sent includes the 4 bytes of type and length: a 4-byte word gives 8, an 8-byte
    // name gives 12.
    ULONG total = 4 + Padded;
    // An attribute is dropped whole, with length and count untouched, so the count written at the
    // end still matches the list. A shorter attribute after it may still fit.
    if (W->length + total > W->capacity || Length > Padded) {
        return;
    }
    PUCHAR p = W->payload + W->length;
    FcWriteBe16(p, 0, Type);
    FcWriteBe16(p, 2, (USHORT)total);
    // Zeroing first is what leaves the padding and a text's terminator zero, since the copy covers
    // Length bytes and not Padded.
    CrvSanityZeroMemory(p + 4, Padded);
    CrvSanityMemCopy(p + 4, Value, (LONG)Length);
    W->length += total;
    W->count++;
}

// A text with at least one terminating zero, padded to a multiple of 4.
static void FcPutText(FcAttributeWriter* W, USHORT Type, PCSTR Text) {
    // An empty text gives no attribute at all, which is how a missing firmware revision or
    // symbolic name disappears from the list.
    ULONG n = CrvSanityStrLen(Text);
    if (n == 0) {
        return;
    }
    if (n > 255) {
        n = 255;
    }
    // Adding 4 before rounding down leaves room for the zero: 3 characters take 4 bytes, 4 take 8,
    // and the clipped 255 take 256.
    FcPutAttribute(W, Type, Text, n, (n + 4) & ~3U);
}

static void FcPutWord(FcAttributeWriter* W, USHORT Type, ULONG Value) {
    UCHAR v[4];
    FcWriteBe32(v, 0, Value);
    FcPutAttribute(W, Type, v, 4, 4);
}

static void FcPutName(FcAttributeWriter* W, USHORT Type, const UCHAR* Name) {
    FcPutAttribute(W, Type, Name, FC_WWN_SIZE, FC_WWN_SIZE);
}

// The text after the first 'V' of the firmware revision, up to a blank or the end.
static void FcFirmwareText(PortObject* Port, PCHAR Out, ULONG Size) {
    // The name is bounded by its array size as well as by a zero, so an array filled to the end is
    // not read past. "FV2.10 A" gives "2.10"; a name without a 'V' gives an empty text. The n + 1
    // < Size test keeps the last byte for the terminator.
    const CHAR* s = Port->firmwareName;
    ULONG limit = sizeof(Port->firmwareName);
    ULONG i = 0;
    while (i < limit && s[i] != 0 && s[i] != 'V') {
        i++;
    }
    ULONG n = 0;
    if (i < limit && s[i] == 'V') {
        for (i++; i < limit && s[i] != 0 && s[i] != ' ' && n + 1 < Size; i++) {
            Out[n++] = s[i];
        }
    }
    Out[n] = 0;
}

// Handles 0 to 19 only, as ten is taken off once: 13 becomes "13". The callers pass fields of at
// most four bits, so 15 is the largest value.
static void FcAppendNumber(PCHAR Out, ULONG* N, ULONG Value) {
    if (Value >= 10) {
        Out[(*N)++] = '1';
        Value -= 10;
    }
    Out[(*N)++] = (CHAR)('0' + Value);
}

// First holds two numbers of four bits; Second holds a digit in bits 6-7, a letter index in bits
// 4-5 and a number in bits 0-3. 0x21 and 0x53 give "2.11A3". Out has no size parameter and must
// hold 10 bytes, for up to 9 characters and the zero.
ULONG FcPortFormatRomVersion(UCHAR First, UCHAR Second, PCHAR Out) {
    static const CHAR kLetters[4] = {'N', 'A', 'B', 'X'};
    ULONG n = 0;
    ULONG letter = (Second >> 4) & 3;
    ULONG number = Second & 0x0F;
    FcAppendNumber(Out, &n, First >> 4);
    Out[n++] = '.';
    FcAppendNumber(Out, &n, First & 0x0F);
    FcAppendNumber(Out, &n, (Second >> 6) & 3);
    // Letter index 3 with number 0 means no suffix: 0x21 and 0x70 give "2.11", while 0x71 gives
    // "2.11X1".
    if (letter != 3 || number != 0) {
        Out[n++] = kLetters[letter];
        FcAppendNumber(Out, &n, number);
    }
    Out[n] = 0;
    return n;
}

// The version attribute of Type: the firmware text on DHI-4 adapters; otherwise nothing, as
// the BIOS version bytes of the other families are not kept by this driver.
static void FcPortBuildVersionAttribute(FcAttributeWriter* W, PortObject* Port, USHORT Type) {
    if (DhiCommonGetDhiLevel(Port) < DHI_LEVEL_4) {
        return;
    }
    CHAR text[32];
    FcFirmwareText(Port, text, sizeof(text));
    FcPutText(W, Type, text);
}

// The OS name of the HBA attributes: the bridge's name, marked as the x64 edition where the
// name alone does not tell it (a workstation, or version 6.0).
static void FcOsNameText(CrvDeviceExtension* Adapter, PCHAR Out) {
    // The returned length is where the suffix goes, and the suffix is copied with its terminating
    // zero, so Out needs room for both. A server of version 6.1 keeps the plain name, as does a
    // name starting with 'U'.
    ULONG n = CrvBridgeBuildOsName(Adapter, Out);
    BOOLEAN versionSixZero = (BOOLEAN)(Adapter->osMajor == 6 && Adapter->osMinor == 0);
    if (n != 0 && Out[0] != 'U' && (!Adapter->osIsServer || versionSixZero)) {
        CrvSanityMemCopy(Out + n, FC_FDMI_OS_SUFFIX, sizeof(FC_FDMI_OS_SUFFIX));
    }
}

// Size holds for both buffers. The fallback texts are copied without checking it, so it must be at
// least 39, the longer text with its zero.
static void FcModelTexts(PortObject* Port, PCHAR Model, PCHAR Description, ULONG Size) {
    if (DhiCommonGetModelName(Port, Model, Size) == 0) {
        CrvSanityStrCopy(Model, "CVN-FC");
    }
    if (DhiCommonGetModelDescription(Port, Description, Size) == 0) {
        CrvSanityStrCopy(Description, "Corvane Fibre Channel Host Bus Adapter");
    }
}

// Writes the RHBA body behind the 16-byte header and returns the length of the whole request.
// Capacity must cover the 40 fixed bytes, since only the attributes are checked against it. The
// names come from the base object, not from the discovery object.
ULONG FcPortBuildHbaAttributes(FcDiscoveryObject* Discovery, PUCHAR Payload, ULONG Capacity,
                               BOOLEAN Fdmi2) {
    PortObject* port = Discovery->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseObject* base = Discovery->shared.baseObject;
    // HBA identifier, one registered port, then the attribute count.
    CrvSanityMemCopy(Payload + 16, base->f.wwpn, FC_WWN_SIZE);
    FcWriteBe32(Payload, 24, 1);
    CrvSanityMemCopy(Payload + 28, base->f.wwpn, FC_WWN_SIZE);
    FcAttributeWriter w = {Payload, 40, Capacity, 0};
    FcPutName(&w, 0x0001, base->f.wwnn);
    FcPutText(&w, 0x0002, "Corvane Corporation");
    // Sent at the full size of the array rather than as a text, so it gets no added terminator and
    // is present even when the array is all zeros.
    FcPutAttribute(&w, 0x0003, adapter->serialNumber, sizeof(adapter->serialNumber),
                   sizeof(adapter->serialNumber));
    CHAR model[256];
    CHAR description[256];
    FcModelTexts(port, model, description, sizeof(model));
    FcPutText(&w, 0x0004, model);
    FcPutText(&w, 0x0005, description);
    FcPutText(&w, 0x0007, FC_FDMI_DRIVER_VERSION);
    FcPortBuildVersionAttribute(&w, port, 0x0008);
    CHAR firmware[32];
    FcFirmwareText(port, firmware, sizeof(firmware));
    FcPutText(&w, 0x0009, firmware);
    CHAR os[CRV_OS_NAME_SIZE + sizeof(FC_FDMI_OS_SUFFIX)];
    FcOsNameText(adapter, os);
    FcPutText(&w, 0x000A, os);
    if (Fdmi2) {
        FcPutText(&w, 0x000C, Discovery->shared.nodeSymbolicName);
        FcPutWord(&w, 0x000E, 1);
        // The fabric name: node name of the FLOGI accept (bytes 28-35, parameters from 4).
        FcPutName(&w, 0x000F, Discovery->shared.fabricServiceParams + 24);
        FcPortBuildVersionAttribute(&w, port, 0x0010);
        FcPutText(&w, 0x00E0, "Corvane");
    }
    // Written last because the count is known only once each attribute has been stored, left out
    // as empty or dropped for space.
    FcWriteBe32(Payload, 36, w.count);
    return w.length;
}

// A table is needed because the bits do not follow the speeds in order: on FC 4 Gbps is 0x8 but 10
// Gbps is 0x4. The same speed also differs by link type, 40 Gbps being 0x100 on FC and 0x80000 on
// FCoE. A speed missing from the chosen table, such as 16 on FCoE, gives FC_SPEED_UNKNOWN.
ULONG FcPortCurrentSpeedBits(USHORT Gbps, BOOLEAN Fcoe) {
    struct Row {
        USHORT gbps;
        ULONG bits;
    };
    static const Row kFc[] = {{1, 0x1},    {2, 0x2},    {4, 0x8},     {8, 0x10},
                              {10, 0x4},   {16, 0x20},  {20, 0x80},   {32, 0x40},
                              {40, 0x100}, {64, 0x400}, {128, 0x200}, {256, 0x800}};
    static const Row kFcoe[] = {{10, 0x10000}, {25, 0x20000},   {40, 0x80000},
                                {50, 0x40000}, {100, 0x100000}, {400, 0x200000}};
    const Row* rows = Fcoe ? kFcoe : kFc;
    ULONG count = Fcoe ? ARRAYSIZE(kFcoe) : ARRAYSIZE(kFc);
    for (ULONG i = 0; i < count; i++) {
        if (rows[i].gbps == Gbps) {
            return rows[i].bits;
        }
    }
    return FC_SPEED_UNKNOWN;
}

// Writes the body for both port commands and returns the whole request's length. Levels are
// cumulative: KEEN carries the FDMI2 attributes, which follow the FDMI1 ones.
ULONG FcPortBuildPortAttributes(FcDiscoveryObject* Discovery, PUCHAR Payload, ULONG Capacity,
                                ULONG Level) {
    PortObject* port = Discovery->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseObject* base = Discovery->shared.baseObject;
    BOOLEAN fcoe = port->fcoe != 0;
    ULONG offset = 16;
    // The base's port name goes in front for a virtual port, moving the count from byte 24 to 32
    // and the attributes from 28 to 36. FcPortBuildFdmiPayload picks the command with the same
    // test; the two must agree, or the layout would not fit the command.
    if (FcPortIsVirtualMode(Discovery)) {
        CrvSanityMemCopy(Payload + offset, base->f.wwpn, FC_WWN_SIZE);
        offset += FC_WWN_SIZE;
    }
    CrvSanityMemCopy(Payload + offset, Discovery->shared.wwpn, FC_WWN_SIZE);
    ULONG countOffset = offset + FC_WWN_SIZE;
    FcAttributeWriter w = {Payload, countOffset + 4, Capacity, 0};
    UCHAR types[32] = {};
    types[2] = 0x01;
    types[3] = 0x02;
    types[7] = 0x01;
    FcPutAttribute(&w, 0x0001, types, sizeof(types), sizeof(types));
    FcPutWord(&w, 0x0002, fcoe ? FC_SPEED_UNKNOWN : (DhiCommonGetSupportedSpeeds(port) & 0xFFFF));
    FcPutWord(&w, 0x0003, FcPortCurrentSpeedBits(Discovery->shared.linkSpeed, fcoe));
    // The adapter field is the high byte of the frame size: 4 gives 1024, and 0 falls back to
    // 2048.
    ULONG frame = adapter->FrameSizeMSB != 0 ? (ULONG)adapter->FrameSizeMSB * 256 : 2048;
    FcPutWord(&w, 0x0004, frame);
    if (adapter->hostName != nullptr && adapter->hostName[0] != 0) {
        // The zeroed 33rd byte terminates a host name cut at 32 characters, which FcPutText needs
        // to find its end.
        CHAR host[33] = {};
        ULONG n = CrvSanityStrLen(adapter->hostName);
        CrvSanityMemCopy(host, adapter->hostName, (LONG)(n > 32 ? 32 : n));
        FcPutText(&w, 0x0006, host);
    }
    if (Level >= FC_FDMI_LEVEL_FDMI2) {
        FcPutName(&w, 0x0007, Discovery->shared.wwnn);
        FcPutName(&w, 0x0008, Discovery->shared.wwpn);
        FcPutText(&w, 0x0009, Discovery->portSymbolicName);
        FcPutWord(&w, 0x000A, Discovery->shared.loop ? 2 : 1);
        FcPutWord(&w, 0x000B, 0x0000000C);
        // The F_Port name: port name of the FLOGI accept (bytes 20-27).
        FcPutName(&w, 0x000C, Discovery->shared.fabricServiceParams + 16);
        FcPutAttribute(&w, 0x000D, types, sizeof(types), sizeof(types));
        FcPutWord(&w, 0x0101, 2);
        // Keeps the count this request reports, as FcPortBuildPortCountAttribute does. It is set
        // while building, and a failed or rejected answer does not restore it in
        // FcPortFdmiResponseHandler.
        Discovery->shared.fdmiNPortCount = Discovery->shared.registeredNPortCount;
        FcPutWord(&w, 0x0102, Discovery->shared.registeredNPortCount);
        FcPutWord(&w, 0x0103, Discovery->shared.nPortId & FC_LOGIN_SEQUENCE_DID_MASK);
    }
    if (Level == FC_FDMI_LEVEL_KEEN) {
        FcPutText(&w, 0xF100, "Keen SAN Initiator");
        UCHAR names[16];
        CrvSanityMemCopy(names, Discovery->shared.wwnn, FC_WWN_SIZE);
        CrvSanityMemCopy(names + 8, Discovery->shared.wwpn, FC_WWN_SIZE);
        FcPutAttribute(&w, 0xF101, names, sizeof(names), sizeof(names));
        FcPutText(&w, 0xF102, "Keen SAN Version 2.0");
        CHAR model[256];
        // Without a model name the attribute is left out, unlike in FcModelTexts, which puts in a
        // fallback.
        if (DhiCommonGetModelName(port, model, sizeof(model)) != 0) {
            FcPutText(&w, 0xF103, model);
        }
        FcPutWord(&w, 0xF104, FcPortIsVirtualMode(Discovery) ? 2 : 1);
        FcPutWord(&w, 0xF105, 0);
        FcPutWord(&w, 0xF106, 1);
    }
    FcWriteBe32(Payload, countOffset, w.count);
    return w.length;
}

// Writes its single attribute directly, in the form FcPutWord would give it: type 0x0102, length
// 8, then the value. It ends at byte 36 and takes no capacity, so the area must hold that much.
ULONG FcPortBuildPortCountAttribute(FcDiscoveryObject* Discovery, PUCHAR Payload) {
    CrvSanityMemCopy(Payload + 16, Discovery->shared.wwpn, FC_WWN_SIZE);
    FcWriteBe32(Payload, 24, 1);
    FcWriteBe16(Payload, 28, 0x0102);
    FcWriteBe16(Payload, 30, 8);
    Discovery->shared.fdmiNPortCount = Discovery->shared.registeredNPortCount;
    FcWriteBe32(Payload, 32, Discovery->shared.registeredNPortCount);
    return 36;
}

// Sets only the nonzero header bytes; the rest must already be zero, which FcPortBuildFdmiPayload
// ensures by clearing the area first.
static void FcPutFdmiHeader(PUCHAR Payload, USHORT Command) {
    Payload[0] = 0x01;
    Payload[4] = FC_CT_MANAGEMENT_SERVICE;
    Payload[5] = FC_CT_FDMI;
    FcWriteBe16(Payload, 8, Command);
    FcWriteBe16(Payload, 10, 4);
}

// Returns the bytes to send, header included, or 0 for a step that has no FDMI payload. The whole
// Capacity is cleared, so it must not exceed the real area.
ULONG FcPortBuildFdmiPayload(FcDiscoveryObject* Discovery, ULONG Step, PUCHAR Payload,
                             ULONG Capacity) {
    CrvSanityZeroMemory(Payload, Capacity);
    USHORT portCommand = FcPortIsVirtualMode(Discovery) ? FC_CT_RPRT : FC_CT_RPA;
    switch (Step) {
        case FC_CT_STEP_DHBA:
        case FC_CT_STEP_DPRT:
            FcPutFdmiHeader(Payload, Step == FC_CT_STEP_DHBA ? FC_CT_DHBA : FC_CT_DPRT);
            CrvSanityMemCopy(Payload + 16, Discovery->shared.wwpn, FC_WWN_SIZE);
            return 24;
        case FC_CT_STEP_RHBA_FDMI1:
        case FC_CT_STEP_RHBA_FDMI2:
            FcPutFdmiHeader(Payload, FC_CT_RHBA);
            return FcPortBuildHbaAttributes(Discovery, Payload, Capacity,
                                            Step == FC_CT_STEP_RHBA_FDMI2);
        case FC_CT_STEP_RPA_FDMI1:
            FcPutFdmiHeader(Payload, portCommand);
            return FcPortBuildPortAttributes(Discovery, Payload, Capacity, FC_FDMI_LEVEL_FDMI1);
        case FC_CT_STEP_RPA_FDMI2:
            FcPutFdmiHeader(Payload, portCommand);
            return FcPortBuildPortAttributes(Discovery, Payload, Capacity, FC_FDMI_LEVEL_FDMI2);
        case FC_CT_STEP_RPA_KEEN:
            FcPutFdmiHeader(Payload, portCommand);
            return FcPortBuildPortAttributes(Discovery, Payload, Capacity, FC_FDMI_LEVEL_KEEN);
        case FC_CT_STEP_RPA_COUNT:
            // RPA even for a virtual port, because the count body carries one port name and no HBA
            // identifier before it.
            FcPutFdmiHeader(Payload, FC_CT_RPA);
            return FcPortBuildPortCountAttribute(Discovery, Payload);
        default:
            return 0;
    }
}

// Steers the sequence by rewriting ioType before FcPortAsynchResponseHandler gets the context.
// Each path calls that handler exactly once, after the rewrite.
void FcPortFdmiResponseHandler(IocbContext* Context, PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    DhiIocb* r = FcPortResponseOf(Context);
    UCHAR status = (UCHAR)(r->ownerStatus >> 4);
    // Copied before ioType may change, so the tests and traces below refer to the step that was
    // sent.
    ULONG step = Context->ioType;
    if (status != 0) {
        CrvDebugTraceAdapter(
            adapter, "FcPortFdmiResponseHandler: Fdmi failure: IocbContext: %X Type %X Status %X\n",
            (ULONG)(ULONG_PTR)Context, step, (ULONG)status);
        // A request that failed without a usable answer: the two richer registrations get their
        // own failed types. Apart from the count update, which keeps its type, the others become
        // RPA_FDMI1, so a failed DHBA does not go on as a DHBA.
        if (step == FC_CT_STEP_RHBA_FDMI2) {
            Context->ioType = FC_CT_STEP_RHBA_FDMI2_FAILED;
        } else if (step == FC_CT_STEP_RPA_KEEN) {
            Context->ioType = FC_CT_STEP_RPA_KEEN_FAILED;
        } else if (step != FC_CT_STEP_RPA_COUNT) {
            Context->ioType = FC_CT_STEP_RPA_FDMI1;
        }
        FcPortAsynchResponseHandler(Context, Port);
        return;
    }
    // The response is read only after a zero status; on a failure the area need not hold an
    // answer.
    const UCHAR* a = Context->responseArea;
    USHORT code = FcReadBe16(a, 8);
    if (code == FC_CT_ACCEPT) {
        // Only DiscoveryId 0 sets the level, which FcPortFdmiStartCode then uses for the other
        // ports. Accepts of DHBA, DPRT, RHBA or the count leave it as it was.
        if (d->discoveryId == 0 && d->base != nullptr) {
            if (step == FC_CT_STEP_RPA_KEEN) {
                d->base->shared.rprtLevel = FC_RPRT_LEVEL_KEEN;
            } else if (step == FC_CT_STEP_RPA_FDMI2) {
                d->base->shared.rprtLevel = FC_RPRT_LEVEL_FDMI2;
            } else if (step == FC_CT_STEP_RPA_FDMI1) {
                d->base->shared.rprtLevel = FC_RPRT_LEVEL_FDMI1;
            }
            CrvDebugTraceAdapter(
                adapter,
                "FcPortFdmiResponseHandler: Fdmi Acc: IocbContext: %X Type %X RPrtLevel %X\n",
                (ULONG)(ULONG_PTR)Context, step, (ULONG)d->base->shared.rprtLevel);
        }
        FcPortAsynchResponseHandler(Context, Port);
        return;
    }
    CrvDebugTraceAdapter(
        adapter,
        "FcPortFdmiResponseHandler: Fdmi Rjt: IocbContext: %X Type %X Rsp %X Reason %X Expln %X\n",
        (ULONG)(ULONG_PTR)Context, step, (ULONG)code, (ULONG)a[13], (ULONG)a[14]);
    // Any code other than accept arrives here. Unlike a failed request, a rejected DHBA or DPRT
    // keeps its type, just as an accepted one does. A rejected FDMI1 RHBA or FDMI2 RPA drops to
    // RPA_FDMI1.
    if (step == FC_CT_STEP_RHBA_FDMI2) {
        Context->ioType = FC_CT_STEP_RHBA_FDMI2_FAILED;
    } else if (step == FC_CT_STEP_RPA_KEEN) {
        Context->ioType = FC_CT_STEP_RPA_KEEN_FAILED;
    } else if (step == FC_CT_STEP_RHBA_FDMI1 || step == FC_CT_STEP_RPA_FDMI2) {
        Context->ioType = FC_CT_STEP_RPA_FDMI1;
    }
    FcPortAsynchResponseHandler(Context, Port);
}
