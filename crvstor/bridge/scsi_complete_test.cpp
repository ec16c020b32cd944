// FCP command completion: one table of responses (command code, IOSTAT, reject reason, FCP_RSP
// flags, status, residual, sense and response lengths, direction) to what Storport receives;
// the local-reject table; the retry-delay hold; the counters after every kind; the queue depth
// an INQUIRY sets; the latency bucket. Each request is a real SRB built as the start path builds
// it, answered by writing the response the adapter would have written.
#include <gtest/gtest.h>

#include <memory>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/scsi_path_fixture.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/port_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::storport::DataDirection;
using sim::storport::ScsiRequest;

// SetUp writes this and kUnavailStatus into the adapter, so a table row that expects one of them
// passes when the handler reports the configured value and fails when it reports a fixed code.
constexpr UCHAR kAbortStatus = 0x09;    // a configured AbortStatus, apart from every literal
constexpr UCHAR kUnavailStatus = 0x25;  // a configured UnavailStatus

// The response the adapter leaves: the IOCB and the FCP_RSP (64 bytes it may write).
struct Response {
    // The tables fill this struct by position, so the order of the fields is part of every row:
    // {0x9B, 1, 0, 512, 0x08, 0, 512} is IOSTAT 1, no reason, check 512, flags 0x08, status 0,
    // residual 512. Fields left off the end keep their defaults, and an empty {} is a good
    // completion.
    uint8_t command = 0x9B;  // completed with a response
    uint8_t iostat = 0;
    uint8_t reason = 0;   // byte 16 (local reject, unexecuted)
    uint32_t check = 0;   // word 4 (bytes not transferred)
    // The rows use 0x01 for a valid FCP_RSP_LEN, 0x02 for a valid FCP_SNS_LEN, 0x04 for an overrun
    // and 0x08 for an underrun. A length whose bit is clear has to be ignored, whatever it holds.
    uint8_t flags = 0;    // FCP_RSP byte 10
    uint8_t status = 0;   // FCP_RSP byte 11
    uint32_t resid = 0;   // FCP_RESID
    uint32_t snsLen = 0;  // FCP_SNS_LEN
    uint32_t rspLen = 0;  // FCP_RSP_LEN
    uint8_t code = 0;     // response code (byte 27)
    // Answer stores it big-endian in FCP_RSP bytes 8 and 9. It stays last so that the positional
    // rows can leave it out.
    uint16_t retryDelay = 0;
};

// Stores v most significant byte first, the order of FCP_RSP fields on the wire, whatever the byte
// order of the host: 0x00000200 becomes 00 00 02 00.
void Be32(PUCHAR p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// Drives the real build and completion routines against one LUN and one node. The adapter's LUN
// context points into members of this fixture, so SetUp has to link them before a request runs and
// TearDown has to unlink them.
class CompletionTest : public crv::testing::ScsiPathTest<crv::testing::DhiPortTest> {
  protected:
    void SetUp() override {
        BuildPort();
        CrvDeviceExtension* a = adapter();
        a->abortSrbStatus = kAbortStatus;
        a->unavailSrbStatus = kUnavailStatus;
        a->QueueDepth = 32;
        // The array has no initialiser of its own, so the per-LUN counts are garbage until this
        // line. It has to run before LunRef exposes them.
        std::memset(lunRef_, 0, sizeof(lunRef_));
        lun_ = &a->lunContexts[0];
        lun_->LunRef = lunRef_;
        lun_->node = &node_;
        std::memset(&node_, 0, sizeof(node_));
        node_.did = 0x010200;
    }
    // Takes the pointers to fixture members out of the LUN context first, so that the base class
    // tears the port down without a path back to lunRef_ or node_.
    void TearDown() override {
        lun_->LunRef = nullptr;
        lun_->node = nullptr;
        ScsiPathTest::TearDown();
    }

    // The request built and counted as issued, then completed with `r`; the sense copied to
    // a buffer of `senseLength`.
    sim::storport::ScsiResult Complete(const Response& r, ScsiRequest request,
                                       std::function<void(SrbContext*)> before = {}) {
        // The callback plays the adapter's part for the SRB: Answer builds the command and writes
        // the response, the optional hook adjusts it, and the handler then completes it.
        return Execute(std::move(request), [&](PSCSI_REQUEST_BLOCK srb) {
            SrbContext* sc = Answer(srb, r);
            // The hook runs after Answer has filled everything in and before the handler reads it,
            // so a test can overwrite sense bytes or the start time, or copy the response, without
            // being overwritten itself.
            if (before)
                before(sc);
            CrvBridgeFCPCompletionHandler(&sc->context, adapter());
        });
    }

    // Turns an SRB into a command that looks issued and answered, and leaves the call of the
    // completion handler to the caller. The build comes first because the response is then written
    // over the IOCB it produced, and Count supplies the counts that the completion has to take
    // back.
    SrbContext* Answer(PSCSI_REQUEST_BLOCK srb, const Response& r) {
        SrbContext* sc = Prepare(srb, lun_);
        IocbContext* c = &sc->context;
        CrvBridgeBuildScsiCommand(adapter(), c);
        c->node = &node_;
        Count(c);
        std::memset(sc->fcpRsp, 0, 64);
        sc->fcpRsp[8] = uint8_t(r.retryDelay >> 8);
        sc->fcpRsp[9] = uint8_t(r.retryDelay);
        sc->fcpRsp[10] = r.flags;
        sc->fcpRsp[11] = r.status;
        Be32(sc->fcpRsp + 12, r.resid);
        Be32(sc->fcpRsp + 16, r.snsLen);
        Be32(sc->fcpRsp + 20, r.rspLen);
        // Byte 27 is the fourth byte of the response information, which starts at 24. When no
        // response length is valid the sense starts at 24 too, and this byte is then the fourth
        // sense byte.
        sc->fcpRsp[27] = r.code;
        // Sense from wherever the response puts it: a recognisable ramp after byte 24.
        for (int i = 28; i < 64; ++i)
            sc->fcpRsp[i] = uint8_t(0xA0 + i);
        DhiIocb* iocb = c->iocb;
        iocb->ulpCommand = r.command;
        // IOSTAT is the high four bits of this byte. The low four are kept as the build left them,
        // so IOSTAT 3 turns 0x0N into 0x3N.
        iocb->ownerStatus = uint8_t((iocb->ownerStatus & 0x0F) | (r.iostat << 4));
        iocb->parameter = r.check;
        // Byte 16 is the first byte of word 4, so the reason goes in after the check value and a
        // zero reason leaves the whole word as written.
        if (r.reason != 0)
            iocb->parameterBytes[0] = r.reason;
        // The response is the command's own IOCB, changed in place, so the handler sees the built
        // fields wherever the lines above did not replace them.
        c->response = iocb;
        return sc;
    }

    // What the issue path counts: the LUN, the target and the adapter.
    void Count(IocbContext* c) {
        // Index 0 is LUN 0, the LUN these requests address. One request raises three separate
        // counts, and a completion path that forgets one of them shows up in ExpectCountersClear.
        lunRef_[0]++;
        InterlockedIncrement(&lun_->outstanding);
        InterlockedIncrement(&adapter()->outstanding);
        c->counter0 = 1;
    }
    // Checks that the completion gave back what Count took. The tables call it after every row,
    // because the port is shared between rows and a count leaked by one would otherwise be blamed
    // on a later one.
    void ExpectCountersClear(const std::string& what) {
        EXPECT_EQ(adapter()->outstanding, 0) << what;
        EXPECT_EQ(lun_->outstanding, 0) << what;
        EXPECT_EQ(lunRef_[0], 0) << what;
    }

    // Makes a READ(10) or WRITE(10) whose CDB asks for 8 blocks, which is 4096 bytes at 512 a
    // block. The CDB does not follow `length`, so another length would need another CDB.
    static ScsiRequest Io(DataDirection d, uint32_t length, uint8_t senseLength = 18) {
        ScsiRequest q;
        q.cdb = d == DataDirection::Out ? Bytes{0x2A, 0, 0, 0, 0, 0, 0, 0, 8, 0}
                                        : Bytes{0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
        q.direction = d;
        q.data.assign(length, 0);
        q.sense_length = senseLength;
        // Long enough for a retry delay to be honoured. RetryDelayHoldsUntilTheSecondTick lowers
        // it to 10 to get a completion that is not held.
        q.timeout_seconds = 30;
        return q;
    }

    // Points at the adapter's first LUN context and is not owned here.
    LunContext* lun_ = nullptr;
    FcNodeObject node_{};
    LONG lunRef_[256];
};

TEST_F(CompletionTest, ResponseTable) {
    constexpr auto In = DataDirection::In;
    constexpr auto Out = DataDirection::Out;
    struct Case {
        const char* what;
        Response r;
        DataDirection dir;
        uint8_t senseBuffer;
        // Bit 0x80 in srbStatus says that sense data is valid: a check condition with sense
        // expects 0x84, and one without usable sense expects plain 0x04.
        uint8_t srbStatus, scsiStatus;
        // The byte count reported for the 4096-byte request. An underrun of 512 that the read
        // check confirms gives 4096 - 512 = 3584. A check of 1024 against a residual of 512, or a
        // residual of 8192 that exceeds the request, gives 0.
        uint32_t transferred;
        // The smallest of the sense buffer, FCP_SNS_LEN and what is left of the 64-byte area after
        // the start of the sense. FCP_SNS_LEN FFFFFFFF into a 64-byte buffer gives 64 - 24 = 40,
        // and FCP_RSP_LEN 39 leaves 64 - 63 = 1.
        size_t senseLength;
        // This is 24 plus FCP_RSP_LEN when that length is flagged valid, and 24 otherwise, so 8
        // response bytes move it to 32. The sum must not be formed in 32 bits unchecked: 24 +
        // FFFFFFE8 would wrap to 0 and pass the header off as sense.
        size_t senseFrom;  // FCP_RSP byte the copied sense starts at
    } cases[] = {
        {"good", {}, In, 18, 0x01, 0, 4096, 0, 0},
        {"underrun, matching read check",
         {0x9B, 1, 0, 512, 0x08, 0, 512},
         In,
         18,
         0x12,
         0,
         3584,
         0,
         0},
        {"underrun, read check differs: data lost",
         {0x9B, 1, 0, 1024, 0x08, 0, 512},
         In,
         18,
         0x02,
         0,
         0,
         0,
         0},
        {"underrun beyond the transfer length",
         {0x9B, 1, 0, 0, 0x08, 0, 8192},
         In,
         18,
         0x04,
         0,
         0,
         0,
         0},
        {"overrun on a read", {0x9B, 1, 0, 0, 0x04, 0, 0}, In, 18, 0x04, 0, 0, 0, 0},
        {"overrun on a write", {0x9B, 1, 0, 0, 0x04, 0, 0}, Out, 18, 0x12, 0, 4096, 0, 0},
        {"write check differs", {0x9B, 1, 0, 256, 0, 0, 0}, Out, 18, 0x02, 0, 0, 0, 0},
        {"response code 4", {0x9B, 1, 0, 0, 0x01, 0, 0, 0, 8, 4}, In, 18, 0x0D, 0, 4096, 0, 0},
        {"response code 5", {0x9B, 1, 0, 0, 0x01, 0, 0, 0, 8, 5}, In, 18, 0x0B, 0, 4096, 0, 0},
        {"response code 2",
         {0x9B, 1, 0, 0, 0x01, 0, 0, 0, 8, 2},
         In,
         18,
         kAbortStatus,
         0,
         4096,
         0,
         0},
        {"response code with FCP_RSP_LEN 2 is not read",
         {0x9B, 1, 0, 0, 0x01, 0, 0, 0, 2, 4},
         In,
         18,
         0x02,
         0,
         4096,
         0,
         0},
        {"check condition, FCP_SNS_LEN 96 into 18",
         {0x9B, 1, 0, 0, 0x02, 2, 0, 96},
         In,
         18,
         0x84,
         2,
         4096,
         18,
         24},
        {"check condition, FCP_SNS_LEN 14 into 18",
         {0x9B, 1, 0, 0, 0x02, 2, 0, 14},
         In,
         18,
         0x84,
         2,
         4096,
         14,
         24},
        {"check condition, sense after 8 response bytes",
         {0x9B, 1, 0, 0, 0x03, 2, 0, 18, 8},
         In,
         18,
         0x84,
         2,
         4096,
         18,
         32},
        {"check condition, FCP_SNS_LEN past the response area",
         {0x9B, 1, 0, 0, 0x02, 2, 0, 0xFFFFFFFF},
         In,
         64,
         0x84,
         2,
         4096,
         40,
         24},
        {"check condition, FCP_RSP_LEN past the response area",
         {0x9B, 1, 0, 0, 0x03, 2, 0, 18, 100},
         In,
         18,
         0x04,
         2,
         4096,
         0,
         0},
        // FCP_RSP_LEN from the target in every width: the sense starts at 24 + FCP_RSP_LEN,
        // which no value wraps back into the header.
        {"check condition, FCP_RSP_LEN 39: one sense byte left in the area",
         {0x9B, 1, 0, 0, 0x03, 2, 0, 18, 39},
         In,
         18,
         0x84,
         2,
         4096,
         1,
         63},
        {"check condition, FCP_RSP_LEN 40: the sense starts at the area's end",
         {0x9B, 1, 0, 0, 0x03, 2, 0, 18, 40},
         In,
         18,
         0x04,
         2,
         4096,
         0,
         0},
        {"check condition, FCP_RSP_LEN FFFFFFE8 does not move the sense to byte 0",
         {0x9B, 1, 0, 0, 0x03, 2, 0, 18, 0xFFFFFFE8},
         In,
         18,
         0x04,
         2,
         4096,
         0,
         0},
        {"check condition, FCP_RSP_LEN FFFFFFF0 does not move the sense to byte 8",
         {0x9B, 1, 0, 0, 0x03, 2, 0, 18, 0xFFFFFFF0},
         In,
         18,
         0x04,
         2,
         4096,
         0,
         0},
        {"check condition, FCP_RSP_LEN FFFFFFFF does not move the sense to byte 23",
         {0x9B, 1, 0, 0, 0x03, 2, 0, 18, 0xFFFFFFFF},
         In,
         18,
         0x04,
         2,
         4096,
         0,
         0},
        {"check condition, FCP_RSP_LEN FFFFFFFF not valid: sense at 24",
         {0x9B, 1, 0, 0, 0x02, 2, 0, 18, 0xFFFFFFFF},
         In,
         18,
         0x84,
         2,
         4096,
         18,
         24},
        {"check condition, FCP_SNS_LEN 0",
         {0x9B, 1, 0, 0, 0x02, 2, 0, 0},
         In,
         18,
         0x04,
         2,
         4096,
         0,
         0},
        {"check condition, FCP_SNS_LEN 1",
         {0x9B, 1, 0, 0, 0x02, 2, 0, 1},
         In,
         18,
         0x84,
         2,
         4096,
         1,
         24},
        {"check condition without sense", {0x9B, 1, 0, 0, 0, 2}, In, 18, 0x04, 2, 4096, 0, 0},
        {"reservation conflict", {0x9B, 1, 0, 0, 0, 0x18}, Out, 18, 0x04, 0x18, 4096, 0, 0},
        {"task set full", {0x9B, 1, 0, 0, 0, 0x28}, In, 18, 0x05, 0x28, 4096, 0, 0},
        {"busy", {0x9B, 1, 0, 0, 0, 0x08}, Out, 18, 0x05, 0x08, 4096, 0, 0},
        {"remote stop", {0x9B, 2}, In, 18, kAbortStatus, 0, 4096, 0, 0},
        {"remote port condition", {0x9B, 6}, In, 18, kAbortStatus, 0, 4096, 0, 0},
        {"fabric condition", {0x9B, 7}, In, 18, kAbortStatus, 0, 4096, 0, 0},
        {"other status", {0x9B, 9}, In, 18, kAbortStatus, 0, 4096, 0, 0},
        {"unexecuted: invalid RPI", {0x9A, 3, 0x04}, In, 18, kUnavailStatus, 0, 4096, 0, 0},
        {"unexecuted: link down", {0x9A, 3, 0x1A}, In, 18, kUnavailStatus, 0, 4096, 0, 0},
        {"unexecuted: no resources", {0x9A, 3, 0x11}, In, 18, 0x05, 0, 4096, 0, 0},
        {"unexecuted: abort requested", {0x9A, 3, 0x16}, In, 18, kAbortStatus, 0, 4096, 0, 0},
        {"unexecuted: other", {0x98, 3, 0x03}, Out, 18, kAbortStatus, 0, 4096, 0, 0},
        {"unsupported response code", {0x55}, In, 18, 0x02, 0, 4096, 0, 0},
    };
    for (const Case& k : cases) {
        Bytes rsp;
        // The response is copied in the hook, before the handler runs, so the comparison below
        // does not depend on what the context holds once the request is complete.
        auto result = Complete(k.r, Io(k.dir, 4096, k.senseBuffer),
                               [&](SrbContext* sc) { rsp.assign(sc->fcpRsp, sc->fcpRsp + 64); });
        ASSERT_TRUE(result.completed) << k.what;
        EXPECT_EQ(result.srb_status, k.srbStatus) << k.what;
        EXPECT_EQ(result.scsi_status, k.scsiStatus) << k.what;
        EXPECT_EQ(result.transferred, k.transferred) << k.what;
        EXPECT_EQ(result.sense.size(), k.senseLength) << k.what;
        // The length is compared again here because EXPECT_EQ does not stop the test. With a wrong
        // length the failure is already reported, and comparing the contents would add noise.
        if (k.senseLength != 0 && result.sense.size() == k.senseLength) {
            EXPECT_EQ(result.sense,
                      Bytes(rsp.begin() + k.senseFrom, rsp.begin() + k.senseFrom + k.senseLength))
                << k.what;
        }
        ExpectCountersClear(k.what);
    }
}

TEST_F(CompletionTest, TaskSetFullAndBusyThrottleTheTarget) {
    // The log also holds calls made while the port was built, so the search starts at the size it
    // had before this request.
    auto& log = storAdapter()->call_log();
    size_t before = log.size();
    // Answer counts the request itself as the sixteenth, and the expected busy count is an eighth
    // of that: 16 / 8 = 2.
    lunRef_[0] = 15;  // with the completing one, 16 commands of LUN 0 outstanding
    Complete({0x9B, 1, 0, 0, 0, 0x28}, Io(DataDirection::In, 4096));
    bool throttled = false;
    for (size_t i = before; i < log.size(); ++i) {
        // The address is tested before it is dereferenced, since a logged call need not carry one.
        if (log[i].kind == sim::storport::CallKind::DeviceBusy && log[i].address &&
            log[i].address->lun == 0 && log[i].value == 2)
            throttled = true;
    }
    EXPECT_TRUE(throttled) << "StorPortDeviceBusy(0, 0, 0, 16 / 8)";
    // No real requests stand behind the 15 added by hand, so no completion will take them down.
    lunRef_[0] = 0;
}

// The completions the management layer may want to hear of ask for their event, on the node's
// N_Port: SCSI events (class 2) 2 for a condition of the remote port, 1 of the fabric, 4 for a
// read check; board events (class 4) 1 for TASK SET FULL, 2 for BUSY, 4 for sense data.
TEST_F(CompletionTest, CompletionsAskForTheirManagementEvent) {
    // The event query leaves a trace line, and the test matches that text. Each row has a
    // different pair of class and mask, so a line left in the ring by an earlier row cannot
    // satisfy a later one.
    const struct {
        const char* name;
        Response r;
        const char* query;
    } kCases[] = {
        {"remote port", {0x9B, 6}, "Class: 2: Mask: 2: Index: 5"},
        {"fabric", {0x9B, 7}, "Class: 2: Mask: 1: Index: 5"},
        {"read check", {0x9B, 1, 0, 512, 0, 0}, "Class: 2: Mask: 4: Index: 5"},
        {"task set full", {0x9B, 1, 0, 0, 0, 0x28}, "Class: 4: Mask: 1: Index: 5"},
        {"busy", {0x9B, 1, 0, 0, 0, 0x08}, "Class: 4: Mask: 2: Index: 5"},
        {"sense", {0x9B, 1, 0, 0, 0x02, 0x02, 0, 18}, "Class: 4: Mask: 4: Index: 5"},
    };
    CommonRing();  // installed before the first completion traces
    auto owner = std::make_unique<FcDiscoveryObject>();
    // The number comes back as "Index: 5" in the expected text, which shows that the event was
    // asked for on the N_Port of the node's owner.
    owner->discoveryId = 5;
    node_.owner = owner.get();
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        Complete(k.r, Io(DataDirection::In, 4096));
        EXPECT_TRUE(
            CommonRing().contains(std::string("CrvWmiIsEventEnabled: not built: ") + k.query));
        ExpectCountersClear(k.name);
    }
    // The owner is a local object that is destroyed when the test returns, while node_ lives on
    // through TearDown.
    node_.owner = nullptr;
}

// Sends IOSTAT 3 with command code 0x9B and one reason per row. The command code matters: reason
// 0x11 expects kAbortStatus here, but 0x05 in ResponseTable, where it arrives with 0x9A as an
// unexecuted command.
TEST_F(CompletionTest, LocalRejectTable) {
    struct Case {
        uint8_t reason;
        uint8_t status;
        // Text the handler traces for the reason. With nullptr the row checks the status alone.
        const char* trace;
    } cases[] = {
        {0x02, 0x0B, "Sequence timeout"},
        {0x04, kUnavailStatus, "Invalid RPI"},
        {0x05, 0x04, "Invalid XRI"},
        {0x0D, kAbortStatus, "TX/RX DMA failed"},
        {0x0E, kAbortStatus, "TX/RX DMA failed"},
        {0x0F, kAbortStatus, "Illegal frame"},
        {0x11, kAbortStatus, "No resources"},
        {0x15, kAbortStatus, "Abort in progress"},
        {0x16, kAbortStatus, "Abort requested"},
        {0x18, 0x05, "Loop open failure"},
        {0x1A, kUnavailStatus, "Link down"},
        {0x1D, kAbortStatus, "Out of order data"},
        {0x25, kAbortStatus, "MXRI Abort"},
        {0x40, kAbortStatus, "Invalid relative offset"},
        {0x47, 0x05, nullptr},
        {0x03, 0x04, "Unrecognized error"},
    };
    auto& ring = CommonRing();
    for (const Case& k : cases) {
        // Cleared before every row, so the check after the loop speaks for the last row, reason
        // 0x03, and not for an earlier reject.
        node_.bridgeDown = 0;
        auto result = Complete({0x9B, 3, k.reason}, Io(DataDirection::In, 4096));
        ASSERT_TRUE(result.completed);
        EXPECT_EQ(result.srb_status, k.status) << std::hex << int(k.reason);
        if (k.trace != nullptr) {
            EXPECT_TRUE(ring.contains(std::string("CrvBridgeHandleLocalError: ") + k.trace))
                << std::hex << int(k.reason);
        }
        ExpectCountersClear("local reject");
    }
    EXPECT_EQ(node_.bridgeDown, 0);  // the last case left it alone
    // The loop open failure also raised the node-unavailable management event.
    EXPECT_TRUE(CommonRing().contains("CrvBridgeHandleManagementEvent: Node UNAVAILable"));
    // With a target reset pending on the LUN the node points to, the reject that gave
    // kUnavailStatus in the table (0x04, invalid RPI) has to complete as 0x0E, a bus reset.
    lun_->targetResetPending = 1;
    node_.lunContext = lun_;
    EXPECT_EQ(Complete({0x9B, 3, 0x04}, Io(DataDirection::In, 4096)).srb_status, 0x0E);
    lun_->targetResetPending = 0;
    node_.lunContext = nullptr;
}

TEST_F(CompletionTest, RetryDelayHoldsUntilTheSecondTick) {
    // TASK SET FULL asking for a delay (0x4005: 5 once masked), time-out 30: held.
    adapter()->tickCount = 100;
    // The delay field keeps its low 14 bits: 0x4005 & 0x3FFF = 5.
    Response full{0x9B, 1, 0, 0, 0, 0x28};
    full.retryDelay = 0x4005;
    // Storport sends a request completed BUSY again: the second delivery is answered GOOD.
    unsigned deliveries = 0;
    // Submit is used instead of Complete because the request must stay open across several clock
    // steps. The callback runs again for the second delivery, and `deliveries` tells the two
    // apart.
    uint64_t id = Submit(Io(DataDirection::In, 4096), [&](PSCSI_REQUEST_BLOCK srb) {
        SrbContext* sc = Answer(srb, ++deliveries == 1 ? full : Response{});
        CrvBridgeFCPCompletionHandler(&sc->context, adapter());
    });
    // Gives the simulated host time to deliver a completion if there is one. Without it the check
    // that the request is not done would prove nothing.
    host.run_for(sim::kMillisecond);
    EXPECT_FALSE(storAdapter()->done(id));
    EXPECT_EQ(adapter()->outstanding, 1);  // still counted while held
    adapter()->tickCount = 101;
    // FALSE releases what is due and nothing else. The request was held at tick 100, so at 101 it
    // has to stay, and at 102 it goes.
    CrvBridgeFlushRetryDelay(adapter(), FALSE);
    host.run_for(sim::kMillisecond);
    EXPECT_FALSE(storAdapter()->done(id));
    EXPECT_EQ(deliveries, 1u);
    adapter()->tickCount = 102;
    CrvBridgeFlushRetryDelay(adapter(), FALSE);
    host.run_until([&] { return storAdapter()->done(id); }, host.now() + sim::kSecond);
    ASSERT_TRUE(storAdapter()->done(id));
    auto result = storAdapter()->take_result(id);
    // The first status is the one of interest, since the second delivery ends GOOD. The mask 0x3F
    // drops the flag bits 0x40 and 0x80 that can accompany an SRB status.
    EXPECT_EQ(result.first_srb_status & 0x3F, 0x05);
    EXPECT_EQ(deliveries, 2u);
    // Both deliveries went through Answer and were counted, so zero here means that the held
    // completion and the later one each gave back their own counts.
    ExpectCountersClear("held");

    // Time-out 10: no hold. A restarting port holds nothing either.
    ScsiRequest quick = Io(DataDirection::In, 4096);
    quick.timeout_seconds = 10;
    EXPECT_TRUE(Complete(full, quick).completed);
    port()->restarting = 1;
    EXPECT_TRUE(Complete(full, Io(DataDirection::In, 4096)).completed);
    port()->restarting = 0;
    // Only bits 0-13 are the delay: 0xC000 is none, so nothing is held; 0x8001 is one.
    for (uint16_t delay : {uint16_t(0xC000), uint16_t(0x8001)}) {
        SCOPED_TRACE(delay);
        Response r = full;
        r.retryDelay = delay;
        // The callback captures the counter by reference, so it has to start from zero for each
        // delay, or the first delivery would be answered GOOD and never ask for a hold.
        deliveries = 0;
        uint64_t again = Submit(Io(DataDirection::In, 4096), [&](PSCSI_REQUEST_BLOCK srb) {
            SrbContext* sc = Answer(srb, ++deliveries == 1 ? r : Response{});
            CrvBridgeFCPCompletionHandler(&sc->context, adapter());
        });
        host.run_for(sim::kMillisecond);
        // 0xC000 & 0x3FFF is 0, so that request has already finished, retry included. 0x8001 &
        // 0x3FFF is 1, so that one is still held and counted.
        EXPECT_EQ(adapter()->outstanding, delay == 0xC000 ? 0 : 1);  // counted while held
        // TRUE releases held requests whatever their due tick, so tickCount need not move. For
        // 0xC000 there is nothing to release.
        CrvBridgeFlushRetryDelay(adapter(), TRUE);
        host.run_until([&] { return storAdapter()->done(again); }, host.now() + sim::kSecond);
        ASSERT_TRUE(storAdapter()->done(again));
        storAdapter()->take_result(again);
    }
    ExpectCountersClear("not held");
}

TEST_F(CompletionTest, FlushAllCompletesEveryHeldRequest) {
    // A check condition with neither sense nor a valid length, to show that the hold also applies
    // to a status other than TASK SET FULL. Once released it reports 0x04, the status it would
    // have had without the delay.
    Response check{0x9B, 1, 0, 0, 0, 0x02};
    check.retryDelay = 3;
    uint64_t id = Submit(Io(DataDirection::In, 4096), [&](PSCSI_REQUEST_BLOCK srb) {
        SrbContext* sc = Answer(srb, check);
        CrvBridgeFCPCompletionHandler(&sc->context, adapter());
    });
    host.run_for(sim::kMillisecond);
    EXPECT_FALSE(storAdapter()->done(id));
    CrvBridgeFlushRetryDelay(adapter(), TRUE);
    host.run_for(sim::kMillisecond);
    ASSERT_TRUE(storAdapter()->done(id));
    EXPECT_EQ(storAdapter()->take_result(id).first_srb_status & 0x3F, 0x04);
}

TEST_F(CompletionTest, InquirySetsTheLunQueueDepth) {
    struct Case {
        ULONG depth;
        UCHAR target;
        uint32_t expected;
    } cases[] = {{32, 0, 32}, {3, 1, 1}, {64, 1, 16}};
    for (const Case& k : cases) {
        adapter()->QueueDepth = k.depth;
        adapter()->QueueTarget = k.target;
        ScsiRequest inquiry;
        inquiry.cdb = {0x12, 0, 0, 0, 36, 0};
        inquiry.direction = DataDirection::In;
        inquiry.data.assign(36, 0);
        auto result = Complete({}, inquiry);
        ASSERT_TRUE(result.completed);
        EXPECT_EQ(storAdapter()->queue_depth({0, 0, 0}), k.expected) << k.depth;
    }
    // A vital product data page leaves the depth alone.
    adapter()->QueueDepth = 32;
    adapter()->QueueTarget = 0;
    ScsiRequest vpd;
    // Byte 1 is the bit that asks for a vital product data page, here page 0x80. The opcode is the
    // same 0x12 as above, so the handler has to look past it.
    vpd.cdb = {0x12, 1, 0x80, 0, 36, 0};
    vpd.direction = DataDirection::In;
    vpd.data.assign(36, 0);
    Complete({}, vpd);
    // 16 is left over from the last row. The settings in force now, depth 32 and target 0, would
    // have given 32 had this INQUIRY been taken for a standard one.
    EXPECT_EQ(storAdapter()->queue_depth({0, 0, 0}), 16u);
}

TEST_F(CompletionTest, LatencyLandsInTheBucketOfItsLimit) {
    // Nineteen limits separate twenty buckets, hence the factor 20. The array is static to stay
    // off the stack, so it outlives the test and has to be cleared by hand.
    static ULONG counters[1024 * 20];
    std::memset(counters, 0, sizeof(counters));
    CrvIoStatConfig& stats = adapter()->ioStats;
    for (int i = 0; i < 19; ++i)
        stats.bucketLimits[i] = 100000ULL * (i + 1);
    stats.counters = counters;
    stats.enabled[0] = 1;
    Complete({}, Io(DataDirection::In, 4096), [&](SrbContext* sc) {
        LARGE_INTEGER now;
        StorPortQuerySystemTime(&now);
        // System time counts in units of 100 ns, so 1500 units are 150,000 ns. That lies between
        // the first limit, 100,000, and the second, 200,000, which puts the request in bucket 1.
        sc->header.startTime = uint64_t(now.QuadPart) - 1500;  // 150 microseconds ago
    });
    EXPECT_EQ(counters[1], 1u);
    EXPECT_EQ(counters[0] + counters[2], 0u);
    CrvBridgeResetNodeStatistics(adapter(), &node_);  // not mapped: kept
    EXPECT_EQ(counters[1], 1u);
    node_.mapped = 1;
    // Address 0 selects the counters the request above was recorded in, so the reset of the mapped
    // node has to clear counters[1].
    node_.scsiAddress = 0;
    CrvBridgeResetNodeStatistics(adapter(), &node_);
    EXPECT_EQ(counters[1], 0u);
    stats.counters = nullptr;
    stats.enabled[0] = 0;
}

// Sense of a target of the protection-capable vendor on an adapter that handles protection:
// changed INQUIRY data (6/3F/03) completes BUS_RESET, asks the discovery object for a re-check,
// marks the node for a re-probe and pauses the adapter once; protection failures (5/4B/82, and
// 0B/00/00, 0B/10/01 or ASCQ 03 on an active target) complete BUS_RESET; anything else, or the
// same sense elsewhere, keeps the check condition.
TEST_F(CompletionTest, ProtectionSenseTable) {
    // kActive and kVendor are inputs that describe the target. kReprobe and kPaused are marks the
    // handler sets, and the test expects them together or not at all.
    constexpr USHORT kActive = 0x0008, kVendor = 0x0010, kReprobe = 0x0020, kPaused = 0x0040;
    struct Case {
        const char* what;
        UCHAR palisade;
        USHORT flags;
        UCHAR key, asc, ascq;
        UCHAR srbStatus;
        bool recheck;
    } cases[] = {
        {"inquiry data changed", 1, kVendor, 6, 0x3F, 0x03, 0x0E, true},
        {"inquiry data changed, no protection handling", 0, kVendor, 6, 0x3F, 0x03, 0x84, false},
        {"inquiry data changed, other vendor", 1, 0, 6, 0x3F, 0x03, 0x84, false},
        {"other unit attention", 1, kVendor, 6, 0x29, 0x00, 0x84, false},
        {"DIF illegal request", 1, kVendor, 5, 0x4B, 0x82, 0x0E, false},
        {"other illegal request", 1, kVendor, 5, 0x24, 0x00, 0x84, false},
        {"aborted 00/00, active", 1, kVendor | kActive, 0x0B, 0x00, 0x00, 0x0E, false},
        {"aborted 10/01, active", 1, kVendor | kActive, 0x0B, 0x10, 0x01, 0x0E, false},
        {"aborted ASCQ 03, active", 1, kVendor | kActive, 0x0B, 0x47, 0x03, 0x0E, false},
        {"aborted 10/01, not active", 1, kVendor, 0x0B, 0x10, 0x01, 0x84, false},
        {"aborted 47/00, active", 1, kVendor | kActive, 0x0B, 0x47, 0x00, 0x84, false},
    };
    static FcDiscoveryObject owner;
    for (const Case& k : cases) {
        adapter()->difEnabled = k.palisade;
        owner.difRecheck = 0;
        node_.owner = &owner;
        // Assigns the whole word, which also wipes the kReprobe and kPaused marks of the row
        // before.
        node_.lunFlags = k.flags;
        Response r;
        r.iostat = 1;
        r.flags = 0x02;
        r.status = 0x02;
        r.snsLen = 18;
        auto result = Complete(r, Io(DataDirection::In, 4096), [&](SrbContext* sc) {
            // No response length is valid here, so the sense starts at byte 24. In fixed-format
            // sense the key is byte 2, the ASC byte 12 and the ASCQ byte 13, which makes them
            // FCP_RSP bytes 26, 36 and 37.
            sc->fcpRsp[24 + 2] = k.key;
            sc->fcpRsp[24 + 12] = k.asc;
            sc->fcpRsp[24 + 13] = k.ascq;
        });
        ASSERT_TRUE(result.completed) << k.what;
        EXPECT_EQ(result.srb_status, k.srbStatus) << k.what;
        EXPECT_EQ(owner.difRecheck, k.recheck ? 1 : 0) << k.what;
        EXPECT_EQ(node_.lunFlags & (kReprobe | kPaused), k.recheck ? kReprobe | kPaused : 0)
            << k.what;
        EXPECT_EQ(storAdapter()->paused(), k.recheck) << k.what;
        // Ends the pause a row caused, so that the next row's check of paused() sees its own
        // effect.
        if (storAdapter()->paused())
            CrvBridgeResumeAdapter(adapter());
    }
    // A second change while the re-probe's pause holds takes no second pause: the probe's
    // completion ends the one pause there is.
    adapter()->difEnabled = 1;
    // Set once, outside the loop, so that the marks left by the first completion are still there
    // when the second one arrives. Setting it inside would ask for a second pause.
    node_.lunFlags = kVendor;
    for (int i = 0; i < 2; ++i) {
        Response r;
        r.iostat = 1;
        r.flags = 0x02;
        r.status = 0x02;
        r.snsLen = 18;
        Complete(r, Io(DataDirection::In, 4096), [&](SrbContext* sc) {
            sc->fcpRsp[24 + 2] = 6;
            sc->fcpRsp[24 + 12] = 0x3F;
            sc->fcpRsp[24 + 13] = 0x03;
        });
    }
    // The pauses are counted, so one pause has to be matched by exactly one resume. A count of 2
    // here would leave the adapter paused after the single resume below.
    EXPECT_EQ(adapter()->adapterPauses, 1);
    CrvBridgeResumeAdapter(adapter());
    EXPECT_FALSE(storAdapter()->paused());
    node_.owner = nullptr;
    adapter()->difEnabled = 0;
}

}  // namespace
