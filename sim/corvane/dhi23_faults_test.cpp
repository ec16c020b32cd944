// The fault hooks of the DHI-2/3 model and the field checks of its firmware: each hook shows
// what a driver would see; each wrong field is a protocol error answered 0x0003.
#include "sim/corvane/testing/dhi23_fixture.h"

namespace sim::corvane::testing {
namespace {

class Dhi23Faults : public Dhi23Lab {
  protected:
    void up(bool dhi3 = false) {
        build();
        bring_up(dhi3, 0);
        start_link(false);
        login_target();
    }
    std::optional<Response> tur(Nanoseconds timeout = 5 * kSecond) {
        std::array<uint8_t, 16> cdb{};
        uint16_t tag = 0;
        driver->fcp(target_rpi, cdb, 0, false, {}, 0, false, &tag);
        last_tag = tag;
        return driver->wait_response(0, tag, timeout);
    }
    uint16_t last_tag = 0;
};

TEST_F(Dhi23Faults, FailedMailboxCommandAnswersTheInjectedStatusOnce) {
    up();
    adapter->faults().fail_mailbox(0x0B, 0x0005);
    auto m = mbx(0x0B);
    EXPECT_EQ(driver->mailbox(m), 0x0005);
    m = mbx(0x0B);
    EXPECT_EQ(driver->mailbox(m), 0);
}

TEST_F(Dhi23Faults, HungMailboxCommandKeepsTheOwnerBitAndRaisesNoAttention) {
    up();
    adapter->faults().hang_mailbox(0x0B);
    uint64_t attentions = driver->mailbox_attentions;
    auto m = mbx(0x0B);
    EXPECT_EQ(driver->mailbox(m, 100 * kMillisecond), 0xFFFE);
    EXPECT_EQ(driver->mailbox_attentions, attentions);
    EXPECT_TRUE(driver->host_mailbox_va()[0] & 1);
}

TEST_F(Dhi23Faults, DelayedMailboxAnswerComesLater) {
    up();
    adapter->faults().delay_mailbox(0x0B, 200 * kMillisecond);
    Nanoseconds start = host.now();
    auto m = mbx(0x0B);
    ASSERT_EQ(driver->mailbox(m, 1 * kSecond), 0);
    EXPECT_GE(host.now() - start, 200 * kMillisecond);
}

TEST_F(Dhi23Faults, DroppedResponseNeverArrivesAndTheNextOneDoes) {
    up();
    adapter->faults().drop_responses = 1;
    EXPECT_FALSE(tur(10 * kMillisecond));
    auto r = tur();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 0);
}

TEST_F(Dhi23Faults, DelayedResponseArrivesAfterTheDelay) {
    up();
    adapter->faults().response_delay = 50 * kMillisecond;
    Nanoseconds start = host.now();
    ASSERT_TRUE(tur());
    EXPECT_GE(host.now() - start, 50 * kMillisecond);
}

// A response still delayed when the adapter is reset belongs to an exchange the reset ended: it
// never reaches the rings configured after the reset.
TEST_F(Dhi23Faults, ADelayedResponseDoesNotOutliveAReset) {
    up();
    adapter->faults().response_delay = 50 * kMillisecond;
    std::array<uint8_t, 16> cdb{};
    uint16_t tag = 0;
    driver->fcp(target_rpi, cdb, 0, false, {}, 0, false, &tag);
    host.run_for(kMillisecond);
    bring_up(false, 0);
    ASSERT_TRUE(driver->enable_interrupts(false));
    adapter->faults().response_delay = 0;
    EXPECT_FALSE(driver->wait_response(0, tag, 200 * kMillisecond));
    EXPECT_EQ(adapter->state().rings[0].responses, 0u);
}

// A removed function: both windows read all ones, writes reach nothing, and the response of a
// command it still had never reaches memory.
TEST_F(Dhi23Faults, ASurpriseRemovedFunctionReadsAllOnesAndWritesNothing) {
    up();
    adapter->faults().response_delay = 10 * kMillisecond;
    std::array<uint8_t, 16> cdb{};
    uint16_t tag = 0;
    driver->fcp(target_rpi, cdb, 0, false, {}, 0, false, &tag);
    host.run_for(kMillisecond);
    const uint64_t responses = adapter->state().rings[0].responses;
    adapter->surprise_remove();
    EXPECT_EQ(driver->reg(0), 0xFFFFFFFFu);
    EXPECT_EQ(driver->reg(8), 0xFFFFFFFFu);
    EXPECT_EQ(driver->mem(0), 0xFFFFFFFFu);
    EXPECT_EQ(adapter->state().stats.writes_after_removal, 0u);
    driver->set_reg(12, 0);
    driver->set_mem(0, 0);
    EXPECT_EQ(adapter->state().stats.writes_after_removal, 2u);
    EXPECT_FALSE(driver->wait_response(0, tag, 100 * kMillisecond));
    EXPECT_EQ(adapter->state().rings[0].responses, responses);
}

TEST_F(Dhi23Faults, BadIoTagNamesNoContextOfAnyPool) {
    up();
    adapter->faults().bad_iotag_next = 1;
    EXPECT_FALSE(tur(10 * kMillisecond));  // nothing answers the tag that was sent
    ASSERT_FALSE(driver->responses[0].empty());
    const Response& r = driver->responses[0].back();
    EXPECT_EQ(r.tag() & 0x1FFF, 0x1FFF);
    EXPECT_EQ(r.tag() >> 13, 0);  // still ring 0
}

TEST_F(Dhi23Faults, BadEchoChangesTheCommandAddressOfADhi3Response) {
    up(true);
    std::array<uint8_t, 16> cdb{};
    uint16_t tag = 0;
    adapter->faults().bad_echo_next = 1;
    driver->fcp(target_rpi, cdb, 0, false, {}, 0, false, &tag);
    auto r = driver->wait_response(0, tag);
    ASSERT_TRUE(r);
    const std::vector<uint8_t>& sent = adapter->state().last_iocb.at(0x9C);
    EXPECT_NE(std::memcmp(r->bytes.data() + 32, sent.data() + 32, 8), 0);
    auto good = tur();
    ASSERT_TRUE(good);
    EXPECT_EQ(
        std::memcmp(good->bytes.data() + 32, adapter->state().last_iocb.at(0x9C).data() + 32, 8),
        0);
}

TEST_F(Dhi23Faults, SplitResponseComesAfterAnEntryWithoutTheLastEntryBit) {
    up();
    adapter->faults().split_next_response = 1;
    auto first = tur();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->last());
    auto last = driver->wait_response(0, last_tag);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->last());
}

TEST_F(Dhi23Faults, AsynchronousStatusAndExchangeAbortedEntriesCarryTheirFields) {
    up();
    adapter->post_async_status(1, 0x100, 95);
    adapter->post_exchange_aborted(1, 0x1234);
    ASSERT_TRUE(driver->run_until([&] { return driver->responses[1].size() >= 2; }));
    const Response& a = driver->responses[1][0];
    EXPECT_EQ(a.code(), 0x7C);
    EXPECT_EQ(a.bytes[22] | a.bytes[23] << 8, 0x100);
    EXPECT_EQ(a.context(), 95);
    const Response& x = driver->responses[1][1];
    EXPECT_EQ(x.code(), 0x17);
    EXPECT_EQ(x.context(), 0x1234);
}

TEST_F(Dhi23Faults, RegLoginWhenEveryRpiIsUsedAnswers12) {
    Dhi23Config config;
    config.max_rpi = 1;
    build(config);
    bring_up(false, 0);
    start_link(false);
    auto flogi = driver->els_request(0xFFFFFE, login(0x04));
    ASSERT_TRUE(flogi);
    reg_login(0xFFFFFE, flogi->payload);
    DmaBlock sp = driver->alloc(112, "test service parameters");
    auto m = mbx(0x93);
    set_word(m, 2, 0xFFFFFC);
    set_word(m, 3, 112);
    set_word(m, 4, uint32_t(sp.pa));
    set_word(m, 5, uint32_t(sp.pa >> 32));
    EXPECT_EQ(driver->mailbox(m), 12);
}

// UNREG_LOGIN's flags (word 3): with 0x80000000 the ended login's RPI stays reserved, still
// counted as in use, until a release (0x40000000) frees it; without flags it is free at once. A
// release names a reserved RPI only: a second one, or one naming a live login, answers 0x20 and
// leaves that login working. The adapter holds three RPIs here: fabric, name server and target.
struct UnregCase {
    const char* name;
    uint32_t flags;
    uint16_t reLoginBeforeRelease;  // REG_LOGIN status while the old RPI is not released
};
const UnregCase kUnregs[] = {
    {"KeepFlagReservesTheRpiUntilItsRelease", 0x80000000, 12},
    {"NoFlagFreesTheRpiAtOnce", 0, 0},
};

class Dhi23Unreg : public Dhi23Faults, public ::testing::WithParamInterface<UnregCase> {
  protected:
    uint16_t unreg(uint16_t rpi, uint32_t flags) {
        auto m = mbx(0x14);
        set_word(m, 1, rpi);
        set_word(m, 3, flags);
        return driver->mailbox(m);
    }
    // REG_LOGIN of the target; its RPI through `rpi`.
    uint16_t reg_target(const std::vector<uint8_t>& accept, uint16_t* rpi) {
        DmaBlock sp = driver->alloc(112, "test service parameters");
        std::memcpy(sp.va, accept.data() + 4, 112);
        auto m = mbx(0x93);
        set_word(m, 2, target->port_id());
        set_word(m, 3, 112);
        set_word(m, 4, uint32_t(sp.pa));
        set_word(m, 5, uint32_t(sp.pa >> 32));
        uint16_t status = driver->mailbox(m);
        *rpi = uint16_t(word_of(m, 1));
        return status;
    }
    std::optional<Response> tur_on(uint16_t rpi) {
        std::array<uint8_t, 16> cdb{};
        auto r = driver->fcp(rpi, cdb, 0, false);
        if (!r)
            return std::nullopt;
        return r->rsp;
    }
};

TEST_P(Dhi23Unreg, TheFlagsDecideWhenTheRpiIsFreeAndAReleaseNeverEndsALiveLogin) {
    const UnregCase& c = GetParam();
    Dhi23Config config;
    config.max_rpi = 3;
    build(config);
    bring_up(false, 0);
    start_link(false);
    login_target();
    const uint16_t old = target_rpi;
    EXPECT_EQ(unreg(old, 0x40000000), 0x20);  // a live login is not released
    auto r = tur_on(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 0);

    ASSERT_EQ(unreg(old, c.flags), 0);
    r = tur_on(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 3);
    EXPECT_EQ(r->bytes[16], 0x04);  // the login is gone either way

    auto plogi = driver->els_request(target->port_id(), login(0x03));
    ASSERT_TRUE(plogi);
    uint16_t rpi = 0;
    EXPECT_EQ(reg_target(plogi->payload, &rpi), c.reLoginBeforeRelease);
    if (c.reLoginBeforeRelease != 0) {
        EXPECT_EQ(unreg(old, 0x40000000), 0);
        EXPECT_EQ(unreg(old, 0x40000000), 0x20);  // released once
        ASSERT_EQ(reg_target(plogi->payload, &rpi), 0);
    } else {
        EXPECT_EQ(unreg(old, 0x40000000), 0x20);  // nothing reserved
    }
    auto prli = driver->els_request(target->port_id(), make_prli_fcp_initiator(), rpi);
    ASSERT_TRUE(prli);
    r = tur_on(rpi);
    ASSERT_TRUE(r);
    EXPECT_NE(r->status(), 3);  // the new login carries commands (GOOD or a unit attention)
}

INSTANTIATE_TEST_SUITE_P(Flags, Dhi23Unreg, ::testing::ValuesIn(kUnregs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dhi23Faults, PulledCableEndsOpenFcpExchangesWithLinkDown) {
    up();
    target->set_mode(fabric::TargetMode::kSilent);
    std::array<uint8_t, 16> cdb{};
    uint16_t tag = 0;
    driver->fcp(target_rpi, cdb, 0, false, {}, 0, false, &tag);
    host.run_for(1 * kMillisecond);
    adapter->set_cable(false);
    auto r = driver->wait_response(0, tag);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 3);
    EXPECT_EQ(r->bytes[16], 0x1A);
}

// Ways a command the target holds ends, each with its local reject reason (response byte 16):
// an abort of the one exchange (0x0E naming the RPI and
// the command's tag, answered 0x0F counting it) 0x16; an abort of its LUN's exchanges (0x8C
// with the LUN tag of its word 3, answered 0x8C) 0x25, the abort answering first; the login
// unregistered (UNREG_LOGIN) 0x04.
struct EndCase {
    const char* name;
    uint8_t reason;
    uint8_t abortCode;  // 0: no abort command
};
const EndCase kEnds[] = {
    {"AbortByTag", 0x16, 0x0E},
    {"AbortOfItsLun", 0x25, 0x8C},
    {"LoginUnregistered", 0x04, 0},
};

class Dhi23HeldCommand : public Dhi23Faults, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Dhi23HeldCommand, EndsWithItsReason) {
    const EndCase& c = GetParam();
    up();
    target->set_mode(fabric::TargetMode::kSilent);
    const uint32_t lunTag = 0x00C0FFEE;
    std::array<uint8_t, 16> cdb{};
    uint16_t tag = 0;
    driver->fcp(target_rpi, cdb, 0, false, {}, lunTag, false, &tag);
    host.run_for(1 * kMillisecond);
    uint16_t abortTag = 0;
    if (c.abortCode != 0) {
        abortTag = driver->next_tag(0);
        std::vector<uint8_t> abort = driver->command(c.abortCode, abortTag, target_rpi);
        put_le32(abort.data(), 12, 1);
        put_le32(abort.data(), 20, c.abortCode == 0x0E ? uint32_t(target_rpi) << 16 | tag : lunTag);
        driver->issue(0, abort);
        auto a = driver->wait_response(0, abortTag);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->code(), c.abortCode == 0x0E ? 0x0F : 0x8C);
        EXPECT_EQ(a->word(4), 1u);  // one exchange ended
    } else if (c.reason == 0x04) {
        auto m = mbx(0x14);
        set_word(m, 1, target_rpi);
        ASSERT_EQ(driver->mailbox(m), 0);
    }
    auto r = driver->wait_response(0, tag);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 3);
    EXPECT_EQ(r->bytes[16], c.reason);
}

INSTANTIATE_TEST_SUITE_P(Ends, Dhi23HeldCommand, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- field checks
// ----------------------------------------------------------------------------------

struct FieldCase {
    const char* name;
    uint8_t code;
    std::function<void(std::array<uint8_t, 256>&)> fill;  // a command with one wrong field
};

class Dhi23Strictness : public Dhi23Lab, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(Dhi23Strictness, WrongFieldIsAProtocolErrorAndAnIllegalField) {
    build();
    bring_up(false, 0);
    expect_protocol_errors = true;
    auto m = mbx(GetParam().code);
    GetParam().fill(m);
    EXPECT_EQ(driver->mailbox(m), 0x0003);
    EXPECT_EQ(adapter->state().protocol_errors.size(), 1u);
}

const FieldCase kFields[] = {
    {"ReadRevWithoutItsRequestWord", 0x11, [](auto& m) { set_word(m, 1, 0x08000000); }},
    {"ConfigRingWithTheWrongWord2", 0x09,
     [](auto& m) {
         m[6] = 1;
         set_word(m, 2, 0x08000000);
     }},
    {"ConfigRingForRing4", 0x09,
     [](auto& m) {
         m[4] = 4;
         m[6] = 1;
         set_word(m, 2, 0x08000800);
     }},
    {"InitLinkWithoutATopology", 0x05, [](auto& m) { m[9] = 0x40; }},
    {"InitLinkWithBothTopologies", 0x05, [](auto& m) { m[8] = 0x06; }},
    {"InitLinkSpeedWithoutTheFixedSpeedFlag", 0x05,
     [](auto& m) {
         m[8] = 0x02;
         set_word(m, 3, 4);
     }},
    {"ReadSparmOfTheWrongLength", 0x8D,
     [](auto& m) {
         set_word(m, 3, 100);
         set_word(m, 4, 0x1000);
     }},
    {"RegLoginDidWithItsHighByteSet", 0x93,
     [](auto& m) {
         set_word(m, 2, 0x01FFFFFC);
         set_word(m, 3, 112);
         set_word(m, 4, 0x1000);
     }},
    {"ConfigMsiBitOutsideTheSources", 0x30, [](auto& m) { set_word(m, 2, 0x60008889); }},
    {"DumpOfAnUnknownRegion", 0x17,
     [](auto& m) {
         set_word(m, 1, 0x12);
         m[8] = 7;
     }},
    {"ConfigLinkRaTovInMilliseconds", 0x07,
     [](auto& m) {
         set_word(m, 4, 2000);
         set_word(m, 6, 2000);
     }},
    {"UnregLoginWithAnUnknownFlag", 0x14,
     [](auto& m) {
         set_word(m, 1, 1);
         set_word(m, 3, 0x20000000);
     }},
    {"SetVarMaximumReadCode4", 0x21,
     [](auto& m) {
         set_word(m, 1, 0x100506);
         set_word(m, 2, 4);
     }},
};
INSTANTIATE_TEST_SUITE_P(Fields, Dhi23Strictness, ::testing::ValuesIn(kFields),
                         [](const auto& info) { return std::string(info.param.name); });

struct PcbCase {
    const char* name;
    std::function<void(uint8_t*)> tamper;  // one wrong PCB or CONFIG_PORT field
};

class Dhi23Pcb : public Dhi23Lab, public ::testing::WithParamInterface<PcbCase> {};

TEST_P(Dhi23Pcb, ConfigPortWithAWrongPcbWordIsRefusedAndTheMailboxStaysInAdapterMemory) {
    build();
    ASSERT_TRUE(driver->reset(true));
    expect_protocol_errors = true;
    driver->tamper_pcb = GetParam().tamper;
    EXPECT_EQ(driver->config_port(false, 0), 0x0003);
    EXPECT_FALSE(adapter->state().port_configured);
    EXPECT_EQ(adapter->state().protocol_errors.size(), 1u);
}

const PcbCase kPcbs[] = {
    {"MailboxSize", [](uint8_t* pcb) { put_le32(pcb, 4, 2048); }},
    {"HostMailboxNotAtPcbPlus128", [](uint8_t* pcb) { put_le32(pcb, 8, le32(pcb, 8) + 64); }},
    {"HostGroupAtWord32WithoutErbm", [](uint8_t* pcb) { put_le32(pcb, 16, le32(pcb, 16) - 64); }},
    {"PortGroupAtPlus216WithoutInb", [](uint8_t* pcb) { put_le32(pcb, 24, le32(pcb, 24) - 8); }},
    {"RingWithoutEntries", [](uint8_t* pcb) { put_le32(pcb, 32 + 24 * 2, 0); }},
};
INSTANTIATE_TEST_SUITE_P(Fields, Dhi23Pcb, ::testing::ValuesIn(kPcbs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::corvane::testing
