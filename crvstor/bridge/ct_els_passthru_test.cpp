// CT, ELS and RNID pass-through of management SRBs: what goes on the ring (command, frame-header
// word, class, time-out, exchange context, BDEs over the SRB's own buffer cut at pages), the
// forced login of a DID without a node, and what completion reports (SRB status and the
// pass-through status kept for the reply).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/ct_els_passthru.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_events.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/fcport/fcport_fixture.h"
#include "platform/host/dma.h"

namespace {

using crv::testing::FcPortTest;

constexpr uint64_t kBufferPhysical = 0x123456F80ull;  // 0x80 bytes before a page boundary
// Three pages of data starting 0xF80 into a page end at offset 0x3F80, so the allocation and the
// mapping below take one page more, 0x4000 bytes.
constexpr size_t kBufferBytes = 3 * 4096;

// Raw storage with the size of an SrbContext; the SRB's SrbExtension points here and request()
// reads the same bytes as that type, so both sides see one record.
struct alignas(64) SrbExtensionArea {
    UCHAR bytes[sizeof(SrbContext)];
};

// Runs the SRB entry points on one IOCB context. SetUp hangs that context on the SRB's extension,
// the bridge builds its IOCB there, and the tests read the IOCB back or let Answer() play the
// adapter. The same context serves repeated requests within a test and is given back in TearDown.
class CtElsPassthruTest : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        d_ = FabricDiscovery0();
        ASSERT_NE(d_, nullptr);
        adapter()->ioState.baseDiscovery = baseDiscovery();
        if (d_->passThroughNode == nullptr)
            d_->passThroughNode = &d_->passThrough;
        // Page alignment makes offsets within a page equal in virtual and physical addresses:
        // data_ lies 0xF80 into the block and the block is placed at 0x123456000, so data_ is at
        // physical 0x123456F80. The placement has to be set before the map call that uses it.
        buffer_ = static_cast<PUCHAR>(std::aligned_alloc(4096, kBufferBytes + 4096));
        std::memset(buffer_, 0, kBufferBytes + 4096);
        data_ = buffer_ + 0xF80;
        host.dma().place_next(kBufferPhysical - 0xF80);
        ASSERT_TRUE(host.dma().map(buffer_, kBufferBytes + 4096, "pass-through buffer"));
        std::memset(&srb_, 0, sizeof(srb_));
        std::memset(&extension_, 0, sizeof(extension_));
        srb_.Length = sizeof(srb_);
        srb_.Function = SRB_FUNCTION_IO_CONTROL;
        srb_.SrbExtension = extension_.bytes;
        srb_.DataBuffer = data_;
        srb_.DataTransferLength = kBufferBytes;
        srb_.TimeOutValue = 60;
        ASSERT_EQ(DhiCommonAllocIocbContext(ring(FC_ELS_RING), nullptr, nullptr, &context_), 0);
        // The bridge gets only the SRB, so the adapter and the context to use must stand in the
        // extension's header before a request is issued.
        request()->header.adapter = adapter();
        request()->header.context = context_;
        // The list is static because the completion is a plain function pointer without a fixture
        // argument, so entries of an earlier test have to be dropped here.
        completed_.clear();
    }
    void TearDown() override {
        DhiCommonFreeIocbContext(ring(FC_ELS_RING), context_);
        // The mapping is removed while the memory still exists; freeing first would leave the DMA
        // map describing released memory.
        host.dma().unmap(buffer_, kBufferBytes + 4096);
        std::free(buffer_);
        FcPortTest::TearDown();
    }

    SrbContext* request() { return reinterpret_cast<SrbContext*>(extension_.bytes); }
    // A node with PortLogin set and an rpi lets a request go out without a login first. The rpi is
    // what the tests look for later as the IOCB's ulpContext, for example 0x21.
    FcNodeObject* LoggedInNode(ULONG did, USHORT rpi) {
        FcNodeObject* n = NewNode(d_, did);
        n->PortLogin = 1;
        n->rpi = rpi;
        return n;
    }
    void Buffers(ULONG requestLength, ULONG responseLength) {
        request()->header.passRequest = data_;
        request()->header.passRequestLength = requestLength;
        // A null response pointer places the response directly behind the request in the SRB
        // buffer: with a 0x100-byte request at 0x123456F80 it starts at 0x123457080. A test that
        // wants another place must set passResponse after calling this.
        request()->header.passResponse = nullptr;
        request()->header.passResponseLength = responseLength;
    }
    // The adapter answers the last request with IOCB status `status`, local-reject reason or
    // parameter bytes `parameter`, and `received` bytes.
    void Answer(UCHAR status, ULONG parameter, ULONG received) {
        DhiIocb* r = context_->iocb;
        // The status sits in the high four bits: status 3 gives 0x37. The low four bits keep the
        // 0x07 that the issued IOCB also carries.
        r->ownerStatus = (UCHAR)((status << 4) | 0x07);
        r->parameter = parameter;
        r->bde.sizeFlags = received;
        // No separate response is attached, so the completion takes its results from the command
        // IOCB that was just filled in.
        context_->response = nullptr;
        context_->completionRoutine(context_, context_->completionArgument);
    }
    // A BDE unpacked into length, flags and one 64-bit address, so that whole lists can be
    // compared with a single equality check.
    struct Bde {
        ULONG size;
        UCHAR flags;
        uint64_t address;
        bool operator==(const Bde&) const = default;
    };
    std::vector<Bde> Bdes() {
        std::vector<Bde> out;
        // The IOCB's own BDE gives the size of the list in bytes, not a count: 48 bytes divided by
        // 12 per entry are four BDEs. The entries themselves are read from the context's bdeList.
        ULONG n = DhiBdeGetSize(&context_->iocb->bde) / sizeof(DhiBde);
        for (ULONG i = 0; i < n; i++) {
            const DhiBde& b = context_->bdeList[i];
            out.push_back({DhiBdeGetSize(&b), DhiBdeGetFlags(&b),
                           (uint64_t(b.addressHigh) << 32) | b.addressLow});
        }
        return out;
    }
    static void Completed(CrvDeviceExtension*, PVOID Srb) { completed_.push_back(Srb); }

    FcDiscoveryObject* d_ = nullptr;
    PUCHAR buffer_ = nullptr;
    PUCHAR data_ = nullptr;
    SCSI_REQUEST_BLOCK srb_{};
    SrbExtensionArea extension_{};
    IocbContext* context_ = nullptr;
    static inline std::vector<PVOID> completed_;
};

TEST_F(CtElsPassthruTest, ACtRequestToALoggedInDidGoesOutAtOnceOverTheSrbBuffer) {
    LoggedInNode(0xFFFFFC, 0x21);
    Buffers(0x100, 0x1000);
    EXPECT_TRUE(CrvBridgeIssueCtCommand(adapter(), &srb_, 0xFFFFFC, Completed));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], context_);
    DhiIocb* iocb = context_->iocb;
    EXPECT_EQ(iocb->ulpCommand, 0xC2);
    EXPECT_EQ(iocb->word5, 0x02200004u);
    EXPECT_EQ(iocb->ulpContext, 0x21);
    EXPECT_EQ(iocb->timeout, 30);
    EXPECT_EQ(iocb->ownerStatus & 0x0F, 0x07);
    EXPECT_EQ(DhiBdeGetFlags(&iocb->bde), 0x40);
    // Request 0x100 bytes from 0x..6F80: cut at 0x..7000. The response follows the request
    // (from 0x..7080) for 0x1000 bytes: cut at 0x..8000.
    std::vector<Bde> want = {{0x80, 0x00, 0x123456F80ull},
                             {0x80, 0x00, 0x123457000ull},
                             {0xF80, 0x08, 0x123457080ull},
                             {0x80, 0x08, 0x123458000ull}};
    // Order is part of the check: the request's entries (flags 0x00) come before the response's
    // (flags 0x08). The lengths add up to 0x80 + 0x80 = 0x100 and 0xF80 + 0x80 = 0x1000.
    EXPECT_EQ(Bdes(), want);
    EXPECT_EQ(DhiBdeGetSize(&iocb->bde), 48u);
    EXPECT_EQ(context_->did, 0xFFFFFCu);
    // A TRUE return means only that the request was taken; the SRB is completed when the adapter's
    // answer runs the context's completion routine.
    EXPECT_TRUE(completed_.empty());
}

TEST_F(CtElsPassthruTest, RequestTimeOutsEndBeforeTheSrbsOwn) {
    struct Case {
        int kind;  // 0 CT, 1 ELS, 2 RNID
        ULONG srbTimeout;
        UCHAR iocbTimeout;
    };
    // The CT and ELS rows fit one second less than the SRB's time-out, capped at 30: 60 gives 30,
    // 30 gives 29 and 10 gives 9. RNID stays at 2 for both SRB values.
    const Case cases[] = {{0, 60, 30}, {1, 60, 30}, {2, 60, 2},
                          {0, 10, 9},  {1, 30, 29}, {2, 10, 2}};
    FcNodeObject* node = LoggedInNode(0x010200, 0x33);
    for (const Case& c : cases) {
        // The trace number joins kind and time-out: 1030 is the ELS case with a 30-second SRB.
        SCOPED_TRACE(c.kind * 1000 + c.srbTimeout);
        started.clear();
        srb_.TimeOutValue = c.srbTimeout;
        Buffers(0x40, 0x40);
        // This has to follow Buffers(), which clears the pointer. The request takes the first 0x40
        // bytes and the response the next 0x40.
        request()->header.passResponse = data_ + 0x40;
        request()->header.rnidNode = node;
        BOOLEAN issued =
            c.kind == 0   ? CrvBridgeIssueCtCommand(adapter(), &srb_, 0x010200, Completed)
            : c.kind == 1 ? CrvBridgeIssueElsCommand(adapter(), &srb_, 0x010200, Completed)
                          : CrvBridgeSendRnid(adapter(), &srb_, Completed);
        ASSERT_TRUE(issued);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(context_->iocb->timeout, c.iocbTimeout);
    }
}

TEST_F(CtElsPassthruTest, ElsRequestsUseClassThreeAndTheElsCommand) {
    LoggedInNode(0x010300, 0x44);
    adapter()->switches.iocbClass = 3;
    Buffers(0x20, 0x20);
    ASSERT_TRUE(CrvBridgeIssueElsCommand(adapter(), &srb_, 0x010300, Completed));
    EXPECT_EQ(context_->iocb->ulpCommand, 0x8A);
    // The class is stored in the low three bits as one less than its number, so class 3 reads back
    // as 2.
    EXPECT_EQ(context_->iocb->classFlags & 0x07, 0x02);
    EXPECT_EQ(context_->iocb->ulpContext, 0x44);
    EXPECT_EQ(context_->did, 0x010300u);
}

TEST_F(CtElsPassthruTest, RnidSendsItsEightBytePayloadAndTheResponseLiesOverThePayload) {
    FcNodeObject* node = LoggedInNode(0x010400, 0x55);
    request()->header.rnidNode = node;
    request()->header.rnidFormat = 0xDF;
    request()->header.passResponse = data_ + 0x1C;  // the payload, after the 28-byte header
    request()->header.passResponseLength = 0x64;
    ASSERT_TRUE(CrvBridgeSendRnid(adapter(), &srb_, Completed));
    ASSERT_EQ(started.size(), 1u);
    const UCHAR want[8] = {0x78, 0, 0, 0, 0xDF, 0, 0, 0};
    // The payload is built in the context's own request area, not in the SRB buffer; its fifth
    // byte is the rnidFormat given above.
    EXPECT_EQ(std::memcmp(context_->requestArea, want, 8), 0);
    std::vector<Bde> bdes = Bdes();
    ASSERT_EQ(bdes.size(), 2u);
    EXPECT_EQ(bdes[0], (Bde{8, 0x00, context_->requestPhysical}));
    // The response starts at 0x123456F80 + 0x1C = 0x123456F9C, and its 0x64 bytes end exactly at
    // the page boundary 0x123457000. It therefore stays a single BDE, where one more byte would
    // need a second.
    EXPECT_EQ(bdes[1], (Bde{0x64, 0x08, 0x123456F9Cull}));
    EXPECT_EQ(context_->iocb->ulpCommand, 0x8A);
    Answer(0, 0, 0x30);
    ASSERT_EQ(completed_.size(), 1u);
    EXPECT_EQ(srb_.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(request()->header.passResponseReceived, 0x30u);
}

TEST_F(CtElsPassthruTest, CompletionReportsSrbStatusesAndThePassthroughStatus) {
    struct Case {
        UCHAR status;
        UCHAR reason;
        UCHAR srbStatus;
        ULONG passthru;
    };
    // The reject reason counts only together with status 3: reasons 1 and 2 have their own
    // pass-through values and reason 9 falls to the general failure. The row with status 2 and
    // reason 1 shows that the reason is ignored under another status.
    const Case cases[] = {
        {0, 0, SRB_STATUS_SUCCESS, 1},        {3, 1, SRB_STATUS_ERROR, 0xFFFFFFFB},
        {3, 2, SRB_STATUS_ERROR, 0},          {3, 9, SRB_STATUS_ERROR, 0xFFFFFFFC},
        {2, 1, SRB_STATUS_ERROR, 0xFFFFFFFC}, {9, 0, SRB_STATUS_ERROR, 0xFFFFFFFC},
    };
    LoggedInNode(0xFFFFFC, 0x21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status * 100 + c.reason);
        completed_.clear();
        Buffers(0x40, 0x200);
        ASSERT_TRUE(CrvBridgeIssueCtCommand(adapter(), &srb_, 0xFFFFFC, Completed));
        // The reason is the lowest byte of the parameter, so reason 9 makes 0x04030209. A byte
        // count is supplied only for the successful case.
        Answer(c.status, 0x04030200U | c.reason, c.status == 0 ? 0x120 : 0);
        ASSERT_EQ(completed_.size(), 1u);
        EXPECT_EQ(completed_[0], &srb_);
        EXPECT_EQ(srb_.SrbStatus, c.srbStatus);
        EXPECT_EQ(request()->header.passStatus, c.passthru);
        if (c.status == 0) {
            EXPECT_EQ(request()->header.passResponseReceived, 0x120u);
        } else {
            EXPECT_EQ(request()->header.passCompletionStatus, c.status);
            // The parameter is reported with its highest byte first, here 04 03 02 and then the
            // reason, whatever the byte order of the host's ULONG.
            const UCHAR reversed[4] = {0x04, 0x03, 0x02, c.reason};
            EXPECT_EQ(std::memcmp(request()->header.passResponseParameter, reversed, 4), 0);
        }
    }
}

TEST_F(CtElsPassthruTest, ACtRequestToAWellKnownDidWithoutANodeGoesOutAfterTheLogin) {
    Buffers(0x40, 0x100);
    ASSERT_TRUE(CrvBridgeIssueCtCommand(adapter(), &srb_, 0xFFFFFA, Completed));
    // The login runs on the request's context; no CT request has been built yet.
    for (IocbContext* c : started)
        EXPECT_NE(c->iocb->ulpCommand, 0xC2);
    FcNodeObject* server = LoggedInNode(0xFFFFFA, 0x66);
    // What the login itself started is dropped, so the single entry expected below can only come
    // from resuming the request.
    started.clear();
    // The login completion resumes the channel request (as the PLOGI completion does).
    FcPortOpenChannel(server, context_, TRUE, 0);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(context_->iocb->ulpCommand, 0xC2);
    EXPECT_EQ(context_->iocb->ulpContext, 0x66);
    // The DID was given only to the first call, so this shows that it survives on the context
    // until the node is known.
    EXPECT_EQ(context_->did, 0xFFFFFAu);
}

TEST_F(CtElsPassthruTest, ALoginThatCannotStartRefusesTheRequest) {
    Buffers(0x40, 0x100);
    EXPECT_FALSE(CrvBridgeIssueCtCommand(adapter(), &srb_, 0x010900, Completed));
    EXPECT_TRUE(CommonRing().contains(
        "CrvBridgeIssueCtCommand: Forced login request to Did: 10900 rejected..."));
    // A refusal is told by the FALSE return alone. The completion does not run, so finishing the
    // SRB is left to the caller.
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(completed_.empty());
}

TEST_F(CtElsPassthruTest, AnUnusableNodeRefusesTheRequest) {
    FcNodeObject* node = LoggedInNode(0x010500, 0x77);
    // PortLogin is still set, so being logged in is not enough: a pending authentication refuses
    // both the CT and the ELS request instead of starting a login.
    node->AuthPending = 1;
    Buffers(0x40, 0x100);
    EXPECT_FALSE(CrvBridgeIssueCtCommand(adapter(), &srb_, 0x010500, Completed));
    EXPECT_FALSE(CrvBridgeIssueElsCommand(adapter(), &srb_, 0x010500, Completed));
    EXPECT_TRUE(started.empty());
}

TEST_F(CtElsPassthruTest, DescriptorListsAreTakenOnlyFromAKernelModeSender) {
    LoggedInNode(0xFFFFFC, 0x21);
    // Each list ends with a zero length. The fields are length, low address and high address, so
    // the first entry means 0x30 bytes at 0x100009000.
    CrvBufferDescriptor requestList[2] = {{0x30, 0x9000, 0x1}, {0, 0, 0}};
    CrvBufferDescriptor responseList[3] = {{0x100, 0xA000, 0x1}, {0x80, 0xB000, 0x1}, {0, 0, 0}};
    request()->header.passDescriptorLists = 1;
    request()->header.passRequestList = requestList;
    request()->header.passResponseList = responseList;
    // The SRB has no OriginalRequest yet, so the sender's mode cannot be established and the lists
    // are refused just as they are for a user-mode IRP.
    EXPECT_FALSE(CrvBridgeIssueCtCommand(adapter(), &srb_, 0xFFFFFC, Completed));
    IRP irp{};
    irp.RequestorMode = UserMode;
    srb_.OriginalRequest = &irp;
    EXPECT_FALSE(CrvBridgeIssueCtCommand(adapter(), &srb_, 0xFFFFFC, Completed));
    EXPECT_TRUE(started.empty());
    irp.RequestorMode = KernelMode;
    ASSERT_TRUE(CrvBridgeIssueCtCommand(adapter(), &srb_, 0xFFFFFC, Completed));
    std::vector<Bde> want = {
        {0x30, 0x00, 0x100009000ull}, {0x100, 0x08, 0x10000A000ull}, {0x80, 0x08, 0x10000B000ull}};
    // Entries keep their addresses and lengths without being cut at pages; the bridge adds the
    // 0x08 flag to those of the response.
    EXPECT_EQ(Bdes(), want);
    EXPECT_EQ(context_->payloadLength, 0x30u);
    // The totals are summed over the lists: 0x100 + 0x80 = 0x180 for the response.
    EXPECT_EQ(context_->maxResponseLength, 0x180u);
}

TEST_F(CtElsPassthruTest, ABufferBeyondTheContextsBdesEndsWithAFailureInsteadOfOverrunning) {
    LoggedInNode(0xFFFFFC, 0x21);
    context_->bdeCapacity = 3;
    Buffers(0x100, 0x1000);  // needs four BDEs
    // TRUE although nothing was started: by this point the request has been accepted and the
    // failure is delivered through the completion. A caller that also completed the SRB itself
    // would finish it twice.
    EXPECT_TRUE(CrvBridgeIssueCtCommand(adapter(), &srb_, 0xFFFFFC, Completed));
    EXPECT_TRUE(started.empty());
    ASSERT_EQ(completed_.size(), 1u);
    EXPECT_EQ(srb_.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(request()->header.passStatus, 0xFFFFFFFCu);
}

}  // namespace

namespace {

// Receive channels and CT responses. The per-exchange tables are the DHI-4 ports'; the port
// here is the recording DHI-2/3 fixture with its level set to 4 for them.
class CtChannelTest : public CtElsPassthruTest {
  protected:
    void SetUp() override {
        CtElsPassthruTest::SetUp();
        port()->dhiLevel = DHI_LEVEL_4;
        // Receives go to ring 3 and CT commands and responses to ring 2. The recorders replace the
        // ring operations, so a test sees what was handed over without anything being sent.
        ring(3)->ops.QueueReceive = RecordReceive;
        ring(3)->ops.ResetRing = RecordReset;
        ring(2)->ops.StartIocbCommand = RecordStart;
        posted.clear();
        resets = 0;
        buffers_[0] = {0x200, 0x5000, 0x1};
        buffers_[1] = {0x200, 0x6000, 0x1};
        buffers_[2] = {0, 0, 0};
        frame_ = {};
        // The last two fields, context and adapter, start out null because the bridge fills them
        // when it posts the channel.
        channel_ = {buffers_, &frame_, Handler, nullptr, nullptr};
        handlerStatus = CRV_CT_FRAME_CONSUMED;
        handlerAction = nullptr;
    }

    // A frame arrives on the last posted receive context, under the adapter lock as the
    // receive completion runs.
    void Arrive(IocbContext* c, USHORT exchange, ULONG sourceId, UCHAR status = 0) {
        c->iocb->ownerStatus = (UCHAR)(status << 4);
        c->iocb->ulpContext = exchange;
        c->response = nullptr;
        c->receivedSId = sourceId;
        c->payloadLength = 0x80;
        // The completion is run through the synchronizing call so that the upper handler finds the
        // adapter lock held; calling the routine directly would not exercise that rule.
        CrvSanityRunSynchronized(adapter(), RunCompletion, c, 0, 0);
    }
    // The free contexts of a ring, counted by taking and giving them back.
    size_t FreeCount(UCHAR ordinal) {
        // Contexts that are posted or in flight are not on the free list, so a drop in this count
        // shows how many the bridge holds and a return to the old value shows that none was lost.
        std::vector<IocbContext*> taken = DrainRing(ordinal);
        for (IocbContext* c : taken)
            DhiCommonFreeIocbContext(ring(ordinal), c);
        return taken.size();
    }
    static BOOLEAN RestartRing3(PVOID, PVOID Adapter) {
        auto* a = static_cast<CrvDeviceExtension*>(Adapter);
        return CrvBridgeRestartCTReceives(a, a->portObject->rings[3]);
    }
    static BOOLEAN RunCompletion(PVOID, PVOID Context) {
        auto* c = static_cast<IocbContext*>(Context);
        c->completionRoutine(c, c->completionArgument);
        return TRUE;
    }
    static BOOLEAN RecordReceive(RingObject*, UCHAR, IocbContext* c) {
        // TRUE tells the bridge that the receive was accepted. A context posted again appears a
        // second time, so the size counts postings and not distinct contexts.
        posted.push_back(c);
        return TRUE;
    }
    static BOOLEAN RecordReset(RingObject*, UCHAR) {
        resets++;
        return TRUE;
    }
    static void Handler(CrvCtFrameDescriptor* frame) {
        seenTag = frame->exchangeTag;
        // The action runs before the status is written, so a test can recycle or answer from
        // inside the handler and still choose the status independently.
        if (handlerAction)
            handlerAction(frame);
        frame->status = handlerStatus;
    }

    CrvBufferDescriptor buffers_[3]{};
    CrvCtFrameDescriptor frame_{};
    CrvCtChannelRecord channel_{};
    static inline std::vector<IocbContext*> posted;
    static inline int resets = 0;
    static inline ULONG handlerStatus = 0;
    static inline ULONG seenTag = 0;
    static inline void (*handlerAction)(CrvCtFrameDescriptor*) = nullptr;
};

TEST_F(CtChannelTest, AnEnabledChannelPostsTheClientsBuffersAsAReceive) {
    ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    ASSERT_EQ(posted.size(), 1u);
    IocbContext* c = posted[0];
    EXPECT_EQ(channel_.context, c);
    EXPECT_EQ(channel_.adapter, adapter());
    EXPECT_EQ(c->iocb->ulpCommand, 0xC6);
    EXPECT_EQ(c->iocb->timeout, 60);
    EXPECT_EQ(c->iocb->ownerStatus & 0x0F, 0x07);
    // Two entries of 12 bytes: the zero-length terminator of the client's list is not posted.
    EXPECT_EQ(DhiBdeGetSize(&c->iocb->bde), 24u);
    EXPECT_EQ(c->iocb->word3, c->ioTag);
    EXPECT_EQ(DhiBdeGetFlags(&c->bdeList[0]), 0x08);
    EXPECT_EQ(c->bdeList[1].addressLow, 0x6000u);
    EXPECT_EQ(adapter()->channelTable.UnsolRefCount, 1);
}

TEST_F(CtChannelTest, TheSixtyFifthChannelIsRefusedAndItsContextReturned) {
    size_t free = FreeCount(3);
    // With fewer than 65 contexts the last call could fail for want of a context, and the test
    // would no longer show the limit of 64 slots.
    ASSERT_GE(free, 65u) << "ring 3 must hold more contexts than channel slots";
    for (int i = 0; i < 64; i++)
        ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_)) << i;
    EXPECT_FALSE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    EXPECT_TRUE(CommonRing().contains("CrvBridgeEnableCtReceive: Pending list full..."));
    EXPECT_EQ(adapter()->channelTable.UnsolRefCount, 64);
    // The refused call took a context before it found the slots full; only the 64 posted ones may
    // be missing afterwards.
    EXPECT_EQ(FreeCount(3), free - 64);
}

TEST_F(CtChannelTest, AFrameTheHandlerDidNotProcessIsPostedAgainOnTheSameBuffer) {
    ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    IocbContext* c = posted[0];
    handlerStatus = CRV_CT_FRAME_NOT_PROCESSED;
    Arrive(c, 7, 0xFFFFFA);
    ASSERT_EQ(posted.size(), 2u);
    // The same context is posted again and its slot stays occupied, so the reference count remains
    // 1 instead of rising with each posting.
    EXPECT_EQ(posted[1], c);
    EXPECT_EQ(adapter()->channelTable.UnsolRefCount, 1);
    EXPECT_EQ(frame_.frameValid, 1);
    EXPECT_EQ(frame_.payloadLength, 0x80u);
    // Processed: the slot is freed and the context goes back.
    handlerStatus = CRV_CT_FRAME_CONSUMED;
    Arrive(c, 8, 0xFFFFFA);
    EXPECT_EQ(posted.size(), 2u);
    EXPECT_EQ(adapter()->channelTable.UnsolRefCount, 0);
}

TEST_F(CtChannelTest, AnErrorStatusOrAnExchangeBeyondTheTablePostsTheBufferAgainUnseen) {
    ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    IocbContext* c = posted[0];
    // A marker that neither arrival uses as its tag: if it is unchanged afterwards, the handler
    // was not called.
    seenTag = 0xDEAD;
    Arrive(c, 7, 0xFFFFFA, 3);
    // Exchange 4096 is the first one past the table, whose last index is 4095. One initial posting
    // plus one for each rejected arrival makes the three postings below.
    Arrive(c, 4096, 0xFFFFFA);
    EXPECT_EQ(seenTag, 0xDEADu);
    EXPECT_EQ(posted.size(), 3u);
    EXPECT_EQ(adapter()->channelTable.UnsolRefCount, 1);
}

TEST_F(CtChannelTest, ResponsesAnswerOnceOnAReceivedExchange) {
    LoggedInNode(0xFFFFFA, 0x21);
    ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    handlerStatus = CRV_CT_FRAME_NOT_PROCESSED;
    Arrive(posted[0], 7, 0xFFFFFA);
    EXPECT_EQ(seenTag, 7u);  // sequence 0, exchange 7
    Arrive(posted[0], 7, 0xFFFFFA);
    // The tag carries the sequence above the low 12 bits: sequence 1 on exchange 7 is 0x1000 + 7 =
    // 0x1007. This is how a late answer to the earlier frame is told from an answer to the current
    // one.
    EXPECT_EQ(seenTag, 0x1007u);  // the next sequence on the same exchange
    CrvBufferDescriptor reply[3] = {{0x40, 0x7000, 0x1}, {0x20, 0x8000, 0x1}, {0, 0, 0}};
    CrvCtResponseRecord response = {};
    response.exchangeTag = 7;  // the earlier sequence's tag is stale
    response.responseList = reply;
    started.clear();
    EXPECT_FALSE(CrvBridgeCtResponseDowncall(adapter(), &response, nullptr));
    response.exchangeTag = 0x1007;
    ASSERT_TRUE(CrvBridgeCtResponseDowncall(adapter(), &response, nullptr));
    ASSERT_EQ(started.size(), 1u);
    IocbContext* c = started[0];
    EXPECT_EQ(c->iocb->ulpCommand, 0x83);
    EXPECT_EQ(c->iocb->word5, 0x03200080u);
    EXPECT_EQ(c->iocb->timeout, 10);
    // The response goes out on the received exchange, so ulpContext is the exchange number without
    // the sequence; the rpi of the frame's sender travels in contextTag instead.
    EXPECT_EQ(c->iocb->ulpContext, 7);
    EXPECT_EQ(c->payloadLength, 0x60u);
    EXPECT_EQ(c->contextTag, 0x21);
    EXPECT_EQ(DhiBdeGetFlags(&c->bdeList[0]), 0x00);
    // A second response on the same frame is refused.
    CrvCtResponseRecord again = response;
    EXPECT_FALSE(CrvBridgeCtResponseDowncall(adapter(), &again, nullptr));
    // The answer completes.
    c->iocb->ownerStatus = 0;
    c->response = nullptr;
    c->completionRoutine(c, c->completionArgument);
    EXPECT_EQ(response.done, 1);
    EXPECT_EQ(response.status, 0u);
}

TEST_F(CtChannelTest, AResponseAfterAnAbortOfItsExchangeIsRefused) {
    LoggedInNode(0xFFFFFA, 0x21);
    ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    handlerStatus = CRV_CT_FRAME_NOT_PROCESSED;
    Arrive(posted[0], 9, 0xFFFFFA);
    CrvBridgeHandleAbortEvent(adapter(), 9);
    CrvBufferDescriptor reply[2] = {{0x40, 0x7000, 0x1}, {0, 0, 0}};
    CrvCtResponseRecord response = {};
    // The tag is the current one, so the refusal can only come from the abort and not from a stale
    // sequence.
    response.exchangeTag = seenTag;
    response.responseList = reply;
    size_t before = FreeCount(2);
    EXPECT_FALSE(CrvBridgeCtResponseDowncall(adapter(), &response, nullptr));
    EXPECT_EQ(FreeCount(2), before);  // its context went back
}

// The upper handler runs under the adapter lock: recycling and answering from inside it must
// not take the lock again (the host fails the test on a lock taken twice).
TEST_F(CtChannelTest, TheUpperHandlerRecyclesAndAnswersWithoutTakingTheLockAgain) {
    LoggedInNode(0xFFFFFA, 0x21);
    ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    // The handler action is a plain function pointer, so the lambda cannot capture anything and
    // reaches its data through statics, which are set afresh before the frame arrives.
    static CrvCtChannelRecord* channel;
    static CrvDeviceExtension* adapterRecord;
    static BOOLEAN answered;
    static CrvBufferDescriptor reply[2] = {{0x40, 0x7000, 0x1}, {0, 0, 0}};
    static CrvCtResponseRecord response;
    channel = &channel_;
    adapterRecord = adapter();
    answered = FALSE;
    response = {};
    response.responseList = reply;
    handlerAction = [](CrvCtFrameDescriptor* frame) {
        response.exchangeTag = frame->exchangeTag;
        answered = frame->respond(adapterRecord, &response, nullptr);
        frame->recycle(adapterRecord, channel);
    };
    started.clear();
    Arrive(posted[0], 3, 0xFFFFFA);
    EXPECT_TRUE(answered);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(posted.size(), 2u);  // the recycled buffer
    // The handler's status is still CONSUMED, which without the recycle would bring the count to
    // 0. The recycle posts the buffer again, so one slot stays in use.
    EXPECT_EQ(adapter()->channelTable.UnsolRefCount, 1);
}

TEST_F(CtChannelTest, CancelReturnsEveryPostedContext) {
    size_t freeBefore = FreeCount(3);
    ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    EXPECT_EQ(FreeCount(3), freeBefore - 2);
    CrvSanityRunSynchronized(adapter(), CrvBridgeCancelCtReceive, nullptr, 0, 0);
    // Both receives are taken back by a single ring reset, not by one reset per channel.
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(adapter()->channelTable.UnsolRefCount, 0);
    EXPECT_EQ(FreeCount(3), freeBefore);
    EXPECT_TRUE(CommonRing().contains("CrvBridgeCancelCtReceive: UnsolRefCount is now: 0..."));
}

}  // namespace

namespace {

// The management bridge driver's CT command: a pooled context of ring 2, the node found by the
// payload's WWPN, the driver's descriptor lists, and its completion with the pass-through status.
class CtDownCallTest : public CtChannelTest {
  protected:
    void SetUp() override {
        CtChannelTest::SetUp();
        request_ = {};
        request_.requestList = requestList_;
        request_.responseList = responseList_;
        request_.timeout = 20;
        done.clear();
    }
    static void Done(CrvCtDownCallRequest* r) { done.push_back(r); }

    CrvBufferDescriptor requestList_[2] = {{0x30, 0x9000, 0x1}, {0, 0, 0}};
    CrvBufferDescriptor responseList_[2] = {{0x200, 0xA000, 0x1}, {0, 0, 0}};
    CrvCtDownCallRequest request_{};
    static inline std::vector<CrvCtDownCallRequest*> done;
};

TEST_F(CtDownCallTest, ACommandToALoggedInPortGoesOutOnItsListsAndCompletesWithItsStatus) {
    FcNodeObject* node = LoggedInNode(0x010600, 0x88);
    // The command names its target by WWPN and not by DID, so the node's own name is copied into
    // the payload for the lookup to find it.
    std::memcpy(request_.payload.wwpn, node->wwpn, 8);
    size_t freeBefore = FreeCount(2);
    started.clear();
    ASSERT_TRUE(CrvBridgeCtCommandDowncall(adapter(), &request_, Done));
    EXPECT_EQ(request_.issued, 1);
    ASSERT_EQ(started.size(), 1u);
    IocbContext* c = started[0];
    EXPECT_EQ(c->iocb->ulpCommand, 0xC2);
    EXPECT_EQ(c->iocb->ulpContext, 0x88);
    // The driver's time-out is used as given, without the second that the SRB requests take off.
    EXPECT_EQ(c->iocb->timeout, 20);
    EXPECT_EQ(c->payloadLength, 0x30u);
    EXPECT_EQ(c->maxResponseLength, 0x200u);
    EXPECT_EQ(FreeCount(2), freeBefore - 1);
    c->iocb->ownerStatus = 0x07;
    c->iocb->bde.sizeFlags = 0x1A0;
    c->response = nullptr;
    c->completionRoutine(c, c->completionArgument);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(request_.status, 1u);
    EXPECT_EQ(request_.responsePayloadLength, 0x1A0u);
    // The context came from the ring's pool for this command alone, so completion has to return
    // it, unlike the SRB's context, which the requester supplies.
    EXPECT_EQ(FreeCount(2), freeBefore);
}

TEST_F(CtDownCallTest, ACommandToAnUnknownOrUnusablePortIsRefusedAndItsContextReturned) {
    size_t freeBefore = FreeCount(2);
    UCHAR unknown[8] = {0x21, 0, 0, 0, 0, 0x0F, 0x0F, 0x0F};
    std::memcpy(request_.payload.wwpn, unknown, 8);
    EXPECT_FALSE(CrvBridgeCtCommandDowncall(adapter(), &request_, Done));
    // Two refusals are told apart by the return code: this one for a WWPN without a node, and
    // 0xFFFFFFFC below for a node that exists but cannot be used while its validation is
    // requested.
    EXPECT_EQ(request_.header.ReturnCode, 0xFFFFFFFAu);
    FcNodeObject* node = LoggedInNode(0x010700, 0x99);
    node->ValidateRequested = 1;
    std::memcpy(request_.payload.wwpn, node->wwpn, 8);
    EXPECT_FALSE(CrvBridgeCtCommandDowncall(adapter(), &request_, Done));
    EXPECT_EQ(request_.header.ReturnCode, 0xFFFFFFFCu);
    EXPECT_EQ(FreeCount(2), freeBefore);
    EXPECT_TRUE(done.empty());
    // While the interface is shut down nothing is taken.
    adapter()->switches.shutDown = 1;
    // Clearing the code first shows that a command refused for shutdown leaves the return code
    // untouched, so the caller has only the FALSE return to go by.
    request_.header.ReturnCode = 0;
    EXPECT_FALSE(CrvBridgeCtCommandDowncall(adapter(), &request_, Done));
    EXPECT_EQ(request_.header.ReturnCode, 0u);
    EXPECT_TRUE(CommonRing().contains("CrvBridgeCtCommandDowncall: Interface unavailable..."));
}

TEST_F(CtChannelTest, ARestartPostsTheOccupiedSlotsAgainOnce) {
    ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    ASSERT_TRUE(CrvBridgeEnableCtReceive(adapter(), &channel_));
    std::vector<IocbContext*> first = posted;
    posted.clear();
    // The restart gave every context of the ring back to its free list.
    DhiCommonReInitIocbContextPool(ring(3), (USHORT)(FreeCount(3) + 2));
    size_t freeAfterRestart = FreeCount(3);
    adapter()->switches.ctRepostNeeded = 1;
    CrvSanityRunSynchronized(adapter(), RestartRing3, adapter(), 0, 0);
    // The slots keep their contexts across the restart, and these are posted again in the original
    // order instead of being replaced by new ones.
    EXPECT_EQ(posted, first);
    // The pool now lists the slots' contexts as free; unless they were taken off again, a later
    // allocation could hand out a context that is already posted.
    EXPECT_EQ(FreeCount(3), freeAfterRestart - 2);  // taken back off the free list
    EXPECT_EQ(adapter()->switches.ctRepostNeeded, 0);
    posted.clear();
    // The flag was cleared by the first run, so a second restart call finds nothing to do and does
    // not post the same contexts twice.
    CrvSanityRunSynchronized(adapter(), RestartRing3, adapter(), 0, 0);
    EXPECT_TRUE(posted.empty());
}

}  // namespace
