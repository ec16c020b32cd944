// The trace-ring requests against rings the test lays out and owns: the inline copy of the most
// recent bytes (the wrap across the end of the text area), the room rules and return codes,
// the descriptor copy a kernel-mode partner names, the reset, and the hand-over of the
// partner's ring with its header checked. Ring output of the traces is switched off so that
// the requests' own trace lines do not move the write offset under the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;
using crv::testing::CrvAdapterTest;
using crv::testing::TraceRing;

constexpr uint32_t kCapacity = 250000;

void PutPointer(uint8_t* at, const void* p) {
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    std::memcpy(at, &v, sizeof v);
}

class TraceDumpTest : public CrvAdapterTest {
  protected:
    void SetUp() override {
        CrvAdapterTest::SetUp();
        InstallCommonRing(ring_);
        SetStartIoHook([this](PSCSI_REQUEST_BLOCK srb) {
            if (!CrvStorHandleIoControl(adapter(), srb))
                StorPortNotification(RequestComplete, adapter(), srb);
        });
        // A recognisable text area, written up to offset 40.
        uint8_t* text = reinterpret_cast<uint8_t*>(CrvTraceText(ring_.header()));
        for (uint32_t i = 0; i < kCapacity; ++i)
            text[i] = uint8_t(i % 251);
        ring_.header()->used = 40;
        ring_.header()->writePosition = CrvTraceText(ring_.header()) + 40;
        CrvDriver.traceRingDisabled = 1;
    }
    void TearDown() override {
        CrvDriver.traceRingDisabled = 0;
        CrvAdapterTest::TearDown();
    }
    sim::storport::IoctlMiniportResult Send(uint32_t code, Bytes payload, int8_t mode = UserMode) {
        return storAdapter()->ioctl_miniport("KT6000", code, std::move(payload), 30, 0, mode);
    }
    const uint8_t* Text() { return reinterpret_cast<uint8_t*>(CrvTraceText(ring_.header())); }
    // The n bytes that end at the write offset 40, in order of writing.
    Bytes Recent(uint32_t n) {
        Bytes b;
        for (uint32_t k = n; k > 0; --k)
            b.push_back(Text()[(40 + kCapacity - k) % kCapacity]);
        return b;
    }
    TraceRing ring_{kCapacity};
};

TEST_F(TraceDumpTest, TheInlineCopyReturnsTheMostRecentBytesAcrossTheWrap) {
    struct Case {
        uint32_t room;
        size_t sent;  // payload bytes after the room word
        uint32_t returnCode;
        uint32_t copied;
    };
    const Case cases[] = {
        {100, 100, 2, 100},
        {kCapacity, kCapacity, 0, kCapacity},
        {kCapacity + 1, kCapacity + 1, 3, kCapacity},
        {40, 40, 2, 40},
        {0, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        Bytes p(4 + c.sent, 0xCC);
        sim::put_le32(p.data(), 0, c.room);
        auto r = Send(0x80000147, p);
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.return_code, c.returnCode);
        EXPECT_EQ(sim::le32(r.data.data()), kCapacity);
        Bytes got(r.data.begin() + 4, r.data.begin() + 4 + c.copied);
        EXPECT_EQ(got, Recent(c.copied));
        EXPECT_EQ(ring_.header()->used, 40u);
    }
}

// The room comes from the request: it must fit the request, computed without wrapping, in
// both layouts.
TEST_F(TraceDumpTest, ARoomTheRequestDoesNotHoldIsRefused) {
    struct Case {
        uint32_t code;
        uint32_t room;
        size_t payload;  // bytes after the header
    };
    const Case cases[] = {
        {0x80000147, 101, 4 + 100},        {0x80010147, 100, 4 + 100},
        {0x80000147, 0xFFFFFFFF, 4 + 100}, {0x80000147, 0xFFFFFFFC, 4 + 100},
        {0x80000148, 0x80000000, 4 + 100}, {0x80000147, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.room));
        Bytes p(c.payload, 0xCC);
        size_t at = (c.code & 0x10000) ? 4 : 0;  // the 64-bit payload starts at byte 32
        if (p.size() >= at + 4)
            sim::put_le32(p.data() + at, 0, c.room);
        EXPECT_EQ(Send(c.code, p).srb_status, SRB_STATUS_INVALID_REQUEST);
    }
    // The per-port copy without a per-port ring.
    Bytes p(4 + 16, 0);
    sim::put_le32(p.data(), 0, 16);
    auto r = Send(0x80000148, p);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.return_code, 1u);
}

TEST_F(TraceDumpTest, TheDescriptorCopyFollowsTheRoomTheDescriptorGives) {
    alignas(8) uint8_t descriptor[40] = {};
    Bytes request(12, 0);
    PutPointer(request.data() + 4, descriptor);
    // A room below the capacity learns the capacity.
    sim::put_le32(descriptor + 20, 0, 100);
    auto small = Send(0x80010201, request, KernelMode);
    EXPECT_EQ(small.return_code, 18u);
    EXPECT_EQ(sim::le32(descriptor + 20), kCapacity);
    // No destination: nothing more.
    auto none = Send(0x80010201, request, KernelMode);
    EXPECT_EQ(none.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(none.return_code, 0u);
    Bytes copy(kCapacity, 0);
    PutPointer(descriptor + 32, copy.data());
    auto full = Send(0x80010201, request, KernelMode);
    EXPECT_EQ(full.return_code, 1u);
    EXPECT_EQ(sim::le32(descriptor + 24), 40u);
    EXPECT_EQ(sim::le32(descriptor + 20), kCapacity);
    EXPECT_EQ(copy, Bytes(Text(), Text() + kCapacity));
    // The per-port form on an adapter without a per-port ring leaves 4.
    auto port = Send(0x80010401, request, KernelMode);
    EXPECT_EQ(port.return_code, 4u);
    // A request too short for the descriptor's address, or naming none.
    EXPECT_EQ(Send(0x80010201, Bytes(11, 0), KernelMode).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(Send(0x80000201, Bytes(4, 0), KernelMode).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(Send(0x80000201, Bytes(3, 0), KernelMode).srb_status, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(TraceDumpTest, TheResetEmptiesTheCommonRing) {
    auto r = Send(0x80000202, Bytes(4, 0));
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.return_code, 1u);
    EXPECT_EQ(ring_.header()->used, 0u);
    EXPECT_EQ(ring_.header()->writePosition, CrvTraceText(ring_.header()));
    EXPECT_EQ(Bytes(Text(), Text() + kCapacity), Bytes(kCapacity, 0));
}

// The partner's ring is taken only with a sound header; once taken it holds the old text and
// is the ring every trace goes to, and the old one is marked invalid.
TEST_F(TraceDumpTest, TheHandedOverRingIsCheckedThenAdopted) {
    TraceRing partner(kCapacity + 1000);
    CrvTraceBufferHeader* h = partner.header();
    PCHAR text = CrvTraceText(h);
    struct Case {
        const char* what;
        uint32_t capacity;
        uint32_t used;
        PCHAR write;
        bool magic;
    };
    const Case refused[] = {
        {"no magic", kCapacity + 1000, 0, text, false},
        {"no capacity", 0, 0, text, true},
        {"used beyond capacity", 100, 101, text, true},
        {"write address before the text", kCapacity, 0, text - 1, true},
        {"write address beyond the text", kCapacity, 0, text + kCapacity + 1, true},
    };
    Bytes request(12, 0);
    PutPointer(request.data() + 4, h);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        std::memcpy(h->magic, c.magic ? "KTX000_TRACE_BUFFER" : "KTX000_TRACE_BUFFEX", 20);
        h->capacity = c.capacity;
        h->used = c.used;
        h->writePosition = c.write;
        auto r = Send(0x80010200, request, KernelMode);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.return_code, 2u);
        EXPECT_EQ(CrvSanityGetCommonTrace(), ring_.header());
    }
    std::memcpy(h->magic, "KTX000_TRACE_BUFFER", 20);
    h->capacity = kCapacity + 1000;
    h->used = 0;
    h->writePosition = text;
    auto r = Send(0x80010200, request, KernelMode);
    EXPECT_EQ(r.return_code, 0u);
    EXPECT_EQ(CrvSanityGetCommonTrace(), h);
    EXPECT_EQ(h->used, 40u);
    EXPECT_EQ(std::memcmp(text, Text(), 40), 0);
    EXPECT_EQ(std::string(ring_.header()->magic, 20), "KTX000_INVALID_TRACE");
    CrvDriver.traceRingDisabled = 0;
    CrvDebugTraceAdapter(adapter(), "into the partner's ring\n");
    EXPECT_TRUE(partner.contains("into the partner's ring"));
    // Address 0 changes nothing.
    EXPECT_EQ(Send(0x80010200, Bytes(12, 0), KernelMode).return_code, 0u);
    EXPECT_EQ(CrvSanityGetCommonTrace(), h);
    // The partner's ring is the partner's: detached before the fixture lets it go.
    CrvSanityDetachCommonTrace();
}

}  // namespace
