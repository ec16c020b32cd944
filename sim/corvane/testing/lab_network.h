// The lab network both Corvane models' tests use: switch "sw1" (domain 1) with one target
// ("tgt0", one LUN of 4,096 blocks) attached. The adapter's port is the test's to attach.
#pragma once

#include "sim/fabric/fabric.h"

namespace sim::corvane::testing {

struct LabNetwork {
    fabric::Switch* sw = nullptr;
    fabric::Target* target = nullptr;
};

inline LabNetwork build_lab_network(fabric::Fabric& net, fabric::Wwn target_wwpn,
                                    fabric::Wwn target_wwnn) {
    LabNetwork lab;
    fabric::SwitchConfig sc;
    sc.name = "sw1";
    sc.domain = 1;
    lab.sw = &net.add_switch(sc);
    fabric::TargetConfig tc;
    tc.name = "tgt0";
    tc.wwpn = target_wwpn;
    tc.wwnn = target_wwnn;
    fabric::LunConfig lc;
    lc.lun = 0;
    lc.blocks = 4096;
    tc.luns = {lc};
    lab.target = &net.add_target(tc);
    net.attach(*lab.target, *lab.sw);
    return lab;
}

}  // namespace sim::corvane::testing
