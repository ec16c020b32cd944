// The WQ engine: takes the WQEs the driver rang in, reads the exchange's SGL (posted page of
// the XRI, or the inline SGL of the WQE), turns FCP, ELS, CT, BLS and sequence-send entries
// into FC sequences for the fabric, executes aborts, and posts work completions and WQE
// releases. Replies from the fabric come back through handle_reply (dhi4_receive.cpp).
#include <algorithm>
#include <cstring>

#include "sim/corvane/dhi4_adapter.h"
#include "platform/host/byte_order.h"
#include "sim/fabric/sequence.h"

namespace sim::corvane {

using namespace dhi4;
namespace fc = sim::fabric;

namespace {

uint8_t wqe_command(const std::array<uint32_t, 32>& w) {
    return uint8_t((w[7] >> 8) & 0xFF);
}

}  // namespace

// Stores into a DPP window arrive as 8-byte (or 4-byte) writes; the doorbell takes the window.
void Dhi4Adapter::dpp_window_write(uint64_t offset, unsigned width, uint64_t value) {
    unsigned window = unsigned(offset / kDppWindowSize);
    unsigned at = unsigned(offset % kDppWindowSize);
    for (Dhi4Wq& q : state_.wqs) {
        if (!q.dpp || q.dpp_id != window)
            continue;
        for (unsigned i = 0; i < width && at + i < kDppWindowSize; ++i)
            q.dpp_window[at + i] = uint8_t(value >> (8 * i));
        return;
    }
    protocol_error("store into direct packet push window " + std::to_string(window) + " of no WQ");
}

void Dhi4Adapter::wq_doorbell(uint32_t value, bool dpp) {
    uint16_t id = uint16_t(value & 0xFFFF);
    Dhi4Wq* wq = find_wq(id);
    if (!wq) {
        protocol_error("WQ doorbell for unknown WQ " + std::to_string(id));
        return;
    }
    if (dpp) {
        uint8_t push_id = uint8_t((value >> 16) & 0x1F);
        if (!wq->dpp || push_id != wq->dpp_id || !(value & (1u << 23))) {
            protocol_error("direct packet push doorbell for WQ " + std::to_string(id) +
                           " with push id " + std::to_string(push_id));
            return;
        }
        wq->dpp_entries.push_back(wq->dpp_window);
    }
    uint32_t count;
    if (dpp) {
        count = 1;
    } else if (value >> 24) {
        // Indexed form: bits 16-23 the slot just written, bits 24-31 the number posted.
        count = value >> 24;
        uint32_t last = (wq->get + wq->posted + count - 1) % wq->ring.entries;
        uint32_t index = (value >> 16) & 0xFF;
        if ((last & 0xFF) != index)
            protocol_error("WQ " + std::to_string(id) + " doorbell names slot " +
                           std::to_string(index) + ", the adapter expects " +
                           std::to_string(last & 0xFF));
    } else {
        count = (value >> 16) & 0xFF;
    }
    if (wq->posted + count >= wq->ring.entries) {
        protocol_error("WQ " + std::to_string(id) + " overfilled");
        count = wq->ring.entries - 1 - wq->posted;
    }
    wq->posted += count;
    if (!wq->scheduled) {
        wq->scheduled = true;
        fn_->host().schedule(
            config_.wqe_latency, [this, id] { wq_run(id); }, "dhi4 wq");
    }
}

void Dhi4Adapter::wq_run(uint16_t id) {
    Dhi4Wq* wq = find_wq(id);
    if (!wq)
        return;
    wq->scheduled = false;
    while (wq->posted && !state_.hung) {
        uint32_t index = wq->get;
        std::array<uint32_t, 32> w{};
        uint8_t raw[128] = {};
        if (!wq->dpp_entries.empty()) {
            // A pushed WQE comes from its window, not from the ring.
            std::memcpy(raw, wq->dpp_entries.front().data(), sizeof raw);
            wq->dpp_entries.pop_front();
        } else if (!dma_read(wq->ring.address(index), raw, wq->ring.entry_size)) {
            return;
        }
        for (unsigned i = 0; i < wq->ring.entry_size / 4; ++i)
            w[i] = le32(raw, 4 * i);
        wq->get = (wq->get + 1) % wq->ring.entries;
        --wq->posted;
        ++wq->consumed;
        ++state_.stats.wqes;
        uint16_t wq_id = wq->id;
        uint16_t default_cq = wq->cq_id;
        execute_wqe(*wq, index, w);
        // The WQ record may have moved if execution created or destroyed queues.
        wq = find_wq(wq_id);
        if ((w[11] & kWqeW11Wqec) && !state_.faults.suppress_wqe_release) {
            ++state_.stats.wqe_releases;
            std::array<uint32_t, 4> cqe{0, 0, index | (uint32_t(wq_id) << 16),
                                        uint32_t(kCqeWqeRelease) << 16};
            post_cqe(default_cq, cqe);
        }
        if (!wq)
            return;
    }
}

// The SGL of an exchange: the inline list that words 0-2 point at (word 10 bit 11), or the page
// posted for the XRI. Reading stops at the entry marked last.
bool Dhi4Adapter::read_sgl(const std::array<uint32_t, 32>& w, uint16_t xri,
                           std::vector<Dhi4Sge>& sges, std::vector<Dhi4SeedSge>* seeds) {
    sges.clear();
    if (seeds)
        seeds->clear();
    uint64_t first = 0;
    uint64_t second = 0;
    uint32_t max_entries = 0;
    if (w[10] & kWqeW10InlineSgl) {
        if ((w[0] >> 24) != kBdeList)
            return false;
        first = uint64_t(w[1]) | (uint64_t(w[2]) << 32);
        max_entries = (w[0] & 0xFFFFFF) / 16;
    } else {
        auto it = state_.sgl_pages.find(xri);
        if (it == state_.sgl_pages.end())
            return false;
        first = it->second.page0;
        second = it->second.page1;
        max_entries = second ? 512 : 256;
    }
    for (uint32_t i = 0; i < max_entries; ++i) {
        uint64_t address = first + 16ull * i;
        if (!(w[10] & kWqeW10InlineSgl) && i >= 256)
            address = second + 16ull * (i - 256);
        uint8_t raw[16];
        if (!dma_read(address, raw, sizeof raw))
            return false;
        Dhi4Sge s;
        s.address = (uint64_t(le32(raw, 0)) << 32) | le32(raw, 4);
        uint32_t w2 = le32(raw, 8);
        s.offset = w2 & 0xFFFFF;
        uint32_t type = (w2 >> kSgeTypeShift) & kSgeTypeMask;
        s.skip = type == kSgeTypeSkip;
        s.length = le32(raw, 12) & 0x1FFFF;
        if (type == kSgeTypeSeed) {
            // Not a buffer: kept in its place as an entry without data, its bytes for the
            // command that asks for protection.
            s = Dhi4Sge{};
            s.skip = true;
            Dhi4SeedSge seed;
            seed.index = sges.size();
            std::memcpy(seed.raw.data(), raw, sizeof raw);
            if (seeds)
                seeds->push_back(seed);
        }
        sges.push_back(s);
        if (w2 & kSgeLast)
            return true;
    }
    return !sges.empty();
}

// The N_Port ID the port sends from for a request: the one given in word 4 (bit 24), else the
// one registered for the request's VPI or RPI, else the ID the fabric assigned at FLOGI.
uint32_t Dhi4Adapter::local_id_for(uint16_t context, uint8_t context_type, uint32_t w4) {
    if (w4 & (1u << 24))
        return w4 & 0xFFFFFF;
    if (context_type == 1) {
        auto it = state_.vpis.find(context);
        return it != state_.vpis.end() ? it->second.nport_id : 0;
    }
    if (context_type == 2 || context_type == 3)
        return 0;
    auto r = state_.rpis.find(context);
    if (r != state_.rpis.end()) {
        auto v = state_.vpis.find(r->second.vpi);
        if (v != state_.vpis.end() && v->second.nport_id)
            return v->second.nport_id;
    }
    return state_.nport_id;
}

void Dhi4Adapter::post_work_completion(uint16_t cq_id, uint16_t request_tag, uint8_t status,
                                       uint32_t word1, uint32_t word2, bool xb) {
    Dhi4Faults& f = state_.faults;
    if (f.drop_work_completions) {
        --f.drop_work_completions;
        return;
    }
    ++state_.stats.work_completions;
    std::array<uint32_t, 4> cqe{(uint32_t(status) << 8) | (uint32_t(request_tag) << 16), word1,
                                word2, (uint32_t(kCqeWorkCompletion) << 16) | (xb ? kCqeXb : 0)};
    if (f.work_completion_delay) {
        fn_->host().schedule(
            f.work_completion_delay, [this, cq_id, cqe] { post_cqe(cq_id, cqe); },
            "dhi4 delayed completion");
        return;
    }
    post_cqe(cq_id, cqe);
}

// Ends an open exchange with its work completion.
void Dhi4Adapter::complete_exchange(uint16_t xri, uint8_t status, uint32_t word1, uint32_t word2,
                                    bool xb) {
    auto it = state_.exchanges.find(xri);
    if (it == state_.exchanges.end())
        return;
    Dhi4Exchange x = std::move(it->second);
    state_.exchanges.erase(it);
    if (x.timer)
        fn_->host().cancel(x.timer);
    post_work_completion(x.cq_id, x.request_tag, status, word1, word2, xb);
}

// The local-reject fault planned for the next WQE of command, if any: TRUE with its error.
bool Dhi4Adapter::take_local_reject(uint8_t command, uint32_t& error) {
    auto& plan = state_.faults.local_rejects;
    for (auto it = plan.begin(); it != plan.end(); ++it) {
        if (it->command != command)
            continue;
        if (it->skip) {
            --it->skip;
            return false;
        }
        error = it->local_error;
        if (--it->count == 0)
            plan.erase(it);
        return true;
    }
    return false;
}

// Executes one WQE: the checks every WQE passes, then the handler of its command. Requests that
// go on the wire open an exchange keyed by their XRI (the OX_ID of the exchange); everything else
// completes in its handler.
void Dhi4Adapter::execute_wqe(Dhi4Wq& wq, uint32_t index, const std::array<uint32_t, 32>& w) {
    (void)index;
    uint8_t command = wqe_command(w);
    uint16_t xri = uint16_t(w[6] & 0xFFFF);
    uint16_t tag = uint16_t(w[9] & 0xFFFF);
    uint16_t cq = uint16_t(w[11] >> 16) == 0xFFFF ? wq.cq_id : uint16_t(w[11] >> 16);

    if (std::string wrong = check_wqe(w); !wrong.empty()) {
        protocol_error(wrong);
        post_work_completion(cq, tag, kWcLocalReject, 0, kLrIllegalCommand, false);
        return;
    }
    if (command == kWqeAbort) {
        execute_abort(w, cq);
        return;
    }
    if (uint32_t error = 0; take_local_reject(command, error)) {
        post_work_completion(cq, tag, kWcLocalReject, 0, error, false);
        return;
    }
    if (!state_.link_up) {
        post_work_completion(cq, tag, kWcLocalReject, 0, kLrLinkDown, false);
        return;
    }
    if (state_.exchanges.count(xri) || state_.busy_xris.count(xri)) {
        protocol_error("WQE reuses XRI " + std::to_string(xri) + " of an open or busy exchange");
        post_work_completion(cq, tag, kWcLocalReject, 0, kLrIllegalCommand, false);
        return;
    }

    Dhi4Exchange x;
    x.xri = xri;
    x.request_tag = tag;
    x.wq_id = wq.id;
    x.cq_id = cq;
    x.command = command;
    x.abort_tag = w[8];
    x.ox_id = xri;

    fc::Sequence s;
    s.ox_id = xri;
    s.rx_id = fc::kUnassignedXid;
    s.f_ctl = fc::fctl::kRequest;

    bool needs_sgl = command != kWqeBlsAccept && command != kWqeSendFrame;
    if (needs_sgl && !read_sgl(w, xri, x.sges, &x.seeds)) {
        protocol_error("WQE command " + std::to_string(command) + " on XRI " + std::to_string(xri) +
                       " without a usable SGL");
        post_work_completion(cq, tag, kWcLocalReject, 0, kLrIllegalCommand, false);
        return;
    }

    bool fcp = command == kWqeFcpRead || command == kWqeFcpWrite || command == kWqeFcpCommand ||
               command == kWqeFcpReadProtected || command == kWqeFcpWriteProtected;
    if (!fcp && !x.seeds.empty()) {
        protocol_error("WQE command " + std::to_string(command) +
                       " with a protection seed SGE in its SGL");
        post_work_completion(cq, tag, kWcLocalReject, 0, kLrIllegalCommand, false);
        return;
    }

    bool opens_exchange = false;
    switch (command) {
        case kWqeFcpRead:
        case kWqeFcpWrite:
        case kWqeFcpCommand:
        case kWqeFcpReadProtected:
        case kWqeFcpWriteProtected:
            opens_exchange = wqe_fcp(w, x, s);
            break;
        case kWqeElsRequest:
            opens_exchange = wqe_els_request(w, x, s);
            break;
        case kWqeGenRequest:
            opens_exchange = wqe_gen_request(w, x, s);
            break;
        case kWqeElsResponse:
            wqe_els_response(w, x);
            break;
        case kWqeBlsAccept:
            wqe_bls_accept(w, x);
            break;
        case kWqeSequenceSend:
            wqe_sequence_send(w, x);
            break;
        case kWqeSendFrame:
            wqe_send_frame(w, x);
            break;
        default:
            if (uint8_t t = uint8_t(w[11] & 0xF); t == 7 || t == 2 || t == 3) {
                execute_target_wqe(w, x);
                break;
            }
            protocol_error("WQE command " + std::to_string(command) +
                           " is not executed by this firmware");
            post_work_completion(cq, tag, kWcLocalReject, 0, kLrIllegalCommand, false);
            break;
    }
    if (opens_exchange)
        open_exchange(std::move(x), std::move(s), w[7] >> 24);
}

// Opens the exchange a request WQE described, with its word-7 timer, and sends its first
// sequence.
void Dhi4Adapter::open_exchange(Dhi4Exchange x, fc::Sequence s, uint32_t timeout) {
    uint16_t xri = x.xri;
    s.d_id = x.d_id;
    s.s_id = x.s_id;
    state_.exchanges[xri] = std::move(x);
    if (timeout) {
        state_.exchanges[xri].timer = fn_->host().schedule(
            timeout * kSecond,
            [this, xri] {
                auto it = state_.exchanges.find(xri);
                if (it == state_.exchanges.end())
                    return;
                it->second.timer = 0;
                complete_exchange(xri, kWcLocalReject, 0, kLrSequenceTimeout, false);
            },
            "dhi4 exchange timeout");
    }
    if (!send_sequence(std::move(s)))
        complete_exchange(xri, kWcLocalReject, 0, kLrLinkDown, false);
}

// The completion of a WQE that only sends: status 0 once on the wire, local reject link down
// when it could not be sent.
void Dhi4Adapter::complete_send(const Dhi4Exchange& x, bool sent) {
    post_work_completion(x.cq_id, x.request_tag, sent ? kWcSuccess : kWcLocalReject, 0,
                         sent ? 0 : kLrLinkDown, false);
}

// FCP (0x98, 0x9A, 0x9C and the protected forms): SGE 0 FCP_CMND (or the immediate FCP_CMND of
// the 128-byte form), SGE 1 FCP_RSP, data from SGE 2, remote port from the RPI.
bool Dhi4Adapter::wqe_fcp(const std::array<uint32_t, 32>& w, Dhi4Exchange& x, fc::Sequence& s) {
    if (w[10] & kWqeW10Nvme)
        return wqe_nvme(w, x, s);
    uint16_t context = uint16_t(w[6] >> 16);
    auto rpi = state_.rpis.find(context);
    if (rpi == state_.rpis.end()) {
        post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrInvalidRpi, false);
        return false;
    }
    if (x.sges.size() < 2) {
        protocol_error("FCP WQE whose SGL lacks FCP_CMND and FCP_RSP entries");
        post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrIllegalCommand, false);
        return false;
    }
    x.kind = Dhi4ExchangeKind::Fcp;
    x.rpi = context;
    x.d_id = rpi->second.did;
    x.s_id = local_id_for(context, 0, 0);
    x.fcp_dl = w[4];
    x.write = x.command == kWqeFcpWrite || x.command == kWqeFcpWriteProtected;
    if ((w[10] & kWqeW10Form128) && (w[0] >> 24) == kBdeImmediate) {
        // The immediate FCP_CMND must lie inside the entry the firmware read from the WQ.
        const Dhi4Wq* wq = find_wq(x.wq_id);
        uint32_t entry = wq != nullptr ? wq->ring.entry_size : 64;
        uint32_t at = w[1], n = w[0] & 0xFFFFFF;
        if (n < 32 || uint64_t(at) + n > entry) {
            protocol_error("FCP WQE with an immediate FCP_CMND of " + std::to_string(n) +
                           " bytes at byte " + std::to_string(at) + " of a " +
                           std::to_string(entry) + "-byte work queue entry");
            post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrIllegalCommand,
                                 false);
            return false;
        }
        for (uint32_t i = 0; i < n; ++i)
            s.payload.push_back(uint8_t(w[(at + i) / 4] >> (8 * ((at + i) % 4))));
    } else {
        s.payload = gather_segments(*this, x.sges, 0, 1, x.sges[0].length);
    }
    s.r_ctl = fc::rctl::kUnsolicitedCmd;
    s.type = fc::fctype::kFcp;
    return setup_protection(w, x, s);
}

// ELS request (0x8A): D_ID in word 5, S_ID in word 4 (bit 24) or from the registration.
bool Dhi4Adapter::wqe_els_request(const std::array<uint32_t, 32>& w, Dhi4Exchange& x,
                                  fc::Sequence& s) {
    uint16_t context = uint16_t(w[6] >> 16);
    uint8_t context_type = uint8_t((w[7] >> 2) & 3);
    x.kind = Dhi4ExchangeKind::ElsRequest;
    x.d_id = w[5] & 0xFFFFFF;
    x.s_id = local_id_for(context, context_type, w[4]);
    x.max_response = w[15];
    s.payload = gather_segments(*this, x.sges, 0, x.sges.size(), w[3]);
    x.response_sge = response_segment(x.sges, w[3]);
    x.els_command = s.command();
    s.r_ctl = fc::rctl::kElsRequest;
    s.type = fc::fctype::kEls;
    return true;
}

// CT GEN_REQUEST (0xC2): frame header from word 5, remote port from the RPI.
bool Dhi4Adapter::wqe_gen_request(const std::array<uint32_t, 32>& w, Dhi4Exchange& x,
                                  fc::Sequence& s) {
    uint16_t context = uint16_t(w[6] >> 16);
    auto rpi = state_.rpis.find(context);
    if (rpi == state_.rpis.end()) {
        post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrInvalidRpi, false);
        return false;
    }
    x.kind = Dhi4ExchangeKind::CtRequest;
    x.rpi = context;
    x.d_id = rpi->second.did;
    x.s_id = local_id_for(context, 0, 0);
    x.max_response = w[15];
    s.payload = gather_segments(*this, x.sges, 0, x.sges.size(), w[3]);
    x.response_sge = response_segment(x.sges, w[3]);
    s.r_ctl = uint8_t(w[5] >> 24);
    s.type = uint8_t(w[5] >> 16);
    s.df_ctl = uint8_t(w[5] >> 8);
    if (s.type == fc::fctype::kNvme) {
        // An FC-NVMe link-service request: word 5 is R_CTL 0x32 and TYPE 0x28 alone, word 15
        // repeats the request length, and the reply is an LS reply of at most the response
        // entries' room.
        if (!config_.nvme || w[5] != 0x32280000u || (w[15] & 0xFFFFFF) != (w[3] & 0xFFFFFF)) {
            protocol_error("FC-NVMe LS request with word 5 " + std::to_string(w[5]) +
                           " and word 15 " + std::to_string(w[15]));
            post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrIllegalCommand,
                                 false);
            return false;
        }
        x.kind = Dhi4ExchangeKind::NvmeLs;
        x.max_response = 0;
    }
    return true;
}

// ELS response (0x95): LS_ACC or LS_RJT on the exchange the driver received.
void Dhi4Adapter::wqe_els_response(const std::array<uint32_t, 32>& w, const Dhi4Exchange& x) {
    uint16_t context = uint16_t(w[6] >> 16);
    fc::Sequence r;
    r.r_ctl = fc::rctl::kElsReply;
    r.type = fc::fctype::kEls;
    r.d_id = w[5] & 0xFFFFFF;
    r.s_id = local_id_for(context, 1, w[4]);
    r.ox_id = uint16_t(w[9] >> 16);
    r.rx_id = x.xri;
    r.f_ctl = fc::fctl::kReply;
    r.payload = gather_segments(*this, x.sges, 0, x.sges.size(), w[3]);
    complete_send(x, send_sequence(std::move(r)));
}

// BLS accept (0x97): BA_ACC from words 0-2, S_ID word 4, D_ID word 5.
void Dhi4Adapter::wqe_bls_accept(const std::array<uint32_t, 32>& w, const Dhi4Exchange& x) {
    fc::Sequence r;
    r.r_ctl = fc::rctl::kBlsBaAcc;
    r.type = fc::fctype::kBls;
    r.s_id = w[4] & 0xFFFFFF;
    r.d_id = w[5] & 0xFFFFFF;
    r.ox_id = uint16_t(w[1] >> 16);
    r.rx_id = uint16_t(w[1] & 0xFFFF);
    r.f_ctl = fc::fctl::kReply;
    r.payload.resize(12);
    for (int i = 0; i < 3; ++i)
        put_be32(r.payload.data(), 4 * i, w[i]);
    complete_send(x, send_sequence(std::move(r)));
}

// Sequence send (0x82): to the RPI's port, or, for a response on a received exchange, back to
// its originator.
void Dhi4Adapter::wqe_sequence_send(const std::array<uint32_t, 32>& w, const Dhi4Exchange& x) {
    uint16_t context = uint16_t(w[6] >> 16);
    auto rpi = state_.rpis.find(context);
    uint16_t ox = uint16_t(w[9] >> 16);
    bool response = ox != 0xFFFF && ox != 0;
    auto received = response ? state_.received_exchanges.find(ox) : state_.received_exchanges.end();
    fc::Sequence r;
    r.r_ctl = uint8_t(w[5] >> 24);
    r.type = uint8_t(w[5] >> 16);
    r.df_ctl = uint8_t(w[5] >> 8);
    r.s_id = local_id_for(context, 0, 0);
    r.ox_id = response ? ox : x.xri;
    r.rx_id = response ? x.xri : fc::kUnassignedXid;
    r.f_ctl = response ? fc::fctl::kReply : fc::fctl::kRequest;
    uint32_t length = w[12] ? w[12] : w[3];
    r.payload = gather_segments(*this, x.sges, 0, x.sges.size(), length);
    if (rpi != state_.rpis.end()) {
        r.d_id = rpi->second.did;
    } else if (received != state_.received_exchanges.end()) {
        r.d_id = received->second;
    } else {
        post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrInvalidRpi, false);
        return;
    }
    complete_send(x, send_sequence(std::move(r)));
}

// SEND_FRAME (0xE1): one frame as the driver describes it: header words 0-1 in WQE words 4-5,
// words 2-5 in WQE words 12-15, the payload in the BDE of words 0-2.
void Dhi4Adapter::wqe_send_frame(const std::array<uint32_t, 32>& w, const Dhi4Exchange& x) {
    const uint32_t h[6] = {w[4], w[5], w[12], w[13], w[14], w[15]};
    fc::Sequence r;
    r.r_ctl = uint8_t(h[0] >> 24);
    r.d_id = h[0] & 0xFFFFFF;
    r.cs_ctl = uint8_t(h[1] >> 24);
    r.s_id = h[1] & 0xFFFFFF;
    r.type = uint8_t(h[2] >> 24);
    r.f_ctl = h[2] & 0xFFFFFF;
    r.seq_id = uint8_t(h[3] >> 24);
    r.df_ctl = uint8_t(h[3] >> 16);
    r.seq_cnt = uint16_t(h[3]);
    r.ox_id = uint16_t(h[4] >> 16);
    r.rx_id = uint16_t(h[4]);
    r.parameter = h[5];
    r.payload.resize(std::min<uint32_t>(w[0] & 0xFFFFFF, 2112));
    if (!r.payload.empty() &&
        !dma_read(uint64_t(w[1]) | uint64_t(w[2]) << 32, r.payload.data(), r.payload.size())) {
        post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrIllegalCommand, false);
        return;
    }
    complete_send(x, send_sequence(std::move(r)));
}

// Abort WQE: by XRI (criterion 1) or by abort tag (criterion 2). Each aborted exchange ends with
// a local reject, exchange busy while the ABTS is outstanding, and later an XRI-aborted entry;
// then the abort itself completes to its own request tag.
void Dhi4Adapter::execute_abort(const std::array<uint32_t, 32>& w, uint16_t cq) {
    uint8_t criterion = uint8_t((w[3] >> 8) & 0xFF);
    uint16_t tag = uint16_t(w[9] & 0xFFFF);
    std::vector<uint16_t> victims;
    for (auto& [xri, x] : state_.exchanges) {
        if (x.kind == Dhi4ExchangeKind::Abort)
            continue;
        if ((criterion == kAbortByXri && xri == uint16_t(w[8])) ||
            (criterion == kAbortByTag && x.abort_tag == w[8]))
            victims.push_back(xri);
    }
    if (criterion != kAbortByXri && criterion != kAbortByTag)
        protocol_error("abort WQE with criterion " + std::to_string(criterion));
    for (uint16_t xri : victims) {
        Dhi4Exchange& x = state_.exchanges[xri];
        uint16_t victim_cq = x.cq_id;
        send_sequence(abts_for(x));
        bool xb = !state_.faults.no_xb_on_abort;
        complete_exchange(xri, kWcLocalReject, 0, kLrAbortRequested, xb);
        if (!xb)
            continue;
        state_.busy_xris.insert(xri);
        bool unresponsive = state_.faults.unresponsive_target_on_abort;
        fn_->host().schedule(
            config_.abts_time,
            [this, xri, victim_cq, unresponsive] {
                if (!state_.busy_xris.erase(xri))
                    return;  // forgotten by a reset
                std::array<uint32_t, 4> cqe{unresponsive ? uint32_t(kWcLocalReject) << 8 : 0u,
                                            unresponsive ? 2u : 0u, xri,
                                            uint32_t(kCqeXriAborted) << 16};
                post_cqe(victim_cq, cqe);
            },
            "dhi4 xri aborted");
    }
    uint32_t aborted = uint32_t(victims.size());
    if (state_.faults.abort_completion_after_xri_aborted && aborted != 0 &&
        !state_.faults.no_xb_on_abort) {
        fn_->host().schedule(
            config_.abts_time + 1,
            [this, cq, tag, aborted] {
                post_work_completion(cq, tag, kWcSuccess, aborted, 0, false);
            },
            "dhi4 abort completion");
        return;
    }
    post_work_completion(cq, tag, kWcSuccess, aborted, 0, false);
}

}  // namespace sim::corvane
