// The DHI-4 mailbox pass-through of a management request: the caller's image is issued
// asynchronously on the MQ with every data address placed by the driver from the SRB's own
// buffer, cut at pages; configuration commands are limited to the object commands whose
// descriptors the driver fills. Refusals never reach the adapter and return their context.
#include "crvstor/bridge/diag_passthru.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"

#define DGP_PAGE 4096U
#define DGP_MBX_STATUS_ERROR_ATTENTION 254

// Mailbox commands the pass-through knows.
#define DGP_MBX_DHI_CONFIG 0x9B
#define DGP_MBX_0x1B_DATA_BIT 0x20  // word 1 bit 5: 0x1B carries data

// DHI_CONFIG word 1 (embedding) and the words the pass-through reads.
#define DGP_CONFIG_EMBEDDED 0x00000001U
#define DGP_CONFIG_SGE_COUNT_SHIFT 3
#define DGP_CONFIG_SGE_COUNT_MASK 0x1FU
#define DGP_CONFIG_OTHER_BITS 0x00FFFF06U  // bits 1-2 and 8-23
#define DGP_CONFIG_MIN_DATA 16
#define DGP_WORD_EMBEDDING 1
#define DGP_WORD_PAYLOAD_LENGTH 2
#define DGP_WORD_RESERVED 5
#define DGP_WORD_SGE 6

// Configuration-object requests (subsystem 1): the header's length field, the BDE count and
// the BDEs {length in bits 0-23, address low, address high}.
#define DGP_OBJECT_SUBSYSTEM 0x01
#define DGP_OBJECT_READ 0xAB
#define DGP_OBJECT_WRITE 0xAC
#define DGP_OBJECT_DELETE 0xAD
#define DGP_OBJECT_LENGTH_OFFSET 16
#define DGP_OBJECT_COUNT_OFFSET 128
#define DGP_OBJECT_BDE_OFFSET 132
#define DGP_OBJECT_BDE_SIZE 12
#define DGP_OBJECT_EMBEDDED_BDES 8
#define DGP_OBJECT_NON_EMBEDDED_BDES 10
#define DGP_OBJECT_DELETE_REQUEST 144
#define DGP_OBJECT_MIN_DATA 132
#define DGP_OBJECT_DATA_OFFSET 256
#define DGP_LENGTH_MASK 0x00FFFFFFU

#define DGP_TIMEOUT_LONG 300
#define DGP_TIMEOUT_SHORT 30
#define DGP_TIMEOUT_MAX 0xFF  // the mailbox context's time-out is one byte

// Where a command with data gets the length and address of its data: up to two triples of
// image words {length, address low, address high}. Conditional: only when word 1 bit 5 is set.
struct DgpPlacement {
    UCHAR command;
    UCHAR firstWord;
    UCHAR secondWord;  // 0: one triple
    UCHAR conditional;
};

static const DgpPlacement DgpPlacements[] = {
    {0x11, 48, 0, 0}, {0x17, 3, 0, 0}, {0x1B, 5, 0, 1}, {0x84, 2, 5, 0},
    {0x8D, 3, 0, 0},  {0x93, 3, 0, 0}, {0x9F, 5, 0, 0},
};

// Commands that are refused without data.
static const UCHAR DgpDataOnly[] = {0x11, 0x17, 0x1B, 0x8D, 0x93, 0x9F};

struct DgpLongTimeout {
    UCHAR subsystem;
    UCHAR first;
    UCHAR last;
};

static const DgpLongTimeout DgpLongTimeouts[] = {
    {0x01, 0x3E, 0x3E}, {0x01, 0x43, 0x43}, {0x01, 0x5B, 0x5B},
    {0x01, 0x73, 0x74}, {0x01, 0xA1, 0xA6}, {0x01, 0xA8, 0xA9},
    {0x01, 0xAB, 0xAE}, {0x0C, 0x21, 0x21}, {0x13, 0x02, 0x02},
};

static ULONG DgpRead32(const UCHAR* P) {
    ULONG value;
    CrvSanityMemCopy(&value, P, sizeof(value));
    return value;
}

static void DgpWrite32(PUCHAR P, ULONG Value) {
    CrvSanityMemCopy(P, &Value, sizeof(Value));
}

static void DgpPutTriple(PUCHAR P, ULONG Length, ULONG64 Address) {
    DgpWrite32(P, Length);
    DgpWrite32(P + 4, (ULONG)Address);
    DgpWrite32(P + 8, (ULONG)(Address >> 32));
}

static void DgpSetStatus(PVOID Srb, ULONG Status) {
    CrvBridgeGetSrbContext(Srb)->header.mbxStatus = Status;
}

ULONG CrvBridgeDiagMapRun(CrvDeviceExtension* Adapter, PVOID Srb, PUCHAR Data, ULONG Remaining,
                          PULONG64 Address) {
    ULONG run = Remaining;
    STOR_PHYSICAL_ADDRESS physical =
        StorPortGetPhysicalAddress(Adapter, (PSCSI_REQUEST_BLOCK)Srb, Data, &run);
    *Address = (ULONG64)physical.QuadPart;
    if (*Address == 0 || run == 0) {
        return 0;
    }
    ULONG piece = DGP_PAGE - (ULONG)(*Address & (DGP_PAGE - 1));
    if (piece > run) {
        piece = run;
    }
    return piece < Remaining ? piece : Remaining;
}

USHORT CrvBridgeGetPassthruTimeout(CrvDeviceExtension* Adapter, const UCHAR* Header) {
    UNREFERENCED_PARAMETER(Adapter);
    UCHAR opcode = Header[0];
    UCHAR subsystem = Header[1];
    for (const DgpLongTimeout& row : DgpLongTimeouts) {
        if (row.subsystem == subsystem && opcode >= row.first && opcode <= row.last) {
            return DGP_TIMEOUT_LONG;
        }
    }
    return DGP_TIMEOUT_SHORT;
}

BOOLEAN CrvBridgeFillConfigObjectBdes(CrvDeviceExtension* Adapter, PVOID Srb, PUCHAR Header,
                                      PUCHAR Data, ULONG Length, UCHAR Embedded) {
    UCHAR opcode = Header[0];
    UCHAR portByte = Header[2];
    if (Header[1] != DGP_OBJECT_SUBSYSTEM ||
        (opcode != DGP_OBJECT_READ && opcode != DGP_OBJECT_WRITE && opcode != DGP_OBJECT_DELETE)) {
        return TRUE;
    }
    ULONG count = DgpRead32(Header + DGP_OBJECT_COUNT_OFFSET);
    PUCHAR bdes = Header + DGP_OBJECT_BDE_OFFSET;
    ULONG64 address = 0;
    if (opcode == DGP_OBJECT_DELETE) {
        if (portByte != 0) {
            DgpSetStatus(Srb, CRV_MBX_PASSTHRU_PORT_BYTE);
            return FALSE;
        }
        if (count == 0) {
            return TRUE;
        }
        if (count > 1) {
            DgpSetStatus(Srb, CRV_MBX_PASSTHRU_SGE_COUNT);
            return FALSE;
        }
        ULONG length = Length;
        if (!Embedded) {
            // The data starts with the 144-byte request itself.
            if (Length < DGP_OBJECT_DELETE_REQUEST) {
                DgpSetStatus(Srb, CRV_MBX_PASSTHRU_NOT_ALLOWED);
                return FALSE;
            }
            length -= DGP_OBJECT_DELETE_REQUEST;
        }
        ULONG covered = length != 0 ? CrvBridgeDiagMapRun(Adapter, Srb, Data, length, &address) : 0;
        DgpPutTriple(bdes, covered, covered != 0 ? address : 0);
        return TRUE;
    }
    if (opcode == DGP_OBJECT_READ && count == 0) {
        return TRUE;
    }
    if (portByte != 0) {
        DgpSetStatus(Srb, CRV_MBX_PASSTHRU_NOT_ALLOWED);
        return FALSE;
    }
    ULONG capacity = DGP_OBJECT_EMBEDDED_BDES;
    PUCHAR start = Data;
    ULONG total = Length;
    if (!Embedded) {
        if (Length < DGP_OBJECT_MIN_DATA || Length <= DGP_OBJECT_DATA_OFFSET) {
            DgpSetStatus(Srb, CRV_MBX_PASSTHRU_NOT_ALLOWED);
            return FALSE;
        }
        capacity = DGP_OBJECT_NON_EMBEDDED_BDES;
        start = Data + DGP_OBJECT_DATA_OFFSET;
        total = Length - DGP_OBJECT_DATA_OFFSET;
    }
    // No caller address survives: every slot is rewritten, unused ones cleared.
    CrvSanityZeroMemory(bdes, capacity * DGP_OBJECT_BDE_SIZE);
    ULONG mapped = 0;
    ULONG filled = 0;
    while (mapped < total && filled < capacity) {
        ULONG piece = CrvBridgeDiagMapRun(Adapter, Srb, start + mapped, total - mapped, &address);
        if (piece == 0) {
            break;
        }
        DgpPutTriple(bdes + filled * DGP_OBJECT_BDE_SIZE, piece, address);
        filled++;
        mapped += piece;
    }
    DgpWrite32(Header + DGP_OBJECT_COUNT_OFFSET, filled);
    ULONG lengthWord = DgpRead32(Header + DGP_OBJECT_LENGTH_OFFSET);
    if ((lengthWord & DGP_LENGTH_MASK) > mapped) {
        DgpWrite32(Header + DGP_OBJECT_LENGTH_OFFSET, (lengthWord & ~DGP_LENGTH_MASK) | mapped);
    }
    return TRUE;
}

static const DgpPlacement* DgpPlacementOf(UCHAR Command) {
    for (const DgpPlacement& row : DgpPlacements) {
        if (row.command == Command) {
            return &row;
        }
    }
    return nullptr;
}

static BOOLEAN DgpIsDataOnly(UCHAR Command) {
    for (UCHAR command : DgpDataOnly) {
        if (command == Command) {
            return TRUE;
        }
    }
    return FALSE;
}

static BOOLEAN DgpIsObjectCommand(const UCHAR* Header) {
    return Header[1] == DGP_OBJECT_SUBSYSTEM &&
           (Header[0] == DGP_OBJECT_READ || Header[0] == DGP_OBJECT_WRITE ||
            Header[0] == DGP_OBJECT_DELETE);
}

// A DHI_CONFIG image: only the embedded configuration-object commands, whose descriptors the
// driver fills, are carried; a non-embedded one would hand the adapter the caller's request
// as a descriptor source. The time-out comes from the embedded request header.
static BOOLEAN DgpPrepareConfig(CrvDeviceExtension* Adapter, PVOID Srb, PUCHAR Image, PUCHAR Data,
                                ULONG DataLength, PUSHORT Timeout) {
    ULONG embedding = DgpRead32(Image + 4 * DGP_WORD_EMBEDDING);
    if (!(embedding & DGP_CONFIG_EMBEDDED)) {
        ULONG sges = (embedding >> DGP_CONFIG_SGE_COUNT_SHIFT) & DGP_CONFIG_SGE_COUNT_MASK;
        DgpSetStatus(Srb, sges > 1 ? CRV_MBX_PASSTHRU_SGE_COUNT : CRV_MBX_PASSTHRU_NOT_ALLOWED);
        return FALSE;
    }
    PUCHAR header = Image + DHI4_MQE_PAYLOAD_OFFSET;
    if ((embedding & DGP_CONFIG_OTHER_BITS) != 0 || DgpRead32(Image + 4 * DGP_WORD_RESERVED) != 0 ||
        DgpRead32(Image + 4 * DGP_WORD_PAYLOAD_LENGTH) > DHI4_MQE_EMBEDDED_PAYLOAD_MAX ||
        !DgpIsObjectCommand(header)) {
        DgpSetStatus(Srb, CRV_MBX_PASSTHRU_NOT_ALLOWED);
        return FALSE;
    }
    if (!CrvBridgeFillConfigObjectBdes(Adapter, Srb, header, Data, DataLength, 1)) {
        return FALSE;
    }
    *Timeout = CrvBridgeGetPassthruTimeout(Adapter, header);
    return TRUE;
}

// Places the data of a mailbox command in its image; FALSE (status set) when the command may
// not be passed through.
static BOOLEAN DgpPlaceData(CrvDeviceExtension* Adapter, PVOID Srb, PUCHAR Image, PUCHAR Data,
                            ULONG DataLength) {
    const DgpPlacement* placement = DgpPlacementOf(Image[1]);
    if (placement == nullptr) {
        DgpSetStatus(Srb, CRV_MBX_PASSTHRU_NOT_ALLOWED);
        return FALSE;
    }
    if (placement->conditional &&
        !(DgpRead32(Image + 4 * DGP_WORD_EMBEDDING) & DGP_MBX_0x1B_DATA_BIT)) {
        return TRUE;
    }
    ULONG64 address = 0;
    ULONG length = CrvBridgeDiagMapRun(Adapter, Srb, Data, DataLength, &address);
    if (length == 0) {
        DgpSetStatus(Srb, CRV_MBX_PASSTHRU_NOT_ALLOWED);
        return FALSE;
    }
    DgpPutTriple(Image + 4 * placement->firstWord, length, address);
    if (placement->secondWord != 0) {
        DgpPutTriple(Image + 4 * placement->secondWord, length, address);
    }
    return TRUE;
}

// The mailbox time-out: the command's, kept below the SRB's own so that the request ends
// before Storport would recover it with a bus reset, and within the context's one byte.
static UCHAR DgpBoundedTimeout(PVOID Srb, USHORT Seconds) {
    ULONG limit = CrvSrbGetTimeOutValue(Srb);
    ULONG bounded = Seconds;
    if (limit > 1 && bounded >= limit) {
        bounded = limit - 1;
    }
    return (UCHAR)(bounded > DGP_TIMEOUT_MAX ? DGP_TIMEOUT_MAX : bounded);
}

// The request's image and data lie inside the SRB's own buffer.
static BOOLEAN DgpBufferValid(PVOID Srb, const SrbContextHeader* Request) {
    auto* base = (PUCHAR)CrvSrbGetDataBuffer(Srb);
    ULONG size = CrvSrbGetDataTransferLength(Srb);
    PUCHAR buffer = Request->mbxBuffer;
    if (base == nullptr || buffer == nullptr || buffer < base || buffer > base + size) {
        return FALSE;
    }
    ULONG room = size - (ULONG)(buffer - base);
    if (Request->mbxBufferLength > room) {
        return FALSE;
    }
    ULONG image = Request->mbxImageLength;
    return image <= DHI_MBX_IMAGE_SIZE && image <= Request->mbxBufferLength &&
           Request->mbxDataLength <= Request->mbxBufferLength - image;
}

BOOLEAN CrvBridgeIssuePassthru(CrvDeviceExtension* Adapter, PVOID Srb, USHORT Timeout) {
    SrbContextHeader* request = &CrvBridgeGetSrbContext(Srb)->header;
    PortObject* port = Adapter->portObject;
    if (port == nullptr || DhiCommonGetDhiLevel(port) < DHI_LEVEL_4 ||
        !DgpBufferValid(Srb, request)) {
        DgpSetStatus(Srb, CRV_MBX_PASSTHRU_NOT_ALLOWED);
        return FALSE;
    }
    PUCHAR callerImage = request->mbxBuffer;
    ULONG imageLength = request->mbxImageLength;
    if (DhiCommonIsErrorAttention(port)) {
        if (imageLength >= 4) {
            ((DhiMailbox*)callerImage)->header.status = DGP_MBX_STATUS_ERROR_ATTENTION;
        }
        DgpSetStatus(Srb, CRV_MBX_PASSTHRU_ERROR_ATTENTION);
        return FALSE;
    }
    MbxContext* context = nullptr;
    if (!NT_SUCCESS(DhiCommonAllocMbxContext(port, 0, nullptr, &context))) {
        DgpSetStatus(Srb, CRV_MBX_PASSTHRU_NO_CONTEXT);
        return FALSE;
    }
    PUCHAR image = context->request.image.bytes;
    CrvSanityZeroMemory(image, DHI_MBX_IMAGE_SIZE);
    CrvSanityMemCopy(image, callerImage, imageLength);
    PUCHAR data = callerImage + imageLength;
    ULONG dataLength = request->mbxDataLength;
    BOOLEAN allowed;
    if (image[1] == DGP_MBX_DHI_CONFIG) {
        allowed = DgpPrepareConfig(Adapter, Srb, image, data, dataLength, &Timeout);
    } else if (dataLength != 0) {
        allowed = DgpPlaceData(Adapter, Srb, image, data, dataLength);
    } else {
        allowed = !DgpIsDataOnly(image[1]);
        if (!allowed) {
            DgpSetStatus(Srb, CRV_MBX_PASSTHRU_NOT_ALLOWED);
        }
    }
    if (!allowed) {
        DhiCommonFreeMbxContext(port, context);
        return FALSE;
    }
    context->autoFree = 1;
    context->timeout = DgpBoundedTimeout(Srb, Timeout);
    context->owner = Adapter;
    context->completionRoutine = CrvBridgeMbxPassthruComplete;
    port->ops.IssueMbCommand(port, context);
    return TRUE;
}

// Completion path, adapter lock held. The context goes back to its pool after this returns.
void CrvBridgeMbxPassthruComplete(MbxContext* Context, MbxRequest* Request) {
    auto* adapter = (CrvDeviceExtension*)Context->owner;
    PVOID srb = adapter->ioState.heldMbxPassthruSrb;
    if (srb == nullptr) {
        return;
    }
    SrbContextHeader* request = &CrvBridgeGetSrbContext(srb)->header;
    CrvSanityMemCopy(request->mbxBuffer, Request->image.bytes, request->mbxImageLength);
    adapter->ioState.heldMbxPassthruSrb = nullptr;
    // A command the drain completed never reached the adapter: its zero status is no answer.
    BOOLEAN drained = (BOOLEAN)((Request->flags & DHI_MBX_FLAG_DRAINED) != 0);
    SrbSetSrbStatus(srb, drained ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS);
    StorPortNotification(RequestComplete, adapter, srb);
}
