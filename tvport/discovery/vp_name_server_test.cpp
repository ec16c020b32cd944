// A virtual port's name-server chain on a started 25xx on an NPIV switch: the VP created by
// the management request logs in to the name server under its own port ID, registers there
// (FC-4 type and feature, node name, symbolic names, state changes) when it has just acquired
// its ID, and discovers the targets zoned to it into its own slot range.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/byte_order.h"
#include "sim/fabric/fabric.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/npiv.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kSecond;

// Offsets in the data after the 28-byte SRB_IO_CONTROL header.
constexpr size_t kSubCode = 12, kData = 88;
constexpr sim::fabric::Wwn kPhysical = 0x210000005E2532A0ull;
constexpr sim::fabric::Wwn kVpPort = 0x2105005E10AA0001ull;
constexpr sim::fabric::Wwn kVpNode = 0x2005005E10AA0001ull;
constexpr uint16_t kRegistrationDue = 0x0001;
constexpr uint8_t kOnline = 1;

void PutName(uint8_t* at, sim::fabric::Wwn name) {
    for (int b = 0; b < 8; b++)
        at[b] = uint8_t(name >> (56 - 8 * b));
}

bool SameName(const UCHAR* name, sim::fabric::Wwn wwn) {
    for (int b = 0; b < 8; b++)
        if (name[b] != uint8_t(wwn >> (56 - 8 * b)))
            return false;
    return true;
}

class VpNameServerTest : public IoTest {
  protected:
    // Targets 1 and 2 share a zone with the physical port, 3 and 4 with the VP.
    void Begin() {
        ASSERT_NE(Boot(0x2532), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        for (uint32_t n = 1; n <= 4; n++)
            targets_.push_back(&AddTarget(n, {sim::fabric::LunConfig{}}));
        fabric_->set_zones(
            {{"physical", {kPhysical, sim::fabric::make_wwpn(1), sim::fabric::make_wwpn(2)}},
             {"vp", {kVpPort, sim::fabric::make_wwpn(3), sim::fabric::make_wwpn(4)}}});
        host.run_for(2 * kSecond);
        a_->RATov = 10;
        std::vector<uint8_t> d(kData + 32, 0);
        sim::put_le16(&d[kSubCode], INT_SC_VP_ADD);
        PutName(&d[kData], kVpPort);
        PutName(&d[kData + 8], kVpNode);
        auto r = adapter_->ioctl_miniport("NRVT", 0xF0006CC0, std::move(d));
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        for (USHORT v = 1; v < a_->MaxVp; v++)
            if (SameName(a_->VpTable[v].PortName, kVpPort))
                vp_ = v;
        ASSERT_NE(vp_, 0);
        // FDISC and the port-ID report.
        ASSERT_TRUE(host.run_until([&] { return a_->VpTable[vp_].State == VP_STATE_ACTIVE; },
                                   host.now() + 3 * kSecond));
        // The test runs the VP's chain itself: the timer must not start it as the VP waiting.
        a_->NewVpIndex = 0xFFFF;
        vp_id_ = (uint32_t(a_->VpTable[vp_].PortId[0]) << 16) |
                 (uint32_t(a_->VpTable[vp_].PortId[1]) << 8) | a_->VpTable[vp_].PortId[2];
        ASSERT_NE(vp_id_, 0u);
        // What the physical port's pass leaves when it moves on to the VPs.
        a_->SnsState = TV_SNS_STATE_PASS;
        a_->AdapterState = TV_AS_PORT_UPDATE;
        a_->NameServerRetryState = 2;
        a_->CurrRcpConfig = 1;
        a_->LoopIdBase = 0x81;
    }
    void Chain() {
        AsDriver(sim::kDispatchLevel, [&] {
            a_->CurrentVpIndex = vp_;
            TvVpLoginNameServerIntr(a_);
        });
        host.run_for(5 * kSecond);
    }
    // The device entry of target n, with the port it was found for.
    TvDeviceDataEntry* DeviceOf(uint32_t n) {
        ULONG end = 0;
        for (USHORT v = 0; v < a_->MaxVp; v++)
            end = std::max<ULONG>(end, a_->VpTable[v].End + 1u);
        for (ULONG i = 0; i < end; i++) {
            TvDeviceDataEntry& d = a_->DeviceDatabase[i];
            if ((d.DeviceFlags & TV_DF_IN_USE) && SameName(d.PortName, sim::fabric::make_wwpn(n)))
                return &d;
        }
        return nullptr;
    }
    USHORT IndexOf(const TvDeviceDataEntry* d) const { return USHORT(d - a_->DeviceDatabase); }

    std::vector<sim::fabric::Target*> targets_;
    USHORT vp_ = 0;
    uint32_t vp_id_ = 0;
};

TEST_F(VpNameServerTest, NewVpRegistersThenFindsItsOwnTargetsIntoItsRange) {
    Begin();
    ASSERT_TRUE(a_->VpTable[vp_].VpSlotFlags & kRegistrationDue) << "set by the port-ID report";
    Chain();

    const sim::fabric::NameServerEntry* e = fabric_->name_server_entry(vp_id_);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->port_name, kVpPort);
    EXPECT_TRUE(e->is_fc4_type(0x08)) << "RFT_ID: FCP";
    ASSERT_TRUE(e->fc4_features.count(0x08));
    EXPECT_EQ(e->fc4_features.at(0x08), 0x02) << "RFF_ID: initiator";
    EXPECT_EQ(e->node_name, kVpNode) << "RNN_ID";
    // The VP's 64-byte name field goes out with the physical port's length byte.
    EXPECT_STREQ(e->symbolic_port_name.c_str(), "TAVRIN Virtual Port") << "RSPN_ID";
    EXPECT_FALSE(e->symbolic_node_name.empty()) << "RSNN_NN";
    EXPECT_TRUE(e->registered_for_rscn) << "SCR";
    EXPECT_EQ(e->scr_function, 3) << "full registration";
    EXPECT_FALSE(a_->VpTable[vp_].VpSlotFlags & kRegistrationDue);
    EXPECT_TRUE(HasLine("TvVpLoginNameServerIntrCB: VP " + std::string(vp_ < 16 ? "0" : "") +
                        std::to_string(vp_) + " doing NNReg"));

    const TvVpTableEntry& vp = a_->VpTable[vp_];
    for (uint32_t n : {3u, 4u}) {
        TvDeviceDataEntry* d = DeviceOf(n);
        ASSERT_NE(d, nullptr) << "target " << n;
        EXPECT_EQ(d->VpIndex, vp_);
        EXPECT_GE(IndexOf(d), vp.Beg);
        EXPECT_LE(IndexOf(d), vp.End);
        EXPECT_EQ(d->DeviceState, kOnline) << "target " << n;
    }
    for (uint32_t n : {1u, 2u})
        EXPECT_EQ(DeviceOf(n), nullptr) << "target " << n << " is not zoned to the VP";
}

TEST_F(VpNameServerTest, VpAlreadyRegisteredOnlyFetchesItsPortList) {
    Begin();
    a_->VpTable[vp_].VpSlotFlags &= ~kRegistrationDue;
    Chain();
    const sim::fabric::NameServerEntry* e = fabric_->name_server_entry(vp_id_);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->is_fc4_type(0x08)) << "no registration sent";
    EXPECT_FALSE(e->registered_for_rscn);
    EXPECT_FALSE(HasLine("doing NNReg"));
    ASSERT_NE(DeviceOf(3), nullptr);
    EXPECT_EQ(DeviceOf(3)->DeviceState, kOnline);
}

TEST_F(VpNameServerTest, FailedLoginLeavesTheRegistrationDue) {
    Begin();
    model_->faults().login_failures.push_back({});
    Chain();
    EXPECT_TRUE(a_->VpTable[vp_].VpSlotFlags & kRegistrationDue) << "registered on the next try";
    const sim::fabric::NameServerEntry* e = fabric_->name_server_entry(vp_id_);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->is_fc4_type(0x08));
    EXPECT_EQ(DeviceOf(3), nullptr);
}

}  // namespace
}  // namespace tv::testing
