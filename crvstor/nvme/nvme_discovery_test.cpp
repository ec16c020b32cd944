// The subsystems NVMe discovery adds: discovery log records matched to NVMe targets by transport
// address (any case), bounded by the records read; referrals and other transports ignored; the
// configured table matched by names; one node per SUBNQN and controller id.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "crvstor/nvme/nvme_discovery.h"
#include "crvstor/nvme/nvme_fixture.h"

namespace crv::testing {
namespace {

class NvmeDiscoveryTest : public NvmePoolTest {
  protected:
    void SetUp() override {
        NvmePoolTest::SetUp();
        BuildPool("EnableNVME=1;NumNVMENode=64");
        const UCHAR wwnn[8] = {0x20, 0x00, 0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
        const UCHAR wwpn[8] = {0x21, 0x00, 0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
        std::memcpy(fcNode_.wwnn, wwnn, 8);
        std::memcpy(fcNode_.wwpn, wwpn, 8);
        FcPortNvmeBuildTrAddr(&fcNode_);
        // The NVMe PRLI completion put the remote port on the object's NVMe target list.
        CrvSanityInsertTailList(&discovery_->nvmeTargetNodes, &fcNode_.nvmeTargetLinks);
        log_.assign(36864, 0);
    }
    void Record(ULONG i, const std::string& nqn, USHORT cntlId, const std::string& traddr,
                UCHAR subtype = 2, UCHAR trtype = 2) {
        UCHAR* e = log_.data() + 1024 + 1024 * i;
        e[0] = trtype;
        e[1] = 4;
        e[2] = subtype;
        e[4] = UCHAR(i);  // PORTID
        e[6] = UCHAR(cntlId);
        e[7] = UCHAR(cntlId >> 8);
        e[8] = 64;  // ASQSZ
        std::memcpy(e + 256, nqn.data(), std::min<size_t>(nqn.size(), 256));
        std::memcpy(e + 512, traddr.data(), std::min<size_t>(traddr.size(), 256));
    }
    void SetNumRec(ULONG n) { std::memcpy(log_.data() + 8, &n, 4); }
    size_t NodesOf(FcNodeObject& n) {
        size_t count = 0;
        for (PLIST_ENTRY e = n.nvmeNodes.Flink; e != &n.nvmeNodes; e = e->Flink)
            count++;
        return count;
    }
    std::string Traddr() { return fcNode_.nvmeTransportAddress; }

    std::vector<UCHAR> log_;
};

TEST_F(NvmeDiscoveryTest, RecordsForTheTargetAddNodesWithTheirFields) {
    std::string upper = Traddr();
    for (char& c : upper)
        c = char(std::toupper(c));
    Record(0, "nqn.sub:one", 1, Traddr());
    Record(1, "nqn.sub:two", 0xFFFF, upper);        // letter case differs
    Record(2, "nqn.sub:referral", 1, Traddr(), 1);  // a referral
    Record(3, "nqn.sub:rdma", 1, Traddr(), 2, 1);   // another transport
    Record(4, "nqn.sub:elsewhere", 1, "nn-0x2000001122aabbcd:pn-0x2100001122aabbcd");
    Record(5, "nqn.sub:one", 1, Traddr());                // already known
    Record(6, "nqn.sub:long", 2, Traddr() + "trailing");  // cut to 43 characters
    SetNumRec(7);
    EXPECT_EQ(NvmApplyDiscoveryLog(discovery_, log_.data(), ULONG(log_.size())), 3u);
    EXPECT_EQ(NodesOf(fcNode_), 3u);
    auto* first = NvmBody(FcPortNvmeFindNvmeNode(&fcNode_, "nqn.sub:one", 1, FALSE));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->adminQueue.size, 64);
    EXPECT_EQ(first->portId, 0);
    EXPECT_TRUE(first->assocFlags & NVM_ASSOC_PORT_ID);
    EXPECT_NE(FcPortNvmeFindNvmeNode(&fcNode_, "nqn.sub:two", 0xFFFF, FALSE), nullptr);
    EXPECT_NE(FcPortNvmeFindNvmeNode(&fcNode_, "nqn.sub:long", 2, FALSE), nullptr);
}

TEST_F(NvmeDiscoveryTest, RecordCountIsBoundedByWhatWasRead) {
    for (ULONG i = 0; i < 35; i++)
        Record(i, "nqn.many:" + std::to_string(i), 1, Traddr());
    struct Case {
        ULONG numrec, length, added;
    } cases[] = {{3, 1024 + 2 * 1024, 2}, {50, 36864, 33}, {0xFFFFFFFF, 36864, 0}, {10, 1023, 0}};
    // Records beyond the bytes read, and beyond 35, are never looked at; later passes find the
    // nodes already there.
    for (const Case& c : cases) {
        SetNumRec(c.numrec);
        EXPECT_EQ(NvmApplyDiscoveryLog(discovery_, log_.data(), c.length), c.added) << c.numrec;
    }
    EXPECT_EQ(NodesOf(fcNode_), 35u);
}

TEST_F(NvmeDiscoveryTest, ConfiguredSubsystemsMatchByNamesAndJoinDiscoveredOnes) {
    CrvNvmeSettings& s = adapter()->nvmeSettings;
    std::vector<CrvNvmeSubsystemEntry> table(16);
    std::memcpy(table[0].targetWwpn, fcNode_.wwpn, 8);
    std::memcpy(table[0].wwnn, fcNode_.wwnn, 8);
    table[0].sqSize = 128;
    table[0].controllerId = 1;
    std::strcpy(table[0].subNqn, "nqn.sub:one");
    table[1] = table[0];
    table[1].wwnn[7] ^= 1;  // same port name, other node name: no match
    std::strcpy(table[1].subNqn, "nqn.sub:other");
    CrvNvmeSubsystemEntry* saved = s.subsystems;
    s.subsystems = table.data();
    s.subsystemCount = 2;
    Record(0, "nqn.sub:one", 1, Traddr());
    SetNumRec(1);
    EXPECT_EQ(NvmApplyDiscoveryLog(discovery_, log_.data(), ULONG(log_.size())), 1u);
    FcPortNvmeCheckSubSysTable(discovery_);
    EXPECT_EQ(NodesOf(fcNode_), 1u);  // configured and discovered: one node
    table[0].controllerId = 2;
    FcPortNvmeCheckSubSysTable(discovery_);
    EXPECT_EQ(NodesOf(fcNode_), 2u);
    auto* configured = NvmBody(FcPortNvmeFindNvmeNode(&fcNode_, "nqn.sub:one", 2, FALSE));
    ASSERT_NE(configured, nullptr);
    EXPECT_EQ(configured->adminQueue.size, 128);
    EXPECT_FALSE(configured->assocFlags & NVM_ASSOC_PORT_ID);
    s.subsystems = nullptr;
    FcPortNvmeCheckSubSysTable(discovery_);
    EXPECT_TRUE(CommonRing().contains("FcPortNvmeLookupSubSys: No Nvme Subsys table"));
    s.subsystems = saved;
}

}  // namespace
}  // namespace crv::testing
