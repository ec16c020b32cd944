// Sequences from the fabric at the simulated DHI-2/3 adapter: replies to the exchanges the rings
// opened (ELS and CT responses, FCP transfer-ready, data and response) go through the shared
// frame engine and complete their IOCB; unsolicited sequences go to the ring whose CONFIG_RING
// masks select them, into buffers of its HBQ (ERBM) or ones posted with 0xC6.
#include <algorithm>
#include <cstring>

#include "sim/corvane/dhi23_adapter.h"
#include "platform/host/byte_order.h"
#include "sim/fabric/sequence.h"

namespace sim::corvane {

using namespace dhi23;
namespace fc = sim::fabric;

void Dhi23Adapter::on_sequence(const fc::Sequence& s) {
    if (state_.halted || !state_.link_up) {
        ++state_.stats.frames_dropped;
        return;
    }
    // F_RJT / F_BSY (status 7) and P_RJT / P_BSY (status 6) end the exchange they name.
    if (LinkControl lc = link_control(s); lc != LinkControl::None) {
        if (state_.exchanges.count(s.ox_id))
            complete_exchange(s.ox_id,
                              lc == LinkControl::Fabric ? kStatusFabricReject : kStatusRemoteReject,
                              (s.parameter >> 16) & 0xFF);
        else
            ++state_.stats.frames_dropped;
        return;
    }
    if (is_reply(s)) {
        auto it = state_.exchanges.find(s.ox_id);
        if (it == state_.exchanges.end() || it->second.d_id != s.s_id) {
            ++state_.stats.frames_dropped;  // aborted, timed out, or an answer to our ABTS
            return;
        }
        Dhi23Exchange& x = it->second;
        FcRequestKind kind = x.kind == Dhi23ExchangeKind::Fcp   ? FcRequestKind::Fcp
                             : x.kind == Dhi23ExchangeKind::Els ? FcRequestKind::Els
                                                                : FcRequestKind::Ct;
        FcReplyOutcome out =
            take_reply(*this, kind, x, s, [this](fc::Sequence d) { send_sequence(std::move(d)); });
        uint16_t ox_id = x.ox_id;
        switch (out.result) {
            case FcReplyOutcome::Result::Pending:
                return;
            case FcReplyOutcome::Result::Good:
                if (kind == FcRequestKind::Els && x.els_command == fc::els::kFlogi)
                    state_.nport_id = out.accept_d_id;
                complete_exchange(ox_id, kStatusSuccess,
                                  kind == FcRequestKind::Els  ? out.accept_d_id
                                  : kind == FcRequestKind::Ct ? out.length
                                                              : 0,
                                  kind == FcRequestKind::Fcp ? 0 : out.length);
                return;
            case FcReplyOutcome::Result::FcpResponse:
                complete_exchange(ox_id, kStatusFcpRsp, x.fcp_dl - std::min(x.fcp_dl, out.length));
                return;
            case FcReplyOutcome::Result::LsRjt:
                complete_exchange(ox_id, kStatusLsRjt, out.reason);
                return;
        }
    }
    deliver_unsolicited(s);
}

// The ring whose CONFIG_RING masks select the frame: (TYPE & mask, R_CTL & mask) equal.
int Dhi23Adapter::ring_for(const fc::Sequence& s) const {
    for (unsigned i = 0; i < kRings; ++i) {
        for (uint32_t m : state_.rings[i].masks) {
            uint8_t type = uint8_t(m >> 24), type_mask = uint8_t(m >> 16);
            uint8_t rctl = uint8_t(m >> 8), rctl_mask = uint8_t(m);
            if ((s.type & type_mask) == (type & type_mask) &&
                (s.r_ctl & rctl_mask) == (rctl & rctl_mask))
                return int(i);
        }
    }
    return -1;
}

// A buffer for a frame on `ring`: a prefetched or queued HBQ entry of queue 0 when ERBM runs on
// the ring, else the oldest 0xC6 post.
bool Dhi23Adapter::take_buffer(unsigned ring, Dhi23Buffer* buffer, unsigned* queue) {
    Dhi23Hbq& q = state_.hbqs[ring][0];
    if (q.configured) {
        *queue = 0;
        if (q.paused)
            return false;
        hbq_put_written(ring, 0, q.put);  // take what the host queued
        if (q.held.empty())
            return false;
        *buffer = q.held.front();
        q.held.pop_front();
        hbq_put_written(ring, 0, q.put);
        return true;
    }
    *queue = 0xFF;
    auto& posted = state_.posted_buffers[ring];
    if (posted.empty())
        return false;
    *buffer = posted.front();
    posted.pop_front();
    return true;
}

// The buffers that take an unsolicited sequence of `length` bytes on `ring`, in order, each
// filled before the next is taken. An HBQ ring takes a sequence only when its queue holds
// enough buffers for all of it (those taken go back to the firmware's held list otherwise);
// posted buffers are used while there are any. False when not even one buffer was there.
bool Dhi23Adapter::take_buffers(unsigned ring, size_t length, std::vector<Dhi23Buffer>* buffers,
                                unsigned* queue) {
    size_t room = 0;
    Dhi23Buffer b;
    do {
        if (!take_buffer(ring, &b, queue))
            break;
        buffers->push_back(b);
        room += b.size;
    } while (room < length);
    if (room < length && *queue != 0xFF) {
        auto& held = state_.hbqs[ring][*queue].held;
        held.insert(held.begin(), buffers->begin(), buffers->end());
        buffers->clear();
    }
    return !buffers->empty();
}

// An unsolicited sequence into the buffers of its ring, one complete response entry (last-entry
// bit set) per buffer, in order. A posted buffer comes back 0xC1 when it holds the end of the
// sequence and 0xCD when the sequence goes on in the next one (bytes received in word 0, the
// post's word 3 and tag); when the posted buffers ran out before the end, every one the
// sequence filled comes back 0xC9: it did not arrive whole. An HBQ buffer comes back 0xB5 at
// the end and 0xB7 before it (tag and queue in word 3, length in word 11). D_ID in word 4,
// S_ID in word 5, OX_ID in the context.
void Dhi23Adapter::deliver_unsolicited(const fc::Sequence& s) {
    int ring = ring_for(s);
    if (ring < 0) {
        ++state_.stats.frames_dropped;
        return;
    }
    std::vector<Dhi23Buffer> buffers;
    unsigned queue = 0;
    if (!take_buffers(unsigned(ring), s.payload.size(), &buffers, &queue)) {
        ++state_.stats.frames_dropped;
        return;
    }
    if (!s.from_responder())
        state_.received_exchanges[s.ox_id] = s.s_id;
    size_t room = 0;
    for (const Dhi23Buffer& b : buffers)
        room += b.size;
    bool whole = room >= s.payload.size();
    size_t offset = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
        const Dhi23Buffer& b = buffers[i];
        uint32_t n = uint32_t(std::min<size_t>(b.size, s.payload.size() - offset));
        if (n && !dma_write(b.address, s.payload.data() + offset, n))
            return;
        offset += n;
        bool end = i + 1 == buffers.size();
        std::vector<uint8_t> r(response_size());
        put_le32(r.data(), 0, n);
        put_le32(r.data(), 4, uint32_t(b.address));
        put_le32(r.data(), 8, uint32_t(b.address >> 32));
        put_le32(r.data(), 16, s.d_id);
        put_le32(r.data(), 20, s.s_id | (uint32_t(s.r_ctl) << 24));
        put_le16(r.data(), 26, s.ox_id);
        r[28] = uint8_t(kIocbLast | (1u << 2));
        r[30] = s.type;
        if (queue == 0xFF) {
            put_le32(r.data(), 12, b.word3);
            put_le16(r.data(), 24, b.tag);
            r[29] = !whole ? kRspReceiveIncomplete : end ? kRspReceive : kRspReceiveContinued;
        } else {
            put_le32(r.data(), 12, (b.word3 & 0x1FFF) | (queue << 16));
            if (r.size() >= 48)
                put_le32(r.data(), 44, n);
            r[29] = end ? kRspHbqReceive : kRspHbqReceiveContinued;
        }
        post_response(unsigned(ring), std::move(r));
    }
    if (whole)
        ++state_.stats.frames_received;
    else
        ++state_.stats.frames_dropped;
}

// The host moved the put of HBQ q of ring i: the firmware takes entries ahead of need, up to
// hbq_prefetch, and publishes its get in host word 64 + 2i + q.
void Dhi23Adapter::hbq_put_written(unsigned ring, unsigned queue, uint32_t put) {
    Dhi23Hbq& q = state_.hbqs[ring][queue];
    if (!q.configured) {
        if (put)
            protocol_error("HBQ put of an unconfigured queue");
        return;
    }
    if (put >= q.entries) {
        protocol_error("HBQ put " + std::to_string(put) + " beyond the queue");
        return;
    }
    q.put = put;
    if (q.paused)
        return;
    bool moved = false;
    while (q.get != q.put && q.held.size() < config_.hbq_prefetch) {
        uint8_t e[kHbqEntrySize];
        if (!dma_read(q.address + uint64_t(q.get) * kHbqEntrySize, e, sizeof e))
            return;
        uint32_t w0 = le32(e, 0), w3 = le32(e, 12);
        if ((w3 >> 16) != queue || (w0 >> 24) != kBdeInbound || !(w0 & 0xFFFFFF)) {
            protocol_error("HBQ entry " + std::to_string(q.get) + " of queue " +
                           std::to_string(queue) + " with word 0 " + std::to_string(w0) +
                           " and word 3 " + std::to_string(w3));
            return;
        }
        Dhi23Buffer b;
        b.address = uint64_t(le32(e, 4)) | (uint64_t(le32(e, 8)) << 32);
        b.size = w0 & 0xFFFFFF;
        b.tag = uint16_t(w3 & 0x1FFF);
        b.word3 = w3;
        q.held.push_back(b);
        q.get = (q.get + 1) % q.entries;
        moved = true;
    }
    if (moved)
        write_port_group(8 + 2 * ring + queue, q.get);
}

// At a pause the firmware hands back the buffers it holds, two to an entry (0xCA: the first in
// word 3, the second at byte 44, the count in the BDE bits).
void Dhi23Adapter::return_hbq_buffers(unsigned ring, unsigned queue) {
    Dhi23Hbq& q = state_.hbqs[ring][queue];
    while (!q.held.empty()) {
        unsigned n = std::min<size_t>(2, q.held.size());
        std::vector<uint8_t> r(response_size());
        put_le32(r.data(), 12, uint32_t(q.held[0].tag) | (queue << 16));
        if (n == 2 && r.size() >= 48)
            put_le16(r.data(), 44, q.held[1].tag);
        r[28] = uint8_t(kIocbLast | (n << 2));
        r[29] = kRspHbqReturned;
        q.held.erase(q.held.begin(), q.held.begin() + n);
        post_response(ring, std::move(r));
    }
}

}  // namespace sim::corvane
