// The lab: a simulated server described by a lab file (drivers to load, PCI functions with
// their device models, the Fibre Channel network they are cabled to, the workload to run and
// the events scheduled during it), built on the host, booted, exercised and shut down again.
// Host code; the drivers see only Storport and the kernel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/host.h"
#include "platform/host/pci.h"
#include "platform/host/registry.h"
#include "port.h"

namespace sim::fabric {
class Fabric;
class HostPort;
struct NameServerEntry;
}  // namespace sim::fabric
namespace sim::tavrin {
class TavrinAdapter;
class CachingAdapter;
}  // namespace sim::tavrin
namespace sim::corvane {
class Dhi23Adapter;
class Dhi4Adapter;
}  // namespace sim::corvane

namespace lab {

// A registry value the lab puts under the driver's Parameters key before boot.
struct RegistryEntry {
    std::string key;   // subkey of the service's Parameters key ("Device", "Device0", ...)
    std::string name;  // value name
    sim::RegValue value;
};

struct DriverSpec {
    std::string module;          // module name ("testmini") or path to a .so
    std::string service;         // service key name; the module name when empty
    std::string parameters;      // DriverParameter string (absent when empty)
    bool show_messages = false;  // print what the driver traced at boot and after it
    std::vector<RegistryEntry> registry;
};

struct AdapterSpec {
    std::string driver;        // service of the driver that drives it
    std::string model;         // device model ("ramdisk", "tavrin", "corvane")
    std::string port;          // the network's host port that is its cable; empty: no cable
    nlohmann::json settings;   // the model's own settings, as the lab file gives them
    bool msix = true;          // false: line interrupt only
    uint32_t device_node = 0;  // the NUMA node of its slot
    // The LUNs the drivers are expected to find of those the network presents to its port,
    // when a documented limit keeps them from finding all; none: all of them.
    std::optional<uint64_t> expected_luns;
};

struct WorkloadSpec {
    bool enabled = false;
    uint64_t duration_ms = 100;  // virtual time
    // The workload starts no earlier than this much virtual time after the adapters started,
    // so that the drivers' delayed timer work (registrations, per-target speeds) has happened.
    uint64_t start_after_ms = 0;
    uint32_t transfer_blocks = 8;  // blocks per request
    unsigned read_percent = 50;
    unsigned queue_depth = 4;        // outstanding requests per LUN
    uint64_t region_blocks = 65536;  // the part of each LUN the workload uses (from LBA 0)
    uint64_t interval_us = 0;        // per LUN, at least this long between two issues (0: none)
    uint32_t seed = 1;
    bool verify = true;
};

// An event at a virtual time counted from the start of the workload: the network's (any
// event of the fabric's lab-file schema) or an adapter model's (`adapter` set).
struct LabEvent {
    sim::Nanoseconds at = 0;
    std::optional<size_t> adapter;  // index into LabSpec::adapters
    std::string what;               // "do"
    nlohmann::json entry;           // the whole entry as the lab file gives it
};

// A user-mode program (a module built by fc_add_program) run after the adapters have started
// and any workload has ended, while the drivers keep running; its output is printed.
struct ProgramSpec {
    std::string module;  // module name ("testclient") or path to a .so
    std::vector<std::string> args;
    struct Key {
        char key = ' ';
        uint64_t at_ms = 0;        // since the program started ...
        unsigned after_polls = 0;  // ... or, when not 0, at this _kbhit poll
    };
    std::vector<Key> keys;
    struct Interrupt {
        bool console_event = false;  // false: a signal (Windows number)
        int number = 0;
        uint64_t at_ms = 0;
    };
    std::vector<Interrupt> interrupts;
    std::vector<std::string> wmi_hosts;  // remote computers the local WMI service answers as
    // WMI classes unknown to the service while the program runs (as on a machine whose WMI
    // repository lacks them); known again afterwards.
    std::vector<std::string> withdrawn_classes;
};

struct LabSpec {
    std::string name;
    sim::ProcessorTopology topology;
    bool discontiguous_dma = false;
    nlohmann::json network;  // the fabric's "network" object; null: no network
    std::vector<DriverSpec> drivers;
    std::vector<AdapterSpec> adapters;
    WorkloadSpec workload;
    std::vector<LabEvent> events;
    std::vector<ProgramSpec> programs;
};

// Parses a lab file; false with `error` naming the problem. A network and its scheduled events
// are tried on a scratch machine with the fabric's own builder, so that a description it
// refuses, or an event naming something the network does not have, is found before boot.

bool parse_lab(const nlohmann::json& json, LabSpec* setup, std::string* error);
// Every key, type and range of the lab-file schema (README.md), the network object's included;
// false with `error` "PATH: expected WHAT, got VALUE" for the first value that breaks it.
bool check_lab_schema(const nlohmann::json& lab, std::string* error);
bool load_lab_file(const std::string& path, LabSpec* setup, std::string* error);
// The lab's network events as the fabric's "events" list, timed from the workload's start.
nlohmann::json fabric_events(const LabSpec& setup);

// A device model the lab made, with its cable.
struct LabModel {
    sim::PciFunction* function = nullptr;
    std::shared_ptr<sim::fabric::HostPort> port;  // null: not on the network
    std::shared_ptr<sim::tavrin::TavrinAdapter> tavrin;
    std::shared_ptr<sim::tavrin::CachingAdapter> caching;
    std::shared_ptr<sim::corvane::Dhi4Adapter> corvane;
    std::shared_ptr<sim::corvane::Dhi23Adapter> corvane23;  // "family": "dhi23"
};

// Makes the device model a lab adapter names (adapter `index` of the lab), adds its PCI
// function and cables it to its host port of `network`; false with `error` for an unknown
// model, invalid settings or a port the network does not have.
bool add_model(sim::Host& host, sim::fabric::Fabric* network, const AdapterSpec& adapter,
               size_t index, LabModel* model, std::string* error);
// Unplugs the model from its host port; done before the network is destroyed.
void detach_model(LabModel& model);
// Adapter events: whether `model` has the event (false with `error`), and running it.
// `adapter`'s model takes `event` with the settings it names; false with `error` otherwise.
bool check_adapter_event(const AdapterSpec& adapter, const LabEvent& event, std::string* error);
void run_adapter_event(LabModel& model, const LabEvent& event);

struct LunReport {
    std::string adapter;  // "\\.\ScsiN:"
    sim::storport::LunAddress address;
    uint64_t ios = 0;      // requests that ended good
    uint64_t retried = 0;  // requests the class-driver layer re-sent
    uint64_t retries = 0;  // re-sends in all
    uint64_t errors = 0;   // requests that ended in error
    // First (SRB status, SCSI status) of the retried requests, with how many had it.
    std::map<std::pair<uint8_t, uint8_t>, uint64_t> first_statuses;
};

struct WorkloadResult {
    uint64_t reads = 0, writes = 0;
    uint64_t errors = 0;      // requests that did not complete with success
    uint64_t mismatches = 0;  // reads whose data differed from what was written
    uint64_t bytes = 0;
    uint32_t processors_used = 0;  // distinct issuing processors
    sim::Nanoseconds virtual_ns = 0;
    double real_seconds = 0;
    std::vector<LunReport> luns;            // by adapter, then LUN
    std::vector<std::string> first_errors;  // a few descriptions, for the report
};

// A disk LUN the workload runs on and the logical unit behind it: its device identifier, so
// that the paths to one logical unit share one image (for a LUN without one, its own path).
struct WorkloadLun {
    sim::storport::Adapter* adapter = nullptr;
    sim::storport::Lun lun;
    std::string backing;
};

// The first designator of the logical unit's device identification page (association: the
// logical unit), from its designator-type byte on; empty when it has none or does not answer.
// Runs the host.
std::vector<uint8_t> logical_unit_designator(sim::storport::Adapter& adapter,
                                             const sim::storport::LunAddress& address);

// What the network presents to an adapter's host port (zoning applied) against what
// Storport's scans found on the adapter: each presented LUN by its target's name and number.
struct LunComparison {
    std::vector<std::string> offered;  // "tgt03 LUN 2"
    std::vector<std::string> missing;  // offered, not found
    size_t found = 0;                  // LUNs in the adapter's table
};
LunComparison compare_luns(sim::fabric::Fabric& network, sim::fabric::HostPort& port,
                           sim::storport::Adapter& adapter);

// The disk LUNs of the started adapters, each asked for its device identifier (which runs the
// host); done before the workload's events are scheduled.
std::vector<WorkloadLun> find_workload_luns(const std::vector<sim::storport::Adapter*>& adapters,
                                            const WorkloadSpec& setup);
WorkloadResult run_workload(sim::Host& host, const std::vector<WorkloadLun>& luns,
                            const WorkloadSpec& setup);
// The workload's table: per adapter (line "all") and per LUN the requests that ended good, those
// retried with their retries and first statuses, and those that ended in error.
void print_workload_report(std::ostream& out, const WorkloadResult& workload);

struct RunOptions {
    std::string registry_file;         // loaded before boot when it exists, saved after shutdown
    std::string capture_file;          // the network's traffic as pcap; empty: none
    uint32_t snaplen = 65535;          // each captured frame cut to this many bytes
    uint64_t capture_limit_mb = 1024;  // the capture stops writing at this size (MiB)
    bool verbose = false;       // echo the drivers' debug output; print the Storport call log
    std::string messages_file;  // every driver's messages, written after shutdown; empty: none
    std::string program_directory = ".";  // the working directory of the lab's programs
};

// Runs a whole lab: build, boot, print tables, settle, workload, shut down. Returns the process
// exit code: 0 when everything booted, every request ended good, no data mismatched and no
// rule was broken; 1 otherwise; 2 for a lab the tool cannot build.
int run_lab(const LabSpec& setup, const RunOptions& options, std::ostream& out);
// The Links section's line under a host port whose driver registered symbolic names with the
// name server (RSNN_NN, RSPN_ID): both names as the fabric holds them; "" without any.
std::string symbolic_names_text(const sim::fabric::NameServerEntry* entry);

}  // namespace lab
