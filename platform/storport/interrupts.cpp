// Interrupt connection and service: the line interrupt through HwInterrupt under the interrupt
// lock, or MSI-X messages through HwMSInterruptRoutine under the message's own lock
// (InterruptSynchronizePerMessage) or the interrupt lock (InterruptSynchronizeAll), and the
// crash-dump poll. Enables and disables MSI-X in the function's configuration space.
#include <algorithm>

#include "port_internal.h"
#include "topology.h"

namespace sim::storport::detail {

namespace {

// Does nothing on a function without the MSI-X capability. The control word is read, changed and
// written back so its other bits survive. Enabling also clears the function-wide mask, which would
// otherwise hold back every message whatever its own mask bit says; disabling leaves that mask as
// it was.
void set_msix_enable(PciFunction& fn, bool on) {
    unsigned cap = fn.find_capability(pcicfg::kCapMsix);
    if (cap == 0)
        return;
    uint16_t control = static_cast<uint16_t>(fn.config_read(cap + 2, 2));
    if (on) {
        control =
            static_cast<uint16_t>((control | pcicfg::kMsixEnable) & ~pcicfg::kMsixFunctionMask);
    } else {
        control = static_cast<uint16_t>(control & ~pcicfg::kMsixEnable);
    }
    fn.config_write(cap + 2, 2, control);
}

// One interrupt delivered by the host at DIRQL: the miniport's routine with the lock Storport
// holds around it. Returns whether the miniport claimed it.
bool service_interrupt(AdapterRecord& a, uint32_t message_id) {
    Host& host = Host::current();
    if (a.phase == Phase::Stopped)
        return false;
    PortLock* lock = &a.interrupt_lock;
    if (a.msix) {
        // An id outside the granted range is refused before it is counted or a lock is looked up,
        // so message_lock cannot return null here.
        if (message_id >= a.messages)
            return false;
        lock = message_lock(a, message_id);
    }
    ++a.counters.interrupts;
    // Taken before the acquire, so that locks held on entry are not blamed on the miniport. With
    // none held on entry, one is expected after the routine returns, and a second means the
    // miniport kept one of its own.
    size_t locks = host.locks().held_locks().size();
    if (!host.locks().acquire("interrupt service", lock, lock->name, lock->rank, kDirql))
        return false;
    // A message is delivered on the processor it targets; the line wherever the host runs.
    uint32_t processor =
        a.msix ? message_target(host.topology, message_id, a.messages) : host.current_processor();
    ProcessorScope on_target(host, processor);
    BOOLEAN claimed;
    {
        MiniportCall call(a);
        claimed = a.msix ? a.ms_routine(a.extension.data(), message_id)
                         : a.hw.HwInterrupt(a.extension.data());
    }
    const char* what = a.msix ? "HwMSInterruptRoutine" : "HwInterrupt";
    if (host.irql() != kDirql) {
        host.violation(what, "IRQL",
                       "returned at IRQL " + std::to_string(host.irql()) + ", entered at DIRQL");
    }
    const auto& held = host.locks().held_locks();
    if (held.size() > locks + 1)
        host.violation(what, "spin lock held on return",
                       "returned holding '" + held.back().name + "'");
    host.locks().release("interrupt service", lock);
    return claimed != FALSE;
}

}  // namespace

// Null means there is no such message, or the adapter is not using MSI-X. When messages are not
// synchronized one by one, they all share the interrupt lock, which keeps their service routines
// from overlapping each other.
PortLock* message_lock(AdapterRecord& a, ULONG message_id) {
    if (!a.msix || message_id >= a.messages)
        return nullptr;
    if (!a.per_message)
        return &a.interrupt_lock;
    return a.message_locks[message_id].get();
}

// Runs ahead of connect_interrupts, which uses MSI-X only if msix_assigned is nonzero by then.
void assign_msix(AdapterRecord& a, const StartOptions& options) {
    Host& host = Host::current();
    PciFunction& fn = *a.function;
    a.msix_assigned = 0;
    unsigned table = fn.msix_table_size();
    if (a.dump_mode || !options.allow_msix || table == 0)
        return;
    // An explicit count wins over one message per processor, and the table size caps both: with a
    // table of 8, 4 processors give 4 messages, while a requested 16 gives 8.
    unsigned granted =
        options.msix_messages != 0 ? options.msix_messages : processor_count(host.topology);
    granted = std::min(granted, table);
    // Masks are set before MSI-X is enabled, so entries beyond the grant are never live. With 4
    // granted of 8, entries 0 to 3 are open and 4 to 7 masked.
    for (unsigned m = 0; m < table; ++m)
        fn.set_msix_masked(m, m >= granted);
    set_msix_enable(fn, true);
    a.msix_assigned = granted;
}

void release_msix(AdapterRecord& a) {
    if (a.msix_assigned == 0)
        return;
    set_msix_enable(*a.function, false);
    a.msix_assigned = 0;
}

namespace {

// The service routine the function calls: the adapter's, while the adapter is alive.
void connect_service_routine(AdapterRecord& a) {
    // The callback holds a raw record pointer, so it must check the weak flag before touching the
    // record. An expired or false flag reports the interrupt as unclaimed.
    AdapterRecord* record = &a;
    std::weak_ptr<bool> alive = a.alive;
    a.function->connect_interrupt(
        [record, alive](uint32_t message_id) {
            std::shared_ptr<bool> live = alive.lock();
            if (!live || !*live)
                return false;
            return service_interrupt(*record, message_id);
        },
        a.instance);
}

}  // namespace

// True does not mean that a routine was connected: dump mode and polled miniports succeed with
// nothing attached, and interrupts_connected tells the difference. False is returned only when the
// function already has a routine, after MSI-X has been switched off again.
bool connect_interrupts(AdapterRecord& a, const StartOptions& options, std::string* error) {
    PciFunction& fn = *a.function;
    a.ms_routine = a.config.HwMSInterruptRoutine;
    a.msix = false;
    a.messages = 0;
    if (a.dump_mode)
        return true;  // the crash-dump stack polls
    unsigned table = fn.msix_table_size();
    if (a.msix_assigned != 0 && options.allow_msix && a.ms_routine != nullptr && table > 0 &&
        a.config.InterruptSynchronizationMode != InterruptSupportNone) {
        unsigned granted = a.msix_assigned;
        a.msix = true;
        a.messages = granted;
        a.per_message = a.config.InterruptSynchronizationMode == InterruptSynchronizePerMessage;
        a.message_locks.clear();
        for (unsigned m = 0; m < granted; ++m) {
            // Each message lock gets its own rank, rising with the message number. The locks are
            // built even in the shared mode, where message_lock passes them over.
            a.message_locks.push_back(
                std::make_unique<PortLock>(PortLock{"MSI-X message " + std::to_string(m) + " lock",
                                                    kRankMessageLockBase + static_cast<int>(m)}));
        }
        for (unsigned m = 0; m < table; ++m)
            fn.set_msix_masked(m, m >= granted);
        set_msix_enable(fn, true);
    } else {
        release_msix(a);  // the miniport takes the line interrupt (or polls)
        if (a.hw.HwInterrupt == nullptr)
            return true;  // a polled miniport: nothing to connect
    }
    if (fn.interrupt_connected()) {
        if (error)
            *error = fn.name() + " already has an interrupt routine connected";
        if (a.msix)
            set_msix_enable(fn, false);
        a.msix = false;
        a.msix_assigned = 0;
        return false;
    }
    connect_service_routine(a);
    a.interrupts_connected = true;
    return true;
}

// Only the routine is detached. interrupts_connected stays true, so thaw_interrupts can restore it
// and disconnect_interrupts still knows there is teardown to do.
void freeze_interrupts(AdapterRecord& a) {
    if (!a.interrupts_connected || a.frozen_isr)
        return;
    a.function->disconnect_interrupt();
    a.frozen_isr = true;
}

void thaw_interrupts(AdapterRecord& a) {
    if (!a.frozen_isr)
        return;
    a.frozen_isr = false;
    if (!a.function->interrupt_connected())
        connect_service_routine(a);
}

void disconnect_interrupts(AdapterRecord& a) {
    if (!a.interrupts_connected)
        return;
    // A frozen adapter has already given up its routine, so disconnecting again could remove one
    // that someone else has connected since.
    if (!a.frozen_isr)
        a.function->disconnect_interrupt();
    a.frozen_isr = false;
    if (a.msix)
        set_msix_enable(*a.function, false);
    a.msix_assigned = 0;
    a.interrupts_connected = false;
}

// Crash-dump mode: Storport calls the interrupt routine itself while it waits.
void poll_interrupt(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.phase == Phase::Stopped)
        return;
    if (a.hw.HwInterrupt == nullptr && a.ms_routine == nullptr)
        return;
    ++a.counters.interrupts;
    size_t locks = host.locks().held_locks().size();
    // Takes the interrupt lock directly, because message_lock returns null in dump mode, where
    // MSI-X is off.
    if (!host.locks().acquire("interrupt poll", &a.interrupt_lock, a.interrupt_lock.name,
                              a.interrupt_lock.rank, kDirql)) {
        return;
    }
    {
        MiniportCall call(a);
        // The line routine is preferred; a miniport with only a message routine is polled as
        // message 0.
        if (a.hw.HwInterrupt != nullptr) {
            a.hw.HwInterrupt(a.extension.data());
        } else {
            a.ms_routine(a.extension.data(), 0);
        }
    }
    const auto& held = host.locks().held_locks();
    if (held.size() > locks + 1)
        host.violation("HwInterrupt", "spin lock held on return",
                       "returned holding '" + held.back().name + "'");
    host.locks().release("interrupt poll", &a.interrupt_lock);
}

}  // namespace sim::storport::detail
