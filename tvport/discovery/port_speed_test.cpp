// The adapter's speed capability by class, NVRAM minimum speed and the 4 Gb/s switch, in the
// FDMI and the RDP encodings (values written from the documented class table).
#include <gtest/gtest.h>

#include "tvport/discovery/fdmi.h"
#include "tvport/testing/tv_fixture.h"

namespace {

struct SpeedCase {
    const char* name;
    uint16_t device;
    uint32_t extended_flags;
    uint16_t extra_flags4;
    uint16_t max_supported;  // firmware's maximum supported speed value (27xx class)
    bool minimum_set;        // ExtraFlags5 bit 13
    uint8_t minimum_code;    // NVRAM minimum link-speed code
    uint32_t fdmi;           // 1G 0x1, 2G 0x2, 4G 0x8, 8G 0x10, 16G 0x20, 32G 0x40, 64G 0x80
    uint32_t rdp;            // 1G 0x8000, 2G 0x4000, 4G 0x2000, 8G 0x800, 16G 0x400, 32G 0x200,
                             // 64G 0x100
};

constexpr uint32_t k26 = 0x2 | 0x8;  // 26xx class and 25xx-and-later bits
constexpr uint16_t k27 = 0x0100;     // ExtraFlags4 bit 8
constexpr uint16_t kNo4G = 0x0080;   // ExtraFlags4 bit 7

const SpeedCase kCases[] = {
    {"28xx", 0x2081, k26, k27, 100, false, 0, 0xE0, 0x0700},
    {"28xx minimum 64 not set in flags", 0x2289, k26, k27, 100, false, 6, 0xE0, 0x0700},
    {"28xx minimum 64", 0x2089, k26, k27, 100, true, 6, 0x80, 0x0100},
    {"28xx minimum 32", 0x2281, k26, k27, 100, true, 5, 0xC0, 0x0300},
    {"28xx other minimum", 0x2081, k26, k27, 100, true, 3, 0xE0, 0x0700},
    {"28xx keeps 4G switch", 0x2081, k26, k27 | kNo4G, 100, false, 0, 0xE0, 0x0700},
    {"27xx 32G", 0x2261, k26, k27, 50, false, 0, 0x70, 0x0E00},
    {"27xx 32G minimum 32", 0x2261, k26, k27, 50, true, 5, 0x40, 0x0200},
    {"27xx 32G minimum 16", 0x2261, k26, k27, 50, true, 4, 0x60, 0x0600},
    {"27xx 32G other minimum", 0x2261, k26, k27, 50, true, 3, 0x70, 0x0E00},
    {"27xx 32G keeps 4G switch", 0x2261, k26, k27 | kNo4G, 50, false, 0, 0x70, 0x0E00},
    {"27xx 16G", 0x2071, k26, k27, 22, false, 0, 0x38, 0x2C00},
    {"27xx 16G minimum 16", 0x2071, k26, k27, 22, true, 4, 0x20, 0x0400},
    {"27xx 16G minimum 8", 0x2071, k26, k27, 22, true, 3, 0x30, 0x0C00},
    {"27xx 16G other minimum", 0x2071, k26, k27, 22, true, 5, 0x38, 0x2C00},
    {"27xx 16G without 4G", 0x2071, k26, k27 | kNo4G, 22, false, 0, 0x30, 0x0C00},
    {"2031", 0x2031, k26, 0, 0, false, 0, 0x38, 0x2C00},
    {"2031 ignores the minimum", 0x2031, k26, 0, 0, true, 4, 0x38, 0x2C00},
    {"2031 without 4G", 0x2031, k26, kNo4G, 0, false, 0, 0x30, 0x0C00},
    {"25xx", 0x2532, 0x8, 0, 0, false, 0, 0x1A, 0x6800},
    {"25xx ignores minimum and 4G switch", 0x2532, 0x8, kNo4G, 0, true, 3, 0x1A, 0x6800},
    {"24xx", 0x2432, 0, 0, 0, false, 0, 0x0B, 0xE000},
    {"24xx ignores the minimum", 0x2432, 0, kNo4G, 0, true, 6, 0x0B, 0xE000},
};

TEST(PortSpeedBits, ClassMinimumAndFourGigabitSwitchInBothEncodings) {
    for (const SpeedCase& c : kCases) {
        SCOPED_TRACE(c.name);
        tv::testing::BareRecord r;
        r->DeviceId = c.device;
        r->ExtendedFlags = c.extended_flags;
        r->ExtraFlags4 = c.extra_flags4;
        r->MaxSupportedSpeed = c.max_supported;
        r->ExtraFlags5 = c.minimum_set ? 0x2000 : 0;
        r->Nvram[0xC0] = c.minimum_code;
        EXPECT_EQ(TvGetPortSpeedBits(r.get(), 2), c.fdmi);
        EXPECT_EQ(TvGetPortSpeedBits(r.get(), 1), c.rdp);
        EXPECT_EQ(TvGetPortSpeedBits(r.get(), 0), c.rdp) << "any value but 2 is the RDP form";
    }
}

}  // namespace
