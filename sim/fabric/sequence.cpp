// One-line descriptions of sequences and the reply skeleton every responder starts from.
#include <cstdio>

#include "sim/fabric/sequence.h"

namespace sim::fabric {

// Maps an ELS code to a string literal for describe(), so the caller owns nothing. A code without
// a case here, such as els::kTprlo, comes back as plain "ELS" and the line still prints.
static const char* els_name(uint8_t code) {
    switch (code) {
        case els::kLsRjt:
            return "LS_RJT";
        case els::kLsAcc:
            return "LS_ACC";
        case els::kPlogi:
            return "PLOGI";
        case els::kFlogi:
            return "FLOGI";
        case els::kLogo:
            return "LOGO";
        case els::kRls:
            return "RLS";
        case els::kEcho:
            return "ECHO";
        case els::kRec:
            return "REC";
        case els::kRtv:
            return "RTV";
        case els::kPrli:
            return "PRLI";
        case els::kPrlo:
            return "PRLO";
        case els::kFan:
            return "FAN";
        case els::kRscn:
            return "RSCN";
        case els::kScr:
            return "SCR";
        case els::kPdisc:
            return "PDISC";
        case els::kFdisc:
            return "FDISC";
        case els::kAdisc:
            return "ADISC";
        case els::kRnid:
            return "RNID";
        case els::kRlir:
            return "RLIR";
        case els::kAuth:
            return "AUTH_ELS";
        case els::kEvfp:
            return "EVFP";
        case els::kRdp:
            return "RDP";
        default:
            return "ELS";
    }
}

std::string Sequence::describe() const {
    char head[64];
    // An ELS with an empty payload has command() 0 and prints as "ELS ELS". An ELS type under
    // another R_CTL falls through to the numeric form.
    if (type == fctype::kEls && (r_ctl == rctl::kElsRequest || r_ctl == rctl::kElsReply))
        std::snprintf(head, sizeof head, "ELS %s", els_name(command()));
    else if (type == fctype::kCt)
        std::snprintf(head, sizeof head, "CT %04x", ct_code());
    else if (type == fctype::kFcp)
        std::snprintf(head, sizeof head, "FCP r_ctl %02x", r_ctl);
    else
        std::snprintf(head, sizeof head, "r_ctl %02x type %02x", r_ctl, type);
    char line[160];
    std::snprintf(line, sizeof line, "%s %06x -> %06x ox %04x rx %04x len %zu", head, s_id, d_id,
                  ox_id, rx_id, payload.size());
    return line;
}

// Fields not set here keep the Sequence defaults, so parameter, seq_id and seq_cnt are 0 and the
// payload is empty.
Sequence make_reply(const Sequence& request, uint16_t rx_id) {
    Sequence r;
    r.d_id = request.s_id;
    r.s_id = request.d_id;
    r.cs_ctl = request.cs_ctl;
    r.ox_id = request.ox_id;
    // An RX_ID already assigned wins over the argument: a request with rx 0xffff and an argument
    // of 0x0100 gives 0x0100, while a request that carries 0x0200 keeps 0x0200 whatever is passed.
    r.rx_id = request.rx_id != kUnassignedXid ? request.rx_id : rx_id;
    r.f_ctl = fctl::kReply;
    r.fcf_index = request.fcf_index;
    return r;
}

}  // namespace sim::fabric
