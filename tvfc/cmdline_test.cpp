// tvfc's command line, help screens, exit codes and log file, run as a user runs tvfc.
#include "tvfc/tvfc_fixture.h"

namespace tvfc::testing {
namespace {

using sim::win32::ProgramOptions;

class TvfcCommandLine : public TvfcTest {};

const char kDash[] = "---------------------------------------------\n";

TEST_F(TvfcCommandLine, WordsSelectTheOperationAndTheExitCode) {
    const std::string empty_list = std::string(kDash) + "Total NumAdapters = 0\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string console;
    };
    const Case cases[] = {
        {{}, 0, "Invalid operation\n"},
        {{"-list", "-bogus"}, 0, "Invalid operation\n"},  // a later unknown word resets
        {{"-trace", "-list"}, 0, empty_list},             // the last operation word wins
        {{"-List"}, 0, "Invalid operation\n"},            // options are case-sensitive
        {{"fc"}, 0, "Invalid operation\n"},               // an instance alone runs nothing
        {{"-list", "fc7"}, 0, empty_list},                // "fc" leaves the operation
        {{"-readflash"}, 2, "Syntax error, region is required\n"},
        {{"-readflash", "3"}, 0, "Invalid operation\n"},
        {{"-writeflash"}, 2, "Syntax error, region is required\n"},
        {{"-writeflash", "3"}, 2, "Syntax error, input binary file is required\n"},
        {{"-writeflash", "3", "image.bin"}, 0, "Invalid operation\n"},
        {{"-listflash"}, 0, "Invalid operation\n"},
        {{"-list", "-readflash", "-list"}, 0, "Invalid operation\n"},  // "-list" is the region
        {{"-bogus", "-helpscreen"}, 0, "Invalid operation\n"},  // help only as the first word
    };
    for (const Case& c : cases) {
        std::string words;
        for (const auto& a : c.args)
            words += a + " ";
        auto r = Run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << words;
        EXPECT_EQ(r.output, c.console) << words;
        // Every console message is in the log too, after the logged words.
        std::string log = LogText();
        EXPECT_NE(log.find(c.console), std::string::npos) << words << "\n" << log;
    }
}

TEST_F(TvfcCommandLine, HelpAndHiddenScreensPrintTheirLinesAndExitZero) {
    auto help = Run({"-helpscreen"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.output.rfind("Tavrin FC Utility\n\ntvfc [-list] [-tsize   [/fc | /fcoe [/set "
                                "[64 | 128 | 256 | 512 | 1024 | 2048 | default]]]]\n",
                                0),
              0u);
    EXPECT_NE(help.output.find("    -tsize /fcoe /set value   Set transfer size parameter for "
                               "fcoe\n    -targets /fc              Show current max targets "
                               "setting for fc\n"),
              std::string::npos);
    const std::string tail =
        "    c:\\>tvfc -tsize /fc /set default\n    c:\\>tvfc -targets /fc /set default\n";
    ASSERT_GT(help.output.size(), tail.size());
    EXPECT_EQ(help.output.substr(help.output.size() - tail.size()), tail);
    EXPECT_NE(LogText().find("Examples:\n"), std::string::npos);

    auto hidden = Run({"-hidden", "-list"});
    EXPECT_EQ(hidden.exit_code, 0);
    EXPECT_EQ(hidden.output,
              "Tavrin FC Utility - Hidden Options\n\ntvfc [-trace]\n    -trace   Capture driver "
              "trace of all HBA instances\nExamples:\n    c:\\>tvfc -trace\n");
}

TEST_F(TvfcCommandLine, HostWordsMakeARemoteNamespaceAndAnOverlongHostIsRefused) {
    // An unknown computer: the connection fails and, remote, no IOCTL path is tried.
    auto unknown = Run({"\\\\srv", "-list"});
    EXPECT_EQ(unknown.exit_code, 0);
    EXPECT_EQ(unknown.output,
              "TvInitCOM: ConnectServer failed hr=0x80041015\nTvFillInstanceNames: TvInitCOM "
              "failed\nNo HBA found\n");
    EXPECT_NE(LogText().find("TvFillInstanceNames failed, status="), std::string::npos);

    ProgramOptions known;
    known.wmi_hosts = {"srv"};
    auto listed = Run({"-list", "\\\\srv"}, known);
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.output, std::string(kDash) + "Total NumAdapters = 0\n");
    bool remote = false;
    for (const auto& line : listed.com_record)
        remote = remote || line == "ConnectServer \\\\srv\\root\\wmi 0x0";
    EXPECT_TRUE(remote);

    // Prefix: host word + backslash + terminator within 128 bytes.
    std::string fits = "\\\\" + std::string(124, 'h');  // 126 + 1 + 1 = 128
    EXPECT_EQ(Run({fits, "-bogus"}, known).exit_code, 0);
    std::string over = "\\\\" + std::string(125, 'h');
    auto refused = Run({"-list", over});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.output, "Syntax error, host name is too long\n");
    auto twice = Run({"\\\\" + std::string(60, 'a'), "\\\\" + std::string(64, 'b'), "-list"});
    EXPECT_EQ(twice.exit_code, 2);
}

TEST_F(TvfcCommandLine, LogEntriesCarryTheLocalTimeAndAreCutAt255Characters) {
    FixClock();
    std::string word(300, 'w');
    auto r = Run({word});
    EXPECT_EQ(r.exit_code, 0);
    const std::string stamp = kFixedStamp;
    // The words one entry each ("%s "), then "\n" (the prefix alone), then the message.
    EXPECT_EQ(Read("tvfc.log"), stamp + "tvfc \r\n" + stamp + std::string(255 - stamp.size(), 'w') +
                                    "\r\n" + stamp + "\r\n" + stamp + "Invalid operation\r\n");

    // Local time is system time less the bias; a second run truncates the first run's log.
    host.timezone_bias_minutes = 90;
    FixClock();
    Run({"-list", "-x"});
    EXPECT_EQ(Read("tvfc.log").rfind("2026/03/04-03:36:07.089  tvfc \r\n", 0), 0u);
    EXPECT_EQ(LogText(), "tvfc \n-list \n-x \n\nInvalid operation\n");
}

TEST_F(TvfcCommandLine, AnUnwritableLogEndsTheRunWithExitTwo) {
    std::filesystem::create_directories(dir_ + "/tvfc.log");
    auto r = Run({"-list"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, "Failed to open log file to write\n");
}

TEST_F(TvfcCommandLine, DriverParameterWordsEndTheScanAsErrors) {
    for (const char* word : {"-tsize", "-targets"}) {
        auto r = Run({"-list", word, "-list"});
        EXPECT_EQ(r.exit_code, 2) << word;
        EXPECT_EQ(r.output.find("Total NumAdapters"), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace tvfc::testing
