// The WMI provider frame: registration through the host's WMI service (rows, flags, MOF
// resource, a method reached by class name), the method size rules, function control and the
// AL_PA search.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "wmi/service.h"
#include "tvport/mgmt/wmi.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using tv::testing::IoTest;

class WmiFrameTest : public IoTest {
  protected:
    void SetUp() override { service_ = &sim::wmi::Service::of(host); }
    TvDeviceExtension* BootAndRegister() {
        TvDeviceExtension* a = Boot(0x2532);
        service_->refresh();
        return a;
    }
    const sim::wmi::Provider* AdapterProvider() {
        for (const auto* p : service_->providers()) {
            if (!p->lun)
                return p;
        }
        return nullptr;
    }
    // Runs one method callback on a method WNODE whose data starts at 64; returns the status
    // and, for a too-small answer, the data size the WNODE asks for.
    UCHAR Execute(TvDeviceExtension* a, ULONG row, ULONG method, std::vector<uint8_t> in, ULONG out,
                  ULONG* needed) {
        std::vector<uint8_t> srbx(sizeof(TvSrbExtension));
        SCSI_REQUEST_BLOCK srb{};
        srb.Function = SRB_FUNCTION_WMI;
        srb.SrbExtension = srbx.data();
        buffer_.assign(64 + std::max<size_t>(out, in.size()) + 8, 0);
        if (!in.empty())
            std::memcpy(buffer_.data() + 64, in.data(), in.size());
        reinterpret_cast<PWNODE_METHOD_ITEM>(buffer_.data())->DataBlockOffset = 64;
        SCSIWMI_REQUEST_CONTEXT rc{};
        rc.UserContext = &srb;
        rc.Buffer = buffer_.data();
        rc.BufferSize = (ULONG)buffer_.size();
        rc.MinorFunction = IRP_MN_EXECUTE_METHOD;
        AsDriver(DISPATCH_LEVEL, [&] {
            TvWmiExecuteMethod(a, &rc, row, 0, method, (ULONG)in.size(), out, buffer_.data() + 64);
        });
        auto* small = reinterpret_cast<PWNODE_TOO_SMALL>(buffer_.data());
        if ((small->WnodeHeader.Flags & WNODE_FLAG_TOO_SMALL) != 0) {
            *needed = small->SizeNeeded - 64;
            return SRB_STATUS_DATA_OVERRUN;
        }
        // A success answers with the WNODE up to the end of the method's output.
        *needed = rc.ReturnStatus == SRB_STATUS_SUCCESS ? rc.ReturnSize - 64 : rc.ReturnSize;
        return rc.ReturnStatus;
    }
    UCHAR Control(TvDeviceExtension* a, ULONG row, SCSIWMI_ENABLE_DISABLE_CONTROL function,
                  BOOLEAN enable) {
        std::vector<uint8_t> srbx(sizeof(TvSrbExtension));
        SCSI_REQUEST_BLOCK srb{};
        srb.Function = SRB_FUNCTION_WMI;
        srb.SrbExtension = srbx.data();
        std::vector<uint8_t> node(64, 0);
        SCSIWMI_REQUEST_CONTEXT rc{};
        rc.UserContext = &srb;
        rc.Buffer = node.data();
        rc.BufferSize = (ULONG)node.size();
        rc.MinorFunction = enable ? IRP_MN_ENABLE_EVENTS : IRP_MN_DISABLE_EVENTS;
        AsDriver(DISPATCH_LEVEL, [&] { TvWmiFunctionControl(a, &rc, row, function, enable); });
        return rc.ReturnStatus;
    }
    sim::wmi::Service* service_ = nullptr;
    std::vector<uint8_t> buffer_;
};

TEST_F(WmiFrameTest, AdapterRegistersItsTwentyTwoRowsAndItsMof) {
    ASSERT_NE(BootAndRegister(), nullptr);
    const sim::wmi::Provider* p = AdapterProvider();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->registered);
    EXPECT_EQ(p->mof_resource, "MofResource");
    ASSERT_EQ(p->guids.size(), 22u);
    for (uint32_t row = 0; row < 22; ++row) {
        const bool event = row >= 7 && row <= 10 ? true : row == 15;
        EXPECT_EQ(p->guids[row].flags & WMIREG_FLAG_EVENT_ONLY_GUID, event ? 0x40u : 0u) << row;
        EXPECT_EQ(p->guids[row].instances, 1u) << row;
    }
    // Standard GUIDs as published: row 0 statistics, row 20 NPIV capabilities.
    const GUID stats = {
        0x27efaba4, 0x362a, 0x4f20, {0x92, 0x0b, 0xed, 0x66, 0xe2, 0x80, 0xfc, 0xf5}};
    const GUID caps = {
        0x57d6ff16, 0xdb8a, 0x4205, {0xbd, 0xc0, 0xb6, 0x90, 0xe9, 0xa2, 0xf8, 0x62}};
    EXPECT_EQ(std::memcmp(&p->guids[0].guid, &stats, sizeof(GUID)), 0);
    EXPECT_EQ(std::memcmp(&p->guids[20].guid, &caps, sizeof(GUID)), 0);
    EXPECT_TRUE(service_->errors().empty()) << service_->errors().front();
    std::vector<sim::wmi::Instance> all;
    ASSERT_EQ(service_->enumerate("TavrinFC_InternalMethods", all), 0u);
    EXPECT_EQ(all.size(), 1u);
}

TEST_F(WmiFrameTest, ClearMiniDumpRunsByClassNameAndClearsTheDumpDoneBit) {
    TvDeviceExtension* a = BootAndRegister();
    ASSERT_NE(a, nullptr);
    a->FwDumpFlag |= 0x0800;
    const USHORT others = a->FwDumpFlag & ~0x0800;
    std::vector<sim::wmi::Instance> all;
    ASSERT_EQ(service_->enumerate("TavrinFC_Driver_Dump", all), 0u);
    ASSERT_EQ(all.size(), 1u) << (service_->errors().empty() ? "" : service_->errors().back());
    sim::wmi::Instance out;
    const std::u16string name = all[0].get("InstanceName")->s;
    ASSERT_EQ(service_->exec_method("TavrinFC_Driver_Dump", std::string(name.begin(), name.end()),
                                    "TvDriverClearFWMiniDump", nullptr, out),
              0u);
    EXPECT_EQ(out.get("Status")->u, 0u);
    EXPECT_EQ(a->FwDumpFlag & 0x0800, 0);
    EXPECT_EQ(a->FwDumpFlag & ~0x0800, others);
}

TEST_F(WmiFrameTest, MethodSizeRules) {
    TvDeviceExtension* a = Boot(0x2532);
    ASSERT_NE(a, nullptr);
    a->NumQueueDescriptors = 4;
    struct Case {
        ULONG row, method;
        size_t in;
        uint8_t first;
        ULONG out;
        UCHAR status;
        ULONG size;
    } cases[] = {
        {3, 9, 24, 0, 4119, 0x12, 4120},     // RPL one byte short
        {3, 9, 23, 0, 4120, 4, 0},           // input one byte short
        {3, 17, 28, 0xA0, 268, 0x12, 2069},  // report LUNs asks for its full size
        {3, 15, 32, 0x28, 269, 6, 0},        // inquiry with another operation code
        {3, 15, 31, 0x12, 269, 4, 0},
        {3, 4, 16, 0, 4123, 0x12, 4124},  // CT pass-through, main family
        {3, 3, 0, 0, 0, 1, 0},            // refresh: nothing to do
        {3, 14, 0, 0, 64, 4, 0},          // not served
        {3, 20, 0, 0, 64, 4, 0},          // unknown method
        {16, 1, 0, 0, 343, 0x12, 344},    // four queue descriptors
        {18, 4, 0, 0, 39, 0x12, 40},
        {18, 1, 0, 0, 1572903, 0x12, 1572904},
        {18, 2, 0, 0, 0x4000B, 0x12, 0x4000C},
        {18, 6, 4, 2, 1 << 20, 4, 0},  // CommandCode 2 selects no buffer
        {18, 6, 3, 1, 1 << 20, 4, 0},  // CommandCode cut short
        {21, 9, 0, 0, 19, 0x12, 20},
        {21, 9, 0, 0, 20, 1, 20},
        {7, 1, 0, 0, 64, 4, 0},  // event row has no methods
        {22, 1, 0, 0, 64, 4, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> in(c.in, 0);
        if (!in.empty())
            in[0] = c.first;
        ULONG size = 0xDEAD;
        EXPECT_EQ(Execute(a, c.row, c.method, in, c.out, &size), c.status)
            << c.row << "/" << c.method << " out " << c.out;
        EXPECT_EQ(size, c.size) << c.row << "/" << c.method << " out " << c.out;
    }
}

TEST_F(WmiFrameTest, FunctionControlSetsOnlyEventRowBits) {
    TvDeviceExtension* a = Boot(0x2532);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->WmiEventFlags, 0u);
    EXPECT_EQ(Control(a, 15, ScsiWmiEventControl, TRUE), 1);
    EXPECT_EQ(a->WmiEventFlags, 0x10000u);
    EXPECT_EQ(Control(a, 8, ScsiWmiEventControl, TRUE), 1);
    EXPECT_EQ(a->WmiEventFlags, 0x10002u);
    EXPECT_EQ(Control(a, 11, ScsiWmiEventControl, FALSE), 4);
    EXPECT_EQ(Control(a, 10, ScsiWmiDataBlockControl, TRUE), 4);
    EXPECT_EQ(a->WmiEventFlags, 0x10002u);
    EXPECT_EQ(Control(a, 15, ScsiWmiEventControl, FALSE), 1);
    EXPECT_EQ(a->WmiEventFlags, 0x2u);
}

TEST_F(WmiFrameTest, AlpaSearchKnowsTheLoopPortValues) {
    TvDeviceExtension* a = Boot(0x2532);
    ASSERT_NE(a, nullptr);
    for (UCHAR v : {0x01, 0xEF, 0x80, 0xE8, 0x02})
        EXPECT_TRUE(TvBinarySearchAlpa(a, v, 0, 125)) << int(v);
    for (UCHAR v : {0x00, 0x03, 0xF0, 0xFF, 0x7B})
        EXPECT_FALSE(TvBinarySearchAlpa(a, v, 0, 125)) << int(v);
}

}  // namespace
