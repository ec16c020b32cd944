// Name-server CT requests: the CT_IU as the driver builds it for the directory service, with
// each command's payload and request length. Any IRQL; no lock (the buffer belongs to the one
// name-server command in flight, or to the caller's mailbox command).
#include "tvport/core/io.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/response.h"
#include "tvport/core/textlib.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"

#define TV_CT_REVISION 0x01
#define TV_GS_TYPE_DIRECTORY 0xFC
#define TV_GS_SUBTYPE_NAME_SERVER 0x02
#define TV_FC4_TYPE_FCP 0x08
#define TV_FC4_FEATURE_INITIATOR 0x02

// The current port's own identifier (domain, area, AL_PA) and node name.
static VOID TvCurrentPortIdentity(TvDeviceExtension* Adapter, const UCHAR** PortId,
                                  const UCHAR** NodeName) {
    if (Adapter->CurrentVpIndex == 0) {
        *PortId = Adapter->AdapterPortId;
        *NodeName = Adapter->NodeName;
        return;
    }
    const TvVpTableEntry* vp = &Adapter->VpTable[Adapter->CurrentVpIndex];
    *PortId = vp->PortId;
    *NodeName = vp->NodeName;
}

static VOID TvPutPortId(PUCHAR At, const UCHAR* PortId) {
    At[0] = PortId[0];
    At[1] = PortId[1];
    At[2] = PortId[2];
}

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
    if (Command == TV_GS_GA_NXT || Command == TV_GS_GID_FT || Command == TV_GS_GNN_FT) {
        // The response less its header, in words of 4 bytes.
        const ULONG words =
            ResponseBytes > TV_CT_IU_HEADER_BYTES ? (ResponseBytes - TV_CT_IU_HEADER_BYTES) / 4 : 0;
        CtIu[10] = (UCHAR)(words >> 8);
        CtIu[11] = (UCHAR)words;
    }
    const UCHAR argumentId[3] = {(UCHAR)(Argument >> 16), (UCHAR)(Argument >> 8), (UCHAR)Argument};
    const UCHAR* ownId = nullptr;
    const UCHAR* ownNode = nullptr;
    TvCurrentPortIdentity(Adapter, &ownId, &ownNode);
    switch (Command) {
        case TV_GS_GID_FT:
        case TV_GS_GNN_FT:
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
        case TV_GS_RFT_ID:
            TvPutPortId(CtIu + 17, argumentId);
            CtIu[22] = 0x01;  // FC-4 TYPEs bitmap: type 0x08 (FCP) only
            return 52;
        case TV_GS_RFF_ID:
            TvPutPortId(CtIu + 17, argumentId);
            CtIu[22] = TV_FC4_FEATURE_INITIATOR;
            CtIu[23] = TV_FC4_TYPE_FCP;
            return 24;
        case TV_GS_RSPN_ID: {
            TvPutPortId(CtIu + 17, ownId);
            ULONG length = Adapter->SymbolicPortNameLength;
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
        default:
            TvPutPortId(CtIu + 17, argumentId);
            return TV_CT_IU_LONG_REQUEST;
    }
}

// ---- the CT pass-through sender ------------------------------------------------------------

#define TV_NS_LOOP_ID 0x07FC

ULONG TvSendSrblessCtCommandToRcp24(TvDeviceExtension* Adapter, UCHAR Server,
                                    ULONG64 CommandPhysical, ULONG CommandLength,
                                    ULONG64 ResponsePhysical, ULONG ResponseLength, USHORT Timeout,
                                    UCHAR VpIndex) {
    TvCtPassThroughIocb entry;
    TvZeroMemory(&entry, sizeof(entry));
    entry.EntryType = TV_ET_CT_PASSTHROUGH;
    entry.EntryCount = 1;
    entry.SystemDefined = TV_SYS_RING;
    entry.NPortHandle = Server == TV_CT_SERVER_MANAGEMENT ? TvGetVpMsLoopId(Adapter, VpIndex)
                                                          : (USHORT)TV_NS_LOOP_ID;
    entry.CommandSegments = 1;
    entry.VpIndex = VpIndex;
    entry.Timeout = Timeout;
    entry.ResponseSegments = 1;
    entry.ResponseByteCount = ResponseLength;
    entry.CommandByteCount = CommandLength;
    entry.CommandAddressLow = (ULONG)CommandPhysical;
    entry.CommandAddressHigh = (ULONG)(CommandPhysical >> 32);
    entry.CommandLength = CommandLength;
    entry.ResponseAddressLow = (ULONG)ResponsePhysical;
    entry.ResponseAddressHigh = (ULONG)(ResponsePhysical >> 32);
    entry.ResponseLength = ResponseLength;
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

ULONG TvSendSrblessMbxCommandToRcp24(TvDeviceExtension* Adapter, const USHORT* Words,
                                     UCHAR VpIndex) {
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
        mbx->Mailbox6 = Words[6];
        mbx->Mailbox7 = Words[7];
        mbx->Mailbox9 = Words[9];
        mbx->Mailbox10 = Words[4];
    }
    const ULONG signature =
        command == TV_MBC_LOGOUT_FABRIC_PORT ? AQ_IOCB_SIG_LOGOUT : AQ_IOCB_SIG_NS_CMD;
    return TvPostInternalEntry(Adapter, raw, signature);
}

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
    PCSTR Routine;
    USHORT Command;
    BOOLEAN AcceptsOverrun;
    PCSTR Start;
    PCSTR Succeeded;
    PCSTR Failed;
    PCSTR Fatal;
    PCSTR MailboxFailed;
};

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
    CHAR format[TV_DBGPRINT_LINE_BYTES];
    TvFormat(format, sizeof(format), "%s: %s", R->Routine, Text);
    TvDebug(Level, Adapter, format, Args...);
}

// Sends one registration by EXECUTE_COMMAND_IOCB from the port-database and login buffer: the
// entry, its status entry, then the CT_IU (request and response).
static VOID TvRegisterPolled(TvDeviceExtension* Adapter, const TvPolledRegistration* R) {
    PUCHAR area = Adapter->UncachedRegion[TV_UR_PORT_DB];
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_PORT_DB];
    TvCtPassThroughIocb* entry = (TvCtPassThroughIocb*)area;
    const TvCtPassThroughIocb* status = (const TvCtPassThroughIocb*)(area + 64);
    PUCHAR ct = area + 128;
    const ULONG64 ctPhysical = physical + 128;
    TvZeroMemory(area, 128 + TV_CT_IU_LONG_REQUEST);
    const UCHAR* ownId = Adapter->CurrentVpIndex == 0
                             ? Adapter->AdapterPortId
                             : Adapter->VpTable[Adapter->CurrentVpIndex].PortId;
    const ULONG portId = ((ULONG)ownId[0] << 16) | ((ULONG)ownId[1] << 8) | ownId[2];
    TvRegistrationTrace(Adapter, TV_DBG_FLOW, R, R->Start);
    const ULONG length = TvBuildSnsCtIu(Adapter, ct, R->Command, portId, 0);
    TvRegistrationTrace(Adapter, TV_DBG_FLOW, R, "MaxRspSize %x\n", TV_CT_REGISTRATION_RESPONSE);
    entry->EntryType = TV_ET_CT_PASSTHROUGH;
    entry->EntryCount = 1;
    entry->SystemDefined = TV_SYS_MAILBOX_FORM;
    entry->NPortHandle = TV_NS_LOOP_ID;
    entry->CommandSegments = 1;
    entry->VpIndex = (UCHAR)Adapter->CurrentVpIndex;
    entry->Timeout = (USHORT)(2 * (ULONG)Adapter->RATov + 1);
    entry->ResponseSegments = 1;
    entry->ResponseByteCount = TV_CT_REGISTRATION_RESPONSE;
    entry->CommandByteCount = length;
    entry->CommandAddressLow = (ULONG)ctPhysical;
    entry->CommandAddressHigh = (ULONG)(ctPhysical >> 32);
    entry->CommandLength = length;
    entry->ResponseAddressLow = (ULONG)ctPhysical;
    entry->ResponseAddressHigh = (ULONG)(ctPhysical >> 32);
    entry->ResponseLength = TV_CT_REGISTRATION_RESPONSE;
    TvMailboxWords out = {};
    if (!TvExecuteIocbByMailbox(Adapter, physical, out)) {
        if (out[0] == TV_MBS_FATAL) {
            TvRegistrationTrace(Adapter, TV_DBG_ERROR, R, R->Fatal);
        } else {
            TvRegistrationTrace(Adapter, TV_DBG_ERROR, R, R->MailboxFailed, out[0]);
        }
        return;
    }
    const USHORT cs = status->CompletionStatus;
    const BOOLEAN delivered = cs == TV_CS_COMPLETE || cs == TV_CS_DATA_UNDERRUN ||
                              (R->AcceptsOverrun && cs == TV_CS_DATA_OVERRUN);
    const USHORT response = (USHORT)(((USHORT)ct[8] << 8) | ct[9]);
    if (delivered && response == TV_CT_RESPONSE_ACCEPT) {
        TvRegistrationTrace(Adapter, TV_DBG_STARTUP, R, R->Succeeded);
        return;
    }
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
