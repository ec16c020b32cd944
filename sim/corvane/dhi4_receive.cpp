// Sequences arriving from the fabric: replies to the exchanges the WQ engine opened (ELS and CT
// responses, FCP transfer-ready, data and response) are written into the exchange's SGL and
// completed; everything else is unsolicited and goes, frame by frame, into the header and data
// RQ pair registered for the FCFI, with one receive CQE per frame.
#include <algorithm>
#include <cstring>

#include "sim/corvane/dhi4_adapter.h"
#include "platform/host/byte_order.h"
#include "sim/fabric/sequence.h"

namespace sim::corvane {

using namespace dhi4;
namespace fc = sim::fabric;

namespace {
constexpr uint32_t kMaxFramePayload = 2048;
}  // namespace

void Dhi4Adapter::on_sequence(const fc::Sequence& s) {
    if (state_.hung || state_.surprise_removed || !state_.link_up) {
        ++state_.stats.frames_dropped;
        return;
    }
    // Link-control answers of the fabric (F_RJT, F_BSY) or of the remote port (P_RJT, P_BSY)
    // end the exchange they name: status 7 (fabric) or 6 (remote port), the reason in word 2.
    if (LinkControl lc = link_control(s); lc != LinkControl::None) {
        if (!state_.exchanges.count(s.ox_id)) {
            ++state_.stats.frames_dropped;
            return;
        }
        complete_exchange(s.ox_id, lc == LinkControl::Fabric ? kWcFabricReject : kWcRemoteReject, 0,
                          (s.parameter >> 16) & 0xFF, false);
        return;
    }
    // Write data of an initiator for a TRECEIVE: its RX_ID is the firmware's XRI.
    if (!s.from_responder() && s.r_ctl == fc::rctl::kSolicitedData && s.type == fc::fctype::kFcp) {
        auto it = state_.exchanges.find(s.rx_id);
        if (it != state_.exchanges.end() && it->second.kind == Dhi4ExchangeKind::TargetReceive &&
            it->second.d_id == s.s_id && it->second.ox_id == s.ox_id) {
            receive_target_data(it->second, s);
        } else {
            ++state_.stats.frames_dropped;
        }
        return;
    }
    if (is_reply(s)) {
        auto it = state_.exchanges.find(s.ox_id);
        if (it != state_.exchanges.end() && it->second.d_id == s.s_id) {
            handle_reply(it->second, s);
            return;
        }
        if (s.r_ctl != fc::rctl::kBlsAbts && s.type != fc::fctype::kBls) {
            // A reply for an exchange the firmware no longer has (aborted, timed out).
            ++state_.stats.frames_dropped;
            return;
        }
        if (s.r_ctl == fc::rctl::kBlsBaAcc || s.r_ctl == fc::rctl::kBlsBaRjt) {
            ++state_.stats.frames_dropped;  // answer to our ABTS; the exchange is already closed
            return;
        }
    }
    deliver_unsolicited(s);
}

void Dhi4Adapter::handle_reply(Dhi4Exchange& x, const fc::Sequence& s) {
    if (x.kind == Dhi4ExchangeKind::Abort || x.kind == Dhi4ExchangeKind::TargetReceive)
        return;
    if (x.kind == Dhi4ExchangeKind::Nvme) {
        nvme_reply(x, s);
        return;
    }
    if (x.kind == Dhi4ExchangeKind::NvmeLs) {
        nvme_ls_reply(x, s);
        return;
    }
    if (x.kind == Dhi4ExchangeKind::Fcp && x.pi) {
        protected_reply(x, s);
        return;
    }
    FcRequestKind kind = x.kind == Dhi4ExchangeKind::Fcp          ? FcRequestKind::Fcp
                         : x.kind == Dhi4ExchangeKind::ElsRequest ? FcRequestKind::Els
                                                                  : FcRequestKind::Ct;
    FcReplyOutcome out =
        take_reply(*this, kind, x, s, [this](fc::Sequence d) { send_sequence(std::move(d)); });
    uint16_t xri = x.xri;
    switch (out.result) {
        case FcReplyOutcome::Result::Pending:
            return;
        case FcReplyOutcome::Result::Good:
            // The accept of the physical port's FLOGI is addressed to the N_Port ID it was given.
            if (kind == FcRequestKind::Els && x.els_command == fc::els::kFlogi)
                state_.nport_id = out.accept_d_id;
            complete_exchange(xri, kWcSuccess, out.length,
                              kind == FcRequestKind::Els ? out.accept_d_id : 0, false);
            return;
        case FcReplyOutcome::Result::FcpResponse:
            complete_exchange(xri, kWcFcpRspError, out.length, out.rsp_length, false);
            return;
        case FcReplyOutcome::Result::LsRjt:
            complete_exchange(xri, kWcLsRjt, out.length, out.reason, false);
            return;
    }
}

// Places an unsolicited sequence into the RQ pair of the first registered FCFI, split into
// frames of at most 2,048 payload bytes; the last frame carries end of sequence.
void Dhi4Adapter::deliver_unsolicited(const fc::Sequence& s) {
    Dhi4Rq* header = nullptr;
    for (auto& [id, f] : state_.fcfis) {
        for (uint16_t rq_id : f.rq_ids) {
            if (rq_id == 0xFFFF)
                continue;
            header = find_rq(rq_id);
            if (header)
                break;
        }
        if (header)
            break;
    }
    if (!header || header->data_rq < 0) {
        ++state_.stats.frames_dropped;
        return;
    }
    if (!s.from_responder() && !state_.received_exchanges.count(s.ox_id)) {
        state_.received_order.push_back(s.ox_id);
        if (state_.received_order.size() > 1024) {
            state_.received_exchanges.erase(state_.received_order.front());
            state_.received_order.pop_front();
        }
    }
    if (!s.from_responder())
        state_.received_exchanges[s.ox_id] = s.s_id;
    Dhi4Rq* data = &state_.rqs[size_t(header->data_rq)];
    uint32_t frame_max = std::min<uint32_t>(kMaxFramePayload, data->buffer_size);
    size_t total = s.payload.size();
    size_t offset = 0;
    uint16_t seq_cnt = s.seq_cnt;
    do {
        size_t n = std::min<size_t>(frame_max, total - offset);
        bool last = offset + n >= total;
        Dhi4Faults& f = state_.faults;
        if (f.rq_full_next || header->posted == 0 || data->posted == 0) {
            bool header_full = header->posted == 0 || (f.rq_full_next && data->posted != 0);
            if (f.rq_full_next)
                --f.rq_full_next;
            std::array<uint32_t, 4> cqe{
                uint32_t(header_full ? kRxHeaderRqFull : kRxDataRqFull) << 8, 0, header->id,
                uint32_t(kCqeReceive) << 16};
            post_cqe(header->cq_id, cqe);
            ++state_.stats.frames_dropped;
            return;
        }
        uint32_t index = header->get;
        uint8_t rqe[8];
        uint64_t header_buffer = 0, data_buffer = 0;
        if (!dma_read(header->ring.address(index), rqe, 8))
            return;
        header_buffer = uint64_t(le32(rqe, 0)) | (uint64_t(le32(rqe, 4)) << 32);
        if (!dma_read(data->ring.address(data->get), rqe, 8))
            return;
        data_buffer = uint64_t(le32(rqe, 0)) | (uint64_t(le32(rqe, 4)) << 32);
        header->get = (header->get + 1) % header->ring.entries;
        data->get = (data->get + 1) % data->ring.entries;
        --header->posted;
        --data->posted;

        uint32_t f_ctl = s.f_ctl;
        if (!last)
            f_ctl &=
                ~(fc::fctl::kEndSequence | fc::fctl::kSequenceInitiative | fc::fctl::kLastSequence);
        if (offset)
            f_ctl &= ~fc::fctl::kFirstSequence;
        uint32_t parameter =
            (s.f_ctl & fc::fctl::kRelativeOffset) ? s.parameter + uint32_t(offset) : s.parameter;
        uint8_t h[24];
        put_be32(h, 0, (uint32_t(s.r_ctl) << 24) | (s.d_id & 0xFFFFFF));
        put_be32(h, 4, (uint32_t(s.cs_ctl) << 24) | (s.s_id & 0xFFFFFF));
        put_be32(h, 8, (uint32_t(s.type) << 24) | (f_ctl & 0xFFFFFF));
        put_be32(h, 12, (uint32_t(s.seq_id) << 24) | (uint32_t(s.df_ctl) << 16) | seq_cnt);
        put_be32(h, 16, (uint32_t(s.ox_id) << 16) | s.rx_id);
        put_be32(h, 20, parameter);
        if (!dma_write(header_buffer, h, sizeof h))
            return;
        if (n && !dma_write(data_buffer, s.payload.data() + offset, n))
            return;
        std::array<uint32_t, 4> cqe{(uint32_t(kRxFrameReceived) << 8) | ((index & 0xFFF) << 16), 0,
                                    header->id | (uint32_t(n) << 16), uint32_t(kCqeReceive) << 16};
        post_cqe(header->cq_id, cqe);
        ++state_.stats.frames_received;
        offset += n;
        ++seq_cnt;
    } while (offset < total);
}

}  // namespace sim::corvane
