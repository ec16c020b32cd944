// A network fuzz campaign: a driver booted once to a logged-in state with one target of two
// LUNs, then iterations of one trigger (a stimulus and the class of frame it provokes) and one
// mutation of the first such frame on its way to the host port. After each iteration no host
// rule may have fired and every request the stimulus sent must have completed; every tenth
// iteration a verified write and read of both LUNs must succeed, after at most one recovery by
// RSCN and then one by a link bounce. Anything else is a finding: the campaign stops and prints
// the seed, the iteration, the trigger, the mutation and the frame in hex.
//
// FUZZ_SEED (default 1), FUZZ_ITERS (default: the campaign's own, a few seconds' worth) and
// FUZZ_BUDGET_S (wall-clock seconds, default 60) replay and bound a run; FUZZ_VERBOSE=1 prints every iteration
// and FUZZ_CHECK_EVERY=n verifies the LUNs every n iterations (1 narrows a finding down).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/storport/port.h"
#include "sim/fabric/fabric.h"
#include "tests/fuzz/mutator.h"

namespace fuzz {

// What a campaign drives: the booted adapter, its host port and the target of two LUNs.
struct Rig {
    sim::Host* host = nullptr;
    sim::fabric::Fabric* fabric = nullptr;
    sim::fabric::HostPort* port = nullptr;
    sim::fabric::Target* target = nullptr;
    sim::storport::Adapter* adapter = nullptr;
    std::vector<sim::storport::LunAddress> luns;  // the target's two LUNs as Storport found them
    std::function<void(bool up)> set_link;        // the cable pulled (false) or plugged in
    uint32_t block_size = 512;
};

// One stimulus and the frames it provokes that the mutation may hit: inbound frames of `frame`
// (and, when `command` is not 0, of that ELS/CT command or CDB operation code).
struct Trigger {
    std::string name;
    sim::fabric::FrameClass frame;
    uint16_t command = 0;
    // Starts the stimulus; returns the requests it submitted, which must complete.
    std::function<std::vector<uint64_t>(Rig&)> stimulus;
};

struct Campaign {
    std::string name;
    std::vector<Trigger> triggers;
    unsigned default_iterations = 100;  // what the test command runs: a fixed, replayable run
};

struct Settings {
    uint64_t seed = 1;
    unsigned iterations = 40;
    double budget_seconds = 60;  // a bound on wall-clock time, not the usual end of a run
    bool verbose = false;      // a line per iteration: trigger and mutation
    unsigned check_every = 10;  // the verified write and read after this many iterations
};
Settings SettingsFromEnvironment(unsigned default_iterations);

struct Outcome {
    unsigned iterations = 0;  // run to the end without a finding
    unsigned mutated = 0;     // iterations whose trigger frame was seen and mutated
    std::optional<std::string> finding;
};

// Runs the campaign on the rig; a finding is also reported as a test failure.
Outcome Run(Rig& rig, const Campaign& campaign, const Settings& settings);

// The campaigns, each for any rig. `els_replies` and `ct_answers` rely on the driver logging
// in to the target again after an RSCN naming it or the target's LOGO.
Campaign UnsolicitedElsCampaign();
Campaign ElsReplyCampaign();
Campaign CtAnswerCampaign();
Campaign FcpResponseCampaign();
Campaign ScsiDataCampaign();
// For a rig whose switch requires DH-CHAP.
Campaign DhChapCampaign();

// Every campaign, as the test programs run them (one case each).
struct CampaignCase {
    const char* name;
    Campaign (*make)();
};
inline constexpr CampaignCase kCampaigns[] = {
    {"UnsolicitedEls", UnsolicitedElsCampaign},
    {"ElsReplies", ElsReplyCampaign},
    {"CtAnswers", CtAnswerCampaign},
    {"FcpResponse", FcpResponseCampaign},
    {"ScsiData", ScsiDataCampaign},
};
inline void PrintTo(const CampaignCase& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace fuzz
