/*
 * Runs a seeded fuzz campaign on an already booted rig and defines the campaigns themselves. Run
 * installs one inbound hook on the host port; an iteration then picks a trigger, arms the hook,
 * calls the stimulus and waits in virtual time, while the hook mutates or drops the first matching
 * frame and disarms itself. Loop and hook share one Armed record, which must be armed before the
 * stimulus and disarmed before the LUNs are verified. A stimulus returns the ids of the requests
 * it submitted, or an empty list when there is nothing to wait for.
 */
#include "tests/fuzz/campaign.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

namespace fuzz {

using sim::kMillisecond;
using sim::kSecond;
using sim::fabric::FrameClass;
using sim::fabric::FrameInfo;
using sim::fabric::HookVerdict;
using sim::fabric::Sequence;
using sim::storport::DataDirection;
using sim::storport::LunAddress;
using sim::storport::ScsiRequest;

namespace {

// Base 0 lets strtoull take decimal, 0x hexadecimal and leading-zero octal, so "0x10" gives 16 and
// "010" gives 8. The whole text must be a number: "10s" stops at the s and yields the fallback, as
// an unset or empty variable does.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 0);
    return end != nullptr && *end == '\0' ? n : fallback;
}

// Every request a stimulus or a check sends ends within this much virtual time: the SCSI
// time-out, Storport's reset escalation and a node's time-out fit in it.
constexpr sim::Nanoseconds kRequestDeadline = 180 * kSecond;

// Runs the simulated host until all ids are done, or returns false once `within` of virtual time
// has passed from now. An empty list counts as done, which is what lets a stimulus without
// requests pass.
bool WaitAll(Rig& rig, const std::vector<uint64_t>& ids, sim::Nanoseconds within) {
    return rig.host->run_until(
        [&] {
            return std::all_of(ids.begin(), ids.end(),
                               [&](uint64_t id) { return rig.adapter->done(id); });
        },
        rig.host->now() + within);
}

// The 10-byte READ and WRITE layout, with address and block count big-endian: LBA 1032 becomes 00
// 00 04 08 in bytes 2 to 5, and 8 blocks become 00 08 in bytes 7 and 8.
std::vector<uint8_t> Cdb10(uint8_t op, uint32_t lba, uint16_t blocks) {
    return {op,           0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}

// The returned id is what WaitAll polls and take_result redeems. For a read, `data` is the buffer
// to fill, so its size has to match the transfer length in the CDB.
uint64_t Submit(Rig& rig, LunAddress lun, std::vector<uint8_t> cdb, DataDirection dir,
                std::vector<uint8_t> data) {
    ScsiRequest r;
    r.address = lun;
    r.cdb = std::move(cdb);
    r.direction = dir;
    r.data = std::move(data);
    return rig.adapter->submit(std::move(r));
}

// The same seed gives the same bytes, so a replay writes identical data. Each draw fills eight
// bytes, lowest byte first, and the inner bound cuts the last draw short when the size is no
// multiple of 8.
std::vector<uint8_t> Pattern(size_t bytes, uint64_t seed) {
    std::vector<uint8_t> data(bytes);
    Rng rng(seed);
    for (size_t i = 0; i < bytes; i += 8) {
        uint64_t v = rng.next();
        for (size_t j = 0; j < 8 && i + j < bytes; j++)
            data[i + j] = uint8_t(v >> (8 * j));
    }
    return data;
}

// A write of a pattern and its read-back on every LUN of the rig; the failure, or empty.
std::string VerifiedWriteAndRead(Rig& rig, uint64_t seed) {
    constexpr uint16_t kBlocks = 8;
    // Seeds map to 512 slots of 8 blocks, from LBA 1024 to 5112; seed 1 gives (128 + 1) * 8 =
    // 1032. The slots lie above the blocks at 64 and 96 that ReadSome and WriteSome use, so a
    // stimulus cannot overwrite the data under check.
    const uint32_t lba = uint32_t(128 + seed % 512) * kBlocks;
    for (const LunAddress& lun : rig.luns) {
        // Adding the LUN number gives the LUNs different patterns within one check, so data that
        // went to the wrong LUN does not compare equal.
        const std::vector<uint8_t> data = Pattern(size_t(kBlocks) * rig.block_size, seed + lun.lun);
        const uint64_t w = Submit(rig, lun, Cdb10(0x2A, lba, kBlocks), DataDirection::Out, data);
        if (!WaitAll(rig, {w}, kRequestDeadline))
            return "the write to LUN " + std::to_string(lun.lun) + " did not complete";
        sim::storport::ScsiResult wr = rig.adapter->take_result(w);
        if (!wr.ok()) {
            char text[96];
            std::snprintf(text, sizeof text, "the write to LUN %u ended with SRB status %02x",
                          unsigned(lun.lun), unsigned(wr.srb_status));
            return text;
        }
        // The buffer starts zeroed rather than as a copy of the pattern, so a read that reports
        // success without moving data fails the comparison.
        const uint64_t r = Submit(rig, lun, Cdb10(0x28, lba, kBlocks), DataDirection::In,
                                  std::vector<uint8_t>(data.size()));
        if (!WaitAll(rig, {r}, kRequestDeadline))
            return "the read of LUN " + std::to_string(lun.lun) + " did not complete";
        sim::storport::ScsiResult rr = rig.adapter->take_result(r);
        if (!rr.ok() || rr.data != data)
            return "the read of LUN " + std::to_string(lun.lun) +
                   (rr.ok() ? " returned other data" : " failed");
    }
    return "";
}

// State shared by the loop in Run and the inbound hook. The loop sets trigger, rng and armed and
// clears hit; the hook clears armed, sets hit and fills in the rest. Mutation, frame and original
// belong to the current iteration only while hit is true, since they are not reset.
struct Armed {
    const Trigger* trigger = nullptr;
    bool armed = false;
    bool hit = false;
    Rng rng{0};
    Mutation mutation;
    std::string frame;
    std::vector<uint8_t> original;
};

}  // namespace

Settings SettingsFromEnvironment(unsigned default_iterations) {
    Settings s;
    s.seed = EnvNumber("FUZZ_SEED", 1);
    s.iterations = unsigned(EnvNumber("FUZZ_ITERS", default_iterations));
    s.verbose = EnvNumber("FUZZ_VERBOSE", 0) != 0;
    // At least 1, because the loop takes the iteration number modulo this value and 0 would divide
    // by zero.
    s.check_every = unsigned(std::max<uint64_t>(1, EnvNumber("FUZZ_CHECK_EVERY", 10)));
    const char* budget = std::getenv("FUZZ_BUDGET_S");
    if (budget != nullptr && *budget != '\0')
        s.budget_seconds = std::strtod(budget, nullptr);
    return s;
}

// Call it with no test failure recorded yet: the loop looks at the failure state of the whole
// test, so an older failure would be reported as a finding of iteration 0.
Outcome Run(Rig& rig, const Campaign& campaign, const Settings& settings) {
    Outcome out;
    Armed a;
    // Frames pass unchanged unless the hook is armed and the class matches. A trigger command of 0
    // matches any command, otherwise it must be equal.
    rig.port->set_inbound_hook([&a](Sequence& s, const FrameInfo& info) {
        if (!a.armed || info.frame_class != a.trigger->frame ||
            (a.trigger->command != 0 && info.command != a.trigger->command))
            return HookVerdict::kDeliver;
        // Disarming first makes this one mutation per iteration: retries and later frames of the
        // same class arrive intact, so the driver has a chance to recover.
        a.armed = false;
        a.hit = true;
        a.frame = s.describe();
        // Copied before Apply changes the payload in place, so that the report can show what the
        // peer really sent.
        a.original = s.payload;
        a.mutation = PickMutation(a.rng, s.payload.size());
        return Apply(a.mutation, s.payload) ? HookVerdict::kDeliver : HookVerdict::kDrop;
    });
    // This generator draws once per iteration and serves the trigger choice alone, so the sequence
    // of triggers depends on the seed and not on which frames were hit.
    Rng pick(settings.seed);
    const auto started = std::chrono::steady_clock::now();
    // Builds the report and records it as a test failure. The replay count is iteration + 1
    // because iterations count from 0: a finding in iteration 9 needs FUZZ_ITERS=10 to be reached
    // again.
    auto finding = [&](unsigned iteration, const std::string& what) {
        std::ostringstream text;
        text << "finding in campaign " << campaign.name << ": " << what
             << "\n  replay: FUZZ_SEED=" << settings.seed << " FUZZ_ITERS=" << iteration + 1
             << "\n  iteration " << iteration << ", trigger " << a.trigger->name;
        if (a.hit)
            text << ", mutation: " << a.mutation.describe() << "\n  frame " << a.frame
                 << "\n  payload as sent by the peer:\n"
                 << Hex(a.original);
        else
            text << ", no frame mutated";
        out.finding = text.str();
        ADD_FAILURE() << *out.finding;
    };
    for (unsigned i = 0; i < settings.iterations; i++) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Looked at between iterations, so one that has started runs to its end. Running out of
        // budget ends the campaign without a finding.
        if (elapsed > settings.budget_seconds)
            break;
        a.trigger = &campaign.triggers[pick.below(campaign.triggers.size())];
        // A fresh generator from seed and iteration number keeps mutations independent of each
        // other: an iteration whose frame never came draws nothing, and the next one still gets
        // the same mutation.
        a.rng = Rng(settings.seed * 0x100000001B3ull + i);
        a.hit = false;
        // Armed before the stimulus is called, since many stimuli run the host themselves and
        // their frames pass the hook before they return.
        a.armed = true;
        const std::vector<uint64_t> ids = a.trigger->stimulus(rig);
        const bool completed = WaitAll(rig, ids, kRequestDeadline);
        // Time for late frames and their consequences, with the hook still armed. For a stimulus
        // that neither waits nor returns ids, such as Rescan, this is the wait it gets here.
        rig.host->run_for(500 * kMillisecond);
        // Without this a trigger that met no frame would stay armed and mutate the traffic of the
        // verified write and read below.
        a.armed = false;
        out.mutated += a.hit;
        if (settings.verbose)
            std::printf("iteration %u: %s: %s%s%s\n", i, a.trigger->name.c_str(),
                        a.hit ? a.mutation.describe().c_str() : "no frame mutated",
                        a.hit ? " of " : "", a.hit ? a.frame.c_str() : "");
        // Tested before the completion result, so that a recorded failure is named as the cause
        // even if a request also hung.
        if (::testing::Test::HasFailure()) {
            finding(i, "a host rule fired or a check failed (above)");
            break;
        }
        if (!completed) {
            finding(i, "a request of the stimulus did not complete");
            break;
        }
        // The results are dropped whatever their status: a damaged frame may well fail its
        // request, and the rule here is just that the request ends.
        for (uint64_t id : ids)
            rig.adapter->take_result(id);
        // True at the end of each group: with 10 it holds for i = 9, 19, 29, and with 1 for every
        // i.
        if (i % settings.check_every == settings.check_every - 1) {
            // The retries below use the same seed, so they repeat the same addresses and patterns,
            // write included.
            std::string failed = VerifiedWriteAndRead(rig, settings.seed + i);
            if (!failed.empty()) {
                // Recovery as an administrator would try it: the fabric names the target
                // again (and the disks are rescanned), then the cable is pulled and put back.
                rig.fabric->send_rscn({rig.target->port_id()}, rig.port->port_id());
                rig.host->run_for(10 * kSecond);
                rig.adapter->rescan();
                failed = VerifiedWriteAndRead(rig, settings.seed + i);
            }
            if (!failed.empty()) {
                rig.set_link(false);
                rig.host->run_for(2 * kSecond);
                rig.set_link(true);
                rig.host->run_for(30 * kSecond);
                rig.adapter->rescan();
                failed = VerifiedWriteAndRead(rig, settings.seed + i);
            }
            // The recorded failures are looked at again because the check and the recovery steps
            // can add one even when the data came back right.
            if (!failed.empty() || ::testing::Test::HasFailure()) {
                finding(i, "the port or target stayed unusable: " + failed);
                break;
            }
        }
        // Reached only without a finding, so a finding in iteration 9 leaves the count at 9.
        out.iterations = i + 1;
    }
    // The hook holds a reference to the local `a`, so it has to be gone before this function
    // returns; the loop leaves by break and not by return for that reason.
    rig.port->set_inbound_hook(nullptr);
    std::printf("campaign %s: %u iterations, %u frames mutated, seed %llu\n", campaign.name.c_str(),
                out.iterations, out.mutated, (unsigned long long)settings.seed);
    return out;
}

// ---- the campaigns -------------------------------------------------------------------------

namespace {

// An unsolicited request of the target, which the mutation hits on its way to the host port.
Trigger Unsolicited(const char* name, uint8_t command,
                    std::function<void(sim::fabric::Target&, uint32_t)> send) {
    // `send` is captured by value because the trigger outlives this call. The 2 seconds let the
    // request reach the port and be answered while the hook is armed.
    return {name, FrameClass::kElsRequest, command, [send](Rig& rig) {
                send(*rig.target, rig.port->port_id());
                rig.host->run_for(2 * kSecond);
                return std::vector<uint64_t>{};
            }};
}

// The fabric names the target in an RSCN: the driver checks it again (ADISC, or PLOGI and
// PRLI), asking the name server first.
std::vector<uint64_t> RscnForTarget(Rig& rig) {
    rig.fabric->send_rscn({rig.target->port_id()}, rig.port->port_id());
    rig.host->run_for(5 * kSecond);
    return {};
}

// The target logs the host out; the RSCN that follows brings the driver back to it.
std::vector<uint64_t> LogoThenRscn(Rig& rig) {
    rig.target->send_logo(rig.port->port_id());
    // Lets the logout take effect before the RSCN names the target again.
    rig.host->run_for(1 * kSecond);
    return RscnForTarget(rig);
}

// A fabric-wide RSCN: the whole name-server list is read again.
std::vector<uint64_t> FabricRscn(Rig& rig) {
    rig.fabric->send_rscn({0x03000000}, rig.port->port_id());
    rig.host->run_for(5 * kSecond);
    return {};
}

// The link bounces: fabric login, name-server and management-server registrations anew.
std::vector<uint64_t> LinkBounce(Rig& rig) {
    // The link is up again on return, so the next trigger starts from a connected port.
    rig.set_link(false);
    rig.host->run_for(2 * kSecond);
    rig.set_link(true);
    rig.host->run_for(20 * kSecond);
    return {};
}

// Picks by the virtual clock instead of a generator, which a replay reproduces: with two LUNs,
// 1500 ms gives index 0 and 1501 ms index 1. The rig must have at least one LUN.
LunAddress AnyLun(Rig& rig) {
    return rig.luns[size_t(rig.host->now() / kMillisecond) % rig.luns.size()];
}

std::vector<uint64_t> ReadSome(Rig& rig) {
    return {Submit(rig, AnyLun(rig), Cdb10(0x28, 64, 8), DataDirection::In,
                   std::vector<uint8_t>(8 * rig.block_size))};
}

std::vector<uint64_t> WriteSome(Rig& rig) {
    return {Submit(rig, AnyLun(rig), Cdb10(0x2A, 96, 8), DataDirection::Out,
                   Pattern(8 * rig.block_size, 7))};
}

std::vector<uint64_t> TestUnitReady(Rig& rig) {
    return {Submit(rig, AnyLun(rig), std::vector<uint8_t>(6, 0), DataDirection::None, {})};
}

// The allocation length 0xFF equals the buffer size. The page code counts only with evpd set;
// callers pass 0 for standard data.
std::vector<uint64_t> Inquiry(Rig& rig, bool evpd, uint8_t page) {
    return {Submit(rig, AnyLun(rig), {0x12, uint8_t(evpd ? 1 : 0), page, 0, 0xFF, 0},
                   DataDirection::In, std::vector<uint8_t>(0xFF))};
}

// Sent to LUN 0 of the first LUN's path and target. Bytes 6 to 9 hold the allocation length
// 0x1000, the size of the buffer.
std::vector<uint64_t> ReportLuns(Rig& rig) {
    return {Submit(rig, {rig.luns[0].path, rig.luns[0].target, 0},
                   {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, DataDirection::In,
                   std::vector<uint8_t>(0x1000))};
}

std::vector<uint64_t> ReadCapacity16(Rig& rig) {
    return {Submit(rig, AnyLun(rig), {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
                   DataDirection::In, std::vector<uint8_t>(32))};
}

std::vector<uint64_t> Rescan(Rig& rig) {
    rig.adapter->rescan();
    return {};
}

}  // namespace

// The RSCN entry stands apart because the fabric sends it, not the target, so Unsolicited cannot
// build it.
Campaign UnsolicitedElsCampaign() {
    using T = sim::fabric::Target;
    Campaign c;
    c.name = "unsolicited_els";
    c.default_iterations = 300;
    c.triggers = {
        Unsolicited("PLOGI", 0x03, [](T& t, uint32_t to) { t.send_plogi(to); }),
        Unsolicited("LOGO", 0x05, [](T& t, uint32_t to) { t.send_logo(to); }),
        Unsolicited("PRLO", 0x21, [](T& t, uint32_t to) { t.send_prlo(to); }),
        Unsolicited("ADISC", 0x52, [](T& t, uint32_t to) { t.send_adisc(to); }),
        Unsolicited("PDISC", 0x50, [](T& t, uint32_t to) { t.send_pdisc(to); }),
        Unsolicited("PRLI", 0x20, [](T& t, uint32_t to) { t.send_prli(to); }),
        Unsolicited("RTV", 0x0E, [](T& t, uint32_t to) { t.send_rtv(to); }),
        Unsolicited("RLS", 0x0F, [](T& t, uint32_t to) { t.send_rls(to); }),
        Unsolicited("ECHO", 0x10, [](T& t, uint32_t to) { t.send_echo(to, 64); }),
        Unsolicited("RNID", 0x78, [](T& t, uint32_t to) { t.send_rnid(to); }),
        Unsolicited("RPS", 0x56, [](T& t, uint32_t to) { t.send_rps(to); }),
        Unsolicited("RPL", 0x57, [](T& t, uint32_t to) { t.send_rpl(to); }),
        Unsolicited("LIRR", 0x7A, [](T& t, uint32_t to) { t.send_lirr(to); }),
        {"RSCN", FrameClass::kElsRequest, 0x61, RscnForTarget},
    };
    return c;
}

Campaign ElsReplyCampaign() {
    Campaign c;
    c.name = "els_replies";
    c.default_iterations = 30;
    // Command 0 hits the first ELS reply of the stimulus. The entries with a command let earlier
    // replies through intact, so the mutation reaches a later step of the login.
    c.triggers = {
        {"RSCN for the target", FrameClass::kElsReply, 0, RscnForTarget},
        {"LOGO then RSCN", FrameClass::kElsReply, 0, LogoThenRscn},
        {"link bounce", FrameClass::kElsReply, 0, LinkBounce},
        // The first PLOGI after the fabric login is the name server's, then the target's.
        {"link bounce, PLOGI", FrameClass::kElsReply, 0x03, LinkBounce},
        {"link bounce, PRLI", FrameClass::kElsReply, 0x20, LinkBounce},
        {"LOGO then RSCN, PLOGI", FrameClass::kElsReply, 0x03, LogoThenRscn},
        {"LOGO then RSCN, PRLI", FrameClass::kElsReply, 0x20, LogoThenRscn},
    };
    return c;
}

Campaign CtAnswerCampaign() {
    Campaign c;
    c.name = "ct_answers";
    c.default_iterations = 30;
    c.triggers = {
        {"RSCN for the target", FrameClass::kCtReply, 0, RscnForTarget},
        {"fabric-wide RSCN", FrameClass::kCtReply, 0, FabricRscn},
        {"link bounce", FrameClass::kCtReply, 0, LinkBounce},
    };
    return c;
}

Campaign FcpResponseCampaign() {
    Campaign c;
    c.name = "fcp_rsp";
    c.default_iterations = 400;
    // TEST UNIT READY has operation code 0x00, which the hook takes as any command, so that entry
    // hits the first response to arrive.
    c.triggers = {
        {"READ", FrameClass::kFcpRsp, 0x28, ReadSome},
        {"WRITE", FrameClass::kFcpRsp, 0x2A, WriteSome},
        {"TEST UNIT READY", FrameClass::kFcpRsp, 0x00, TestUnitReady},
        {"INQUIRY", FrameClass::kFcpRsp, 0x12, [](Rig& r) { return Inquiry(r, false, 0); }},
    };
    return c;
}

// The mutated data is not compared with anything; what counts is that the driver copes with it and
// that the later verified read is right.
Campaign ScsiDataCampaign() {
    Campaign c;
    c.name = "scsi_data";
    c.default_iterations = 200;
    c.triggers = {
        {"standard INQUIRY", FrameClass::kFcpData, 0x12,
         [](Rig& r) { return Inquiry(r, false, 0); }},
        {"VPD page 0x00", FrameClass::kFcpData, 0x12, [](Rig& r) { return Inquiry(r, true, 0); }},
        {"VPD page 0x80", FrameClass::kFcpData, 0x12,
         [](Rig& r) { return Inquiry(r, true, 0x80); }},
        {"VPD page 0x83", FrameClass::kFcpData, 0x12,
         [](Rig& r) { return Inquiry(r, true, 0x83); }},
        {"REPORT LUNS", FrameClass::kFcpData, 0xA0, ReportLuns},
        {"READ CAPACITY (16)", FrameClass::kFcpData, 0x9E, ReadCapacity16},
        {"rescan", FrameClass::kFcpData, 0, Rescan},
        {"READ", FrameClass::kFcpData, 0x28, ReadSome},
    };
    return c;
}

Campaign DhChapCampaign() {
    Campaign c;
    c.name = "dhchap";
    c.default_iterations = 100;
    c.triggers = {
        {"switch re-authenticates", FrameClass::kAuthEls, 0,
         [](Rig& rig) {
             rig.fabric->start_authentication(rig.port->port_id());
             rig.host->run_for(5 * kSecond);
             return std::vector<uint64_t>{};
         }},
        {"link bounce", FrameClass::kAuthEls, 0, LinkBounce},
    };
    return c;
}

}  // namespace fuzz
