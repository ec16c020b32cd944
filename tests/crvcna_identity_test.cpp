// The identity crvcna sets while it starts an adapter: the serial number from the VPD the
// adapter holds (or the WWPN's digits when the VPD names none), the DHI-2/3 option-ROM version
// from flash region 4, and the derived names of the virtual-port ids.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "tests/crvcna_recovery_lab.h"

namespace {

using Bytes = std::vector<uint8_t>;
using crv::testing::AdapterCase;

// PCI VPD: an identifier string, then a read-only section with a part number and a serial
// number keyword of snLength bytes ("SN0123456789ABCDEFGHIJ..."), then the end tag.
Bytes VpdWithSerial(uint8_t snLength, uint8_t firstTag = 0x82) {
    Bytes v = {firstTag, 5, 0, 'H', 'B', 'A', '0', '1'};
    Bytes ro = {'P', 'N', 3, 'X', 'Y', 'Z', 'S', 'N', snLength};
    for (uint8_t i = 0; i < snLength; ++i)
        ro.push_back(uint8_t("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop"[i % 52]));
    v.push_back(0x90);
    v.push_back(uint8_t(ro.size()));
    v.push_back(0);
    v.insert(v.end(), ro.begin(), ro.end());
    v.push_back(0x78);
    return v;
}

// The 60-byte option-ROM block; its version word at bytes 12-15.
Bytes OptionRom(uint32_t version) {
    Bytes r(60, 0);
    for (int i = 0; i < 4; ++i)
        r[12 + i] = uint8_t(version >> (8 * i));
    return r;
}

class CrvcnaIdentity : public crv::testing::CrvcnaRecoveryLab,
                       public ::testing::WithParamInterface<AdapterCase> {
  protected:
    void SetVpd(const Bytes& vpd) {
        config4_.vpd = vpd;
        config23_.vpd = vpd;
    }
    std::string Serial() const {
        return std::string(a_->serialNumber, strnlen(a_->serialNumber, sizeof a_->serialNumber));
    }
};

TEST_P(CrvcnaIdentity, ASerialOfFortyBytesKeepsItsFirstThirtyTwo) {
    SetVpd(VpdWithSerial(40));
    Boot(GetParam());
    EXPECT_EQ(Serial(), "0123456789ABCDEFGHIJKLMNOPQRSTUV");
}

TEST_P(CrvcnaIdentity, AVpdOfAnotherFirstTagGivesTheWwpnDigits) {
    SetVpd(VpdWithSerial(8, 0x91));
    Boot(GetParam());
    // WWPN 10:00:00:00:5D:E2:00:01: bytes 2-7 in lower case.
    EXPECT_EQ(Serial(), "00005de20001");
}

TEST_P(CrvcnaIdentity, EveryIdHasTheNameDerivedFromThePhysicalWwpn) {
    Boot(GetParam());
    const CrvVportTable& t = a_->vportTable;
    // The first four name bytes 10 00 00 00 as a little-endian number 0x00000010, id in bits
    // 16-23, 2 in the top four bits, written most significant first; then bytes 7, 6, 5, 4.
    const uint8_t id0[8] = {0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0xE2, 0x5D};
    const uint8_t id1[8] = {0x20, 0x01, 0x00, 0x10, 0x01, 0x00, 0xE2, 0x5D};
    const uint8_t id255[8] = {0x20, 0xFF, 0x00, 0x10, 0x01, 0x00, 0xE2, 0x5D};
    const uint8_t wwnn[8] = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(t.wwpn[0], id0, 8), 0);
    EXPECT_EQ(std::memcmp(t.wwpn[1], id1, 8), 0);
    EXPECT_EQ(std::memcmp(t.wwpn[255], id255, 8), 0);
    for (int id : {0, 1, 128, 255})
        EXPECT_EQ(std::memcmp(t.wwnn[id], wwnn, 8), 0) << id;
}

INSTANTIATE_TEST_SUITE_P(Adapters, CrvcnaIdentity,
                         ::testing::Values(crv::testing::kDhi4Adapter,
                                           crv::testing::kEveryAdapter[1],
                                           crv::testing::kEveryAdapter[4]),
                         [](const auto& info) { return std::string(info.param.name); });

struct RomCase {
    const char* name;
    Bytes region;
    uint32_t expected;
};

class CrvcnaOptionRom : public crv::testing::CrvcnaRecoveryLab,
                        public ::testing::WithParamInterface<RomCase> {};

// Byte 3 of the version word must be 3; otherwise the adapter has no option-ROM version.
TEST_P(CrvcnaOptionRom, RegionFourGivesTheVersionOnlyWhenMarkedValid) {
    config23_.option_rom = GetParam().region;
    Boot(crv::testing::kEveryAdapter[4]);
    EXPECT_EQ(a_->optionRomVersion, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Regions, CrvcnaOptionRom,
                         ::testing::Values(RomCase{"Valid", OptionRom(0x03004231), 0x03004231},
                                           RomCase{"NotMarked", OptionRom(0x02004231), 0},
                                           RomCase{"Short", Bytes(8, 0x03), 0},
                                           RomCase{"Empty", Bytes(), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
