// Binding mailbox commands: the images every issuer writes, what an issuer gives back when no
// context can be had or entry 14 refuses, the REG_VFI BB_SC_N rule, REG_FCFI's VLAN word and
// the polled diagnostic pair against the Corvane model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <fcbytes.h>

#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"

namespace crv::testing {
namespace {

// Contexts that reached entry 14, in call order. Being static it outlives each test, so Build
// clears it. It owns nothing: a test that records a context also gives it back.
static std::vector<MbxContext*> issued;
// What the recording entry 14 answers. Build sets it back to MBX_ACCEPTED, so a test that wants a
// refusal has to change it after Build.
static USHORT issueResult = MBX_ACCEPTED;
// Stands in for entry 14: the context is noted before the answer is given, so refused commands
// count too. It never runs a completion, so a test that needs one calls completionRoutine itself.
static USHORT RecordIssue(PortObject*, MbxContext* context) {
    issued.push_back(context);
    return issueResult;
}
// Class and code of each event report. Build does not clear this list, so a test empties it before
// it starts to listen.
static std::vector<std::pair<UCHAR, UCHAR>> reports;
static void RecordReport(PVOID, UCHAR reportClass, UCHAR code, ULONG, ULONG) {
    reports.push_back({reportClass, code});
}
// Statuses that reached the issuer's own routine. An empty list after a refusal shows that a false
// return was the only signal.
static std::vector<USHORT> completed;
static void RecordCompletion(BaseObject*, MbxRequest*, USHORT status) {
    completed.push_back(status);
}

// Both halves are non-zero and differ, so the images show which goes first: 0x3456789A, then 0x12.
constexpr ULONG64 kParams = 0x000000123456789Aull;

// The image cases are lambdas outside the class that get the fixture by reference, so everything
// they touch has to be public here.
class FcBinding : public Dhi4PortTest {
  public:
    PortObject* P() { return port(); }
    Dhi4PortObject* P4() { return port4(); }
    // A constructed DHI-4 port of the model with the FC port layer on it; entry 14 records
    // unless `model` keeps the real one.
    void Build(bool recording = true, sim::corvane::Dhi4Config config = {}) {
        // The configuration goes to the model before PreInitialize and Construct run, so whatever
        // these read from the adapter already follows it.
        AttachModel(config);
        Prepare();
        // A failing ASSERT_ returns from Build only, not from the test that called it, and
        // requires Build to be void.
        ASSERT_TRUE(PreInitialize(2).ok);
        ASSERT_EQ(Construct(), 0);
        // These two words come out most significant byte first in an image: 10 00 00 00 5D A1 B2
        // C3, which is kPortWwpn.
        adapter()->WWPN[0] = 0x10000000;
        adapter()->WWPN[1] = 0x5DA1B2C3;
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        b = port()->baseObject->f.baseDiscovery;
        d = b->discoveries[0];
        // The whole shared part is copied by value from the base, so the marker copied with it has
        // to be cleared and later changes to b->shared do not reach d.
        d->shared = b->shared;
        d->shared.baseMarker = 0;
        d->base = b;
        FcPortInitializeDiscoveryNames(d);
        FcPortLinkDiscoveryObject(b, d);
        // Every index from here to the node's RPI is different, so a field filled from the wrong
        // object shows in the image. They are set by hand and not drawn from the pools, so
        // returning them is no part of a test.
        b->fcfi = 0x0011;
        b->vfi = 0x0022;
        b->vpi = 0x0033;
        b->shared.nPortId = 0x010203;
        d->vpi = 0x0044;
        d->vfi = 0x0055;
        d->shared.nPortId = 0x010204;
        node.rpi = 0x0066;
        node.did = 0x0A0B0C;
        node.owner = d;
        // The recorders' lists are static and would otherwise carry entries over from the test
        // before.
        issued.clear();
        completed.clear();
        issueResult = MBX_ACCEPTED;
        if (recording)
            port()->ops.IssueMbCommand = RecordIssue;
        // The pool's first allocation drops RPI 0 for good; counts are taken after it.
        port()->ops.FreeRPI(port(), port()->ops.AllocateRPI(port()));
    }
    // Takes a request from ring 1. Tests then set the fields an issuer reads from it, such as
    // ioType, tempRpi or responseArea.
    IocbContext* Login() {
        IocbContext* c = nullptr;
        EXPECT_EQ(DhiCommonAllocIocbContext(port()->rings[1], nullptr, nullptr, &c), 0);
        return c;
    }
    // Selects a pool by number: 0 for RPIs, 1 for VPIs and any other value for VFIs. Tests compare
    // freeCount before and after a call to see whether an index was kept.
    Dhi4IndexPool& Pool(int which) {
        Dhi4ResourceState& r = port4()->resources;
        return which == 0 ? r.rpiPool : which == 1 ? r.vpiPool : r.vfiPool;
    }
    BaseDiscoveryObject* b = nullptr;
    FcDiscoveryObject* d = nullptr;
    // Lives as long as the fixture, so its address can serve as a command's owner and be compared
    // later.
    FcNodeObject node = {};
};

// ---- the images ----

using Bytes = std::vector<std::pair<ULONG, std::vector<UCHAR>>>;

// One issuer call with the complete image it must leave. Bytes not listed are expected to be zero,
// so an extra field fails the case just as a missing one does.
struct ImageCase {
    const char* name;
    // Runs after Build and gets the fixture as its argument, because the objects do not exist yet
    // when the parameter list is made.
    std::function<BOOLEAN(FcBinding&)> issue;
    ULONG size;   // the bytes the issuer zeroes
    Bytes bytes;  // every non-zero byte of the image
    // The requestType expected in the context; it counts only when typeSet is true.
    ULONG type;
    // False for issuers that leave requestType alone; the test then expects the 0xABCD it planted.
    bool typeSet;
};

class FcBindingImages : public FcBinding, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(FcBindingImages, HoldExactlyTheFieldsOfTheirCommand) {
    const ImageCase& k = GetParam();
    Build();
    // Every context carries leftovers of earlier use.
    for (USHORT i = 0; i < port()->mbxTotalCount; ++i) {
        // The fill is non-zero, so a byte the issuer fails to clear shows up. All contexts are
        // filled because the test does not assume which one the allocator hands out.
        std::memset(port()->mbxPoolBase[i].request.image.bytes, 0xEE, DHI_MBX_IMAGE_SIZE);
        port()->mbxPoolBase[i].request.requestType = 0xABCD;
    }
    // Makes the ACK0 byte at offset 44 of the two config link images 1. It must follow Build,
    // which creates the port.
    port()->enableAck0 = 1;
    ASSERT_TRUE(k.issue(*this));
    ASSERT_EQ(issued.size(), 1u);
    MbxContext* c = issued[0];
    // Starts from zeroes and lays the listed runs over them. For UnregRpi that gives 256 zero
    // bytes except 0x14 at offset 1 and 0x66 at offset 4.
    std::vector<UCHAR> expected(k.size, 0);
    for (const auto& [offset, values] : k.bytes)
        for (size_t i = 0; i < values.size(); ++i)
            expected[offset + i] = values[i];
    // Only the part the issuer zeroes is compared; whatever lies beyond k.size may still hold
    // 0xEE.
    std::vector<UCHAR> image(c->request.image.bytes, c->request.image.bytes + k.size);
    EXPECT_EQ(image, expected);
    EXPECT_EQ(c->requestType, k.typeSet ? k.type : 0xABCDu);
    // The command must be set to free itself and must not be polled; other flag bits are masked
    // out and not judged.
    EXPECT_EQ(c->request.flags & (DHI_MBX_FLAG_AUTO_FREE | DHI_MBX_FLAG_POLLED),
              ULONG(DHI_MBX_FLAG_AUTO_FREE));
    // All issuers install this one routine and keep the caller's routine behind it.
    EXPECT_EQ(c->completionRoutine, FcPortBindHandleMbxCompletion);
    // The trampoline brings the status to the caller's routine.
    c->request.image.header.status = 0x1234;
    c->completionRoutine(c, &c->request);
    EXPECT_EQ(completed, std::vector<USHORT>{0x1234});
    // Entry 14 only recorded the command, so the automatic release never came into play and the
    // test returns the context by hand.
    DhiCommonFreeMbxContext(port(), c);
}

// Three little-endian words: 0x70, then the low half of kParams, 0x3456789A, then the high half,
// 0x12.
const std::vector<UCHAR> kParamBuffer = {0x70, 0, 0, 0, 0x9A, 0x78, 0x56, 0x34, 0x12, 0, 0, 0};
const std::vector<UCHAR> kPortWwpn = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xA1, 0xB2, 0xC3};

INSTANTIATE_TEST_SUITE_P(
    Issuers, FcBindingImages,
    ::testing::Values(
        ImageCase{"ConfigLink",
                  [](FcBinding& t) {
                      // The second argument appears unchanged at offset 8. Coalescing is not
                      // switched on here, so the word at offset 4 stays zero.
                      return FcPortBindIssueConfigLink(t.P(), 0xE8, RecordCompletion);
                  },
                  256,
                  {{1, {0x07}},
                   {8, {0xE8}},
                   {16, {0xD0, 0x07}},  // E_D_TOV 2,000 ms
                   {20, {0xDC, 0x05}},  // 1,500
                   {24, {0x02}},        // R_A_TOV 2 s
                   {28, {0x00, 0x01}},  // 256
                   {44, {0x01}}},       // ACK0
                  0, true},
        ImageCase{"ConfigLinkCoalesced",
                  [](FcBinding& t) {
                      // With coalescing on, the count 8 goes to byte 6 and the delay to byte 7:
                      // 0x45 & 0x3F is 0x05, and with bit 7 set that makes 0x85.
                      t.P()->coalescingOn = 1;
                      t.P()->coalesceMsCnt = 0x45;  // the delay keeps its low six bits
                      t.P()->coalesceRspCnt = 8;
                      return FcPortBindIssueConfigLink(t.P(), 0, RecordCompletion);
                  },
                  256,
                  {{1, {0x07}},
                   {4, {0x00, 0x00, 0x08, 0x85}},
                   {16, {0xD0, 0x07}},
                   {20, {0xDC, 0x05}},
                   {24, {0x02}},
                   {28, {0x00, 0x01}},
                   {44, {0x01}}},
                  0, true},
        ImageCase{"ReadSparm64",
                  [](FcBinding& t) {
                      // The base's VPI, 0x33, does not enter this image; only the command and the
                      // buffer words are non-zero.
                      return FcPortBindIssueReadSparm(t.b, kParams, RecordCompletion);
                  },
                  256, {{1, {0x8D}}, {12, kParamBuffer}}, 0, true},
        ImageCase{"RegLogin",
                  [](FcBinding& t) {
                      // The request's ioType becomes the context's requestType. The port ID is cut
                      // to 24 bits, so the 0xFF on top of 0xFF0A0B0C must not reach byte 11. No
                      // RPI is written at offset 4.
                      IocbContext* login = t.Login();
                      login->ioType = 7;
                      return FcPortBindIssueRegLogin(t.b, login, 0xFF0A0B0C, 0x33, kParams,
                                                     RecordCompletion);
                  },
                  576, {{1, {0x93}}, {8, {0x0C, 0x0B, 0x0A}}, {12, kParamBuffer}, {24, {0x33}}},
                  7, true},
        ImageCase{"RegRpiWithTheRequestsTemporaryRpi",
                  [](FcBinding& t) {
                      // A request that already holds a temporary RPI has that one registered, so
                      // byte 4 is 0x77. The VPI at offset 24 is the discovery object's 0x44, not
                      // the base's 0x33.
                      IocbContext* login = t.Login();
                      login->ioType = 9;
                      login->tempRpiHeld = 1;
                      login->tempRpi = 0x77;
                      return FcPortBindIssueRegRPI(t.b, t.d, login, 0x0A0B0C, kParams,
                                                   RecordCompletion);
                  },
                  576,
                  {{1, {0x93}},
                   {4, {0x77}},
                   {8, {0x0C, 0x0B, 0x0A}},
                   {12, kParamBuffer},
                   {24, {0x44}}},
                  9, true},
        ImageCase{"UnregLogin",
                  [](FcBinding& t) {
                      // The argument 0x2 ends up at offset 12 and 58 becomes the requestType. The
                      // RPI is read from the node.
                      return FcPortBindIssueUnRegLogin(t.b, &t.node, 0x2, 58, &t.node,
                                                       RecordCompletion);
                  },
                  576, {{1, {0x14}}, {4, {0x66}}, {12, {0x02}}}, 58, true},
        ImageCase{"UnregRpi",
                  [](FcBinding& t) {
                      // The same command as UnregLogin, but with a shorter cleared area and
                      // nothing at offset 12.
                      return FcPortBindIssueUnRegRPI(t.d, &t.node, 58, &t.node, RecordCompletion);
                  },
                  256, {{1, {0x14}}, {4, {0x66}}}, 58, true},
        ImageCase{"UnregRpiAllOfTheObjectsVpi",
                  [](FcBinding& t) {
                      // Offset 4 holds a VPI here instead of an RPI, and 0x4000 in the half word
                      // at offset 6 tells the two forms apart. The requestType is left as it was
                      // found.
                      return FcPortBindIssueUnRegRPIAll(t.b, t.d, RecordCompletion);
                  },
                  256, {{1, {0x14}}, {4, {0x44}}, {6, {0x00, 0x40}}}, 0, false},
        ImageCase{"UnregRpiAllOfTheBaseVpi",
                  [](FcBinding& t) {
                      // Without a discovery object the base's own VPI, 0x33, is used.
                      return FcPortBindIssueUnRegRPIAll(t.b, nullptr, RecordCompletion);
                  },
                  256, {{1, {0x14}}, {4, {0x33}}, {6, {0x00, 0x40}}}, 0, false},
        ImageCase{"ResumeRpi",
                  [](FcBinding& t) {
                      // The last event tag is written as a little-endian word at offset 8. No type
                      // is passed in, so the 57 comes from the issuer itself.
                      t.P4()->lastEventTag = 0x00C0FFEE;
                      return FcPortBindIssueResumeRPI(t.b, t.d, 0x66, &t.node, RecordCompletion);
                  },
                  256,
                  {{1, {0x9E}},
                   {4, {0x66}},
                   {8, {0xEE, 0xFF, 0xC0}},
                   {24, {0x44}},
                   {26, {0x55}}},
                  57, true},
        ImageCase{"RegVpi",
                  [](FcBinding& t) {
                      // The name is copied in its stored byte order. Offset 8 holds the object's
                      // port ID 0x010204, and byte 11 stays zero, which is what separates this
                      // from an update.
                      std::memcpy(t.d->shared.wwpn, kPortWwpn.data(), 8);
                      return FcPortBindIssueRegVPI(t.d, t.d, RecordCompletion);
                  },
                  256,
                  {{1, {0x96}}, {8, {0x04, 0x02, 0x01, 0x00}}, {12, kPortWwpn}, {24, {0x44}},
                   {26, {0x55}}},
                  0, true},
        ImageCase{"UpdateVpi",
                  [](FcBinding& t) {
                      // The same image as RegVpi except that byte 11 is 1, so the word at offset 8
                      // reads 0x01010204.
                      std::memcpy(t.d->shared.wwpn, kPortWwpn.data(), 8);
                      return FcPortBindIssueUpdateVPI(t.d, t.d, RecordCompletion);
                  },
                  256,
                  {{1, {0x96}}, {8, {0x04, 0x02, 0x01, 0x01}}, {12, kPortWwpn}, {24, {0x44}},
                   {26, {0x55}}},
                  0, true},
        ImageCase{"UnregVpiOfTheBase",
                  [](FcBinding& t) {
                      return FcPortBindIssueUnRegVPI(t.b, nullptr, RecordCompletion);
                  },
                  256, {{1, {0x97}}, {8, {0x33}}}, 0, true},
        ImageCase{"UnregVpiOfAnObject",
                  [](FcBinding& t) { return FcPortBindIssueUnRegVPI(t.b, t.d, RecordCompletion); },
                  256, {{1, {0x97}}, {8, {0x44}}}, 0, true},
        ImageCase{"UnregVfi",
                  [](FcBinding& t) { return FcPortBindIssueUnRegVFI(t.b, RecordCompletion); },
                  256, {{1, {0xA1}}, {8, {0x22}}}, 0, true},
        ImageCase{"UnregFcfi",
                  [](FcBinding& t) { return FcPortBindIssueUnRegFCFI(t.b, RecordCompletion); },
                  256, {{1, {0xA2}}, {8, {0x11}}}, 0, true},
        ImageCase{"RegVfi",
                  [](FcBinding& t) {
                      // No login is passed, so the byte above the port ID at offset 40 stays zero;
                      // FcRegVfiBbscn covers the calls that bring one. The name comes from the
                      // adapter's WWPN words.
                      return FcPortBindIssueRegVFI(t.b, nullptr, kParams, RecordCompletion);
                  },
                  256,
                  {{1, {0x9F}},
                   {4, {0x22}},
                   {6, {0x00, 0x10}},
                   {8, {0x11}},
                   {10, {0x33}},
                   {12, kPortWwpn},
                   {20, kParamBuffer},
                   {32, {0xD0, 0x07}},
                   {36, {0x02}},
                   {40, {0x03, 0x02, 0x01}}},
                  0, true},
        ImageCase{"RegFcfiOnVlan100",
                  [](FcBinding& t) {
                      // The queue ids are swapped within each pair: 0x102, 0x101, 0x104, 0x103.
                      // VLAN 100 is 0x64 and gets 0x1000 added, so offset 32 holds 0x1064.
                      USHORT* rq = t.P4()->queues.regFcfiRqIds;
                      rq[0] = 0x101, rq[1] = 0x102, rq[2] = 0x103, rq[3] = 0x104;
                      return FcPortBindIssueRegFCFI(t.P(), 3, 100, RecordCompletion);
                  },
                  256,
                  {{1, {0xA0}},
                   {4, {0x03}},
                   {8, {0x02, 0x01, 0x01, 0x01, 0x04, 0x01, 0x03, 0x01}},
                   {32, {0x64, 0x10}}},
                  0, false},
        ImageCase{"RegFcfiWithoutVlan",
                  [](FcBinding& t) {
                      // 0xFFF means no VLAN: the half word at offset 32 stays zero, without the
                      // 0x1000 bit.
                      USHORT* rq = t.P4()->queues.regFcfiRqIds;
                      rq[0] = 0x101, rq[1] = 0x102, rq[2] = 0x103, rq[3] = 0x104;
                      return FcPortBindIssueRegFCFI(t.P(), 3, 0xFFF, RecordCompletion);
                  },
                  256, {{1, {0xA0}}, {4, {0x03}}, {8, {0x02, 0x01, 0x01, 0x01, 0x04, 0x01, 0x03, 0x01}}},
                  0, false}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// Initialising the base takes a VFI and a VPI, while a discovery object takes a VPI only. The new
// index must be stored in the object as well as written to the image, since later commands read it
// from there.
TEST_F(FcBinding, InitVfiAndInitVpiTakeNewIndexesIntoTheirObjects) {
    Build();
    USHORT vfiFree = Pool(2).freeCount, vpiFree = Pool(1).freeCount;
    ASSERT_TRUE(FcPortBindIssueInitVFI(b, nullptr, b, RecordCompletion));
    EXPECT_EQ(Pool(2).freeCount, vfiFree - 1);
    EXPECT_EQ(Pool(1).freeCount, vpiFree - 1);
    PUCHAR image = issued[0]->request.image.bytes;
    EXPECT_EQ(image[1], 0xA3);
    EXPECT_EQ(image[4] | image[5] << 8, b->vfi);
    EXPECT_EQ(image[6] | image[7] << 8, 0x1000);
    EXPECT_EQ(image[8] | image[9] << 8, 0x11);
    EXPECT_EQ(image[10] | image[11] << 8, b->vpi);
    // The hand-set 0x22 must be gone; otherwise the image could match the object with no new index
    // in use.
    EXPECT_NE(b->vfi, 0x22);
    ASSERT_TRUE(FcPortBindIssueInitVPI(b, d, d, RecordCompletion));
    image = issued[1]->request.image.bytes;
    EXPECT_EQ(image[1], 0xA4);
    EXPECT_EQ(image[4] | image[5] << 8, d->vpi);
    // The object's existing VFI is sent along, not the one the base has just been given.
    EXPECT_EQ(image[6] | image[7] << 8, 0x55);
    EXPECT_NE(d->vpi, 0x44);
    EXPECT_EQ(Pool(1).freeCount, vpiFree - 2);
    EXPECT_EQ(Pool(2).freeCount, vfiFree - 1);  // a virtual port keeps its VFI
    for (MbxContext* c : issued)
        DhiCommonFreeMbxContext(port(), c);
}

// ---- refusals ----

class FcBindingRefused : public FcBinding, public ::testing::WithParamInterface<USHORT> {};

// A command refused by entry 14 must leave no trace: the context goes back, drawn indexes return
// to their pools and the objects get their former values again.
TEST_P(FcBindingRefused, BusyOrTimeOutAtIssueGivesBackTheContextAndTheIndexes) {
    Build();
    issueResult = GetParam();
    USHORT contexts = FreeMbxContexts();
    USHORT rpis = Pool(0).freeCount, vpis = Pool(1).freeCount, vfis = Pool(2).freeCount;
    IocbContext* login = Login();
    EXPECT_FALSE(FcPortBindIssueRegRPI(b, d, login, 0x0A0B0C, kParams, RecordCompletion));
    EXPECT_FALSE(FcPortBindIssueInitVFI(b, nullptr, b, RecordCompletion));
    EXPECT_FALSE(FcPortBindIssueInitVPI(b, d, d, RecordCompletion));
    EXPECT_FALSE(FcPortBindIssueUnRegVPI(b, nullptr, RecordCompletion));
    EXPECT_FALSE(FcPortBindIssueConfigLink(port(), 0, RecordCompletion));
    // All five calls got as far as entry 14, so each false comes from its answer and not from an
    // earlier exit.
    EXPECT_EQ(issued.size(), 5u);
    EXPECT_EQ(FreeMbxContexts(), contexts);
    EXPECT_EQ(Pool(0).freeCount, rpis);
    EXPECT_EQ(Pool(1).freeCount, vpis);
    EXPECT_EQ(Pool(2).freeCount, vfis);
    // The init commands store the new index before they issue, so a refusal has to put the old one
    // back, or the object would name an index the pool can hand out again.
    EXPECT_EQ(b->vfi, 0x22);
    EXPECT_EQ(b->vpi, 0x33);
    EXPECT_EQ(d->vpi, 0x44);
    EXPECT_TRUE(completed.empty());
}

// Both results are numbers an issuer must treat as a refusal; 254 is also the 0xFE that the polled
// unregistration returns on a timeout.
INSTANTIATE_TEST_SUITE_P(Results, FcBindingRefused, ::testing::Values(USHORT(253), USHORT(254)));

TEST_F(FcBinding, WithoutAContextIssuersAnswerFalseKeepingOnlyWhatThePartKeeps) {
    Build();
    std::vector<MbxContext*> taken;
    MbxContext* c;
    // Empties the mailbox pool; the loop ends at the first allocation that does not return 0.
    while (DhiCommonAllocMbxContext(port(), FALSE, nullptr, &c) == 0)
        taken.push_back(c);
    USHORT rpis = Pool(0).freeCount, vfis = Pool(2).freeCount;
    IocbContext* login = Login();
    EXPECT_FALSE(FcPortBindIssueRegRPI(b, d, login, 0x0A0B0C, kParams, RecordCompletion));
    EXPECT_EQ(Pool(0).freeCount, rpis);  // the RPI taken for it is returned
    // The VFI is drawn before the context is asked for and is not returned on this path, unlike
    // when entry 14 refuses.
    EXPECT_FALSE(FcPortBindIssueInitVFI(b, nullptr, b, RecordCompletion));
    EXPECT_EQ(Pool(2).freeCount, vfis - 1);  // the new VFI stays with the base
    EXPECT_NE(b->vfi, 0x22);
    EXPECT_FALSE(FcPortBindIssueReadSparm(b, kParams, RecordCompletion));
    reports.clear();
    // Hooked up just before the login call, so the single report with class 3 and code 40 can only
    // come from that call.
    b->shared.ops.eventReport = RecordReport;
    EXPECT_FALSE(FcPortBindIssueRegLogin(b, login, 0x0A0B0C, 0x33, kParams, RecordCompletion));
    EXPECT_EQ(reports, (std::vector<std::pair<UCHAR, UCHAR>>{{3, 40}}));
    EXPECT_TRUE(issued.empty());
    for (MbxContext* t : taken)
        DhiCommonFreeMbxContext(port(), t);
}

TEST_F(FcBinding, RegRpiWithoutAnRpiTakesNoContext) {
    Build();
    std::vector<ULONG> rpis;
    // AllocateRPI answers 0 when the pool is empty, which ends the loop; 0 is therefore never a
    // usable RPI here.
    while (ULONG rpi = port()->ops.AllocateRPI(port()))
        rpis.push_back(rpi);
    USHORT contexts = FreeMbxContexts();
    EXPECT_FALSE(FcPortBindIssueRegRPI(b, d, Login(), 0x0A0B0C, kParams, RecordCompletion));
    EXPECT_EQ(FreeMbxContexts(), contexts);
    EXPECT_TRUE(issued.empty());
    for (ULONG rpi : rpis)
        port()->ops.FreeRPI(port(), rpi);
}

TEST_F(FcBinding, RegVfiIsRefusedOnAPortBelowDhi4) {
    Build();
    // The level is lowered just for this call and put back before the fixture ends.
    port()->dhiLevel = DHI_LEVEL_3;
    EXPECT_FALSE(FcPortBindIssueRegVFI(b, nullptr, kParams, RecordCompletion));
    EXPECT_TRUE(issued.empty());
    port()->dhiLevel = DHI_LEVEL_4;
}

// ---- REG_VFI and BB credit recovery ----

struct BbscnCase {
    UCHAR fabric;
    int written;  // bits 28-31 with bit 27, or -1 for nothing
};

class FcRegVfiBbscn : public FcBinding, public ::testing::WithParamInterface<BbscnCase> {};

TEST_P(FcRegVfiBbscn, FollowsThePortsMaximumAndOwnValue) {
    sim::corvane::Dhi4Config config;
    // Gives 0x380: the maximum in bits 4-7 and the port's own value from bit 8 up.
    config.bb_credit = (8u << 4) | (3u << 8);  // maximum 8, own value 3
    Build(true, config);
    port4()->bbcRecoveryEnabled = 1;  // set at bring-up when the parameter asks for it
    IocbContext* login = Login();
    // The fabric's value is the high half of byte 10. The low half is set to 0xA so that reading
    // the wrong half would give 10 and fail.
    login->responseArea[10] = UCHAR(GetParam().fabric << 4) | 0x0A;
    ASSERT_TRUE(FcPortBindIssueRegVFI(b, login, kParams, RecordCompletion));
    PUCHAR image = issued[0]->request.image.bytes;
    // The top byte is widened to ULONG before the shift; as a promoted int, a value of 0x80 or
    // more would run into the sign bit.
    ULONG word40 = image[40] | image[41] << 8 | image[42] << 16 | ULONG(image[43]) << 24;
    EXPECT_EQ(word40 & 0x00FFFFFF, 0x010203u);
    if (GetParam().written < 0) {
        EXPECT_EQ(word40 >> 27, 0u);
    } else {
        // Bit 27 marks the value as present. For a written value of 5 the five top bits are 5 * 2
        // + 1 = 11.
        EXPECT_EQ(word40 >> 27, (ULONG(GetParam().written) << 1) | 1);
    }
    DhiCommonFreeMbxContext(port(), issued[0]);
}

// The larger of the two values is written: fabric 5 against own 3 gives 5, and fabric 2 gives 3.
// Fabric 9 is above the maximum of 8 and fabric 0 offers nothing, so neither writes a value.
INSTANTIATE_TEST_SUITE_P(Fabric, FcRegVfiBbscn,
                         ::testing::Values(BbscnCase{5, 5}, BbscnCase{2, 3}, BbscnCase{9, -1},
                                           BbscnCase{0, -1}));

TEST_F(FcBinding, ReleasingTrafficOnDhi4ResumesTheNodesRpi) {
    Build();
    P4()->lastEventTag = 0x99;
    FcPortReleaseTraffic(b, nullptr, nullptr);  // the base alone: nothing to resume
    EXPECT_TRUE(issued.empty());
    // The link is marked up by the first call already, even though it issued no command. Both bits
    // of the mask 9 have to be set.
    EXPECT_EQ(port()->baseObject->f.linkState, 1u);
    EXPECT_EQ(port()->baseObject->f.linkFlags & 9, 9u);
    FcPortReleaseTraffic(b, d, &node);
    ASSERT_EQ(issued.size(), 1u);
    PUCHAR image = issued[0]->request.image.bytes;
    EXPECT_EQ(image[1], 0x9E);
    EXPECT_EQ(image[4] | image[5] << 8, 0x66);
    EXPECT_EQ(image[8], 0x99);
    // The node travels as the command's owner, so the completion can find it again.
    EXPECT_EQ(issued[0]->owner, &node);
    EXPECT_EQ(b->clearLaEventTag, 0x99u);
    DhiCommonFreeMbxContext(port(), issued[0]);
}

// ---- FCF records ----

class FcFcf : public FcBinding {
  protected:
    // Builds the port for every test of this family, so their bodies must not call Build again.
    void SetUp() override {
        FcBinding::SetUp();
        Build();
        std::memset(record, 0, sizeof(record));
    }
    // The VLAN bitmap starts at offset 36 as little-endian words. VLAN 70 is word 2, bit 6, so bit
    // 6 of byte 44; VLAN 100 is bit 4 of byte 48.
    void SetVlanBit(unsigned v) {
        record[36 + 4 * (v / 32) + (v % 32) / 8] |= UCHAR(1u << (v % 8));
    }
    // The configured FCF connection: flags, VLAN id, names.
    void Configure(UCHAR flags, USHORT vlan, bool fip) {
        // The setting is written straight into the port's stored configuration, so it can be
        // changed between two calls in one test.
        P4()->nvFcoe.fcfFlags = flags;
        P4()->nvFcoe.fcfVlanId = vlan;
        P4()->fipEnabled = fip ? 1 : 0;
    }
    UCHAR record[556];
};

// One bitmap and one configuration with the VLAN to choose. The configured id counts only with
// flag 0x20 set.
struct VlanCase {
    const char* name;
    std::vector<unsigned> bits;
    UCHAR flags;
    USHORT configured;
    bool fip;
    USHORT expected;
};

class FcVlanSelection : public FcFcf, public ::testing::WithParamInterface<VlanCase> {};

TEST_P(FcVlanSelection, PrefersAConfiguredVlanTheFcfCarries) {
    const VlanCase& k = GetParam();
    for (unsigned v : k.bits)
        SetVlanBit(v);
    Configure(k.flags, k.configured, k.fip);
    EXPECT_EQ(FcPortBindGetVLanId(P(), record), k.expected);
}

// The configured id wins if FIP is on and the bitmap carries it; otherwise the lowest carried
// VLAN, 5, is taken. With an empty bitmap the configured id is used unchecked, and 0xFFFF is the
// answer when there is none.
INSTANTIATE_TEST_SUITE_P(
    Cases, FcVlanSelection,
    ::testing::Values(VlanCase{"NoConfiguration", {5, 70}, 0, 0, true, 5},
                      VlanCase{"ConfiguredAndCarried", {5, 70}, 0x20, 70, true, 70},
                      VlanCase{"ConfiguredNotCarried", {5, 70}, 0x20, 71, true, 5},
                      VlanCase{"ConfiguredWithoutFip", {5, 70}, 0x20, 70, false, 5},
                      VlanCase{"EmptyBitmapFallsBackToTheConfigured", {}, 0x20, 71, true, 71},
                      VlanCase{"EmptyBitmapWithoutConfiguration", {}, 0, 0, true, 0xFFFF}),
    [](const ::testing::TestParamInfo<VlanCase>& info) { return std::string(info.param.name); });

TEST_F(FcFcf, AConfiguredNameWordOfAllOnesMatchesAnyValue) {
    // Record fabric name words (as stored) 0x11223344 and 0x55667788.
    const UCHAR fabric[8] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    std::memcpy(record + 20, fabric, 8);
    Configure(0x08, 0, true);
    // The first word is all ones and matches 0x11223344 unseen; the second equals the record's, so
    // the whole name matches.
    const UCHAR wildcard[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x88, 0x77, 0x66, 0x55};
    std::memcpy(P4()->nvFcoe.fabricName, wildcard, 8);
    EXPECT_TRUE(FcPortBindCheckConfig(P(), record));
    P4()->nvFcoe.fabricName[4] = 0x89;  // the second word differs
    EXPECT_FALSE(FcPortBindCheckConfig(P(), record));
    Configure(0x00, 0, true);  // names not configured: anything goes
    EXPECT_TRUE(FcPortBindCheckConfig(P(), record));
}

TEST_F(FcFcf, FilterEndsTheWalkInFipModeAndPacksIndexAndVlanWithout) {
    // Eight bytes with the event tag and the next index stand before the 556-byte record.
    UCHAR body[8 + 556] = {};
    FcWriteLe32(body, 0, 0x1234);  // event tag
    FcWriteLe16(body, 4, 0);       // no next record
    UCHAR* r = body + 8;
    FcWriteLe16(r, 32, 3);
    r[31] = 1;
    r[36 + 4 * (100 / 32) + (100 % 32) / 8] |= UCHAR(1u << (100 % 8));
    USHORT out = 0;
    // In FIP mode the output is the next index to read. A next index of 0 means the end and is
    // turned into 0xFFFF, while 7 is passed on as it is.
    Configure(0, 0, true);
    EXPECT_TRUE(FcPortBindFilterFCF(P(), body, 0, &out));
    EXPECT_EQ(out, 0xFFFF);
    FcWriteLe16(body, 4, 7);
    EXPECT_TRUE(FcPortBindFilterFCF(P(), body, 0, &out));
    EXPECT_EQ(out, 7);
    // Without FIP the output describes this record: VLAN 100 shifted left by 4 is 0x640, plus
    // index 3 gives 0x643. The next index, still 7, plays no part.
    Configure(0, 0, false);
    EXPECT_TRUE(FcPortBindFilterFCF(P(), body, 0, &out));
    EXPECT_EQ(out, 0x0643);
}

static std::vector<QZMbxContext*> qzIssued;
// Takes the place of the QZ issue entry and answers 0 for accepted, so the issuer leaves the
// context to the test.
static UCHAR RecordQz(PortObject*, QZMbxContext* context) {
    qzIssued.push_back(context);
    return 0;
}
static std::vector<UCHAR> fcfStatuses;
static void RecordFcf(PortObject*, QZMbxContext*, UCHAR status) {
    fcfStatuses.push_back(status);
}

TEST_F(FcFcf, AddFcfTableKeepsTheDefaultFcMapUnlessOneIsConfigured) {
    P()->ops.IssueQZMbCommand = RecordQz;
    for (bool configured : {false, true}) {
        qzIssued.clear();
        // Without a configuration the first byte is 0 while the other two are not. That first byte
        // alone must make the issuer keep 0E FC 00 instead of mixing in 0x11 and 0x22.
        P4()->nvFcoe.fcMap[0] = configured ? 0x0E : 0x00;
        P4()->nvFcoe.fcMap[1] = configured ? 0xFD : 0x11;
        P4()->nvFcoe.fcMap[2] = configured ? 0x05 : 0x22;
        P4()->nvFcoe.vlanValid = 1;
        P4()->nvFcoe.vlanId = 100;
        ASSERT_TRUE(FcPortBindIssueAddFCFTable(P(), RecordFcf));
        ASSERT_EQ(qzIssued.size(), 1u);
        QZMbxContext* qz = qzIssued[0];
        const UCHAR* dma = static_cast<UCHAR*>(qz->dmaBuffer);
        EXPECT_EQ(FcReadLe16(dma, 0), 0x0C09);
        // 576 is the 20 bytes in front of the record plus the record's 556.
        EXPECT_EQ(FcReadLe32(dma, 8), 576u);
        EXPECT_EQ(qz->payloadLength, 576u);
        EXPECT_EQ(qz->nonEmbedded, 1);
        const UCHAR* r = dma + 20;
        EXPECT_EQ(FcReadLe32(r, 0), 2048u);
        EXPECT_EQ(FcReadLe32(r, 8), 128u);
        const std::vector<UCHAR> mac(r + 12, r + 18);
        EXPECT_EQ(mac, configured ? (std::vector<UCHAR>{0x0E, 0xFD, 0x05, 0xFF, 0xFF, 0xFE})
                                  : (std::vector<UCHAR>{0x0E, 0xFC, 0x00, 0xFF, 0xFF, 0xFE}));
        // These four bytes stay the same in both rounds; a configured FC map changes only the
        // first three bytes of the address.
        const std::vector<UCHAR> tail(r + 28, r + 32);
        EXPECT_EQ(tail, (std::vector<UCHAR>{0x0E, 0xFC, 0x00, 0x01}));
        // VLAN 100 falls in the fourth bitmap word, 100 / 32 = 3, as bit 4.
        EXPECT_EQ(FcReadLe32(r, 36 + 4 * 3), 1u << (100 % 32));
        // The completion reads the response header's status byte.
        const_cast<UCHAR*>(dma)[4] = 0x42;
        qz->completionRoutine(qz);
        EXPECT_EQ(fcfStatuses.back(), 0x42);
        // This completion leaves the context alone, so each round returns its own.
        Dhi4AbFreeQZMbxContext(P(), qz);
    }
}

// Two contexts work together here: an ordinary mailbox command goes to entry 14, and the QZ
// context it names as owner supplies the DMA buffer with the request.
TEST_F(FcFcf, ReadFcfTableCarriesItsRequestInTheQzBufferAndReturnsBothContexts) {
    USHORT qzFree = FreeQzContexts(), mbxFree = FreeMbxContexts();
    fcfStatuses.clear();
    ASSERT_TRUE(FcPortBindIssueReadFCFTable(P(), 0xFFFF, 2, RecordFcf));
    EXPECT_EQ(Dhi4AbGetFCFReadRef(P()), 1);
    ASSERT_EQ(issued.size(), 1u);
    MbxContext* c = issued[0];
    auto* qz = static_cast<QZMbxContext*>(c->owner);
    const UCHAR* image = c->request.image.bytes;
    EXPECT_EQ(image[0], 1);
    EXPECT_EQ(image[1], 0x9B);
    EXPECT_EQ(FcReadLe32(image, 4), 8u);
    EXPECT_EQ(FcReadLe32(image, 8), 580u);
    // The image points at the QZ buffer by its physical address, in two halves, so the adapter
    // reads the request from there and not from the image.
    EXPECT_EQ(FcReadLe32(image, 24), qz->dmaPhysicalLow);
    EXPECT_EQ(FcReadLe32(image, 28), qz->dmaPhysicalHigh);
    EXPECT_EQ(FcReadLe32(image, 32), 65536u);
    auto* dma = static_cast<UCHAR*>(qz->dmaBuffer);
    EXPECT_EQ(FcReadLe16(dma, 0), 0x0C08);
    EXPECT_EQ(FcReadLe32(dma, 8), 580u);
    EXPECT_EQ(FcReadLe16(dma, 16), 0xFFFF);
    EXPECT_EQ(qz->issuerArgument, 2u);
    dma[4] = 0;
    c->completionRoutine(c, &c->request);
    EXPECT_EQ(fcfStatuses, std::vector<UCHAR>{0});
    // Past the 16-byte header: the caller's routine finds the returned data here.
    EXPECT_EQ(qz->issuerContext, dma + 16);
    // The completion returns the QZ context itself; the mailbox context is still out until the
    // test frees it.
    EXPECT_EQ(FreeQzContexts(), qzFree);
    DhiCommonFreeMbxContext(P(), c);
    EXPECT_EQ(FreeMbxContexts(), mbxFree);
}

// ---- the polled diagnostic pair against the model ----

TEST_F(FcBinding, DiagnosticRpiIsRegisteredAndUnregisteredThroughTheBootstrapMailbox) {
    // Keeps the real entry 14, so the commands reach the model and are answered before the issuer
    // returns.
    Build(false);
    USHORT rpis = Pool(0).freeCount;
    USHORT contexts = FreeMbxContexts();
    USHORT rpi = FcPortBindIssueRWRegRPI(port());
    ASSERT_NE(rpi, 0xFFFF);
    // The RPI stays taken for as long as the registration lasts, while the mailbox context is
    // already back when the call returns.
    EXPECT_EQ(Pool(0).freeCount, rpis - 1);
    EXPECT_EQ(FreeMbxContexts(), contexts);
    const auto& mqe = model().state().last_mqe.at(0x93);
    EXPECT_EQ(mqe[4] | mqe[5] << 8, rpi);
    // This is the port ID Build gave the discovery object, not the base's 0x010203.
    EXPECT_EQ(mqe[8] | mqe[9] << 8 | mqe[10] << 16, 0x010204);
    EXPECT_EQ(FcPortBindIssueRWUnRegRPI(port(), rpi), 0);
    EXPECT_EQ(Pool(0).freeCount, rpis);
    EXPECT_TRUE(model().state().protocol_errors.empty());
}

TEST_F(FcBinding, DiagnosticRegistrationFailingAtTheAdapterLeavesThePoolAsItWas) {
    Build(false);
    USHORT rpis = Pool(0).freeCount;
    // The model fails the registration, so the RPI drawn for it has to be returned before 0xFFFF
    // is answered.
    model().faults().fail_mailbox(0x93, 0x0001, 1, 0);
    EXPECT_EQ(FcPortBindIssueRWRegRPI(port()), 0xFFFF);
    EXPECT_EQ(Pool(0).freeCount, rpis);
}

TEST_F(FcBinding, DiagnosticUnregistrationThatTimesOutAnswers0xFEAndFreesTheRpi) {
    Build(false);
    USHORT rpis = Pool(0).freeCount;
    USHORT rpi = FcPortBindIssueRWRegRPI(port());
    ASSERT_NE(rpi, 0xFFFF);
    // Set only after the registration has succeeded, so that the unregistration is the command
    // that gets no answer.
    model().faults().hang_mailbox(0x14);
    EXPECT_EQ(FcPortBindIssueRWUnRegRPI(port(), rpi), 0xFE);
    // The RPI goes back to the pool even though the adapter never confirmed it; the return value
    // alone tells the caller of the timeout.
    EXPECT_EQ(Pool(0).freeCount, rpis);
}

}  // namespace
}  // namespace crv::testing
