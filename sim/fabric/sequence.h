// The unit the fabric model carries: one FC-2 sequence, described by the header fields of its
// first frame and its whole payload in wire order, plus the FC-2 constants models need to
// build and read them. Plain data; nothing here knows about ports, switches or the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::fabric {

using PortId = uint32_t;  // 24-bit N_Port identifier (D_ID / S_ID)
using Wwn = uint64_t;     // 64-bit world-wide name, most significant byte first on the wire

// Well-known addresses.
constexpr PortId kFabricLoginServer = 0xFFFFFE;  // F_Port login server (FLOGI, FDISC, LOGO)
constexpr PortId kFabricController = 0xFFFFFD;   // SCR, RSCN
constexpr PortId kDirectoryServer = 0xFFFFFC;    // name server (CT GS_TYPE 0xFC)
constexpr PortId kManagementServer = 0xFFFFFA;   // FDMI (CT GS_TYPE 0xFA)
constexpr PortId kBroadcastAlias = 0xFFFFFF;

// R_CTL: routing bits (high nibble) and information category (low nibble).
namespace rctl {
constexpr uint8_t kSolicitedData = 0x01;   // FC-4 device data, solicited data (FCP_DATA)
constexpr uint8_t kUnsolicitedCtl = 0x02;  // FC-4 device data, unsolicited control (CT request)
constexpr uint8_t kSolicitedCtl = 0x03;    // FC-4 device data, solicited control (CT response)
constexpr uint8_t kDataDescriptor = 0x05;  // FCP_XFER_RDY
constexpr uint8_t kUnsolicitedCmd = 0x06;  // FCP_CMND
constexpr uint8_t kCommandStatus = 0x07;   // FCP_RSP
constexpr uint8_t kElsRequest = 0x22;      // extended link service request
constexpr uint8_t kElsReply = 0x23;        // extended link service reply (LS_ACC / LS_RJT)
constexpr uint8_t kBlsNop = 0x80;
constexpr uint8_t kBlsAbts = 0x81;
constexpr uint8_t kBlsBaAcc = 0x84;
constexpr uint8_t kBlsBaRjt = 0x85;
constexpr uint8_t kPRjt = 0xC2;  // link control: P_RJT (parameter bits 23-16: reason)
constexpr uint8_t kFRjt = 0xC3;  // link control: F_RJT
constexpr uint8_t kFBsy = 0xC5;  // link control: F_BSY (to a data frame)
}  // namespace rctl

// Reject reasons of P_RJT / F_RJT (parameter bits 23-16).
namespace lcrjt {
constexpr uint8_t kInvalidDid = 0x01;
constexpr uint8_t kInvalidSid = 0x02;
constexpr uint8_t kNportNotAvailableTemporary = 0x03;
constexpr uint8_t kNportNotAvailablePermanent = 0x04;
constexpr uint8_t kLoginRequired = 0x16;
}  // namespace lcrjt

// TYPE field.
namespace fctype {
constexpr uint8_t kBls = 0x00;
constexpr uint8_t kEls = 0x01;
constexpr uint8_t kFcp = 0x08;
constexpr uint8_t kCt = 0x20;    // FC generic services
constexpr uint8_t kNvme = 0x28;  // NVMe over FC
}  // namespace fctype

// F_CTL bits (24-bit field).
namespace fctl {
constexpr uint32_t kExchangeResponder = 1u << 23;
constexpr uint32_t kSequenceRecipient = 1u << 22;
constexpr uint32_t kFirstSequence = 1u << 21;
constexpr uint32_t kLastSequence = 1u << 20;
constexpr uint32_t kEndSequence = 1u << 19;
constexpr uint32_t kSequenceInitiative = 1u << 16;
constexpr uint32_t kRelativeOffset = 1u << 3;
// The usual combinations.
constexpr uint32_t kRequest = kFirstSequence | kEndSequence | kSequenceInitiative;  // 0x290000
constexpr uint32_t kReply =
    kExchangeResponder | kLastSequence | kEndSequence | kSequenceInitiative;  // 0x990000
}  // namespace fctl

constexpr uint16_t kUnassignedXid = 0xFFFF;

// ELS command codes (first payload byte of a request; LS_ACC/LS_RJT of a reply).
namespace els {
constexpr uint8_t kLsRjt = 0x01;
constexpr uint8_t kLsAcc = 0x02;
constexpr uint8_t kPlogi = 0x03;
constexpr uint8_t kFlogi = 0x04;
constexpr uint8_t kLogo = 0x05;
constexpr uint8_t kRls = 0x0F;
constexpr uint8_t kEcho = 0x10;
constexpr uint8_t kRec = 0x13;
constexpr uint8_t kPrli = 0x20;
constexpr uint8_t kPrlo = 0x21;
constexpr uint8_t kTprlo = 0x24;
constexpr uint8_t kFan = 0x60;
constexpr uint8_t kRscn = 0x61;
constexpr uint8_t kScr = 0x62;
constexpr uint8_t kRnft = 0x63;
constexpr uint8_t kPdisc = 0x50;
constexpr uint8_t kFdisc = 0x51;
constexpr uint8_t kAdisc = 0x52;
constexpr uint8_t kRnid = 0x78;
constexpr uint8_t kRlir = 0x79;
constexpr uint8_t kLirr = 0x7A;
constexpr uint8_t kRtv = 0x0E;
constexpr uint8_t kAuth = 0x90;  // AUTH_ELS (FC-SP)
constexpr uint8_t kEvfp = 0x7F;  // exchange virtual fabrics parameters
constexpr uint8_t kRdp = 0x18;   // read diagnostic parameters
}  // namespace els

// LS_RJT reason codes and explanations the model uses.
namespace lsrjt {
constexpr uint8_t kInvalidCommand = 0x01;
constexpr uint8_t kLogicalError = 0x03;
constexpr uint8_t kLogicalBusy = 0x05;
constexpr uint8_t kProtocolError = 0x07;
constexpr uint8_t kUnableToPerform = 0x09;
constexpr uint8_t kNotSupported = 0x0B;
constexpr uint8_t kNoExplanation = 0x00;
constexpr uint8_t kInvalidPortName = 0x0D;
constexpr uint8_t kInvalidNodeName = 0x0E;
constexpr uint8_t kInsufficientResources = 0x29;
constexpr uint8_t kInvalidOxRx = 0x17;  // invalid OX_ID-RX_ID combination
constexpr uint8_t kNotLoggedIn = 0x1E;  // N_Port login required
constexpr uint8_t kUnableToSupplyData = 0x2A;
constexpr uint8_t kRequestNotSupported = 0x2C;
constexpr uint8_t kAuthenticationRequired = 0x48;
}  // namespace lsrjt

// FC-CT header: revision 1, GS types and subtypes, the accept and reject codes.
namespace ct {
constexpr uint8_t kRevision = 0x01;
constexpr uint8_t kGsTypeDirectory = 0xFC;
constexpr uint8_t kGsSubtypeNameServer = 0x02;
constexpr uint8_t kGsTypeManagement = 0xFA;
constexpr uint8_t kGsSubtypeFdmi = 0x10;
constexpr uint8_t kGsSubtypeFabricConfig = 0x01;  // fabric configuration server (GPSC)
constexpr uint16_t kAccept = 0x8002;
constexpr uint16_t kReject = 0x8001;
// Reject reason codes.
constexpr uint8_t kInvalidCommandCode = 0x01;
constexpr uint8_t kLogicalError = 0x03;
constexpr uint8_t kLogicalBusy = 0x05;
constexpr uint8_t kProtocolError = 0x07;
constexpr uint8_t kUnableToPerform = 0x09;
constexpr uint8_t kNotSupported = 0x0B;
// Name-server explanations.
constexpr uint8_t kNoAdditionalExplanation = 0x00;
constexpr uint8_t kPortIdNotRegistered = 0x01;
constexpr uint8_t kPortNameNotRegistered = 0x02;
constexpr uint8_t kNodeNameNotRegistered = 0x03;
constexpr uint8_t kFc4TypesNotRegistered = 0x07;
constexpr uint8_t kAccessDenied = 0x10;
// FDMI explanations.
constexpr uint8_t kHbaAlreadyRegistered = 0x10;
constexpr uint8_t kHbaAttributesNotRegistered = 0x11;
constexpr uint8_t kMultipleAttributesOfSameType = 0x12;
constexpr uint8_t kInvalidAttributeBlockLength = 0x13;
constexpr uint8_t kAttributeMissing = 0x14;
constexpr uint8_t kPortAlreadyRegistered = 0x15;
constexpr uint8_t kHbaNotRegistered = 0x16;
constexpr uint8_t kPortAttributesNotRegistered = 0x17;
constexpr uint8_t kPortNotRegistered = 0x18;
}  // namespace ct

// One FC-2 sequence. Header fields are those of the sequence's first frame; `payload` is the
// whole data field of the sequence in wire order (big-endian FC encodings as the standards
// define them). Large FCP data travels as one Sequence with `parameter` holding the relative
// offset of its first byte. `fcf_index` is meaningful only on FCoE ports (the FCF that
// carried the frame); 0xFFFF elsewhere.
struct Sequence {
    uint8_t r_ctl = 0;
    PortId d_id = 0;
    uint8_t cs_ctl = 0;
    PortId s_id = 0;
    uint8_t type = 0;
    uint32_t f_ctl = 0;
    uint8_t seq_id = 0;
    uint8_t df_ctl = 0;
    uint16_t seq_cnt = 0;
    uint16_t ox_id = kUnassignedXid;
    uint16_t rx_id = kUnassignedXid;
    uint32_t parameter = 0;
    std::vector<uint8_t> payload;
    uint16_t fcf_index = 0xFFFF;

    bool is_els_request() const { return r_ctl == rctl::kElsRequest && type == fctype::kEls; }
    bool is_els_reply() const { return r_ctl == rctl::kElsReply && type == fctype::kEls; }
    bool is_ct() const { return type == fctype::kCt; }
    bool from_responder() const { return (f_ctl & fctl::kExchangeResponder) != 0; }
    // First payload byte (the ELS command code of an ELS), 0 when empty.
    uint8_t command() const { return payload.empty() ? 0 : payload[0]; }
    // CT command/response code (bytes 8-9 of the CT header), 0 when too short.
    uint16_t ct_code() const {
        return payload.size() < 16 ? 0 : uint16_t(payload[8] << 8 | payload[9]);
    }
    // One line for logs and test failures: "ELS PLOGI 010200 -> fffffc ox 0012 rx ffff".
    std::string describe() const;
};

// Builds the reply skeleton for `request`: addresses swapped, OX_ID kept, RX_ID as given,
// F_CTL of a last reply sequence. The caller fills R_CTL, TYPE and payload.
Sequence make_reply(const Sequence& request, uint16_t rx_id);

}  // namespace sim::fabric
