// Synchronisation services: the interlocked operations, the interlocked singly linked lists and
// their header image, kernel spin locks, the lock-guarded list routines, and the fast fail of a
// corrupt doubly linked list.
#include <cstdint>

#include "host.h"
#include "locks.h"
#include "testing.h"

#include <wdm.h>

namespace {

using SyncTest = sim::testing::HostTest;

TEST_F(SyncTest, InterlockedOperationsReturnWhatWindowsReturns) {
    LONG volatile v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);  // new value
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 5);  // original value
    EXPECT_EQ(InterlockedExchange(&v, 1), 15);
    // The new value comes before the comparand: this stores 9 only if v is 2. The original value
    // is returned either way, so v itself has to be read to see whether the exchange happened.
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 2), 1);  // no match: unchanged
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 1), 1);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedOr(&v, 0x10), 9);
    // The OR above made 0x09 into 0x19, which is returned here; masking with 0x18 then drops the
    // lowest bit.
    EXPECT_EQ(InterlockedAnd(&v, 0x18), 0x19);
    EXPECT_EQ(v, 0x18);
    SHORT volatile half = 0x0160;  // 16-bit flag words: the original value comes back
    // The complement is computed as an int and cast back to 16 bits. Clearing 0x0020 turns 0x0160
    // into 0x0140, and the OR that follows makes it 0x0141.
    EXPECT_EQ(InterlockedAnd16(&half, (SHORT)~0x0020), 0x0160);
    EXPECT_EQ(InterlockedOr16(&half, 0x0001), 0x0140);
    EXPECT_EQ(half, 0x0141);
    // All low 32 bits are set, so the increment is right only if the carry reaches the upper half.
    LONG64 volatile big = 0xFFFFFFFFLL;
    EXPECT_EQ(InterlockedIncrement64(&big), 0x100000000LL);
    ULONG volatile count = 0xFFFFFFFFu;
    // The unsigned form wraps to zero at the top of its range.
    EXPECT_EQ(InterlockedIncrement(&count), 0u);
    int a = 0, b = 0;
    PVOID volatile p = &a;
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
    // The returned &b also proves that the compare-exchange above stored its new value.
    EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);
    KeMemoryBarrier();
}

// The alignment applies to the whole struct and rounds its size up to a multiple of 16, so the
// link of each element in an Item array is a valid list entry.
struct alignas(16) Item {
    SLIST_ENTRY link;
    int id;
};

TEST_F(SyncTest, SListPushAndPopKeepDepthSequenceAndOrder) {
    SLIST_HEADER head;
    InitializeSListHead(&head);
    EXPECT_EQ(head.Alignment, 0u);
    EXPECT_EQ(head.Region, 0u);
    Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    // A push returns the entry that was first before it, hence null for the empty list.
    EXPECT_EQ(InterlockedPushEntrySList(&head, &items[0].link), nullptr);
    EXPECT_EQ(InterlockedPushEntrySList(&head, &items[1].link), &items[0].link);
    EXPECT_EQ(InterlockedPushEntrySList(&head, &items[2].link), &items[1].link);
    EXPECT_EQ(QueryDepthSList(&head), 3);
    // Depth in bits 0-15 and sequence from bit 16 of the first word; the first entry's address
    // in the second.
    EXPECT_EQ(head.Alignment, (3ULL << 16) | 3);
    EXPECT_EQ(head.Region, reinterpret_cast<ULONGLONG>(&items[2].link));
    EXPECT_EQ(head.HeaderX64.Depth, 3u);
    EXPECT_EQ(head.HeaderX64.Sequence, 3u);
    // NextEntry holds the address without its low four bits, which are zero for a 16-byte aligned
    // entry; shifting left by 4 restores it.
    EXPECT_EQ(head.HeaderX64.NextEntry << 4, reinterpret_cast<ULONGLONG>(&items[2].link));

    EXPECT_EQ(InterlockedPopEntrySList(&head), &items[2].link);
    EXPECT_EQ(QueryDepthSList(&head), 2);
    EXPECT_EQ(head.HeaderX64.Sequence, 3u);  // a pop leaves the sequence
    // Depth returns to 3 and the first entry is the same as before the pop, so the sequence is
    // what tells the two headers apart.
    InterlockedPushEntrySList(&head, &items[2].link);
    EXPECT_EQ(head.HeaderX64.Sequence, 4u);  // the same entry back on top: a new header image
    EXPECT_EQ(InterlockedPopEntrySList(&head), &items[2].link);
    EXPECT_EQ(InterlockedPopEntrySList(&head), &items[1].link);
    EXPECT_EQ(InterlockedPopEntrySList(&head), &items[0].link);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
    EXPECT_EQ(QueryDepthSList(&head), 0);
}

TEST_F(SyncTest, SListFlushReturnsTheChainAndEmptiesTheHeader) {
    SLIST_HEADER head;
    InitializeSListHead(&head);
    Item items[2] = {{{}, 1}, {{}, 2}};
    InterlockedPushEntrySList(&head, &items[0].link);
    InterlockedPushEntrySList(&head, &items[1].link);
    PSLIST_ENTRY chain = InterlockedFlushSList(&head);
    // The chain starts at the last entry pushed. This is an ASSERT because the next line
    // dereferences the pointer.
    ASSERT_EQ(chain, &items[1].link);
    EXPECT_EQ(chain->Next, &items[0].link);
    EXPECT_EQ(items[0].link.Next, nullptr);
    EXPECT_EQ(QueryDepthSList(&head), 0);
    EXPECT_EQ(head.Region, 0u);
    EXPECT_EQ(InterlockedFlushSList(&head), nullptr);
}

TEST_F(SyncTest, SListEntryThatIsNotSixteenByteAlignedIsAViolation) {
    SLIST_HEADER head;
    InitializeSListHead(&head);
    // The array itself is 16-byte aligned, so storage + 8 is misaligned by exactly 8, and 48 bytes
    // leave room for a whole entry there.
    alignas(16) unsigned char storage[48];
    ExpectViolation("SLIST_ENTRY is not 16-byte aligned");
    // Null is also what a successful push onto an empty list returns, so the depth check below is
    // what shows that the entry was refused.
    EXPECT_EQ(InterlockedPushEntrySList(&head, reinterpret_cast<PSLIST_ENTRY>(storage + 8)),
              nullptr);
    EXPECT_EQ(QueryDepthSList(&head), 0);
}

TEST_F(SyncTest, SpinLockRaisesToDispatchAndRestoresTheLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Seeded with a value other than PASSIVE_LEVEL, so the check below passes only if the acquire
    // writes the old level.
    KIRQL old = 0xFF;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock, 1u);
    EXPECT_TRUE(host.locks().held(&lock));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);

    // The DPC-level pair neither raises nor restores the IRQL, so the test raises it first and
    // lowers it itself at the end.
    uint8_t previous = host.raise_irql(sim::kDispatchLevel);
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_FALSE(host.locks().held(&lock));
    host.lower_irql(previous);
}

TEST_F(SyncTest, SpinLockRulesAreEnforced) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The expected violation is announced before the call that causes it. The message fragments
    // differ from step to step, so each one ties to its own rule.
    ExpectViolation("acquired twice");
    KIRQL again;
    KeAcquireSpinLock(&lock, &again);
    KeReleaseSpinLock(&lock, again);  // matches the refused acquisition: the first still holds it
    EXPECT_EQ(lock, 1u);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The first acquisition's saved level goes with the release that really frees the lock.
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(lock, 0u);
    ExpectViolation("released without being held");
    KeReleaseSpinLock(&lock, old);
    // The lock is free and the level is back at the one saved in old, which is too low for the
    // DPC-level acquire.
    ExpectViolation("KeAcquireSpinLockAtDpcLevel: IRQL");
    KeAcquireSpinLockAtDpcLevel(&lock);
    KeReleaseSpinLockFromDpcLevel(&lock);
    ExpectViolation("KeAcquireSpinLock: IRQL");
    // This is the opposite case: a device level is above DISPATCH_LEVEL, where the ordinary
    // acquire is refused.
    uint8_t previous = host.raise_irql(sim::kDirql);
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    host.lower_irql(previous);
}

struct Node {
    LIST_ENTRY link;
    int id;
};

TEST_F(SyncTest, InterlockedListInsertReturnsThePreviousTailAndRemoveHeadEmptiesInOrder) {
    LIST_ENTRY head;
    InitializeListHead(&head);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    Node a{{}, 1}, b{{}, 2};
    // Null means the list was empty; the second insert returns the first entry because that was
    // the tail before it.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a.link, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b.link, &lock), &a.link);
    // The list routine takes and releases the lock by itself, so neither the raised level nor the
    // lock may remain afterwards.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FALSE(host.locks().held(&lock));
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a.link);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b.link);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST_F(SyncTest, InterlockedListWithItsLockAlreadyHeldIsAViolation) {
    LIST_ENTRY head;
    InitializeListHead(&head);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    Node a{{}, 1};
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    ExpectViolation("acquired twice");
    // The insert acquires the lock it is given, so a caller already holding it makes a second
    // acquisition.
    ExInterlockedInsertTailList(&head, &a.link, &lock);
    KeReleaseSpinLock(&lock, old);
}

using SyncDeathTest = SyncTest;

TEST_F(SyncDeathTest, CorruptListEntryFastFails) {
    LIST_ENTRY head;
    InitializeListHead(&head);
    Node a{{}, 1};
    LIST_ENTRY stray;
    InsertTailList(&head, &a.link);
    // Removal checks that both neighbours point back at the entry. The head still does, but
    // stray's Flink points to itself, so the check on the Blink side fails.
    a.link.Blink = &stray;  // a neighbour that does not point back
    stray.Flink = &stray;
    // The death test runs its statement in a child process, so the list here stays corrupt but
    // unremoved, and the next check can use it again.
    EXPECT_DEATH(RemoveEntryList(&a.link), "fast fail: corrupt list entry");
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_DEATH(ExInterlockedRemoveHeadList(&head, &lock), "fast fail: corrupt list entry");
}

TEST_F(SyncDeathTest, BugCheckStopsTheMachineWithItsCode) {
    // The pattern is a regular expression, so the parentheses are escaped. The code is printed
    // with eight hex digits, the parameters without padding.
    EXPECT_DEATH(KeBugCheckEx(0xD1, 1, 2, 3, 4), "bug check: 0x000000D1 \\(0x1, 0x2, 0x3, 0x4\\)");
}

}  // namespace
