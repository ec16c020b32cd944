// The internal trace methods: chunk sequences by ring size, the stream after new dwords, a wrap
// and an emptied ring, the whole ring emptied by its copy, the decoding values and the forced
// dump; by class name through the host's WMI service and on the handlers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tvport/core/init_fw.h"
#include "tvport/core/queues.h"
#include "tvport/mgmt/ioctl.h"
#include "tvport/mgmt/wmi.h"
#include "tvport/testing/tv_fixture.h"
#include "wmi/service.h"

namespace {

using tv::testing::IoTest;

// Reads a dword at any byte offset; memcpy avoids an unaligned access. The offset is not checked,
// so the vector must hold at least at + 4 bytes.
uint32_t At(const std::vector<uint8_t>& d, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}

// Gives the tests two ways in: Call goes by class name through the host's WMI service and the
// driver's provider, while Run calls a handler directly with a buffer of a chosen size. Write puts
// known dwords into the live ring, so expected contents can be computed from a seed.
class InternalMethodsTest : public IoTest {
  protected:
    void SetUp() override { service_ = &sim::wmi::Service::of(host); }
    // Boots one adapter with the given driver parameters and remembers the name of its WMI
    // instance for Call. Returns nullptr unless exactly one instance is found, so each test checks
    // the result before going on.
    TvDeviceExtension* BootRing(const std::string& parameters) {
        TvDeviceExtension* a = Boot(0x2532, parameters);
        ShareTracing();
        // The service has to pick up the booted adapter before the class is enumerated.
        service_->refresh();
        std::vector<sim::wmi::Instance> all;
        if (a == nullptr || service_->enumerate("TavrinFC_InternalMethods", all) != 0 ||
            all.size() != 1)
            return nullptr;
        const std::u16string name = all[0].get("InstanceName")->s;
        instance_.assign(name.begin(), name.end());
        return a;
    }
    // Returns the service's result, where 0 means the method ran. Whether it succeeded is in the
    // Status property of out.
    uint32_t Call(const char* method, sim::wmi::Instance& out,
                  const sim::wmi::Instance* in = nullptr) {
        return service_->exec_method("TavrinFC_InternalMethods", instance_, method, in, out);
    }
    // Runs a handler as the provider would, with `room` bytes of output.
    std::vector<uint8_t> Run(TvDeviceExtension* a, TV_WMI_METHOD* handler, ULONG room,
                             ULONG* size) {
        // The buffer starts as 0xCC, so a byte the handler did not write is not mistaken for a
        // zero it did write.
        std::vector<uint8_t> buffer(room, 0xCC);
        *size = room;
        // Handlers run at DISPATCH_LEVEL with no SRB and must answer 1, SRB_STATUS_SUCCESS. *size
        // goes in as the room and comes back as the reply length, so it can be smaller than the
        // returned vector.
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

// A ring below one chunk has MaxChunks 0 and its whole size as remainder.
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
    // The second pass shows that the counter went back to 0 by itself, with no info call between
    // the two.
    for (int call = 0; call < 2; ++call) {
        ASSERT_EQ(Call("TvGetTraceBufferChunks", out), 0u);
        EXPECT_EQ(out.get("ChunkNumber")->u, 0u) << call;
        EXPECT_EQ(out.get("ChunkSize")->u, 4096u) << call;
        EXPECT_EQ(out.get("More")->u, 0u) << call;
        EXPECT_EQ(out.get("DataBuffer")->items.size(), 4096u) << call;
    }
}

// 31744 dwords are 126976 bytes, exactly two chunks of 63488. The layout still counts a third
// chunk with a remainder of 0, so a reader gets More 1 twice and then an empty piece.
TEST_F(InternalMethodsTest, ChunksOfTwoFullPiecesEndWithAnEmptyOne) {
    TvDeviceExtension* a = BootRing("tbe=31744");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->TraceRingBytes, 126976u);
    sim::wmi::Instance out;
    ASSERT_EQ(Call("TvGetTraceBufferInfo", out), 0u);
    EXPECT_EQ(out.get("MaxChunks")->u, 3u);
    EXPECT_EQ(out.get("ChunksRemainder")->u, 0u);
    // The fourth row is the first piece again: the empty last chunk has reset the counter.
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
    // The info call puts the counter at 0, since the loop above left it at 1. The first chunk is
    // then read only to move on to the second. 63516 is the 28-byte header plus a full chunk.
    Run(a, TvWmiGetTraceBufferInfo, 24, &size);
    Run(a, TvWmiGetTraceBufferChunks, 63516, &size);
    std::vector<uint8_t> chunk = Run(a, TvWmiGetTraceBufferChunks, 63516, &size);
    EXPECT_EQ(size, 28u + 63488u);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    ULONG dwords = 0;
    TvCurrentRing(a, &header, &data, &dwords);
    // The comparison is with the live ring, so it relies on nothing being traced into that part
    // since the chunk was copied.
    EXPECT_EQ(std::memcmp(chunk.data() + 28, reinterpret_cast<uint8_t*>(data) + 63488, 63488), 0);
}

// Walks the stream through its cases in turn on one ring: nothing new, a plain run, a wrap, too
// much for one transfer, and a ring emptied behind the reader's back. Each step starts from the
// position the step before left, so their order matters.
TEST_F(InternalMethodsTest, StreamHandsOutNewDwordsAcrossAWrapAndAfterAnEmptiedRing) {
    TvDeviceExtension* a = BootRing("tbe=32768");
    ASSERT_NE(a, nullptr);
    ULONG size = 0;
    std::vector<uint8_t> info = Run(a, TvWmiGetTraceStreamInfo, 20, &size);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(At(info, 12), 63488u);
    EXPECT_EQ(At(info, 16), 131072u);
    // The position on opening is kept because boot has already traced an unknown amount; later
    // checks are relative to it.
    const uint32_t start = At(info, 4);
    std::vector<uint8_t> s = Run(a, TvWmiGetTraceStream, 63508, &size);
    // Nothing was written since the stream was opened, so only the 20-byte header comes back.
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
    // Dword 99 lies 396 bytes into the data, which itself starts at byte 20.
    EXPECT_EQ(At(s, 20 + 396), 0x1000u + 99);
    // Round the ring's end: the tail, then the head.
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    ULONG dwords = 0;
    TvCurrentRing(a, &header, &data, &dwords);
    // Brings Next to exactly dwords - 10, whatever the earlier steps wrote.
    Write(a, dwords - header->Next - 10, 0);  // close to the end
    // Opening the stream again skips the filler just written, so the next read begins at dwords -
    // 10.
    Run(a, TvWmiGetTraceStreamInfo, 20, &size);
    // Ten of these dwords fill the tail and twenty go to the start of the ring. That makes 120
    // bytes, a new position of 20, and the last value at data offset 116.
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

// Checks the take in both directions: the copy carries the indexes and data as they were, and the
// live ring is empty afterwards.
TEST_F(InternalMethodsTest, WholeRingIsCopiedAndEmptied) {
    TvDeviceExtension* a = BootRing("tbe=2048");
    ASSERT_NE(a, nullptr);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    ULONG dwords = 0;
    TvCurrentRing(a, &header, &data, &dwords);
    ASSERT_EQ(dwords, 2048u);
    Write(a, 7, 0x5000);
    // Saved before the take, because the handler sets both indexes of the live ring to 0.
    const ULONG first = header->First, next = header->Next;
    ULONG size = 0;
    std::vector<uint8_t> ring = Run(a, TvWmiGetTraceBuffer, 16 + 8192, &size);
    EXPECT_EQ(size, 16u + 8192u);
    EXPECT_EQ(At(ring, 0), 0u);
    EXPECT_EQ(At(ring, 4), 8192u + 8);
    EXPECT_EQ(At(ring, 8), first);
    EXPECT_EQ(At(ring, 12), next);
    // The newest dword sits just below Next; with seed 0x5000 the seventh value is 0x5006.
    EXPECT_EQ(At(ring, 16 + 4 * (next - 1)), 0x5000u + 6);
    EXPECT_EQ(header->First, 0u);
    EXPECT_EQ(header->Next, 0u);
    // The second copy shows the emptied indexes in the reply itself, not just in the ring's
    // header.
    ring = Run(a, TvWmiGetTraceBuffer, 16 + 8192, &size);
    EXPECT_EQ(At(ring, 8), 0u);
    EXPECT_EQ(At(ring, 12), 0u);
    // One dword short of the ring: too small with the size it needs.
    sim::wmi::Instance out;
    ASSERT_EQ(Call("TvGetTraceBuffer", out), 0u);
    EXPECT_EQ(out.get("DataSize")->u, 8192u + 8);
}

// Reads the decoding values by class name, then forces a dump twice: directly, to look at the
// counters right after the handler, and through the service, to let the adapter go through the
// whole recovery.
TEST_F(InternalMethodsTest, DecodingValuesAndForcedDump) {
    TvDeviceExtension* a = BootRing("tbe=2048");
    ASSERT_NE(a, nullptr);
    sim::wmi::Instance out;
    ASSERT_EQ(Call("TvGetTraceBufferInitParams", out), 0u);
    EXPECT_EQ(out.get("Status")->u, 0u);
    ASSERT_EQ(out.get("DataSize")->u, 32u);
    // DataBuffer starts behind Status and DataSize, so offset 0 here is byte 8 of the handler's
    // reply; its first dword is the ring's size in bytes.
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
    // Recovery takes simulated time, so the host runs until the adapter has settled before the
    // counter is read.
    EXPECT_TRUE(RunUntilDiscoveryQuiet(a));
    // The handler set the count to 0, so at least 1 here means the forced error was reported and
    // counted afterwards.
    EXPECT_GE(a->SystemErrorCount, 1);
}

// ---- firmware trace buffers --------------------------------------------------------------------

class ExtTraceTest : public InternalMethodsTest {
  protected:
    std::vector<uint8_t> Trace(TvDeviceExtension* a, uint32_t code, ULONG* size) {
        // Room for the header and the largest trace these tests configure, 64 KiB. The code goes
        // into bytes 0-3, where the handler reads it before it clears the buffer.
        std::vector<uint8_t> buffer(72 + 0x10000, 0xCC);
        std::memcpy(buffer.data(), &code, 4);
        *size = ULONG(buffer.size());
        AsDriver(DISPATCH_LEVEL,
                 [&] { EXPECT_EQ(TvWmiGetExtFwTrace(a, nullptr, buffer.data(), size), 1); });
        return buffer;
    }
    // Returns the commands recorded from index from onwards. A test notes the list's length before
    // its call, so the enables sent at boot are left out.
    std::vector<std::array<uint16_t, 32>> TraceCommands(size_t from) {
        const auto& all = model_->state().trace_commands;
        return {all.begin() + long(from), all.end()};
    }
    static uint16_t W16(const std::vector<uint8_t>& d, size_t at) {
        // Low byte first, matching the way the handler writes its words.
        return uint16_t(d[at] | d[at + 1] << 8);
    }
};

// Covers a full cycle of the extended trace and checks the commands the firmware saw as well as
// the reply.
TEST_F(ExtTraceTest, ExtendedTraceIsStoppedCopiedZeroedAndRestarted) {
    TvDeviceExtension* a = BootRing("fwtb=4");
    ASSERT_NE(a, nullptr);
    const uint64_t physical = a->UncachedRegionPhysical[TV_UR_FW_TRACE];
    ASSERT_EQ(a->UncachedRegionBytes[TV_UR_FW_TRACE], 0x10000u);  // fwtb 4 x 16 KiB
    PUCHAR trace = a->UncachedRegion[TV_UR_FW_TRACE];
    const uint32_t magic = At(std::vector<uint8_t>(trace, trace + 16), 0);
    ASSERT_EQ(magic, 0x45575446u) << "the firmware has written its enable record";
    const size_t before = model_->state().trace_commands.size();
    ULONG size = 0;
    std::vector<uint8_t> r = Trace(a, 1, &size);
    EXPECT_EQ(size, 0x10000u + 72);
    EXPECT_EQ(At(r, 0), 0u);
    // The reply is 72 bytes longer than the trace but DataSize only 64, as it leaves out itself
    // and Status.
    EXPECT_EQ(At(r, 4), 0x10000u + 64);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(W16(r, 16 + 2 * i), uint16_t(physical >> (16 * i))) << i;
    EXPECT_EQ(At(r, 72), 0x45575446u) << "the buffer as the firmware left it";
    auto sent = TraceCommands(before);
    // Exactly two commands, the stop and then the start; index 1 of each holds the sub-command.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][1], 5u);  // stop
    EXPECT_EQ(sent[1][1], 4u);  // start again on the same buffer
    EXPECT_EQ(sent[1][6], 4u);  // 64 KiB in 16-KB units
    EXPECT_EQ(sent[1][7], 0u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sent[1][2 + i], uint16_t(physical >> (16 * i)));
    // Restarted: the buffer was zeroed and the firmware wrote a fresh enable record.
    EXPECT_EQ(At(std::vector<uint8_t>(trace, trace + 16), 0), 0x45575446u);
    // Reads the dword at offset 32 of the trace buffer, past the fresh enable record.
    EXPECT_EQ(At(std::vector<uint8_t>(trace + 16, trace + 48), 16), 0u) << "old records gone";
}

// The FC event trace puts more into its header than the extended one, and it replaces the words
// saved in the adapter. The test therefore compares the reply with the state from before the call
// and the adapter with the state after it.
TEST_F(ExtTraceTest, FcEventTraceReportsTheStopRegistersAndSavesTheNewEnableWords) {
    TvDeviceExtension* a = BootRing("fctb=4");
    ASSERT_NE(a, nullptr);
    const uint64_t physical = a->UncachedRegionPhysical[TV_UR_FC_TRACE];
    const ULONG bytes = a->UncachedRegionBytes[TV_UR_FC_TRACE];
    ASSERT_EQ(bytes, 0x10000u);  // fctb 4 x 16 KiB
    USHORT saved[6];
    // Copied before the call, because a successful restart overwrites FceAnswer while the reply
    // must still carry the old words.
    std::memcpy(saved, a->FceAnswer, sizeof saved);
    const size_t before = model_->state().trace_commands.size();
    ULONG size = 0;
    std::vector<uint8_t> r = Trace(a, 3, &size);
    EXPECT_EQ(size, bytes + 72);
    EXPECT_EQ(At(r, 0), 0u);
    EXPECT_EQ(At(r, 4), bytes + 64);
    // The stop's mailboxes 2-5: where the firmware's next record would have gone.
    uint64_t stopped_at = 0;
    // Puts the four 16-bit words at bytes 8-15 back together into one address, lowest word first.
    for (int i = 0; i < 4; ++i)
        stopped_at |= uint64_t(W16(r, 8 + 2 * i)) << (16 * i);
    // Strictly above the start, since the firmware has already written at least its enable record,
    // and still inside the buffer.
    EXPECT_GT(stopped_at, physical);
    EXPECT_LT(stopped_at, physical + bytes);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(W16(r, 16 + 2 * i), uint16_t(physical >> (16 * i)));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(W16(r, 24 + 2 * i), saved[i]) << "the enable words before this call";
    EXPECT_EQ(At(r, 72), 0x45434654u);
    auto sent = TraceCommands(before);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][1], 9u);
    // The stop carries a 1 in mailbox 2, where the start carries the lowest address word.
    EXPECT_EQ(sent[0][2], 1u);
    EXPECT_EQ(sent[1][1], 8u);
    // 65536 bytes in units of 1024 are 64.
    EXPECT_EQ(sent[1][6], 64u);  // 1-KB units
    EXPECT_EQ(sent[1][9], FcReadLe16(a->Nvram, TV_NVR_FRAME_SIZE));
    EXPECT_EQ(sent[1][10], sent[1][9]);
    EXPECT_EQ(a->FceAnswer[0], 0x4000) << "saved from the new enable's answer";
}

// Makes each step fail in turn and checks how far the handler got by what is in the reply and in
// the trace buffer.
TEST_F(ExtTraceTest, StopAndRestartFailuresAndAbsentBuffersAnswerStatus1) {
    TvDeviceExtension* a = BootRing("fwtb=4");
    ASSERT_NE(a, nullptr);
    PUCHAR trace = a->UncachedRegion[TV_UR_FW_TRACE];
    ULONG size = 0;
    // The stop refused: nothing copied, the buffer untouched.
    model_->fail_sub_command(0x0027, 5, 0x4005);
    std::vector<uint8_t> r = Trace(a, 1, &size);
    EXPECT_EQ(At(r, 0), 1u);
    EXPECT_EQ(At(r, 4), 0u);
    EXPECT_EQ(size, 0x10000u + 72);
    // Byte 72 is where the trace would begin. A 0 there, not 0xCC, shows that the handler cleared
    // the reply but copied nothing.
    EXPECT_EQ(At(r, 72), 0u);
    EXPECT_EQ(At(std::vector<uint8_t>(trace, trace + 4), 0), 0x45575446u);
    EXPECT_TRUE(HasLine("TvWmiGetExtFwTrace: Disable extended fw tracing failed, Status 4005"));
    // The restart refused: Status 1, the copy is still there.
    model_->fail_sub_command(0x0027, 8, 0x4005);
    r = Trace(a, 3, &size);
    EXPECT_EQ(At(r, 0), 1u);
    EXPECT_EQ(At(r, 72), 0x45434654u);
    EXPECT_TRUE(HasLine("TvWmiGetExtFwTrace: Enable fce tracing failed, Status 4005"));
    // Now the stop itself is refused, which ends the call before any copy.
    model_->fail_sub_command(0x0027, 9, 0x4005);
    r = Trace(a, 3, &size);
    EXPECT_EQ(At(r, 0), 1u);
    EXPECT_TRUE(HasLine("TvWmiGetExtFwTrace: Disable fce tracing failed, Status 4005"));
    // Without the buffer: Status 1 in a 72-byte reply, and the provider asks for just 72.
    a->UncachedRegionBytes[TV_UR_FW_TRACE] = 0;  // as an adapter started without `fwtb`
    r = Trace(a, 1, &size);
    EXPECT_EQ(size, 72u);
    EXPECT_EQ(At(r, 0), 1u);
    EXPECT_TRUE(HasLine("TvWmiGetExtFwTrace: SUB_CODE_EXT_FW_TRACING feature not enabled"));
}

// The two buffers get different sizes, 4 x 16 KiB and 1 x 16 KiB, so a reply sized by the wrong
// one would show.
TEST_F(ExtTraceTest, ByClassNameWithTheSizeRuleOfTheSelectedBuffer) {
    TvDeviceExtension* a = BootRing("fwtb=4 fctb=1");
    ASSERT_NE(a, nullptr);
    for (uint32_t code : {1u, 3u}) {
        sim::wmi::Instance in, out;
        in.put("CommandCode", sim::wmi::Value::of_unsigned(code));
        ASSERT_EQ(Call("TvGetExtFwTrace", out, &in), 0u) << code;
        EXPECT_EQ(out.get("Status")->u, 0u) << code;
        const uint32_t bytes = code == 1 ? 0x10000u : 0x4000u;
        EXPECT_EQ(out.get("DataSize")->u, bytes + 64) << code;
        EXPECT_EQ(out.get("DataBuffer")->items.size(), bytes + 64) << code;
    }
    sim::wmi::Instance in, out;
    // The handler itself takes every code but 1 for the FC event trace, so this refusal has to
    // happen on the way to it.
    in.put("CommandCode", sim::wmi::Value::of_unsigned(2));
    EXPECT_NE(Call("TvGetExtFwTrace", out, &in), 0u) << "an unknown code is refused";
}

// ---- adapter data ----------------------------------------------------------------------------

class GetDataTest : public InternalMethodsTest {
  protected:
    // TvGetData with `code` and `in_data`, through the handler with the whole buffer as input.
    std::vector<uint8_t> Get(TvDeviceExtension* a, uint32_t code, ULONG* size,
                             const std::vector<uint8_t>& in_data = {}) {
        // 262156 is 256 KiB plus the 12-byte reply header.
        std::vector<uint8_t> buffer(262156, 0xCC);
        // The caller's first 16 bytes: a signature, the command code, 0xABCD at byte 8 and the
        // length of the input data. The odd value at byte 8 lets the failure checks see that those
        // bytes were not overwritten.
        const uint32_t head[4] = {0x12345678, code, 0xABCD, uint32_t(in_data.size())};
        std::memcpy(buffer.data(), head, 16);
        if (!in_data.empty())
            std::memcpy(buffer.data() + 16, in_data.data(), in_data.size());
        *size = ULONG(buffer.size());
        // With no SRB the handler takes *size as the input length, so here the whole buffer counts
        // as delivered and only the declared length limits what it reads.
        AsDriver(DISPATCH_LEVEL,
                 [&] { EXPECT_EQ(TvWmiGetData(a, nullptr, buffer.data(), size), 1); });
        return buffer;
    }
};

// Checks the firmware-state commands when they succeed, when the mailbox fails, and with codes the
// handler does not know.
TEST_F(GetDataTest, FirmwareStateCodesAndTheirFailures) {
    TvDeviceExtension* a = BootRing("");
    ASSERT_NE(a, nullptr);
    ULONG size = 0;
    std::vector<uint8_t> r = Get(a, 1, &size);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(At(r, 0), 0u);
    EXPECT_EQ(At(r, 4), 8u);
    EXPECT_EQ(At(r, 8), 0u);
    EXPECT_EQ(At(r, 12), 1u);
    EXPECT_EQ(r[16] | r[17] << 8, model_->state().speed_code) << "mailbox 2: link up";
    EXPECT_EQ(a->FwState[1], model_->state().speed_code);
    for (uint32_t code : {8u, 16u}) {
        r = Get(a, code, &size);
        EXPECT_EQ(size, 48u) << code;
        // 36 data bytes start at byte 12: the dword of 1, then the mailbox words from byte 16.
        EXPECT_EQ(At(r, 4), 36u);
        EXPECT_EQ(At(r, 12), 1u);
        EXPECT_EQ(r[16] | r[17] << 8, 0x4000) << "mailbox 0";
        EXPECT_EQ(r[18] | r[19] << 8, model_->state().fw_state) << "mailbox 1";
    }
    // Failures keep bytes 8-15 as the caller sent them.
    for (uint32_t code : {1u, 8u}) {
        // Armed again for each code, as every call sends its own command.
        model_->fail_mailbox(0x0069, 0x4005);
        r = Get(a, code, &size);
        EXPECT_EQ(size, 16u) << code;
        EXPECT_EQ(At(r, 0), 1u);
        EXPECT_EQ(At(r, 4), 0u);
        EXPECT_EQ(At(r, 8), 0xABCDu);
        // This 0 is the caller's own InDataSize, kept by the failure reply, and not something the
        // handler wrote.
        EXPECT_EQ(At(r, 12), 0u);
    }
    EXPECT_TRUE(HasLine("TvWmiGetData: GET_FW_STATE cmd failed"));
    // Code 3 is 1 and 2 together; its refusal shows that codes are compared as whole values and
    // not combined as bits.
    for (uint32_t code : {0u, 3u, 64u, 0xFFFFFFFFu}) {
        r = Get(a, code, &size);
        EXPECT_EQ(size, 16u) << code;
        EXPECT_EQ(At(r, 0), 1u) << code;
        EXPECT_EQ(At(r, 8), 0xABCDu) << code;
    }
}

// Checks both records against the adapter's names, and the beacon code that a node request may
// carry in its input data.
TEST_F(GetDataTest, NodeAndPortRecordsAndTheBeacon) {
    TvDeviceExtension* a = BootRing("");
    ASSERT_NE(a, nullptr);
    ULONG size = 0;
    std::vector<uint8_t> r = Get(a, 2, &size);
    // The 12-byte header plus a node record of 696 bytes.
    EXPECT_EQ(size, 708u);
    EXPECT_EQ(At(r, 4), 696u);
    EXPECT_EQ(At(r, 8), 1u);
    EXPECT_EQ(std::memcmp(r.data() + 12, a->NodeName, 8), 0);
    EXPECT_EQ(At(r, 12 + 652), 0x10001u);
    EXPECT_EQ(At(r, 12 + 656), 1u);
    // With LED input: beacon on, then the query answers it.
    std::vector<uint8_t> led(660, 0);
    const uint32_t on = 0x01ED0017, query = 0x01ED0000;
    std::memcpy(led.data() + 656, &on, 4);
    Get(a, 2, &size, led);
    EXPECT_NE(a->LedBeacon, 0);
    std::memcpy(led.data() + 656, &query, 4);
    r = Get(a, 2, &size, led);
    // The reply repeats the code that switched the beacon on, not the query just sent, so it
    // reflects the adapter's state.
    EXPECT_EQ(At(r, 12 + 656), on);
    // InDataSize stops short of the code: not read there.
    const uint32_t off = 0x01ED00FF;
    std::vector<uint8_t> shorter(656, 0);
    std::vector<uint8_t> buffer = Get(a, 2, &size, shorter);
    (void)buffer;
    std::memcpy(led.data() + 656, &off, 4);
    led.resize(656);
    EXPECT_NE(a->LedBeacon, 0);

    r = Get(a, 4, &size);
    EXPECT_EQ(size, 68u);
    EXPECT_EQ(At(r, 4), 56u);
    EXPECT_EQ(At(r, 8), 1u);
    EXPECT_EQ(std::memcmp(r.data() + 12, a->PortName, 8), 0);
    // Set directly and without a link event, so only the record's dependence on the state is
    // tested here.
    a->AdapterState = TV_AS_LINK_DOWN;
    r = Get(a, 4, &size);
    EXPECT_EQ(r[12 + 16] | r[12 + 17] << 8, 1) << "topology filled also while down";
    EXPECT_EQ(r[12 + 14], 2);
    model_->fail_mailbox(0x0069, 0x4005);
    r = Get(a, 4, &size);
    EXPECT_EQ(size, 68u);
    EXPECT_EQ(At(r, 0), 11u);
    EXPECT_EQ(At(r, 4), 0u);
    // The failed port request returns its full length, and the record has to be zeros and not the
    // 0xCC the buffer started with.
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 12, r.begin() + 68), std::vector<uint8_t>(56, 0));
}

// Asks the same question with the link up and down. Only the second answer carries the event's
// words.
TEST_F(GetDataTest, LinkInfoWhileDownCarriesTheLastLinkEvent) {
    TvDeviceExtension* a = BootRing("");
    ASSERT_NE(a, nullptr);
    ULONG size = 0;
    std::vector<uint8_t> r = Get(a, 32, &size);
    EXPECT_EQ(size, 48u);
    EXPECT_EQ(At(r, 4), 36u);
    EXPECT_EQ(At(r, 12), 1u);
    EXPECT_EQ(r[16], 0) << "link up";
    model_->link_down();
    // The model's link event reaches the driver only as simulated time passes.
    host.run_for(100 * sim::kMillisecond);
    ASSERT_EQ(a->AdapterState, TV_AS_LINK_DOWN);
    r = Get(a, 32, &size);
    EXPECT_EQ(r[16] | r[17] << 8, 2);
    EXPECT_EQ(r[18] | r[19] << 8, 0x8012) << "the link-down event code";
}

// Goes through the service, so the input length comes from the request and not from the size of
// the output buffer. The caller sends no data and declares none, and the beacon must stay off.
TEST_F(GetDataTest, ByClassNameAShortInputReadsNoCallerData) {
    TvDeviceExtension* a = BootRing("");
    ASSERT_NE(a, nullptr);
    sim::wmi::Instance in, out;
    in.put("Signature", sim::wmi::Value::of_unsigned(0));
    in.put("CommandCode", sim::wmi::Value::of_unsigned(2));
    in.put("CommandSubCode", sim::wmi::Value::of_unsigned(0));
    in.put("InDataSize", sim::wmi::Value::of_unsigned(0));
    in.put("InDataBuffer", sim::wmi::Value::of_bytes({}));
    ASSERT_EQ(Call("TvGetData", out, &in), 0u);
    EXPECT_EQ(out.get("Status")->u, 0u);
    EXPECT_EQ(out.get("Version")->u, 1u);
    EXPECT_EQ(out.get("DataSize")->u, 696u);
    EXPECT_EQ(a->LedBeacon, 0);
}

// ---- queue statistics ------------------------------------------------------------------------

TEST_F(InternalMethodsTest, QueueStatisticsOfQueue0CountItsCommands) {
    TvDeviceExtension* a = BootRing("");
    ASSERT_NE(a, nullptr);
    // The same as 24 + 80 * queues: header and first record are 104 bytes, each further queue adds
    // 80.
    const ULONG room = 104 + 80 * (a->NumQueueDescriptors - 1);
    ULONG size = 0;
    std::vector<uint8_t> r = Run(a, TvWmiGetQueueStatistics, room, &size);
    // SentIOs of record 0: 28 bytes into the record, which starts behind the 24-byte header.
    const uint32_t sent_before = At(r, 24 + 28);
    // Storport's bus scan sends its INQUIRY and REPORT LUNS commands to one target.
    Present(AddTarget(1, {sim::fabric::LunConfig{}}), 0, 0, 0x81 + 4);
    ReadyAndRescan();
    r = Run(a, TvWmiGetQueueStatistics, room, &size);
    EXPECT_EQ(size, room);
    EXPECT_EQ(At(r, 0), 0u);
    EXPECT_EQ(At(r, 4), 1u);
    EXPECT_EQ(At(r, 8), 104u);
    EXPECT_EQ(At(r, 12), a->NumQueueDescriptors);
    EXPECT_EQ(At(r, 16), 0u);
    // Both ring bits, 0x1 and 0x2, and no QoS bit.
    EXPECT_EQ(At(r, 24), 3u) << "queue 0: request and response rings valid";
    // The commands were counted on the queues that carried them, each sent and answered once;
    // a record shows them for queue 0 and for the queues registered with the firmware.
    uint64_t sent = 0, completed = 0;
    // The sums are taken from the descriptors and not from the reply, because a queue that is
    // neither the first nor registered reports its counters as 0.
    for (ULONG q = 0; q < a->NumQueueDescriptors; ++q) {
        TvQueueDescriptor* d = TvGetQueueDescriptor(a, q);
        sent += d->SentCount;
        completed += d->CompletedCount;
        const size_t s = 24 + 80 * q;
        const bool shown = q == 0 || (d->Flags & 0x80000) != 0;
        EXPECT_EQ(At(r, s + 16), d->QueueNumber) << q;
        EXPECT_EQ(At(r, s + 28), shown ? d->SentCount : 0u) << q;
        EXPECT_EQ(At(r, s + 32), shown ? d->CompletedCount : 0u) << q;
        EXPECT_EQ(At(r, s + 48),
                  shown ? d->SentCount + d->CompletedCount + d->OutstandingCount : 0u)
            << q;
    }
    EXPECT_GE(sent, sent_before + 2u) << "at least an INQUIRY and a REPORT LUNS";
    EXPECT_EQ(completed, sent) << "every command answered";
}

// Uses four made-up descriptors, each standing for one case: only a request ring, only a response
// ring, a ring without a bus address, and a registered queue of a virtual port.
TEST_F(InternalMethodsTest, QueueStatisticsOfFourQueuesFillCountersOnlyForQueue0AndQosQueues) {
    TvDeviceExtension* a = BootRing("");
    ASSERT_NE(a, nullptr);
    // Four laid-out descriptors lent to the record (multi-queue needs MSI-X the fixture lacks).
    std::vector<TvQueueDescriptor> d(4);
    std::memset(d.data(), 0, sizeof(TvQueueDescriptor) * 4);
    uint8_t ring[64];
    for (ULONG i = 0; i < 4; ++i) {
        // Every queue gets distinct nonzero counters, so a 0 in the reply shows that the handler
        // held them back, and a mixed-up record would be noticed.
        d[i].QueueNumber = i;
        d[i].SentCount = 10 + i;
        d[i].CompletedCount = 5 + i;
        d[i].OutstandingCount = 1;
        // Above 32 bits on purpose: the reply must carry the full 64-bit value.
        d[i].BytesRequested = 0x100000000ull + i;
        d[i].Priority = USHORT(20 + i);
    }
    d[0].RequestRing = ring;
    d[0].RequestRingPhysical = 0x1000;
    d[1].ResponseRing = ring;
    d[1].ResponseRingPhysical = 0x2000;
    d[2].RequestRing = ring;  // no physical address: not valid
    d[3].Flags = 0x80000;
    d[3].VpIndex = 2;
    // The adapter's own values are put back before the checks below, as the lent array lives only
    // as long as this test.
    TvQueueDescriptor* saved = a->QueueDescriptors;
    const USHORT count = a->NumQueueDescriptors;
    const ULONG qom = a->Qom;
    a->QueueDescriptors = d.data();
    a->NumQueueDescriptors = 4;
    a->Qom &= ~TV_QOM_NUMA_PERF;
    ULONG size = 0;
    // 344 is the 24-byte header plus four records of 80.
    std::vector<uint8_t> r = Run(a, TvWmiGetQueueStatistics, 344, &size);
    a->QueueDescriptors = saved;
    a->NumQueueDescriptors = count;
    a->Qom = qom;
    EXPECT_EQ(size, 344u);
    EXPECT_EQ(At(r, 12), 4u);
    const struct {
        uint32_t flags, vp, qos, sent, complete, active;
        uint64_t mbytes;
    } expected[] = {
        {0x1, 0, 20, 10, 5, 1, 0x100000000ull},
        {0x2, 0, 0, 0, 0, 0, 0},
        {0x0, 0, 0, 0, 0, 0, 0},
        {0x4, 2, 23, 13, 8, 1, 0x100000003ull},
    };
    for (size_t i = 0; i < 4; ++i) {
        const size_t s = 24 + 80 * i;
        EXPECT_EQ(At(r, s + 0), expected[i].flags) << i;
        EXPECT_EQ(At(r, s + 4), expected[i].vp) << i;
        EXPECT_EQ(At(r, s + 16), i) << i;
        EXPECT_EQ(At(r, s + 24), expected[i].qos) << i;
        EXPECT_EQ(At(r, s + 28), expected[i].sent) << i;
        EXPECT_EQ(At(r, s + 32), expected[i].complete) << i;
        EXPECT_EQ(At(r, s + 44), expected[i].active) << i;
        EXPECT_EQ(At(r, s + 48), expected[i].sent + expected[i].complete + expected[i].active) << i;
        uint64_t mbytes = 0;
        std::memcpy(&mbytes, r.data() + s + 56, 8);
        EXPECT_EQ(mbytes, expected[i].mbytes) << i;
    }
}

// ---- helpers of the virtual-port and target-mapping methods -----------------------------------

TEST_F(InternalMethodsTest, GetIdLogsTheAnswerOrTheReason) {
    TvDeviceExtension* a = BootRing("");
    ASSERT_NE(a, nullptr);
    // Raised so that lines at the startup level reach the log the checks below search.
    TvDriver.DebugLevel = TV_DBG_STARTUP;
    BOOLEAN ok = FALSE;
    AsDriver(DISPATCH_LEVEL, [&] { ok = IssueGetId(a); });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(CountLines("IssueGetId: MB1 ") == 1);
    // The model's latest command, so it has to be looked at before another one is sent.
    const auto& sent = model_->state().mailbox_history.back().in;
    EXPECT_EQ(sent[0], 0x0020);
    EXPECT_EQ(sent[4], 0);
    EXPECT_EQ(sent[9], 0);
    model_->fail_mailbox(0x0020, 0x4005, 1);
    AsDriver(DISPATCH_LEVEL, [&] { ok = IssueGetId(a); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(HasLine(
        "IssueGetId: GET_ID failed, Status 4005 Reason 1 (1=link down, 5=no fabric, 7=f/w not rdy)"));
    model_->fail_mailbox(0x0020, 0x4006);
    AsDriver(DISPATCH_LEVEL, [&] { ok = IssueGetId(a); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(HasLine("IssueGetId: GET_ID failed, Status 4006"));
}

// The lookup goes by port name. Two targets are present, so finding index 7 shows that the right
// entry was picked and not simply the first one.
TEST_F(InternalMethodsTest, DeviceFoundByThePortNameOfTheRequestsDevice) {
    TvDeviceExtension* a = BootRing("");
    ASSERT_NE(a, nullptr);
    TvDriver.DebugLevel = TV_DBG_STARTUP;
    Present(AddTarget(1, {sim::fabric::LunConfig{}}), 0, 2, 0x85);
    TvDeviceDataEntry* second = Present(AddTarget(2, {sim::fabric::LunConfig{}}), 0, 7, 0x86);
    // A copy, so its address is not that of any entry in the adapter's table and only the name can
    // match.
    TvDeviceDataEntry asked = *second;  // the request's device, as a mapping walk holds it
    // Zeroed storage in 64-bit units, rounded up by one, gives the extension enough room and
    // 8-byte alignment.
    std::vector<uint64_t> extension(sizeof(TvSrbExtension) / 8 + 1, 0);
    TvSrbExtension* x = reinterpret_cast<TvSrbExtension*>(extension.data());
    x->Device = &asked;
    USHORT index = 0;
    EXPECT_TRUE(TvWmiFindDeviceByPortName(a, x, &index));
    EXPECT_EQ(index, 7u);
    EXPECT_TRUE(HasLine(" Found device in DDB with index 0007"));
    // One changed byte is enough to miss, and the index then comes back as 0xFFFF.
    asked.PortName[7] ^= 0xFF;
    EXPECT_FALSE(TvWmiFindDeviceByPortName(a, x, &index));
    EXPECT_EQ(index, 0xFFFFu);
    x->Device = nullptr;
    EXPECT_FALSE(TvWmiFindDeviceByPortName(a, x, &index));

    TvWmiPrintDeviceDatabase(a);
    // One line for each of the two targets presented above.
    EXPECT_EQ(CountLines("TvWmiCompleteTargetMapping: Device flags "), 2u);
}

}  // namespace
