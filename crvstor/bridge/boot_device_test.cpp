// The BIOS block of a DHI-4 adapter read during port construction: the topology override
// reaches INIT_LINK even against the parameter string, and the boot device is kept from the
// dwords inside the block's length only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"

namespace {

using crv::testing::Dhi4PortTest;

// The 32-byte image holds the signature in dword 0, the flags in dword 1, the WWPN in dwords 4-5
// and the LUN in dword 6, the places BiosApply reads. The topology goes into the low flag byte.
// The cut to the wanted length comes last, so a short block loses whole dwords from its end.
std::vector<uint8_t> BiosBlock(uint8_t topology, uint32_t flagsHigh, size_t length) {
    std::vector<uint8_t> b(32, 0);
    std::memcpy(b.data(), "BIOS", 4);
    uint32_t flags = topology | flagsHigh;
    std::memcpy(b.data() + 4, &flags, 4);
    const uint8_t wwpn[8] = {0x21, 0x00, 0x00, 0x5E, 0x24, 0x11, 0x22, 0x33};
    std::memcpy(b.data() + 16, wwpn, 8);
    // BiosApply stores this dword big-endian, so the record's LUN starts 00 01 02 03 and its byte
    // 1 is 0x01 when the dword was read.
    uint32_t lun = 0x00010203;
    std::memcpy(b.data() + 24, &lun, 4);
    b.resize(length);
    return b;
}

struct BootCase {
    const char* name;
    const char* parameters;
    uint8_t topology;
    uint32_t flagsHigh;
    size_t length;
    uint16_t initLinkTopology;  // INIT_LINK flags & 0x0406
    uint8_t pointToPoint;
    uint8_t enabled, byWwpn;
    uint8_t lun1;  // boot LUN byte 1 (0x01 when dword 6 was read)
};

class BootDevice : public Dhi4PortTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootDevice, BiosBlockSettingsReachTheLinkAndTheRecord) {
    const BootCase& k = GetParam();
    sim::corvane::Dhi4Config config;
    config.vendor_data = BiosBlock(k.topology, k.flagsHigh, k.length);
    AttachModel(config);
    crv::testing::Dhi4PortOptions options;
    options.parameters = k.parameters;
    Prepare(options);
    ASSERT_TRUE(PreInitialize(2).ok);
    ASSERT_EQ(Construct(), 0);
    ASSERT_TRUE(Engage(4));
    auto it = model().state().last_mqe.find(0x05);
    ASSERT_NE(it, model().state().last_mqe.end());
    uint16_t flags = uint16_t(it->second[8] | it->second[9] << 8);
    EXPECT_EQ(flags & 0x0406, k.initLinkTopology);
    const CrvBootDevice& boot = adapter()->bootDevice;
    EXPECT_EQ(boot.pointToPoint, k.pointToPoint);
    EXPECT_EQ(boot.enabled, k.enabled);
    EXPECT_EQ(boot.byWwpn, k.byWwpn);
    // BiosApply copies the WWPN only for an enabled boot device that is addressed by WWPN; in the
    // other cases there is nothing to compare.
    if (k.enabled && k.byWwpn) {
        const uint8_t wwpn[8] = {0x21, 0x00, 0x00, 0x5E, 0x24, 0x11, 0x22, 0x33};
        EXPECT_EQ(std::memcmp(boot.wwpn, wwpn, 8), 0);
    }
    EXPECT_EQ(boot.lun[1], k.lun1);
    EXPECT_EQ(boot.lun[4], 0);
}

// Flags 0x00010102 select point-to-point by the low byte, enable the boot device by 0x0100 and
// address it by WWPN by 0x00010000. In the last case 24 bytes are six dwords: enough for the WWPN
// in dwords 4-5, but dword 6 is outside, so LUN byte 1 stays 0.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BootDevice,
    ::testing::Values(BootCase{"PointToPointOverridesLoopFromTheString", "Topology=0", 2,
                               0x00010100, 32, 0x0002, 1, 1, 1, 0x01},
                      BootCase{"LoopOverridesFPortFromTheString", "Topology=1", 4, 0x00000100, 32,
                               0x0004, 0, 1, 0, 0x01},
                      BootCase{"NoOverrideKeepsTheString", "Topology=1", 0, 0, 32, 0x0002, 0, 0, 0,
                               0},
                      BootCase{"LunOutsideTheLengthIsNotRead", "Topology=0", 2, 0x00010100, 24,
                               0x0002, 1, 1, 1, 0}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

}  // namespace
