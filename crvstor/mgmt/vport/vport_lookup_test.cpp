// The virtual-port lookup by WWPN: only ids 1-255 in use count, the lowest match wins, the WWNN
// plays no part.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "crvstor/bridge/adapter.h"
#include "crvstor/mgmt/mgmt_services.h"

namespace {

// One table of cases drives the lookup: each case fills a zeroed table through Use, and the id
// found for kName is compared with the expected one. kOther differs from kName in its last byte
// alone, so a comparison of fewer than eight bytes would fail the cases that hold it.
const UCHAR kName[8] = {0x10, 0x00, 0x00, 0x00, 0xC9, 0x01, 0x02, 0x03};
const UCHAR kOther[8] = {0x10, 0x00, 0x00, 0x00, 0xC9, 0x01, 0x02, 0x04};

void Use(CrvVportTable& t, ULONG id, const UCHAR* wwpn, bool inUse = true) {
    std::memcpy(t.wwpn[id], wwpn, 8);
    // The name is stored even when the id stays out of use, so the case for id 7 passes only if
    // the lookup reads the map.
    if (inUse)
        t.inUseMap[id / 32] |= 1u << (id % 32);
}

TEST(VportLookup, FindsTheLowestIdInUseWithThatWwpn) {
    struct Case {
        const char* what;
        void (*fill)(CrvVportTable&);
        ULONG expected;
    };
    const Case cases[] = {
        {"empty table", [](CrvVportTable&) {}, 0},
        {"id 0 is the physical port", [](CrvVportTable& t) { Use(t, 0, kName); }, 0},
        {"a name not in use", [](CrvVportTable& t) { Use(t, 7, kName, false); }, 0},
        {"the lowest of two",
         [](CrvVportTable& t) {
             // Id 200 goes in before 33, and they sit in map words 6 and 1.
             Use(t, 200, kName);
             Use(t, 33, kName);
         },
         33},
        {"the last id", [](CrvVportTable& t) { Use(t, 255, kName); }, 255},
        {"another name only", [](CrvVportTable& t) { Use(t, 5, kOther); }, 0},
        {"the WWNN is not compared",
         [](CrvVportTable& t) {
             std::memcpy(t.wwnn[9], kName, 8);
             Use(t, 9, kOther);
             Use(t, 40, kName);
         },
         40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto table = std::make_unique<CrvVportTable>();
        std::memset(table.get(), 0, sizeof(CrvVportTable));
        c.fill(*table);
        UCHAR wanted[8];
        std::memcpy(wanted, kName, 8);
        EXPECT_EQ(CrvVirtualFindVportByWwn(wanted, table.get()), c.expected);
    }
}

}  // namespace
