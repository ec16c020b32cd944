// Queue descriptors and rings on a started adapter's record: role bits, ring placement and
// alignment, QoS groups, index publication through the pointer-update ring and the doorbell
// pages, the submit locks, and the multi-queue pools.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/dma.h"
#include "platform/host/locks.h"
#include "platform/host/pool.h"

#include "tvport/core/queues.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

constexpr size_t kArea = 256 * 1024;

class QueueTest : public FlashTest {
  protected:
    // Starts a model and gives the record a DMA-mapped area standing in for the uncached
    // extension: pointer-update ring first, queue ring area after it.
    void Begin(uint16_t device_id) {
        ASSERT_NE(StartModel(device_id), nullptr);
        ShareTracing();
        area_.assign(kArea / sizeof(Line), Line{});
        ASSERT_TRUE(host.dma().map(area_.data(), kArea, "queue test", true));
        saved_ = *a_;
        a_->UncachedExtension = area_.data();
        a_->QueueRingArea =
            reinterpret_cast<PUCHAR>(area_.data()) + TV_PTRUPD_ENTRIES * 4 + offset_;
        a_->QueueRingAreaBytes = kArea - TV_PTRUPD_ENTRIES * 4 - offset_;
        a_->RequestRingDepth = 128;
        a_->Qom = 0;
    }
    void TearDown() override {
        if (a_ != nullptr) {
            // Put back what the driver had, so its stop sequence sees its own layout.
            *a_ = saved_;
            host.dma().unmap(area_.data(), kArea);
        }
        FlashTest::TearDown();
    }
    BOOLEAN Layout(USHORT queues, USHORT responses, ULONG rq = 0, ULONG cq = 0, ULONG qd = 0) {
        a_->NumQueueDescriptors = queues;
        a_->NumRqs = queues;
        a_->NumCqs = responses;
        return Run([&] { return TvInitMq(a_, rq, cq, qd); });
    }
    TvQueueDescriptor* Q(ULONG q) { return TvGetQueueDescriptor(a_, q); }
    // A register of the 24xx-style window as the chip presents it.
    ULONG Reg(ULONG offset) {
        return Run([&] {
            return StorPortReadRegisterUlong(a_, reinterpret_cast<PULONG>(a_->Regs24 + offset));
        });
    }

    // The uncached extension starts on a cache line, whatever the heap's own alignment.
    struct alignas(64) Line {
        uint64_t words[8];
    };
    std::vector<Line> area_;
    size_t offset_ = 0;
    TvDeviceExtension saved_{};
};

TEST_F(QueueTest, RoleBitsMarkTheOnlyFurtherAndLastQueues) {
    Begin(0x2432);
    struct Case {
        USHORT queues;
        std::vector<ULONG> roles;
    } cases[] = {{1, {0x0C}}, {2, {0x00, 0x0A}}, {4, {0x00, 0x06, 0x06, 0x0A}}};
    for (const Case& c : cases) {
        ASSERT_TRUE(Layout(c.queues, c.queues));
        for (ULONG q = 0; q < c.queues; ++q) {
            EXPECT_EQ(Q(q)->Flags & (TV_QD_ROLE_MASK | TV_QD_ALWAYS), TV_QD_ALWAYS | c.roles[q])
                << c.queues << " q " << q;
            EXPECT_EQ(Q(q)->QueueNumber, q);
            EXPECT_EQ(Q(q)->SlotCount, 1024u);
            EXPECT_EQ(Q(q)->Outstanding, Q(q)->OutstandingTable);
        }
    }
    a_->Qom = TV_QOM_SHARED_REQUEST_QUEUE;
    ASSERT_TRUE(Layout(1, 1));
    EXPECT_EQ(Q(0)->Flags & ~ULONG(TV_QD_OWN_DOORBELL), 0x100u | 0x0C | 0x01);
}

TEST_F(QueueTest, RingsFollowEachOtherAndQueuesBeyondTheResponseCountHaveNone) {
    offset_ = 0;  // the area starts on a boundary: the rings start 64 bytes above it
    Begin(0x2432);
    ASSERT_TRUE(Layout(3, 2));
    const auto base = reinterpret_cast<uintptr_t>(a_->QueueRingArea) + 64;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Q(0)->RequestRing), base);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Q(1)->RequestRing), base + 128 * 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Q(2)->RequestRing), base + 2 * 128 * 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Q(0)->ResponseRing), base + 3 * 128 * 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Q(1)->ResponseRing), base + 3 * 128 * 64 + 4096);
    EXPECT_EQ(Q(2)->ResponseRing, nullptr);
    EXPECT_EQ(Q(0)->NextRequestEntry, Q(0)->RequestRing);
    EXPECT_EQ(Q(1)->NextResponseEntry, Q(1)->ResponseRing);
    EXPECT_NE(Q(0)->RequestRingPhysical, 0u);
    EXPECT_EQ(Q(1)->ResponseRingPhysical - Q(0)->ResponseRingPhysical, 4096u);
    for (ULONG e = 0; e < 64; ++e) {
        uint32_t stamp;
        std::memcpy(&stamp, Q(1)->ResponseRing + e * 64 + 60, 4);
        EXPECT_EQ(stamp, 0xDEADDEADu);
    }
    EXPECT_EQ(a_->PtrUpdRing, reinterpret_cast<PULONG>(area_.data()));
    EXPECT_EQ(a_->PtrUpdIndex, 0);
}

TEST_F(QueueTest, RingAreaAlignsUpTo64AndThe27xxClassAddsAnEntryPerRequestRing) {
    offset_ = 8;
    Begin(0x2432);
    a_->ExtraFlags4 |= TV_XF4_CLASS_27XX;
    ASSERT_TRUE(Layout(2, 2));
    const auto start = reinterpret_cast<uintptr_t>(a_->QueueRingArea);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Q(0)->RequestRing), (start + 63) & ~uintptr_t(63));
    EXPECT_EQ(Q(1)->RequestRing - Q(0)->RequestRing, 129 * 64);
    EXPECT_EQ(Q(0)->ResponseRing - Q(0)->RequestRing, 2 * 129 * 64);
}

TEST_F(QueueTest, PoolsAreAllocatedWithSlackAndRingsInThemAlignTo256) {
    Begin(0x2432);
    ULONG rq = 2 * 128 * 64, cq = 2 * 4096, qd = 2 * sizeof(TvQueueDescriptor);
    ASSERT_TRUE(Run([&] { return TvAllocMq(a_, &rq, &cq, &qd); }));
    EXPECT_EQ(rq, 2u * 128 * 64 + 4096);
    EXPECT_EQ(cq, 2u * 4096 + 4096);
    // The ring pools are contiguous memory the firmware reaches; the descriptors are pool.
    for (PVOID pool : {a_->PoolRequestRings, a_->PoolCompletionRings}) {
        const sim::PoolBlock* block = host.pool().find(pool);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->kind, sim::PoolKind::Contiguous);
    }
    a_->Qom = TV_QOM_POOL_REQUEST_RINGS | TV_QOM_POOL_COMPLETION_RINGS | TV_QOM_POOL_DESCRIPTORS;
    ASSERT_TRUE(Layout(2, 2, rq, cq, qd));
    const auto rqBase = reinterpret_cast<uintptr_t>(a_->PoolRequestRings);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Q(0)->RequestRing), (rqBase + 255) & ~uintptr_t(255));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Q(0)->ResponseRing),
              (reinterpret_cast<uintptr_t>(a_->PoolCompletionRings) + 255) & ~uintptr_t(255));
    EXPECT_EQ(static_cast<PVOID>(Q(0)), a_->PoolQueueDescriptors);
    // A pool address already on a 256-byte boundary is where the first ring starts.
    PVOID const allocated = a_->PoolRequestRings;
    a_->PoolRequestRings = reinterpret_cast<PVOID>((rqBase + 256) & ~uintptr_t(255));
    ASSERT_TRUE(Layout(2, 2, rq - 256, cq, qd));
    EXPECT_EQ(static_cast<PVOID>(Q(0)->RequestRing), a_->PoolRequestRings);
    a_->PoolRequestRings = allocated;
    Run([&] {
        TvReleaseMqPools(a_);
        return 0;
    });
    EXPECT_EQ(a_->PoolRequestRings, nullptr);
    EXPECT_EQ(a_->PoolCompletionRings, nullptr);
    EXPECT_EQ(a_->PoolQueueDescriptors, nullptr);
    EXPECT_EQ(Run([&] { return TvFree(a_, nullptr, "none"); }), 0xC1000001u);
}

TEST_F(QueueTest, AFailedPoolAllocationFreesTheOthersAndReportsZeroSizes) {
    Begin(0x2432);
    auto blocks = [&](uint32_t tag) {
        size_t n = 0;
        for (const auto& b : host.pool().outstanding("tvport"))
            n += b.tag == tag ? 1 : 0;
        return n;
    };
    // The request pool succeeds, the completion pool not.
    host.faults().arm("StorPortAllocateContiguousMemorySpecifyCacheNode", 1, 1);
    ULONG rq = 8192, cq = 8192, qd = 4096;
    EXPECT_FALSE(Run([&] { return TvAllocMq(a_, &rq, &cq, &qd); }));
    EXPECT_EQ(rq, 0u);
    EXPECT_EQ(cq, 0u);
    EXPECT_EQ(qd, 0u);
    EXPECT_EQ(a_->PoolRequestRings, nullptr);
    EXPECT_EQ(a_->PoolCompletionRings, nullptr);
    EXPECT_EQ(blocks(0x6D437453),
              0u);  // the request pool ('StCm' contiguous memory) was handed back
    EXPECT_EQ(CountLines("TvAllocMq: Cq status"), 1u);
}

TEST_F(QueueTest, DescriptorsOrRingsThatDoNotFitLayNothingOut) {
    Begin(0x2432);
    a_->QueueRingAreaBytes = 4 * 128 * 64;  // request rings fit, response rings not
    EXPECT_FALSE(Layout(4, 4));
    a_->NumQueueDescriptors = 0;
    EXPECT_FALSE(Layout(TV_INLINE_QUEUE_DESCRIPTORS + 1, 0));
    // The crash-dump instance's smaller extension holds only as many inline descriptors as fit
    // behind the record; the `dump` parameter on a full-size registration limits nothing.
    a_->QueueRingAreaBytes = kArea - TV_PTRUPD_ENTRIES * 4;
    const ULONG registered = TvDriver.DeviceExtensionBytes;
    TvDriver.DeviceExtensionBytes = TV_DUMP_DEVICE_EXTENSION_SIZE;
    const size_t fixed = (sizeof(TvDeviceExtension) + 7) & ~size_t(7);
    const USHORT fit = USHORT((TV_DUMP_DEVICE_EXTENSION_SIZE - fixed) / sizeof(TvQueueDescriptor));
    EXPECT_FALSE(Layout(USHORT(fit + 1), 1));
    EXPECT_TRUE(Layout(fit, 1));
    TvDriver.DeviceExtensionBytes = TV_DEVICE_EXTENSION_SIZE;
    a_->DumpParameter = 1;
    EXPECT_TRUE(Layout(USHORT(fit + 1), 1));
    a_->DumpParameter = 0;
    TvDriver.DeviceExtensionBytes = registered;
}

TEST_F(QueueTest, QosGroupsFollowTheQueueOperatingMode) {
    Begin(0x2432);
    a_->QosGroupCount = 2;
    a_->QosLevels[0] = 0xFF;  // default priority 5
    a_->QosLevels[1] = 0x83;  // high priority 3
    a_->QosLevels[2] = 0x02;
    a_->QosLevels[3] = 0x07;
    struct Case {
        ULONG qom;
        USHORT queues, responses;
        std::vector<USHORT> groups, priorities;
        std::vector<bool> high;
    } cases[] = {
        // Groups off: every queue on the default priority.
        {0, 4, 2, {0, 0, 0, 0}, {5, 5, 5, 5}, {false, false, false, false}},
        // Groups on, separate request queues: the counter advances from the response count on.
        {TV_QOM_QOS_GROUPS,
         5,
         2,
         {0, 0, 1, 2, 3},
         {5, 5, 3, 2, 7},
         {false, false, true, false, false}},
        // Shared request queue: queue 1 is skipped, the counter stops at G + 1.
        {TV_QOM_QOS_GROUPS | TV_QOM_SHARED_REQUEST_QUEUE,
         5,
         5,
         {0, 0, 1, 2, 3},
         {5, 5, 3, 2, 7},
         {false, false, true, false, false}},
        // Full groups: the counter advances on multiples of the response count.
        {TV_QOM_QOS_GROUPS | TV_QOM_FULL_QOS_GROUPS,
         6,
         2,
         {0, 0, 1, 1, 2, 2},
         {5, 5, 3, 3, 2, 2},
         {false, false, true, true, false, false}},
    };
    for (const Case& c : cases) {
        a_->Qom = c.qom;
        ASSERT_TRUE(Layout(c.queues, c.responses));
        for (ULONG q = 0; q < c.queues; ++q) {
            EXPECT_EQ(Q(q)->QosGroup, c.groups[q]) << std::hex << c.qom << " q " << q;
            EXPECT_EQ(Q(q)->Priority, c.priorities[q]) << std::hex << c.qom << " q " << q;
            EXPECT_EQ((Q(q)->Flags & TV_QD_HIGH_PRIORITY) != 0, c.high[q])
                << std::hex << c.qom << " q " << q;
        }
    }
}

TEST_F(QueueTest, PointerUpdateRingWrapsAt511AndRefusesWhenFull) {
    Begin(0x2432);
    ASSERT_TRUE(Layout(2, 2));
    auto ring = reinterpret_cast<const uint32_t*>(area_.data());
    // Chip consumer still at 0: 511 entries fit, the 512th would make the ring look empty.
    for (USHORT i = 0; i < 511; ++i) {
        ASSERT_TRUE(Run([&] { return TvUpdateReqQueueInPointer(a_, Q(1), USHORT(i + 1)); })) << i;
    }
    EXPECT_EQ(ring[0], 0x00010001u);  // index 1, queue 1, request in
    EXPECT_EQ(ring[510], 0x000101FFu);
    EXPECT_EQ(a_->PtrUpdIndex, 511);
    const uint32_t before = ring[511];
    EXPECT_FALSE(Run([&] { return TvUpdateReqQueueInPointer(a_, Q(1), 0x200); }));
    EXPECT_EQ(ring[511], before);
    EXPECT_EQ(a_->PtrUpdIndex, 511);

    // With the consumer elsewhere the entry at 511 is written and the ring wraps to its base.
    a_->PtrUpdConsumer = 7;
    Q(0)->ResponseOut = 0x21;
    EXPECT_TRUE(Run([&] { return TvUpdateRspQueueOutPointer(a_, Q(0)); }));
    EXPECT_EQ(ring[511], 0x80000021u);  // response out, queue 0
    EXPECT_EQ(a_->PtrUpdIndex, 0);
    EXPECT_EQ(a_->PtrUpdEntry, a_->PtrUpdRing);
}

TEST_F(QueueTest, AFullLookingRingRereadsTheChipsConsumerBeforeRefusing) {
    Begin(0x2432);
    ASSERT_TRUE(Layout(2, 2));
    auto ring = reinterpret_cast<const uint32_t*>(area_.data());
    // The cached consumer says the next slot is taken; the chip (consumer 0) has moved on.
    a_->PtrUpdIndex = 4;
    a_->PtrUpdEntry = a_->PtrUpdRing + 4;
    a_->PtrUpdConsumer = 5;
    ASSERT_EQ(Reg(TV_REG_PTRUPD_CONSUMER), 0u);
    EXPECT_TRUE(Run([&] { return TvUpdateReqQueueInPointer(a_, Q(1), 9); }));
    EXPECT_EQ(a_->PtrUpdConsumer, 0);
    EXPECT_EQ(ring[4], 0x00010009u);
    EXPECT_EQ(a_->PtrUpdIndex, 5);
    EXPECT_EQ(Reg(TV_REG_PTRUPD_PRODUCER), 5u);  // the producer told to the chip
}

TEST_F(QueueTest, DoorbellPagesCarryTheIndexesOnNewerParts) {
    Begin(0x2532);
    ASSERT_NE(a_->DoorbellWindow, nullptr);
    a_->FwAttributes |= 0x40;
    ASSERT_TRUE(Layout(3, 3));
    for (ULONG q = 0; q < 3; ++q) {
        EXPECT_EQ(Q(q)->Doorbell, a_->DoorbellWindow + q * 4096);
        EXPECT_NE(Q(q)->Flags & TV_QD_OWN_DOORBELL, 0u);
    }
    const uint32_t ringBefore = reinterpret_cast<const uint32_t*>(area_.data())[0];
    EXPECT_TRUE(Run([&] { return TvUpdateReqQueueInPointer(a_, Q(2), 5); }));
    EXPECT_EQ(reinterpret_cast<const uint32_t*>(area_.data())[0],
              ringBefore);  // no pointer-update entry
    EXPECT_EQ(a_->PtrUpdIndex, 0);

    // A request queue without its page cannot tell the chip: the sender must withdraw.
    PUCHAR own = Q(1)->Doorbell;
    Q(1)->Doorbell = nullptr;
    EXPECT_FALSE(Run([&] { return TvUpdateReqQueueInPointer(a_, Q(1), 7); }));
    Q(1)->Doorbell = own;

    // The in index goes to offset 0 of the page, the out index to 0x0C. The model keeps no
    // queue state before the firmware runs, so the page is aimed at the window's pointer-update
    // producer register (0x2C), which reads back what was last written to it.
    TvQueueDescriptor* q2 = Q(2);
    PUCHAR page = q2->Doorbell;
    q2->Doorbell = a_->Regs24 + TV_REG_PTRUPD_PRODUCER - TV_DOORBELL_REQUEST_IN;
    EXPECT_TRUE(Run([&] { return TvUpdateReqQueueInPointer(a_, q2, 0x11); }));
    EXPECT_EQ(Reg(TV_REG_PTRUPD_PRODUCER), 0x11u);
    q2->Doorbell = a_->Regs24 + TV_REG_PTRUPD_PRODUCER - TV_DOORBELL_RESPONSE_OUT;
    q2->ResponseOut = 0x22;
    EXPECT_TRUE(Run([&] { return TvUpdateRspQueueOutPointer(a_, q2); }));
    EXPECT_EQ(Reg(TV_REG_PTRUPD_PRODUCER), 0x22u);
    q2->Doorbell = page;
}

TEST_F(QueueTest, QueueZeroTakesTheStartIoLockAndOthersTheBusyWord) {
    Begin(0x2432);
    a_->ExtraFlags |= TV_XF_MSI_PER_MESSAGE;
    a_->ExtraFlags4 |= TV_XF4_MSILOCK;
    ASSERT_TRUE(Layout(2, 2));
    Q(0)->Flags |= TV_QD_MSIX_LOCK;  // queue 0 ignores the message-lock configuration
    STOR_LOCK_HANDLE handle;
    AsDriver(sim::kDispatchLevel, [&] {
        EXPECT_EQ(TvAcquireQueueLock(a_, Q(0), &handle), 0u);
        EXPECT_EQ(Q(0)->BusyWord, 1);
        ASSERT_EQ(host.locks().held_locks().size(), 1u);
        EXPECT_EQ(host.locks().held_locks()[0].name, "start-I/O lock");
        TvReleaseQueueLock(a_, Q(0), &handle);
        EXPECT_EQ(Q(0)->BusyWord, 0);
        EXPECT_TRUE(host.locks().held_locks().empty());
        EXPECT_EQ(TvAcquireQueueLock(a_, Q(1), &handle), 0u);
        EXPECT_EQ(Q(1)->BusyWord, 1);
        TvReleaseQueueLock(a_, Q(1), &handle);
        EXPECT_EQ(Q(1)->BusyWord, 0);
    });
}

TEST_F(QueueTest, ARefusedMessageLockLeavesTheQueueFreeAndItsReleaseDoesNothing) {
    Begin(0x2432);
    a_->ExtraFlags |= TV_XF_MSI_PER_MESSAGE;
    a_->ExtraFlags4 |= TV_XF4_MSILOCK;
    ASSERT_TRUE(Layout(2, 2));
    Q(1)->Flags |= TV_QD_MSIX_LOCK;
    Q(1)->MsiInfo.MessageId = 40;  // a message Storport never granted: the lock call refuses
    ExpectViolation("no such message");
    STOR_LOCK_HANDLE handle{};
    AsDriver(sim::kDispatchLevel, [&] {
        EXPECT_NE(TvAcquireQueueLock(a_, Q(1), &handle), 0u);
        EXPECT_EQ(Q(1)->BusyWord, 0);
        const size_t refusals = host.violations().size();
        TvReleaseQueueLock(a_, Q(1), &handle);
        EXPECT_EQ(host.violations().size(), refusals);  // no release call reached Storport
        EXPECT_EQ(Q(1)->BusyWord, 0);
        EXPECT_TRUE(host.locks().held_locks().empty());
    });
    EXPECT_EQ(CountLines("TvAcquireQueueLock: q 1 msg 40"), 1u);
}

TEST_F(QueueTest, FreeAllReturnsTheSeparateLayoutsBlocksAndClearsTheirPointers) {
    Begin(0x2432);
    auto alloc = [&](ULONG bytes) {
        PVOID p = nullptr;
        EXPECT_EQ(Run([&] { return StorPortAllocatePool(a_, bytes, TV_TAG_MQ_REQUEST, &p); }), 0u);
        std::memset(p, 0, bytes);
        return p;
    };
    auto ring = [&](ULONG bytes) {
        PVOID p = nullptr;
        PHYSICAL_ADDRESS low{}, high{}, boundary{};
        high.QuadPart = -1;
        EXPECT_EQ(Run([&] {
                      return StorPortAllocateContiguousMemorySpecifyCacheNode(
                          a_, bytes, low, high, boundary, MmNonCached, 0, &p);
                  }),
                  0u);
        return static_cast<PUCHAR>(p);
    };
    // Without the separate layout nothing is the routine's to free.
    a_->QueueMessageTargets = reinterpret_cast<PVOID>(0x1000);
    EXPECT_EQ(Run([&] { return TvFreeAll(a_); }), 0xC1000001u);
    EXPECT_EQ(a_->QueueMessageTargets, reinterpret_cast<PVOID>(0x1000));

    a_->Qom = TV_QOM_SEPARATE_LAYOUT | TV_QOM_DESCRIPTOR_TABLE;
    a_->NumQueueDescriptors = 2;
    a_->NumRqs = 2;
    a_->NumCqs = 1;
    a_->RequestRingDepth = 128;
    a_->QueueMessageTargets = alloc(64);
    a_->MessageTargetTable = static_cast<TvMessageTarget*>(a_->QueueMessageTargets);
    a_->QueueDescriptorBlock = alloc(64);
    // Pointer table: two descriptors, two request rings, one response ring.
    a_->QueueDescriptorTable = static_cast<TvQueueDescriptor**>(alloc(5 * sizeof(PVOID)));
    a_->RequestRingTable = reinterpret_cast<PUCHAR*>(a_->QueueDescriptorTable + 2);
    a_->ResponseRingTable = a_->RequestRingTable + 2;
    // The descriptors the table points at are kept in test memory, so they can be looked at after.
    std::vector<TvQueueDescriptor> queues(2);
    for (ULONG q = 0; q < 2; ++q) {
        a_->QueueDescriptorTable[q] = &queues[q];
        a_->RequestRingTable[q] = ring(129 * 64);
        queues[q].RequestRing = a_->RequestRingTable[q];
        queues[q].NextRequestEntry = queues[q].RequestRing;
    }
    a_->ResponseRingTable[0] = ring(65 * 64);  // queue 1 has no response ring
    queues[0].ResponseRing = a_->ResponseRingTable[0];
    queues[0].NextResponseEntry = queues[0].ResponseRing;
    EXPECT_EQ(Run([&] { return TvFreeAll(a_); }), 0u);
    EXPECT_EQ(a_->QueueMessageTargets, nullptr);
    EXPECT_EQ(a_->MessageTargetTable, nullptr);
    EXPECT_EQ(a_->QueueDescriptorBlock, nullptr);
    EXPECT_EQ(a_->QueueDescriptorTable, nullptr);
    EXPECT_EQ(a_->RequestRingTable, nullptr);
    EXPECT_EQ(a_->Qom & (TV_QOM_SEPARATE_LAYOUT | TV_QOM_DESCRIPTOR_TABLE), 0u);
    for (const TvQueueDescriptor& q : queues) {
        EXPECT_EQ(q.RequestRing, nullptr);
        EXPECT_EQ(q.NextRequestEntry, nullptr);
        EXPECT_EQ(q.ResponseRing, nullptr);
        EXPECT_EQ(q.NextResponseEntry, nullptr);
    }
    for (const auto& b : host.pool().outstanding("tvport")) {
        EXPECT_NE(b.tag, ULONG(TV_TAG_MQ_REQUEST));
        EXPECT_NE(b.kind, sim::PoolKind::Contiguous);
    }
}

}  // namespace
}  // namespace tv::testing
