// The adapter lock against the host's lock checker: which message locks each mask takes, in
// ascending order and released in descending order, both forms, Storport's interrupt
// synchronisation, and the IRQL each form restores.
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/locks.h"

namespace {

using crv::testing::CrvAdapterTest;

// Filled in by ObserveUnderLock. The count adds up over several runs with the same object, so a
// test can tell a second run from the first.
struct Observed {
    uint8_t irql = 0;
    int calls = 0;
};

// Stands in for the work done under the adapter lock. It returns 0x5A, a value unlikely to appear
// by chance, so a test can check that the routine's own result comes back through the locking
// layer.
BOOLEAN ObserveUnderLock(PVOID LockArgument, PVOID Context) {
    (void)LockArgument;
    Observed* observed = static_cast<Observed*>(Context);
    observed->irql = sim::Host::current().irql();
    observed->calls++;
    return 0x5A;
}

class AdapterLockTest : public CrvAdapterTest {
  protected:
    AdapterLockTest() {
        // The rank of message 0's lock: message n's lock ranks n above it.
        adapter()->messageCount = 1;
        // Recording must be on before the first lock is taken, and it stays on for the test body.
        host.locks().set_recording(true);
        Observed o;
        CrvSanityRunSynchronized(adapter(), ObserveUnderLock, &o, TRUE, 1);
        // With one message and mask 1 the first event is the acquire of message 0's lock, so its
        // rank is the base for turning ranks into message numbers.
        rank0_ = host.locks().history().empty() ? 0 : host.locks().history().front().rank;
        host.locks().clear_history();
    }
    // Messages acquired and released, in the order the checker saw them.
    void Sequence(std::vector<int>* acquired, std::vector<int>* released) {
        // A rank of rank0_ + 3 becomes message 3. Locks that are not message locks would give
        // numbers that match no expected list.
        for (const sim::LockEvent& e : host.locks().history()) {
            (e.acquired ? acquired : released)->push_back(e.rank - rank0_);
        }
        // Starts the next sequence empty; a second call reports just the events after this one.
        host.locks().clear_history();
    }
    int rank0_ = 0;
};

// `expected` lists the messages in acquire order; the tests derive the release order by reversing
// it.
struct MaskCase {
    ULONG messages;
    ULONG mask;
    std::vector<int> expected;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << c.messages << " messages, mask 0x" << std::hex << c.mask;
}

// Both ends are included: Range(31, 39) gives nine messages.
std::vector<int> Range(int first, int last) {
    std::vector<int> v;
    for (int i = first; i <= last; i++)
        v.push_back(i);
    return v;
}

class AdapterLockMaskTest : public AdapterLockTest,
                            public ::testing::WithParamInterface<MaskCase> {};

TEST_P(AdapterLockMaskTest, RunSynchronizedTakesSelectedMessagesAscendingAndReleasesDescending) {
    const MaskCase& c = GetParam();
    adapter()->messageCount = c.messages;
    Observed o;
    EXPECT_EQ(CrvSanityRunSynchronized(adapter(), ObserveUnderLock, &o, TRUE, c.mask), 0x5A);
    EXPECT_EQ(o.calls, 1);
    std::vector<int> acquired, released;
    Sequence(&acquired, &released);
    EXPECT_EQ(acquired, c.expected);
    EXPECT_EQ(released, std::vector<int>(c.expected.rbegin(), c.expected.rend()));
    // When the mask selects no message, the routine still runs once, but at the caller's level.
    EXPECT_EQ(o.irql, c.expected.empty() ? sim::kPassiveLevel : sim::kDirql);
    EXPECT_EQ(host.irql(), sim::kPassiveLevel);
    EXPECT_TRUE(host.locks().held_locks().empty());
}

TEST_P(AdapterLockMaskTest, SplitFormTakesTheSameLocksAndRestoresTheLevel) {
    const MaskCase& c = GetParam();
    adapter()->messageCount = c.messages;
    // Starting above passive level shows that release brings back the saved level instead of
    // simply dropping to passive.
    host.raise_irql(sim::kDispatchLevel);
    STOR_LOCK_HANDLE handle;
    CrvSanityAcquireStorSpinLock(adapter(), InterruptLock, &handle, TRUE, c.mask);
    EXPECT_EQ(host.irql(), c.expected.empty() ? sim::kDispatchLevel : sim::kDirql);
    // Release works out the lock set again from the mask and the message count, so both must be
    // the same as at acquire. The handle keeps just the level saved with the lowest message.
    CrvSanityReleaseStorSpinLock(adapter(), &handle, TRUE, c.mask);
    EXPECT_EQ(host.irql(), sim::kDispatchLevel);
    host.lower_irql(sim::kPassiveLevel);
    std::vector<int> acquired, released;
    Sequence(&acquired, &released);
    EXPECT_EQ(acquired, c.expected);
    EXPECT_EQ(released, std::vector<int>(c.expected.rbegin(), c.expected.rend()));
    EXPECT_TRUE(host.locks().held_locks().empty());
}

std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Above 32 messages, bit 31 also stands for every message from 32 up: with 40 messages, 0x80000001
// selects 0 and 31 to 39, while 0x00000003 stays at 0 and 1. Bits beyond the message count are
// dropped, so 0x40 with 4 messages selects none. A count of exactly 32 still takes the 32-bit
// path.
INSTANTIATE_TEST_SUITE_P(Masks, AdapterLockMaskTest,
                         ::testing::Values(MaskCase{4, 0xFFFFFFFF, {0, 1, 2, 3}},
                                           MaskCase{40, 0x80000001, Concat({0}, Range(31, 39))},
                                           MaskCase{40, 0x00000003, {0, 1}},
                                           MaskCase{4, 0x00000040, {}},
                                           MaskCase{32, 0xFFFFFFFF, Range(0, 31)},
                                           MaskCase{64, 0xFFFFFFFE, Range(1, 63)},
                                           MaskCase{4, 0x0000000A, {1, 3}}),
                         sim::testing::PrintedName());

TEST_F(AdapterLockTest, WithoutMessageLocksTheRoutineRunsThroughSynchronizeAccess) {
    adapter()->messageCount = 4;
    Observed o;
    // Mask 0x40 selects none of the 4 messages, so reaching device level proves that the lock came
    // from Storport's synchronisation.
    EXPECT_EQ(CrvSanityRunSynchronized(adapter(), ObserveUnderLock, &o, FALSE, 0x40), 0x5A);
    EXPECT_EQ(o.calls, 1);  // the mask is ignored
    EXPECT_EQ(o.irql, sim::kDirql);
    EXPECT_EQ(host.irql(), sim::kPassiveLevel);
    for (const sim::LockEvent& e : host.locks().history()) {
        // The interrupt lock is expected to rank below the message locks.
        EXPECT_LT(e.rank, rank0_) << "a message lock was taken: " << e.name;
    }
}

TEST_F(AdapterLockTest, SplitFormWithoutMessageLocksUsesStorportsLockOrNothing) {
    adapter()->messageCount = 4;
    STOR_LOCK_HANDLE handle;
    CrvSanityAcquireStorSpinLock(adapter(), InterruptLock, &handle, FALSE, CRV_ALL_MESSAGES);
    EXPECT_EQ(host.irql(), sim::kDirql);
    EXPECT_EQ(host.locks().held_locks().size(), 1u);
    CrvSanityReleaseStorSpinLock(adapter(), &handle, FALSE, CRV_ALL_MESSAGES);
    EXPECT_EQ(host.irql(), sim::kPassiveLevel);

    // Drops the events of the first pair, so the empty check below covers the no-lock pair alone.
    host.locks().clear_history();
    CrvSanityAcquireStorSpinLock(adapter(), CRV_LOCK_TYPE_NONE, &handle, FALSE, CRV_ALL_MESSAGES);
    // Acquire stores the lock type even when it takes nothing; release reads it to know there is
    // nothing to give back.
    EXPECT_EQ(handle.Lock, (STOR_SPINLOCK)0);
    CrvSanityReleaseStorSpinLock(adapter(), &handle, FALSE, CRV_ALL_MESSAGES);
    EXPECT_TRUE(host.locks().history().empty());
    EXPECT_EQ(host.irql(), sim::kPassiveLevel);
}

// Each message lock saves its own previous level: dispatch for the first, device level for the
// later ones. Releasing in descending order therefore ends at dispatch.
TEST_F(AdapterLockTest, RunSynchronizedFromDispatchReturnsToDispatch) {
    adapter()->messageCount = 40;
    host.raise_irql(sim::kDispatchLevel);
    Observed o;
    CrvSanityRunSynchronized(adapter(), ObserveUnderLock, &o, TRUE, CRV_ALL_MESSAGES);
    EXPECT_EQ(o.irql, sim::kDirql);
    EXPECT_EQ(host.irql(), sim::kDispatchLevel);
    host.lower_irql(sim::kPassiveLevel);
}

// A DHI-2/3 response pass under the interrupt lock: the work it calls that asks for the adapter
// lock runs in place (taking the interrupt lock again would never return); the same flag seen
// below DIRQL (another processor's DPC) takes the lock as ever.
TEST_F(AdapterLockTest, UnderTheInterruptLockOfAResponsePassTheRoutineRunsInPlace) {
    adapter()->messageCount = 1;
    STOR_LOCK_HANDLE handle;
    CrvSanityAcquireStorSpinLock(adapter(), InterruptLock, &handle, FALSE, CRV_ALL_MESSAGES);
    adapter()->interruptHoldsAdapterLock = 1;
    // Cleared after the acquire, so an empty history below means the nested run took no lock.
    host.locks().clear_history();
    Observed o;
    EXPECT_EQ(CrvSanityRunSynchronized(adapter(), ObserveUnderLock, &o, FALSE, 0), 0x5A);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.irql, sim::kDirql);
    EXPECT_TRUE(host.locks().history().empty());
    CrvSanityReleaseStorSpinLock(adapter(), &handle, FALSE, CRV_ALL_MESSAGES);

    // Dispatch level is not above DISPATCH_LEVEL, so the flag, still set, no longer lets the
    // routine skip the lock.
    host.raise_irql(sim::kDispatchLevel);
    EXPECT_EQ(CrvSanityRunSynchronized(adapter(), ObserveUnderLock, &o, FALSE, 0), 0x5A);
    EXPECT_EQ(o.calls, 2);
    EXPECT_FALSE(host.locks().history().empty());  // the interrupt lock was taken
    host.lower_irql(sim::kPassiveLevel);
    adapter()->interruptHoldsAdapterLock = 0;
}

}  // namespace
