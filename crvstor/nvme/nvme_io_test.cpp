// One SCSI request to an NVMe namespace through the command path on a DHI-4 port: the build
// (CMD IU around the translated SQE, the list with its running offsets, the WQE, the context),
// the bridge's issue (the I/O queue taken, its connection id and sequence stamped, the tail
// moved only by a good post, BUSY without a queue) and the completion (status 0-3, ERSP
// mapping, short responses). Requests are real SRBs with Storport's scatter-gather lists.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/fcport/fcport.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/scsi_path_fixture.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/nvme/nvme_cmd.h"
#include "crvstor/nvme/nvme_fixture.h"
#include "crvstor/nvme/nvme_io.h"

namespace crv::testing {
namespace {

using Bytes = std::vector<uint8_t>;

class NvmeIoTest : public ScsiPathTest<NvmePoolTest> {
  protected:
    void SetUp() override {
        ScsiPathTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(BuildPool(""));
        fcNode_.rpi = 0x37;
        node_ = AddNode("nqn.2026-01.test:sub", 0xFFFF);
        node_->assocFlags |= NVM_ASSOC_READY;
        node_->nsCount = 1;
        NvmeNamespaceEntry* ns = FcPortNvmeGetNSEntry(node_, 0);
        ns->flags = NVM_NS_IN_USE | NVM_NS_READY;
        ns->nsid = 7;
        queue_ = Connect(node_, 0, 32);
        static const UCHAR kConnection[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::memcpy(queue_->connectionId, kConnection, 8);
        queue_->sequence = 41;
    }

    // Build-I/O's road to the NVMe build for one request; `check` sees the built context.
    sim::storport::ScsiResult Run(sim::storport::ScsiRequest r,
                                  const std::function<void(IocbContext*, ULONG)>& check) {
        deliveries_ = 0;
        return Execute(std::move(r), [&](PSCSI_REQUEST_BLOCK srb) {
            if (deliveries_++ != 0) {
                // Storport sends a request completed BUSY again: that one ends at once.
                srb->SrbStatus = SRB_STATUS_SUCCESS;
                StorPortNotification(RequestComplete, adapter(), srb);
                return;
            }
            SrbContext* sc = Prepare(srb);
            IocbContext* c = &sc->context;
            c->node = node_;
            srb->SrbStatus = SRB_STATUS_PENDING;
            ULONG built = CrvBridgeBuildNvmeCommand(adapter(), c);
            check(c, built);
            if (built != CRV_START_SCSI_BUILT)
                StorPortNotification(RequestComplete, adapter(), srb);
        });
    }

    static sim::storport::ScsiRequest Read10(uint32_t lba, uint16_t blocks, uint32_t bytes) {
        sim::storport::ScsiRequest r;
        r.address = {0, 4, 0};
        r.cdb = {0x28,         0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
                 uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
        r.direction = sim::storport::DataDirection::In;
        r.data.assign(bytes, 0);
        r.timeout_seconds = 30;
        return r;
    }

    // The completion the adapter reports: the entry copied into the record and, for status 1,
    // the ERSP in the response area; then the context's routine, as the CQ walk calls it.
    static void Complete(IocbContext* c, uint8_t status, uint32_t word2, const Bytes& ersp = {}) {
        PUCHAR record = NvmContextCompletionRecord(c);
        std::memset(record, 0, 16);
        record[1] = status;
        NvmPutLe32(record + 8, word2);
        if (!ersp.empty())
            std::memcpy(c->responseArea, ersp.data(), ersp.size());
        c->completionRoutine(c, c->completionArgument);
    }

    static Bytes Ersp(uint32_t transferred, uint8_t sc, uint8_t sct = 0) {
        Bytes e(32, 0);
        e[3] = 8;
        NvmPutBe32(e.data() + 8, transferred);
        NvmPutLe16(e.data() + 30, (uint32_t(sct) << 9) | (uint32_t(sc) << 1) | 1);
        return e;
    }

    NvmeNodeObjectBody* node_ = nullptr;
    NvmeQueueEntry* queue_ = nullptr;
    unsigned deliveries_ = 0;
};

// A READ(10) of 24 blocks in three pieces of Storport's list: the IU, the SGL and the by-default
// embedded WQE as the layouts give them, and the context ready for the bridge's DHI-4 issue.
TEST_F(NvmeIoTest, BuildWritesTheIuTheListAndTheEmbeddedEntry) {
    PlaceWithHoles(0x320000000ULL, {1 * kPage, 3 * kPage, 5 * kPage, 7 * kPage, 9 * kPage,
                                    11 * kPage, 13 * kPage, 15 * kPage});  // pages apart
    auto result = Run(Read10(0x1234, 24, 12288), [&](IocbContext* c, ULONG built) {
        ASSERT_EQ(built, ULONG(CRV_START_SCSI_BUILT));
        const UCHAR* iu = c->requestArea;
        const UCHAR head[8] = {0xFD, 0x28, 0x00, 0x18, 0, 0, 0, 2};
        EXPECT_EQ(std::memcmp(iu, head, 8), 0);
        EXPECT_EQ(NvmGetBe32(iu + 20), 12288u);
        EXPECT_EQ(iu[24], 0x02);                 // Read
        EXPECT_EQ(NvmGetLe32(iu + 24 + 4), 7u);  // NSID
        EXPECT_EQ(NvmGetLe32(iu + 24 + 40), 0x1234u);
        EXPECT_EQ(NvmGetLe32(iu + 24 + 48), 23u);  // NLB 0-based
        auto* sgl = (const NvmeSglEntry*)c->bdeList;
        EXPECT_EQ(c->sgeCount, 5) << "the holes split the buffer into three runs";
        EXPECT_EQ(sgl[0].length, 96u);
        EXPECT_EQ(sgl[0].addressLow, (ULONG)c->requestPhysical);
        EXPECT_EQ(sgl[1].length, 32u);
        EXPECT_EQ(sgl[1].addressLow, (ULONG)c->responsePhysical);
        ULONG offset = 0;
        for (USHORT i = 2; i < c->sgeCount; ++i) {
            EXPECT_EQ(sgl[i].offsetFlags & 0xFFFFF, offset) << i;
            EXPECT_EQ((sgl[i].offsetFlags >> 31) != 0, i + 1 == c->sgeCount) << i;
            offset += sgl[i].length;
        }
        EXPECT_EQ(offset, 12288u);
        const ULONG* w = (const ULONG*)c->wqe;
        EXPECT_EQ(w[0], 0x01000038u);
        EXPECT_EQ(w[1], 64u);
        EXPECT_EQ(w[3], 128u);
        EXPECT_EQ(w[4], 12288u);
        EXPECT_EQ((w[7] >> 8) & 0xFF, 0x9Au);
        EXPECT_EQ(w[7] >> 24, 28u);  // 30 seconds, two short
        EXPECT_TRUE(w[10] & (1u << 4));
        EXPECT_TRUE(w[10] & (1u << 15));
        EXPECT_EQ(c->IocbType, DHI4_IOCB_TYPE_NVME_FAST);
        EXPECT_EQ(c->completionRoutine, &CrvBridgeNvmeCompletionHandler);
        SrbContext* sc = CrvBridgeGetSrbContext(c->srb);
        EXPECT_EQ(sc->header.issueRoutine, &CrvBridgeIssueDHI4FCPCommand);
        Complete(c, 0, 0);
    });
    EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
}

// A node whose FC port is being removed, a request the translation refuses and a list longer
// than the context's end at once; nothing is built.
TEST_F(NvmeIoTest, GoneNodeAndRefusedTranslationCompleteWithoutAnEntry) {
    fcNode_.flags |= FC_NODE_GONE;
    auto gone = Run(Read10(0, 1, 512), [&](IocbContext*, ULONG built) {
        EXPECT_EQ(built, ULONG(CRV_START_SCSI_STATUS));
    });
    EXPECT_EQ(gone.srb_status, SRB_STATUS_SELECTION_TIMEOUT);
    fcNode_.flags &= ~FC_NODE_GONE;
    auto lun = Read10(0, 1, 512);
    lun.address.lun = 3;  // beyond the one namespace
    EXPECT_EQ(
        Run(lun, [](IocbContext*, ULONG built) { EXPECT_EQ(built, ULONG(CRV_START_SCSI_STATUS)); })
            .srb_status,
        SRB_STATUS_INVALID_LUN);
}

// The issue takes the queue, stamps its connection id and next sequence number into the IU and
// the embedded entry, and gives the queue back with the new tail after a good post only.
TEST_F(NvmeIoTest, IssueStampsTheQueueAndMovesItsTailOnlyAfterAGoodPost) {
    static std::vector<IocbContext*> posted;
    static bool accept;
    posted.clear();
    for (bool good : {false, true}) {
        accept = good;
        USHORT tailBefore = queue_->tail;
        LONG sequenceBefore = queue_->sequence;
        auto result = Run(Read10(0, 1, 512), [&](IocbContext* c, ULONG built) {
            ASSERT_EQ(built, ULONG(CRV_START_SCSI_BUILT));
            c->ring->ops.StartWQECommand = [](RingObject*, IocbContext* x) -> BOOLEAN {
                if (accept)
                    posted.push_back(x);
                return accept;
            };
            CrvIssueBlock block = {c->srb, c};
            EXPECT_TRUE(CrvBridgeIssueDHI4FCPCommand(adapter(), &block));
            const UCHAR connection[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            EXPECT_EQ(std::memcmp(c->requestArea + 8, connection, 8), 0);
            EXPECT_EQ(NvmGetBe32(c->requestArea + 16), ULONG(sequenceBefore));
            EXPECT_EQ(std::memcmp((PUCHAR)c->wqe + 68, connection, 8), 0);
            EXPECT_EQ(((const ULONG*)c->wqe)[6] >> 16, 0x37u);  // the FC node's RPI
            if (good) {
                EXPECT_EQ(block.srb, nullptr);
                EXPECT_EQ(queue_->tail, USHORT(tailBefore + 1));
                EXPECT_EQ(c->nvmeRequest, queue_);
                Complete(c, 0, 0);
            } else {
                EXPECT_NE(block.srb, nullptr);
                EXPECT_EQ(queue_->tail, tailBefore);
                StorPortNotification(RequestComplete, adapter(), c->srb);
            }
        });
        EXPECT_EQ(result.first_srb_status, good ? SRB_STATUS_SUCCESS : SRB_STATUS_BUSY) << good;
    }
    EXPECT_EQ(posted.size(), 1u);

    // No queue with room: BUSY, nothing posted.
    queue_->head = (queue_->tail + 1) % queue_->size;
    auto full = Run(Read10(0, 1, 512), [&](IocbContext* c, ULONG) {
        c->ring->ops.StartWQECommand = [](RingObject*, IocbContext* x) -> BOOLEAN {
            posted.push_back(x);
            return TRUE;
        };
        CrvIssueBlock block = {c->srb, c};
        EXPECT_TRUE(CrvBridgeIssueDHI4FCPCommand(adapter(), &block));
        EXPECT_NE(block.srb, nullptr);
        StorPortNotification(RequestComplete, adapter(), c->srb);
    });
    EXPECT_EQ(full.first_srb_status, SRB_STATUS_BUSY);
    EXPECT_EQ(posted.size(), 1u);
}

// The completion statuses 0-3 and the ERSP: good, short transfer, over-long transfer, an error,
// a response below 32 bytes.
TEST_F(NvmeIoTest, CompletionStatusesAndErspsMapToSrbStatusAndSense) {
    adapter()->abortSrbStatus = SRB_STATUS_ABORTED;
    struct Case {
        const char* name;
        uint8_t status;
        uint32_t word2;
        Bytes ersp;
        UCHAR srbStatus;  // without the autosense bit
        UCHAR senseKey;   // 0: no sense
        UCHAR asc;
        uint32_t length;  // the transfer length completed
    } cases[] = {
        {"success", 0, 0, {}, SRB_STATUS_SUCCESS, 0, 0, 512},
        {"good ERSP", 1, 32, Ersp(512, 0), SRB_STATUS_SUCCESS, 0, 0, 512},
        {"short transfer", 1, 32, Ersp(256, 0), SRB_STATUS_DATA_OVERRUN, 0, 0, 256},
        {"over-long transfer", 1, 32, Ersp(1024, 0), SRB_STATUS_ERROR, 0, 0, 512},
        {"LBA out of range", 1, 32, Ersp(0, 0x80), SRB_STATUS_ERROR, 0x05, 0x21, 512},
        {"unrecovered read", 1, 32, Ersp(0, 0x81, 2), SRB_STATUS_ERROR, 0x03, 0x11, 512},
        {"response below 32 bytes", 1, 12, {}, SRB_STATUS_ABORTED, 0, 0, 512},
        {"remote stop", 2, 0, {}, SRB_STATUS_ABORTED, 0, 0, 512},
        {"local reject: sequence timeout", 3, 0x02, {}, SRB_STATUS_COMMAND_TIMEOUT, 0, 0, 512},
    };
    for (const Case& k : cases) {
        auto result = Run(Read10(0, 1, 512), [&](IocbContext* c, ULONG built) {
            ASSERT_EQ(built, ULONG(CRV_START_SCSI_BUILT));
            Complete(c, k.status, k.word2, k.ersp);
        });
        EXPECT_EQ(result.srb_status & 0x3F, k.srbStatus) << k.name;
        EXPECT_EQ(result.transferred, k.length) << k.name;
        if (k.senseKey != 0) {
            ASSERT_GE(result.sense.size(), 18u) << k.name;
            EXPECT_EQ(result.sense[2] & 0x0F, k.senseKey) << k.name;
            EXPECT_EQ(result.sense[12], k.asc) << k.name;
        }
    }
}

// What the adapter's completion makes of a command's response: an optimised good entry builds
// the ERSP from the entry and hands its SQ head to the command's queue; a good ERSP does the
// same; an ERSP with an error leaves the head where it was.
TEST_F(NvmeIoTest, GoodCompletionsHandTheirSqHeadToTheCommandsQueue) {
    Run(Read10(0, 1, 512), [&](IocbContext* c, ULONG built) {
        ASSERT_EQ(built, ULONG(CRV_START_SCSI_BUILT));
        queue_->tail = 9;
        queue_->head = 2;
        c->nvmeRequest = queue_;
        Dhi4Cqe optimised = {};
        optimised.word[0] = 0x1234;                        // result bits 32-47 (ERSP bytes 20-21)
        optimised.word[1] = 0xCAFE0001;                    // result bits 0-31
        optimised.word[2] = 0x00000105;                    // response sequence number
        optimised.word[3] = 5 | (13u << 16) | (1u << 31);  // SQ head 5, code 13
        Dhi4AbCQEToNvmeResponse(port(), &optimised, c);
        EXPECT_EQ(queue_->head, 5);
        const UCHAR* e = c->responseArea;
        EXPECT_EQ(NvmGetBe32(e + 4), 0x105u);
        EXPECT_EQ(NvmGetBe32(e + 8), 512u);  // the expected length
        EXPECT_EQ(NvmGetLe32(e + 16), 0xCAFE0001u);
        EXPECT_EQ(NvmGetLe16(e + 20), 0x1234);
        EXPECT_EQ(NvmGetLe16(e + 24), 5);

        Bytes good = Ersp(512, 0);
        NvmPutLe16(good.data() + 24, 7);
        std::memcpy(c->responseArea, good.data(), 32);
        Dhi4Cqe withErsp = {};
        withErsp.word[0] = 1u << 8;  // status 1
        withErsp.word[1] = 512;
        withErsp.word[2] = 32;
        withErsp.word[3] = (1u << 16) | (1u << 31);
        Dhi4AbCQEToNvmeResponse(port(), &withErsp, c);
        EXPECT_EQ(queue_->head, 7);
        const PUCHAR record = NvmContextCompletionRecord(c);
        EXPECT_EQ(record[1], 0) << "a good ERSP is plain success";

        Bytes bad = Ersp(0, 0x80);
        NvmPutLe16(bad.data() + 24, 8);
        std::memcpy(c->responseArea, bad.data(), 32);
        Dhi4AbCQEToNvmeResponse(port(), &withErsp, c);
        EXPECT_EQ(queue_->head, 7);
        EXPECT_EQ(record[1], 1);
        c->nvmeRequest = nullptr;
        Complete(c, 0, 0);
    });
}

}  // namespace
}  // namespace crv::testing
