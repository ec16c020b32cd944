// The lab: lab files are checked before anything boots; the models a lab names take their
// settings and their cable from the network; the bundled examples build their networks, cable
// their adapters and run; the two-switch example's capture decodes in tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "lab.h"
#include "shell_output.h"
#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "platform/host/registry.h"
#include "sim/corvane/dhi23_adapter.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"
#include "sim/fabric/lab.h"
#include "sim/tavrin/caching.h"
#include "sim/tavrin/image_builder.h"
#include "sim/tavrin/tavrin.h"

namespace {

using nlohmann::json;

// A lab file `simhost run` cannot use: its text, the JSON path the message names (after the
// file's name) and what the message says was expected there.
struct BadLab {
    const char* text;
    const char* where;
    const char* expected;
};

void PrintTo(const BadLab& lab, std::ostream* os) {
    *os << lab.text;
}

class BadLabFiles : public ::testing::TestWithParam<BadLab> {
  protected:
    std::string file = ::testing::TempDir() + "/bad_lab." + std::to_string(getpid()) + ".json";
    void SetUp() override { std::ofstream(file) << GetParam().text; }
    void TearDown() override { std::remove(file.c_str()); }
};

// One message, "FILE: PATH: ..." (FILE:LINE:COLUMN for malformed JSON), and nothing booted.
TEST_P(BadLabFiles, AreRefusedWithOneMessageNamingTheFileThePathAndWhatWasExpected) {
    lab::LabSpec setup;
    std::string error;
    EXPECT_FALSE(lab::load_lab_file(file, &setup, &error));
    const std::string where = file + (GetParam().where[0] == ':' ? "" : ": ") + GetParam().where;
    EXPECT_EQ(error.rfind(where, 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().expected, where.size()), std::string::npos) << error;
}

// As a user runs it: exit 2 with that one line, never a crash or a sanitizer report.
TEST_P(BadLabFiles, MakeTheLabExitTwoWithThatLineAlone) {
    const std::string out =
        lab::run_command(std::string(SIMHOST_EXE) + " run " + file + " 2>&1; echo \"exit $?\"");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_EQ(out.rfind("simhost: " + file, 0), 0u) << out;
    EXPECT_NE(out.find("\nexit 2\n"), std::string::npos) << out;
}

// A network with two host ports, one on an FCoE network, for the cabling cases.
#define NET                                                                                      \
    "\"network\": {\"switches\": [{\"name\": \"s\"}], \"fcoe\": [{\"name\": \"lan\", \"fcfs\": " \
    "[{\"switch\": \"s\"}]}], \"host_ports\": [{\"name\": \"h0\", \"wwpn\": "                    \
    "\"0x2100000000000001\", "                                                                   \
    "\"attach\": {\"switch\": \"s\"}}, {\"name\": \"h1\", \"wwpn\": \"0x2100000000000002\", "    \
    "\"attach\": {\"fcoe\": \"lan\"}}]}"
#define DRV "\"drivers\": [{\"module\": \"m\"}]"
// A lab whose network holds one target with the LUN, target or event given.
#define LUN(x)                                                                                     \
    "{" DRV R"(, "network": {"targets": [{"name": "t", "wwpn": "0x5000000000000001", "luns": [)" x \
    "]}]}}"
#define TGT(x) \
    "{" DRV R"(, "network": {"targets": [{"name": "t", "wwpn": "0x5000000000000001")" x "}]}}"
#define WL(x) "{" DRV R"(, "workload": {)" x "}}"
#define EV(x) "{" NET ", " DRV R"(, "workload": {"duration_ms": 100}, "events": [)" x "]}"

INSTANTIATE_TEST_SUITE_P(
    Lab, BadLabFiles,
    ::testing::Values(
        // Malformed JSON: where the parser stopped.
        BadLab{"{\"drivers\": [{\"module\": \"m\"}],\n  \"name\": }",
               ":2:11:", "not valid JSON: syntax error"},
        BadLab{"{\"drivers\": [{\"module\": \"m\"}]", ":1:30:", "unexpected end of input"},
        BadLab{"", ":1:1:", "not valid JSON"}, BadLab{"[]", "lab", "expected an object"},
        // Unknown keys anywhere, the network's objects included.
        BadLab{"{" DRV R"(, "colour": 1})", "colour", "unknown key"},
        BadLab{"{" DRV R"(, "network": {"zone": []}})", "network.zone", "unknown key"},
        BadLab{"{" DRV R"(, "network": {"switches": [{"name": "s", "port": 4}]}})",
               "network.switches[0].port", "unknown key"},
        BadLab{"{" DRV R"(, "network": {"host_ports": [{"name": "h", "wwpn": "0x2100000000000001",
                  "attach": {"switch": "s", "slot": 1}}]}})",
               "network.host_ports[0].attach.slot", "unknown key"},
        BadLab{TGT(R"(, "depth": 1)"), "network.targets[0].depth", "unknown key"},
        BadLab{LUN(R"({"blocks": 8, "blcks": 9})"), "network.targets[0].luns[0].blcks",
               "unknown key"},
        BadLab{TGT(R"(, "nvme": {"subsystems": [{"nqn": "n", )"
                   R"("namespaces": [{"nsid": 1, "size": 1}]}]})"),
               "network.targets[0].nvme.subsystems[0].namespaces[0].size", "unknown key"},
        BadLab{EV(R"({"at_ms": 1, "do": "disappear", "target": "t", "port": "h0"})"),
               "events[0].port", "unknown key"},
        BadLab{WL(R"("durtion_ms": 1)"), "workload.durtion_ms", "unknown key"},
        // Negative numbers and every count or length from outside, at and past its bounds.
        BadLab{LUN(R"({"count": -3})"), "network.targets[0].luns[0].count",
               "an integer from 1 to 255, got -3"},
        BadLab{LUN(R"({"count": "-3"})"), "network.targets[0].luns[0].count", "got \"-3\""},
        BadLab{LUN(R"({"count": 0})"), "network.targets[0].luns[0].count", "from 1 to 255"},
        BadLab{LUN(R"({"lun": 250, "count": 10})"), "network.targets[0].luns[0].count",
               "Storport addresses (at most 5)"},
        BadLab{LUN(R"({"lun": 255})"), "network.targets[0].luns[0].lun", "from 0 to 254"},
        BadLab{LUN(R"({"block_size": 0})"), "network.targets[0].luns[0].block_size",
               "from 512 to 65536, got 0"},
        BadLab{LUN(R"({"block_size": 1000})"), "network.targets[0].luns[0].block_size",
               "a multiple of 512"},
        BadLab{LUN(R"({"blocks": 0})"), "network.targets[0].luns[0].blocks", "got 0"},
        BadLab{LUN(R"({"size_gib": 18446744073709551615})"), "network.targets[0].luns[0].size_gib",
               "from 1 to 1048576"},
        BadLab{LUN(R"({"blocks": 1.5})"), "network.targets[0].luns[0].blocks", "got 1.5"},
        BadLab{LUN(R"({"vendor": "NINECHARS"})"), "network.targets[0].luns[0].vendor",
               "at most 8 characters"},
        BadLab{LUN(R"({"inquiry_vendor_specific": {"size": 161}})"),
               "network.targets[0].luns[0].inquiry_vendor_specific.size", "from 0 to 160"},
        BadLab{LUN(R"({"inquiry_vendor_specific": {"size": 4, "at": {"3": "0102"}}})"),
               "network.targets[0].luns[0].inquiry_vendor_specific.at.3", "end within \"size\""},
        BadLab{TGT(R"(, "count": 0)"), "network.targets[0].count", "from 1 to 4096"},
        BadLab{TGT(R"(, "count": 4294967297)"), "network.targets[0].count", "from 1 to 4096"},
        BadLab{TGT(R"(, "queue_depth": 0)"), "network.targets[0].queue_depth", "from 1 to 65535"},
        BadLab{TGT(R"(, "speed": "fast")"), "network.targets[0].speed", "got \"fast\""},
        BadLab{
            "{" DRV R"(, "network": {"switches": [{"name": "s", "symbolic_name": ")"
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
            R"("}]}})",
            "network.switches[0].symbolic_name", "at most 255 characters"},
        BadLab{"{" DRV R"(, "network": {"switches": [{"name": "s", "domain": 240}]}})",
               "network.switches[0].domain", "from 1 to 239"},
        BadLab{"{" DRV R"(, "network": {"switches": [{"name": "s", "ports": 0}]}})",
               "network.switches[0].ports", "from 1 to 256"},
        BadLab{"{" DRV R"(, "network": {"fcoe": [{"name": "n", "fcfs": [{"switch": "s",
                  "vlans": [4096]}]}]}})",
               "network.fcoe[0].fcfs[0].vlans[0]", "from 0 to 4095"},
        BadLab{EV(R"({"at_ms": 1, "do": "rscn", "pages": []})"), "events[0].pages",
               "a list of 1 to 127 entries"},
        BadLab{EV(R"({"at_ms": 1, "do": "els", "port": "h0", "command": 256})"),
               "events[0].command", "from 1 to 255"},
        BadLab{R"({"drivers": []})", "drivers", "a list of 1 to 64 entries"},
        BadLab{R"({"drivers": [{"service": "x"}]})", "drivers[0]", "a key \"module\""},
        BadLab{R"({"drivers": [{"module": "m", "parameters": 5}]})", "drivers[0].parameters",
               "a string"},
        BadLab{R"({"drivers": [{"module": "m", "registry": [{"name": "v", )"
               R"("binary": {"size": 1048577}}]}]})",
               "drivers[0].registry[0].binary.size", "from 0 to 1048576"},
        BadLab{R"({"drivers": [{"module": "m", "registry": [{"name": "v", "sz": "a",
                  "dword": 1}]}]})",
               "drivers[0].registry[0]", "exactly one of"},
        BadLab{R"({"drivers": [{"module": "m", "registry": [{"sz": "a"}]}]})",
               "drivers[0].registry[0]", "a key \"name\""},
        BadLab{R"({"drivers": [{"module": "m", "registry": [{"name": "v", "hex": "0g"}]}]})",
               "drivers[0].registry[0].hex", "pairs of hex digits"},
        BadLab{R"({"drivers": [{"module": "m", "registry": [{"name": "v", "dword": -1}]}]})",
               "drivers[0].registry[0].dword", "from 0 to 4294967295, got -1"},
        BadLab{R"({"drivers": [{"module": "m", "registry": {"name": "v"}}]})",
               "drivers[0].registry", "a list"},
        BadLab{"{" DRV R"(, "processors": {"groups": 0}})", "processors.groups", "from 1 to 32"},
        BadLab{"{" DRV R"(, "processors": {"per_group": 65}})", "processors.per_group",
               "from 1 to 64"},
        BadLab{"{" DRV R"(, "network": []})", "network", "an object"},
        BadLab{WL(R"("queue_depth": 0)"), "workload.queue_depth", "from 1 to 256"},
        BadLab{WL(R"("queue_depth": 257)"), "workload.queue_depth", "from 1 to 256"},
        BadLab{WL(R"("read_percent": 101)"), "workload.read_percent", "from 0 to 100"},
        BadLab{WL(R"("transfer_blocks": 0)"), "workload.transfer_blocks", "from 1 to 2048"},
        BadLab{WL(R"("transfer_blocks": 1000000000)"), "workload.transfer_blocks",
               "from 1 to 2048"},
        BadLab{WL(R"("region_blocks": 0)"), "workload.region_blocks", "got 0"},
        BadLab{"{" DRV R"(, "adapters": [{"driver": "m", "model": "ramdisk", "luns": [{"blocks": 8,
                  "block_size": 0}]}]})",
               "adapters[0].luns[0].block_size", "512 or 4096"},
        BadLab{"{" DRV R"(, "adapters": [{"driver": "m", "model": "ramdisk", "targets": -1}]})",
               "adapters[0].targets", "from 1 to 255, got -1"},
        BadLab{"{" DRV R"(, "adapters": [{"driver": "m", "model": "teapot"}]})",
               "adapters[0].model", "one of \"ramdisk\", \"tavrin\", \"corvane\", \"caching\""},
        BadLab{"{" DRV R"(, "adapters": [{"driver": "m", "model": "tavrin", "npiv": [{"wwpn":
                  "0x2101005e00000001"}]}]})",
               "adapters[0].npiv[0]", "a key \"wwnn\""},
        // Durations that do not fit the clock, and negative times.
        BadLab{WL(R"("duration_ms": 18446744073709551615)"), "workload.duration_ms",
               "from 0 to 1000000000"},
        BadLab{WL(R"("interval_us": 1000000000000000)"), "workload.interval_us",
               "from 0 to 1000000000000"},
        BadLab{EV(R"({"at_ms": -5, "do": "detach", "port": "h0"})"), "events[0].at_ms", "got -5"},
        BadLab{"{" NET ", " DRV
               R"(, "network": {"events": [{"at_ms": -5, "do": "clear_faults"}]}})",
               "network.events[0].at_ms", "got -5"},
        BadLab{EV(R"({"at_ms": 1, "do": "fault", "rule": {"delay_ms": 2000000000}})"),
               "events[0].rule.delay_ms", "from 0 to 1000000000"},
        // Missing world-wide names and names used twice across ports and adapters.
        BadLab{"{" DRV R"(, "network": {"host_ports": [{"name": "h"}]}})", "network.host_ports[0]",
               "a key \"wwpn\""},
        BadLab{"{" DRV R"(, "network": {"host_ports": [{"name": "h", "wwpn": "21:00"}]}})",
               "network.host_ports[0].wwpn", "a world-wide name"},
        BadLab{"{" DRV R"(, "network": {"host_ports": [{"name": "h", "wwpn": 0}]}})",
               "network.host_ports[0].wwpn", "other than 0"},
        BadLab{"{" DRV R"(, "network": {"host_ports": [{"name": "h", "wwpn": "0x5000000000000003"}],
                  "targets": [{"name": "t", "count": 4, "wwpn": "0x5000000000000000"}]}})",
               "network.targets[0].wwpn + 3", "not used elsewhere (network.host_ports[0].wwpn"},
        BadLab{"{" NET ", " DRV R"(, "adapters": [{"driver": "m", "model": "corvane",
                  "wwpn": "21:00:00:00:00:00:00:02"}]})",
               "adapters[0].wwpn", "not used elsewhere (network.host_ports[1].wwpn"},
        BadLab{"{" NET ", " DRV R"(, "adapters": [{"driver": "m", "model": "tavrin", "npiv": [
                  {"wwpn": "0x2100000000000001", "wwnn": "0x2000000000000001"}]}]})",
               "adapters[0].npiv[0].wwpn", "not used elsewhere"},
        BadLab{"{" NET ", " DRV R"(, "adapters": [{"driver": "m", "model": "corvane", "port": "h0",
                  "wwpn": "0x1000000000000001"}]})",
               "adapters[0]", "no \"wwpn\" or \"wwnn\" on an adapter with a \"port\""},
        // What the lab's own reader and the fabric's builder refuse.
        BadLab{R"({"drivers": [{"module": "m"}],
                   "adapters": [{"driver": "n", "model": "ramdisk"}]})",
               "adapters[0]", "\"driver\" must name the service of a listed driver"},
        BadLab{R"({"drivers": [{"module": "m"}], "processors": {"per_group": 8, "numa_nodes": 3}})",
               "processors", "3 NUMA nodes cannot split 8 processors"},
        BadLab{R"({"drivers": [{"module": "m"}], "processors": {"numa_nodes": 2},
                   "adapters": [{"driver": "m", "model": "ramdisk", "device_node": 2}]})",
               "adapters[0]", "\"device_node\" must be a NUMA node of the machine"},
        BadLab{"{" NET ", " DRV
               R"(, "adapters": [{"driver": "m", "model": "tavrin", "port": "h9"}]})",
               "adapters[0]", "\"port\" h9 is not a host port of the network"},
        BadLab{"{" DRV R"(, "adapters": [{"driver": "m", "model": "tavrin", "port": "h0"}]})",
               "adapters[0]", "\"port\" h0 is not a host port"},
        BadLab{"{" NET ", " DRV R"(, "adapters": [{"driver": "m", "model": "tavrin", "port": "h0"},
                                       {"driver": "m", "model": "corvane", "port": "h0"}]})",
               "adapters[1]", "host port h0 is already the cable of another adapter"},
        BadLab{"{" NET ", " DRV
               R"(, "adapters": [{"driver": "m", "model": "ramdisk", "port": "h0"}]})",
               "adapters[0]", "a ramdisk adapter has no Fibre Channel port"},
        BadLab{
            "{" NET ", " DRV
            R"(, "adapters": [{"driver": "m", "model": "corvane", "port": "h0", "fcoe": true}]})",
            "adapters[0]", "an FCoE adapter needs a host port on an FCoE network"},
        BadLab{"{" NET ", " DRV
               R"(, "adapters": [{"driver": "m", "model": "corvane", "port": "h1"}]})",
               "adapters[0]", "an FC adapter one that is not"},
        BadLab{"{" DRV R"(, "adapters": [{"driver": "m", "model": "tavrin", "device_id": 4660}]})",
               "adapters[0]", "must be a Tavrin device ID"},
        BadLab{"{" NET ", " DRV R"(, "events": [{"at_ms": 1, "do": "lip", "loop": "l"}]})", "lab",
               "\"events\" happen during the workload"},
        BadLab{"{" NET ", " DRV R"(, "workload": {"duration_ms": 10}, )"
               R"("events": [{"at_ms": 10, "do": "clear_faults"}]})",
               "events[0]", "the event must fall within the workload's duration_ms"},
        BadLab{"{" DRV R"(, "workload": {}, "events": [{"at_ms": 1, "do": "clear_faults"}]})",
               "events[0]", "a network event needs a network"},
        BadLab{EV(R"({"at_ms": 1})"), "events[0]", "a key \"do\""},
        BadLab{EV(R"({"at_ms": 1, "do": "explode"})"), "events[0].do", "a network event (detach"},
        BadLab{EV(R"({"at_ms": 1, "do": "lip"})"), "events[0]", "a key \"loop\""},
        BadLab{"{" NET ", " DRV
               R"(, "adapters": [{"driver": "m", "model": "tavrin"}], "workload": {},
                  "events": [{"adapter": 1, "do": "link_down"}]})",
               "events[0].adapter", "the index of a listed adapter"},
        BadLab{"{" NET ", " DRV
               R"(, "adapters": [{"driver": "m", "model": "tavrin"}], "workload": {},
                  "events": [{"adapter": 0, "do": "surprise_removal"}]})",
               "events[0]",
               "a tavrin adapter has no event \"surprise_removal\" (it has: link_down, link_up, "
               "system_error, register_window_gone)"},
        BadLab{"{" NET ", " DRV
               R"(, "adapters": [{"driver": "m", "model": "tavrin"}], "workload": {},
                  "events": [{"adapter": 0, "do": "system_error", "code": 65536}]})",
               "events[0]", "system_error: \"code\" must be a non-negative integer of its width"},
        BadLab{"{" NET ", " DRV
               R"(, "adapters": [{"driver": "m", "model": "corvane"}], "workload": {},
                  "events": [{"adapter": 0, "do": "port_error", "colour": 1}]})",
               "events[0]", "port_error: unknown setting \"colour\""},
        BadLab{R"({"network": {"switches": [{"domain": 1}]}, "drivers": [{"module": "m"}]})",
               "network.switches[0]", "a key \"name\""},
        BadLab{EV(R"({"at_ms": 1, "do": "disappear", "target": "t9"})"), "network",
               "events[0]: no target t9"},
        BadLab{"{" DRV R"(, "programs": [{"args": ["demo"]}]})", "programs[0]", "a key \"module\""},
        BadLab{"{" DRV R"(, "programs": [{"module": "p", "args": "demo"}]})", "programs[0].args",
               "a list of 0 to 256 entries"},
        BadLab{"{" DRV R"(, "programs": [{"module": "p", "args": [7]}]})", "programs[0].args[0]",
               "a string of at most 4096 characters"},
        BadLab{"{" DRV R"(, "programs": [{"module": "p", "keys": [{"key": "qq"}]}]})",
               "programs[0].keys[0].key", "a non-empty string of at most 1 characters"},
        BadLab{"{" DRV
               R"(, "programs": [{"module": "p", "keys": [{"key": "q", "after_polls": -1}]}]})",
               "programs[0].keys[0].after_polls", "an integer from 0 to"},
        BadLab{"{" DRV R"(, "programs": [{"module": "p", "interrupts": [{"signal": 2,
                  "console_event": 0}]}]})",
               "programs[0].interrupts[0]", "exactly one of \"signal\", \"console_event\""},
        BadLab{"{" DRV R"(, "programs": [{"module": "p", "interrupts": [{"signal": 32}]}]})",
               "programs[0].interrupts[0].signal", "an integer from 0 to 31"},
        BadLab{"{" DRV R"(, "programs": [{"module": "p", "withdrawn_classes": "X"}]})",
               "programs[0].withdrawn_classes", "a list of 0 to 64 entries"},
        BadLab{"{" DRV R"(, "programs": [{"module": "p", "withdrawn_classes": [1]}]})",
               "programs[0].withdrawn_classes[0]", "a string of at most 4096 characters"},
        BadLab{"{" DRV R"(, "programs": [{"module": "p", "colour": 1}]})", "programs[0].colour",
               "unknown key"}),
    [](const ::testing::TestParamInfo<BadLab>& info) {
        return sim::testing::CaseName(std::to_string(info.index) + " " + info.param.where);
    });

// Settings a model refuses, with the message that names them.
struct BadModel {
    const char* model;
    const char* settings;
    const char* port;
    const char* error;
};

void PrintTo(const BadModel& m, std::ostream* os) {
    *os << m.model << " " << m.settings;
}

class ModelSettingErrors : public ::testing::TestWithParam<BadModel> {};

TEST_P(ModelSettingErrors, AreRefusedNamingTheSetting) {
    sim::Host host;
    sim::fabric::Fabric network(host);
    sim::fabric::build_network_from_text(
        network, R"({"host_ports": [{"name": "h0", "wwpn": "0x2100000000000001"}]})");
    lab::AdapterSpec adapter;
    adapter.model = GetParam().model;
    adapter.settings = json::parse(GetParam().settings);
    adapter.port = GetParam().port;
    lab::LabModel model;
    std::string error;
    EXPECT_FALSE(lab::add_model(host, &network, adapter, 0, &model, &error));
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
    lab::detach_model(model);
}

INSTANTIATE_TEST_SUITE_P(
    Lab, ModelSettingErrors,
    ::testing::Values(
        BadModel{"teapot", "{}", "", "unknown device model \"teapot\""},
        BadModel{"ramdisk", R"({"luns": [{"target": 9, "blocks": 10}]})", "",
                 "target must be below"},
        BadModel{"tavrin", R"({"device_id": 4660})", "", "must be a Tavrin device ID"},
        BadModel{"caching", R"({"request_depth": 0})", "", "must be 1-65535"},
        BadModel{"caching", R"({"recovery_outcome": 32769})", "", "0x8060, 0x85FD or"},
        BadModel{"caching", R"({"heartbeat": 1})", "", "unknown setting \"heartbeat\""},
        BadModel{"caching", R"({"ring_stalled": 1})", "", "must be true or false"},
        BadModel{"tavrin", R"({"msix_table_size": 0})", "", "\"msix_table_size\" must be 1-2048"},
        BadModel{"tavrin", R"({"fast_post": 1})", "", "\"fast_post\" must be true or false"},
        BadModel{"tavrin", R"({"nvram": {"options1": 4294967296}})", "", "32-bit values"},
        BadModel{"tavrin", R"({"nvram": {"options4": 1}})", "", "unknown setting \"options4\""},
        BadModel{"tavrin", R"({"npiv": [{"wwpn": "21:01:00:00:5e:00:00:01"}]})", "",
                 "npiv[0]: an object with \"wwpn\" and \"wwnn\""},
        BadModel{"tavrin",
                 R"({"npiv": [{"wwpn": "0x2101005e00000001", "wwnn": "0x2001005e00000001",
                               "qos": 256}]})",
                 "", "\"qos\" is one byte"},
        BadModel{"tavrin",
                 R"({"lun_priorities": [{"wwpn": "0x5000005e00000001", "priority": 300}]})", "",
                 "\"priority\" is one byte"},
        BadModel{"tavrin", "{}", "h7", "\"port\" h7 is not a host port of the network"},
        BadModel{"corvane", R"({"if_type": 3})", "", "\"if_type\" must be 0, 2 or 6"},
        BadModel{"corvane", R"({"wwpn": "0x1000000000000001"})", "h0",
                 "has that host port's names"},
        BadModel{"corvane", R"({"wwpn": "10:00"})", "", "not a world-wide name"},
        BadModel{"corvane", R"({"vendor_data": "hex:123"})", "", "pairs of hex digits"},
        BadModel{"corvane", R"({"nvme": 1})", "", "\"nvme\" must be true or false"}),
    [](const ::testing::TestParamInfo<BadModel>& info) {
        return sim::testing::CaseName(std::string(info.param.model) + " " + info.param.error);
    });

// The NVRAM block of function 0 as the firmware finds it in flash: port name at 0x14, node name
// at 0x1C, firmware option words at 0x2C, 0x30, 0x34.
std::vector<uint8_t> nvram_of(sim::tavrin::TavrinAdapter& adapter) {
    auto family = adapter.config().flash_spec->family;
    auto region =
        sim::tavrin::flash_region(adapter.flash(), family, sim::tavrin::nvram_region(family, 0));
    EXPECT_TRUE(region);
    std::vector<uint8_t> block(512);
    if (region)
        adapter.flash().read(region->begin, block.data(), block.size());
    return block;
}

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) {
    return b;
}

class LabModels : public ::testing::Test {
  protected:
    sim::Host host;
    sim::fabric::Fabric network{host};
    std::deque<lab::LabModel> models;  // stable references as models are added
    void SetUp() override {
        sim::fabric::build_network_from_text(network, R"({"switches": [{"name": "s"}],
          "host_ports": [{"name": "h0", "wwpn": "21:00:00:00:5e:25:32:10",
                          "wwnn": "20:00:00:00:5e:25:32:10", "attach": {"switch": "s"}},
                         {"name": "h1", "wwpn": "21:00:00:00:5e:22:61:10",
                          "wwnn": "20:00:00:00:5e:22:61:10", "attach": {"switch": "s"}}]})");
    }
    void TearDown() override {
        for (lab::LabModel& m : models)
            lab::detach_model(m);
    }
    lab::LabModel& add(const char* model, const char* settings, const char* port) {
        lab::AdapterSpec adapter;
        adapter.model = model;
        adapter.settings = json::parse(settings);
        adapter.port = port;
        models.emplace_back();
        std::string error;
        EXPECT_TRUE(
            lab::add_model(host, &network, adapter, models.size() - 1, &models.back(), &error))
            << error;
        return models.back();
    }
};

TEST_F(LabModels, TavrinNvramNamesComeFromItsHostPortAndItsOptionWordsFromTheLab) {
    lab::LabModel& a = add(
        "tavrin", R"({"device_id": 9522, "nvram": {"options2": 4128, "options3": 16388}})", "h0");
    lab::LabModel& b =
        add("tavrin", R"({"device_id": 8801, "fast_post": true, "msix_table_size": 8})", "h1");
    ASSERT_TRUE(a.tavrin && b.tavrin);
    EXPECT_EQ(a.tavrin->port(), network.find_host_port("h0").get());
    EXPECT_EQ(b.tavrin->port(), network.find_host_port("h1").get());
    std::vector<uint8_t> na = nvram_of(*a.tavrin), nb = nvram_of(*b.tavrin);
    EXPECT_EQ(std::vector<uint8_t>(na.begin() + 0x14, na.begin() + 0x1C),
              bytes({0x21, 0, 0, 0x00, 0x5E, 0x25, 0x32, 0x10}));
    EXPECT_EQ(std::vector<uint8_t>(na.begin() + 0x1C, na.begin() + 0x24),
              bytes({0x20, 0, 0, 0x00, 0x5E, 0x25, 0x32, 0x10}));
    EXPECT_EQ(std::vector<uint8_t>(nb.begin() + 0x14, nb.begin() + 0x1C),
              bytes({0x21, 0, 0, 0x00, 0x5E, 0x22, 0x61, 0x10}));
    // Each card's NVRAM carries its own model text (0x1E0): the maker's prefix and device ID.
    EXPECT_EQ(std::string(na.begin() + 0x1E0, na.begin() + 0x1E8), "TVN2532 ");
    EXPECT_EQ(std::string(nb.begin() + 0x1E0, nb.begin() + 0x1E8), "TVN2261 ");
    EXPECT_EQ(sim::le32(na, 0x30), 4128u);
    EXPECT_EQ(sim::le32(na, 0x34), 16388u);
    EXPECT_TRUE(b.tavrin->config().fast_post);
    EXPECT_FALSE(a.tavrin->config().fast_post);
    EXPECT_EQ(b.function->msix_table_size(), 8u);
}

TEST_F(LabModels, TavrinAdaptersWithoutACableHaveNoLinkAndStillDistinctNames) {
    lab::LabModel& a = add("tavrin", "{}", "");
    lab::LabModel& b = add("tavrin", "{}", "");
    EXPECT_EQ(a.port, nullptr);
    EXPECT_EQ(a.tavrin->port(), nullptr);
    std::vector<uint8_t> na = nvram_of(*a.tavrin), nb = nvram_of(*b.tavrin);
    EXPECT_NE(std::vector<uint8_t>(na.begin() + 0x14, na.begin() + 0x1C),
              std::vector<uint8_t>(nb.begin() + 0x14, nb.begin() + 0x1C));
}

TEST_F(LabModels, CorvaneTakesItsHostPortsNamesAndItsSettings) {
    lab::LabModel& c = add(
        "corvane",
        R"({"if_type": 6, "msix_vectors": 12, "vendor_data": "hex:00a1ff", "nvme": true})", "h1");
    ASSERT_TRUE(c.corvane);
    EXPECT_EQ(c.corvane->port(), network.find_host_port("h1").get());
    EXPECT_EQ(c.corvane->config().wwpn,
              (std::array<uint8_t, 8>{0x21, 0, 0, 0x00, 0x5E, 0x22, 0x61, 0x10}));
    EXPECT_EQ(c.corvane->config().wwnn,
              (std::array<uint8_t, 8>{0x20, 0, 0, 0x00, 0x5E, 0x22, 0x61, 0x10}));
    EXPECT_EQ(c.corvane->config().if_type, 6);
    EXPECT_EQ(c.function->msix_table_size(), 12u);
    EXPECT_EQ(c.corvane->config().vendor_data, bytes({0x00, 0xA1, 0xFF}));
    lab::LabModel& d =
        add("corvane", R"({"wwpn": "10:00:00:00:5d:00:00:07", "vendor_data": "ok"})", "");
    EXPECT_EQ(d.corvane->config().wwpn, (std::array<uint8_t, 8>{0x10, 0, 0, 0, 0x5D, 0, 0, 7}));
    EXPECT_EQ(d.corvane->config().vendor_data, bytes({'o', 'k'}));
    EXPECT_TRUE(c.corvane->config().nvme);
    EXPECT_FALSE(d.corvane->config().nvme);
}

// "family": "dhi23" makes a DHI-2/3 adapter with its host port's names and its MSI-X table;
// settings only the DHI-4 model has, and an unknown family, are refused.
TEST_F(LabModels, ACorvaneOfTheDhi23FamilyIsTheDhi23Model) {
    lab::LabModel& c = add("corvane", R"({"family": "dhi23", "msix_vectors": 6})", "h1");
    ASSERT_TRUE(c.corvane23);
    EXPECT_EQ(c.corvane, nullptr);
    EXPECT_EQ(c.corvane23->port(), network.find_host_port("h1").get());
    EXPECT_EQ(c.corvane23->config().names.wwpn,
              (std::array<uint8_t, 8>{0x21, 0, 0, 0x00, 0x5E, 0x22, 0x61, 0x10}));
    EXPECT_EQ(c.corvane23->config().names.wwnn,
              (std::array<uint8_t, 8>{0x20, 0, 0, 0x00, 0x5E, 0x22, 0x61, 0x10}));
    EXPECT_EQ(c.function->msix_table_size(), 6u);
    lab::LabModel& d = add("corvane", R"({"family": "dhi4"})", "");
    EXPECT_TRUE(d.corvane);
    EXPECT_EQ(d.corvane23, nullptr);

    struct Bad {
        const char* settings;
        const char* error;
    };
    const Bad kBad[] = {
        {R"({"family": "dhi5"})", "\"family\" must be \"dhi4\" or \"dhi23\""},
        {R"({"family": 23})", "\"family\" must be \"dhi4\" or \"dhi23\""},
        {R"({"family": "dhi23", "if_type": 2})", "if_type"},
        {R"({"family": "dhi23", "fcoe": false})", "fcoe"},
    };
    for (const Bad& b : kBad) {
        lab::AdapterSpec adapter;
        adapter.model = "corvane";
        adapter.settings = json::parse(b.settings);
        lab::LabModel model;
        std::string error;
        EXPECT_FALSE(lab::add_model(host, &network, adapter, 0, &model, &error)) << b.settings;
        EXPECT_NE(error.find(b.error), std::string::npos) << b.settings << ": " << error;
    }
    // The DHI-4 model's events are not the DHI-2/3 model's.
    lab::AdapterSpec adapter;
    adapter.model = "corvane";
    adapter.settings = json::parse(R"({"family": "dhi23"})");
    lab::LabEvent e;
    e.what = "port_error";
    e.entry = json::object();
    std::string error;
    EXPECT_FALSE(lab::check_adapter_event(adapter, e, &error));
    EXPECT_NE(error.find("has no event \"port_error\""), std::string::npos) << error;
}

TEST_F(LabModels, AdapterEventsReachTheirModel) {
    lab::LabModel& t = add("tavrin", "{}", "h0");
    lab::LabModel& c = add("corvane", "{}", "h1");
    auto event = [](const char* what, json extra = json::object()) {
        lab::LabEvent e;
        e.what = what;
        e.entry = extra;
        return e;
    };
    lab::run_adapter_event(t, event("register_window_gone"));
    EXPECT_TRUE(t.tavrin->state().gone);
    lab::run_adapter_event(t, event("system_error", {{"code", 0x8002}}));
    EXPECT_EQ(t.tavrin->state().risc, sim::tavrin::RiscState::kStopped);
    lab::run_adapter_event(
        c, event("port_error", {{"error1", 2}, {"error2", 2}, {"reset_needed", true}}));
    EXPECT_NE(c.corvane->state().port_status & 0x80000000u, 0u);  // port status bit 31: error
    EXPECT_NE(c.corvane->state().port_status & 0x01000000u, 0u);  // bit 24: reset needed
    lab::run_adapter_event(c, event("surprise_removal"));
    EXPECT_TRUE(c.corvane->state().surprise_removed);
}

TEST_F(LabModels, CachingAdapterTakesItsSettingsAndEvents) {
    lab::LabModel& k =
        add("caching",
            R"({"request_depth": 64, "response_depth": 32, "heartbeat_period_ms": 250,
                               "recovery_outcome": 34305, "ring_stalled": true})",
            "h0");
    ASSERT_TRUE(k.caching);
    EXPECT_EQ(k.function->device_id(), 0xF001);
    EXPECT_EQ(k.caching->config().request_depth, 64);
    EXPECT_EQ(k.caching->config().response_depth, 32);
    EXPECT_EQ(k.caching->config().heartbeat_period, 250 * sim::kMillisecond);
    EXPECT_EQ(k.caching->config().port_name[0], k.port->wwpn()) << "its host port's names";
    EXPECT_EQ(k.caching->faults().recovery_outcome, 0x8601);
    EXPECT_TRUE(k.caching->faults().ring_stalled);
    auto event = [](const char* what, json extra = json::object()) {
        lab::LabEvent e;
        e.what = what;
        e.entry = extra;
        return e;
    };
    lab::run_adapter_event(k, event("recovery_outcome", {{"code", 0x8060}}));
    EXPECT_EQ(k.caching->faults().recovery_outcome, 0x8060);
    lab::run_adapter_event(k, event("heartbeat_freeze"));
    EXPECT_TRUE(k.caching->faults().heartbeat_frozen);
    lab::run_adapter_event(k, event("heartbeat_resume"));
    EXPECT_FALSE(k.caching->faults().heartbeat_frozen);
    lab::run_adapter_event(k, event("temperature", {{"code", 0x8007}}));
    host.run_until([] { return false; }, host.now() + sim::kMillisecond);
    ASSERT_FALSE(k.caching->state().events.empty());
    EXPECT_EQ(k.caching->state().events.back()[0], 0x8007u);
    lab::run_adapter_event(k, event("removal"));
    EXPECT_TRUE(k.caching->state().gone);
    lab::AdapterSpec card;
    card.model = "caching";
    std::string error;
    EXPECT_FALSE(lab::check_adapter_event(card, event("system_error"), &error));
    EXPECT_NE(error.find("heartbeat_freeze"), std::string::npos) << error;
}

using lab::run_command;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

int run_example(const std::string& name, std::string* text, lab::RunOptions options = {},
                void (*adjust)(lab::LabSpec&) = nullptr) {
    lab::LabSpec setup;
    std::string error;
    EXPECT_TRUE(lab::load_lab_file(std::string(FC_EXAMPLES) + "/" + name, &setup, &error)) << error;
    if (adjust)
        adjust(setup);
    int code = -1;
    *text = lab::run_lab_with_messages(setup, options, &code);
    return code;
}

// The network print lists an NVMe port's subsystems with their namespaces, which are not FCP
// LUNs, beside the FCP target; the Corvane adapter takes its NVMe setting.
TEST(LabRun, AnNvmePortIsPrintedWithItsSubsystemsAndNamespaces) {
    const std::string file = ::testing::TempDir() + "nvme_print_lab.json";
    std::ofstream(file) << R"({
      "network": {
        "switches": [{"name": "sw1", "domain": 1}],
        "host_ports": [{"name": "hba0", "wwpn": "10:00:00:00:5d:e2:00:09",
                        "wwnn": "20:00:00:00:5d:e2:00:09", "attach": {"switch": "sw1"}}],
        "targets": [
          {"name": "fcp0", "wwpn": "50:00:00:00:5e:07:00:00", "attach": {"switch": "sw1"},
           "luns": [{"lun": 0, "size_gib": 1}]},
          {"name": "nvme0", "wwpn": "50:00:00:00:5e:07:01:00", "attach": {"switch": "sw1"},
           "nvme": {"subsystems": [
             {"nqn": "nqn.2014-08.org.nvmexpress.discovery", "discovery": true},
             {"nqn": "nqn.2026-01.lab:sub1", "namespaces": [
               {"nsid": 1, "blocks": 2048, "block_size": 512},
               {"nsid": 2, "blocks": 256, "block_size": 4096}]}]}}]
      },
      "drivers": [{"module": "crvcna", "service": "crvcna"}],
      "adapters": [{"driver": "crvcna", "model": "corvane", "nvme": true, "port": "hba0"}]
    })";
    lab::LabSpec setup;
    std::string error;
    ASSERT_TRUE(lab::load_lab_file(file, &setup, &error)) << error;
    int code = -1;
    std::string text = lab::run_lab_with_messages(setup, {}, &code);
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("target nvme0      50:00:00:00:5e:07:01:00  switch sw1, 0 LUN(s)\n"
                        "    NVMe subsystem nqn.2014-08.org.nvmexpress.discovery (discovery)\n"
                        "    NVMe subsystem nqn.2026-01.lab:sub1; namespace 1 1.00 MiB (512-byte "
                        "blocks); namespace 2 1.00 MiB (4096-byte blocks)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("target fcp0       50:00:00:00:5e:07:00:00  switch sw1, 1 LUN(s)"),
              std::string::npos)
        << text;
    std::remove(file.c_str());
}

TEST(LabRun, TheBundledExampleBootsCarriesVerifiedIoAndShutsDownClean) {
    std::string text;
    // The same lab, shorter (the dev build is slow).
    EXPECT_EQ(
        run_example("lab.json", &text, {}, [](lab::LabSpec& s) { s.workload.duration_ms = 2; }), 0)
        << text;
    EXPECT_NE(text.find("\\\\.\\Scsi0:"), std::string::npos) << text;
    EXPECT_NE(text.find("RAMDISK-128G"), std::string::npos) << text;
    EXPECT_NE(text.find("128.00 GiB"), std::string::npos) << text;
    EXPECT_NE(text.find("line interrupt"), std::string::npos) << text;
    EXPECT_NE(text.find("tvport     pci 0:4.0 1077:2261"), std::string::npos) << text;
    EXPECT_NE(text.find("Messages of tvport at boot"), std::string::npos) << text;
    EXPECT_NE(text.find("TvFindAdapter: WWPN"), std::string::npos) << text;
    // Per tvport adapter: the queue mode, the uncached size and the database sizes.
    EXPECT_NE(text.find("tvport     pci 0:3.0 1077:2532  MSI-X"), std::string::npos) << text;
    EXPECT_NE(text.find("TvFindAdapter: Qom "), std::string::npos) << text;
    EXPECT_NE(text.find("TvFindAdapter: uncached extension "), std::string::npos) << text;
    EXPECT_NE(text.find("TvFindAdapter: nBus 8, NumHost "), std::string::npos) << text;
    // crvcna's Corvane adapter: claimed, cabled, its link up, the array's two LUNs behind it
    // at path 0 target 0, and the workload run over them.
    EXPECT_NE(text.find("\\\\.\\Scsi4:  crvcna     pci 0:5.0 10df:e200  MSI-X 8 message(s)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("hba2     \\\\.\\Scsi4:  crvcna     up:"), std::string::npos) << text;
    for (const char* lun : {"0  disk   SIMFC     FC DISK ", "1  disk   SIMFC     FC DISK "})
        EXPECT_NE(text.find(std::string("  \\\\.\\Scsi4:     0      0    ") + lun),
                  std::string::npos)
            << text;
    EXPECT_NE(text.find("  \\\\.\\Scsi4:   all "), std::string::npos) << text;
    // The network before the drivers, both tvport adapters cabled to the switch.
    ASSERT_NE(text.find("Network\n"), std::string::npos) << text;
    EXPECT_LT(text.find("Network\n"), text.find("Drivers\n"));
    EXPECT_NE(text.find("switch sw1        domain 1, 16 F_Ports at 16 Gb/s"), std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "host port hba0     21:00:00:00:5e:25:32:01  switch sw1 port 0  cable to adapter 2 "
            "(tavrin, pci 0:3.0, tvport)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("cable to adapter 3 (tavrin, pci 0:4.0, tvport)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("target array      50:00:00:00:5e:01:00:00  switch sw1 port 8, 2 LUN(s); "
                        "LUN 0 16.00 GiB"),
              std::string::npos)
        << text;
    // The NVRAM names are the host ports' (tvport prints the port name it read).
    EXPECT_NE(text.find("TvFindAdapter: WWPN 21-00-00-00-5e-25-32-01"), std::string::npos) << text;
    EXPECT_NE(text.find("TvFindAdapter: WWPN 21-00-00-00-5e-22-61-01"), std::string::npos) << text;
    // Settle before the LUN table; tvport's start brought both links up on the switch.
    ASSERT_NE(text.find("Settle: settled in "), std::string::npos) << text;
    EXPECT_LT(text.find("Settle: settled in "), text.find("LUNs\n"));
    EXPECT_EQ(count_of(text, "tvport     up: fabric, 16 Gb/s, N_Port ID 01"), 2u) << text;
    // What both Tavrin adapters' firmware saw of tvport's start: version 8.8.1 as 8.08.01,
    // initialised and ready, interrupts on, queue 0 and the seven response queues of the eight
    // messages each on its own vector, and Storport's one-second timer requested.
    ASSERT_NE(text.find("\nAdapter firmware\n"), std::string::npos) << text;
    EXPECT_LT(text.find("\nAdapter firmware\n"), text.find("LUNs\n"));
    EXPECT_EQ(count_of(text,
                       "tvport     firmware 8.08.01 initialised, ready, interrupts enabled, "
                       "2 request and 8 response queue(s) (queue:vector 0:0 1:1 2:2 3:3 "
                       "4:4 5:5 6:6 7:7), timer armed"),
              2u)
        << text;
    // The names each registered with the name server: its own NVRAM model, " FW:v" with the
    // version its firmware runs, " DVR:v" with the driver's version; its PCI function and WWPN.
    for (const char* names :
         {"symbolic node name \"TVN2532 FW:v8.08.01 DVR:v2.1.4.10\", symbolic port name "
          "\"Tavrin Port0 WWPN 21:00:00:00:5e:25:32:01\"",
          "symbolic node name \"TVN2261 FW:v8.08.01 DVR:v2.1.4.10\", symbolic port name "
          "\"Tavrin Port0 WWPN 21:00:00:00:5e:22:61:01\""})
        EXPECT_NE(text.find(names), std::string::npos) << names << "\n" << text;
    // The workload: from every processor of the machine, a line per adapter and per LUN.
    EXPECT_NE(text.find("from 8 processor(s), errors 0, data mismatches 0"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  \\\\.\\Scsi0:   all "), std::string::npos) << text;
    EXPECT_NE(text.find("  \\\\.\\Scsi1:   all "), std::string::npos) << text;
    EXPECT_NE(text.find("0 rule(s) broken"), std::string::npos) << text;
    EXPECT_EQ(text.find("I/Os 0 "), std::string::npos) << text;
}

TEST(LabRun, AnAdapterOnTheSecondNodeOfAMachineOfTwoGroupsCarriesVerifiedIo) {
    lab::LabSpec setup;
    std::string error;
    const char* json = R"({
        "processors": { "groups": 2, "per_group": 64, "numa_nodes": 2, "threads_per_core": 2 },
        "drivers": [ { "module": "testmini", "parameters": "locality=1" } ],
        "adapters": [ { "driver": "testmini", "model": "ramdisk", "msix_vectors": 16,
                        "device_node": 1 } ],
        "workload": { "duration_ms": 2, "queue_depth": 16, "region_blocks": 1024 } })";
    ASSERT_TRUE(lab::parse_lab(nlohmann::json::parse(json), &setup, &error)) << error;
    std::ostringstream out;
    EXPECT_EQ(lab::run_lab(setup, {}, out), 0) << out.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("2 processor group(s) of 64, 2 NUMA node(s)"), std::string::npos) << text;
    EXPECT_NE(text.find("MSI-X 16 message(s), NUMA node 1"), std::string::npos) << text;
    EXPECT_NE(text.find("errors 0, data mismatches 0"), std::string::npos) << text;
}

// With an interval each LUN issues one request per interval, whatever its queue depth: over
// 100 ms one every 1,000 us on each of two LUNs is 200 requests.
TEST(LabRun, AnIntervalPacesTheWorkload) {
    lab::LabSpec setup;
    std::string error;
    const char* json = R"({
        "drivers": [ { "module": "testmini" } ],
        "adapters": [ { "driver": "testmini", "model": "ramdisk", "latency_us": 20,
                        "luns": [ { "target": 0, "lun": 0, "blocks": 4096 },
                                  { "target": 0, "lun": 1, "blocks": 4096 } ] } ],
        "workload": { "duration_ms": 100, "queue_depth": 8, "region_blocks": 1024,
                      "interval_us": 1000 } })";
    ASSERT_TRUE(lab::parse_lab(nlohmann::json::parse(json), &setup, &error)) << error;
    std::ostringstream out;
    EXPECT_EQ(lab::run_lab(setup, {}, out), 0) << out.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("one issued every 1000 us per LUN"), std::string::npos) << text;
    EXPECT_NE(text.find("I/Os 200 "), std::string::npos) << text;
    EXPECT_NE(text.find("errors 0, data mismatches 0"), std::string::npos) << text;
}

// The other bundled labs: the network is built and listed, every adapter is cabled.
struct Example {
    const char* file;
    int exit_code;
    std::vector<const char*> shown;
    // Other than 0: the workload's span in ms instead of the lab's, and its data checked (a lab
    // with no scheduled events whose LUNs answer without delay, too slow at its full span in
    // the dev build).
    unsigned duration_ms = 0;
};

void PrintTo(const Example& e, std::ostream* os) {
    *os << e.file;
}

class BundledLabs : public ::testing::TestWithParam<Example> {};

TEST_P(BundledLabs, BuildTheirNetworkCableTheirAdaptersAndRun) {
    std::string text;
    static unsigned duration_ms;
    duration_ms = GetParam().duration_ms;
    auto shorten = [](lab::LabSpec& s) {
        if (duration_ms != 0)
            s.workload.duration_ms = duration_ms;
    };
    EXPECT_EQ(run_example(GetParam().file, &text, {}, shorten), GetParam().exit_code) << text;
    if (GetParam().duration_ms != 0) {
        EXPECT_NE(text.find("errors 0, data mismatches 0"), std::string::npos) << text;
    }
    EXPECT_NE(text.find("Network\n"), std::string::npos) << text;
    for (const char* s : GetParam().shown)
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    EXPECT_NE(text.find("0 rule(s) broken"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, BundledLabs,
    ::testing::Values(
        Example{
            "private_loop.json",
            0,
            {"loop loop1       private",
             "host port hba0     21:00:00:00:5e:24:32:01  loop loop1  cable to adapter 0 (tavrin",
             "target jbod02     50:00:00:00:5e:03:00:02  loop loop1, 1 LUN(s)",
             "tvport     up: private loop, 4 Gb/s", "1 scheduled event(s)"}},
        // Sixteen four-LUN arrays and one initiator without LUNs on the adapter's switch.
        Example{"sixteen_targets.json",
                0,
                {"host port hba0     21:00:00:00:5e:25:32:16  switch sw1 port 0  cable to "
                 "adapter 0 (tavrin",
                 "target array00    50:00:00:00:5e:05:00:00  switch sw1, 4 LUN(s)",
                 "target array15    50:00:00:00:5e:05:00:0f  switch sw1, 4 LUN(s); LUN 0 8.00 GiB",
                 "target host2      21:00:00:00:5e:05:02:00  switch sw1 port 31, 0 LUN(s)",
                 "tvport     pci 0:1.0 1077:2532", "tvport     up: fabric, 16 Gb/s"},
                2},
        Example{"point_to_point.json",
                0,
                {"host port hba0     21:00:00:00:5e:22:81:01  point-to-point with array  cable to "
                 "adapter 0 (tavrin",
                 "target array      50:00:00:00:5e:04:00:00  point-to-point with hba0, 4 LUN(s)",
                 "tvport     pci 0:1.0 1077:2281", "tvport     up: point-to-point, 32 Gb/s",
                 "\\\\.\\Scsi0:     0      0    3  disk   SIMFC     DIRECT ARRAY"},
                2},
        // Two virtual ports from the flash NPIV configuration, logged in and registered, each
        // with the arrays of its zone in its own slot range (targets 16 and 32 on).
        Example{"npiv.json",
                0,
                {"virtual port 010001 21:01:00:00:5e:25:32:17, FCP registered, RSCN registered",
                 "virtual port 010002 21:02:00:00:5e:25:32:17, FCP registered, RSCN registered",
                 "\\\\.\\Scsi0:     0      2    1  disk   SIMFC     NPIV DISK",
                 "\\\\.\\Scsi0:     0     18    1  disk   SIMFC     NPIV DISK",
                 "\\\\.\\Scsi0:     0     33    1  disk   SIMFC     NPIV DISK"},
                2},
        // QoS groups: each flash VP's queue group in the firmware with its level, and the
        // switch's priority answer as the firmware's CS_CTL mapping.
        Example{"npiv_qos.json",
                0,
                {"virtual port 010002 21:02:00:00:5e:22:61:17, FCP registered, RSCN registered",
                 "QoS queues 1: group 0 priority 5, 2: group 1 priority 3, 3: group 2 bandwidth "
                 "6 %; CS_CTL mapping 0f 2f 7f"},
                2},
        Example{
            "multi_queue.json",
            0,
            {"Machine: 1 processor group(s) of 8, 2 NUMA node(s)",
             "tvport     pci 0:1.0 1077:2261  MSI-X 8 message(s)", "tvport     up: fabric, 32 Gb/s",
             "tvport     firmware 8.08.01 initialised, ready, interrupts enabled, 2 request and "
             "8 response queue(s) (queue:vector 0:0 1:1 2:2 3:3 4:4 5:5 6:6 7:7), timer "
             "armed"},
            2}));

// The management client's example: the test miniport's WMI classes listed and a method run over
// COM, IOCTL_SCSI_MINIPORT to the first port, the DriverParameter written for the next start
// (kept in the registry file) and the scripted key, printed under the program's name.
TEST(LabRun, TheManagementClientExamplePrintsWhatItsProgramSawAndKeepsItsRegistryEdit) {
    const std::string registry = ::testing::TempDir() + "/wmi_client_registry.txt";
    std::filesystem::remove(registry);
    lab::RunOptions options;
    options.registry_file = registry;
    std::string text;
    ASSERT_EQ(run_example("wmi_client.json", &text, options), 0) << text;
    const size_t program = text.find("\nProgram testclient demo root\\wmi wmi=lib;slots=7\n");
    ASSERT_NE(program, std::string::npos) << text;
    for (const char* line : {
             "  TestMini_Methods: 2 instances\n",
             ": Answer 0x600d\n",
             "  \\\\.\\scsi0: echo 1 returned 36: ef ee ed ec eb ea e9 e8\n",
             "  DriverParameter=wmi=lib;slots=7: 0\n",
             "  key 'q' after 4 polls\n",
             "  exit code 0 after ",
         })
        EXPECT_NE(text.find(line, program), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find(" 0 rule(s) broken"), std::string::npos) << text;
    std::ifstream saved(registry);
    const std::string kept((std::istreambuf_iterator<char>(saved)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(kept.find("wmi=lib;slots=7"), std::string::npos) << kept;
}

// tvfc in the bundled lab: the listing over WMI, the IOCTL path once the adapter class is
// withdrawn (both tvport adapters answer the probe), and the trace of both adapters captured
// until the key, decoded in time order; its files in the programs' directory.
TEST(LabRun, TheTvfcExampleListsBothWaysAndDecodesTheTraceOfBothAdapters) {
    lab::RunOptions options;
    options.program_directory = ::testing::TempDir() + "/tvfc_lab";
    std::filesystem::remove_all(options.program_directory);
    std::filesystem::create_directories(options.program_directory);
    std::string text;
    ASSERT_EQ(run_example("tvfc.json", &text, options,
                          [](lab::LabSpec& s) { s.workload.duration_ms = 2; }),
              0)
        << text;
    const size_t ioctl = text.find(
        "\nProgram tvfc -list\n  WMI class MSFC_FCAdapterHBAAttributes "
        "withdrawn\n  Using ioctl method to workaround Win2k3 O.S. "
        "problem\n");
    ASSERT_NE(ioctl, std::string::npos) << text;
    EXPECT_NE(text.find("<<<.... HbaInstance = 1 ....>>>", ioctl), std::string::npos) << text;
    EXPECT_EQ(text.find("<<<.... HbaInstance = 2 ....>>>", ioctl), std::string::npos) << text;
    const size_t trace = text.find(
        "\nProgram tvfc -trace\n  Wmi trace buffer not supported\n"
        "  Using old method now\n  Capturing... Hit any key to stop\n");
    ASSERT_NE(trace, std::string::npos) << text;
    EXPECT_NE(text.find("  Driver trace is saved in tvtraces.txt\n", trace), std::string::npos);
    EXPECT_NE(text.find(" 0 rule(s) broken"), std::string::npos) << text;

    auto read = [&](const char* name) {
        std::ifstream in(options.program_directory + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Both adapters' records, decoded with their texts and time stamps.
    const std::string raw = read("tvrawdat.log"), decoded = read("tvtraces.txt");
    EXPECT_NE(raw.find("\n00 4e525654 c0000000 "), std::string::npos) << raw.substr(0, 400);
    EXPECT_NE(raw.find("\n01 4e525654 c0000000 "), std::string::npos) << raw.substr(0, 400);
    EXPECT_NE(decoded.find("TvFindAdapter: DriverParameter msgfile=0;timestamplog=1\n"),
              std::string::npos)
        << decoded.substr(0, 400);
    // The last run's log: its words and messages with their time stamps; the capture's console
    // messages are not in it.
    const std::string log = read("tvfc.log");
    EXPECT_NE(log.find("  -trace \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  Using old method now\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Capturing"), std::string::npos) << log;
}

// Every file of examples/ as a user runs it, its workload cut to just past its last event (to
// 2 ms without events) and no shorter: exit 0, every request good and every read verified.
std::vector<std::string> bundled_lab_files() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(FC_EXAMPLES))
        if (entry.path().extension() == ".json")
            files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
}

class EveryBundledLab : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryBundledLab, RunsAsShippedAndExitsZero) {
    lab::LabSpec setup;
    std::string error;
    ASSERT_TRUE(lab::load_lab_file(std::string(FC_EXAMPLES) + "/" + GetParam(), &setup, &error))
        << error;
    sim::Nanoseconds last_event = 0;
    for (const lab::LabEvent& e : setup.events)
        last_event = std::max(last_event, e.at);
    const uint64_t shortest_ms = std::max<uint64_t>(2, last_event / sim::kMillisecond + 1);
    setup.workload.duration_ms = std::min(setup.workload.duration_ms, shortest_ms);
    int code = -1;
    const std::string text = lab::run_lab_with_messages(setup, {}, &code);
    EXPECT_EQ(code, 0) << text;
    if (setup.workload.enabled) {
        EXPECT_NE(text.find("errors 0, data mismatches 0"), std::string::npos) << text;
    }
    EXPECT_NE(text.find(" 0 rule(s) broken"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Lab, EveryBundledLab, ::testing::ValuesIn(bundled_lab_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return sim::testing::CaseName(info.param);
                         });

// The multi-queue lab as tvport places its queues: the eight MSI-X messages go to the eight
// processors in turn, four per node; every response queue's ring lies on the node of its
// message's processor, and with the shared request queue pair (orq, on by default) both request
// rings lie on the adapter's node, wherever its slot is.
TEST(LabRun, MultiQueueLabPlacesEveryRingOnTheNodeOfItsMessage) {
    for (uint32_t slot_node : {0u, 1u}) {
        SCOPED_TRACE(slot_node);
        static uint32_t node;
        node = slot_node;
        std::string text;
        EXPECT_EQ(run_example("multi_queue.json", &text, {},
                              [](lab::LabSpec& s) {
                                  s.workload.enabled = false;
                                  s.adapters[0].device_node = node;
                              }),
                  0)
            << text;
        EXPECT_NE(text.find("MSI-X 8 message(s), NUMA node " + std::to_string(slot_node)),
                  std::string::npos)
            << text;
        for (unsigned q = 0; q < 8; ++q) {
            const std::string n = std::to_string(q / 4);
            const std::string line = "response queue " + std::to_string(q) + ": vector " +
                                     std::to_string(q) + " to processor " + std::to_string(q) +
                                     " (node " + n + "), ring on node " + n + "\n";
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        }
        for (unsigned q = 0; q < 2; ++q) {
            const std::string line = "request queue " + std::to_string(q) + ": completes on " +
                                     std::to_string(q) + ", ring on node " +
                                     std::to_string(slot_node) + "\n";
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        }
        EXPECT_EQ(count_of(text, "response queue "), 8u) << text;
        EXPECT_EQ(count_of(text, "request queue "), 2u) << text;
    }
}

// A Tavrin adapter without a cable: its firmware reports only states 0 and 4, and tvport stops
// waiting for ready after ten steps of 550 ms (5.5 s), unless the adapter is one of the
// subsystems that keep the whole 50-step budget (27.5 s).
struct NoCableCase {
    const char* name;
    const char* settings;  // of the tavrin model
    double wait_s;         // the ready wait within the start
    bool cut_off;          // "No cable detected"
};

void PrintTo(const NoCableCase& c, std::ostream* os) {
    *os << c.name;
}

class NoCableLabs : public ::testing::TestWithParam<NoCableCase> {};

TEST_P(NoCableLabs, StopWaitingForReadyAfterTheirBudget) {
    const std::string json_text =
        std::string(R"({ "processors": { "groups": 1, "per_group": 2, "numa_nodes": 1,
                                         "threads_per_core": 1 },
                         "drivers": [ { "module": "tvport", "show_messages": true } ],
                         "adapters": [ { "driver": "tvport", "model": "tavrin", )") +
        GetParam().settings + " } ] }";
    lab::LabSpec setup;
    std::string error;
    ASSERT_TRUE(lab::parse_lab(json::parse(json_text), &setup, &error)) << error;
    int code = -1;
    const std::string text = lab::run_lab_with_messages(setup, {}, &code);
    EXPECT_EQ(code, 0) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("started in ([0-9.]+) s of virtual time")))
        << text;
    const double started = std::stod(m[1]);
    // The rest of the start (find-adapter, firmware load and start) takes well under a second.
    EXPECT_GE(started, GetParam().wait_s) << text;
    EXPECT_LT(started, GetParam().wait_s + 1.0) << text;
    EXPECT_EQ(text.find("TvInitializeAdapter: No cable detected, TimeCount a") != std::string::npos,
              GetParam().cut_off)
        << text;
    EXPECT_NE(text.find("FW state (4) is not ready"), std::string::npos) << text;
    EXPECT_NE(text.find("initialised, not ready, interrupts enabled"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Lab, NoCableLabs,
                         ::testing::Values(NoCableCase{"25xx", R"("device_id": 9522)", 5.5, true},
                                           NoCableCase{"27xx", R"("device_id": 8801)", 5.5, true},
                                           NoCableCase{
                                               "25xx exempt subsystem",
                                               R"("device_id": 9522, "subsystem_vendor_id": 4215,
                                     "subsystem_id": 357)",
                                               27.5, false}),
                         [](const ::testing::TestParamInfo<NoCableCase>& info) {
                             return sim::testing::CaseName(info.param.name);
                         });

// Captures of the lab tests keep each frame's first bytes (every header, a CT or link-service
// payload whole, the first part of a data frame) and stay small.
constexpr uint32_t kSnaplen = 1024;
constexpr uint64_t kLimitMb = 64;

// A driver's boot messages: the first 40 lines and how many more there are, or all of them with
// --verbose; the messages file holds every one.
TEST(LabRun, BootMessagesShowTheirFirstFortyLinesUnlessVerbose) {
    lab::LabSpec setup;
    std::string error;
    ASSERT_TRUE(lab::parse_lab(json::parse(R"({
        "drivers": [ { "module": "tvport", "show_messages": true } ],
        "adapters": [ { "driver": "tvport", "model": "tavrin", "device_id": 9522 } ] })"),
                               &setup, &error))
        << error;
    auto boot_lines = [](const std::string& text) {
        const size_t from = text.find("Messages of tvport at boot\n");
        EXPECT_NE(from, std::string::npos) << text;
        std::istringstream in(text.substr(from));
        std::vector<std::string> lines;
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line) && !line.empty())
            lines.push_back(line);
        return lines;
    };
    // The adapter's address in the lines differs from run to run.
    auto same = [](const std::string& a, const std::string& b) {
        const std::regex address("[0-9A-F]{16}");
        return std::regex_replace(a, address, "#") == std::regex_replace(b, address, "#");
    };
    int code = -1;
    const std::string quiet = lab::run_lab_with_messages(setup, {}, &code);
    ASSERT_EQ(code, 0) << quiet;
    std::ostringstream verbose;
    lab::RunOptions options;
    options.verbose = true;
    ASSERT_EQ(lab::run_lab(setup, options, verbose), 0) << verbose.str();
    const std::vector<std::string> shown = boot_lines(quiet), all = boot_lines(verbose.str());
    ASSERT_GT(all.size(), 41u) << verbose.str();
    ASSERT_EQ(shown.size(), 41u) << quiet;
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_TRUE(same(shown[i], all[i])) << shown[i] << "\n" << all[i];
        // The messages file of the same run has each line with the driver's service.
        EXPECT_NE(quiet.find("  tvport  " + shown[i].substr(2) + "\n"), std::string::npos)
            << shown[i];
    }
    EXPECT_EQ(shown[40],
              "  … " + std::to_string(all.size() - 40) + " more lines (--verbose shows all)");
}

// A lab's workload cut to a part of its span with single-block requests, `depth` outstanding
// per LUN, and its events at a part of their times, so that its capture stays small.
void Compact(lab::LabSpec& s, uint64_t span_part, uint64_t event_part, unsigned depth) {
    s.workload.duration_ms /= span_part;
    s.workload.queue_depth = depth;
    s.workload.transfer_blocks = 1;
    for (lab::LabEvent& e : s.events)
        e.at /= event_part;
}

// The persisted-settings lab as shipped, its workload ending just after the cable's bounce.
void ShortPersistedSettings(lab::LabSpec& s) {
    s.workload.duration_ms = 41;
}

// One FDMI request as the capture carries it: the source, the time, the CT command and the
// attribute types in the order sent (empty for DHBA), or a note of what did not walk cleanly.
struct FdmiFrame {
    std::string s_id;
    double time = 0;
    uint16_t command = 0;
    std::vector<uint16_t> types;
    std::string fault;
};

// Walks an FDMI request's attribute list from its CT payload (hex): every entry's length
// includes its 4-byte header, is a multiple of 4 and stays inside the payload, and the count
// word matches the entries.
FdmiFrame parse_fdmi(const std::string& s_id, double time, const std::string& hex) {
    FdmiFrame f;
    f.s_id = s_id;
    f.time = time;
    std::vector<uint8_t> p;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        p.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (p.size() < 16)
        return f.fault = "short CT header", f;
    f.command = uint16_t(p[8] << 8 | p[9]);
    size_t count_at = 0;
    switch (f.command) {
        case 0x0200:  // HBA identifier, port count, port name
            count_at = 16 + 8 + 4 + 8;
            if (p.size() < 28 || (p[24] << 24 | p[25] << 16 | p[26] << 8 | p[27]) != 1)
                return f.fault = "RHBA does not register one port", f;
            break;
        case 0x0211:  // port name
            count_at = 16 + 8;
            break;
        case 0x0210:  // HBA identifier, port name
            count_at = 16 + 16;
            break;
        default:
            return f;
    }
    if (p.size() < count_at + 4)
        return f.fault = "no attribute count", f;
    const uint32_t count =
        p[count_at] << 24 | p[count_at + 1] << 16 | p[count_at + 2] << 8 | p[count_at + 3];
    size_t at = count_at + 4;
    while (at + 4 <= p.size()) {
        const uint16_t type = uint16_t(p[at] << 8 | p[at + 1]);
        const uint16_t length = uint16_t(p[at + 2] << 8 | p[at + 3]);
        if (length < 4 || length % 4 != 0 || at + length > p.size())
            return f.fault =
                       "attribute " + std::to_string(type) + " length " + std::to_string(length),
                   f;
        f.types.push_back(type);
        at += length;
    }
    if (at != p.size() || f.types.size() != count)
        f.fault = "count " + std::to_string(count) + " for " + std::to_string(f.types.size()) +
                  " attributes";
    return f;
}

class PersistedSettingsLab : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        capture_ = ::testing::TempDir() + "/persisted." + std::to_string(getpid()) + ".pcap";
        code_ =
            run_example("persisted_settings.json", &text_,
                        lab::test_options(capture_, kSnaplen, kLimitMb), ShortPersistedSettings);
        const std::string fields = run_command(
            "tshark -r '" + capture_ +
            "' -Y 'fcct.gssubtype == 0x10 && fcct.gstype == 0xfa && fc.d_id == ff.ff.fa' -T "
            "fields -e fc.s_id -e frame.time_relative -e data.data 2>/dev/null");
        std::istringstream lines(fields);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            std::string s_id, hex;
            double time = 0;
            f >> s_id >> time >> hex;
            fdmi_.push_back(parse_fdmi(s_id, time, hex));
        }
        // The CT frames (FDMI, GPSC, name server) decode without a complaint. (The decoder
        // cannot pair an FDISC accept, sent to the new N_Port ID, with its request from 0.)
        malformed_ = run_command("tshark -r '" + capture_ +
                                 "' -Y 'fcct && (_ws.malformed || _ws.expert.severity >= "
                                 "warning)' 2>/dev/null | wc -l");
        // Name-server registrations (RFT_ID) and GPSC requests, with their times.
        rft_id_ = run_command("tshark -r '" + capture_ +
                              "' -Y 'fcdns.opcode == 0x0217' -T fields -e fc.s_id -e "
                              "frame.time_relative 2>/dev/null");
        gpsc_ = run_command("tshark -r '" + capture_ +
                            "' -Y 'fcct.gstype == 0xfa && fcct.gssubtype == 0x01 && fc.d_id == "
                            "ff.ff.fa' -T fields -e fc.s_id -e frame.time_relative 2>/dev/null");
        std::ifstream file(capture_, std::ios::binary | std::ios::ate);
        capture_bytes_ = file.tellg();
        std::remove(capture_.c_str());
    }
    bool Shows(const std::string& what) const { return text_.find(what) != std::string::npos; }

    static inline std::string capture_, text_, malformed_, rft_id_, gpsc_;
    static inline int code_ = -1;
    static inline std::streamoff capture_bytes_ = 0;
    static inline std::vector<FdmiFrame> fdmi_;
};

TEST_F(PersistedSettingsLab, RunsCleanWithASmallCapture) {
    EXPECT_EQ(code_, 0) << text_;
    EXPECT_TRUE(Shows("errors 0, data mismatches 0")) << text_;
    EXPECT_TRUE(Shows("0 rule(s) broken")) << text_;
    EXPECT_FALSE(Shows("capture stopped at its limit")) << text_;
    EXPECT_LT(capture_bytes_, std::streamoff(kLimitMb) << 20);
    EXPECT_EQ(malformed_, "0\n");
}

TEST_F(PersistedSettingsLab, FindAdapterPrintsWhatItLoaded) {
    for (const char* line :
         {"TvLoadHostNameOSNameFromRegistry: OSName=ServerOS 10.0 HostName=lab-host-01",
          "TvLoadVPDatabaseFromRegistry: Look up RegValueName 210000005e253201",
          "TvLoadVPDatabaseFromRegistry: StorPortRegistryRead(TRUE) passed (Len 140 returned, "
          "numVps 2)",
          "TvLoadVPDatabaseFromRegistry: dbd(1)VirtualName      = vp-one ",
          "TvLoadVPDatabaseFromRegistry: dbd(1)VirtualPortName  = 210100005e253201",
          "TvLoadVPDatabaseFromRegistry: dbd(2)VirtualName      = vp-two ",
          "TvLoadVPDatabaseFromRegistry: dbd(2)VirtualNodeName  = 200200005e253201",
          "TvLoadTargetLinkSpeedFromRegistry: entryCount=1",
          "TvLoadDeviceDatabaseFromRegistry: Read 'Length' from 'Device', Length 2020 Len 4",
          "TvLoadDeviceDatabaseFromRegistry: Read 'Data' from 'Device', Len 2020",
          "TvLoadLunBitmaskFromRegistry: Read 'LunLength' from 'Device', LunLength 820 Len 4",
          "TvLoadLunBitmaskFromRegistry: Read 'LunData' from 'Device', Len 820"})
        EXPECT_TRUE(Shows(line)) << line;
}

TEST_F(PersistedSettingsLab, MaskedLunIsHiddenFromTheScanAndTheProtectedLunCarriesPi) {
    // The persisted array is device 0 (target 0): LUN 1's byte has bit 7, LUNs 0 and 2 stay.
    EXPECT_TRUE(Shows("\\\\.\\Scsi0:     0      0    0  disk   SIMFC     FC DISK")) << text_;
    EXPECT_FALSE(Shows("\\\\.\\Scsi0:     0      0    1  disk")) << text_;
    EXPECT_TRUE(Shows("\\\\.\\Scsi0:     0      0    2  disk   SIMFC     FC DISK")) << text_;
    EXPECT_TRUE(Shows("\\\\.\\Scsi0:     0      1    0  disk   DIFARRAY  PI DISK")) << text_;
    // Its reads and writes went out with protection entries: the target checked every tuple.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text_, m,
        std::regex("piarray +LUN 0  type 1, ([0-9]+) protected read\\(s\\), ([0-9]+) protected")))
        << text_;
    EXPECT_GT(std::stoul(m[1]), 0u);
    EXPECT_GT(std::stoul(m[2]), 0u);
}

TEST_F(PersistedSettingsLab, FdmiRegistersTheHbaThePortAndEachVirtualPortBeforeTheNameServer) {
    // The FDMI-2 sets of the text: the HBA block without HardwareVersion (0x0006), which the
    // lab adapter does not carry (an empty text is left out); the port block through
    // PortIdentifier, Keen SAN off.
    const std::vector<uint16_t> hba = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005,
                                       0x0007, 0x0008, 0x0009, 0x000A, 0x000B,
                                       0x000C, 0x00E0, 0x000E, 0x000F, 0x0010};
    const std::vector<uint16_t> port = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006,
                                        0x0007, 0x0008, 0x0009, 0x000A, 0x000B, 0x000C,
                                        0x000D, 0x0101, 0x0102, 0x0103};
    struct Expected {
        const char* s_id;
        uint16_t command;
    };
    // Start-up: RHBA, RPA, one RPRT per VP (each from its own N_Port ID). After the cable's
    // bounce: the server still holds the HBA, so RHBA, DHBA, RHBA, then the same again.
    const std::vector<Expected> sequence = {
        {"01.00.00", 0x0200}, {"01.00.00", 0x0211}, {"01.00.01", 0x0210}, {"01.00.02", 0x0210},
        {"01.00.00", 0x0200}, {"01.00.00", 0x0300}, {"01.00.00", 0x0200}, {"01.00.00", 0x0211},
        {"01.00.01", 0x0210}, {"01.00.02", 0x0210}};
    ASSERT_EQ(fdmi_.size(), sequence.size()) << text_;
    for (size_t i = 0; i < sequence.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fdmi_[i].s_id, sequence[i].s_id);
        EXPECT_EQ(fdmi_[i].command, sequence[i].command);
        EXPECT_EQ(fdmi_[i].fault, "");
        if (sequence[i].command == 0x0200) {
            EXPECT_EQ(fdmi_[i].types, hba);
        } else if (sequence[i].command != 0x0300) {
            EXPECT_EQ(fdmi_[i].types, port);
        }
    }
    EXPECT_TRUE(Shows("RHBA  21:00:00:00:5e:25:32:01  rejected, reason 09 explanation 10"));
    EXPECT_TRUE(Shows("RPRT  21:02:00:00:5e:25:32:01  accepted, 16 port attribute(s)"));
    // The fabric update after the bounce registers with the name server once FDMI is done:
    // the physical port first, then each VP.
    std::vector<std::pair<std::string, double>> rft;
    std::istringstream lines(rft_id_);
    for (std::string id; lines >> id;) {
        double t = 0;
        lines >> t;
        rft.push_back({id, t});
    }
    const double last_rprt = fdmi_.back().time;
    std::vector<std::string> after;
    for (const auto& [id, t] : rft)
        if (t > last_rprt)
            after.push_back(id);
    EXPECT_EQ(after, (std::vector<std::string>{"01.00.00", "01.00.01", "01.00.02"})) << rft_id_;
}

TEST_F(PersistedSettingsLab, SpeedsAreLearntOrTakenFromTheDatabaseOnTheThirtySeventhSecond) {
    // The array's speed came from the database (8 Gb/s, firmware code 4) and is not asked for;
    // the protected array's F_Port runs at 4 Gb/s (GPSC, firmware code 3).
    EXPECT_TRUE(std::regex_search(
        text_,
        std::regex("VP 0 loop ID 0x[0-9a-f]{4}  50:00:00:00:5e:01:00:00  8 Gb/s \\(code 4\\)")))
        << text_;
    EXPECT_TRUE(std::regex_search(
        text_,
        std::regex("VP 0 loop ID 0x[0-9a-f]{4}  50:00:00:00:5e:03:00:00  4 Gb/s \\(code 3\\)")))
        << text_;
    // The physical port asks for its one target without a speed; the devices of each virtual
    // port carry no recorded speed, so both of its targets are asked for. Every query falls in
    // the pass that starts on the 37th tick.
    std::istringstream lines(gpsc_);
    std::map<std::string, int> asked;
    for (std::string id; lines >> id;) {
        double t = 0;
        lines >> t;
        ++asked[id];
        EXPECT_GE(t, 36.0) << id;
        EXPECT_LT(t, 39.0) << id;
    }
    EXPECT_EQ(asked,
              (std::map<std::string, int>{{"01.00.00", 1}, {"01.00.01", 2}, {"01.00.02", 2}}))
        << gpsc_;
}

// The two-switch lab at a hundredth of its span, each event at a hundredth of its time, with a
// light workload: its LUNs answer without delay, so the full run would capture gigabytes of FCP.
void ShortTwoSwitch(lab::LabSpec& s) {
    Compact(s, 100, 100, 2);
}

TEST(LabRun, TwoSwitchExampleRunsItsEventsAndItsCaptureDecodesInTshark) {
    ASSERT_EQ(std::system("tshark --version > /dev/null 2>&1"), 0)
        << "tshark is needed (the Makefile's deps)";
    // Named for this process: other test runs on the machine may write theirs meanwhile.
    const std::string stem = ::testing::TempDir() + "/two_switch." + std::to_string(getpid());
    const std::string with = stem + ".pcap";
    const std::string without = stem + ".quiet.pcap";
    std::string text, quiet;
    EXPECT_EQ(run_example("two_switch.json", &text, lab::test_options(with, 65535, kLimitMb),
                          ShortTwoSwitch),
              0)
        << text;
    EXPECT_NE(text.find("errors 0, data mismatches 0"), std::string::npos) << text;
    EXPECT_NE(text.find("ISL sw1 - sw2"), std::string::npos) << text;
    EXPECT_NE(text.find("target far01      50:00:00:00:5e:02:00:01  switch sw2, 2 LUN(s)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("cable to adapter 0 (tavrin, pci 0:1.0, tvport)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("cable to adapter 1 (tavrin, pci 0:2.0, tvport)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("6 scheduled event(s)"), std::string::npos) << text;
    EXPECT_NE(text.find("capture written to " + with), std::string::npos) << text;
    // The same lab without its events, for comparison.
    EXPECT_EQ(run_example("two_switch.json", &quiet, lab::test_options(without, 65535, kLimitMb),
                          [](lab::LabSpec& s) {
                              ShortTwoSwitch(s);
                              s.events.clear();
                          }),
              0)
        << quiet;
    for (const std::string& file : {with, without}) {
        std::ifstream capture(file, std::ios::binary | std::ios::ate);
        EXPECT_LT(capture.tellg(), std::streamoff(20) << 20) << file << " stays small";
    }

    const std::string frames =
        run_command("tshark -r '" + with + "' -T fields -e frame.protocols 2>/dev/null");
    std::istringstream lines(frames);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_EQ(line.rfind("fcsof:fc", 0), 0u) << line;  // every frame decodes as Fibre Channel
    ASSERT_GT(count, 0u);
    EXPECT_EQ(run_command("tshark -r '" + with +
                          "' -Y '_ws.malformed || _ws.expert.severity >= warning' "
                          "2>/dev/null | wc -l"),
              "0\n")
        << run_command("tshark -r '" + with + "' -V 2>/dev/null | head -80");
    // The target that leaves and returns and the zoning change each make the fabric send RSCNs
    // to the targets that registered for them.
    const std::string rscn = "-Y 'fcels.opcode == 0x61' 2>/dev/null | wc -l";
    const int with_events = std::stoi(run_command("tshark -r '" + with + "' " + rscn));
    const int without_events = std::stoi(run_command("tshark -r '" + without + "' " + rscn));
    EXPECT_GE(with_events, without_events + 3) << with_events << " vs " << without_events;
    std::remove(with.c_str());
    std::remove(without.c_str());
}

// One RAM-disk adapter whose test miniport raises BusChangeDetected at its 30th timer tick.
lab::LabSpec late_bus_change_lab() {
    lab::LabSpec setup;
    std::string error;
    EXPECT_TRUE(lab::parse_lab(
        json::parse(R"({"drivers": [{"module": "testmini", "parameters": "buschange=30"}],
        "adapters": [{"driver": "testmini", "model": "ramdisk"}]})"),
        &setup, &error))
        << error;
    return setup;
}

// A tvport adapter on a switch with a target of three LUNs it is zoned with and one it is not;
// `extra` goes into the adapter's entry, `events` is the network's schedule.
std::string offered_luns_lab(const std::string& extra, const std::string& events) {
    return R"({"drivers": [{"module": "tvport"}],
      "network": {"switches": [{"name": "s"}],
        "host_ports": [{"name": "h", "wwpn": "0x2100000000000001", "attach": {"switch": "s"}}],
        "targets": [{"name": "arr", "wwpn": "0x5000000000000001", "attach": {"switch": "s"},
                     "luns": [{"lun": 0, "count": 3, "blocks": 4096}]},
                    {"name": "hidden", "wwpn": "0x5000000000000002", "attach": {"switch": "s"},
                     "luns": [{"lun": 0, "blocks": 4096}]}],
        "zones": [{"name": "z", "members": ["0x2100000000000001", "0x5000000000000001"]}],
        "events": [)" +
           events + R"(]},
      "adapters": [{"driver": "tvport", "model": "tavrin", "port": "h")" +
           extra + "}]}";
}

// Every REPORT LUNS on the network refused: Storport's scan sees LUN 0 of each target alone.
constexpr const char* kReportLunsRefused =
    R"({"at_us": 0, "do": "fault", )"
    R"("rule": {"action": "reject", "count": 0, "match": {"scsi": 160}}})";

struct OfferedLuns {
    const char* extra;
    const char* events;
    int exit_code;
    const char* line;     // the adapter's line of the comparison
    const char* missing;  // its missing line; "" for none
};

void PrintTo(const OfferedLuns& c, std::ostream* os) {
    *os << c.line << " " << c.extra;
}

class LabLunComparison : public ::testing::TestWithParam<OfferedLuns> {};

TEST_P(LabLunComparison, NamesTheMissingLunsAndFailsUnlessTheLabExpectsFewer) {
    lab::LabSpec setup;
    std::string error;
    ASSERT_TRUE(lab::parse_lab(json::parse(offered_luns_lab(GetParam().extra, GetParam().events)),
                               &setup, &error))
        << error;
    std::ostringstream out;
    EXPECT_EQ(lab::run_lab(setup, {}, out), GetParam().exit_code) << out.str();
    const std::string text = out.str();
    const size_t section = text.find("\nLUNs offered and found\n");
    ASSERT_NE(section, std::string::npos) << text;
    EXPECT_LT(text.find("\nLUNs\n"), section) << "after the LUN table";
    const size_t line = text.find(GetParam().line, section);
    EXPECT_NE(line, std::string::npos) << text;
    const size_t missing = text.find("    missing", section);
    if (*GetParam().missing)
        EXPECT_EQ(missing, text.find(GetParam().missing, section)) << text;
    else
        EXPECT_EQ(missing, std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, LabLunComparison,
    ::testing::Values(
        // The zoned target's three LUNs, all found: the one zoned away is not offered.
        OfferedLuns{"", "", 0, "h        offered 3, found 3 of them (3 in its LUN table)\n", ""},
        OfferedLuns{"", kReportLunsRefused, 1,
                    "h        offered 3, found 1 of them (1 in its LUN table)\n",
                    "    missing 2: arr LUN 1, arr LUN 2\n"},
        OfferedLuns{R"(, "expected_luns": 1)", kReportLunsRefused, 0,
                    "h        offered 3, found 1 of them (1 in its LUN table), 1 expected\n",
                    "    missing 2: arr LUN 1, arr LUN 2\n"},
        OfferedLuns{R"(, "expected_luns": 2)", kReportLunsRefused, 1,
                    "found 1 of them (1 in its LUN table), 2 expected\n",
                    "    missing 2: arr LUN 1, arr LUN 2\n"}),
    [](const ::testing::TestParamInfo<OfferedLuns>& info) { return std::to_string(info.index); });

TEST(LabRun, SettleWaitsForTheDriversBusChangeAndItsRescanBeforeTheLunTable) {
    // The test miniport raises BusChangeDetected at its 30th timer tick, 3 s after start (ticks
    // 100 ms apart): the settle phase ends after it and after the rescan it asks for.
    const lab::LabSpec setup = late_bus_change_lab();
    std::ostringstream out;
    EXPECT_EQ(lab::run_lab(setup, {}, out), 0) << out.str();
    const std::string text = out.str();
    const size_t settle = text.find("Settle: settled in ");
    ASSERT_NE(settle, std::string::npos) << text;
    const double seconds =
        std::stod(text.substr(settle + std::string("Settle: settled in ").size()));
    EXPECT_GE(seconds, 3.0) << text;
    EXPECT_NE(text.find("; 1 bus change(s), 2 scan(s)", settle), std::string::npos) << text;
    EXPECT_LT(settle, text.find("LUNs\n"));
}

TEST(LabRun, VerbosePrintsEachAdaptersCallLogAfterTheWorkload) {
    // The test miniport asks for its timer at start and raises BusChangeDetected at its 30th
    // tick: both are in the call log, and only a verbose run prints it.
    const lab::LabSpec setup = late_bus_change_lab();
    std::ostringstream quiet, verbose;
    ASSERT_EQ(lab::run_lab(setup, {}, quiet), 0) << quiet.str();
    EXPECT_EQ(quiet.str().find("Storport call log"), std::string::npos);
    lab::RunOptions options;
    options.verbose = true;
    ASSERT_EQ(lab::run_lab(setup, options, verbose), 0) << verbose.str();
    const std::string text = verbose.str();
    const size_t log = text.find("Storport call log\n");
    ASSERT_NE(log, std::string::npos) << text;
    EXPECT_NE(text.find("RequestTimerCall", log), std::string::npos) << text;
    EXPECT_NE(text.find("BusChangeDetected bus 0", log), std::string::npos) << text;
    EXPECT_LT(log, text.find("Shutdown\n"));
}

TEST(LabReport, GivesPerAdapterAndPerLunTheRetriedRequestsWithTheirFirstStatus) {
    lab::WorkloadResult w;
    lab::LunReport a;
    a.adapter = "\\\\.\\Scsi2:";
    a.address = {0, 1, 0};
    a.ios = 10;
    a.retried = 2;
    a.retries = 3;
    a.errors = 1;
    a.first_statuses[{0x05, 0x00}] = 1;  // busy
    a.first_statuses[{0x04, 0x02}] = 1;  // error, CHECK CONDITION
    lab::LunReport b = lab::LunReport{};
    b.adapter = a.adapter;
    b.address = {0, 1, 1};
    b.ios = 5;
    lab::LunReport c = lab::LunReport{};
    c.adapter = "\\\\.\\Scsi3:";
    c.address = {0, 0, 7};
    c.ios = 4;
    c.errors = 2;
    w.luns = {a, b, c};
    std::ostringstream out;
    lab::print_workload_report(out, w);
    const std::string text = out.str();
    auto shows = [&](const char* pattern) { return std::regex_search(text, std::regex(pattern)); };
    EXPECT_TRUE(shows(R"(Scsi2: +all +15 +2 +3 +1\n)")) << text;
    EXPECT_TRUE(
        shows(R"(\n +0 +1 +0 +10 +2 +3 +1 +SRB 0x04/SCSI 0x02 x1, SRB 0x05/SCSI 0x00 x1\n)"))
        << text;
    EXPECT_TRUE(shows(R"(\n +0 +1 +1 +5 +0 +0 +0 +-\n)")) << text;
    EXPECT_TRUE(shows(R"(Scsi3: +all +4 +0 +0 +2\n)")) << text;
    EXPECT_TRUE(shows(R"(\n +0 +0 +7 +4 +0 +0 +2 +-\n)")) << text;
}

TEST(LabRun, ACaptureWithoutANetworkIsALabError) {
    lab::LabSpec setup;
    std::string error;
    ASSERT_TRUE(lab::parse_lab(json::parse(R"({"drivers": [{"module": "m"}]})"), &setup, &error));
    std::ostringstream out;
    EXPECT_EQ(lab::run_lab(setup, lab::test_options("x.pcap"), out), 2);
    EXPECT_NE(out.str().find("capture: the lab has no network"), std::string::npos) << out.str();
}

// The lab's own registry values are in place before boot, and everything is saved after.
TEST(LabRun, RegistryFileIsLoadedBeforeBootAndSavedAfter) {
    lab::LabSpec setup;
    std::string error;
    ASSERT_TRUE(lab::load_lab_file(FC_EXAMPLES "/lab.json", &setup, &error)) << error;
    lab::LabSpec values;
    ASSERT_TRUE(lab::parse_lab(json::parse(R"({"drivers": [{"module": "testmini", "registry": [
        {"name": "Text", "sz": "host-one"},
        {"key": "Device0", "name": "Count", "dword": 8224},
        {"name": "Blob", "hex": "0aff"},
        {"name": "a-b\\Data", "binary": {"size": 6, "at": {"1": "0102", "0x4": "ff"}}}]}]})"),
                               &values, &error))
        << error;
    setup.workload.enabled = false;
    setup.drivers[0].parameters = "Trace=1";
    setup.drivers[0].registry = values.drivers[0].registry;
    std::string file = ::testing::TempDir() + "/lab_registry." + std::to_string(getpid()) + ".txt";
    std::remove(file.c_str());
    std::ostringstream out;
    EXPECT_EQ(lab::run_lab(setup, lab::test_options("", 65535, 1024, file), out), 0) << out.str();
    sim::Registry saved;
    ASSERT_TRUE(saved.load(file, &error)) << error;
    const sim::RegValue* value = saved.get(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testmini\\Parameters\\Device",
        "DriverParameter");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->as_string().value_or(""), "Trace=1");
    const std::string key =
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testmini\\Parameters\\Device";
    ASSERT_NE(saved.get(key, "Text"), nullptr);
    EXPECT_EQ(saved.get(key, "Text")->as_string().value_or(""), "host-one");
    ASSERT_NE(saved.get(key + "0", "Count"), nullptr);
    EXPECT_EQ(saved.get(key + "0", "Count")->as_dword().value_or(0), 8224u);
    ASSERT_NE(saved.get(key, "Blob"), nullptr);
    EXPECT_EQ(saved.get(key, "Blob")->data, (std::vector<uint8_t>{0x0a, 0xff}));
    ASSERT_NE(saved.get(key, "a-b\\Data"), nullptr);
    EXPECT_EQ(saved.get(key, "a-b\\Data")->type, sim::RegType::Binary);
    EXPECT_EQ(saved.get(key, "a-b\\Data")->data, (std::vector<uint8_t>{0, 1, 2, 0, 0xff, 0}));
    std::remove(file.c_str());
}

}  // namespace

namespace {

// The Links section's name-server line: both names as registered, nothing without them.
TEST(LabText, SymbolicNamesAreShownAsTheNameServerHoldsThem) {
    sim::fabric::NameServerEntry entry;
    EXPECT_EQ(lab::symbolic_names_text(nullptr), "");
    EXPECT_EQ(lab::symbolic_names_text(&entry), "");
    entry.symbolic_node_name = "TV2532 FW:v8.08.01 DVR:v2.1.4.10";
    entry.symbolic_port_name = "Tavrin Port0 WWPN 21:00:00:00:5e:25:32:01";
    EXPECT_EQ(lab::symbolic_names_text(&entry),
              "name server: symbolic node name \"TV2532 FW:v8.08.01 DVR:v2.1.4.10\", symbolic "
              "port name \"Tavrin Port0 WWPN 21:00:00:00:5e:25:32:01\"");
}

}  // namespace
