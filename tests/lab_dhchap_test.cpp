// DH-CHAP the way a user runs it: the bundled labs whose switch requires authentication with
// the secrets of "KeyDatabase" run as `simhost run` runs them. With the right secret the port
// authenticates during start-up, finds its array and carries verified I/O while the switch
// authenticates it again and its F_Port sends RDP, RLIR, a link service the port does not know
// and an ABTS, each answered as the port must; with a wrong secret it stays unauthenticated and
// the switch's reject is traced. The fabric's capture decodes, and no secret appears anywhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lab.h"
#include "shell_output.h"

namespace {

// The secrets of the labs' KeyDatabase: the port's (the switch knows it) and the switch's.
const char* const kSecrets[] = {"3c1e5a7f90b2d4e6081a2b3c4d5e6f70",
                                "a5b6c7d8e9f0011223344556778899aa"};

lab::LabSpec Load(const char* file) {
    lab::LabSpec setup;
    std::string error;
    EXPECT_TRUE(lab::load_lab_file(std::string(FC_EXAMPLES) + "/" + file, &setup, &error)) << error;
    return setup;
}

std::string RunLab(const lab::LabSpec& setup, int* code, const lab::RunOptions& options = {}) {
    return lab::run_lab_with_messages(setup, options, code);
}

// The secret's bytes in every way a trace or a dump would print them, and raw.
std::vector<std::string> Spellings(const std::string& hex) {
    std::vector<std::string> forms;
    for (const char* separator : {"", " ", "-", ":"}) {
        std::string lower, upper;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            if (i != 0) {
                lower += separator;
                upper += separator;
            }
            lower += hex.substr(i, 2);
            upper += char(std::toupper(hex[i]));
            upper += char(std::toupper(hex[i + 1]));
        }
        forms.push_back(lower.substr(0, 8 + 3 * std::string(separator).size()));
        forms.push_back(upper.substr(0, 8 + 3 * std::string(separator).size()));
    }
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        raw += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    forms.push_back(raw.substr(0, 6));
    return forms;
}

void ExpectNoSecret(const std::string& text, const char* what) {
    for (const char* secret : kSecrets)
        for (const std::string& form : Spellings(secret))
            EXPECT_EQ(text.find(form), std::string::npos) << what << " holds a secret";
}

TEST(DhchapLab, AuthenticatesAtStartKeepsVerifiedIoThroughReauthenticationAndAnswersTheFabric) {
    int code = -1;
    const std::string text = RunLab(Load("dhchap.json"), &code);
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("errors 0, data mismatches 0"), std::string::npos) << text;
    EXPECT_NE(text.find(" 0 rule(s) broken"), std::string::npos) << text;
    EXPECT_EQ(text.find("I/Os 0 "), std::string::npos) << "the workload ran\n" << text;
    // Through the re-authentication and the link services no request needed a retry.
    const std::string marker = "\\\\.\\Scsi0:   all ";
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream all(text.substr(at + marker.size(), text.find('\n', at) - at));
    unsigned long ios = 0, retried = 1, retries = 1, errors = 1;
    ASSERT_TRUE(all >> ios >> retried >> retries >> errors) << text;
    EXPECT_GT(ios, 0u);
    EXPECT_EQ(retried, 0u);
    EXPECT_EQ(errors, 0u);
    const char* const shown[] = {
        // Start-up: the port's own transaction, then the name-server login.
        "TvFcspReceiveSuccess: HBA's Authentication Sequence is successfully finished",
        "TvLoginPublicDevice: Login LID 07fc Options 2 PID fffffc",
        "up: fabric, 16 Gb/s, N_Port ID 010000, DH-CHAP authenticated",
        "\\\\.\\Scsi0:     0      0    1  disk   SIMFC     AUTH ARRAY",
        // Run time: the switch starts, the port challenges it and proves itself last.
        "AUTH_ELS AUTH_Negotiate from fffffe: LS_ACC, 4 bytes",
        "AUTH_ELS DHCHAP_Reply from fffffe: LS_ACC, 4 bytes",
        "TvFcspReceiveSuccess: Switch's Authentication Sequence is successfully finished!",
        // The full diagnostic payload to the logged-in F_Port at the next tick.
        "RDP from fffffe: LS_ACC, 324 bytes",
        "RLIR from fffffe: LS_ACC, 4 bytes",
        "ELS 1d from fffffe: LS_RJT",
        // The RDP aborted before its tick: its exchange ends, the ABTS gets BA_ACC.
        "RDP from fffffe: no answer",
        "from fffffe: BA_ACC",
        "TvSendAbtsResponse: ABTS response sent",
    };
    for (const char* s : shown)
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    EXPECT_EQ(text.find("Failed authentication"), std::string::npos) << text;
    ExpectNoSecret(text, "the lab's output");
}

TEST(DhchapLab, WrongSecretLeavesThePortUnauthenticatedWithTheRejectTraced) {
    int code = -1;
    const std::string text = RunLab(Load("dhchap_wrong_secret.json"), &code);
    EXPECT_EQ(code, 0) << text;
    const char* const shown[] = {
        "TvFcspReceiveAuthentication: Receive AUTH_REJECT, reason 1, explanation 5",
        "TvFcspStartAuthentication: Failed authentication",
        "AUTH_ELS AUTH_Reject from fffffe: LS_ACC, 4 bytes",
        "up: fabric, 16 Gb/s, N_Port ID 010000, DH-CHAP not authenticated",
        "LUNs\n  Adapter     Path Target  Lun  Type   Vendor    Product           Rev    Capacity  "
        "   Block\n  (none)",
    };
    for (const char* s : shown)
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    EXPECT_EQ(text.find("Authentication Sequence is successfully finished"), std::string::npos);
    ExpectNoSecret(text, "the lab's output");
}

// The same lab with every trace of the driver on and no LUNs (so the capture holds the link
// services, not the I/O): the fabric's frames decode, the answers are the ones the port owes,
// and neither the traces nor the frames carry a secret.
TEST(DhchapLab, CaptureDecodesTheAnswersAndNothingHoldsASecret) {
    ASSERT_EQ(std::system("tshark --version > /dev/null 2>&1"), 0)
        << "tshark is needed (the Makefile's deps)";
    lab::LabSpec setup = Load("dhchap.json");
    setup.drivers[0].parameters = "fcsp=1;dbglevel=3";
    for (auto& target : setup.network["targets"])
        target["luns"] = nlohmann::json::array();
    const std::string file = ::testing::TempDir() + "/dhchap." + std::to_string(getpid()) + ".pcap";
    int code = -1;
    const std::string text = RunLab(setup, &code, lab::test_options(file, 65535, 1));
    EXPECT_EQ(code, 0) << text;
    ExpectNoSecret(text, "the traces");
    std::ifstream capture(file, std::ios::binary);
    const std::string frames((std::istreambuf_iterator<char>(capture)),
                             std::istreambuf_iterator<char>());
    EXPECT_LT(frames.size(), size_t(64) << 10) << "stays small";
    ExpectNoSecret(frames, "the capture");

    auto count = [&](const std::string& filter) {
        return std::stoi(
            lab::run_command("tshark -r '" + file + "' -Y '" + filter + "' 2>/dev/null | wc -l"));
    };
    EXPECT_EQ(count("not fc"), 0) << "every frame decodes as Fibre Channel";
    EXPECT_EQ(count("fcsp"), 10) << "five AUTH_ELS at start, five at run time";
    EXPECT_EQ(count("fcsp.opcode == 0x11"), 2) << "a DHCHAP_Reply in each";
    EXPECT_EQ(count("fc.r_ctl == 0x23 && fc.s_id == 01:00:00 && frame.len == 360"), 1)
        << "one 324-byte RDP accept";
    EXPECT_EQ(count("fc.r_ctl == 0x84"), 1) << "one BA_ACC";
    // The answer to the unknown command is tvport's 4-byte LS_RJT, shorter than the 8 bytes
    // the dissector knows: it is the only frame it calls malformed.
    EXPECT_EQ(count("_ws.malformed || _ws.expert.severity >= warning"), 1)
        << lab::run_command("tshark -r '" + file + "' 2>/dev/null | tail -30");
    EXPECT_EQ(count("_ws.malformed && fcels.opcode == 0x01"), 1);
    std::remove(file.c_str());
}

}  // namespace
