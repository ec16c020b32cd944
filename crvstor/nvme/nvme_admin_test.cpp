// NVMe over Fabrics admin command images: the member table's SQE and WQE bytes and kinds, the
// queue stamp, the Connect data of the admin and an I/O queue, and the keep-alive time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crvstor/nvme/nvme_admin.h"
#include "crvstor/nvme/nvme_fixture.h"

namespace crv::testing {
namespace {

// Checks the admin builders against literal bytes on one node that SetUp prepares with a known
// WWPN, connection id, sequence number and IU descriptor. The first test runs a table of commands
// through NvmBuildAdminCommand, reusing the fixture's IU and WQE buffers and letting the queue's
// sequence advance from case to case. The other two change node, discovery or adapter fields
// between calls, so the order of their steps matters. SetUp must build the pool before it touches
// discovery_ or adds the node.
class NvmeAdminTest : public NvmePoolTest {
  protected:
    void SetUp() override {
        NvmePoolTest::SetUp();
        // The interval of 3 is what yields the 45000 ms expected at the start of the keep-alive
        // test.
        BuildPool("EnableNVME=1;NVMEKATimeInt=3");
        const UCHAR wwpn[8] = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xA1, 0xB2, 0xC3};
        std::memcpy(discovery_->shared.wwpn, wwpn, 8);
        node_ = AddNode("nqn.2026-01.test:admin", 0x0042);
        const UCHAR connection[8] = {0xC0, 1, 2, 3, 4, 5, 6, 7};
        std::memcpy(node_->adminQueue.connectionId, connection, 8);
        // The sequence starts low so that it fits in the single IU byte the test compares: the
        // nine cases use 0x10 to 0x18.
        node_->adminQueue.sequence = 0x10;
        // An address above 4 GB makes the high word nonzero, so WQE words 1 and 2 can be told
        // apart: 0x00001000 and 0x3.
        NvmMakeDescriptor(&iuDesc_, 96, 0, 0x0000000300001000ull);
    }
    // The top byte is widened before its shift because a promoted int would have its sign bit hit
    // by values from 0x80 up.
    ULONG Le32(const UCHAR* at) { return at[0] | at[1] << 8 | at[2] << 16 | ULONG(at[3]) << 24; }

    NvmeNodeObjectBody* node_ = nullptr;
    NvmeRequestDescriptor iuDesc_;
    UCHAR iu_[96];
    ULONG wqe_[16];
};

TEST_F(NvmeAdminTest, EveryMemberBuildsItsSqeAndWqe) {
    struct Case {
        const char* name;
        NvmeAdminMember member;
        NvmeAdminArgs args;
        UCHAR kind, code, descriptors;
        ULONG data;
        UCHAR iuFlags;
        // SQE byte 4 has two uses: the Fabrics command type, or the low byte of the namespace id,
        // as with 0x11 in the Identify namespace case.
        UCHAR sqe0, sqe4;
        ULONG cdw10, cdw11, cdw12;  // SQE bytes 40-51
        ULONG wqe7, wqe10, wqe11;
    } cases[] = {
        {"Connect admin",
         NvmeAdminConnect,
         {nullptr, 0, 32, 45000, 0, 0, 0, 0, 0},
         0x91,
         0x01,
         3,
         1024,
         1,
         0x7F,
         0x01,
         0x00000000,
         0x0000001F,
         45000,
         0x0A229800,
         0x4390,
         1},
        {"Connect I/O queue 4",
         NvmeAdminConnect,
         {nullptr, 4, 128, 0, 0, 0, 0, 0, 0},
         0x91,
         0x01,
         3,
         1024,
         1,
         0x7F,
         0x01,
         0x00040000,
         0x0000007F,
         0,
         0x0A229800,
         0x4390,
         1},
        {"CAP",
         NvmeAdminGetCap,
         {},
         0x91,
         0x04,
         2,
         0,
         0,
         0x7F,
         0x04,
         1,
         0x00,
         0,
         0x0A029C00,
         0x4210,
         0},
        {"CSTS",
         NvmeAdminGetCsts,
         {},
         0x91,
         0x04,
         2,
         0,
         0,
         0x7F,
         0x04,
         0,
         0x1C,
         0,
         0x0A029C00,
         0x4210,
         0},
        {"CC",
         NvmeAdminSetCc,
         {nullptr, 0, 0, 0, 0x00460001, 0, 0, 0, 0},
         0x91,
         0x00,
         2,
         0,
         0,
         0x7F,
         0x00,
         0,
         0x14,
         0x00460001,
         0x0A029C00,
         0x4210,
         0},
        {"Identify controller",
         NvmeAdminIdentify,
         {nullptr, 0, 0, 0, 0, 1, 0, 0x0009, 0},
         0x92,
         0x06,
         3,
         4096,
         2,
         0x06,
         0,
         0x00090001,
         0,
         0,
         0x0A229A00,
         0x6390,
         0},
        {"Identify namespace",
         NvmeAdminIdentify,
         {nullptr, 0, 0, 0, 0, 0, 0x11, 0x0009, 0},
         0x92,
         0x06,
         3,
         4096,
         2,
         0x06,
         0x11,
         0x00090000,
         0,
         0,
         0x0A229A00,
         0x6390,
         0},
        {"Get Log Page",
         NvmeAdminGetLog,
         {},
         0x92,
         0x02,
         3,
         36864,
         2,
         0x02,
         0,
         0x23FF0070,
         0,
         0,
         0x0A229A00,
         0x6390,
         0},
        {"Set Features",
         NvmeAdminSetFeatures,
         {nullptr, 0, 0, 0, 0, 0, 0, 0, 16},
         0x92,
         0x09,
         2,
         0,
         0,
         0x09,
         0,
         0x07,
         0x000F000F,
         0,
         0x0A029C00,
         0x4210,
         0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case goes out on the admin queue object, the I/O queue Connect included, since
        // queueId alone decides what the SQE says.
        c.args.queue = &node_->adminQueue;
        // Read before the build, which stamps this value and leaves the queue one higher.
        LONG sequence = node_->adminQueue.sequence;
        // The nonzero fill exposes bytes that the builder fails to write, since fields expected to
        // be 0 would otherwise pass by luck.
        std::memset(iu_, 0xA5, sizeof(iu_));
        std::memset(wqe_, 0xA5, sizeof(wqe_));
        NvmeAdminImage image =
            NvmBuildAdminCommand(c.member, &c.args, iu_, wqe_, &iuDesc_, 0x0077, 10);
        EXPECT_EQ(image.kind, c.kind);
        EXPECT_EQ(image.commandCode, c.code);
        EXPECT_EQ(image.descriptors, c.descriptors);
        EXPECT_EQ(image.dataLength, c.data);
        // The IU: FD 28 00 18, direction, the admin connection and the next sequence number.
        const UCHAR head[4] = {0xFD, 0x28, 0x00, 0x18};
        EXPECT_EQ(std::memcmp(iu_, head, 4), 0);
        EXPECT_EQ(iu_[7], c.iuFlags);
        EXPECT_EQ(std::memcmp(iu_ + 8, node_->adminQueue.connectionId, 8), 0);
        EXPECT_EQ(iu_[19], UCHAR(sequence));
        EXPECT_EQ(node_->adminQueue.sequence, sequence + 1);
        // The IU header holds the length big-endian, while the SQE repeats it little-endian at
        // byte 32.
        EXPECT_EQ(ULONG(iu_[20]) << 24 | iu_[21] << 16 | iu_[22] << 8 | iu_[23], c.data);
        const UCHAR* sqe = iu_ + 24;
        EXPECT_EQ(sqe[0], c.sqe0);
        EXPECT_EQ(sqe[1], 0x40);
        EXPECT_EQ(sqe[4], c.sqe4);
        EXPECT_EQ(Le32(sqe + 32), c.data);
        EXPECT_EQ(sqe[39], 0x5A);
        EXPECT_EQ(Le32(sqe + 40), c.cdw10);
        EXPECT_EQ(Le32(sqe + 44), c.cdw11);
        EXPECT_EQ(Le32(sqe + 48), c.cdw12);
        // These are the IU's last eight bytes, behind the 64-byte SQE that starts at byte 24. They
        // must have been cleared from 0xA5.
        EXPECT_EQ(std::count(iu_ + 88, iu_ + 96, 0), 8);
        // The WQE: IU descriptor, lengths, data, remote port, command, class.
        EXPECT_EQ(wqe_[0], 0x00000060u);
        EXPECT_EQ(wqe_[1], 0x00001000u);
        EXPECT_EQ(wqe_[2], 0x3u);
        EXPECT_EQ(wqe_[3], 128u);
        EXPECT_EQ(wqe_[4], c.data);
        EXPECT_EQ(wqe_[6], 0x00770000u);
        EXPECT_EQ(wqe_[7], c.wqe7);
        EXPECT_EQ(wqe_[10], c.wqe10);
        EXPECT_EQ(wqe_[11], c.wqe11);
    }
}

TEST_F(NvmeAdminTest, ConnectDataNamesHostControllerAndSubsystem) {
    std::vector<UCHAR> data(1024, 0xA5);
    // Unlike the requested id 0x0042, so taking the wrong one of the two shows up in bytes 16 and
    // 17.
    node_->assignedCntlId = 0x0105;
    NvmBuildConnectData(discovery_, node_, TRUE, data.data());
    std::vector<UCHAR> expected(1024, 0);
    const UCHAR wwpn[8] = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xA1, 0xB2, 0xC3};
    std::memcpy(expected.data(), wwpn, 8);
    expected[16] = 0x42;  // the requested controller id, little-endian
    std::string sub = "nqn.2026-01.test:admin";
    std::memcpy(expected.data() + 256, sub.data(), sub.size());
    std::string host = CrvNvmeGetHostNqnBuffer(adapter());
    std::memcpy(expected.data() + 512, host.data(), host.size());
    // Comparing the whole buffer also proves that the gaps are zero: bytes 8-15 behind the WWPN
    // and the tails of both names.
    EXPECT_EQ(data, expected);
    // An I/O queue names the controller the admin Connect assigned.
    NvmBuildConnectData(discovery_, node_, FALSE, data.data());
    // 0x0105 is stored low byte first.
    EXPECT_EQ(data[16], 0x05);
    EXPECT_EQ(data[17], 0x01);
    // A virtual port appends its WWPN to the host NQN.
    discovery_->discoveryId = 2;
    NvmBuildConnectData(discovery_, node_, TRUE, data.data());
    // The string ends at the first NUL in the field, so this checks the complete host name: the
    // base NQN, a colon and the WWPN as sixteen lowercase hex digits.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()) + 512), host + ":100000005da1b2c3");
}

TEST_F(NvmeAdminTest, KeepAliveTimeoutIsThreeKeepAliveTimesOnAnIoControllersAdminQueue) {
    // 45000 is three times 15 seconds, so the setting of 3 counts in steps of five seconds; the
    // setting of 1 below gives 15000 in the same way.
    EXPECT_EQ(NvmConnectKeepAliveMs(adapter(), node_, TRUE), 45000u);
    EXPECT_EQ(NvmConnectKeepAliveMs(adapter(), node_, FALSE), 0u);
    adapter()->NVMEKATimeInt = 1;
    EXPECT_EQ(NvmConnectKeepAliveMs(adapter(), node_, TRUE), 15000u);
    // Bit 0x04 switches keep-alive off even though the queue and the controller type still
    // qualify.
    adapter()->DbgMode = 0x04;
    EXPECT_EQ(NvmConnectKeepAliveMs(adapter(), node_, TRUE), 0u);
    // Cleared again so that the last 0 can come only from the association flag.
    adapter()->DbgMode = 0;
    node_->assocFlags &= ~NVM_ASSOC_IO_CONTROLLER;  // a discovery controller
    EXPECT_EQ(NvmConnectKeepAliveMs(adapter(), node_, TRUE), 0u);
}

}  // namespace
}  // namespace crv::testing
