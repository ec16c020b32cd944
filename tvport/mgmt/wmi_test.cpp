// The WMI provider frame: registration through the host's WMI service (rows, flags, MOF
// resource, a method reached by class name), the method size rules, function control and the
// AL_PA search.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "wmi/service.h"
#include "tvport/mgmt/flash.h"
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
    // Runs a data-block query (one instance: single-instance node; more: all-data node) whose
    // data starts at 64; returns the status and, for a too-small answer, the data size needed.
    UCHAR Query(TvDeviceExtension* a, bool lun, ULONG row, ULONG count, ULONG avail,
                std::vector<ULONG>* lengths, ULONG* needed) {
        std::vector<uint8_t> srbx(sizeof(TvSrbExtension));
        SCSI_REQUEST_BLOCK srb{};
        srb.Function = SRB_FUNCTION_WMI;
        srb.SrbExtension = srbx.data();
        // An all-data node keeps the instance lengths in its offset array, as the library lays
        // it out; the data follows on the next 8-byte boundary.
        const ULONG array = FIELD_OFFSET(WNODE_ALL_DATA, OffsetInstanceDataAndLength);
        const ULONG data = count == 1 ? 64 : (array + 8 * count + 7) & ~7u;
        buffer_.assign(data + avail + 8, 0xCC);
        SCSIWMI_REQUEST_CONTEXT rc{};
        rc.UserContext = &srb;
        rc.Buffer = buffer_.data();
        rc.BufferSize = data + avail;
        PULONG lengthArray = nullptr;
        if (count == 1) {
            reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer_.data())->DataBlockOffset = data;
            rc.MinorFunction = IRP_MN_QUERY_SINGLE_INSTANCE;
            single_length_ = 0xDEAD;
            lengthArray = &single_length_;
        } else {
            auto* all = reinterpret_cast<PWNODE_ALL_DATA>(buffer_.data());
            all->DataBlockOffset = data;
            all->InstanceCount = count;
            lengthArray = reinterpret_cast<PULONG>(buffer_.data() + array);
            for (ULONG i = 0; i < count; ++i)
                lengthArray[i] = 0xDEAD;
            rc.MinorFunction = IRP_MN_QUERY_ALL_DATA;
        }
        AsDriver(DISPATCH_LEVEL, [&] {
            if (lun)
                TvPdoWmiQueryDataBlock(a, &rc, row, 0, count, lengthArray, avail,
                                       buffer_.data() + data);
            else
                TvWmiQueryDataBlock(a, &rc, row, 0, count, lengthArray, avail,
                                    buffer_.data() + data);
        });
        lengths->assign(count, 0);
        if (count == 1) {
            (*lengths)[0] = single_length_;
        } else if (rc.ReturnStatus != SRB_STATUS_SUCCESS ||
                   (reinterpret_cast<PWNODE_HEADER>(buffer_.data())->Flags &
                    WNODE_FLAG_TOO_SMALL) != 0) {
            for (ULONG i = 0; i < count; ++i)
                (*lengths)[i] = lengthArray[i];
        } else {
            // Answered: the library turned the lengths into offset and length pairs.
            auto* all = reinterpret_cast<PWNODE_ALL_DATA>(buffer_.data());
            for (ULONG i = 0; i < count; ++i)
                (*lengths)[i] = all->OffsetInstanceDataAndLength[i].LengthInstanceData;
        }
        auto* small = reinterpret_cast<PWNODE_TOO_SMALL>(buffer_.data());
        data_ = data;
        if (rc.ReturnStatus == SRB_STATUS_SUCCESS &&
            (small->WnodeHeader.Flags & WNODE_FLAG_TOO_SMALL) != 0) {
            *needed = small->SizeNeeded - data;
            return SRB_STATUS_DATA_OVERRUN;
        }
        *needed = 0;
        return rc.ReturnStatus;
    }
    ULONG single_length_ = 0;
    ULONG data_ = 0;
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
        {18, 6, 4, 2, 1 << 20, 4, 0},       // CommandCode 2 selects no buffer
        {18, 6, 3, 1, 1 << 20, 4, 0},       // CommandCode cut short
        {18, 6, 4, 1, 16455, 0x12, 16456},  // 72 + the 16-KiB extended trace (fwtb 1)
        {18, 6, 4, 3, 16455, 0x12, 16456},  // 72 + the 16-KiB FC event trace (fctb 1)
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

TEST_F(WmiFrameTest, DataBlockSizesAndEmptyRows) {
    TvDeviceExtension* a = Boot(0x2532);
    ASSERT_NE(a, nullptr);
    std::vector<ULONG> lengths;
    ULONG needed = 0;
    // The NPIV port attributes grow 176 bytes per port in use past the second.
    struct Sized {
        ULONG row;
        UCHAR ports;
        ULONG size;
    } sized[] = {{11, 1, 196}, {11, 3, 372}, {13, 1, 536}, {13, 4, 1016}, {17, 2, 560},
                 {17, 3, 808}, {0, 1, 136},  {20, 1, 4},   {18, 1, 4}};
    for (const Sized& c : sized) {
        a->VpCount = c.ports;
        EXPECT_EQ(Query(a, false, c.row, 1, c.size - 1, &lengths, &needed), 0x12) << c.row;
        EXPECT_EQ(needed, c.size) << c.row << " ports " << int(c.ports);
        EXPECT_EQ(lengths[0], 0xDEADu) << c.row;  // no length for a too-small answer
    }
    a->VpCount = 1;
    // The capacity of the virtual-port table, halved.
    a->MaxVp = 64;
    ASSERT_EQ(Query(a, false, 20, 1, 4, &lengths, &needed), 1);
    EXPECT_EQ(lengths[0], 4u);
    EXPECT_EQ(buffer_[data_] | buffer_[data_ + 1] << 8, 0);
    EXPECT_EQ(buffer_[data_ + 2] | buffer_[data_ + 3] << 8, 32);
    // Event-only rows hold no data.
    for (ULONG row : {7u, 8u, 9u, 10u, 15u, 22u}) {
        EXPECT_EQ(Query(a, false, row, 1, 64, &lengths, &needed), 4) << row;
    }
    // Two instances one byte short of the rounded total: too small, both lengths given.
    ASSERT_EQ(Query(a, false, 3, 2, 15, &lengths, &needed), 0x12);
    EXPECT_EQ(needed, 16u);
    EXPECT_EQ(lengths, (std::vector<ULONG>{4, 4}));
    ASSERT_EQ(Query(a, false, 3, 2, 16, &lengths, &needed), 1);
    EXPECT_EQ(lengths, (std::vector<ULONG>{4, 4}));
    EXPECT_EQ(Query(a, false, 3, 0, 16, &lengths, &needed), 4);
    // LUN rows: 19 and 20 bytes.
    EXPECT_EQ(Query(a, true, 0, 1, 18, &lengths, &needed), 0x12);
    EXPECT_EQ(needed, 19u);
    EXPECT_EQ(Query(a, true, 1, 1, 19, &lengths, &needed), 0x12);
    EXPECT_EQ(needed, 20u);
    EXPECT_EQ(Query(a, true, 2, 1, 64, &lengths, &needed), 4);
}

TEST_F(WmiFrameTest, CachingFamilyServesElevenRowsAndNoLunBlocks) {
    TvDeviceExtension* a = Boot(0x2532);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(TvWmiAdapterLibrary(a)->GuidCount, 22u);
    const ULONG family = a->CachingFamily;
    a->CachingFamily |= TV_CF_CACHING;
    PSCSI_WMILIB_CONTEXT caching = TvWmiAdapterLibrary(a);
    a->CachingFamily = family;
    ASSERT_EQ(caching->GuidCount, 11u);
    EXPECT_EQ(caching->GuidList, TvWmiAdapterLibrary(a)->GuidList);  // the same first rows
    EXPECT_EQ(caching->GuidList[10].Flags, 0x40u);
    EXPECT_EQ(std::memcmp(caching->GuidList[10].Guid, &TvWmiAdapterGuids[10], sizeof(GUID)), 0);
}

TEST_F(WmiFrameTest, CompletionPostsTheOutcomeIntoTheRequest) {
    std::vector<uint8_t> srbx(sizeof(TvSrbExtension));
    SCSI_REQUEST_BLOCK srb{};
    srb.Function = SRB_FUNCTION_WMI;
    srb.SrbExtension = srbx.data();
    srb.SrbStatus = SRB_STATUS_PENDING;
    srb.DataTransferLength = 4096;
    std::vector<uint8_t> node(64 + 256, 0);
    reinterpret_cast<PWNODE_METHOD_ITEM>(node.data())->DataBlockOffset = 64;
    TvWmiRequest* request = TvWmiRequestOf(&srb);
    request->Context.UserContext = &srb;
    request->Context.Buffer = node.data();
    request->Context.BufferSize = (ULONG)node.size();
    request->Context.MinorFunction = IRP_MN_EXECUTE_METHOD;
    // Status 0 leaves the request as it is.
    TvCompleteWmiRequest(nullptr, &srb, nullptr, SRB_STATUS_PENDING, 12);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_PENDING);
    EXPECT_EQ(srb.DataTransferLength, 4096u);
    // The request's own context when none is given: the WNODE up to the output's end.
    TvCompleteWmiRequest(nullptr, &srb, nullptr, SRB_STATUS_SUCCESS, 12);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(srb.DataTransferLength, 64u + 12u);
}

TEST_F(WmiFrameTest, TextCopiesStopAtTheRoom) {
    const UCHAR text[] = "abc";
    WCHAR wide[4];
    std::memset(wide, 0xFF, sizeof(wide));
    TvCopyAnsiToWide(text, wide, 8);
    EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"abc\0", 4));
    std::memset(wide, 0xFF, sizeof(wide));
    TvCopyAnsiToWide(text, wide, 6);  // fills the room: no terminator
    EXPECT_EQ(std::u16string(wide, 3), u"abc");
    EXPECT_EQ(wide[3], 0xFFFF);
    TvCopyAnsiToWide(text, wide, 5);  // an odd size gives two units and a zero byte
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[1], u'b');
    EXPECT_EQ(reinterpret_cast<uint8_t*>(wide)[4], 0);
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
