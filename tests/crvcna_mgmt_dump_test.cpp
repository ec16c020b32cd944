// A management tool and a kernel-mode partner fetch a firmware dump from crvcna: the dump
// report, the driver-dump regions with their documented sizes, and the dump environment (query,
// firmware trap, stop, restart) on DHI-2/3 ports, and the forced dump of a DHI-4 port that the
// request waits for. Region reads are sent with hostile counts and offsets in both layouts.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "platform/host/byte_order.h"
#include "tests/crvcna_recovery_lab.h"

namespace {

using Bytes = std::vector<uint8_t>;
using crv::testing::AdapterCase;

constexpr uint8_t kSuccess = 0x01;
constexpr uint8_t kInvalidRequest = 0x06;
constexpr uint32_t kHsFirmwareTrap = 1u << 29;
constexpr uint32_t kDumpAvailable = 0x80000000u;

constexpr uint32_t kSetDumpEnv = 0x80000128;
constexpr uint32_t kGetRegion = 0x80000129;
constexpr uint32_t kDumpEvent = 0x8000012A;

class CrvcnaMgmtDump : public crv::testing::CrvcnaRecoveryLab {
  protected:
    // `payload` goes after the header; in the 64-bit layout four pad bytes come first.
    sim::storport::IoctlMiniportResult Send(uint32_t code, Bytes payload, bool layout64 = false,
                                            int8_t mode = UserMode) {
        return crv::testing::SendKt6000(adapter_, code, std::move(payload), layout64, mode, 60);
    }
    sim::storport::IoctlMiniportResult Region(uint32_t region, uint32_t offset, uint32_t count,
                                              size_t words, int8_t mode = UserMode,
                                              bool layout64 = false) {
        Bytes p(12 + 4 * words, 0xEE);
        sim::put_le32(p.data(), 0, region);
        sim::put_le32(p.data(), 4, offset);
        sim::put_le32(p.data(), 8, count);
        return Send(kGetRegion, p, layout64, mode);
    }
    uint32_t Env(uint32_t flag) {
        Bytes p(4, 0);
        sim::put_le32(p.data(), 0, flag);
        auto r = Send(kSetDumpEnv, p);
        EXPECT_EQ(r.srb_status, kSuccess);
        return r.return_code;
    }
    // The dump report: the word, or ~0 when the request was refused.
    uint32_t DumpEvent(uint32_t* returnCode) {
        auto r = Send(kDumpEvent, Bytes(4, 0xEE));
        *returnCode = r.return_code;
        return r.srb_status == kSuccess ? sim::le32(r.data.data()) : ~0u;
    }
    void Trap() {
        model23_->raise_error_attention(kHsFirmwareTrap, 0x1234, 0x5678);
        ASSERT_TRUE(host.run_until([&] { return a_->switches.trapState != 0; },
                                   host.now() + 10 * sim::kSecond));
    }
};

class CrvcnaMgmtDump23 : public CrvcnaMgmtDump,
                         public ::testing::WithParamInterface<AdapterCase> {};

// The region sizes are the documented ones, in words; region 7 (the adapter record, which holds
// kernel addresses) only for a kernel-mode caller.
TEST_P(CrvcnaMgmtDump23, EveryRegionReportsItsSizeAndRegionSevenOnlyToTheKernel) {
    Boot(GetParam());
    Trap();
    const uint32_t words[] = {4, 1024, 32, 64, 8, 8, 4096, 61484};
    for (uint32_t region = 0; region < 8; ++region) {
        SCOPED_TRACE(region);
        auto r = Region(region, 0, 0, 0, region == 7 ? KernelMode : UserMode);
        ASSERT_EQ(r.srb_status, kSuccess);
        EXPECT_EQ(r.return_code, 0u);
        EXPECT_EQ(sim::le32(r.data.data(), 8), words[region]);
    }
    auto user = Region(7, 0, 0, 0);
    EXPECT_EQ(user.srb_status, kSuccess);
    EXPECT_EQ(user.return_code, 1u);
    EXPECT_EQ(Region(8, 0, 0, 0).return_code, 1u);
    EXPECT_EQ(Region(0xFFFFFFFF, 0, 0, 0).return_code, 1u);
    // An offset at or beyond the region's end, after its two low bits are cleared.
    EXPECT_EQ(Region(0, 16, 1, 1).return_code, 2u);
    EXPECT_EQ(Region(0, 0xFFFFFFFF, 1, 1).return_code, 2u);
    EXPECT_EQ(Region(7, 245936, 1, 1, KernelMode).return_code, 2u);

    // The register snapshot holds HS (the third word) with the trap bit.
    auto regs = Region(0, 0, 4, 4);
    ASSERT_EQ(regs.return_code, 0u);
    EXPECT_EQ(sim::le32(regs.data.data(), 8), 4u);
    EXPECT_NE(sim::le32(regs.data.data(), 12 + 8) & kHsFirmwareTrap, 0u);
    // Offset 15 reads from 12: the last word only, and nothing after it is written.
    auto last = Region(0, 15, 3, 3);
    EXPECT_EQ(sim::le32(last.data.data(), 8), 1u);
    EXPECT_EQ(sim::le32(last.data.data(), 12), sim::le32(regs.data.data(), 12 + 12));
    EXPECT_EQ(Bytes(last.data.begin() + 16, last.data.end()), Bytes(8, 0xEE));

    // Region 1 from 4,094 copies from 4,092: one word of the adapter-memory image.
    auto window = Region(1, 4094, 2, 2);
    EXPECT_EQ(sim::le32(window.data.data(), 8), 1u);
    uint32_t word = reinterpret_cast<Dhi23PortObject*>(a_->portObject)->errorMemoryCopy[1023];
    EXPECT_EQ(sim::le32(window.data.data(), 12), word);

    // The adapter record as a kernel-mode partner reads it, and its end.
    auto record = Region(7, 0, 4, 4, KernelMode, true);
    ASSERT_EQ(record.return_code, 0u);
    EXPECT_EQ(std::memcmp(record.data.data() + 12, a_, 16), 0);
    auto tail = Region(7, 245932, 4, 4, KernelMode);
    EXPECT_EQ(tail.return_code, 0u);
    EXPECT_EQ(sim::le32(tail.data.data(), 8), 1u);
}

// The request must hold 40 + 4 x count bytes (44 in the 64-bit layout), computed without wrap.
TEST_P(CrvcnaMgmtDump23, ARegionCountTheRequestCannotHoldIsRefused) {
    Boot(GetParam());
    struct Case {
        uint32_t count;
        size_t words;
    };
    const Case cases[] = {{3, 2}, {1, 0}, {0xFFFFFFFF, 4}, {0x40000000, 0}, {0x40000001, 1}};
    for (bool layout64 : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.count) + (layout64 ? " 64" : " 32"));
            auto r = Region(1, 0, c.count, c.words, UserMode, layout64);
            EXPECT_EQ(r.srb_status, kInvalidRequest);
        }
        EXPECT_EQ(Send(kGetRegion, Bytes(11, 0), layout64).srb_status, kInvalidRequest);
        EXPECT_EQ(Send(kDumpEvent, Bytes(3, 0), layout64).srb_status, kInvalidRequest);
        EXPECT_EQ(Send(kSetDumpEnv, Bytes(3, 0), layout64).srb_status, kInvalidRequest);
    }
}

// Query, trap, report, stop and restart in the order a tool runs them.
TEST_P(CrvcnaMgmtDump23, ATrappedAdapterIsHeldForItsDumpThenRestarted) {
    Boot(GetParam());
    uint32_t rc = 0;
    EXPECT_EQ(Env(0), 1u);  // no dump
    EXPECT_EQ(DumpEvent(&rc), 0u);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(Env(4), 0xFFFFFFFFu);  // the forced dump is DHI-4's
    EXPECT_EQ(Env(1), 1u);           // nothing held: nothing to restart

    EXPECT_EQ(Env(2), 2u);
    EXPECT_EQ(a_->switches.trapState, 1);
    EXPECT_TRUE(model23_->state().halted);
    EXPECT_EQ(Env(0), 2u);  // the dump is there
    EXPECT_EQ(DumpEvent(&rc), kDumpAvailable);
    EXPECT_EQ(DumpEvent(&rc), kDumpAvailable);  // reported, not taken
    EXPECT_EQ(Env(2), 2u);                      // already trapped
    EXPECT_EQ(Env(1), 2u);                      // not held yet

    EXPECT_EQ(Env(3), 3u);
    EXPECT_EQ(a_->switches.warmStartDone, 1);
    EXPECT_EQ(Env(0), 1u);  // held
    EXPECT_EQ(DumpEvent(&rc), 0u);
    EXPECT_EQ(rc, 3u);

    EXPECT_EQ(Env(1), 1u);
    ASSERT_TRUE(WaitForLuns(120 * sim::kSecond));
    EXPECT_EQ(a_->switches.trapState, 0);
    EXPECT_EQ(a_->offLine, 0);
    EXPECT_EQ(Env(0), 1u);
    ExpectDataMoves(7);
}

// Once a tool has started reading the dump, the report answers 3.
TEST_P(CrvcnaMgmtDump23, AReportAfterARegionReadAnswersBusy) {
    Boot(GetParam());
    Trap();
    uint32_t rc = 0;
    EXPECT_EQ(DumpEvent(&rc), kDumpAvailable);
    EXPECT_EQ(Region(3, 0, 0, 0).return_code, 0u);
    DumpEvent(&rc);
    EXPECT_EQ(rc, 3u);
}

// A firmware on the control-register interface has no trap command: the trap request never
// takes, and the request answers 2 once its 30-second poll has run out, with the adapter still
// serving I/O.
TEST_P(CrvcnaMgmtDump23, ATrapThatNeverComesAnswersTwoAfterThirtySeconds) {
    config23_.use_cr = true;
    Boot(GetParam());
    ASSERT_TRUE(model23_->config().use_cr);
    const sim::Nanoseconds before = host.now();
    EXPECT_EQ(Env(2), 2u);
    EXPECT_GE(host.now() - before, 30 * sim::kSecond);
    EXPECT_LT(host.now() - before, 40 * sim::kSecond);
    EXPECT_FALSE(model23_->state().halted);
    EXPECT_EQ(a_->switches.trapState, 0);
    EXPECT_EQ(Env(0), 1u);  // no dump
    uint32_t rc = 0;
    EXPECT_EQ(DumpEvent(&rc), 0u);
    ExpectDataMoves(5);
}

// The adapter's event log through the caller's mailbox: the firmware writes the log into the
// request's data area, whether it is one physical piece or several (a descriptor list).
TEST_P(CrvcnaMgmtDump23, TheEventLogArrivesInTheRequestsDataArea) {
    for (int i = 0; i < 9000; ++i)
        config23_.event_log.push_back(uint8_t(i * 7 + 3));
    Boot(GetParam());
    for (uint32_t n : {0u, 100u, 9000u, 12000u}) {
        SCOPED_TRACE(n);
        Bytes p(260 + n, 0xEE);
        std::memset(p.data(), 0, 256);
        p[1] = 0x38;
        sim::put_le32(p.data(), 4, 1u << 29);  // a bit of word 1 the driver clears
        sim::put_le32(p.data(), 256, n);
        auto r = Send(0x8000013E, p);
        ASSERT_EQ(r.srb_status, kSuccess);
        ASSERT_EQ(r.data.size(), p.size());
        EXPECT_EQ(sim::le16(r.data.data(), 2), 0u);  // mailbox status
        uint32_t written = std::min<uint32_t>(n, 9000);
        EXPECT_EQ(sim::le32(r.data.data(), 8), written);
        Bytes expected(config23_.event_log.begin(), config23_.event_log.begin() + written);
        expected.resize(n, 0xEE);
        EXPECT_EQ(Bytes(r.data.begin() + 260, r.data.end()), expected);
    }
}

// Lengths the request does not hold, a DHI-4 port and the commands that carry the port's own
// host addresses are refused before the adapter sees anything.
TEST_P(CrvcnaMgmtDump23, AnEventLogRequestItCannotServeIsRefused) {
    Boot(GetParam());
    const uint64_t commands = model23_->state().stats.mailbox_commands;
    struct Case {
        const char* name;
        size_t data;
        uint32_t n;
        uint8_t command;
    };
    const Case cases[] = {
        {"NoLengthWord", 0, 0, 0x38},
        {"LengthPastTheBuffer", 16, 17, 0x38},
        {"LengthNearTwoToThe32", 16, 0xFFFFFFFF, 0x38},
        {"ConfigPort", 16, 16, 0x88},
        {"ConfigHbq", 16, 16, 0x7C},
    };
    for (bool layout64 : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (layout64 ? " 64" : " 32"));
            Bytes p(c.data == 0 ? 259 : 260 + c.data, 0);
            p[1] = c.command;
            if (c.data != 0)
                sim::put_le32(p.data(), 256, c.n);
            EXPECT_EQ(Send(0x8000013E, p, layout64).srb_status, kInvalidRequest);
        }
    }
    EXPECT_EQ(model23_->state().stats.mailbox_commands, commands);
}

INSTANTIATE_TEST_SUITE_P(Dhi23, CrvcnaMgmtDump23,
                         ::testing::Values(crv::testing::kEveryAdapter[1],
                                           crv::testing::kEveryAdapter[6]),
                         [](const auto& info) { return std::string(info.param.name); });

// The event log is a DHI-2/3 adapter's.
TEST_F(CrvcnaMgmtDump, ADhi4PortRefusesTheEventLog) {
    Boot();
    Bytes p(260 + 16, 0);
    p[1] = 0x38;
    sim::put_le32(p.data(), 256, 16);
    EXPECT_EQ(Send(0x8000013E, p).srb_status, kInvalidRequest);
}

// DHI-4: the region read is not served, the forced dump waits for the port's dump and ends with
// the request; a second one finds none pending.
TEST_F(CrvcnaMgmtDump, ADhi4ForcedDumpPendsUntilThePortHasDumped) {
    Boot();
    ASSERT_NE(a_->IFType, 0);
    EXPECT_EQ(Region(1, 0, 0, 0).return_code, 1u);
    EXPECT_EQ(Env(0), 0u);
    EXPECT_EQ(Env(2), 0xFFFFFFFFu);
    // The request ends when the port reports its dump, not before.
    const sim::Nanoseconds before = host.now();
    EXPECT_EQ(Env(4), 4u);
    EXPECT_GE(host.now() - before, model_->config().reset_time);
    EXPECT_EQ(a_->ioState.heldUiDumpSrb, nullptr);
    EXPECT_EQ(Env(0), 0u);

    uint32_t rc = 5;
    EXPECT_EQ(DumpEvent(&rc), 0u);
    EXPECT_EQ(rc, 0u);
}

}  // namespace
