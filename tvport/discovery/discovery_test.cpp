// The discovery driver on a started 25xx, on a switch or on a private loop: GET_ID, topology and
// GET_RETRY_COUNT outcomes, the port list's skip rules and the loop devices' preparation, the end
// of a pass, the deferred update, the RSCN queue on the polled and the interrupt-driven path, the
// RSCN matching, and the device health checks of the retry timer.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/fabric/fabric.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/recovery.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

// Values as the driver's records document them.
constexpr ULONG kAfMailbox = 0x20, kAfPolling = 0x80, kAfPortUpdate = 0x1000;
constexpr ULONG kAfCheckOnline = 0x20000, kAfFullUpdate = 0x40000, kAfNsNpiv = 0x2000;
constexpr ULONG kAfAbort = 0x04000000, kAfMapddb = 0x00200000, kAfConfigRequired = 0x8;
// Bit 31 beside the not-ready state means a login is still under way. The end of a polled update
// reports a not-ready device as gone only when the bit is clear, so entries that differ in nothing
// else get different results.
constexpr ULONG kDfInUse = 0x1, kDfPublic = 0x2, kDfNotReady = 0x80000000u;
// An RSCN word holds the address format in its top byte and the port ID in the lower three: 0
// names a port, 1 an area, 2 a domain, 3 the fabric. With format 3 the address bytes take no part
// in matching a public device.
constexpr ULONG kFabricWide = 0x03000000;
constexpr uint8_t kOffline = 0, kOnline = 1, kNotReady = 2;

// Fixture for one adapter on a simulated fabric. Begin must run first in a test; Mark then opens a
// window, the driver routine runs through Update, Run or AsDriver, and Commands and LinesFrom
// report what the model and the trace gained since the mark. Tests shape the adapter record
// directly, which is why Begin keeps a copy of it and TearDown puts that copy back.
class DiscoveryTest : public FlashTest {
  protected:
    // A 25xx on a switch (or on a private loop) with `targets` targets; the record then gets a
    // virtual-port table and device database lent by the test, and the retry timer is stopped
    // so that only the routine under test runs. TearDown puts the driver's own record back.
    void Begin(bool loop = false, int targets = 0) {
        fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::Loop* l = nullptr;
        if (loop) {
            l = &fabric_->add_loop({"loop1", 4});
        } else {
            sim::fabric::SwitchConfig sw;
            sw.name = "sw1";
            switch_ = &fabric_->add_switch(sw);
        }
        // Targets are attached before the adapter starts, so the start-up discovery already finds
        // them. Names differ in the last byte: target 0 gets port name 0x500A098000000010, target
        // 1 the same ending in 11.
        for (int t = 0; t < targets; ++t) {
            sim::fabric::TargetConfig tc;
            tc.name = "tgt" + std::to_string(t);
            tc.wwpn = 0x500A098000000010ull + t;
            tc.wwnn = 0x500A098100000010ull + t;
            tc.luns.push_back(sim::fabric::LunConfig{});
            targets_.push_back(&fabric_->add_target(tc));
            if (l != nullptr)
                fabric_->attach(*targets_.back(), *l);
            else
                fabric_->attach(*targets_.back(), *switch_);
        }
        model_ = AddAdapter(0x2532);
        sim::fabric::HostPortConfig hp;
        hp.name = "hba";
        hp.wwpn = 0x210000005E2532A0ull;
        hp.wwnn = 0x200000005E2532A0ull;
        auto port = fabric_->add_host_port(hp);
        if (l != nullptr)
            fabric_->attach(*port, *l);
        else
            fabric_->attach(*port, *switch_);
        model_->connect(port);
        adapter_ = Start(*model_);
        ASSERT_NE(adapter_, nullptr);
        a_ = Ext(adapter_);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        // A time of 0 cancels the pending StorPort timer call. Left armed, the retry timer could
        // issue mailbox commands or change device states while a test counts them.
        AsDriver(sim::kDispatchLevel,
                 [&] { StorPortNotification(RequestTimerCall, a_, TvRetryTimer, (ULONG)0); });
        host.run_for(sim::kSecond);
        // Taken after the adapter has settled and before the borrowed tables go in, so the copy
        // still holds the driver's own VpTable and DeviceDatabase pointers. It is a plain copy of
        // the record: memory the record points to is not saved.
        saved_ = *a_;
        // The sizes here must agree with MaxVp and NumDb below, and vps_[0].End is the last usable
        // index, 255 of 256. Neither vector may be resized after this, because the record keeps
        // the raw data() pointers.
        vps_.assign(8, TvVpTableEntry{});
        devices_.assign(256, TvDeviceDataEntry{});
        a_->VpTable = vps_.data();
        a_->MaxVp = 8;
        a_->VpCount = 1;
        a_->DeviceDatabase = devices_.data();
        a_->NumDb = 256;
        a_->VPFlags &= ~(TV_VPF_PARTITIONED | TV_VPF_VFCONLY);
        // Modes that change matching or start extra work begin switched off; a test that needs one
        // sets it itself, so a bit found set afterwards comes from the routine under test.
        a_->AdapterFlags &= ~(kAfMapddb | TV_AF_MAPDDB_MODE2 | kAfFullUpdate | kAfCheckOnline);
        a_->CurrentVpIndex = 0;
        a_->SnsState = 0;
        // Equal indexes mean an empty RSCN queue, so an update processes no change notice unless
        // the test queues one.
        a_->RscnIn = a_->RscnOut = 0;
        a_->NewVpIndex = 0xFFFF;
        vps_[0].End = 255;
        vps_[0].State = VP_STATE_ACTIVE;
    }
    void TearDown() override {
        // a_ is still null when a test did not get as far as finding the extension in Begin.
        // Otherwise leftover mailbox faults go first, so that shutdown commands do not meet them,
        // and the saved record returns before the base class tears down, since the driver must not
        // go on using the test's vectors. The model is disconnected last.
        if (a_ != nullptr) {
            model_->faults().mailbox.clear();
            *a_ = saved_;
        }
        FlashTest::TearDown();
        if (model_ != nullptr)
            model_->disconnect();
    }
    // A device entry of port 0 at `index`.
    TvDeviceDataEntry& Device(USHORT index, ULONG flags, uint8_t state, USHORT loop_id = 0x10) {
        // The whole entry is rewritten in place, so references from earlier calls stay valid but
        // see the new contents. Index 2 gets port ID 01 02 12 and a port name ending in 02, which
        // keeps entries distinct by both keys.
        TvDeviceDataEntry& d = devices_[index];
        d = TvDeviceDataEntry{};
        d.DeviceFlags = kDfInUse | flags;
        d.LoopId = loop_id;
        d.DeviceState = state;
        d.PortName[0] = 0x50;
        d.PortName[7] = UCHAR(index);
        d.PortId[0] = 0x01;
        d.PortId[1] = 0x02;
        d.PortId[2] = UCHAR(0x10 + index);
        // NextDeviceSlot is one past the highest slot used and only grows here: filling index 2
        // makes it 3, and filling index 0 afterwards leaves it at 3.
        if (vps_[0].NextDeviceSlot <= index)
            vps_[0].NextDeviceSlot = USHORT(index + 1);
        return d;
    }
    // Result of the polled update: 0 done or left for later, 1 when a command failed, 2 when a
    // mailbox command was never answered. Since 0 covers a deferred update too, tests also look at
    // the commands issued.
    ULONG Update() {
        return Run([&] { return TvUpdateDeviceDatabase(a_); });
    }
    // Moves the start of the observation window to now, for mailbox commands and trace lines
    // alike. Calling it again drops earlier activity from later counts, which tests with several
    // cases rely on.
    size_t Mark() {
        mark_ = model_->state().mailbox_history.size();
        lines_mark_ = Lines().size();
        return mark_;
    }
    size_t Commands(uint16_t code) { return MailboxCommands(*model_, mark_, code).size(); }
    // Lines since Mark() that begin with `prefix`.
    std::vector<std::string> LinesFrom(const std::string& prefix) {
        // The text is searched for anywhere in a line and what stands before it is cut off, so
        // results can be compared from the searched text onwards, and a fragment such as "Device
        // disappeared" finds the full message too.
        std::vector<std::string> out;
        const auto all = Lines();
        for (size_t i = lines_mark_; i < all.size(); ++i)
            if (all[i].find(prefix) != std::string::npos)
                out.push_back(all[i].substr(all[i].find(prefix)));
        return out;
    }
    void Queue(std::vector<ULONG> words) {
        // Restarting at 0 makes the position in `words` equal the queue index the driver traces:
        // three words fill slots 0 to 2 and leave RscnIn at 3. There is no wrap here, so the list
        // must fit RscnQueue.
        a_->RscnIn = a_->RscnOut = 0;
        for (ULONG w : words)
            a_->RscnQueue[a_->RscnIn++] = w;
    }
    // A raw port-list entry the model appends: loop ID word, port ID (domain, area, AL_PA),
    // PRLI word 3, port name's last byte.
    static std::array<uint8_t, 40> Entry(uint16_t loop_word, uint32_t port_id, uint16_t prli3 = 0,
                                         uint8_t name = 0x77) {
        // Multi-byte fields are stored low byte first. Port ID 0xFFFFFD becomes FD FF FF at bytes
        // 8 to 10, loop word 0x8005 becomes 05 80 at 14 and 15, and PRLI word 0x0100 becomes 00 01
        // at 22 and 23. An entry is 40 bytes, the size the byte-count test divides by.
        std::array<uint8_t, 40> e{};
        e[2] = 6;
        e[8] = uint8_t(port_id);
        e[9] = uint8_t(port_id >> 8);
        e[10] = uint8_t(port_id >> 16);
        e[14] = uint8_t(loop_word);
        e[15] = uint8_t(loop_word >> 8);
        e[22] = uint8_t(prli3);
        e[23] = uint8_t(prli3 >> 8);
        e[24] = name;  // least significant byte first
        e[31] = 0x50;
        return e;
    }
    // Packs the bytes as 0x00DDAAPP, domain highest: 01 02 03 gives 0x010203. The value is only as
    // fresh as the last GET_ID, so tests that build neighbouring addresses from it run an update
    // first.
    uint32_t OwnPortId() const {
        return uint32_t(a_->AdapterPortId[0]) << 16 | uint32_t(a_->AdapterPortId[1]) << 8 |
               a_->AdapterPortId[2];
    }

    // switch_ and targets_ hold plain pointers to objects obtained from this fabric, so they are
    // usable only while it lives. switch_ stays null when Begin chose a loop.
    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    std::vector<sim::fabric::Target*> targets_;
    TvDeviceExtension saved_{};
    // Storage lent to the adapter record as its virtual-port table and device database. The record
    // points into both vectors from Begin until TearDown restores it.
    std::vector<TvVpTableEntry> vps_;
    std::vector<TvDeviceDataEntry> devices_;
    size_t mark_ = 0, lines_mark_ = 0;
};

// ---- GET_ID, the topology and GET_RETRY_COUNT -----------------------------------------------

struct MailboxOutcome {
    const char* name;
    uint16_t command;
    int topology;  // GET_ID's answer, -1 the fabric's own
    bool drop;     // never answered: the engine's fatal status
    // Status and mb1 form the failing answer, mailbox 0 and mailbox 1. They are used only when
    // drop is false, as a dropped command gets no answer at all.
    uint16_t status;
    uint16_t mb1;
    bool abort;
    ULONG expected;
};

class DiscoveryMailboxOutcome : public DiscoveryTest,
                                public ::testing::WithParamInterface<MailboxOutcome> {};

// Each case breaks one command of the update and checks the return value. A loop device and a
// public device, both online, stand in the database, so a preparation step that ran after a failed
// GET_ID would show in the byte comparison.
TEST_P(DiscoveryMailboxOutcome, ResultFollowsTheFailedCommand) {
    const MailboxOutcome& c = GetParam();
    Begin();
    Device(0, 0, kOnline);
    Device(1, kDfPublic, kOnline);
    const std::vector<TvDeviceDataEntry> before(devices_.begin(), devices_.begin() + 2);
    // The port-list cases force topology 0 because the fabric's own answer here is 3, a switch,
    // for which the update never issues GET_PORT_LIST and the armed fault would not be met.
    if (c.topology >= 0)
        model_->faults().get_id_topology = uint16_t(c.topology);
    if (c.drop) {
        model_->drop_mailbox(c.command);
        a_->FwDumpFlag |= TV_FWD_DISABLED;  // the engine's dump stops at its entry
    } else
        model_->fail_mailbox(c.command, c.status, c.mb1);
    if (c.abort)
        a_->AdapterFlags |= kAfAbort;
    Mark();
    EXPECT_EQ(Update(), c.expected);
    if (c.command == 0x0020) {
        EXPECT_EQ(Commands(0x0022), 0u) << "nothing after a failed GET_ID";
        EXPECT_EQ(0, std::memcmp(before.data(), devices_.data(), 2 * sizeof(TvDeviceDataEntry)))
            << "no device touched";
    }
    if (c.command == 0x0022) {
        EXPECT_EQ(Commands(0x0075), 0u);
    }
    a_->AdapterFlags &= ~kAfAbort;
}

// GetIdLinkDown and GetIdLinkDownAborting send the same answer, 0x4005 with reason 1; only the
// abort flag turns the result from 1 into 0. A dropped command gives 2 at each of the three steps.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryMailboxOutcome,
    ::testing::Values(MailboxOutcome{"GetIdFatal", 0x0020, -1, true, 0, 0, false, 2},
                      MailboxOutcome{"GetIdLinkDown", 0x0020, -1, false, 0x4005, 1, false, 1},
                      MailboxOutcome{"GetIdLinkDownAborting", 0x0020, -1, false, 0x4005, 1, true,
                                     0},
                      MailboxOutcome{"GetIdOtherStatus", 0x0020, -1, false, 0x4006, 0, false, 1},
                      MailboxOutcome{"RetryCountFatal", 0x0022, -1, true, 0, 0, false, 2},
                      MailboxOutcome{"RetryCountFailed", 0x0022, -1, false, 0x4005, 0, false, 1},
                      MailboxOutcome{"PortListFatal", 0x0075, 0, true, 0, 0, false, 2},
                      MailboxOutcome{"PortListFailed", 0x0075, 0, false, 0x4005, 0, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The traced reason is mailbox 1 of the failed answer, here the 1 passed as the last argument of
// fail_mailbox, and the status is printed in hexadecimal.
TEST_F(DiscoveryTest, GetIdLinkDownIsLoggedWithItsReason) {
    Begin();
    model_->fail_mailbox(0x0020, 0x4005, 1);
    Mark();
    EXPECT_EQ(Update(), 1u);
    EXPECT_EQ(LinesFrom("TvUpdateDeviceDatabase: GET_ID failed").size(), 1u);
    EXPECT_TRUE(HasLine(
        "TvUpdateDeviceDatabase: GET_ID failed, Status 4005 Reason 1 (1=LinkDown 5=NoFabric 7=FWnotRdy 1b=IDnotAcqd)"));
}

struct TopologyCase {
    // Value the model returns in mailbox 6 of GET_ID, compared by the driver at its full width.
    uint16_t topology;
    ULONG expected;
    bool retry_count;  // GET_RETRY_COUNT issued
    bool port_list;    // GET_PORT_LIST issued
    // LoopIdBase after the update. 0xABC is the marker stored beforehand, so finding it again
    // shows that the update ended before choosing a base.
    USHORT loop_id_base;
};

// Topologies 0 to 3 go on to GET_RETRY_COUNT and all but 3 of these fetch the port list; 1 and 3
// set the loop ID base to 0x81, 0 and 2 set it to 0. Topology 4 returns 0 with no further command,
// and the other values return 1. 0x104 shows that the upper byte counts: cut to its low byte it
// would pass as 4 and return 0.
TEST_F(DiscoveryTest, TopologyDecidesTheStepsAndTheLoopIdBase) {
    Begin();
    const TopologyCase cases[] = {
        {0, 0, true, true, 0},          {1, 0, true, true, 0x81},
        {2, 0, true, true, 0},          {3, 0, true, false, 0x81},
        {4, 0, false, false, 0xABC},    {5, 1, false, false, 0xABC},
        {0x20, 1, false, false, 0xABC}, {0x104, 1, false, false, 0xABC},
    };
    for (const TopologyCase& c : cases) {
        SCOPED_TRACE(c.topology);
        model_->faults().get_id_topology = c.topology;
        a_->LoopIdBase = 0xABC;
        // Set afresh for each case so that its clearing can be seen. Topology 4 returns 0 yet
        // leaves the request standing, because no pass was made; the check below therefore asks
        // for both a 0 result and GET_RETRY_COUNT.
        a_->AdapterFlags |= kAfFullUpdate;
        a_->AdapterFlags |= kAfPolling;  // the polled update of a fabric topology
        Mark();
        EXPECT_EQ(Update(), c.expected);
        a_->AdapterFlags &= ~kAfPolling;
        EXPECT_EQ(Commands(0x0022) != 0, c.retry_count);
        EXPECT_EQ(Commands(0x0075) != 0, c.port_list);
        EXPECT_EQ(a_->LoopIdBase, c.loop_id_base);
        EXPECT_EQ(a_->CurrRcpConfig, c.topology) << "all 16 bits of mailbox 6";
        EXPECT_EQ((a_->AdapterFlags & kAfFullUpdate) == 0, c.expected == 0 && c.retry_count)
            << "only a finished pass clears the full-update request";
    }
}

TEST_F(DiscoveryTest, GetIdAndRetryCountFillTheAdapterRecord) {
    Begin();
    // Zeroed because start-up has already filled both fields; otherwise an update that stored
    // nothing would still pass.
    a_->RATov = 0;
    a_->FdmiTimeoutLmt = 0;
    Mark();
    ASSERT_EQ(Update(), 0u);
    const auto id = MailboxCommands(*model_, mark_, 0x0020);
    ASSERT_EQ(id.size(), 1u);
    for (int r = 1; r <= 10; ++r)
        EXPECT_EQ(id[0].in[r], 0) << "mailbox " << r << " (9: the physical port)";
    const auto& mb = id[0].out;
    // Mailbox 3 supplies the domain in its low byte and mailbox 2 the area and AL_PA: 0x0001 and
    // 0x0203 make 0x010203. The next check compares the same value with the model's own port ID.
    EXPECT_EQ(OwnPortId(), (uint32_t(mb[3] & 0xFF) << 16) | mb[2]);
    EXPECT_EQ(OwnPortId(), model_->state().port_id);
    EXPECT_EQ(a_->AdapterLoopId, mb[1]);
    EXPECT_EQ(a_->CurrRcpConfig, 3) << "a switch";
    const auto rc = MailboxCommands(*model_, mark_, 0x0022);
    ASSERT_EQ(rc.size(), 1u);
    // The answer is divided by 10 before the cut to 8 bits: 100 gives an RATov of 10 and an FDMI
    // limit of 21. The non-zero check guards against a model answer for which the comparison below
    // would prove nothing.
    const USHORT ratov = USHORT((rc[0].out[3] / 10) & 0xFF);
    EXPECT_NE(ratov, 0);
    EXPECT_EQ(a_->RATov, ratov);
    EXPECT_EQ(a_->FdmiTimeoutLmt, 2 * ratov + 1);
    EXPECT_EQ((a_->AdapterFlags & kAfNsNpiv) != 0, (mb[7] & 0x0400) != 0);
    EXPECT_EQ(a_->UpdateDone, 1);
}

// ---- the port list --------------------------------------------------------------------------

TEST_F(DiscoveryTest, PortListSkipsTheFabricsAddressesUnusableAndWellKnownEntries) {
    Begin(/*loop=*/true, 1);
    ASSERT_EQ(Update(), 0u);  // learns the own address
    ASSERT_EQ(a_->CurrRcpConfig, 0) << "a private loop";
    // Devices on one loop share domain and area, so the added entries vary only the AL_PA and none
    // is dropped for lying on another loop.
    const uint32_t loop = OwnPortId() & 0xFFFF00;
    // One entry per rule. 0x7FD and 0x7F0 fall in the range from 0x7F0 up and are traced as
    // skipped, with 0x7F0 itself as the boundary; 0x8005 has bit 15 set and is dropped; 6 carries
    // PRLI word 3 of 0x0100, which sets device flag 0x20000000; 7 is an ordinary device.
    auto& extra = model_->faults().port_list_extra;
    extra.push_back(Entry(0x07FD, 0xFFFFFD));
    extra.push_back(Entry(0x07F0, loop | 0xE0));
    extra.push_back(Entry(0x8005, loop | 0xE1));
    extra.push_back(Entry(0x0006, loop | 0xE2, 0x0100));
    extra.push_back(Entry(0x0007, loop | 0xE4));
    Mark();
    ASSERT_EQ(Update(), 0u);
    const auto handed = LinesFrom("TvUpdateDeviceDatabase: SCSI device at ID ");
    // The loop's own target comes first (its loop ID below 0x7F0), then 6 and 7.
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed[1], "TvUpdateDeviceDatabase: SCSI device at ID 6");
    EXPECT_EQ(handed[2], "TvUpdateDeviceDatabase: SCSI device at ID 7");
    EXPECT_EQ(LinesFrom("TvUpdateDeviceDatabase: Skip ID 7fd").size(), 1u);
    EXPECT_EQ(LinesFrom("TvUpdateDeviceDatabase: Skip ID 7f0").size(), 1u);
    EXPECT_TRUE(LinesFrom("TvUpdateDeviceDatabase: SCSI device at ID 5").empty())
        << "loop-ID bit 15: not usable";
    const auto retry = LinesFrom("TvUpdateDeviceDatabase: Retry enabled detected (100), set DF ");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_NE(retry[0].find("DF 20000000"), std::string::npos) << retry[0];
    EXPECT_NE(retry[0].find("LID 0006"), std::string::npos) << retry[0];
    EXPECT_EQ(a_->BusChange & 1, 1) << "a list of at least 32 bytes on a loop";
}

TEST_F(DiscoveryTest, PortListOnAPublicLoopHandsOnOnlyTheAdaptersOwnLoop) {
    Begin();
    ASSERT_EQ(Update(), 0u);
    // Forced only after a good update, since the added entries are built from the adapter's own
    // port ID.
    model_->faults().get_id_topology = 1;
    const uint32_t own = OwnPortId();
    // With an own port ID of 0x010203 the entries are 0x0102E8, 0x0103E8 and 0x0202E8. Only the
    // first shares both domain and area with the adapter; its loop ID 0x11 appears in hexadecimal
    // in the trace.
    auto& extra = model_->faults().port_list_extra;
    extra.push_back(Entry(0x0011, (own & 0xFFFF00) | 0xE8));
    extra.push_back(Entry(0x0012, ((own + 0x100) & 0xFFFF00) | 0xE8));    // another area
    extra.push_back(Entry(0x0013, ((own + 0x10000) & 0xFFFF00) | 0xE8));  // another domain
    a_->AdapterFlags |= kAfFullUpdate | kAfPolling;
    // Starts at 0 so that the later check can tell whether this update set bit 0. The private-loop
    // test shows the bit being set by a port list; on a public loop it must stay as it was.
    a_->BusChange = 0;
    Mark();
    EXPECT_EQ(Update(), 0u);
    a_->AdapterFlags &= ~kAfPolling;
    const auto handed = LinesFrom("TvUpdateDeviceDatabase: SCSI device at ID ");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], "TvUpdateDeviceDatabase: SCSI device at ID 11");
    EXPECT_EQ(a_->BusChange & 1, 0) << "bit 0 follows the list only without a fabric";
}

TEST_F(DiscoveryTest, PortListByteCountIsCutToTheBuffer) {
    Begin(/*loop=*/true, 0);
    // 0xFFF0 claims 65,520 bytes, or 1,638 entries of 40, while the request offers a buffer of
    // 0x2828, or 10,280 bytes. Walking the claimed count would read far past the end of the
    // buffer.
    model_->faults().port_list_count = 0xFFF0;
    Mark();
    EXPECT_EQ(Update(), 0u);
    const auto req = MailboxCommands(*model_, mark_, 0x0075);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].in[1], 4);
    EXPECT_EQ(req[0].in[8], 0x2828);
    EXPECT_EQ(LinesFrom("TvUpdateDeviceDatabase: Flgs ").size(), 257u)
        << "10,280 bytes: 257 entries, not the count the firmware claimed";
}

TEST_F(DiscoveryTest, EmptyPortListOnALoopClearsBusChangeBitZero) {
    Begin(/*loop=*/true, 0);
    // Preset so that the check sees the bit being cleared and not merely absent.
    a_->BusChange = 1;
    Mark();
    EXPECT_EQ(Update(), 0u);
    EXPECT_EQ(a_->BusChange & 1, 0);
    EXPECT_EQ(LinesFrom("TvUpdateDeviceDatabase: Port List is empty, MB1 0").size(), 1u);
}

// ---- the loop devices' preparation and the end of the pass -------------------------------------

TEST_F(DiscoveryTest, LoopDevicesWaitNotReadyAndTheGoneAreReportedForTheCountDown) {
    Begin(/*loop=*/true, 0);
    struct Case {
        const char* name;
        ULONG af;
        bool keeps_port_id;
    } cases[] = {{"Plain", 0, false}, {"ConfigRequired", kAfConfigRequired, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags are rebuilt for each case: the first pass leaves the check-online bit set and
        // the full-update bit clear, and either leftover would spoil the checks of the second
        // case.
        a_->AdapterFlags = (a_->AdapterFlags & ~kAfConfigRequired) | c.af | kAfFullUpdate;
        a_->AdapterFlags &= ~kAfCheckOnline;
        // The loop device starts online with bit 31 set, so the checks see the update change its
        // state and clear that bit. Without clearing, the end of the pass would take it for a
        // device with a login under way and not report it.
        TvDeviceDataEntry& loopDevice = Device(0, kDfNotReady, kOnline, 0x21);
        TvDeviceDataEntry& offline = Device(1, 0, kOffline, 0x22);
        TvDeviceDataEntry& fabric = Device(2, kDfPublic, kOnline, 0x85);
        Mark();
        ASSERT_EQ(Update(), 0u);
        EXPECT_EQ(loopDevice.LoopId, 0x00FF);
        EXPECT_EQ(loopDevice.DeviceState, kNotReady);
        EXPECT_EQ(loopDevice.DeviceFlags & kDfNotReady, 0u);
        // The loop ID is reset to 0xFF in both cases, but the port ID survives only under
        // "configrequired".
        EXPECT_EQ(loopDevice.PortId[2] != 0, c.keeps_port_id);
        EXPECT_EQ(offline.DeviceState, kOffline) << "an offline device stays offline";
        EXPECT_EQ(fabric.LoopId, 0x85) << "public devices are the fabric update's";
        EXPECT_EQ(fabric.DeviceState, kOnline);
        // Exactly one line for three devices: the offline one is not counted down again, and the
        // public one is still online.
        EXPECT_EQ(LinesFrom("TvUpdateDeviceDatabase: Device disappeared, LID 00ff").size(), 1u);
        EXPECT_TRUE(a_->AdapterFlags & kAfCheckOnline);
        EXPECT_FALSE(a_->AdapterFlags & kAfFullUpdate);
    }
    a_->AdapterFlags &= ~kAfConfigRequired;
}

TEST_F(DiscoveryTest, NotReadyDeviceWithALoginUnderWayIsNotReportedGone) {
    Begin();
    // The same device goes through two updates that differ only in bit 31. With the bit the update
    // neither reports it nor requests the online check; without it, it is reported under loop ID
    // 0x85 and the check is requested.
    Device(0, kDfPublic | kDfNotReady, kNotReady, 0x85);
    a_->AdapterFlags |= kAfFullUpdate | kAfPolling;
    Mark();
    EXPECT_EQ(Update(), 0u);
    a_->AdapterFlags &= ~kAfPolling;
    EXPECT_TRUE(LinesFrom("Device disappeared").empty());
    EXPECT_FALSE(a_->AdapterFlags & kAfCheckOnline);
    Device(0, kDfPublic, kNotReady, 0x85);
    Mark();
    a_->AdapterFlags |= kAfFullUpdate | kAfPolling;
    EXPECT_EQ(Update(), 0u);
    a_->AdapterFlags &= ~kAfPolling;
    EXPECT_EQ(LinesFrom("TvUpdateDeviceDatabase: Device disappeared, LID 0085").size(), 1u);
    EXPECT_TRUE(a_->AdapterFlags & kAfCheckOnline);
}

// While a mailbox command is outstanding the update may not issue its own, so it sets the
// port-update bit, requests the DPC and returns 0. The result alone does not tell this from a
// finished update; the unchanged command history does.
TEST_F(DiscoveryTest, UpdateWithAMailboxOutstandingIsLeftToTheDpc) {
    Begin();
    TvSnsCallback* callback = a_->SnsCallback;
    // Only the flag is set, no real command is pending, so the test also has to clear it again by
    // hand.
    a_->AdapterFlags |= kAfMailbox;
    a_->AdapterFlags &= ~kAfPortUpdate;
    a_->DpcRequested = 0;
    Mark();
    EXPECT_EQ(Update(), 0u);
    a_->AdapterFlags &= ~kAfMailbox;
    EXPECT_EQ(model_->state().mailbox_history.size(), mark_) << "no command";
    EXPECT_TRUE(a_->AdapterFlags & kAfPortUpdate) << "the loop-update work bit";
    EXPECT_EQ(a_->DpcRequested, 1);
    EXPECT_EQ(a_->SnsCallback, callback) << "a running chain keeps its callback";
    a_->AdapterFlags &= ~kAfPortUpdate;
}

// ---- the RSCN queue --------------------------------------------------------------------------

std::string Hex8(ULONG v) {
    // Eight hexadecimal digits with leading zeros, as the RSCN trace prints them: 0x00010203
    // becomes "00010203". With the terminator that takes nine bytes.
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

TEST_F(DiscoveryTest, PolledRscnLoopSkipsDuplicatesAndRestartsAtTheLastFabricWideEntry) {
    Begin();
    const ULONG w1 = 0x00010203, w2 = 0x01010200, w3 = 0x02010000;
    struct Case {
        std::vector<ULONG> queue;
        std::vector<std::string> processed;  // "word index"
        // How many entries are dropped because they repeat the word before them.
        size_t same;
    } cases[] = {
        {{w1, w1, w2}, {Hex8(w1) + " from index 0", Hex8(w2) + " from index 2"}, 1},
        {{w1, kFabricWide, w2, kFabricWide, w3},
         {Hex8(w1) + " from index 0", Hex8(kFabricWide) + " from index 3",
          Hex8(w3) + " from index 4"},
         0},
    };
    // In the first queue, index 1 repeats index 0 and is skipped, so w2 is traced from index 2. In
    // the second, w1 is processed, then the fabric-wide word at 1 is met; a later one stands at 3,
    // so entries 1 and 2 are passed over and the loop goes on with 3 and 4.
    for (const Case& c : cases) {
        Queue(c.queue);
        a_->AdapterFlags |= kAfFullUpdate | kAfPolling;
        Mark();
        EXPECT_EQ(Update(), 0u);
        a_->AdapterFlags &= ~kAfPolling;
        std::vector<std::string> got;
        for (const auto& l : LinesFrom("TvUpdateDeviceDatabase: Process RSCN "))
            got.push_back(l.substr(std::string("TvUpdateDeviceDatabase: Process RSCN ").size()));
        EXPECT_EQ(got, c.processed);
        EXPECT_EQ(LinesFrom("TvUpdateDeviceDatabase: Same RSCN").size(), c.same);
        EXPECT_EQ(a_->RscnOut, a_->RscnIn);
        EXPECT_EQ(a_->CurrentRscn, 0u);
    }
    // Runs after the loop, so the window is that of the last Mark, the second queue's.
    EXPECT_EQ(
        LinesFrom(
            "TvUpdateDeviceDatabase: Skip all RSCN entries before last fabric wide RSCN to index 3, skip it")
            .size(),
        1u)
        << "CurrentRscn 0x03000000 with RscnOut at the last fabric-wide entry";
}

// Unlike the polled loop, one call takes a single word and leaves the rest queued. From w1, w1, w2
// it consumes both copies of w1 and stops at index 2. With fabric-wide words at 1 and 3 it takes
// the one at 3 at once, without processing w1 first, and leaves only w3.
TEST_F(DiscoveryTest, InterruptDrivenRscnTakesOneWordPerPass) {
    Begin();
    const ULONG w1 = 0x00010203, w2 = 0x01010200, w3 = 0x02010000;
    struct Case {
        std::vector<ULONG> queue;
        ULONG out;
        ULONG current;
    } cases[] = {{{w1, w1, w2}, 2, w1}, {{w1, kFabricWide, w2, kFabricWide, w3}, 4, kFabricWide}};
    for (const Case& c : cases) {
        Queue(c.queue);
        a_->VpRscnCount = 0;
        // 9 is the pass state of the name-server context. The word is then stored in VpRscnList
        // but no second pass starts, so the test can inspect the list undisturbed.
        a_->SnsState = 9;  // a pass is running: the new one is only noted
        AsDriver(sim::kDispatchLevel, [&] { TvIFProcRscnEntry(a_); });
        a_->SnsState = 0;
        EXPECT_EQ(a_->RscnOut, c.out);
        EXPECT_EQ(a_->CurrentRscn, c.current);
        ASSERT_EQ(a_->VpRscnCount, 1);
        EXPECT_EQ(a_->VpRscnList[0], c.current);
    }
    // The name server logged the port out: the RSCN waits, the queue untouched; a re-login
    // that failed more than 20 times starts afresh (count and tick cleared), fewer are kept.
    struct Relogin {
        ULONG failed;
        ULONG failed_after;
        UCHAR tick_after;
    } relogins[] = {{20, 20, 7}, {21, 0, 0}, {200, 0, 0}};
    // 20 and 21 stand on either side of the limit: 20 failures keep the count and the tick 7, 21
    // resets both to 0. Bit 0x200 says the name server logged the port out; the routine answers by
    // setting 0x800, the waiting mark, and both are cleared between cases by the mask 0xA00.
    for (const Relogin& r : relogins) {
        Queue({w1});
        a_->ExtraFlags5 |= 0x200;
        a_->LoginNSRetryCnt = r.failed;
        a_->LoginNSTickCnt = 7;
        AsDriver(sim::kDispatchLevel, [&] { TvIFProcRscnEntry(a_); });
        EXPECT_EQ(a_->RscnOut, 0u);
        EXPECT_TRUE(a_->ExtraFlags5 & 0x800);
        EXPECT_EQ(a_->LoginNSRetryCnt, r.failed_after) << r.failed;
        EXPECT_EQ(a_->LoginNSTickCnt, r.tick_after) << r.failed;
        a_->ExtraFlags5 &= ~0xA00u;
    }
    a_->LoginNSRetryCnt = 0;
    // An empty queue only clears the word.
    Queue({});
    // A non-zero word left from an earlier pass, so that its clearing is visible.
    a_->CurrentRscn = w2;
    AsDriver(sim::kDispatchLevel, [&] { TvIFProcRscnEntry(a_); });
    EXPECT_EQ(a_->CurrentRscn, 0u);
}

// ---- RSCN matching ----------------------------------------------------------------------------

struct MatchCase {
    ULONG word;
    uint8_t domain, area, al_pa;
    bool mapddb;
    bool expected;
};

// The matching routines work from fields of the adapter record, so a bare record without a started
// adapter is enough.
class RscnMatching : public TvTest {};

TEST_F(RscnMatching, WordAgainstTheDevicesPortId) {
    BareRecord r;
    TvDeviceExtension* a = r.get();
    ULONG list[128] = {};
    a->VpRscnList = list;
    // Under mapddb the port and area formats ignore the domain and compare only the low four bits
    // of the area. Word 0x00123456 therefore matches port 99 F4 56, as 0xF4 and 0x34 both end in 4
    // and the AL_PA is equal, but not 12 35 56, where 5 differs from 4. The domain format still
    // compares the full domain.
    const MatchCase cases[] = {
        // port format
        {0x00123456, 0x12, 0x34, 0x56, false, true},
        {0x00123456, 0x12, 0x34, 0x57, false, false},
        {0x00123456, 0x13, 0x34, 0x56, false, false},
        {0x00123456, 0x99, 0xF4, 0x56, true, true},  // mapddb: low 4 bits of the area, AL_PA
        {0x00123456, 0x12, 0x35, 0x56, true, false},
        // area format
        {0x01123400, 0x12, 0x34, 0x99, false, true},
        {0x01123400, 0x12, 0x35, 0x00, false, false},
        {0x01123400, 0x13, 0x34, 0x00, false, false},
        {0x01123400, 0x77, 0xA4, 0x01, true, true},
        // domain format
        {0x02120000, 0x12, 0x99, 0x99, false, true},
        {0x02120000, 0x13, 0x00, 0x00, false, false},
        {0x02120000, 0x13, 0x00, 0x00, true, false},
        // fabric format
        {0x03000000, 0x55, 0x66, 0x77, false, true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.word << " " << int(c.domain) << " "
                                          << int(c.area) << " " << int(c.al_pa) << " " << c.mapddb);
        a->AdapterFlags = c.mapddb ? kAfMapddb : 0;
        a->CurrentRscn = c.word;
        a->CurrentVpIndex = 0;
        TvDeviceDataEntry d{};
        d.DeviceFlags = kDfInUse | kDfPublic;
        d.PortId[0] = c.domain;
        d.PortId[1] = c.area;
        d.PortId[2] = c.al_pa;
        // The format argument is the top byte moved up by eight bits: 0x01123400 gives 0x0100.
        EXPECT_EQ(TvMatchRscnInfo(a, &d, (c.word >> 24) << 8) != 0, c.expected);
        // The list form applies the same rule to each word.
        a->VpRscnList[0] = 0x00FFFFFF;  // matches nothing here
        // The matching word stands second, so the search has to go past an entry that does not
        // match. CurrentRscn is set below to a port word that fits none of the devices, so a match
        // can come only from the list.
        a->VpRscnList[1] = c.word;
        a->VpRscnCount = 2;
        a->CurrentVpIndex = 1;
        a->CurrentRscn = 0x00EEEEEE;
        EXPECT_EQ(TvMatchRscnInfo(a, &d, 0) != 0, c.expected) << "list form";
        a->VpRscnCount = 0;
        d.DeviceFlags &= ~kDfPublic;
        EXPECT_FALSE(TvMatchRscnInfo(a, &d, (c.word >> 24) << 8)) << "a loop device never";
        EXPECT_FALSE(TvMatchVpRscnInfo(a, &d));
    }
}

TEST_F(RscnMatching, WordNamingAnActiveVirtualPort) {
    BareRecord r;
    TvDeviceExtension* a = r.get();
    std::vector<TvVpTableEntry> vps(4);
    a->VpTable = vps.data();
    a->MaxVp = 4;
    a->VpCount = 3;
    vps[1].State = VP_STATE_ACTIVE;
    vps[1].PortId[0] = 0x0A;
    vps[1].PortId[1] = 0x0B;
    vps[1].PortId[2] = 0x0C;
    vps[2].State = VP_STATE_INACTIVE;
    vps[2].PortId[0] = 0x0D;
    vps[2].PortId[1] = 0x0E;
    vps[2].PortId[2] = 0x0F;
    // A match needs the port's full address in the port format, or its domain and area in the area
    // format. The mark, bit 0x2 of the slot flags, is set only for an exact port word with the
    // mark argument non-zero: 0x010A0B00 matches but marks nothing.
    const struct {
        ULONG word;
        ULONG mark;
        bool expected;
        bool marked;
    } cases[] = {
        {0x000A0B0C, 1, true, true},   {0x000A0B0C, 0, true, false},  {0x010A0B00, 1, true, false},
        {0x000A0B0D, 1, false, false}, {0x000D0E0F, 1, false, false},  // not active
        {0x030A0B0C, 1, false, false},                                 // fabric format
        {0x020A0000, 1, false, false},  // domain format: no exact address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.word);
        vps[1].VpSlotFlags = 0;
        EXPECT_EQ(TvMatchRscnToActiveVp(a, c.word, c.mark) != 0, c.expected);
        EXPECT_EQ((vps[1].VpSlotFlags & 0x2) != 0, c.marked);
    }
    // The same word matched above with a count of 3; with only the physical port counted, no
    // virtual port can be named.
    a->VpCount = 1;
    EXPECT_FALSE(TvMatchRscnToActiveVp(a, 0x000A0B0C, 1)) << "fewer than two ports";
}

// ---- device health ----------------------------------------------------------------------------

TEST_F(DiscoveryTest, NotReadyDeviceGoesOfflineOnTheCheckAfterThePortDownCount) {
    Begin();
    // The limit is compared before the device is given up: checks 1 to 30 each raise LoginRetryCnt
    // by one and leave the device not ready, and the next one takes it offline and resets the
    // count.
    a_->PortDownRetryCount = 30;
    a_->BusChangeMode = 0;
    TvDeviceDataEntry& d = Device(0, kDfNotReady, kNotReady);
    // Both fields get non-zero values so that the change to offline shows. In IoDescSlot the low
    // 12 bits hold the descriptor and the bits above them the retries, so 0x3FFF has to become
    // 0x0FFF.
    d.ReportedLuns[0] = 0xAA;
    d.IoDescSlot = 0x3FFF;
    a_->AdapterFlags |= kAfCheckOnline;
    for (int tick = 1; tick <= 30; ++tick) {
        EXPECT_TRUE(Run([&] { return TvCheckOnlineDevice(a_, 0); }));
        ASSERT_EQ(d.DeviceState, kNotReady) << "tick " << tick;
        EXPECT_EQ(d.LoginRetryCnt, tick);
        EXPECT_TRUE(a_->AdapterFlags & kAfCheckOnline);
    }
    EXPECT_TRUE(Run([&] { return TvCheckOnlineDevice(a_, 0); }));
    EXPECT_EQ(d.DeviceState, kOffline) << "the 31st check";
    EXPECT_EQ(d.LoginRetryCnt, 0);
    EXPECT_EQ(d.DeviceFlags & kDfNotReady, 0u);
    EXPECT_EQ(d.ReportedLuns[0], 0) << "OfflineWord";
    EXPECT_EQ(d.IoDescSlot, 0x0FFF) << "retries cleared, the descriptor kept";
    EXPECT_FALSE(a_->AdapterFlags & kAfCheckOnline);
}

TEST_F(DiscoveryTest, OfflineMarkingLogsPublicDevicesOutAndAFatalLogoutStopsTheTick) {
    Begin();
    // With a count of 0 the first check already takes the device offline, so one call reaches the
    // logout.
    a_->PortDownRetryCount = 0;
    a_->BusChangeMode = 0;
    Device(0, kDfPublic, kNotReady, 0x85);
    a_->AdapterFlags |= kAfCheckOnline;
    Mark();
    EXPECT_TRUE(Run([&] { return TvCheckOnlineDevice(a_, 0); }));
    EXPECT_EQ(Commands(0x0054), 1u) << "a logout by mailbox";
    EXPECT_EQ(devices_[0].DeviceState, kOffline);

    // The entry is built again because the first half left it offline. This time the logout is
    // never answered: the check returns FALSE and the device must not be marked offline, since the
    // adapter is about to be recovered.
    Device(0, kDfPublic, kNotReady, 0x85);
    a_->AdapterFlags |= kAfCheckOnline;
    model_->drop_mailbox(0x0054);
    a_->FwDumpFlag |= TV_FWD_DISABLED;  // the dumps stop at their entry, which traces it
    EXPECT_FALSE(Run([&] { return TvCheckOnlineDevice(a_, 0); }));
    EXPECT_EQ(devices_[0].DeviceState, kNotReady) << "left for the recovery";
    EXPECT_EQ(CountLines("TvRCPDebugDump24: skipping fw dump by user's request"), 2u)
        << "the mailbox engine's dump and the check's";
}

TEST_F(DiscoveryTest, BusChangeAfterTheOnlineCheckFollowsTheMode) {
    Begin();
    a_->NBus = 1;
    // Mode 0 sends no notice even with a device added. Mode 1 waits until nothing is left not
    // ready and then needs an added device, so only its third case notifies. Mode 2 notifies here
    // with one device not ready and none added. The added count is consumed by the check in every
    // case, notified or not.
    const struct {
        ULONG mode, not_ready, added;
        bool notified;
    } cases[] = {
        {0, 0, 1, false}, {1, 1, 1, false}, {1, 0, 0, false}, {1, 0, 1, true}, {2, 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << " " << c.not_ready << " " << c.added);
        a_->BusChangeMode = c.mode;
        a_->NotReadyCount = c.not_ready;
        a_->AddedCount = c.added;
        a_->AdapterFlags |= kAfCheckOnline;
        const ULONG64 before = a_->BusChangeCount;
        EXPECT_TRUE(Run([&] { return TvCheckOnlineDevice(a_, 0); }));
        EXPECT_EQ(a_->BusChangeCount != before, c.notified);
        EXPECT_EQ(a_->AddedCount, 0u);
    }
}

TEST_F(DiscoveryTest, LinkDownTooLongMarksEveryDeviceOfflineUnlessAnUpdateRuns) {
    Begin();
    a_->NBus = 1;
    a_->BusChangeMode = 2;
    TvDeviceDataEntry& loopDevice = Device(0, 0, kOnline, 0x21);
    TvDeviceDataEntry& fabric = Device(1, kDfPublic, kOnline, 0x85);
    // First half: the port-update state makes the routine leave the devices alone but still disarm
    // the link-down timer. The second half arms the timer again and uses the link-down state to
    // let the marking happen.
    a_->AdapterState = TV_AS_PORT_UPDATE;
    a_->LinkDownTimerArmed = 1;
    EXPECT_TRUE(Run([&] { return TvMarkDeviceOffline(a_, 0); }));
    EXPECT_EQ(loopDevice.DeviceState, kOnline) << "a running update stops the marking";
    EXPECT_EQ(a_->LinkDownTimerArmed, 0u);

    a_->AdapterState = TV_AS_LINK_DOWN;
    a_->LinkDownTimerArmed = 1;
    const ULONG64 before = a_->BusChangeCount;
    Mark();
    EXPECT_TRUE(Run([&] { return TvMarkDeviceOffline(a_, 0); }));
    EXPECT_EQ(loopDevice.DeviceState, kOffline);
    EXPECT_EQ(loopDevice.LoopId, 0x00FF);
    EXPECT_EQ(loopDevice.PortId[2], 0);
    EXPECT_EQ(fabric.DeviceState, kOffline);
    EXPECT_EQ(fabric.LoopId, 0x85) << "a public device keeps its loop ID";
    EXPECT_EQ(Commands(0x0054), 1u) << "the public one logged out";
    EXPECT_EQ(a_->NotReadyCount, 0u);
    // One notice covers the whole sweep, although two devices went offline.
    EXPECT_EQ(a_->BusChangeCount, before + 1);
}

TEST_F(DiscoveryTest, RemoteLoginCheckSetsDevicesNotReadyWhenTheQueryFails) {
    Begin();
    // Two ports are counted and port 1 is inactive, so the second device is passed over because of
    // its port and the third because it is not public. Only the first is asked about, and one
    // device set not ready is enough for a result of 1.
    a_->VpCount = 2;
    vps_[1].State = VP_STATE_INACTIVE;
    Device(0, kDfPublic, kOnline, 0x85);
    TvDeviceDataEntry& other = Device(1, kDfPublic, kOnline, 0x86);
    other.VpIndex = 1;
    Device(2, 0, kOnline, 0x21);
    // The login-state query of the polled update reports failure until it lands.
    EXPECT_EQ(Run([&] { return TvCheckRemoteLogin(a_); }), 1u);
    EXPECT_EQ(devices_[0].DeviceState, kNotReady);
    EXPECT_EQ(other.DeviceState, kOnline) << "its port is not active";
    EXPECT_EQ(devices_[2].DeviceState, kOnline) << "a loop device";
}

TEST_F(DiscoveryTest, VirtualPortDatabaseCheckReadsThePortDatabase) {
    Begin(false, 2);
    ASSERT_EQ(a_->CurrRcpConfig, 3);
    // The start-up discovery logged in to the first target: its handle is the good device's.
    USHORT held = 0;
    // Looks up the handle the model's firmware holds for the first target. Handles from 0x7F0 up
    // are left out, as discovery keeps those apart from ordinary devices.
    for (const auto& [key, p] : model_->state().ports)
        if (p.port_id == targets_[0]->port_id() && p.login_state == 6 && p.handle < 0x7F0)
            held = p.handle;
    ASSERT_NE(held, 0) << "the firmware holds a login to the first target";
    // 0x91 and 0x92 stand for logins the firmware does not hold; if the real handle were one of
    // them, the checks below would judge the wrong device.
    ASSERT_NE(held, 0x91);
    ASSERT_NE(held, 0x92);
    TvDeviceDataEntry& good = Device(0, kDfPublic, kOnline, held);
    TvDeviceDataEntry& gone = Device(1, kDfPublic, kOnline, 0x91);
    TvDeviceDataEntry& offline = Device(2, kDfPublic, kOffline, 0x92);
    // Two marks start the check: 0x4 in the slot flags picks the port, and 0x2000 in VPFlags says
    // that some port is waiting. Both are cleared only when the check has run to its end.
    vps_[0].VpSlotFlags = 0x4;
    a_->VPFlags |= 0x2000;
    Mark();
    Run([&] {
        TvCheckDeviceDatabaseVp(a_);
        return 0;
    });
    const auto reads = MailboxCommands(*model_, mark_, 0x0064);
    // Each device of the port is read, the offline one included. Register 1 carries the loop ID
    // and register 9 the port index.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].in[1], held);
    EXPECT_EQ(reads[0].in[9], 0);
    EXPECT_EQ(good.DeviceState, kOnline) << "logged in: process login complete";
    EXPECT_EQ(gone.DeviceState, kNotReady) << "not found";
    EXPECT_EQ(offline.DeviceState, kOffline) << "offline and answered 0x4006";
    EXPECT_EQ(vps_[0].VpSlotFlags & 0x4, 0) << "marks cleared";
    EXPECT_FALSE(a_->VPFlags & 0x2000);
    EXPECT_TRUE(a_->AdapterFlags & kAfCheckOnline) << "the gone one is counted down";

    // A hard failure: tried again on the next tick, the marks kept.
    vps_[0].VpSlotFlags = 0x4;
    // The first device goes back to online so that a state changed by the interrupted check would
    // be noticed. The failure says nothing about the device, so it has to stay online.
    good.DeviceState = kOnline;
    model_->drop_mailbox(0x0064);
    a_->FwDumpFlag |= TV_FWD_DISABLED;  // the engine's dump stops at its entry
    Run([&] {
        TvCheckDeviceDatabaseVp(a_);
        return 0;
    });
    EXPECT_TRUE(a_->VPFlags & 0x2000);
    EXPECT_EQ(vps_[0].VpSlotFlags & 0x4, 0x4);
    EXPECT_EQ(good.DeviceState, kOnline);

    // A mailbox command outstanding: next tick, nothing read.
    a_->VPFlags &= ~0x2000u;
    a_->AdapterFlags |= kAfMailbox;
    Mark();
    Run([&] {
        TvCheckDeviceDatabaseVp(a_);
        return 0;
    });
    a_->AdapterFlags &= ~kAfMailbox;
    EXPECT_EQ(Commands(0x0064), 0u);
    EXPECT_TRUE(a_->VPFlags & 0x2000);
    a_->VPFlags &= ~0x2000u;
}

TEST_F(DiscoveryTest, NameServerRetryMakesTheAdapterReadyOnlyAfterAGoodUpdate) {
    // The seconds counter drives the retries: an update runs when it is a multiple of 4 and below
    // the limit. At 0 the update runs and fails, so the counter only moves to 1; at 4 it succeeds
    // and the adapter becomes ready; at 5 no GET_ID is issued; at 8, the limit set here, the state
    // becomes 3 and the counter returns to 0.
    Begin();
    a_->NameServerRetryLimit = 8;
    a_->NameServerRetrySeconds = 0;
    a_->NameServerRetryState = 1;
    a_->AdapterState = TV_AS_PORT_UPDATE;
    model_->fail_mailbox(0x0020, 0x4005, 1);
    EXPECT_TRUE(Run([&] { return TvCheckNameServer(a_, 0); }));
    EXPECT_EQ(a_->AdapterState, TV_AS_PORT_UPDATE) << "the update failed";
    EXPECT_EQ(a_->NameServerRetrySeconds, 1u);
    a_->NameServerRetrySeconds = 4;
    // The polling flag makes the fabric update finish inside the call, so its result is known when
    // the check decides whether to make the adapter ready.
    a_->AdapterFlags |= kAfFullUpdate | kAfPolling;
    a_->LinkDownTimerArmed = 0;
    Mark();
    EXPECT_TRUE(Run([&] { return TvCheckNameServer(a_, 0); }));
    a_->AdapterFlags &= ~kAfPolling;
    EXPECT_EQ(Commands(0x0020), 1u);
    EXPECT_EQ(a_->AdapterState, TV_AS_READY);
    EXPECT_EQ(a_->LinkDownTimerArmed, 1u);
    a_->NameServerRetrySeconds = 5;
    Mark();
    EXPECT_TRUE(Run([&] { return TvCheckNameServer(a_, 0); }));
    EXPECT_EQ(Commands(0x0020), 0u) << "every fourth second only";
    a_->NameServerRetrySeconds = 8;
    EXPECT_TRUE(Run([&] { return TvCheckNameServer(a_, 0); }));
    EXPECT_EQ(a_->NameServerRetryState, 3u) << "given up at the limit";
    EXPECT_EQ(a_->NameServerRetrySeconds, 0u);
}

// ---- the end of an interrupt-driven pass -------------------------------------------------------

TEST_F(DiscoveryTest, PassEndAbortFreesTheDescriptorsAndTakesTheNextRscn) {
    Begin();
    a_->AdapterFlags |= kAfAbort;
    a_->SnsState = 9;
    // Descriptor 0 is marked in use both in the usage mask and in its own flags; the aborted pass
    // has to release it in both places.
    a_->IoDescUsage = 0x0003;
    a_->IoDescs[0].IoDescFlags = TV_IOD_IN_USE;
    Queue({0x00010203});
    a_->VpRscnCount = 0;
    // With the logged-out bit set the RSCN would be left waiting in the queue, and RscnOut would
    // stay at 0.
    a_->ExtraFlags5 &= ~0x200u;
    AsDriver(sim::kDispatchLevel, [&] { TvIFProcComplete(a_); });
    EXPECT_FALSE(a_->AdapterFlags & kAfAbort);
    EXPECT_EQ(a_->IoDescs[0].IoDescFlags & TV_IOD_IN_USE, 0);
    EXPECT_EQ(a_->IoDescUsage & 0x0001, 0);
    EXPECT_EQ(a_->RscnOut, 1u) << "the waiting RSCN is taken";
    ASSERT_EQ(a_->VpRscnCount, 1);
    EXPECT_EQ(a_->VpRscnList[0], 0x00010203u);
}

TEST_F(DiscoveryTest, PassEndMarksNotReadyDevicesForTheCheckAndRunsAWaitingUpdate) {
    Begin();
    Device(0, kDfPublic, kNotReady, 0x85);
    // The port-update bit stands for an update requested while the pass was running. When the pass
    // ends it must go back to idle, clear the bit and run that update, which the single GET_ID
    // shows.
    a_->AdapterFlags |= kAfPortUpdate | kAfFullUpdate | kAfPolling;
    a_->SnsState = 9;
    Mark();
    AsDriver(sim::kPassiveLevel, [&] { TvIFProcComplete(a_); });
    a_->AdapterFlags &= ~kAfPolling;
    EXPECT_TRUE(a_->AdapterFlags & kAfCheckOnline);
    EXPECT_EQ(a_->SnsState, 0u);
    EXPECT_FALSE(a_->AdapterFlags & kAfPortUpdate);
    EXPECT_EQ(Commands(0x0020), 1u) << "the update asked for meanwhile runs";
}

TEST_F(DiscoveryTest, FailedFabricPortCheckEndsThePassForTheTimerToRestart) {
    Begin();
    a_->FabricNamePrefixSwitch = 0xFFFF;
    // Both bits are cleared beforehand, so the delayed-update bit found later was set by this
    // failure and no waiting port update runs at the end of the pass.
    a_->ExtendedFlags &= ~0x00040000u;
    a_->AdapterFlags &= ~kAfPortUpdate;
    model_->fail_mailbox(0x006A, 0x4005);
    Mark();
    // The call returns 0 even though its check failed. The failure shows only in the record: the
    // delayed-update bit is set for the timer and SnsState is back at 0, so that a new pass can
    // start.
    AsDriver(sim::kDispatchLevel, [&] { EXPECT_EQ(TvUpdateFlPortsIntrVp(a_, 0), 0u); });
    EXPECT_EQ(Commands(0x006A), 1u);
    EXPECT_TRUE(a_->ExtendedFlags & 0x00040000u) << "the delayed-update bit";
    EXPECT_EQ(a_->SnsState, 0u);
    EXPECT_EQ(LinesFrom("TvIFProcComplete: EF ").size(), 1u) << "the pass ended";
    a_->ExtendedFlags &= ~0x00040000u;
}

}  // namespace
}  // namespace tv::testing
