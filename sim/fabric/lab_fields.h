// Field readers of the lab-file parser, shared by the parts of the fabric model that read
// their own elements of the "network" object (the NVMe ports). Internal to the fabric model.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "sim/fabric/fabric.h"

namespace sim::fabric {

namespace labfile {
// Throws LabError "where: what".
[[noreturn]] void fail(const std::string& where, const std::string& what);
// A number, or a string holding one ("0x…").
uint64_t parse_number(const nlohmann::json& v, const std::string& where);
uint64_t number(const nlohmann::json& obj, const char* key, uint64_t fallback,
                const std::string& where);
bool flag(const nlohmann::json& obj, const char* key, bool fallback, const std::string& where);
std::string text(const nlohmann::json& obj, const char* key, const std::string& fallback,
                 const std::string& where);
}  // namespace labfile

// A targets[] entry with an "nvme" object: the NVMe port with its subsystems and scheduled
// events (nvme/lab.cpp).
Target& nvme_lab_port(Fabric& fabric, const TargetConfig& port, const nlohmann::json& nvme,
                      const std::string& where);

}  // namespace sim::fabric
