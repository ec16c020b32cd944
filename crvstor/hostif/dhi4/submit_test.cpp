// DHI-4 request translation and submission: the WQE images of each request kind against words
// written from the documented table, SGL splitting (across 4 GiB, re-issue, the CT offset
// restart), the missing-exchange answer, WQ insertion (capacity, WQEC, doorbells, trim) and the
// translated and fast submission paths on the Corvane model.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include "crvstor/hostif/dhi4/dhi4_engine_fixture.h"
#include "platform/host/mmio.h"
#include "platform/host/pci.h"
#include "sim/corvane/testing/dhi4_test_driver.h"

namespace {

using crv::testing::Dhi4EngineTest;

constexpr uint64_t kBuf = 0x00000002'10000000ull;  // above 4 GiB, so high words show

// ---- WQE images per request kind ----

struct WqeCase {
    // Becomes the suffix of the instantiated test's name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    // Copied to IocbType. Type 5 also makes the test allocate an exchange beforehand, and types 6
    // and 8 skip the check of words 0 to 2.
    UCHAR type;
    UCHAR command;     // IOCB byte 29
    UCHAR classFlags;  // IOCB byte 30: class 2, bits 4-5, bit 6 and context type in 6-7
    ULONG word4;       // IOCB word 4
    ULONG word5;       // IOCB word 5
    bool fip;
    bool write;  // FCP_CNTL write bit
    UCHAR priority;
    // Expected words 3, 4, 5, 7, 8, 9 (high half), 10, 11, 12, 15; word 6 high half.
    uint32_t w3, w4, w5, w6High, w7, w8, w9High, w10, w11, w12, w15;
};

// IOCB: ulpContext 0x0123, timeout 0x14, word 3 0xABCD0001; BDE 0 of 0x74 bytes and BDE 1 of
// 0x100 bytes; payload length 0x60 (CT), maximum response 0x200, context tag 0x0456, received
// OX_ID 0x0789 (CT response), optional word 0x5A5A, local id 0x010203 (ELS response).
const WqeCase kWqeCases[] = {
    {"FcpRead", 1, 0x9A,   0x72,       0x1000,     0, false,  false,      0, 0x174,
     0x1000,    0, 0x0123, 0x14729A00, 0xABCD0001, 0, 0x4180, 0xFFFF0000, 0, 0},
    {"FcpWriteWithPriority",
     1,
     0x98,
     0x02,
     0x2000,
     0,
     false,
     true,
     0x07,
     0x174,
     0x2000,
     0,
     0x0123,
     0x14029800,
     0xABCD0001,
     0,
     0x068061C0,
     0xFFFF0001,
     0,
     0},
    {"ElsRequest", 2,        0x8A,       0xC2,       0x01010203,
     0xFFFFFE,     false,    false,      0,          0x74,
     0x01010203,   0xFFFFFE, 0x0123,     0x14028A0C, 0,
     0x5A5A,       0x4280,   0xFFFF000C, 0,          0x200},
    {"ElsRequestWithElsIdOnFip",
     9,
     0x8A,
     0x42,
     0x0A000000,
     0x0000FC,
     true,
     false,
     0,
     0x74,
     0,
     0x0000FC,
     0x0123,
     0x14028A04,
     0,
     0x5A5A,
     0x4280,
     0xFFFF005D,
     0,
     0x200},
    {"ElsIdIgnoredWithoutFip",
     2,
     0x8A,
     0x02,
     0x0A000000,
     0x0000FC,
     false,
     false,
     0,
     0x74,
     0,
     0x0000FC,
     0x0123,
     0x14028A00,
     0,
     0x5A5A,
     0x4280,
     0xFFFF000C,
     0,
     0x200},
    {"CtRequest", 3,          0xC2,   0x42,       0, 0x02200000, false,  false,      0, 0x60,
     0,           0x02200000, 0x0123, 0x1412C204, 0, 0,          0x4280, 0xFFFF0008, 0, 0x200},
    {"ElsResponse", 5,          0x95,   0x02,       0, 0,      false,  false,      0,      0x74,
     0x01010203,    0x00ABCDEF, 0x0456, 0x14029504, 0, 0x0321, 0x4280, 0xFFFF0008, 0x5A5A, 0},
    {"SequenceSend", 6,      0x81,       0x02, 0,      0x02200000, false,      false, 0, 0, 0,
     0x02200040,     0x0123, 0x14028200, 0,    0xFFFF, 0x4300,     0xFFFF0008, 0x60,  0},
    {"SequenceContinueVendorType",
     6,
     0x83,
     0x02,
     0,
     0x02F00000,
     false,
     false,
     0,
     0,
     0,
     0x02F00040,
     0x0123,
     0x14028200,
     0,
     0xFFFF,
     0x204340,
     0xFFFF0008,
     0x60,
     0},
    {"CtResponse", 8,      0xC3,       0xC2, 0,      0x03200000, false,      false, 0, 0, 0,
     0x03200000,   0x0456, 0x14028200, 0,    0x0789, 0x4200,     0xFFFF0008, 0x60,  0},
};

class Dhi4WqeImages : public Dhi4EngineTest, public ::testing::WithParamInterface<WqeCase> {};

TEST_P(Dhi4WqeImages, FollowTheTableOfTheirKind) {
    const WqeCase& k = GetParam();
    BringUp(false);
    // Set before the translation because the expected words depend on it: the two rows with word 4
    // of 0x0A000000 expect 0xFFFF005D in word 11 with it on and 0xFFFF000C with it off.
    port4()->fipEnabled = k.fip ? 1 : 0;
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    // From here to the BDEs, what does not come from the row is the same for each kind, including
    // fields a kind has no use for. The distinct values show which field a word was taken from:
    // 0x0456 in word 6 is the context tag, 0x0123 is ulpContext.
    c->IocbType = k.type;
    c->iocb->ulpCommand = k.command;
    c->iocb->classFlags = k.classFlags;
    c->iocb->timeout = 0x14;
    c->iocb->ulpContext = 0x0123;
    c->iocb->ioTag = 0x0042;
    c->iocb->word3 = 0xABCD0001;
    c->iocb->parameter = k.word4;
    c->iocb->word5 = k.word5;
    c->payloadLength = 0x60;
    c->maxResponseLength = 0x200;
    c->contextTag = 0x0456;
    c->receivedOxId = 0x0789;
    c->optionalWord = 0x5A5A;
    c->optionalWordValid = 1;
    c->localId = 0x010203;
    c->localIdValid = 1;
    c->command.priority = k.priority;
    c->requestArea[11] = k.write ? 0x01 : 0x02;
    // The two lengths differ so that word 3 tells its source: the FCP rows expect 0x174, the sum
    // of 0x74 and 0x100, the ELS rows 0x74, BDE 0 alone, and the CT request 0x60, the payload
    // length.
    SetBdes(c, {{0x74, 0, kBuf}, {0x100, DHI_BDE_INBOUND, kBuf + 0x1000}});
    if (k.type == 5) {
        // A response goes out on the exchange the receive path tied to the context.
        c->sgeCount = 2;
        // Allocated before the translation so that the S_ID and OX_ID below are in place when the
        // words are built. They come back as word 5 (0x00ABCDEF) and the high half of word 9
        // (0x0321), which differs from the 0x0789 in receivedOxId.
        RqstDesc* d = Dhi4AbAllocateXRI(port(), c);
        ASSERT_NE(d, nullptr);
        d->sId = 0x00ABCDEF;
        d->oxId = 0x0321;
    }
    ASSERT_TRUE(Dhi4AbIocbToWQE(port(), c));
    RqstDesc* d = c->exchange;
    ASSERT_NE(d, nullptr);
    const uint32_t* w = static_cast<const uint32_t*>(c->wqe);
    // The sequence and CT response kinds are left out here; their rows expect 0 in word 3 and
    // carry the payload length, 0x60, in word 12 instead.
    if (k.type != 6 && k.type != 8) {
        EXPECT_EQ(w[0], 0x74u);
        EXPECT_EQ(w[1], uint32_t(kBuf));
        EXPECT_EQ(w[2], uint32_t(kBuf >> 32));
    }
    EXPECT_EQ(w[3], k.w3);
    EXPECT_EQ(w[4], k.w4);
    EXPECT_EQ(w[5], k.w5);
    // The tags are handed out at run time, so the low halves of words 6 and 9 are compared with
    // the descriptor and only the high halves come from the row.
    EXPECT_EQ(w[6], (k.w6High << 16) | d->xriTag);
    // For the ELS request, 0x14028A0C holds the timeout 0x14 in the top byte, the command 0x8A in
    // bits 8-15, and the top two bits of class flags 0xC2, which are 3, shifted to bits 2-3 as
    // 0x0C. The rows with commands 0x83 and 0xC3 expect 0x82 in the command byte.
    EXPECT_EQ(w[7], k.w7);
    EXPECT_EQ(w[8], k.w8);
    EXPECT_EQ(w[9], (k.w9High << 16) | d->requestTag);
    EXPECT_EQ(w[10], k.w10);
    EXPECT_EQ(w[11], k.w11);
    EXPECT_EQ(w[12], k.w12);
    EXPECT_EQ(w[15], k.w15);
    EXPECT_EQ(d->ioTagCopy, 0x0042);
    // Only the row with command 0x83 leaves its exchange open after translation; the other rows
    // expect it active.
    EXPECT_EQ(d->state, k.command == 0x83 ? XRI_STATE_OPEN : XRI_STATE_ACTIVE);
    if (k.type == 1) {
        EXPECT_EQ(d->abortTag, 0xABCD0001u);
    }
    // The request is translated but not submitted, so no completion will return the exchange and
    // the test frees it itself.
    Dhi4AbFreeXRI(port(), d);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Dhi4WqeImages, ::testing::ValuesIn(kWqeCases),
                         [](const ::testing::TestParamInfo<WqeCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- SGLs ----

class Dhi4Sgl : public Dhi4EngineTest {
  protected:
    struct Sge {
        uint64_t address;
        uint32_t offset;
        uint32_t length;
        bool last;
    };
    // Decodes the first n entries of the exchange's SGL page. It does not stop at the entry marked
    // last, so the caller must pass the number of entries that were built. The offset is the low
    // 20 bits of offsetType and the last mark is its top bit.
    std::vector<Sge> Read(RqstDesc* d, size_t n) {
        std::vector<Sge> out;
        auto* s = static_cast<const Dhi4Sge*>(d->sgl->page);
        for (size_t i = 0; i < n; ++i)
            out.push_back({(uint64_t(s[i].addressHigh) << 32) | s[i].addressLow,
                           s[i].offsetType & 0xFFFFF, s[i].length, (s[i].offsetType >> 31) != 0});
        return out;
    }
};

// The 0x28000 bytes are cut as 0x10000 + 0x10000 + 0x8000. The first piece ends exactly at
// 0x2'00000000, so no entry crosses the 4-GiB boundary.
TEST_F(Dhi4Sgl, OversizeBdeAcross4GiBIsCutIn64KPiecesAndTheListStaysAsBuilt) {
    BringUp(false);
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    c->IocbType = 2;
    c->iocb->ulpCommand = 0x8A;
    // 0x28000 bytes starting 0x10000 below a 4-GiB boundary.
    SetBdes(c, {{0x28000, 0, 0x00000001'FFFF0000ull}});
    ASSERT_TRUE(Dhi4AbIocbToWQE(port(), c));
    EXPECT_EQ(c->sgeCount, 3);
    std::vector<Sge> s = Read(c->exchange, 3);
    EXPECT_EQ(s[0].address, 0x00000001'FFFF0000ull);
    EXPECT_EQ(s[1].address, 0x00000002'00000000ull);
    EXPECT_EQ(s[2].address, 0x00000002'00010000ull);
    EXPECT_EQ(s[0].length, 0x10000u);
    EXPECT_EQ(s[1].length, 0x10000u);
    EXPECT_EQ(s[2].length, 0x8000u);
    EXPECT_FALSE(s[0].last || s[1].last);
    EXPECT_TRUE(s[2].last);
    // The BDE is untouched, so a re-issue builds the same list.
    EXPECT_EQ(c->bdeList[0].sizeFlags, 0x28000u);
    EXPECT_EQ(c->bdeList[0].addressLow, 0xFFFF0000u);
    EXPECT_EQ(c->bdeList[0].addressHigh, 1u);
    // Rebuilds the list in the same page from the same BDE. A builder that shortened or advanced
    // the BDE while cutting would give other addresses on this second pass.
    ASSERT_TRUE(Dhi4AbTransferSGL(c, c->exchange, 0));
    std::vector<Sge> again = Read(c->exchange, 3);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(again[i].address, s[i].address) << i;
    // With first data index 0 the 64-KB cuts carry their running offsets.
    EXPECT_EQ(again[0].offset, 0u);
    EXPECT_EQ(again[1].offset, 0x10000u);
    EXPECT_EQ(again[2].offset, 0x20000u);
    Dhi4AbFreeXRI(port(), c->exchange);
}

// If the offset ran on from the request buffer, the second entry would start at 512; the inbound
// buffer has to start again at 0.
TEST_F(Dhi4Sgl, CtResponseBufferRestartsTheOffset) {
    BringUp(false);
    IocbContext* c = TakeContext(3);
    ASSERT_NE(c, nullptr);
    c->IocbType = 3;
    c->iocb->ulpCommand = 0xC2;
    SetBdes(c, {{512, 0, kBuf}, {4096, DHI_BDE_INBOUND, kBuf + 0x1000}});
    ASSERT_TRUE(Dhi4AbIocbToWQE(port(), c));
    std::vector<Sge> s = Read(c->exchange, 2);
    EXPECT_EQ(s[0].offset, 0u);
    EXPECT_EQ(s[1].offset, 0u);
    EXPECT_EQ(s[1].length, 4096u);
    EXPECT_TRUE(s[1].last);
    Dhi4AbFreeXRI(port(), c->exchange);
}

// ---- no exchange, abort with nothing to abort ----

TEST_F(Dhi4EngineTest, RequestWithoutAnExchangeCompletesAtOnceWithLocalRejectNoResources) {
    BringUp(false);
    // Every exchange of one SGE taken.
    std::vector<RqstDesc*> taken;
    // One context on the stack serves for all the allocations, so the descriptors are kept in the
    // vector, the test's only full record of what it must free.
    IocbContext holder{};
    holder.sgeCount = 1;
    holder.IocbType = 2;
    // The allocator answers with null when it has no exchange left for this size, which ends the
    // loop.
    while (RqstDesc* d = Dhi4AbAllocateXRI(port(), &holder))
        taken.push_back(d);
    ASSERT_FALSE(taken.empty());
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    c->IocbType = 2;
    c->iocb->ulpCommand = 0x8A;
    // One BDE below 64 KB needs one SGE, the same size the loop above used up.
    SetBdes(c, {{0x74, 0, kBuf}});
    // The translation fails for want of an exchange, so Dhi4AbStartIocbCommand calls the
    // completion routine before it returns. The completion is therefore checked without running
    // the model.
    port()->rings[1]->ops.StartIocbCommand(port()->rings[1], c);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, IOSTAT_LOCAL_REJECT);
    EXPECT_EQ(c->iocb->parameterBytes[0], DHI_REASON_NO_RESOURCES);
    EXPECT_EQ(c->response, c->iocb);
    EXPECT_EQ(model().state().stats.wqes, 0u);
    for (RqstDesc* d : taken)
        Dhi4AbFreeXRI(port(), d);
}

// The start routine completes a request before returning only when there is no WQ or the
// translation returns FALSE. An abort that did translate would go to the WQ's pendingAborts list
// and leave no completion here.
TEST_F(Dhi4EngineTest, AbortWithNothingToAbortCompletesAtOnceWithSuccess) {
    BringUp(false);
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    c->IocbType = 7;
    c->iocb->ownerStatus = 0x30;
    c->iocb->word5 = 0x7777;  // an abort tag no exchange carries
    // Starts nonzero, so the zero parameter checked below has to be written by the abort path and
    // cannot be a leftover.
    c->iocb->parameter = 5;
    port()->rings[1]->ops.StartIocbCommand(port()->rings[1], c);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, 0);
    EXPECT_EQ(completions[0].parameter, 0u);
    EXPECT_FALSE(completions[0].hadExchange);
    EXPECT_EQ(model().state().stats.wqes, 0u);
}

// ---- WQ insertion ----

// A doorbell register that records what is written to it.
class DoorbellRecorder : public sim::PciDevice {
  public:
    uint64_t bar_read(int, uint64_t, unsigned) override { return 0; }
    // The insertion code writes its doorbells as 32-bit values, so narrowing loses nothing. Writes
    // are kept in order, which lets a test match entry n to the nth insertion.
    void bar_write(int, uint64_t offset, unsigned, uint64_t value) override {
        writes.push_back({offset, uint32_t(value)});
    }
    std::vector<std::pair<uint64_t, uint32_t>> writes;
};

// Runs the insertion routine against a hand-built WQ in plain memory and a zeroed port, so each
// test controls the indexes, countdown and hints directly. Only the doorbell goes through the
// simulated PCI device.
class Dhi4Insertion : public Dhi4EngineTest {
  protected:
    void SetUp() override {
        Dhi4EngineTest::SetUp();
        // Shared with the simulated bus, so the test can still read the recorded writes after
        // handing the device over.
        recorder_ = std::make_shared<DoorbellRecorder>();
        sim::PciFunction& fn = host.pci().add(recorder_);
        fn.set_ids(0x10DF, 0xE200, 0x10DF, 0xE200);
        fn.add_bar(0, 4096, sim::BarKind::Memory64);
        window_ = static_cast<uint8_t*>(
            host.mmio().map(fn, 0, 0, 4096, false, crv::testing::kDriverName));
        ASSERT_NE(window_, nullptr);
        // The 0xEE fill makes ring bytes that an insertion did not copy recognizable.
        ring_.assign(256 * 64, 0xEE);
        std::memset(&wq_, 0, sizeof(wq_));
        wq_.ring = ring_.data();
        // The highest valid index, not the number of entries: the host index wraps to 0 after 255.
        wq_.indexLimit = 255;
        // Counts down once per insertion, so starting at 32 with host index 0 puts the first
        // release request at index 31, where InsInsert expects it.
        wq_.wqecCountdown = 32;
        wq_.entrySize = 64;
        wq_.wqId = 0x0123;
        wq_.doorbell = reinterpret_cast<PULONG>(window_ + 0x40);
        std::memset(&port_, 0, sizeof(port_));
        // InsInsert takes the adapter from here for its register writes and traces, so it must be
        // set even on a fake port.
        port_.common.upperContext = adapter();
    }
    void TearDown() override {
        // The window is unmapped while the simulated host of the base fixture still exists.
        host.mmio().unmap(window_);
        Dhi4EngineTest::TearDown();
    }
    PortObject* fake() { return &port_.common; }

    std::shared_ptr<DoorbellRecorder> recorder_;
    uint8_t* window_ = nullptr;
    std::vector<uint8_t> ring_;
    Dhi4WqDescriptor wq_;
    Dhi4PortObject port_;
};

// The queue counts as full when the next host index would equal the consumer index, so one of the
// 256 slots stays empty; otherwise full and empty would look the same.
TEST_F(Dhi4Insertion, A256EntryWqHolds255WqesAndAsksForARelease32nd) {
    std::array<uint32_t, 16> wqe{};
    wqe[7] = 0x8A00;
    unsigned inserted = 0;
    std::vector<unsigned> wqecAt;
    while (Dhi4AbInsWQ(fake(), &wq_, wqe.data(), 0)) {
        uint32_t w11;
        // Byte 44 of an entry is word 11, whose bit 0x80 asks the adapter for a release.
        std::memcpy(&w11, &ring_[inserted * 64 + 44], 4);
        if (w11 & 0x80)
            wqecAt.push_back(inserted);
        ++inserted;
        ASSERT_LE(inserted, 256u);
    }
    EXPECT_EQ(inserted, 255u);
    // Seven requests use 224 insertions, and the remaining 31 leave the countdown at 1, so the
    // next request falls on index 255.
    EXPECT_EQ(wqecAt, (std::vector<unsigned>{31, 63, 95, 127, 159, 191, 223}));
    ASSERT_EQ(recorder_->writes.size(), 255u);
    // Indexed doorbell: slot index, one entry, the WQ id.
    EXPECT_EQ(recorder_->writes[0].second, 0x01000123u);
    // Index 200 is 0xC8; with the count of one it becomes 0x1C8, so the value written is
    // 0x01C80123.
    EXPECT_EQ(recorder_->writes[200].second, ((200u | 0x100u) << 16) | 0x0123u);
    // A release moves the consumer index and makes room for exactly that much.
    wq_.consumerIndex = 10;
    // The ten insertions fill slot 255 and then slots 0 to 8. The host index is then 9 and its
    // successor equals the consumer index 10, so the eleventh is refused.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(Dhi4AbInsWQ(fake(), &wq_, wqe.data(), 0)) << i;
    EXPECT_FALSE(Dhi4AbInsWQ(fake(), &wq_, wqe.data(), 0));
}

// A misplaced release request is only reported: the entry is still inserted with its bit set, and
// the countdown restarts at 32 without being realigned to the index.
TEST_F(Dhi4Insertion, WqecAtAnIndexOtherThan31Modulo32IsTraced) {
    std::array<uint32_t, 16> wqe{};
    // The next index, 6, differs from the consumer index 4, so there is room and the insertion
    // gets as far as the countdown.
    wq_.hostIndex = 5;
    wq_.consumerIndex = 4;
    wq_.wqecCountdown = 1;
    ASSERT_TRUE(Dhi4AbInsWQ(fake(), &wq_, wqe.data(), 0));
    EXPECT_TRUE(CommonRing().contains("Dhi4AbInsWQ: Illegal WQEC index: 5..."));
    uint32_t w11;
    std::memcpy(&w11, &ring_[5 * 64 + 44], 4);
    EXPECT_EQ(w11 & 0x80, 0x80u);
    EXPECT_EQ(wq_.wqecCountdown, 32);
}

TEST_F(Dhi4Insertion, TrimmedCopyLeavesWords12To15AndCountOnlyDoorbellCarriesNoIndex) {
    std::array<uint32_t, 16> wqe;
    wqe.fill(0x11111111);
    wq_.doorbellFormat = DHI4_WQ_DOORBELL_COUNT_ONLY;
    // Trimming 16 bytes copies only 48, words 0 to 11, so the slot keeps its old words 12 to 15.
    ASSERT_TRUE(Dhi4AbInsWQ(fake(), &wq_, wqe.data(), 16));
    uint32_t w11, w12;
    std::memcpy(&w11, &ring_[44], 4);
    std::memcpy(&w12, &ring_[48], 4);
    EXPECT_EQ(w11, 0x11111111u & ~0x80u);
    EXPECT_EQ(w12, 0xEEEEEEEEu);  // left as the ring had it
    ASSERT_EQ(recorder_->writes.size(), 1u);
    EXPECT_EQ(recorder_->writes[0].second, 0x00010123u);
}

// Both hint flags must be set for the rewrite. The low half of word 10 becomes twice the WQ id,
// 0x0246, so 0xFFFF4280 turns into 0xFFFF0246 while the high half stays.
TEST_F(Dhi4Insertion, WqIdHintRewritesWord10InWqMode) {
    std::array<uint32_t, 16> wqe{};
    wqe[10] = 0xFFFF4280;
    port_.perfHintsEnabled = 1;
    port_.perfHintsWqMode = 1;
    ASSERT_TRUE(Dhi4AbInsWQ(fake(), &wq_, wqe.data(), 0));
    uint32_t w10;
    std::memcpy(&w10, &ring_[40], 4);
    EXPECT_EQ(w10, 0xFFFF0000u | (0x0123u * 2));
}

// ---- submission paths on the model ----

TEST_F(Dhi4EngineTest, WqHeldBusyQueuesTheRequestAndTheNextReleaseDrainsIt) {
    BringUp(false);
    Dhi4WqDescriptor* wq = SharedWq();
    ASSERT_NE(wq, nullptr);
    wq->busy = 1;  // another submitter owns the WQ
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    c->IocbType = 2;
    c->iocb->ulpCommand = 0x8A;
    c->iocb->classFlags = 0xC2;
    c->iocb->ulpContext = port4()->queues.defaultFcfi;
    c->iocb->word5 = 0xFFFFFE;
    c->iocb->timeout = 2;
    c->maxResponseLength = 256;
    SetBdes(c, {{116, 0, c->requestPhysical}, {256, DHI_BDE_INBOUND, c->responsePhysical}});
    // The busy word cannot be taken, so the start routine puts the request on the pending list and
    // sets the pending flag without trying to insert.
    port()->rings[1]->ops.StartIocbCommand(port()->rings[1], c);
    EXPECT_NE(wq->flags & DHI4_WQ_FLAG_PENDING, 0);
    EXPECT_EQ(wq->pendingCount, 1u);
    EXPECT_EQ(model().state().stats.wqes, 0u);
    // The WQE release the adapter posts for this WQ: the drain inserts the request.
    USHORT cq = Dhi4AbGetCQOrdinal(port(), wq->cqId);
    ASSERT_TRUE(model().post_raw_cqe(
        wq->cqId, {0, 0, (uint32_t(wq->wqId) << 16) | wq->hostIndex, 0x00020000}));
    // Handling the release is what runs the drain. It clears the pending flag and also the busy
    // word the test set, since the drain gives that up with the last entry.
    EXPECT_EQ(Dhi4AbFlushCQ(port(), cq), 1);
    EXPECT_EQ(wq->flags & DHI4_WQ_FLAG_PENDING, 0);
    EXPECT_EQ(wq->busy, 0);
    EXPECT_EQ(wq->drainedCount, 1u);
    // The link is down (no cable): the adapter answers with local reject.
    ASSERT_TRUE(RunAndFlush([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].status, IOSTAT_LOCAL_REJECT);
    EXPECT_EQ(completions[0].command, 0x8B);
    EXPECT_FALSE(completions[0].hadExchange);
}

// While the pending flag is set no submitter inserts directly, even when the list is empty, so the
// WQ would only collect requests until a release clears both the flag and the busy word.
TEST_F(Dhi4EngineTest, LeftBusyWithAnEmptyPendingListTheWqRecoversAtTheNextRelease) {
    BringUp(false);
    Dhi4WqDescriptor* wq = SharedWq();
    wq->busy = 1;
    wq->flags |= DHI4_WQ_FLAG_PENDING;  // as a failed accept or a ring abort leaves it
    USHORT cq = Dhi4AbGetCQOrdinal(port(), wq->cqId);
    ASSERT_TRUE(model().post_raw_cqe(
        wq->cqId, {0, 0, (uint32_t(wq->wqId) << 16) | wq->hostIndex, 0x00020000}));
    EXPECT_EQ(Dhi4AbFlushCQ(port(), cq), 1);
    EXPECT_EQ(wq->busy, 0);
    EXPECT_EQ(wq->flags & DHI4_WQ_FLAG_PENDING, 0);
    // The next request goes straight to the adapter.
    IocbContext* c = TakeContext(1);
    c->IocbType = 2;
    c->iocb->ulpCommand = 0x8A;
    c->iocb->word5 = 0xFFFFFE;
    c->iocb->timeout = 2;
    SetBdes(c, {{116, 0, c->requestPhysical}, {256, DHI_BDE_INBOUND, c->responsePhysical}});
    // Read after the release, so the difference below counts only this request's own insertion.
    ULONG inserts = wq->inserts;
    port()->rings[1]->ops.StartIocbCommand(port()->rings[1], c);
    EXPECT_EQ(wq->inserts, inserts + 1);
    ASSERT_TRUE(RunAndFlush([&] { return !completions.empty(); }));
}

TEST_F(Dhi4EngineTest, FastPathThatLosesItsPathWqGoesToTheOverflowWqWithPath128) {
    BringUp(false);
    Dhi4RingObject* ring0 = Dhi4AbGetRing(port()->rings[0]);
    ASSERT_NE(ring0->wqTable[DHI4_OVERFLOW_PATH], nullptr);
    ASSERT_NE(ring0->wqTable[0], nullptr);
    // Another processor holds path 0's WQ.
    PSLIST_ENTRY held = InterlockedPopEntrySList(&ring0->pathLists[0]);
    // The popped entry is the WQ itself. While it is off the list, a submitter on path 0 finds the
    // list empty and has to fall back.
    ASSERT_NE(held, nullptr);
    IocbContext* c = TakeContext(0);
    ASSERT_NE(c, nullptr);
    c->IocbType = 1;
    c->command.path = 0;
    c->completionPath = 0;
    SetBdes(c, {{32, 0, c->requestPhysical}, {64, DHI_BDE_INBOUND, c->requestPhysical + 32}});
    // The fast path expects a WQE that is already built and only merges into it: the XRI tag in
    // word 6, the request tag in word 9 and the CQ id in word 11. The test therefore supplies the
    // other words it needs.
    uint32_t* w = static_cast<uint32_t*>(c->wqe);
    w[7] = 0x14029A00;
    w[8] = 0x1234;
    w[10] = 0x4180;
    // The high half is a placeholder that the fast path replaces with the id of the CQ serving the
    // completion path.
    w[11] = 0xFFFF0000;
    Dhi4WqDescriptor* overflow = ring0->wqTable[DHI4_OVERFLOW_PATH];
    ULONG before = overflow->inserts;
    // The empty path list counts a collision and moves the context to the overflow path. The
    // overflow WQ is then used under its drain lock, because no path list entry stands for its
    // ownership.
    EXPECT_TRUE(port()->rings[0]->ops.StartWQECommand(port()->rings[0], c));
    EXPECT_EQ(c->command.path, DHI4_OVERFLOW_PATH);
    EXPECT_EQ(overflow->inserts, before + 1);
    EXPECT_EQ(ring0->counters.collisionsPerPath[0], 1u);
    // Request tag with the generation's low bits, CQ of completion path 0.
    RqstDesc* d = c->exchange;
    ASSERT_NE(d, nullptr);
    // The generation's low four bits sit above a 12-bit tag: tag 0x005 with generation 0x13 gives
    // 0x3005.
    EXPECT_EQ(w[9] & 0xFFFF, d->requestTag | ((d->generation & 0xF) << 12));
    EXPECT_EQ(w[11] >> 16, port4()->queues.cqs[DHI4_CQ_FCP].queueId);
    EXPECT_EQ(d->abortTag, 0x1234u);
    // The count is raised before the insertion and comes back to 0 once the completion has been
    // handled, as the last check shows.
    EXPECT_EQ(port4()->queues.outstandingCommands[0], 1);
    // Gives path 0 its WQ back; whoever pops an entry must push it again, or later requests on
    // that path would all take the overflow WQ.
    InterlockedPushEntrySList(&ring0->pathLists[0], held);
    ASSERT_TRUE(RunAndFlush([&] { return !completions.empty(); }));
    EXPECT_EQ(port4()->queues.outstandingCommands[0], 0);
}

}  // namespace
