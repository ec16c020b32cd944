// The command and response rings of the simulated DHI-2/3 adapter and the IOCBs it executes:
// the firmware reads the host's put after a chip attention (or by itself with CRP), executes
// each entry with one handler per command, and posts responses at its put with the ring's
// attention bit (and, with INB, the attention word and counter in host memory).
#include <algorithm>
#include <cstring>

#include "sim/corvane/dhi23_adapter.h"
#include "platform/host/byte_order.h"
#include "sim/fabric/sequence.h"

namespace sim::corvane {

using namespace dhi23;
namespace fc = sim::fabric;

namespace {

uint8_t iocb_code(const std::vector<uint8_t>& iocb) {
    return iocb[29];
}
uint16_t iocb_tag(const std::vector<uint8_t>& iocb) {
    return le16(iocb.data(), 24);
}
uint16_t iocb_context(const std::vector<uint8_t>& iocb) {
    return le16(iocb.data(), 26);
}

}  // namespace

unsigned Dhi23Adapter::command_size() const {
    return state_.dhi3 ? kCommandSizeDhi3 : kCommandSizeDhi2;
}

unsigned Dhi23Adapter::response_size() const {
    return state_.dhi3 ? kResponseSizeDhi3 : kResponseSizeDhi2;
}

// The host's ring indexes and the adapter's get/put words, from host word 56 of the mailbox copy.
void Dhi23Adapter::write_port_group(unsigned word, uint32_t value) {
    uint8_t raw[4];
    put_le32(raw, 0, value);
    dma_write(state_.host_mailbox + kPortGroupOffset + 4ull * word, raw, sizeof raw);
}

// A new command put index for ring `ring` (after CA, or seen by itself with CRP).
void Dhi23Adapter::ring_put_written(unsigned ring, uint32_t put) {
    Dhi23Ring& r = state_.rings[ring];
    if (!r.configured) {
        if (put != 0)
            protocol_error("command put " + std::to_string(put) + " on unconfigured ring " +
                           std::to_string(ring));
        return;
    }
    if (put >= r.command_entries) {
        protocol_error("ring " + std::to_string(ring) + " command put " + std::to_string(put) +
                       " beyond its " + std::to_string(r.command_entries) + " entries");
        return;
    }
    r.command_put = put;
    bool crp = state_.features_granted & kFeatCrp;
    fn_->host().schedule(
        crp ? config_.crp_poll : config_.iocb_latency, [this, ring] { run_ring(ring); },
        "dhi23 ring");
}

void Dhi23Adapter::response_get_written(unsigned ring, uint32_t get) {
    Dhi23Ring& r = state_.rings[ring];
    if (!r.configured)
        return;
    if (get >= r.response_entries) {
        protocol_error("ring " + std::to_string(ring) + " response get " + std::to_string(get) +
                       " beyond the ring");
        return;
    }
    r.response_get = get;
    while (!r.held.empty() && (r.response_put + 1) % r.response_entries != r.response_get) {
        std::vector<uint8_t> entry = std::move(r.held.front());
        r.held.pop_front();
        place_response(ring, std::move(entry));
    }
}

// Takes the entries between the adapter's get and the host's put, publishes the new get and
// executes them in order; a driver that asked for room hears of it.
void Dhi23Adapter::run_ring(unsigned ring) {
    Dhi23Ring& r = state_.rings[ring];
    if (state_.halted || !r.configured)
        return;
    bool consumed = false;
    while (r.command_get != r.command_put && !state_.halted) {
        std::vector<uint8_t> iocb(command_size());
        if (!dma_read(r.command_address + uint64_t(r.command_get) * command_size(), iocb.data(),
                      iocb.size()))
            return;
        r.command_get = (r.command_get + 1) % r.command_entries;
        write_port_group(2 * ring, r.command_get);
        ++r.commands;
        ++state_.stats.iocbs;
        consumed = true;
        execute_iocb(ring, iocb);
    }
    if (consumed && r.room_requested) {
        r.room_requested = false;
        set_attention(kHaRingRoom(ring));
    }
}

// The checks every command passes (owner bit, the ring bits of its tag), then the handler of
// its command code.
void Dhi23Adapter::execute_iocb(unsigned ring, const std::vector<uint8_t>& iocb) {
    uint8_t code = iocb_code(iocb);
    state_.last_iocb[code] = iocb;
    if (!(iocb[28] & kIocbOwner)) {
        protocol_error("IOCB " + std::to_string(code) + " without its owner bit");
        post_response(ring,
                      response_for(iocb, uint8_t(code + 1), kStatusLocalReject, kLrIllegalCommand));
        return;
    }
    if (((iocb_tag(iocb) >> 13) & 3) != ring) {
        protocol_error("IOCB " + std::to_string(code) + " on ring " + std::to_string(ring) +
                       " with the ring bits of ring " + std::to_string((iocb_tag(iocb) >> 13) & 3));
        post_response(ring,
                      response_for(iocb, uint8_t(code + 1), kStatusLocalReject, kLrIllegalCommand));
        return;
    }
    switch (code) {
        case kCmdFcpWrite:
        case kCmdFcpRead:
        case kCmdFcpCommand:
            iocb_fcp(ring, iocb);
            return;
        case kCmdElsRequest:
            iocb_els_request(ring, iocb);
            return;
        case kCmdGenRequest:
            iocb_gen_request(ring, iocb);
            return;
        case kCmdElsResponse:
            iocb_els_response(ring, iocb);
            return;
        case kCmdBlsResponse:
            iocb_bls_response(ring, iocb);
            return;
        case kCmdSequenceSend:
        case kCmdSequenceResponse:
            iocb_sequence_send(ring, iocb);
            return;
        case kCmdPostBuffer:
            iocb_post_buffer(ring, iocb);
            return;
        case kCmdAbortTag:
        case kCmdAbortLun:
            iocb_abort(ring, iocb);
            return;
        case kCmdCloseXri:
        case kCmdCreateXri:
            iocb_exchange(ring, iocb);
            return;
        default:
            protocol_error("IOCB command " + std::to_string(code) +
                           " is not executed by this firmware");
            post_response(
                ring, response_for(iocb, uint8_t(code + 1), kStatusLocalReject, kLrIllegalCommand));
            return;
    }
}

// Words 0-2: one BDE (BDE count 1), or a descriptor list (flags 0x40) of 12-byte BDEs.
bool Dhi23Adapter::read_bdes(const uint8_t* iocb, std::vector<DmaSegment>& segments) {
    segments.clear();
    uint32_t w0 = le32(iocb, 0);
    uint64_t address = uint64_t(le32(iocb, 4)) | (uint64_t(le32(iocb, 8)) << 32);
    unsigned count = (iocb[28] >> 2) & 3;
    if (count != 1)
        return false;
    uint8_t flags = uint8_t(w0 >> 24);
    if (flags != kBdeList) {
        segments.push_back({address, w0 & 0xFFFFFF, 0, false});
        return flags == kBdeOutbound || flags == kBdeInbound;
    }
    uint32_t size = w0 & 0xFFFFFF;
    if (size == 0 || size % 12 || size > 12 * 260)
        return false;
    std::vector<uint8_t> list(size);
    if (!dma_read(address, list.data(), list.size()))
        return false;
    for (uint32_t at = 0; at < size; at += 12) {
        uint32_t b0 = le32(list.data(), at);
        uint8_t f = uint8_t(b0 >> 24);
        if (f != kBdeOutbound && f != kBdeInbound && f != kBdeFcpRsp)
            return false;
        DmaSegment s;
        s.address =
            uint64_t(le32(list.data(), at + 4)) | (uint64_t(le32(list.data(), at + 8)) << 32);
        s.length = b0 & 0xFFFFFF;
        s.offset = f;  // the direction flags, for the checks of the handlers
        segments.push_back(s);
    }
    return true;
}

// The request descriptors (outbound) come first: their bytes, and the first response one.
static uint32_t split_request(FcExchange& x) {
    uint32_t request = 0;
    size_t first_response = 0;
    while (first_response < x.sges.size() && x.sges[first_response].offset == kBdeOutbound)
        request += x.sges[first_response++].length;
    x.response_sge = first_response;
    return request;
}

// The N_Port ID the port sends from: the one in word 4 (bit 24), else the VPI's of the RPI, else
// the ID the fabric assigned at FLOGI.
static uint32_t local_id(const Dhi23State& st, uint16_t rpi, uint32_t w4) {
    if (w4 & (1u << 24))
        return w4 & 0xFFFFFF;
    auto r = st.rpis.find(rpi);
    if (r != st.rpis.end() && r->second.vpi) {
        auto v = st.vpis.find(r->second.vpi);
        if (v != st.vpis.end())
            return v->second.nport_id;
    }
    return st.nport_id;
}

// The descriptors of an FCP command in its standard form: one BDE list (word 0 flags 0x40) of
// FCP_CMND, FCP_RSP and the data buffers. The FCP_CMND goes out, the FCP_RSP and read data come
// in; the list flags them 0x00 (the command code gives the direction) or 0x08 (inbound).
bool Dhi23Adapter::read_fcp_standard(const std::vector<uint8_t>& iocb, Dhi23Exchange& x,
                                     std::vector<uint8_t>& cmnd) {
    if (uint8_t(le32(iocb.data(), 0) >> 24) != kBdeList || !read_bdes(iocb.data(), x.sges) ||
        x.sges.size() < 2 || x.sges[0].offset != kBdeOutbound ||
        (x.sges[1].offset != kBdeOutbound && x.sges[1].offset != kBdeInbound))
        return false;
    bool write = iocb_code(iocb) == kCmdFcpWrite;
    for (size_t i = 2; i < x.sges.size(); ++i) {
        uint64_t flags = x.sges[i].offset;
        if (flags != kBdeOutbound && (write || flags != kBdeInbound))
            return false;
    }
    cmnd = gather_segments(*this, x.sges, 0, 1, x.sges[0].length);
    return true;
}

// The extended DHI-3 form (byte 28 bit 1 clear): words 0-2 the FCP_CMND as 32 bytes of
// immediate data at byte 96, each of its words byte-reversed; words 12-14 the FCP_RSP (flags
// 0x0C); byte 40 the BDEs embedded from word 12 on: the FCP_RSP and up to three data BDEs from
// word 15, or 2 with word 15 addressing an external list (flags 0x40) of every data BDE. Data
// BDEs are flagged 0x08 for reads and 0x00 otherwise.
bool Dhi23Adapter::read_fcp_extended(const std::vector<uint8_t>& iocb, Dhi23Exchange& x,
                                     std::vector<uint8_t>& cmnd) {
    const uint8_t* b = iocb.data();
    if (!state_.dhi3 || iocb.size() < kCommandSizeDhi3 || (b[28] & 0x0C) != 0 ||
        le32(b, 0) != (uint32_t(kBdeImmediate) << 24 | 32) || le32(b, 4) != kExtendedFcpCmnd ||
        le32(b, 8) != 0 || b[51] != kBdeFcpRsp)
        return false;
    cmnd.assign(32, 0);
    for (unsigned i = 0; i < 32; ++i)
        cmnd[i] = b[kExtendedFcpCmnd + (i ^ 3)];
    x.sges.clear();
    x.sges.push_back({0, 32, kBdeOutbound, false});  // immediate: never read by DMA
    x.sges.push_back({le64(b, 52), le32(b, 48) & 0xFFFFFF, kBdeFcpRsp, false});
    uint8_t count = b[kExtendedBdeCount];
    uint8_t data_flags = iocb_code(iocb) == kCmdFcpRead ? kBdeInbound : kBdeOutbound;
    if (b[63] == kBdeList) {
        if (count != 2)
            return false;
        std::vector<DmaSegment> list;
        std::vector<uint8_t> bde(b + 60, b + 72);
        bde.resize(32);
        bde[28] = 1 << 2;  // one BDE: the list
        if (!read_bdes(bde.data(), list))
            return false;
        for (const DmaSegment& d : list)
            if (d.offset != data_flags)
                return false;
        x.sges.insert(x.sges.end(), list.begin(), list.end());
        return true;
    }
    if (count < 1 || count > 4)
        return false;
    for (unsigned i = 0; i + 1 < count; ++i) {
        const uint8_t* d = b + 60 + 12 * i;
        if (d[3] != data_flags)
            return false;
        x.sges.push_back({le64(d, 4), le32(d, 0) & 0xFFFFFF, data_flags, false});
    }
    return true;
}

// FCP (0x98 write, 0x9A read, 0x9C no data) in the standard or the extended form, on ring 0
// (SCSI commands) or ring 2 (the driver's own REPORT LUNS and INQUIRY probes); word 4 FCP_DL;
// the remote port from the RPI in the context.
void Dhi23Adapter::iocb_fcp(unsigned ring, const std::vector<uint8_t>& iocb) {
    uint8_t code = iocb_code(iocb);
    uint8_t rsp = uint8_t(code + 1);
    Dhi23Exchange x;
    auto reject = [&](uint8_t reason) {
        post_response(ring, response_for(iocb, rsp, kStatusLocalReject, reason));
    };
    std::vector<uint8_t> cmnd;
    bool standard = iocb[28] & kIocbLast;
    if ((ring != kRingFcp && ring != kRingGeneric) ||
        !(standard ? read_fcp_standard(iocb, x, cmnd) : read_fcp_extended(iocb, x, cmnd))) {
        protocol_error(std::string("FCP IOCB (") + (standard ? "standard" : "extended") +
                       " form) without FCP_CMND, FCP_RSP and data descriptors on ring " +
                       std::to_string(ring));
        reject(kLrIllegalCommand);
        return;
    }
    bool write = code == kCmdFcpWrite;
    uint32_t fcp_dl = le32(iocb.data(), 16);
    if (cmnd.size() < 32 || be32(cmnd.data(), 28) != fcp_dl ||
        (code == kCmdFcpCommand && fcp_dl != 0)) {
        protocol_error("FCP IOCB word 4 does not match the FCP_CMND's FCP_DL");
        reject(kLrIllegalCommand);
        return;
    }
    if (!state_.link_up) {
        reject(kLrLinkDown);
        return;
    }
    auto rpi = state_.rpis.find(iocb_context(iocb));
    if (rpi == state_.rpis.end()) {
        reject(kLrInvalidRpi);
        return;
    }
    x.kind = Dhi23ExchangeKind::Fcp;
    x.ring = ring;
    x.command = iocb;
    x.code = code;
    x.d_id = rpi->second.did;
    x.s_id = local_id(state_, rpi->first, 0);
    x.fcp_dl = fcp_dl;
    x.write = write;
    fc::Sequence s;
    s.r_ctl = fc::rctl::kUnsolicitedCmd;
    s.type = fc::fctype::kFcp;
    s.f_ctl = fc::fctl::kRequest;
    s.payload = std::move(cmnd);
    open_exchange(std::move(x), std::move(s), iocb[31]);
}

// ELS request (0x8A): request descriptors then response descriptors; D_ID in word 5, S_ID in
// word 4 (bit 24) or from the registration.
void Dhi23Adapter::iocb_els_request(unsigned ring, const std::vector<uint8_t>& iocb) {
    Dhi23Exchange x;
    if (!read_bdes(iocb.data(), x.sges) || x.sges.size() < 2 || x.sges[0].offset != kBdeOutbound ||
        (le32(iocb.data(), 20) >> 24) != 0) {
        protocol_error("ELS request IOCB without request and response descriptors");
        post_response(
            ring, response_for(iocb, kCmdElsRequest + 1, kStatusLocalReject, kLrIllegalCommand));
        return;
    }
    if (!state_.link_up) {
        post_response(ring,
                      response_for(iocb, kCmdElsRequest + 1, kStatusLocalReject, kLrLinkDown));
        return;
    }
    uint32_t request = split_request(x);
    size_t first_response = x.response_sge;
    x.kind = Dhi23ExchangeKind::Els;
    x.ring = ring;
    x.command = iocb;
    x.code = kCmdElsRequest;
    x.d_id = le32(iocb.data(), 20) & 0xFFFFFF;
    x.s_id = local_id(state_, iocb_context(iocb), le32(iocb.data(), 16));
    fc::Sequence s;
    s.payload = gather_segments(*this, x.sges, 0, first_response, request);
    x.els_command = s.command();
    s.r_ctl = fc::rctl::kElsRequest;
    s.type = fc::fctype::kEls;
    s.f_ctl = fc::fctl::kRequest;
    open_exchange(std::move(x), std::move(s), iocb[31]);
}

// CT GEN_REQUEST (0xC2): frame header from word 5, remote port from the RPI in the context.
void Dhi23Adapter::iocb_gen_request(unsigned ring, const std::vector<uint8_t>& iocb) {
    Dhi23Exchange x;
    if (!read_bdes(iocb.data(), x.sges) || x.sges.size() < 2 || x.sges[0].offset != kBdeOutbound) {
        protocol_error("GEN_REQUEST IOCB without request and response descriptors");
        post_response(
            ring, response_for(iocb, kCmdGenRequest + 1, kStatusLocalReject, kLrIllegalCommand));
        return;
    }
    auto rpi = state_.rpis.find(iocb_context(iocb));
    if (!state_.link_up || rpi == state_.rpis.end()) {
        post_response(ring, response_for(iocb, kCmdGenRequest + 1, kStatusLocalReject,
                                         state_.link_up ? kLrInvalidRpi : kLrLinkDown));
        return;
    }
    uint32_t request = split_request(x);
    size_t first_response = x.response_sge;
    x.kind = Dhi23ExchangeKind::Ct;
    x.ring = ring;
    x.command = iocb;
    x.code = kCmdGenRequest;
    x.d_id = rpi->second.did;
    x.s_id = local_id(state_, rpi->first, 0);
    uint32_t w5 = le32(iocb.data(), 20);
    fc::Sequence s;
    s.payload = gather_segments(*this, x.sges, 0, first_response, request);
    s.r_ctl = uint8_t(w5 >> 24);
    s.type = uint8_t(w5 >> 16);
    s.df_ctl = uint8_t(w5 >> 8);
    s.f_ctl = fc::fctl::kRequest;
    open_exchange(std::move(x), std::move(s), iocb[31]);
}

// ELS response (0x95) on a received exchange: the context is the exchange id the receive
// entry gave (the requester's OX_ID).
void Dhi23Adapter::iocb_els_response(unsigned ring, const std::vector<uint8_t>& iocb) {
    std::vector<DmaSegment> segments;
    uint16_t ox_id = iocb_context(iocb);
    auto received = state_.received_exchanges.find(ox_id);
    if (!read_bdes(iocb.data(), segments) || received == state_.received_exchanges.end()) {
        protocol_error("ELS response IOCB for an exchange the firmware did not receive");
        post_response(ring,
                      response_for(iocb, kCmdElsResponse, kStatusLocalReject, kLrIllegalCommand));
        return;
    }
    fc::Sequence r;
    r.r_ctl = fc::rctl::kElsReply;
    r.type = fc::fctype::kEls;
    r.d_id = received->second;
    r.s_id = local_id(state_, 0, le32(iocb.data(), 16));
    r.ox_id = ox_id;
    r.rx_id = ox_id;
    r.f_ctl = fc::fctl::kReply;
    uint32_t length = 0;
    for (const DmaSegment& s : segments)
        length += s.length;
    r.payload = gather_segments(*this, segments, 0, segments.size(), length);
    bool sent = send_sequence(std::move(r));
    post_response(ring,
                  response_for(iocb, kCmdElsResponse, sent ? kStatusSuccess : kStatusLocalReject,
                               sent ? 0 : kLrLinkDown));
}

// BLS response (0x97): BA_ACC with the payload of words 0-2 on the received exchange of the
// context.
void Dhi23Adapter::iocb_bls_response(unsigned ring, const std::vector<uint8_t>& iocb) {
    uint16_t ox_id = iocb_context(iocb);
    auto received = state_.received_exchanges.find(ox_id);
    if (received == state_.received_exchanges.end()) {
        protocol_error("BLS response IOCB for an exchange the firmware did not receive");
        post_response(ring,
                      response_for(iocb, kCmdBlsResponse, kStatusLocalReject, kLrIllegalCommand));
        return;
    }
    fc::Sequence r;
    r.r_ctl = fc::rctl::kBlsBaAcc;
    r.type = fc::fctype::kBls;
    r.d_id = received->second;
    r.s_id = state_.nport_id;
    r.ox_id = ox_id;
    r.rx_id = ox_id;
    r.f_ctl = fc::fctl::kReply;
    r.payload.resize(12);
    for (int i = 0; i < 3; ++i)
        put_be32(r.payload.data(), 4 * i, le32(iocb.data(), 4 * i));
    bool sent = send_sequence(std::move(r));
    post_response(ring,
                  response_for(iocb, kCmdBlsResponse, sent ? kStatusSuccess : kStatusLocalReject,
                               sent ? 0 : kLrLinkDown));
}

// Sequence send (0x82, to the RPI of the context) and sequence response (0x83, on the received
// exchange of the context); frame header from word 5.
void Dhi23Adapter::iocb_sequence_send(unsigned ring, const std::vector<uint8_t>& iocb) {
    std::vector<DmaSegment> segments;
    bool response = iocb_code(iocb) == kCmdSequenceResponse;
    uint16_t context = iocb_context(iocb);
    fc::Sequence r;
    auto received = state_.received_exchanges.find(context);
    auto rpi = state_.rpis.find(context);
    bool known = response ? received != state_.received_exchanges.end() : rpi != state_.rpis.end();
    if (!read_bdes(iocb.data(), segments) || !known) {
        protocol_error("sequence IOCB without a buffer or a known peer");
        post_response(ring, response_for(iocb, kCmdSequenceResponse, kStatusLocalReject,
                                         response ? kLrIllegalCommand : kLrInvalidRpi));
        return;
    }
    uint32_t w5 = le32(iocb.data(), 20);
    r.r_ctl = uint8_t(w5 >> 24);
    r.type = uint8_t(w5 >> 16);
    r.df_ctl = uint8_t(w5 >> 8);
    r.s_id = state_.nport_id;
    r.d_id = response ? received->second : rpi->second.did;
    r.ox_id = response ? context : state_.next_xid++;
    r.rx_id = response ? context : fc::kUnassignedXid;
    r.f_ctl = response ? fc::fctl::kReply : fc::fctl::kRequest;
    uint32_t length = 0;
    for (const DmaSegment& s : segments)
        length += s.length;
    r.payload = gather_segments(*this, segments, 0, segments.size(), length);
    bool sent = send_sequence(std::move(r));
    post_response(
        ring, response_for(iocb, kCmdSequenceResponse, sent ? kStatusSuccess : kStatusLocalReject,
                           sent ? 0 : kLrLinkDown));
}

// Receive-buffer post (0xC6): one inbound BDE lent to the ring; word 3 names the context.
void Dhi23Adapter::iocb_post_buffer(unsigned ring, const std::vector<uint8_t>& iocb) {
    std::vector<DmaSegment> segments;
    uint8_t flags = iocb[3];
    if (!read_bdes(iocb.data(), segments) || segments.size() != 1 || flags != kBdeInbound ||
        segments[0].length == 0 || state_.rings[ring].masks.empty()) {
        protocol_error("receive-buffer post without one inbound buffer on a receiving ring");
        post_response(
            ring, response_for(iocb, kCmdPostBuffer + 1, kStatusLocalReject, kLrIllegalCommand));
        return;
    }
    Dhi23Buffer b;
    b.address = segments[0].address;
    b.size = segments[0].length;
    b.tag = iocb_tag(iocb);
    b.word3 = le32(iocb.data(), 12);
    state_.posted_buffers[ring].push_back(b);
}

// Abort one exchange (0x0E, answered 0x0F): word 5 names the command by its remote port (RPI,
// bits 16-31) and I/O tag (bits 0-15, compared without the ring bits). Abort the exchanges of a
// LUN (0x8C, answered 0x8C): word 5 is the LUN tag the FCP commands carry in word 3. Each
// matching exchange sends an ABTS and completes with a local reject; word 4 of the answer counts
// them.
void Dhi23Adapter::iocb_abort(unsigned ring, const std::vector<uint8_t>& iocb) {
    uint8_t code = iocb_code(iocb);
    uint32_t w5 = le32(iocb.data(), 20);
    std::vector<uint16_t> victims;
    for (auto& [ox_id, x] : state_.exchanges) {
        if (x.kind != Dhi23ExchangeKind::Fcp)
            continue;
        bool match = code == kCmdAbortLun ? le32(x.command.data(), 12) == w5
                                          : le16(x.command.data(), 26) == uint16_t(w5 >> 16) &&
                                                (iocb_tag(x.command) & ~kIoTagRingBits) ==
                                                    (uint16_t(w5) & ~kIoTagRingBits);
        if (match)
            victims.push_back(ox_id);
        if (match && code == kCmdAbortTag)
            break;
    }
    // The abort answers first, then the commands it ended: one exchange aborted by its tag
    // with 0x16, those of a LUN with 0x25.
    post_response(ring, response_for(iocb, code == kCmdAbortTag ? uint8_t(kCmdAbortTag + 1) : code,
                                     kStatusSuccess, uint32_t(victims.size())));
    for (uint16_t ox_id : victims) {
        send_sequence(abts_for(state_.exchanges[ox_id]));
        complete_exchange(ox_id, kStatusLocalReject,
                          code == kCmdAbortLun ? kLrLunAborted : kLrAbortRequested);
    }
}

// Create (0x12) and close (0x11) an exchange for a node: the created exchange id comes back in
// the context.
void Dhi23Adapter::iocb_exchange(unsigned ring, const std::vector<uint8_t>& iocb) {
    std::vector<uint8_t> r = response_for(iocb, uint8_t(iocb_code(iocb) + 1), kStatusSuccess, 0);
    if (iocb_code(iocb) == kCmdCreateXri) {
        if (!state_.rpis.count(iocb_context(iocb))) {
            r = response_for(iocb, kCmdCreateXri + 1, kStatusLocalReject, kLrInvalidRpi);
        } else {
            put_le16(r.data(), 26, state_.next_xid++);
        }
    }
    post_response(ring, std::move(r));
}

void Dhi23Adapter::open_exchange(Dhi23Exchange x, fc::Sequence s, uint8_t timeout) {
    while (state_.exchanges.count(state_.next_xid) || state_.next_xid == fc::kUnassignedXid)
        ++state_.next_xid;
    uint16_t ox_id = state_.next_xid++;
    x.ox_id = ox_id;
    s.ox_id = ox_id;
    s.rx_id = fc::kUnassignedXid;
    s.d_id = x.d_id;
    s.s_id = x.s_id;
    bool held = x.kind == Dhi23ExchangeKind::Fcp && state_.traffic_held;
    state_.exchanges[ox_id] = std::move(x);
    if (timeout) {
        state_.exchanges[ox_id].timer = fn_->host().schedule(
            timeout * kSecond,
            [this, ox_id] {
                auto it = state_.exchanges.find(ox_id);
                if (it == state_.exchanges.end())
                    return;
                it->second.timer = 0;
                complete_exchange(ox_id, kStatusLocalReject, kLrSequenceTimeout);
            },
            "dhi23 exchange timeout");
    }
    if (held) {
        state_.held_sequences.push_back(std::move(s));
        return;
    }
    if (!send_sequence(std::move(s)))
        complete_exchange(ox_id, kStatusLocalReject, kLrLinkDown);
}

// Ends an open exchange with its response: status, word 4 (local reject reason in byte 16,
// LS_RJT reason, FCP residual, accept D_ID or response length) and the bytes received in word 0
// bits 0-23.
void Dhi23Adapter::complete_exchange(uint16_t ox_id, uint8_t status, uint32_t word4,
                                     uint32_t received) {
    auto it = state_.exchanges.find(ox_id);
    if (it == state_.exchanges.end())
        return;
    Dhi23Exchange x = std::move(it->second);
    state_.exchanges.erase(it);
    if (x.timer)
        fn_->host().cancel(x.timer);
    std::erase_if(state_.held_sequences,
                  [ox_id](const fc::Sequence& s) { return s.ox_id == ox_id; });
    std::vector<uint8_t> r = response_for(x.command, uint8_t(x.code + 1), status, word4);
    put_le32(r.data(), 0, received & 0xFFFFFF);
    post_response(x.ring, std::move(r));
}

std::vector<uint8_t> Dhi23Adapter::response_for(const std::vector<uint8_t>& command, uint8_t code,
                                                uint8_t status, uint32_t word4) {
    std::vector<uint8_t> r(response_size());
    std::memcpy(r.data() + 12, command.data() + 12, 4);  // word 3
    put_le32(r.data(), 16, word4);
    std::memcpy(r.data() + 24, command.data() + 24, 4);  // tag and context, echoed
    r[28] = uint8_t(kIocbLast | (status << 4));
    r[29] = code;
    if (state_.dhi3 && command.size() >= 40)
        std::memcpy(r.data() + 32, command.data() + 32, 8);  // the command's address, echoed
    return r;
}

// Every response goes through the fault plan: dropped, delayed, or with a wrong tag or echo.
void Dhi23Adapter::post_response(unsigned ring, std::vector<uint8_t> entry) {
    Dhi23Faults& f = state_.faults;
    if (f.drop_responses) {
        --f.drop_responses;
        return;
    }
    if (f.bad_iotag_next) {
        --f.bad_iotag_next;
        put_le16(entry.data(), 24, uint16_t((le16(entry.data(), 24) & 0x6000) | 0x1FFF));
    }
    if (f.bad_echo_next && entry.size() >= 40) {
        --f.bad_echo_next;
        put_le32(entry.data(), 32, le32(entry.data(), 32) ^ 0x00100000);
    }
    if (f.split_next_response) {
        --f.split_next_response;
        std::vector<uint8_t> first = entry;
        first[28] &= uint8_t(~kIocbLast);
        place_response(ring, std::move(first));
    }
    ++state_.stats.responses;
    if (f.response_delay) {
        // A reset in between ends the exchange without a response: the rings are new.
        fn_->host().schedule(
            f.response_delay,
            [this, ring, resets = state_.stats.resets, entry = std::move(entry)]() mutable {
                if (state_.stats.resets == resets)
                    place_response(ring, std::move(entry));
            },
            "dhi23 delayed response");
        return;
    }
    place_response(ring, std::move(entry));
}

// Writes a response at the adapter's put (or holds it while the ring is full), publishes the
// put and raises the ring's response attention.
void Dhi23Adapter::place_response(unsigned ring, std::vector<uint8_t> entry) {
    Dhi23Ring& r = state_.rings[ring];
    if (!r.configured || state_.halted)
        return;
    if ((r.response_put + 1) % r.response_entries == r.response_get) {
        r.held.push_back(std::move(entry));
        return;
    }
    if (!dma_write(r.response_address + uint64_t(r.response_put) * response_size(), entry.data(),
                   entry.size()))
        return;
    r.response_put = (r.response_put + 1) % r.response_entries;
    ++r.responses;
    write_port_group(2 * ring + 1, r.response_put);
    set_attention(kHaRingResponse(ring));
}

// ---- test controls ------------------------------------------------------------------------------

void Dhi23Adapter::post_async_status(unsigned ring, uint16_t event, uint16_t value, uint16_t vpi) {
    std::vector<uint8_t> r(response_size());
    put_le16(r.data(), 20, vpi);
    put_le16(r.data(), 22, event);
    put_le16(r.data(), 26, value);
    r[28] = kIocbLast;
    r[29] = kRspAsynchStatus;
    place_response(ring, std::move(r));
}

void Dhi23Adapter::post_exchange_aborted(unsigned ring, uint16_t xid) {
    std::vector<uint8_t> r(response_size());
    put_le16(r.data(), 26, xid);
    r[28] = kIocbLast;
    r[29] = kRspExchangeAborted;
    place_response(ring, std::move(r));
}

}  // namespace sim::corvane
