// The miniport's timer (RequestTimerCall: one-shot, re-armed by the miniport, run at
// DISPATCH_LEVEL holding the start-I/O lock) and its DPC objects (StorPortInitializeDpc,
// StorPortIssueDpc: queued at most once, run at DISPATCH_LEVEL holding the DPC's lock).
#include "port_internal.h"

namespace sim::storport::detail {

namespace {

void run_timer(AdapterRecord& a) {
    // While frozen, the routine stays in timer_routine and only a flag is set; thaw_timer_and_dpcs
    // queues the timer DPC again, which leads back here. With no routine armed there is nothing to
    // repeat.
    if (a.frozen) {
        a.frozen_timer = a.timer_routine != nullptr;  // runs at thaw
        return;
    }
    PHW_TIMER routine = a.timer_routine;
    // Cleared before the call, because the routine may re-arm itself through request_timer, which
    // stores a new routine here; clearing afterwards would wipe that out. It also makes the timer
    // one-shot.
    a.timer_routine = nullptr;
    if (routine == nullptr || a.phase == Phase::Stopped)
        return;
    ++a.counters.timer_calls;
    with_start_io_lock(a, "HwTimer", [&a, routine] { routine(a.extension.data()); });
}

void run_dpc(DpcRecord& d) {
    Host& host = Host::current();
    AdapterRecord& a = *d.adapter;
    if (a.phase == Phase::Stopped)
        return;
    if (a.frozen) {
        d.frozen = true;  // queued again at thaw
        return;
    }
    ++a.counters.dpcs;
    // This is the same lock object that DpcLock names in acquire_spin_lock, so code sharing data
    // with the DPC can exclude it. If the lock is refused the routine is skipped, though the run
    // has already been counted.
    if (!host.locks().acquire("DPC routine", &d.dpc->Lock, "DPC lock", kRankDpcLock,
                              kDispatchLevel))
        return;
    // Counted with the DPC's lock already held, so a return with even one lock more is reported.
    // with_start_io_lock counts before its locks are taken and has to add them.
    size_t locks = host.locks().held_locks().size();
    {
        MiniportCall call(a);
        d.routine(d.dpc, a.extension.data(), d.argument1, d.argument2);
    }
    const auto& held = host.locks().held_locks();
    if (held.size() > locks)
        host.violation("HwDpcRoutine", "spin lock held on return",
                       "returned holding '" + held.back().name + "'");
    host.locks().release("DPC routine", &d.dpc->Lock);
}

}  // namespace

// Runs fn as a miniport callback under the start-I/O lock and, in half-duplex mode, the interrupt
// lock too. If either lock is refused fn is not run, and the caller gets no sign of it.
void with_start_io_lock(AdapterRecord& a, const char* what, const std::function<void()>& fn) {
    Host& host = Host::current();
    size_t locks = host.locks().held_locks().size();
    if (!host.locks().acquire(what, &a.start_io_lock, a.start_io_lock.name, a.start_io_lock.rank,
                              kDispatchLevel))
        return;
    bool half_duplex = a.config.SynchronizationModel == StorSynchronizeHalfDuplex;
    if (half_duplex && !host.locks().acquire(what, &a.interrupt_lock, a.interrupt_lock.name,
                                             a.interrupt_lock.rank, kDirql)) {
        // The start-I/O lock is already held at this point and must be given back, or it would
        // stay held after the return.
        host.locks().release(what, &a.start_io_lock);
        return;
    }
    // Taken after the locks have raised the level, so fn is compared with the level it was entered
    // at, not with the caller's.
    uint8_t level = host.irql();
    {
        MiniportCall call(a);
        fn();
    }
    if (host.irql() != level) {
        host.violation(what, "IRQL",
                       "returned at IRQL " + std::to_string(host.irql()) + ", entered at " +
                           std::to_string(level));
    }
    const auto& held = host.locks().held_locks();
    // With no locks held on entry, 1 is expected in full-duplex mode and 2 in half-duplex mode;
    // one more means fn kept a lock.
    size_t ours = locks + (half_duplex ? 2 : 1);
    if (held.size() > ours)
        host.violation(what, "spin lock held on return",
                       "returned holding '" + held.back().name + "'");
    // Released in the reverse order of acquisition, the interrupt lock first.
    if (half_duplex)
        host.locks().release(what, &a.interrupt_lock);
    host.locks().release(what, &a.start_io_lock);
}

void request_timer(AdapterRecord& a, PHW_TIMER routine, ULONG microseconds) {
    Host& host = Host::current();
    log_call(a, CallKind::TimerRequest, std::nullopt, routine != nullptr ? microseconds : 0);
    // A request replaces the earlier one, so the pending event is cancelled before anything else
    // is decided. A zero time, a null routine or an injected fault therefore also leaves the old
    // timer disarmed.
    if (a.timer_event != 0)
        host.cancel(a.timer_event);
    a.timer_event = 0;
    a.timer_routine = nullptr;
    a.timer_due = 0;
    if (routine == nullptr || microseconds == 0)
        return;  // cancels the pending call
    if (host.faults().fire("StorPortRequestTimerCall"))
        return;
    if (a.dump_mode) {
        // The crash-dump stack has no timer of its own: the call comes due on stall time.
        a.timer_routine = routine;
        // Due at a stall total, not a clock time: with 2,000 us already stalled, a request for 500
        // us comes due when the total reaches 2,500 us.
        a.timer_stall_due =
            a.counters.dump_stall + static_cast<Nanoseconds>(microseconds) * kMicrosecond;
        return;
    }
    // Set up on first use and kept for later requests. It holds a plain pointer to the adapter
    // record, so the record must not move or go away while this DPC can still run.
    if (!a.timer_dpc.routine) {
        AdapterRecord* record = &a;
        a.timer_dpc.routine = [record] { run_timer(*record); };
    }
    a.timer_routine = routine;
    a.timer_due = host.now() + static_cast<Nanoseconds>(microseconds) * kMicrosecond;
    a.timer_event = host.schedule_at(a.timer_due,
                                     while_alive(a,
                                                 [](AdapterRecord& adapter) {
                                                     // The event has fired, so its id is forgotten before
                                                     // a later request could try to cancel it. The
                                                     // routine itself runs from the DPC, through
                                                     // run_timer.
                                                     adapter.timer_event = 0;
                                                     Host::current().queue_dpc(&adapter.timer_dpc);
                                                 }),
                                     "Storport miniport timer");
}

void add_dump_stall(AdapterRecord& a, Nanoseconds duration) {
    a.counters.dump_stall += duration;
}

// At a poll point of the crash-dump stack, outside every miniport routine.
void run_dump_timer(AdapterRecord& a) {
    // The routine is tested first because a cancelled or finished timer leaves its old
    // timer_stall_due behind. run_timer clears the routine, so one request gives one call.
    if (a.timer_routine != nullptr && a.counters.dump_stall >= a.timer_stall_due)
        run_timer(a);
}

// The adapter must no longer be frozen when these DPCs run, or run_timer and run_dpc would just
// set their flags again.
void thaw_timer_and_dpcs(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.frozen_timer) {
        a.frozen_timer = false;
        host.queue_dpc(&a.timer_dpc);
    }
    for (auto& [object, d] : a.dpcs) {
        if (d->frozen) {
            d->frozen = false;
            host.queue_dpc(&d->host);
        }
    }
}

void cancel_timer(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.timer_event != 0)
        host.cancel(a.timer_event);
    a.timer_event = 0;
    a.timer_routine = nullptr;
    // The event may already have fired and left the DPC queued, so cancelling the event alone
    // would not be enough.
    host.remove_dpc(&a.timer_dpc);
}

void initialize_dpc(AdapterRecord& a, PSTOR_DPC dpc, PHW_DPC_ROUTINE routine) {
    Host& host = Host::current();
    if (dpc == nullptr || routine == nullptr) {
        host.violation("StorPortInitializeDpc", "bad arguments",
                       "a DPC object and a routine are required");
        return;
    }
    auto it = a.dpcs.find(dpc);
    if (it != a.dpcs.end()) {
        // Initialising the same object again keeps its record and changes only the routine; a DPC
        // already queued will run the new one, since run_dpc reads it at run time.
        it->second->routine = routine;
        return;
    }
    auto record = std::make_unique<DpcRecord>();
    record->adapter = &a;
    record->dpc = dpc;
    record->routine = routine;
    record->host.driver = a.instance;
    record->host.kept_driver = instance_of(a);
    record->host.call = [](void* raw) { run_dpc(*static_cast<DpcRecord*>(raw)); };
    // The host gets a raw pointer to the record, which is held on the heap so that its address
    // stays the same when it moves into the map.
    record->host.context = record.get();
    dpc->Lock = 0;
    a.dpcs[dpc] = std::move(record);
}

bool issue_dpc(AdapterRecord& a, PSTOR_DPC dpc, PVOID argument1, PVOID argument2) {
    Host& host = Host::current();
    auto it = a.dpcs.find(dpc);
    if (it == a.dpcs.end()) {
        host.violation("StorPortIssueDpc", "DPC not initialised",
                       "the DPC object was never passed to StorPortInitializeDpc");
        return false;
    }
    if (host.faults().fire("StorPortIssueDpc"))
        return false;
    DpcRecord& d = *it->second;
    // A second issue before the DPC has run returns false and keeps the first arguments: after
    // issues with A and then B, the routine runs once, with A.
    if (d.host.queued)
        return false;
    d.argument1 = argument1;
    d.argument2 = argument2;
    return host.queue_dpc(&d.host);
}

void release_dpcs(AdapterRecord& a) {
    Host& host = Host::current();
    // The host's queue may still point into these records, so they are taken off it before clear()
    // destroys them.
    for (auto& [dpc, record] : a.dpcs)
        host.remove_dpc(&record->host);
    a.dpcs.clear();
    host.remove_dpc(&a.completion_dpc);
    host.remove_dpc(&a.start_dpc);
    host.remove_dpc(&a.reset_dpc);
    host.remove_dpc(&a.timer_dpc);
}

}  // namespace sim::storport::detail
