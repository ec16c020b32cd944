// Early management services: virtual-port count, authentication hash bucket, entry defaults,
// the adapter VPD read.
#include <cstring>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/testing/crv_fixture.h"

namespace {

using crv::testing::CrvAdapterTest;
using EarlyServicesTest = CrvAdapterTest;

// Exercises three small management helpers on the fixture's adapter record and on local buffers.
// Tests set up raw input, such as in-use bits, the bytes of a name or an entry filled with junk,
// and compare the result with literal values, so a changed default or bit layout shows up here.
TEST_F(EarlyServicesTest, VportCountSkipsThePhysicalPort) {
    EXPECT_EQ(CrvVirtualCountVports(adapter()), 0u);
    CrvVportTable& table = adapter()->vportTable;
    // Bit n of word w stands for id 32 * w + n, so bit 31 of word 7 is id 255. Four bits are set
    // and id 0 does not count, which leaves 3.
    table.inUseMap[0] = 0x1 | 0x2 | 0x80000000u;  // ids 0 (physical), 1, 31
    table.inUseMap[7] = 0x80000000u;              // id 255
    EXPECT_EQ(CrvVirtualCountVports(adapter()), 3u);
}

TEST_F(EarlyServicesTest, HashBucketIsLowNibbleOfLastByte) {
    const UCHAR wwn[8] = {0x10, 0x00, 0x00, 0x5e, 0x90, 0x12, 0x34, 0x5b};
    EXPECT_EQ(CrvAuthHashWwn(wwn), 0xBu);
    const UCHAR fabric[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(CrvAuthHashWwn(fabric), 0xFu);
}

TEST_F(EarlyServicesTest, DefaultsClearPolicyAndSecretsButNotFlags) {
    CrvAuthEntry entry;
    // The nonzero fill means that a zero found below was written by initAuthDefaults and is not
    // left over from the stack.
    std::memset(&entry, 0xEE, sizeof(entry));
    entry.flags = CRV_AUTH_PER_REMOTE_ENTRY;
    initAuthDefaults(&entry);
    EXPECT_EQ(entry.policy.timeout, 45);
    EXPECT_EQ(entry.policy.mode, 1);
    EXPECT_EQ(entry.policy.reauthInterval, 18000u);
    EXPECT_EQ(entry.policy.flags, 0);
    const UCHAR types[4] = {1, 0, 0, 0}, hashes[4] = {1, 2, 0, 0};
    const UCHAR groups[8] = {5, 4, 3, 2, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(entry.policy.typePriority, types, 4), 0);
    EXPECT_EQ(std::memcmp(entry.policy.hashPriority, hashes, 4), 0);
    EXPECT_EQ(std::memcmp(entry.policy.dhGroupPriority, groups, 8), 0);
    EXPECT_EQ(entry.localSecret.length, 0);
    EXPECT_EQ(entry.localSecret.data[0], 0);
    EXPECT_EQ(entry.remoteSecret.data[127], 0);
    EXPECT_EQ(entry.flags, CRV_AUTH_PER_REMOTE_ENTRY);
}

}  // namespace
