// Diagnostic services of the Tavrin firmware: the D-Port test (mailbox 0x47 to start it or to
// fetch its result, events 0x8080 started and done, or a test the switch starts) and the restart
// of the NIC function's firmware (0x3D) on the 26xx class. The link is left as it is while a
// test runs. Mailbox intake is mailbox.cpp's.
#include <cstring>

#include "sim/tavrin/impl.h"
#include "sim/tavrin/mailbox_codes.h"

namespace sim::tavrin {

namespace {

constexpr uint16_t kDPortEvent = 0x8080;
constexpr uint16_t kDPortStarted = 0;
constexpr uint16_t kDPortPassed = 1;
constexpr uint16_t kDPortFailed = 2;
constexpr uint16_t kDPortNotEnabled = 0x8061;  // 0x4005 mailbox 1: the NVRAM has not enabled D-Port
constexpr uint16_t kDPortNoResult = 0x8062;    // 0x4005 mailbox 1: no finished test to report
constexpr uint32_t kOptions1DPort = 0x00000080;  // firmware options 1 bit 7
constexpr size_t kDPortResultBytes = 64;
constexpr Nanoseconds kDPortStartLatency = kMillisecond;

}  // namespace

// D-Port: mailbox 1 = 1 (link down) or 2 (link ready) starts or restarts the test and answers
// at once; mailbox 1 = 0 writes the last result (64 bytes) to mailboxes 2/3/6/7.
void TavrinAdapter::Impl::mbx_dport(const Mailboxes& in, const Reply& reply) {
    Mailboxes out{};
    const uint16_t option = in[1];
    if (option == 0) {
        if (!s.dport.result_ready) {
            out[0] = st::kCommandError;
            out[1] = kDPortNoResult;
            reply(out, 8);
            return;
        }
        uint8_t result[kDPortResultBytes] = {};
        put_le16(&result[0], s.dport.result);
        put_le16(&result[2], s.dport.option);
        put_le16(&result[4], s.dport.detail);
        if (!dma_write(mailbox_address(in), result, sizeof result)) {
            reply.status(st::kParameterError);
            return;
        }
        reply.status(st::kComplete);
        return;
    }
    if (option != 1 && option != 2) {
        reply.status(st::kParameterError);
        return;
    }
    if (!s.icb || !(s.icb->options1 & kOptions1DPort)) {
        out[0] = st::kCommandError;
        out[1] = kDPortNotEnabled;
        reply(out, 8);
        return;
    }
    reply.status(st::kComplete);
    start_dport(option, false);
}

// Starts a test (an earlier one still running is abandoned): 0x8080 with mailbox 1 = 0 a moment
// later, 0x8080 with 1 (passed) or 2 (failed, mailbox 2 = the failure detail) after
// dport_duration.
void TavrinAdapter::Impl::start_dport(uint16_t option, bool by_switch) {
    DPortState& d = s.dport;
    d.running = true;
    d.by_switch = by_switch;
    d.option = option;
    d.result_ready = false;
    ++d.tests;
    const uint64_t run = ++dport_run;
    const uint64_t firmware = epoch;
    host().schedule(
        kDPortStartLatency,
        [this, run, firmware] {
            if (run != dport_run || firmware != epoch || s.risc != RiscState::kReady)
                return;
            post_async({kDPortEvent, kDPortStarted, 0, 0, 0, 0, 0, 0});
        },
        "tavrin: D-Port started");
    host().schedule(
        c.dport_duration,
        [this, run, firmware] {
            if (run != dport_run || firmware != epoch || s.risc != RiscState::kReady)
                return;
            DPortState& t = s.dport;
            t.running = false;
            t.result = f.dport_failure ? kDPortFailed : kDPortPassed;
            t.detail = f.dport_failure.value_or(0);
            t.result_ready = true;
            post_async({kDPortEvent, t.result, t.detail, 0, 0, 0, 0, 0});
        },
        "tavrin: D-Port done");
}

// RESTART_NIC_FW: the NIC function's firmware of a 26xx-class card starts again; the FC side
// goes on undisturbed.
void TavrinAdapter::Impl::mbx_restart_nic(const Reply& reply) {
    if (!fam.class26) {
        reply.status(st::kInvalidCommand);
        return;
    }
    ++s.nic_restarts;
    Mailboxes out{};
    out[0] = st::kComplete;
    reply(out, 8);
}

void TavrinAdapter::dport_by_switch() {
    if (state_.risc == RiscState::kReady)
        impl_->start_dport(0, true);
}

}  // namespace sim::tavrin
