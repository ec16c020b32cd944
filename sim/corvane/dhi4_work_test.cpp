// The WQ engine and the receive path of the DHI-4 model against the fabric: aborts and XB,
// link loss, rejects, SCSI errors, WQE releases, unsolicited ELS and ABTS through the RQ pair
// answered by ELS response and BLS accept WQEs.
#include <gtest/gtest.h>

#include "sim/corvane/testing/dhi4_fixture.h"

namespace sim::corvane::testing {
namespace {

namespace fc = sim::fabric;

// Each test posts hand-built or driver-built WQEs and checks both sides of the result: the
// completions the driver collects from its CQs, and the sequences recorded in sent as they leave
// the port.
class Dhi4Work : public Dhi4Lab {
  protected:
    // Stops short of any login, so each test picks how far to go: bring_up alone for register
    // tests, the link and fabric login for ELS tests, login_target when an RPI for the target is
    // needed.
    void SetUp() override {
        build();
        record_sent();
    }

    // The driver has to be serviced inside the predicate, or frames would never grow while the
    // host runs. n is the total collected since the start of the test, not the number of new ones.
    bool wait_frames(size_t n) {
        return driver->run_until([&] {
            driver->service();
            return driver->frames.size() >= n;
        });
    }

    // READ(10) from LBA 0 (bytes 2-5) for 8 blocks (bytes 7-8), which is 4096 bytes at 512 bytes
    // per block. The rest of the 16-byte CDB field stays zero.
    const std::array<uint8_t, 16> read10{0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
};

// The 128-byte form's immediate FCP_CMND at byte 64 does not exist in a 64-byte entry: the
// firmware refuses the WQE instead of sending a command it never read.
TEST_F(Dhi4Work, AnImmediateFcpCmndBeyondTheEntryIsRefused) {
    login_target();
    ASSERT_EQ(driver->wq[0].entry_size, 64u);
    expect_protocol_errors = true;
    uint16_t xri = driver->next_xri(), tag = driver->next_tag();
    DmaBlock rsp = driver->alloc(64, "test FCP_RSP");
    // wqe_fcp refuses an SGL of fewer than two entries before it looks at the immediate data, with
    // the same local error. Two entries get the WQE past that check, and no data moves through
    // them.
    driver->write_sgl(xri, {{rsp.pa, 32}, {rsp.pa, 64}});
    std::array<uint32_t, 16> w{};
    // A length of 32 is the smallest wqe_fcp accepts, so the position alone is at fault: 64 + 32 =
    // 96, beyond the 64-byte entry.
    w[0] = 0x01000020;  // 32 bytes of immediate data
    w[1] = 64;          // at byte 64 of the entry
    w[3] = 96;
    w[6] = xri | uint32_t(kTargetRpi) << 16;
    w[7] = (0x9Cu << 8) | (2u << 16) | (30u << 24);
    w[9] = tag;
    w[10] = (1u << 7) | (1u << 8) | (1u << 15);
    // 0xFFFF in the upper half names no CQ of its own, so execute_wqe falls back to the CQ bound
    // to the WQ.
    w[11] = 0xFFFF0000u;
    size_t sent_before = sent.size();
    driver->post_wqe(driver->wq[0], w);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    // Status 3 is a local reject, and post_work_completion carries its reason in word 2; 0x06 is
    // illegal command.
    EXPECT_EQ(c->status(), 3);
    EXPECT_EQ(c->w[2], 0x06u);
    EXPECT_EQ(adapter->state().protocol_errors.size(), 1u);
    EXPECT_EQ(sent.size(), sent_before);
}

TEST_F(Dhi4Work, WqecAsksForAWqeReleaseNamingTheConsumedSlotAndWq) {
    login_target();
    // Taken before the post moves the index on. wq_run likewise keeps the slot it read from before
    // it advances get, and that is the number the release must name.
    uint32_t slot = driver->wq[1].index;
    uint16_t tag = driver->next_tag();
    auto w = abort_wqe(1, 0x3F, tag);  // nothing to abort
    // Bit 7 of word 11 is the flag wq_run tests after executing the entry; without it the slot is
    // consumed with no release entry.
    w[11] |= 1u << 7;
    driver->post_wqe(driver->wq[1], w);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
    // No further wait is needed: wq_run posts the release in the same run, right after execute_wqe
    // has returned from completing the abort.
    ASSERT_EQ(driver->releases.size(), 1u);
    EXPECT_EQ(driver->releases[0].w[2] & 0xFFFF, slot);
    EXPECT_EQ(driver->releases[0].w[2] >> 16, driver->wq[1].id);
}

TEST_F(Dhi4Work, AFunctionRemovedBeforeItsDelayedCompletionWritesNothing) {
    login_target();
    adapter->faults().work_completion_delay = kSecond;
    uint16_t tag = driver->next_tag();
    driver->post_wqe(driver->wq[1], abort_wqe(1, 0x3F, tag));  // nothing to abort
    // The predicate never holds, so this runs the full 10 ms: long enough for the WQE to execute,
    // far short of the 1 s delay. The completion is then still a pending host event when the
    // function goes away.
    driver->run_until([] { return false; }, 10 * kMillisecond);
    adapter->surprise_remove();
    // Waiting 3 s carries the host past the moment the delayed completion was due, so its absence
    // is not just a matter of time.
    EXPECT_FALSE(driver->wait_work(tag, 3 * kSecond));
    EXPECT_TRUE(adapter->state().protocol_errors.empty());
}

TEST_F(Dhi4Work, AbortByXriEndsTheCommandBusyThenReportsTheXriAborted) {
    login_target();
    // A silent target leaves the read unanswered, which keeps its exchange open for the abort to
    // find.
    target->set_mode(fc::TargetMode::kSilent);
    uint16_t xri = 0, tag = 0;
    driver->fcp(kTargetRpi, read10, 0, 4096, true, {}, &xri, 0, false, &tag);
    host.run_for(1 * kMillisecond);
    ASSERT_EQ(adapter->state().exchanges.count(xri), 1u);
    uint16_t abort_tag = driver->next_tag();
    driver->post_wqe(driver->wq[0], abort_wqe(1, xri, abort_tag));
    auto command = driver->wait_work(tag);
    auto abort = driver->wait_work(abort_tag);
    ASSERT_TRUE(command && abort);
    // execute_abort ends the victim first, with reason 0x16 (abort requested) and XB set, and then
    // completes the abort to its own tag. XB tells the driver that the XRI stays busy until the
    // XRI-aborted entry arrives.
    EXPECT_EQ(command->status(), 3);
    EXPECT_EQ(command->w[2], 0x16u);
    EXPECT_TRUE(command->xb());
    EXPECT_EQ(abort->status(), 0);
    // This entry is scheduled abts_time after the abort executes, so it needs its own wait. Until
    // it is posted the XRI sits in busy_xris and a WQE reusing it is refused.
    ASSERT_TRUE(driver->run_until([&] {
        driver->service();
        return !driver->xri_aborted.empty();
    }));
    EXPECT_EQ(driver->xri_aborted[0].w[2] & 0xFFFF, xri);
    EXPECT_EQ(driver->xri_aborted[0].status(), 0);
    ASSERT_NE(sent_with(fc::rctl::kBlsAbts), nullptr);
    EXPECT_EQ(sent_with(fc::rctl::kBlsAbts)->ox_id, xri);
}

TEST_F(Dhi4Work, AbortByTagEndsEveryExchangeCarryingTheTag) {
    login_target();
    target->set_mode(fc::TargetMode::kSilent);
    uint16_t tags[4];
    // Three commands carry abort tag 0x55 in word 8 and the last carries 0x66, so a criterion 2
    // abort has to pick by tag and leave one exchange open.
    for (int i = 0; i < 4; ++i)
        driver->fcp(kTargetRpi, read10, 0, 4096, true, {}, nullptr, i < 3 ? 0x55 : 0x66, false,
                    &tags[i]);
    host.run_for(1 * kMillisecond);
    uint16_t abort_tag = driver->next_tag();
    driver->post_wqe(driver->wq[0], abort_wqe(2, 0x55, abort_tag));
    auto abort = driver->wait_work(abort_tag);
    ASSERT_TRUE(abort);
    // Word 1 of the abort's completion holds the number of exchanges it ended.
    EXPECT_EQ(abort->w[1], 3u);
    for (int i = 0; i < 3; ++i) {
        // The victims are looked up without waiting because execute_abort posts their completions
        // ahead of the abort's own.
        ASSERT_EQ(driver->work.count(tags[i]), 1u) << i;
        EXPECT_EQ(driver->work[tags[i]].status(), 3);
    }
    EXPECT_EQ(driver->work.count(tags[3]), 0u);
    EXPECT_EQ(adapter->state().exchanges.size(), 1u);
}

TEST_F(Dhi4Work, AbortWqeOutsideItsLayoutIsRefusedAsAProtocolError) {
    struct Case {
        const char* what;
        uint32_t word;
        uint32_t value;
    };
    // Each value replaces the whole word, so the valid bits are repeated where needed: (1 << 8) |
    // 1 keeps criterion 1 and makes bit 0 the sole deviation.
    const Case cases[] = {
        {"criterion 3", 3, 3u << 8},
        {"word 3 bit 0", 3, (1u << 8) | 1u},
        {"word 10 bit 8", 10, (1u << 9) | (1u << 8)},
        {"word 10 bit 9 clear", 10, 0},
        {"criterion 1 naming no XRI", 8, 0x10000},
    };
    login_target();
    expect_protocol_errors = true;
    for (const Case& k : cases) {
        // Errors pile up over the loop, so each case is measured against the count just before it.
        size_t errors = adapter->state().protocol_errors.size();
        uint16_t tag = driver->next_tag();
        auto w = abort_wqe(1, 0x3F, tag);
        w[k.word] = k.value;
        driver->post_wqe(driver->wq[0], w);
        auto done = driver->wait_work(tag);
        ASSERT_TRUE(done) << k.what;
        // The status matters as much as the error count: execute_abort also logs an unknown
        // criterion but completes with success, so status 3 shows that check_wqe stopped the WQE
        // before it got there.
        EXPECT_EQ(done->status(), 3) << k.what;
        EXPECT_EQ(adapter->state().protocol_errors.size(), errors + 1) << k.what;
    }
}

TEST_F(Dhi4Work, AbortCompletionCanBeMadeToFollowTheXriAbortedEntry) {
    login_target();
    target->set_mode(fc::TargetMode::kSilent);
    // With this fault the abort completes at abts_time + 1, one tick after the XRI-aborted entry.
    // It takes effect when at least one exchange was aborted and XB is not suppressed.
    adapter->faults().abort_completion_after_xri_aborted = true;
    uint16_t xri = 0, tag = 0;
    driver->fcp(kTargetRpi, read10, 0, 4096, true, {}, &xri, 0, false, &tag);
    host.run_for(1 * kMillisecond);
    uint16_t abort_tag = driver->next_tag();
    driver->post_wqe(driver->wq[0], abort_wqe(1, xri, abort_tag));
    auto abort = driver->wait_work(abort_tag);
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->w[1], 1u);
    driver->service();
    ASSERT_EQ(driver->xri_aborted.size(), 1u);  // already there when the abort completed
    EXPECT_EQ(driver->xri_aborted[0].w[2] & 0xFFFF, xri);
}

TEST_F(Dhi4Work, AbortWithoutXbFaultEndsTheCommandWithoutXriAborted) {
    login_target();
    target->set_mode(fc::TargetMode::kSilent);
    // Without XB execute_abort skips the rest of the loop body for the victim: the XRI is not put
    // in busy_xris and no XRI-aborted entry is scheduled.
    adapter->faults().no_xb_on_abort = true;
    uint16_t xri = 0, tag = 0;
    driver->fcp(kTargetRpi, read10, 0, 4096, true, {}, &xri, 0, false, &tag);
    host.run_for(1 * kMillisecond);
    uint16_t abort_tag = driver->next_tag();
    driver->post_wqe(driver->wq[0], abort_wqe(1, xri, abort_tag));
    auto command = driver->wait_work(tag);
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->xb());
    // Gives a wrongly scheduled entry time to appear before the list is checked for being empty.
    host.run_for(10 * kMillisecond);
    driver->service();
    EXPECT_TRUE(driver->xri_aborted.empty());
}

TEST_F(Dhi4Work, UnresponsiveTargetFaultMarksTheXriAbortedEntry) {
    login_target();
    target->set_mode(fc::TargetMode::kSilent);
    // Must be set before the abort executes: execute_abort copies the fault into the scheduled
    // event, so a later change would not reach this entry.
    adapter->faults().unresponsive_target_on_abort = true;
    uint16_t xri = 0, tag = 0;
    driver->fcp(kTargetRpi, read10, 0, 4096, true, {}, &xri, 0, false, &tag);
    host.run_for(1 * kMillisecond);
    driver->post_wqe(driver->wq[0], abort_wqe(1, xri, driver->next_tag()));
    ASSERT_TRUE(driver->run_until([&] {
        driver->service();
        return !driver->xri_aborted.empty();
    }));
    // The XRI-aborted entry now carries local reject in word 0 and the value 2 in word 1; in a
    // normal abort both are 0.
    EXPECT_EQ(driver->xri_aborted[0].status(), 3);
    EXPECT_EQ(driver->xri_aborted[0].w[1] & 0xFF, 2u);
}

TEST_F(Dhi4Work, PulledCableEndsOpenExchangesWithLinkDown) {
    login_target();
    target->set_mode(fc::TargetMode::kSilent);
    uint16_t tag = 0;
    driver->fcp(kTargetRpi, read10, 0, 4096, true, {}, nullptr, 0, false, &tag);
    host.run_for(1 * kMillisecond);
    adapter->set_cable(false);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 3);
    EXPECT_EQ(c->w[2], 0x1Au);
    EXPECT_TRUE(wait_link_event(2));
    // New requests on a link that is down are refused the same way.
    auto r = driver->els_request(0xFFFFFC, make_login(0x03, own_wwpn(), own_wwnn()), kVpi, 1);
    ASSERT_TRUE(r);
    // This reject comes from the link check in execute_wqe, before any exchange is opened, yet it
    // looks the same to the driver as the one that ended the open command.
    EXPECT_EQ(r->cqe.status(), 3);
    EXPECT_EQ(r->cqe.w[2], 0x1Au);
}

TEST_F(Dhi4Work, LsRjtCompletesWithStatus9AndTheReasonInWord2) {
    bring_up();
    start_link();
    fabric_login();
    // The rule goes in after the fabric login and matches PLOGI to the directory server alone, so
    // the login it depends on is not disturbed.
    fc::FaultRule rule;
    rule.match.els_command = fc::els::kPlogi;
    rule.match.d_id = fc::kDirectoryServer;
    rule.action = fc::FaultAction::kReject;
    rule.reason = fc::lsrjt::kUnableToPerform;
    rule.explanation = fc::lsrjt::kInsufficientResources;
    net->add_fault(rule);
    auto r = driver->els_request(0xFFFFFC, make_login(0x03, own_wwpn(), own_wwnn()), kVpi, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cqe.status(), 9);
    // The LS_RJT reason sits in bits 16-23 of word 2 (0x09, unable to perform) and its explanation
    // in bits 8-15 (0x29, insufficient resources).
    EXPECT_EQ((r->cqe.w[2] >> 16) & 0xFF, 0x09u);
    EXPECT_EQ((r->cqe.w[2] >> 8) & 0xFF, 0x29u);
}

TEST_F(Dhi4Work, LocalRejectFaultEndsOnlyThePlannedWqesOfItsCommand) {
    bring_up();
    start_link();
    fabric_login();
    // Logins are finished before the fault is planned, because any ELS request after that counts
    // against its skip.
    node_login(0xFFFFFC, kNameServerRpi);
    // The second ELS request is rejected with "no resources", the third is not; CT requests in
    // between are not of the planned command.
    adapter->faults().reject_wqe(dhi4::kWqeElsRequest, dhi4::kLrNoResources, 1, 1);
    size_t sent_before = sent.size();
    auto login = make_login(0x03, own_wwpn(), own_wwnn());
    // Traced through take_local_reject: this request lowers skip from 1 to 0 and passes, the CT
    // request does not match the command, the second ELS request lowers count from 1 to 0 and is
    // rejected, and the emptied plan is erased, so the third passes.
    auto first = driver->els_request(0xFFFFFC, login, kVpi, 1);
    auto ct = driver->ct_request(kNameServerRpi, make_gid_ft(0x08));
    auto second = driver->els_request(0xFFFFFC, login, kVpi, 1);
    ASSERT_TRUE(first && ct && second);
    EXPECT_EQ(first->cqe.status(), 0);
    EXPECT_EQ(ct->cqe.status(), 0);
    EXPECT_EQ(second->cqe.status(), 3);
    EXPECT_EQ(second->cqe.w[2], 0x11u);
    size_t sent_after_reject = sent.size();
    EXPECT_EQ(sent_after_reject, sent_before + 2);  // the rejected request never left the port
    auto third = driver->els_request(0xFFFFFC, login, kVpi, 1);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->cqe.status(), 0);
    EXPECT_TRUE(adapter->faults().local_rejects.empty());
}

TEST_F(Dhi4Work, CheckConditionCompletesWithTheFcpRspInItsBuffer) {
    login_target();
    std::array<uint8_t, 16> beyond{0x28, 0, 0, 0, 0x10,
                                   0x00, 0, 0, 8, 0};  // LBA 4096: past the end
    auto r = driver->fcp(kTargetRpi, beyond, 0, 4096, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cqe.status(), 1);
    // Byte 11 of FCP_RSP is the SCSI status and byte 10 holds the valid flags. The sense flag is
    // asserted before the sense key is read, since there is no sense data to look at without it.
    EXPECT_EQ(r->rsp[11], 0x02);         // CHECK CONDITION
    ASSERT_TRUE(r->rsp[10] & 0x02);      // sense length valid
    EXPECT_EQ(sense_key(r->rsp), 0x05);  // ILLEGAL REQUEST
    EXPECT_EQ(r->cqe.w[1], 0u);          // nothing transferred
}

TEST_F(Dhi4Work, ShortReadCompletesAsFcpRspErrorWithTheBytesTransferred) {
    login_target();
    // READ(10) of 8 blocks with a buffer (FCP_DL) of 16 blocks: the target sends 4 KB and
    // reports the underrun.
    auto r = driver->fcp(kTargetRpi, read10, 0, 8192, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cqe.status(), 1);
    // Word 1 counts the bytes that arrived, while the residual in bytes 12-15 of FCP_RSP counts
    // those that did not. Both are 4096 here, as 8192 asked for minus 8 blocks of 512 leaves 4096.
    EXPECT_EQ(r->cqe.w[1], 4096u);
    EXPECT_TRUE(r->rsp[10] & 0x08);  // FCP_RESID_UNDER
    EXPECT_EQ(be32(r->rsp.data() + 12), 4096u);
}

TEST_F(Dhi4Work, FcpToAnUnregisteredRpiIsRejectedLocally) {
    login_target();
    // RPI 77 is not registered, so wqe_fcp completes the WQE with reason 0x04 (invalid RPI) and
    // returns false, and no exchange is opened. This is an ordinary reject, not a protocol error.
    auto r = driver->fcp(77, read10, 0, 4096, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cqe.status(), 3);
    EXPECT_EQ(r->cqe.w[2], 0x04u);
}

// UNREG_RPI of a login with commands open on it: each ends at once with a local reject, invalid
// RPI, without exchange busy.
TEST_F(Dhi4Work, UnregRpiEndsTheCommandsOpenOnThatLogin) {
    login_target();
    target->set_mode(fc::TargetMode::kSilent);
    uint16_t tags[2] = {};
    for (uint16_t& tag : tags)
        driver->fcp(kTargetRpi, read10, 0, 4096, true, {}, nullptr, 0, false, &tag);
    host.run_for(1 * kMillisecond);
    // Both commands must be open on the login before it is removed, or the test would not exercise
    // the path that ends them.
    ASSERT_EQ(adapter->state().exchanges.size(), 2u);
    auto m = mqe(0x14);
    put_le16(m.data(), 4, kTargetRpi);
    ASSERT_EQ(driver->mq_command(m), 0);
    for (uint16_t tag : tags) {
        auto c = driver->wait_work(tag);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->status(), 3);
        EXPECT_EQ(c->w[2], 0x04u);
        EXPECT_FALSE(c->xb());
    }
    EXPECT_TRUE(adapter->state().exchanges.empty());
    EXPECT_EQ(driver->mq_command(m), 0x0020);  // not registered any more
}

// UNREG_RPI with scope 3 and RPI 0xFFFF ends every login of the function and the commands
// open on them; a second one finds nothing to end and still succeeds.
TEST_F(Dhi4Work, UnregRpiOfEveryLoginEndsThemAll) {
    login_target();
    target->set_mode(fc::TargetMode::kSilent);
    uint16_t tag = 0;
    driver->fcp(kTargetRpi, read10, 0, 4096, true, {}, nullptr, 0, false, &tag);
    host.run_for(1 * kMillisecond);
    // Guards the check at the end: an RPI table that was empty from the start would make it pass
    // without any work done.
    ASSERT_FALSE(adapter->state().rpis.empty());
    auto m = mqe(0x14);
    put_le16(m.data(), 4, 0xFFFF);
    // The scope is in the top two bits of this halfword: 3 << 14 = 0xC000.
    put_le16(m.data(), 6, 0xC000);
    ASSERT_EQ(driver->mq_command(m), 0);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 3);
    EXPECT_EQ(c->w[2], 0x04u);
    EXPECT_TRUE(adapter->state().rpis.empty());
    // Unlike the form that names one RPI, which answers 0x0020 once that RPI is gone, this form
    // has nothing it could fail to find.
    EXPECT_EQ(driver->mq_command(m), 0);
}

// A command the target never answers ends when its word-7 timer (30 s here) runs out: a local
// reject with reason 0x02, sequence time-out, not before.
TEST_F(Dhi4Work, AnUnansweredCommandEndsWithASequenceTimeoutWhenItsTimerRunsOut) {
    login_target();
    target->set_mode(fc::TargetMode::kSilent);
    uint16_t tag = 0;
    driver->fcp(kTargetRpi, read10, 0, 4096, true, {}, nullptr, 0, false, &tag);
    // One second before the timer is due the exchange must still be open; the next run takes the
    // host to about 31 s, past it.
    host.run_for(29 * kSecond);
    EXPECT_EQ(adapter->state().exchanges.size(), 1u);
    host.run_for(2 * kSecond);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 3);
    EXPECT_EQ(c->w[2], 0x02u);
    EXPECT_TRUE(adapter->state().exchanges.empty());
}

TEST_F(Dhi4Work, WqDoorbellNamingTheWrongSlotIsAProtocolError) {
    expect_protocol_errors = true;
    bring_up();
    // Indexed doorbell form: bits 24-31 post one entry and bits 16-23 claim slot 5. On a queue
    // with nothing posted the adapter expects (0 + 0 + 1 - 1) = slot 0.
    driver->write_reg(0, 0x040, ((5u | 0x100) << 16) | driver->wq[1].id);
    // Checked before the host runs on: wq_doorbell still counts the entry after logging the
    // mismatch, and wq_run would go on to execute a slot nobody wrote.
    ASSERT_EQ(adapter->state().protocol_errors.size(), 1u);
    EXPECT_NE(adapter->state().protocol_errors[0].find("slot 5"), std::string::npos);
}

TEST_F(Dhi4Work, UnsolicitedPlogiArrivesInTheRqPairAndIsAnsweredWithAnElsResponse) {
    login_target();
    target->send_plogi(nport_id);
    ASSERT_TRUE(wait_frames(1));
    const ReceivedFrame& f = driver->frames.front();
    EXPECT_EQ(f.status, 0x10);
    EXPECT_EQ(f.r_ctl(), 0x22);
    EXPECT_EQ(f.type(), 0x01);
    EXPECT_EQ(f.s_id(), target->port_id());
    EXPECT_EQ(f.d_id(), nport_id);
    // F_CTL bit 19 is End_Sequence; it is set because this PLOGI fits in a single frame.
    EXPECT_TRUE(f.f_ctl() & (1u << 19));
    ASSERT_GE(f.payload.size(), 116u);
    EXPECT_EQ(f.payload[0], 0x03);

    // LS_ACC through an ELS response WQE on the received exchange.
    auto acc = make_login(0x02, own_wwpn(), own_wwnn());
    uint16_t xri = driver->next_xri(), tag = driver->next_tag();
    DmaBlock b = driver->alloc(acc.size(), "test LS_ACC");
    std::memcpy(b.va, acc.data(), acc.size());
    // The reply payload is gathered from this posted page, limited to the length in word 3, and
    // not from the address in words 0-2.
    driver->write_sgl(xri, {{b.pa, uint32_t(acc.size())}});
    std::array<uint32_t, 16> w{};
    w[0] = uint32_t(acc.size());
    w[1] = uint32_t(b.pa);
    w[2] = uint32_t(b.pa >> 32);
    w[3] = uint32_t(acc.size());
    // Bit 24 makes local_id_for take the S_ID from this word and not from the registration of the
    // VPI.
    w[4] = nport_id | (1u << 24);
    w[5] = f.s_id();
    w[6] = xri | uint32_t(kVpi) << 16;
    w[7] = (0x95u << 8) | (1u << 2) | (2u << 16);
    // The upper half is the originator's OX_ID. wqe_els_response copies it into the reply and uses
    // the XRI as RX_ID, which ties the LS_ACC to the received PLOGI.
    w[9] = tag | uint32_t(f.ox_id()) << 16;
    w[10] = (1u << 7) | (1u << 9) | (1u << 14);
    w[11] = 8 | 0xFFFF0000u;
    driver->post_wqe(driver->wq[1], w);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
    const fc::Sequence* s = sent_with(fc::rctl::kElsReply);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->d_id, target->port_id());
    EXPECT_EQ(s->ox_id, f.ox_id());
    EXPECT_EQ(s->rx_id, xri);
    EXPECT_EQ(s->payload, acc);
}

TEST_F(Dhi4Work, UnsolicitedAbtsIsAnsweredWithABlsAccept) {
    login_target();
    fc::Sequence abts;
    abts.r_ctl = fc::rctl::kBlsAbts;
    abts.type = fc::fctype::kBls;
    abts.s_id = target->port_id();
    abts.d_id = nport_id;
    abts.ox_id = 0x1234;
    abts.rx_id = 0x5678;
    abts.f_ctl = fc::fctl::kRequest;
    net->inject(abts);
    ASSERT_TRUE(wait_frames(1));
    EXPECT_EQ(driver->frames.front().r_ctl(), 0x81);
    EXPECT_EQ(driver->frames.front().ox_id(), 0x1234);

    uint16_t tag = driver->next_tag();
    std::array<uint32_t, 16> w{};
    w[0] = 0;
    // Words 0-2 are the BA_ACC payload itself. wqe_bls_accept also takes the reply's exchange IDs
    // from this word: OX_ID 0x1234 from the upper half, RX_ID 0x5678 from the lower.
    w[1] = 0x12345678;
    // The SEQ_CNT range of the accept, low 0x0000 and high 0xFFFF, covering the whole exchange.
    w[2] = 0x0000FFFF;
    w[4] = nport_id;
    w[5] = target->port_id();
    w[6] = driver->next_xri() | uint32_t(kVpi) << 16;
    w[7] = (0x97u << 8) | (1u << 2) | (2u << 16);
    w[9] = tag;
    w[10] = 1u << 9;
    w[11] = 8 | 0xFFFF0000u;
    driver->post_wqe(driver->wq[1], w);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
    const fc::Sequence* s = sent_with(fc::rctl::kBlsBaAcc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ox_id, 0x1234);
    EXPECT_EQ(s->rx_id, 0x5678);
    // The WQE words are little-endian in the queue but go on the wire big-endian, so 0x12345678
    // has to appear as 12 34 56 78.
    const std::vector<uint8_t> ba_acc{0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(s->payload, ba_acc);
}

TEST_F(Dhi4Work, LongUnsolicitedSequenceIsSplitIntoFramesEndingOnTheLast) {
    login_target();
    fc::Sequence echo;
    echo.r_ctl = fc::rctl::kElsRequest;
    echo.type = fc::fctype::kEls;
    echo.s_id = target->port_id();
    echo.d_id = nport_id;
    echo.ox_id = 0x0042;
    echo.f_ctl = fc::fctl::kRequest;
    echo.payload.assign(5000, 0xA5);
    echo.payload[0] = fc::els::kEcho;
    net->inject(echo);
    ASSERT_TRUE(wait_frames(3));
    // 5000 bytes in frames of at most 2048: 2048 + 2048 + 904. Only the last may carry
    // End_Sequence, and SEQ_CNT runs 0, 1, 2.
    const size_t sizes[] = {2048, 2048, 904};
    for (int i = 0; i < 3; ++i) {
        const ReceivedFrame& f = driver->frames[size_t(i)];
        EXPECT_EQ(f.payload.size(), sizes[i]) << i;
        EXPECT_EQ(bool(f.f_ctl() & (1u << 19)), i == 2) << i;
        EXPECT_EQ(f.header[14] << 8 | f.header[15], i) << i;  // SEQ_CNT
    }
}

TEST_F(Dhi4Work, SequencePlacedByTheTestControlArrivesWithItsOwnAddressesInFrames) {
    login_target();
    fc::Sequence flogi;
    flogi.r_ctl = fc::rctl::kElsRequest;
    flogi.type = fc::fctype::kEls;
    flogi.s_id = 0x0A0B0C;  // no such port on the fabric
    flogi.d_id = 0xFFFFFE;
    flogi.ox_id = 0x0099;
    flogi.f_ctl = fc::fctl::kRequest;
    flogi.payload.assign(2100, 0x5A);
    flogi.payload[0] = 0x04;
    // Hands the sequence straight to the adapter, not through net->inject, so neither the unknown
    // S_ID nor a D_ID other than the port's own keeps it from arriving.
    adapter->receive_unsolicited(flogi);
    ASSERT_TRUE(wait_frames(2));
    const size_t sizes[] = {2048, 52};
    for (int i = 0; i < 2; ++i) {
        const ReceivedFrame& f = driver->frames[size_t(i)];
        EXPECT_EQ(f.status, 0x10) << i;
        EXPECT_EQ(f.s_id(), 0x0A0B0Cu) << i;
        EXPECT_EQ(f.d_id(), 0xFFFFFEu) << i;
        EXPECT_EQ(f.ox_id(), 0x0099) << i;
        EXPECT_EQ(f.payload.size(), sizes[i]) << i;
        EXPECT_EQ(bool(f.f_ctl() & (1u << 19)), i == 1) << i;
    }
}

TEST_F(Dhi4Work, RqFullFaultReportsTheHeaderRqFull) {
    login_target();
    adapter->faults().rq_full_next = 1;
    target->send_plogi(nport_id);
    ASSERT_TRUE(wait_frames(1));
    // The frame is still reported, but with status 0x12 in place of the 0x10 of a good one.
    EXPECT_EQ(driver->frames.front().status, 0x12);
}

TEST_F(Dhi4Work, FramesWithoutARegisteredFcfiAreDropped) {
    login_target();
    auto m = mqe(0xA2);
    put_le16(m.data(), 8, fcfi);
    ASSERT_EQ(driver->mq_command(m), 0);
    uint64_t dropped = adapter->state().stats.frames_dropped;
    target->send_plogi(nport_id);
    // There is no frame to wait for, so the host runs for a fixed time and the drop counter proves
    // that the PLOGI did reach the port.
    host.run_for(10 * kMillisecond);
    driver->service();
    EXPECT_TRUE(driver->frames.empty());
    EXPECT_GT(adapter->state().stats.frames_dropped, dropped);
}

TEST_F(Dhi4Work, CtResponseOnAReceivedExchangeGoesBackToItsOriginator) {
    login_target();
    fc::Sequence request;
    request.r_ctl = fc::rctl::kUnsolicitedCtl;
    request.type = fc::fctype::kCt;
    request.s_id = target->port_id();
    request.d_id = nport_id;
    request.ox_id = 0x0099;
    request.f_ctl = fc::fctl::kRequest;
    request.payload = make_gid_ft(0x08);
    net->inject(request);
    // The request must have been received before the reply is posted: its entry in
    // received_exchanges is where wqe_sequence_send finds the D_ID for OX_ID 0x0099.
    ASSERT_TRUE(wait_frames(1));
    EXPECT_EQ(driver->frames.front().type(), 0x20);

    // Sequence send (0x82) on the received exchange: no RPI for the peer, OX_ID in word 9.
    std::vector<uint8_t> accept(16);
    accept[0] = 0x01;
    accept[8] = 0x80;
    accept[9] = 0x02;
    uint16_t xri = driver->next_xri(), tag = driver->next_tag();
    DmaBlock b = driver->alloc(accept.size(), "test CT accept");
    std::memcpy(b.va, accept.data(), accept.size());
    driver->write_sgl(xri, {{b.pa, uint32_t(accept.size())}});
    std::array<uint32_t, 16> w{};
    w[0] = uint32_t(accept.size());
    w[1] = uint32_t(b.pa);
    w[2] = uint32_t(b.pa >> 32);
    w[5] = (0x03u << 24) | (0x20u << 16);
    // The upper half, the RPI, is left 0. A registered RPI would take precedence over the received
    // exchange when the D_ID is chosen.
    w[6] = xri;
    w[7] = (0x82u << 8) | (2u << 16);
    w[9] = tag | (0x0099u << 16);
    w[10] = (1u << 9) | (1u << 14);
    w[11] = 8 | 0xFFFF0000u;
    // A nonzero word 12 gives the payload length; word 3, left 0 here, is used only when word 12
    // is 0.
    w[12] = uint32_t(accept.size());
    driver->post_wqe(driver->wq[1], w);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
    const fc::Sequence* s = sent_with(fc::rctl::kSolicitedCtl);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->d_id, target->port_id());
    EXPECT_EQ(s->ox_id, 0x0099);
    EXPECT_EQ(s->rx_id, xri);
    EXPECT_EQ(s->payload, accept);
}

TEST_F(Dhi4Work, SendFrameSendsTheFrameItsHeaderWordsDescribe) {
    login_target();
    std::vector<uint8_t> echo(64, 0x3C);
    echo[0] = fc::els::kEcho;
    DmaBlock b = driver->alloc(echo.size(), "test frame");
    std::memcpy(b.va, echo.data(), echo.size());
    uint16_t tag = driver->next_tag();
    std::array<uint32_t, 16> w{};
    w[0] = uint32_t(echo.size());
    w[1] = uint32_t(b.pa);
    w[2] = uint32_t(b.pa >> 32);
    w[3] = uint32_t(echo.size());
    w[4] = (0x22u << 24) | target->port_id();
    w[5] = nport_id;
    w[6] = driver->next_xri();
    w[7] = 0xE1u << 8;
    w[9] = tag | (0x2E41u << 16);
    w[10] = 0x00204880;
    w[11] = 0xFFFF000A;
    // Header word 2: TYPE 0x01 (ELS) and F_CTL 0x290000, which is First_Sequence, End_Sequence and
    // Sequence_Initiative (bits 21, 19 and 16).
    w[12] = (0x01u << 24) | 0x290000;
    w[13] = 0;
    // The frame's exchange IDs come from here, OX_ID 0x0077 and RX_ID 0xFFFF for unassigned;
    // neither the XRI in word 6 nor the upper half of word 9 reaches the wire.
    w[14] = (0x0077u << 16) | 0xFFFF;
    w[15] = 0;
    driver->post_wqe(driver->wq[1], w);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
    const fc::Sequence* s = sent_with(fc::rctl::kElsRequest);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->d_id, target->port_id());
    EXPECT_EQ(s->type, fc::fctype::kEls);
    EXPECT_EQ(s->f_ctl, 0x290000u);
    EXPECT_EQ(s->ox_id, 0x0077);
    EXPECT_EQ(s->payload, echo);
}

TEST_F(Dhi4Work, DiagnosticLinkAttentionCarriesItsTypeAndExtraCode) {
    bring_up();
    start_link();
    adapter->post_link_attention(5, 1, 0x29);
    ASSERT_TRUE(driver->run_until([&] {
        driver->service();
        return !driver->async_events.empty();
    }));
    const Cqe& e = driver->async_events.front();
    EXPECT_EQ(uint8_t(e.w[3] >> 8), 16);
    // The three arguments come back in order: 5 in byte 1 of word 0, 1 in byte 2 of word 0, and
    // 0x29 in the low seven bits of byte 1 of word 1.
    EXPECT_EQ(uint8_t(e.w[0] >> 8), 5);
    EXPECT_EQ(uint8_t(e.w[0] >> 16), 1);
    EXPECT_EQ(uint8_t(e.w[1] >> 8) & 0x7F, 0x29);
}

TEST_F(Dhi4Work, DroppedWorkCompletionNeverArrives) {
    login_target();
    // The counter goes down by one for each completion it swallows, so the first command loses its
    // completion and the second, issued at 0, gets one.
    adapter->faults().drop_work_completions = 1;
    uint16_t tag = 0;
    driver->fcp(kTargetRpi, read10, 0, 4096, true, {}, nullptr, 0, false, &tag);
    EXPECT_FALSE(driver->wait_work(tag, 100 * kMillisecond));
    auto again = driver->fcp(kTargetRpi, read10, 0, 4096, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cqe.status(), 0);
}

}  // namespace
}  // namespace sim::corvane::testing
