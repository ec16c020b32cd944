// The RDP accept, byte for byte, from fixed transceiver pages and link counters on and off a
// fabric, with and without FEC; the request checks; sticky alarm flags; the page conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fcbytes.h>

#include "crvstor/bridge/os_services.h"
#include "crvstor/fcport/fcoe_fixture.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores v most significant byte first, the order of every multi-byte field in the accept: i = 0
// shifts by 24, so 0x4C8 becomes 00 00 04 C8. There is no bounds check; b must already hold at + 4
// bytes.
void Be32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void Be16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// Holds one set of inputs (a0, a2 and stat) and two independent ways to an accept: Answer() runs
// the port code on them, Golden() lays the bytes out by hand. A test changes the inputs and
// compares the results. Values in SetUp and Golden therefore belong together and have to be
// changed together.
class RdpTest : public crv::testing::FcDhi4Test {
  protected:
    void SetUp() override {
        FcDhi4Test::SetUp();
        Build();
        ring = port()->rings[FC_ELS_RING];
        // Commands end in Record instead of being started, so a test can count them and look at
        // the context afterwards.
        ring->ops.StartIocbCommand = Record;
        sent.clear();
        ASSERT_EQ(DhiCommonAllocIocbContext(ring, nullptr, nullptr, &context), STATUS_SUCCESS);
        context->response = nullptr;
        std::memcpy(port()->baseObject->f.wwnn, kWwnn, 8);
        std::memcpy(port()->baseObject->f.wwpn, kWwpn, 8);
        Dhi4AbGetPort(port())->currentLinkSpeed = 16;
        // Pages in SFF-8472 order (the golden test converts its own copy of them).
        a0.assign(256, 0);
        a2.assign(256, 0);
        a0[0] = 3;     // identifier: SFP
        a0[2] = 7;     // connector: LC
        a0[7] = 0x02;  // long wave
        // 1310 is stored as 05 1E in bytes 60 and 61, high byte first, as the page defines it.
        Be16(a0, 60, 1310);
        std::memcpy(&a0[20], "VENDOR-NAME-XYZ ", 16);
        std::memcpy(&a0[40], "PART-NUMBER-0001", 16);
        std::memcpy(&a0[56], "A1B2", 4);
        std::memcpy(&a0[68], "SERIAL-000000042", 16);
        std::memcpy(&a0[84], "26122700", 8);
        // Forty rising bytes, 0x10 to 0x37, make five groups of eight, one for each monitored
        // element. As no value repeats, a group or byte taken from the wrong place shows up in the
        // comparison.
        for (int i = 0; i < 40; ++i)
            a2[i] = uint8_t(0x10 + i);  // thresholds
        for (int i = 0; i < 10; ++i)
            a2[96 + i] = uint8_t(0xA0 + i);  // temperature .. RX power
        // Read as one little-endian word, bytes 112 and 113 give 0x4080: bit 7 and bit 14. Golden
        // expects them as flag 8 on the first element and flag 4 on the fifth.
        a2[112] = 0x80;                      // temperature high alarm (LE u16 low byte)
        a2[113] = 0x40;                      // RX power low alarm (bit 14)
        a2[116] = 0x05;                      // TX bias low and TX power low warnings
        stat.assign(128, 0);
        // Six little-endian counters, 0x100 to 0x105, at bytes 8 to 31. The accept carries the
        // same values big-endian, so a missing conversion cannot pass unnoticed.
        for (int i = 0; i < 6; ++i)
            FcWriteLe32(stat.data(), 4 * (2 + i), 0x100u + i);
    }
    void TearDown() override {
        // Still null if the allocation in SetUp failed. The context goes back before the base
        // class tears down the port that its ring belongs to.
        if (context != nullptr)
            DhiCommonFreeIocbContext(ring, context);
        FcDhi4Test::TearDown();
    }
    // Static because the ring's operation table takes a plain function, which is also why sent is
    // a static member. Only the pointer is kept; the context stays with the test.
    static void Record(RingObject*, IocbContext* c) { sent.push_back(c); }

    // Pages as the adapter delivers them: each 4-byte group reversed.
    static Bytes AsDelivered(const Bytes& page) {
        Bytes b(page);
        // Needs a size that is a multiple of 4, which the 256-byte pages meet. "VEND" at bytes 20
        // to 23 becomes "DNEV".
        for (size_t i = 0; i < b.size(); i += 4)
            std::reverse(b.begin() + i, b.begin() + i + 4);
        return b;
    }
    Bytes Answer(bool convert = true) {
        Bytes buffer(512);
        Bytes d0 = AsDelivered(a0), d2 = AsDelivered(a2);
        std::memcpy(buffer.data(), d0.data(), 256);
        std::memcpy(buffer.data() + 256, d2.data(), 256);
        // The response area is input and output at once: the accept echoes the request word found
        // there and then covers it. A second call on the same context therefore needs the word put
        // back first.
        std::memcpy(context->responseArea, kRequestWord, 4);
        sent.clear();
        FcPortElsRdpResponse(port(), stat.data(), context, buffer.data(), buffer.data() + 256,
                             0x4C8, convert);
        EXPECT_EQ(sent.size(), 1u);
        // All 340 bytes are returned even when a shorter accept was sent. Since Golden starts from
        // zeros, a comparison also requires zeros behind the end of the short ones.
        return Bytes(context->responseArea, context->responseArea + 340);
    }
    // The service parameters hold the port name at 16 and the fabric name at 24, while the
    // accept's name descriptor lists the fabric name first. Only fabricLoggedIn has to be reset to
    // go back off the fabric.
    void OnFabric() {
        b->shared.fabricLoggedIn = 1;
        b->shared.loop = 0;
        std::memcpy(b->shared.fabricServiceParams + 16, kFPort, 8);
        std::memcpy(b->shared.fabricServiceParams + 24, kFabric, 8);
        b->shared.fabricServiceParams[2] = 0x00;  // fabric BB credit 0x0014
        b->shared.fabricServiceParams[3] = 0x14;
        port()->baseObject->f.loginTemplate.virtualAddress[6] = 0x00;  // own BB credit 0x0020
        port()->baseObject->f.loginTemplate.virtualAddress[7] = 0x20;
    }
    // The accept written from the text, descriptor by descriptor.
    Bytes Golden(bool fabric, bool fec) {
        // 340 is the accept with every descriptor present: 8 + 12 + 20 + 12 + 36 + 24 + 24 + 16 +
        // 20 + 5 * 20 + 68. Writing starts at 8 because the list length in bytes 4 to 7 is known
        // only at the end.
        Bytes g(340, 0);
        g[0] = 2;
        size_t at = 8;
        // Writes tag and length and leaves at on the first payload byte. The length excludes these
        // 8 header bytes, and the caller must advance at by the payload itself.
        auto header = [&](uint32_t tag, uint32_t length) {
            Be32(g, at, tag);
            Be32(g, at + 4, length);
            at += 8;
        };
        header(1, 4);
        std::memcpy(&g[at], kRequestWord, 4);
        at += 4;
        header(0x00010000, 12);
        for (int i = 0; i < 10; ++i)
            g[at + i] = uint8_t(0xA0 + i);
        Be16(g, at + 10, 0x0002 | 0x10 | 0x40);  // long wave 1310, LC, SFP
        at += 12;
        header(0x00010001, 4);
        // 0x4C8 = 0x400 | 0x80 | 0x40 | 0x08: 32, 8, 4 and 2 Gbit/s; running at 16.
        Be16(g, at, 0x0200 | 0x0800 | 0x2000 | 0x4000);
        Be16(g, at + 2, 0x0400);
        at += 4;
        header(0x00010002, 28);
        for (int i = 0; i < 6; ++i)
            Be32(g, at + 4 * i, 0x100u + i);
        Be32(g, at + 24, 0x40000000);
        at += 28;
        header(0x00010003, 16);
        std::memcpy(&g[at], kWwnn, 8);
        std::memcpy(&g[at + 8], kWwpn, 8);
        at += 16;
        if (fabric) {
            header(0x00010003, 16);
            std::memcpy(&g[at], kFabric, 8);
            std::memcpy(&g[at + 8], kFPort, 8);
            at += 16;
        }
        if (fec) {
            header(0x00010005, 8);
            Be32(g, at, 77);
            Be32(g, at + 4, 3);
            at += 8;
        }
        if (fabric) {
            header(0x00010006, 12);
            Be32(g, at, 0x20);
            Be32(g, at + 4, 0x14);
            at += 12;
        }
        // Temperature high alarm; TX bias and TX power low warnings; RX power low alarm.
        const uint8_t flags[5] = {8, 0, 1, 1, 4};
        // Element e takes threshold group e and the number 0x10 * (e + 1): the last one has
        // thresholds 0x30 to 0x37, number 0x50 and flag byte 4.
        for (int e = 0; e < 5; ++e) {
            header(0x00010007, 12);
            for (int i = 0; i < 8; ++i)
                g[at + i] = uint8_t(0x10 + 8 * e + i);
            g[at + 8] = uint8_t(0x10 * (e + 1));
            g[at + 11] = flags[e];
            at += 12;
        }
        // Vendor 16, part 16, serial 16, revision 4 and date 8 bytes make 60. The revision follows
        // the serial number here, although it comes before it in page 0xA0.
        header(0x00010008, 60);
        std::memcpy(&g[at], "VENDOR-NAME-XYZ PART-NUMBER-0001SERIAL-000000042A1B226122700", 60);
        at += 60;
        // Counts everything after the first 8 bytes, so 332 for the full accept of 340.
        Be32(g, 4, uint32_t(at - 8));
        return g;
    }

    static constexpr uint8_t kRequestWord[4] = {0x18, 0, 0, 20};
    static constexpr uint8_t kWwnn[8] = {0x20, 0, 0, 0x5E, 0x90, 1, 2, 3};
    static constexpr uint8_t kWwpn[8] = {0x10, 0, 0, 0x5E, 0x90, 1, 2, 3};
    static constexpr uint8_t kFabric[8] = {0x10, 0, 0, 0x5E, 0x05, 0xAA, 0xBB, 0xCC};
    static constexpr uint8_t kFPort[8] = {0x20, 0x01, 0, 0x5E, 0x05, 0xAA, 0xBB, 0xCC};
    RingObject* ring = nullptr;
    IocbContext* context = nullptr;
    Bytes a0, a2, stat;
    static inline std::vector<IocbContext*> sent;
};

TEST_F(RdpTest, GoldenAcceptOnAndOffAFabricWithAndWithoutFec) {
    struct Case {
        const char* what;
        bool fabric, fec;
        // The full accept less what a case leaves out: 24 for the fabric names, 20 for the buffer
        // credits, 16 for FEC. Point-to-point without FEC gives 280.
        uint32_t length;  // LS_ACC length sent
    } cases[] = {
        {"point-to-point, no FEC", false, false, 340 - 24 - 20 - 16},
        {"fabric, no FEC", true, false, 340 - 16},
        {"fabric with FEC", true, true, 340},
        {"off fabric with FEC", false, true, 340 - 24 - 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The flags stick to the port between accepts, so each case starts from none and picks
        // them up from the page again.
        Dhi4AbGetPort(port())->rdpAlarms = 0;
        Dhi4AbGetPort(port())->rdpWarnings = 0;
        // An earlier case may have called OnFabric; the last case runs off the fabric right after
        // two that did.
        b->shared.fabricLoggedIn = 0;
        if (c.fabric)
            OnFabric();
        // This one bit decides whether the FEC descriptor appears. The two counters are filled in
        // every case, so without the bit the accept must leave them out although they are not
        // zero.
        FcWriteLe32(stat.data(), 4, c.fec ? 0x20000000u : 0);
        FcWriteLe32(stat.data(), 88, 77);
        FcWriteLe32(stat.data(), 92, 3);
        EXPECT_EQ(Answer(), Golden(c.fabric, c.fec));
        EXPECT_EQ(DhiBdeGetSize(&context->bdeList[0]), c.length);
    }
}

TEST_F(RdpTest, AlarmsStayUntilClearedAndPagesAreConvertedOnlyWhenAsked) {
    Bytes first = Answer();
    // Only the page loses its flags; the port still remembers them from the first accept, so the
    // second must be identical.
    a2[112] = a2[113] = a2[116] = 0;  // the transceiver no longer reports them
    Bytes second = Answer();
    EXPECT_EQ(second, first);
    Dhi4AbGetPort(port())->rdpAlarms = 0;
    Dhi4AbGetPort(port())->rdpWarnings = 0;
    Bytes cleared = Answer();
    // The temperature element's flag byte: descriptor 9 starts after 8+12+20+12+36+24.
    EXPECT_EQ(cleared[8 + 12 + 20 + 12 + 36 + 24 + 8 + 11], 0);
    // Unconverted pages: the vendor name arrives in the adapter's word order.
    Bytes raw = Answer(false);
    EXPECT_NE(raw, cleared);
    // The end comes from the accept's own list length, because the response area returned is
    // longer than this accept. The 60 bytes before it are the product data, vendor name first.
    size_t end = 8 + (size_t(raw[4]) << 24 | size_t(raw[5]) << 16 | size_t(raw[6]) << 8 | raw[7]);
    ASSERT_LE(end, 340u);
    EXPECT_EQ(std::string(raw.begin() + end - 60, raw.begin() + end - 56), "DNEV");
}

TEST_F(RdpTest, RequestChecks) {
    // Builds the 20-byte request. A valid list length is 12: one descriptor of 8 header bytes and
    // 4 bytes of N_Port ID. Each full-size bad case below changes just one field.
    auto request = [](uint32_t list, uint32_t tag, uint32_t length, uint32_t id) {
        Bytes r(20, 0);
        Be32(r, 0, 0x18000014);
        Be32(r, 4, list);
        Be32(r, 8, tag);
        Be32(r, 12, length);
        Be32(r, 16, id);
        return r;
    };
    struct Case {
        const char* what;
        Bytes payload;
        ULONG expected;
    } cases[] = {
        {"good", request(12, 3, 4, 0x010200), 2},
        {"list length 16", request(16, 3, 4, 0x010200), 0},
        {"tag 2", request(12, 2, 4, 0x010200), 0},
        {"length 8", request(12, 3, 8, 0x010200), 0},
        {"other N_Port ID", request(12, 3, 4, 0x010300), 0},
        {"short payload", Bytes(8, 0), 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        LIST_ENTRY* list = &Dhi4AbGetPort(port())->rdpRequests;
        EXPECT_EQ(FcPortElsRdpHandler(context, port()->baseObject, c.payload.data(),
                                      ULONG(c.payload.size()), 0x010200),
                  c.expected);
        // An accepted request must sit at the head of the port's queue, and a refused one must not
        // be linked there.
        EXPECT_EQ(list->Flink == &context->links, c.expected == 2);
        if (c.expected == 2) {
            EXPECT_EQ(std::memcmp(context->responseArea, c.payload.data(), 4), 0);
            // Unlinked by hand, as no timer runs here to answer it; the next case needs the
            // context off the queue.
            CrvSanityRemoveEntryList(&context->links);
        }
    }
    EXPECT_EQ(FcPortElsRdpHandler(context, port()->baseObject, nullptr, 0, 0x010200), 0u);
}

// The port timer's cycle: the reads are taken in turn on one context, and a short page 0xA0
// rejects every queued request with LS_RJT (0x09, 0); good pages answer both with the same data.
TEST_F(RdpTest, TimerCycleAnswersEveryQueuedRequest) {
    IocbContext* second = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring, nullptr, nullptr, &second), STATUS_SUCCESS);
    Dhi4PortObject* p4 = Dhi4AbGetPort(port());
    struct Case {
        const char* what;
        uint32_t a0Length;
        bool accepted;
    } cases[] = {{"short page 0xA0", 200, false}, {"whole pages", 256, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (IocbContext* q : {context, second}) {
            std::memcpy(q->responseArea, kRequestWord, 4);
            Dhi4AbQueueRdpRequest(port(), q);
        }
        sent.clear();
        // The first tick only starts the reads. The test then plays the adapter: it writes status
        // and length into the mailbox image and calls the completion routine itself.
        Dhi4AbPortTimer(port());
        ASSERT_NE(p4->rdpContext, nullptr);
        MbxContext* m = p4->rdpContext;
        PUCHAR mqe = m->request.image.bytes;
        ASSERT_EQ(mqe[1], 0x17);  // DUMP type 3 of page 0xA0
        EXPECT_EQ(mqe[4] & 0xF, 3);
        EXPECT_EQ(FcReadLe16(mqe, 8), 0xA0);
        EXPECT_EQ(FcReadLe32(mqe, 12) & 0xFFFFFF, 256u);
        FcWriteLe16(mqe, 2, 0);
        FcWriteLe32(mqe, 24, c.a0Length);
        m->completionRoutine(m, &m->request);
        // A page of 200 bytes instead of 256 ends the reads at once. After a whole page the same
        // mailbox context is reused for page 0xA2 and then for the link counters.
        if (c.accepted) {
            EXPECT_EQ(FcReadLe16(mqe, 8), 0xA2);
            FcWriteLe32(mqe, 24, 256);
            m->completionRoutine(m, &m->request);
            EXPECT_EQ(mqe[1], 0x12);  // READ_LNK_STAT
            FcWriteLe16(mqe, 2, 0);
            m->completionRoutine(m, &m->request);
        }
        // Answers go out on this second tick, not from the completion. It also has to release the
        // mailbox context and empty the queue, or the next case could not start afresh.
        Dhi4AbPortTimer(port());
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(p4->rdpContext, nullptr);
        EXPECT_TRUE(CrvSanityIsListEmpty(&p4->rdpRequests));
        for (IocbContext* q : sent) {
            if (c.accepted) {
                EXPECT_EQ(q->responseArea[0], 0x02);
            } else {
                EXPECT_EQ(q->responseArea[0], 0x01);  // LS_RJT
                EXPECT_EQ(q->responseArea[5], 0x09);  // reason code
                EXPECT_EQ(q->responseArea[6], 0x00);  // explanation
            }
        }
        if (c.accepted) {
            EXPECT_EQ(std::memcmp(context->responseArea, second->responseArea, 340), 0);
        }
    }
    // TearDown frees only context, so this one is returned here.
    DhiCommonFreeIocbContext(ring, second);
}

}  // namespace
