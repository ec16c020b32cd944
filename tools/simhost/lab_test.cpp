// The lab: lab files are checked before anything boots, and the bundled example boots, prints
// its tables, carries verified I/O and shuts down clean.
#include <gtest/gtest.h>

#include <sstream>

#include "lab.h"
#include "platform/host/registry.h"

namespace {

struct BadLab {
    const char* json;
    const char* error;  // a part of the message
};

void PrintTo(const BadLab& lab, std::ostream* os) { *os << lab.json; }

class LabFileErrors : public ::testing::TestWithParam<BadLab> {};

TEST_P(LabFileErrors, AreReportedWithWhereTheyAre) {
    lab::LabSpec setup;
    std::string error;
    nlohmann::json j = nlohmann::json::parse(GetParam().json);
    EXPECT_FALSE(lab::parse_lab(j, &setup, &error));
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, LabFileErrors,
    ::testing::Values(BadLab{R"({"drivers": []})", "at least one driver"},
                      BadLab{R"({"drivers": [{"service": "x"}]})", "\"module\" is required"},
                      BadLab{R"({"drivers": [{"module": "m"}], "colour": 1})", "unknown key \"colour\""},
                      BadLab{R"({"drivers": [{"module": "m"}], "adapters": [{"driver": "n", "model": "ramdisk"}]})",
                             "must name the service of a listed driver"},
                      BadLab{R"({"drivers": [{"module": "m"}], "workload": {"queue_depth": 0}})", "queue_depth"},
                      BadLab{R"({"drivers": [{"module": "m"}], "workload": {"read_percent": 101}})", "read_percent"},
                      BadLab{R"({"drivers": [{"module": "m"}], "processors": {"per_group": 65}})", "per_group"},
                      BadLab{R"({"drivers": [{"module": "m"}],
                                 "processors": {"per_group": 8, "numa_nodes": 3}})",
                             "3 NUMA nodes cannot split 8 processors"},
                      BadLab{R"({"drivers": [{"module": "m"}], "processors": {"numa_nodes": 2},
                                 "adapters": [{"driver": "m", "model": "ramdisk",
                                               "device_node": 2}]})",
                             "adapters[0]: \"device_node\" must be a NUMA node of the machine"},
                      BadLab{R"({"drivers": [{"module": "m", "parameters": 5}]})", "must be a string"}));

TEST(LabModels, UnknownModelsAndSettingsAreRefused) {
    sim::Host host;
    std::string error;
    lab::AdapterSpec adapter;
    adapter.model = "teapot";
    EXPECT_EQ(lab::add_model(host, adapter, &error), nullptr);
    EXPECT_NE(error.find("unknown device model \"teapot\""), std::string::npos);
    adapter.model = "ramdisk";
    adapter.settings = nlohmann::json::parse(R"({"luns": [{"target": 9, "blocks": 10}]})");
    EXPECT_EQ(lab::add_model(host, adapter, &error), nullptr);
    EXPECT_NE(error.find("target must be below"), std::string::npos) << error;
}

TEST(LabRun, TheBundledExampleBootsCarriesVerifiedIoAndShutsDownClean) {
    lab::LabSpec setup;
    std::string error;
    ASSERT_TRUE(lab::load_lab_file(FC_EXAMPLE_LAB, &setup, &error)) << error;
    setup.workload.duration_ms = 2;  // the same lab, shorter (the dev build is slow)
    std::ostringstream out;
    EXPECT_EQ(lab::run_lab(setup, "", false, out), 0) << out.str();
    const std::string text = out.str();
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
    EXPECT_NE(text.find("errors 0, data mismatches 0"), std::string::npos) << text;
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
    EXPECT_EQ(lab::run_lab(setup, "", false, out), 0) << out.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("2 processor group(s) of 64, 2 NUMA node(s)"), std::string::npos) << text;
    EXPECT_NE(text.find("MSI-X 16 message(s), NUMA node 1"), std::string::npos) << text;
    EXPECT_NE(text.find("errors 0, data mismatches 0"), std::string::npos) << text;
}

TEST(LabRun, RegistryFileIsLoadedBeforeBootAndSavedAfter) {
    lab::LabSpec setup;
    std::string error;
    ASSERT_TRUE(lab::load_lab_file(FC_EXAMPLE_LAB, &setup, &error)) << error;
    setup.workload.enabled = false;
    setup.drivers[0].parameters = "Trace=1";
    std::string file = ::testing::TempDir() + "/lab_registry.txt";
    std::remove(file.c_str());
    std::ostringstream out;
    EXPECT_EQ(lab::run_lab(setup, file, false, out), 0) << out.str();
    sim::Registry saved;
    ASSERT_TRUE(saved.load(file, &error)) << error;
    const sim::RegValue* value =
        saved.get("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testmini\\Parameters\\Device",
                  "DriverParameter");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->as_string().value_or(""), "Trace=1");
    std::remove(file.c_str());
}

}  // namespace
