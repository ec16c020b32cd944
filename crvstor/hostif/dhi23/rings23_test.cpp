// DHI-2/3 rings on a port brought up against the DHI-2/3 Corvane model. Responses are laid
// into an idle ring (ring 2) as the adapter would write them, with the adapter's put index in
// host memory, so that tag errors, broken chains and bad indexes can be shown; the issue path
// is shown full by the adapter's get index. Also the per-message analysis and the heartbeat.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/hostif/dhi23/dhi23_model_fixture.h"
#include "platform/host/locks.h"

namespace {

using crv::testing::Dhi23ModelTest;

constexpr UCHAR kRing = 2;
// Host words of ring i from the host mailbox copy.
constexpr unsigned HostResponseGet(unsigned i) {
    return 33 + 2 * i;
}
constexpr unsigned AdapterCommandGet(unsigned i) {
    return 56 + 2 * i;
}
constexpr unsigned AdapterResponsePut(unsigned i) {
    return 57 + 2 * i;
}
constexpr uint8_t kLastEntry = 0x02;
constexpr uint8_t kGenResponse = 0xC3;  // the answer to a CT request

struct Completion {
    IocbContext* context;
    UCHAR status;
    UCHAR reason;
};
std::vector<Completion> completions;

void RecordCompletion(IocbContext* Context, PVOID) {
    DhiIocb* r = Context->response;
    completions.push_back(
        {Context, r != nullptr ? DhiIocbGetStatus(r) : UCHAR(0xFF),
         r != nullptr ? r->parameterBytes[DHI_IOCB_LOCAL_REJECT_BYTE] : UCHAR(0xFF)});
}

class Dhi23Rings : public Dhi23ModelTest {
  protected:
    UCHAR ordinal = kRing;  // the ring the helpers lay responses into

    void Build(const std::string& parameters) {
        completions.clear();
        AttachModel();
        ASSERT_NO_FATAL_FAILURE(Prepare(parameters));
        ASSERT_EQ(Construct(), STATUS_SUCCESS);
    }
    volatile ULONG* words() { return static_cast<volatile ULONG*>(port()->hostMailbox); }
    RingObject* ring() { return port()->rings[ordinal]; }

    // A pool context of the ring, in use, completing into RecordCompletion.
    IocbContext* Take() {
        IocbContext* c = nullptr;
        EXPECT_EQ(DhiCommonAllocIocbContext(ring(), nullptr, nullptr, &c), STATUS_SUCCESS);
        c->completionRoutine = RecordCompletion;
        return c;
    }
    USHORT IndexOf(IocbContext* c) { return USHORT(c - ring()->poolBase); }

    // Lays a response at the adapter's put index and moves the put on.
    DhiIocb* Post(UCHAR code, USHORT tag, ULONG word3, bool last = true) {
        Dhi23RingDescriptor* d = &port23()->ringDescriptors[ordinal];
        ULONG put = words()[AdapterResponsePut(ordinal)];
        auto* e = reinterpret_cast<DhiIocb*>(d->responseBase + put * port23()->responseEntrySize);
        std::memset(e, 0, port23()->responseEntrySize);
        e->ulpCommand = code;
        e->ioTag = tag;
        e->word3 = word3;
        e->ownerStatus = last ? kLastEntry : 0;
        words()[AdapterResponsePut(ordinal)] = (put + 1) % 128;
        return e;
    }
    void Drain() {
        sim::DriverScope scope(host, crv::testing::kDriverName);
        Dhi23AbHandleRingEvent(ordinal, 0x8, port());
    }
};

TEST_F(Dhi23Rings, TaggedResponseCompletesItsContextAndPublishesTheGetIndex) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    IocbContext* c = Take();
    DhiIocb* e = Post(kGenResponse, IndexOf(c), 0);
    Drain();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, c);
    EXPECT_EQ(c->response, e);
    EXPECT_EQ(c->completionPath, kRing);
    EXPECT_EQ(words()[HostResponseGet(kRing)], 1u);
    PULONG group = port23()->adapterMemory + port23()->hostGroupOffset;
    EXPECT_EQ(StorPortReadRegisterUlong(adapter(), group + 2 * kRing + 1), 1u);
}

// A list-tagged response gives its tag back once, even to a completion routine that gives back
// the tag its command image carries.
TEST_F(Dhi23Rings, ListTagIsGivenBackOnce) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    IocbContext* c = Take();
    ULONG tag = DhiCommonAllocIoTag(port());
    ASSERT_LT(tag, ULONG(DHI_IOTAG_ENTRIES));
    c->iocb->ioTag = USHORT(DHI_IOTAG_FROM_LIST | tag);
    // What the issue path stores for the adapter's answer.
    port()->ioTagList.entries[tag].link = c;
    c->completionRoutine = [](IocbContext* Context, PVOID) {
        RecordCompletion(Context, nullptr);
        if (Context->iocb->ioTag & DHI_IOTAG_FROM_LIST)
            DhiCommonFreeIoTag(Context->port, Context->iocb->ioTag & DHI_IOTAG_INDEX_MASK);
    };
    Post(kGenResponse, USHORT(DHI_IOTAG_FROM_LIST | tag), 0);
    Drain();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, c);
    // The tag is free once: the next two allocations differ.
    ULONG first = DhiCommonAllocIoTag(port());
    ULONG second = DhiCommonAllocIoTag(port());
    EXPECT_EQ(first, tag);
    EXPECT_NE(second, tag);
}

struct TagCase {
    const char* name;
    const char* parameters;
    UCHAR code;  // the upper event
};

class Dhi23TagErrors : public Dhi23Rings, public ::testing::WithParamInterface<TagCase> {};

TEST_P(Dhi23TagErrors, ResponseIsDroppedAndReported) {
    const TagCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build(k.parameters));
    IocbContext* inUse = Take();
    std::string name = k.name;
    if (name == "BeyondThePool") {
        Post(kGenResponse, USHORT(ring()->poolSize), 0);
    } else if (name == "FreeContext") {
        Post(kGenResponse, USHORT(IndexOf(inUse) + 1), 0);
    } else if (name == "FreeIoTagEntry") {
        Post(kGenResponse, USHORT(0x8000 | 5), 0);
    } else if (name == "IoTagBeyondTheList") {
        Post(kGenResponse, USHORT(0x8000 | 0x1FFF), 0);
    } else if (name == "EchoOutsideThePools") {
        DhiIocb* e = Post(kGenResponse, USHORT(0x8000), 0);
        auto* ext = reinterpret_cast<DhiIocbExtension*>(e + 1);
        ULONG64 bogus = ULONG64(reinterpret_cast<ULONG_PTR>(inUse)) + 8;  // inside, off boundary
        ext->contextLow = ULONG(bogus);
        ext->contextHigh = ULONG(bogus >> 32);
    }
    Drain();
    EXPECT_TRUE(completions.empty());
    EXPECT_TRUE(HasEvent(k.code));
    EXPECT_EQ(words()[HostResponseGet(kRing)], 1u);  // consumed all the same
}

const TagCase kTagCases[] = {
    {"BeyondThePool", "DhiMode=2", 37},       {"FreeContext", "DhiMode=2", 38},
    {"FreeIoTagEntry", "DhiMode=2", 36},      {"IoTagBeyondTheList", "DhiMode=2", 37},
    {"EchoOutsideThePools", "DhiMode=3", 37},
};

INSTANTIATE_TEST_SUITE_P(Tags, Dhi23TagErrors, ::testing::ValuesIn(kTagCases),
                         [](const ::testing::TestParamInfo<TagCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Dhi23Rings, EchoedPoolAddressNamesItsContextInDhi3Mode) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=3"));
    ASSERT_TRUE(port()->dhi3Mode);
    IocbContext* c = Take();
    DhiIocb* e = Post(kGenResponse, USHORT(0x8000), 0);
    auto* ext = reinterpret_cast<DhiIocbExtension*>(e + 1);
    ULONG64 address = ULONG64(reinterpret_cast<ULONG_PTR>(c));
    ext->contextLow = ULONG(address);
    ext->contextHigh = ULONG(address >> 32);
    Drain();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, c);
}

// An abort of a LUN's exchanges, as a LUN reset builds it: an untracked command in a context of
// its own (not from a pool), named by a tag of the IoTag list and queued by the plain start
// entry. In DHI-3 mode the command carries the context's address in bytes 32-39 and the
// adapter's answer, found by that echo, completes it once and gives its tag back.
TEST_F(Dhi23Rings, ListTaggedAbortOfItsOwnContextIsFoundByItsEchoInDhi3Mode) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=3"));
    ASSERT_TRUE(port()->dhi3Mode);
    std::vector<UCHAR> image(128);
    IocbContext own = {};
    own.iocb = reinterpret_cast<DhiIocb*>(image.data());
    own.ring = ring();
    own.port = port();
    own.IocbType = 7;  // an abort: holds no tracking slot
    own.readyToIssue = 1;
    own.completionRoutine = RecordCompletion;
    ULONG tag = DhiCommonAllocIoTag(port());
    ASSERT_EQ(tag, 0u);            // DHI-3 mode: every list tag has index 0
    own.iocb->ownerStatus = 0x03;  // owner, last entry
    own.iocb->ulpCommand = 0x8C;
    own.iocb->word3 = 1;           // with ABTS
    own.iocb->word5 = 0x7FFFFFFF;  // the tag of no command
    own.iocb->ioTag = USHORT(DHI_IOTAG_FROM_LIST | tag);
    Dhi23RingDescriptor* d = &port23()->ringDescriptors[kRing];
    ULONG put = words()[32 + 2 * kRing];
    {
        sim::DriverScope scope(host, crv::testing::kDriverName);
        ring()->ops.StartIocbCommand(ring(), &own);
    }
    ASSERT_EQ(ring()->issued, 1u);
    auto* sent = reinterpret_cast<const DhiIocbExtension*>(d->commandBase +
                                                           put * port23()->commandEntrySize + 32);
    ULONG64 address = ULONG64(reinterpret_cast<ULONG_PTR>(&own));
    EXPECT_EQ(sent->contextLow, ULONG(address));
    EXPECT_EQ(sent->contextHigh, ULONG(address >> 32));
    host.run_for(10 * sim::kMillisecond);
    Drain();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, &own);
    EXPECT_FALSE(HasEvent(37));
    // Found once: the same answer again is a tag error.
    DhiIocb* again = Post(0x8C, USHORT(DHI_IOTAG_FROM_LIST | (kRing << 13) | tag), 1);
    auto* ext = reinterpret_cast<DhiIocbExtension*>(again + 1);
    ext->contextLow = ULONG(address);
    ext->contextHigh = ULONG(address >> 32);
    Drain();
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_TRUE(HasEvent(37));
}

// An echoed address that is neither a pool context, nor tracked, nor held by the IoTag entry
// of the response's tag is dropped as a tag error.
TEST_F(Dhi23Rings, EchoOfAContextTheTagDoesNotHoldIsATagError) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=3"));
    IocbContext own = {};
    IocbContext other = {};
    ULONG tag = DhiCommonAllocIoTag(port());
    ASSERT_EQ(tag, 0u);
    port()->ioTagList.entries[tag].link = &other;
    DhiIocb* e = Post(kGenResponse, USHORT(DHI_IOTAG_FROM_LIST | tag), 0);
    auto* ext = reinterpret_cast<DhiIocbExtension*>(e + 1);
    ULONG64 address = ULONG64(reinterpret_cast<ULONG_PTR>(&own));
    ext->contextLow = ULONG(address);
    ext->contextHigh = ULONG(address >> 32);
    Drain();
    EXPECT_TRUE(completions.empty());
    EXPECT_TRUE(HasEvent(37));
    EXPECT_EQ(port()->ioTagList.entries[tag].link, &other);
}

TEST_F(Dhi23Rings, PutIndexBeyondTheRingIsATagError) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    IocbContext* c = Take();
    Post(kGenResponse, IndexOf(c), 0);
    words()[AdapterResponsePut(kRing)] = 200;
    Drain();
    EXPECT_TRUE(completions.empty());
    EXPECT_TRUE(HasEvent(37));
    EXPECT_EQ(words()[HostResponseGet(kRing)], 0u);
}

TEST_F(Dhi23Rings, IncompleteChainIsDiscardedAndItsLastEntryRejectsTheContext) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    IocbContext* c = Take();
    Post(kGenResponse, IndexOf(c), IndexOf(c), false);
    Post(kGenResponse, IndexOf(c), IndexOf(c), true);
    Drain();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, c);
    EXPECT_EQ(completions[0].status, IOSTAT_LOCAL_REJECT);
    EXPECT_EQ(c->payloadLength, 0u);
    EXPECT_TRUE(HasEvent(39));
    EXPECT_EQ(ring()->discardingChain, 0);
    EXPECT_EQ(words()[HostResponseGet(kRing)], 2u);
}

// An unsolicited receive reports its length in the entry's BDE: the context is given no more
// than what it posted, one buffer or the buffers of its BDE list.
TEST_F(Dhi23Rings, UnsolicitedLengthIsNeverTakenBeyondThePostedBuffers) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    struct Case {
        bool list;  // two list BDEs of 100 and 200 bytes, else one 340-byte buffer
        ULONG reported;
        ULONG expected;
    };
    const Case cases[] = {
        {false, 0, 0},     {false, 1, 1},          {false, 340, 340},
        {false, 341, 340}, {false, 0xFFFFFF, 340}, {true, 299, 299},
        {true, 300, 300},  {true, 301, 300},       {true, 0xFFFFFF, 300},
    };
    for (const Case& k : cases) {
        completions.clear();
        IocbContext* c = Take();
        if (k.list) {
            DhiBdeSet(&c->bdeList[0], 100, DHI_BDE_INBOUND, c->requestPhysical);
            DhiBdeSet(&c->bdeList[1], 200, DHI_BDE_INBOUND, c->requestPhysical + 100);
            c->bdesInUse = 2;
            DhiBdeSet(&c->iocb->bde, 2 * sizeof(DhiBde), DHI_BDE_LIST, c->bdeListPhysical);
        } else {
            DhiBdeSet(&c->iocb->bde, 340, DHI_BDE_INBOUND, c->requestPhysical);
        }
        DhiIocb* e = Post(DHI_RSP_RECEIVE_C1, 0, IndexOf(c));
        DhiBdeSet(&e->bde, k.reported, 0, 0);
        Drain();
        ASSERT_EQ(completions.size(), 1u) << k.reported;
        EXPECT_EQ(c->payloadLength, k.expected) << k.list << " " << k.reported;
        DhiCommonFreeIocbContext(ring(), c);
    }
}

// The adapter keeps posting while the host drains: a pass takes at most 128 entries and
// publishes its get index once, the next pass takes the rest.
class Dhi23RingsBusy : public Dhi23Rings {
  protected:
    static constexpr unsigned kTotal = 200;
    unsigned posted = 0;
    IocbContext* context = nullptr;

    void PostOne() {
        Post(kGenResponse, IndexOf(context), 0);
        posted++;
    }
    static void CompleteAndPostMore(IocbContext* Context, PVOID Argument) {
        RecordCompletion(Context, nullptr);
        auto* self = static_cast<Dhi23RingsBusy*>(Argument);
        if (self->posted < kTotal)
            self->PostOne();
    }
};

TEST_F(Dhi23RingsBusy, TwoHundredNewResponsesAreDrainedAs128Then72) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    context = Take();
    context->completionRoutine = CompleteAndPostMore;
    context->completionArgument = this;
    for (unsigned i = 0; i < 100; ++i)
        PostOne();
    PULONG group = port23()->adapterMemory + port23()->hostGroupOffset;
    Drain();
    EXPECT_EQ(completions.size(), 128u);
    EXPECT_EQ(posted, kTotal);
    EXPECT_EQ(words()[HostResponseGet(kRing)], 0u);  // 128 entries: back at the start
    EXPECT_EQ(StorPortReadRegisterUlong(adapter(), group + 2 * kRing + 1), 0u);
    EXPECT_EQ(words()[AdapterResponsePut(kRing)], 72u);
    Drain();
    EXPECT_EQ(completions.size(), 200u);
    EXPECT_EQ(words()[HostResponseGet(kRing)], 72u);
    EXPECT_EQ(StorPortReadRegisterUlong(adapter(), group + 2 * kRing + 1), 72u);
    Drain();
    EXPECT_EQ(completions.size(), 200u);
}

TEST_F(Dhi23Rings, FullRingKeepsTheCommandQueued) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    // The adapter's get one ahead of the host's put: no room.
    words()[AdapterCommandGet(kRing)] = 1;
    IocbContext* first = Take();
    IocbContext* second = Take();
    {
        sim::DriverScope scope(host, crv::testing::kDriverName);
        ring()->ops.StartIocbCommand(ring(), first);
        ring()->ops.StartIocbCommand(ring(), second);
    }
    EXPECT_EQ(ring()->issued, 0u);
    EXPECT_EQ(ring()->ringFullReported, 1);
    // The chip attention asking for room on ring 2 (CA 0x1 << 8) was written once.
    EXPECT_EQ(model().state().rings[kRing].room_requests, 1u);
    EXPECT_EQ(ring()->waitQueue.Flink, &first->links);
    EXPECT_EQ(first->links.Flink, &second->links);
    EXPECT_EQ(words()[32 + 2 * kRing], 0u);  // the host's put did not move
    // A response pass clears the report, so that the next full ring asks for room again.
    Drain();
    EXPECT_EQ(ring()->ringFullReported, 1);  // still full: asked again
    EXPECT_EQ(model().state().rings[kRing].room_requests, 2u);
    EXPECT_EQ(ring()->issued, 0u);
}

// With either CONFIG_MSI auto-clear mask set a full ring asks for no room: the command waits.
TEST_F(Dhi23Rings, FullRingAsksForNoRoomUnderEitherAutoClearMask) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    words()[AdapterCommandGet(kRing)] = 1;
    IocbContext* first = Take();
    IocbContext* second = Take();
    sim::DriverScope scope(host, crv::testing::kDriverName);
    for (int mask : {0, 1}) {
        SCOPED_TRACE(mask);
        Dhi23AbGetPort(port())->autoClear[0] = mask == 0 ? 0x00000100u : 0;
        Dhi23AbGetPort(port())->autoClear[1] = mask == 1 ? 0x00000100u : 0;
        ring()->ringFullReported = 0;
        ring()->ops.StartIocbCommand(ring(), mask == 0 ? first : second);
        EXPECT_EQ(ring()->ringFullReported, 0);
        EXPECT_EQ(model().state().rings[kRing].room_requests, 0u);
    }
    Dhi23AbGetPort(port())->autoClear[0] = 0;
    Dhi23AbGetPort(port())->autoClear[1] = 0;
    EXPECT_EQ(ring()->issued, 0u);
}

// An unlocked issuer owns the ring: the locked path queues instead of writing the ring.
TEST_F(Dhi23Rings, ClaimedRingLeavesTheCommandQueued) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    words()[AdapterCommandGet(kRing)] = 1;  // full, so that an attempt shows in the flag
    IocbContext* c = Take();
    Dhi23RingDescriptor* d = &port23()->ringDescriptors[kRing];
    d->issueClaim = 1;
    sim::DriverScope scope(host, crv::testing::kDriverName);
    ring()->ops.StartIocbCommand(ring(), c);
    EXPECT_EQ(ring()->waitQueue.Flink, &c->links);
    EXPECT_EQ(ring()->ringFullReported, 0);  // not even tried
    d->issueClaim = 0;
    Dhi23AbFlushRingQueue(ring(), FALSE);
    EXPECT_EQ(ring()->ringFullReported, 1);  // tried once the claim was free
    EXPECT_EQ(d->issueClaim, 0);
}

TEST_F(Dhi23Rings, AbortAllCompletesTheWaitingCommandsOfTheTag) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    words()[AdapterCommandGet(kRing)] = 1;
    IocbContext* match = Take();
    IocbContext* other = Take();
    match->iocb->word3 = 0x1234;
    other->iocb->word3 = 0x9999;
    sim::DriverScope scope(host, crv::testing::kDriverName);
    ring()->ops.StartIocbCommand(ring(), match);
    ring()->ops.StartIocbCommand(ring(), other);
    ring()->ops.RingAbortAll(ring(), 0x1234);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, match);
    EXPECT_EQ(completions[0].status, IOSTAT_LOCAL_REJECT);
    EXPECT_EQ(completions[0].reason, DHI_REASON_ABORT_REQUESTED);
    EXPECT_EQ(ring()->waitQueue.Flink, &other->links);
}

TEST_F(Dhi23Rings, MessageSixInPerMessageModeYieldsNothing) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=3"));
    ASSERT_NE(Enable(8), 0u);
    sim::DriverScope scope(host, crv::testing::kDriverName);
    EXPECT_EQ(Dhi23AbAnalyzeMSInterruptMulti(port(), 6), 0u);
    EXPECT_EQ(Dhi23AbAnalyzeMSInterruptMulti(port(), 0), 0x8u);
    EXPECT_EQ(Dhi23AbAnalyzeMSInterruptMulti(port(), 5), 0x40000000u);
}

TEST_F(Dhi23Rings, TemperatureStatusIsKeptAndReported) {
    struct Case {
        USHORT event;
        ULONG kind;
        UCHAR code;
    };
    const Case cases[] = {{0x100, 2, 34}, {0x101, 3, 35}};
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    for (const Case& k : cases) {
        events().clear();
        DhiIocb* e = Post(0x7C, 0, 0);
        e->asynchHalves[1] = k.event;
        e->ulpContext = 71;
        Drain();
        EXPECT_EQ(port()->temperatureKind, k.kind);
        EXPECT_EQ(port()->temperatureValue, 71u);
        ASSERT_EQ(events().size(), 1u);
        EXPECT_EQ(events()[0].code, k.code);
        EXPECT_EQ(events()[0].severity, 3);
        EXPECT_EQ(events()[0].data, 71u << 8);
    }
    EXPECT_TRUE(completions.empty());
    // No adapter event class has been enabled by the management layer: none is fired.
    EXPECT_FALSE(CommonRing().contains("CrvWmiFireAdapterEvent"));
}

// Per message, a link attention needs the adapter lock: the message routine leaves it to the
// interrupt DPC, which calls entry 24 once.
int linkAttentions = 0;
void RecordLinkAttention(PortObject*, CrvDeviceExtension*) {
    ++linkAttentions;
}

TEST_F(Dhi23Rings, PerMessageLinkAttentionRunsInTheDpc) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=3"));
    ASSERT_NE(Enable(8), 0u);
    linkAttentions = 0;
    port()->ops.LinkAttention = RecordLinkAttention;
    {
        sim::DriverScope scope(host, crv::testing::kDriverName);
        uint8_t old = host.raise_irql(sim::kDispatchLevel + 1);
        ULONG bits = Dhi23AbAnalyzeMSInterruptMulti(port(), 4);
        EXPECT_EQ(bits, 0x20000000u);
        Dhi23AbProcessInterruptMulti(port(), bits);
        EXPECT_EQ(linkAttentions, 0);
        host.lower_irql(old);
    }
    host.run_for(sim::kMillisecond);
    EXPECT_EQ(linkAttentions, 1);
    EXPECT_EQ(port23()->deferredAttention, 0);
}

// Per message, an FCP completion (0x9B) on ring 0 runs in the message routine without the
// adapter lock; an ELS completion (0x8B) behind it waits for the interrupt DPC, which holds it.
std::vector<size_t> locksHeld;
sim::Host* lockHost = nullptr;

TEST_F(Dhi23Rings, PerMessageFcpCompletesWithoutTheLockAndElsInTheDpcWithIt) {
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=3"));
    ASSERT_NE(Enable(8), 0u);
    ordinal = 0;
    locksHeld.clear();
    lockHost = &host;
    auto record = [](IocbContext* Context, PVOID) {
        RecordCompletion(Context, nullptr);
        locksHeld.push_back(lockHost->locks().held_locks().size());
    };
    IocbContext* fcp = Take();
    IocbContext* els = Take();
    fcp->completionRoutine = record;
    els->completionRoutine = record;
    Post(0x9B, IndexOf(fcp), 0);
    Post(0x8B, IndexOf(els), 0);
    size_t inTheIsr = 0;
    {
        sim::DriverScope scope(host, crv::testing::kDriverName);
        uint8_t old = host.raise_irql(sim::kDispatchLevel + 1);
        Dhi23AbProcessInterruptMulti(port(), 0x8u);
        inTheIsr = completions.size();
        host.lower_irql(old);
    }
    ASSERT_EQ(inTheIsr, 1u);
    EXPECT_EQ(completions[0].context, fcp);
    host.run_for(sim::kMillisecond);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].context, els);
    ASSERT_EQ(locksHeld.size(), 2u);
    EXPECT_EQ(locksHeld[0], 0u);
    EXPECT_GE(locksHeld[1], 1u);
    EXPECT_EQ(words()[HostResponseGet(0)], 2u);
}

struct HeartbeatCase {
    const char* name;
    bool stalled;
    bool passRan;
    bool sent;
};

class Dhi23Heartbeat : public Dhi23Rings, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(Dhi23Heartbeat, SentOnlyWhenWordFortyOneStallsAndNoPassRan) {
    const HeartbeatCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build("DhiMode=2"));
    host.run_for(1500 * sim::kMillisecond);  // word 41 has moved once
    {
        sim::DriverScope scope(host, crv::testing::kDriverName);
        EXPECT_TRUE(Dhi23AbTimerHeartbeat(port()));  // takes the word
    }
    model().faults().heartbeat_stalled = k.stalled;
    host.run_for(3 * sim::kSecond);
    if (k.passRan)
        port23()->responsePasses++;
    {
        sim::DriverScope scope(host, crv::testing::kDriverName);
        EXPECT_TRUE(Dhi23AbTimerHeartbeat(port()));
    }
    host.run_for(10 * sim::kMillisecond);
    EXPECT_EQ(model().state().last_mailbox.count(0x31), k.sent ? 1u : 0u);
}

const HeartbeatCase kHeartbeatCases[] = {
    {"Stalled", true, false, true},
    {"Moving", false, false, false},
    {"StalledButAPassRan", true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Words, Dhi23Heartbeat, ::testing::ValuesIn(kHeartbeatCases),
                         [](const ::testing::TestParamInfo<HeartbeatCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
