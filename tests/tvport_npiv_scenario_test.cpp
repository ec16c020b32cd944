// tvport's virtual ports end to end: a 25xx on a switch with NPIV takes two virtual ports from
// its flash NPIV configuration, the timer enables them one per tick, each logs in to the name
// server, registers and discovers the targets zoned to it into its own slots and bus, and
// verified I/O runs to the LUNs of the physical port and of both virtual ports. The NPIV
// management request creates, queries, disables and deletes a third one.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/byte_order.h"
#include "tvport/discovery/devdb.h"
#include "tvport/core/queues.h"
#include "tvport/discovery/npiv.h"
#include "tvport/discovery/discovery.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kSecond;
using sim::fabric::Wwn;

constexpr uint32_t kNameServer = 0xFFFFFC, kFabricController = 0xFFFFFD;
// Name-server registrations (CT command codes) and the ELS a port registers for RSCNs with.
constexpr uint16_t kRftId = 0x0217, kRffId = 0x021F, kRnnId = 0x0213, kRsnnNn = 0x0239,
                   kRspnId = 0x0218;
constexpr uint8_t kScr = 0x62;
constexpr int kSlotsPerBus = 128;  // a bus carries 128 targets

// Offsets in the management request's data (after the 28-byte SRB_IO_CONTROL header).
constexpr size_t kSubCode = 12, kStatus = 16, kData = 88;
constexpr uint16_t kQueryPp = 1, kAdd = 2, kDelete = 4, kQueryVp = 5;

constexpr Wwn kPhysical = 0x210000005E2532A0ull;
constexpr Wwn kVpA = 0x2101005E10AA0001ull, kVpB = 0x2102005E10AA0002ull,
              kVpC = 0x2103005E10AA0003ull;

std::array<UCHAR, 8> Msb(Wwn w) {
    std::array<UCHAR, 8> b{};
    for (int i = 0; i < 8; i++)
        b[i] = UCHAR(w >> (56 - 8 * i));
    return b;
}
// A VP's node name: its port name with the low nibble of the first byte cleared.
Wwn NodeOf(Wwn port) {
    return port & ~(Wwn(0x0F) << 56);
}

class NpivScenario : public TvTest {
  protected:
    void TearDown() override {
        TvTest::TearDown();
        if (model_ != nullptr)
            model_->disconnect();
    }
    // Eight two-LUN arrays on one switch: 1-3 zoned with the physical port, 4-6 with VP A,
    // 7-8 with VP B, every array with VP C (created at run time). VPs A and B are the flash
    // NPIV configuration's two used entries.
    void Build(unsigned npiv_ids = 255, const std::string& parameters = "", uint8_t qos_a = 0,
               uint8_t qos_b = 0, uint16_t device = 0x2532) {
        fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::SwitchConfig sw;
        sw.name = "sw1";
        sw.npiv_ids_per_port = npiv_ids;
        switch_ = &fabric_->add_switch(sw);
        for (uint32_t n = 1; n <= 8; n++)
            Join(n);
        sim::fabric::HostPortConfig hp;
        hp.name = "hba0";
        hp.wwpn = kPhysical;  // the default NVRAM port name
        hp.wwnn = 0x200000005E2532A0ull;
        port_ = fabric_->add_host_port(hp);
        fabric_->attach(*port_, *switch_);
        std::vector<sim::fabric::Zone> zones = {
            {"pp", {kPhysical, Target(1), Target(2), Target(3)}},
            {"vpa", {kVpA, Target(4), Target(5), Target(6)}},
            {"vpb", {kVpB, Target(7), Target(8)}},
            {"vpc", {kVpC}},
        };
        for (uint32_t n = 1; n <= 8; n++)
            zones[3].members.push_back(Target(n));
        fabric_->set_zones(zones);
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if ((s.f_ctl & 0x800000) != 0)
                return;  // answers
            if (s.type == 0x20 && s.d_id == kNameServer && s.payload.size() >= 10)
                ct_[s.s_id].push_back(uint16_t(s.payload[8] << 8 | s.payload[9]));
            if (s.type == 0x01 && s.d_id == kFabricController && !s.payload.empty() &&
                s.payload[0] == kScr)
                scr_.insert(s.s_id);
        });

        sim::tavrin::TavrinConfig config = ConfigFor(device);
        sim::tavrin::NvramSpec nvram;
        nvram.options3 = 0x4020;  // the firmware's state-change registration
        config.flash_spec->nvram.push_back(nvram);
        config.flash_spec->npiv_blocks[0] = {Entry(kVpA, qos_a), Entry(kVpB, qos_b)};
        // Per-LUN priorities of every array, for the fabric-priority (GFO) work.
        config.flash_spec->keen_qos[0] =
            QosTargetBlock({0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108});
        model_ = AddAdapter(config);
        model_->connect(port_);
        SetParameters("dbglevel=3" + (parameters.empty() ? "" : ";" + parameters));
        sim::storport::StartOptions options;
        options.scan = false;
        adapter_ = Start(*model_, options);
        ASSERT_NE(adapter_, nullptr);
        a_ = Ext(adapter_);
    }
    static sim::tavrin::NpivEntrySpec Entry(Wwn port, uint8_t qos) {
        sim::tavrin::NpivEntrySpec e;
        e.qos = qos;
        std::copy_n(Msb(port).begin(), 8, e.port_name.begin());
        std::copy_n(Msb(NodeOf(port)).begin(), 8, e.node_name.begin());
        return e;
    }
    void Join(uint32_t n) {
        const sim::fabric::TargetConfig c = ArrayConfig(n, 2);
        targets_[n] = &fabric_->add_target(c);
        fabric_->attach(*targets_[n], *switch_);
    }
    Wwn Target(uint32_t n) const { return sim::fabric::make_wwpn(0x100 + n); }

    // The VP table index carrying `port`, or -1.
    int IndexOf(Wwn port) {
        const auto name = Msb(port);
        for (int v = 0; v < a_->MaxVp; ++v)
            if (std::memcmp(a_->VpTable[v].PortName, name.data(), 8) == 0)
                return v;
        return -1;
    }
    uint32_t PortIdOf(int v) const {
        const UCHAR* id = a_->VpTable[v].PortId;
        return uint32_t(id[0]) << 16 | uint32_t(id[1]) << 8 | id[2];
    }
    // The device entry (in use) with target n's port name, or nullptr.
    TvDeviceDataEntry* DeviceOf(uint32_t n) {
        const auto name = Msb(Target(n));
        for (ULONG i = 0; i < a_->NumDb; i++) {
            TvDeviceDataEntry& d = a_->DeviceDatabase[i];
            if ((d.DeviceFlags & TV_DF_IN_USE) && std::memcmp(d.PortName, name.data(), 8) == 0)
                return &d;
        }
        return nullptr;
    }
    ULONG SlotOf(uint32_t n) { return ULONG(DeviceOf(n) - a_->DeviceDatabase); }
    bool Settled(sim::Nanoseconds within = 30 * kSecond) {
        return host.run_until(
            [&] {
                return a_->AdapterState == TV_AS_READY && a_->SnsState == 0 && a_->IoDescUsage == 0;
            },
            host.now() + within);
    }
    // Until the VP of `port` is active and every target of `targets` is online in its slots.
    bool Discovered(Wwn port, std::vector<uint32_t> targets,
                    sim::Nanoseconds within = 30 * kSecond) {
        return host.run_until(
            [&] {
                const int v = IndexOf(port);
                if (v < 0 || a_->VpTable[v].State != VP_STATE_ACTIVE)
                    return false;
                for (uint32_t n : targets)
                    if (DeviceOf(n) == nullptr || DeviceOf(n)->DeviceState != TV_DS_ONLINE)
                        return false;
                return true;
            },
            host.now() + within);
    }
    // The name server holds the port's registrations and it registered for RSCNs.
    void ExpectRegistered(uint32_t id) {
        SCOPED_TRACE(::testing::Message() << "port ID " << std::hex << id);
        ASSERT_TRUE(host.run_until(
            [&] {
                const sim::fabric::NameServerEntry* e = fabric_->name_server_entry(id);
                return e != nullptr && e->is_fc4_type(0x08) && !e->symbolic_port_name.empty() &&
                       !e->symbolic_node_name.empty() && e->registered_for_rscn;
            },
            host.now() + 60 * kSecond));
        const sim::fabric::NameServerEntry* e = fabric_->name_server_entry(id);
        EXPECT_EQ(e->fc4_features.count(0x08), 1u);
        const std::vector<uint16_t>& sent = ct_[id];
        for (uint16_t code : {kRftId, kRffId, kRnnId, kRsnnNn, kRspnId})
            EXPECT_GE(std::count(sent.begin(), sent.end(), code), 1) << std::hex << code;
        EXPECT_EQ(scr_.count(id), 1u);
    }
    // The NPIV management request.
    static std::vector<uint8_t> Request(uint16_t sub_code, size_t extra = 0) {
        std::vector<uint8_t> d(kData + 32 + extra, 0);
        sim::put_le16(&d[kSubCode], sub_code);
        return d;
    }
    static void SetNames(std::vector<uint8_t>& d, Wwn port) {
        std::memcpy(&d[kData], Msb(port).data(), 8);
        std::memcpy(&d[kData + 8], Msb(NodeOf(port)).data(), 8);
    }
    sim::storport::IoctlMiniportResult Send(std::vector<uint8_t> d) {
        auto r = adapter_->ioctl_miniport("NRVT", 0xF0006CC0, std::move(d));
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        return r;
    }
    static uint32_t StatusOf(const sim::storport::IoctlMiniportResult& r) {
        return r.data.size() >= kStatus + 4 ? sim::le32(&r.data[kStatus]) : 0xFFFFFFFF;
    }

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    std::shared_ptr<sim::fabric::HostPort> port_;
    std::map<uint32_t, sim::fabric::Target*> targets_;
    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
    std::map<uint32_t, std::vector<uint16_t>> ct_;  // CT command codes to the name server, by S_ID
    std::set<uint32_t> scr_;                        // S_IDs that sent an SCR
};

TEST_F(NpivScenario, FlashVirtualPortsComeUpOnePerTickAndCarryVerifiedIo) {
    Build();
    const int a = IndexOf(kVpA), b = IndexOf(kVpB);
    ASSERT_GT(a, 0) << "taken from the flash NPIV configuration";
    ASSERT_GT(b, 0);
    ASSERT_NE(a, b);

    // One VP enabled per tick of the one-second timer.
    char line[64];
    std::snprintf(line, sizeof line, "TvRetryTimer: Creating VP %02X PN", a);
    const std::string createA = line;
    std::snprintf(line, sizeof line, "TvRetryTimer: Creating VP %02X PN", b);
    const std::string createB = line;
    ASSERT_TRUE(host.run_until([&] { return CountLines(createA) + CountLines(createB) != 0; },
                               host.now() + 20 * kSecond));
    const sim::Nanoseconds first = host.now();
    EXPECT_EQ(CountLines(createA) + CountLines(createB), 1u) << "one VP per tick";
    ASSERT_TRUE(host.run_until([&] { return CountLines(createA) * CountLines(createB) != 0; },
                               first + 5 * kSecond));
    EXPECT_GE(host.now() - first, 900 * sim::kMillisecond) << "the next tick";

    ASSERT_TRUE(Discovered(kPhysical, {1, 2, 3}));
    ASSERT_TRUE(Discovered(kVpA, {4, 5, 6}));
    ASSERT_TRUE(Discovered(kVpB, {7, 8}));
    ASSERT_TRUE(Settled());

    // Each VP has its own fabric-assigned port ID and registers at the fabric's name server.
    const uint32_t own = uint32_t(a_->AdapterPortId[0]) << 16 |
                         uint32_t(a_->AdapterPortId[1]) << 8 | a_->AdapterPortId[2];
    const std::set<uint32_t> ids = {own, PortIdOf(a), PortIdOf(b)};
    EXPECT_EQ(ids.size(), 3u);
    const std::vector<sim::fabric::PortId> assigned = port_->assigned_ids();
    for (uint32_t id : ids)
        EXPECT_NE(std::find(assigned.begin(), assigned.end(), id), assigned.end())
            << std::hex << id;
    ExpectRegistered(PortIdOf(a));
    ExpectRegistered(PortIdOf(b));
    EXPECT_EQ(fabric_->name_server_entry(PortIdOf(a))->port_name, kVpA);
    EXPECT_EQ(fabric_->name_server_entry(PortIdOf(b))->port_name, kVpB);
    EXPECT_EQ(fabric_->name_server_entry(PortIdOf(a))->node_name, NodeOf(kVpA));
    EXPECT_EQ(fabric_->name_server_entry(PortIdOf(b))->node_name, NodeOf(kVpB));

    // Each port's targets in its own slot range, on the bus that range lies on.
    const std::map<int, std::vector<uint32_t>> owned = {
        {0, {1, 2, 3}}, {a, {4, 5, 6}}, {b, {7, 8}}};
    std::map<ULONG, int> ownerOf;  // device slot -> port
    std::set<uint64_t> buses;
    for (const auto& [v, list] : owned) {
        const TvVpTableEntry& vp = a_->VpTable[v];
        EXPECT_EQ(vp.Beg / kSlotsPerBus, vp.End / kSlotsPerBus) << "VP " << v;
        buses.insert(vp.Beg / kSlotsPerBus);
        for (uint32_t n : list) {
            SCOPED_TRACE(::testing::Message() << "VP " << v << " target " << n);
            ASSERT_NE(DeviceOf(n), nullptr);
            EXPECT_GE(SlotOf(n), vp.Beg);
            EXPECT_LE(SlotOf(n), vp.End);
            ownerOf[SlotOf(n)] = v;
        }
    }
    EXPECT_EQ(ownerOf.size(), 8u) << "every array in one slot";
    // Storport is told of every bus the ports' discoveries changed.
    std::set<uint64_t> told;
    for (const auto& call : adapter_->call_log())
        if (call.kind == sim::storport::CallKind::BusChangeDetected)
            told.insert(call.value);
    for (uint64_t bus : buses)
        EXPECT_EQ(told.count(bus), 1u) << "bus " << bus;

    // Storport's scan finds the 16 LUNs at the ports' slots, and each carries verified I/O.
    adapter_->rescan();
    ASSERT_EQ(adapter_->luns().size(), 16u);
    std::map<int, std::set<ULONG>> seen;
    uint8_t seed = 1;
    for (const sim::storport::Lun& lun : adapter_->luns()) {
        const ULONG slot = ULONG(lun.address.path) * kSlotsPerBus + lun.address.target;
        SCOPED_TRACE(::testing::Message() << "slot " << slot << " LUN " << int(lun.address.lun));
        ASSERT_EQ(ownerOf.count(slot), 1u);
        seen[ownerOf[slot]].insert(slot);
        const std::vector<uint8_t> data = TestPattern(8 * lun.block_size, seed++);
        ASSERT_TRUE(adapter_->write(lun.address, 100 + seed, data).ok());
        sim::storport::ScsiResult r = adapter_->read(lun.address, 100 + seed, 8);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.data, data);
    }
    EXPECT_EQ(seen[0].size(), 3u);
    EXPECT_EQ(seen[a].size(), 3u);
    EXPECT_EQ(seen[b].size(), 2u);
}

// Through IOCTL_SCSI_MINIPORT a third VP is created, logs in and discovers every array it is
// zoned with, is found by QUERY_VP with its devices, is disabled (its devices logged out and its
// bus changed) and deleted.
TEST_F(NpivScenario, ManagementRequestCreatesQueriesDisablesAndDeletesAVirtualPort) {
    Build();
    ASSERT_TRUE(Discovered(kVpB, {7, 8}));
    ASSERT_TRUE(Settled());

    std::vector<uint8_t> add = Request(kAdd);
    SetNames(add, kVpC);
    ASSERT_EQ(StatusOf(Send(add)), 0u);
    const int c = IndexOf(kVpC);
    ASSERT_GT(c, 0);
    EXPECT_NE(c, IndexOf(kVpA));
    EXPECT_NE(c, IndexOf(kVpB));
    const size_t before = adapter_->call_log().size();
    ASSERT_TRUE(host.run_until(
        [&] {
            if (a_->VpTable[c].State != VP_STATE_ACTIVE)
                return false;
            ULONG online = 0;
            for (ULONG i = a_->VpTable[c].Beg; i < a_->VpTable[c].NextDeviceSlot; i++)
                online += a_->DeviceDatabase[i].DeviceState == TV_DS_ONLINE;
            return online == 8;
        },
        host.now() + 60 * kSecond));
    ExpectRegistered(PortIdOf(c));
    EXPECT_EQ(fabric_->name_server_entry(PortIdOf(c))->port_name, kVpC);

    // QUERY_VP by name: the VP's index, its state and its eight devices, each in its range.
    std::vector<uint8_t> q = Request(kQueryVp, 24 * 16);
    SetNames(q, kVpC);
    sim::put_le16(&q[kData + 16], 0);
    q[kData + 20] = 1;  // by port name
    auto r = Send(q);
    ASSERT_EQ(StatusOf(r), 0u);
    EXPECT_EQ(sim::le16(&r.data[kData + 18]), c);
    EXPECT_EQ(sim::le16(&r.data[kData + 16]), 2) << "active";
    ASSERT_EQ(sim::le16(&r.data[kData + 30]), 8) << "devices";
    std::set<Wwn> names;
    for (size_t k = 0; k < 8; k++) {
        const uint8_t* rec = &r.data[kData + 32 + 24 * k];
        Wwn w = 0;
        for (int i = 0; i < 8; i++)
            w = w << 8 | rec[8 + i];
        names.insert(w);
        EXPECT_LT(sim::le16(rec + 22), a_->VpTable[c].End - a_->VpTable[c].Beg + 1);
    }
    for (uint32_t n = 1; n <= 8; n++)
        EXPECT_EQ(names.count(Target(n)), 1u) << n;

    // Disable (MODIFY option 1): the devices are logged out, the firmware ends the VP's fabric
    // login, the VP is inactive and its bus is reported changed.
    const uint32_t id = PortIdOf(c);
    std::vector<uint8_t> m = Request(3);
    sim::put_le16(&m[kData + 16], 1);
    sim::put_le16(&m[kData + 18], uint16_t(c));
    m[kData + 20] = 2;  // by Id
    const size_t disabling = adapter_->call_log().size();
    ASSERT_EQ(StatusOf(Send(m)), 0u);
    EXPECT_EQ(a_->VpTable[c].State, VP_STATE_INACTIVE);
    for (ULONG i = a_->VpTable[c].Beg; i < a_->VpTable[c].NextDeviceSlot; i++)
        EXPECT_EQ(a_->DeviceDatabase[i].DeviceState, TV_DS_OFFLINE) << i;
    host.run_for(kSecond);
    EXPECT_EQ(fabric_->name_server_entry(id), nullptr) << "logged out of the fabric";
    bool changed = false;
    for (size_t i = disabling; i < adapter_->call_log().size(); i++)
        changed = changed ||
                  (adapter_->call_log()[i].kind == sim::storport::CallKind::BusChangeDetected &&
                   adapter_->call_log()[i].value == a_->VpTable[c].Beg / kSlotsPerBus);
    EXPECT_TRUE(changed) << "bus change for the VP's bus";
    EXPECT_GT(adapter_->call_log().size(), before);

    // DELETE option 1 of the disabled VP: deleted, nothing more sent; its name can be reused.
    std::vector<uint8_t> del = Request(kDelete);
    SetNames(del, kVpC);
    sim::put_le16(&del[kData + 16], 1);
    del[kData + 20] = 1;
    ASSERT_EQ(StatusOf(Send(del)), 0u);
    EXPECT_EQ(a_->VpTable[c].State, VP_STATE_DELETED);
    // The flash VPs are untouched.
    EXPECT_EQ(a_->VpTable[IndexOf(kVpA)].State, VP_STATE_ACTIVE);
    EXPECT_EQ(a_->VpTable[IndexOf(kVpB)].State, VP_STATE_ACTIVE);
}

// A switch without NPIV: the firmware reports the failed acquisition, the VP stays inactive and
// the driver removes it from the firmware; QUERY_PP says the fabric has no NPIV.
TEST_F(NpivScenario, FabricWithoutNpivRefusesTheVirtualPort) {
    Build(0);
    ASSERT_TRUE(Discovered(kPhysical, {1, 2, 3}));
    ASSERT_TRUE(Settled());
    std::vector<uint8_t> add = Request(kAdd);
    SetNames(add, kVpC);
    Send(add);
    host.run_for(3 * kSecond);
    EXPECT_TRUE(HasLine("VpStatus 1 PortId 000000")) << "the failed acquisition";
    EXPECT_TRUE(HasLine("TvWMIRemoveVPRepIDAcqFail: TvWmiVPControlIocb24 succeeded"));
    for (int v = 1; v < a_->MaxVp; v++)
        EXPECT_NE(a_->VpTable[v].State, VP_STATE_ACTIVE) << "VP " << v;
    EXPECT_EQ(port_->assigned_ids().size(), 1u) << "the physical port's ID only";
    for (uint32_t n = 4; n <= 8; n++)
        EXPECT_EQ(DeviceOf(n), nullptr) << "array " << n << " is zoned to VPs only";

    auto r = Send(Request(kQueryPp, 30 * a_->VpCount));
    ASSERT_EQ(StatusOf(r), 0u);
    EXPECT_EQ(r.data[kData] & 0x04, 0) << "no NPIV on the fabric";
}

// Multi-queue with QoS groups: each flash VP's queue group is in the firmware with its level (a
// priority, or a bandwidth share), a change of the level reaches the firmware's queues, and the
// switch's priority answer (GFO) gives the firmware its CS_CTL mapping. Without the fixed table
// the VP's creation registers its group with the flash level; with it (`qos` 2) the groups were
// registered at start with the table's levels (group 1 10 %, group 2 20 % of the bandwidth).
struct QosCase {
    const char* name;
    const char* parameters;
    uint16_t level_a, level_b;  // the firmware's value of each VP's queues after start
    bool bandwidth_a, bandwidth_b;
};

class NpivQosScenario : public NpivScenario, public ::testing::WithParamInterface<QosCase> {
  protected:
    // The firmware's request queues of QoS group `group` (the driver's descriptors say which).
    std::vector<const sim::tavrin::RequestQueue*> GroupQueues(USHORT group) {
        std::vector<const sim::tavrin::RequestQueue*> q;
        for (ULONG i = 0; i < a_->NumQueueDescriptors; i++) {
            const TvQueueDescriptor* d = TvGetQueueDescriptor(a_, i);
            const auto it = model_->state().request_queues.find(uint16_t(d->QueueNumber));
            if (d->QosGroup == group && it != model_->state().request_queues.end() &&
                it->second.active)
                q.push_back(&it->second);
        }
        return q;
    }
};

TEST_P(NpivQosScenario, QueueGroupsCarryTheirLevelsAndTheFabricGetsItsPriorityMapping) {
    const QosCase& c = GetParam();
    // A 27xx-class part: fabric priority needs the 26xx class or later.
    Build(255, c.parameters, 0x03, 0x86, 0x2261);  // priority 3; 6 % of the bandwidth
    ASSERT_TRUE(Discovered(kVpA, {4, 5, 6}));
    ASSERT_TRUE(Discovered(kVpB, {7, 8}));
    ASSERT_TRUE(Settled());
    constexpr uint16_t kBandwidth = 0x0100;  // MULTI_QUEUE_INIT option: the value is a share
    struct Level {
        int vp;
        uint16_t qos;
        bool bandwidth;
    };
    const int a = IndexOf(kVpA), b = IndexOf(kVpB);
    for (const Level& l :
         {Level{a, c.level_a, c.bandwidth_a}, Level{b, c.level_b, c.bandwidth_b}}) {
        SCOPED_TRACE(::testing::Message() << "VP " << l.vp);
        ASSERT_EQ(a_->VpTable[l.vp].QosIndex, l.vp) << "a group of its own";
        const auto queues = GroupQueues(USHORT(l.vp));
        ASSERT_FALSE(queues.empty()) << "the VP's queue group is in the firmware";
        for (const sim::tavrin::RequestQueue* q : queues) {
            EXPECT_EQ(q->qos, l.qos) << "queue " << q->id;
            EXPECT_EQ((q->options & kBandwidth) != 0, l.bandwidth) << "queue " << q->id;
        }
    }

    // A change of VP A's level (as the management method that owns it will make it).
    UCHAR changed = 0;
    AsDriver(sim::kPassiveLevel, [&] { changed = TvUpdateVpMqQos(a_, USHORT(a), FALSE, 0x05); });
    ASSERT_TRUE(changed);
    for (const sim::tavrin::RequestQueue* q : GroupQueues(USHORT(a))) {
        EXPECT_EQ(q->qos, 0x05) << "queue " << q->id;
        EXPECT_EQ(q->options & kBandwidth, 0) << "queue " << q->id;
        EXPECT_EQ(q->vp, a) << "queue " << q->id;
    }
    for (const sim::tavrin::RequestQueue* q : GroupQueues(USHORT(b)))
        EXPECT_EQ(q->qos, c.level_b) << "VP B unchanged, queue " << q->id;

    // The switch answers the priority query: SET_PARAMETERS 0x0E00 with the last value of each of
    // its ranges (01-0F, 10-2F, 30-7F), the CS_CTL mapping; the flash's per-LUN priorities reach
    // the devices of the physical port and of the VPs alike.
    const std::array<uint16_t, 5> mapping = {0x0059, 0x0E00, 0x0F, 0x2F, 0x7F};
    auto mapped = [&] {
        for (const auto& in : model_->state().set_parameters)
            if (std::equal(mapping.begin(), mapping.end(), in.begin()))
                return true;
        return false;
    };
    ASSERT_TRUE(host.run_until(mapped, host.now() + 60 * kSecond)) << "CS_CTL mapping";
    ASSERT_TRUE(Settled());
    for (uint32_t n : {2u, 5u, 8u}) {
        const UCHAR* priorities = static_cast<const UCHAR*>(a_->QosTargetDb) + 256 * SlotOf(n);
        for (int lun = 0; lun < 2; lun++)
            EXPECT_EQ(priorities[lun], uint8_t((0x100 + n) * 16 + lun)) << n << ":" << lun;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, NpivQosScenario,
    ::testing::Values(QosCase{"FlashLevels", "nq=4;keensanzt=1", 0x03, 0x06, false, true},
                      QosCase{"FixedTable", "qos=2;nq=4;keensanzt=1", 0x0A, 0x14, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv::testing
