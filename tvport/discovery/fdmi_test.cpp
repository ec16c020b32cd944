// FDMI registration on a started adapter against the switch's checking management server: the
// attribute blocks as the builders write them (expected bytes written from the documented
// attribute tables), and the sequence with its rejects, retries, watchdog and hand-over to the
// name-server registrations.
#include "tvport/discovery/fdmi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tvport/core/tv2xver.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/iodesc.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Attr = std::pair<uint16_t, Bytes>;

constexpr uint64_t kOwnPortName = 0x210000005E2532A0ull;  // the default NVRAM names

Bytes Text(const std::string& s, size_t area) {
    Bytes b(s.begin(), s.end());
    b.resize(area, 0);
    return b;
}
Bytes Be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
Bytes Fc4(uint8_t byte2, uint8_t byte3) {
    Bytes b(32, 0);
    b[2] = byte2;
    b[3] = byte3;
    return b;
}

// The entries of an attribute list: `count` entries of type, length (with its header), value.
std::vector<Attr> Parse(const UCHAR* at, uint32_t count, ULONG bytes) {
    std::vector<Attr> out;
    ULONG used = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint16_t type = uint16_t(at[used] << 8 | at[used + 1]);
        const uint16_t length = uint16_t(at[used + 2] << 8 | at[used + 3]);
        EXPECT_EQ(length % 4, 0) << std::hex << type;
        out.push_back({type, Bytes(at + used + 4, at + used + length)});
        used += length;
    }
    EXPECT_EQ(used, bytes) << "the entries' bytes";
    return out;
}

std::vector<uint16_t> Types(const std::vector<Attr>& list) {
    std::vector<uint16_t> t;
    for (const Attr& a : list)
        t.push_back(a.first);
    return t;
}

const Bytes* Find(const std::vector<Attr>& list, uint16_t type) {
    for (const Attr& a : list)
        if (a.first == type)
            return &a.second;
    return nullptr;
}

class FdmiTest : public tv::testing::IoTest {
  protected:
    void Begin() {
        ASSERT_NE(Boot(0x2532, "dbglevel=3"), nullptr);  // the loaded driver's flow lines too
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        for (const sim::fabric::NameServerEntry& n : fabric_->name_server_entries())
            if (n.port_name == kOwnPortName)
                own_ = n.port_id;
        ASSERT_NE(own_, 0u);
        a_->AdapterPortId[0] = uint8_t(own_ >> 16);
        a_->AdapterPortId[1] = uint8_t(own_ >> 8);
        a_->AdapterPortId[2] = uint8_t(own_);
        a_->RATov = 10;
        a_->FdmiTimeoutLmt = 21;
        a_->CurrRcpConfig = 1;  // fabric
        // The texts the attributes carry.
        std::memcpy(a_->ModelText, "TV2532-S", 8);
        std::strcpy(a_->EcText, "EC-A1");
        a_->EcLength = 5;
        std::strcpy(a_->BiosVersionText, "3.65");
        std::strcpy(a_->FwVersionText, "9.01.02");
        std::strcpy(a_->OsName, "Windows Server");
        std::strcpy(a_->HostName, "host-7");
        std::strcpy(a_->SymbolicNodeName, "SYMNODE");
        a_->SymbolicNodeNameLength = 7;
        a_->SerialNumberLength = 0;
        a_->Nvram[0x0C] = 0x00;  // frame size 2048: the maximum CT payload
        a_->Nvram[0x0D] = 0x08;
    }
    std::vector<Attr> Hba() {
        UCHAR area[2048] = {};
        ULONG bytes = 0;
        BOOLEAN ok = FALSE;
        AsDriver(sim::kDispatchLevel, [&] { ok = TvFdmiGatherHbaInfo(a_, area, &bytes); });
        EXPECT_TRUE(ok);
        const uint32_t count = uint32_t(area[0] << 24 | area[1] << 16 | area[2] << 8 | area[3]);
        return Parse(area + 4, count, bytes);
    }
    std::vector<Attr> Port() {
        UCHAR area[2048] = {};
        ULONG bytes = 0;
        BOOLEAN ok = FALSE;
        AsDriver(sim::kDispatchLevel, [&] { ok = TvFdmiGatherPortInfo(a_, area, &bytes); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(Bytes(area, area + 8), Bytes(a_->PortName, a_->PortName + 8));
        const uint32_t count = uint32_t(area[8] << 24 | area[9] << 16 | area[10] << 8 | area[11]);
        return Parse(area + 12, count, bytes);
    }
    Bytes FabricPortNodeName() {
        // The port database of the fabric port (0x7FE) as the firmware holds it.
        auto it = model_->state().ports.find(0x7FE);
        EXPECT_NE(it, model_->state().ports.end());
        return Bytes(it->second.node_name.begin(), it->second.node_name.end());
    }
    // Starts a sequence as a fabric update does and lets it run to its end.
    void RunSequence() {
        BOOLEAN started = FALSE;
        AsDriver(sim::kDispatchLevel,
                 [&] { started = TvFdmiStartSequence(a_, "TvUpdateFlPortsIntrVp"); });
        ASSERT_TRUE(started);
        host.run_until([&] { return a_->FdmiState == 0; }, host.now() + 60 * sim::kSecond);
        EXPECT_EQ(a_->FdmiState, 0);
        host.run_for(100 * sim::kMillisecond);  // the name-server chain it hands over to
    }
    std::vector<uint16_t> Commands() {
        std::vector<uint16_t> c;
        for (const auto& r : fabric_->fdmi_requests())
            c.push_back(r.command);
        return c;
    }
    bool NsRegistered() {
        const auto* e = fabric_->name_server_entry(own_);
        return e != nullptr && e->is_fc4_type(0x08);
    }
    uint32_t own_ = 0;
};

// The FDMI-1 HBA block carries 11 attributes in order; FDMI-2 adds five. A derived serial number
// from v = 123456 reads "B23456"; the three-character hardware revision is left out.
TEST_F(FdmiTest, HbaBlockInBothSetsWithDerivedSerialNumber) {
    Begin();
    const uint8_t name[8] = {0x21, 0x00, 0x00, 0x00, 0x5E, 0x01, 0x40, 0xE2};  // v = 123456
    std::memcpy(a_->PortName, name, 8);
    a_->ExtraFlags5 |= 0x1;  // FDMI-1 set
    const std::vector<Attr> fdmi1 = {
        {0x0001, Bytes(a_->NodeName, a_->NodeName + 8)},
        {0x0002, Text("ORLENTIS, INC.", 16)},
        {0x0003, Text("B23456", 8)},
        {0x0004, Text("TV2532-S", 8)},
        {0x0005, Text("Tavrin TV2532-S Fibre Channel Adapter", 40)},
        {0x0006, Text("EC-A1", 8)},
        {0x0007, Text(TV_DRIVER_VERSION, (sizeof(TV_DRIVER_VERSION) - 1 + 3) / 4 * 4)},
        {0x0008, Text("3.65", 4)},
        {0x0009, Text("9.01.02", 8)},
        {0x000A, Text("Windows Server", 16)},
        {0x000B, Be32(2048)},
    };
    EXPECT_EQ(Hba(), fdmi1);

    a_->ExtraFlags5 &= ~0x1u;
    std::vector<Attr> fdmi2 = fdmi1;
    fdmi2.push_back({0x000C, Text("SYMNODE", 8)});
    fdmi2.push_back({0x00E0, Text("TAVRIN", 8)});
    fdmi2.push_back({0x000E, Be32(1)});
    fdmi2.push_back({0x000F, FabricPortNodeName()});
    fdmi2.push_back({0x0010, Text("3.65", 4)});
    EXPECT_EQ(Hba(), fdmi2);

    // Only bits 0 to 4 of byte 5 count: 0xE1 gives the same v; the largest v is 2,097,151.
    const struct {
        uint8_t b5, b6, b7;
        const char* serial;
    } derived[] = {{0xE1, 0x40, 0xE2, "B23456"}, {0xFF, 0xFF, 0xFF, "U97151"}};
    for (const auto& d : derived) {
        a_->PortName[5] = d.b5;
        a_->PortName[6] = d.b6;
        a_->PortName[7] = d.b7;
        EXPECT_EQ(*Find(Hba(), 0x0003), Text(d.serial, 8)) << d.serial;
    }

    // The adapter's own serial-number text replaces the derived one.
    std::strcpy(a_->SerialNumber, "RFD1234567");
    a_->SerialNumberLength = 10;
    EXPECT_EQ(*Find(Hba(), 0x0003), Text("RFD1234567", 12));
}

// Texts of 3, 4 and 5 characters: cut length rounded up to a word, no terminator at 4; the HBA
// block drops a text below 4 characters, the port block keeps it.
TEST_F(FdmiTest, TextPaddingAndTheShortTextRules) {
    Begin();
    const struct {
        const char* text;
        bool in_hba;
        Bytes value;
    } cases[] = {
        {"abc", false, Text("abc", 4)},
        {"abcd", true, Text("abcd", 4)},
        {"abcde", true, Text("abcde", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::memset(a_->ModelText, 0, sizeof(a_->ModelText));
        std::memcpy(a_->ModelText, c.text, std::strlen(c.text));
        std::strcpy(a_->HostName, c.text);
        const std::vector<Attr> hba = Hba();
        const std::vector<Attr> port = Port();
        const Bytes* model = Find(hba, 0x0004);
        EXPECT_EQ(model != nullptr, c.in_hba);
        if (model != nullptr) {
            EXPECT_EQ(*model, c.value);
        }
        const Bytes* host = Find(port, 0x0006);
        ASSERT_NE(host, nullptr) << "the port block keeps a short text";
        EXPECT_EQ(*host, c.value);
    }
    a_->HostName[0] = 0;
    EXPECT_EQ(Find(Port(), 0x0006), nullptr) << "an empty text is left out";
}

// The port block: FDMI-1 ends after HostName, FDMI-2 after PortIdentifier, Keen SAN adds seven;
// the values follow the port's state.
TEST_F(FdmiTest, PortBlockSetsAndValues) {
    Begin();
    a_->LinkSpeed = 0x08;
    a_->ActiveFc4Types = 0x03;
    a_->ExtraFlags5 |= 0x1;
    EXPECT_EQ(Types(Port()),
              (std::vector<uint16_t>{0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006}));
    a_->ExtraFlags5 &= ~0x1u;
    const std::vector<Attr> fdmi2 = {
        {0x0001, Fc4(0x01, 0x00)},
        {0x0002, Be32(0x1A)},  // 25xx class: 2, 4 and 8 Gb/s
        {0x0003, Be32(0x10)},  // 8 Gb/s
        {0x0004, Be32(2048)},
        {0x0005, Text("Tavrin Adapter", 16)},
        {0x0006, Text("host-7", 8)},
        {0x0007, Bytes(a_->NodeName, a_->NodeName + 8)},
        {0x0008, Bytes(a_->PortName, a_->PortName + 8)},
        {0x0009, Text("SYMNODE", 8)},
        {0x000A, Be32(3)},  // fabric: N_Port
        {0x000B, Be32(8)},
        {0x000C, FabricPortNodeName()},
        {0x000D, Fc4(0x01, 0x20)},  // FCP and type 0x05
        {0x0101, Be32(2)},
        {0x0102, Be32(0)},
        {0x0103, Be32(own_)},
    };
    EXPECT_EQ(Port(), fdmi2);

    a_->ExtraFlags3 |= 0x4000;  // Keen SAN
    std::vector<Attr> keen = fdmi2;
    Bytes guid(a_->NodeName, a_->NodeName + 8);
    guid.insert(guid.end(), a_->PortName, a_->PortName + 8);
    keen.push_back({0xF100, Text("Keen SAN Initiator", 20)});
    keen.push_back({0xF101, guid});
    keen.push_back({0xF102, Text("Keen SAN Version 2.0", 20)});
    keen.push_back({0xF103, Text("TV2532-S", 8)});
    keen.push_back({0xF104, Be32(1)});
    keen.push_back({0xF105, Be32(0)});
    keen.push_back({0xF106, Be32(1)});
    EXPECT_EQ(Port(), keen);

    // Port type by topology code and port state by adapter state.
    const struct {
        UCHAR topology;
        uint32_t type;
    } types[] = {{0, 2}, {1, 3}, {2, 1}, {3, 1}, {4, 0}};
    for (const auto& t : types) {
        a_->CurrRcpConfig = t.topology;
        EXPECT_EQ(*Find(Port(), 0x000A), Be32(t.type)) << int(t.topology);
    }
    a_->AdapterState = TV_AS_LINK_DOWN;
    EXPECT_EQ(*Find(Port(), 0x0101), Be32(6));
}

TEST_F(FdmiTest, CurrentPortSpeedByLinkSpeedCode) {
    Begin();
    const struct {
        UCHAR code;
        uint32_t bits;
    } cases[] = {{0x01, 0x01}, {0x02, 0x02}, {0x04, 0x08}, {0x08, 0x10}, {0x10, 0x00},
                 {0x16, 0x20}, {0x32, 0x40}, {0x64, 0x80}, {0x00, 0x00}, {0x05, 0x00}};
    for (const auto& c : cases) {
        a_->LinkSpeed = c.code;
        EXPECT_EQ(*Find(Port(), 0x0003), Be32(c.bits)) << std::hex << int(c.code);
    }
}

// Discovered ports: online, not the driver's own entries (QueueSelector bit 7) and named.
TEST_F(FdmiTest, DiscoveredPortsCountOnlineNamedEntries) {
    Begin();
    const struct {
        UCHAR state;
        UCHAR selector;
        bool named;
    } entries[] = {{TV_DS_ONLINE, 0, true},
                   {TV_DS_ONLINE, 0, true},
                   {0, 0, true},
                   {TV_DS_ONLINE, 0x80, true},
                   {TV_DS_ONLINE, 0, false}};
    for (size_t i = 0; i < std::size(entries); i++) {
        TvDeviceDataEntry* e = &a_->DeviceDatabase[i];
        e->DeviceFlags |= TV_DF_IN_USE;
        e->DeviceState = entries[i].state;
        e->QueueSelector = entries[i].selector;
        std::memset(e->NodeName, 0, 8);
        if (entries[i].named)
            e->NodeName[0] = uint8_t(0x20 + i);
    }
    a_->VpTable[0].NextDeviceSlot = USHORT(std::size(entries));
    EXPECT_EQ(*Find(Port(), 0x0102), Be32(2));
}

// The whole sequence: login, RHBA with 16 attributes, RPA with 16, then the name-server chain.
TEST_F(FdmiTest, SequenceRegistersHbaAndPortThenTheNameServerChain) {
    Begin();
    RunSequence();
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x0200, 0x0211}));
    const sim::fabric::FdmiHba* h = fabric_->fdmi_hba(kOwnPortName);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->order.size(), 16u);
    EXPECT_EQ(h->ports, std::vector<sim::fabric::Wwn>{kOwnPortName});
    const sim::fabric::FdmiPort* p = fabric_->fdmi_port(kOwnPortName);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->order.size(), 16u);
    EXPECT_EQ(p->attributes.at(0x0103), Be32(own_));
    EXPECT_EQ(a_->MsLoginByte, 1);
    EXPECT_NE(a_->ExtraFlags5 & 0x2, 0u) << "HBA attributes registered";
    EXPECT_TRUE(NsRegistered()) << "the name-server registrations follow";
    EXPECT_EQ(CountLines("TvFdmiLoginToMSIntr: Login to MS using LID"), 1u);
}

// A full fabric update with name-server registration starts FDMI first when it is enabled; the
// registrations follow its end. With "regfdmi" 0 they start at once.
TEST_F(FdmiTest, FabricUpdateRunsFdmiBeforeTheNameServerRegistrations) {
    Begin();
    const struct {
        UCHAR enabled;
        size_t fdmi_requests;  // in all, after the pass
        const char* line;
    } cases[] = {{1, 2, "TvUpdateFlPortsIntrVp: Start FDMI sequence"},
                 {0, 2, "TvUpdateFlPortsIntrVp: Start RCP sequence"}};
    size_t chains = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.enabled));
        a_->FdmiEnabled = c.enabled;
        a_->AdapterFlags |= TV_AF_FULL_UPDATE;
        a_->SnsState = 0;
        AsDriver(sim::kDispatchLevel, [&] { TvUpdateFlPortsIntrVp(a_, 0); });
        if (c.enabled) {
            EXPECT_EQ(CountLines("TvRegisterRcpDeviceIntr: Start RegisterRCP sequence"), chains)
                << "no registration while FDMI runs";
        }
        host.run_until([&] { return a_->FdmiState == 0; }, host.now() + 30 * sim::kSecond);
        host.run_for(sim::kSecond);  // the registration chain
        EXPECT_TRUE(HasLine(c.line));
        EXPECT_EQ(fabric_->fdmi_requests().size(), c.fdmi_requests);
        EXPECT_EQ(CountLines("TvRegisterRcpDeviceIntr: Start RegisterRCP sequence"), ++chains);
        EXPECT_TRUE(NsRegistered());
    }
}

// "Already registered" leads to DHBA and RHBA again; once FDMI-1 is in use a third such reject
// ends FDMI, and the name-server chain still follows.
TEST_F(FdmiTest, AlreadyRegisteredDeregistersAndAThirdRejectEnds) {
    Begin();
    switch_->fdmi_faults().rhba_already_registered = 1;
    RunSequence();
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x0200, 0x0300, 0x0200, 0x0211}));
    EXPECT_NE(fabric_->fdmi_hba(kOwnPortName), nullptr);

    a_->Fdmi2Rejected = 1;
    a_->ExtraFlags5 &= ~0x2u;
    switch_->fdmi_faults().rhba_already_registered = 3;
    const size_t before = fabric_->fdmi_requests().size();
    RunSequence();
    std::vector<uint16_t> all = Commands();
    EXPECT_EQ(std::vector<uint16_t>(all.begin() + before, all.end()),
              (std::vector<uint16_t>{0x0200, 0x0300, 0x0200, 0x0300, 0x0200}));
    EXPECT_EQ(a_->ExtraFlags5 & 0x2, 0u) << "no RPA";
    EXPECT_TRUE(
        HasLine("TvFdmiRegisterHbaIntr: use FDMI-1 structure because FDMI-2 has been rejected"));
}

// An FDMI-2 RHBA rejected for another reason is sent again with the FDMI-1 sets: 11 HBA and
// 6 port attributes; the adapter keeps to FDMI-1.
TEST_F(FdmiTest, Fdmi2RejectFallsBackToFdmi1) {
    Begin();
    switch_->fdmi_faults().reject_fdmi2 = 1;
    RunSequence();
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x0200, 0x0200, 0x0211}));
    ASSERT_NE(fabric_->fdmi_hba(kOwnPortName), nullptr);
    EXPECT_EQ(fabric_->fdmi_hba(kOwnPortName)->order.size(), 11u);
    EXPECT_EQ(fabric_->fdmi_port(kOwnPortName)->order.size(), 6u);
    EXPECT_EQ(a_->Fdmi2Rejected, 1);
    EXPECT_TRUE(HasLine("TvProcIFFdmiStatus: FDMI-2 fails, retry with FDMI-1"));
}

// RPA and RPRT rejects do not stop the sequence; a transport failure is retried once, a second
// one quits FDMI and the name-server chain follows.
TEST_F(FdmiTest, RejectedPortAttributesAndTransportFailures) {
    Begin();
    switch_->fdmi_faults().reject_port_registrations = 1;
    model_->faults().ct_completions.push_back(0x0028);  // the RHBA's exchange fails once
    RunSequence();
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x0200, 0x0211}));
    EXPECT_NE(a_->ExtraFlags5 & 0x2, 0u) << "set after RPA whatever its answer";
    EXPECT_TRUE(HasLine("TvProcIFFdmiStatus: FdmiCmd 200 retries FdmiRetryCnt 1"));
    EXPECT_TRUE(NsRegistered());

    a_->ExtraFlags5 &= ~0x2u;
    model_->faults().ct_completions.push_back(0x0028);
    model_->faults().ct_completions.push_back(0x0028);
    const size_t before = fabric_->fdmi_requests().size();
    RunSequence();
    EXPECT_EQ(fabric_->fdmi_requests().size(), before) << "neither RHBA reached the server";
    EXPECT_TRUE(HasLine(
        "TvProcIFFdmiStatus: FdmiCmd 200 retries exhausted, FdmiRetryCnt 0, quit FDMI registration"));
}

// A step left unanswered is ended by the timer's watchdog, and the name-server chain follows.
TEST_F(FdmiTest, WatchdogEndsASilentSequence) {
    Begin();
    a_->FdmiTimeoutLmt = 3;
    model_->faults().status_entry_faults.push_back({0x29, 1, 0});
    RunSequence();
    EXPECT_TRUE(HasLine("TvRetryTimer: IOSB for FDMI cmd 200 is going to be timed out"));
    EXPECT_TRUE(fabric_->fdmi_requests().size() == 1u);
    EXPECT_TRUE(NsRegistered());
}

// A link down clears the management-server login and the registered bit: the next sequence,
// the one the fabric update after the link up starts, logs in again and registers the HBA again.
TEST_F(FdmiTest, LinkDownMakesTheNextSequenceLogInAgain) {
    Begin();
    RunSequence();
    ASSERT_EQ(a_->MsLoginByte, 1);
    model_->link_down();
    host.run_for(200 * sim::kMillisecond);
    EXPECT_EQ(a_->MsLoginByte, 0);
    EXPECT_EQ(a_->ExtraFlags5 & 0x2, 0u);
    model_->link_up();
    host.run_until([&] { return a_->AdapterState != TV_AS_LINK_DOWN; },
                   host.now() + 10 * sim::kSecond);
    host.run_for(2 * sim::kSecond);
    EXPECT_TRUE(host.run_until([&] { return a_->FdmiState == 0 && a_->SnsState == 0; },
                               host.now() + 60 * sim::kSecond));
    EXPECT_EQ(CountLines("TvFdmiLoginToMSIntr: Login to MS using LID"), 2u);
    // The server still holds the HBA: "already registered", DHBA, and the registration again.
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{0x0200, 0x0211, 0x0200, 0x0300, 0x0200, 0x0211}));
    EXPECT_EQ(a_->MsLoginByte, 1);
}

}  // namespace
