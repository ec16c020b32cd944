// tvfc against tvport on two adapters, run as a user runs it: the adapter listing and the trace
// capture ended by a key, with the driver's rings in text mode and in argument mode.
#include <cctype>

#include "platform/host/wmi/service.h"
#include "tvfc/tvfc_fixture.h"

namespace tvfc::testing {
namespace {

using sim::win32::ProgramOptions;

class TvfcSession : public TvfcTest {
  protected:
    void StartTwo(const std::string& parameters) {
        SetParameters(parameters);
        first_ = AddAdapter(0x2532);
        second_ = AddAdapter(0x2261);
        adapters_[0] = Start(*first_);
        adapters_[1] = Start(*second_);
        ASSERT_NE(adapters_[0], nullptr);
        ASSERT_NE(adapters_[1], nullptr);
    }
    ProgramOptions KeyAfter(unsigned polls) {
        ProgramOptions o;
        o.keys.push_back({'q', 0, polls});
        return o;
    }
    std::shared_ptr<sim::tavrin::TavrinAdapter> first_, second_;
    sim::storport::Adapter* adapters_[2] = {};
};

// Lines of a file that begin with `prefix`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
        at = end + 1;
    }
    return out;
}

TEST_F(TvfcSession, TraceCaptureInTextModeFallsBackToIoctlAndDecodesBothAdapters) {
    StartTwo("msgfile=0;timestamplog=1");
    auto r = Run({"-trace"}, KeyAfter(3));
    EXPECT_EQ(r.exit_code, 0);
    // No adapter answers the WMI trace through the adapter class, so the IOCTL path runs.
    EXPECT_EQ(r.output.rfind("Wmi trace buffer not supported\nUsing old method now\n"
                             "Capturing... Hit any key to stop\n",
                             0),
              0u)
        << r.output;
    EXPECT_NE(r.output.find("\nDriver trace is saved in tvtraces.txt\n"), std::string::npos);
    EXPECT_EQ(r.open_handles, 0u);
    EXPECT_EQ(r.leaked_blocks, 0u);

    // Both raw logs hold the same records, of slots 0 and 1, after a text-mode header.
    std::string dat = Read("tvrawdat.log"), liv = Read("tvrawliv.log");
    EXPECT_EQ(dat, liv);
    auto headers = LinesWith(dat, "DriverBaseTimestamp: (");
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_NE(headers[0].find(" TraceVersion: 2 NoMsgFile"), std::string::npos) << headers[0];
    auto slot0 = LinesWith(dat, "00 4e525654 "), slot1 = LinesWith(dat, "01 4e525654 ");
    EXPECT_FALSE(slot0.empty());
    EXPECT_FALSE(slot1.empty());
    // The decode holds every record once, in both outputs, with its text.
    std::string traces = Read("tvtraces.txt");
    EXPECT_EQ(traces, Read("tvtrcliv.txt"));
    size_t records = LinesWith(dat, "0").size();
    size_t decoded = 0;
    std::string last_time;
    bool ordered = true;
    for (const auto& line : LinesWith(traces, "")) {
        if (line.size() < 40 || line[8] != ':' || line[9] != ' ')
            continue;
        ++decoded;
        // sequence, 64-bit adapter, local time: the merge keeps the records in time order
        std::string time = line.substr(28, 23);
        ordered = ordered && time >= last_time;
        last_time = time;
    }
    EXPECT_EQ(decoded, records);
    EXPECT_TRUE(ordered);
    // Each adapter's records carry its own address and their texts.
    for (const auto* slot : {&slot0, &slot1}) {
        ASSERT_FALSE(slot->empty());
        std::string adapter = (*slot)[0].substr(30, 8) + (*slot)[0].substr(39, 8);
        for (auto& c : adapter)
            c = char(std::toupper(c));
        EXPECT_NE(traces.find(": " + adapter + ": "), std::string::npos) << adapter;
    }
    EXPECT_NE(traces.find("TvFindAdapter: DriverParameter msgfile=0;timestamplog=1\n"),
              std::string::npos);
    EXPECT_FALSE(Exists("tv23msgs.txt"));
    EXPECT_NE(r.output.find("\r" + std::to_string(records)), std::string::npos);
}

TEST_F(TvfcSession, ArgumentModeWithoutAMessageFileStopsTheDecodeWithItsMessage) {
    StartTwo("msgfile=1");
    auto r = Run({"-trace"}, KeyAfter(2));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("File tv23msgs.txt open to read failed 2"), std::string::npos)
        << r.output;
    EXPECT_FALSE(LinesWith(Read("tvrawliv.log"), "01 4e525654 ").empty());
    EXPECT_FALSE(Exists("tvtrcliv.txt"));
}

TEST_F(TvfcSession, ASignalOrAConsoleEventDuringTheCaptureClosesTheFilesAndExits) {
    StartTwo("msgfile=0");
    struct Case {
        sim::win32::Interruption::Kind kind;
        int number;
        int exit_code;
    };
    const Case cases[] = {
        {sim::win32::Interruption::Kind::Signal, 2, 2},
        {sim::win32::Interruption::Kind::Signal, 15, 15},
        {sim::win32::Interruption::Kind::Signal, 22, 22},
        {sim::win32::Interruption::Kind::ConsoleEvent, 0, 1},
        {sim::win32::Interruption::Kind::ConsoleEvent, 2, 1},
    };
    for (const Case& c : cases) {
        ProgramOptions o;
        o.interruptions.push_back({c.kind, c.number, 350 * sim::kMillisecond});
        auto r = Run({"-trace"}, o);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.number;
        EXPECT_EQ(r.open_handles, 0u) << c.number;
        // The lines captured before the interruption are complete in the raw log.
        std::string liv = Read("tvrawliv.log");
        EXPECT_FALSE(LinesWith(liv, "00 4e525654 ").empty()) << c.number;
        EXPECT_EQ(liv.back(), '\n') << c.number;
        EXPECT_FALSE(Exists("tvtrcliv.txt")) << c.number;
    }
}

TEST_F(TvfcSession, TheListingOverWmiCountsTheAdapterClassInstances) {
    StartTwo("");
    auto r = Run({"-list"});
    EXPECT_EQ(r.exit_code, 0);
    // tvport's adapter attributes are not served yet: the class has no instances.
    EXPECT_EQ(r.output, "---------------------------------------------\nTotal NumAdapters = 0\n");
    EXPECT_TRUE(r.com_left.empty());
}

TEST_F(TvfcSession, InternalMethodsSelectTheWholeInstanceName) {
    StartTwo("msgfile=0");
    // Instance names are the device's instance path and "_0"; the two adapters' differ.
    std::string name = sim::wmi::Service::instance_path(*adapters_[1]) + "_0";
    auto whole = Unit({"method", name});
    EXPECT_EQ(whole.output.rfind("init params status 0 size ", 0), 0u) << whole.output;
    // Trace version 2 and text mode end the 22 bytes of the init parameters.
    EXPECT_NE(whole.output.find("020000000100\ntrace buffer status 0"), std::string::npos)
        << whole.output;
    auto prefix = Unit({"method", name.substr(0, name.size() - 1)});
    EXPECT_EQ(prefix.output.rfind("init params status 1 size 0\n", 0), 0u) << prefix.output;
}

TEST_F(TvfcSession, AnUnknownMethodClassIsRetriedOnceUnderItsOldName) {
    StartTwo("msgfile=0");
    std::string name = sim::wmi::Service::instance_path(*adapters_[0]) + "_0";
    auto& service = sim::wmi::Service::of(host);
    service.withdraw_class("TavrinFC_InternalMethods");
    auto r = Unit({"method", name});
    service.restore_class("TavrinFC_InternalMethods");
    // Both trace-buffer calls: the retry logged once each, then no class: status 1, quietly.
    EXPECT_EQ(r.output, "init params status 1 size 0\ntrace buffer status 1 size 0\n");
    std::string log = LogText();
    const std::string retry =
        "TvWmiGetTraceBufferInitParams: failed, hres=80041010, retry with old internal method "
        "name\n";
    EXPECT_NE(log.find(retry), std::string::npos) << log;
    EXPECT_EQ(log.find(retry, log.find(retry) + 1), std::string::npos) << log;
    EXPECT_NE(log.find("TvWmiGetTraceBuffer: failed, hres=80041010, retry with old internal "
                       "method name\n"),
              std::string::npos)
        << log;
}

TEST_F(TvfcSession, WithoutTheAdapterClassTheListingRunsOverIoctl) {
    StartTwo("");
    auto& service = sim::wmi::Service::of(host);
    service.withdraw_class("MSFC_FCAdapterHBAAttributes");
    auto r = Run({"-list"});
    service.restore_class("MSFC_FCAdapterHBAAttributes");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.rfind("Using ioctl method to workaround Win2k3 O.S. problem\n"
                             "---------------------------------------------\n"
                             "<<<.... HbaInstance = 0 ....>>>\n\nDeviceID        : ",
                             0),
              0u)
        << r.output;
    EXPECT_NE(r.output.find("<<<.... HbaInstance = 1 ....>>>\n"), std::string::npos);
    EXPECT_EQ(r.output.find("<<<.... HbaInstance = 2 ....>>>\n"), std::string::npos);
    std::string log = LogText();
    EXPECT_NE(log.find("TvFillInstanceNames: CreateInstanceEnum failed hres=0x80041010\n"
                       "Invalid class error returned\nTvFillInstanceNames failed, status=4\n"),
              std::string::npos)
        << log;
    // The remote flag forbids the IOCTL path.
    ProgramOptions remote;
    remote.wmi_hosts = {"srv"};
    service.withdraw_class("MSFC_FCAdapterHBAAttributes");
    auto far = Run({"\\\\srv", "-list"}, remote);
    service.restore_class("MSFC_FCAdapterHBAAttributes");
    EXPECT_EQ(far.output, "No HBA found\n");
}

}  // namespace
}  // namespace tvfc::testing
