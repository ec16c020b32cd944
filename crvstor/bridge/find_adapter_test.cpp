// Find-adapter's identification of an adapter: the scratch-pad register decode (levels, the
// invalid signature, unknown levels by PCI ID) and the personality with its service name; the
// 4 GB check of the uncached memory to the byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/find_adapter.h"
#include "crvstor/testing/crv_fixture.h"

namespace {

using crv::testing::CrvAdapterTest;

struct ScratchCase {
    const char* name;
    uint32_t scratch;
    uint16_t vendor, device;
    bool dhi4;
    uint8_t level, chipType, ifType, flag;
    const char* trace;
};

const ScratchCase kScratch[] = {
    {"Dhi4IfType2", 0xC0002A41, 0x10DF, 0xE200, true, 4, 0xA, 2, 1,
     "Found DHI4 Port: VendorID: 10DF: DeviceID: E200"},
    {"Dhi4IfType6", 0xC0006340, 0x10DF, 0xE300, true, 4, 3, 6, 0, "Found DHI4 Port"},
    {"Dhi23", 0xC0000130, 0x10DF, 0xF100, false, 3, 1, 0, 0, "Found DHI3 Port"},
    {"InvalidSignatureIsDhi23", 0xA0002A41, 0x10DF, 0xE200, false, 0, 0, 0, 0,
     "Invalid scratchpad signature"},
    {"Level5ProtoXbIsDhi4", 0xC0000050, 0x19A2, 0x0714, true, 5, 0, 0, 0, "proto-XB port"},
    {"Level5ProtoXaIsDhi4", 0xC0000050, 0x19A2, 0x0704, true, 5, 0, 0, 0, "proto-XA port"},
    {"Level0ProtoVarnelIsDhi4", 0xC0000000, 0x10DF, 0xE2FF, true, 0, 0, 0, 0,
     "Found Varnel DHI4 Port by ID"},
    {"Level9OtherIdIsAssumedDhi4", 0xC0000090, 0x1234, 0x5678, true, 9, 0, 0, 0, "assume DHI4"},
};

class ScratchPad : public CrvAdapterTest, public ::testing::WithParamInterface<ScratchCase> {};

TEST_P(ScratchPad, DecodesTheHostInterfaceLevel) {
    const ScratchCase& k = GetParam();
    CommonRing();
    CrvDeviceExtension* a = adapter();
    a->DHILevel = a->chipType = a->IFType = a->scratchPadFlag = 0;
    std::memcpy(a->pciConfig + 0x58, &k.scratch, 4);
    a->pciVendorId = k.vendor;
    a->pciDeviceId = k.device;
    EXPECT_EQ(CrvStorIsDHI4Port(a), k.dhi4 ? TRUE : FALSE);
    EXPECT_EQ(a->DHILevel, k.level);
    EXPECT_EQ(a->chipType, k.chipType);
    EXPECT_EQ(a->IFType, k.ifType);
    EXPECT_EQ(a->scratchPadFlag, k.flag);
    EXPECT_TRUE(CommonRing().contains(k.trace)) << k.trace;
}

INSTANTIATE_TEST_SUITE_P(Registers, ScratchPad, ::testing::ValuesIn(kScratch),
                         [](const ::testing::TestParamInfo<ScratchCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CrvAdapterTest, PersonalityAndServiceNameFollowThePciIdentity) {
    struct Case {
        uint16_t device, subVendor, subSystem;
        uint8_t fcoe;
        const char* service;
    } cases[] = {
        {0xFE05, 0x10DF, 0xFE05, 1, "crvcna"}, {0xFE12, 0x1137, 0x004B, 1, "crvcna"},
        {0xFE12, 0x1137, 0x004C, 0, "crvfc"},  {0xFE12, 0x10DF, 0x004B, 0, "crvfc"},
        {0xE200, 0x10DF, 0xE200, 0, "crvfc"},
    };
    CrvDeviceExtension* a = adapter();
    for (const Case& c : cases) {
        a->pciDeviceId = c.device;
        a->pciSubVendorId = c.subVendor;
        a->pciSubSystemId = c.subSystem;
        CrvStorSetPersonality(a);
        EXPECT_EQ(a->fcoePersonality, c.fcoe) << std::hex << c.device << " " << c.subSystem;
        EXPECT_STREQ(a->serviceName, c.service);
        EXPECT_EQ(a->serviceNameLength, std::strlen(c.service) + 1);
    }
}

// The low 32 bits of the address plus the size may reach 0xFFFFFFFF but not pass it; the high
// half of the address plays no part.
TEST(UncachedFourGigabyteCheck, RefusesMemoryWhoseLastByteWouldBeAtTheTopOfTheLowHalf) {
    const struct {
        ULONG64 physical;
        ULONG size;
        bool fits;
    } cases[] = {
        {0xFFFFFFFFULL - 8250000, 8250000, true},        // last byte at 0xFFFFFFFE
        {0x100000000ULL - 8250000, 8250000, false},      // last byte at 0xFFFFFFFF
        {0x100000000ULL - 8250000 + 1, 8250000, false},  // would cross the line
        {0x3FFFFFFFFULL - 4096, 4096, true},             // above 4 GB, low half as before
        {0x300000000ULL - 4096, 4096, false},
        {0x200000000ULL, 0xFFFFFFFFU, true},  // a whole low half from its start
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CrvStorUncachedFitsBelow4GB(c.physical, c.size), c.fits ? TRUE : FALSE)
            << std::hex << c.physical << " + " << std::dec << c.size;
    }
}

}  // namespace
