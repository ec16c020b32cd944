// Port QoS of stored virtual ports on a started adapter whose record is given QoS groups (15
// levels, as find-adapter sets them up with the QoS option on a multi-queue part).
#include <gtest/gtest.h>

#include "tvport/discovery/discovery.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

TEST(QosValue, BandwidthSharesAndPriorityLevels) {
    struct Case {
        uint8_t value;
        bool valid;
    };
    const Case cases[] = {{0x00, false}, {0x01, true},  {0x05, true}, {0x06, false},
                          {0x7F, false}, {0x80, false}, {0x81, true}, {0x86, true},
                          {0xE4, true},  {0xE5, false}, {0xFF, false}};
    for (const Case& c : cases)
        EXPECT_EQ(TvQosValueValid(c.value) != FALSE, c.valid) << std::hex << int(c.value);
}

class PortQosTest : public IoTest {
  protected:
    void Begin() {
        ASSERT_NE(Boot(0x2532), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        a_->Qom |= 0x00200000;  // QoS groups in use
        a_->QosGroupCount = 15;
    }
    bool Setup(USHORT vp, UCHAR value) {
        BOOLEAN set = FALSE;
        AsDriver(sim::kPassiveLevel, [&] { set = TvSetupVpPortQoS(a_, vp, value); });
        return set != FALSE;
    }
};

// While stored VPs are loaded an invalid or missing value stands for priority 1; VPs beyond the
// QoS levels share group 16 and leave the table alone.
TEST_F(PortQosTest, StoredValuesSetTheGroupAndTheTableEntry) {
    Begin();
    struct Case {
        USHORT vp;
        UCHAR value;
        UCHAR stored;
    };
    const Case cases[] = {{1, 0x00, 1},    {2, 0x05, 5}, {3, 0x06, 1}, {4, 0x86, 0x86},
                          {5, 0xE4, 0xE4}, {6, 0xE5, 1}, {7, 0x80, 1}};
    for (const Case& c : cases) {
        a_->QosLevels[c.vp] = 0x33;
        ASSERT_TRUE(Setup(c.vp, c.value)) << c.vp;
        EXPECT_EQ(a_->QosLevels[c.vp], c.stored) << c.vp;
        EXPECT_EQ(a_->VpTable[c.vp].QosIndex, c.vp);
    }
    EXPECT_TRUE(HasLine("TvSetVpPortQoS: Invalid Bw QoS value 0xe5 for Vp 6 set to 1"));
    EXPECT_TRUE(HasLine("TvSetVpPortQoS: Invalid Pri QoS value 0x06 for Vp 3 set to 1"));

    const UCHAR shared = a_->QosLevels[16];
    ASSERT_TRUE(Setup(16, 0x03));
    EXPECT_EQ(a_->VpTable[16].QosIndex, 16) << "the shared group";
    EXPECT_EQ(a_->QosLevels[16], shared) << "the value is not used";
    ASSERT_TRUE(Setup(17, 0x03));
    EXPECT_EQ(a_->VpTable[17].QosIndex, 16);
}

TEST_F(PortQosTest, RefusedWithoutQosGroupsOrForAnInvalidIndex) {
    Begin();
    EXPECT_FALSE(Setup(0, 1)) << "the physical port";
    EXPECT_FALSE(Setup(a_->MaxVp, 1));
    a_->Qom &= ~0x00200000u;
    EXPECT_FALSE(Setup(2, 1));
    EXPECT_TRUE(HasLine("TvSetupVpPortQoS: QOS not enabled"));
}

}  // namespace
}  // namespace tv::testing
