// The protection probe: the standard INQUIRY it sends, what each answer leaves in the node's
// flags, the resume of an adapter paused for a re-probe, and the places that issue it (a REPORT
// LUNS answer, node-up).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/port_events.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/scsi_path_fixture.h"

namespace {

using crv::testing::Bytes;
using crv::testing::CallKind;

// Bits of a node's lunFlags. The tests compare them with what the probe completion sets and clears
// through CRV_NODE_LUN_DIF_*, so both sets must keep the same values.
constexpr USHORT kMapBuilt = 0x0001, kProbed = 0x0004, kActive = 0x0008, kVendor = 0x0010,
                 kReprobe = 0x0020, kPaused = 0x0040;

// Ring 2 is the ring the probe takes its context from. Its start routine is replaced by a
// recorder, so a command stops in probes_ until the test plays the adapter and answers it.
class ProtectionProbeTest : public crv::testing::ScsiTargetTest {
  protected:
    void SetUp() override {
        ScsiTargetTest::SetUp();
        // CrvBridgeIssueDIFInquiry does not look at this switch; the node-up, REPORT LUNS and
        // timer paths tested below depend on it.
        adapter()->difEnabled = 1;
        ring(2)->ops.StartIocbCommand = Record;
        probes_.clear();
    }
    void TearDown() override {
        // A command still listed holds its IOCB context. Completing it with an error status
        // returns the context before the base fixture is torn down.
        for (IocbContext* c : probes_)
            Answer(c, 3, {});
        probes_.clear();
        ScsiTargetTest::TearDown();
    }
    // Installed as a plain function pointer, so it has no test object to reach; that is why
    // probes_ is static and must be emptied between tests.
    static void Record(RingObject*, IocbContext* c) { probes_.push_back(c); }

    void Answer(IocbContext* c, UCHAR iostat, const Bytes& data) {
        // The data must be in place before the completion runs, since that reads it and then frees
        // the context.
        if (!data.empty())
            std::memcpy(c->responseArea, data.data(), data.size());
        // The status sits in the upper four bits, which the completion shifts down. With a low
        // half of 1, status 3 gives 0x31.
        c->iocb->ownerStatus = (UCHAR)((c->iocb->ownerStatus & 0x0F) | (iostat << 4));
        c->response = c->iocb;
        // The probe's completion frees the context, so a caller must not use c after this call.
        c->completionRoutine(c, c->completionArgument);
    }
    // Standard INQUIRY data of 171 bytes: vendor identification and bytes 168-170.
    static Bytes Inquiry(const char* vendor, uint8_t b168, uint8_t b169, uint8_t b170) {
        Bytes b(171, 0);
        // Copies exactly eight characters without a terminator, so the vendor string must not be
        // shorter.
        std::memcpy(&b[8], vendor, 8);
        b[168] = b168;
        b[169] = b169;
        b[170] = b170;
        return b;
    }
    IocbContext* TakeProbe() {
        EXPECT_EQ(probes_.size(), 1u);
        if (probes_.empty())
            return nullptr;
        IocbContext* c = probes_.back();
        // Ownership passes to the caller, who must answer the command once; left in the list, it
        // would be completed a second time by TearDown.
        probes_.clear();
        return c;
    }
    static inline std::vector<IocbContext*> probes_;
};

TEST_F(ProtectionProbeTest, InquiryImage) {
    adapter()->switches.iocbClass = 2;
    node_->Fcp2Recovery = 1;
    ASSERT_TRUE(CrvBridgeIssueDIFInquiry(adapter(), node_));
    IocbContext* c = TakeProbe();
    ASSERT_NE(c, nullptr);
    // The CDB starts at byte 12 of this image, so its allocation length, CDB byte 4, lands at byte
    // 16. FCP_DL is big-endian in bytes 28-31, and 171 fits in the last one.
    Bytes fcp(c->requestArea, c->requestArea + 32);
    Bytes expected(32, 0);
    expected[11] = 2;     // RDDATA
    expected[12] = 0x12;  // INQUIRY, standard data
    expected[16] = 171;
    expected[31] = 171;  // FCP_DL
    EXPECT_EQ(fcp, expected);
    DhiIocb* iocb = c->iocb;
    EXPECT_EQ(iocb->ulpCommand, 0x9A);
    EXPECT_EQ(iocb->parameter, 171u);
    EXPECT_EQ(iocb->ulpContext, 0x21);
    EXPECT_EQ(iocb->classFlags & 0x07, 2);
    EXPECT_EQ(iocb->classFlags & 0x30, 0x20);  // word 7 bits 20-21 = 2
    EXPECT_EQ(iocb->classFlags & 0x40, 0x40);  // FCP-2 recovery
    EXPECT_EQ(iocb->timeout, 10);
    EXPECT_EQ(DhiBdeGetSize(&iocb->bde), 36u);
    EXPECT_EQ(DhiBdeGetSize(&c->bdeList[0]), 32u);
    EXPECT_EQ(DhiBdeGetSize(&c->bdeList[1]), 64u);
    EXPECT_EQ(DhiBdeGetSize(&c->bdeList[2]), 171u);
    EXPECT_EQ(c->IocbType, 1);
    EXPECT_EQ(c->readyToIssue, 1);
    EXPECT_EQ(c->node, node_);
    EXPECT_FALSE(storAdapter()->paused());  // this probe does not pause
    Answer(c, 0, Inquiry("OTHERVND", 0, 0, 0));
}

TEST_F(ProtectionProbeTest, AnswersDecideTheFlags) {
    // Active needs bytes 168 = 2, 169 = 1 and bit 0x80 of byte 170. The completion sets the vendor
    // bit on a match but does not clear it, so the "other vendor" row loses kActive and keeps
    // kVendor. The failed row carries another vendor's data to show that a failed answer's data is
    // not read.
    struct Case {
        const char* what;
        USHORT before;
        UCHAR iostat;
        Bytes data;
        USHORT after;
    } cases[] = {
        {"active array", kMapBuilt, 0, Inquiry("DIFARRAY", 2, 1, 0x80),
         kMapBuilt | kProbed | kVendor | kActive},
        {"array with byte 170 = 0", kMapBuilt, 0, Inquiry("DIFARRAY", 2, 1, 0x00),
         kMapBuilt | kProbed | kVendor},
        {"array with byte 168 = 1", kMapBuilt | kActive, 0, Inquiry("DIFARRAY", 1, 1, 0x80),
         kMapBuilt | kProbed | kVendor},
        {"array with byte 169 = 0", kMapBuilt, 0, Inquiry("DIFARRAY", 2, 0, 0xFF),
         kMapBuilt | kProbed | kVendor},
        {"other vendor", kMapBuilt | kActive | kVendor, 0, Inquiry("DIFARRAX", 2, 1, 0x80),
         kMapBuilt | kProbed | kVendor},
        {"failed probe keeps the result", kMapBuilt | kActive | kVendor | kReprobe, 3,
         Inquiry("OTHERVND", 0, 0, 0), kMapBuilt | kProbed | kVendor | kActive},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        node_->lunFlags = k.before;
        ASSERT_TRUE(CrvBridgeIssueDIFInquiry(adapter(), node_));
        IocbContext* c = TakeProbe();
        ASSERT_NE(c, nullptr);
        Answer(c, k.iostat, k.data);
        // Comparing the whole word also shows that kMapBuilt, which the completion does not own,
        // survives.
        EXPECT_EQ(node_->lunFlags, k.after);
    }
}

TEST_F(ProtectionProbeTest, ReprobeResumesThePausedAdapterEvenWhenItFails) {
    for (UCHAR iostat : {0, 3}) {
        CrvBridgePauseAdapter(adapter(), 60);
        ASSERT_TRUE(storAdapter()->paused());
        // The completion resumes the adapter only if the node carries kPaused, so the flag must
        // accompany the pause above. It does this before looking at the status, hence the same
        // result for 0 and 3.
        node_->lunFlags = kMapBuilt | kVendor | kActive | kReprobe | kPaused;
        ASSERT_TRUE(CrvBridgeIssueDIFInquiry(adapter(), node_));
        IocbContext* c = TakeProbe();
        ASSERT_NE(c, nullptr);
        Answer(c, iostat, Inquiry("DIFARRAY", 2, 1, 0x80));
        EXPECT_FALSE(storAdapter()->paused()) << int(iostat);
        EXPECT_EQ(node_->lunFlags & (kReprobe | kPaused | kProbed), kProbed) << int(iostat);
    }
}

// A REPORT LUNS answer probes a peripheral-addressed target when the adapter protects, and
// node-up probes a capable node or one whose map is built but never probed.
TEST_F(ProtectionProbeTest, WhereTheProbeIsIssued) {
    // The first row is already probed, so kVendor alone earns it a new probe. The last row has
    // both reasons to probe and is stopped by difEnabled.
    struct Case {
        const char* what;
        UCHAR difEnabled;
        USHORT flags;
        bool probed;
    } up[] = {
        {"capable node", 1, kMapBuilt | kProbed | kVendor, true},
        {"map built, never probed", 1, kMapBuilt, true},
        {"probed, not capable", 1, kMapBuilt | kProbed, false},
        {"map not built", 1, 0, false},
        {"adapter without protection", 0, kMapBuilt | kVendor, false},
    };
    for (const Case& k : up) {
        SCOPED_TRACE(k.what);
        adapter()->difEnabled = k.difEnabled;
        node_->lunFlags = k.flags;
        CrvBridgeHandleNodeUp(adapter(), node_);
        EXPECT_EQ(probes_.size(), k.probed ? 1u : 0u);
        for (IocbContext* c : probes_)
            Answer(c, 3, {});
        // These contexts were just freed by their completion; TearDown must not find them again.
        probes_.clear();
    }
}

TEST_F(ProtectionProbeTest, ReportLunsAnswerProbesPeripheralTargetsOnly) {
    struct Case {
        const char* what;
        UCHAR difEnabled;
        uint8_t firstLunByte;
        bool probed;
    } cases[] = {
        {"peripheral", 1, 0x00, true},
        {"flat space", 1, 0x40, false},
        {"adapter without protection", 0, 0x00, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        adapter()->difEnabled = k.difEnabled;
        node_->lunFlags = 0;
        ASSERT_TRUE(CrvBridgeIssueReportLunCommand(adapter(), node_));
        // REPORT LUNS goes through the same recorder, so this takes that command, not a probe. The
        // list is then empty, and whatever appears after the answer was issued by its completion.
        IocbContext* report = TakeProbe();
        ASSERT_NE(report, nullptr);
        Bytes luns(16, 0);
        // The list length in bytes 0-3 is 8, which is one LUN entry. It starts at byte 8 after the
        // header, and the top two bits of its first byte give the addressing method: 0x00
        // peripheral, 0x40 flat space.
        luns[3] = 8;
        luns[8] = k.firstLunByte;
        Answer(report, 0, luns);
        ASSERT_EQ(probes_.size(), k.probed ? 1u : 0u);
        if (k.probed) {
            EXPECT_EQ(probes_[0]->requestArea[12], 0x12);
            Answer(probes_[0], 3, {});
            probes_.clear();
        }
    }
}

// The one-second timer re-probes, once, the nodes marked for it after their discovery object
// asked for a re-check; a node whose timer runs waits; without protection handling nothing goes.
TEST_F(ProtectionProbeTest, TimerReprobesMarkedNodesOnceTheObjectAsks) {
    node_->lunFlags = kMapBuilt | kVendor | kActive | kReprobe | kPaused;
    CrvBridgeTimeCheck(adapter(), d_, 1);
    EXPECT_TRUE(probes_.empty());  // the object did not ask
    d_->difRecheck = 1;
    node_->nodeTimerRunning = 1;
    CrvBridgeTimeCheck(adapter(), d_, 1);
    EXPECT_TRUE(probes_.empty());
    // The request is used up although the node had to wait. Its kReprobe mark stays, so the next
    // request can still find it.
    EXPECT_EQ(d_->difRecheck, 0);
    node_->nodeTimerRunning = 0;
    d_->difRecheck = 1;
    adapter()->difEnabled = 0;
    // With protection off the request is not consumed: difRecheck is not set again before the call
    // that finally sends the probe.
    CrvBridgeTimeCheck(adapter(), d_, 1);
    EXPECT_TRUE(probes_.empty());
    adapter()->difEnabled = 1;
    CrvBridgeTimeCheck(adapter(), d_, 1);
    IocbContext* c = TakeProbe();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(d_->difRecheck, 0);
    // The timer clears the mark when it issues the probe, before any answer, so the next tick does
    // not send a second one.
    EXPECT_EQ(node_->lunFlags & kReprobe, 0);
    CrvBridgeTimeCheck(adapter(), d_, 1);
    EXPECT_TRUE(probes_.empty());
    // kPaused has stayed on the node since the start of the test, so even a failed answer must
    // lift this pause.
    CrvBridgePauseAdapter(adapter(), 60);
    Answer(c, 3, {});
    EXPECT_FALSE(storAdapter()->paused());
}

}  // namespace
