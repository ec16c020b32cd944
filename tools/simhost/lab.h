// The lab: a simulated server described by a lab file (drivers to load, PCI functions with
// their device models, the workload to run), built on the host, booted, exercised and shut
// down again. Host code; the drivers see only Storport and the kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/host.h"
#include "platform/host/pci.h"
#include "port.h"

namespace lab {

struct DriverSpec {
    std::string module;      // module name ("testmini") or path to a .so
    std::string service;     // service key name; the module name when empty
    std::string parameters;  // DriverParameter string (absent when empty)
    bool show_messages = false;  // print what the driver traced while it booted
};

struct LunSpec {
    uint64_t blocks = 0;
    uint32_t block_size = 512;
};

struct AdapterSpec {
    std::string driver;      // service of the driver that drives it
    std::string model;       // device model ("ramdisk")
    nlohmann::json settings;  // the model's own settings, as the lab file gives them
    bool msix = true;         // false: line interrupt only
    uint32_t device_node = 0;  // the NUMA node of its slot
};

struct WorkloadSpec {
    bool enabled = false;
    uint64_t duration_ms = 100;   // virtual time
    uint32_t transfer_blocks = 8; // blocks per request
    unsigned read_percent = 50;
    unsigned queue_depth = 4;     // outstanding requests per LUN
    uint64_t region_blocks = 65536;  // the part of each LUN the workload uses (from LBA 0)
    uint32_t seed = 1;
    bool verify = true;
};

struct LabSpec {
    std::string name;
    sim::ProcessorTopology topology;
    bool discontiguous_dma = false;
    std::vector<DriverSpec> drivers;
    std::vector<AdapterSpec> adapters;
    WorkloadSpec workload;
};

// Parses a lab file; false with `error` naming the problem.
bool parse_lab(const nlohmann::json& json, LabSpec* setup, std::string* error);
bool load_lab_file(const std::string& path, LabSpec* setup, std::string* error);

// Makes the device model a lab adapter names and adds its PCI function; nullptr with `error`
// for an unknown model or invalid settings.
sim::PciFunction* add_model(sim::Host& host, const AdapterSpec& adapter, std::string* error);

struct WorkloadResult {
    uint64_t reads = 0, writes = 0;
    uint64_t errors = 0;          // requests that did not complete with success
    uint64_t mismatches = 0;      // reads whose data differed from what was written
    uint64_t bytes = 0;
    sim::Nanoseconds virtual_ns = 0;
    double real_seconds = 0;
    std::vector<std::string> first_errors;  // a few descriptions, for the report
};

WorkloadResult run_workload(sim::Host& host, const std::vector<sim::storport::Adapter*>& adapters,
                            const WorkloadSpec& setup);

// Runs a whole lab: build, boot, print tables, workload, shut down. Returns the process exit
// code (0 when everything booted, the workload found no error and nothing leaked).
int run_lab(const LabSpec& setup, const std::string& registry_file, bool verbose, std::ostream& out);

}  // namespace lab
