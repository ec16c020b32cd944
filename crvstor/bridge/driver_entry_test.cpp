// Driver-wide state and accessors of the adapter record: instance numbers, the port name's
// byte order, the option-word accessor and the place of the port-object area.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/testing/crv_fixture.h"

namespace {

using crv::testing::CrvAdapterTest;
using DriverEntryTest = CrvAdapterTest;

// Checks the instance counter, the adapter accessors and the layout of the extension against fixed
// values. The numbering test works on the global CrvDriver, which must start with a counter of
// zero, while the others work on the fixture's adapter record.
TEST_F(DriverEntryTest, AdapterInstancesCountUpFromZeroAsAByte) {
    EXPECT_EQ(CrvStorNextAdapterInstance(), 0u);
    EXPECT_EQ(CrvStorNextAdapterInstance(), 1u);
    CrvDriver.instanceCounter = 255;
    EXPECT_EQ(CrvStorNextAdapterInstance(), 255u);
    EXPECT_EQ(CrvStorNextAdapterInstance(), 0u);  // the u8 wraps
}

TEST_F(DriverEntryTest, PortNameHalvesPrintInWireOrder) {
    const UCHAR wire[8] = {0x10, 0x00, 0x00, 0x5E, 0x90, 0x12, 0x34, 0x56};
    CrvStorSetPortName(adapter(), wire);
    char text[32];
    std::snprintf(text, sizeof(text), "%08x%08x", adapter()->WWPN[0], adapter()->WWPN[1]);
    EXPECT_STREQ(text, "1000005e90123456");
    // Each half's bytes reversed in memory: source bytes 0-3 at 3-0, 4-7 at 7-4.
    const UCHAR memory[8] = {0x5E, 0x00, 0x00, 0x10, 0x56, 0x34, 0x12, 0x90};
    EXPECT_EQ(std::memcmp(adapter()->WWPN, memory, 8), 0);
}

TEST_F(DriverEntryTest, AccessorsReadTheirFields) {
    adapter()->optionWord = 1u << 20;
    // A value of 2 shows that the accessor accepts any nonzero setting and not just 1.
    adapter()->BBCRecovery = 2;
    adapter()->pciSlotNumber = 7;
    EXPECT_TRUE(CrvStorIsExternalDifEnabled(adapter()));
    EXPECT_TRUE(CrvStorIsBbcRecoveryEnabled(adapter()));
    EXPECT_FALSE(CrvStorIsBlackHoleEnabled(adapter()));
    EXPECT_EQ(CrvStorGetSlotNumber(adapter()), 7u);
    // Every bit except bit 20 is set, which proves that the accessor looks at that one bit and not
    // at the whole word.
    adapter()->optionWord = ~(1u << 20);
    EXPECT_FALSE(CrvStorIsExternalDifEnabled(adapter()));
    CrvStorSetDifEnabled(adapter(), 1);
    EXPECT_EQ(adapter()->difEnabled, 1);
}

TEST_F(DriverEntryTest, PortObjectAreaIsAlignedInsideTheExtension) {
    PVOID pool = CrvStorGetObjectPool(adapter());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool) % 128, 0u);
    // adapter() + 1 is the first byte behind the record, so the area may not overlap the record's
    // fields.
    EXPECT_GE(static_cast<char*>(pool), reinterpret_cast<char*>(adapter() + 1));
    ULONG larger = std::max(Dhi23AbGetPortObjectSize(), Dhi4AbGetPortObjectSize());
    // Even after rounding up, the larger port object must end inside the size reported to
    // Storport.
    EXPECT_LE(static_cast<char*>(pool) + larger,
              reinterpret_cast<char*>(adapter()) + CrvStorGetDeviceExtensionSize());
}

}  // namespace
