// StorPortAcquireSpinLock and StorPortReleaseSpinLock: the DPC lock of a STOR_DPC, the start-I/O
// lock and the interrupt lock, taken through the host's lock tracker (twice, unheld and
// out-of-order acquisitions are violations; the release of a refused one is not) at the level
// each lock raises to.
#include "port_internal.h"

namespace sim::storport::detail {

namespace {

// An acquisition refused before it reached the tracker (at too high a level): remembered like the
// tracker's own refusals, so that its release reports nothing more.
void refuse(Host& host, PSTOR_LOCK_HANDLE handle, const void* object) {
    host.locks().note_refused(object);
    handle->Context.LockQueue.Lock = const_cast<void*>(object);
}

}  // namespace

void acquire_spin_lock(AdapterRecord* a, STOR_SPINLOCK lock, PVOID context,
                       PSTOR_LOCK_HANDLE handle) {
    Host& host = Host::current();
    const char* call = "StorPortAcquireSpinLock";
    if (handle == nullptr) {
        host.violation(call, "bad arguments", "no lock handle");
        return;
    }
    handle->Lock = lock;
    handle->Context.LockQueue.Next = nullptr;
    handle->Context.LockQueue.Lock = nullptr;
    handle->Context.OldIrql = host.irql();
    if (a == nullptr)
        return;
    const void* object = nullptr;
    std::string_view name;  // the lock's own name, kept by its record (or a literal)
    int rank = 0;
    uint8_t level = kDispatchLevel;
    switch (lock) {
        case DpcLock: {
            auto* dpc = static_cast<PSTOR_DPC>(context);
            if (dpc == nullptr || a->dpcs.find(dpc) == a->dpcs.end()) {
                host.violation(call, "DPC not initialised",
                               "DpcLock needs a DPC object passed to StorPortInitializeDpc");
                return;
            }
            object = &dpc->Lock;
            if (!host.require_irql_at_most(call, kDispatchLevel))
                return refuse(host, handle, object);
            name = "DPC lock";
            rank = kRankDpcLock;
            break;
        }
        case StartIoLock:
            object = &a->start_io_lock;
            if (!host.require_irql_at_most(call, kDispatchLevel))
                return refuse(host, handle, object);
            name = a->start_io_lock.name;
            rank = a->start_io_lock.rank;
            break;
        case InterruptLock:
            object = &a->interrupt_lock;
            if (!host.require_irql_at_most(call, kDirql))
                return refuse(host, handle, object);
            name = a->interrupt_lock.name;
            rank = a->interrupt_lock.rank;
            level = kDirql;
            break;
        default:
            host.violation(
                call, "unsupported lock",
                "lock type " + std::to_string(static_cast<int>(lock)) + " is not supported");
            return;
    }
    // A refused acquisition keeps the lock in the handle too: the tracker matches the release
    // the driver makes for it, so that one fault is reported once.
    host.locks().acquire(call, object, name, rank, level);
    handle->Context.LockQueue.Lock = const_cast<void*>(object);
}

void release_spin_lock(AdapterRecord* a, PSTOR_LOCK_HANDLE handle) {
    Host& host = Host::current();
    const char* call = "StorPortReleaseSpinLock";
    if (handle == nullptr) {
        host.violation(call, "bad arguments", "no lock handle");
        return;
    }
    if (a == nullptr)
        return;
    void* object = handle->Context.LockQueue.Lock;
    host.locks().release(call, object, handle->Context.OldIrql);
    handle->Context.LockQueue.Lock = nullptr;
}

}  // namespace sim::storport::detail
