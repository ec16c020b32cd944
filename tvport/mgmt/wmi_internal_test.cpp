// The internal trace methods: chunk sequences by ring size, the stream after new dwords, a wrap
// and an emptied ring, the whole ring emptied by its copy, the decoding values and the forced
// dump; by class name through the host's WMI service and on the handlers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tvport/mgmt/ioctl.h"
#include "tvport/mgmt/wmi.h"
#include "tvport/testing/tv_fixture.h"
#include "wmi/service.h"

namespace {

using tv::testing::IoTest;

uint32_t At(const std::vector<uint8_t>& d, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}

class InternalMethodsTest : public IoTest {
  protected:
    void SetUp() override { service_ = &sim::wmi::Service::of(host); }
    TvDeviceExtension* BootRing(const std::string& parameters) {
        TvDeviceExtension* a = Boot(0x2532, parameters);
        service_->refresh();
        std::vector<sim::wmi::Instance> all;
        if (a == nullptr || service_->enumerate("TavrinFC_InternalMethods", all) != 0 ||
            all.size() != 1)
            return nullptr;
        const std::u16string name = all[0].get("InstanceName")->s;
        instance_.assign(name.begin(), name.end());
        return a;
    }
    uint32_t Call(const char* method, sim::wmi::Instance& out,
                  const sim::wmi::Instance* in = nullptr) {
        return service_->exec_method("TavrinFC_InternalMethods", instance_, method, in, out);
    }
    // Runs a handler as the provider would, with `room` bytes of output.
    std::vector<uint8_t> Run(TvDeviceExtension* a, TV_WMI_METHOD* handler, ULONG room,
                             ULONG* size) {
        std::vector<uint8_t> buffer(room, 0xCC);
        *size = room;
        AsDriver(DISPATCH_LEVEL, [&] { EXPECT_EQ(handler(a, nullptr, buffer.data(), size), 1); });
        return buffer;
    }
    // Writes `count` dwords at the ring's next index, as the trace writer would.
    void Write(TvDeviceExtension* a, ULONG count, ULONG seed) {
        TvTraceBuffer* header = nullptr;
        PULONG data = nullptr;
        ULONG dwords = 0;
        TvCurrentRing(a, &header, &data, &dwords);
        for (ULONG i = 0; i < count; ++i) {
            ULONG at = header->Next;
            data[at] = seed + i;
            at = at + 1 == dwords ? 0 : at + 1;
            if (at == header->First)
                header->First = header->First + 1 == dwords ? 0 : header->First + 1;
            header->Next = at;
        }
    }
    sim::wmi::Service* service_ = nullptr;
    std::string instance_;
};

TEST_F(InternalMethodsTest, ChunksOfASmallRingComeInOnePiece) {
    TvDeviceExtension* a = BootRing("tbe=1024");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->TraceRingBytes, 4096u);
    sim::wmi::Instance out;
    ASSERT_EQ(Call("TvGetTraceBufferInfo", out), 0u);
    EXPECT_EQ(out.get("ChunkSize")->u, 63488u);
    EXPECT_EQ(out.get("MaxChunks")->u, 0u);
    EXPECT_EQ(out.get("TotalDataSize")->u, 4096u);
    EXPECT_EQ(out.get("ChunksRemainder")->u, 4096u);
    for (int call = 0; call < 2; ++call) {
        ASSERT_EQ(Call("TvGetTraceBufferChunks", out), 0u);
        EXPECT_EQ(out.get("ChunkNumber")->u, 0u) << call;
        EXPECT_EQ(out.get("ChunkSize")->u, 4096u) << call;
        EXPECT_EQ(out.get("More")->u, 0u) << call;
        EXPECT_EQ(out.get("DataBuffer")->items.size(), 4096u) << call;
    }
}

TEST_F(InternalMethodsTest, ChunksOfTwoFullPiecesEndWithAnEmptyOne) {
    TvDeviceExtension* a = BootRing("tbe=31744");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->TraceRingBytes, 126976u);
    sim::wmi::Instance out;
    ASSERT_EQ(Call("TvGetTraceBufferInfo", out), 0u);
    EXPECT_EQ(out.get("MaxChunks")->u, 3u);
    EXPECT_EQ(out.get("ChunksRemainder")->u, 0u);
    const struct {
        uint32_t number, size, more;
    } expected[] = {{0, 63488, 1}, {1, 63488, 1}, {2, 0, 0}, {0, 63488, 1}};
    for (const auto& e : expected) {
        ASSERT_EQ(Call("TvGetTraceBufferChunks", out), 0u);
        EXPECT_EQ(out.get("ChunkNumber")->u, e.number);
        EXPECT_EQ(out.get("ChunkSize")->u, e.size) << e.number;
        EXPECT_EQ(out.get("More")->u, e.more) << e.number;
    }
    // The second chunk is the ring's second 63,488 bytes.
    ULONG size = 0;
    Run(a, TvWmiGetTraceBufferInfo, 24, &size);
    Run(a, TvWmiGetTraceBufferChunks, 63516, &size);
    std::vector<uint8_t> chunk = Run(a, TvWmiGetTraceBufferChunks, 63516, &size);
    EXPECT_EQ(size, 28u + 63488u);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    ULONG dwords = 0;
    TvCurrentRing(a, &header, &data, &dwords);
    EXPECT_EQ(std::memcmp(chunk.data() + 28, reinterpret_cast<uint8_t*>(data) + 63488, 63488), 0);
}

TEST_F(InternalMethodsTest, StreamHandsOutNewDwordsAcrossAWrapAndAfterAnEmptiedRing) {
    TvDeviceExtension* a = BootRing("tbe=32768");
    ASSERT_NE(a, nullptr);
    ULONG size = 0;
    std::vector<uint8_t> info = Run(a, TvWmiGetTraceStreamInfo, 20, &size);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(At(info, 12), 63488u);
    EXPECT_EQ(At(info, 16), 131072u);
    const uint32_t start = At(info, 4);
    std::vector<uint8_t> s = Run(a, TvWmiGetTraceStream, 63508, &size);
    EXPECT_EQ(At(s, 4), 0u);
    EXPECT_EQ(size, 20u);
    // 100 new dwords: 400 bytes, positions 100 apart.
    Write(a, 100, 0x1000);
    s = Run(a, TvWmiGetTraceStream, 63508, &size);
    EXPECT_EQ(At(s, 0), 0u);
    EXPECT_EQ(At(s, 4), 400u);
    EXPECT_EQ(At(s, 12), start);
    EXPECT_EQ(At(s, 8), start + 100);
    EXPECT_EQ(At(s, 20), 0x1000u);
    EXPECT_EQ(At(s, 20 + 396), 0x1000u + 99);
    // Round the ring's end: the tail, then the head.
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    ULONG dwords = 0;
    TvCurrentRing(a, &header, &data, &dwords);
    Write(a, dwords - header->Next - 10, 0);  // close to the end
    Run(a, TvWmiGetTraceStreamInfo, 20, &size);
    Write(a, 30, 0x2000);
    s = Run(a, TvWmiGetTraceStream, 63508, &size);
    EXPECT_EQ(At(s, 4), 120u);
    EXPECT_EQ(At(s, 8), 20u);
    EXPECT_EQ(At(s, 12), dwords - 10);
    EXPECT_EQ(At(s, 20), 0x2000u);
    EXPECT_EQ(At(s, 20 + 116), 0x2000u + 29);
    // More than one transfer: the oldest 63,488 bytes and the loss reported.
    Write(a, 20000, 0x3000);
    s = Run(a, TvWmiGetTraceStream, 63508, &size);
    EXPECT_EQ(At(s, 4), 63488u);
    EXPECT_NE(At(s, 0), 0u);
    EXPECT_EQ(At(s, 20), 0x3000u);
    // An emptied ring restarts the stream at 0 rather than reading stale dwords as a wrap.
    Run(a, TvWmiGetTraceStreamInfo, 20, &size);
    Run(a, TvWmiGetTraceBuffer, 16 + dwords * 4, &size);
    Write(a, 5, 0x4000);
    s = Run(a, TvWmiGetTraceStream, 63508, &size);
    EXPECT_EQ(At(s, 0), 0u);
    EXPECT_EQ(At(s, 4), 20u);
    EXPECT_EQ(At(s, 12), 0u);
    EXPECT_EQ(At(s, 20), 0x4000u);
}

TEST_F(InternalMethodsTest, WholeRingIsCopiedAndEmptied) {
    TvDeviceExtension* a = BootRing("tbe=2048");
    ASSERT_NE(a, nullptr);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    ULONG dwords = 0;
    TvCurrentRing(a, &header, &data, &dwords);
    ASSERT_EQ(dwords, 2048u);
    Write(a, 7, 0x5000);
    const ULONG first = header->First, next = header->Next;
    ULONG size = 0;
    std::vector<uint8_t> ring = Run(a, TvWmiGetTraceBuffer, 16 + 8192, &size);
    EXPECT_EQ(size, 16u + 8192u);
    EXPECT_EQ(At(ring, 0), 0u);
    EXPECT_EQ(At(ring, 4), 8192u + 8);
    EXPECT_EQ(At(ring, 8), first);
    EXPECT_EQ(At(ring, 12), next);
    EXPECT_EQ(At(ring, 16 + 4 * (next - 1)), 0x5000u + 6);
    EXPECT_EQ(header->First, 0u);
    EXPECT_EQ(header->Next, 0u);
    ring = Run(a, TvWmiGetTraceBuffer, 16 + 8192, &size);
    EXPECT_EQ(At(ring, 8), 0u);
    EXPECT_EQ(At(ring, 12), 0u);
    // One dword short of the ring: too small with the size it needs.
    sim::wmi::Instance out;
    ASSERT_EQ(Call("TvGetTraceBuffer", out), 0u);
    EXPECT_EQ(out.get("DataSize")->u, 8192u + 8);
}

TEST_F(InternalMethodsTest, DecodingValuesAndForcedDump) {
    TvDeviceExtension* a = BootRing("tbe=2048");
    ASSERT_NE(a, nullptr);
    sim::wmi::Instance out;
    ASSERT_EQ(Call("TvGetTraceBufferInitParams", out), 0u);
    EXPECT_EQ(out.get("Status")->u, 0u);
    ASSERT_EQ(out.get("DataSize")->u, 32u);
    const std::vector<uint8_t> params = out.get("DataBuffer")->bytes();
    ASSERT_EQ(params.size(), 32u);
    EXPECT_EQ(At(params, 0), 8192u);
    EXPECT_EQ(At(params, 12), 100u);
    EXPECT_EQ(At(params, 16), 2u);
    // Taken: Status 0 and this boot's dump limits reset (the engine does not wait for the
    // halted firmware's answer).
    a->SystemErrorCount = 5;
    a->FwDumpCount = 3;
    ULONG size = 0;
    std::vector<uint8_t> reply = Run(a, TvWmiForceFwDump, 4, &size);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(At(reply, 0), 0u);
    EXPECT_EQ(a->SystemErrorCount, 0);
    EXPECT_EQ(a->FwDumpCount, 0);
    // By class name: the firmware reports the system error and the adapter recovers.
    ASSERT_EQ(Call("TvForceFwDump", out), 0u);
    EXPECT_EQ(out.get("Status")->u, 0u);
    EXPECT_TRUE(RunUntilDiscoveryQuiet(a));
    EXPECT_GE(a->SystemErrorCount, 1);
}

}  // namespace
