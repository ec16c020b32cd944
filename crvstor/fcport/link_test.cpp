// Link attention and topology on a DHI-2/3 port with a recording entry 14: READ_TOPOLOGY
// results (dismissed, up, up again, down), speed codes, the loop cases, the loop map walk,
// INIT_LINK's flags and speed, CLEAR_LA and the RPS counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crvstor/fcport/fcoe_fixture.h"
#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

// Drives link handling by hand: a test fills in a mailbox image as an adapter would, passes it to
// FcPortHandleMbxCompletion, then checks the link state, the commands collected in issued and the
// reasons given to the close and reset callbacks. Follow-up steps run when a test calls a captured
// context's completionRoutine itself. The two vectors outlive a test, so both link fixtures empty
// them in SetUp. On the DHI-2/3 fixture a test frees its captured contexts through ReturnIssued,
// which also lets the next check see new commands alone.
static std::vector<ULONG> closes, resets;
static BOOLEAN RecordClose(PVOID, ULONG reason) {
    closes.push_back(reason);
    return TRUE;
}
static BOOLEAN RecordReset(PVOID, ULONG reason) {
    resets.push_back(reason);
    return TRUE;
}

// A READ_TOPOLOGY completion with the given result.
void CompleteReadTopology(PortObject* Port, BaseDiscoveryObject* Base, ULONG tag, UCHAR type,
                          UCHAR topology = 1, UCHAR speed = 0x20, UCHAR alpa = 0, UCHAR lBit = 0,
                          ULONG mapLength = 0) {
    // The assertion below leaves this helper, not the calling test, so a test goes on with no
    // completion delivered if no context can be taken.
    MbxContext* c = FcPortTakeMbxContext(Port, &Base->shared, FC_MBX_READ_TOPOLOGY, nullptr);
    ASSERT_NE(c, nullptr);
    PUCHAR image = c->request.image.bytes;
    image[1] = 0x95;
    // Byte positions the handler reads: event tag at 4, attention type at 8 (1 up, 2 down), L bit
    // at 9, topology at 12 (1 fabric, 2 loop), granted AL_PA at 15, loop map length at 16 and
    // speed code at 33.
    std::memcpy(image + 4, &tag, 4);
    image[8] = type;
    image[9] = lBit;
    image[12] = topology;
    image[15] = alpa;
    std::memcpy(image + 16, &mapLength, 4);
    image[33] = speed;
    // The completion runs synchronously, so its effects can be checked on return; the context is
    // still held by this helper and is freed afterwards.
    FcPortHandleMbxCompletion(c, &c->request);
    DhiCommonFreeMbxContext(Port, c);
}

// Port fixture with an initialized core, whose base discovery object b reports closes, resets and
// events to the recorders instead of acting on them.
class FcLink : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        b = baseDiscovery();
        b->shared.ops.close = RecordClose;
        b->shared.ops.reset = RecordReset;
        b->shared.ops.eventReport = RecordReport;
        closes.clear();
        resets.clear();
    }
    void Complete(ULONG tag, UCHAR type, UCHAR topology = 1, UCHAR speed = 0x20, UCHAR alpa = 0,
                  UCHAR lBit = 0, ULONG mapLength = 0) {
        CompleteReadTopology(port(), b, tag, type, topology, speed, alpa, lBit, mapLength);
    }
    // The commands entry 14 received, by code.
    std::vector<UCHAR> Commands() {
        // Reads the commands without consuming them, so anything left in issued shows up again in
        // the next call.
        std::vector<UCHAR> codes;
        for (MbxContext* c : issued)
            codes.push_back(c->request.image.header.command);
        return codes;
    }
    // Frees the captured contexts and empties the list. Call it, or take the context out by hand,
    // between two steps whose commands are compared separately.
    void ReturnIssued() {
        for (MbxContext* c : issued)
            DhiCommonFreeMbxContext(port(), c);
        issued.clear();
    }
    // The DIDs of the first object's login sequence, in order.
    std::vector<ULONG> LoginSequence() {
        FcDiscoveryObject* first = FcPortFirstDiscovery(b);
        std::vector<ULONG> dids;
        for (ULONG i = 0; i < first->LoginSequenceRefCount; ++i)
            dids.push_back(first->loginSequence[i] & 0xFFFFFF);
        return dids;
    }
    void WriteLoopMap(std::initializer_list<UCHAR> bytes) {
        // The map starts at the first byte of the DMA area: byte 0 is the entry count, the AL_PAs
        // follow. Bytes after the given ones keep their old content.
        auto* area = static_cast<UCHAR*>(port()->fcDmaArea);
        std::copy(bytes.begin(), bytes.end(), area);
    }
    BaseDiscoveryObject* b = nullptr;
};

TEST_F(FcLink, TheUpCallIssuesReadTopologyIntoTheLoopMapArea) {
    port()->ops.LinkAttention(port(), adapter());
    ASSERT_EQ(Commands(), std::vector<UCHAR>{0x95});
    PUCHAR image = issued[0]->request.image.bytes;
    ULONG bde, low, high;
    std::memcpy(&bde, image + 16, 4);
    std::memcpy(&low, image + 20, 4);
    std::memcpy(&high, image + 24, 4);
    // The low 24 bits of this word are the buffer size: 128 bytes hold the count byte and 127
    // AL_PAs. The buffer's 64-bit address follows, low half first.
    EXPECT_EQ(bde & 0xFFFFFF, 128u);
    EXPECT_EQ((ULONG64(high) << 32) | low, port()->fcDmaPhysical);
    EXPECT_EQ(issued[0]->requestType, 9u);
    EXPECT_EQ(b->linkAttentionInProgress, 1);
    // Bit 0 of linkFlags is clear while the attention is being handled; it is set again when the
    // attention is dismissed or when CLEAR_LA completes.
    EXPECT_EQ(base()->f.linkFlags & 1, 0u);
    ReturnIssued();
}

TEST_F(FcLink, LinkUpOnAFabricSetsTheSpeedAndIssuesConfigLink) {
    Complete(0x10, 1, 1, 0x90);
    EXPECT_EQ(b->shared.linkSpeed, 32);
    EXPECT_EQ(b->shared.linkUp, 1);
    EXPECT_EQ(b->shared.pointToPoint, 1);
    EXPECT_EQ(b->shared.loop, 0);
    EXPECT_EQ(base()->f.linkEventTag, 0x10u);
    // Mask 0x12 picks bits 1 and 4: bit 1 must be set, and bit 4, which marks a loop, must be
    // clear.
    EXPECT_EQ(base()->f.linkFlags & 0x12, 0x02u);
    EXPECT_EQ(b->discoveryInitiated, 1);
    ASSERT_EQ(Commands(), std::vector<UCHAR>{0x07});
    ULONG myId;
    std::memcpy(&myId, issued[0]->request.image.bytes + 8, 4);
    EXPECT_EQ(myId, 0u);
    // CONFIG_LINK done: READ_SPARM64 into the login template's service parameters.
    MbxContext* config = issued[0];
    // Empty the list before running the completion, because that completion issues the next
    // command into it. The CONFIG_LINK context then belongs to this test and is freed here.
    issued.clear();
    config->completionRoutine(config, &config->request);
    DhiCommonFreeMbxContext(port(), config);
    ASSERT_EQ(Commands(), std::vector<UCHAR>{0x8D});
    ULONG low, high;
    std::memcpy(&low, issued[0]->request.image.bytes + 16, 4);
    std::memcpy(&high, issued[0]->request.image.bytes + 20, 4);
    // The login template follows the 128-byte loop map in the DMA area, and its service parameters
    // start 4 bytes in, so the address is the area's base plus 132.
    EXPECT_EQ((ULONG64(high) << 32) | low, port()->fcDmaPhysical + 128 + 4);
    ReturnIssued();
}

TEST_F(FcLink, SpeedCodesGiveTheirGbits) {
    // 0x00 and 0x40 give 1 just as 0x04 does, so a code without a faster speed of its own still
    // yields a usable value rather than 0.
    const std::pair<UCHAR, USHORT> codes[] = {{0x08, 2},  {0x10, 4},  {0x20, 8},   {0x80, 16},
                                              {0x90, 32}, {0xA0, 64}, {0xB0, 128}, {0xC0, 256},
                                              {0x04, 1},  {0x00, 1},  {0x40, 1}};
    for (auto [code, gbps] : codes)
        EXPECT_EQ(FcPortLinkSpeedFromCode(code), gbps) << int(code);
}

TEST_F(FcLink, ARepeatedEventTagIsDismissed) {
    // Pretend tag 0x22 was the last one handled, so a link up carrying it again must change
    // nothing but the flags and the event report.
    base()->f.linkEventTag = 0x22;
    Complete(0x22, 1);
    EXPECT_TRUE(issued.empty());
    EXPECT_EQ(b->shared.linkUp, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reportClass, 2);
    EXPECT_EQ(reports[0].code, 50);
    EXPECT_EQ(base()->f.linkFlags & 3, 3u);
}

TEST_F(FcLink, LinkUpWhileUpResetsDiscoveryInsteadOfRestartingIt) {
    Complete(0x30, 1);
    ReturnIssued();
    reports.clear();
    // linkUp is still 1 from the first attention and the tag is new, so this is not a repeat:
    // discovery is reset once with reason 0, no CONFIG_LINK goes out, and the new tag is stored.
    Complete(0x31, 1);
    EXPECT_TRUE(issued.empty());
    EXPECT_EQ(resets, std::vector<ULONG>{0});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 52);
    EXPECT_EQ(base()->f.linkEventTag, 0x31u);
}

TEST_F(FcLink, LinkDownClosesWithReasonOneOrNineWhenAsked) {
    Complete(0x40, 1);
    ReturnIssued();
    Complete(0x41, 2);
    EXPECT_EQ(closes, std::vector<ULONG>{1});
    EXPECT_EQ(b->shared.linkUp, 0);
    EXPECT_EQ(b->shared.linkDownSeen, 1);
    EXPECT_EQ(base()->f.linkState, 2u);
    // A set phaseFlags2 turns the close reason from 1 into 9 and is used up by it. The link is
    // already down here, yet a link down with a new tag closes again.
    b->shared.phaseFlags2 = 1;
    Complete(0x42, 2);
    EXPECT_EQ(closes, (std::vector<ULONG>{1, 9}));
    EXPECT_EQ(b->shared.phaseFlags2, 0);
}

TEST_F(FcLink, AnAttentionNeitherUpNorDownIsReported) {
    // Type 3 is neither up (1) nor down (2), so it is reported with code 51 and leads to no
    // command and no close.
    Complete(0x50, 3);
    EXPECT_TRUE(issued.empty());
    EXPECT_TRUE(closes.empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 51);
}

// One loop link up: the L bit and the login and FAN state before it, then which of the three next
// steps is expected. At most one of the three is set in a case.
struct LoopCase {
    const char* name;
    UCHAR lBit;
    UCHAR fabricLoggedIn;
    UCHAR fanReceived;
    bool configLink;
    bool expectingFan;
    bool unregFabric;
};

class FcLoopUp : public FcLink, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(FcLoopUp, LBitLoginAndFanDecideTheNextStep) {
    const LoopCase& k = GetParam();
    b->shared.fabricLoggedIn = k.fabricLoggedIn;
    b->fanReceived = k.fanReceived;
    // A fixed tick makes the FAN deadline checkable: 40 now, due at 42, two ticks later.
    b->tickCount = 40;
    // Topology 2 is a loop, 0xE8 the granted AL_PA, and the map length of 3 covers the count byte
    // and two entries.
    Complete(0x60, 1, 2, 0x20, 0xE8, k.lBit, 3);
    EXPECT_EQ(b->shared.loop, 1);
    EXPECT_EQ(base()->f.myId, 0xE8u);
    EXPECT_EQ(b->shared.nPortId, 0xE8u);
    EXPECT_EQ(b->loopMapLength, 3u);
    EXPECT_EQ(base()->f.linkFlags & 0x10, 0x10u);
    std::vector<UCHAR> commands = Commands();
    auto count = [&](UCHAR code) { return std::count(commands.begin(), commands.end(), code); };
    EXPECT_EQ(count(FC_MBX_CMD_CONFIG_LINK), k.configLink ? 1 : 0);
    // A lost fabric address unregisters the fabric login (its completion logs in again).
    EXPECT_EQ(count(FC_MBX_CMD_UNREG_LOGIN), k.unregFabric ? 1 : 0);
    if (k.configLink) {
        ULONG myId;
        std::memcpy(&myId, issued[0]->request.image.bytes + 8, 4);
        EXPECT_EQ(myId, 0xE8u);  // on a loop CONFIG_LINK carries the granted AL_PA
    }
    EXPECT_EQ(bool(b->expectingFan), k.expectingFan);
    if (k.expectingFan) {
        EXPECT_EQ(b->fanDueTick, 42u);
    }
    EXPECT_EQ(CommonRing().contains("FcPortUnregFabricLoginMulti:"), k.unregFabric);
    ReturnIssued();
}

// With the L bit clear, a fabric login without a FAN waits for one, and a FAN already received
// needs no further step. With the L bit set, a login is unregistered first. With neither login nor
// FAN, CONFIG_LINK goes out whatever the L bit says.
INSTANTIATE_TEST_SUITE_P(
    Cases, FcLoopUp,
    ::testing::Values(LoopCase{"PublicLoopKeptWaitsForFan", 0, 1, 0, false, true, false},
                      LoopCase{"FanAlreadyReceived", 0, 0, 1, false, false, false},
                      LoopCase{"AddressLostWhileLoggedIn", 1, 1, 0, false, false, true},
                      LoopCase{"PrivateLoop", 0, 0, 0, true, false, false},
                      LoopCase{"AddressLostNotLoggedIn", 1, 0, 0, true, false, false}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

class FcLoopMap : public FcLink {
  protected:
    void SetUp() override {
        FcLink::SetUp();
        d = Discovery0();
    }
    FcDiscoveryObject* d = nullptr;
};

TEST_F(FcLoopMap, AlpasAreWalkedInAscendingOrder) {
    // Count 2, then the AL_PAs in descending order, so the ascending result cannot come from
    // copying the map. The length of 3 includes the count byte.
    WriteLoopMap({2, 0xE8, 0x01});
    EXPECT_EQ(FcPortHandleLoopMap(base(), 3), 2u);
    EXPECT_EQ(LoginSequence(), (std::vector<ULONG>{0x01, 0xE8}));
}

TEST_F(FcLoopMap, ScanDownWalksFromHighToLow) {
    // Written in ascending order this time, so the reversed result must come from scanDown.
    WriteLoopMap({2, 0x01, 0xE8});
    b->shared.scanDown = 1;
    EXPECT_EQ(FcPortHandleLoopMap(base(), 3), 2u);
    EXPECT_EQ(LoginSequence(), (std::vector<ULONG>{0xE8, 0x01}));
}

TEST_F(FcLoopMap, ACountBeyondTheMapIsCutToTheMapAndItsReportedLength) {
    // Count 200 with 127 entries in the map: the login template after byte 127 is not a map.
    auto* area = static_cast<UCHAR*>(port()->fcDmaArea);
    area[0] = 200;
    for (int i = 1; i < 128; ++i)
        area[i] = 0x01;
    // 0x23 is a valid AL_PA, so a walk running past byte 127 would add it to the login sequence.
    // The 127 copies of 0x01 must also collapse into one login.
    std::memset(area + 128, 0x23, 80);
    FcPortHandleLoopMap(base(), 128);
    EXPECT_EQ(LoginSequence(), std::vector<ULONG>{0x01});
    // A reported length of 3 holds two entries, whatever the count byte says.
    area[0] = 5;
    area[1] = 0x02, area[2] = 0x04, area[3] = 0x08, area[4] = 0x10, area[5] = 0x17;
    // Length 3 less the count byte leaves two entries, so 0x08 and those after it are ignored
    // although the count says 5.
    FcPortHandleLoopMap(base(), 3);
    EXPECT_EQ(LoginSequence(), (std::vector<ULONG>{0x02, 0x04}));  // each walk starts anew
}

TEST_F(FcLoopMap, AnEmptyMapLogsInToEveryLoopAddress) {
    WriteLoopMap({0});
    // The return value here is 128, not the number of logins. The sequence holds 126 DIDs, the
    // valid AL_PAs from 0x01 to 0xEF; 0x00 is left out because it belongs to the fabric's loop
    // port.
    EXPECT_EQ(FcPortHandleLoopMap(base(), 1), 128u);
    std::vector<ULONG> dids = LoginSequence();
    ASSERT_EQ(dids.size(), 126u);
    EXPECT_EQ(dids.front(), 0x01u);
    EXPECT_EQ(dids.back(), 0xEFu);
    EXPECT_TRUE(std::is_sorted(dids.begin(), dids.end()));
}

// Port settings on the left, the INIT_LINK flags word and speed selection expected from them on
// the right.
struct InitLinkCase {
    USHORT topology;
    USHORT linkSpeed;
    USHORT flags;
    ULONG speed;
};

class FcInitLink : public FcLink, public ::testing::WithParamInterface<InitLinkCase> {};

TEST_P(FcInitLink, TopologyAndLinkSpeedGiveFlagsAndSpeedSelection) {
    const InitLinkCase& k = GetParam();
    port()->topology = k.topology;
    port()->linkSpeed = k.linkSpeed;
    b->shared.linkUp = 0;
    FcPortResetDiscoveryByLink(&b->shared);
    EXPECT_TRUE(issued.empty());  // only a discovery object whose link is up
    b->shared.linkUp = 1;
    FcPortResetDiscoveryByLink(&b->shared);
    ASSERT_EQ(Commands(), std::vector<UCHAR>{0x05});
    PUCHAR image = issued[0]->request.image.bytes;
    EXPECT_EQ(image[4], 0);
    // The flags are a 16-bit little-endian value at bytes 8 and 9, and the speed selection is the
    // 32-bit word at byte 12.
    EXPECT_EQ(image[8] | image[9] << 8, k.flags);
    ULONG speed;
    std::memcpy(&speed, image + 12, 4);
    EXPECT_EQ(speed, k.speed);
    ReturnIssued();
}

// Topology gives the base flags: 0 gives 0x0004, 1 gives 0x0002, 2 and 9 give 0x0404, 3 gives
// 0x0402. A nonzero link speed adds 0x0800 and a selection code, so topology 2 at 32 gives 0x0404
// + 0x0800 = 0x0C04 with code 20. From 16 up, the code grows by 3 for each doubling: 17, 20, 23,
// 26, 29.
INSTANTIATE_TEST_SUITE_P(
    Parameters, FcInitLink,
    ::testing::Values(InitLinkCase{0, 0, 0x0004, 0}, InitLinkCase{1, 16, 0x0802, 17},
                      InitLinkCase{2, 32, 0x0C04, 20}, InitLinkCase{3, 0, 0x0402, 0},
                      InitLinkCase{9, 64, 0x0C04, 23}, InitLinkCase{0, 8, 0x0804, 8},
                      InitLinkCase{1, 128, 0x0802, 26}, InitLinkCase{1, 256, 0x0802, 29}));

TEST_F(FcLink, ClearLaWaitsForAdiscRecoveryUnlessVirtualPortsHoldVpis) {
    FcDiscoveryObject* d = Discovery0();
    base()->f.linkEventTag = 0x77;
    // Two ADISCs outstanding hold CLEAR_LA back, but the event tag is saved in clearLaEventTag all
    // the same.
    d->AdiscRefCount = 2;
    FcPortIssueClearLaMulti(b);
    EXPECT_TRUE(issued.empty());
    EXPECT_EQ(b->clearLaEventTag, 0x77u);
    // AdiscRefCount is still 2, so the VPI count alone lets the command through.
    b->VpiRefCount = 1;
    FcPortIssueClearLaMulti(b);
    ASSERT_EQ(Commands(), std::vector<UCHAR>{0x16});
    ULONG tag;
    std::memcpy(&tag, issued[0]->request.image.bytes + 4, 4);
    EXPECT_EQ(tag, 0x77u);
    EXPECT_EQ(issued[0]->requestType, 12u);
    // Its completion releases traffic.
    MbxContext* c = issued[0];
    issued.clear();
    // Set beforehand so that the check below proves the completion clears it.
    b->clearLaNeeded = 1;
    c->completionRoutine(c, &c->request);
    DhiCommonFreeMbxContext(port(), c);
    // Bits 0 and 3 must both be set once CLEAR_LA has completed.
    EXPECT_EQ(base()->f.linkFlags & 9, 9u);
    EXPECT_EQ(base()->f.linkState, 1u);
    EXPECT_EQ(b->clearLaNeeded, 0);
    // On DHI-2/3 the base's traffic release is a CLEAR_LA.
    d->AdiscRefCount = 0;
    FcPortReleaseTraffic(b, nullptr, nullptr);
    EXPECT_EQ(Commands(), std::vector<UCHAR>{0x16});
    ReturnIssued();
    // Given a discovery object instead of null, the release sends no CLEAR_LA; that command
    // belongs to the base's own release.
    FcPortReleaseTraffic(b, d, nullptr);
    EXPECT_TRUE(issued.empty());
}

TEST_F(FcLink, RpsCountersAreWrittenBigEndianIntoTheAccept) {
    IocbContext* received = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(1), nullptr, nullptr, &received), 0);
    // Fill the response with a pattern, so bytes the handler fails to write cannot pass for
    // correct ones.
    std::memset(received->responseArea, 0xEE, 32);
    // The received RPS travels as the mailbox context's last argument, which is how the completion
    // finds the exchange to answer.
    MbxContext* c = FcPortTakeMbxContext(port(), &b->shared, FC_MBX_RPS_READ_LNK_STAT, received);
    ASSERT_NE(c, nullptr);
    c->request.image.header.command = 0x12;
    for (int i = 0; i < 6; ++i)
        c->request.image.words[2 + i] = 0x01020300u + i;
    // A nonzero status marks the read as failed, although the counters are already in place for
    // the second pass.
    c->request.image.header.status = 1;
    started.clear();
    FcPortHandleMbxCompletion(c, &c->request);
    // A failed read refuses the RPS (unable to perform) rather than leave its exchange open.
    ASSERT_EQ(started.size(), 1u);
    const UCHAR reject[8] = {0x01, 0, 0, 0, 0, 0x09, 0, 0};
    EXPECT_EQ(std::memcmp(received->responseArea, reject, 8), 0);
    c->request.image.header.status = 0;
    // The same context is completed again, now with status 0, and the accept overwrites the reject
    // in the same response area.
    FcPortHandleMbxCompletion(c, &c->request);
    for (int i = 0; i < 6; ++i) {
        const UCHAR expected[4] = {0x01, 0x02, 0x03, UCHAR(i)};
        // Counter i lands at byte 8 + 4 * i, most significant byte first: for i = 3, 0x01020303 is
        // stored at byte 20 as 01 02 03 03.
        EXPECT_EQ(std::memcmp(received->responseArea + 8 + 4 * i, expected, 4), 0) << i;
    }
    DhiCommonFreeMbxContext(port(), c);
    DhiCommonFreeIocbContext(ring(1), received);
}

// ---- the diagnostic mode of a DHI-4 port ----

class FcDhi4Link : public FcDhi4Test {
  protected:
    void SetUp() override {
        FcDhi4Test::SetUp();
        Build();
        b->shared.ops.close = RecordClose;
        b->shared.ops.reset = RecordReset;
        closes.clear();
        resets.clear();
    }
    void TearDown() override {
        // Drop what the test left queued while the port still exists, before the base fixture
        // takes it down.
        DropAll();
        FcDhi4Test::TearDown();
    }
};

// Any of the mode byte's low four bits marks a diagnostic mode, in which a link up is handled as
// a link down; MDSD granted (bit 7) and the reported-event bit (bit 6) alone are not.
TEST_F(FcDhi4Link, ALinkUpInADiagnosticModeIsHandledAsLinkDown) {
    // The result is that of mode & 0x0F: 0xC2 leaves 0x02 and is diagnostic, 0xC0 leaves 0 and is
    // not.
    const struct {
        UCHAR mode;
        bool diagnostic;
    } kModes[] = {{0x81, true}, {0xC2, true},  {0x84, true},  {0x88, true},
                  {0x83, true}, {0x80, false}, {0xC0, false}, {0x00, false}};
    // The tag moves on with each mode, since a repeated one would be dismissed before the mode
    // mattered.
    ULONG tag = 0x60;
    for (const auto& m : kModes) {
        SCOPED_TRACE(int(m.mode));
        closes.clear();
        DropAll();
        // A normal mode leaves the link up; without this the next pass would take the path for a
        // link up while up.
        b->shared.linkUp = 0;
        port4()->modeByte = m.mode;  // the adapter's MDSD state, as its link events leave it
        CompleteReadTopology(port(), b, tag++, 1);
        if (m.diagnostic) {
            EXPECT_EQ(closes, std::vector<ULONG>{1});
            EXPECT_EQ(b->shared.linkUp, 0);
            EXPECT_EQ(port()->baseObject->f.linkState, 2u);
            // Handled as a link down, the attention closes with reason 1 and queues no command, so
            // discovery does not start.
            EXPECT_EQ(Next(), nullptr);
        } else {
            EXPECT_TRUE(closes.empty());
            EXPECT_EQ(b->shared.linkUp, 1);
            EXPECT_NE(Next(), nullptr);
        }
    }
}

}  // namespace
}  // namespace crv::testing
