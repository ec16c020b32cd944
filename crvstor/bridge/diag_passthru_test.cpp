// The DHI-4 mailbox pass-through: which commands reach the adapter, where the driver places the
// data of the SRB's own buffer (cut at pages), the configuration-object descriptors, the
// time-outs, and the completion of the held request. A constructed DHI-4 port of the Corvane
// model with a recording entry 14; the request is one Storport delivered and the test holds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/diag_passthru.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"

namespace crv::testing {
namespace {

constexpr ULONG kImage = 256;
// The image fills 0xEC0 to 0xFBF of the first page and the data begins at 0xFC0. Data of 200 bytes
// is therefore cut into 64 and 136, which makes the page cut visible in the first length a test
// reads.
constexpr uint32_t kDataOffset = 0xFC0 - kImage;  // the data starts 64 bytes before a page end

// Shared by all tests of this file because RecordIssue is a plain function pointer without a
// fixture. Build empties it, so a test sees just the contexts issued after its own set-up.
std::vector<MbxContext*> issued;
// Accepts the command but never completes it. The context stays out of the pool until a test frees
// it, and completion happens only where a test calls the routine itself.
USHORT RecordIssue(PortObject*, MbxContext* context) {
    issued.push_back(context);
    return MBX_ACCEPTED;
}

// Word indices count from the pointer passed in, so word 4 of the image and word 4 of the object
// header (image byte 24) are different places. The copy avoids any alignment demand on the buffer.
ULONG Word(const UCHAR* image, ULONG word) {
    ULONG v;
    std::memcpy(&v, image + 4 * word, 4);
    return v;
}
void SetWord(UCHAR* image, ULONG word, ULONG value) {
    std::memcpy(image + 4 * word, &value, 4);
}

class DiagPassthruTest : public Dhi4PortTest {
  protected:
    // Brings the port up, then leaves one Storport request outstanding whose buffer holds the
    // image followed by the data. A failed assertion in here only leaves this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void Build() {
        AttachModel();
        Prepare();
        ASSERT_TRUE(PreInitialize(2).ok);
        ASSERT_EQ(Construct(), 0);
        // Replaced only after the port is constructed, so bring-up uses the port's own routine and
        // just the commands of the test are recorded.
        port()->ops.IssueMbCommand = RecordIssue;
        issued.clear();
        // The hook keeps the SRB and does not complete it. That holds the request open, so the
        // tests can call the driver's functions on it directly.
        SetStartIoHook([this](PSCSI_REQUEST_BLOCK srb) { srb_ = srb; });
        sim::storport::ScsiRequest r;
        r.address = {0, 0, 0};
        r.cdb = {0x00, 0, 0, 0, 0, 0};
        r.direction = sim::storport::DataDirection::In;
        // Three pages give 12288 bytes, of which 12032 remain for data after the image. The bytes
        // start as zero, and several tests rely on that for words they never set.
        r.data.assign(3 * 4096, 0);
        r.data_offset = kDataOffset;
        // The time-out tests depend on this value: a mailbox time-out of 60 seconds or more must
        // come out as 59.
        r.timeout_seconds = 60;
        id_ = storAdapter()->submit(std::move(r));
        host.run_until([&] { return srb_ != nullptr; }, host.now() + sim::kSecond);
        ASSERT_NE(srb_, nullptr);
        SrbContext* sc = CrvBridgeGetSrbContext(srb_);
        std::memset(&sc->header, 0, sizeof(sc->header));
        sc->header.adapter = adapter();
        sc->header.mbxBuffer = static_cast<PUCHAR>(CrvSrbGetDataBuffer(srb_));
        sc->header.mbxBufferLength = CrvSrbGetDataTransferLength(srb_);
        sc->header.mbxImageLength = kImage;
        // A marker no test expects back. It tells a status the driver wrote, including 0, from one
        // it left alone.
        sc->header.mbxStatus = 0xEEEE;
        // Taken last, so contexts used while the port came up do not count; a later equal value
        // means the tested call kept none.
        freeBefore_ = port()->mbxFreeCount;
    }
    // Ends a request that the driver left open, before the fixture beneath goes down. The order of
    // the conditions matters: srb_ is null if Build failed early, and completed_ keeps done() from
    // being asked about a request whose result was already taken.
    void TearDown() override {
        if (srb_ != nullptr && !completed_ && !storAdapter()->done(id_)) {
            SrbSetSrbStatus(srb_, SRB_STATUS_ABORTED);
            StorPortNotification(RequestComplete, adapter(), srb_);
        }
        Dhi4PortTest::TearDown();
    }
    UCHAR* image() { return request()->mbxBuffer; }
    UCHAR* data() { return request()->mbxBuffer + kImage; }
    SrbContextHeader* request() { return &CrvBridgeGetSrbContext(srb_)->header; }
    // The request with d data bytes.
    BOOLEAN Issue(ULONG d, USHORT timeout = 30) {
        request()->mbxDataLength = d;
        return CrvBridgeIssuePassthru(adapter(), srb_, timeout);
    }
    // The run length that comes back is dropped, so this gives the address of one byte only. Tests
    // work out the lengths of the pieces themselves.
    ULONG64 Physical(const UCHAR* p) {
        ULONG run = 1;
        return (ULONG64)StorPortGetPhysicalAddress(adapter(), srb_, (PVOID)p, &run).QuadPart;
    }
    UCHAR* Sent() { return issued.at(0)->request.image.bytes; }

    PSCSI_REQUEST_BLOCK srb_ = nullptr;
    uint64_t id_ = 0;
    bool completed_ = false;  // the driver completed the request and its result was taken
    USHORT freeBefore_ = 0;
};

// ---- refusals ----

struct RefusalCase {
    const char* name;
    UCHAR command;
    ULONG word1;
    ULONG word5;
    // Goes into image word 2; the three header bytes follow from image byte 24, which is word 6.
    ULONG payloadLength;
    UCHAR header[3];  // opcode, subsystem, port byte of an embedded request
    ULONG bdeCount;
    ULONG dataLength;
    ULONG status;
};

class DiagRefusal : public DiagPassthruTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal has to leave three traces right: the status, no issued command and an unchanged free
// count. The last one catches a path that takes a mailbox context and then returns without giving
// it back.
TEST_P(DiagRefusal, NeverReachesTheAdapterAndReturnsItsContext) {
    const RefusalCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build());
    image()[1] = k.command;
    SetWord(image(), 1, k.word1);
    SetWord(image(), 2, k.payloadLength);
    SetWord(image(), 5, k.word5);
    std::memcpy(image() + 24, k.header, 3);
    SetWord(image() + 24, 32, k.bdeCount);  // header byte 128
    EXPECT_FALSE(Issue(k.dataLength));
    EXPECT_EQ(request()->mbxStatus, k.status);
    EXPECT_TRUE(issued.empty());
    EXPECT_EQ(port()->mbxFreeCount, freeBefore_);
}

// Cases sit next to the limits they test. The payload of 233 is one more than the 232 bytes left
// in a 256-byte image after the 24 bytes before the header. In word 1, 2 << 3 and 1 << 3 place the
// element count at bit 3, and bit 0 marks the embedded form.
INSTANTIATE_TEST_SUITE_P(
    Table, DiagRefusal,
    ::testing::Values(
        RefusalCase{"ReadRevWithoutData", 0x11, 0, 0, 0, {}, 0, 0, 1},
        RefusalCase{"DumpWithoutData", 0x17, 0, 0, 0, {}, 0, 0, 1},
        RefusalCase{"Cmd1BWithoutData", 0x1B, 0x20, 0, 0, {}, 0, 0, 1},
        RefusalCase{"Cmd8DWithoutData", 0x8D, 0, 0, 0, {}, 0, 0, 1},
        RefusalCase{"Cmd93WithoutData", 0x93, 0, 0, 0, {}, 0, 0, 1},
        RefusalCase{"RegVfiWithoutData", 0x9F, 0, 0, 0, {}, 0, 0, 1},
        RefusalCase{"UnknownCommandWithData", 0x55, 0, 0, 0, {}, 0, 64, 1},
        RefusalCase{"NonEmbeddedTwoElements", 0x9B, 2 << 3, 0, 0, {0xAC, 1, 0}, 0, 512, 6},
        RefusalCase{"NonEmbeddedOneElement", 0x9B, 1 << 3, 0, 0, {0xAC, 1, 0}, 0, 512, 1},
        RefusalCase{"EmbeddedOtherOpcode", 0x9B, 1, 0, 144, {0x10, 1, 0}, 0, 512, 1},
        RefusalCase{"EmbeddedOtherSubsystem", 0x9B, 1, 0, 144, {0xAC, 2, 0}, 0, 512, 1},
        RefusalCase{"EmbeddedPayloadOver232", 0x9B, 1, 0, 233, {0xAC, 1, 0}, 0, 0, 1},
        RefusalCase{"EmbeddedWithWord1Bit1", 0x9B, 3, 0, 144, {0xAC, 1, 0}, 0, 0, 1},
        RefusalCase{"EmbeddedWithWord1Bit8", 0x9B, 0x101, 0, 144, {0xAC, 1, 0}, 0, 0, 1},
        RefusalCase{"EmbeddedWithWord5", 0x9B, 1, 1, 144, {0xAC, 1, 0}, 0, 0, 1},
        RefusalCase{"DeleteWithPortByte", 0x9B, 1, 0, 144, {0xAD, 1, 1}, 1, 64, 7},
        RefusalCase{"DeleteWithTwoBdes", 0x9B, 1, 0, 144, {0xAD, 1, 0}, 2, 64, 6},
        RefusalCase{"WriteWithPortByte", 0x9B, 1, 0, 144, {0xAC, 1, 1}, 1, 64, 1},
        RefusalCase{"ReadWithPortByte", 0x9B, 1, 0, 144, {0xAB, 1, 1}, 1, 64, 1}),
    [](const auto& info) { return info.param.name; });

// Here the refusal is reported in the image and not in mbxStatus, which becomes 0: bytes 2 and 3,
// low byte first, hold 254.
TEST_F(DiagPassthruTest, ErrorAttentionMarksTheImageAndIssuesNothing) {
    ASSERT_NO_FATAL_FAILURE(Build());
    image()[1] = 0x17;
    port()->errorAttention = 1;
    EXPECT_FALSE(Issue(64));
    // Cleared before the checks so that the fixture's teardown does not run on a port still in
    // error attention.
    port()->errorAttention = 0;
    EXPECT_EQ(request()->mbxStatus, 0u);
    EXPECT_EQ(image()[2] | (image()[3] << 8), 254);
    EXPECT_TRUE(issued.empty());
}

TEST_F(DiagPassthruTest, NoMailboxContextIsStatusThree) {
    ASSERT_NO_FATAL_FAILURE(Build());
    std::vector<MbxContext*> taken;
    MbxContext* c = nullptr;
    // Empties the pool through the same allocator the driver uses. Everything taken is returned
    // below, since no assertion in between can end the test early.
    while (DhiCommonAllocMbxContext(port(), 0, nullptr, &c) == 0 && c != nullptr)
        taken.push_back(c);
    image()[1] = 0x17;
    EXPECT_FALSE(Issue(64));
    EXPECT_EQ(request()->mbxStatus, 3u);
    for (MbxContext* t : taken)
        DhiCommonFreeMbxContext(port(), t);
}

TEST_F(DiagPassthruTest, AnImageOrDataBeyondTheSrbBufferIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Build());
    image()[1] = 0x84;
    // Two separate limits: the image must fit the mailbox image size, and image plus data must fit
    // the SRB's buffer. The second call exceeds the buffer by exactly one byte.
    request()->mbxImageLength = DHI_MBX_IMAGE_SIZE + 4;
    EXPECT_FALSE(Issue(0));
    request()->mbxImageLength = kImage;
    EXPECT_FALSE(Issue(CrvSrbGetDataTransferLength(srb_) - kImage + 1));
    EXPECT_EQ(request()->mbxStatus, 1u);
    EXPECT_TRUE(issued.empty());
    EXPECT_EQ(port()->mbxFreeCount, freeBefore_);
}

// ---- data placement ----

struct PlacementCase {
    UCHAR command;
    ULONG word1;
    // Empty when the command takes no data address. Two entries mean the same piece is described
    // twice, as for 0x84 at words 2 to 4 and 5 to 7.
    std::vector<ULONG> words;  // first word of each {length, low, high}
};

class DiagPlacement : public DiagPassthruTest,
                      public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(DiagPlacement, DataOfTheSrbBufferGoesWhereTheCommandReadsIt) {
    const PlacementCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build());
    image()[1] = k.command;
    SetWord(image(), 1, k.word1);
    // Word 60 is image byte 240, beyond the last placement, which ends at word 50.
    SetWord(image(), 60, 0x5A5A5A5A);  // caller bytes beyond the placement are carried
    ASSERT_TRUE(Issue(200));
    ASSERT_EQ(issued.size(), 1u);
    MbxContext* c = issued[0];
    EXPECT_TRUE(c->autoFree);
    EXPECT_EQ(c->completionRoutine, CrvBridgeMbxPassthruComplete);
    EXPECT_EQ(c->timeout, 30);
    const UCHAR* sent = Sent();
    EXPECT_EQ(sent[1], k.command);
    EXPECT_EQ(Word(sent, 60), 0x5A5A5A5Au);
    ULONG64 physical = Physical(data());
    for (ULONG w : k.words) {
        EXPECT_EQ(Word(sent, w), 64u) << "word " << w;  // cut at the page end
        EXPECT_EQ(Word(sent, w + 1), (ULONG)physical);
        EXPECT_EQ(Word(sent, w + 2), (ULONG)(physical >> 32));
    }
    if (k.words.empty()) {
        // The scan starts after word 1, which the test sets, and stops before the marker in word
        // 60. Any address written for a command that takes none would show up here.
        for (ULONG w = 2; w < 60; ++w) {
            EXPECT_EQ(Word(sent, w), 0u) << "word " << w;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiagPlacement,
    ::testing::Values(PlacementCase{0x11, 0, {48}}, PlacementCase{0x17, 0, {3}},
                      PlacementCase{0x1B, 0x20, {5}}, PlacementCase{0x1B, 0, {}},
                      PlacementCase{0x84, 0, {2, 5}}, PlacementCase{0x8D, 0, {3}},
                      PlacementCase{0x93, 0, {3}}, PlacementCase{0x9F, 0, {5}}));

TEST_F(DiagPassthruTest, ACommandWithoutDataPlacementIsIssuedAsItIs) {
    ASSERT_NO_FATAL_FAILURE(Build());
    image()[1] = 0x84;
    // With data, 0x84 has word 2 overwritten by a length, as the placement table shows. Without
    // data the caller's value has to survive.
    SetWord(image(), 2, 0x11223344);
    ASSERT_TRUE(Issue(0));
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(std::memcmp(Sent(), image(), kImage), 0);
}

// ---- configuration objects ----

TEST_F(DiagPassthruTest, AnEmbeddedObjectWriteGetsPageCutBdesOverTheSrbBuffer) {
    ASSERT_NO_FATAL_FAILURE(Build());
    image()[1] = 0x9B;
    SetWord(image(), 1, 1);
    SetWord(image(), 2, 200);
    UCHAR* h = image() + 24;
    h[0] = 0xAC;
    h[1] = 0x01;
    // Only the low 24 bits are replaced by the real data length. With 4260 bytes (0x10A4) the word
    // becomes 0xAB0010A4.
    SetWord(h, 4, 0xAB010000);  // length field 0x10000, upper byte kept
    SetWord(h, 32, 7);          // the caller's count and addresses are not used
    for (ULONG w = 33; w < 33 + 3 * 7; ++w)
        SetWord(h, w, 0xDEADBEEF);
    // One piece up to the page end, one full page and a remainder, so three BDEs are expected in
    // words 33 to 41.
    const ULONG d = 64 + 4096 + 100;
    ASSERT_TRUE(Issue(d));
    ASSERT_EQ(issued.size(), 1u);
    const UCHAR* s = Sent() + 24;
    EXPECT_EQ(Word(s, 32), 3u);
    const ULONG lengths[] = {64, 4096, 100};
    const UCHAR* at = data();
    for (ULONG i = 0; i < 3; ++i) {
        ULONG64 physical = Physical(at);
        EXPECT_EQ(Word(s, 33 + 3 * i), lengths[i]);
        EXPECT_EQ(Word(s, 34 + 3 * i), (ULONG)physical);
        EXPECT_EQ(Word(s, 35 + 3 * i), (ULONG)(physical >> 32));
        at += lengths[i];
    }
    // Words 42 to 53 held the caller's 0xDEADBEEF; they must be cleared so that no stale address
    // goes out with the command.
    for (ULONG w = 33 + 9; w < 33 + 3 * 8; ++w)
        EXPECT_EQ(Word(s, w), 0u) << "word " << w;
    EXPECT_EQ(Word(s, 4), 0xAB000000u | d);
    // The object commands take the long time-out, kept below the SRB's 60 seconds.
    EXPECT_EQ(issued[0]->timeout, 59);
}

TEST_F(DiagPassthruTest, AnEmbeddedObjectReadWithoutBdesPassesUnchanged) {
    ASSERT_NO_FATAL_FAILURE(Build());
    image()[1] = 0x9B;
    SetWord(image(), 1, 1);
    SetWord(image(), 2, 144);
    UCHAR* h = image() + 24;
    h[0] = 0xAB;
    h[1] = 0x01;
    // Unlike the write with data, the length field keeps the caller's value, because no data is
    // there to replace it.
    SetWord(h, 4, 0x2000);
    ASSERT_TRUE(Issue(0));
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(std::memcmp(Sent(), image(), kImage), 0);
}

struct FillCase {
    const char* name;
    UCHAR opcode;
    UCHAR embedded;
    // The bytes available from the header on, passed as the bound; the header's own length field
    // is not to be trusted for it.
    ULONG length;
    ULONG count;
    BOOLEAN result;
    ULONG status;          // when refused
    ULONG firstBdeLength;  // when filled
};

class DiagFill : public DiagPassthruTest, public ::testing::WithParamInterface<FillCase> {};

// Called directly with the request at the start of the data, as a non-embedded request lies.
TEST_P(DiagFill, NonEmbeddedRequestsAreBoundedByTheirData) {
    const FillCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build());
    UCHAR* h = data();
    h[0] = k.opcode;
    h[1] = 0x01;
    // Claims 1 MiB, far above every length in the table. A BDE sized from this field instead of
    // the bound would fail the last check.
    SetWord(h, 4, 0x100000);
    SetWord(h, 32, k.count);
    EXPECT_EQ(CrvBridgeFillConfigObjectBdes(adapter(), srb_, h, h, k.length, k.embedded), k.result);
    if (!k.result) {
        EXPECT_EQ(request()->mbxStatus, k.status);
        return;
    }
    EXPECT_EQ(Word(h, 33), k.firstBdeLength);
}

// A non-embedded delete loses 144 bytes to its header, so 184 leaves 40, while an embedded one
// uses its whole 40. A write needs 132 bytes to reach the first BDE at word 33, and its data
// counts from byte 256: 256 leaves nothing and is refused, 257 leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Table, DiagFill,
    ::testing::Values(FillCase{"DeleteBelow144", 0xAD, 0, 143, 1, FALSE, 1, 0},
                      FillCase{"DeleteLess144", 0xAD, 0, 144 + 40, 1, TRUE, 0, 40},
                      FillCase{"DeleteEmbeddedWhole", 0xAD, 1, 40, 1, TRUE, 0, 40},
                      FillCase{"WriteBelow132", 0xAC, 0, 131, 1, FALSE, 1, 0},
                      FillCase{"WriteNothingBeyond256", 0xAC, 0, 256, 1, FALSE, 1, 0},
                      FillCase{"WriteOneByteBeyond256", 0xAC, 0, 257, 1, TRUE, 0, 1}),
    [](const auto& info) { return info.param.name; });

// ---- time-outs ----

TEST(DiagPassthruTimeout, LongCommandsGet300SecondsAndTheRest30) {
    struct Case {
        UCHAR subsystem;
        UCHAR opcode;
        USHORT seconds;
    };
    // Listed subsystem first, though the header holds the opcode first. The opcode alone does not
    // decide: 0xAC gets 300 seconds under subsystem 0x01 but 30 under 0x02.
    const Case cases[] = {
        {0x01, 0xAC, 300}, {0x01, 0x10, 30},  {0x01, 0x3E, 300}, {0x01, 0x43, 300},
        {0x01, 0x5B, 300}, {0x01, 0x73, 300}, {0x01, 0x74, 300}, {0x01, 0x75, 30},
        {0x01, 0xA1, 300}, {0x01, 0xA6, 300}, {0x01, 0xA7, 30},  {0x01, 0xA8, 300},
        {0x01, 0xA9, 300}, {0x01, 0xAA, 30},  {0x01, 0xAB, 300}, {0x01, 0xAE, 300},
        {0x01, 0xAF, 30},  {0x0C, 0x21, 300}, {0x0C, 0x22, 30},  {0x13, 0x02, 300},
        {0x13, 0x03, 30},  {0x02, 0xAC, 30},
    };
    for (const Case& c : cases) {
        UCHAR header[16] = {c.opcode, c.subsystem};
        EXPECT_EQ(CrvBridgeGetPassthruTimeout(nullptr, header), c.seconds)
            << std::hex << int(c.subsystem) << "/" << int(c.opcode);
    }
}

TEST_F(DiagPassthruTest, TheMailboxTimeOutEndsBeforeTheSrbs) {
    ASSERT_NO_FATAL_FAILURE(Build());
    struct Case {
        USHORT seconds;
        UCHAR expected;  // the SRB allows 60
    };
    // The values lie on both sides of the limit: 59 passes unchanged, while 60 and 300 are both
    // cut to 59.
    for (Case c : {Case{30, 30}, Case{59, 59}, Case{60, 59}, Case{300, 59}}) {
        issued.clear();
        image()[1] = 0x84;
        ASSERT_TRUE(Issue(0, c.seconds));
        ASSERT_EQ(issued.size(), 1u);
        EXPECT_EQ(issued[0]->timeout, c.expected) << c.seconds;
        // Returned on each pass because nothing completes the command, and the loop would
        // otherwise use up one context per case.
        DhiCommonFreeMbxContext(port(), issued[0]);
    }
}

// ---- completion ----

class DiagCompletion : public DiagPassthruTest, public ::testing::WithParamInterface<bool> {};

// A command the mailbox drain completed never reached the adapter and ends with an error.
TEST_P(DiagCompletion, CopiesTheImageBackAndCompletesTheHeldRequest) {
    const bool drained = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build());
    image()[1] = 0x84;
    data()[0] = 0x77;  // the byte after the image is not the image's
    ASSERT_TRUE(Issue(0));
    ASSERT_EQ(issued.size(), 1u);
    MbxContext* c = issued[0];
    // Issuing does not fill this slot, so the test does. The completion finds its request here and
    // not through the context.
    adapter()->ioState.heldMbxPassthruSrb = srb_;
    // Fills the whole mailbox image, which may be longer than the request's 256 bytes. The checks
    // below then show that the copy back stops at mbxImageLength.
    std::memset(c->request.image.bytes, 0xC3, DHI_MBX_IMAGE_SIZE);
    if (drained)
        c->request.flags |= DHI_MBX_FLAG_DRAINED;
    c->completionRoutine(c, &c->request);
    EXPECT_EQ(adapter()->ioState.heldMbxPassthruSrb, nullptr);
    EXPECT_EQ(image()[0], 0xC3);
    EXPECT_EQ(image()[kImage - 1], 0xC3);
    EXPECT_EQ(data()[0], 0x77);
    host.run_until([&] { return storAdapter()->done(id_); }, host.now() + sim::kSecond);
    ASSERT_TRUE(storAdapter()->done(id_));
    completed_ = true;
    EXPECT_EQ(SRB_STATUS(storAdapter()->take_result(id_).srb_status),
              drained ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS);
    DhiCommonFreeMbxContext(port(), c);
}

INSTANTIATE_TEST_SUITE_P(ExecutedOrDrained, DiagCompletion, ::testing::Bool());

TEST_F(DiagPassthruTest, CompletionWithoutAHeldRequestTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(Build());
    image()[1] = 0x84;
    ASSERT_TRUE(Issue(0));
    MbxContext* c = issued.at(0);
    std::memset(c->request.image.bytes, 0xC3, DHI_MBX_IMAGE_SIZE);
    c->completionRoutine(c, &c->request);
    // The buffer began as zeros and only byte 1 was set, so a 0 here proves that no answer was
    // copied back. The request stays open and TearDown aborts it.
    EXPECT_EQ(image()[0], 0);
    EXPECT_FALSE(storAdapter()->done(id_));
    DhiCommonFreeMbxContext(port(), c);
}

// A reset flushes the held request with its status; the command's answer that comes back
// afterwards touches neither the flushed request's buffer nor completes it again.
TEST_F(DiagPassthruTest, AFlushedRequestIsCompletedOnceAndItsLateAnswerIgnored) {
    ASSERT_NO_FATAL_FAILURE(Build());
    image()[1] = 0x84;
    ASSERT_TRUE(Issue(0));
    MbxContext* c = issued.at(0);
    adapter()->ioState.heldMbxPassthruSrb = srb_;
    CrvBridgeFlushWaitingRequests(adapter(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(adapter()->ioState.heldMbxPassthruSrb, nullptr);
    host.run_until([&] { return storAdapter()->done(id_); }, host.now() + sim::kSecond);
    ASSERT_TRUE(storAdapter()->done(id_));
    completed_ = true;
    EXPECT_EQ(SRB_STATUS(storAdapter()->take_result(id_).srb_status), SRB_STATUS_BUS_RESET);
    std::memset(c->request.image.bytes, 0xC3, DHI_MBX_IMAGE_SIZE);
    // The flush has emptied the held slot, so this late answer meets the same state as a
    // completion without a held request.
    c->completionRoutine(c, &c->request);
    EXPECT_EQ(image()[0], 0);
    EXPECT_TRUE(host.violations().empty());
    DhiCommonFreeMbxContext(port(), c);
}

}  // namespace
}  // namespace crv::testing
