// The loopback and read/write tests on a DHI-2/3 port: the receive and transmit IOCBs over the
// request's own buffer (cut at pages), an existing login to the own N_Port ID used and kept,
// what the echo must be for the test to pass, the ring-0 flush of a failed loopback, and the
// read/write test's sequence chain on one exchange. The rings record what they are given; the
// test completes the commands as the adapter would and plays the management layer's end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/diag_passthru.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/fcport/fcport_fixture.h"
#include "crvstor/hostif/tracking.h"
#include "platform/host/dma.h"

namespace {

using crv::testing::FcPortTest;

constexpr uint64_t kBufferPhysical = 0x1234570C0ull;  // the frame crosses a page boundary
constexpr size_t kBufferBytes = 3 * 4096;
constexpr ULONG kFrame = 0x100;
constexpr ULONG kOwnId = 0x010100;  // DiscoveryId 0's N_Port ID in the fixture
constexpr USHORT kOwnRpi = 0x33;

struct alignas(64) SrbExtensionArea {
    UCHAR bytes[sizeof(SrbContext)];
};

// An IOCB as a ring was given it (a chain re-issues one context, so the image is copied).
struct Given {
    IocbContext* context;
    DhiIocb iocb;
};

class DiagLoopbackTest : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        AttachModel();  // answers the polled commands: the test login, the ring reset
        d_ = FabricDiscovery0();
        ASSERT_NE(d_, nullptr);
        adapter()->ioState.baseDiscovery = baseDiscovery();
        buffer_ = static_cast<PUCHAR>(std::aligned_alloc(4096, kBufferBytes));
        std::memset(buffer_, 0, kBufferBytes);
        host.dma().place_next(kBufferPhysical & ~0xFFFull);
        ASSERT_TRUE(host.dma().map(buffer_, kBufferBytes, "diagnostic buffer"));
        frame_ = buffer_ + (kBufferPhysical & 0xFFF);
        for (ULONG i = 0; i < kFrame; ++i)
            frame_[i] = UCHAR(i * 7 + 1);
        srb_.Length = sizeof(srb_);
        srb_.Function = SRB_FUNCTION_IO_CONTROL;
        srb_.SrbExtension = extension_.bytes;
        srb_.DataBuffer = frame_;
        srb_.DataTransferLength = 2 * kFrame;
        srb_.TimeOutValue = 60;
        for (unsigned r : {0u, 2u, 3u}) {
            ring(r)->ops.StartIocbCommand = Give;
            ring(r)->ops.QueueReceive = Queue;
        }
        given.clear();
        queued.clear();
        ends.clear();
    }
    void TearDown() override {
        adapter()->ioState.heldLoopbackSrb = nullptr;
        adapter()->ioState.heldRwTestSrb = nullptr;
        host.dma().unmap(buffer_, kBufferBytes);
        std::free(buffer_);
        FcPortTest::TearDown();
    }

    FcNodeObject* OwnLogin() {
        FcNodeObject* n = NewNode(d_, kOwnId);
        n->PortLogin = 1;
        n->rpi = kOwnRpi;
        return n;
    }
    // The management layer's loopback request: hold it, then the bridge's steps in order.
    bool StartLoopback() {
        CrvDiagTest& t = adapter()->ioState.loopbackTest;
        t = {};
        t.buffer = frame_;
        t.length = kFrame;
        t.end = reinterpret_cast<PVOID>(&LoopbackEnd);
        adapter()->ioState.heldLoopbackSrb = &srb_;
        return CrvBridgeLBGetRpi(adapter(), &srb_) &&
               CrvBridgeQueueLoopbackReceive(adapter(), &srb_) &&
               CrvBridgeIssueLoopback(adapter(), &srb_);
    }
    // The adapter ends a command: IOCB status, parameter word, exchange and bytes received.
    static void Complete(IocbContext* c, UCHAR status, ULONG parameter = 0, USHORT exchange = 0,
                         ULONG received = 0) {
        c->response = nullptr;
        c->iocb->ownerStatus = UCHAR((status << 4) | 0x07);
        c->iocb->parameter = parameter;
        c->iocb->ulpContext = exchange;
        c->iocb->bde.sizeFlags = received;
        c->completionRoutine(c, c->completionArgument);
    }
    struct Bde {
        ULONG size;
        UCHAR flags;
        uint64_t address;
        bool operator==(const Bde&) const = default;
    };
    static std::vector<Bde> Bdes(IocbContext* c, const DhiIocb& iocb) {
        std::vector<Bde> out;
        for (ULONG i = 0; i < DhiBdeGetSize(&iocb.bde) / sizeof(DhiBde); i++) {
            const DhiBde& b = c->bdeList[i];
            out.push_back({DhiBdeGetSize(&b), DhiBdeGetFlags(&b),
                           (uint64_t(b.addressHigh) << 32) | b.addressLow});
        }
        return out;
    }

    static void Give(RingObject*, IocbContext* c) { given.push_back({c, *c->iocb}); }
    static BOOLEAN Queue(RingObject*, UCHAR, IocbContext* c) {
        queued.push_back(c);
        return TRUE;
    }
    static void LoopbackEnd(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Error) {
        CrvBridgeLBCleanup(Adapter, CrvBridgeGetSrbContext(Srb), (UCHAR)Error);
        ends.push_back(Error);
    }
    static void RwEnd(CrvDeviceExtension* Adapter, PVOID Srb, ULONG CommandWord,
                      ULONG ParameterWord, ULONG Error, BOOLEAN) {
        CrvBridgeRwCleanup(Adapter, CrvBridgeGetSrbContext(Srb), (UCHAR)Error);
        ends.push_back(Error);
        endWords = {CommandWord, ParameterWord};
    }

    FcDiscoveryObject* d_ = nullptr;
    PUCHAR buffer_ = nullptr;
    PUCHAR frame_ = nullptr;
    SCSI_REQUEST_BLOCK srb_{};
    SrbExtensionArea extension_{};
    static inline std::vector<Given> given;
    static inline std::vector<IocbContext*> queued;
    static inline std::vector<ULONG> ends;
    static inline std::pair<ULONG, ULONG> endWords;
};

// With a login to the own N_Port ID the test uses its RPI: the receive (0xC6) over the echo
// area, the transmit sequence (0x82, R_CTL 0x02, TYPE 0xE2, F_CTL 0x84) over the frame, both
// cut at the page boundary; the echo ends the test with 0 and no login is released.
TEST_F(DiagLoopbackTest, AnExistingLoginCarriesTheTestAndIsKept) {
    FcNodeObject* node = OwnLogin();
    ASSERT_TRUE(StartLoopback());
    EXPECT_EQ(adapter()->ioState.loopbackTest.node, node);
    ASSERT_EQ(queued.size(), 1u);
    IocbContext* receive = queued[0];
    EXPECT_EQ(receive->ring, ring(0));
    EXPECT_EQ(receive->iocb->ulpCommand, 0xC6);
    EXPECT_EQ(receive->iocb->word3, receive->ioTag);
    EXPECT_EQ(receive->iocb->timeout, 60);
    // The frame at 0x..70C0 runs to 0x..71C0; the echo area after it to 0x..72C0.
    EXPECT_EQ(Bdes(receive, *receive->iocb), (std::vector<Bde>{{0x100, 0x08, 0x1234571C0ull}}));
    ASSERT_EQ(given.size(), 1u);
    const DhiIocb& send = given[0].iocb;
    EXPECT_EQ(send.ulpCommand, 0x82);
    EXPECT_EQ(send.word5, 0x02E20084u);
    EXPECT_EQ(send.ulpContext, kOwnRpi);
    EXPECT_EQ(send.timeout, 30);
    EXPECT_EQ(Bdes(given[0].context, send), (std::vector<Bde>{{0x100, 0x00, 0x1234570C0ull}}));

    Complete(given[0].context, 0);
    EXPECT_TRUE(ends.empty());
    std::memcpy(frame_ + kFrame, frame_, kFrame);  // the adapter wrote the echo
    Complete(receive, 0, 0, 0, kFrame);
    EXPECT_EQ(ends, std::vector<ULONG>{0});
    EXPECT_TRUE(issued.empty());  // no UNREG_LOGIN
    EXPECT_EQ(adapter()->ioState.heldLoopbackSrb, nullptr);
}

// Without one, the test registers a login with a polled REG_LOGIN64 for the own N_Port ID
// (the RPI in the low half of word 1) and releases it with UNREG_LOGIN when the test ends.
TEST_F(DiagLoopbackTest, ALoginRegisteredForTheTestIsReleasedAtItsEnd) {
    sim::fixtures::Dhi23ScriptModel::Reply login;
    login.words[1] = 0xABCD0077;
    model().script(0x93, login);
    ASSERT_TRUE(StartLoopback());
    ASSERT_EQ(model().commands().size(), 1u);
    EXPECT_EQ(model().commands()[0].words[0] & 0xFF00, 0x9300u);
    EXPECT_EQ(model().commands()[0].words[2] & 0xFFFFFF, kOwnId);
    EXPECT_EQ(adapter()->ioState.loopbackTest.node, nullptr);
    EXPECT_EQ(given.at(0).iocb.ulpContext, 0x77);
    Complete(given[0].context, 0);
    std::memcpy(frame_ + kFrame, frame_, kFrame);
    Complete(queued.at(0), 0, 0, 0, kFrame);
    EXPECT_EQ(ends, std::vector<ULONG>{0});
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0]->request.image.bytes[1], 0x14);
    EXPECT_EQ(issued[0]->request.image.bytes[4], 0x77);
    EXPECT_EQ(issued[0]->request.image.bytes[5], 0x00);
}

// A failed registration fails the first step and sends nothing.
TEST_F(DiagLoopbackTest, AFailedRegistrationStopsTheTest) {
    sim::fixtures::Dhi23ScriptModel::Reply login;
    login.status = 0x0003;
    model().script(0x93, login);
    EXPECT_FALSE(StartLoopback());
    EXPECT_TRUE(given.empty());
    EXPECT_TRUE(queued.empty());
}

struct EchoCase {
    const char* name;
    UCHAR status;
    ULONG received;
    int changedByte;  // -1: none
    ULONG end;
};

class DiagEcho : public DiagLoopbackTest, public ::testing::WithParamInterface<EchoCase> {};

// Only a good receive status with the bytes that were sent passes; anything else fails the
// test, and the failure first completes the SCSI commands on ring 0 with a local reject
// (abort requested, 0x16) so that they are retried rather than lost in the ring reset.
TEST_P(DiagEcho, OnlyWhatWasSentPasses) {
    const EchoCase& k = GetParam();
    OwnLogin();
    IocbContext* scsi = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(0), nullptr, nullptr, &scsi), 0);
    scsi->IocbType = 1;
    static std::vector<std::pair<UCHAR, UCHAR>> scsiEnds;
    scsiEnds.clear();
    scsi->completionRoutine = [](IocbContext* c, PVOID) {
        DhiIocb* r = FcPortResponseOf(c);
        scsiEnds.push_back({UCHAR(r->ownerStatus >> 4), r->parameterBytes[0]});
    };
    ASSERT_NE(DhiCommonTrackCommand(port(), scsi), nullptr);
    ASSERT_TRUE(StartLoopback());
    IocbContext* receive = queued.at(0);
    Complete(given.at(0).context, 0);
    std::memcpy(frame_ + kFrame, frame_, kFrame);
    if (k.changedByte >= 0)
        frame_[kFrame + k.changedByte] ^= 0x40;
    Complete(receive, k.status, 0, 0, k.received);
    EXPECT_EQ(ends, std::vector<ULONG>{k.end});
    if (k.end == 0) {
        EXPECT_TRUE(scsiEnds.empty());
        DhiCommonUntrackCommand(port(), scsi);
    } else {
        EXPECT_EQ(scsiEnds, (std::vector<std::pair<UCHAR, UCHAR>>{{3, 0x16}}));
    }
    if (scsi->state != DHI_CONTEXT_FREE)
        DhiCommonFreeIocbContext(ring(0), scsi);
}

INSTANTIATE_TEST_SUITE_P(Echoes, DiagEcho,
                         ::testing::Values(EchoCase{"Same", 0, kFrame, -1, 0},
                                           EchoCase{"LastByteChanged", 0, kFrame, int(kFrame - 1),
                                                    6},
                                           EchoCase{"FirstByteChanged", 0, kFrame, 0, 6},
                                           EchoCase{"Short", 0, kFrame - 1, -1, 6},
                                           EchoCase{"LocalReject", 3, kFrame, -1, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// A transmit that fails ends the test with error 6.
TEST_F(DiagLoopbackTest, AFailedTransmitEndsTheTestWithError6) {
    OwnLogin();
    ASSERT_TRUE(StartLoopback());
    Complete(given.at(0).context, 3, 0x02);
    EXPECT_EQ(ends, std::vector<ULONG>{6});
    EXPECT_EQ(adapter()->ioState.loopbackReceive, nullptr);
}

// A buffer too small for the frame and its echo is refused before anything is taken.
TEST_F(DiagLoopbackTest, AFrameWhoseEchoDoesNotFitIsRefused) {
    OwnLogin();
    srb_.DataTransferLength = 2 * kFrame - 1;
    EXPECT_FALSE(StartLoopback());
    EXPECT_TRUE(queued.empty());
    EXPECT_TRUE(given.empty());
}

// Repeat count 3: a transmit sequence (0x82), then two continuations (0x83) on the exchange
// the responder's answer named, the last one with F_CTL 0x80; TYPE 0x20 on DHI-2/3. The chain's
// end frees its slot without ending the test.
TEST_F(DiagLoopbackTest, ReadWriteRepeatThreeChainsOnTheRespondersExchange) {
    OwnLogin();
    CrvDiagTest& t = adapter()->ioState.rwTest;
    t = {};
    t.buffer = frame_;
    t.length = kFrame;
    t.expected = 100;
    t.end = reinterpret_cast<PVOID>(&RwEnd);
    adapter()->ioState.heldRwTestSrb = &srb_;
    ASSERT_TRUE(CrvBridgeRWInitialize(adapter(), &srb_));
    EXPECT_EQ(port()->rwTestMode, 1);
    ASSERT_TRUE(CrvBridgeIssueRwTest(adapter(), &srb_, 3, 5));
    ASSERT_EQ(given.size(), 1u);
    IocbContext* c = given[0].context;
    EXPECT_EQ(adapter()->ioState.rwSlots[5], c);
    Complete(c, 0, 0, 0x0456);
    Complete(c, 0, 0, 0x0456);
    Complete(c, 0, 0, 0x0456);
    ASSERT_EQ(given.size(), 3u);
    const struct {
        UCHAR command;
        ULONG word5;
        USHORT context;
    } want[] = {
        {0x82, 0x02200000, kOwnRpi}, {0x83, 0x02200000, 0x0456}, {0x83, 0x02200080, 0x0456}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(given[i].iocb.ulpCommand, want[i].command);
        EXPECT_EQ(given[i].iocb.word5, want[i].word5);
        EXPECT_EQ(given[i].iocb.ulpContext, want[i].context);
        EXPECT_EQ(given[i].iocb.timeout, 30);
    }
    EXPECT_EQ(adapter()->ioState.rwSlots[5], nullptr);
    EXPECT_TRUE(ends.empty());
}

// A failed sequence ends the test at once with test error 2 and the answer's status and
// parameter words; the test mode is left and the existing login stays (an error).
TEST_F(DiagLoopbackTest, ReadWriteTransmitErrorEndsTheTestWithError2) {
    OwnLogin();
    CrvDiagTest& t = adapter()->ioState.rwTest;
    t = {};
    t.buffer = frame_;
    t.length = kFrame;
    t.end = reinterpret_cast<PVOID>(&RwEnd);
    adapter()->ioState.heldRwTestSrb = &srb_;
    ASSERT_TRUE(CrvBridgeRWInitialize(adapter(), &srb_));
    ASSERT_TRUE(CrvBridgeIssueRwTest(adapter(), &srb_, 2, 0));
    IocbContext* c = given.at(0).context;
    Complete(c, 3, 0x0000001D);
    EXPECT_EQ(ends, std::vector<ULONG>{2});
    EXPECT_EQ(endWords.second, 0x1Du);
    EXPECT_EQ((endWords.first >> 4) & 0x0F, 3u);  // word 7: the status in bits 4-7
    EXPECT_EQ(adapter()->ioState.rwSlots[0], nullptr);
    EXPECT_EQ(port()->rwTestMode, 0);
    EXPECT_TRUE(issued.empty());
}

// The read/write receives are posted once: a second start finds BlackHole set.
TEST_F(DiagLoopbackTest, ReadWriteReceivesArePostedOnce) {
    CrvBridgeStartRwReceive(adapter());
    size_t posted = queued.size();
    EXPECT_GT(posted, 0u);
    EXPECT_LE(posted, 32u);
    for (IocbContext* c : queued) {
        EXPECT_EQ(c->ring, ring(3));
        EXPECT_EQ(c->iocb->ulpCommand, 0xC6);
    }
    EXPECT_TRUE(CrvStorIsBlackHoleEnabled(adapter()));
    CrvBridgeStartRwReceive(adapter());
    EXPECT_EQ(queued.size(), posted);
    for (IocbContext* c : queued)
        DhiCommonFreeIocbContext(ring(3), c);
    adapter()->blackHole = 0;
}

}  // namespace
