// Ring plumbing of the Tavrin firmware: request rings consumed from their out index up to the
// in index the host publishes (register, doorbell page or the 24xx pointer-update ring), the
// out index published back (register, doorbell page, 27xx shadow word), and response rings
// written under the stamp protocol (64-byte entries, or 4-byte fast-post entries) with the
// interrupt that announces them. What an entry does is iocb.cpp's business.
#include <algorithm>

#include "sim/tavrin/impl.h"
#include "sim/tavrin/regs.h"

namespace sim::tavrin {

void TavrinAdapter::Impl::reset_queues() {
    for (auto& [id, ev] : fetch_events)
        if (ev)
            host().cancel(ev);
    fetch_events.clear();
    if (pointer_update_event)
        host().cancel(pointer_update_event);
    pointer_update_event = 0;
    s.request_queues.clear();
    s.response_queues.clear();
    s.pointer_update_in = s.pointer_update_out = 0;
}

// ---- request rings ------------------------------------------------------------------------

void TavrinAdapter::Impl::request_in_written(uint16_t queue, uint16_t value) {
    auto it = s.request_queues.find(queue);
    if (it == s.request_queues.end())
        return;
    it->second.in = value;
    schedule_fetch(queue);
}

void TavrinAdapter::Impl::schedule_fetch(uint16_t queue) {
    auto& ev = fetch_events[queue];
    if (ev)
        return;
    ev = host().schedule(
        c.queue_latency,
        [this, queue] {
            fetch_events[queue] = 0;
            fetch(queue);
        },
        "tavrin: request fetch");
}

// Consumes every complete entry set between the out and the in index, publishing the new out
// index before each set runs; a set whose continuation entries are not published yet waits.
void TavrinAdapter::Impl::fetch(uint16_t queue) {
    if (s.risc != RiscState::kReady || s.paused || f.request_ring_stalled)
        return;
    auto it = s.request_queues.find(queue);
    if (it == s.request_queues.end())
        return;
    RequestQueue& q = it->second;
    if (q.in >= q.depth)
        return;  // an index beyond the ring: nothing sensible to consume
    while (q.out != q.in) {
        Entry first{};
        if (!dma_read(q.ring + uint64_t(q.out) * kEntrySize, first.data(), kEntrySize))
            return;
        unsigned count = std::max<unsigned>(1, first[entry::kCount]);
        unsigned available = (q.in + q.depth - q.out) % q.depth;
        if (count > available)
            break;  // the rest of the set is not published yet
        std::vector<uint8_t> set(first.begin(), first.end());
        for (unsigned i = 1; i < count; ++i) {
            uint16_t index = static_cast<uint16_t>((q.out + i) % q.depth);
            size_t at = set.size();
            set.resize(at + kEntrySize);
            if (!dma_read(q.ring + uint64_t(index) * kEntrySize, &set[at], kEntrySize))
                return;
        }
        q.out = static_cast<uint16_t>((q.out + count) % q.depth);
        q.consumed += count;
        publish_request_out(q);
        uint16_t id = q.id;
        execute_entry(id, set);
        // The entry may have changed the queue table (a reset inside a handler).
        it = s.request_queues.find(queue);
        if (it == s.request_queues.end() || s.risc != RiscState::kReady)
            return;
    }
}

void TavrinAdapter::Impl::publish_request_out(RequestQueue& q) {
    if (q.shadow && q.ring) {
        uint8_t word[4] = {};
        put_le16(word, q.out);
        dma_write(q.ring + uint64_t(q.depth) * kEntrySize, word, sizeof word);
    }
}

// ---- 24xx pointer-update ring -----------------------------------------------------------------

void TavrinAdapter::Impl::pointer_update_written(uint16_t producer) {
    s.pointer_update_in = producer;
    if (pointer_update_event)
        return;
    pointer_update_event = host().schedule(
        c.queue_latency,
        [this] {
            pointer_update_event = 0;
            process_pointer_updates();
        },
        "tavrin: pointer update");
}

void TavrinAdapter::Impl::process_pointer_updates() {
    if (!s.icb || s.icb->pointer_update_ring == 0 || s.icb->pointer_update_entries == 0)
        return;
    const uint16_t n = s.icb->pointer_update_entries;
    if (s.pointer_update_in >= n)
        return;
    while (s.pointer_update_out != s.pointer_update_in) {
        uint8_t e[4];
        if (!dma_read(s.icb->pointer_update_ring + uint64_t(s.pointer_update_out) * 4, e, 4))
            return;
        s.pointer_update_out = static_cast<uint16_t>((s.pointer_update_out + 1) % n);
        uint16_t index = le16(e);
        uint16_t queue = e[2];
        if (e[3] & 0x80)
            response_out_written(queue, index);
        else
            request_in_written(queue, index);
    }
}

// ---- doorbell pages -----------------------------------------------------------------------------

uint32_t TavrinAdapter::Impl::doorbell_read(uint32_t offset) {
    uint16_t queue = static_cast<uint16_t>(offset / reg::kDoorbellPage);
    uint32_t at = offset % reg::kDoorbellPage;
    switch (at) {
        case reg::kDbRequestIn:
            if (auto it = s.request_queues.find(queue); it != s.request_queues.end())
                return it->second.in;
            return 0;
        case reg::kDbRequestOut:
            if (auto it = s.request_queues.find(queue); it != s.request_queues.end())
                return it->second.out;
            return 0;
        case reg::kDbResponseIn:
            if (auto it = s.response_queues.find(queue); it != s.response_queues.end())
                return it->second.in;
            return 0;
        case reg::kDbResponseOut:
            if (auto it = s.response_queues.find(queue); it != s.response_queues.end())
                return it->second.out;
            return 0;
        default:
            return 0;
    }
}

void TavrinAdapter::Impl::doorbell_write(uint32_t offset, uint32_t value) {
    uint16_t queue = static_cast<uint16_t>(offset / reg::kDoorbellPage);
    uint32_t at = offset % reg::kDoorbellPage;
    if (at == reg::kDbRequestIn)
        request_in_written(queue, static_cast<uint16_t>(value));
    else if (at == reg::kDbResponseOut)
        response_out_written(queue, static_cast<uint16_t>(value));
}

// ---- response rings ---------------------------------------------------------------------------

void TavrinAdapter::Impl::response_out_written(uint16_t queue, uint16_t value) {
    auto it = s.response_queues.find(queue);
    if (it == s.response_queues.end())
        return;
    ResponseQueue& q = it->second;
    if (value >= q.entries)
        return;
    q.out = value;
    bool wrote = false;
    while (!q.backlog.empty() && write_response_set(q, q.backlog.front())) {
        q.backlog.pop_front();
        wrote = true;
    }
    if (wrote)
        notify_response(queue);
}

// Writes a set at the in index when it fits (one slot always stays free); false otherwise.
bool TavrinAdapter::Impl::write_response_set(ResponseQueue& q, const std::vector<uint8_t>& set) {
    const unsigned size = q.entry_bytes();
    unsigned count = static_cast<unsigned>(set.size() / size);
    unsigned free = (q.out + q.entries - q.in - 1) % q.entries;
    if (count > free)
        return false;
    for (unsigned i = 0; i < count; ++i) {
        uint16_t index = static_cast<uint16_t>((q.in + i) % q.entries);
        if (!dma_write(q.ring + uint64_t(index) * size, &set[i * size], size))
            return true;
    }
    q.in = static_cast<uint16_t>((q.in + count) % q.entries);
    q.posted += count;
    return true;
}

void TavrinAdapter::Impl::post_response(uint16_t queue, std::vector<uint8_t> set, bool faultable) {
    if (s.risc != RiscState::kReady || s.gone)
        return;
    auto it = s.response_queues.find(queue);
    // A fast-post ring takes only fast-post entries: everything else goes to queue 0.
    if (it == s.response_queues.end() || it->second.fast_post)
        it = s.response_queues.find(0);
    if (it == s.response_queues.end())
        return;
    ResponseQueue& q = it->second;
    // A written entry never carries the free stamp in its last dword.
    for (size_t at = 0; at + kEntrySize <= set.size(); at += kEntrySize)
        if (le32(&set[at + entry::kStamp]) == entry::kFreeStamp)
            put_le32(&set[at + entry::kStamp], 0);
    unsigned copies = 1;
    if (faultable) {
        if (f.drop_status_entries) {
            --f.drop_status_entries;
            return;
        }
        if (f.stale_handle) {
            put_le32(&set[entry::kHandle], *f.stale_handle);
            f.stale_handle.reset();
        }
        if (f.duplicate_status_entries) {
            --f.duplicate_status_entries;
            copies = 2;
        }
    }
    for (unsigned i = 0; i < copies; ++i) {
        if (!q.backlog.empty() || !write_response_set(q, set))
            q.backlog.push_back(set);
    }
    notify_response(q.id);
}

bool TavrinAdapter::Impl::post_fast(uint16_t queue, uint32_t handle) {
    auto it = s.response_queues.find(queue);
    if (it == s.response_queues.end() || !it->second.fast_post)
        return false;
    const uint32_t slot = handle & 0xFFFF, holding = (handle >> 16) & 0xFF;
    if (slot > 0x7FF || holding > 0x1F)
        return false;
    if (s.risc != RiscState::kReady || s.gone)
        return true;
    ResponseQueue& q = it->second;
    uint16_t value = static_cast<uint16_t>(slot | (holding << 11));
    if (f.drop_status_entries) {
        --f.drop_status_entries;
        return true;
    }
    if (f.stale_handle) {
        value = static_cast<uint16_t>(*f.stale_handle);
        f.stale_handle.reset();
    }
    unsigned copies = 1;
    if (f.duplicate_status_entries) {
        --f.duplicate_status_entries;
        copies = 2;
    }
    // Handle and stamp half arrive in one 32-bit write; the stamp half reads 0, never 0xDEAD.
    std::vector<uint8_t> e(4, 0);
    put_le16(&e[0], value);
    for (unsigned i = 0; i < copies; ++i)
        if (!q.backlog.empty() || !write_response_set(q, e))
            q.backlog.push_back(e);
    notify_response(q.id);
    return true;
}

// Announces new entries: queue 0 by one coalesced kind-0x13 interrupt, queue q by its message.
void TavrinAdapter::Impl::notify_response(uint16_t queue) {
    auto it = s.response_queues.find(queue);
    if (it == s.response_queues.end())
        return;
    ResponseQueue& q = it->second;
    if (queue == 0) {
        if (response0_queued)
            return;
        response0_queued = true;
        Interrupt irq;
        irq.r2h = reg::kR2hInterrupt | reg::kKindResponse0;
        irq.message = 0;
        irq.response0 = true;
        raise(irq);
        return;
    }
    // Per-queue messages on the 26xx class carry no status register value.
    if (fam.class26 && a.fn_->msix_enabled()) {
        signal_queue_message(q.vector);
        return;
    }
    Interrupt irq;
    irq.r2h = (uint32_t(queue) << 16) | reg::kR2hInterrupt | reg::kKindResponseMq;
    irq.message = a.fn_->msix_enabled() ? q.vector : 0;
    raise(irq);
}

}  // namespace sim::tavrin
