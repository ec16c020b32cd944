// Kernel spin locks and the executive's lock-guarded doubly linked lists. Every acquisition goes
// through the host's lock tracker (unordered rank), which raises the IRQL and reports a lock taken
// twice or released without being held. The KSPIN_LOCK word reads 1 while held, as on Windows.
#include "kernel_internal.h"
#include "locks.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

const char kLockName[] = "kernel spin lock";

bool acquire(const char* call, PKSPIN_LOCK lock, uint8_t irql) {
    if (!host().locks().acquire(call, lock, kLockName, kRankUnordered, irql))
        return false;
    *lock = 1;
    return true;
}

void release(const char* call, PKSPIN_LOCK lock, int new_irql) {
    // The release of a refused second acquisition leaves the first one holding the lock.
    if (host().locks().release(call, lock, new_irql) && !host().locks().held(lock))
        *lock = 0;
}

}  // namespace

extern "C" KIRQL KeGetCurrentIrql(void) {
    return host().irql();
}

extern "C" KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    const char* call = "KeAcquireSpinLock";
    KIRQL previous = host().irql();
    irql_at_most(call, DISPATCH_LEVEL);
    acquire(call, SpinLock, DISPATCH_LEVEL);
    return previous;
}

extern "C" void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    release("KeReleaseSpinLock", SpinLock, NewIrql);
}

extern "C" void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    const char* call = "KeAcquireSpinLockAtDpcLevel";
    Host& h = host();
    if (h.irql() < DISPATCH_LEVEL) {
        h.violation(call, "IRQL",
                    "called at level " + std::to_string(h.irql()) +
                        ", requires DISPATCH_LEVEL (2) or above");
    }
    acquire(call, SpinLock, h.irql());
}

extern "C" void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    release("KeReleaseSpinLockFromDpcLevel", SpinLock, -1);
}

// The list lock is held with interrupts off: at HIGH_LEVEL for the duration of the change.
extern "C" PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                   PKSPIN_LOCK Lock) {
    const char* call = "ExInterlockedInsertTailList";
    irql_at_most(call, kDirql);
    if (!acquire(call, Lock, HIGH_LEVEL))
        return nullptr;
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    release(call, Lock, -1);
    return last;
}

extern "C" PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    const char* call = "ExInterlockedRemoveHeadList";
    irql_at_most(call, kDirql);
    if (!acquire(call, Lock, HIGH_LEVEL))
        return nullptr;
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    release(call, Lock, -1);
    return entry;
}
