// FCP command images, byte for byte: the standard and extended DHI-2/3 IOCBs, the DHI-4 entry
// with a BDE list and with its own SGE list (an element beyond 1 MB), the time-out byte, and the
// DHI-4 channel token and VFA priority. Requests are real SRBs Storport holds; the builders run
// in start-I/O of the shell adapter, whose port is a DHI-2/3 shell or the Corvane model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/hostif/dhi4/dhi4_engine_fixture.h"
#include "crvstor/bridge/scsi_path_fixture.h"
#include "crvstor/hostif/port_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::storport::DataDirection;
using sim::storport::ScsiRequest;

constexpr uint32_t kPage = 4096;

// What one build left behind.
struct Built {
    BOOLEAN result = FALSE;
    Bytes fcp, iocb, wqe, descriptors;
    uint64_t extension = 0;  // physical address of the SRB extension
    std::vector<std::pair<uint64_t, uint32_t>> sg;
    UCHAR ready = 0, type = 0xEE, commandPath = 0, priority = 0, token = 0;
    USHORT sgeCount = 0;
    ULONG length = 0;
    bool completionSet = false;
    CRV_ISSUE_ROUTINE* issue = nullptr;
    UCHAR status = 0;      // the SRB status the builder left
    uint32_t listRun = 0;  // bytes physically contiguous from the list's start, as the host maps
    Bytes listArea;        // the whole descriptor area of the extension
};

void Le32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
void PutBde(Bytes& b, size_t at, uint32_t size, uint8_t flags, uint64_t address) {
    Le32(b, at, size | (uint32_t(flags) << 24));
    Le32(b, at + 4, uint32_t(address));
    Le32(b, at + 8, uint32_t(address >> 32));
}
void PutSge(Bytes& b, size_t at, uint64_t address, uint32_t word2, uint32_t length) {
    Le32(b, at, uint32_t(address >> 32));
    Le32(b, at + 4, uint32_t(address));
    Le32(b, at + 8, word2);
    Le32(b, at + 12, length);
}
// FCP_CMND as the rules lay it out: LUN 0 (the filter's), attribute, direction, CDB, FCP_DL.
Bytes FcpCmnd(uint8_t attribute, uint8_t control, const Bytes& cdb, uint32_t dl) {
    Bytes b(32, 0);
    b[9] = attribute;
    b[11] = control;
    std::memcpy(&b[12], cdb.data(), cdb.size());
    b[28] = uint8_t(dl >> 24);
    b[29] = uint8_t(dl >> 16);
    b[30] = uint8_t(dl >> 8);
    b[31] = uint8_t(dl);
    return b;
}

Bytes Head(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + n);
}

const Bytes kRead10 = {0x28, 0, 0, 0, 0, 0x10, 0, 0, 8, 0};
const Bytes kWrite10 = {0x2A, 0, 0, 0, 0, 0x20, 0, 0, 3, 0};
const Bytes kTestUnitReady = {0, 0, 0, 0, 0, 0};

ScsiRequest Read(uint32_t bytes, const Bytes& cdb = kRead10) {
    ScsiRequest r;
    r.cdb = cdb;
    r.direction = DataDirection::In;
    r.data.assign(bytes, 0);
    return r;
}

template <class Base>
class BuilderTest : public crv::testing::ScsiPathTest<Base> {
  protected:
    Built Build(ScsiRequest request, std::function<void(SrbContext*)> tweak = {}) {
        Built b;
        CrvDeviceExtension* a = this->adapter();
        auto result = this->Execute(request, [&](PSCSI_REQUEST_BLOCK srb) {
            SrbContext* sc = this->Prepare(srb);
            if (tweak)
                tweak(sc);
            IocbContext* c = &sc->context;
            b.result = CrvBridgeBuildScsiCommand(a, c);
            auto* base = reinterpret_cast<uint8_t*>(sc);
            b.fcp.assign(base + CRV_SRB_FCP_CMND_OFFSET, base + CRV_SRB_FCP_CMND_OFFSET + 32);
            b.iocb.assign(base + CRV_SRB_IOCB_OFFSET, base + CRV_SRB_IOCB_OFFSET + 128);
            b.wqe.assign(base + CRV_SRB_WQE_OFFSET, base + CRV_SRB_WQE_OFFSET + 128);
            b.descriptors.assign(base + CRV_SRB_BDE_LIST_OFFSET,
                                 base + CRV_SRB_BDE_LIST_OFFSET + 8 * 16);
            b.status = srb->SrbStatus;
            uint64_t listPhysical = 0;
            EXPECT_TRUE(this->host.dma().translate(base + CRV_SRB_BDE_LIST_OFFSET, &listPhysical,
                                                   &b.listRun));
            b.listArea.assign(base + CRV_SRB_BDE_LIST_OFFSET,
                              base + CRV_SRB_FIXED_SIZE + a->MaxFcpExtents * 12);
            b.extension = sc->header.extensionPhysical;
            if (PSTOR_SCATTER_GATHER_LIST sg = StorPortGetScatterGatherList(a, srb))
                for (ULONG i = 0; i < sg->NumberOfElements; ++i)
                    b.sg.push_back(
                        {uint64_t(sg->List[i].PhysicalAddress.QuadPart), sg->List[i].Length});
            b.ready = c->readyToIssue;
            b.type = c->IocbType;
            b.commandPath = c->command.path;
            b.priority = c->command.priority;
            b.token = sc->header.channelToken;
            b.sgeCount = c->sgeCount;
            b.length = c->payloadLength;
            b.completionSet =
                c->completionRoutine == CrvBridgeFCPCompletionHandler && c->completionArgument == a;
            b.issue = sc->header.issueRoutine;
            if (sc->header.channelToken != CRV_SRB_COMMAND_PATH_NONE)
                Dhi4AbFreeChannelToken(c->port, sc->header.channelToken);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            StorPortNotification(RequestComplete, a, srb);
        });
        EXPECT_TRUE(result.completed);
        return b;
    }
};

// ---- DHI-2/3 IOCB forms ----

class IocbImageTest : public BuilderTest<crv::testing::DhiPortTest> {
  protected:
    void SetUp() override {
        BuildPort();
        adapter()->switches.iocbClass = 2;  // Class 3
    }
};

TEST_F(IocbImageTest, StandardReadOfOnePageHasThreeBdesAndReadCheck) {
    Built b = Build(Read(kPage));
    ASSERT_EQ(b.sg.size(), 1u);
    EXPECT_FALSE(b.result);
    EXPECT_EQ(b.fcp, FcpCmnd(0, 2, kRead10, 4096));

    Bytes iocb(32, 0);
    PutBde(iocb, 0, 36, 0x40, b.extension + 1536);
    Le32(iocb, 16, 4096);
    iocb[24] = 0x00, iocb[25] = 0x80;  // the I/O tag request, filled in at issue
    iocb[28] = 0x07;
    iocb[29] = 0x9A;
    iocb[30] = 0x22;  // read check, class 2
    iocb[31] = 8;     // 10 seconds
    EXPECT_EQ(Head(b.iocb, 32), iocb);

    Bytes bdes(36, 0);
    PutBde(bdes, 0, 32, 0, b.extension + 256);
    PutBde(bdes, 12, 64, 0, b.extension + 320);
    PutBde(bdes, 24, 4096, 0, b.sg[0].first);
    EXPECT_EQ(Head(b.descriptors, 36), bdes);
    EXPECT_EQ(b.ready, 1);
    EXPECT_EQ(b.type, 1);
    EXPECT_EQ(b.length, 4096u);
    EXPECT_TRUE(b.completionSet);
    EXPECT_EQ(b.issue, CrvBridgeIssueFcpCommand);
}

TEST_F(IocbImageTest, StandardCommandWithoutDataCarriesOnlyCommandAndResponse) {
    ScsiRequest r;
    r.cdb = kTestUnitReady;
    Built b = Build(r);
    EXPECT_EQ(b.fcp, FcpCmnd(0, 0, kTestUnitReady, 0));
    Bytes iocb(32, 0);
    PutBde(iocb, 0, 24, 0x40, b.extension + 1536);
    iocb[25] = 0x80;
    iocb[28] = 0x07;
    iocb[29] = 0x9C;
    iocb[30] = 0x02;
    iocb[31] = 8;
    EXPECT_EQ(Head(b.iocb, 32), iocb);
}

TEST_F(IocbImageTest, OemTaskAttributeReplacesTheRequestsOnlyInTheStandardForm) {
    adapter()->switches.oemTaskAttributeValid = 1;
    adapter()->switches.oemTaskAttribute = 2;
    ScsiRequest r = Read(kPage);
    r.extra_flags = SRB_FLAGS_QUEUE_ACTION_ENABLE;
    EXPECT_EQ(Build(r).fcp[9], 2);
    port()->dhi3Mode = 1;
    EXPECT_EQ(Build(r).iocb[106], 0);  // extended form: the request's simple attribute
}

// The extended IOCB's fixed part: FCP_CMND immediate at 96, FCP_RSP BDE, the embedded command.
Bytes ExtendedBase(const Built& b, uint8_t command, uint8_t classFlags, uint32_t length,
                   const Bytes& cdb, uint8_t control) {
    Bytes e(128, 0);
    PutBde(e, 0, 32, 0x01, 96);
    Le32(e, 16, length);
    e[25] = 0x80;
    e[28] = 0x01;
    e[29] = command;
    e[30] = classFlags;
    e[31] = 8;
    PutBde(e, 48, 64, 0x0C, b.extension + 320);
    e[104] = control;
    for (size_t i = 0; i < cdb.size(); ++i)
        e[108 + (i ^ 3)] = cdb[i];
    Le32(e, 124, length);
    return e;
}

TEST_F(IocbImageTest, ExtendedFormEmbedsThreeElementsAndListsFour) {
    port()->dhi3Mode = 1;
    // Three discontiguous pages: three embedded BDEs (count byte 4).
    PlaceWithHoles(0x300000000ULL, {1 * kPage, 3 * kPage, 5 * kPage, 7 * kPage, 9 * kPage,
                                    11 * kPage, 13 * kPage, 15 * kPage});
    ScsiRequest write;
    write.cdb = kWrite10;
    write.direction = DataDirection::Out;
    write.data.assign(3 * kPage, 0x11);
    Built three = Build(write);
    ASSERT_EQ(three.sg.size(), 3u);
    Bytes e = ExtendedBase(three, 0x98, 0x02, 3 * kPage, kWrite10, 1);
    e[40] = 4;
    for (size_t i = 0; i < 3; ++i)
        PutBde(e, 60 + 12 * i, three.sg[i].second, 0, three.sg[i].first);
    EXPECT_EQ(three.iocb, e);
    EXPECT_EQ(three.ready, 2);
    EXPECT_EQ(three.fcp, Bytes(32, 0));  // the command travels in the entry

    // Four elements of a read: all four in the external list (count byte 2, size 48).
    PlaceWithHoles(0x310000000ULL, {1 * kPage, 3 * kPage, 5 * kPage, 7 * kPage, 9 * kPage,
                                    11 * kPage, 13 * kPage, 15 * kPage, 17 * kPage});
    Built four = Build(Read(4 * kPage));
    ASSERT_EQ(four.sg.size(), 4u);
    Bytes f = ExtendedBase(four, 0x9A, 0x22, 4 * kPage, kRead10, 2);
    f[40] = 2;
    PutBde(f, 60, 48, 0x40, four.extension + 1536);
    EXPECT_EQ(four.iocb, f);
    Bytes list(48, 0);
    for (size_t i = 0; i < 4; ++i)
        PutBde(list, 12 * i, four.sg[i].second, 0x08, four.sg[i].first);
    EXPECT_EQ(Head(four.descriptors, 48), list);
}

// The adapter reads a BDE list in one physically contiguous piece. With every page of the SRB
// extension and of the data its own physical run, a list that would run past the end of its
// page is refused: the request fails as a scatter-gather list the adapter cannot carry
// (SRB_STATUS_INVALID_REQUEST), nothing is written past the run and nothing is made ready for
// the ring. A list within the run is built as always. The standard form lists the FCP_CMND, the
// FCP_RSP and one BDE per element; the extended form lists only the elements, and only beyond
// three.
struct ListRunCase {
    const char* name;
    bool extended;
    uint32_t pages;      // one scatter-gather element each
    bool alwaysRefused;  // more entries than any one page holds
};

class IocbListRunTest : public IocbImageTest, public ::testing::WithParamInterface<ListRunCase> {};

TEST_P(IocbListRunTest, ListBeyondTheContiguousRunIsRefused) {
    const ListRunCase& k = GetParam();
    port()->dhi3Mode = k.extended ? 1 : 0;
    // A page in use after every page handed out: no two pages of a buffer are adjacent.
    std::vector<uint64_t> holes;
    for (uint32_t i = 1; i < 2 * (k.pages + 4); i += 2)
        holes.push_back(uint64_t(i) * kPage);
    PlaceWithHoles(0x340000000ULL, holes);
    Built b = Build(Read(k.pages * kPage));
    ASSERT_EQ(b.sg.size(), k.pages);
    ASSERT_GT(b.listRun, 0u);
    ASSERT_LE(b.listRun, kPage);  // the list's page is a run of its own
    uint32_t listed = k.extended ? (k.pages > 3 ? k.pages : 0) : k.pages + 2;
    bool fits = listed * 12 <= b.listRun;
    if (k.alwaysRefused) {
        ASSERT_FALSE(fits);
    }
    if (!fits) {
        EXPECT_EQ(b.status, SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(b.ready, 0);
        for (size_t i = b.listRun; i < b.listArea.size(); ++i)
            ASSERT_EQ(b.listArea[i], 0) << "byte " << i << " of the list, past its run";
        return;
    }
    EXPECT_EQ(b.status, SRB_STATUS_PENDING);
    EXPECT_EQ(b.ready, k.extended ? 2 : 1);
    for (uint32_t i = 0; i < listed; ++i) {
        size_t at = 12 * i;
        uint32_t size = uint32_t(b.listArea[at]) | uint32_t(b.listArea[at + 1]) << 8 |
                        uint32_t(b.listArea[at + 2]) << 16;
        EXPECT_NE(size, 0u) << "entry " << i;
    }
}

const ListRunCase kListRunCases[] = {
    // 342 entries of 12 bytes: more than one page holds, wherever the list starts.
    {"StandardOfThreeHundredFortyElements", false, 340, true},
    // Refused unless the list starts exactly on its page.
    {"ExtendedOfThreeHundredFortyOneElements", true, 341, false},
    {"StandardOfTwoHundredElements", false, 200, false},
    // Few entries: within the run unless the list starts in the last bytes of its page.
    {"StandardOfFourElements", false, 4, false},
    {"ExtendedOfFourElements", true, 4, false},
    {"ExtendedOfThreeEmbedded", true, 3, false},
};

INSTANTIATE_TEST_SUITE_P(Forms, IocbListRunTest, ::testing::ValuesIn(kListRunCases),
                         [](const ::testing::TestParamInfo<ListRunCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(FcpTimeoutByte, FollowsTheRequestTimeOut) {
    struct Case {
        ULONG timeout;
        UCHAR plain, clamped;
    } cases[] = {{0, 0, 60},   {1, 1, 1},    {5, 5, 5},      {6, 4, 4},    {10, 8, 8},
                 {62, 60, 60}, {63, 61, 60}, {257, 255, 60}, {258, 0, 60}, {300, 0, 60}};
    for (const Case& c : cases) {
        EXPECT_EQ(CrvBridgeFcpTimeoutByte(c.timeout, FALSE), c.plain) << c.timeout;
        EXPECT_EQ(CrvBridgeFcpTimeoutByte(c.timeout, TRUE), c.clamped) << c.timeout;
    }
}

TEST_F(IocbImageTest, SrbTimeoutClampsTheIocbForm) {
    adapter()->SrbTimeout = 1;
    ScsiRequest r = Read(kPage);
    r.timeout_seconds = 300;
    EXPECT_EQ(Build(r).iocb[31], 60);
}

// ---- DHI-4 entries ----

class WqeImageTest : public BuilderTest<crv::testing::Dhi4EngineTest> {
  protected:
    void SetUp() override {
        BuilderTest::SetUp();
        BringUp();
        adapter()->portObject = port();
        adapter()->switches.iocbClass = 2;
    }
};

// The first 64 bytes of a BDE-form entry of a read of `length` with the 10-second time-out.
Bytes BdeEntry(const Built& b, uint8_t command, uint32_t length) {
    Bytes w(128, 0);
    PutBde(w, 0, 32, 0, b.extension + 256);
    Le32(w, 12, 96);
    Le32(w, 16, length);
    uint32_t w7 = (uint32_t(command) << 8) | (2u << 16) | 0x08000000u;
    if (command != 0x9C)
        w7 |= 0x00200000u;
    Le32(w, 28, w7);
    uint32_t w10 = 0x180 | 0x4000 | (command == 0x9A ? 0x2000 : 0);
    Le32(w, 40, w10);
    Le32(w, 44, command == 0x98 ? 1 : 0);
    return w;
}

TEST_F(WqeImageTest, BdeFormOfAReadTakesAChannelToken) {
    Built b = Build(Read(kPage));
    ASSERT_EQ(b.sg.size(), 1u);
    EXPECT_TRUE(b.result);
    EXPECT_EQ(b.fcp, FcpCmnd(0, 2, kRead10, 4096));
    EXPECT_EQ(Head(b.wqe, 64), Head(BdeEntry(b, 0x9A, 4096), 64));
    Bytes bdes(36, 0);
    PutBde(bdes, 0, 32, 0, b.extension + 256);
    PutBde(bdes, 12, 64, 0, b.extension + 320);
    PutBde(bdes, 24, 4096, 0, b.sg[0].first);
    EXPECT_EQ(Head(b.descriptors, 36), bdes);
    // The IOCB image tells the ring the list length, the command and that no FCP_CMND is
    // embedded.
    EXPECT_EQ(b.iocb[29], 0x9A);
    EXPECT_EQ(b.iocb[28] & 0x02, 0x02);
    EXPECT_EQ(b.iocb[0], 36);
    EXPECT_EQ(b.iocb[3], 0x40);
    EXPECT_EQ(b.type, 0);
    EXPECT_EQ(b.ready, 1);
    EXPECT_NE(b.token, CRV_SRB_COMMAND_PATH_NONE);
    EXPECT_EQ(b.commandPath, b.token);
    EXPECT_EQ(b.priority, 0);
    EXPECT_EQ(b.issue, CrvBridgeIssueDHI4FCPCommand);
}

TEST_F(WqeImageTest, WriteAndNoDataEntries) {
    ScsiRequest w;
    w.cdb = kWrite10;
    w.direction = DataDirection::Out;
    w.data.assign(kPage, 1);
    Built write = Build(w);
    EXPECT_EQ(Head(write.wqe, 64), Head(BdeEntry(write, 0x98, 4096), 64));
    EXPECT_EQ(write.fcp[11], 1);
    ScsiRequest t;
    t.cdb = kTestUnitReady;
    Built none = Build(t);
    EXPECT_EQ(Head(none.wqe, 64), Head(BdeEntry(none, 0x9C, 0), 64));
    EXPECT_EQ(none.iocb[0], 24);
}

TEST_F(WqeImageTest, HeadOfQueueTakesNoTokenAndVfaLunUsesPriority) {
    Dhi4AbSetVfaMode(port(), 3);
    Dhi4AbInitChannelTokenList(port());
    ASSERT_TRUE(DhiCommonIsVfaEnabled(port()));
    adapter()->VelvPriority = 5;
    static CrvLunMapEntry map[256];
    std::memset(map, 0, sizeof(map));
    map[0].flags = CRV_LUN_DEFINED | CRV_LUN_VFA_ENABLED;
    LunContext* lun = &adapter()->lunContexts[0];
    lun->lunMap = map;
    auto withLun = [&](SrbContext* sc) { sc->header.lunContext = lun; };

    Built simple = Build(Read(kPage), withLun);
    EXPECT_NE(simple.token, CRV_SRB_COMMAND_PATH_NONE);
    EXPECT_EQ(simple.wqe[43], 10);
    EXPECT_EQ(simple.priority, 11);
    EXPECT_EQ(simple.wqe[40] & 0x40, 0x40);  // word 10 bit 6
    EXPECT_EQ(simple.wqe[42] & 0x80, 0x80);  // word 10 bit 23

    map[0].vfaPriority = 3;
    Built own = Build(Read(kPage), withLun);
    EXPECT_EQ(own.wqe[43], 6);
    EXPECT_EQ(own.priority, 7);

    // Head of queue: no token, no VFA priority, even on a VFA LUN.
    ScsiRequest h = Read(kPage);
    h.kind = sim::storport::SrbKind::Classic;
    h.extra_flags = SRB_FLAGS_QUEUE_ACTION_ENABLE;
    Built held = Build(h, [&](SrbContext* sc) {
        withLun(sc);
        reinterpret_cast<PSCSI_REQUEST_BLOCK>(sc->context.srb)->QueueAction =
            SRB_HEAD_OF_QUEUE_TAG_REQUEST;
    });
    EXPECT_EQ(held.fcp[9], 1);
    EXPECT_EQ(held.token, CRV_SRB_COMMAND_PATH_NONE);
    EXPECT_EQ(held.commandPath, CRV_SRB_COMMAND_PATH_NONE);
    EXPECT_EQ(held.wqe[43], 0);
    EXPECT_EQ(held.priority, 0);
    EXPECT_EQ(held.wqe[40] & 0x40, 0);
    EXPECT_EQ(held.wqe[42] & 0x80, 0);
    lun->lunMap = nullptr;
}

TEST_F(WqeImageTest, SglFormWrapsTheOffsetOfAnElementBeyondOneMegabyte) {
    adapter()->chipType = 1;
    adapter()->ConfigScale = 4;
    constexpr uint32_t kLength = 0x140000;  // 1.25 MB
    PlaceWithHoles(0x320000000ULL, {0x118000});
    Built b = Build(Read(kLength, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0}));
    ASSERT_GE(b.sg.size(), 2u);
    uint64_t offset1 = b.sg[0].second;
    ASSERT_GE(offset1, 0x100000u) << "the second element must start beyond 1 MB";
    EXPECT_EQ(b.type, 15);
    EXPECT_EQ(b.sgeCount, 2 + b.sg.size());

    Bytes sgl((2 + b.sg.size()) * 16, 0);
    PutSge(sgl, 0, b.extension + 256, 0, 32);
    PutSge(sgl, 16, b.extension + 320, 0, 64);
    uint64_t offset = 0;
    for (size_t i = 0; i < b.sg.size(); ++i) {
        uint32_t w2 = uint32_t(offset & 0xFFFFF);
        if (i + 1 == b.sg.size())
            w2 |= 0x80000000u;
        PutSge(sgl, 32 + 16 * i, b.sg[i].first, w2, b.sg[i].second);
        offset += b.sg[i].second;
    }
    EXPECT_EQ(Head(b.descriptors, sgl.size()), sgl);

    Bytes w(128, 0);
    Le32(w, 0, 0x01000020);  // 32 bytes immediate at byte 64
    Le32(w, 4, 64);
    Le32(w, 12, 96);
    Le32(w, 16, kLength);
    Le32(w, 28, (0x9Au << 8) | (2u << 16) | 0x00200000u | 0x08000000u);
    Le32(w, 40, 0x180 | 0x2000 | 0x8000);
    EXPECT_EQ(Head(b.wqe, 64), Head(w, 64));
}

// The adapter reads the SGE-list form's own SGEs from the SRB extension by DMA. With every page
// apart, 200 elements and FCP_CMND, FCP_RSP (202 x 16 bytes) run past the list's page: the
// request fails (SRB_STATUS_INVALID_REQUEST) before anything is written or made ready.
TEST_F(WqeImageTest, SglFormListBeyondTheContiguousRunIsRefused) {
    adapter()->chipType = 1;
    adapter()->ConfigScale = 4;
    constexpr uint32_t kPages = 200;
    std::vector<uint64_t> holes;
    for (uint32_t i = 1; i < 2 * (kPages + 4); i += 2)
        holes.push_back(uint64_t(i) * kPage);
    PlaceWithHoles(0x350000000ULL, holes);
    Built b = Build(Read(kPages * kPage));
    ASSERT_EQ(b.sg.size(), kPages);
    ASSERT_GT(b.listRun, 0u);
    ASSERT_LT(b.listRun, (kPages + 2) * 16);
    EXPECT_FALSE(b.result);
    EXPECT_EQ(b.status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(b.ready, 0);
    EXPECT_EQ(b.token, CRV_SRB_COMMAND_PATH_NONE);
    for (size_t i = 0; i < b.listArea.size(); ++i)
        ASSERT_EQ(b.listArea[i], 0) << "byte " << i << " of the list";
}

TEST_F(WqeImageTest, SglFormPerformanceBdeNamesTheFirstDataElement) {
    adapter()->chipType = 1;
    adapter()->ConfigScale = 4;
    Dhi4AbGetPort(port())->pbdeEnabled = 1;
    Built b = Build(Read(kPage));
    ASSERT_EQ(b.sg.size(), 1u);
    auto word = [&](size_t n) {
        return uint32_t(b.wqe[4 * n]) | uint32_t(b.wqe[4 * n + 1]) << 8 |
               uint32_t(b.wqe[4 * n + 2]) << 16 | uint32_t(b.wqe[4 * n + 3]) << 24;
    };
    EXPECT_EQ(word(13), 4096u);
    EXPECT_EQ(word(14), uint32_t(b.sg[0].first));
    EXPECT_EQ(word(15), uint32_t(b.sg[0].first >> 32));
    EXPECT_EQ(word(11) & 0x70, 0x20u);
}

// ---- protection seed in the SGE-list form ----

// A DHI-4 SGE-list port that inserts and strips protection information, with a LunContext whose
// node has protection active.
class ProtectedWqeTest : public WqeImageTest {
  protected:
    void SetUp() override {
        WqeImageTest::SetUp();
        adapter()->chipType = 1;
        adapter()->ConfigScale = 4;
        adapter()->difEnabled = 1;
        std::memset(&node_, 0, sizeof(node_));
        node_.lunFlags = 0x0001 | 0x0008;  // LUN map built, protection active
        lun_ = &adapter()->lunContexts[0];
        lun_->node = &node_;
    }
    void TearDown() override {
        lun_->node = nullptr;
        WqeImageTest::TearDown();
    }
    Built BuildOn(ScsiRequest r) {
        return Build(r, [&](SrbContext* sc) { sc->header.lunContext = lun_; });
    }
    static uint32_t Word(const Bytes& b, size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
               uint32_t(b[at + 3]) << 24;
    }
    static uint32_t Dl(const Built& b) {
        return uint32_t(b.fcp[28]) << 24 | uint32_t(b.fcp[29]) << 16 | uint32_t(b.fcp[30]) << 8 |
               b.fcp[31];
    }
    FcNodeObject node_;
    LunContext* lun_ = nullptr;
};

ScsiRequest Write(uint32_t bytes, const Bytes& cdb) {
    ScsiRequest r;
    r.cdb = cdb;
    r.direction = DataDirection::Out;
    r.data.assign(bytes, 0x5A);
    return r;
}

// Every protected operation gets a seed: the protect field in CDB byte 1, the tag of its
// direction taken from its LBA bytes, the check enables for reads only.
TEST_F(ProtectedWqeTest, EveryProtectedOperationCarriesItsSeed) {
    struct Case {
        uint8_t opcode;
        bool read;
        int lbaAt;  // CDB offset of the low 32 bits of the LBA
    } cases[] = {
        {0x28, true, 2}, {0x2A, false, 2}, {0x2E, false, 2}, {0x2F, false, 2}, {0x41, false, 2},
        {0x88, true, 6}, {0x89, false, 6}, {0x8A, false, 6}, {0x8F, false, 6}, {0x93, false, 6},
        {0xA8, true, 2}, {0xAA, false, 2}, {0xAF, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int(c.opcode));
        Bytes cdb(c.lbaAt == 6 ? 16 : (c.opcode >= 0xA0 ? 12 : 10), 0);
        cdb[0] = c.opcode;
        cdb[1] = 0xE5;  // old protect field and low bits
        cdb[c.lbaAt] = 0x01;
        cdb[c.lbaAt + 1] = 0x02;
        cdb[c.lbaAt + 2] = 0x03;
        cdb[c.lbaAt + 3] = 0x04;
        Built b = BuildOn(c.read ? Read(kPage, cdb) : Write(kPage, cdb));
        EXPECT_EQ(b.fcp[13], 0x25);
        EXPECT_EQ(b.sgeCount, 4);
        Bytes seed(b.descriptors.begin() + 32, b.descriptors.begin() + 48);
        EXPECT_EQ(Word(seed, 0), c.read ? 0x01020304u : 0u);
        EXPECT_EQ(Word(seed, 4), c.read ? 0u : 0x01020304u);
        EXPECT_EQ(Word(seed, 8), 0x40000000u);
        EXPECT_EQ(seed[12], 0);
        EXPECT_EQ(seed[13], 0);
        EXPECT_EQ(seed[14], c.read ? 0x68 : 0x08);
        EXPECT_EQ(seed[15], 0x01);
        EXPECT_EQ(Word(b.wqe, 28) & 3u, c.read ? 2u : 3u);
        EXPECT_EQ(Dl(b), 4096u + 64u);
        EXPECT_EQ(Word(b.wqe, 16), 4096u + 64u);
        // The data element follows the seed and is the last.
        EXPECT_EQ(Word(b.descriptors, 48 + 12), 4096u);
        EXPECT_EQ(Word(b.descriptors, 48 + 8), 0x80000000u);
    }
}

TEST_F(ProtectedWqeTest, WriteTenToBlockThousandAndReadSixteenAboveFourGigablocks) {
    Built w = BuildOn(Write(8 * 512, {0x2A, 0, 0, 0, 0x03, 0xE8, 0, 0, 8, 0}));
    EXPECT_EQ(w.fcp[13] & 0xE0, 0x20);
    EXPECT_EQ(Word(w.descriptors, 32), 0u);
    EXPECT_EQ(Word(w.descriptors, 36), 1000u);
    EXPECT_EQ(w.descriptors[46], 0x08);
    EXPECT_EQ(Dl(w), 4160u);

    // LBA 2^32 + 16: only the low 32 bits are the tag.
    Built r = BuildOn(Read(kPage, {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 8, 0, 0}));
    EXPECT_EQ(Word(r.descriptors, 32), 16u);
}

TEST_F(ProtectedWqeTest, WithoutSeedTheCommandIsUnchanged) {
    struct Case {
        const char* what;
        uint8_t difEnabled;
        uint16_t lunFlags;
        Bytes cdb;
    } cases[] = {
        {"synchronize cache", 1, 0x0009, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"adapter without protection", 0, 0x0009, kRead10},
        {"node without protection active", 1, 0x0011, kRead10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        adapter()->difEnabled = c.difEnabled;
        node_.lunFlags = c.lunFlags;
        Built b = BuildOn(Read(kPage, c.cdb));
        EXPECT_EQ(b.sgeCount, 3);
        EXPECT_EQ(b.fcp[13], 0);
        EXPECT_EQ(Dl(b), 4096u);
        EXPECT_EQ(Word(b.wqe, 28) & 3u, 0u);
        EXPECT_EQ(Word(b.descriptors, 32 + 12), 4096u);  // the data element is SGE 2
    }
}

// After a READ CAPACITY (16) answer with 4,096-byte blocks, 8 bytes per 4,096-byte block.
TEST_F(ProtectedWqeTest, RecordedBlockSizeSetsTheProtectedLength) {
    ScsiRequest capacity = Read(32, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0});
    auto result = Execute(capacity, [&](PSCSI_REQUEST_BLOCK s) {
        auto* data = static_cast<uint8_t*>(CrvSrbGetDataBuffer(s));
        ASSERT_NE(data, nullptr);
        data[8] = 0x00;  // logical block length 4,096
        data[9] = 0x00;
        data[10] = 0x10;
        data[11] = 0x00;
        CrvBridgeNoteReadCapacity(lun_, s);
        s->SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, adapter(), s);
    });
    ASSERT_TRUE(result.completed);
    Built b = BuildOn(Write(8 * 4096, {0x2A, 0, 0, 0, 0, 0, 0, 0, 8, 0}));
    EXPECT_EQ(Dl(b), 8u * 4096u + 64u);
}

// With the performance BDE on, it names the first data element, not the seed.
TEST_F(ProtectedWqeTest, PerformanceBdeSkipsTheSeed) {
    Dhi4AbGetPort(port())->pbdeEnabled = 1;
    Built b = BuildOn(Read(kPage));
    ASSERT_EQ(b.sg.size(), 1u);
    EXPECT_EQ(Word(b.wqe, 52), 4096u);
    EXPECT_EQ(Word(b.wqe, 56), uint32_t(b.sg[0].first));
    EXPECT_EQ(Word(b.wqe, 60), uint32_t(b.sg[0].first >> 32));
}

}  // namespace
