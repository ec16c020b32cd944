// FCoE FCF discovery and selection on a DHI-4 port: the selection rule over equal and unequal
// priorities and the eligibility mask (the random source is real, so the tests assert the set
// of allowed outcomes), the table bounds, the FIP and non-FIP walks to REG_FCFI, FCF loss,
// re-selection, the clear-virtual-link start and REG_FCFI failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "crvstor/fcport/fcoe_fixture.h"
#include "crvstor/hostif/dhi4/dhi4_formats.h"

namespace crv::testing {
namespace {

// The fixed VLAN makes expected values easy to work out. 1002 is 0x3EA, so a selection word for
// FCF 5 is (0x3EA << 4) | 5 = 0x3EA5, and the tagged VLAN word of REG_FCFI is 0x3EA | 0x1000 =
// 0x13EA.
constexpr USHORT kVlan = 1002;

// One table record as a test describes it. With the defaults, {3, 0x80} is an eligible FCF; {1,
// 0x80, 1, 0} is valid but not available, and {6, 0x80, 0, 0} is neither.
struct Fcf {
    USHORT index;
    UCHAR priority;
    UCHAR valid = 1;
    UCHAR available = 1;
};

class FcFcoe : public FcDhi4Test {
  protected:
    void SetUp() override {
        FcDhi4Test::SetUp();
        // Build must run before the lines below: it installs the real close and reset operations
        // on the object and empties the recorded commands, so recorders installed earlier on the
        // object would be overwritten.
        Build();
        port()->fcoe = 1;
        port4()->fipEnabled = 1;
        port()->ops.IssueQZMbCommand = RecordQz;
        // From here on a close or a base reset is only recorded and the real routine does not run.
        // State that a test sees change after a close was therefore set by the code that asked for
        // it, and follow-up commands such as UNREG_FCFI have to be issued by the test.
        b->shared.ops.close = RecordClose;
        b->shared.ops.reset = RecordReset;
        d->shared.ops.close = RecordClose;
        qzIssued.clear();
        closes.clear();
        resets.clear();
        st = &port4()->fcf;
    }
    void TearDown() override {
        // Commands a test left uncompleted still hold contexts taken from the port, and both kinds
        // are given back through port(), so this comes before the base class takes the port down.
        DropAll();
        for (QZMbxContext* q : qzIssued)
            Dhi4AbFreeQZMbxContext(port(), q);
        qzIssued.clear();
        FcDhi4Test::TearDown();
    }

    // The position in the list is passed as the read number. Number 0 starts the table afresh, so
    // a second Capture replaces the first. An empty list makes no call at all and leaves the table
    // as it was.
    void Capture(const std::vector<Fcf>& fcfs) {
        for (size_t i = 0; i < fcfs.size(); ++i)
            Dhi4AbCaptureFCFTableResponse(port(), UCHAR(i), fcfs[i].index, kVlan, fcfs[i].valid,
                                          fcfs[i].available, 0, fcfs[i].priority);
    }
    // The oldest command is a READ_FCF_TABLE: its QZ context.
    QZMbxContext* NextRead() {
        MbxContext* c = Next();
        // READ_FCF_TABLE and the rediscovery request both travel as DHI_CONFIG. A null
        // bindCompletion tells the read apart, and only then is the owner cast to a QZ context;
        // for a rediscovery the answer is null.
        if (c == nullptr || c->request.image.header.command != DHI4_MBX_DHI_CONFIG ||
            c->bindCompletion != nullptr)
            return nullptr;
        return static_cast<QZMbxContext*>(c->owner);
    }
    // Reads the index out of the request still in the DMA buffer, so it must be called before
    // AnswerRead, which overwrites that buffer. NextRead is dereferenced unchecked; tests
    // establish first that a read is outstanding.
    USHORT RequestedIndex() { return FcReadLe16((PUCHAR)NextRead()->dmaBuffer, 16); }
    // Answers the oldest READ_FCF_TABLE with one record (the layout the adapter writes).
    void AnswerRead(Fcf f, USHORT next, UCHAR status = 0) {
        QZMbxContext* q = NextRead();
        ASSERT_NE(q, nullptr);
        PUCHAR dma = (PUCHAR)q->dmaBuffer;
        // The answer replaces the request in the same buffer: the header with its status at byte
        // 4, then the body, whose next index is at offset 4 and whose record starts at offset 8.
        std::memset(dma, 0, 16 + 8 + 556);
        dma[4] = status;
        PUCHAR body = dma + DHI4_SUBSYSTEM_HEADER_SIZE;
        FcWriteLe16(body, 4, next);
        PUCHAR r = body + 8;
        r[8] = f.priority;
        r[18] = f.available;
        r[31] = f.valid;
        FcWriteLe16(r, 32, f.index);
        // Sets the VLAN's bit in the record's bitmap, which starts at byte 36. For 1002: 1002 / 32
        // = 31 gives 124 bytes, the remainder 10 / 8 gives 1 more, so bit 1002 % 8 = 2 of byte 161
        // is set.
        r[36 + 4 * (kVlan / 32) + (kVlan % 32) / 8] |= UCHAR(1u << (kVlan % 8));
        // The mailbox command itself succeeds here even when a test passes a failing status: that
        // status travels in the response header, so the two error paths stay separate.
        Complete(0);
    }
    // The completion pointer is part of the match because two recoveries issue the same command:
    // FcPortHandleRestartFCFDiscovery after a lost or unusable FCF, FcPortHandleRediscoverFCF
    // after a clear virtual link.
    BOOLEAN IsRediscover(MbxContext* c, FC_BIND_COMPLETION* completion) {
        return c != nullptr && c->request.image.header.command == DHI4_MBX_DHI_CONFIG &&
               c->bindCompletion == completion;
    }

    // Holds the context without completing it. The test calls the completion itself, and the
    // context stays in the list for TearDown to free.
    static UCHAR RecordQz(PortObject*, QZMbxContext* context) {
        qzIssued.push_back(context);
        return 0;
    }
    static BOOLEAN RecordClose(PVOID object, ULONG reason) {
        closes.push_back({object, reason});
        return TRUE;
    }
    static BOOLEAN RecordReset(PVOID, ULONG argument) {
        resets.push_back(argument);
        return TRUE;
    }

    Dhi4FcfState* st = nullptr;
    // The recorders are installed as plain function pointers and have no fixture instance to write
    // to, so their records are static. They outlive a test, which is why SetUp clears them.
    static inline std::vector<QZMbxContext*> qzIssued;
    static inline std::vector<std::pair<PVOID, ULONG>> closes;
    static inline std::vector<ULONG> resets;
};

// ---- the selection rule ----

struct SelectCase {
    const char* name;
    std::vector<Fcf> fcfs;
    ULONG mask;                // used without a reset when not all ones
    std::set<USHORT> allowed;  // empty: no selection
};

class FcFcfSelection : public FcFcoe, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(FcFcfSelection, ChoosesOnlyAmongTheAllowedFcfs) {
    const SelectCase& k = GetParam();
    Capture(k.fcfs);
    std::set<USHORT> seen;
    // The choice among equals is random, so one draw proves little. If two FCFs are equally
    // likely, the chance that 64 draws miss one of them is 2 in 2^64, and the set comparison at
    // the end can demand both.
    for (int draw = 0; draw < 64; ++draw) {
        BOOLEAN reset = k.mask == 0xFFFFFFFF;
        st->selectMask = k.mask;
        USHORT info = 0, previous = 0;
        BOOLEAN chosen = Dhi4AbSelectFCF(port(), &info, &previous, reset);
        ASSERT_EQ(bool(chosen), !k.allowed.empty());
        // Both outputs go in as 0, so 0xFFFF shows that a failed selection writes them. One draw
        // settles these cases, and returning here skips the comparison of the seen set.
        if (!chosen) {
            EXPECT_EQ(info, 0xFFFF);
            EXPECT_EQ(previous, 0xFFFF);
            EXPECT_EQ(st->curFcfIndex, 0xFFFF);
            return;
        }
        // The selection word holds the VLAN above the low four bits and the FCF index in them:
        // 0x3EA1 is VLAN 1002 through FCF 1.
        EXPECT_EQ(info >> 4, kVlan);
        seen.insert(info & 0xF);
    }
    EXPECT_EQ(seen, k.allowed);  // over 64 draws every allowed FCF comes up
}

// A lower priority value is better, and selection looks only at the best value currently in force.
// Hence mask ~2u, which clears the bit of index 1, yields nothing although FCF 2 at 0x90 is still
// eligible. With one entry in the table the mask is not consulted, so index 4 is chosen even under
// mask 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FcFcfSelection,
    ::testing::Values(
        SelectCase{"EqualPrioritiesEitherOne", {{1, 0x80}, {2, 0x80}}, 0xFFFFFFFF, {1, 2}},
        SelectCase{"LowerValueAlwaysWins", {{1, 0x80}, {2, 0x90}}, 0xFFFFFFFF, {1}},
        SelectCase{"MaskedOutBestLeavesNoneAtItsPriority", {{1, 0x80}, {2, 0x90}}, ~2u, {}},
        SelectCase{"ASingleEntryIgnoresTheMask", {{4, 0x80}}, 0, {4}},
        SelectCase{"UnavailableIsNeverChosen", {{1, 0x80, 1, 0}, {2, 0x80}}, 0xFFFFFFFF, {2}},
        SelectCase{"EmptyTable", {}, 0xFFFFFFFF, {}}),
    [](const ::testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.name); });

TEST_F(FcFcoe, AMaskedOutBestFcfGivesWayToTheNextPriority) {
    Capture({{1, 0x80}, {2, 0x90}});
    // Shows the sequence a caller needs when the best FCF is masked out. The first selection fails
    // at 0x80, raising the priority moves to 0x90, and the second selection finds FCF 2. Both pass
    // FALSE for the reset so that the mask set here stays in force.
    st->selectMask = ~(1u << 1);
    USHORT info = 0, previous = 0;
    EXPECT_FALSE(Dhi4AbSelectFCF(port(), &info, &previous, FALSE));
    ASSERT_TRUE(Dhi4AbGetNewFIPPriority(port()));
    EXPECT_EQ(st->curFipPriority, 0x90);
    ASSERT_TRUE(Dhi4AbSelectFCF(port(), &info, &previous, FALSE));
    EXPECT_EQ(info & 0xF, 2);
}

TEST_F(FcFcoe, RaisingThePriorityTakesTheNextLowestValueInTurn) {
    Capture({{1, 0xA0}, {2, 0x85}, {3, 0x90}});
    // Capturing already leaves the lowest value, 0x85, in force whatever the record order. Each
    // raise then moves to the next higher value, 0x90 and 0xA0, and the call answers FALSE when
    // none is left, which ends the loop.
    EXPECT_EQ(st->curFipPriority, 0x85);
    std::vector<UCHAR> walk;
    while (Dhi4AbGetNewFIPPriority(port()))
        walk.push_back(st->curFipPriority);
    EXPECT_EQ(walk, (std::vector<UCHAR>{0x90, 0xA0}));
}

TEST_F(FcFcoe, TheTableKeeps32EntriesAndNoIndexOf16OrMore) {
    std::vector<Fcf> fcfs;
    // Taking i modulo 16 keeps every index acceptable, so the 33rd record can be dropped for lack
    // of room alone. Indexes 0 to 15 repeat, which shows that duplicates take entries of their
    // own.
    for (USHORT i = 0; i < 33; ++i)
        fcfs.push_back({USHORT(i % 16), 0x80});
    Capture(fcfs);
    EXPECT_EQ(st->count, 32u);
    Dhi4AbCaptureFCFTableResponse(port(), 0, 16, kVlan, 1, 1, 0, 0x10);
    EXPECT_EQ(st->count, 0u);  // a first record resets the table; index 16 is not kept
    // The refused record carried priority 0x10, better than any before it. The value 0xFF shows
    // that it did not become the priority in force, which would have left selection looking for an
    // FCF that is not in the table.
    EXPECT_EQ(st->curFipPriority, 0xFF);
}

// ---- the FIP walk ----

TEST_F(FcFcoe, FipLinkUpWalksTheTableSelectsTheBestFcfAndRegistersIt) {
    b->shared.linkUp = 0;
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 0, FC_FCOE_EVENT_LINK_UP);
    ASSERT_NE(NextRead(), nullptr);
    EXPECT_EQ(RequestedIndex(), 0xFFFF);
    EXPECT_EQ(b->expectingFcfFound, 1);
    // A second link-up while the read is outstanding is ignored.
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 0, FC_FCOE_EVENT_LINK_UP);
    EXPECT_EQ(issued.size(), 1u);

    // The next index in each answer drives the walk: 5 causes a read of record 5, and 0 in the
    // following answer ends it. The better FCF comes second, so choosing the first one read would
    // fail the check of the index below.
    AnswerRead({3, 0x90}, 5);
    ASSERT_NE(NextRead(), nullptr);
    EXPECT_EQ(RequestedIndex(), 5);
    AnswerRead({5, 0x80}, 0);
    ASSERT_EQ(NextCommand(), FC_MBX_CMD_REG_FCFI);
    EXPECT_EQ(NextWord(4), 5);                // the FCF index
    EXPECT_EQ(NextWord(32), kVlan | 0x1000);  // its VLAN, tagged
    // Step 3 is FC_FCF_REGISTRATION_PENDING: REG_FCFI is out and its completion has yet to bring
    // the link up.
    EXPECT_EQ(b->fcfiRegistrationStep, 3);
    EXPECT_EQ(st->fcfMode, 1);
    EXPECT_EQ(st->fcfInfo, (kVlan << 4) | 5);
    // The adapter returns the FCFI in the command image. Complete changes nothing there but the
    // status, so the value has to be written before the completion runs.
    FcWriteLe16(Next()->request.image.bytes, 6, 0x21);
    Complete(0);
    EXPECT_EQ(b->fcfiValid, 1);
    EXPECT_EQ(b->fcfi, 0x21);
    EXPECT_EQ(b->shared.linkUp, 1);
    EXPECT_EQ(d->shared.linkUp, 1);
    EXPECT_EQ(NextCommand(), FC_MBX_CMD_CONFIG_LINK);  // discovery starts
    // The read count is back at 0 after the walk; a count left over would make the port look as if
    // a table read were still under way.
    EXPECT_EQ(Dhi4AbGetFCFReadRef(port()), 0);
}

TEST_F(FcFcoe, AWalkEndsAtAnIndexItHasAlreadyRead) {
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 0, FC_FCOE_EVENT_FCF_FOUND);
    // The answer names record 3 as the next one after record 3. Following it would read the same
    // record for ever, so the walk stops and registers what it has found.
    AnswerRead({3, 0x80}, 3);
    EXPECT_EQ(NextCommand(), FC_MBX_CMD_REG_FCFI);
}

TEST_F(FcFcoe, AFailedReadEndsTheWalkWithoutSelecting) {
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 0, FC_FCOE_EVENT_FCF_FOUND);
    // The record is eligible, but the response status is 1, so its contents must not be used: no
    // further read, no registration and no FCF mode.
    AnswerRead({3, 0x80}, 0, 1);
    EXPECT_EQ(Next(), nullptr);
    EXPECT_EQ(st->fcfMode, 0);
}

TEST_F(FcFcoe, AFailedRegFcfiDeselectsAndAsksForFcfDiscovery) {
    st->fcfMode = 1;
    st->fcfInfo = (kVlan << 4) | 5;
    FcPortContinueFCoEAsynchEvent(port(), adapter());
    ASSERT_EQ(NextCommand(), FC_MBX_CMD_REG_FCFI);
    Complete(0x03);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reportClass, 3);
    EXPECT_EQ(reports[0].code, 201);
    // The mailbox status is carried in the second byte of the argument: status 0x03 is reported as
    // 0x0300.
    EXPECT_EQ(reports[0].argument, 0x0300u);
    EXPECT_EQ(st->fcfMode, 0);
    EXPECT_EQ(b->shared.linkUp, 0);
    EXPECT_EQ(b->fcfiValid, 0);
    EXPECT_TRUE(IsRediscover(Next(), FcPortHandleRestartFCFDiscovery));
}

// ---- non-FIP ----

TEST_F(FcFcoe, WithoutFipTheAddedRecordIsRegisteredDirectly) {
    port4()->fipEnabled = 0;
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 0, FC_FCOE_EVENT_LINK_UP);
    ASSERT_EQ(qzIssued.size(), 1u);  // ADD_FCF_TABLE
    EXPECT_EQ(FcReadLe16((PUCHAR)qzIssued[0]->dmaBuffer, 0), 0x0C09);
    // The recorder holds ADD_FCF_TABLE, so its completion is called by hand. Success there leads
    // to a read from the start of the table, which fetches the record just added.
    FcPortHandleAddFCFTable(port(), qzIssued[0], 0);
    ASSERT_NE(NextRead(), nullptr);
    EXPECT_EQ(RequestedIndex(), 0xFFFF);
    AnswerRead({0, 0x80, 1, 0}, 0);  // the added record is not marked available
    ASSERT_EQ(NextCommand(), FC_MBX_CMD_REG_FCFI);
    EXPECT_EQ(NextWord(4), 0);
    EXPECT_EQ(NextWord(32), kVlan | 0x1000);
}

TEST_F(FcFcoe, WithoutFipAnIndexOf16OrMoreIsNotRegistered) {
    port4()->fipEnabled = 0;
    FcPortBindIssueReadFCFTable(port(), 0xFFFF, 0, FcPortHandleReadFCFTable);
    // Index 17 does not fit the four index bits of the selection word, where it would turn into
    // FCF 1, so nothing is registered.
    AnswerRead({17, 0x80}, 0);
    EXPECT_EQ(Next(), nullptr);
    EXPECT_EQ(st->fcfMode, 0);
}

// ---- FCF loss, change and re-selection ----

class FcFcoeSelected : public FcFcoe {
  protected:
    void SetUp() override {
        FcFcoe::SetUp();
        // Puts the port into the state a finished walk leaves, without playing its commands, so
        // the command list is still empty when a test starts. The real selection fills the table
        // state and yields 0x3EA3; the mode, the word and the link flags are set by hand.
        Capture({{3, 0x80}});
        USHORT info = 0, previous = 0;
        ASSERT_TRUE(Dhi4AbSelectFCF(port(), &info, &previous, TRUE));
        st->fcfMode = 1;
        st->fcfInfo = info;
        b->shared.linkUp = 1;
        b->linkUp = 1;
        b->fcfiValid = 1;
    }
};

TEST_F(FcFcoeSelected, LosingAnotherFcfChangesNothing) {
    // For a loss the event data is an FCF index. 6 is not the selected index 3, so the port must
    // stay as it is.
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 6, FC_FCOE_EVENT_FCF_LOST);
    EXPECT_TRUE(closes.empty());
    EXPECT_EQ(st->fcfMode, 1);
    EXPECT_EQ(b->shared.linkUp, 1);
    EXPECT_EQ(Next(), nullptr);
}

TEST_F(FcFcoeSelected, LosingTheCurrentFcfTakesTheLinkDownAndReadsTheTableOnceUnregistered) {
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 3, FC_FCOE_EVENT_FCF_LOST);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].first, b);
    EXPECT_EQ(closes[0].second, ULONG(FC_CLOSE_LINK_DOWN));
    EXPECT_EQ(st->fcfMode, 0);
    EXPECT_EQ(b->shared.linkUp, 0);
    EXPECT_EQ(b->shared.linkDownSeen, 1);
    EXPECT_EQ(b->fcfLost, 1);
    // Found events wait for the loss to be handled.
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 0, FC_FCOE_EVENT_FCF_FOUND);
    EXPECT_EQ(Next(), nullptr);
    // The unbinding ends with UNREG_FCFI; its completion reads the table again.
    FcPortBindIssueUnRegFCFI(b, FcPortHandleUnRegFCFI);
    Complete(0);
    EXPECT_EQ(b->fcfiValid, 0);
    EXPECT_EQ(b->fcfLost, 0);
    ASSERT_NE(NextRead(), nullptr);
    EXPECT_EQ(RequestedIndex(), 0xFFFF);
}

TEST_F(FcFcoeSelected, ARefreshOfTheSameFcfReinitialisesDiscovery) {
    FcPortBindIssueReadFCFTable(port(), 0xFFFF, 0, FcPortHandleRefreshFCFTable);
    AnswerRead({3, 0x80}, 0);
    EXPECT_TRUE(resets.empty());
    // CONFIG_LINK comes first, with no REG_FCFI before it: the same FCF keeps its registration and
    // only discovery starts over.
    EXPECT_EQ(NextCommand(), FC_MBX_CMD_CONFIG_LINK);  // discovery again on the same FCFI
}

TEST_F(FcFcoeSelected, ARefreshThatFindsAnotherFcfResetsDiscovery) {
    FcPortBindIssueReadFCFTable(port(), 0xFFFF, 0, FcPortHandleRefreshFCFTable);
    // The refresh rebuilds the table with FCF 6 alone, so the selection word moves from 0x3EA3 to
    // 0x3EA6. The changed index makes it a reset rather than the plain restart of the previous
    // test.
    AnswerRead({6, 0x80}, 0);
    EXPECT_EQ(resets, std::vector<ULONG>{1});
    EXPECT_EQ(st->fcfInfo, (kVlan << 4) | 6);
    EXPECT_EQ(st->fcfMode, 1);
}

TEST_F(FcFcoeSelected, ARefreshWithNoFcfLeftAsksForFcfDiscovery) {
    FcPortBindIssueReadFCFTable(port(), 0xFFFF, 0, FcPortHandleRefreshFCFTable);
    AnswerRead({6, 0x80, 0, 0}, 0);
    EXPECT_TRUE(IsRediscover(Next(), FcPortHandleRestartFCFDiscovery));
    EXPECT_EQ(st->fcfMode, 0);
}

TEST_F(FcFcoeSelected, AChangeWhileSelectedIsIgnored) {
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 3, FC_FCOE_EVENT_FCF_CHANGED);
    EXPECT_EQ(Next(), nullptr);
    // The same event outside FCF mode does start a table read, which proves that it was the mode
    // that suppressed the first one.
    st->fcfMode = 0;
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 3, FC_FCOE_EVENT_FCF_CHANGED);
    EXPECT_NE(NextRead(), nullptr);
}

// ---- clear virtual link ----

TEST_F(FcFcoeSelected, ClearVirtualLinkOfIndexZeroClosesThePortAndRediscovers) {
    d->discoveryId = 0;
    b->tickCount = 10;
    // The saved count is the VPIs held plus one for the base, 4 + 1 = 5. The recovery later
    // compares the number of cleared links with it to tell a local event from one that hit every
    // link.
    b->VpiRefCount = 4;
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 0, FC_FCOE_EVENT_VLINK_CLEAR);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].first, d);
    EXPECT_EQ(closes[0].second, ULONG(FC_CLOSE_LINK_DOWN));
    EXPECT_EQ(b->VLinkClearRefCount, 1);
    EXPECT_EQ(b->SavedVPIRefCount, 5);
    EXPECT_EQ(b->vlinkClearPending, 0);  // the rediscovery's completion schedules it
    EXPECT_EQ(d->shared.linkDownSeen, 1);
    ASSERT_TRUE(IsRediscover(Next(), FcPortHandleRediscoverFCF));
    // A duplicate while the recovery is under way closes nothing again.
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 0, FC_FCOE_EVENT_VLINK_CLEAR);
    EXPECT_EQ(closes.size(), 1u);
    EXPECT_EQ(issued.size(), 1u);
    Complete(0);
    EXPECT_EQ(b->vlinkClearPending, 1);
    // The delay counts from the completion, not from the event: tick 10 plus
    // FC_VLINK_CLEAR_DELAY_TICKS, which is 2, gives 12.
    EXPECT_EQ(b->vlinkClearDueTick, 12u);
}

TEST_F(FcFcoeSelected, ClearVirtualLinkOfAnUnknownOrOutOfRangeIndexIsIgnored) {
    // 256 and 0x10000 become 0 when cut to 8 or 16 bits, and index 0 means the physical port with
    // all its virtual ports. The range therefore has to be checked on the full value. 7 and 255
    // merely name no existing object.
    for (ULONG index : {7u, 255u, 256u, 0x10000u}) {
        FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, index, FC_FCOE_EVENT_VLINK_CLEAR);
        EXPECT_TRUE(closes.empty()) << index;
        EXPECT_EQ(b->VLinkClearRefCount, 0) << index;
        EXPECT_EQ(b->vlinkClearPending, 0) << index;
        EXPECT_EQ(Next(), nullptr) << index;
    }
}

TEST_F(FcFcoeSelected, LogicalLinkDownClosesTheBaseOnce) {
    // A recovery still scheduled must be dropped with the link; otherwise the timer would act on
    // virtual links that no longer exist.
    b->vlinkClearPending = 1;
    b->VLinkClearRefCount = 2;
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 0, FC_FCOE_EVENT_LINK_DOWN);
    EXPECT_EQ(closes.size(), 1u);
    EXPECT_EQ(b->vlinkClearPending, 0);
    EXPECT_EQ(b->VLinkClearRefCount, 0);
    EXPECT_EQ(st->fcfMode, 0);
    FcPortFCoEAsynchEventUpCall(port(), adapter(), 0, 0, FC_FCOE_EVENT_LINK_DOWN);
    EXPECT_EQ(closes.size(), 1u);  // already down
}

// ---- the clear-virtual-link recovery on the base's tick, and FLOGI failing during it ----

static std::vector<IocbContext*> elsStarted;
static void RecordEls(RingObject*, IocbContext* c) {
    elsStarted.push_back(c);
}
static std::vector<FcDiscoveryObject*> vportsRestarted;
static BOOLEAN RecordVportActivated(BaseDiscoveryObject*, FcDiscoveryObject* v, PVOID) {
    vportsRestarted.push_back(v);
    return TRUE;
}

// The selected FCF 3, DiscoveryId 0's object and a virtual port (DiscoveryId 5) chained behind
// it, the recovery due at tick 12 and the base at tick 12.
class FcVLinkClearRecovery : public FcFcoeSelected {
  protected:
    void SetUp() override {
        FcFcoeSelected::SetUp();
        // The virtual port is a plain member filled in by hand, not opened through the port: only
        // its identity and its links to the base and the port are set.
        v.discoveryId = 5;
        v.base = b;
        v.shared.port = port();
        v.shared.baseObject = b->shared.baseObject;
        d->shared.next = &v;
        b->vportActivated = RecordVportActivated;
        port()->baseObject->f.rings[FC_ELS_RING]->ops.StartIocbCommand = RecordEls;
        elsStarted.clear();
        vportsRestarted.clear();
        b->tickCount = 12;  // the next tick passes the due tick
        b->vlinkClearPending = 1;
        b->vlinkClearDueTick = 12;
    }
    void TearDown() override {
        // The port does not own v, so it is taken off the chain before the port comes down.
        d->shared.next = nullptr;
        for (IocbContext* c : elsStarted)
            DhiCommonFreeIocbContext(c->ring, c);
        elsStarted.clear();
        FcFcoeSelected::TearDown();
    }
    void MarkLocal(FcDiscoveryObject* o) { FcPortSetLocalVLinkClear(b, o, TRUE); }
    BOOLEAN BaseRestarted() { return NextCommand() == FC_MBX_CMD_CONFIG_LINK; }
    BOOLEAN RefreshRequested() {
        QZMbxContext* q = NextRead();
        return q != nullptr && q->fcfCompletion == FcPortHandleRefreshFCFTable &&
               RequestedIndex() == 0xFFFF;
    }
    void ExpectRecoveryEnded() {
        EXPECT_EQ(b->vlinkClearPending, 0);
        EXPECT_EQ(b->VLinkClearRefCount, 0);
    }

    FcDiscoveryObject v{};
};

TEST_F(FcVLinkClearRecovery, NothingHappensBeforeTheTickAfterTheDueTick) {
    // The tick raises the count from 12 to 13, which equals the due tick but does not pass it, so
    // the recovery stays pending with its counts untouched.
    b->vlinkClearDueTick = 13;
    b->VLinkClearRefCount = 2;
    b->SavedVPIRefCount = 2;
    FcPortBaseTimer(b, 1);
    EXPECT_EQ(b->vlinkClearPending, 1);
    EXPECT_EQ(b->VLinkClearRefCount, 2);
    EXPECT_EQ(Next(), nullptr);
    EXPECT_EQ(b->vlinkClearRecovering, 0);
}

struct LocalCase {
    const char* name;
    bool baseMarked;
    bool vportMarked;
    bool baseRestarted;
    bool vportRestarted;
};

TEST_F(FcVLinkClearRecovery, LocalEventsRestartEachMarkedObjectOrTheWholeBase) {
    const LocalCase cases[] = {
        {"virtual port only", false, true, false, true},
        {"DiscoveryId 0 only", true, false, true, false},
        {"DiscoveryId 0 first, then the virtual port", true, true, true, false},
    };
    for (const LocalCase& k : cases) {
        SCOPED_TRACE(k.name);
        b->vlinkClearPending = 1;
        // Each pass advances the tick count, so the due tick is set anew for every case. One
        // cleared link against three saved makes the event local, and the marks then decide what
        // restarts.
        b->vlinkClearDueTick = b->tickCount;
        b->vlinkClearRecovering = 0;
        b->VLinkClearRefCount = 1;  // fewer reset than the VPIs held plus the base's
        b->SavedVPIRefCount = 3;
        if (k.baseMarked)
            MarkLocal(d);
        if (k.vportMarked)
            MarkLocal(&v);
        vportsRestarted.clear();
        FcPortBaseTimer(b, 1);
        // With both objects marked the base restarts alone: its discovery starts everything over,
        // so a separate restart of the virtual port would be redundant.
        EXPECT_EQ(BaseRestarted(), k.baseRestarted);
        EXPECT_EQ(b->vlinkClearRecovering, k.baseRestarted ? 1 : 0);
        EXPECT_EQ(vportsRestarted.size(), k.vportRestarted ? 1u : 0u);
        if (k.vportRestarted) {
            EXPECT_EQ(v.shared.state, FC_DISCOVERY_OPENING);
        }
        EXPECT_EQ(d->vlinkClearLocalEvent, 0);
        EXPECT_EQ(v.vlinkClearLocalEvent, 0);
        EXPECT_EQ(b->LogoRefCount, 0);
        EXPECT_TRUE(elsStarted.empty());
        ExpectRecoveryEnded();
        // BaseRestarted looks at the oldest command, so a CONFIG_LINK left from this case would be
        // mistaken for one of the next.
        DropAll();
    }
}

TEST_F(FcVLinkClearRecovery, AGlobalEventWithoutLogosDueRereadsEveryFcfRecord) {
    // Two cleared links against two saved make the event global: every link was hit, and
    // restarting single objects is not enough.
    b->VLinkClearRefCount = 2;
    b->SavedVPIRefCount = 2;
    MarkLocal(d);  // the first object's flag goes, and with it the only LOGO counted
    FcPortBaseTimer(b, 1);
    EXPECT_EQ(d->vlinkClearLocalEvent, 0);
    EXPECT_EQ(b->LogoRefCount, 0);
    EXPECT_EQ(b->vlinkClearRecovering, 1);
    EXPECT_TRUE(RefreshRequested());
    EXPECT_TRUE(elsStarted.empty());
    EXPECT_TRUE(vportsRestarted.empty());
    ExpectRecoveryEnded();
}

TEST_F(FcVLinkClearRecovery, AGlobalEventWithLogosDueLogsOutEveryObjectStillOnTheFabric) {
    b->VLinkClearRefCount = 2;
    b->SavedVPIRefCount = 2;
    // Marking the second object leaves the LOGO count at 1 when the timer decides, which selects
    // the LOGO path. Who gets a LOGO depends on fabricLoggedIn instead: the marked virtual port is
    // not logged in and is skipped, while DiscoveryId 0 is logged out.
    MarkLocal(&v);
    d->fabricLoggedIn = 1;
    v.fabricLoggedIn = 0;
    FcPortBaseTimer(b, 1);
    EXPECT_EQ(b->vlinkClearRecovering, 1);
    ASSERT_EQ(elsStarted.size(), 1u);
    EXPECT_EQ(elsStarted[0]->discovery, d);
    EXPECT_EQ(elsStarted[0]->elsCommand, FC_ELS_LOGO);
    EXPECT_EQ(elsStarted[0]->did, 0xFFFFFEu);
    EXPECT_EQ(Next(), nullptr);  // no table read while LOGOs are due
    EXPECT_EQ(b->LogoRefCount, 1);
    ExpectRecoveryEnded();
}

// A FLOGI through the FCF chosen after a clear virtual link fails: that FCF leaves the eligible
// set and the table is read again; the FLOGI is not retried.
TEST_F(FcVLinkClearRecovery, AFailedFlogiDuringRecoveryMasksTheFcfAndRereadsTheTable) {
    b->vlinkClearPending = 0;
    for (int recovering : {0, 1}) {
        SCOPED_TRACE(recovering);
        st->selectMask = 0xFFFFFFFFu;
        b->vlinkClearRecovering = UCHAR(recovering);
        reports.clear();
        ASSERT_TRUE(FcPortIssueFlogiMulti(b));
        ASSERT_FALSE(elsStarted.empty());
        IocbContext* c = elsStarted.back();
        // The completion decides what becomes of the context, so it is taken off the list first;
        // TearDown would otherwise free it as well.
        elsStarted.pop_back();
        c->iocb->ulpCommand = DHI_CMD_ELS_REQUEST + 1;
        DhiIocbSetStatus(c->iocb, IOSTAT_LS_RJT);
        c->iocb->parameter = 0;
        // With a null response, FcPortResponseOf falls back to the request's own image, which is
        // where the status was just written.
        c->response = nullptr;
        c->completionRoutine(c, c->completionArgument);
        if (recovering) {
            EXPECT_EQ(st->selectMask, ~(1u << 3));
            EXPECT_TRUE(RefreshRequested());
            EXPECT_EQ(b->flogiContext, nullptr);
            bool exhausted = false;
            for (const Report& r : reports)
                exhausted |= r.reportClass == 2 && r.code == 66;
            EXPECT_TRUE(exhausted);
        } else {
            EXPECT_EQ(st->selectMask, 0xFFFFFFFFu);
            EXPECT_FALSE(RefreshRequested());
            // Outside a recovery the failed FLOGI can be held for a retry in flogiContext. The
            // test frees it and clears the pointer so that the next pass starts without one.
            if (b->flogiContext != nullptr) {
                DhiCommonFreeIocbContext(b->flogiContext->ring, b->flogiContext);
                b->flogiContext = nullptr;
            }
        }
        DropAll();
    }
}

// ---- the fabric out of reach through the chosen FCF ----

// The selected FCF 3 in FCF mode, its FLOGIs recorded on the ELS ring.
class FcFcoeFabricConnect : public FcFcoeSelected {
  protected:
    void SetUp() override {
        FcFcoeSelected::SetUp();
        port()->baseObject->f.rings[FC_ELS_RING]->ops.StartIocbCommand = RecordEls;
        elsStarted.clear();
        reports.clear();
    }
    void TearDown() override {
        for (IocbContext* c : elsStarted)
            if (c->state != 0)
                DhiCommonFreeIocbContext(c->ring, c);
        elsStarted.clear();
        FcFcoeSelected::TearDown();
    }
    // Issues a FLOGI and completes it in place with Status, Parameter and the accept's features.
    void AnswerFlogi(UCHAR Status, ULONG Parameter, UCHAR Features, UCHAR Retries = 2) {
        ASSERT_TRUE(FcPortIssueFlogiMulti(b));
        ASSERT_FALSE(elsStarted.empty());
        IocbContext* c = elsStarted.back();
        // The retry count chooses the path of a failing FLOGI: 0 makes the first failure final,
        // while the default of 2 leaves retries.
        c->retryCount = Retries;
        c->iocb->ulpCommand = DHI_CMD_ELS_REQUEST + 1;
        DhiIocbSetStatus(c->iocb, Status);
        c->iocb->parameter = Parameter;
        c->response = nullptr;
        PUCHAR r = c->responseArea;
        std::memset(r, 0, FC_LOGIN_PAYLOAD_SIZE);
        r[0] = 0x02;
        r[8] = Features;
        r[14] = 0x07;  // R_A_TOV 2,000 ms
        r[15] = 0xD0;
        r[18] = 0x03;  // E_D_TOV 1,000 ms
        r[19] = 0xE8;
        c->completionRoutine(c, c->completionArgument);
    }
    bool Reported(UCHAR Class, UCHAR Code) const {
        for (const Report& r : reports)
            if (r.reportClass == Class && r.code == Code)
                return true;
        return false;
    }
    bool RediscoverIssued() {
        // Other commands may be queued ahead of the rediscovery, so the whole list is searched
        // rather than its oldest entry.
        for (MbxContext* c : issued)
            if (IsRediscover(c, FcPortHandleRestartFCFDiscovery))
                return true;
        return false;
    }
    // The base closed as for a link down, FCF mode left, the link down, FCFs discovered again.
    void ExpectRestimulated(bool Expected) {
        // Both the object and the reason must match: a close of DiscoveryId 0's object, or of the
        // base for another reason, does not count.
        bool closed = std::find(closes.begin(), closes.end(),
                                std::pair<PVOID, ULONG>{b, FC_CLOSE_LINK_DOWN}) != closes.end();
        EXPECT_EQ(closed, Expected);
        EXPECT_EQ(st->fcfMode, Expected ? 0 : 1);
        EXPECT_EQ(RediscoverIssued(), Expected);
        if (Expected) {
            EXPECT_EQ(b->shared.linkUp, 0);
            EXPECT_EQ(b->linkUp, 0);
        }
    }
};

// FLOGI out of retries through the FCF: besides the error report 66, a resource report 66 and a
// new FCF discovery; while a clear-virtual-link recovery is pending the port stays on its FCF.
TEST_F(FcFcoeFabricConnect, AnExhaustedFlogiRestimulatesFcfDiscoveryUnlessRecoveryIsPending) {
    for (UCHAR pending : {0, 1}) {
        SCOPED_TRACE(int(pending));
        DropAll();
        closes.clear();
        reports.clear();
        // The pass without a pending recovery leaves FCF mode and takes the link down, so the
        // selected state is restored before each pass.
        st->fcfMode = 1;
        b->shared.linkUp = 1;
        b->linkUp = 1;
        b->vlinkClearPending = pending;
        AnswerFlogi(IOSTAT_LS_RJT, 0, 0, 0);
        EXPECT_TRUE(Reported(2, 66));
        EXPECT_EQ(Reported(3, 66), pending == 0);
        EXPECT_EQ(b->flogiContext, nullptr);
        ExpectRestimulated(pending == 0);
    }
}

// A fabric accept clears the reported bit of the diagnostic mode byte and makes every FCF but the
// current one (index 3) eligible again; the current one's bit stays as it was.
TEST_F(FcFcoeFabricConnect, AFabricAcceptClearsTheDiagnosticReportBitAndResetsTheEligibleFcfs) {
    const struct {
        ULONG before, after;
    } kMasks[] = {{0x00000001u, ~(1u << 3)}, {0x00000008u, 0xFFFFFFFFu}};
    // The first mask has bit 3 clear and becomes 0xFFFFFFF7, so an accept does not make the
    // current FCF eligible again. The second has only bit 3 set and becomes all ones.
    for (const auto& m : kMasks) {
        SCOPED_TRACE(m.before);
        DropAll();
        port4()->modeByte = 0xC0;
        st->selectMask = m.before;
        // The previous pass may have left the base bound; clearing this lets each accept start
        // from the unbound state.
        b->bound = 0;
        AnswerFlogi(0, 0x010200, 0x10);
        EXPECT_EQ(port4()->modeByte, 0x80);
        EXPECT_EQ(st->selectMask, m.after);
        EXPECT_EQ(b->shared.nPortId, 0x010200u);
    }
}

// A pass of DiscoveryId 0 that ends with no login at all in FCF mode: the fabric was not reached
// through this FCF. A login, another DiscoveryId or a pending recovery leave the FCF alone.
TEST_F(FcFcoeFabricConnect, APassEndingWithoutLoginsRestimulatesFcfDiscovery) {
    const struct {
        const char* name;
        ULONG logins;
        USHORT discoveryId;
        UCHAR recovering;
        bool restimulated;
    } kCases[] = {
        {"no login", 0, 0, 0, true},
        {"one login", 1, 0, 0, false},
        {"virtual port", 0, 4, 0, false},
        {"recovery under way", 0, 0, 1, false},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        DropAll();
        closes.clear();
        st->fcfMode = 1;
        b->shared.linkUp = 1;
        b->linkUp = 1;
        b->vlinkClearRecovering = k.recovering;
        d->LoginRefCount = k.logins;
        // The same object stands for a virtual port when given DiscoveryId 4. Its empty pass says
        // nothing about the FCF, since only DiscoveryId 0 speaks for the physical port.
        d->discoveryId = k.discoveryId;
        FcPortHandleDiscoveryDone(d);
        ExpectRestimulated(k.restimulated);
    }
    // The last case leaves a recovery under way on the shared objects, so the fields are put back
    // before the fixture comes down.
    d->LoginRefCount = 0;
    d->discoveryId = 0;
    b->vlinkClearRecovering = 0;
}

}  // namespace
}  // namespace crv::testing
