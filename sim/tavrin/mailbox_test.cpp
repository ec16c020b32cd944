// Tests of the Tavrin firmware's mailbox side: firmware load, checksum and start, the ROM and
// firmware command sets, INITIALIZE_FIRMWARE with its control block, the flash read command, and
// the mailbox fault hooks (no answer, chosen status, busy).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::DmaBuffer;
using testing::TavrinBench;

// Fixture for the single-case tests below. A test builds its own TavrinBench on the inherited
// host, so the chip state, mailbox history and RISC memory it checks start with that bench and not
// with an earlier test.
class TavrinMailbox : public sim::testing::HostTest {
  protected:
    // Builds a small two-segment image spec. Several tests depend on these values: the second
    // segment starts at image word 0x1000, ABOUT FIRMWARE must return 9, 2, 5 and 0x44, and the
    // reload-free start recognises the image by major version 9. Change them together with those
    // checks.
    FirmwareSpec small() {
        FirmwareSpec s;
        s.segment1_words = 0x1000;
        s.segment2_words = 0x300;
        s.major = 9;
        s.minor = 2;
        s.subminor = 5;
        s.attributes = 0x44;
        return s;
    }
};

TEST_F(TavrinMailbox, FirmwareLoadedInChunksIsVerifiedAndStarted) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    auto image = build_firmware(small());
    ASSERT_TRUE(bench.load_and_start(image));
    const TavrinState& st = bench.adapter().state();
    EXPECT_EQ(st.risc, RiscState::kRunning);
    EXPECT_EQ(st.firmware_start, 0x100000u);
    // The last word of the first segment, image index 0x0FFF, must land at RISC 0x100FFF. A load
    // that drops or shortens its final chunk would fail here.
    EXPECT_EQ(bench.adapter().risc_word(0x100000 + 0x0FFF), image[0x0FFF]);
    // The second segment goes to its own load address instead of following the first at 0x101000:
    // image word 0x1005 is expected at RISC 0x110005.
    EXPECT_EQ(bench.adapter().risc_word(0x110000 + 5), image[0x1000 + 5]);
    // The ROM answered with its own completion kind, the firmware with 0x10.
    EXPECT_EQ(st.mailbox_history.front().in[0], 0x000B);
    // ABOUT FIRMWARE shows who is answering. The low byte of r2h holds the completion kind and the
    // upper half repeats mailbox 0, so a completed firmware answer has 0x10 below and 0x4000
    // above.
    auto about = bench.mailbox({0x0008});
    ASSERT_TRUE(about);
    EXPECT_EQ(about->r2h & 0xFF, 0x10u);
    EXPECT_EQ(about->r2h >> 16, 0x4000u);
    EXPECT_EQ(about->mb[1], 9);
    EXPECT_EQ(about->mb[2], 2);
    EXPECT_EQ(about->mb[3], 5);
    EXPECT_EQ(about->mb[6], 0x44) << "attributes of the running image";
}

// Right after a reset the ROM is in charge. It marks a refused command with kind 0x02 and a
// completed one with 0x01, so the two halves of this test need one command of each sort.
TEST_F(TavrinMailbox, RomAnswersWithRomKindsAndRefusesFirmwareCommands) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    auto state = bench.mailbox({0x0069});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status(), 0x4001);
    EXPECT_EQ(state->r2h & 0xFF, 0x02u);
    std::vector<uint16_t> test(32);
    // Gives every mailbox a different value, so a swapped or shifted register shows up. The cast
    // drops the overflow: i = 15 gives 0xFFFF and i = 16 gives 0x1110.
    for (unsigned i = 0; i < 32; ++i)
        test[i] = static_cast<uint16_t>(0x1111 * i);
    // The command code must go in after the pattern loop, which also wrote index 0. On the way
    // back mailbox 0 holds the status, which is why the comparison starts at 1.
    test[0] = 0x0006;
    auto echo = bench.mailbox(test);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->r2h & 0xFF, 0x01u);
    for (unsigned i = 1; i < 32; ++i)
        EXPECT_EQ(echo->mb[i], test[i]) << i;
}

// Checks both lines of defence: the load helper must give up when the checksum command fails, and
// the chip itself must refuse an execute sent by hand afterwards.
TEST_F(TavrinMailbox, VerifyChecksumFailsOnACorruptedLoad) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    auto image = build_firmware(small());
    image[0x40] ^= 0x00010000;  // body word changed after the checksum was made
    EXPECT_FALSE(bench.load_and_start(image));
    ASSERT_FALSE(bench.adapter().state().mailbox_history.empty());
    const MailboxRecord& last = bench.adapter().state().mailbox_history.back();
    // VERIFY CHECKSUM being the newest history entry proves that the helper stopped there and sent
    // no EXECUTE FIRMWARE after the failure.
    EXPECT_EQ(last.in[0], 0x0007);
    EXPECT_EQ(last.out[0], 0x4005);
    // Mailboxes 1 and 2 carry the start address high word first: 0x0010 and 0x0000 make 0x100000.
    auto exec = bench.mailbox({0x0002, 0x0010, 0x0000});
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->status(), 0x4005) << "an unverified image is not started";
}

TEST_F(TavrinMailbox, FlashRegionReadByDumpRiscRamIntoDma) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    DmaBuffer buf(host, 256, "flash buffer");
    // The flash window counts dwords, not bytes: byte address 0x141000 becomes dword 0x50400, read
    // at RISC address 0x7FF50400.
    uint32_t dw = 0x141000 / 4;  // layout table
    uint32_t risc = 0x7FF00000 + dw;
    uint64_t p = buf.physical();
    // The RISC address is split between mailbox 1 (low) and mailbox 8 (high). The DMA address is
    // spread over 3, 2, 7 and 6 from lowest word to highest, and 4-5 hold the count in dwords: 64
    // of them fill the 256-byte buffer exactly.
    auto a = bench.mailbox({0x000C, uint16_t(risc), uint16_t(p >> 16), uint16_t(p), 0, 64,
                            uint16_t(p >> 48), uint16_t(p >> 32), uint16_t(risc >> 16)});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4000);
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t got;
        std::memcpy(&got, buf.data() + 4 * i, 4);
        // dword_le takes a byte offset, so the dword index is scaled back by 4. The loop compares
        // flash bytes 0x141000 through 0x1410FF.
        EXPECT_EQ(got, bench.adapter().flash().dword_le((dw + i) * 4)) << i;
    }
}

// Sends a control block through the bench and compares what the adapter decoded with what was put
// in. Fields the test leaves alone, such as the ring addresses and depths, are checked against the
// bench's own buffers and constants.
TEST_F(TavrinMailbox, InitializeFirmwareDecodesTheControlBlock) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    ASSERT_TRUE(bench.load_and_start(build_firmware(small())));
    testing::IcbSpec icb;
    icb.port_name = {0x21, 0, 0, 0x5E, 0x24, 0x01, 0x02, 0x03};
    icb.frame_size = 1024;
    icb.vps.push_back({0x38, {Name{0x21, 1}, Name{0x20, 1}}});
    ASSERT_TRUE(bench.initialize(icb));
    const auto& decoded = bench.adapter().state().icb;
    // The decoded block is optional state, so its presence must be asserted before the
    // dereferences below.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->command, 0x48);
    EXPECT_EQ(decoded->port_name, icb.port_name);
    EXPECT_EQ(decoded->frame_size, 1024);
    EXPECT_EQ(decoded->request_depth, TavrinBench::kRequestDepth);
    EXPECT_EQ(decoded->response_entries, TavrinBench::kResponseEntries);
    EXPECT_EQ(decoded->request_ring, bench.request_ring().physical());
    EXPECT_EQ(decoded->response_ring, bench.response_ring().physical());
    EXPECT_EQ(decoded->options3, icb.options3);
    ASSERT_EQ(decoded->vps.size(), 1u);
    EXPECT_EQ(decoded->vps[0].options, 0x38);
    // No fabric port: the link never comes up.
    host.run_for(20 * kMillisecond);
    // After 20 ms of simulated time the firmware still reports state 4, and GET_ID therefore fails
    // with a command error whose reason is in mailbox 1.
    auto fw = bench.mailbox({0x0069});
    ASSERT_TRUE(fw);
    EXPECT_EQ(fw->mb[1], 4);
    auto id = bench.mailbox({0x0020, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(id);
    EXPECT_EQ(id->status(), 0x4005);
    EXPECT_EQ(id->mb[1], 1) << "link down";
}

// GET_ID carries the switch's assigned port name in mailboxes 16-19 (mailbox 7 bit 14) only from
// 26xx-class firmware, when the control block asked for one (options 1 bit 6) and the switch
// assigns one.
TEST_F(TavrinMailbox, GetIdReportsTheFabricAssignedPortNameWhenAskedAndAssigned) {
    // The first two rows are the positive cases. Each of the other three removes one condition:
    // the firmware class, the request in the control block, or the name assigned by the switch.
    struct Case {
        const char* name;
        uint16_t device;
        bool asked;
        bool assigned;
        bool reported;
    } cases[] = {{"27xx asked and assigned", 0x2261, true, true, true},
                 {"2031 asked and assigned", 0x2031, true, true, true},
                 {"25xx asked and assigned", 0x2532, true, true, false},
                 {"not asked", 0x2261, false, true, false},
                 {"none assigned", 0x2261, true, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TavrinConfig cfg;
        cfg.device_id = c.device;
        TavrinBench bench(host, cfg);
        // The switch is configured before start() brings the link up, so the assigned name is
        // already there when the port logs in.
        if (c.assigned)
            bench.switch_config.assigned_port_names = {{0, 0x2F01'0203'0405'0607ull}};
        bench.add_target(1);
        testing::IcbSpec icb;
        if (c.asked)
            icb.options1 |= 0x40;
        ASSERT_TRUE(bench.start(icb));
        auto id = bench.mailbox({0x0020, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        ASSERT_TRUE(id);
        ASSERT_EQ(id->status(), 0x4000);
        const bool reported = c.reported;
        // Here 0x4000 is bit 14 of mailbox 7, not the completion status of the same value checked
        // just above.
        EXPECT_EQ((id->mb[7] & 0x4000) != 0, reported);
        // The 64-bit name comes back highest word first, so 0x2F01 is in mailbox 16 and 0x0607 in
        // mailbox 19. When no name is reported, all four must read zero instead of holding
        // leftovers.
        const uint16_t expected[4] = {0x2F01, 0x0203, 0x0405, 0x0607};
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(id->mb[16 + i], reported ? expected[i] : 0) << i;
        }
    }
}

// GET_ID reports the physical port's virtual fabric identifier (mailbox 7 bit 12, mailbox 8)
// only when the fabric gave it one.
TEST_F(TavrinMailbox, GetIdReportsThePortsVirtualFabricIdentifier) {
    // Zero stands for a fabric that gave no identifier: bit 12 stays clear and mailbox 8 reads 0.
    // With 0x0123 the bit is set and mailbox 8 holds the value.
    for (const uint16_t vf : {uint16_t(0), uint16_t(0x0123)}) {
        SCOPED_TRACE(vf);
        TavrinConfig cfg;
        // The 25xx device that gets no assigned port name in the previous test does report its
        // virtual fabric, so the two GET_ID fields do not share a firmware-class condition.
        cfg.device_id = 0x2532;
        cfg.port_vf_id = vf;
        TavrinBench bench(host, cfg);
        bench.add_target(1);
        ASSERT_TRUE(bench.start(testing::IcbSpec{}));
        auto id = bench.mailbox({0x0020, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        ASSERT_TRUE(id);
        ASSERT_EQ(id->status(), 0x4000);
        EXPECT_EQ((id->mb[7] & 0x1000) != 0, vf != 0);
        EXPECT_EQ(id->mb[8], vf);
    }
}

TEST_F(TavrinMailbox, ParameterBlocksAreKeptAsTheDriverSentThem) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    ASSERT_TRUE(bench.load_and_start(build_firmware(small())));
    DmaBuffer area(host, 2048, "parameter area");
    uint8_t* b = area.data();
    // These four bytes are read back as one little-endian word: 07 03 11 00 becomes 0x00110307.
    b[0] = 0x07;
    b[1] = 0x03;
    b[2] = 0x11;
    b[3] = 0x00;
    // Copies seven characters without the terminator. They occupy bytes 4 to 10, which is why at
    // least 11 kept bytes are required below.
    std::memcpy(b + 4, "1.2.3.4", 7);
    uint64_t p = area.physical();
    auto a = bench.mailbox({0x0059, 0x0907, uint16_t(p >> 16), uint16_t(p), 0, 0, uint16_t(p >> 48),
                            uint16_t(p >> 32)});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4000);
    const auto& dv = bench.adapter().state().driver_version;
    ASSERT_GE(dv.size(), 11u);
    EXPECT_EQ(dv[0] | (dv[1] << 8) | (dv[2] << 16) | (dv[3] << 24), 0x00110307);
    EXPECT_EQ(std::string(dv.begin() + 4, dv.begin() + 11), "1.2.3.4");
    auto retry = bench.mailbox({0x0022});
    ASSERT_TRUE(retry);
    // 100 units of 100 ms are 10 seconds.
    EXPECT_EQ(retry->mb[3], 100) << "R_A_TOV in 100 ms before any fabric login";
    auto resources = bench.mailbox({0x0042, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(resources);
    EXPECT_EQ(resources->mb[6], bench.adapter().config().free_exchanges);
}

// GET_PARAMETERS of the buffer credits: the port's own credit in the block's first word; any
// other block, no byte count or more than the block has is a parameter error.
TEST_F(TavrinMailbox, BufferCreditParametersCarryThePortsCredit) {
    TavrinConfig config;
    config.bb_credit = 40;
    TavrinBench bench(host, config);
    ASSERT_TRUE(bench.reset_chip());
    ASSERT_TRUE(bench.load_and_start(build_firmware(small())));
    DmaBuffer area(host, 64, "credit parameters");
    // The 0xEE fill is a marker: a byte that still holds it was not written by the adapter, so the
    // extent of the transfer can be checked at both ends.
    std::memset(area.data(), 0xEE, 64);
    const uint64_t p = area.physical();
    // Mailbox 1 selects the block and mailbox 8 gives the byte count; the buffer address stays the
    // same for all requests.
    auto ask = [&](uint16_t block, uint16_t bytes) {
        return bench.mailbox({0x005A, block, uint16_t(p >> 16), uint16_t(p), 0, 0,
                              uint16_t(p >> 48), uint16_t(p >> 32), bytes});
    };
    auto a = ask(0x0700, 0x1C);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4000);
    // The credit is a little-endian 16-bit value in the first two bytes. The block is 0x1C bytes
    // long, so 0x1B is its last byte and 0x1C the first that must keep the marker.
    EXPECT_EQ(area.data()[0] | area.data()[1] << 8, 40);
    EXPECT_EQ(area.data()[0x1B], 0) << "the whole block was written";
    EXPECT_EQ(area.data()[0x1C], 0xEE) << "and nothing past it";
    // One case for each refusal: another block with a valid length, the right block with no bytes,
    // and 0x1D, one byte more than the block holds.
    for (auto [block, bytes] :
         {std::pair<uint16_t, uint16_t>{0x0500, 0x1C}, {0x0700, 0}, {0x0700, 0x1D}}) {
        auto r = ask(block, bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status(), 0x4002) << std::hex << block << " " << bytes;
    }
}

// One mailbox fault and its expected effect. first_status is compared with each of the count
// faulted answers, not just the first.
struct FaultCase {
    MailboxFault::Kind kind;
    unsigned count;
    std::optional<uint16_t> first_status;  // nullopt: no answer
};

class TavrinMailboxFaults : public sim::testing::HostTest,
                            public ::testing::WithParamInterface<FaultCase> {};

// Queues one fault, sends as many commands as it covers, then sends one more that must succeed.
// This shows that the fault is used up after count commands and that an unanswered command does
// not block the mailbox.
TEST_P(TavrinMailboxFaults, NextAnswersFollowTheFaultThenRecover) {
    const FaultCase fc = GetParam();
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    MailboxFault fault;
    // REGISTER TEST is answered by the ROM, so no firmware has to be loaded. The fault is tied to
    // this command code, and the requests below must use the same one.
    fault.command = 0x0006;
    fault.kind = fc.kind;
    // Status and mailbox 1 are filled in for every kind, but only kStatus is expected to return
    // them: kBusy answers 0x0004 and kNoAnswer nothing.
    fault.status = 0x4003;
    fault.mb1 = 0x0042;
    fault.count = fc.count;
    bench.adapter().faults().mailbox.push_back(fault);
    std::vector<uint16_t> test(32, 0);
    test[0] = 0x0006;
    for (unsigned i = 0; i < fc.count; ++i) {
        // The limit bounds the wait in the no-answer case, where the call returns empty once the
        // simulated time has passed.
        auto a = bench.mailbox(test, 100 * kMillisecond);
        if (!fc.first_status) {
            EXPECT_FALSE(a) << "no completion expected";
        } else {
            ASSERT_TRUE(a);
            EXPECT_EQ(a->status(), *fc.first_status);
            if (fc.kind == MailboxFault::Kind::kStatus) {
                EXPECT_EQ(a->mb[1], 0x0042);
            }
        }
    }
    // For the busy case this is the 17th command, after 16 busy answers.
    auto ok = bench.mailbox(test);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status(), 0x4000);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TavrinMailboxFaults,
    ::testing::Values(FaultCase{MailboxFault::Kind::kBusy, 16, uint16_t{0x0004}},
                      FaultCase{MailboxFault::Kind::kStatus, 1, uint16_t{0x4003}},
                      FaultCase{MailboxFault::Kind::kNoAnswer, 1, std::nullopt}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        // The returned text becomes part of the test name, so GoogleTest needs it to be unique
        // within the suite and free of spaces and punctuation.
        switch (info.param.kind) {
            case MailboxFault::Kind::kBusy:
                return "Busy";
            case MailboxFault::Kind::kStatus:
                return "Status";
            case MailboxFault::Kind::kNoAnswer:
                return "NoAnswer";
        }
        return "Unknown";
    });

// A running image answers ABOUT FIRMWARE, while the ROM rejects it as an invalid command. That
// makes it a good probe for the handover, and the chip must still accept a reset and a fresh load
// afterwards.
TEST_F(TavrinMailbox, StopFirmwareReturnsToTheRom) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    ASSERT_TRUE(bench.load_and_start(build_firmware(small())));
    auto stop = bench.mailbox({0x0014});
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status(), 0x4000);
    EXPECT_EQ(bench.adapter().state().risc, RiscState::kRom);
    auto about = bench.mailbox({0x0008});
    ASSERT_TRUE(about);
    EXPECT_EQ(about->status(), 0x4001);
    ASSERT_TRUE(bench.reset_chip());
    EXPECT_TRUE(bench.load_and_start(build_firmware(small()))) << "restart after stop";
}

// The command produces async event 0x8002 in place of a mailbox completion, so the empty result is
// the expected one. The RISC is then stopped, and later commands time out as well.
TEST_F(TavrinMailbox, GenerateSystemErrorAnswersWithAnEventNotACompletion) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    ASSERT_TRUE(bench.load_and_start(build_firmware(small())));
    EXPECT_FALSE(bench.mailbox({0x002A}, 10 * kMillisecond));
    ASSERT_TRUE(bench.has_async(0x8002));
    EXPECT_EQ(bench.adapter().state().risc, RiscState::kStopped);
    EXPECT_FALSE(bench.mailbox({0x0069}, 10 * kMillisecond)) << "a halted RISC answers nothing";
}

// GET_FW_OPTIONS answers the words SET_ADDITIONAL_FW_OPTIONS left; the 27xx class records its LED
// configuration; only Quenna FC serves remote registers.
TEST_F(TavrinMailbox, FirmwareOptionsLedConfigurationAndRemoteRegistersByFamily) {
    struct Case {
        uint16_t device_id;
        bool led_config;
        bool remote;
    };
    for (const Case& c :
         {Case{0x2532, false, false}, Case{0x2261, true, false}, Case{0x2031, false, true}}) {
        TavrinConfig cfg;
        cfg.device_id = c.device_id;
        TavrinBench bench(host, cfg);
        ASSERT_TRUE(bench.reset_chip());
        // Only the arrival of the answers is asserted here; the statuses of this flash start
        // sequence are checked in QuennaFcLoadsItsFirmwareFromFlash.
        if (c.device_id == 0x2031) {  // its firmware comes from flash
            ASSERT_TRUE(bench.mailbox({0x0003}));
            ASSERT_TRUE(bench.mailbox({0x0007, 0x0010, 0x0000}));
            ASSERT_TRUE(bench.mailbox({0x0002, 0x0010, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        } else {
            ASSERT_TRUE(bench.load_and_start(build_firmware(small()))) << std::hex << c.device_id;
        }
        // Reading the options before setting them proves that the later 0x0140 comes from the set
        // command and not from a default.
        auto before = bench.mailbox({0x0028, 0, 0, 0});
        ASSERT_TRUE(before);
        EXPECT_EQ(before->status(), 0x4000);
        EXPECT_EQ(before->mb[1], 0);
        auto set = bench.mailbox({0x0038, 0x0140, 0x0002, 0x0005});
        ASSERT_TRUE(set);
        EXPECT_EQ(set->status(), 0x4000);
        auto get = bench.mailbox({0x0028, 0, 0, 0});
        ASSERT_TRUE(get);
        EXPECT_EQ(get->mb[1], 0x0140);
        EXPECT_EQ(get->mb[2], 0x0002);
        EXPECT_EQ(get->mb[3], 0x0005);

        auto led = bench.mailbox({0x003B, 0x000F, 0x0230, 0x0230, 0x4000});
        ASSERT_TRUE(led);
        EXPECT_EQ(led->status(), c.led_config ? 0x4000 : 0x4001) << std::hex << c.device_id;
        const auto& commands = bench.adapter().state().led_config_commands;
        // A refused command must leave no trace: the record list holds one entry on the 27xx
        // device and none on the others. Entries keep the mailbox numbering, with the command code
        // at index 0.
        ASSERT_EQ(commands.size(), c.led_config ? 1u : 0u);
        if (c.led_config) {
            EXPECT_EQ(commands[0][1], 0x000F);
            EXPECT_EQ(commands[0][4], 0x4000);
        }

        // Address and value both travel low word first: 0x1320 and 0x0020 make 0x00201320, and
        // 0x2000 and 0x4000 make 0x40002000. The third command reads the neighbouring address
        // 0x00201324, which was not written and must return zero.
        auto write = bench.mailbox({0x0001, 0x1320, 0x0020, 0x2000, 0x4000});
        auto read = bench.mailbox({0x0009, 0x1320, 0x0020});
        auto unwritten = bench.mailbox({0x0009, 0x1324, 0x0020});
        ASSERT_TRUE(write && read && unwritten);
        EXPECT_EQ(write->status(), c.remote ? 0x4000 : 0x4001) << std::hex << c.device_id;
        EXPECT_EQ(read->status(), c.remote ? 0x4000 : 0x4001);
        if (c.remote) {
            EXPECT_EQ(read->mb[3], 0x2000);
            EXPECT_EQ(read->mb[4], 0x4000);
            EXPECT_EQ(unwritten->mb[3], 0);
            EXPECT_EQ(unwritten->mb[4], 0);
            const auto& writes = bench.adapter().state().remote_writes;
            // A single entry shows that the two reads were not recorded as writes.
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].first, 0x00201320u);
            EXPECT_EQ(writes[0].second, 0x40002000u);
        }
    }
}

// This family takes its image from flash with command 0x0003, then goes through the same verify
// and execute steps at 0x100000. Major version 8 distinguishes the flash image from the one
// small() describes, which is 9.
TEST_F(TavrinMailbox, QuennaFcLoadsItsFirmwareFromFlash) {
    TavrinConfig cfg;
    cfg.device_id = 0x2031;
    TavrinBench bench(host, cfg);
    ASSERT_TRUE(bench.reset_chip());
    auto a = bench.mailbox({0x0003});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4000);
    auto v = bench.mailbox({0x0007, 0x0010, 0x0000});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status(), 0x4000);
    auto e = bench.mailbox({0x0002, 0x0010, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status(), 0x4000);
    EXPECT_EQ(bench.adapter().state().firmware_version[0], 8u);
}

}  // namespace
}  // namespace sim::tavrin

namespace sim::tavrin {
namespace {

// A reset returns control to the ROM but keeps RISC memory. Mailbox 3 set to 1 lets EXECUTE
// FIRMWARE start the retained image without another load or checksum, and major version 9 confirms
// that it is the one loaded before the reset.
TEST_F(TavrinMailbox, FirmwareAlreadyInRiscMemoryStartsWithoutALoad) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    ASSERT_TRUE(bench.load_and_start(build_firmware(small())));
    ASSERT_TRUE(bench.reset_chip());
    // EXECUTE FIRMWARE with the not-loaded flag: the image kept in RISC memory runs.
    auto e = bench.mailbox({0x0002, 0x0010, 0x0000, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status(), 0x4000);
    EXPECT_EQ(bench.adapter().state().firmware_version[0], 9u);
}

}  // namespace
}  // namespace sim::tavrin

namespace sim::tavrin {
namespace {

TEST_F(TavrinMailbox, ReadSfpDeliversThePagesOrReportsNoSfp) {
    for (bool present : {true, false}) {
        TavrinConfig cfg;
        cfg.sfp_present = present;
        TavrinBench bench(host, cfg);
        ASSERT_TRUE(bench.reset_chip());
        ASSERT_TRUE(bench.load_and_start(build_firmware(small())));
        DmaBuffer buf(host, 64, "sfp");
        uint64_t p = buf.physical();
        // Mailbox 8 is the byte count, equal to the buffer size. The DMA address uses the same
        // mailboxes as the parameter commands: 3, 2, 7 and 6 from lowest word to highest.
        auto a = bench.mailbox({0x0031, 0xA0, uint16_t(p >> 16), uint16_t(p), 0, 0,
                                uint16_t(p >> 48), uint16_t(p >> 32), 64, 0, 2});
        ASSERT_TRUE(a);
        if (present) {
            EXPECT_EQ(a->status(), 0x4000);
            EXPECT_EQ(buf.data()[0], 0x03) << "SFP identifier";
            // The vendor name field starts at byte 20 of the SFP page.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data() + 20), 5), "SIMFC");
        } else {
            EXPECT_EQ(a->status(), 0x4005);
            EXPECT_EQ(a->mb[1], 0x22);
        }
    }
}

TEST_F(TavrinMailbox, TraceControlWritesTheFirmwareTraceIntoTheRegisteredBuffers) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    ASSERT_TRUE(bench.load_and_start(build_firmware(firmware_spec_25xx())));
    DmaBuffer extended(host, 0x4000, "extended trace");
    DmaBuffer fce(host, 0x400, "fc event trace");
    // Unlike the other DMA commands in these tests, trace control takes the buffer address lowest
    // word first, in mailboxes 2 to 5. Mailbox 6 gives the size in units that depend on the
    // sub-command.
    auto enable = [&](uint16_t sub, DmaBuffer& buf, uint16_t units) {
        const uint64_t p = buf.physical();
        return bench.mailbox({0x0027, sub, uint16_t(p), uint16_t(p >> 16), uint16_t(p >> 32),
                              uint16_t(p >> 48), units});
    };
    auto word = [](DmaBuffer& buf, size_t at) {
        uint32_t w;
        std::memcpy(&w, buf.data() + at, 4);
        return w;
    };
    auto a = enable(4, extended, 1);  // 16-KB units
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4000);
    EXPECT_EQ(word(extended, 0), 0x45575446u);  // enabled: sub-command and size follow
    EXPECT_EQ(word(extended, 8), 4u);
    EXPECT_EQ(word(extended, 12), 0x4000u);
    // Every command answered after it is traced: the enable itself, then the next one.
    ASSERT_TRUE(bench.mailbox({0x0008}));
    // Records are 16 bytes: tag, sequence number, command and status for a mailbox command. The
    // enable's own record is at offset 16 and the next command's at 32, so 36 is its sequence
    // number and 40 its command.
    EXPECT_EQ(word(extended, 16), 0x424D5446u);
    EXPECT_EQ(word(extended, 20), 1u);  // sequence
    EXPECT_EQ(word(extended, 24), 0x0027u);
    EXPECT_EQ(word(extended, 28), 0x4000u);
    EXPECT_EQ(word(extended, 36), 2u);
    EXPECT_EQ(word(extended, 40), 0x0008u);

    a = enable(8, fce, 1);  // 1-KB units
    ASSERT_TRUE(a);
    EXPECT_EQ(word(fce, 0), 0x45434654u);
    EXPECT_EQ(word(fce, 12), 0x400u);
    // The FC event trace records async events. Simulated time has to advance before the record can
    // be checked, and the event code sits 8 bytes into it.
    bench.adapter().post_async({0x8014, 0xFFFF});
    host.run_for(kMillisecond);
    EXPECT_EQ(word(fce, 16), 0x56455446u);
    EXPECT_EQ(word(fce, 24), 0x8014u);

    // A buffer too small for one record, or none, is refused.
    DmaBuffer none(host, 16, "none");
    a = enable(4, none, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4002);
}

TEST_F(TavrinMailbox, TraceStopKeepsTheRecordsAndWritesNoMore) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    ASSERT_TRUE(bench.load_and_start(build_firmware(firmware_spec_25xx())));
    DmaBuffer extended(host, 0x4000, "extended trace");
    DmaBuffer fce(host, 0x400, "fc event trace");
    // Builds both forms of the command: with a buffer, mailbox 2 is the low address word; without
    // one, it carries mb2, which the FC event stop checks.
    auto control = [&](uint16_t sub, DmaBuffer* buf, uint16_t units, uint16_t mb2 = 0) {
        const uint64_t p = buf != nullptr ? buf->physical() : 0;
        return bench.mailbox({0x0027, sub, buf != nullptr ? uint16_t(p) : mb2, uint16_t(p >> 16),
                              uint16_t(p >> 32), uint16_t(p >> 48), units});
    };
    auto word = [](DmaBuffer& buf, size_t at) {
        uint32_t w;
        std::memcpy(&w, buf.data() + at, 4);
        return w;
    };
    // Nothing running: both stops are refused.
    auto a = control(5, nullptr, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4005);
    a = control(9, nullptr, 0, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4005);

    // The extended trace must be enabled first. It then records its own enable at offset 16 and
    // the FC event enable at 32, which leaves 48 as the next free slot to watch after the stop.
    ASSERT_EQ(control(4, &extended, 1)->status(), 0x4000);
    ASSERT_EQ(control(8, &fce, 1)->status(), 0x4000);  // traced into the extended buffer
    a = control(5, nullptr, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4000);
    EXPECT_EQ(word(extended, 16), 0x424D5446u);  // both enables answered, still there
    EXPECT_EQ(word(extended, 32), 0x424D5446u);
    EXPECT_EQ(word(extended, 48), 0u) << "the stop itself is not traced";
    ASSERT_TRUE(bench.mailbox({0x0008}));
    EXPECT_EQ(word(extended, 48), 0u) << "nothing after the stop";

    // The FC event stop checks mailbox 2, then reports where the next record would have gone.
    a = control(9, nullptr, 0, 2);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4002);
    a = control(9, nullptr, 0, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4000);
    // The address comes back lowest word first in mailboxes 2 to 5, the same order used to
    // register the buffer. No event has been posted yet, so just the 16-byte opening record lies
    // before it.
    const uint64_t next = fce.physical() + 16;  // after the one "enabled" record
    EXPECT_EQ(a->mb[2], uint16_t(next));
    EXPECT_EQ(a->mb[3], uint16_t(next >> 16));
    EXPECT_EQ(a->mb[4], uint16_t(next >> 32));
    EXPECT_EQ(a->mb[5], uint16_t(next >> 48));
    bench.adapter().post_async({0x8014, 0xFFFF});
    host.run_for(kMillisecond);
    EXPECT_EQ(word(fce, 16), 0u) << "no event recorded after the stop";

    // Registered again, both write from their start.
    ASSERT_EQ(control(4, &extended, 1)->status(), 0x4000);
    EXPECT_EQ(word(extended, 0), 0x45575446u);
}

}  // namespace
}  // namespace sim::tavrin
