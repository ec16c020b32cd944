// The host's core: virtual clock and event queue, processor IRQL, interrupt and DPC delivery,
// the driver context stack, and violation and warning records. The services (PCI, DMA,
// registers, registry, pool, locks, ...) live in their own files; this file only owns them.
#include "host.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "devices.h"
#include "dma.h"
#include "event_log.h"
#include "locks.h"
#include "mmio.h"
#include "pci.h"
#include "pool.h"
#include "registry.h"

namespace sim {

namespace {

// 2024-01-01 00:00:00 UTC in 100-ns units since 1601-01-01: a fixed, reproducible boot time.
constexpr int64_t kDefaultSystemTimeBase = (11644473600LL + 1704067200LL) * 10000000LL;

std::string level_text(uint8_t level) {
    const char* name;
    switch (level) {
        case kPassiveLevel:
            name = "PASSIVE_LEVEL";
            break;
        case 1:
            name = "APC_LEVEL";
            break;
        case kDispatchLevel:
            name = "DISPATCH_LEVEL";
            break;
        case kHighLevel:
            name = "HIGH_LEVEL";
            break;
        default:
            name = "DIRQL";
            break;
    }
    return std::string(name) + " (" + std::to_string(level) + ")";
}

std::string micros_text(Nanoseconds ns) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%" PRIu64 ".%03" PRIu64 " us", ns / 1000, ns % 1000);
    return buffer;
}

}  // namespace

std::string Violation::text() const {
    return (driver.empty() ? std::string("host") : driver) + ": " + call + ": " + rule + ": " +
           message;
}

struct Host::Event {
    std::function<void()> fn;
    EventId id = 0;  // 0: the slot is free
};

namespace {

// An event's place in the time queue: a binary min-heap on (time, sequence). Sequence numbers
// grow, so events at one time run in the order they were scheduled. A cancelled event's
// entry stays in the heap until it reaches the top or the heap is rebuilt; its slot no longer
// carries its id then.
struct QueuedEvent {
    Nanoseconds when;
    uint64_t sequence;
    uint32_t slot;
    EventId id;
    bool operator>(const QueuedEvent& other) const {
        return when != other.when ? when > other.when : sequence > other.sequence;
    }
};

// An EventId is the sequence number above the slot index.
constexpr unsigned kSlotBits = 28;
constexpr EventId kSlotMask = (EventId{1} << kSlotBits) - 1;

}  // namespace

struct Host::Impl {
    explicit Impl(Host& host) : pci(host), dma(host), mmio(host), pool(host), locks(host) {}

    std::vector<QueuedEvent> queue;  // heap, earliest on top
    std::vector<Event> slots;        // the events themselves, reused once run or cancelled
    std::vector<uint32_t> free_slots;
    size_t live_events = 0;
    uint64_t next_sequence = 1;

    // Drops cancelled entries from the top so that queue.front() is the next live event.
    void settle() {
        while (!queue.empty() && slots[queue.front().slot].id != queue.front().id)
            pop();
    }
    void pop() {
        std::pop_heap(queue.begin(), queue.end(), std::greater<>());
        queue.pop_back();
    }
    // After many cancellations: a heap of the live entries only.
    void compact() {
        std::erase_if(queue, [this](const QueuedEvent& q) { return slots[q.slot].id != q.id; });
        std::make_heap(queue.begin(), queue.end(), std::greater<>());
    }

    std::deque<HostDpc*> dpcs;
    // The driver context stack. It points at the names seen so far, each kept once, so that a
    // push copies nothing; a machine runs a handful of drivers.
    std::vector<const std::string*> drivers;
    std::vector<std::unique_ptr<const std::string>> driver_names;
    const std::string* no_driver = nullptr;  // the empty name: device models' events
    bool interrupts_dirty = false;           // a source may have become pending since the last scan

    Nanoseconds dirql_stall = 0;  // stall time at or above DIRQL in the current callback
    bool dirql_stall_warned = false;

    PciBus pci;
    DmaSpace dma;
    MmioSpace mmio;
    Registry registry;
    EventLog event_log;
    DebugOutput debug;
    PoolTracker pool;
    LockTracker locks;
    FaultInjector faults;
    DeviceNamespace devices;
};

Host::Host() : time_base_(kDefaultSystemTimeBase) {
    impl_ = std::make_unique<Impl>(*this);
    impl_->no_driver = driver_name({});
    const char* echo = std::getenv("FC_ECHO_DEBUG");
    impl_->debug.echo = echo != nullptr && std::string_view(echo) == "1";
    violation_handler_ = [](const Violation& v) {
        std::fprintf(stderr, "host rule broken: %s\n", v.text().c_str());
        std::fflush(stderr);
        std::abort();
    };
    previous_ = current_;
    current_ = this;
}

Host::~Host() {
    // Queued events and DPCs are dropped (the DPC objects are not touched: their owners may
    // be gone already); the services go with the Impl. The host stays current while they are
    // torn down, in case a model's destructor reaches it.
    impl_->queue.clear();
    impl_->slots.clear();
    impl_->dpcs.clear();
    impl_.reset();
    if (current_ == this) {
        current_ = previous_;
    } else {
        for (Host* h = current_; h != nullptr; h = h->previous_) {
            if (h->previous_ == this) {
                h->previous_ = previous_;
                break;
            }
        }
    }
}

Host* Host::current_ = nullptr;

void Host::no_current_host() {
    std::fprintf(stderr, "platform call made with no simulated host alive\n");
    std::abort();
}

// ---- virtual time and events -----------------------------------------------------------

EventId Host::schedule(Nanoseconds delay, std::function<void()> fn, std::string_view label) {
    Nanoseconds when = delay > UINT64_MAX - now_ ? UINT64_MAX : now_ + delay;
    return schedule_at(when, std::move(fn), label);
}

EventId Host::schedule_at(Nanoseconds when, std::function<void()> fn, std::string_view) {
    if (when < now_)
        when = now_;
    Impl& q = *impl_;
    uint32_t slot;
    if (q.free_slots.empty()) {
        if (q.slots.size() > kSlotMask) {
            std::fprintf(stderr, "more than %llu events scheduled at once\n",
                         static_cast<unsigned long long>(kSlotMask));
            std::abort();
        }
        slot = static_cast<uint32_t>(q.slots.size());
        q.slots.emplace_back();
    } else {
        slot = q.free_slots.back();
        q.free_slots.pop_back();
    }
    uint64_t sequence = q.next_sequence++;
    EventId id = (sequence << kSlotBits) | slot;
    Event& event = q.slots[slot];
    event.fn = std::move(fn);
    event.id = id;
    q.queue.push_back(QueuedEvent{when, sequence, slot, id});
    std::push_heap(q.queue.begin(), q.queue.end(), std::greater<>());
    ++q.live_events;
    return id;
}

bool Host::cancel(EventId id) {
    Impl& q = *impl_;
    uint32_t slot = static_cast<uint32_t>(id & kSlotMask);
    if (id == 0 || slot >= q.slots.size() || q.slots[slot].id != id)
        return false;
    Event& event = q.slots[slot];
    event.id = 0;
    event.fn = nullptr;  // what it holds goes now, as if it had never been scheduled
    q.free_slots.push_back(slot);
    --q.live_events;
    if (q.queue.size() > 1024 && q.queue.size() > 4 * q.live_events)
        q.compact();
    return true;
}

bool Host::has_pending_events() const {
    return impl_->live_events != 0;
}

Nanoseconds Host::next_event_time() const {
    impl_->settle();
    return impl_->queue.empty() ? UINT64_MAX : impl_->queue.front().when;
}

// Runs the earliest event, moving the clock to its time. The event runs outside any driver.
void Host::run_event() {
    Impl& q = *impl_;
    q.settle();
    if (q.queue.empty())
        return;
    QueuedEvent next = q.queue.front();
    q.pop();
    if (next.when > now_)
        now_ = next.when;
    Event& event = q.slots[next.slot];
    std::function<void()> fn = std::move(event.fn);
    event.fn = nullptr;
    event.id = 0;
    q.free_slots.push_back(next.slot);
    --q.live_events;
    DriverScope device_context(*this, impl_->no_driver);
    fn();
}

bool Host::run_until(const std::function<bool()>& pred, Nanoseconds deadline) {
    for (;;) {
        deliver_pending();
        if (pred && pred())
            return true;
        Nanoseconds next = next_event_time();
        if (next == UINT64_MAX || next > deadline) {
            if (deadline != UINT64_MAX && deadline > now_)
                now_ = deadline;
            deliver_pending();
            return pred && pred();
        }
        run_event();
    }
}

void Host::run_for(Nanoseconds duration) {
    Nanoseconds deadline = duration > UINT64_MAX - now_ ? UINT64_MAX : now_ + duration;
    run_until(nullptr, deadline);
}

void Host::deliver_pending() {
    deliver_interrupts();
    run_dpcs();
}

void Host::stall(Nanoseconds duration, const char* call) {
    if (irql_ >= kDirql) {
        impl_->dirql_stall += duration;
        if (impl_->dirql_stall > stall_limit_ && !impl_->dirql_stall_warned) {
            impl_->dirql_stall_warned = true;
            warn(call, "stalled " + micros_text(impl_->dirql_stall) + " at " + level_text(irql_) +
                           " in one callback, more than the limit of " + micros_text(stall_limit_));
        }
    }
    Nanoseconds end = duration > UINT64_MAX - now_ ? UINT64_MAX : now_ + duration;
    deliver_pending();
    while (has_pending_events() && next_event_time() <= end) {
        run_event();
        deliver_pending();
    }
    if (end > now_)
        now_ = end;
    deliver_pending();
}

int64_t Host::system_time() const {
    return time_base_ + static_cast<int64_t>(now_ / 100);
}

// ---- IRQL ------------------------------------------------------------------------------

void Host::set_irql_raw(uint8_t level) {
    if (level < kDirql) {
        impl_->dirql_stall = 0;
        impl_->dirql_stall_warned = false;
    }
    irql_ = level;
}

uint8_t Host::raise_irql(uint8_t level) {
    uint8_t previous = irql_;
    if (level < irql_) {
        violation("KeRaiseIrql", "IRQL",
                  "raise to " + level_text(level) + " from " + level_text(irql_) +
                      " would lower the level");
        return previous;
    }
    irql_ = level;
    return previous;
}

void Host::lower_irql(uint8_t level) {
    if (level > irql_) {
        violation("KeLowerIrql", "IRQL",
                  "lower to " + level_text(level) + " from " + level_text(irql_) +
                      " would raise the level");
        return;
    }
    set_irql_raw(level);
    deliver_pending();
}

// ---- DPCs ------------------------------------------------------------------------------

bool Host::queue_dpc(HostDpc* dpc) {
    if (dpc->queued)
        return false;
    dpc->queued = true;
    impl_->dpcs.push_back(dpc);
    return true;
}

void Host::remove_dpc(HostDpc* dpc) {
    for (auto it = impl_->dpcs.begin(); it != impl_->dpcs.end(); ++it) {
        if (*it == dpc) {
            impl_->dpcs.erase(it);
            break;
        }
    }
    dpc->queued = false;
}

size_t Host::queued_dpcs() const {
    return impl_->dpcs.size();
}

// Drains the DPC queue in FIFO order at DISPATCH_LEVEL when the level is below it. A DPC
// queued by a running one runs in the same drain; interrupts are delivered between DPCs.
// Never nests: a level drop inside a DPC does not start a second drain.
void Host::run_dpcs() {
    if (in_dpc_drain_ || irql_ >= kDispatchLevel || impl_->dpcs.empty())
        return;
    in_dpc_drain_ = true;
    while (!impl_->dpcs.empty() && irql_ < kDispatchLevel) {
        HostDpc* dpc = impl_->dpcs.front();
        impl_->dpcs.pop_front();
        dpc->queued = false;
        uint8_t previous = irql_;
        set_irql_raw(kDispatchLevel);
        {
            if (dpc->kept_driver != nullptr)
                push_driver(dpc->kept_driver);
            else
                push_driver(dpc->driver);
            if (dpc->call != nullptr)
                dpc->call(dpc->context);
            else
                dpc->routine();
            if (irql_ != kDispatchLevel) {
                violation("DPC routine", "IRQL",
                          "returned at " + level_text(irql_) + ", entered at " +
                              level_text(kDispatchLevel));
            }
            pop_driver();
        }
        set_irql_raw(previous);
        deliver_interrupts();
    }
    in_dpc_drain_ = false;
}

// ---- interrupts ------------------------------------------------------------------------

void Host::interrupt_pending_changed() {
    impl_->interrupts_dirty = true;
}

// Delivers pending interrupt sources of connected functions while the level is below DIRQL,
// one source per function per round, until a round finds nothing to deliver.
void Host::deliver_interrupts() {
    if (in_delivery_ || irql_ >= kDirql || !impl_->interrupts_dirty)
        return;
    in_delivery_ = true;
    bool delivered = true;
    while (delivered && irql_ < kDirql) {
        impl_->interrupts_dirty = false;
        delivered = false;
        const auto& functions = impl_->pci.functions();
        for (size_t i = 0; i < functions.size() && irql_ < kDirql; ++i) {
            PciFunction& fn = *functions[i];
            uint32_t message = 0;
            if (!fn.interrupt_connected() || !fn.take_pending(&message))
                continue;
            fn.service(message);
            delivered = true;
        }
    }
    if (delivered)
        impl_->interrupts_dirty = true;  // stopped early: look again next time
    in_delivery_ = false;
}

// ---- driver context --------------------------------------------------------------------

const std::string& Host::current_driver() const {
    static const std::string none;
    return impl_->drivers.empty() ? none : *impl_->drivers.back();
}

const std::string* Host::driver_name(std::string_view name) {
    Impl& i = *impl_;
    for (const auto& known : i.driver_names) {
        if (known->size() == name.size() &&
            (name.empty() || std::memcmp(known->data(), name.data(), name.size()) == 0)) {
            return known.get();
        }
    }
    i.driver_names.push_back(std::make_unique<const std::string>(name));
    return i.driver_names.back().get();
}

void Host::push_driver(std::string_view name) {
    impl_->drivers.push_back(driver_name(name));
}

void Host::push_driver(const std::string* kept) {
    impl_->drivers.push_back(kept);
}

void Host::pop_driver() {
    if (!impl_->drivers.empty())
        impl_->drivers.pop_back();
}

// ---- rules -----------------------------------------------------------------------------

void Host::violation(std::string_view call, std::string_view rule, std::string message) {
    Violation v{current_driver(), std::string(call), std::string(rule), std::move(message)};
    violations_.push_back(v);
    if (violation_handler_)
        violation_handler_(v);
}

void Host::set_violation_handler(std::function<void(const Violation&)> handler) {
    violation_handler_ = std::move(handler);
}

void Host::warn(std::string_view call, std::string message) {
    warnings_.push_back(Warning{current_driver(), std::string(call), std::move(message), now_});
}

bool Host::require_irql_at_most(std::string_view call, uint8_t max_level) {
    if (irql_ <= max_level)
        return true;
    violation(call, "IRQL",
              "called at " + level_text(irql_) + ", allowed up to " + level_text(max_level));
    return false;
}

// ---- services --------------------------------------------------------------------------

PciBus& Host::pci() {
    return impl_->pci;
}
DmaSpace& Host::dma() {
    return impl_->dma;
}
MmioSpace& Host::mmio() {
    return impl_->mmio;
}
Registry& Host::registry() {
    return impl_->registry;
}
EventLog& Host::event_log() {
    return impl_->event_log;
}
DebugOutput& Host::debug() {
    return impl_->debug;
}
PoolTracker& Host::pool() {
    return impl_->pool;
}
LockTracker& Host::locks() {
    return impl_->locks;
}
FaultInjector& Host::faults() {
    return impl_->faults;
}
DeviceNamespace& Host::devices() {
    return impl_->devices;
}

// ---- fault injection -------------------------------------------------------------------

void FaultInjector::arm(std::string point, unsigned count, unsigned skip) {
    for (Entry& e : entries_) {
        if (e.point == point) {
            e.count = count;
            e.skip = skip;
            return;
        }
    }
    entries_.push_back(Entry{std::move(point), skip, count, 0});
}

void FaultInjector::disarm(std::string_view point) {
    for (Entry& e : entries_) {
        if (e.point == point) {
            e.count = 0;
            e.skip = 0;
        }
    }
}

void FaultInjector::clear() {
    entries_.clear();
    interleaves_.clear();
}

void FaultInjector::interleave(std::string point, std::function<void()> action, unsigned skip) {
    interleaves_.push_back(Interleave{std::move(point), skip, std::move(action)});
}

bool FaultInjector::interleave_pending(std::string_view point) const {
    for (const Interleave& i : interleaves_) {
        if (i.point == point)
            return true;
    }
    return false;
}

bool FaultInjector::fire(std::string_view point) {
    for (size_t n = 0; n < interleaves_.size(); ++n) {
        if (interleaves_[n].point != point)
            continue;
        if (interleaves_[n].skip > 0) {
            --interleaves_[n].skip;
            break;
        }
        // Taken out first: the action may reach the same point again, or arm another.
        std::function<void()> action = std::move(interleaves_[n].action);
        interleaves_.erase(interleaves_.begin() + static_cast<std::ptrdiff_t>(n));
        action();
        break;
    }
    for (Entry& e : entries_) {
        if (e.point != point)
            continue;
        if (e.count == 0)
            return false;
        if (e.skip > 0) {
            --e.skip;
            return false;
        }
        --e.count;
        ++e.fired;
        return true;
    }
    return false;
}

unsigned FaultInjector::fired(std::string_view point) const {
    for (const Entry& e : entries_) {
        if (e.point == point)
            return e.fired;
    }
    return 0;
}

}  // namespace sim
