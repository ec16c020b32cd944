// Fabric priority on a started 27xx-class adapter with QoS target records in flash, on a switch
// whose management server answers GFO: the query's bytes, the CS_CTL mapping the firmware gets,
// what each failure turns off, and the per-LUN priority bytes each device receives.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/byte_order.h"
#include "sim/fabric/fabric.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/response.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/fabric_priority.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kSecond;

constexpr ULONG kLunPriority = 0x00010000;  // ExtraFlags5 bit 16
constexpr ULONG kFlashValid = 0x00040000;   // bit 18
constexpr ULONG kFlashToCopy = 0x00080000;  // bit 19
constexpr uint32_t kQosFlash = 0x440000;    // 27xx class, function 0
constexpr uint32_t kManagementServer = 0xFFFFFA;

class FabricPriorityTest : public IoTest {
  protected:
    // Flash records for targets 1 and 3; targets 1, 2 and 3 on the switch.
    void Begin() {
        before_start_ = [this] {
            const auto block = QosTargetBlock({1, 3});
            model_->flash().write(kQosFlash, block.data(), block.size());
        };
        // FDMI off: its HBA registration would make the query due on its own, before the test
        // has its devices and faults in place.
        ASSERT_NE(Boot(0x2261, "keensanzt=1;regfdmi=0"), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        ASSERT_NE(a_->ExtraFlags5 & kLunPriority, 0u);
        ASSERT_NE(a_->ExtraFlags5 & kFlashValid, 0u);
        ASSERT_NE(a_->ExtraFlags5 & kFlashToCopy, 0u);
        // The start-up discovery and the registrations the timer starts after it run first, so
        // that the loop IDs below are the test's and its faults meet only the query.
        ASSERT_TRUE(RunUntilDiscoveryQuiet(a_));
        a_->RATov = 10;
        for (uint32_t n = 1; n <= 3; n++)
            device_[n] = Present(AddTarget(n, {sim::fabric::LunConfig{}}), 0, UCHAR(n - 1),
                                 USHORT(0x80 + n), TV_DF_PUBLIC);
        // The FDMI chain logs in to the management server; here the driver's login entry does.
        AsDriver(sim::kDispatchLevel, [&] {
            USHORT words[TV_MAILBOX_COUNT] = {0x006F, TvGetVpMsLoopId(a_, 0), 0x00FF, 0xFFFA, 2};
            ASSERT_EQ(TvPostSrblessMbxEntry(a_, words, 0, AQ_IOCB_SIG_NS_LOGIN), 0u);
        });
        host.run_for(kSecond);
    }
    void Query() {
        mappings_before_ = Mappings().size();
        AsDriver(sim::kDispatchLevel, [&] { TvSendGFO(a_); });
        host.run_for(3 * kSecond);
    }
    std::vector<std::array<uint16_t, 32>> Mappings() const {
        std::vector<std::array<uint16_t, 32>> m;
        for (const auto& in : model_->state().set_parameters)
            if (in[1] == 0x0E00)
                m.push_back(in);
        return m;
    }
    const UCHAR* Priorities(uint32_t n) const {
        const size_t index = device_[n] - a_->DeviceDatabase;
        return static_cast<const UCHAR*>(a_->QosTargetDb) + 256 * index;
    }

    TvDeviceDataEntry* device_[4] = {};
    size_t mappings_before_ = 0;
};

TEST_F(FabricPriorityTest, QueryBytesAreTheManagementServicePriorityRequest) {
    Begin();
    PUCHAR area = a_->UncachedRegion[TV_UR_GFO];
    std::memset(area, 0xEE, 512);  // an earlier answer's bytes
    AsDriver(sim::kDispatchLevel, [&] { TvSendGFO(a_); });
    // Read before the answer comes back into the same area.
    const uint8_t expected[16] = {0x03, 0, 0, 0, 0xFA, 0x08, 0, 0, 0x01, 0x03, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(area, area + 16), std::vector<uint8_t>(expected, expected + 16));
    for (int i = 16; i < 512; i++)
        ASSERT_EQ(area[i], 0) << i;
    EXPECT_TRUE(HasLine("TvSendGFO: lReqBufLength 16"));
    host.run_for(3 * kSecond);
    EXPECT_TRUE(HasLine("TvProcGFOStatus: successful"));
}

TEST_F(FabricPriorityTest, AcceptSetsTheMappingAndCopiesFlashPrioritiesOnce) {
    Begin();
    Query();
    const auto m = Mappings();
    ASSERT_EQ(m.size(), mappings_before_ + 1);
    // The switch's ranges 01-0F, 10-2F, 30-7F: the firmware takes each range's last value.
    const uint16_t sent[8] = {0x0059, 0x0E00, 0x0F, 0x2F, 0x7F, 0, 0, 0};
    for (int r = 0; r < 8; r++)
        EXPECT_EQ(m.back()[r], sent[r]) << "mailbox " << r;
    EXPECT_NE(a_->ExtraFlags5 & kLunPriority, 0u) << "LUN-level priority stays on";
    EXPECT_EQ(a_->ExtraFlags5 & kFlashToCopy, 0u) << "copied";
    for (uint32_t n : {1u, 3u})
        for (int lun : {0, 1, 2, 255})
            EXPECT_EQ(Priorities(n)[lun], uint8_t(n * 16 + lun % 4)) << n << "/" << lun;
    for (int lun = 0; lun < 256; lun++)
        ASSERT_EQ(Priorities(2)[lun], 0) << "no record for target 2";
}

// The retry timer sends the query once it is due (FDMI's HBA registration sets the bit).
TEST_F(FabricPriorityTest, TimerSendsTheQueryWhenDue) {
    Begin();
    mappings_before_ = Mappings().size();
    a_->ExtraFlags5 |= TV_XF5_GFO_DUE;
    host.run_for(2 * kSecond);
    EXPECT_EQ(a_->ExtraFlags5 & TV_XF5_GFO_DUE, 0u);
    EXPECT_EQ(CountLines("TvSendGFO: entering"), 1u);
    EXPECT_EQ(Mappings().size(), mappings_before_ + 1);
}

struct Failure {
    const char* name;
    void (*arrange)(sim::fabric::Fabric&, sim::tavrin::TavrinAdapter&);
    bool priority_on;  // ExtraFlags5 bit 16 afterwards
    bool mapping_sent;
    const char* line;
};

class FabricPriorityFailure : public FabricPriorityTest,
                              public ::testing::WithParamInterface<Failure> {};

TEST_P(FabricPriorityFailure, TurnsLunPriorityOffOrChangesNothing) {
    const Failure& c = GetParam();
    Begin();
    c.arrange(*fabric_, *model_);
    Query();
    EXPECT_EQ((a_->ExtraFlags5 & kLunPriority) != 0, c.priority_on);
    EXPECT_NE(a_->ExtraFlags5 & kFlashToCopy, 0u) << "nothing copied";
    EXPECT_TRUE(HasLine(c.line));
    if (!c.mapping_sent) {
        EXPECT_EQ(Mappings().size(), mappings_before_);
    }
    for (int lun = 0; lun < 256; lun++)
        ASSERT_EQ(Priorities(1)[lun], 0) << lun;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FabricPriorityFailure,
    ::testing::Values(Failure{"Rejected",
                              [](sim::fabric::Fabric& f, sim::tavrin::TavrinAdapter&) {
                                  sim::fabric::FaultRule rule;
                                  rule.match.d_id = kManagementServer;
                                  rule.match.ct_command = 0x0103;
                                  rule.action = sim::fabric::FaultAction::kReject;
                                  f.add_fault(rule);
                              },
                              false, false, "TvProcGFOStatus: GFO cmd rejected"},
                      Failure{"PriorityNotSupported",
                              [](sim::fabric::Fabric& f, sim::tavrin::TavrinAdapter&) {
                                  // Answer byte 36 (priority supported, 1 from this switch) arrives
                                  // as 0.
                                  sim::fabric::FaultRule rule;
                                  rule.match.s_id = kManagementServer;
                                  rule.match.reply = true;
                                  rule.action = sim::fabric::FaultAction::kCorrupt;
                                  rule.corrupt_offset = 36;
                                  rule.corrupt_xor = 0x01;
                                  f.add_fault(rule);
                              },
                              false, false,
                              "GFO cmd is accepted but priority entry is not supported"},
                      Failure{"MappingRefused",
                              [](sim::fabric::Fabric&, sim::tavrin::TavrinAdapter& m) {
                                  m.fail_mailbox(0x0059, 0x4005);
                              },
                              false, true, "CS_CTL mapping values failed 4005"},
                      Failure{"BadEntryStatus",
                              [](sim::fabric::Fabric&, sim::tavrin::TavrinAdapter& m) {
                                  m.faults().ct_completions.push_back(0x0031);
                              },
                              true, false, "TvProcGFOStatus: IOCB not successful, IOCS 0031"}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that logs in gets the bytes of its flash record; one without a record, in a slot
// whose earlier device had priorities, starts from zero.
TEST_F(FabricPriorityTest, NewDeviceTakesItsRecordOrStartsFromZero) {
    Begin();
    PUCHAR db = static_cast<PUCHAR>(a_->QosTargetDb);
    const size_t slot2 = device_[2] - a_->DeviceDatabase;
    std::memset(db + 256 * slot2, 0x77, 256);  // left by the slot's previous device
    AsDriver(sim::kDispatchLevel, [&] {
        TvUpdateQosDataToDevice(a_, USHORT(slot2));
        TvUpdateQosDataToDevice(a_, USHORT(device_[3] - a_->DeviceDatabase));
    });
    for (int lun = 0; lun < 256; lun++)
        ASSERT_EQ(Priorities(2)[lun], 0) << lun;
    EXPECT_EQ(Priorities(3)[5], uint8_t(3 * 16 + 1));
    EXPECT_EQ(Priorities(1)[5], 0) << "only the device asked for";
    EXPECT_TRUE(HasLine(
        "TvUpdateQosDataToDevice: Found a match in QOS data in flash at FlashIndex 001, set QOS data"));
}

}  // namespace
}  // namespace tv::testing
