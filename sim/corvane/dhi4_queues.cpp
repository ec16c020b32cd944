// Queue engines of the simulated DHI-4 adapter: creation of EQs, CQs, the MQ, WQs and RQs from
// their subsystem commands, the EQ/CQ posting and arming rules with interrupt delivery, the
// MQ's one-command-at-a-time execution with MCQEs and asynchronous events, and the RQ buffer
// accounting. WQE execution is dhi4_work.cpp; received frames are placed by dhi4_receive.cpp.
#include <algorithm>
#include <cstring>

#include "sim/corvane/dhi4_adapter.h"
#include "platform/host/byte_order.h"

namespace sim::corvane {

using namespace dhi4;

// ---- creation ---------------------------------------------------------------------------------

bool Dhi4Adapter::read_pages(const std::vector<uint8_t>& p, unsigned offset, unsigned count,
                             Dhi4Ring& ring) {
    // The list must lie wholly inside the payload: one page at offset 36 needs 44 bytes, and a
    // list that would run past the end is refused before any of it is read.
    if (count == 0 || offset + 8u * count > p.size())
        return false;
    ring.pages.clear();
    for (unsigned i = 0; i < count; ++i) {
        // Each address is two little-endian words, low half first. A zero or unaligned page fails
        // the whole create, and the caller's ring has not yet been added to the adapter's state.
        uint64_t page =
            uint64_t(le32(p, offset + 8 * i)) | (uint64_t(le32(p, offset + 8 * i + 4)) << 32);
        if (page == 0 || page % 4096)
            return false;
        ring.pages.push_back(page);
    }
    // The callers set the entry size and entry count before calling, so valid() sees the finished
    // ring and not only its pages.
    return ring.valid();
}

namespace {
// The queue of that id among `queues`; null if none.
template <typename Queue>
Queue* find_queue(std::vector<Queue>& queues, uint16_t id) {
    // The pointer leads into the vector, so it holds only until that vector grows or is cleared.
    // Look the queue up again by id after a create or a destroy.
    for (Queue& q : queues)
        if (q.id == id)
            return &q;
    return nullptr;
}
}  // namespace

Dhi4Eq* Dhi4Adapter::find_eq(uint16_t id) {
    return find_queue(state_.eqs, id);
}
Dhi4Cq* Dhi4Adapter::find_cq(uint16_t id) {
    return find_queue(state_.cqs, id);
}
Dhi4Wq* Dhi4Adapter::find_wq(uint16_t id) {
    return find_queue(state_.wqs, id);
}
Dhi4Rq* Dhi4Adapter::find_rq(uint16_t id) {
    return find_queue(state_.rqs, id);
}

// Drops every queue at once and restarts the ids at their configured bases, so the next EQ created
// gets the same id as the first one did. The MQ steps already scheduled return when they find no
// MQ. update_line runs last, when no EQ with a pending interrupt is left.
void Dhi4Adapter::destroy_queues() {
    state_.eqs.clear();
    state_.cqs.clear();
    state_.wqs.clear();
    state_.rqs.clear();
    state_.mq.reset();
    state_.next_eq_id = config_.eq_id_base;
    state_.next_cq_id = config_.cq_id_base;
    state_.next_wq_id = config_.wq_id_base;
    state_.next_rq_id = config_.rq_id_base;
    update_line();
}

// Reads the request from `p` and writes the answer into the same buffer: bytes 16-17 carry the
// page count in and the new EQ id out. The count must therefore be used before the id is stored.
uint8_t Dhi4Adapter::sub_create_eq(std::vector<uint8_t>& p, uint8_t version) {
    if (version != 0 && version != 2)
        return kSubIllegalRequest;
    if (state_.eqs.size() >= config_.eq_count)
        return kSubInsufficientResources;
    uint32_t w20 = le32(p, 20);
    if (!(w20 & (1u << 29)))
        return kSubIllegalField;
    Dhi4Eq eq;
    // Auto-valid needs both the adapter's configuration and a version 2 request; asking for it
    // otherwise is refused, not silently ignored, so the driver never polls by phase on an EQ that
    // does not flip it.
    eq.auto_valid = w20 & (1u << 28);
    if (eq.auto_valid && (!config_.eq_auto_valid || version != 2))
        return kSubIllegalField;
    eq.ring.entry_size = kEqeSize;
    // The three-bit code doubles the size from 256: code 0 gives 256 entries, code 2 gives 1024.
    eq.ring.entries = 256u << ((le32(p, 24) >> 26) & 7);
    eq.delay_multiplier = (le32(p, 28) >> 13) & 0x3FF;
    if (!read_pages(p, 36, le16(p, 16), eq.ring))
        return kSubIllegalField;
    // Ids are taken only after every check has passed, so a refused create uses none up. The
    // vector is the EQ's position in creation order: 0 for the first, 1 for the second.
    eq.id = state_.next_eq_id++;
    eq.vector = unsigned(state_.eqs.size());
    state_.eqs.push_back(eq);
    put_le16(p, 16, eq.id);
    return kSubSuccess;
}

// Follows the same pattern as sub_create_eq, with the page count in and the id out at byte 16, but
// also ties the CQ to an EQ, which must have been created first.
uint8_t Dhi4Adapter::sub_create_cq(std::vector<uint8_t>& p, uint8_t version) {
    if (version != 0 && version != 2)
        return kSubIllegalRequest;
    if (state_.cqs.size() >= config_.cq_count)
        return kSubInsufficientResources;
    uint32_t w20 = le32(p, 20);
    if (!(w20 & (1u << 29)))
        return kSubIllegalField;
    Dhi4Cq cq;
    cq.version = version;
    cq.event = w20 & (1u << 31);
    // Bit 15 counts only in version 2; in a version 0 request it is ignored and the CQ uses a
    // plain valid bit.
    cq.auto_valid = version == 2 && (w20 & (1u << 15));
    if (cq.auto_valid && !config_.cq_auto_valid)
        return kSubIllegalField;
    cq.ring.entry_size = kCqeSize;
    // Code 0 gives 256 entries and code 1 gives 512.
    cq.ring.entries = 256u << ((w20 >> 27) & 3);
    if (version == 2) {
        uint16_t page_code = le16(p, 18);
        // The page size is given in units of 4096 bytes, with 0 taken as 1: a code of 4 means
        // 16384-byte pages.
        cq.ring.page_size = 4096u * (page_code ? page_code : 1);
        cq.eq_id = le16(p, 24);
    } else {
        // Version 0 packs the EQ id into eight bits, 22-29, so it can name only ids up to 255;
        // version 2 has a full 16-bit field.
        cq.eq_id = uint16_t((le32(p, 24) >> 22) & 0xFF);
    }
    if (!find_eq(cq.eq_id))
        return kSubIllegalField;
    if (!read_pages(p, 36, le16(p, 16), cq.ring))
        return kSubIllegalField;
    cq.id = state_.next_cq_id++;
    state_.cqs.push_back(cq);
    put_le16(p, 16, cq.id);
    return kSubSuccess;
}

// Creates the single MQ; a second request is refused until destroy_queues has removed the first.
// The extended form puts an event map at byte 20, which moves the size word, the flag word and the
// page list four bytes further on than in the plain form.
uint8_t Dhi4Adapter::sub_create_mq(std::vector<uint8_t>& p, bool extended, uint8_t version) {
    if (state_.mq)
        return kSubInsufficientResources;
    Dhi4Mq mq;
    mq.extended = extended;
    mq.version = version;
    mq.ring.entry_size = kMqeSize;
    unsigned pages_at = 36;
    uint32_t size_word;
    if (extended) {
        if (version > 1)
            return kSubIllegalRequest;
        mq.async_events = le32(p, 20);
        size_word = le32(p, 24);
        mq.cq_id = version == 1 ? le16(p, 18) : uint16_t((size_word >> 22) & 0x3FF);
        // With bit 31 clear the MQ only delivers asynchronous events, and mq_doorbell refuses
        // commands on it.
        mq.events_only = !(le32(p, 28) & (1u << 31));
        pages_at = 40;
    } else {
        if (version != 0)
            return kSubIllegalRequest;
        size_word = le32(p, 20);
        mq.cq_id = uint16_t((size_word >> 22) & 0x3FF);
        // The plain MQ has no event map. On IFType 0, whose polled drivers create only this
        // form, it carries the link-state, FIP and FC link events; elsewhere none.
        mq.async_events = config_.if_type == 0 ? (1u << kAsyncLinkState) | (1u << kAsyncFcoeFip) |
                                                     (1u << kAsyncFcLink)
                                               : 0;
        mq.events_only = !(le32(p, 24) & (1u << 31));
    }
    // The size code is the power of two plus one: code 5 gives 16 entries, code 8 gives 128. Code
    // 0 is refused first, since the shift count would be negative.
    uint32_t code = (size_word >> 16) & 0xF;
    if (code == 0)
        return kSubIllegalField;
    mq.ring.entries = 1u << (code - 1);
    if (!find_cq(mq.cq_id))
        return kSubIllegalField;
    if (!read_pages(p, pages_at, le16(p, 16), mq.ring))
        return kSubIllegalField;
    // With one MQ at most, its id is the configured base itself and no counter is kept.
    mq.id = config_.mq_id_base;
    state_.mq = mq;
    put_le16(p, 16, mq.id);
    return kSubSuccess;
}

// Handles two request layouts. Version 0 has fixed 64-byte entries and a count derived from the
// pages; version 1 states entry size, page size and count. The CQ must already exist, and all
// request fields must be read before the reply overwrites them.
uint8_t Dhi4Adapter::sub_create_wq(std::vector<uint8_t>& p, uint8_t version) {
    if (version > config_.wq_version || version > 1)
        return kSubIllegalRequest;
    if (state_.wqs.size() >= config_.wq_count)
        return kSubInsufficientResources;
    Dhi4Wq wq;
    wq.version = version;
    unsigned pages_at = 20;
    unsigned pages = le16(p, 16);
    wq.cq_id = le16(p, 18);
    // The dual-chute flag is bit 0 of byte 17, which is also the high byte of the 16-bit page
    // count. With bytes 4 and 1 at offset 16 the wide read gives 260 pages, so the chute form
    // takes the count from byte 16 alone: 4.
    bool chute = version == 0 && (p[17] & 1);
    if (chute && !(config_.function_mode & kFunctionModeDualChute))
        return kSubIllegalField;
    if (version == 0) {
        if (chute)
            pages = p[16];  // dual-chute form: u8 page count
        wq.ring.entry_size = 64;
        wq.ring.entries = 0;
    } else {
        uint32_t w20 = le32(p, 20);
        wq.ring.page_size = 4096u * (p[20] ? p[20] : 1);
        unsigned size_code = (w20 >> 8) & 0xF;
        // Only two entry sizes are accepted: code 5 gives 2 << 5 = 64 bytes, code 6 gives 128.
        if (size_code != 5 && size_code != 6)
            return kSubIllegalField;
        wq.ring.entry_size = 2u << size_code;
        wq.ring.entries = le16(p, 22);
        pages_at = 28;
    }
    if (!find_cq(wq.cq_id))
        return kSubIllegalField;
    // Version 0 carries no entry count, so the ring fills its pages: four 4096-byte pages of
    // 64-byte entries make 256. This has to precede read_pages, which validates the ring.
    if (version == 0)
        wq.ring.entries = uint32_t(pages) * wq.ring.page_size / wq.ring.entry_size;
    if (!read_pages(p, pages_at, pages, wq.ring))
        return kSubIllegalField;
    // Push is granted only when the driver asks for it in version 1, the configuration allows it
    // and the interface type is 6.
    bool push = version == 1 && (le32(p, 20) & (1u << 15)) && config_.direct_packet_push &&
                config_.if_type == 6;
    // The WQs already holding a window are counted, and the count is the next free window's
    // number. When all kDppWindows are taken the create still succeeds, only without push, and the
    // driver learns this from the zeroed reply fields.
    unsigned windows = 0;
    for (const Dhi4Wq& q : state_.wqs)
        windows += q.dpp ? 1 : 0;
    wq.dpp = push && windows < kDppWindows;
    wq.dpp_id = uint8_t(windows);
    wq.id = state_.next_wq_id++;
    state_.wqs.push_back(wq);
    // The reply starts from zeros so that no request bits are left to be read as answers. From
    // here on the request is gone; the push bit was read above for that reason.
    std::fill(p.begin() + 16, p.begin() + 36, 0);
    put_le16(p, 16, wq.id);
    // A chute WQ is version 0 and a push WQ version 1, so the two reply layouts below never both
    // apply. The doorbell offset follows creation order, four bytes apart: the third WQ is at base
    // + 8.
    if (chute) {
        // The WQ's own doorbell in BAR 2, indexed form.
        put_le32(p, 20, kChuteWqDoorbells + 4u * unsigned(state_.wqs.size() - 1));
        p[26] = 2;
    }
    if (wq.dpp) {
        // Push granted: doorbell in BAR 1, window in BAR 2 (the BAR ids in the low nibbles).
        put_le16(p, 18, 1u << 15);
        p[20] = 1;
        put_le32(p, 24, kDppDoorbellOffset);
        p[28] = 2;
        put_le16(p, 30, wq.dpp_id);
        put_le32(p, 32, uint32_t(wq.dpp_id) * kDppWindowSize);
    }
    return kSubSuccess;
}

// Creates an RQ and, from its buffer size and its place in the creation order, decides whether it
// takes headers or payload. Drivers must therefore create a header RQ and its payload RQ one
// directly after the other.
uint8_t Dhi4Adapter::sub_create_rq(std::vector<uint8_t>& p, uint8_t version) {
    if (version > config_.rq_version || version > 1)
        return kSubIllegalRequest;
    if (state_.rqs.size() >= config_.rq_count)
        return kSubInsufficientResources;
    Dhi4Rq rq;
    rq.version = version;
    rq.ring.entry_size = kRqeSize;
    bool chute = version == 0 && (le16(p, 18) & 1);
    if (chute && !(config_.function_mode & kFunctionModeDualChute))
        return kSubIllegalField;
    if (version == 0) {
        // Here the count is a plain power of two: code 9 gives 512 entries. Version 1 gives the
        // count itself.
        rq.ring.entries = 1u << ((le32(p, 20) >> 16) & 0xF);
        rq.buffer_size = le16(p, 28);
        rq.cq_id = uint16_t((le32(p, 28) >> 16) & 0x3FF);
    } else {
        rq.ring.page_size = 4096u * (p[20] ? p[20] : 1);
        if (((le32(p, 20) >> 8) & 0xF) != 2)
            return kSubIllegalField;
        rq.ring.entries = le16(p, 22);
        rq.cq_id = le16(p, 30);
        rq.buffer_size = le32(p, 32);
    }
    if (rq.buffer_size == 0 || !find_cq(rq.cq_id))
        return kSubIllegalField;
    if (!read_pages(p, 36, le16(p, 16), rq.ring))
        return kSubIllegalField;
    // Buffers of 128 bytes or less mark a header RQ for now; the pairing below can still turn it
    // into a payload RQ.
    rq.header = rq.buffer_size <= 128;
    rq.id = state_.next_rq_id++;
    state_.rqs.push_back(rq);
    // A payload RQ pairs with the header RQ created just before it; an RQ of small buffers
    // created right after an unpaired header RQ is that RQ's payload RQ too.
    if (state_.rqs.size() >= 2) {
        // The reference is taken after push_back, which may move the vector. data_rq holds an
        // index into rqs, not an id. Clearing the new RQ's header flag keeps it from heading a
        // pair itself: of four RQs with 128-byte buffers, the first pairs with the second and the
        // third with the fourth.
        Dhi4Rq& previous = state_.rqs[state_.rqs.size() - 2];
        if (previous.header && previous.data_rq < 0) {
            previous.data_rq = int(state_.rqs.size() - 1);
            state_.rqs.back().header = false;
        }
    }
    put_le16(p, 16, rq.id);
    if (chute)
        put_le32(p, 20, kChuteRqDoorbells + 4u * unsigned(state_.rqs.size() - 1));
    return kSubSuccess;
}

// Each 12-byte record has the EQ id at its start and the multiplier at byte 8.
uint8_t Dhi4Adapter::sub_modify_eq_delay(std::vector<uint8_t>& p) {
    uint32_t n = le32(p, 16);
    if (n == 0 || 20 + 12 * n > p.size())
        return kSubIllegalField;
    // All ids are checked before any delay is written, so one unknown EQ refuses the command and
    // leaves every EQ as it was.
    for (uint32_t i = 0; i < n; ++i)
        if (!find_eq(le16(p, 20 + 12 * i)))
            return kSubIllegalField;
    for (uint32_t i = 0; i < n; ++i)
        find_eq(le16(p, 20 + 12 * i))->delay_multiplier = le32(p, 28 + 12 * i);
    return kSubSuccess;
}

// ---- EQ and CQ posting ------------------------------------------------------------------------

// Writes one CQE with its valid bit (or phase) and, when the CQ is armed, the EQE that names it.
// A full CQ loses the entry (counted).
bool Dhi4Adapter::post_cqe(uint16_t cq_id, const std::array<uint32_t, 4>& entry) {
    Dhi4Cq* cq = find_cq(cq_id);
    if (!cq) {
        protocol_error("completion for CQ " + std::to_string(cq_id) + " that does not exist");
        return false;
    }
    // Only the driver's doorbell lowers `unconsumed`, so a full ring is never written over entries
    // the driver has yet to release.
    if (cq->unconsumed >= cq->ring.entries) {
        ++cq->overflows;
        return false;
    }
    uint8_t raw[kCqeSize];
    for (int i = 0; i < 4; ++i)
        put_le32(raw, 4 * i, entry[i]);
    // The caller's valid bit is discarded and set here. Without auto-valid it is always 1; with
    // it, the bit takes the phase, which flips at each wrap, so entries left from the previous
    // trip round the ring read as old without the driver clearing them.
    uint32_t w3 = entry[3] & ~kCqeValid;
    if (cq->auto_valid ? cq->phase : true)
        w3 |= kCqeValid;
    put_le32(raw, 12, w3);
    // On a failed write neither the put index nor the counts move and no EQE is raised, so the
    // next completion uses the same slot.
    if (!dma_write(cq->ring.address(cq->put), raw, sizeof raw))
        return false;
    if (++cq->put == cq->ring.entries) {
        cq->put = 0;
        cq->phase = !cq->phase;
    }
    ++cq->unconsumed;
    ++cq->entries_written;
    // One arming buys one EQE. Further completions gather silently until cq_doorbell arms the CQ
    // again. The EQE has the CQ id in its upper half: CQ 5 gives 0x00050000.
    if (cq->armed && cq->event) {
        cq->armed = false;
        post_eqe(cq->eq_id, uint32_t(cq->id) << 16);
    }
    return true;
}

// Writes one EQE and interrupts if the EQ is armed. An entry can be lost here without the caller
// being told; post_raw_eqe detects that through entries_written.
void Dhi4Adapter::post_eqe(uint16_t eq_id, uint32_t entry) {
    Dhi4Eq* eq = find_eq(eq_id);
    if (!eq)
        return;
    Dhi4Faults& f = state_.faults;
    // The CQ was disarmed before this call, so a dropped EQE leaves it silent until the driver
    // arms it again by itself.
    if (f.drop_eqes) {
        --f.drop_eqes;
        return;
    }
    if (eq->overflowed)
        return;  // lost until the driver has drained the EQ
    // The last free slot is kept for the overflow report: in a ring of 256 with 255 entries
    // unconsumed, the next EQE is turned into the report, still with its upper half. The injected
    // fault forces the same path once.
    bool overflow = f.eq_overflow_next || eq->unconsumed + 1 >= eq->ring.entries;
    f.eq_overflow_next = false;
    if (overflow) {
        entry = (entry & 0xFFFF0000) | (1u << 1);  // major code 1: overflow
        eq->overflowed = true;
    }
    uint32_t valid = eq->auto_valid ? (eq->phase ? kEqeValid : 0) : kEqeValid;
    uint8_t raw[kEqeSize];
    put_le32(raw, 0, (entry & ~kEqeValid) | valid);
    if (!dma_write(eq->ring.address(eq->put), raw, sizeof raw))
        return;
    if (++eq->put == eq->ring.entries) {
        eq->put = 0;
        eq->phase = !eq->phase;
    }
    ++eq->unconsumed;
    ++eq->entries_written;
    notify_eq(*eq);
}

// Interrupts once per arming: the EQ is disarmed first, and later EQEs only accumulate until
// eq_doorbell arms it again and finds them.
void Dhi4Adapter::notify_eq(Dhi4Eq& eq) {
    if (!eq.armed)
        return;
    eq.armed = false;
    eq.interrupt_pending = true;
    ++eq.interrupts;
    signal_vector(eq.vector);
}

// The entries a CQ or EQ doorbell releases: `consumed`, or all `written` entries when the
// driver releases more than were written (a protocol error).
uint32_t Dhi4Adapter::doorbell_release(const char* kind, uint16_t id, uint32_t consumed,
                                       uint32_t written) {
    // Clamping to what was written keeps the callers' subtraction from wrapping `unconsumed` below
    // zero: releasing 5 of 3 entries reports an error and frees 3.
    if (consumed <= written)
        return consumed;
    protocol_error(std::string(kind) + " " + std::to_string(id) + " doorbell releases " +
                   std::to_string(consumed) + " entries, " + std::to_string(written) + " written");
    return written;
}

// The driver released `consumed` entries; re-armed, a CQ that still holds entries raises its
// EQE again at once so nothing written in between is lost.
void Dhi4Adapter::cq_doorbell(uint16_t id, uint32_t consumed, bool arm) {
    Dhi4Cq* cq = find_cq(id);
    if (!cq) {
        protocol_error("CQ doorbell for unknown CQ " + std::to_string(id));
        return;
    }
    // The release comes before the arming check, so only entries the driver has not yet taken
    // cause a new EQE.
    cq->unconsumed -= doorbell_release("CQ", id, consumed, cq->unconsumed);
    if (!arm)
        return;
    cq->armed = true;
    if (cq->unconsumed && cq->event) {
        cq->armed = false;
        post_eqe(cq->eq_id, uint32_t(cq->id) << 16);
    }
}

// Releases entries, clears the interrupt and arms, in that order. Clearing after arming would wipe
// the pending flag that notify_eq has just set for entries still in the ring.
void Dhi4Adapter::eq_doorbell(uint16_t id, uint32_t consumed, bool arm, bool clear_interrupt) {
    Dhi4Eq* eq = find_eq(id);
    if (!eq) {
        protocol_error("EQ doorbell for unknown EQ " + std::to_string(id));
        return;
    }
    eq->unconsumed -= doorbell_release("EQ", id, consumed, eq->unconsumed);
    // An overflowed EQ accepts new entries only once it is fully drained; a partial release does
    // not end the overflow.
    if (eq->unconsumed == 0)
        eq->overflowed = false;
    if (clear_interrupt) {
        eq->interrupt_pending = false;
        update_line();
    }
    if (!arm)
        return;
    eq->armed = true;
    if (eq->unconsumed)
        notify_eq(*eq);
}

// ---- mailbox queue ----------------------------------------------------------------------------

void Dhi4Adapter::mq_doorbell(uint32_t value) {
    uint16_t id = uint16_t(value & 0xFFFF);
    uint32_t count = (value >> 16) & 0x3FFF;
    if (!state_.mq || state_.mq->id != id) {
        protocol_error("MQ doorbell for unknown MQ " + std::to_string(id));
        return;
    }
    if (state_.mq->events_only) {
        protocol_error("MQ doorbell on MQ " + std::to_string(id) + ", created for events only");
        return;
    }
    state_.mq->posted += count;
    mq_run();
}

// Takes the next posted MQE and executes it after the mailbox latency; the MQ carries one
// command at a time.
void Dhi4Adapter::mq_run() {
    if (!state_.mq || state_.mq->executing || state_.mq->posted == 0 || state_.hung)
        return;
    Dhi4Mq& mq = *state_.mq;
    mq.executing = true;
    --mq.posted;
    // The slot index is kept for the callbacks because `get` moves on now, while the result must
    // go back to the slot the command came from.
    uint32_t index = mq.get;
    mq.get = (mq.get + 1) % mq.ring.entries;
    fn_->host().schedule(
        config_.mailbox_latency,
        [this, index] {
            // The queues may have been destroyed or the adapter hung during the latency, so the MQ
            // is looked up afresh here. The MQE is read only now, not when the doorbell was rung.
            if (!state_.mq || state_.hung)
                return;
            uint8_t mqe[kMqeSize];
            uint64_t address = state_.mq->ring.address(index);
            if (!dma_read(address, mqe, sizeof mqe))
                return;
            ++state_.stats.mq_commands;
            MailboxResult result = execute_mqe(mqe, false);
            if (result.hang)
                return;  // the MQ stays busy: nothing after it is executed
            if (result.delay) {
                // The local buffer is gone by the time the delayed completion runs, so the
                // callback owns a copy. `executing` stays set meanwhile and holds back later
                // commands.
                std::vector<uint8_t> image(mqe, mqe + kMqeSize);
                fn_->host().schedule(
                    result.delay,
                    [this, index, image, result] { complete_mq(index, image.data(), result); },
                    "dhi4 mq delayed");
                return;
            }
            complete_mq(index, mqe, result);
        },
        "dhi4 mq");
}

// Ends the command that mq_run started: result to host memory, MCQE to the CQ, then the next
// posted MQE.
void Dhi4Adapter::complete_mq(uint32_t index, const uint8_t* mqe, MailboxResult result) {
    if (!state_.mq)
        return;
    Dhi4Mq& mq = *state_.mq;
    std::array<uint32_t, 4> mcqe{};
    mcqe[0] = result.status;
    // This command's tag is copied from the MQE into the MCQE; for others these words stay zero.
    if (mqe[1] == kMbxDhiConfig) {
        mcqe[1] = le32(mqe, kCfgTagLow);
        mcqe[2] = le32(mqe, kCfgTagHigh);
    }
    // A consume-only result leaves the MQE in host memory untouched. Otherwise it is written back
    // before the MCQE is posted, so a driver that sees the completion finds the finished command.
    if (result.consume_only) {
        mcqe[3] = kMcqeConsumed;
    } else {
        dma_write(mq.ring.address(index), mqe, kMqeSize);
        mcqe[3] = kMcqeCompleted;
    }
    uint16_t cq_id = mq.cq_id;
    // The flag must be cleared before mq_run, which returns at once while a command is executing.
    mq.executing = false;
    post_cqe(cq_id, mcqe);
    mq_run();
}

// An asynchronous event on the MQ's CQ: bytes 0-7 as the event defines them, the event tag in
// word 2, code and type in bytes 13 and 14. Events of a code the MQ did not ask for are dropped.
void Dhi4Adapter::post_async(uint8_t code, uint8_t type, uint32_t word0, uint32_t word1) {
    if (!state_.mq)
        return;
    // The map has 32 bits, so codes from 32 up cannot be selected in it and are delivered
    // unfiltered; the range test also keeps the shift within the word.
    if (code < 32 && !(state_.mq->async_events & (1u << code)))
        return;
    ++state_.stats.async_events;
    std::array<uint32_t, 4> cqe{word0, word1, state_.event_tag,
                                (uint32_t(code) << 8) | (uint32_t(type) << 16) | kMcqeAsync};
    post_cqe(state_.mq->cq_id, cqe);
}

// Puts a caller-built CQE on a CQ through post_cqe, which still sets the valid bit itself. An
// unknown or full CQ only returns false here, without a protocol error or a counted overflow.
bool Dhi4Adapter::post_raw_cqe(uint16_t cq_id, const std::array<uint32_t, 4>& cqe) {
    Dhi4Cq* cq = find_cq(cq_id);
    if (!cq || cq->unconsumed >= cq->ring.entries)
        return false;
    return post_cqe(cq_id, cqe);
}

bool Dhi4Adapter::post_raw_eqe(uint16_t eq_id, uint32_t eqe) {
    Dhi4Eq* eq = find_eq(eq_id);
    if (!eq || eq->overflowed)
        return false;
    // post_eqe returns nothing, so the written count tells whether an entry reached the ring. An
    // EQE replaced by the overflow report counts as written.
    uint64_t before = eq->entries_written;
    post_eqe(eq_id, eqe);
    return eq->entries_written != before;
}

void Dhi4Adapter::post_port_event(uint8_t type, uint32_t word0, uint32_t word1) {
    post_async(kAsyncPortEvent, type, word0, word1);
}

// ---- receive queue buffers --------------------------------------------------------------------

void Dhi4Adapter::rq_doorbell(uint32_t value) {
    uint16_t id = uint16_t(value & 0xFFFF);
    uint32_t count = (value >> 16) & 0x3FFF;
    Dhi4Rq* rq = find_rq(id);
    if (!rq) {
        protocol_error("RQ doorbell for unknown RQ " + std::to_string(id));
        return;
    }
    auto post = [this](Dhi4Rq& q, uint32_t n) {
        q.posted += n;
        // After the error is reported the count is held at the ring size, so 600 buffers posted to
        // 512 entries are counted as 512.
        if (q.posted > q.ring.entries) {
            protocol_error("RQ " + std::to_string(q.id) + " has " + std::to_string(q.posted) +
                           " buffers posted in " + std::to_string(q.ring.entries) + " entries");
            q.posted = q.ring.entries;
        }
    };
    post(*rq, count);
    // A header RQ's doorbell posts the same number of buffers to its payload RQ, so the driver
    // rings once for the pair. The index stays good because destroy_queues clears all RQs
    // together.
    if (rq->header && rq->data_rq >= 0)
        post(state_.rqs[size_t(rq->data_rq)], count);
}

}  // namespace sim::corvane
