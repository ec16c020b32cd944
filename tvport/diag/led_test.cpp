// The beacon LED per family on the model: the mailbox commands and register writes each request
// and blink step leaves, the options built from what the firmware returned, off while a dump is
// pending, codes that do nothing, and a blink phase that advances only on success.
#include <gtest/gtest.h>

#include <vector>

#include "tvport/core/mailbox.h"
#include "tvport/diag/led.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using tv::testing::IoTest;

constexpr uint32_t kOn = 0x01ED0017;
constexpr uint32_t kOff = 0x01ED00FF;

class LedTest : public IoTest {
  protected:
    void Begin(uint16_t device_id) {
        ASSERT_NE(Boot(device_id, "dbglevel=2"), nullptr);
        ShareTracing();
        a_->AdapterState = TV_AS_READY;
    }
    void Led(uint32_t code) {
        AsDriver(sim::kDispatchLevel, [&] { TvProcessLED(a_, code); });
    }
    // The firmware options words 1-3 as a tool would have left them.
    void SetOptions(uint16_t mb1, uint16_t mb2, uint16_t mb3) {
        AsDriver(sim::kDispatchLevel, [&] {
            TvMailboxWords in = {};
            TvMailboxWords out = {};
            in[0] = 0x0038;
            in[1] = mb1;
            in[2] = mb2;
            in[3] = mb3;
            ASSERT_TRUE(TvMailboxCommandEx(a_, out, 4, 2, in));
        });
    }
    // Mailbox commands the firmware took since `from`, each with the registers the command is
    // documented to carry (the mailbox registers past them hold what an earlier command left),
    // padded with 0 to five.
    std::vector<std::vector<uint16_t>> Commands(size_t from) {
        std::vector<std::vector<uint16_t>> list;
        const auto& h = model_->state().mailbox_history;
        for (size_t i = from; i < h.size(); i++) {
            const uint16_t c = h[i].in[0];
            const size_t sent = c == 0x0028 || c == 0x0038 ? 4 : c == 0x0009 ? 3 : 5;
            std::vector<uint16_t> r(5, 0);
            for (size_t k = 0; k < sent; k++)
                r[k] = h[i].in[k];
            list.push_back(r);
        }
        return list;
    }
    size_t Mark() { return model_->state().mailbox_history.size(); }
    std::vector<uint32_t> GpioSince(size_t from) {
        const auto& g = model_->state().gpio_writes;
        return std::vector<uint32_t>(g.begin() + std::ptrdiff_t(from), g.end());
    }
    using Cmds = std::vector<std::vector<uint16_t>>;
};

TEST_F(LedTest, Family25xxDrivesTheGpioPinsWithOptionsFromTheFirmware) {
    Begin(0x2532);
    SetOptions(0x0123, 0x0009, 0x0007);
    size_t m = Mark();
    size_t g = model_->state().gpio_writes.size();
    Led(kOn);
    // Word 1 loses bit 8 and gains bit 6, word 2 is 0, word 3 is kept.
    EXPECT_EQ(Commands(m), (Cmds{{0x0028, 0, 0, 0, 0}, {0x0038, 0x0063, 0, 0x0007, 0}}));
    EXPECT_EQ(GpioSince(g), (std::vector<uint32_t>{0x00140014}));
    EXPECT_EQ(a_->LedBeacon, 1);
    EXPECT_EQ(a_->BlinkLed, 0);

    // The timer's blink steps alternate the pin levels, one a second.
    g = model_->state().gpio_writes.size();
    m = Mark();
    host.run_for(3 * sim::kSecond + 100 * sim::kMillisecond);
    EXPECT_EQ(GpioSince(g), (std::vector<uint32_t>{0x00140000, 0x00140014, 0x00140000}));
    for (const auto& c : Commands(m)) {
        EXPECT_NE(c[0], 0x0038) << "a blink step sends no options";
    }

    m = Mark();
    g = model_->state().gpio_writes.size();
    Led(kOff);
    // Off: bits 6 and 8 of word 1 cleared.
    EXPECT_EQ(Commands(m), (Cmds{{0x0028, 0, 0, 0, 0}, {0x0038, 0x0023, 0, 0x0007, 0}}));
    EXPECT_EQ(GpioSince(g), (std::vector<uint32_t>{0x00140000}));
    EXPECT_EQ(a_->LedBeacon, 0);
    g = model_->state().gpio_writes.size();
    host.run_for(2 * sim::kSecond);
    EXPECT_EQ(GpioSince(g).size(), 0u) << "no blink steps once off";
}

TEST_F(LedTest, Family25xxOffDuringAPendingDumpWritesOnlyTheGpio) {
    Begin(0x2532);
    Led(kOn);
    const size_t m = Mark();
    const size_t g = model_->state().gpio_writes.size();
    a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;  // a capture runs: the firmware is the dump's
    Led(kOff);
    a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
    EXPECT_EQ(Commands(m).size(), 0u);
    EXPECT_EQ(GpioSince(g), (std::vector<uint32_t>{0x00140000}));
    EXPECT_EQ(a_->LedBeacon, 0);
}

// A failed GET leaves the options as they are: nothing is built from an answer that is not one.
TEST_F(LedTest, Family25xxFailedGetSendsNoOptions) {
    Begin(0x2532);
    model_->fail_mailbox(0x0028, 0x4005);
    const size_t m = Mark();
    const size_t g = model_->state().gpio_writes.size();
    Led(kOn);
    EXPECT_EQ(Commands(m), (Cmds{{0x0028, 0, 0, 0, 0}}));
    EXPECT_EQ(GpioSince(g).size(), 0u);
    EXPECT_EQ(a_->LedBeacon, 0);
}

// The code is tested before the family is looked at.
TEST_F(LedTest, UnknownCodesChangeNothing) {
    Begin(0x2532);
    const size_t m = Mark();
    const size_t g = model_->state().gpio_writes.size();
    for (uint32_t code : {0u, 0x01ED0016u, 0x01ED0018u, 0x01EE0017u, 0xFFFFFFFFu, 0x000000FFu}) {
        Led(code);
    }
    EXPECT_EQ(Commands(m).size(), 0u);
    EXPECT_EQ(GpioSince(g).size(), 0u);
    EXPECT_EQ(a_->LedBeacon, 0);
}

TEST_F(LedTest, Class27LeavesTheBlinkingToTheFirmware) {
    Begin(0x2261);
    size_t m = Mark();
    const size_t g = model_->state().gpio_writes.size();
    Led(kOn);
    EXPECT_EQ(Commands(m),
              (Cmds{{0x0038, 0x0040, 0, 0, 0}, {0x003B, 0x000F, 0x0230, 0x0230, 0x4000}}));
    EXPECT_EQ(a_->LedBeacon, 1);
    m = Mark();
    host.run_for(3 * sim::kSecond);
    for (const auto& c : Commands(m)) {
        EXPECT_TRUE(c[0] != 0x003B && c[0] != 0x0038 && c[0] != 0x0001) << "no blink step";
    }
    EXPECT_EQ(GpioSince(g).size(), 0u);
    m = Mark();
    Led(kOff);
    EXPECT_EQ(Commands(m), (Cmds{{0x0038, 0, 0, 0, 0}}));
    EXPECT_EQ(a_->LedBeacon, 0);
}

TEST_F(LedTest, Class27FailuresLeaveTheBeaconAsItWas) {
    Begin(0x2261);
    model_->fail_mailbox(0x0038, 0x4005);
    size_t m = Mark();
    Led(kOn);
    EXPECT_EQ(Commands(m), (Cmds{{0x0038, 0x0040, 0, 0, 0}})) << "no LED command after it";
    EXPECT_EQ(a_->LedBeacon, 0);
    model_->fail_mailbox(0x003B, 0x4005);
    Led(kOn);
    EXPECT_EQ(a_->LedBeacon, 0);
    Led(kOn);
    EXPECT_EQ(a_->LedBeacon, 1);
    model_->fail_mailbox(0x0038, 0x4005);
    Led(kOff);
    EXPECT_EQ(a_->LedBeacon, 1);
}

TEST_F(LedTest, QuennaFcWritesItsLedRegistersAndBlinksOnlyOnSuccess) {
    Begin(0x2031);
    ASSERT_EQ(a_->FunctionNumber, 0);
    const size_t m = Mark();
    Led(kOn);
    ASSERT_FALSE(Commands(m).empty());
    EXPECT_EQ(Commands(m)[0], (std::vector<uint16_t>{0x0038, 0x0040, 0, 0, 0}));
    using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
    auto writes_since = [&](size_t from) {
        const auto& w = model_->state().remote_writes;
        return Writes(w.begin() + std::ptrdiff_t(from), w.end());
    };
    EXPECT_EQ(writes_since(0), (Writes{{0x00201320, 0x40002000}, {0x00201324, 0x40002000}}));
    EXPECT_EQ(a_->LedBeacon, 1);
    EXPECT_EQ(a_->BlinkLed, 0);

    // Phase 0 writes the dark value, phase 1 the lit one.
    size_t w = model_->state().remote_writes.size();
    host.run_for(2 * sim::kSecond + 100 * sim::kMillisecond);
    EXPECT_EQ(writes_since(w), (Writes{{0x00201320, 0x40004000},
                                       {0x00201324, 0x40004000},
                                       {0x00201320, 0x40002000},
                                       {0x00201324, 0x40002000}}));
    EXPECT_EQ(a_->BlinkLed, 0);

    // A failed write leaves the phase: the next step tries the same value again.
    model_->fail_mailbox(0x0001, 0x4005);
    host.run_for(sim::kSecond);
    EXPECT_EQ(a_->BlinkLed, 0);
    w = model_->state().remote_writes.size();
    host.run_for(sim::kSecond);
    EXPECT_EQ(writes_since(w), (Writes{{0x00201320, 0x40004000}, {0x00201324, 0x40004000}}));
    EXPECT_EQ(a_->BlinkLed, 1);

    const size_t off = Mark();
    Led(kOff);
    EXPECT_EQ(Commands(off), (Cmds{{0x0038, 0, 0, 0, 0}}));
    EXPECT_EQ(a_->LedBeacon, 0);
}

}  // namespace
