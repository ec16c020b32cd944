// DHI-2/3 re-initialisation against the DHI-2/3 Corvane model: the on-line step of a port that
// needs a reset resets the adapter and repeats the bring-up's mailbox sequence over the memory
// the first initialisation took; a failing command reports the re-initialisation's event code
// and leaves the port off line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crvstor/hostif/dhi23/dhi23_model_fixture.h"

namespace {

using crv::testing::Dhi23ModelTest;

constexpr uint8_t kReadRev = 0x11;
constexpr uint8_t kSetVar = 0x21;
constexpr uint8_t kReadConfig = 0x0B;
constexpr uint8_t kConfigPort = 0x88;
constexpr uint8_t kConfigRing = 0x09;
constexpr UCHAR kEventOnLine = 26;
constexpr size_t kFcDmaCleared = 5840;

class Dhi23Reinit : public Dhi23ModelTest {
  protected:
    void Boot(const std::string& parameters) {
        AttachModel();
        ASSERT_NO_FATAL_FAILURE(Prepare(parameters));
        ASSERT_EQ(Construct(), STATUS_SUCCESS);
        Enable();
        events().clear();
    }

    // Entry 17 for a port that needs a reset, as after a severe error.
    void OnLineAfterReset() {
        port23()->needsReset = 1;
        sim::DriverScope scope(host, crv::testing::kDriverName);
        port()->ops.PortOnLine(port(), 0);
    }
};

class Dhi23ReinitMode : public Dhi23Reinit, public ::testing::WithParamInterface<const char*> {};

TEST_P(Dhi23ReinitMode, OnLineStepResetsAndReconfiguresOverTheSameMemory) {
    ASSERT_NO_FATAL_FAILURE(Boot(GetParam()));
    const UCHAR dhi3 = port()->dhi3Mode;
    PUCHAR pcb = port23()->pcb;
    PUCHAR commandRings = port23()->commandRings;
    PUCHAR dma = static_cast<PUCHAR>(port()->fcDmaArea);
    const UCHAR incarnation = port()->incarnation;
    std::memset(dma, 0xA5, kFcDmaCleared);
    const uint64_t resets = model().state().stats.resets;

    OnLineAfterReset();

    EXPECT_GT(model().state().stats.resets, resets);
    EXPECT_TRUE(model().state().port_configured);
    EXPECT_FALSE(port()->portOffLine);
    EXPECT_FALSE(port23()->needsReset);
    EXPECT_TRUE(HasEvent(kEventOnLine));
    EXPECT_EQ(port()->dhi3Mode, dhi3);
    EXPECT_EQ(port()->incarnation, UCHAR(incarnation + 1));
    EXPECT_EQ(port23()->pcb, pcb);
    EXPECT_EQ(port23()->commandRings, commandRings);
    EXPECT_EQ(port()->fcDmaArea, dma);
    EXPECT_EQ(port()->hostMailbox, pcb + 128);
    bool cleared = true;
    for (size_t i = 0; i < kFcDmaCleared; ++i)
        cleared = cleared && dma[i] == 0;
    EXPECT_TRUE(cleared);
    for (UCHAR i = 0; i < DHI_MAX_RINGS; ++i)
        EXPECT_EQ(port()->ringTypes[i], i);
    // The link is started again on the rebuilt rings.
    EXPECT_TRUE(host.run_until([&] { return model().state().link_enabled; },
                               host.now() + 5 * sim::kSecond));
}

INSTANTIATE_TEST_SUITE_P(Modes, Dhi23ReinitMode, ::testing::Values("DhiMode=2", "DhiMode=3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(8) == "2" ? "Dhi2" : "Dhi3";
                         });

// A command the firmware refuses during re-initialisation reports the re-initialisation's
// code; the commands that stop the bring-up leave the port off line.
struct FailCase {
    const char* name;
    uint8_t command;
    unsigned skip;  // matching commands answered before the failing one
    UCHAR severity, code;
    bool offLine;
};

class Dhi23ReinitFailure : public Dhi23Reinit, public ::testing::WithParamInterface<FailCase> {};

TEST_P(Dhi23ReinitFailure, ReportsTheReinitialisationCode) {
    const FailCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Boot("DhiMode=3;PciMaxRead=2"));
    model().faults().fail_mailbox(c.command, 0x0001, 1, c.skip);
    OnLineAfterReset();
    bool found = false;
    for (const auto& e : events())
        found = found || (e.code == c.code && e.severity == c.severity);
    EXPECT_TRUE(found) << int(c.code);
    EXPECT_EQ(port()->portOffLine != 0, c.offLine);
    EXPECT_EQ(HasEvent(kEventOnLine), !c.offLine);
}

const FailCase kFailCases[] = {
    {"ReadRev", kReadRev, 0, 3, 13, true},
    {"ConfigPort", kConfigPort, 0, 3, 16, true},
    {"SetVar", kSetVar, 0, 2, 17, false},
    {"ReadConfig", kReadConfig, 0, 3, 18, false},
    {"FirstConfigRing", kConfigRing, 0, 3, 19, true},
    {"LastConfigRing", kConfigRing, 3, 3, 22, true},
};

INSTANTIATE_TEST_SUITE_P(Commands, Dhi23ReinitFailure, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
