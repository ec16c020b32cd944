// The caching family's request ring against the caching adapter model: the wrap, the full ring
// with its one re-read of the firmware's out-index, and the reservation of a multi-entry command.
#include <cstring>

#include "tvport/core/srbext.h"
#include "tvport/testing/kw_fixture.h"

using namespace tv::testing;
using sim::kMillisecond;

namespace {

class KwRingsTest : public KwFixture {
  protected:
    void Start(uint16_t depth) {
        sim::tavrin::CachingConfig config;
        config.request_depth = depth;
        ASSERT_NE(Boot(config), nullptr);
    }
    bool Reserve(USHORT count, USHORT* slot) {
        std::vector<uint64_t> extension(sizeof(TvSrbExtension) / 8 + 1, 0);
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.SrbExtension = extension.data();
        TvSrbx(&srb)->RingSlot = count;
        bool ok = false;
        AsDriver(sim::kDispatchLevel, [&] { ok = TvKWReserveReqQueueEntries(a_, &srb); });
        *slot = TvSrbx(&srb)->RingSlot;
        return ok;
    }
};

TEST_F(KwRingsTest, TheLastSlotWrapsToTheRingBase) {
    Start(8);
    for (uint32_t i = 0; i < 7; i++)
        ASSERT_TRUE(SendCommandEntry(0x100 + i));
    RunFor(10 * kMillisecond);  // the firmware consumes them: out-index 7
    EXPECT_EQ(a_->KW.RequestIn, 7);
    EXPECT_EQ(a_->KW.RequestNext, a_->KW.RequestRing + 7 * 64);
    ASSERT_TRUE(SendCommandEntry(0x107));
    EXPECT_EQ(a_->KW.RequestIn, 0);
    EXPECT_EQ(a_->KW.RequestNext, a_->KW.RequestRing);
    EXPECT_EQ(model_->state().protocol_errors.size(), 0u);
}

TEST_F(KwRingsTest, AFullRingFailsUntilTheFirmwareMovesOn) {
    Start(8);
    model_->faults().ring_stalled = true;
    for (uint32_t i = 0; i < 7; i++)
        ASSERT_TRUE(SendCommandEntry(0x200 + i)) << i;  // depth − 1 entries fit
    const PUCHAR next = a_->KW.RequestNext;
    EXPECT_FALSE(SendCommandEntry(0x207));
    EXPECT_EQ(a_->KW.RequestIn, 7);
    EXPECT_EQ(a_->KW.RequestNext, next);
    model_->faults().ring_stalled = false;
    AsDriver(sim::kDispatchLevel, [&] { TvKWPublishRequests(a_); });  // the doorbell again
    RunFor(10 * kMillisecond);
    EXPECT_EQ(model_->state().request_out, 7);
    EXPECT_TRUE(SendCommandEntry(0x207));  // the re-read of 0xA4 finds the room
    EXPECT_EQ(a_->KW.RequestIn, 0);
    EXPECT_EQ(model_->state().protocol_errors.size(), 0u);
}

TEST_F(KwRingsTest, ACommandThatWouldOvertakeConsumesNothing) {
    Start(8);
    model_->faults().ring_stalled = true;
    for (uint32_t i = 0; i < 4; i++)
        ASSERT_TRUE(SendCommandEntry(0x300 + i));
    USHORT slot = 0;
    // Five entries from in-index 4: 5, 6, 7, then 0 is the firmware's out-index.
    EXPECT_FALSE(Reserve(5, &slot));
    EXPECT_EQ(slot, 0xFFFF);
    EXPECT_EQ(a_->KW.RequestIn, 4);
    EXPECT_EQ(a_->KW.RequestNext, a_->KW.RequestRing + 4 * 64);
    EXPECT_TRUE(Reserve(3, &slot));
    EXPECT_EQ(slot, 4);
    EXPECT_EQ(a_->KW.RequestIn, 7);
}

TEST_F(KwRingsTest, HostileEntryCountsReserveNothing) {
    Start(8);
    for (USHORT count : {USHORT(0), USHORT(8), USHORT(0xFFFF)}) {
        USHORT slot = 0;
        EXPECT_FALSE(Reserve(count, &slot)) << count;
        EXPECT_EQ(slot, 0xFFFF) << count;
        EXPECT_EQ(a_->KW.RequestIn, 0) << count;
    }
}

}  // namespace
