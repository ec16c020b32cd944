// Dispatcher objects and deferred work: events, semaphores, KeWaitForSingleObject on virtual time
// and kernel DPCs on the host's DPC queue. A wait runs the machine (its event loop, interrupts,
// DPCs, other drivers' callbacks) until the object is signalled or the time-out passes; it is
// refused above APC_LEVEL unless it does not wait at all, as Windows refuses it.
#include <string>

#include "io_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

// These values go into the header's Type field, by which a wait recognises the object and decides
// what satisfying it changes.
constexpr UCHAR kNotificationEvent = 0;
constexpr UCHAR kSynchronizationEvent = 1;
constexpr UCHAR kSemaphore = 5;

// One test serves events, whose state is 0 or 1, and semaphores, whose state is the remaining
// count.
bool signalled(const DISPATCHER_HEADER* header) {
    return header->SignalState > 0;
}

// A satisfied wait takes what it waited for: a synchronization event resets, a semaphore counts
// down; a notification event stays signalled.
void satisfy(DISPATCHER_HEADER* header) {
    if (header->Type == kSynchronizationEvent)
        header->SignalState = 0;
    else if (header->Type == kSemaphore)
        --header->SignalState;
}

// Adapts the host's single-context callback to the four-argument DPC routine. The record is not
// touched once the routine has run, because a routine that initialises its own DPC again replaces
// and frees that record.
void dpc_trampoline(void* context) {
    auto* record = static_cast<DpcRecord*>(context);
    PKDPC dpc = record->dpc;
    // Remembered so that the check afterwards can compare the frame chain with its state before
    // the routine.
    PKERNEL_SEH_FRAME before = io().seh;
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
    check_seh_frames("DPC routine", before);
}

}  // namespace

extern "C" void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header.Type = Type == SynchronizationEvent ? kSynchronizationEvent : kNotificationEvent;
    Event->Header.Signalling = 0;
    // The size is counted in LONGs, not bytes: a 24-byte KEVENT on x64 gives 6.
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Reserved1 = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

// Nothing is woken here. A wait in progress tests SignalState again while it runs the machine, so
// storing 1 is enough. Setting an event that is already set changes nothing and returns its
// non-zero state.
extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    irql_at_most("KeSetEvent", DISPATCH_LEVEL);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    return previous;
}

extern "C" LONG KeResetEvent(PRKEVENT Event) {
    irql_at_most("KeResetEvent", DISPATCH_LEVEL);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

// Unlike KeResetEvent, this neither checks the IRQL nor reports the previous state.
extern "C" void KeClearEvent(PRKEVENT Event) {
    Event->Header.SignalState = 0;
}

extern "C" LONG KeReadStateEvent(PRKEVENT Event) {
    return Event->Header.SignalState;
}

extern "C" void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    Semaphore->Header.Type = kSemaphore;
    Semaphore->Header.Signalling = 0;
    Semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
    Semaphore->Header.Reserved1 = 0;
    Semaphore->Header.SignalState = Count;
    InitializeListHead(&Semaphore->Header.WaitListHead);
    Semaphore->Limit = Limit;
}

extern "C" LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
    const char* call = "KeReleaseSemaphore";
    irql_at_most(call, DISPATCH_LEVEL);
    LONG previous = Semaphore->Header.SignalState;
    // The limit is compared by subtraction, because previous + Adjustment could overflow a LONG.
    // With limit 5 and count 4, releasing 2 is refused since 4 > 3, while releasing 1 passes and
    // gives 5. A refused release leaves the count unchanged.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        host().violation(call, "semaphore",
                         "releasing " + std::to_string(Adjustment) + " from a count of " +
                             std::to_string(previous) + " passes the limit of " +
                             std::to_string(Semaphore->Limit) +
                             " (STATUS_SEMAPHORE_LIMIT_EXCEEDED)");
        return previous;
    }
    Semaphore->Header.SignalState = previous + Adjustment;
    return previous;
}

extern "C" LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    return Semaphore->Header.SignalState;
}

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                          PLARGE_INTEGER Timeout) {
    const char* call = "KeWaitForSingleObject";
    Host& h = host();
    auto* header = static_cast<DISPATCHER_HEADER*>(Object);
    if (header->Type != kNotificationEvent && header->Type != kSynchronizationEvent &&
        header->Type != kSemaphore) {
        h.violation(call, "wait", "the object is not an event or a semaphore");
        return STATUS_INVALID_PARAMETER;
    }
    // A zero time-out only tests the object, so it is allowed up to DISPATCH_LEVEL; a null pointer
    // means waiting without limit.
    bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
    if (!irql_at_most(call, poll ? DISPATCH_LEVEL : APC_LEVEL))
        return STATUS_TIMEOUT;
    // An object already signalled is taken at once, without running the machine or advancing to a
    // deadline.
    if (signalled(header)) {
        satisfy(header);
        return STATUS_SUCCESS;
    }
    if (poll)
        return STATUS_TIMEOUT;
    Nanoseconds deadline = UINT64_MAX;
    if (Timeout != nullptr) {
        LONGLONG units = Timeout->QuadPart;
        // An absolute time is turned into the negative relative form used below. A time already
        // past becomes 0, so the deadline is now.
        if (units > 0)  // absolute system time
            units = units > h.system_time() ? -(units - h.system_time()) : 0;
        // Relative times are negative counts of 100 ns: -10000 gives 1,000,000 ns, or 1 ms.
        uint64_t wait = static_cast<uint64_t>(-units) * 100;
        // Saturates instead of wrapping, as a wrapped deadline would lie in the past.
        deadline = wait > UINT64_MAX - h.now() ? UINT64_MAX : h.now() + wait;
    }
    h.run_until([header] { return signalled(header); }, deadline);
    // The run may have ended at the deadline, so the state is tested again, and the signal is
    // consumed only here.
    if (signalled(header)) {
        satisfy(header);
        return STATUS_SUCCESS;
    }
    if (Timeout == nullptr) {
        h.violation(call, "wait",
                    "waits without a time-out for an object nothing on the machine will signal");
    }
    return STATUS_TIMEOUT;
}

extern "C" void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                PVOID DeferredContext) {
    Host& h = host();
    IoState& state = io();
    auto& slot = state.dpcs[Dpc];
    // The host's queue refers to the record's host member, so a queued DPC must be taken off
    // before the assignment below frees the old record.
    if (slot && slot->host.queued)
        h.remove_dpc(&slot->host);
    slot = std::make_unique<DpcRecord>();
    slot->dpc = Dpc;
    slot->host.call = dpc_trampoline;
    // The record is heap-allocated, so this pointer stays valid when other DPCs are added to the
    // map.
    slot->host.context = slot.get();
    slot->host.kept_driver = h.driver_name(h.current_driver());
    slot->host.driver = h.current_driver();
    Dpc->Type = 19;  // DpcObject
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

extern "C" BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    const char* call = "KeInsertQueueDpc";
    auto& dpcs = io().dpcs;
    auto it = dpcs.find(Dpc);
    if (it == dpcs.end()) {
        host().violation(call, "DPC", "the DPC was not initialised with KeInitializeDpc");
        return FALSE;
    }
    // A DPC already queued keeps the arguments of its first insertion, which is why this test
    // comes before they are stored.
    if (it->second->host.queued)
        return FALSE;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    return host().queue_dpc(&it->second->host) ? TRUE : FALSE;
}

// TRUE means the DPC was taken off the queue before it ran. Its record stays in the map, so it can
// be queued again without being initialised again.
extern "C" BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    auto& dpcs = io().dpcs;
    auto it = dpcs.find(Dpc);
    if (it == dpcs.end() || !it->second->host.queued)
        return FALSE;
    host().remove_dpc(&it->second->host);
    return TRUE;
}
