// The adapter lock: the MSI spin locks of the adapter's messages, always taken in ascending
// message order and released in descending order, or Storport's interrupt synchronisation.
// Runs at any IRQL up to device level; the callback runs at the highest IRQL of the locks
// held and must not wait, allocate or take the adapter lock again.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"

namespace {

#define CRV_MESSAGE_WORDS 4  // 128 messages

// Expands a mask into the four words of the 128-message form: words 1-3 are all ones when
// bit 31 is set, unused otherwise.
void CrvExpandMask(ULONG Mask, BOOLEAN Wide, ULONG Words[CRV_MESSAGE_WORDS]) {
    Words[0] = Mask;
    ULONG rest = (Wide && (Mask & 0x80000000U)) ? 0xFFFFFFFFU : 0;
    for (ULONG w = 1; w < CRV_MESSAGE_WORDS; w++) {
        Words[w] = rest;
    }
}

BOOLEAN CrvMessageSelected(const ULONG Words[CRV_MESSAGE_WORDS], ULONG Message,
                           ULONG MessageCount) {
    return Message < MessageCount && (Words[Message / 32] & (1U << (Message % 32))) != 0;
}

// Takes the selected message locks in ascending order; Saved[n] receives message n's IRQL.
// Returns the lowest message taken, or CRV_MESSAGE_WORDS * 32 when none was.
ULONG CrvAcquireMessageLocks(CrvDeviceExtension* Adapter, const ULONG Words[CRV_MESSAGE_WORDS],
                             ULONG Limit, ULONG* Saved) {
    ULONG lowest = CRV_MESSAGE_WORDS * 32;
    for (ULONG n = 0; n < Limit; n++) {
        if (CrvMessageSelected(Words, n, Adapter->messageCount)) {
            ULONG oldIrql = 0;
            StorPortAcquireMSISpinLock(Adapter, n, &oldIrql);
            Saved[n] = oldIrql;
            if (lowest == CRV_MESSAGE_WORDS * 32) {
                lowest = n;
            }
        }
    }
    return lowest;
}

UCHAR CrvRunUnderMessageLocks(CrvDeviceExtension* Adapter, PCRV_SYNCH_ROUTINE Routine,
                              PVOID Context, ULONG Mask, BOOLEAN Wide) {
    ULONG words[CRV_MESSAGE_WORDS];
    ULONG saved[CRV_MESSAGE_WORDS * 32];
    ULONG limit = Wide ? CRV_MESSAGE_WORDS * 32 : 32;
    CrvExpandMask(Mask, Wide, words);
    CrvAcquireMessageLocks(Adapter, words, limit, saved);
    UCHAR result = Routine(Adapter, Context);
    for (ULONG n = limit; n-- > 0;) {
        if (CrvMessageSelected(words, n, Adapter->messageCount)) {
            StorPortReleaseMSISpinLock(Adapter, n, saved[n]);
        }
    }
    return result;
}

void CrvAcquireSplit(CrvDeviceExtension* Adapter, ULONG LockType, PSTOR_LOCK_HANDLE LockHandle,
                     UCHAR UseMessageLocks, ULONG Mask, BOOLEAN Wide) {
    LockHandle->Lock = (STOR_SPINLOCK)LockType;
    LockHandle->Context.OldIrql = 0;
    if (UseMessageLocks) {
        ULONG words[CRV_MESSAGE_WORDS];
        ULONG saved[CRV_MESSAGE_WORDS * 32];
        CrvExpandMask(Mask, Wide, words);
        ULONG lowest =
            CrvAcquireMessageLocks(Adapter, words, Wide ? CRV_MESSAGE_WORDS * 32 : 32, saved);
        if (lowest < CRV_MESSAGE_WORDS * 32) {
            LockHandle->Context.OldIrql = (KIRQL)saved[lowest];
        }
        return;
    }
    if (LockType != CRV_LOCK_TYPE_NONE) {
        StorPortAcquireSpinLock(Adapter, (STOR_SPINLOCK)LockType, nullptr, LockHandle);
    }
}

void CrvReleaseSplit(CrvDeviceExtension* Adapter, PSTOR_LOCK_HANDLE LockHandle,
                     UCHAR UseMessageLocks, ULONG Mask, BOOLEAN Wide) {
    if (UseMessageLocks) {
        ULONG words[CRV_MESSAGE_WORDS];
        ULONG limit = Wide ? CRV_MESSAGE_WORDS * 32 : 32;
        CrvExpandMask(Mask, Wide, words);
        ULONG lowest = limit;
        for (ULONG n = 0; n < limit; n++) {
            if (CrvMessageSelected(words, n, Adapter->messageCount)) {
                lowest = n;
                break;
            }
        }
        // Every message but the lowest is released at the current level; the lowest restores
        // the level saved when the first lock was taken.
        ULONG current = KeGetCurrentIrql();
        for (ULONG n = limit; n-- > 0;) {
            if (CrvMessageSelected(words, n, Adapter->messageCount)) {
                StorPortReleaseMSISpinLock(Adapter, n,
                                           n == lowest ? LockHandle->Context.OldIrql : current);
            }
        }
        return;
    }
    if (LockHandle->Lock != (STOR_SPINLOCK)CRV_LOCK_TYPE_NONE) {
        StorPortReleaseSpinLock(Adapter, LockHandle);
    }
}

}  // namespace

UCHAR CrvSanityRunSynchronized(CrvDeviceExtension* Adapter, PCRV_SYNCH_ROUTINE Routine,
                               PVOID Context, UCHAR UseMessageLocks, ULONG Mask) {
    // Inside a DHI-2/3 interrupt routine that holds the interrupt lock the adapter lock is
    // held already; taking it again would spin for ever.
    if (Adapter->interruptHoldsAdapterLock && KeGetCurrentIrql() > DISPATCH_LEVEL) {
        return (UCHAR)Routine(Adapter, Context);
    }
    if (Adapter->messageCount > 32) {
        return CrvSanitySynchronizeAccess(Adapter, Routine, Context, UseMessageLocks, Mask);
    }
    if (!UseMessageLocks) {
        return StorPortSynchronizeAccess(Adapter, Routine, Context);
    }
    return CrvRunUnderMessageLocks(Adapter, Routine, Context, Mask, FALSE);
}

UCHAR CrvSanitySynchronizeAccess(CrvDeviceExtension* Adapter, PCRV_SYNCH_ROUTINE Routine,
                                 PVOID Context, UCHAR UseMessageLocks, ULONG Mask) {
    if (!UseMessageLocks) {
        return StorPortSynchronizeAccess(Adapter, Routine, Context);
    }
    return CrvRunUnderMessageLocks(Adapter, Routine, Context, Mask, TRUE);
}

void CrvSanityAcquireStorSpinLock(CrvDeviceExtension* Adapter, ULONG LockType,
                                  PSTOR_LOCK_HANDLE LockHandle, UCHAR UseMessageLocks, ULONG Mask) {
    if (Adapter->messageCount > 32) {
        CrvSanityAcquireStorSpinLock128(Adapter, LockType, LockHandle, UseMessageLocks, Mask);
        return;
    }
    CrvAcquireSplit(Adapter, LockType, LockHandle, UseMessageLocks, Mask, FALSE);
}

void CrvSanityReleaseStorSpinLock(CrvDeviceExtension* Adapter, PSTOR_LOCK_HANDLE LockHandle,
                                  UCHAR UseMessageLocks, ULONG Mask) {
    if (Adapter->messageCount > 32) {
        CrvSanityReleaseStorSpinLock128(Adapter, LockHandle, UseMessageLocks, Mask);
        return;
    }
    CrvReleaseSplit(Adapter, LockHandle, UseMessageLocks, Mask, FALSE);
}

void CrvSanityAcquireStorSpinLock128(CrvDeviceExtension* Adapter, ULONG LockType,
                                     PSTOR_LOCK_HANDLE LockHandle, UCHAR UseMessageLocks,
                                     ULONG Mask) {
    CrvAcquireSplit(Adapter, LockType, LockHandle, UseMessageLocks, Mask, TRUE);
}

void CrvSanityReleaseStorSpinLock128(CrvDeviceExtension* Adapter, PSTOR_LOCK_HANDLE LockHandle,
                                     UCHAR UseMessageLocks, ULONG Mask) {
    CrvReleaseSplit(Adapter, LockHandle, UseMessageLocks, Mask, TRUE);
}
