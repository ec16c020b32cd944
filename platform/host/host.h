// The simulated Windows machine: virtual clock and event queue, processor IRQL, interrupt and
// DPC delivery, the rule checks Windows would punish, and the machine's services (PCI bus, DMA
// address space, register windows, registry, event log, debug output, pool tracking). One Host
// is current at a time; the Storport, kernel and WMI stand-ins reach it through Host::current().
// Deterministic and single-threaded: nothing here sleeps or reads the real clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class PciBus;
class DmaSpace;
class MmioSpace;
class Registry;
class EventLog;
class DebugOutput;
class PoolTracker;
class LockTracker;
class FaultInjector;
class DeviceNamespace;

using Nanoseconds = uint64_t;
constexpr Nanoseconds kMicrosecond = 1000;
constexpr Nanoseconds kMillisecond = 1000 * kMicrosecond;
constexpr Nanoseconds kSecond = 1000 * kMillisecond;

// Processor interrupt request levels as Windows x64 numbers them. Every device interrupt and
// every Storport interrupt or MSI lock runs at kDirql.
constexpr uint8_t kPassiveLevel = 0;
constexpr uint8_t kDispatchLevel = 2;
constexpr uint8_t kDirql = 8;
constexpr uint8_t kHighLevel = 15;

using EventId = uint64_t;

// A broken rule: which driver, which call, which rule, and the details.
struct Violation {
    std::string driver;
    std::string call;
    std::string rule;
    std::string message;
    std::string text() const;  // "driver: call: rule: message"
};

struct Warning {
    std::string driver;
    std::string call;
    std::string message;
    Nanoseconds time = 0;
};

// A deferred procedure call as the host queues it. Queued at most once: Queue returns false
// while it is queued and not yet running.
struct HostDpc {
    std::function<void()> routine;
    std::string driver;  // for messages
    bool queued = false;
    // Instead of `routine`, when set: a plain call with its context.
    void (*call)(void* context) = nullptr;
    void* context = nullptr;
    const std::string* kept_driver = nullptr;  // instead of `driver`: from Host::driver_name
};

// Processor layout reported to drivers (groups, NUMA nodes, cores, SMT threads per core).
struct ProcessorTopology {
    uint16_t groups = 1;
    uint32_t processors_per_group = 8;
    uint32_t numa_nodes = 1;        // nodes split the processors evenly, in order
    uint32_t threads_per_core = 2;  // SMT siblings are adjacent processor numbers
};

class Host {
  public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The host every platform call reaches. The most recently constructed live Host.
    static Host& current() {
        if (current_ == nullptr)
            no_current_host();
        return *current_;
    }
    static bool exists() { return current_ != nullptr; }

    // ---- virtual time and events -------------------------------------------------------
    Nanoseconds now() const { return now_; }
    // Device-model work at a later virtual time. The callback runs in the device, outside
    // any driver: it may touch DMA, registers of its own model and raise interrupts, never
    // call driver code. Events at the same time run in the order they were scheduled.
    // `label` says at the call what the event is; the queue does not keep it.
    EventId schedule(Nanoseconds delay, std::function<void()> fn, std::string_view label = {});
    EventId schedule_at(Nanoseconds when, std::function<void()> fn, std::string_view label = {});
    bool cancel(EventId id);
    bool has_pending_events() const;
    Nanoseconds next_event_time() const;  // UINT64_MAX when none

    // Drive the machine at PASSIVE level: deliver interrupts and DPCs, then run events in
    // time order until pred() holds or the next event lies beyond the deadline (the clock
    // then stands at the deadline; a deadline of UINT64_MAX leaves it at the last event).
    // `deadline` is absolute virtual time. Returns pred() at the end.
    bool run_until(const std::function<bool()>& pred, Nanoseconds deadline);
    void run_for(Nanoseconds duration);
    // Deliver whatever the current level allows (interrupts below DIRQL, DPCs below
    // DISPATCH) without advancing time.
    void deliver_pending();

    // Busy-wait of the current processor: the clock advances by `duration`, events due in
    // that time run, and interrupts (below DIRQL) and DPCs (below DISPATCH) are delivered
    // as they become pending. Stalls at DIRQL are accounted and reported as warnings when
    // one callback's total passes stall_warning_limit().
    // `call` names the platform routine in the warning.
    void stall(Nanoseconds duration, const char* call = "StorPortStallExecution");
    void set_stall_warning_limit(Nanoseconds limit) { stall_limit_ = limit; }
    Nanoseconds stall_warning_limit() const { return stall_limit_; }

    // System time in 100-ns units since 1601-01-01 (what KeQuerySystemTime returns).
    int64_t system_time() const;
    void set_system_time_base(int64_t time_1601) { time_base_ = time_1601; }
    int32_t timezone_bias_minutes = 0;  // local = system - bias

    // ---- IRQL --------------------------------------------------------------------------
    uint8_t irql() const { return irql_; }
    // Raise to a level at or above the current one; returns the previous level.
    uint8_t raise_irql(uint8_t level);
    // Return to an earlier level; delivers what becomes deliverable (interrupts when
    // dropping below DIRQL, DPCs when dropping below DISPATCH).
    void lower_irql(uint8_t level);
    bool in_interrupt() const { return isr_depth_ > 0; }
    uint16_t current_processor() const { return current_processor_; }
    void set_current_processor(uint16_t p) { current_processor_ = p; }
    ProcessorTopology topology;

    // ---- DPCs --------------------------------------------------------------------------
    // Returns false (and queues nothing) when the DPC is already queued.
    bool queue_dpc(HostDpc* dpc);
    void remove_dpc(HostDpc* dpc);  // a DPC object going away; dequeued if queued
    size_t queued_dpcs() const;

    // ---- interrupts --------------------------------------------------------------------
    // Interrupt sources are PCI functions; PciFunction raises them and the host delivers
    // them through the function's connected service routine (see pci.h).
    void interrupt_pending_changed();  // called by PciFunction when a source becomes pending

    // ---- driver context ----------------------------------------------------------------
    // The driver whose code is running, for messages and accounting. Storport and the
    // kernel stand-ins set it around every call into a driver. The name returned (empty: no
    // driver) stays valid for the host's life.
    const std::string& current_driver() const;
    void push_driver(std::string_view name);
    // The host's own copy of a driver name, kept for the host's life: pushing it again
    // (push_driver(const std::string*)) skips the search by name.
    const std::string* driver_name(std::string_view name);
    void push_driver(const std::string* kept);
    void pop_driver();

    // ---- rules -------------------------------------------------------------------------
    // A broken rule fails the test: the handler (by default: print and abort) decides.
    void violation(std::string_view call, std::string_view rule, std::string message);
    void set_violation_handler(std::function<void(const Violation&)> handler);
    const std::vector<Violation>& violations() const { return violations_; }
    void warn(std::string_view call, std::string message);
    const std::vector<Warning>& warnings() const { return warnings_; }
    // Requires that the current level is at most `max_level`; reports a violation naming
    // `call` otherwise. Returns whether the level was allowed.
    bool require_irql_at_most(std::string_view call, uint8_t max_level);

    // ---- services ----------------------------------------------------------------------
    PciBus& pci();
    DmaSpace& dma();
    MmioSpace& mmio();
    Registry& registry();
    EventLog& event_log();
    DebugOutput& debug();
    PoolTracker& pool();
    LockTracker& locks();
    FaultInjector& faults();
    DeviceNamespace& devices();

    // State that a service stand-in keeps per machine (the kernel's handle table, its OS
    // version, ...): one object of each type, made on first use, destroyed with the host.
    template <class T>
    T& service_state() {
        static const char key = 0;
        for (auto& [k, state] : service_state_) {
            if (k == &key)
                return *static_cast<T*>(state.get());
        }
        service_state_.emplace_back(&key, std::make_shared<T>());
        return *static_cast<T*>(service_state_.back().second.get());
    }

  private:
    // The stack of live hosts: the most recently constructed one is current.
    static Host* current_;
    [[noreturn]] static void no_current_host();
    friend class PciFunction;  // enters and leaves interrupt service around its routine
    struct Event;
    struct Impl;
    void run_event();
    // Sets the level without delivering anything (interrupt entry and exit, DPC dispatch);
    // resets the DIRQL stall account when the level drops below kDirql.
    void set_irql_raw(uint8_t level);
    void deliver_interrupts();
    void run_dpcs();

    Nanoseconds now_ = 0;
    Nanoseconds stall_limit_ = 1 * kMillisecond;
    int64_t time_base_;
    uint8_t irql_ = kPassiveLevel;
    int isr_depth_ = 0;
    bool in_dpc_drain_ = false;
    bool in_delivery_ = false;
    uint16_t current_processor_ = 0;
    std::vector<Violation> violations_;
    std::vector<Warning> warnings_;
    std::function<void(const Violation&)> violation_handler_;
    std::unique_ptr<Impl> impl_;
    Host* previous_ = nullptr;
    // A few entries (one per stand-in that keeps state), searched on every call into one.
    std::vector<std::pair<const void*, std::shared_ptr<void>>> service_state_;
};

// Scoped driver context: RAII form of push_driver/pop_driver.
class DriverScope {
  public:
    DriverScope(Host& host, std::string_view name) : host_(host) { host_.push_driver(name); }
    // `kept` is from host.driver_name().
    DriverScope(Host& host, const std::string* kept) : host_(host) { host_.push_driver(kept); }
    ~DriverScope() { host_.pop_driver(); }
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

  private:
    Host& host_;
};

// Named failure points that stand-ins consult before doing their work ("StorPortAllocatePool",
// "StorPortGetDeviceBase", "StorPortGetBusData", "StorPortIssueDpc", ...). arm() makes the
// point fail `count` times after letting `skip` calls through.
class FaultInjector {
  public:
    void arm(std::string point, unsigned count = 1, unsigned skip = 0);
    void disarm(std::string_view point);
    void clear();
    // Consumes one armed failure of `point`; true when the call is to fail. A pending
    // interleave of `point` runs first (see interleave()).
    bool fire(std::string_view point);
    unsigned fired(std::string_view point) const;  // how often `point` has failed so far
    // Runs `action` once, inside the next call that consults `point`, before that call does
    // its work: the host's way to let a second request overtake a driver routine at a chosen
    // point (single-threaded, so a race is a chosen interleaving). `skip` calls pass first.
    void interleave(std::string point, std::function<void()> action, unsigned skip = 0);
    bool interleave_pending(std::string_view point) const;

  private:
    struct Interleave {
        std::string point;
        unsigned skip;
        std::function<void()> action;
    };
    std::vector<Interleave> interleaves_;
    struct Entry {
        std::string point;
        unsigned skip;
        unsigned count;
        unsigned fired;
    };
    std::vector<Entry> entries_;
};

}  // namespace sim
