// BCryptGenRandom: the system-preferred generator fills exactly the bytes asked for, repeats per
// seed and differs between seeds, refuses the forms this machine does not offer, fails on its
// fault point and is refused above DISPATCH_LEVEL.
#include <cstdint>
#include <vector>

#include "kernel.h"
#include "testing.h"

#include <bcrypt.h>

namespace {

using RandomTest = sim::testing::HostTest;

// Draw fetches bytes from the system-preferred generator and checks that nothing past the
// requested length was touched. The generator's state belongs to the host and moves on with every
// non-empty draw, so the order of seeding and drawing decides the bytes. The later tests call
// BCryptGenRandom directly to see its refusals, its fault point and its level check.
std::vector<UCHAR> Draw(ULONG length) {
    // The generator works in 8-byte words, so eight spare bytes catch a last word stored whole:
    // for length 9 it would spill over bytes 9 to 15.
    std::vector<UCHAR> out(length + 8, 0xA5);
    EXPECT_EQ(BCryptGenRandom(nullptr, out.data(), length, BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              STATUS_SUCCESS);
    for (size_t i = length; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xA5) << "byte " << i << " beyond the " << length << " asked for";
    out.resize(length);
    return out;
}

TEST_F(RandomTest, FillsExactlyTheLengthAskedForAndRepeatsPerSeed) {
    // The lengths lie on and around word boundaries; 20 and 33 end in partial words of 4 and 1
    // bytes.
    for (ULONG length : {0u, 1u, 7u, 8u, 9u, 16u, 20u, 33u}) {
        SCOPED_TRACE(length);
        sim::kernel::set_random_seed(host, 1234);
        std::vector<UCHAR> first = Draw(length);
        std::vector<UCHAR> second = Draw(length);
        sim::kernel::set_random_seed(host, 1234);
        EXPECT_EQ(Draw(length), first);
        // Shorter draws may match by chance, one byte in 1 of 256 cases, and empty ones are always
        // equal.
        if (length >= 8) {
            EXPECT_NE(second, first);
            sim::kernel::set_random_seed(host, 1235);
            EXPECT_NE(Draw(length), first);
        }
    }
    // A null buffer is accepted only with length zero.
    EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 0, BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              STATUS_SUCCESS);
}

TEST_F(RandomTest, EveryByteValueTurnsUp) {
    std::vector<UCHAR> bytes = Draw(64 * 1024);
    std::vector<unsigned> counts(256);
    for (UCHAR b : bytes)
        counts[b]++;
    // The spread around 256 is about 16, so 128 lies some eight deviations below.
    for (unsigned value = 0; value < 256; ++value)
        EXPECT_GT(counts[value], 128u) << value;  // 256 expected for each value
}

TEST_F(RandomTest, RefusesFormsWithoutTheSystemGeneratorAndFailsOnItsFaultPoint) {
    UCHAR out[16];
    int handle = 0;
    EXPECT_EQ(BCryptGenRandom(nullptr, out, sizeof(out), 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptGenRandom(&handle, out, sizeof(out), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              STATUS_INVALID_HANDLE);
    // An unknown flag bit is refused before the handle is looked at, hence the different status.
    EXPECT_EQ(BCryptGenRandom(nullptr, out, sizeof(out), BCRYPT_USE_SYSTEM_PREFERRED_RNG | 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 4, BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              STATUS_INVALID_PARAMETER);
    // The armed fault is used up by one call, so the second succeeds.
    host.faults().arm("BCryptGenRandom");
    EXPECT_EQ(BCryptGenRandom(nullptr, out, sizeof(out), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(BCryptGenRandom(nullptr, out, sizeof(out), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              STATUS_SUCCESS);
}

TEST_F(RandomTest, AboveDispatchLevelIsAViolation) {
    UCHAR out[4];
    ExpectViolation("BCryptGenRandom: IRQL");
    uint8_t previous = host.raise_irql(sim::kDirql);
    // The status is ignored, as the test is about the reported violation.
    BCryptGenRandom(nullptr, out, sizeof(out), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    host.lower_irql(previous);
}

}  // namespace
