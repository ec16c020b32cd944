// Name-server CT requests: the CT_IU as the driver builds it for the directory service, with
// each command's payload and request length. Any IRQL; no lock (the buffer belongs to the one
// name-server command in flight, or to the caller's mailbox command).
#include "tvport/core/io.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/response.h"
#include "tvport/core/textlib.h"
#include "tvport/diag/dump.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"

// Builds name-server requests, sends them and carries their completions on to the next step. Each
// CT request is laid out by TvBuildSnsCtIu. The polled registrations send it with TvExecuteSnsCt
// and judge the answer on the spot; the interrupt-driven path posts it through TvSendIFSns and
// returns. That path keeps its one command in the adapter's Sns fields, which must be set before
// the send. TvProcIFSnsStatus later turns the status entry into SnsResult, then resends, runs
// SnsCallback or ends the pass. Registration callbacks each send the next registration, so the
// chain advances one completion at a time.
#define TV_CT_REVISION 0x01
#define TV_GS_TYPE_DIRECTORY 0xFC
#define TV_GS_SUBTYPE_NAME_SERVER 0x02
#define TV_FC4_TYPE_FCP 0x08
#define TV_FC4_FEATURE_INITIATOR 0x02

// The current port's own identifier (domain, area, AL_PA) and node name.
static VOID TvCurrentPortIdentity(TvDeviceExtension* Adapter, const UCHAR** PortId,
                                  const UCHAR** NodeName) {
    // Index 0 stands for the physical port, whose identity lives in the adapter itself; other
    // indexes select a row of VpTable. The results point into the adapter's own storage, so they
    // show later changes to it, and the index must be valid for the table because it is not
    // checked here.
    if (Adapter->CurrentVpIndex == 0) {
        *PortId = Adapter->AdapterPortId;
        *NodeName = Adapter->NodeName;
        return;
    }
    const TvVpTableEntry* vp = &Adapter->VpTable[Adapter->CurrentVpIndex];
    *PortId = vp->PortId;
    *NodeName = vp->NodeName;
}

// Writes the three bytes domain first. Callers pass CtIu + 17, so byte 16 stays zero from the
// initial clearing and the ID fills the low three bytes of the big-endian word at 16.
static VOID TvPutPortId(PUCHAR At, const UCHAR* PortId) {
    At[0] = PortId[0];
    At[1] = PortId[1];
    At[2] = PortId[2];
}

// Returns the request length in bytes, which the sender must pass on as the command length. CtIu
// must have room for TV_CT_IU_BUILT_BYTES, since that much is cleared whatever the command.
// Argument has two meanings: a whole 32-bit word for GID_FT and GNN_FT, a 24-bit port ID for
// commands that take one. RNN_ID, RSPN_ID and RSNN_NN ignore it and describe the current port.
// ResponseBytes matters for the three list commands alone.
ULONG TvBuildSnsCtIu(TvDeviceExtension* Adapter, PUCHAR CtIu, USHORT Command, ULONG Argument,
                     ULONG ResponseBytes) {
    // Header and payload are zeroed as a whole, so that no byte of an earlier command or
    // response is sent again (the scope word of GID_FT and GNN_FT is written only when set).
    TvZeroMemory(CtIu, TV_CT_IU_BUILT_BYTES);
    CtIu[0] = TV_CT_REVISION;
    CtIu[4] = TV_GS_TYPE_DIRECTORY;
    CtIu[5] = TV_GS_SUBTYPE_NAME_SERVER;
    CtIu[8] = (UCHAR)(Command >> 8);
    CtIu[9] = (UCHAR)Command;
    // Only these three commands state a response limit; the others leave bytes 10 and 11 zero.
    // With a 16-byte header, a 1040-byte response gives (1040 - 16) / 4 = 256 words, stored as 01
    // 00. A response no longer than the header gives 0, which also keeps the unsigned subtraction
    // from wrapping.
    if (Command == TV_GS_GA_NXT || Command == TV_GS_GID_FT || Command == TV_GS_GNN_FT) {
        // The response less its header, in words of 4 bytes.
        const ULONG words =
            ResponseBytes > TV_CT_IU_HEADER_BYTES ? (ResponseBytes - TV_CT_IU_HEADER_BYTES) / 4 : 0;
        CtIu[10] = (UCHAR)(words >> 8);
        CtIu[11] = (UCHAR)words;
    }
    // Splits a packed port ID into wire order: 0x010203 becomes 01 02 03. The top byte of Argument
    // is dropped.
    const UCHAR argumentId[3] = {(UCHAR)(Argument >> 16), (UCHAR)(Argument >> 8), (UCHAR)Argument};
    const UCHAR* ownId = nullptr;
    const UCHAR* ownNode = nullptr;
    TvCurrentPortIdentity(Adapter, &ownId, &ownNode);
    switch (Command) {
        case TV_GS_GID_FT:
        case TV_GS_GNN_FT:
            // A zero scope needs no write because the word at 16 is already clear. The request is
            // 20 bytes either way: the 16-byte header and this one word.
            if (Argument != 0) {
                FcWriteBe32(CtIu, 16, Argument);
            }
            return 20;
        case TV_GS_GA_NXT:
            TvPutPortId(CtIu + 17, argumentId);
            return TV_CT_IU_LONG_REQUEST;
        case TV_GS_GPN_ID:
        case TV_GS_GFPN_ID:
            TvPutPortId(CtIu + 17, argumentId);
            return 20;
        case TV_GS_RNN_ID:
            TvPutPortId(CtIu + 17, ownId);
            RtlCopyMemory(CtIu + 20, ownNode, 8);
            return 28;
        // The length is 16 bytes of header, 4 for the port ID word and 32 for the type bitmap, 52
        // in all. The bitmap starts at byte 20 in big-endian words, so type 8 is bit 8 of the
        // first word, which is bit 0 of byte 22.
        case TV_GS_RFT_ID:
            TvPutPortId(CtIu + 17, argumentId);
            CtIu[22] = 0x01;  // FC-4 TYPEs bitmap: type 0x08 (FCP) only
            return 52;
        // Bytes 20 and 21 stay zero; the feature bits come before the type they describe, and the
        // two bytes close the 24-byte request.
        case TV_GS_RFF_ID:
            TvPutPortId(CtIu + 17, argumentId);
            CtIu[22] = TV_FC4_FEATURE_INITIATOR;
            CtIu[23] = TV_FC4_TYPE_FCP;
            return 24;
        case TV_GS_RSPN_ID: {
            TvPutPortId(CtIu + 17, ownId);
            ULONG length = Adapter->SymbolicPortNameLength;
            // The cap keeps the copy inside the name field and lets the length fit its single byte
            // at 20.
            if (length > TV_CT_SYMBOLIC_NAME_BYTES) {
                length = TV_CT_SYMBOLIC_NAME_BYTES;
            }
            CtIu[20] = (UCHAR)length;
            if (Adapter->CurrentVpIndex == 0) {
                RtlCopyMemory(CtIu + 21, Adapter->SymbolicPortName, length);
            } else if (Adapter->CurrentVpIndex < Adapter->MaxVp) {
                RtlCopyMemory(CtIu + 21, Adapter->VpTable[Adapter->CurrentVpIndex].VirtualName,
                              TV_CT_SYMBOLIC_NAME_BYTES);
            }
            return length + 22;
        }
        case TV_GS_RSNN_NN: {
            RtlCopyMemory(CtIu + 16, ownNode, 8);
            // The field holds 64 bytes; a longer name is sent cut to them.
            ULONG length = Adapter->SymbolicNodeNameLength;
            if (length > TV_CT_SYMBOLIC_NAME_BYTES) {
                length = TV_CT_SYMBOLIC_NAME_BYTES;
            }
            CtIu[24] = (UCHAR)length;
            RtlCopyMemory(CtIu + 25, Adapter->SymbolicNodeName, length);
            return length + 25;
        }
        // Any command not listed is treated like GA_NXT: a port ID at 17 and the long request
        // length. A new command with another payload needs its own case.
        default:
            TvPutPortId(CtIu + 17, argumentId);
            return TV_CT_IU_LONG_REQUEST;
    }
}

// ---- the CT pass-through sender ------------------------------------------------------------

#define TV_NS_LOOP_ID 0x07FC

// Fills one request entry for a CT exchange. The command and the response each get a single
// address and length, so each buffer must be physically contiguous. Nothing is posted here; the
// caller owns Entry and sends it.
VOID TvBuildCtPassThrough(TvDeviceExtension* Adapter, TvCtPassThroughIocb* Entry, UCHAR Server,
                          ULONG64 CommandPhysical, ULONG CommandLength, ULONG64 ResponsePhysical,
                          ULONG ResponseLength, USHORT Timeout, UCHAR VpIndex) {
    TvCtPassThroughIocb& entry = *Entry;
    TvZeroMemory(&entry, sizeof(entry));
    entry.EntryType = TV_ET_CT_PASSTHROUGH;
    entry.EntryCount = 1;
    entry.SystemDefined = TV_SYS_RING;
    // The management server's handle is looked up for each virtual port, while any other Server
    // value goes to the fixed name-server handle.
    entry.NPortHandle = Server == TV_CT_SERVER_MANAGEMENT ? TvGetVpMsLoopId(Adapter, VpIndex)
                                                          : (USHORT)TV_NS_LOOP_ID;
    entry.CommandSegments = 1;
    entry.VpIndex = VpIndex;
    entry.Timeout = Timeout;
    entry.ResponseSegments = 1;
    // Each length is stored twice, once as the byte count of the whole transfer and once as the
    // length of its only segment. The two must agree as long as the segment counts are 1.
    entry.ResponseByteCount = ResponseLength;
    entry.CommandByteCount = CommandLength;
    // The entry holds 64-bit addresses as two 32-bit halves: 0x0000000123456000 becomes low
    // 0x23456000 and high 0x00000001.
    entry.CommandAddressLow = (ULONG)CommandPhysical;
    entry.CommandAddressHigh = (ULONG)(CommandPhysical >> 32);
    entry.CommandLength = CommandLength;
    entry.ResponseAddressLow = (ULONG)ResponsePhysical;
    entry.ResponseAddressHigh = (ULONG)(ResponsePhysical >> 32);
    entry.ResponseLength = ResponseLength;
}

// Builds the entry and posts it without a marker check, which TvSendSrblessCtCommandToRcp makes
// first. The result of the post is returned unchanged; TvSendIFSns takes 0 as sent and any other
// value as a failed attempt.
ULONG TvSendSrblessCtCommandToRcp24(TvDeviceExtension* Adapter, UCHAR Server,
                                    ULONG64 CommandPhysical, ULONG CommandLength,
                                    ULONG64 ResponsePhysical, ULONG ResponseLength, USHORT Timeout,
                                    UCHAR VpIndex) {
    TvCtPassThroughIocb entry;
    TvBuildCtPassThrough(Adapter, &entry, Server, CommandPhysical, CommandLength, ResponsePhysical,
                         ResponseLength, Timeout, VpIndex);
    // The signature depends on which buffer holds the command: the shared region, the GFO region,
    // or anything else as a name-server command. A caller that moves its command to another buffer
    // therefore changes the signature too. The zero tests stop a zero command address from
    // matching a region whose recorded address is also zero.
    ULONG signature = AQ_IOCB_SIG_NS_CMD;
    if (CommandPhysical != 0 && CommandPhysical == Adapter->UncachedRegionPhysical[TV_UR_SHARED]) {
        signature = AQ_IOCB_SIG_FDMI;
    } else if (CommandPhysical != 0 &&
               CommandPhysical == Adapter->UncachedRegionPhysical[TV_UR_GFO]) {
        signature = AQ_IOCB_SIG_GFO;
    }
    const ULONG result = TvPostInternalEntry(Adapter, (PUCHAR)&entry, signature);
    if (result == TV_POST_RING_FULL) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendSrblessCtCommandToRcp24: Request Q is full\n");
    } else if (result == TV_POST_NO_SLOT) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendSrblessCtCommandToRcp24: No tag handles left\n");
    }
    return result;
}

ULONG TvSendSrblessCtCommandToRcp(TvDeviceExtension* Adapter, UCHAR Server, ULONG64 CommandPhysical,
                                  ULONG CommandLength, ULONG64 ResponsePhysical,
                                  ULONG ResponseLength, USHORT Timeout, UCHAR VpIndex) {
    // A marker that is due has to go out ahead of the command. If it cannot be sent, the command
    // is not posted and the caller gets a code of its own, so it can tell this from a full ring.
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendSrblessCtCommandToRcp: Error sending marker\n");
        return TV_CT_SEND_MARKER_FAILED;
    }
    return TvSendSrblessCtCommandToRcp24(Adapter, Server, CommandPhysical, CommandLength,
                                         ResponsePhysical, ResponseLength, Timeout, VpIndex);
}

// ---- mailbox-style commands as request entries ---------------------------------------------

#define TV_MBC_LOGIN_FABRIC_PORT 0x006F
#define TV_MBC_LOGOUT_FABRIC_PORT 0x0071

// Gives a logout a signature different from the one name-server commands carry. Words is laid out
// like the mailbox registers, with the command code in word 0.
ULONG TvSendSrblessMbxCommandToRcp24(TvDeviceExtension* Adapter, const USHORT* Words,
                                     UCHAR VpIndex) {
    const ULONG signature =
        Words[0] == TV_MBC_LOGOUT_FABRIC_PORT ? AQ_IOCB_SIG_LOGOUT : AQ_IOCB_SIG_NS_CMD;
    return TvPostSrblessMbxEntry(Adapter, Words, VpIndex, signature);
}

// Turns a mailbox-style command into a request entry. Fabric login and logout become a login
// entry; everything else becomes a mailbox entry. Words must hold at least ten elements, because
// the mailbox form reads up to index 9. The raw buffer is cleared first so that fields not set
// below go out as zero.
ULONG TvPostSrblessMbxEntry(TvDeviceExtension* Adapter, const USHORT* Words, UCHAR VpIndex,
                            ULONG Signature) {
    UCHAR raw[64];
    TvZeroMemory(raw, sizeof(raw));
    const USHORT command = Words[0];
    if (command == TV_MBC_LOGIN_FABRIC_PORT || command == TV_MBC_LOGOUT_FABRIC_PORT) {
        TvLoginIocb* login = (TvLoginIocb*)raw;
        login->EntryType = TV_ET_LOGIN;
        login->EntryCount = 1;
        login->SystemDefined = TV_SYS_RING;
        login->NPortHandle = Words[1];
        login->ControlFlags = (USHORT)(Words[4] << 4);
        login->VpIndex = VpIndex;
        // The entry wants the port ID with AL_PA first, the reverse of the CT payload. For port
        // 0x010203, Words[2] is 0x0001 and Words[3] is 0x0203, giving bytes 03 02 01.
        login->PortId[0] = (UCHAR)Words[3];         // AL_PA
        login->PortId[1] = (UCHAR)(Words[3] >> 8);  // area
        login->PortId[2] = (UCHAR)Words[2];         // domain
    } else {
        TvMailboxIocb* mbx = (TvMailboxIocb*)raw;
        mbx->EntryType = TV_ET_MAILBOX;
        mbx->EntryCount = 1;
        mbx->SystemDefined = TV_SYS_MAILBOX_FORM;
        for (ULONG n = 0; n < 4; n++) {
            mbx->Mailbox0to3[n] = Words[n];
        }
        // Only words 0 to 4, 6, 7 and 9 are carried, and word 4 travels in the Mailbox10 field. A
        // command that needs word 5 or 8 cannot be sent in this form as it stands.
        mbx->Mailbox6 = Words[6];
        mbx->Mailbox7 = Words[7];
        mbx->Mailbox9 = Words[9];
        mbx->Mailbox10 = Words[4];
    }
    return TvPostInternalEntry(Adapter, raw, Signature);
}

// Same marker rule as the CT sender: when the marker cannot be sent, nothing is posted.
ULONG TvSendSrblessMbxCommandToRcp(TvDeviceExtension* Adapter, const USHORT* Words, UCHAR VpIndex) {
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        return TV_CT_SEND_MARKER_FAILED;
    }
    return TvSendSrblessMbxCommandToRcp24(Adapter, Words, VpIndex);
}

// ---- polled registrations ------------------------------------------------------------------

#define TV_CT_REGISTRATION_RESPONSE 16
#define TV_CS_COMPLETE 0x00
#define TV_CS_DATA_OVERRUN 0x07
#define TV_CS_DATA_UNDERRUN 0x15

// What one polled registration sends, accepts and says (each text follows the routine's name).
struct TvPolledRegistration {
    // The texts are format strings whose arguments are fixed by TvRegisterPolled: Failed takes a
    // status and a reason code, MailboxFailed takes one mailbox status, and Start, Succeeded and
    // Fatal take none. A new row must keep to that.
    PCSTR Routine;
    USHORT Command;
    BOOLEAN AcceptsOverrun;
    PCSTR Start;
    PCSTR Succeeded;
    PCSTR Failed;
    PCSTR Fatal;
    PCSTR MailboxFailed;
};

// The public routines below pick their row by number, so the order of rows is part of the
// contract: 0 is RFT_ID, 1 RFF_ID, 2 RNN_ID and 3 RSNN_NN. Only the RFT_ID row takes a data
// overrun as a delivered response.
static const TvPolledRegistration TvRegistrations[] = {
    {"TvRegisterRcpDevice", TV_GS_RFT_ID, TRUE, "Register FC-4 type with name server\n",
     "Register FC-4 type returned success\n",
     "Register FC-4 type failed, Status %x ReasonCode %x\n", "SEND_SNS_COMMAND fatal error\n",
     "SEND_SNS_COMMAND failed, MbStatus %x\n"},
    {"TvRegisterRcpFeature", TV_GS_RFF_ID, FALSE, "Register FC-4 feature with name server\n",
     "Register FC-4 feature succeeded\n", "Register FC-4 feature failed, Status %x ReasonCode %x\n",
     "SEND_SNS_COMMAND fatal error\n", "SEND_SNS_COMMAND failed, MbStatus %x\n"},
    {"TvRegisterRcpNodeName24", TV_GS_RNN_ID, FALSE, "Register NN with name server\n",
     "Register NN succeeded\n", "Register NN failed, Status %x ReasonCode %x\n",
     "EXECUTE_COMMAND_IOCB fatal error\n", "EXECUTE_COMMAND_IOCB failed, MbStatus %x\n"},
    {"TvRegisterRcpSymbolicNodeName24", TV_GS_RSNN_NN, FALSE,
     "Register Symbolic NN with name server\n", "Register Symbolic NN succeeded\n",
     "Register Symbolic NN failed, Status %x ReasonCode %x\n", "EXECUTE_COMMAND_IOCB fatal error\n",
     "EXECUTE_COMMAND_IOCB failed, MbStatus %x\n"},
};

// One debug point with the routine's name in front of the text.
template <typename... A>
static VOID TvRegistrationTrace(TvDeviceExtension* Adapter, USHORT Level,
                                const TvPolledRegistration* R, PCSTR Text, A... Args) {
    // Formatting happens in two passes. The first joins name and text and leaves the text's own
    // conversions untouched; the second, in TvDebug, fills them in. For example "MaxRspSize %x"
    // becomes "TvRegisterRcpFeature: MaxRspSize %x" and then prints 10 for a 16-byte response. A
    // percent sign in Routine would be taken as a conversion in the second pass.
    CHAR format[TV_DBGPRINT_LINE_BYTES];
    TvFormat(format, sizeof(format), "%s: %s", R->Routine, Text);
    TvDebug(Level, Adapter, format, Args...);
}

// Sends one registration by EXECUTE_COMMAND_IOCB from the port-database and login buffer: the
// entry and its status entry (the polled update's CT sender), then the CT_IU (request and
// response).
static VOID TvRegisterPolled(TvDeviceExtension* Adapter, const TvPolledRegistration* R) {
    // The first 128 bytes belong to the entry and its status, and the CT_IU starts right behind
    // them. The virtual and physical addresses must be moved by the same 128.
    PUCHAR area = Adapter->UncachedRegion[TV_UR_PORT_DB];
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_PORT_DB];
    PUCHAR ct = area + 128;
    const ULONG64 ctPhysical = physical + 128;
    TvZeroMemory(area, 128 + TV_CT_IU_LONG_REQUEST);
    const UCHAR* ownId = Adapter->CurrentVpIndex == 0
                             ? Adapter->AdapterPortId
                             : Adapter->VpTable[Adapter->CurrentVpIndex].PortId;
    // Packs the ID as TvBuildSnsCtIu expects it: domain 01, area 02 and AL_PA 03 give 0x010203.
    // The node-name registrations do not use this value.
    const ULONG portId = ((ULONG)ownId[0] << 16) | ((ULONG)ownId[1] << 8) | ownId[2];
    TvRegistrationTrace(Adapter, TV_DBG_FLOW, R, R->Start);
    const ULONG length = TvBuildSnsCtIu(Adapter, ct, R->Command, portId, 0);
    TvRegistrationTrace(Adapter, TV_DBG_FLOW, R, "MaxRspSize %x\n", TV_CT_REGISTRATION_RESPONSE);
    TvMailboxWords out = {};
    USHORT cs = 0;
    // A FALSE return means the mailbox command itself failed, so there is no CT answer to look at
    // and out[0] says why. The failure is traced and the routine returns nothing, so callers
    // cannot learn of it.
    if (!TvExecuteSnsCt(Adapter, ctPhysical, length, TV_CT_REGISTRATION_RESPONSE, out, &cs)) {
        if (out[0] == TV_MBS_FATAL) {
            TvRegistrationTrace(Adapter, TV_DBG_ERROR, R, R->Fatal);
        } else {
            TvRegistrationTrace(Adapter, TV_DBG_ERROR, R, R->MailboxFailed, out[0]);
        }
        return;
    }
    // An underrun still counts as delivered: it means fewer bytes came than the buffer allowed
    // for, and the response code decides the rest.
    const BOOLEAN delivered = cs == TV_CS_COMPLETE || cs == TV_CS_DATA_UNDERRUN ||
                              (R->AcceptsOverrun && cs == TV_CS_DATA_OVERRUN);
    // The response arrives in the buffer the request was built in, and its code takes the place of
    // the command code at bytes 8 and 9. It means something only if the exchange was delivered, so
    // the test below needs both conditions.
    const USHORT response = (USHORT)(((USHORT)ct[8] << 8) | ct[9]);
    if (delivered && response == TV_CT_RESPONSE_ACCEPT) {
        TvRegistrationTrace(Adapter, TV_DBG_STARTUP, R, R->Succeeded);
        return;
    }
    // The first value printed is the CT response code when an answer came, otherwise the
    // completion status. Byte 13 is the CT reason code.
    TvRegistrationTrace(Adapter, TV_DBG_ERROR, R, R->Failed, delivered ? response : cs, ct[13]);
}

VOID TvRegisterRcpDevice(TvDeviceExtension* Adapter) {
    TvRegisterPolled(Adapter, &TvRegistrations[0]);
}
VOID TvRegisterRcpFeature(TvDeviceExtension* Adapter) {
    TvRegisterPolled(Adapter, &TvRegistrations[1]);
}
VOID TvRegisterRcpNodeName24(TvDeviceExtension* Adapter) {
    TvRegisterPolled(Adapter, &TvRegistrations[2]);
}
VOID TvRegisterRcpSymbolicNodeName24(TvDeviceExtension* Adapter) {
    TvRegisterPolled(Adapter, &TvRegistrations[3]);
}

// ---- the name-server command context -------------------------------------------------------

#define TV_EF_NS_SEND_FAILED 0x80000000  // the last name-server send failed: the timer resends
#define TV_AF_ABORT_UPDATE 0x04000000    // a newer RSCN superseded the pass
#define TV_CS_OUT_OF_RESOURCES 0x2C
#define TV_CT_REASON_NOT_SUPPORTED 0x0B
#define TV_SNS_STEP_ADISC 0x0064
#define TV_SNS_STEP_SCR 0x0070
#define TV_SNS_STEP_PLOGI_ID 0x0047
#define TV_REGISTRATION_RESPONSE_WORDS 8  // 16 bytes
// Login failures reported in IoParam[0] and the mailbox status that TvProcIFSnsStatus24 translates
// each to: 0x1A to 0x4007, 0x1B to 0x4008 and 0x1C to 0x4009.
#define TV_LIOP_PORT_ID_USED 0x1A
#define TV_LIOP_LOOP_ID_USED 0x1B
#define TV_LIOP_NO_IDS 0x1C
#define TV_MBS_PORT_ID_USED 0x4007
#define TV_MBS_LOOP_ID_USED 0x4008
#define TV_MBS_ALL_IDS_USED 0x4009

// This list decides two things: which buffer a command uses, and whether its callback still runs
// after the retries are spent. A registration added to the chain must be added here as well, or
// its status would be read from the wrong buffer.
static BOOLEAN TvIsRegistration(USHORT Command) {
    return Command == TV_GS_RNN_ID || Command == TV_GS_RFT_ID || Command == TV_GS_RSPN_ID ||
           Command == TV_GS_RFF_ID || Command == TV_GS_RSNN_NN;
}

// The buffer the context's command was sent in: the registration buffer for the five
// registrations, else the general buffer the caller set.
static PUCHAR TvSnsCommandBuffer(TvDeviceExtension* Adapter, ULONG64* Physical) {
    // The choice rests on SnsCmd, so SnsCmd must still name the command in flight when a
    // completion or a resend asks for the buffer.
    if (TvIsRegistration(Adapter->SnsCmd)) {
        *Physical = Adapter->UncachedRegionPhysical[TV_UR_NS_REG];
        return Adapter->UncachedRegion[TV_UR_NS_REG];
    }
    *Physical = Adapter->SnsBufferPhysical;
    return Adapter->SnsBuffer;
}

// The code is big-endian: bytes 80 02 give 0x8002, the CT accept. A request keeps its command code
// in the same two bytes, so a buffer that no response has reached yields the command code here.
static USHORT TvCtResponseCode(const UCHAR* Ct) {
    return (USHORT)(((USHORT)Ct[8] << 8) | Ct[9]);
}

// Builds the command in Buffer and posts it, with the response returning to the same buffer. The
// caller must already have set SnsCmd, SnsCallback and SnsRetryCnt. PortId is read for every
// command but GID_FT and GNN_FT, which use Argument, so it must not be null for the others. On a
// stopped adapter it returns before touching the buffer or the context.
ULONG TvSendIFSns(TvDeviceExtension* Adapter, USHORT Command, ULONG Argument, ULONG TypeArgument,
                  const UCHAR* PortId, PUCHAR Buffer, ULONG64 BufferPhysical, USHORT Timeout,
                  USHORT ResponseWords, USHORT Saved1, USHORT Saved2) {
    UNREFERENCED_PARAMETER(TypeArgument);
    if (Adapter->AdapterFlags & TV_AF_STOPPED) {
        return TV_SNS_SEND_STOPPED;
    }
    // ResponseWords counts 2-byte words: the 8 of a registration make 16 bytes.
    const ULONG responseBytes = 2 * (ULONG)ResponseWords;
    const BOOLEAN scoped = Command == TV_GS_GID_FT || Command == TV_GS_GNN_FT;
    const ULONG argument =
        scoped ? Argument : ((ULONG)PortId[0] << 16) | ((ULONG)PortId[1] << 8) | PortId[2];
    const ULONG length = TvBuildSnsCtIu(Adapter, Buffer, Command, argument, responseBytes);
    TvDebug(TV_DBG_FLOW, Adapter, "TvSendIFSns: SnsCmd %x maxrsplen %x\n", Command,
            (ULONG)((Buffer[10] << 8) | Buffer[11]));
    if (Command == TV_GS_RSNN_NN) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvSendIFSns: SymbolicNodeName length %02X\n", Buffer[24]);
    } else if (Command == TV_GS_RSPN_ID) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvSendIFSns: SymbolicPortName length %02X\n", Buffer[20]);
    }
    // The result is marked pending and the resend values are saved before the post. A completion
    // may come as soon as the entry is on the ring, and setting these afterwards could overwrite
    // its outcome.
    Adapter->SnsSavedWords[0] = Saved1;
    Adapter->SnsSavedWords[1] = Saved2;
    Adapter->SnsResult = TV_SNS_RESULT_PENDING;
    Adapter->SnsResponseWords = ResponseWords;
    TvDebug(TV_DBG_FLOW, Adapter, "TvSendIFSns: SnsCmd %x Timeout %x respp %x VP %02x\n", Command,
            Timeout, (ULONG)BufferPhysical, Adapter->CurrentVpIndex);
    if (Adapter->SnsRetryCnt < 0) {
        return TV_SNS_SEND_EXHAUSTED;
    }
    // Each attempt costs one count, including the one that succeeds. Starting at 2, three failed
    // posts take the count to 1, 0 and -1 and end the loop; a first post that succeeds leaves 1
    // for a resend after a bad completion. Attempts follow one another with no wait between them.
    for (;;) {
        const ULONG sent = TvSendSrblessCtCommandToRcp(
            Adapter, TV_CT_SERVER_NAME, BufferPhysical, length, BufferPhysical, responseBytes,
            (USHORT)(Timeout + 1), (UCHAR)Adapter->CurrentVpIndex);
        Adapter->SnsRetryCnt--;
        if (sent == 0) {
            return TV_SNS_SENT;
        }
        if (Adapter->SnsRetryCnt < 0) {
            return TV_SNS_SEND_EXHAUSTED;
        }
    }
}

// Records a send's outcome for the retry timer, which resends after a failure.
static VOID TvNoteSnsSend(TvDeviceExtension* Adapter, ULONG Result) {
    // Anything but TV_SNS_SENT sets the flag, a stopped adapter included. The next good send
    // clears it.
    if (Result != TV_SNS_SENT) {
        Adapter->ExtendedFlags |= TV_EF_NS_SEND_FAILED;
    } else {
        Adapter->ExtendedFlags &= ~TV_EF_NS_SEND_FAILED;
    }
}

// One registration of the interrupt-driven chain on the registration buffer.
static ULONG TvSendRegistration(TvDeviceExtension* Adapter, USHORT Command, const UCHAR* PortId,
                                USHORT Type, SHORT Retries, TvSnsCallback* Callback) {
    // The whole context is stored before the send because TvSendIFSns uses the retry count, and
    // because TvProcCommonSnsStatus rebuilds the same command from these fields when it resends.
    // SnsArgument is 0 since a registration is addressed by its port ID.
    Adapter->SnsCallback = Callback;
    Adapter->SnsTOLmt = (USHORT)(Adapter->RATov + 1);
    Adapter->SnsRetryCnt = Retries;
    Adapter->SnsCmd = Command;
    Adapter->SnsTypeArgument = Type;
    Adapter->SnsArgument = 0;
    for (ULONG n = 0; n < 3; n++) {
        Adapter->SnsPortId[n] = PortId[n];
    }
    Adapter->SnsPortId[3] = 0;
    const ULONG result = TvSendIFSns(Adapter, Command, 0, Type, Adapter->SnsPortId,
                                     Adapter->UncachedRegion[TV_UR_NS_REG],
                                     Adapter->UncachedRegionPhysical[TV_UR_NS_REG], Adapter->RATov,
                                     TV_REGISTRATION_RESPONSE_WORDS, 0, 0);
    TvNoteSnsSend(Adapter, result);
    return result;
}

static const UCHAR* TvCurrentPortId(TvDeviceExtension* Adapter) {
    const UCHAR* id = nullptr;
    const UCHAR* node = nullptr;
    TvCurrentPortIdentity(Adapter, &id, &node);
    return id;
}

// The response of the registration just completed: traced with Text when not an accept.
static VOID TvTraceRegistrationReject(TvDeviceExtension* Adapter, PCSTR Text) {
    // Must run before the next registration is sent, because building that one clears the same
    // buffer. Text has to hold two conversions, for the response code and the reason code.
    const UCHAR* ct = Adapter->UncachedRegion[TV_UR_NS_REG];
    const USHORT response = TvCtResponseCode(ct);
    if (response != TV_CT_RESPONSE_ACCEPT) {
        TvDebug(TV_DBG_ERROR, Adapter, Text, response, ct[13]);
    }
}

// Starts the interrupt-driven chain. With TvSnsRfc4ScsiCB as Callback the order is RFT_ID, RFF_ID,
// RNN_ID, RSNN_NN, RSPN_ID, then the fabric name for the physical port or the state-change
// registration for a virtual one. An SnsState that is already nonzero is kept, so a chain begun
// inside another state does not replace it.
ULONG TvRegisterRcpDeviceIntr(TvDeviceExtension* Adapter, const UCHAR* PortId, USHORT Type,
                              TvSnsCallback* Callback) {
    if (Adapter->SnsState == 0) {
        Adapter->SnsState = TV_SNS_STATE_REGISTERING;
    }
    TvDebug(TV_DBG_STARTUP, Adapter,
            "TvRegisterRcpDeviceIntr: Start RegisterRCP sequence VP %02x\n",
            Adapter->CurrentVpIndex);
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvRegisterRcpDeviceIntr: SNSCmd %x PID %02x%02x%02x%02x fc4Type %x\n", TV_GS_RFT_ID, 0,
            PortId[0], PortId[1], PortId[2], Type);
    // The count of 32 mainly serves failed posts and completions that report no resources; after
    // any other failed completion, TvProcCommonSnsStatus cuts it to one more attempt. The name
    // registrations below start at 2.
    return TvSendRegistration(Adapter, TV_GS_RFT_ID, PortId, Type, 32, Callback);
}

ULONG TvRegisterRcpFeatureIntr(TvDeviceExtension* Adapter, const UCHAR* PortId, USHORT Type,
                               TvSnsCallback* Callback) {
    return TvSendRegistration(Adapter, TV_GS_RFF_ID, PortId, Type, 32, Callback);
}

ULONG TvRegisterRcpNodeNameIntr(TvDeviceExtension* Adapter, const UCHAR* PortId, USHORT Type,
                                TvSnsCallback* Callback) {
    return TvSendRegistration(Adapter, TV_GS_RNN_ID, PortId, Type, 2, Callback);
}

ULONG TvRegisterRcpSymbolicNodeNameIntr(TvDeviceExtension* Adapter, const UCHAR* PortId,
                                        USHORT Type, TvSnsCallback* Callback) {
    return TvSendRegistration(Adapter, TV_GS_RSNN_NN, PortId, Type, 2, Callback);
}

ULONG TvRegisterRcpSymbolicPortNameIntr(TvDeviceExtension* Adapter, const UCHAR* PortId,
                                        USHORT Type, TvSnsCallback* Callback) {
    return TvSendRegistration(Adapter, TV_GS_RSPN_ID, PortId, Type, 2, Callback);
}

// Runs when the RFT_ID registration has ended, whether accepted or given up. A rejection is traced
// and the chain goes on with RFF_ID; the callbacks after it work the same way. Each asks for the
// current port's ID again, so CurrentVpIndex must stay the same for the whole chain.
VOID TvSnsRfc4ScsiCB(TvDeviceExtension* Adapter) {
    TvTraceRegistrationReject(
        Adapter, "TvSnsRfc4ScsiCB: Register FC-4 type failed, status %x reasonCode %x\n");
    TvRegisterRcpFeatureIntr(Adapter, TvCurrentPortId(Adapter), TV_FC4_TYPE_FCP,
                             TvRegisterRcpFeatureIntrCB);
}

VOID TvRegisterRcpFeatureIntrCB(TvDeviceExtension* Adapter) {
    TvTraceRegistrationReject(
        Adapter, "TvRegisterRcpFeatureIntrCB: Register FC-4 failed, status %x reasonCode %x\n");
    TvRegisterRcpNodeNameIntr(Adapter, TvCurrentPortId(Adapter), TV_FC4_TYPE_FCP,
                              TvRegisterRcpNodeNameIntrCB);
}

VOID TvRegisterRcpNodeNameIntrCB(TvDeviceExtension* Adapter) {
    TvTraceRegistrationReject(
        Adapter,
        "TvRegisterRcpNodeNameIntrCB: Register Node Name failed, status %x reasonCode %x\n");
    TvRegisterRcpSymbolicNodeNameIntr(Adapter, TvCurrentPortId(Adapter), TV_FC4_TYPE_FCP,
                                      TvRegisterRcpSymbolicNodeNameIntrCB);
}

VOID TvRegisterRcpSymbolicNodeNameIntrCB(TvDeviceExtension* Adapter) {
    TvTraceRegistrationReject(
        Adapter,
        "TvRegisterRcpSymbolicNodeNameIntrCB: Register Symbolic Node Name failed, status %x reasonCode %x\n");
    TvRegisterRcpSymbolicPortNameIntr(Adapter, TvCurrentPortId(Adapter), TV_FC4_TYPE_FCP,
                                      TvRegisterRcpSymbolicPortNameIntrCB);
}

VOID TvRegisterRcpSymbolicPortNameIntrCB(TvDeviceExtension* Adapter) {
    TvTraceRegistrationReject(
        Adapter,
        "TvRegisterRcpSymbolicPortNameIntrCB: Register Symbolic Port Name failed, status %x reasonCode %x\n");
    // The chain parts here: the physical port goes on to ask for the fabric name and is done with
    // registration.
    if (Adapter->CurrentVpIndex == 0) {
        TvSnsGetFabricNameIntr(Adapter);
        return;
    }
    // A virtual port registers for state changes next.
    TvMailboxWords words = {};
    words[0] = TV_SNS_STEP_SCR;
    words[1] = 3;  // full registration
    words[9] = Adapter->CurrentVpIndex;
    (VOID) TvSendSnsMbxStep(Adapter, words, TvVpRegisterSCRCB);
}

// Sends a mailbox-style step under the same context as the CT commands, with the mailbox code in
// SnsCmd so that the completion can tell the steps apart. Words is posted once, without the loop
// of TvSendIFSns; a failed post is left to the flag the timer looks at. Returns 0 when posted.
ULONG TvSendSnsMbxStep(TvDeviceExtension* Adapter, const USHORT* Words, TvSnsCallback* Callback) {
    Adapter->SnsCmd = Words[0];
    Adapter->SnsRetryCnt = 2;
    Adapter->SnsCallback = Callback;
    Adapter->SnsTOLmt = (USHORT)(Adapter->RATov + 1);
    Adapter->SnsResult = TV_SNS_RESULT_PENDING;
    const ULONG sent = TvSendSrblessMbxCommandToRcp(Adapter, Words, (UCHAR)Adapter->CurrentVpIndex);
    TvNoteSnsSend(Adapter, sent == 0 ? TV_SNS_SENT : TV_SNS_SEND_EXHAUSTED);
    return sent;
}

// ---- completion ----------------------------------------------------------------------------

VOID TvProcIFSnsStatus24(TvDeviceExtension* Adapter, PUCHAR Entry) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvProcIFSnsStatus24: AF %08x AS %08x EF %08x \n",
            Adapter->AdapterFlags, Adapter->AdapterState, Adapter->ExtendedFlags);
    // Only SnsResult, the retry count, the mailbox snapshot and what a login teaches are updated
    // here; acting on them is left to TvProcCommonSnsStatus. The entry type tells which kind of
    // command has ended.
    ULONG64 physical = 0;
    const UCHAR* ct = TvSnsCommandBuffer(Adapter, &physical);
    switch (Entry[0]) {
        case TV_ET_CT_PASSTHROUGH: {
            const TvCtPassThroughIocb* status = (const TvCtPassThroughIocb*)Entry;
            const USHORT cs = status->CompletionStatus;
            const USHORT response = ct != nullptr ? TvCtResponseCode(ct) : 0;
            const USHORT reason = ct != nullptr ? ct[13] : 0;
            const USHORT explanation = ct != nullptr ? ct[14] : 0;
            if (cs == TV_CS_COMPLETE || cs == TV_CS_DATA_OVERRUN || cs == TV_CS_DATA_UNDERRUN) {
                // The exchange completed. The adapter is ready again only when the whole update
                // has ended, so the state is left to the end of the pass.
                Adapter->SnsResult = TV_SNS_RESULT_OK;
                // Delivery alone is not success: the result stays OK only for a CT accept. Any
                // other response turns it into a failure and goes on to the trace below.
                if (response == TV_CT_RESPONSE_ACCEPT) {
                    return;
                }
                Adapter->SnsResult = TV_SNS_RESULT_FAILED;
                // Repeating a request the server does not support would bring the same answer, so
                // the count is cleared and no resend follows.
                if (reason == TV_CT_REASON_NOT_SUPPORTED) {
                    Adapter->SnsRetryCnt = 0;
                }
            }
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvProcIFSnsStatus24: Failed SnsCmd %x Vp %x IOCS %04x Response %04x ReasonCode %04x ExplanationCode %04x\n",
                Adapter->SnsCmd, status->VpIndex, cs, response, reason, explanation);
            if (cs == TV_CS_COMPLETE || cs == TV_CS_DATA_OVERRUN || cs == TV_CS_DATA_UNDERRUN) {
                return;
            }
            // A shortage of firmware resources gets its own result while attempts remain, which
            // lets the retry keep its full count. With none left, the adapter is dumped and
            // SnsResult stays pending, and TvProcCommonSnsStatus returns at once on that value.
            if (cs != TV_CS_OUT_OF_RESOURCES) {
                Adapter->SnsResult = TV_SNS_RESULT_FAILED;
            } else if (Adapter->SnsRetryCnt >= 1) {
                Adapter->SnsResult = TV_SNS_RESULT_NO_RESOURCES;
            } else {
                TvDebug(TV_DBG_ALWAYS, Adapter,
                        "TvProcIFSnsStatus24: FW out of resources, reset HBA\n");
                TvRCPDebugDump24(Adapter, 0);  // the result stays pending until recovery
            }
            return;
        }
        case TV_ET_MAILBOX: {
            // Copies eight little-endian words from offsets 8 to 22 of the entry. Word 0 is the
            // mailbox status that decides the result.
            for (ULONG n = 0; n < 8; n++) {
                Adapter->MailboxSnapshot[n] = FcReadLe16(Entry, 8 + 2 * n);
            }
            Adapter->SnsResult = Adapter->MailboxSnapshot[0] == TV_MBS_COMPLETE
                                     ? TV_SNS_RESULT_OK
                                     : TV_SNS_RESULT_FAILED;
            return;
        }
        case TV_ET_LOGIN: {
            const TvLoginIocb* status = (const TvLoginIocb*)Entry;
            if ((status->ControlFlags & 0x000F) != 0) {
                return;  // a logout's status leaves the result as it was
            }
            const ULONG p0 = status->IoParam[0];
            const ULONG p1 = status->IoParam[1];
            // The entry holds the ID with AL_PA first, so it is put together in reverse: bytes 03
            // 02 01 give 0x010203.
            const ULONG portId = ((ULONG)status->PortId[2] << 16) |
                                 ((ULONG)status->PortId[1] << 8) | status->PortId[0];
            if (status->CompletionStatus != TV_LCS_COMPLETE) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvProcIFSnsStatus24: Failed login Vp %x LID %04x PID %06x CS %x IoParm0 %x IoParm1 %x IoParm2 %x\n",
                    status->VpIndex, status->NPortHandle, portId, status->CompletionStatus, p0, p1,
                    status->IoParam[2]);
                Adapter->SnsResult = TV_SNS_RESULT_LOGIN_FAILED;
                USHORT* mb = Adapter->MailboxSnapshot;
                // Restates the failure as mailbox status words, so that login entries and mailbox
                // entries both leave their details in MailboxSnapshot. For TV_LIOP_LOOP_ID_USED, a
                // p1 of 0x00010203 gives mb[1] = 0x01 and mb[2] = 0x0203. A code not listed is
                // passed through as it came.
                switch (p0) {
                    case TV_LIOP_PORT_ID_USED:
                        mb[0] = TV_MBS_PORT_ID_USED;
                        mb[1] = (USHORT)p1;
                        break;
                    case TV_LIOP_LOOP_ID_USED:
                        mb[0] = TV_MBS_LOOP_ID_USED;
                        mb[1] = (UCHAR)(p1 >> 16);
                        mb[2] = (USHORT)p1;
                        break;
                    case TV_LIOP_NO_IDS:
                        mb[0] = TV_MBS_ALL_IDS_USED;
                        // Remembered beyond this command; the next login that succeeds clears it.
                        Adapter->ExtendedFlags |= TV_EF_NO_MORE_LOGINS;
                        break;
                    default:
                        mb[0] = (USHORT)p0;
                        mb[1] = (USHORT)p1;
                        mb[2] = (USHORT)(p1 >> 16);
                        break;
                }
                return;
            }
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvProcIFSnsStatus24: Vp %x sucessfully Logged in LID %04x PID %06x\n",
                    status->VpIndex, status->NPortHandle, portId);
            Adapter->SnsResult = TV_SNS_RESULT_OK;
            // Bit 0x10 clear adds 1 and bit 0x100 set adds 2: a p0 of 0x100 gives 3, and 0x10
            // gives 0. Word 0 of the snapshot is not written on this path, so success has to be
            // read from SnsResult.
            Adapter->MailboxSnapshot[1] =
                (USHORT)(((p0 & 0x10) == 0 ? 1 : 0) + ((p0 & 0x100) != 0 ? 2 : 0));
            Adapter->ExtendedFlags &= ~TV_EF_NO_MORE_LOGINS;
            if ((Adapter->ExtendedFlags & TV_EF_SNSGET_EXT) &&
                Adapter->SnsCmd == TV_MBC_LOGIN_FABRIC_PORT) {
                // The node name the login learnt belongs to the entry with the login's port ID.
                const UCHAR id[3] = {status->PortId[2], status->PortId[1], status->PortId[0]};
                UCHAR name[8];
                RtlCopyMemory(name, &status->IoParam[1], 8);
                // The device database is searched first and the host database only if that finds
                // nothing. A port in neither is skipped, and the name is dropped.
                const USHORT device = TvFindDeviceByPortId(Adapter, id);
                if (device != TV_DB_NONE) {
                    RtlCopyMemory(Adapter->DeviceDatabase[device].NodeName, name, 8);
                } else {
                    const USHORT host = TvFindHostByPortId(Adapter, id, 0);
                    if (host != TV_DB_NONE) {
                        RtlCopyMemory(Adapter->HostDatabase[host].NodeName, name, 8);
                    }
                }
            }
            return;
        }
        // An unknown entry is counted as a failure so that the command still ends through the
        // normal error path.
        default:
            TvDebug(TV_DBG_ERROR, Adapter, "TvProcIFSnsStatus24: unexpected entry type %x\n",
                    Entry[0]);
            Adapter->SnsResult = TV_SNS_RESULT_FAILED;
            return;
    }
}

// Acts on the SnsResult that TvProcIFSnsStatus24 left. Callbacks run after success but also after
// several kinds of failure, so a callback that needs the answer must check SnsResult or the
// response itself.
VOID TvProcCommonSnsStatus(TvDeviceExtension* Adapter) {
    const USHORT command = Adapter->SnsCmd;
    if (Adapter->SnsResult == TV_SNS_RESULT_PENDING) {
        return;  // the firmware dump owns the adapter now; recovery ends the command
    }
    if (Adapter->SnsResult == TV_SNS_RESULT_OK) {
        if (Adapter->SnsCallback != nullptr) {
            Adapter->SnsCallback(Adapter);
        }
        return;
    }
    // Has to come before the next test, which also matches a login. A failed login on a virtual
    // port ends the pass, while on the physical port it goes to the callback.
    if (command == TV_MBC_LOGIN_FABRIC_PORT && Adapter->CurrentVpIndex != 0) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvProcCommonSnsStatus: Vp %x SnsCmd %x failed, Status %x\n",
                Adapter->CurrentVpIndex, command, Adapter->SnsResult);
        Adapter->SnsResult = TV_SNS_RESULT_FAILED;
        TvIFProcComplete(Adapter);
        return;
    }
    // These steps are not resent here. Their callback gets the failure and can read the details
    // from the snapshot.
    if (command == TV_SNS_STEP_PLOGI_ID || command == TV_SNS_STEP_ADISC ||
        command == TV_MBC_LOGIN_FABRIC_PORT) {
        if (Adapter->SnsCallback != nullptr) {
            Adapter->SnsCallback(Adapter);
        }
        return;
    }
    // With a starting count of 2, the first send leaves 1. An ordinary failure keeps it at 1, the
    // resend takes it to 0, and a second failure falls through to the handling below. A
    // no-resources result keeps its remaining count instead, so a registration started at 32 can
    // be tried many more times.
    if (Adapter->SnsRetryCnt > 0 && !(Adapter->AdapterFlags & TV_AF_STOPPED)) {
        if (Adapter->SnsResult != TV_SNS_RESULT_NO_RESOURCES) {
            Adapter->SnsRetryCnt = 1;  // one more attempt
        }
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcCommonSnsStatus: Retrying SNS Cmd %x Status %x RetryCnt %x\n", command,
                Adapter->SnsResult, Adapter->SnsRetryCnt);
        ULONG64 physical = 0;
        PUCHAR buffer = TvSnsCommandBuffer(Adapter, &physical);
        const ULONG result = TvSendIFSns(Adapter, command, Adapter->SnsArgument,
                                         Adapter->SnsTypeArgument, Adapter->SnsPortId, buffer,
                                         physical, Adapter->RATov, Adapter->SnsResponseWords,
                                         Adapter->SnsSavedWords[0], Adapter->SnsSavedWords[1]);
        TvNoteSnsSend(Adapter, result);
        return;
    }
    // A port list the name server rejected (no port of the FC-4 type, say) goes to its callback,
    // which falls back to the GA_NXT walk as the port-list method allows: ports that registered
    // no FC-4 type are found only that way.
    ULONG64 physical = 0;
    const UCHAR* ct = TvSnsCommandBuffer(Adapter, &physical);
    // The response code is read from the buffer the failed command used, so this must come before
    // anything builds a new request there.
    const BOOLEAN listRejected = (command == TV_GS_GID_FT || command == TV_GS_GNN_FT) &&
                                 ct != nullptr && TvCtResponseCode(ct) == TV_CT_RESPONSE_REJECT;
    // A failure of these commands does not stop discovery: the callback runs anyway and sends the
    // next step.
    if (TvIsRegistration(command) || command == TV_SNS_STEP_SCR || command == TV_GS_GPN_ID ||
        listRejected) {
        if (command == TV_SNS_STEP_SCR) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvProcCommonSnsStatus: Register SCR failed\n");
        } else if (command == TV_GS_GPN_ID) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvProcCommonSnsStatus: Get port name failed\n");
        }
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvProcCommonSnsStatus: Before executing callback for SnsCmd %x, Status %x\n",
                command, Adapter->SnsResult);
        if (Adapter->SnsCallback != nullptr) {
            Adapter->SnsCallback(Adapter);
        }
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvProcCommonSnsStatus: SnsCmd %x failed after retry, Status %x\n", command,
            Adapter->SnsResult);
    // What remains is a command the pass cannot do without. The result is reduced to a plain
    // failure, so a no-resources value does not reach TvIFProcComplete, and the pass ends.
    Adapter->SnsResult = TV_SNS_RESULT_FAILED;
    TvIFProcComplete(Adapter);
}

// Entry point for a status entry of the context's command. On a stopped adapter the entry is
// dropped: no result is recorded and no callback runs.
VOID TvProcIFSnsStatus(TvDeviceExtension* Adapter, PUCHAR Entry) {
    if (Adapter->AdapterFlags & TV_AF_STOPPED) {
        return;
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvProcIFSnsStatus: AF %08x AS %08x EF %08x \n",
            Adapter->AdapterFlags, Adapter->AdapterState, Adapter->ExtendedFlags);
    // Clearing must come before the callback runs. A callback that sends the next command sets a
    // new SnsTOLmt, and clearing afterwards would wipe out that limit.
    Adapter->SnsTOWord = 0;  // limit and elapsed count together
    // A superseded pass ends without looking at the status, so neither a resend nor a callback can
    // carry it further.
    if (Adapter->AdapterFlags & TV_AF_ABORT_UPDATE) {
        TvIFProcComplete(Adapter);
        return;
    }
    // The order is fixed: the first call sets SnsResult, the second decides by it.
    TvProcIFSnsStatus24(Adapter, Entry);
    TvProcCommonSnsStatus(Adapter);
}

// ---- the login to the name server ----------------------------------------------------------

#define TV_LCF_NS_LOGIN 0x0020

// Posts a login to the name server under a signature of its own and leaves the Sns context alone,
// so it does not disturb a command held there. FALSE means that nothing was posted, either because
// a marker that was due failed or because the ring took no entry. It does not set
// TV_XF5_NS_LOGIN_BUSY, which TvLoginNSStatus clears.
BOOLEAN TvLoginToNSIntr(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvLoginToNSIntr: Login to NS using LID %04x\n", TV_NS_LOOP_ID);
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        return FALSE;
    }
    TvLoginIocb entry;
    TvZeroMemory(&entry, sizeof(entry));
    entry.EntryType = TV_ET_LOGIN;
    entry.EntryCount = 1;
    entry.SystemDefined = TV_SYS_RING;
    entry.NPortHandle = TV_NS_LOOP_ID;
    entry.ControlFlags = TV_LCF_NS_LOGIN;
    entry.VpIndex = 0;
    entry.PortId[0] = 0xFC;  // FFFFFC, AL_PA first
    entry.PortId[1] = 0xFF;
    entry.PortId[2] = 0xFF;
    return TvPostInternalEntry(Adapter, (PUCHAR)&entry, AQ_IOCB_SIG_NS_LOGIN) == TV_POST_SENT;
}

// Handles the status of that login. Success clears the need for a login along with its tick and
// retry counts. Failure leaves TV_XF5_NS_LOGIN_NEEDED as it is and counts one more try.
VOID TvLoginNSStatus(TvDeviceExtension* Adapter, PUCHAR Entry) {
    const TvLoginIocb* status = (const TvLoginIocb*)Entry;
    const USHORT cs = status->CompletionStatus;
    TvDebug(TV_DBG_ERROR, Adapter, "TvLoginNSStatus: IOCS %x\n", cs);
    if (cs == TV_LCS_COMPLETE) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvLoginNSStatus: succeeded, LoginNSRetryCnt %d\n",
                Adapter->LoginNSRetryCnt);
        Adapter->ExtraFlags5 &= ~TV_XF5_NS_LOGIN_NEEDED;
        Adapter->LoginNSTickCnt = 0;
        Adapter->LoginNSRetryCnt = 0;
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvLoginNSStatus: failed, LoginNSRetryCnt %d\n",
                Adapter->LoginNSRetryCnt);
        Adapter->LoginNSRetryCnt++;
    }
    // Cleared on both outcomes; if it stayed set after a failure, the login would still look as if
    // it were under way.
    Adapter->ExtraFlags5 &= ~TV_XF5_NS_LOGIN_BUSY;
}
