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
    if (handle_list_event)
        host().cancel(handle_list_event);
    handle_list_event = 0;
    handle_lists.clear();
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
        for (auto fault = f.status_entry_faults.begin(); fault != f.status_entry_faults.end();
             ++fault) {
            if (fault->count == 0 || set[entry::kType] != fault->entry_type)
                continue;
            const Nanoseconds delay = fault->delay;
            if (--fault->count == 0)
                f.status_entry_faults.erase(fault);
            if (delay != 0)
                host().schedule(
                    delay, [this, queue, set] { post_response(queue, set, false); },
                    "tavrin: late status entry");
            return;
        }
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

uint16_t TavrinAdapter::Impl::response_queue_of(uint16_t request_queue, const uint8_t* e) {
    const uint16_t named = e[entry::kStatus];
    if (named != 0 && s.response_queues.count(named))
        return named;
    auto it = s.request_queues.find(request_queue);
    return it != s.request_queues.end() ? it->second.response_queue : 0;
}

// A successful completion gathered into the queue's next handle list (its slot only: the
// holding queue must be the response queue). False when handle lists are off or it does not fit.
bool TavrinAdapter::Impl::post_handle_list(uint16_t queue, uint32_t handle) {
    if (!c.handle_lists || ((handle >> 16) & 0xFF) != queue || !s.response_queues.count(queue) ||
        s.response_queues[queue].fast_post)
        return false;
    if (s.risc != RiscState::kReady || s.gone)
        return true;
    auto& slots = handle_lists[queue];
    slots.push_back(static_cast<uint16_t>(handle & 0xFFFF));
    if (slots.size() >= entry::kHandleListMax)
        flush_handle_lists();
    else if (!handle_list_event)
        handle_list_event = host().schedule(
            c.queue_latency,
            [this] {
                handle_list_event = 0;
                flush_handle_lists();
            },
            "tavrin: handle list");
    return true;
}

void TavrinAdapter::Impl::flush_handle_lists() {
    for (auto& [queue, slots] : handle_lists) {
        for (size_t at = 0; at < slots.size(); at += entry::kHandleListMax) {
            const size_t n = std::min<size_t>(entry::kHandleListMax, slots.size() - at);
            std::vector<uint8_t> e(kEntrySize, 0);
            e[entry::kType] = entry::kHandleList;
            e[entry::kCount] = 1;
            put_le16(&e[entry::kHandleListCount], static_cast<uint16_t>(n));
            for (size_t i = 0; i < n; ++i)
                put_le16(&e[entry::kHandleListSlots + 2 * i], slots[at + i]);
            post_response(queue, std::move(e), true);
        }
        slots.clear();
    }
}

// A raw set from a test: written as given (only the free stamp is avoided, as the firmware
// does), optionally in two parts so that the host sees an incomplete set in between.
void TavrinAdapter::Impl::post_raw(uint16_t queue, std::vector<uint8_t> set, unsigned first,
                                   Nanoseconds rest_after) {
    auto it = s.response_queues.find(queue);
    if (it == s.response_queues.end() || set.empty() || set.size() % kEntrySize)
        return;
    ResponseQueue& q = it->second;
    for (size_t at = 0; at + kEntrySize <= set.size(); at += kEntrySize)
        if (le32(&set[at + entry::kStamp]) == entry::kFreeStamp)
            put_le32(&set[at + entry::kStamp], 0);
    const unsigned count = static_cast<unsigned>(set.size() / kEntrySize);
    if (first == 0 || first >= count) {
        if (!q.backlog.empty() || !write_response_set(q, set))
            q.backlog.push_back(set);
        notify_response(queue);
        return;
    }
    const unsigned free = (q.out + q.entries - q.in - 1) % q.entries;
    if (count > free)
        return;
    const uint16_t start = q.in;
    q.in = static_cast<uint16_t>((q.in + count) % q.entries);  // reserved for the whole set
    q.posted += count;
    auto write = [this, queue, start, set](unsigned from, unsigned to) {
        auto qi = s.response_queues.find(queue);
        if (qi == s.response_queues.end())
            return;
        for (unsigned i = from; i < to; ++i) {
            uint16_t index = static_cast<uint16_t>((start + i) % qi->second.entries);
            dma_write(qi->second.ring + uint64_t(index) * kEntrySize, &set[i * kEntrySize],
                      kEntrySize);
        }
        notify_response(queue);
    };
    write(0, first);
    host().schedule(
        rest_after, [write, first, count] { write(first, count); }, "tavrin: raw set rest");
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
