// The lab-file description of a Fibre Channel network (the "network" object of a lab file):
// switches, ISLs, loops, FCoE networks, host ports, targets with LUNs, zones and a schedule
// of topology changes and faults. Builds into a Fabric through its public API only; the
// schema is in README.md.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>

#include "sim/fabric/fabric.h"

namespace sim::fabric {

// A malformed description; what() names the element ("targets[3].luns[0]: ...").
class LabError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Builds the network into `fabric` (which may already hold elements the description refers
// to by name). Scheduled events are put on the host's queue relative to the current time.
void build_network(Fabric& fabric, const nlohmann::json& network);
void build_network_from_text(Fabric& fabric, const std::string& json_text);
void build_network_from_file(Fabric& fabric, const std::string& path);

// One fault rule in lab-file form (also used by scheduled "fault" events).
FaultRule parse_fault_rule(Fabric& fabric, const nlohmann::json& rule);

// "21:00:00:00:5e:00:00:01", "0x210000005e000001" or a number.
Wwn parse_wwn(const nlohmann::json& value);

}  // namespace sim::fabric
