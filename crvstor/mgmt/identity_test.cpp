// Start-up identity routines on a bare adapter record: the binding-support flags and AL_PA scan
// order from AutoMap and ScanDown, the WWPN serial fallback and the derived virtual-port names
// when two ids would derive the same one.
#include <cstring>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/parameters.h"
#include "crvstor/testing/crv_fixture.h"

namespace {

using crv::testing::CrvAdapterTest;
using IdentityTest = CrvAdapterTest;

TEST_F(IdentityTest, AutoMapSetsTheBindingSupportFlags) {
    struct Case {
        UCHAR autoMap;
        USHORT before, after;
    };
    const Case cases[] = {
        {0, 0x00, 0x0E}, {1, 0x00, 0x04}, {2, 0x00, 0x08}, {3, 0x00, 0x00},
        {1, 0x0A, 0x06}, {2, 0x06, 0x0A}, {3, 0x0E, 0x02}, {0xFF, 0x0C, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.autoMap) * 256 + c.before);
        adapter()->AutoMap = c.autoMap;
        adapter()->bindingSupport = c.before;
        CrvStorUtilInitialize(adapter());
        EXPECT_EQ(adapter()->bindingSupport, c.after);
    }
}

// The 126 NL_Port AL_PAs of an arbitrated loop, ascending, then two 0xF0 bytes.
TEST_F(IdentityTest, ScanDownChoosesTheOrderOfTheLoopAddresses) {
    const UCHAR ascending[] = {
        0x01, 0x02, 0x04, 0x08, 0x0F, 0x10, 0x17, 0x18, 0x1B, 0x1D, 0x1E, 0x1F, 0x23, 0x25,
        0x26, 0x27, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
        0x39, 0x3A, 0x3C, 0x43, 0x45, 0x46, 0x47, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x51,
        0x52, 0x53, 0x54, 0x55, 0x56, 0x59, 0x5A, 0x5C, 0x63, 0x65, 0x66, 0x67, 0x69, 0x6A,
        0x6B, 0x6C, 0x6D, 0x6E, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x79, 0x7A, 0x7C, 0x80,
        0x81, 0x82, 0x84, 0x88, 0x8F, 0x90, 0x97, 0x98, 0x9B, 0x9D, 0x9E, 0x9F, 0xA3, 0xA5,
        0xA6, 0xA7, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
        0xB9, 0xBA, 0xBC, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xD1,
        0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD9, 0xDA, 0xDC, 0xE0, 0xE1, 0xE2, 0xE4, 0xE8, 0xEF,
    };
    static_assert(sizeof(ascending) == 126);
    adapter()->optionWord &= ~CRV_OPTION_SCAN_DOWN;
    CrvStorUtilInitialize(adapter());
    ASSERT_NE(CrvDriver.alpaScanTable, nullptr);
    EXPECT_EQ(std::memcmp(CrvDriver.alpaScanTable, ascending, 126), 0);
    EXPECT_EQ(CrvDriver.alpaScanTable[126], 0xF0);
    EXPECT_EQ(CrvDriver.alpaScanTable[127], 0xF0);

    adapter()->optionWord |= CRV_OPTION_SCAN_DOWN;
    CrvStorUtilInitialize(adapter());
    for (int i = 0; i < 126; ++i)
        ASSERT_EQ(CrvDriver.alpaScanTable[i], ascending[125 - i]) << i;
    EXPECT_EQ(CrvDriver.alpaScanTable[126], 0xF0);
    EXPECT_EQ(CrvDriver.alpaScanTable[127], 0xF0);
    CrvDriver.alpaScanTable = nullptr;
}

TEST_F(IdentityTest, TheWwpnSerialOnlyFillsAnEmptySerial) {
    adapter()->WWPN[0] = 0x10000000;  // 10:00:00:00:5D:A1:B2:C3
    adapter()->WWPN[1] = 0x5DA1B2C3;
    CrvStorUtilSerialFromWwn(adapter());
    EXPECT_STREQ(adapter()->serialNumber, "00005da1b2c3");
    std::memcpy(adapter()->serialNumber, "KEPT", 5);
    CrvStorUtilSerialFromWwn(adapter());
    EXPECT_STREQ(adapter()->serialNumber, "KEPT");
}

// Byte 2 of the WWPN already holds bit 0, so ids 2 and 3 (and 0 and 1 apart from the top
// nibble) derive from the same byte 0x03: the later id gets no name.
TEST_F(IdentityTest, AnIdDerivingAnEarlierIdsNameGetsNone) {
    adapter()->WWPN[0] = 0x10000100;  // 10:00:01:00:5D:A1:B2:C3
    adapter()->WWPN[1] = 0x5DA1B2C3;
    CrvStorUtilBuildNpivWwnTable(adapter());
    const CrvVportTable& t = adapter()->vportTable;
    const UCHAR id0[8] = {0x00, 0x01, 0x00, 0x10, 0xC3, 0xB2, 0xA1, 0x5D};
    const UCHAR id1[8] = {0x20, 0x01, 0x00, 0x10, 0xC3, 0xB2, 0xA1, 0x5D};
    const UCHAR id2[8] = {0x20, 0x03, 0x00, 0x10, 0xC3, 0xB2, 0xA1, 0x5D};
    const UCHAR none[8] = {};
    EXPECT_EQ(std::memcmp(t.wwpn[0], id0, 8), 0);
    EXPECT_EQ(std::memcmp(t.wwpn[1], id1, 8), 0);
    EXPECT_EQ(std::memcmp(t.wwpn[2], id2, 8), 0);
    EXPECT_EQ(std::memcmp(t.wwpn[3], none, 8), 0);
    EXPECT_EQ(t.wwpn[254][1], 0xFF);                  // 0xFE | 1
    EXPECT_EQ(std::memcmp(t.wwpn[255], none, 8), 0);  // 0xFF | 1: id 254's
}

}  // namespace
