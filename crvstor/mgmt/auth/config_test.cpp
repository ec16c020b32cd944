// Policy corrections and the DHI-4 "auth" configuration object: the ranges of time-out, mode
// and interval, the first valid fabric entry for this port, the 16-entry limit, secret lengths.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/mgmt/auth/auth.h"
#include "crvstor/mgmt/auth/config.h"

namespace {

// Each table has the values on both sides of its limits. Zero is treated differently: as a
// time-out or mode it takes the default, but as an interval it stays 0, which means never.
TEST(AuthConfigTest, OutOfRangeTimeoutModeAndIntervalTakeTheirDefaults) {
    // 0x10014 has 20 in its low 16 bits. It must still give 45, so the range has to be checked
    // before the value is narrowed to USHORT.
    const struct {
        ULONG in;
        USHORT out;
    } timeouts[] = {{0, 45}, {16, 45}, {19, 45}, {20, 20}, {999, 999}, {1000, 45}, {0x10014, 45}};
    for (auto c : timeouts)
        EXPECT_EQ(CrvAuthNormalizeTimeout(c.in), c.out) << c.in;
    // Likewise 0x102 has a low byte of 2, a valid mode, and must still give 1.
    const struct {
        ULONG in;
        UCHAR out;
    } modes[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 1}, {0x102, 1}};
    for (auto c : modes)
        EXPECT_EQ(CrvAuthNormalizeMode(c.in), c.out) << c.in;
    // The correction is made in minutes and then multiplied: 5 becomes 300 minutes, 18,000
    // seconds. 0xFFFFFFFF is replaced first, so the product by 60 stays within 32 bits.
    const struct {
        ULONG minutes, seconds;
    } intervals[] = {{0, 0},         {5, 18000},    {9, 18000},         {10, 600},
                     {3600, 216000}, {3601, 18000}, {0xFFFFFFFF, 18000}};
    for (auto c : intervals)
        EXPECT_EQ(CrvAuthIntervalSeconds(c.minutes), c.seconds) << c.minutes;
}

// Differs from kOther only in the last byte, so a comparison of fewer than 8 bytes would take one
// port for the other.
const UCHAR kPort[8] = {0x10, 0x00, 0x00, 0x00, 0xC9, 0x12, 0x34, 0x56};
const UCHAR kOther[8] = {0x10, 0x00, 0x00, 0x00, 0xC9, 0x12, 0x34, 0x57};
const UCHAR kFabric[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An "auth" object laid out byte by byte: tag, header word, 300-byte entries from `first`.
class AuthObject {
  public:
    // The header word has the offset of the first entry in bits 8 to 15 and the count from bit 16
    // up: (16, 5) gives 0x51000. The largest object here, 17 entries from offset 8, ends at byte
    // 5,108 and fits the 8 KB.
    AuthObject(ULONG first, ULONG count) : bytes_(8192, 0), first_(first) {
        Le32(0, 0x61757468);
        Le32(4, (first << 8) | (count << 16));
    }
    // Entry i: valid flag, names, and a policy whose fields tell the entries apart.
    void Entry(ULONG i, const UCHAR* local, const UCHAR* remote, bool valid, UCHAR mark,
               ULONG localSecretLength = 20, ULONG remoteSecretLength = 24) {
        UCHAR* e = &bytes_[first_ + 300 * i];
        std::memcpy(e, local, 8);
        std::memcpy(e + 8, remote, 8);
        e[16] = 16;  // time-out 16 s: below the range
        e[17] = 0;
        e[18] = 2;  // mode
        e[19] = UCHAR((valid ? 0x80 : 0) | 0x01);
        e[20] = 1;
        e[24] = 2;
        e[25] = 1;
        for (int g = 0; g < 8; ++g)
            e[28 + g] = UCHAR(g < 3 ? 5 - g : 0);
        Le32(first_ + 300 * i + 36, 5);  // minutes: below the range
        e[40] = UCHAR(localSecretLength);
        e[41] = 7;
        e[42] = UCHAR(remoteSecretLength);
        e[43] = 9;
        // The whole block is filled whatever length is stated, so bytes copied past that length
        // would show as non-zero. The remote block holds mark + 1, which exposes swapped secrets.
        std::memset(e + 44, mark, 128);
        std::memset(e + 172, UCHAR(mark + 1), 128);
    }
    // Written byte by byte, so the object is little-endian whatever the host.
    void Le32(size_t at, ULONG v) {
        for (int i = 0; i < 4; ++i)
            bytes_[at + i] = UCHAR(v >> (8 * i));
    }
    const UCHAR* data() const { return bytes_.data(); }
    std::vector<UCHAR>& bytes() { return bytes_; }

  private:
    std::vector<UCHAR> bytes_;
    ULONG first_;
};

// The zeroing matters to the test that compares whole entries with memcmp: it gives a known value
// to bytes that the defaults may not write.
CrvAuthEntry FabricEntry() {
    CrvAuthEntry e;
    std::memset(&e, 0, sizeof(e));
    initAuthDefaults(&e);
    std::memset(e.remoteWwpn, 0xFF, 8);
    return e;
}

// Entries 0 to 2 each miss one condition: another local name, a remote name that is not the
// fabric, no valid bit. Entry 3 is the first to meet all three. Entry 4 meets them too, but the
// loader has returned by then, so its mark 0x50 must not appear.
TEST(AuthConfigTest, TheFirstValidFabricEntryOfThisPortIsLoadedWithItsCorrections) {
    AuthObject object(16, 5);
    object.Entry(0, kOther, kFabric, true, 0x10);
    object.Entry(1, kPort, kOther, true, 0x20);
    object.Entry(2, kPort, kFabric, false, 0x30);
    object.Entry(3, kPort, kFabric, true, 0x40, 200, 24);
    object.Entry(4, kPort, kFabric, true, 0x50);
    CrvAuthEntry e = FabricEntry();
    ASSERT_TRUE(CrvAuthLoadConfigObject(&e, kPort, object.data()));
    EXPECT_EQ(std::memcmp(e.localWwpn, kPort, 8), 0);
    EXPECT_EQ(e.policy.timeout, 45);
    EXPECT_EQ(e.policy.mode, 2);
    EXPECT_EQ(e.policy.flags, CRV_AUTH_POLICY_BIDIRECTIONAL);
    const UCHAR types[4] = {1, 0, 0, 0}, hashes[4] = {2, 1, 0, 0};
    const UCHAR groups[8] = {5, 4, 3, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(e.policy.typePriority, types, 4), 0);
    EXPECT_EQ(std::memcmp(e.policy.hashPriority, hashes, 4), 0);
    EXPECT_EQ(std::memcmp(e.policy.dhGroupPriority, groups, 8), 0);
    EXPECT_EQ(e.policy.reauthInterval, 300u * 60);
    EXPECT_EQ(e.localSecret.length, 128);  // 200 given, 128 kept
    EXPECT_EQ(e.localSecret.type, 7);
    EXPECT_EQ(e.localSecret.data[127], 0x40);
    EXPECT_EQ(e.remoteSecret.length, 24);
    EXPECT_EQ(e.remoteSecret.type, 9);
    EXPECT_EQ(e.remoteSecret.data[23], 0x41);
    EXPECT_EQ(e.remoteSecret.data[24], 0);  // nothing beyond the length is kept
    // Compared as a whole, so an unexpected extra flag would fail as well.
    EXPECT_EQ(e.flags,
              CRV_AUTH_POLICY_CONFIGURED | CRV_AUTH_LOCAL_SECRET_SET | CRV_AUTH_REMOTE_SECRET_SET);
}

// The only match is index 16, the seventeenth entry. The header says 17, but the loader lowers the
// count to 16 and stops after index 15.
TEST(AuthConfigTest, OnlySixteenEntriesAreExaminedAndAWrongTagLoadsNothing) {
    AuthObject object(8, 17);
    for (ULONG i = 0; i < 16; ++i)
        object.Entry(i, kOther, kFabric, true, 0x10);
    object.Entry(16, kPort, kFabric, true, 0x60);
    CrvAuthEntry e = FabricEntry();
    const CrvAuthEntry before = e;
    EXPECT_FALSE(CrvAuthLoadConfigObject(&e, kPort, object.data()));
    // No match must mean no write: the defaults stay byte for byte.
    EXPECT_EQ(std::memcmp(&e, &before, sizeof(e)), 0);

    AuthObject tagged(8, 1);
    tagged.Entry(0, kPort, kFabric, true, 0x70);
    // Byte 0 is the low byte of the tag, 0x68, and becomes 0x48. The entry itself would match, so
    // only the tag can cause the refusal.
    tagged.bytes()[0] ^= 0x20;  // "auth" spelled with another letter
    EXPECT_FALSE(CrvAuthLoadConfigObject(&e, kPort, tagged.data()));
    EXPECT_EQ(std::memcmp(&e, &before, sizeof(e)), 0);
}

TEST(AuthConfigTest, AnEmptySecretIsNotMarkedSet) {
    AuthObject object(8, 1);
    // The remote length is 0 although its block is full of 0x11: the length decides, not the
    // bytes.
    object.Entry(0, kPort, kFabric, true, 0x10, 16, 0);
    CrvAuthEntry e = FabricEntry();
    // Set beforehand, as an earlier source might have left it: the loader has to clear the flag,
    // not merely refrain from setting it.
    e.flags = CRV_AUTH_REMOTE_SECRET_SET;
    ASSERT_TRUE(CrvAuthLoadConfigObject(&e, kPort, object.data()));
    EXPECT_EQ(e.flags & CRV_AUTH_REMOTE_SECRET_SET, 0);
    EXPECT_EQ(e.remoteSecret.length, 0);
    EXPECT_NE(e.flags & CRV_AUTH_LOCAL_SECRET_SET, 0);
}

}  // namespace
