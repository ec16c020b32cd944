// Target-mode WQEs of the DHI-4 model, on exchanges a remote initiator opened with an FCP_CMND
// that the receive path delivered: TSEND (type 7) sends read data, TRECEIVE (type 2) sends the
// transfer-ready of SGE 0 and collects the write data the initiator answers with, TRESP
// (type 3) sends the FCP_RSP. Initiator-side work is dhi4_work.cpp.
#include <algorithm>

#include "sim/corvane/dhi4_adapter.h"
#include "platform/host/byte_order.h"
#include "sim/fabric/sequence.h"

namespace sim::corvane {

using namespace dhi4;
namespace fc = sim::fabric;

// The remote initiator of a received exchange: the RPI's port, or the originator the receive
// path saw for that OX_ID.
bool Dhi4Adapter::target_peer(uint16_t rpi, uint16_t ox_id, uint32_t* d_id) {
    auto r = state_.rpis.find(rpi);
    if (r != state_.rpis.end()) {
        *d_id = r->second.did;
        return true;
    }
    auto x = state_.received_exchanges.find(ox_id);
    if (x == state_.received_exchanges.end())
        return false;
    *d_id = x->second;
    return true;
}

void Dhi4Adapter::execute_target_wqe(const std::array<uint32_t, 32>& w, Dhi4Exchange& x) {
    uint8_t type = uint8_t(w[11] & 0xF);
    uint16_t context = uint16_t(w[6] >> 16);
    uint16_t ox_id = uint16_t(w[9] >> 16);
    uint32_t d_id = 0;
    if (!target_peer(context, ox_id, &d_id)) {
        post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrInvalidRpi, false);
        return;
    }
    fc::Sequence s;
    s.type = fc::fctype::kFcp;
    s.d_id = d_id;
    s.s_id = local_id_for(context, 0, 0);
    s.ox_id = ox_id;
    s.rx_id = x.xri;
    uint32_t length = w[12];

    // First data SGE (index 2 on), skip entries ignored.
    size_t first = 2;
    while (first < x.sges.size() && x.sges[first].skip)
        ++first;

    switch (type) {
        case 7: {  // TSEND
            s.r_ctl = fc::rctl::kSolicitedData;
            s.f_ctl =
                fc::fctl::kExchangeResponder | fc::fctl::kEndSequence | fc::fctl::kRelativeOffset;
            s.parameter = first < x.sges.size() ? x.sges[first].offset : 0;
            s.payload =
                gather_segments(*this, x.sges, 2, x.sges.size(), length ? length : UINT32_MAX);
            uint32_t n = uint32_t(s.payload.size());
            bool sent = send_sequence(std::move(s));
            post_work_completion(x.cq_id, x.request_tag, sent ? kWcSuccess : kWcLocalReject,
                                 sent ? n : 0, sent ? 0 : kLrLinkDown, false);
            return;
        }
        case 2: {  // TRECEIVE: FCP_XFER_RDY from SGE 0, then wait for the data
            if (x.sges.empty())
                break;
            std::vector<uint8_t> ready = gather_segments(*this, x.sges, 0, 1, 12);
            if (ready.size() < 12)
                break;
            s.r_ctl = fc::rctl::kDataDescriptor;
            s.f_ctl = fc::fctl::kExchangeResponder | fc::fctl::kEndSequence |
                      fc::fctl::kSequenceInitiative;
            s.payload = ready;
            x.kind = Dhi4ExchangeKind::TargetReceive;
            x.d_id = d_id;
            x.s_id = s.s_id;
            x.ox_id = ox_id;
            x.rx_id = x.xri;
            x.fcp_dl = be32(ready.data(), 4);
            x.burst_offset = be32(ready.data(), 0);
            uint16_t xri = x.xri;
            state_.exchanges[xri] = x;
            if (!send_sequence(std::move(s)))
                complete_exchange(xri, kWcLocalReject, 0, kLrLinkDown, false);
            return;
        }
        case 3: {  // TRESP
            s.r_ctl = fc::rctl::kCommandStatus;
            s.f_ctl =
                fc::fctl::kExchangeResponder | fc::fctl::kLastSequence | fc::fctl::kEndSequence;
            s.payload =
                gather_segments(*this, x.sges, 0, x.sges.size(), length ? length : UINT32_MAX);
            bool sent = send_sequence(std::move(s));
            post_work_completion(x.cq_id, x.request_tag, sent ? kWcSuccess : kWcLocalReject, 0,
                                 sent ? 0 : kLrLinkDown, false);
            return;
        }
        default:
            break;
    }
    protocol_error("target WQE of type " + std::to_string(type) +
                   " that the firmware cannot execute");
    post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrIllegalCommand, false);
}

// Write data of the initiator for a TRECEIVE: placed at its offset within the burst; the
// exchange completes when the burst is in.
void Dhi4Adapter::receive_target_data(Dhi4Exchange& x, const fc::Sequence& s) {
    uint64_t at = s.parameter >= x.burst_offset ? s.parameter - x.burst_offset : 0;
    size_t n = at < x.fcp_dl ? std::min<size_t>(s.payload.size(), x.fcp_dl - at) : 0;
    x.transferred += scatter_segments(*this, x.sges, 2, at, s.payload.data(), n);
    if (x.transferred >= x.fcp_dl)
        complete_exchange(x.xri, kWcSuccess, x.transferred, 0, false);
}

}  // namespace sim::corvane
