// Crash-dump miniport: the builders of the ELS, CT and REPORT LUNS requests and of the answers
// to received ELS requests, each as a 64-byte work queue entry (DHI-4) or a 32-byte I/O control
// block (DHI-2/3) in the request context, with its payload built in wire order. Builders only
// write memory: the discovery slot, the receive slots and the scatter lists of the uncached area.
#include "crvstor/dump/dump_records.h"

// WQE and IOCB command codes
#define CRV_CDP_CMD_ELS_REQUEST 0x8A
#define CRV_CDP_CMD_GEN_REQUEST 0xC2
#define CRV_CDP_CMD_FCP_READ 0x9A
#define CRV_CDP_CMD_ELS_RESPONSE 0x95
// WQE dword 7 context types
#define CRV_CDP_CONTEXT_RPI 0
#define CRV_CDP_CONTEXT_VPI 1
#define CRV_CDP_CONTEXT_FCFI 3
// WQE dword 11 command types
#define CRV_CDP_CMDTYPE_ELS 0x0C
#define CRV_CDP_CMDTYPE_FIP_ELS 0x0D
#define CRV_CDP_CMDTYPE_GEN 0x08
#define CRV_CDP_CMDTYPE_FCP_READ 0x00
// IOCB buffer-descriptor list entry types
#define CRV_CDP_BDL_TRANSMIT 0
#define CRV_CDP_BDL_FCP_CMND 4
#define CRV_CDP_BDL_RECEIVE 8
#define CRV_CDP_BDL_FCP_RSP 12

// Login lengths count the four command bytes, so 116 is 4 plus 112 bytes of service parameters.
#define CRV_CDP_LOGIN_PAYLOAD 116
#define CRV_CDP_PRLI_PAYLOAD 20
#define CRV_CDP_SCR_PAYLOAD 8
#define CRV_CDP_REJECT_PAYLOAD 8
#define CRV_CDP_ADISC_PAYLOAD 28
#define CRV_CDP_FCP_CMND_SIZE 32
#define CRV_CDP_FCP_RSP_SIZE 64
#define CRV_CDP_REPORT_LUNS_SIZE 16
#define CRV_CDP_SCR_ID 0xFFFFFD
// Discovery states that choose a PLOGI's node
#define CRV_CDP_DISC_STATE_NAME_SERVER_LOGIN 6
#define CRV_CDP_DISC_STATE_RFT_ID 7
#define CRV_CDP_DISC_STATE_PT2PT_PLOGI 10
#define CRV_CDP_DISC_STATE_RELOGIN 24

// Decides between the two encodings. The DHI-2/3 block ends at byte 31, so the builders patch
// later entry bytes only when this holds.
static BOOLEAN CrvCdpIsDhi4(const CrvCdpDeviceExtension* Ext) {
    return (Ext->genFlags & CRV_CDP_GEN_DHI4) != 0;
}

// Interface types 2 and 6 take RPIs computed here from rpiBase: the base itself for FLOGI and SCR,
// base + 1 for the name server, and base + 2 + slot for answers to received requests.
static BOOLEAN CrvCdpIsType2Or6(const CrvCdpDeviceExtension* Ext) {
    ULONG type = CrvCdpInterfaceType(Ext);
    return CrvCdpIsDhi4(Ext) && (type == 2 || type == 6);
}

static ULONG64 CrvCdpPa(const CrvCdpDeviceExtension* Ext, const VOID* Address) {
    return CrvCdpUncachedPhysical(Ext, Address);
}

// A 16-byte scatter list entry.
static VOID CrvCdpWriteSge(PUCHAR Sge, ULONG64 Address, ULONG Length, BOOLEAN Last) {
    // The high address half comes first here, while the buffer-descriptor entries of DHI-2/3 put
    // the low half first.
    FcWriteLe32(Sge, 0, (ULONG)(Address >> 32));
    FcWriteLe32(Sge, 4, (ULONG)Address);
    // Bit 31 ends the list, so exactly one entry of an exchange may carry it.
    FcWriteLe32(Sge, 8, Last ? (1u << 31) : 0);
    FcWriteLe32(Sge, 12, Length & 0x1FFFF);
}

// The own service parameters as a login payload from byte 4, with `ClearBit` of byte 8 cleared.
static VOID CrvCdpCopyServiceParameters(PUCHAR Payload, const CrvCdpDeviceExtension* Ext,
                                        UCHAR ClearBit, BOOLEAN ClearVendorVersion) {
    // The copy starts at byte 4, so a command code already in byte 0 survives. Any edit of later
    // payload bytes has to follow this call, or the copy overwrites it.
    RtlCopyMemory(Payload + 4, Ext->uncached + CRV_CDP_UC_SPARM, CRV_CDP_SPARM_SIZE);
    // Only the payload copy changes; the stored parameters keep the bit for the next login.
    Payload[8] &= (UCHAR)~ClearBit;
    if (ClearVendorVersion) {
        RtlZeroMemory(Payload + 100, 16);
    }
}

// ---- the two encodings -----------------------------------------------------------------------
struct CrvCdpRequestShape {
    UCHAR command;
    UCHAR timer;
    UCHAR contextType;  // DHI-4
    USHORT contextTag;  // DHI-4: RPI, VPI or FCFI
    USHORT rpi;         // DHI-2/3 word 6 high half
    // Offset 0 belongs to discovery and REPORT LUNS requests; answers use 1 + slot, so their
    // exchanges stay apart from it.
    USHORT xriOffset;   // from the XRI base
    ULONG remoteWord;   // dword 5
    ULONG requestLength;
    // Zero means that no response is expected, and both encoders then leave out the response
    // entry.
    ULONG responseLength;
    // FLOGI also uses this field, because it lands in dword 4 of the entry, where its own port ID
    // goes.
    ULONG transferLength;  // FCP
    PUCHAR request;
    PUCHAR response;
    PUCHAR data;  // REPORT LUNS data, or null
    // The two list types matter to DHI-2/3 alone; the DHI-4 scatter list has no type field.
    UCHAR requestBdlType;
    UCHAR responseBdlType;
    BOOLEAN read;
};

// The DHI-4 entry, and the scatter list of its exchange: the discovery list, or a receive slot's.
static VOID CrvCdpEncodeWqe(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext,
                            const CrvCdpRequestShape* Shape, PUCHAR Sgl) {
    PUCHAR wqe = Context->wqe;
    // Clears the whole entry, so the values a builder patches in (dwords 9 to 12, or a changed
    // dword 3 or 7) must be written after encoding.
    RtlZeroMemory(wqe, CRV_CDP_WQE_SIZE);
    ULONG64 request = CrvCdpPa(Ext, Shape->request);
    FcWriteLe32(wqe, 0, Shape->requestLength & 0xFFFFFF);
    FcWriteLe32(wqe, 4, (ULONG)request);
    FcWriteLe32(wqe, 8, (ULONG)(request >> 32));
    FcWriteLe32(wqe, 12, Shape->requestLength);
    FcWriteLe32(wqe, 16, Shape->transferLength);
    FcWriteLe32(wqe, 20, Shape->remoteWord);
    // With an XRI base of 0x100, discovery uses 0x100 and the answer for receive slot 2 uses
    // 0x103.
    FcWriteLe16(wqe, 24, (USHORT)(Ext->gen.q.xriBase + Shape->xriOffset));
    FcWriteLe16(wqe, 26, Shape->contextTag);
    // For REPORT LUNS, context type 0, command 0x9A and timer 60 give 0x3C029A00, and the read bit
    // below makes it 0x3C229A00.
    ULONG word7 = ((ULONG)Shape->contextType << 2) | (2u << 16) | ((ULONG)Shape->command << 8) |
                  ((ULONG)Shape->timer << 24);
    if (Shape->read) {
        word7 |= 2u << 20;
    }
    FcWriteLe32(wqe, 28, word7);
    // A context without an I/O tag is encoded with tag 0.
    USHORT tag = Context->ioTag != nullptr ? Context->ioTag->tag : 0;
    FcWriteLe32(wqe, 32, tag);
    FcWriteLe16(wqe, 36, tag);
    FcWriteLe32(wqe, 60, Shape->responseLength);

    // All three entries are cleared, so a shorter request does not inherit the data entry of an
    // earlier REPORT LUNS in the same list.
    RtlZeroMemory(Sgl, 3 * 16);
    BOOLEAN hasResponse = Shape->responseLength != 0;
    // The request entry is the last one when no response follows; otherwise the mark moves to the
    // response, or to the data entry if there is one.
    CrvCdpWriteSge(Sgl, request, Shape->requestLength, !hasResponse);
    if (hasResponse) {
        CrvCdpWriteSge(Sgl + 16, CrvCdpPa(Ext, Shape->response), Shape->responseLength,
                       Shape->data == nullptr);
    }
    // The data entry has a fixed third place. A shape with data therefore needs a nonzero response
    // length, since the list would otherwise already end at the first entry.
    if (Shape->data != nullptr) {
        CrvCdpWriteSge(Sgl + 32, CrvCdpPa(Ext, Shape->data), CRV_CDP_REPORT_LUNS_SIZE, TRUE);
    }
}

static VOID CrvCdpWriteBdlEntry(PUCHAR Entry, ULONG64 Address, ULONG Length, UCHAR Type) {
    // Length and type share one dword: a 116-byte transmit entry is 0x00000074, a 64-byte FCP
    // response entry 0x0C000040. No entry is marked last; the byte count in the block's dword 0
    // bounds the list.
    FcWriteLe32(Entry, 0, (Length & 0xFFFFFF) | ((ULONG)Type << 24));
    FcWriteLe32(Entry, 4, (ULONG)Address);
    FcWriteLe32(Entry, 8, (ULONG)(Address >> 32));
}

// The DHI-2/3 block and its buffer-descriptor list in the context's response area (the response
// overlays the list, which the adapter has read by then).
static VOID CrvCdpEncodeIocb(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext,
                             const CrvCdpRequestShape* Shape) {
    PUCHAR iocb = Context->wqe;
    RtlZeroMemory(iocb, CRV_CDP_WQE_SIZE);
    // The list takes up to 36 bytes of the response area, so a builder that clears this area must
    // do so before encoding.
    PUCHAR list = Context->response;
    ULONG entries = 0;
    CrvCdpWriteBdlEntry(list + 12 * entries++, CrvCdpPa(Ext, Shape->request), Shape->requestLength,
                        Shape->requestBdlType);
    if (Shape->responseLength != 0) {
        CrvCdpWriteBdlEntry(list + 12 * entries++, CrvCdpPa(Ext, Shape->response),
                            Shape->responseLength, Shape->responseBdlType);
    }
    if (Shape->data != nullptr) {
        CrvCdpWriteBdlEntry(list + 12 * entries++, CrvCdpPa(Ext, Shape->data),
                            CRV_CDP_REPORT_LUNS_SIZE, CRV_CDP_BDL_RECEIVE);
    }
    ULONG64 listAddress = CrvCdpPa(Ext, list);
    // The low bits hold the list size in bytes: two entries give 0x40000018, three give
    // 0x40000024.
    FcWriteLe32(iocb, 0, (12 * entries) | (0x40u << 24));
    FcWriteLe32(iocb, 4, (ULONG)listAddress);
    FcWriteLe32(iocb, 8, (ULONG)(listAddress >> 32));
    FcWriteLe32(iocb, 16, Shape->transferLength);
    FcWriteLe32(iocb, 20, Shape->remoteWord & 0xFFFFFF);
    // The tag sits where the DHI-4 entry has its XRI, and the RPI follows it in the high half of
    // the word.
    FcWriteLe16(iocb, 24, Context->ioTag != nullptr ? Context->ioTag->tag : 0);
    FcWriteLe16(iocb, 26, Shape->rpi);
    // An ELS request with timer 0 gives 0x00028A06. The read flag below is the same bit 21 that
    // the DHI-4 encoder sets as 2 << 20.
    ULONG word7 = 0x6u | (1u << 17) | ((ULONG)Shape->command << 8) | ((ULONG)Shape->timer << 24);
    if (Shape->read) {
        word7 |= 1u << 21;
    }
    FcWriteLe32(iocb, 28, word7);
}

// Sgl is used on DHI-4 only; the DHI-2/3 path builds its list inside the context.
static VOID CrvCdpEncode(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext,
                         const CrvCdpRequestShape* Shape, PUCHAR Sgl) {
    if (CrvCdpIsDhi4(Ext)) {
        CrvCdpEncodeWqe(Context, Ext, Shape, Sgl);
    } else {
        CrvCdpEncodeIocb(Context, Ext, Shape);
    }
}

static VOID CrvCdpStartDiscoveryRequest(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext,
                                        CrvCdpRequestShape* Shape, ULONG ResponseLength) {
    // Marks a discovery command as outstanding as soon as building starts. REPORT LUNS and the ELS
    // answers do not pass through here and leave the flag alone.
    Ext->discFlags |= CRV_CDP_DISC_COMMAND_OUTSTANDING;
    Context->retries = 2;
    // Builders rely on a zeroed request area and write only the payload bytes that differ from
    // zero.
    RtlZeroMemory(Context->request, sizeof(Context->request));
    RtlZeroMemory(Context->response, ResponseLength);
    // Fields a builder does not set stay zero or null: timer 0, XRI offset 0, no data buffer, not
    // a read.
    RtlZeroMemory(Shape, sizeof(*Shape));
    Shape->request = Context->request;
    Shape->response = Context->response;
    Shape->requestBdlType = CRV_CDP_BDL_TRANSMIT;
    Shape->responseBdlType = CRV_CDP_BDL_RECEIVE;
}

// ---- ELS requests ----------------------------------------------------------------------------
static const UCHAR kVendorVersionTag[4] = {'B', 'R', 'C', 'D'};

// The switch picks the node and fills the payload and the context fields; the common tail then
// derives the destination and encodes. The DHI-4 dwords that the encoder does not know are patched
// in last. The request's node is left in Context->node.
VOID CrvCdpBuildElsCommand(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext, UCHAR Code) {
    CrvCdpRequestShape shape;
    CrvCdpStartDiscoveryRequest(Context, Ext, &shape, CRV_CDP_ELS_PAYLOAD_SIZE);
    PUCHAR payload = Context->request;
    payload[0] = Code;
    shape.command = CRV_CDP_CMD_ELS_REQUEST;
    shape.responseLength = CRV_CDP_ELS_PAYLOAD_SIZE;
    ULONG commandType = CRV_CDP_CMDTYPE_ELS;
    ULONG word9High = 0;
    BOOLEAN registerLogin = FALSE;
    CrvCdpNode* node = nullptr;
    switch (Code) {
        case CRV_CDP_ELS_PLOGI:
            if (Ext->discState == CRV_CDP_DISC_STATE_NAME_SERVER_LOGIN) {
                node = &Ext->nameServerNode;
                if (CrvCdpIsType2Or6(Ext)) {
                    // The name server's RPI is assigned here, ahead of its login, and later CT
                    // requests address the name server through this same field.
                    node->rpi = (USHORT)(Ext->gen.q.rpiBase + 1);
                }
            } else if (Ext->discState == CRV_CDP_DISC_STATE_RELOGIN && Context->node != nullptr) {
                // A relogin goes back to the node already held by the context; without one, the
                // candidate node below is used.
                node = Context->node;
            } else {
                node = &Ext->candidateNode;
            }
            // Clears bit 0x20 together with bytes 100 to 115; the FLOGI case tests this bit before
            // it trusts the vendor tag in those bytes.
            CrvCdpCopyServiceParameters(payload, Ext, 0x20, TRUE);
            shape.requestLength = CRV_CDP_LOGIN_PAYLOAD;
            shape.contextType = CRV_CDP_CONTEXT_VPI;
            shape.contextTag = Ext->gen.q.vpi;
            if (CrvCdpIsType2Or6(Ext)) {
                registerLogin = TRUE;
                // The chosen RPI travels in the high half of dword 9, and bit 19 of dword 7 is
                // added after encoding. The command type becomes 0x0C | 0x40 = 0x4C.
                word9High = node->rpi;
                commandType |= 1u << 6;  // bits 4-5 stay clear
            }
            break;
        case CRV_CDP_ELS_FLOGI:
            node = &Ext->fabricNode;
            CrvCdpCopyServiceParameters(payload, Ext, 0x40, FALSE);
            // This works on the payload just copied, where only bit 0x40 was cleared, so bit 0x20
            // still has its stored value. On a match, the port name at payload bytes 20 to 27
            // replaces Ext->portName, which ADISC answers send later.
            if ((payload[8] & 0x20) && RtlCompareMemory(payload + 100, kVendorVersionTag, 4) == 4) {
                RtlCopyMemory(Ext->portName, payload + 20, 8);
            }
            shape.requestLength = CRV_CDP_LOGIN_PAYLOAD;
            // An own ID of 0x010203 gives 0x01010203 in dword 4.
            shape.transferLength = (1u << 24) | (Ext->ownId & 0xFFFFFF);
            if (CrvCdpIsType2Or6(Ext)) {
                shape.contextType = CRV_CDP_CONTEXT_VPI;
                shape.contextTag = Ext->gen.q.vpi;
                word9High = Ext->gen.q.rpiBase;
            } else {
                shape.contextType = CRV_CDP_CONTEXT_FCFI;
                shape.contextTag = Ext->gen.q.fcfi;
            }
            // Without FCoE, or with FCoE and FIP, the type is 0x0D | 0x30 = 0x3D. FCoE without FIP
            // keeps the plain ELS type 0x0C.
            if ((Ext->discFlags & CRV_CDP_DISC_FCOE) == 0 || (Ext->fcoeFlags & CRV_CDP_FCOE_FIP)) {
                commandType = CRV_CDP_CMDTYPE_FIP_ELS | 0x30;
            }
            break;
        case CRV_CDP_ELS_PRLI:
            node = Context->node != nullptr ? Context->node : &Ext->candidateNode;
            // Page length 16 and, in bytes 2 and 3, payload length 0x0014 = 20, which must agree
            // with CRV_CDP_PRLI_PAYLOAD. Byte 4 is FC-4 type 8, SCSI-FCP.
            payload[1] = 0x10;
            payload[2] = 0x00;
            payload[3] = 0x14;
            payload[4] = 0x08;
            payload[6] |= 0x20;
            // The payload was zeroed, so the result is always 0x22. The mask has an effect only in
            // the PRLI answer, which starts from received flags.
            payload[19] = (UCHAR)((payload[19] & 0xA2) | 0x22);
            shape.requestLength = CRV_CDP_PRLI_PAYLOAD;
            shape.contextType = CRV_CDP_CONTEXT_RPI;
            shape.contextTag = node->rpi;
            break;
        case CRV_CDP_ELS_SCR:
            node = &Ext->candidateNode;
            // Function 3 asks for full registration, that is, state change notices from both the
            // fabric and the ports.
            payload[7] = 3;
            shape.requestLength = CRV_CDP_SCR_PAYLOAD;
            shape.contextType = CRV_CDP_CONTEXT_VPI;
            shape.contextTag = Ext->gen.q.vpi;
            if (CrvCdpIsType2Or6(Ext)) {
                word9High = Ext->gen.q.rpiBase;
            }
            break;
        default:
            // Other codes go to the candidate node as a bare four-byte command word.
            node = &Ext->candidateNode;
            shape.requestLength = 4;
            break;
    }
    // Stored only now, because the PLOGI and PRLI cases read the context's previous node to make
    // their choice.
    Context->node = node;
    // FLOGI and SCR go to fixed well-known addresses. Every other code needs the node's port ID
    // filled in beforehand.
    ULONG remote = Code == CRV_CDP_ELS_FLOGI ? CRV_CDP_FABRIC_ID
                   : Code == CRV_CDP_ELS_SCR ? CRV_CDP_SCR_ID
                                             : node->nportId;
    shape.remoteWord = remote & 0xFFFFFF;
    shape.rpi = node->rpi;
    CrvCdpEncode(Context, Ext, &shape, Ext->uncached + CRV_CDP_UC_DISCOVERY_SGL);
    if (CrvCdpIsDhi4(Ext)) {
        PUCHAR wqe = Context->wqe;
        if (registerLogin) {
            FcWriteLe32(wqe, 28, FcReadLe32(wqe, 28) | (1u << 19));
        }
        // The encoder put the tag in the low half of dword 9; this writes the high half alone and
        // keeps the tag.
        FcWriteLe16(wqe, 38, (USHORT)word9High);
        if (CrvCdpIsType2Or6(Ext)) {
            FcWriteLe16(wqe, 40, 0x4200);
        }
        FcWriteLe32(wqe, 44, commandType);
    }
}

// ---- CT requests -----------------------------------------------------------------------------
#define CRV_CDP_CT_RFT_ID 0x0217
#define CRV_CDP_CT_GID_FT 0x0171

// The discovery state selects the request: RFT_ID in its own state, GID_FT in any other. Both go
// to the name server node, whose RPI must already be set by its login.
VOID CrvCdpBuildCtCommand(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext) {
    CrvCdpRequestShape shape;
    CrvCdpStartDiscoveryRequest(Context, Ext, &shape, CRV_CDP_CT_RESPONSE_SIZE);
    PUCHAR ct = Context->request;
    // CT revision 1; the bytes 0xFC and 0x02 below select the directory service and its name
    // server.
    ct[0] = 1;
    ct[4] = 0xFC;
    ct[5] = 0x02;
    if (Ext->discState == CRV_CDP_DISC_STATE_RFT_ID) {
        FcWriteBe16(ct, 8, CRV_CDP_CT_RFT_ID);
        FcWriteBe16(ct, 10, 4);
        ct[17] = (UCHAR)(Ext->ownId >> 16);
        ct[18] = (UCHAR)(Ext->ownId >> 8);
        ct[19] = (UCHAR)Ext->ownId;
        // The type bitmap starts at byte 20 in big-endian words. Type 8 is bit 8 of the first
        // word, hence bit 0 of byte 22.
        ct[22] = 0x01;  // FC-4 type 8 (SCSI-FCP) registered
        // 16 bytes of CT header, 4 of port ID and 32 of type bitmap.
        shape.requestLength = 52;
    } else {
        FcWriteBe16(ct, 8, CRV_CDP_CT_GID_FT);
        ct[19] = 8;
        // 16 bytes of CT header and one word with the FC-4 type in its last byte.
        shape.requestLength = 20;
    }
    Context->node = &Ext->nameServerNode;
    shape.command = CRV_CDP_CMD_GEN_REQUEST;
    // Three times raTov, so 10 gives 30; the product fits the timer byte up to a raTov of 85.
    shape.timer = (UCHAR)(3 * Ext->raTov);
    shape.responseLength = CRV_CDP_CT_RESPONSE_SIZE;
    shape.contextType = CRV_CDP_CONTEXT_RPI;
    shape.contextTag = Ext->nameServerNode.rpi;
    shape.rpi = Ext->nameServerNode.rpi;
    if (CrvCdpIsDhi4(Ext)) {
        // On DHI-4 dword 5 holds a control value instead of a destination, and the RPI alone
        // identifies the name server.
        shape.remoteWord = CrvCdpIsType2Or6(Ext) ? 0x02200000 : 0x02200008;
    } else {
        shape.remoteWord = CRV_CDP_NAME_SERVER_ID;
    }
    CrvCdpEncode(Context, Ext, &shape, Ext->uncached + CRV_CDP_UC_DISCOVERY_SGL);
    if (CrvCdpIsDhi4(Ext)) {
        if (CrvCdpIsType2Or6(Ext)) {
            FcWriteLe16(Context->wqe, 40, 0x4200);
        }
        FcWriteLe32(Context->wqe, 44, CRV_CDP_CMDTYPE_GEN);
    }
}

// ---- REPORT LUNS -----------------------------------------------------------------------------
VOID CrvCdpBuildReportLuns(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext) {
    CrvCdpRequestShape shape;
    RtlZeroMemory(&shape, sizeof(shape));
    Context->retries = 1;
    RtlZeroMemory(Context->request, CRV_CDP_FCP_CMND_SIZE);
    RtlZeroMemory(Context->data.reportLuns, sizeof(Context->data.reportLuns));
    PUCHAR cmnd = Context->request;
    cmnd[11] = 2;  // read data
    cmnd[12] = 0xA0;
    // Byte 9 is the low byte of the CDB's allocation length. Its 16 bytes hold the 8-byte list
    // header and one LUN entry, and must match the data length at byte 28 and the data buffer's
    // list entry.
    cmnd[12 + 9] = CRV_CDP_REPORT_LUNS_SIZE;
    FcWriteBe32(cmnd, 28, CRV_CDP_REPORT_LUNS_SIZE);
    // Without a node in the context, the boot node is asked and becomes the context's node.
    CrvCdpNode* node = Context->node != nullptr ? Context->node : &Ext->bootNode;
    Context->node = node;
    shape.command = CRV_CDP_CMD_FCP_READ;
    shape.timer = 60;
    shape.request = Context->request;
    shape.requestLength = CRV_CDP_FCP_CMND_SIZE;
    shape.response = Context->response;
    shape.responseLength = CRV_CDP_FCP_RSP_SIZE;
    shape.data = Context->data.reportLuns;
    shape.transferLength = CRV_CDP_REPORT_LUNS_SIZE;
    shape.contextType = CRV_CDP_CONTEXT_RPI;
    shape.contextTag = node->rpi;
    shape.rpi = node->rpi;
    shape.remoteWord = node->nportId & 0xFFFFFF;
    shape.read = TRUE;
    shape.requestBdlType = CRV_CDP_BDL_FCP_CMND;
    shape.responseBdlType = CRV_CDP_BDL_FCP_RSP;
    // This is the list that discovery requests use on DHI-4, so the earlier exchange must be
    // finished with it before this call rewrites it.
    CrvCdpEncode(Context, Ext, &shape, Ext->uncached + CRV_CDP_UC_DISCOVERY_SGL);
    if (CrvCdpIsDhi4(Ext)) {
        // Replaces the request length of 32 that the encoder wrote; 96 equals the 32-byte command
        // plus the 64-byte response.
        FcWriteLe32(Context->wqe, 12, 96);
        if (CrvCdpIsType2Or6(Ext)) {
            FcWriteLe16(Context->wqe, 40, 0x6180);
        }
        FcWriteLe32(Context->wqe, 44, CRV_CDP_CMDTYPE_FCP_READ);
    }
}

// ---- answers to received ELS requests --------------------------------------------------------
VOID CrvCdpBuildElsResponse(CrvCdpRequestContext* Context, CrvCdpDeviceExtension* Ext, UCHAR Code,
                            USHORT OxId, ULONG RemoteId, ULONG Slot) {
    CrvCdpRequestShape shape;
    RtlZeroMemory(&shape, sizeof(shape));
    PUCHAR payload = Context->request;
    // The received payload is read before the answer overwrites the request area.
    UCHAR prliService6 = payload[6];
    UCHAR prliService19 = payload[19];
    RtlZeroMemory(payload, sizeof(Context->request));
    shape.contextType = CRV_CDP_CONTEXT_RPI;
    // With an RPI base of 0x40, slot 1 answers on RPI 0x43.
    shape.contextTag = (USHORT)(Ext->gen.q.rpiBase + 2 + Slot);
    // Accept is the default; the reject branches overwrite this byte.
    payload[0] = CRV_CDP_ELS_LS_ACC;
    switch (Code) {
        case CRV_CDP_ELS_PLOGI:
            // In point-to-point mode a PLOGI is accepted only in the state that waits for it. Any
            // other state rejects it with reason 0x09, unable to perform, and explanation 0x19,
            // request in progress.
            if ((Ext->discFlags & CRV_CDP_DISC_POINT_TO_POINT) == 0 ||
                Ext->discState == CRV_CDP_DISC_STATE_PT2PT_PLOGI) {
                CrvCdpCopyServiceParameters(payload, Ext, 0x20, TRUE);
                shape.requestLength = CRV_CDP_LOGIN_PAYLOAD;
                if (Ext->discState == CRV_CDP_DISC_STATE_PT2PT_PLOGI) {
                    // In this state the answer uses the RPI of the candidate node in place of the
                    // slot's.
                    shape.contextTag = Ext->candidateNode.rpi;
                }
            } else {
                payload[0] = CRV_CDP_ELS_LS_RJT;
                payload[5] = 0x09;
                payload[6] = 0x19;
                shape.requestLength = CRV_CDP_REJECT_PAYLOAD;
            }
            break;
        case CRV_CDP_ELS_FLOGI:
            CrvCdpCopyServiceParameters(payload, Ext, 0x20, FALSE);
            // Bytes 36, 52 and 68 begin the parameters of classes 1, 2 and 3; clearing the top bit
            // marks each class as not valid.
            payload[36] &= 0x7F;
            payload[52] &= 0x7F;
            payload[68] &= 0x7F;
            shape.requestLength = CRV_CDP_LOGIN_PAYLOAD;
            break;
        case CRV_CDP_ELS_LOGO:
        case CRV_CDP_ELS_RSCN:
            shape.requestLength = 4;
            break;
        case CRV_CDP_ELS_PRLI:
            payload[1] = 0x10;
            FcWriteBe16(payload, 2, CRV_CDP_PRLI_PAYLOAD);
            payload[4] = 0x08;
            // Clears bits 1 to 3 of the received flags and sets the image pair bit and response
            // code 1, executed: a received 0x26 becomes 0x21.
            payload[6] = (UCHAR)((prliService6 & 0xF1) | 0x21);
            payload[19] = (UCHAR)((prliService19 & 0xA2) | 0x22);
            shape.requestLength = CRV_CDP_PRLI_PAYLOAD;
            break;
        case CRV_CDP_ELS_ADISC:
            payload[5] = (UCHAR)Ext->ownId;
            RtlCopyMemory(payload + 8, Ext->portName, 8);
            RtlCopyMemory(payload + 16, Ext->nodeName, 8);
            FcWriteBe32(payload, 24, Ext->ownId & 0xFFFFFF);
            shape.requestLength = CRV_CDP_ADISC_PAYLOAD;
            break;
        default:  // also 0xFF, a receive error
            payload[0] = CRV_CDP_ELS_LS_RJT;
            // Reason 0x0B tells the sender that the command is not supported.
            payload[5] = 0x0B;
            shape.requestLength = CRV_CDP_REJECT_PAYLOAD;
            break;
    }
    shape.command = CRV_CDP_CMD_ELS_RESPONSE;
    shape.request = payload;
    shape.requestBdlType = CRV_CDP_BDL_TRANSMIT;
    shape.remoteWord = RemoteId & 0xFFFFFF;
    shape.xriOffset = (USHORT)(1 + Slot);
    shape.rpi = OxId;  // DHI-2/3: the context of the received exchange
    // Each slot has its own list, so an answer does not disturb the discovery list. With no
    // response length set, it holds one entry, marked as last.
    PUCHAR sgl = Ext->uncached + CRV_CDP_UC_RESPONSE_SGLS + Slot * CRV_CDP_RESPONSE_SGL_SIZE;
    if (!CrvCdpIsDhi4(Ext)) {
        CrvCdpEncodeIocb(Context, Ext, &shape);
        return;
    }
    CrvCdpEncodeWqe(Context, Ext, &shape, sgl);
    PUCHAR wqe = Context->wqe;
    // Ties the answer to the received exchange; on DHI-2/3 the same value went out through
    // shape.rpi.
    FcWriteLe16(wqe, 38, OxId);
    if (CrvCdpIsType2Or6(Ext)) {
        FcWriteLe16(wqe, 40, 0x4280);
        FcWriteLe32(wqe, 48, Ext->gen.q.rpiBase + 2 + Slot);
    }
    FcWriteLe32(wqe, 44, CRV_CDP_CMDTYPE_GEN);
}
