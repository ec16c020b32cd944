// Processor topology and MSI-X configuration: the processor figures per topology, the message
// count and the per-message mode per grant, the redirection map per MSIXMode, and the bounded
// walk of the PCI capability list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/msix.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/testing/crv_fixture.h"

namespace {

using crv::testing::CrvAdapterTest;

// Lays a zeroed port object over raw aligned memory, so a test sets just the fields it needs and
// no port start-up runs. Bind hangs this port on an adapter record; the tests then call the
// msix.cpp functions directly and read the results from the record and from port4_.
class MsixTest : public CrvAdapterTest {
  protected:
    void SetUp() override {
        CommonRing();
        // The storage is plain bytes with 16-byte alignment and no constructor runs, so the memset
        // below is what gives the fields their starting values.
        memory_.reset(new (std::align_val_t(16)) uint8_t[sizeof(Dhi4PortObject)]);
        std::memset(memory_.get(), 0, sizeof(Dhi4PortObject));
        port4_ = reinterpret_cast<Dhi4PortObject*>(memory_.get());
        port4_->common.redirectionEnabled = 1;
        // READ_CONFIG: 64 CQs and 32 EQs, so the port takes up to 32 vectors.
        std::memcpy(port4_->readConfigCopy + DHI4_RC_CQ_COUNT - 4, "\x40\x00", 2);
        // The count is stored low byte first: 20 00 is 32, as 40 00 above is 64.
        std::memcpy(port4_->readConfigCopy + DHI4_RC_EQ_COUNT - 4, "\x20\x00", 2);
    }
    void TearDown() override {
        // The port lives in this fixture's own memory, so the record lets go of it before the base
        // class takes the adapter down.
        if (bound_ != nullptr)
            bound_->portObject = nullptr;
        CrvAdapterTest::TearDown();
    }
    // Binds the test port to an adapter record as find-adapter leaves it for HwInitialize.
    CrvDeviceExtension* Bind(CrvDeviceExtension* a, UCHAR DhiLevel = 4) {
        // The record gets the common part of the port; the tests look at the same object through
        // port4_, which is how they see what the code wrote there.
        a->portObject = &port4_->common;
        a->DHILevel = DhiLevel;
        a->msiVectored = 1;
        bound_ = a;
        return a;
    }
    struct Memory {
        // Memory from the aligned form of operator new[] has to go back through the matching
        // aligned delete, which the default deleter of unique_ptr would not call.
        void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(16)); }
    };
    std::unique_ptr<uint8_t[], Memory> memory_;
    // A typed view of memory_, which remains the owner.
    Dhi4PortObject* port4_ = nullptr;
    CrvDeviceExtension* bound_ = nullptr;
};

// ---- processors ----

TEST_F(MsixTest, TwentyFourSmtProcessorsGiveTwelveCoresAndConfigScaleZeroFallsBack) {
    // The figures are groups, processors per group, nodes and threads per core: 1 x 24 = 24
    // processors, and 24 / 2 = 12 cores.
    host.topology = {1, 24, 2, 2};
    CrvDeviceExtension* a = adapter();
    a->ConfigScale = 1;
    CrvStorGetProcessorConfiguration(a);
    EXPECT_EQ(a->topologyAware, 1);
    EXPECT_EQ(a->processorCount, 24);
    EXPECT_EQ(a->coreCount, 12);
    EXPECT_EQ(a->groupCount, 1);
    EXPECT_EQ(a->nodeCount, 2);
    // Two nodes share 24 processors evenly, so 11 is the last one on node 0 and 12 the first on
    // node 1.
    EXPECT_EQ(a->messageMaps.processorNode[11], 0);
    EXPECT_EQ(a->messageMaps.processorNode[12], 1);
    // The same host is queried again. 24 is more than 16, so ConfigScale 0 replaces the queried
    // figures with the defaults, among them 4 nodes where the host has 2.
    a->ConfigScale = 0;
    CrvStorGetProcessorConfiguration(a);
    EXPECT_EQ(a->processorCount, 16);
    EXPECT_EQ(a->groupCount, 1);
    EXPECT_EQ(a->nodeCount, 4);
    EXPECT_EQ(a->coreCount, 8);
    EXPECT_TRUE(CommonRing().contains("Downsifted processor count for ConfigScale zero to: 16..."));
}

TEST_F(MsixTest, TwoGroupsWithoutSmtAreCountedWhole) {
    // 2 groups x 8 processors = 16, and with one thread per core the core count is 16 as well.
    host.topology = {2, 8, 1, 1};
    CrvDeviceExtension* a = adapter();
    a->ConfigScale = 4;
    CrvStorGetProcessorConfiguration(a);
    EXPECT_EQ(a->processorCount, 16);
    EXPECT_EQ(a->coreCount, 16);
    EXPECT_EQ(a->groupCount, 2);
    EXPECT_EQ(a->nodeCount, 1);
}

TEST_F(MsixTest, UnavailableTopologySizesFor16ProcessorsAndMapsEveryPath) {
    // Failing the group count is enough to make the whole topology count as unavailable, although
    // the host still has one set.
    host.faults().arm("StorPortGetActiveGroupCount");
    CrvDeviceExtension* a = Bind(adapter());
    CrvStorGetProcessorConfiguration(a);
    EXPECT_EQ(a->topologyAware, 0);
    EXPECT_EQ(a->processorCount, 16);
    // With topologyAware at 0 the mask is all ones, not the 0xFFFF that 16 separate paths would
    // give.
    CrvStorMapRedirectionPaths(a, 16);
    EXPECT_EQ(port4_->common.msixSelectionMask, 0xFFFFFFFFu);
}

// ---- messages ----

TEST_F(MsixTest, EightProcessorsAskForEightMessagesAndTheDhi4PortLimitApplies) {
    host.topology = {1, 8, 1, 2};
    CrvDeviceExtension* a = Bind(adapter());
    CrvStorGetProcessorConfiguration(a);
    CrvStorGetMSICapabilities(a);
    EXPECT_EQ(a->messageCount, 8u);  // 64 granted, the processor count asks for 8
    EXPECT_EQ(a->perMessageCapable, 1);
    EXPECT_EQ(a->perMessageLock, 1);
    EXPECT_EQ(port4_->common.msiMessageCount, 8);
    EXPECT_TRUE(CommonRing().contains("CrvStorGetMSICapabilities: Redirection range: 0 - 7..."));
    // A port with 6 CQs takes only 3 vectors.
    std::memcpy(port4_->readConfigCopy + DHI4_RC_CQ_COUNT - 4, "\x06\x00", 2);
    // The second call starts from a record that already holds 8 messages and must bring it down.
    // The EQ count is still 32 and the processor count still 8, so the 6 CQs are what sets the
    // limit of 3.
    CrvStorGetMSICapabilities(a);
    EXPECT_EQ(a->messageCount, 3u);
    EXPECT_EQ(port4_->common.msiMessageCount, 3);
}

TEST_F(MsixTest, EachMessageRecordsItsFirstTargetProcessorAndThatProcessorsNode) {
    host.topology = {1, 8, 2, 2};  // processors 0-3 on node 0, 4-7 on node 1
    CrvDeviceExtension* a = Bind(adapter());
    CrvStorGetProcessorConfiguration(a);
    CrvStorGetMSICapabilities(a);
    ASSERT_EQ(a->messageCount, 8u);
    // One flag per processor. Eight messages that set all eight flags must each have a different
    // first processor.
    std::vector<bool> seen(8, false);
    for (ULONG n = 0; n < 8; ++n) {
        UCHAR p = a->messageMaps.firstProcessor[n];
        // This has to stop the test on a bad value, since p indexes seen further down.
        ASSERT_LT(p, 8) << n;
        // With four processors to a node, p / 4 is the node: processor 3 gives 0, processor 4
        // gives 1.
        EXPECT_EQ(a->messageMaps.messageNode[n], p / 4) << n;
        EXPECT_EQ(a->messageMaps.completionPath[n], n) << n;  // MSIXMode 0
        seen[p] = true;
    }
    // Storport spreads eight messages over eight processors.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 8);
}

TEST_F(MsixTest, OneGrantedMessageLeavesPerMessageModeOffAndSetsNoOptions) {
    host.topology = {1, 8, 1, 2};
    CrvDeviceExtension* a = Bind(StartAdapter(1));
    ASSERT_NE(a, nullptr);
    CrvStorGetProcessorConfiguration(a);
    CrvStorGetMSICapabilities(a);
    EXPECT_EQ(a->messageCount, 1u);
    EXPECT_EQ(a->perMessageCapable, 0);
    EXPECT_EQ(a->perMessageLock, 0);
    EXPECT_FALSE(CommonRing().contains("Set performance options"));
}

TEST_F(MsixTest, Dhi23AdapterNeedsAllEightMessagesAndRedirectsZeroToThree) {
    CrvDeviceExtension* a = Bind(adapter(), 3);
    // The message count must come out as 8 here without any help from a processor figure.
    a->processorCount = 0;  // no processor query on DHI-2/3
    CrvStorGetMSICapabilities(a);
    EXPECT_EQ(a->messageCount, 8u);
    EXPECT_EQ(a->perMessageCapable, 1);
    EXPECT_TRUE(CommonRing().contains("CrvStorGetMSICapabilities: Redirection range: 0 - 3..."));
    CrvDeviceExtension* few = Bind(StartAdapter(4), 3);
    ASSERT_NE(few, nullptr);
    few->processorCount = 0;
    CrvStorGetMSICapabilities(few);
    // At this level a partial grant is not used: 4 messages are fewer than 8, so the count drops
    // to 1 and per-message mode stays off.
    EXPECT_EQ(few->messageCount, 1u);  // 4 of the 8 needed: down to one
    EXPECT_EQ(few->perMessageCapable, 0);
    EXPECT_TRUE(CommonRing().contains("Downshifting number message from 4 to 1"));
}

TEST_F(MsixTest, NotVectoredOrTargetModeGivesNoPerMessageMode) {
    CrvDeviceExtension* a = Bind(adapter());
    a->msiVectored = 0;
    CrvStorGetMSICapabilities(a);
    EXPECT_EQ(a->perMessageCapable, 0);
    EXPECT_TRUE(
        CommonRing().contains("CrvStorGetMSICapabilities: Driver is not MSI-vectored: exiting..."));
    // Vectoring is turned back on and a processor count supplied, which leaves TargetOption as the
    // reason for the second refusal.
    a->msiVectored = 1;
    a->TargetOption = 1;
    a->processorCount = 8;
    CrvStorGetMSICapabilities(a);
    EXPECT_EQ(a->perMessageCapable, 0);
}

// ---- redirection ----

struct RedirectionCase {
    const char* name;
    UCHAR mode;
    ULONG messages;
    // The expected path of message n is at index n, so the list is as long as messages.
    std::vector<UCHAR> paths;
    // One bit for each path that occurs in paths: 0, 1, 4 and 5 give 0x33.
    ULONG mask;
};

class MsixRedirection : public MsixTest, public ::testing::WithParamInterface<RedirectionCase> {};

TEST_P(MsixRedirection, MessagesMapToTheirCompletionPaths) {
    const RedirectionCase& k = GetParam();
    CrvDeviceExtension* a = Bind(adapter());
    // Set by hand in place of a topology query; without it the mask would be all ones and tell
    // nothing about the mode.
    a->topologyAware = 1;
    a->MSIXMode = k.mode;
    CrvStorMapRedirectionPaths(a, k.messages);
    // Copies just the entries below the message limit, the part of the map the call is asked to
    // fill.
    std::vector<UCHAR> paths(a->messageMaps.completionPath,
                             a->messageMaps.completionPath + k.messages);
    EXPECT_EQ(paths, k.paths);
    EXPECT_EQ(a->completionPathMask, k.mask);
    EXPECT_EQ(port4_->common.msixSelectionMask, k.mask);
    EXPECT_EQ(a->msixModeApplied, k.mode);
}

// Mode 0 keeps the message number as the path. Mode 1 drops bit 1 of it, so 2 becomes 0 and 7
// becomes 5. Modes 2 and 3 keep bit 0 alone, so even messages go to path 0 and odd ones to path 1.
INSTANTIATE_TEST_SUITE_P(
    Modes, MsixRedirection,
    ::testing::Values(RedirectionCase{"Mode0", 0, 8, {0, 1, 2, 3, 4, 5, 6, 7}, 0xFF},
                      RedirectionCase{"Mode1", 1, 8, {0, 1, 0, 1, 4, 5, 4, 5}, 0x33},
                      RedirectionCase{"Mode2", 2, 8, {0, 1, 0, 1, 0, 1, 0, 1}, 0x3},
                      RedirectionCase{
                          "Mode3", 3, 16, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 0x3}),
    [](const ::testing::TestParamInfo<RedirectionCase>& info) {
        // The name becomes part of the test's name, so it must be unique in the suite and hold
        // only letters and digits.
        return std::string(info.param.name);
    });

// ---- the capability list ----

struct CapabilityCase {
    const char* name;
    std::vector<std::pair<UCHAR, std::vector<UCHAR>>> writes;  // offset, bytes
    ULONG expected;
};

class MsixCapabilities : public MsixTest, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(MsixCapabilities, WalkIsBounded) {
    CrvDeviceExtension* a = adapter();
    // Everything a case does not write reads as zero, so the walk can follow only the pointers the
    // case sets up.
    std::memset(a->pciConfig, 0, sizeof(a->pciConfig));
    for (const auto& [offset, bytes] : GetParam().writes)
        std::memcpy(a->pciConfig + offset, bytes.data(), bytes.size());
    EXPECT_EQ(CrvStorGetMSIXInfo(a), GetParam().expected);
}

// In each capability the first byte is the ID (0x11 is MSI-X) and the second the offset of the
// next one; byte 0x34 starts the list. 11 00 0F 80 read low byte first is 0x800F0011, whose size
// field 0x00F means 16 entries, as it holds the size less one. The loop case goes 0x40, 0x48, 0x40
// and must still return. 0xFC is the last offset where four bytes fit into 256.
INSTANTIATE_TEST_SUITE_P(
    Lists, MsixCapabilities,
    ::testing::Values(
        // 0x34 -> 0x40 (power management) -> 0x50 (MSI-X, table size 16).
        CapabilityCase{"Found",
                       {{0x34, {0x40}}, {0x40, {0x01, 0x50}}, {0x50, {0x11, 0x00, 0x0F, 0x80}}},
                       0x800F0011},
        CapabilityCase{
            "LoopEndsTheWalk", {{0x34, {0x40}}, {0x40, {0x01, 0x48}}, {0x48, {0x05, 0x40}}}, 0},
        CapabilityCase{"PointerBelowTheHeaderEndsTheWalk",
                       {{0x34, {0x40}}, {0x40, {0x01, 0x10}}, {0x10, {0x11}}},
                       0},
        CapabilityCase{"UnalignedPointerEndsTheWalk", {{0x34, {0x41}}, {0x41, {0x11}}}, 0},
        CapabilityCase{"LastDwordOfTheSpaceIsStillRead",
                       {{0x34, {0xFC}}, {0xFC, {0x11, 0x00, 0x01, 0x00}}},
                       0x00010011}),
    [](const ::testing::TestParamInfo<CapabilityCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
