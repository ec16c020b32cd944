// List-tagged commands of a DHI-3 port against the DHI-2/3 Corvane model. In DHI-3 mode every
// list tag stays 0x8000 and the adapter's answer names its context only by the address echoed
// in bytes 32-39: several such commands outstanding at once must each be found by their own
// echo, once, and an echo of a context that is not outstanding must be dropped as a tag error.
// The commands are aborts of a LUN's exchanges (0x8C, answered 0x8C) in contexts of their own,
// as a LUN reset builds them, on the idle ring 2.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crvstor/hostif/dhi23/dhi23_model_fixture.h"

namespace {

using crv::testing::Dhi23ModelTest;

constexpr UCHAR kRing = 2;
constexpr unsigned kHostCommandPut = 32 + 2 * kRing;
constexpr unsigned kHostResponseGet = 33 + 2 * kRing;
constexpr unsigned kAdapterResponsePut = 57 + 2 * kRing;
constexpr UCHAR kAbortLun = 0x8C;          // answered with the same code
constexpr USHORT kListTag = 0x8000;        // what a DHI-3 list-tagged command carries
constexpr USHORT kRingBits = kRing << 13;  // the ring ordinal the issue path ORs in
constexpr UCHAR kIllegalTag = 37;          // upper event of a tag naming nothing
constexpr UCHAR kTagNamesFreeContext = 38;
constexpr ULONG kIoTagEntries = 2048;

std::vector<IocbContext*> completed;

void RecordCompletion(IocbContext* Context, PVOID) {
    completed.push_back(Context);
}

// A command in a context of its own (outside every pool), 128-byte image.
struct OwnCommand {
    IocbContext context = {};
    std::vector<UCHAR> image = std::vector<UCHAR>(128);
};

void SetEcho(DhiIocb* Entry, ULONG64 Address) {
    auto* ext = reinterpret_cast<DhiIocbExtension*>(Entry + 1);
    ext->contextLow = ULONG(Address);
    ext->contextHigh = ULONG(Address >> 32);
}

ULONG64 AddressOf(const void* p) {
    return ULONG64(reinterpret_cast<ULONG_PTR>(p));
}

class Dhi3ListTags : public Dhi23ModelTest {
  protected:
    // Answers: the model's own, or (HandAnswers) only those a test lays into the ring.
    void Build(bool HandAnswers = false) {
        completed.clear();
        AttachModel();
        ASSERT_NO_FATAL_FAILURE(Prepare("DhiMode=3"));
        ASSERT_EQ(Construct(), STATUS_SUCCESS);
        ASSERT_TRUE(port()->dhi3Mode);
        if (HandAnswers)
            model().faults().drop_responses = 1000;
    }
    volatile ULONG* words() { return static_cast<volatile ULONG*>(port()->hostMailbox); }
    RingObject* ring() { return port()->rings[kRing]; }

    OwnCommand* NewCommand(UCHAR Kind) {
        commands_.push_back(std::make_unique<OwnCommand>());
        OwnCommand* c = commands_.back().get();
        IocbContext& x = c->context;
        x.iocb = reinterpret_cast<DhiIocb*>(c->image.data());
        x.ring = ring();
        x.port = port();
        x.IocbType = Kind;
        x.readyToIssue = 1;
        x.completionRoutine = RecordCompletion;
        x.iocb->ownerStatus = 0x03;  // owner, last entry
        x.iocb->ulpCommand = kAbortLun;
        x.iocb->word3 = 1;                                     // with ABTS
        x.iocb->word5 = 0x7FFF0000 | ULONG(commands_.size());  // the LUN tag of no command
        x.iocb->ioTag = USHORT(kListTag | DhiCommonAllocIoTag(port()));  // 0 in DHI-3 mode
        return c;
    }
    void Issue(OwnCommand* c, bool enhanced) {
        sim::DriverScope scope(host, crv::testing::kDriverName);
        if (enhanced)
            ring()->ops.StartWQECommand(ring(), &c->context);
        else
            ring()->ops.StartIocbCommand(ring(), &c->context);
    }
    // Lets the model answer what it was given, then runs a response pass.
    void AnswerAndDrain() {
        host.run_for(10 * sim::kMillisecond);
        Drain();
    }
    void Drain() {
        sim::DriverScope scope(host, crv::testing::kDriverName);
        Dhi23AbHandleRingEvent(kRing, 0x8, port());
    }
    // Lays an answer to the abort with the given echo at the adapter's put index.
    void PostAnswer(ULONG64 Echo) {
        Dhi23RingDescriptor* d = &port23()->ringDescriptors[kRing];
        ULONG put = words()[kAdapterResponsePut];
        auto* e = reinterpret_cast<DhiIocb*>(d->responseBase + put * port23()->responseEntrySize);
        std::memset(e, 0, port23()->responseEntrySize);
        e->ulpCommand = kAbortLun;
        e->ioTag = USHORT(kListTag | kRingBits);
        e->ownerStatus = 0x02;
        SetEcho(e, Echo);
        words()[kAdapterResponsePut] = (put + 1) % 128;
    }
    ULONG CompletionsOf(const IocbContext* c) const {
        ULONG n = 0;
        for (IocbContext* x : completed)
            n += x == c;
        return n;
    }

    std::vector<std::unique_ptr<OwnCommand>> commands_;
};

struct OutstandingCase {
    const char* name;
    unsigned count;
    UCHAR kind;     // 7 an abort (holds no tracking slot), 1 an FCP command (tracked)
    bool enhanced;  // issued through entry 7 instead of entry 4
};

class Dhi3ListTagsOutstanding : public Dhi3ListTags,
                                public ::testing::WithParamInterface<OutstandingCase> {};

// Every command is on the adapter before the first answer comes back; each answer completes its
// own command once, and the same answer again afterwards names nothing.
TEST_P(Dhi3ListTagsOutstanding, EveryCommandIsFoundByItsOwnEchoOnce) {
    const OutstandingCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build());
    std::vector<OwnCommand*> sent;
    for (unsigned i = 0; i < k.count; ++i) {
        sent.push_back(NewCommand(k.kind));
        Issue(sent.back(), k.enhanced);
    }
    ASSERT_EQ(ring()->issued, k.count);
    // What the adapter sees: the list tag unchanged, the context's own address in bytes 32-39.
    Dhi23RingDescriptor* d = &port23()->ringDescriptors[kRing];
    for (unsigned i = 0; i < k.count; ++i) {
        const UCHAR* entry = d->commandBase + i * port23()->commandEntrySize;
        USHORT tag;
        std::memcpy(&tag, entry + 24, 2);
        EXPECT_EQ(tag, USHORT(kListTag | kRingBits)) << i;
        ULONG64 echo;
        std::memcpy(&echo, entry + 32, 8);
        EXPECT_EQ(echo, AddressOf(&sent[i]->context)) << i;
    }
    AnswerAndDrain();
    ASSERT_EQ(completed.size(), k.count);
    for (unsigned i = 0; i < k.count; ++i)
        EXPECT_EQ(CompletionsOf(&sent[i]->context), 1u) << i;
    EXPECT_FALSE(HasEvent(kIllegalTag));
    // Stale: every command already completed.
    for (OwnCommand* c : sent)
        PostAnswer(AddressOf(&c->context));
    Drain();
    EXPECT_EQ(completed.size(), k.count);
    EXPECT_TRUE(HasEvent(kIllegalTag));
}

const OutstandingCase kOutstandingCases[] = {
    {"TwoAborts", 2, 7, false},
    {"ThreeAbortsEnhanced", 3, 7, true},
    {"ManyAborts", 40, 7, false},
    {"TwoTrackedCommands", 2, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Counts, Dhi3ListTagsOutstanding, ::testing::ValuesIn(kOutstandingCases),
                         [](const ::testing::TestParamInfo<OutstandingCase>& info) {
                             return std::string(info.param.name);
                         });

// Answers in another order than the commands were sent still find their own commands.
TEST_F(Dhi3ListTags, AnswersInAnyOrderCompleteTheirOwnCommands) {
    ASSERT_NO_FATAL_FAILURE(Build(true));
    OwnCommand* a = NewCommand(7);
    OwnCommand* b = NewCommand(7);
    OwnCommand* c = NewCommand(7);
    for (OwnCommand* x : {a, b, c})
        Issue(x, false);
    PostAnswer(AddressOf(&b->context));
    PostAnswer(AddressOf(&c->context));
    PostAnswer(AddressOf(&a->context));
    Drain();
    ASSERT_EQ(completed.size(), 3u);
    EXPECT_EQ(completed[0], &b->context);
    EXPECT_EQ(completed[1], &c->context);
    EXPECT_EQ(completed[2], &a->context);
    EXPECT_FALSE(HasEvent(kIllegalTag));
}

struct BadEchoCase {
    const char* name;
    UCHAR event;
};

class Dhi3BadEcho : public Dhi3ListTags, public ::testing::WithParamInterface<BadEchoCase> {};

// While one command is outstanding, an answer that names anything else is dropped: that
// command stays outstanding and its own answer still completes it.
TEST_P(Dhi3BadEcho, IsATagErrorAndLeavesTheOutstandingCommand) {
    const BadEchoCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build(true));
    OwnCommand* live = NewCommand(7);
    Issue(live, false);
    std::string name = k.name;
    ULONG64 echo = 0;
    IocbContext stranger = {};
    if (name == "NeverIssued") {
        echo = AddressOf(&stranger);
    } else if (name == "AlreadyCompleted") {
        OwnCommand* done = NewCommand(7);
        Issue(done, false);
        PostAnswer(AddressOf(&done->context));
        Drain();
        ASSERT_EQ(completed.size(), 1u);
        completed.clear();
        echo = AddressOf(&done->context);
    } else if (name == "FreedPoolContext") {
        IocbContext* c = nullptr;
        ASSERT_EQ(DhiCommonAllocIocbContext(ring(), nullptr, nullptr, &c), STATUS_SUCCESS);
        DhiCommonFreeIocbContext(ring(), c);
        echo = AddressOf(c);
    } else if (name == "InsideThePoolOffBoundary") {
        echo = AddressOf(ring()->poolBase) + 8;
    } else if (name == "TheIoTagList") {
        echo = AddressOf(&port()->ioTagList.entries[1]);
    } else if (name == "Zero") {
        echo = 0;
    }
    PostAnswer(echo);
    Drain();
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(HasEvent(k.event));
    EXPECT_EQ(words()[kHostResponseGet], words()[kAdapterResponsePut]);  // consumed all the same
    PostAnswer(AddressOf(&live->context));
    Drain();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0], &live->context);
}

const BadEchoCase kBadEchoCases[] = {
    {"NeverIssued", kIllegalTag},
    {"AlreadyCompleted", kIllegalTag},
    {"FreedPoolContext", kTagNamesFreeContext},
    {"InsideThePoolOffBoundary", kIllegalTag},
    {"TheIoTagList", kIllegalTag},
    {"Zero", kIllegalTag},
};

INSTANTIATE_TEST_SUITE_P(Echoes, Dhi3BadEcho, ::testing::ValuesIn(kBadEchoCases),
                         [](const ::testing::TestParamInfo<BadEchoCase>& info) {
                             return std::string(info.param.name);
                         });

// With every IoTag entry but one naming an outstanding command, the second of two new untracked
// commands cannot be recognised yet: it waits on the ring's queue and goes once the first
// one's answer frees the entry.
TEST_F(Dhi3ListTags, CommandWaitsWhileNoEntryCanHoldIt) {
    ASSERT_NO_FATAL_FAILURE(Build());
    // The other outstanding commands, recorded as the issue path records them.
    std::vector<IocbContext> others(kIoTagEntries - 1);
    for (IocbContext& o : others)
        ASSERT_TRUE(DhiCommonHoldListContext(port(), &o));
    OwnCommand* first = NewCommand(7);
    OwnCommand* second = NewCommand(7);
    Issue(first, false);
    Issue(second, false);
    EXPECT_EQ(ring()->issued, 1u);
    EXPECT_EQ(ring()->waitQueue.Flink, &second->context.links);
    EXPECT_EQ(words()[kHostCommandPut], 1u);
    AnswerAndDrain();  // the first completes; the pass then sends the second
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0], &first->context);
    EXPECT_EQ(ring()->issued, 2u);
    AnswerAndDrain();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1], &second->context);
    EXPECT_FALSE(HasEvent(kIllegalTag));
}

// A re-initialisation forgets every outstanding command: their late answers are tag errors.
TEST_F(Dhi3ListTags, ReinitialisedListForgetsTheOutstandingCommands) {
    ASSERT_NO_FATAL_FAILURE(Build(true));
    OwnCommand* c = NewCommand(7);
    Issue(c, false);
    DhiCommonInitIoTagList(port());
    PostAnswer(AddressOf(&c->context));
    Drain();
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(HasEvent(kIllegalTag));
}

}  // namespace
