// Bring-up of a Tavrin adapter as far as the firmware load: the chip is reset, the image supplied
// with the driver goes through queue 0's request ring, the firmware model confirms every word
// and the checksum and runs it; mailbox commands then complete by the engine's own polling and,
// once the test enables interrupts, through the driver's line interrupt routine. Unloading the
// driver leaves no pool behind.
#include <algorithm>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/pool.h"
#include "sim/tavrin/image_builder.h"
#include "tvport/core/chip.h"
#include "tvport/core/mailbox.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

constexpr uint32_t kInterruptControl = 0x0C;
constexpr uint32_t kInterruptEnable = 0x08;

struct BringUpCase {
    uint16_t device_id;
    sim::tavrin::FirmwareSpec (*image)();
};

class BringUpTest : public TvTest {
  protected:
    BOOLEAN Mailbox(TvMailboxWords in, TvMailboxWords out, UCHAR out_count, UCHAR in_count) {
        BOOLEAN ok = FALSE;
        AsDriver(sim::kPassiveLevel,
                 [&] { ok = TvMailboxCommandEx(a_, out, out_count, in_count, in); });
        return ok;
    }
    TvDeviceExtension* a_ = nullptr;
};

TEST_F(BringUpTest,
       TheChipIsResetTheSuppliedFirmwareLoadedAndMailboxesCompletePolledAndByInterrupt) {
    const BringUpCase cases[] = {
        {0x2432, sim::tavrin::firmware_spec_24xx},
        {0x2532, sim::tavrin::firmware_spec_25xx},
    };
    for (const BringUpCase& c : cases) {
        SCOPED_TRACE(c.device_id);
        auto model = AddAdapter(c.device_id);
        sim::storport::StartOptions options;
        options.allow_msix = false;  // the line interrupt: TvIsr
        sim::storport::Adapter* adapter = Start(*model, options);
        ASSERT_NE(adapter, nullptr);
        a_ = Ext(adapter);
        ShareTracing();

        // Start-up: interrupts off and not serviced, queue 0's ring as the staging buffer (the
        // adapter start enabled them: they go off again as a restart finds them).
        a_->AdapterFlags |= TV_AF_POLLING;
        AsDriver(sim::kPassiveLevel, [&] {
            StorPortWriteRegisterUlong(a_, (PULONG)(a_->Regs24 + kInterruptControl), 0);
        });
        StagingRing staging(host, a_, 64);
        BOOLEAN reset = FALSE, loaded = FALSE;
        AsDriver(sim::kPassiveLevel, [&] {
            reset = TvResetRcp(a_);
            loaded = reset && TvLoadRiscCodeEx24(a_);
        });
        ASSERT_TRUE(reset);
        ASSERT_TRUE(loaded);

        // Every word where its segment says, and the firmware's own checksum.
        const auto image = sim::tavrin::build_firmware(c.image());
        uint32_t at = 0, mismatches = 0;
        for (int segment = 0; segment < 2; ++segment) {
            const uint32_t address = image[at + 2], length = image[at + 3];
            for (uint32_t i = 0; i < length; ++i)
                mismatches += model->risc_word(address + i) != image[at + i];
            at += length;
        }
        EXPECT_EQ(at, image.size());
        EXPECT_EQ(mismatches, 0u);
        const uint64_t line_interrupts = adapter->counters().interrupts;
        TvMailboxWords in{}, out{};
        in[0] = 0x0007;  // VERIFY CHECKSUM
        in[1] = USHORT(a_->FwStartAddress >> 16);
        in[2] = USHORT(a_->FwStartAddress);
        EXPECT_TRUE(Mailbox(in, out, 3, 2));
        EXPECT_TRUE(model->state().checksum_verified);
        in[0] = 0x0002;  // EXECUTE FIRMWARE
        in[3] = 0;
        EXPECT_TRUE(Mailbox(in, out, 4, 2));
        EXPECT_EQ(model->state().risc, sim::tavrin::RiscState::kRunning);

        // Polled: the engine runs the interrupt service itself; the port's routine is not called.
        std::fill(std::begin(in), std::end(in), USHORT(0));
        in[0] = 0x0008;  // ABOUT FIRMWARE
        EXPECT_TRUE(Mailbox(in, out, 1, 8));
        EXPECT_EQ(out[1], image[4]);
        EXPECT_EQ(out[2], image[5]);
        EXPECT_EQ(out[3], image[6]);
        EXPECT_EQ(out[6], image[7]);
        EXPECT_EQ(adapter->counters().interrupts, line_interrupts);

        // Interrupts on: the completion arrives through TvIsr.
        a_->AdapterFlags &= ~TV_AF_POLLING;
        AsDriver(sim::kPassiveLevel, [&] {
            StorPortWriteRegisterUlong(a_, (PULONG)(a_->Regs24 + kInterruptControl),
                                       kInterruptEnable);
        });
        std::fill(std::begin(in), std::end(in), USHORT(0));
        in[0] = 0x0006;  // MAILBOX REGISTER TEST: the registers come back as written
        for (int n = 1; n < 8; ++n)
            in[n] = USHORT(0x1111 * n);
        std::fill(std::begin(out), std::end(out), USHORT(0));
        EXPECT_TRUE(Mailbox(in, out, 8, 8));
        for (int n = 1; n < 8; ++n)
            EXPECT_EQ(out[n], USHORT(0x1111 * n)) << n;
        EXPECT_GT(adapter->counters().interrupts, line_interrupts);
        AsDriver(sim::kPassiveLevel, [&] {
            StorPortWriteRegisterUlong(a_, (PULONG)(a_->Regs24 + kInterruptControl), 0);
        });
        staging.Restore();
    }

    // Unload: nothing the driver allocated from pool is left.
    miniport_->unload();
    EXPECT_EQ(host.pool().outstanding_bytes("tvport"), 0u);
}

}  // namespace
}  // namespace tv::testing
