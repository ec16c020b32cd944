// Spin-lock discipline: twice, unheld, out of order, and the IRQL each acquisition and
// release leaves behind.
#include "locks.h"

#include "host.h"
#include "testing.h"

namespace sim {
namespace {

using sim::testing::HostTest;

// Drives the lock tracker of a simulated host through acquire and release calls and checks the
// returned bool, the host's IRQL, the list of held locks and the recorded violations against each
// other. A lock is identified by the address of one of the int members; their values are not read.
// A test that provokes a violation announces its text with ExpectViolation first and then makes
// the offending call. The tests that loop over cases reuse one tracker, so each round ends with no
// lock held and the IRQL back at passive.
class LocksTest : public HostTest {
  protected:
    LockTracker& locks = host.locks();
    int dpc_lock = 0, startio_lock = 0, interrupt_lock = 0, kernel_a = 0, kernel_b = 0;
};

// The levels nest: passive to dispatch with the first lock, dispatch to DIRQL with the second,
// then one step down per release in reverse order.
TEST_F(LocksTest, AcquireRaisesToTheLockLevelAndReleaseRestoresIt) {
    EXPECT_TRUE(
        locks.acquire("StorPortAcquireSpinLock", &startio_lock, "StartIo lock", 1, kDispatchLevel));
    EXPECT_EQ(host.irql(), kDispatchLevel);
    EXPECT_TRUE(
        locks.acquire("StorPortAcquireSpinLock", &interrupt_lock, "Interrupt lock", 2, kDirql));
    EXPECT_EQ(host.irql(), kDirql);
    // The highest rank follows the locks held now: 2 here, and kRankUnordered again once none is
    // held.
    EXPECT_EQ(locks.highest_rank(), 2);
    EXPECT_TRUE(locks.release("StorPortReleaseSpinLock", &interrupt_lock));
    EXPECT_EQ(host.irql(), kDispatchLevel);
    EXPECT_TRUE(locks.release("StorPortReleaseSpinLock", &startio_lock));
    EXPECT_EQ(host.irql(), kPassiveLevel);
    EXPECT_TRUE(locks.held_locks().empty());
    EXPECT_EQ(locks.highest_rank(), kRankUnordered);
}

// Acquiring must not lower the IRQL. The lock asks for dispatch level while the host already runs
// at DIRQL, so the level stays, and the release returns to that same DIRQL.
TEST_F(LocksTest, AcquireAboveTheLockLevelKeepsTheCurrentLevel) {
    host.raise_irql(kDirql);
    EXPECT_TRUE(locks.acquire("KeAcquireSpinLock", &kernel_a, "kernel lock", kRankUnordered,
                              kDispatchLevel));
    EXPECT_EQ(host.irql(), kDirql);
    locks.release("KeReleaseSpinLock", &kernel_a);
    EXPECT_EQ(host.irql(), kDirql);
    // The test raised the level itself, so no release brings it down again.
    host.lower_irql(kPassiveLevel);
}

TEST_F(LocksTest, LockAcquiredTwiceIsAViolationAndIsHeldOnce) {
    // The scope supplies the driver name that the expected message starts with.
    DriverScope scope(host, "tvport");
    locks.acquire("StorPortAcquireSpinLock", &dpc_lock, "DPC lock", 0, kDispatchLevel);
    ExpectViolation(
        "tvport: StorPortAcquireSpinLock: spin lock acquired twice: 'DPC lock' is already held");
    EXPECT_FALSE(
        locks.acquire("StorPortAcquireSpinLock", &dpc_lock, "DPC lock", 0, kDispatchLevel));
    EXPECT_EQ(locks.held_locks().size(), 1u);
    locks.release("StorPortReleaseSpinLock", &dpc_lock);  // the refused acquisition's
    // Two acquire calls are answered by two releases. The first is matched with the refusal, and
    // this one frees the lock and brings the IRQL back to passive.
    locks.release("StorPortReleaseSpinLock", &dpc_lock);
    EXPECT_FALSE(locks.held(&dpc_lock));
    EXPECT_EQ(host.irql(), kPassiveLevel);
}

TEST_F(LocksTest, ReleaseOfALockNotHeldIsAViolation) {
    ExpectViolation("StorPortReleaseSpinLock: spin lock released without being held");
    // No acquisition came before, refused or not, so there is nothing to match this release with.
    // It returns false and leaves the level alone.
    EXPECT_FALSE(locks.release("StorPortReleaseSpinLock", &startio_lock));
    EXPECT_EQ(host.irql(), kPassiveLevel);
}

// A ranked lock must rank above the ranked lock already held: 1 then 2 passes, 1 then 0 and 1 then
// 1 are refused. An unordered lock on either side takes no part in the comparison.
TEST_F(LocksTest, OrderedLocksMustBeTakenInAscendingRank) {
    struct Case {
        int held_rank;
        int next_rank;
        bool refused;
    };
    const Case cases[] = {
        {1, 0, true},                // StartIo, then DPC
        {1, 1, true},                // the same rank again
        {1, 2, false},               // ascending
        {1, kRankUnordered, false},  // kernel locks carry no order
        {kRankUnordered, 0, false},
    };
    for (const Case& c : cases) {
        // The first lock asks for dispatch level and the second for DIRQL, so the IRQL alone shows
        // whether the second acquisition took effect.
        ASSERT_TRUE(locks.acquire("StorPortAcquireSpinLock", &kernel_a, "first lock", c.held_rank,
                                  kDispatchLevel));
        if (c.refused)
            ExpectViolation("spin lock acquired out of order: 'second lock' (rank");
        // Taken just before the call, so the check below measures a difference and does not depend
        // on what earlier rounds recorded.
        size_t before = host.violations().size();
        bool taken =
            locks.acquire("StorPortAcquireSpinLock", &kernel_b, "second lock", c.next_rank, kDirql);
        EXPECT_EQ(taken, !c.refused) << c.held_rank << " then " << c.next_rank;
        EXPECT_EQ(host.violations().size(), before + (c.refused ? 1 : 0));
        if (c.refused) {
            EXPECT_NE(host.violations().back().message.find("while holding 'first lock'"),
                      std::string::npos);
            EXPECT_EQ(host.irql(), kDispatchLevel);  // a refused acquisition does not raise
        } else {
            locks.release("StorPortReleaseSpinLock", &kernel_b);
        }
        // A refused round never releases the second lock. Freeing the first leaves no lock held,
        // which forgets the pending refusal, so the next round starts afresh.
        locks.release("StorPortReleaseSpinLock", &kernel_a);
        EXPECT_EQ(host.irql(), kPassiveLevel);
    }
}

// The driver releases what it believes it acquired: that release belongs to the refused
// acquisition and must neither report again nor free the lock the first acquisition holds.
TEST_F(LocksTest, ReleaseOfARefusedAcquisitionReportsNothingMore) {
    struct Case {
        const char* name;
        // The lock whose acquisition is refused while the start-I/O lock is held: that same lock
        // in the first row, a lower ranked one in the second.
        void* second;
        int rank;
        const char* violation;
    };
    const Case cases[] = {
        {"twice", &startio_lock, 20, "spin lock acquired twice: 'start-I/O lock' is already held"},
        {"out of order", &dpc_lock, 10,
         "spin lock acquired out of order: 'DPC lock' (rank 10) acquired while holding 'start-I/O "
         "lock' (rank 20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(locks.acquire("StorPortAcquireSpinLock", &startio_lock, "start-I/O lock", 20,
                                  kDispatchLevel));
        ExpectViolation(c.violation);
        size_t before = host.violations().size();
        const char* name = c.second == &startio_lock ? "start-I/O lock" : "DPC lock";
        EXPECT_FALSE(
            locks.acquire("StorPortAcquireSpinLock", c.second, name, c.rank, kDispatchLevel));
        EXPECT_EQ(locks.refused_pending(), 1u);
        // This release returns true although it frees nothing. The explicit passive level must
        // have no effect either, because the start-I/O lock is still held and needs dispatch
        // level.
        EXPECT_TRUE(locks.release("StorPortReleaseSpinLock", c.second, kPassiveLevel));
        EXPECT_EQ(host.violations().size(), before + 1);
        EXPECT_TRUE(locks.held(&startio_lock));
        EXPECT_EQ(host.irql(), kDispatchLevel);
        EXPECT_TRUE(locks.release("StorPortReleaseSpinLock", &startio_lock));
        EXPECT_EQ(host.irql(), kPassiveLevel);
        EXPECT_EQ(locks.refused_pending(), 0u);
    }
}

// A refusal the driver never releases is forgotten once it holds no lock, so that a later
// correct acquisition of that lock is released for real.
TEST_F(LocksTest, AnUnreleasedRefusalDoesNotSwallowALaterRelease) {
    locks.acquire("StorPortAcquireSpinLock", &startio_lock, "start-I/O lock", 20, kDispatchLevel);
    ExpectViolation("spin lock acquired out of order");
    // Rank 10 under a held rank 20 is refused, and the test deliberately makes no release for it.
    locks.acquire("StorPortAcquireSpinLock", &dpc_lock, "DPC lock", 10, kDispatchLevel);
    // Frees the last lock held and with it the pending refusal. If the refusal stayed, the release
    // of the DPC lock further down would be matched with it and the lock would remain held.
    locks.release("StorPortReleaseSpinLock", &startio_lock);
    EXPECT_EQ(locks.refused_pending(), 0u);
    ASSERT_TRUE(
        locks.acquire("StorPortAcquireSpinLock", &dpc_lock, "DPC lock", 10, kDispatchLevel));
    locks.release("StorPortReleaseSpinLock", &dpc_lock);
    EXPECT_FALSE(locks.held(&dpc_lock));
    EXPECT_EQ(host.irql(), kPassiveLevel);
}

// Releases in the order of acquisition instead of the reverse. Lock a raises passive to dispatch
// and b raises that to DIRQL; the final level must be passive, not the dispatch level that was
// current when b was taken.
TEST_F(LocksTest, ReleasingAnOlderLockFirstKeepsTheLevelUntilTheLastRelease) {
    locks.acquire("KeAcquireSpinLock", &kernel_a, "a", kRankUnordered, kDispatchLevel);
    locks.acquire("KeAcquireSpinLock", &kernel_b, "b", kRankUnordered, kDirql);
    EXPECT_TRUE(locks.release("KeReleaseSpinLock", &kernel_a));
    EXPECT_EQ(host.irql(), kDirql);  // b is still held
    ASSERT_EQ(locks.held_locks().size(), 1u);
    EXPECT_EQ(locks.held_locks()[0].name, "b");
    // A lock taken now is recorded under its own name after b, whatever was released before.
    locks.acquire("KeAcquireSpinLock", &kernel_a, "a lock with a longer name", kRankUnordered,
                  kDirql);
    // The address of kernel_a is used again under another name. The list keeps the order of
    // acquisition, so the new entry comes last.
    ASSERT_EQ(locks.held_locks().size(), 2u);
    EXPECT_EQ(locks.held_locks()[0].name, "b");
    EXPECT_EQ(locks.held_locks()[1].name, "a lock with a longer name");
    EXPECT_TRUE(locks.release("KeReleaseSpinLock", &kernel_a));
    EXPECT_EQ(host.irql(), kDirql);  // back to b's level, not a's
    EXPECT_TRUE(locks.release("KeReleaseSpinLock", &kernel_b));
    EXPECT_EQ(host.irql(), kPassiveLevel);  // back to the level before the first acquisition
}

TEST_F(LocksTest, ReleaseToAGivenLevelAndDeliveryOnTheWayDown) {
    bool ran = false;
    // The host gets a pointer to this object and the callback refers to a local, so both must live
    // until the DPC has been delivered.
    HostDpc dpc{[&] { ran = true; }, "tvport"};
    locks.acquire("KeAcquireSpinLock", &kernel_a, "a", kRankUnordered, kDirql);
    host.queue_dpc(&dpc);
    // The third argument names the level to drop to, here dispatch, although the lock was taken at
    // passive. The DPC stays queued at dispatch level and runs when the IRQL falls below it.
    locks.release("KeReleaseSpinLock", &kernel_a, kDispatchLevel);
    EXPECT_EQ(host.irql(), kDispatchLevel);
    EXPECT_FALSE(ran);
    host.lower_irql(kPassiveLevel);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace sim
