// COM and the WMI client with testclient, a program built against the platform headers only:
// enumeration of a class served by two adapters, an unknown class, a method with an input
// instance spawned from its signature, array data in and out, property types and conversions,
// relative paths, remote namespaces, recorded security calls, reference counts and leaks; and
// the whole round of a management client (WMI, IOCTL, registry, keys) with the next start.
#include <cstdio>
#include <cstring>

#include "program_fixture.h"
#include "wmi/service.h"

namespace sim::storport::testing {
namespace {

using sim::win32::ProgramOptions;
using sim::win32::ProgramResult;

class WmiClient : public ProgramTest {
  protected:
    WmiClient() : ProgramTest("testclient") {}
    // An instance name as a WMI object path writes it: quoted, backslashes and quotes escaped.
    static std::string relpath(const std::string& cls, const std::string& name) {
        std::string out = cls + ".InstanceName=\"";
        for (char c : name) {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }
    std::string dir_;
};

TEST_F(WmiClient, EnumerationListsTheInstancesOfBothAdaptersAndAnUnknownClassIsInvalid) {
    Adapter* first = start("wmi=lib");
    ASSERT_NE(first, nullptr);
    PciFunction& fn = sim::fixtures::add_ramdisk(
        host, std::make_shared<sim::fixtures::RamdiskModel>(sim::fixtures::RamdiskConfig{}));
    std::string error;
    Adapter* second = miniport_->start(fn, {}, &error);
    ASSERT_NE(second, nullptr) << error;
    std::string a = sim::wmi::Service::instance_path(*first) + "_0";
    std::string b = sim::wmi::Service::instance_path(*second) + "_0";
    ASSERT_NE(a, b);

    ProgramResult r = run({"list", "TestMini_Methods"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "TestMini_Methods 0: " + a + "\nTestMini_Methods 1: " + b +
                            "\nTestMini_Methods: 2 instances\n");
    // Two blocks per adapter.
    EXPECT_NE(run({"list", "TestMini_Block"}).output.find("TestMini_Block: 4 instances\n"),
              std::string::npos);

    ProgramResult unknown = run({"list", "NoSuchClass"});
    EXPECT_EQ(unknown.output, "CreateInstanceEnum NoSuchClass failed hres=0x80041010\n");
    EXPECT_EQ(unknown.exit_code, 2);
}

TEST_F(WmiClient, TheConnectionRecordsItsSecurityAndOnlyNamedHostsAnswer) {
    ASSERT_NE(start("wmi=lib"), nullptr);
    ProgramResult local = run({"connect", "root\\wmi"});
    EXPECT_EQ(local.output, "connected root\\wmi\n");
    EXPECT_EQ(local.com_record,
              (std::vector<std::string>{
                  "CoInitializeSecurity level 0 impersonation 3 capabilities 0x0",
                  "ConnectServer root\\wmi 0x0",
                  "CoSetProxyBlanket authentication 10 authorisation 0 level 3 impersonation 3 "
                  "capabilities 0x0"}));

    struct Case {
        const char* ns;
        std::vector<std::string> hosts;
        const char* output;
    };
    const Case cases[] = {
        {"\\\\.\\root\\wmi", {}, "connected \\\\.\\root\\wmi\n"},
        {"\\\\srv\\root\\wmi", {}, "connect \\\\srv\\root\\wmi failed hr=0x80041015\n"},
        {"\\\\srv\\root\\wmi", {"SRV"}, "connected \\\\srv\\root\\wmi\n"},
        {"\\\\other\\root\\wmi", {"srv"}, "connect \\\\other\\root\\wmi failed hr=0x80041015\n"},
        {"root\\cimv2", {}, "connect root\\cimv2 failed hr=0x8004100e\n"},
        {"\\\\srv", {"srv"}, "connect \\\\srv failed hr=0x8004100e\n"},
    };
    for (const Case& c : cases) {
        ProgramOptions options;
        options.wmi_hosts = c.hosts;
        ProgramResult r = run({"connect", c.ns}, options);
        EXPECT_EQ(r.output, c.output) << c.ns;
        ASSERT_GE(r.com_record.size(), 2u);
        EXPECT_EQ(r.com_record[1].rfind(std::string("ConnectServer ") + c.ns + " ", 0), 0u)
            << r.com_record[1];
    }
}

TEST_F(WmiClient, MethodInputSpawnedFromItsSignatureReachesTheMiniport) {
    ASSERT_NE(start("wmi=lib"), nullptr);
    std::string name = sim::wmi::Service::instance_path(*adapter_) + "_0";
    Nanoseconds before = host.now();
    ProgramResult r = run({"demo", "root\\wmi", "slots=9"}, [] {
        ProgramOptions o;
        o.keys.push_back({'q', 0, 1});
        return o;
    }());
    // Pend holds the request for its input's 20 ms; the answer is testmini's 0x600D.
    EXPECT_NE(r.output.find("Pend on " + relpath("TestMini_Methods", name) + ": Answer 0x600d\n"),
              std::string::npos)
        << r.output;
    EXPECT_GE(host.now() - before, 20 * kMillisecond);
}

TEST_F(WmiClient, ArraysTravelAsSafeArraysAndAnInputLongerThanItsItemIsRefused) {
    ASSERT_NE(start("wmi=lib"), nullptr);
    ProgramResult large = run({"large"});
    std::string bytes = "Bytes[0..63]";
    for (int i = 0; i < 64; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02x", i);
        bytes += b;
    }
    EXPECT_NE(large.output.find("Large hr 0x0\n" + bytes + "\n"), std::string::npos)
        << large.output;

    // Data is uint8[8]: eight bytes 3i come back inverted; a ninth is more than the item holds;
    // a count past what any array may hold is refused before a byte of it is read.
    struct Case {
        const char* count;
        const char* tail;
    };
    const Case cases[] = {
        {"8", "Put Data[8] hr 0x0\nInvert hr 0x0\nInverted[0..7] ff fc f9 f6 f3 f0 ed ea\n"},
        {"9", "Put Data[9] hr 0x0\nInvert hr 0x8004102f\n"},
        {"16777217", "Put Data[16777217] hr 0x80041008\n"},
    };
    for (const Case& c : cases) {
        ProgramResult r = run({"invert", c.count});
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_GE(r.output.size(), std::strlen(c.tail));
        EXPECT_EQ(r.output.substr(r.output.size() - std::strlen(c.tail)), c.tail) << c.count;
    }
}

TEST_F(WmiClient, PropertiesCarryTheirCimTypesAndRefuseValuesThatDoNotFit) {
    ASSERT_NE(start("wmi=lib"), nullptr);
    std::string name = sim::wmi::Service::instance_path(*adapter_) + "_0";
    std::string path = relpath("TestMini_Block", name);
    ProgramResult r = run({"types"});
    EXPECT_EQ(r.exit_code, 0);
    // uint32 travels as VT_I4 (CIM_UINT32 19), boolean as VT_BOOL (11), uint8 as VT_UI1 (17);
    // names compare without case; system properties are of the system's origin (0x40).
    EXPECT_EQ(r.output,
              "Get InstanceName hr 0x0 vt 0x8 cim 8 flavor 0x0 '" + name + "'\n" +
                  "Get active hr 0x0 vt 0xb cim 11 flavor 0x0 -1\n"
                  "Get Instance hr 0x0 vt 0x3 cim 19 flavor 0x0 0\n"
                  "Get NoSuch hr 0x80041002 vt 0x0 cim -1 flavor 0xffffffff\n"
                  "Get __RELPATH hr 0x0 vt 0x8 cim 8 flavor 0x40 '" +
                  path + "'\n" +
                  "Put Value -1 hr 0x0\n"
                  "Get Value hr 0x0 vt 0x3 cim 19 flavor 0x0 -1\n"
                  "Put Value string hr 0x80041005\n"
                  "Put Value boolean hr 0x80041005\n"
                  "Put __Relpath hr 0x80041023\n"
                  "Put NoSuch hr 0x80041002\n"
                  "GetMethod on an instance hr 0x8004101e null 1\n"
                  "SpawnInstance of an instance hr 0x8004101e\n"
                  "GetObject by __Relpath hr 0x0\n"
                  "Get InstanceName hr 0x0 vt 0x8 cim 8 flavor 0x0 '" +
                  name + "'\n" +
                  "GetMethod FireLun hr 0x0 in 1 out 1\n"
                  "Put Target on the signature hr 0x8004101e\n"
                  "Put Target 256 hr 0x80041005\n"
                  "Put Target -1 hr 0x80041005\n"
                  "Put Target 255 hr 0x0\n"
                  "Get Target hr 0x0 vt 0x11 cim 17 flavor 0x0 255\n"
                  "Get Lun hr 0x0 vt 0x1 cim 17 flavor 0x0\n"
                  "Put Reserved 65536 hr 0x80041005\n"
                  "Put Reserved 65535 hr 0x0\n"
                  "Get __Relpath hr 0x0 vt 0x1 cim 8 flavor 0x40\n"
                  "GetMethod Reference hr 0x0 in null 1 out null 1\n"
                  "GetMethod NoSuch hr 0x80041002\n"
                  "Get class __Relpath hr 0x0 vt 0x8 cim 8 flavor 0x40 'TestMini_Methods'\n");
}

TEST_F(WmiClient, ReferenceCountsBalanceAndOnlyTheNamespaceTakesAProxyBlanket) {
    ASSERT_NE(start("wmi=lib"), nullptr);
    ProgramResult r = run({"refs"});
    EXPECT_EQ(r.output,
              "QueryInterface IUnknown hr 0x0 same 1\n"
              "AddRef 3\n"
              "Release 2\n"
              "Release 1\n"
              "QueryInterface IWbemLocator hr 0x80004002 null 1\n"
              "CoSetProxyBlanket locator hr 0x80004002\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(WmiClient, AnObjectOrStringLeftAtProgramEndIsALeak) {
    ASSERT_NE(start("wmi=lib"), nullptr);
    // The mode returns without releasing anything: its connection and an enumeration it made,
    // and the class name it allocated.
    ExpectViolation("COM object leaked: WbemLocator (1 references)");
    ExpectViolation("COM object leaked: services of root\\wmi (1 references)");
    ExpectViolation("COM object leaked: enumeration of TestMini_Block (1 references)");
    ExpectViolation("COM object leaked: BSTR \"TestMini_Block\"");
    run({"leak"});
}

// Ended by a signal while connected, the program is torn down as a process is: what it held is
// released without a leak being reported.
TEST_F(WmiClient, AProgramEndedByASignalWhileConnectedLeavesNoLeak) {
    ASSERT_NE(start("wmi=lib"), nullptr);
    ProgramOptions options;
    options.interruptions.push_back(
        {sim::win32::Interruption::Kind::Signal, 2, 300 * kMillisecond});
    ProgramResult r = run({"wait"}, options);
    EXPECT_EQ(r.exit_code, 3);  // SIGINT without a handler
    EXPECT_EQ(r.com_left, (std::vector<std::string>{"WbemLocator (1 references)",
                                                    "services of root\\wmi (1 references)"}));
}

// The whole round, then the next start: the miniport reads what the program wrote.
TEST_F(WmiClient, AManagementClientRoundEndsAtAScriptedKeyAndTheNextStartReadsItsParameter) {
    ASSERT_NE(start("wmi=lib"), nullptr);
    ASSERT_EQ(adapter_->port_number(), 0u);
    std::string name = sim::wmi::Service::instance_path(*adapter_) + "_0";
    ProgramOptions options;
    options.keys.push_back({'q', 0, 5});  // at the fifth poll
    ProgramResult r = run({"demo", "root\\wmi", "wmi=lib;slots=7"}, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "TestMini_Methods 0: " + name + "\nTestMini_Methods: 1 instances\n" +
                            "Pend on " + relpath("TestMini_Methods", name) +
                            ": Answer 0x600d\n"
                            // echo inverts each byte of 10..17
                            "\\\\.\\scsi0: echo 1 returned 36: ef ee ed ec eb ea e9 e8\n"
                            "DriverParameter=wmi=lib;slots=7: 0\n"
                            "key 'q' after 4 polls\n");
    EXPECT_EQ(r.leaked_blocks, 0u);
    EXPECT_EQ(r.open_handles, 0u);

    miniport_->unload();
    miniport_ = load();
    ASSERT_NE(miniport_, nullptr);
    adapter_ = miniport_->start(function());
    ASSERT_NE(adapter_, nullptr);
    EXPECT_EQ(adapter_->extension<TM_DEVICE_EXTENSION>()->SlotCount, 7u);
}

}  // namespace
}  // namespace sim::storport::testing
