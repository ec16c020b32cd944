// Recovery the way a user runs it: the bundled labs whose workload meets scheduled faults (for
// crvcna an FCF change and loss on an FCoE network; targets that leave, move and return, RSCNs,
// a zoning change, a link bounce and port errors on a fabric; for tvport a link bounce, a target
// that leaves and returns and a firmware system error) run as `simhost run` runs them and must
// exit 0: every request good after the class driver's retries, every read verified, no
// rule broken.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lab.h"
#include "shell_output.h"

namespace {

struct FaultLab {
    const char* file;
    std::vector<const char*> shown;  // lines (or parts of lines) the run prints
};

void PrintTo(const FaultLab& lab, std::ostream* os) {
    *os << lab.file;
}

// The per-adapter "all" line of the workload report: I/Os, retried, retries, errors.
bool all_line(const std::string& text, unsigned long* ios, unsigned long* retried,
              unsigned long* errors) {
    const std::string marker = "\\\\.\\Scsi0:   all ";
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return false;
    std::istringstream line(text.substr(at + marker.size(), text.find('\n', at) - at));
    unsigned long retries = 0;
    return bool(line >> *ios >> *retried >> retries >> *errors);
}

class RecoveryLabs : public ::testing::TestWithParam<FaultLab> {};

TEST_P(RecoveryLabs, KeepTheirVerifiedWorkloadGoingThroughEveryFault) {
    lab::LabSpec setup;
    std::string error;
    ASSERT_TRUE(
        lab::load_lab_file(std::string(FC_EXAMPLES) + "/" + GetParam().file, &setup, &error))
        << error;
    ASSERT_FALSE(setup.events.empty());
    int code = -1;
    const std::string text = lab::run_lab_with_messages(setup, {}, &code);
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("errors 0, data mismatches 0"), std::string::npos) << text;
    EXPECT_NE(text.find(" 0 rule(s) broken"), std::string::npos) << text;
    for (const char* s : GetParam().shown)
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    // The faults reached requests in flight: some were retried, none ended in error.
    unsigned long ios = 0, retried = 0, errors = 0;
    ASSERT_TRUE(all_line(text, &ios, &retried, &errors)) << text;
    EXPECT_GT(ios, 0u) << text;
    EXPECT_GE(retried, 1u) << text;
    EXPECT_EQ(errors, 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Crvcna, RecoveryLabs,
    ::testing::Values(
        // The other forwarder's priority changes, the one in use goes away and a port error
        // resets the port; the four LUNs of both arrays carry I/O throughout.
        FaultLab{"fcoe.json",
                 {"host port cna0     10:00:00:00:5d:e2:00:01  FCoE network lan  cable to adapter "
                  "0 (corvane, pci 0:1.0, crvcna)",
                  "FCoE network lan: FCF 0 on switch core (priority 128, FC-MAP 0efc00) FCF 1 on "
                  "switch core (priority 144, FC-MAP 0efc00)",
                  "\\\\.\\Scsi0:  crvcna     pci 0:1.0 10df:e200  MSI-X 8 message(s)",
                  "cna0     \\\\.\\Scsi0:  crvcna     up: FCoE, 10 Gb/s", "3 scheduled event(s)",
                  "\\\\.\\Scsi0:     0      0    1  disk   SIMFC     FCOE ARRAY",
                  "\\\\.\\Scsi0:     0      1    1  disk   SIMFC     FCOE ARRAY"}},
        // The array that moves to a new N_Port ID keeps its SCSI address: requests to target 1,
        // addressed as the scan before the workload found it, keep ending good.
        FaultLab{"crvcna_faults.json",
                 {"host port fc0      10:00:00:00:5e:e4:00:01  switch core port 0  cable to "
                  "adapter 0 (corvane, pci 0:1.0, crvcna)",
                  "fc0      \\\\.\\Scsi0:  crvcna     up: fabric, 16 Gb/s, N_Port ID 04",
                  "8 scheduled event(s)",
                  "\\\\.\\Scsi0:     0      0    0  disk   SIMFC     FAULT ARRAY",
                  "\\\\.\\Scsi0:     0      1    0  disk   SIMFC     FAULT ARRAY"}}));

// tvport on a switch with eight arrays: its link bounces for a second, an array leaves for two
// seconds and returns, and the firmware halts with a system error; the requests held through
// each fault are ended for the class driver to send again or sent again from the retry list.
INSTANTIATE_TEST_SUITE_P(
    Tvport, RecoveryLabs,
    ::testing::Values(FaultLab{
        "tvport_faults.json",
        {"host port hba0     21:00:00:00:5e:25:32:20  switch sw1 port 0  cable to adapter 0 "
         "(tavrin, pci 0:1.0, tvport)",
         "hba0     \\\\.\\Scsi0:  tvport     up: fabric, 16 Gb/s, N_Port ID 010000",
         "5 scheduled event(s)", "\\\\.\\Scsi0:     0      0    0  disk   SIMFC     FAULT DISK",
         "\\\\.\\Scsi0:     0      7    0  disk   SIMFC     FAULT DISK",
         // What the system error's recovery held is ended BUS_RESET and sent again.
         "SRB 0x0e/SCSI 0x00"}}));

}  // namespace
