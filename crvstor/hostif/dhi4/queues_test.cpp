// DHI-4 queue creation: the create-command images against their documented layouts, the arming
// doorbells, entry consumption in both validity modes, and engagement of the queue drive on the
// simulated adapter (counts, bindings, the fabric indexes, INIT_LINK and the failure paths).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/parameters.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/pools.h"
#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/byte_order.h"
#include "platform/host/mmio.h"
#include "platform/host/pci.h"
#include "sim/corvane/dhi4_adapter.h"

namespace {

// ---- a port object in test memory for the formatters (no adapter behind it) ----

class Dhi4FormatterTest : public ::testing::Test {
  protected:
    // The object is never constructed: zeroed bytes stand in for a fresh port, so every parameter
    // word starts as version 0 without auto-valid until a test writes it. The storage is allocated
    // with 16-byte alignment because a plain byte array promises less than the cast object may
    // need.
    void SetUp() override {
        memory_.reset(new (std::align_val_t(16)) uint8_t[sizeof(Dhi4PortObject)]);
        std::memset(memory_.get(), 0, sizeof(Dhi4PortObject));
        port4_ = reinterpret_cast<Dhi4PortObject*>(memory_.get());
        port4_->ifType = DHI4_IF_TYPE_2;
    }
    // The formatters take the common part, yet their results depend on fields of the enclosing
    // Dhi4PortObject such as parametersCopy, so the pointer must be the one embedded in port4_ and
    // not a free-standing PortObject.
    PortObject* port() { return &port4_->common; }

    // Sets the version field (bits 14-15) and the auto-valid bit of a GET_DHI4_PARAMETERS word.
    void SetParameterWord(uint32_t payloadOffset, uint32_t version, bool autoValid = false) {
        // Payload offsets count from the start of the response, while parametersCopy begins after
        // its 16-byte header: offset 32 is byte 16 of the copy. Version 2 with auto-valid stores
        // 0x80008000. The whole word is replaced, so a second call for the same offset leaves
        // nothing of the first. The version must stay within 0 to 3 or it spills into bit 16.
        sim::put_le32(port4_->parametersCopy, payloadOffset - 16,
                      (version << 14) | (autoValid ? 0x80000000u : 0));
    }

    // Storage from the aligned form of new[] has to go back through the aligned operator delete[]
    // with the same alignment; the default deleter of unique_ptr would call the wrong one. Bytes
    // have no destructor, so releasing the storage is enough.
    struct Memory {
        void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(16)); }
    };
    std::unique_ptr<uint8_t[], Memory> memory_;
    Dhi4PortObject* port4_ = nullptr;
    // Reused by successive formatter calls within a test, so a later image is built over an
    // earlier one. The checks for zero fields therefore also depend on the formatter clearing what
    // the previous form left.
    uint8_t payload_[DHI4_QZ_PAYLOAD_SIZE];
};

// Ring physical address above 4 GiB, so that the high words show.
constexpr uint32_t kRingLow = 0x89AB0000, kRingHigh = 0x00000002;
// Gives 0x289AB0000. Its low word is page-aligned, and adding a few pages never carries into the
// high word, so each page of a ring is expected with the same high word, 2.
constexpr uint64_t kRing = (uint64_t(kRingHigh) << 32) | kRingLow;

// Checks the 16-byte header in front of each create command. The length at byte 8 leaves the
// header out and equals the formatter's return value: an EQ create returns 100 and occupies 116
// bytes of the payload. Bytes 2 and 3 are not looked at.
void ExpectHeader(const uint8_t* p, uint8_t opcode, uint8_t subsystem, uint32_t length,
                  uint32_t version) {
    EXPECT_EQ(p[0], opcode);
    EXPECT_EQ(p[1], subsystem);
    EXPECT_EQ(sim::le32(p, 4), 0u);
    EXPECT_EQ(sim::le32(p, 8), length);
    EXPECT_EQ(sim::le32(p, 12), version);
}

// Checks a page list of 8-byte entries, low word first. With offset 36 and 4096-byte pages, entry
// 1 is expected as 0x89AB1000 at byte 44 and 2 at byte 48. Entries beyond count are not examined,
// so a caller that cares about them has to check for zeros itself.
void ExpectPages(const uint8_t* p, size_t offset, unsigned count, uint32_t pageSize) {
    for (unsigned i = 0; i < count; ++i) {
        uint64_t page = kRing + uint64_t(i) * pageSize;
        EXPECT_EQ(sim::le32(p, offset + 8 * i), uint32_t(page)) << "page " << i;
        EXPECT_EQ(sim::le32(p, offset + 8 * i + 4), uint32_t(page >> 32)) << "page " << i;
    }
}

// Formats the same EQ twice, with only the descriptor's auto-valid flag differing. The flag alone
// moves the request from version 0 to version 2 and adds bit 28 to the word at byte 20; the rest
// of the image stays the same.
TEST_F(Dhi4FormatterTest, CreateEqUsesVersionTwoOnlyWithAutoValid) {
    for (bool autoValid : {false, true}) {
        Dhi4QueueDescriptor eq{};
        eq.ordinal = 3;
        eq.physicalLow = kRingLow;
        eq.physicalHigh = kRingHigh;
        eq.ringBytes = DHI4_EQ_RING_BYTES;
        eq.flags = DHI4_QUEUE_FLAG_PHASE | (autoValid ? DHI4_QUEUE_FLAG_AUTO_VALID : 0);
        // The multiplier is looked up by the descriptor's ordinal, so it is planted at index 3 to
        // match eq.ordinal. It is expected from bit 13 upward: 0x155 becomes 0x2AA000.
        port4_->queues.eqDelayMultiplier[3] = 0x155;
        // A non-zero fill makes stale bytes visible; over zeroed memory the clearing checks below
        // would pass even if the formatter cleared nothing.
        std::memset(payload_, 0xEE, sizeof(payload_));

        ASSERT_EQ(Dhi4AbFormatCreateEQ(port(), payload_, &eq), 100u);
        ExpectHeader(payload_, 0x0D, 0x01, 100, autoValid ? 2 : 0);
        EXPECT_EQ(sim::le16(payload_, 16), 2);
        EXPECT_EQ(sim::le32(payload_, 20), autoValid ? 0x30000000u : 0x20000000u);
        EXPECT_EQ(sim::le32(payload_, 24), 3u << 26);
        EXPECT_EQ(sim::le32(payload_, 28), 0x155u << 13);
        ExpectPages(payload_, 36, 2, 4096);
        // Byte 52 is the first one after the two page entries (36 + 2 * 8), and byte 115 is the
        // last of the request (16 + 100 - 1). Together they show that the unused tail was cleared
        // to its end.
        EXPECT_EQ(payload_[52], 0) << "the request area is cleared";
        EXPECT_EQ(payload_[115], 0);
    }
}

// The form is chosen by the version in parameter word 32. The two forms place the EQ id
// differently, and a version the formatter has no form for makes it return 0, which callers must
// take as "no command built".
TEST_F(Dhi4FormatterTest, CreateCqFollowsTheReportedVersionAndRefusesVersionOne) {
    Dhi4QueueDescriptor cq{};
    cq.physicalLow = kRingLow;
    cq.physicalHigh = kRingHigh;
    cq.ringBytes = DHI4_CQ_RING_BYTES;

    SetParameterWord(32, 0);
    ASSERT_EQ(Dhi4AbFormatCreateCQ(port(), payload_, &cq, 0x5A), 68u);
    ExpectHeader(payload_, 0x0C, 0x01, 68, 0);
    EXPECT_EQ(sim::le16(payload_, 16), 4);
    // The version 0 context adds up to 0xB0000000. The EQ id has no field of its own here: it
    // shares the next word and starts at bit 22.
    EXPECT_EQ(sim::le32(payload_, 20), (2u << 27) | (1u << 29) | (1u << 31));
    EXPECT_EQ(sim::le32(payload_, 24), 0x5Au << 22);
    ExpectPages(payload_, 36, 4, 4096);

    SetParameterWord(32, 2, true);
    // Auto-valid is set both in the port's parameter word and in the descriptor's flags, as on a
    // port that offers it and a queue that uses it. Bit 15 of the context word is what it adds to
    // the image.
    cq.flags = DHI4_QUEUE_FLAG_AUTO_VALID | DHI4_QUEUE_FLAG_PHASE;
    ASSERT_EQ(Dhi4AbFormatCreateCQ(port(), payload_, &cq, 0x15A), 68u);
    ExpectHeader(payload_, 0x0C, 0x01, 68, 2);
    EXPECT_EQ(sim::le16(payload_, 18), 1) << "4 KB pages";
    EXPECT_EQ(sim::le32(payload_, 20), (2u << 27) | (1u << 29) | (1u << 31) | (1u << 15));
    // Version 2 gives the EQ id a 16-bit field, so this call uses 0x15A, which does not fit in
    // eight bits, to show that the id is not cut.
    EXPECT_EQ(sim::le16(payload_, 24), 0x15A);
    ExpectPages(payload_, 36, 4, 4096);

    SetParameterWord(32, 1);
    EXPECT_EQ(Dhi4AbFormatCreateCQ(port(), payload_, &cq, 0x5A), 0u);
}

// Covers three placements of the CQ id 0x123: bits 22 and up of the context word in the plain form
// and in version 0 of the extended form, and a 16-bit field at byte 18 in version 1 of the
// extended form.
TEST_F(Dhi4FormatterTest, CreateMqFormsPlaceTheCqIdByVersion) {
    Dhi4MqDescriptor mq{};
    mq.physicalLow = kRingLow;
    mq.physicalHigh = kRingHigh;

    ASSERT_EQ(Dhi4AbFormatCreateMQ(port(), payload_, &mq, 0x123), 100u);
    ExpectHeader(payload_, 0x15, 0x01, 100, 0);
    EXPECT_EQ(sim::le16(payload_, 16), 1);
    // 0x123 << 22 is 0x48C00000. Ten bits remain above bit 22, so an id above 0x3FF would lose its
    // top bits in this form.
    EXPECT_EQ(sim::le32(payload_, 20), (5u << 16) | (0x123u << 22));
    EXPECT_EQ(sim::le32(payload_, 24), 0x80000000u);
    ExpectPages(payload_, 36, 1, 4096);

    SetParameterWord(40, 0);
    ASSERT_EQ(Dhi4AbFormatCreateMQExt(port(), payload_, &mq, 0x123), 104u);
    ExpectHeader(payload_, 0x5A, 0x01, 104, 0);
    // The extended form inserts one word at byte 20. That pushes the context words from 20 and 24
    // to 24 and 28, the page list from 36 to 40, and the length from 100 to 104.
    EXPECT_EQ(sim::le32(payload_, 20), 0x00030026u);
    EXPECT_EQ(sim::le32(payload_, 24), (5u << 16) | (0x123u << 22));
    EXPECT_EQ(sim::le32(payload_, 28), 0x80000000u);
    ExpectPages(payload_, 40, 1, 4096);

    SetParameterWord(40, 1);
    ASSERT_EQ(Dhi4AbFormatCreateMQExt(port(), payload_, &mq, 0x123), 104u);
    ExpectHeader(payload_, 0x5A, 0x01, 104, 1);
    EXPECT_EQ(sim::le16(payload_, 16), 1);
    EXPECT_EQ(sim::le16(payload_, 18), 0x123);
    EXPECT_EQ(sim::le32(payload_, 20), 0x00030026u);
    // With the CQ id moved to byte 18, the context word keeps only its upper constant; an id left
    // here as well would show as extra bits from 22 up.
    EXPECT_EQ(sim::le32(payload_, 24), 5u << 16);
    ExpectPages(payload_, 40, 1, 4096);

    // No extended form exists for version 2. The zero return is what the engagement turns into a
    // fallback to the plain MQ, as the "VersionTwoNotBuilt" case further down shows.
    SetParameterWord(40, 2);
    EXPECT_EQ(Dhi4AbFormatCreateMQExt(port(), payload_, &mq, 0x123), 0u);
}

// The WQ request depends on three things: the reported version, the entry size of the descriptor
// and dual-chute mode. The same ring is described in 4 KB pages by the version 0 and chute forms
// and in 8 KB pages by version 1.
TEST_F(Dhi4FormatterTest, CreateWqFormsByVersionEntrySizeAndChuteMode) {
    Dhi4WqDescriptor wq{};
    wq.physicalLow = kRingLow;
    wq.physicalHigh = kRingHigh;
    wq.entrySize = 64;
    wq.ringBytes = DHI4_WQ_RING_BYTES;

    SetParameterWord(48, 0);
    ASSERT_EQ(Dhi4AbFormatCreateWQ(port(), payload_, &wq, 0x44), 52u);
    ExpectHeader(payload_, 0x01, 0x0C, 52, 0);
    EXPECT_EQ(sim::le16(payload_, 16), 4);
    EXPECT_EQ(sim::le16(payload_, 18), 0x44);
    ExpectPages(payload_, 20, 4, 4096);

    SetParameterWord(48, 1);
    ASSERT_EQ(Dhi4AbFormatCreateWQ(port(), payload_, &wq, 0x44), 60u);
    ExpectHeader(payload_, 0x01, 0x0C, 60, 1);
    EXPECT_EQ(sim::le16(payload_, 16), 2);
    // Page size in units of 4 KB (2 for 8192 bytes), entry size code 5 for 64 bytes, and 256
    // entries, together 0x01000502. 256 entries of 64 bytes are 16 KB, hence two pages here
    // against four in version 0.
    EXPECT_EQ(sim::le32(payload_, 20), 2u | (5u << 8) | (256u << 16));
    ExpectPages(payload_, 28, 2, 8192);

    // The 128-byte form, asking for direct packet push when the port has a push base.
    uint8_t pushWindow[64];
    // Only the address matters: a non-null base is what tells the formatter that the port has a
    // push window. The request then carries bit 15, which the previous 64-byte image, formatted
    // without a base, did not have.
    port4_->dppRegBase = pushWindow;
    wq.entrySize = 128;
    wq.ringBytes = DHI4_WQ128_RING_BYTES;
    ASSERT_EQ(Dhi4AbFormatCreateWQ(port(), payload_, &wq, 0x44), 60u);
    EXPECT_EQ(sim::le16(payload_, 16), 4);
    // The code rises to 6 for 128-byte entries while the count stays at 256, so the ring doubles
    // to 32 KB, which is four 8 KB pages.
    EXPECT_EQ(sim::le32(payload_, 20), 2u | (6u << 8) | (1u << 15) | (256u << 16));
    ExpectPages(payload_, 28, 4, 8192);
    // Taken back so that the remaining forms are built for a port without a push window, and no
    // pointer to the local array stays in the port.
    port4_->dppRegBase = nullptr;

    SetParameterWord(48, 2);
    wq.entrySize = 64;
    wq.ringBytes = DHI4_WQ_RING_BYTES;
    EXPECT_EQ(Dhi4AbFormatCreateWQ(port(), payload_, &wq, 0x44), 0u);

    // The version word still says 2, which was refused just above. Dual-chute mode takes
    // precedence over it: the chute form is built and its header carries version 0.
    port4_->dualChuteMode = 1;
    ASSERT_EQ(Dhi4AbFormatCreateWQ(port(), payload_, &wq, 0x44), 56u);
    ExpectHeader(payload_, 0x01, 0x0C, 56, 0);
    EXPECT_EQ(payload_[16], 4) << "u8 page count";
    // The page count shrinks to one byte here, so that byte 17 is free for a flag that the 16-bit
    // count of the other forms would have overlapped.
    EXPECT_EQ(payload_[17], 0x01);
    EXPECT_EQ(sim::le16(payload_, 18), 0x44);
    ExpectPages(payload_, 20, 4, 4096);
}

// The ordinal decides the buffer size a receive queue announces: 128 bytes for ordinal 0, the
// header queue, and 4096 for ordinal 1, the data queue. The same rule has to hold in each version,
// although the size sits in a different place.
TEST_F(Dhi4FormatterTest, CreateRqBufferSizeFollowsTheOrdinal) {
    Dhi4RqDescriptor rq{};
    rq.physicalLow = kRingLow;
    rq.physicalHigh = kRingHigh;

    SetParameterWord(56, 0);
    for (uint8_t ordinal : {0, 1}) {
        rq.ordinal = ordinal;
        uint32_t size = ordinal == 0 ? 128 : 4096;
        ASSERT_EQ(Dhi4AbFormatCreateRQ(port(), payload_, &rq, 0x2C3), 100u);
        ExpectHeader(payload_, 0x05, 0x0C, 100, 0);
        EXPECT_EQ(sim::le16(payload_, 16), 1);
        EXPECT_EQ(sim::le16(payload_, 18), 0);
        EXPECT_EQ(sim::le32(payload_, 20), 9u << 16);
        // Size and CQ id share one word: the header queue gives 0x02C30080, the data queue
        // 0x02C31000.
        EXPECT_EQ(sim::le32(payload_, 28), size | (0x2C3u << 16));
        ExpectPages(payload_, 36, 1, 4096);
    }

    SetParameterWord(56, 1);
    rq.ordinal = 1;
    ASSERT_EQ(Dhi4AbFormatCreateRQ(port(), payload_, &rq, 0x2C3), 100u);
    ExpectHeader(payload_, 0x05, 0x0C, 100, 1);
    EXPECT_EQ(sim::le16(payload_, 18), 0x8000);
    // Page size 1 stands for 4 KB, as in the CQ request, and the count is 512 entries. At 8 bytes
    // each they fill exactly the one page listed at byte 36.
    EXPECT_EQ(sim::le32(payload_, 20), 1u | (2u << 8) | (512u << 16));
    EXPECT_EQ(sim::le16(payload_, 30), 0x2C3);
    // Version 1 gives the buffer size a full word of its own, next to a 16-bit CQ id at byte 30,
    // in place of the shared word of version 0.
    EXPECT_EQ(sim::le32(payload_, 32), 4096u);
    ExpectPages(payload_, 36, 1, 4096);

    // The version word is still 1, yet the header is expected with version 0: as for the WQ, the
    // chute form replaces the one the version would select. The word at byte 18 tells it from a
    // plain version 0 request, where that field is 0.
    port4_->dualChuteMode = 1;
    rq.ordinal = 0;
    ASSERT_EQ(Dhi4AbFormatCreateRQ(port(), payload_, &rq, 0x2C3), 100u);
    ExpectHeader(payload_, 0x05, 0x0C, 100, 0);
    EXPECT_EQ(sim::le16(payload_, 18), 0x0001);
    EXPECT_EQ(sim::le32(payload_, 28), 128u | (0x2C3u << 16));

    port4_->dualChuteMode = 0;
    SetParameterWord(56, 2);
    EXPECT_EQ(Dhi4AbFormatCreateRQ(port(), payload_, &rq, 0x2C3), 0u);
}

// ---- doorbells ----

TEST(Dhi4Doorbells, ArmingValuesFollowTheInterfaceType) {
    struct Case {
        uint8_t ifType;
        uint16_t id;
        uint32_t cq;
        uint32_t eq;
    };
    // On IFType 0 and 2 a CQ id keeps its low ten bits and an EQ id its low nine; the rest moves
    // up to bit 11. CQ 0x0A05 is 0x205 plus 2 << 11, giving 0x1205. EQ 0x0A05 is 5 plus the marker
    // 0x400 plus 5 << 11, giving 0x2C05. An id below 512, such as 0x0123, never reaches the upper
    // part, so larger ids are needed to test the split.
    const Case cases[] = {
        // IFType 0 and 2 split the id around the EQ marker (bit 10) of the shared doorbell.
        {0, 0x0123, 0x20000123, 0x20000523},
        {2, 0x0123, 0x20000123, 0x20000523},
        {2, 0x1C05, 0x20003805, 0x20007405},
        {0, 0x0A05, 0x20001205, 0x20002C05},
        // IFType 6: the CQ id whole, the EQ id in twelve bits.
        {6, 0x0123, 0x20000123, 0x20000123},
        {6, 0x7ABC, 0x20007ABC, 0x20000ABC},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Dhi4AbCqArmDoorbell(c.ifType, c.id), c.cq)
            << "IFType " << int(c.ifType) << " id " << c.id;
        EXPECT_EQ(Dhi4AbEqArmDoorbell(c.ifType, c.id), c.eq)
            << "IFType " << int(c.ifType) << " id " << c.id;
    }
}

// ---- entry consumption ----

class Dhi4EntryTest : public ::testing::Test {
  protected:
    // Builds an empty CQ at index 0. The phase flag starts set because the adapter's first pass
    // writes valid bits of 1; over a zeroed ring nothing is valid yet. The ring pointer is taken
    // after assign, which may move the vector's storage, so changing ring_ later means building
    // the descriptor again.
    void MakeCq(bool autoValid) {
        ring_.assign(DHI4_CQ_RING_BYTES, 0);
        queue_ = {};
        queue_.ring = ring_.data();
        queue_.indexLimit = DHI4_CQ_ENTRIES - 1;
        queue_.entrySize = DHI4_CQ_ENTRY_SIZE;
        queue_.flags = DHI4_QUEUE_FLAG_PHASE | (autoValid ? DHI4_QUEUE_FLAG_AUTO_VALID : 0);
    }
    // The EQ counterpart of MakeCq. Both use the same ring_ and queue_, so calling either discards
    // the state of the queue before it, index and phase included.
    void MakeEq(bool autoValid) {
        ring_.assign(DHI4_EQ_RING_BYTES, 0);
        queue_ = {};
        queue_.ring = ring_.data();
        queue_.indexLimit = DHI4_EQ_ENTRIES - 1;
        queue_.entrySize = DHI4_EQ_ENTRY_SIZE;
        queue_.flags = DHI4_QUEUE_FLAG_PHASE | (autoValid ? DHI4_QUEUE_FLAG_AUTO_VALID : 0);
    }
    // The last word of a 16-byte CQ entry, whose bit 31 is the valid bit. Writing it is how a test
    // plays the adapter's part.
    uint32_t& CqWord3(unsigned index) {
        return *reinterpret_cast<uint32_t*>(ring_.data() + 16 * index + 12);
    }
    // An EQ entry is a single 32-bit word with its valid bit at bit 0.
    uint32_t& EqWord(unsigned index) {
        return *reinterpret_cast<uint32_t*>(ring_.data() + 4 * index);
    }
    std::vector<uint8_t> ring_;
    Dhi4QueueDescriptor queue_{};
};

// In normal mode the consumer clears the valid bit it has just accepted. Without that, the entry
// would look new again when the index comes round to it. The port argument is null since the
// consumer works from the descriptor alone.
TEST_F(Dhi4EntryTest, NormalCqEntryIsConsumedOnceAndItsValidBitCleared) {
    MakeCq(false);
    CqWord3(0) = 0x80010000;
    Dhi4Cqe* entry = Dhi4AbGetNextCQE(nullptr, &queue_);
    ASSERT_EQ(reinterpret_cast<uint8_t*>(entry), ring_.data());
    EXPECT_EQ(CqWord3(0), 0x00010000u) << "valid bit cleared, code kept";
    EXPECT_EQ(queue_.index, 1);
    EXPECT_EQ(Dhi4AbGetNextCQE(nullptr, &queue_), nullptr);
    EXPECT_EQ(queue_.index, 1) << "an invalid entry leaves the index";
}

// Starting at the last index makes a single consumption wrap. The index must go from indexLimit to
// 0, and the phase flag must stay set, because in normal mode a valid bit of 1 means a new entry
// on every pass.
TEST_F(Dhi4EntryTest, NormalCqWrapsToZeroPastTheLastEntry) {
    MakeCq(false);
    queue_.index = DHI4_CQ_ENTRIES - 1;
    CqWord3(DHI4_CQ_ENTRIES - 1) = 0x80000000;
    ASSERT_NE(Dhi4AbGetNextCQE(nullptr, &queue_), nullptr);
    EXPECT_EQ(queue_.index, 0);
    EXPECT_EQ(queue_.flags & DHI4_QUEUE_FLAG_PHASE, DHI4_QUEUE_FLAG_PHASE)
        << "no phase in normal mode";
}

// In auto-valid mode the consumer never writes to the ring. It compares each valid bit with an
// expected phase and inverts that phase at the wrap, so entries left over from the previous pass
// stop matching without having been cleared.
TEST_F(Dhi4EntryTest, AutoValidCqFlipsThePhaseOnWrapAndKeepsValidBits) {
    MakeCq(true);
    for (unsigned i = 0; i < DHI4_CQ_ENTRIES; ++i)
        CqWord3(i) = 0x80000000;
    for (unsigned i = 0; i < DHI4_CQ_ENTRIES; ++i) {
        ASSERT_NE(Dhi4AbGetNextCQE(nullptr, &queue_), nullptr) << "entry " << i;
    }
    EXPECT_EQ(queue_.index, 0);
    EXPECT_EQ(queue_.flags & DHI4_QUEUE_FLAG_PHASE, 0) << "the expected phase flipped at the wrap";
    EXPECT_EQ(CqWord3(1023), 0x80000000u) << "entries are not modified";
    EXPECT_EQ(Dhi4AbGetNextCQE(nullptr, &queue_), nullptr) << "last pass's entry is stale now";
    CqWord3(0) = 0x00000000;  // the adapter's second pass writes phase 0
    EXPECT_NE(Dhi4AbGetNextCQE(nullptr, &queue_), nullptr);
    EXPECT_EQ(queue_.index, 1);
}

// The first half consumes in normal mode, where bit 0 is cleared. The second half rebuilds the
// queue and starts at the last entry, so that one consumption leaves the entry untouched, wraps
// the index and flips the expected phase.
TEST_F(Dhi4EntryTest, EqEntriesUseBitZeroInBothModes) {
    MakeEq(false);
    EqWord(0) = 0x00110001;
    ASSERT_NE(Dhi4AbGetNextEQE(nullptr, &queue_), nullptr);
    EXPECT_EQ(EqWord(0), 0x00110000u);
    EXPECT_EQ(Dhi4AbGetNextEQE(nullptr, &queue_), nullptr);

    MakeEq(true);
    queue_.index = DHI4_EQ_ENTRIES - 1;
    EqWord(DHI4_EQ_ENTRIES - 1) = 0x00110001;
    ASSERT_NE(Dhi4AbGetNextEQE(nullptr, &queue_), nullptr);
    EXPECT_EQ(EqWord(DHI4_EQ_ENTRIES - 1), 0x00110001u);
    EXPECT_EQ(queue_.index, 0);
    EXPECT_EQ(queue_.flags & DHI4_QUEUE_FLAG_PHASE, 0);
    EqWord(0) = 0x00120000;  // phase 0 is valid on the second pass
    EXPECT_NE(Dhi4AbGetNextEQE(nullptr, &queue_), nullptr);
}

// ---- engagement on the simulated adapter ----

// A DHI-4 port built as find-adapter and the bridge build it (the shared bring-up fixture: the
// model's BARs mapped, the pools, the constructor), then the bridge's feature-flag pass;
// engagement is the test's.
class Dhi4EngageTest : public crv::testing::Dhi4PortTest {
  protected:
    void Build(sim::corvane::Dhi4Config config = {}, std::string parameters = "",
               ULONG channels = 4) {
        // Read before the configuration is moved into the model, since a moved-from object should
        // not be relied on afterwards.
        uint8_t ifType = config.if_type;
        AttachModel(std::move(config));
        crv::testing::Dhi4PortOptions options;
        options.parameters = std::move(parameters);
        options.ifType = ifType;
        options.requestedChannels = channels;
        Prepare(options);
        // IFType 6 has a push window, taken from BAR 2. It is put into the adapter before
        // Construct, because the port is built from what the adapter holds at that moment.
        if (ifType == DHI4_IF_TYPE_6)
            adapter()->DPPRegBase = resources().barBases[2];
        // A fatal failure here leaves only Build, not the calling test. That is why callers wrap
        // it in ASSERT_NO_FATAL_FAILURE; without the wrapper they would go on with a null port.
        ASSERT_EQ(Construct(), STATUS_SUCCESS);
        ASSERT_NE(port(), nullptr);
        Dhi4AbUpdateFeatureFlags(port());
        Dhi4AbSetPBDMode(port());
    }

    void TearDown() override {
        // Build placed this pointer by hand, so it is withdrawn before the base class takes the
        // adapter apart. The check covers a test that stopped before it had an adapter.
        if (adapter() != nullptr)
            adapter()->DPPRegBase = nullptr;
        crv::testing::Dhi4PortTest::TearDown();
    }

    // The bridge's engagement: v vectors, v + 3 CQs, 2 base WQs, RqPairs RQ pairs.
    bool EngageWith(USHORT vectors = 4, USHORT rqPairs = 1) {
        // The CQ count follows from the vectors: 4 vectors ask for 7 CQs. The last argument is the
        // maximum EQ delay, which the port records with the other counts and a re-engagement
        // passes again.
        return Dhi4AbEngageQDrive(port(), vectors, USHORT(vectors + 3), 2, rqPairs, 32) != FALSE;
    }

    Dhi4QueueState& queues() { return port4()->queues; }
    const sim::corvane::Dhi4State& state() { return model().state(); }
    Dhi4RingObject* ring(unsigned ordinal) { return Dhi4AbGetRing(port()->rings[ordinal]); }
    bool Traced(const std::string& text) { return CommonRing().contains(text); }
    // Counts trace records that contain the text; a record holding it twice still counts once.
    size_t Count(const std::string& text) {
        size_t n = 0;
        for (const std::string& r : CommonRing().records())
            n += r.find(text) != std::string::npos;
        return n;
    }
    // Looks only at events of severity 3, so the same code reported with another severity does not
    // satisfy a test.
    bool HasEvent(UCHAR code, ULONG data) {
        for (const crv::testing::Dhi4UpperEvent& e : upperEvents) {
            if (e.severity == 3 && e.code == code && e.data == data)
                return true;
        }
        return false;
    }
    // The model keeps the latest image for each mailbox command. A null result means the command
    // was never issued, and several tests use it as proof that a step was skipped. After a retry,
    // the image is that of the retry.
    const uint8_t* LastMqe(uint8_t code) {
        auto it = state().last_mqe.find(code);
        return it == state().last_mqe.end() ? nullptr : it->second.data();
    }
};

// Joins the engagement fixture with a table of cases, so each case gets a freshly built port and a
// test name of its own.
template <class Case>
class Dhi4EngageTable : public Dhi4EngageTest, public ::testing::WithParamInterface<Case> {};

// The reference engagement with default settings. The tests after it change one condition at a
// time, so the ordinals, bindings and totals established here are the baseline to read them
// against.
TEST_F(Dhi4EngageTest, BridgeCountsCreateBindAndArmEveryQueue) {
    ASSERT_NO_FATAL_FAILURE(Build());
    USHORT mbxFree = FreeMbxContexts();
    ASSERT_TRUE(EngageWith(4));
    const auto& s = state();

    // 4 EQs (v), 7 CQs (v + 3): CQs 0-3 on EQ 0, CQ 4 + k on EQ k + 1, all armed.
    ASSERT_EQ(s.eqs.size(), 4u);
    ASSERT_EQ(s.cqs.size(), 7u);
    EXPECT_EQ(queues().eqCount, 4);
    EXPECT_EQ(queues().cqCount, 7);
    EXPECT_EQ(port()->msiMessagesInUse, 4);
    // CQs 0 to 3 serve fixed purposes and share EQ 0; from CQ 4 on the EQ is the CQ ordinal minus
    // 3. That is why v EQs call for v + 3 CQs.
    const unsigned eqOf[7] = {0, 0, 0, 0, 1, 2, 3};
    for (unsigned j = 0; j < 7; ++j) {
        EXPECT_EQ(s.cqs[j].id, queues().cqs[j].queueId);
        EXPECT_EQ(s.cqs[j].eq_id, s.eqs[eqOf[j]].id) << "CQ " << j;
        EXPECT_TRUE(s.cqs[j].armed) << "CQ " << j;
        EXPECT_EQ(Dhi4AbGetCQOrdinal(port(), s.cqs[j].id), j);
    }
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_TRUE(s.eqs[i].armed) << "EQ " << i;
        EXPECT_EQ(queues().eqIds[i], s.eqs[i].id);
        EXPECT_EQ(Dhi4AbGetEQOrdinal(port(), s.eqs[i].id), i);
    }
    EXPECT_EQ(queues().cqs[0].cqKind, DHI4_CQ_KIND_MAILBOX);
    EXPECT_EQ(queues().cqs[1].cqKind, DHI4_CQ_KIND_WORK);
    EXPECT_EQ(queues().cqs[3].cqKind, DHI4_CQ_KIND_RECEIVE);
    // EQ 0 starts at CQ 1 and not at CQ 0, which is the mailbox CQ, although both report to it.
    EXPECT_EQ(queues().eqFirstCq[0], 1);
    EXPECT_EQ(queues().eqFirstCq[1], 4);

    // WQs: base 0 (FCP) on CQ 1 and base 1 (ELS, CT, fourth ring) on CQ 2; the channel WQs
    // (tokens 1 to 3) and the overflow WQ on CQ 1.
    ASSERT_EQ(s.wqs.size(), 6u);
    // Six is two base WQs, three channel WQs and the overflow WQ. Token 0 uses base WQ 0, so four
    // tokens need only three further channel WQs.
    EXPECT_EQ(queues().wqCount, 6);
    EXPECT_EQ(s.wqs[0].cq_id, s.cqs[1].id);
    EXPECT_EQ(s.wqs[1].cq_id, s.cqs[2].id);
    for (unsigned w = 2; w < 6; ++w)
        EXPECT_EQ(s.wqs[w].cq_id, s.cqs[1].id) << "WQ " << w;
    Dhi4RingObject* fcp = ring(0);
    EXPECT_EQ(fcp->wqTable[0], &queues().wqs[0]);
    for (unsigned c = 1; c <= 3; ++c) {
        // The two base WQs come first in creation order, so channel c owns the WQ with ordinal c +
        // 1.
        EXPECT_EQ(fcp->wqTable[c], &queues().wqs[c + 1]) << "channel " << c;
        EXPECT_EQ(queues().wqs[c + 1].channelId, c);
    }
    EXPECT_EQ(fcp->wqTable[DHI4_OVERFLOW_PATH], &queues().wqs[5]);
    // One base, three channel WQs and the overflow WQ. Base WQ 1 is missing from this count
    // because it belongs to rings 1 to 3, which share it.
    EXPECT_EQ(fcp->wqCount, 5);
    // Each channel's interlocked list holds its WQ descriptor alone.
    PSLIST_ENTRY held = InterlockedPopEntrySList(&fcp->pathLists[2]);
    // List 2 belongs to channel 2, whose WQ is ordinal 3. The link is a member of the descriptor
    // itself, so the popped address identifies the WQ; a second pop finding nothing shows it was
    // queued once.
    EXPECT_EQ(held, &queues().wqs[3].pathLink);
    EXPECT_EQ(InterlockedPopEntrySList(&fcp->pathLists[2]), nullptr);
    for (unsigned r = 1; r < 4; ++r) {
        EXPECT_EQ(ring(r)->wqTable[0], &queues().wqs[1]) << "ring " << r;
        EXPECT_EQ(ring(r)->wqCount, 1);
    }
    EXPECT_EQ(queues().wqs[0].doorbell, port4()->registers.wqDoorbell);
    EXPECT_EQ(queues().wqs[0].doorbellFormat, DHI4_WQ_DOORBELL_INDEXED);
    EXPECT_EQ(queues().wqs[0].wqecCountdown, 32);

    // One RQ pair on CQ 3, every entry written, the last cycle of 64 buffers posted; the MQ
    // (extended, with the asynchronous events) on CQ 0.
    ASSERT_EQ(s.rqs.size(), 2u);
    EXPECT_EQ(s.rqs[0].cq_id, s.cqs[3].id);
    EXPECT_EQ(s.rqs[0].posted, 64u);
    EXPECT_EQ(s.rqs[1].posted, 64u);
    EXPECT_EQ(queues().regFcfiRqIds[0], s.rqs[0].id);
    // One RQ pair registers one id, that of its header RQ. The remaining slots must hold the
    // "none" value, or REG_FCFI would name a queue that does not exist.
    EXPECT_EQ(queues().regFcfiRqIds[1], DHI4_QUEUE_ID_NONE);
    ASSERT_TRUE(s.mq.has_value());
    EXPECT_TRUE(s.mq->extended);
    EXPECT_EQ(s.mq->cq_id, s.cqs[0].id);
    EXPECT_EQ(queues().mq.mqId, s.mq->id);

    // The default FCFI, VFI and VPI are registered and the link started.
    ASSERT_EQ(s.fcfis.size(), 1u);
    EXPECT_EQ(s.fcfis.begin()->first, queues().defaultFcfi);
    EXPECT_NE(LastMqe(0xA3), nullptr);
    ASSERT_NE(LastMqe(0x9F), nullptr);
    const uint8_t wwpn[8] = {0x10, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01};  // the model's
    EXPECT_EQ(std::memcmp(LastMqe(0x9F) + 12, wwpn, 8), 0) << "WWPN in transmission order";
    EXPECT_EQ(sim::le32(LastMqe(0x9F), 32), 2000u) << "E_D_TOV in ms";
    EXPECT_EQ(sim::le32(LastMqe(0x9F), 36), 2u) << "R_A_TOV in s";
    EXPECT_TRUE(s.link_enabled);
    EXPECT_EQ(FreeMbxContexts(), mbxFree) << "the engagement's MbxContext came back";
}

// The ring has 512 entries but only 64 buffers stand behind it, so the same addresses repeat eight
// times. Header and data rings have to repeat in step, since one buffer descriptor supplies both
// addresses at a given index.
TEST_F(Dhi4EngageTest, ReceiveRingsHoldEightCyclesOfTheSameBuffers) {
    ASSERT_NO_FATAL_FAILURE(Build());
    ASSERT_TRUE(EngageWith());
    const Dhi4RqDescriptor& header = queues().rqs[0];
    const Dhi4RqDescriptor& data = queues().rqs[1];
    auto rqe = [](const Dhi4RqDescriptor& rq, unsigned i) {
        const Dhi4Rqe* e = reinterpret_cast<const Dhi4Rqe*>(rq.ring) + i;
        return (uint64_t(e->addressHigh) << 32) | e->addressLow;
    };
    for (unsigned i = 0; i < DHI4_RQ_ENTRIES; ++i) {
        ASSERT_NE(rqe(header, i), 0u) << i;
        EXPECT_EQ(rqe(header, i), rqe(header, i % 64)) << i;
        EXPECT_EQ(rqe(data, i), rqe(data, i % 64)) << i;
    }
    // The posted list holds the last cycle in ring order.
    unsigned n = 0;
    for (PLIST_ENTRY e = header.list.Flink; e != &header.list; e = e->Flink, ++n) {
        auto* buffer = CONTAINING_RECORD(e, Dhi4RqBufDesc, links);
        // The last cycle begins at 512 - 64 = 448. Ring entry and list position have to agree, as
        // the buffers are expected in the order in which the ring presents them.
        EXPECT_EQ(buffer->headerPhysical, rqe(header, 448 + n));
        EXPECT_EQ(buffer->dataPhysical, rqe(data, 448 + n));
    }
    EXPECT_EQ(n, 64u);
    // All receive buffers have left the free pool: one pair posts the 64 of them.
    EXPECT_EQ(port4()->resources.rqBufFreeCount, 0);
}

// Eight vectors ask for 11 CQs, but the adapter offers 6. With three CQs beyond the per-EQ ones, 6
// - 3 = 3 EQs remain useful, and the MSI message count follows the EQs, not the vectors asked for.
TEST_F(Dhi4EngageTest, EqCountIsBoundByTheCqsBeyondTheFixedThree) {
    sim::corvane::Dhi4Config config;
    config.cq_count = 6;
    ASSERT_NO_FATAL_FAILURE(Build(config, "", 8));
    ASSERT_TRUE(EngageWith(8));
    EXPECT_EQ(state().cqs.size(), 6u);
    EXPECT_EQ(state().eqs.size(), 3u);
    EXPECT_EQ(port()->msiMessagesInUse, 3);
}

TEST_F(Dhi4EngageTest, PartialEqCountBindsOnlyTheCqsOfCreatedEqs) {
    ASSERT_NO_FATAL_FAILURE(Build());
    // The command word is the subsystem in the high byte and the opcode in the low byte, so 0x010D
    // is EQ creation. The last argument is the number of such commands let through first, here
    // two.
    model().faults().fail_subsystem(0x010D, 4, 0, 1, 2);  // the third EQ
    ASSERT_TRUE(EngageWith(4));
    EXPECT_EQ(queues().eqCount, 2);
    // CQs 0-3 on EQ 0 and CQ 4 on EQ 1; CQ 5 would report to the EQ that was refused.
    ASSERT_EQ(state().cqs.size(), 5u);
    EXPECT_EQ(state().cqs[4].eq_id, state().eqs[1].id);
    EXPECT_TRUE(Traced("Dhi4AbEngageQDrive: CQ 5: EQ 2 not created..."));
    EXPECT_EQ(queues().cqCount, 5);
    EXPECT_TRUE(state().link_enabled);
}

// The three ways to end up with fewer than four CQs: the adapter's READ_CONFIG count, the number
// the bridge asks for, and a refused creation. Fields not under test are set large enough not to
// matter.
struct FewCqsCase {
    const char* name;
    uint16_t readConfigCqs;
    USHORT vectors;
    bool refuseFourthCq;
};
using Dhi4FewCqsTest = Dhi4EngageTable<FewCqsCase>;

TEST_P(Dhi4FewCqsTest, FailsWithoutCreatingWorkOrLeakingItsContext) {
    const FewCqsCase& c = GetParam();
    sim::corvane::Dhi4Config config;
    config.cq_count = c.readConfigCqs;
    ASSERT_NO_FATAL_FAILURE(Build(config));
    // Three CQ creations pass and the fourth fails, so this case reaches the shortage only after
    // queues exist on the adapter.
    if (c.refuseFourthCq)
        model().faults().fail_subsystem(0x010C, 4, 0, 1, 3);
    USHORT mbxFree = FreeMbxContexts();
    USHORT qzFree = FreeQzContexts();
    // CQs 0 to 3 are the minimum, for mailbox, work and receive. The failure has to come before a
    // WQ, RQ or MQ is created, and both context pools must return to their earlier levels.
    EXPECT_FALSE(Dhi4AbEngageQDrive(port(), c.vectors, USHORT(c.vectors + 3), 2, 1, 32));
    EXPECT_TRUE(Traced("Dhi4AbEngageQDrive: Too few CQs"));
    EXPECT_TRUE(state().wqs.empty());
    EXPECT_TRUE(state().rqs.empty());
    EXPECT_FALSE(state().mq.has_value());
    EXPECT_FALSE(state().link_enabled);
    EXPECT_EQ(FreeMbxContexts(), mbxFree);
    EXPECT_EQ(FreeQzContexts(), qzFree);
}

// BridgeAsksForThree uses 0 vectors, and 0 + 3 is one CQ short. The lambda turns the case name
// into the test name, so the names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, Dhi4FewCqsTest,
                         ::testing::Values(FewCqsCase{"ReadConfigOffersThree", 3, 4, false},
                                           FewCqsCase{"BridgeAsksForThree", 64, 0, false},
                                           FewCqsCase{"AdapterRefusesTheFourth", 64, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// After the refusal no further channel WQ is attempted, but the overflow WQ is still created. The
// count of 3 against the 6 needed then fails the engagement, which is reported with event 247.
TEST_F(Dhi4EngageTest, RefusedChannelWqStopsTheChannelsAndFailsTheCount) {
    ASSERT_NO_FATAL_FAILURE(Build());
    model().faults().fail_subsystem(0x0C01, 4, 0, 1, 2);  // the first channel WQ
    EXPECT_FALSE(EngageWith(4));
    // Base WQs 0 and 1, then the overflow WQ at the ordinal the refused channel did not use.
    ASSERT_EQ(state().wqs.size(), 3u);
    EXPECT_TRUE(
        Traced("Dhi4AbEngageQDrive: Insufficient WQs: needed: 6: available: 3: advertised: 64..."));
    EXPECT_TRUE(HasEvent(247, 0));
    // Four attempts: two base WQs, the refused channel and the overflow WQ.
    EXPECT_EQ(Count("Dhi4AbCreateWQ: Ordinal: "), 4u) << "no channel after the refused one";
    Dhi4RingObject* fcp = ring(0);
    EXPECT_EQ(fcp->wqTable[1], nullptr) << "the refused channel keeps no binding";
    EXPECT_EQ(fcp->wqTable[DHI4_OVERFLOW_PATH], &queues().wqs[2]);
    // The FCP ring counts only what was bound, base WQ 0 and the overflow WQ. A refused WQ left in
    // the table would be picked for submission although the adapter knows nothing of it.
    EXPECT_EQ(fcp->wqCount, 2);
    EXPECT_FALSE(state().link_enabled);
}

// vectors serves both as the channel count of the port and as the engagement's vector count, so it
// fixes the number of tokens. wqs is the expected total, base and overflow WQs included.
struct VfaCase {
    const char* name;
    ULONG vectors;
    size_t wqs;
    bool reported;
};
using Dhi4VfaTest = Dhi4EngageTable<VfaCase>;

// VFA mode 1 with four tokens: three normal (channels 1 and 2 get WQs), one VFA (channel 3).
// With one token nothing is left for VFA: reported with code 46, the engagement stands.
TEST_P(Dhi4VfaTest, VfaTokensGetWqsOrTheirAbsenceIsReported) {
    const VfaCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build({}, "", c.vectors));
    // The mode is set before engagement because the split of tokens between normal and VFA
    // channels decides which WQs are created.
    Dhi4AbSetVfaMode(port(), 1);
    port()->vfaMode = 1;
    EXPECT_TRUE(Dhi4AbEngageQDrive(port(), USHORT(c.vectors), USHORT(c.vectors + 3), 2, 1, 32));
    EXPECT_EQ(state().wqs.size(), c.wqs);
    EXPECT_EQ(HasEvent(46, 0), c.reported);
    EXPECT_EQ(Traced("Dhi4AbEngageQDrive: VFA Not enough resource to create channel WQ...."),
              c.reported);
    // The VFA channel is number 3 and takes ordinal 4, after two base WQs and channels 1 and 2;
    // the overflow WQ follows at 5.
    if (!c.reported) {
        EXPECT_TRUE(Traced("Dhi4AbEngageQDrive: Created VFA WQ: WQId: "));
        EXPECT_EQ(ring(0)->wqTable[3], &queues().wqs[4]);
        EXPECT_EQ(ring(0)->wqTable[DHI4_OVERFLOW_PATH], &queues().wqs[5]);
    }
}

// Four tokens give 2 base + 2 normal + 1 VFA + 1 overflow = 6 WQs. One token gives 2 base + 1
// overflow = 3, since token 0 already uses base WQ 0.
INSTANTIATE_TEST_SUITE_P(Cases, Dhi4VfaTest,
                         ::testing::Values(VfaCase{"FourTokens", 4, 6, false},
                                           VfaCase{"OneToken", 1, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// RQs are created in header and data pairs, so the headers have the even ordinals 0 and 2. Only
// they are registered with the fabric index; the data RQs are reached through their pair.
TEST_F(Dhi4EngageTest, TwoRqPairsRegisterOnlyTheirHeaderRqs) {
    ASSERT_NO_FATAL_FAILURE(Build());
    ASSERT_TRUE(EngageWith(4, 2));
    const auto& s = state();
    ASSERT_EQ(s.rqs.size(), 4u);
    EXPECT_EQ(queues().regFcfiRqIds[0], s.rqs[0].id);
    EXPECT_EQ(queues().regFcfiRqIds[1], s.rqs[2].id);
    EXPECT_EQ(queues().regFcfiRqIds[2], DHI4_QUEUE_ID_NONE);
    EXPECT_EQ(queues().regFcfiRqIds[3], DHI4_QUEUE_ID_NONE);
    const uint8_t* regFcfi = LastMqe(0xA0);
    ASSERT_NE(regFcfi, nullptr);
    EXPECT_EQ(sim::le16(regFcfi, 4), 0) << "FCF index";
    // In the REG_FCFI image the first id is in the upper half of its word: pair 0 is at byte 10
    // and pair 1 at byte 8. Unused positions carry 0xFFFF.
    EXPECT_EQ(sim::le16(regFcfi, 8), s.rqs[2].id);
    EXPECT_EQ(sim::le16(regFcfi, 10), s.rqs[0].id);
    EXPECT_EQ(sim::le16(regFcfi, 12), 0xFFFF);
    EXPECT_EQ(sim::le16(regFcfi, 14), 0xFFFF);
}

// Two routes to the fallback: refuse lets the extended request go out and fail, while mqVersion 2
// leaves the formatter with no form to build, so that no extended request can be made.
struct MqCase {
    const char* name;
    uint8_t mqVersion;
    bool refuse;
};
using Dhi4MqFallbackTest = Dhi4EngageTable<MqCase>;

// Either way the plain MQ must end up complete, on CQ 0 and with its id recorded. The engagement
// counts as a full success, so the loss of the extended form is not an error to the caller.
TEST_P(Dhi4MqFallbackTest, PlainMqReplacesTheExtendedOne) {
    const MqCase& c = GetParam();
    sim::corvane::Dhi4Config config;
    config.mq_version = c.mqVersion;
    ASSERT_NO_FATAL_FAILURE(Build(config));
    if (c.refuse)
        model().faults().fail_subsystem(0x015A, 1);
    ASSERT_TRUE(EngageWith());
    ASSERT_TRUE(state().mq.has_value());
    EXPECT_FALSE(state().mq->extended);
    EXPECT_EQ(state().mq->cq_id, state().cqs[0].id);
    EXPECT_EQ(queues().mq.mqId, state().mq->id);
    EXPECT_TRUE(Traced("Dhi4AbEngageQDrive: Created MQ: MQId: "));
}

INSTANTIATE_TEST_SUITE_P(Cases, Dhi4MqFallbackTest,
                         ::testing::Values(MqCase{"RefusedByTheAdapter", 1, true},
                                           MqCase{"VersionTwoNotBuilt", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The setting asks for 16 on an adapter that tops out at 8, so the first INIT_LINK is refused. The
// port then clears its own linkSpeed to 0 and formats the command again, hence the two "Link
// flags" records.
TEST_F(Dhi4EngageTest, InitLinkRefusedSpeedIsRetriedOnceWithAutomaticSpeed) {
    sim::corvane::Dhi4Config config;
    config.max_link_speed_gbps = 8;
    ASSERT_NO_FATAL_FAILURE(Build(config, "LinkSpeed=16"));
    ASSERT_EQ(port()->linkSpeed, 16);
    ASSERT_TRUE(EngageWith());
    // The event data is the mailbox status shifted left by eight: 0x0500 becomes 0x50000.
    EXPECT_TRUE(HasEvent(12, 0x50000));
    EXPECT_EQ(Count("Dhi4AbFormatInitLink: Link flags: "), 2u);
    EXPECT_TRUE(Traced("Dhi4AbFormatInitLink: Forcing link speed to: 16..."));
    EXPECT_EQ(port()->linkSpeed, 0);
    EXPECT_EQ(state().init_link_flags & 0x0800, 0) << "the retry asks for no fixed speed";
    EXPECT_TRUE(state().link_enabled);
    EXPECT_TRUE(Traced("Dhi4AbIssueInitLink: INIT_LINK done..."));
}

TEST_F(Dhi4EngageTest, InitLinkFailingTwiceReportsCode11AndEngagementStands) {
    ASSERT_NO_FATAL_FAILURE(Build());
    // Two refusals use up both the first attempt and its single retry. Event 12 reports the first,
    // event 11 the final failure.
    model().faults().fail_mailbox(0x05, 0x0500, 2);
    // The queues are usable without a link, so a failed INIT_LINK does not fail the engagement;
    // only link_enabled tells the difference.
    EXPECT_TRUE(EngageWith());
    EXPECT_TRUE(HasEvent(12, 0x50000));
    EXPECT_TRUE(HasEvent(11, 0x0500u << 8));
    EXPECT_TRUE(Traced("Dhi4AbIssueInitLink: INIT_LINK failed: mbStatus: 500..."));
    EXPECT_FALSE(state().link_enabled);
}

// The engagement completes with the link deliberately left alone. The context handed to the
// INIT_LINK step must come back on this early exit too, which the pool count checks.
TEST_F(Dhi4EngageTest, PersistentLinkDownKeepsTheLinkDown) {
    ASSERT_NO_FATAL_FAILURE(Build({}, "PersistLnkDn=1"));
    USHORT mbxFree = FreeMbxContexts();
    EXPECT_TRUE(EngageWith());
    EXPECT_EQ(LastMqe(0x05), nullptr) << "no INIT_LINK";
    EXPECT_TRUE(DhiCommonIsPersistentLinkDown(port()));
    EXPECT_TRUE(
        Traced("Dhi4AbIssueInitLink: In persistent link down state: not intializing link..."));
    EXPECT_EQ(FreeMbxContexts(), mbxFree);
}

TEST_F(Dhi4EngageTest, TopologySelectsTheInitLinkFlags) {
    ASSERT_NO_FATAL_FAILURE(Build());
    ASSERT_TRUE(EngageWith());
    struct Case {
        USHORT topology;
        uint16_t flags;
    };
    // Settings 2 and 3 are settings 0 and 1 with 0x0400 added. A value outside 0 to 3, here 7, is
    // treated like 2.
    const Case cases[] = {{0, 0x4004}, {1, 0x4002}, {2, 0x4404}, {3, 0x4402}, {7, 0x4404}};
    for (const Case& c : cases) {
        port()->topology = c.topology;
        // Called again on an engaged port, without a context from the caller. The flags are worked
        // out from the topology on each call and stored in initLinkFlags, so a changed setting
        // takes effect at the next INIT_LINK.
        EXPECT_TRUE(Dhi4AbIssueInitLink(port(), nullptr)) << c.topology;
        const uint8_t* mqe = LastMqe(0x05);
        ASSERT_NE(mqe, nullptr);
        EXPECT_EQ(sim::le16(mqe, 8), c.flags) << "topology " << c.topology;
        EXPECT_EQ(port()->initLinkFlags, c.flags);
    }
}

// The trace texts name the queue as "CQ" or "T6CQ". Neither form of the full text contains the
// other, so a match shows which arming path ran.
struct IfTypeCase {
    const char* name;
    uint8_t ifType;
    const char* cqTrace;
    const char* eqTrace;
};
using Dhi4ArmingTest = Dhi4EngageTable<IfTypeCase>;

TEST_P(Dhi4ArmingTest, EveryQueueIsArmedThroughItsInterfaceTypesDoorbell) {
    const IfTypeCase& c = GetParam();
    sim::corvane::Dhi4Config config;
    config.if_type = c.ifType;
    ASSERT_NO_FATAL_FAILURE(Build(config));
    ASSERT_TRUE(EngageWith());
    // Without this an engagement that created no CQs would pass, as the loops below would have
    // nothing to check.
    ASSERT_FALSE(state().cqs.empty());
    for (const auto& cq : state().cqs)
        EXPECT_TRUE(cq.armed) << "CQ " << cq.id;
    for (const auto& eq : state().eqs)
        EXPECT_TRUE(eq.armed) << "EQ " << eq.id;
    EXPECT_TRUE(Traced(c.cqTrace));
    EXPECT_TRUE(Traced(c.eqTrace));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dhi4ArmingTest,
    ::testing::Values(IfTypeCase{"IfType0", 0, "Dhi4AbEngageQDrive: CQ 0 armed: CQId: ",
                                 "Dhi4AbEngageQDrive: EQ 0 armed: EQId: "},
                      IfTypeCase{"IfType2", 2, "Dhi4AbEngageQDrive: CQ 0 armed: CQId: ",
                                 "Dhi4AbEngageQDrive: EQ 0 armed: EQId: "},
                      IfTypeCase{"IfType6", 6, "Dhi4AbEngageQDrive: T6CQ 0 armed: CQId: ",
                                 "Dhi4AbEngageQDrive: T6EQ 0 armed: EQId: "}),
    [](const auto& info) { return std::string(info.param.name); });

struct DppCase {
    const char* name;
    bool outOfRange;
};
using Dhi4DppTest = Dhi4EngageTable<DppCase>;

// The adapter grants push in both cases. What differs is whether the port can use the grant: when
// the response points at a BAR other than the port's own, the WQ has to work without push instead
// of writing to an address outside the mapped window.
TEST_P(Dhi4DppTest, PushIsOnOnlyWhenBothBarsOfTheResponseAreThePorts) {
    const DppCase& c = GetParam();
    sim::corvane::Dhi4Config config;
    config.if_type = 6;
    config.direct_packet_push = true;
    ASSERT_NO_FATAL_FAILURE(Build(config));
    if (c.outOfRange)
        port4()->dppBarIndex = 1;  // as if the port's push window were elsewhere
    ASSERT_TRUE(EngageWith());
    const Dhi4WqDescriptor& wq = queues().wqs[0];
    ASSERT_TRUE(state().wqs[0].dpp);
    if (c.outOfRange) {
        EXPECT_EQ(wq.flags & DHI4_WQ_FLAG_DPP, 0);
        EXPECT_TRUE(Traced("Dhi4AbCreateWQ: DPP Out of Range: reverted to Disabled..."));
    } else {
        EXPECT_EQ(wq.flags & DHI4_WQ_FLAG_DPP, DHI4_WQ_FLAG_DPP);
        // The push id is kept in the flags from bit 2 up. It selects a 128-byte slice of the push
        // window, so id 3 would start at byte 384.
        EXPECT_EQ((wq.flags & DHI4_WQ_FLAG_DPP_ID_MASK) >> 2, state().wqs[0].dpp_id);
        EXPECT_EQ(wq.dppWindow, port4()->dppRegBase + state().wqs[0].dpp_id * 128u);
        EXPECT_EQ(reinterpret_cast<PUCHAR>(wq.dppDoorbell), port4()->bars[1] + 0x800);
        EXPECT_FALSE(Traced("Dhi4AbCreateWQ: DPP Out of Range"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Dhi4DppTest,
                         ::testing::Values(DppCase{"InRange", false},
                                           DppCase{"PushBarNotThePorts", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bases are the first ids the model hands out for each queue kind; the following queues count
// up from there. The trace is the message expected for the first id that no longer fits.
struct IdCase {
    const char* name;
    uint16_t eqBase, cqBase, wqBase;
    const char* trace;
};
using Dhi4IdRangeTest = Dhi4EngageTable<IdCase>;

// Ids come from the adapter and index fixed maps, so they have to be checked before use. A queue
// whose id does not fit counts as not created, and the engagement fails.
TEST_P(Dhi4IdRangeTest, IdBeyondItsMapFailsTheCreationAndIsNotRecorded) {
    const IdCase& c = GetParam();
    sim::corvane::Dhi4Config config;
    config.eq_id_base = c.eqBase;
    config.cq_id_base = c.cqBase;
    config.wq_id_base = c.wqBase;
    ASSERT_NO_FATAL_FAILURE(Build(config));
    EXPECT_FALSE(EngageWith());
    EXPECT_TRUE(Traced(c.trace));
    // The maps lie back to back: a write past one would land in the first entry of the next.
    EXPECT_EQ(queues().cqIdToOrdinal[0], DHI4_ORDINAL_NONE);
    EXPECT_EQ(queues().wqIdToOrdinal[0], DHI4_ORDINAL_NONE);
    EXPECT_EQ(queues().cqToEq[0], 0);
    EXPECT_FALSE(state().link_enabled);
}

// The EQ and WQ maps end at id 1023 and the CQ map at 2047. A CQ base of 2046 gives 2046, 2047 and
// then 2048, so the third fails; a WQ base of 1023 fails at the second. The traces print ids in
// hexadecimal: 400 is 1024 and 800 is 2048.
INSTANTIATE_TEST_SUITE_P(Cases, Dhi4IdRangeTest,
                         ::testing::Values(IdCase{"FirstEqId1024", 1024, 16, 100,
                                                  "Dhi4AbCreateEQ: EQId 400 beyond the id map"},
                                           IdCase{"ThirdCqId2048", 2, 2046, 100,
                                                  "Dhi4AbCreateCQ: CQId 800 beyond the id map"},
                                           IdCase{"SecondWqId1024", 2, 16, 1023,
                                                  "Dhi4AbCreateWQ: WQId 400 beyond the id map"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Command words are written as in the fault calls above: subsystem, then opcode. The MQ case needs
// two refusals because a refused extended MQ alone would be replaced by the plain one.
struct ShortfallCase {
    const char* name;
    uint16_t refused;      // subsystem command word refused on its first issue
    uint16_t alsoRefused;  // a second one (the MQ fallback), 0 for none
};
using Dhi4ShortfallTest = Dhi4EngageTable<ShortfallCase>;

// With no queue of a kind the engagement fails before anything is armed or registered, and
// both kinds of context are back in their pools.
TEST_P(Dhi4ShortfallTest, NoQueueOfAKindFailsBeforeArmingAndGivesTheContextsBack) {
    const ShortfallCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build());
    model().faults().fail_subsystem(c.refused, 4);
    if (c.alsoRefused != 0)
        model().faults().fail_subsystem(c.alsoRefused, 4);
    USHORT mbxFree = FreeMbxContexts();
    USHORT qzFree = FreeQzContexts();
    EXPECT_FALSE(EngageWith());
    // Queues created before the shortage may still exist on the adapter. They must not be armed,
    // because an armed queue could raise interrupts for a drive that never came up.
    for (const auto& cq : state().cqs)
        EXPECT_FALSE(cq.armed) << "CQ " << cq.id;
    for (const auto& eq : state().eqs)
        EXPECT_FALSE(eq.armed) << "EQ " << eq.id;
    EXPECT_EQ(LastMqe(0xA0), nullptr) << "no REG_FCFI";
    EXPECT_FALSE(state().link_enabled);
    EXPECT_EQ(FreeMbxContexts(), mbxFree);
    EXPECT_EQ(FreeQzContexts(), qzFree);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dhi4ShortfallTest,
                         ::testing::Values(ShortfallCase{"NoEq", 0x010D, 0},
                                           ShortfallCase{"NoRq", 0x0C05, 0},
                                           ShortfallCase{"NoMqOfEitherForm", 0x015A, 0x0115}),
                         [](const auto& info) { return std::string(info.param.name); });

// The steps run in the order REG_FCFI (0xA0), INIT_VFI (0xA3), REG_VFI (0x9F). Each case refuses
// one and names the next, whose absence shows that the sequence stopped.
struct RegFailCase {
    const char* name;
    uint8_t failed;     // DHI command refused
    uint8_t notIssued;  // the command that must not follow it, 0 for none
    const char* trace;
};
using Dhi4RegDefaultFailTest = Dhi4EngageTable<RegFailCase>;

// A refused registration step is traced and ends the registration; the engagement still
// succeeds and starts the link on its own context, which goes back to its pool exactly once.
TEST_P(Dhi4RegDefaultFailTest, RefusedStepEndsTheRegistrationButNotTheEngagement) {
    const RegFailCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Build());
    USHORT mbxFree = FreeMbxContexts();
    // Status 3 is what the expected traces print, so a match ties the message to this refusal and
    // not to another failure.
    model().faults().fail_mailbox(c.failed, 0x0003);
    EXPECT_TRUE(EngageWith());
    EXPECT_TRUE(Traced(c.trace));
    EXPECT_FALSE(Traced("Dhi4AbRegDefaultVPI: RegVFI done"));
    if (c.notIssued != 0) {
        EXPECT_EQ(LastMqe(c.notIssued), nullptr);
    }
    EXPECT_TRUE(state().link_enabled) << "INIT_LINK went out after the failed registration";
    EXPECT_EQ(FreeMbxContexts(), mbxFree);

    // Called on its own, it takes a context of its own and returns it on the failure path.
    model().faults().fail_mailbox(c.failed, 0x0003);
    // The fault is armed anew because the engagement used up the first one. With a null context
    // the function owns the one it takes, so it has to free it; a context passed in stays the
    // caller's.
    EXPECT_FALSE(Dhi4AbRegDefaultVPI(port(), nullptr));
    EXPECT_EQ(FreeMbxContexts(), mbxFree);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dhi4RegDefaultFailTest,
    ::testing::Values(
        RegFailCase{"RegFcfi", 0xA0, 0xA3, "Dhi4AbRegDefaultVPI: RegFCFI failed: mbStatus: 3..."},
        RegFailCase{"InitVfi", 0xA3, 0x9F, "Dhi4AbRegDefaultVPI: InitVFI failed: mbStatus: 3..."},
        RegFailCase{"RegVfi", 0x9F, 0, "Dhi4AbRegDefaultVPI: RegVFI failed: mbStatus: 3..."}),
    [](const auto& info) { return std::string(info.param.name); });

// A speed READ_CONFIG configured and the adapter refused is suppressed (0xFFFF) for the retry;
// the LinkSpeed setting, which was not the one refused, stays.
TEST_F(Dhi4EngageTest, RefusedReadConfigSpeedIsSuppressedAndTheSettingKept) {
    sim::corvane::Dhi4Config config;
    // The value 0x11 is 17, the INIT_LINK code for 16 in the speed table of the next test. It
    // takes precedence over the LinkSpeed setting of the same speed.
    config.configured_link_speed = 0x0011;
    ASSERT_NO_FATAL_FAILURE(Build(config, "LinkSpeed=16"));
    model().faults().fail_mailbox(0x05, 0x0500);
    ASSERT_TRUE(EngageWith());
    EXPECT_TRUE(Traced("Dhi4AbFormatInitLink: Using ReadConfig link speed: 11..."));
    EXPECT_TRUE(
        Traced("Dhi4AbIssueInitLink: Invalid link speed: 11 10: forcing auto linkSpeed..."));
    EXPECT_TRUE(Traced("Dhi4AbFormatInitLink: Using ReadConfig link speed: FFFF..."));
    // Suppressing the READ_CONFIG speed does not bring the setting back into play: the retry
    // negotiates automatically. Otherwise it would ask for the same speed again and be refused a
    // second time.
    EXPECT_FALSE(Traced("Dhi4AbFormatInitLink: Forcing link speed"));
    EXPECT_TRUE(HasEvent(12, 0x50000));
    EXPECT_EQ(port()->linkSpeed, 16);
    EXPECT_EQ(Dhi4AbGetReadConfigLinkSpeed(port()), 0xFFFF);
    const uint8_t* mqe = LastMqe(0x05);
    ASSERT_NE(mqe, nullptr);
    EXPECT_EQ(sim::le16(mqe, 8) & 0x0800, 0) << "the retry fixes no speed";
    EXPECT_EQ(sim::le32(mqe, 12), 0u);
    EXPECT_TRUE(state().link_enabled);
}

// Formats the command directly, without sending it. A non-zero setting becomes a speed code at
// byte 12 and adds 0x0800 to the flags at byte 8; setting 0 leaves both out, for automatic speed.
TEST_F(Dhi4EngageTest, LinkSpeedSettingBecomesItsInitLinkSpeedCode) {
    ASSERT_NO_FATAL_FAILURE(Build());
    struct Case {
        USHORT speed;
        bool fixed;
        uint32_t code;
    };
    const Case cases[] = {{0, false, 0},  {8, true, 8},    {16, true, 17}, {32, true, 20},
                          {64, true, 23}, {128, true, 26}, {256, true, 29}};
    port()->initLinkFlags = 0x4004;
    for (const Case& c : cases) {
        port()->linkSpeed = c.speed;
        Dhi4Mqe mqe;
        // The non-zero fill lets the zero at byte 255 prove that the whole image is cleared and
        // not just the fields written.
        std::memset(&mqe, 0xEE, sizeof(mqe));
        Dhi4AbFormatInitLink(&mqe, port());
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&mqe);
        EXPECT_EQ(p[0], 0) << c.speed;
        EXPECT_EQ(p[1], 0x05) << c.speed;
        EXPECT_EQ(p[4], 0) << c.speed;
        // 0x4004 with the fixed-speed bit 0x0800 is 0x4804. The loop reuses one port, so if that
        // bit leaked into initLinkFlags, later checks of the port's flags would show it.
        EXPECT_EQ(sim::le16(p, 8), c.fixed ? 0x4804 : 0x4004) << c.speed;
        EXPECT_EQ(sim::le32(p, 12), c.code) << c.speed;
        EXPECT_EQ(p[255], 0) << "the image is cleared";
    }
    EXPECT_EQ(port()->initLinkFlags, 0x4004u)
        << "the fixed-speed bit is the image's, not the port's";

    // An FCoE port writes no speed (set by hand: this fixture builds FC ports).
    port()->fcoe = 1;
    // 16 would yield code 17 on an FC port, so zeros here show that the setting was ignored and
    // not merely unset.
    port()->linkSpeed = 16;
    Dhi4Mqe mqe;
    Dhi4AbFormatInitLink(&mqe, port());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&mqe);
    EXPECT_EQ(sim::le16(p, 8), 0x4004);
    EXPECT_EQ(sim::le32(p, 12), 0u);
    // Restored so that the teardown meets the FC port the fixture built.
    port()->fcoe = 0;
}

TEST_F(Dhi4EngageTest, ReengagementAfterReinitialisationReusesRingsAndBindsOnce) {
    ASSERT_NO_FATAL_FAILURE(Build());
    ASSERT_TRUE(EngageWith());
    // Addresses are remembered from each kind of ring. Equal addresses after the second engagement
    // show that the memory was reused; new allocations would otherwise pile up with every reset.
    PUCHAR eqRing = queues().eqs[0].ring;
    PUCHAR cqRing = queues().cqs[3].ring;
    PUCHAR wqRing = queues().wqs[5].ring;
    PUCHAR mqRing = queues().mq.ring;
    USHORT mbxFree = FreeMbxContexts();

    // Re-initialisation resets the port (the adapter forgets every queue) and engages again
    // with the counts of the first engagement.
    ASSERT_TRUE(Dhi4AbInitializeAdapter(port()));
    ASSERT_TRUE(state().eqs.empty());
    // The port remembers the counts of its last engagement, so re-initialisation can repeat it
    // without asking the bridge.
    ASSERT_TRUE(Dhi4AbEngageQDrive(port(), queues().engagedVectorCount, queues().engagedCqCount,
                                   queues().engagedBaseWqCount, queues().engagedRqPairCount,
                                   queues().engagedMaxEqDelay));
    EXPECT_EQ(queues().eqs[0].ring, eqRing);
    EXPECT_EQ(queues().cqs[3].ring, cqRing);
    EXPECT_EQ(queues().wqs[5].ring, wqRing);
    EXPECT_EQ(queues().mq.ring, mqRing);
    EXPECT_EQ(state().cqs.size(), 7u);
    EXPECT_EQ(state().wqs.size(), 6u);
    // Appending without first clearing the table would give 10 here and hand out each WQ twice.
    EXPECT_EQ(ring(0)->wqCount, 5) << "the WQs are bound once, not once per engagement";
    EXPECT_EQ(ring(1)->wqCount, 1);
    for (const auto& cq : state().cqs)
        EXPECT_TRUE(cq.armed) << "CQ " << cq.id;
    EXPECT_EQ(state().rqs[0].posted, 64u);
    EXPECT_EQ(FreeMbxContexts(), mbxFree);
}

// Follows a mailbox command through the MQ: the entry is posted, the model processes it, and both
// the completion on CQ 0 and the returned entry in its MQ slot are read from host memory.
TEST_F(Dhi4EngageTest, MqeOnTheMqCompletesOnCqZeroInHostMemory) {
    ASSERT_NO_FATAL_FAILURE(Build());
    ASSERT_TRUE(EngageWith());
    Dhi4Mqe mqe;
    std::memset(&mqe, 0, sizeof(mqe));
    mqe.command = 0x0B;  // READ_CONFIG
    ASSERT_TRUE(Dhi4AbPostMQE(port(), &queues().mq, &mqe));
    Dhi4QueueDescriptor* cq0 = &queues().cqs[DHI4_CQ_MAILBOX];
    Dhi4Cqe* mcqe = nullptr;
    // Polling consumes: the call that finds an entry also advances the index. The condition
    // therefore stores the pointer and ends the wait at the first hit, leaving cq0 at index 1. The
    // limit is one second of simulated time.
    ASSERT_TRUE(host.run_until([&] { return (mcqe = Dhi4AbGetNextCQE(port(), cq0)) != nullptr; },
                               host.now() + sim::kSecond));
    EXPECT_EQ(mcqe->word[0] & 0xFFFF, 0u) << "completion status";
    EXPECT_NE(mcqe->word[3] & DHI4_MCQE_COMPLETED, 0u);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(mcqe), cq0->ring);
    EXPECT_EQ(cq0->index, 1);
    const uint8_t* slot = queues().mq.ring;
    EXPECT_EQ(slot[1], 0x0B);
    EXPECT_EQ(sim::le16(slot, 2), 0) << "the MQE came back into its slot";
}

// Runs the auto-valid mode end to end. CQ version 2 is configured along with it, the form in which
// the CQ request carries its auto-valid bit.
TEST_F(Dhi4EngageTest, AutoValidQueuesAreCreatedSoAndConsumedByPhase) {
    sim::corvane::Dhi4Config config;
    config.eq_auto_valid = true;
    config.cq_auto_valid = true;
    config.cq_version = 2;
    ASSERT_NO_FATAL_FAILURE(Build(config));
    ASSERT_TRUE(EngageWith());
    for (const auto& eq : state().eqs)
        EXPECT_TRUE(eq.auto_valid) << "EQ " << eq.id;
    for (const auto& cq : state().cqs)
        EXPECT_TRUE(cq.auto_valid) << "CQ " << cq.id;
    Dhi4QueueDescriptor* cq0 = &queues().cqs[DHI4_CQ_MAILBOX];
    EXPECT_EQ(cq0->flags, DHI4_QUEUE_FLAG_AUTO_VALID | DHI4_QUEUE_FLAG_PHASE);

    Dhi4Mqe mqe;
    std::memset(&mqe, 0, sizeof(mqe));
    mqe.command = 0x0B;
    ASSERT_TRUE(Dhi4AbPostMQE(port(), &queues().mq, &mqe));
    Dhi4Cqe* mcqe = nullptr;
    ASSERT_TRUE(host.run_until([&] { return (mcqe = Dhi4AbGetNextCQE(port(), cq0)) != nullptr; },
                               host.now() + sim::kSecond));
    EXPECT_NE(mcqe->word[3] & DHI4_CQE_VALID, 0u) << "an auto-valid entry keeps its phase bit";
    // Slot 1 is still zero and the expected phase is 1, so nothing is found. Slot 0 keeps its bit,
    // yet it is not seen again because the index has moved past it.
    EXPECT_EQ(Dhi4AbGetNextCQE(port(), cq0), nullptr);
}

// With port number 1 the single EQ ordinal is created twice, and the second id replaces the first
// in the descriptor. The CQs must be created with the id that was kept; the first EQ stays on the
// adapter without any of them.
TEST_F(Dhi4EngageTest, TargetModeCreatesEachEqOncePerPortNumberAndKeepsTheLast) {
    ASSERT_NO_FATAL_FAILURE(Build({}, "TargetOption=1"));
    ASSERT_TRUE(port()->targetMode);
    port()->portNumber = 1;  // the second port of the driver
    ASSERT_TRUE(EngageWith());
    // READ_CONFIG's EQ count is taken as 1 in target mode: one ordinal, created twice.
    ASSERT_EQ(state().eqs.size(), 2u);
    EXPECT_EQ(queues().eqCount, 1);
    EXPECT_EQ(queues().eqs[0].queueId, state().eqs[1].id);
    for (const auto& cq : state().cqs)
        EXPECT_EQ(cq.eq_id, state().eqs[1].id) << "CQ " << cq.id;
}

TEST_F(Dhi4EngageTest, DualChuteModeTakesTheQueuesOwnDoorbells) {
    sim::corvane::Dhi4Config config;
    config.if_type = 6;
    // Bit 11 of the function mode is what makes the port take dual-chute mode, as the assertion
    // after Build confirms.
    config.function_mode = 1u << 11;
    ASSERT_NO_FATAL_FAILURE(Build(config));
    ASSERT_TRUE(port4()->dualChuteMode);
    ASSERT_TRUE(EngageWith());
    // The model's chute doorbells: WQs from BAR 2 + 0x1000, RQs from BAR 2 + 0x2000, a dword
    // each in creation order; the WQ doorbell format is the response's (2).
    for (unsigned w = 0; w < queues().wqCount; ++w) {
        EXPECT_EQ(reinterpret_cast<PUCHAR>(queues().wqs[w].doorbell),
                  port4()->bars[2] + 0x1000 + 4 * w)
            << w;
        EXPECT_EQ(queues().wqs[w].doorbellFormat, 2);
    }
    // The port keeps a single RQ doorbell. With one pair it is that of the second RQ, the data
    // queue, one word after the header queue's.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(port4()->registers.rqDoorbell),
              port4()->bars[2] + 0x2000 + 4 * 1);
    EXPECT_EQ(state().rqs[0].posted, 64u) << "the buffers were posted through the chute doorbell";
}

// PerfMode bit 2 widens WQ entries to 128 bytes. WQ 1, which carries ELS and CT, stays at 64, so
// code working with a WQ has to take the entry size from its descriptor and not from the port's
// mode.
TEST_F(Dhi4EngageTest, WideEntriesServeEveryWqButTheElsWq) {
    sim::corvane::Dhi4Config config;
    config.xecb = true;  // keeps PerfMode bit 2 (128-byte entries) through the feature-flag pass
    ASSERT_NO_FATAL_FAILURE(Build(config, "PerfMode=4"));
    ASSERT_NE(port4()->perfMode & DHI4_PERF_MODE_WQE128, 0u);
    ASSERT_TRUE(EngageWith());
    ASSERT_EQ(state().wqs.size(), 6u);
    for (unsigned w = 0; w < 6; ++w) {
        unsigned size = w == 1 ? 64 : 128;
        EXPECT_EQ(state().wqs[w].ring.entry_size, size) << "WQ " << w;
        EXPECT_EQ(queues().wqs[w].entrySize, size) << "WQ " << w;
        EXPECT_EQ(state().wqs[w].version, 1) << "WQ " << w;
    }
    EXPECT_TRUE(Traced("Dhi4AbCreateWQ128: Ordinal: 0: CQId: "));
    EXPECT_EQ(queues().wqs[0].ringBytes, DHI4_WQ128_RING_BYTES);
}

// DbgMode bit 1 changes the doorbell format according to entry size. With wide entries on, WQ 1 is
// the only 64-byte WQ, so both formats appear in a single engagement.
TEST_F(Dhi4EngageTest, DbgModeBitOneGivesTheNarrowWqsCountOnlyDoorbells) {
    sim::corvane::Dhi4Config config;
    config.xecb = true;  // keeps PerfMode bit 2, so that the wide WQs show they keep format 2
    ASSERT_NO_FATAL_FAILURE(Build(config, "PerfMode=4;DbgMode=2"));
    ASSERT_NE(port4()->dbgMode & 0x2, 0u);
    ASSERT_TRUE(EngageWith());
    ASSERT_EQ(queues().wqCount, 6);
    for (unsigned w = 0; w < 6; ++w) {
        uint8_t format = queues().wqs[w].entrySize == 64 ? DHI4_WQ_DOORBELL_COUNT_ONLY
                                                         : DHI4_WQ_DOORBELL_INDEXED;
        EXPECT_EQ(queues().wqs[w].doorbellFormat, format) << "WQ " << w;
    }
    EXPECT_EQ(queues().wqs[1].entrySize, 64) << "the ELS WQ is the narrow one";
}

// Needs no engagement: the ring objects exist as soon as the port is constructed, with their pools
// filled and each operation pointer set, so callers need not test for null.
TEST_F(Dhi4EngageTest, RingObjectsCarryTheirPoolsAndPlaceholderSlots) {
    ASSERT_NO_FATAL_FAILURE(Build());
    // Ring 0 outside target mode; rings 1 and 2 from NumElsContext (64) and NumGenContext (256).
    const USHORT sizes[4] = {8, 64, 256, 128};
    for (unsigned r = 0; r < 4; ++r) {
        RingObject* common = port()->rings[r];
        ASSERT_NE(common, nullptr);
        EXPECT_EQ(common->ordinal, r);
        EXPECT_EQ(common->ops.port, port());
        EXPECT_EQ(common->poolSize, sizes[r]) << "ring " << r;
        EXPECT_NE(common->ops.StartIocbCommand, nullptr);
        EXPECT_NE(common->ops.QueueReceive, nullptr);
        EXPECT_NE(common->ops.RingAbortAll, nullptr);
        EXPECT_NE(common->ops.StartWQECommand, nullptr);
        EXPECT_NE(common->ops.ResetRing, nullptr);
    }
    EXPECT_TRUE(Traced("Dhi4AbRingConstructor: Constructed Ring Object for ring: 3, type: 3..."));

    // Until submission exists a request completes at once with local reject, no resources.
    IocbContext* context = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(port()->rings[1], nullptr, nullptr, &context),
              STATUS_SUCCESS);
    // A completion routine is a plain function pointer, and only a lambda without captures
    // converts to one. The result therefore goes through a static, which is reset below because it
    // outlives a single run of the test.
    static IocbContext* completed;
    completed = nullptr;
    context->completionRoutine = [](IocbContext* c, PVOID) { completed = c; };
    port()->rings[1]->ops.StartIocbCommand(port()->rings[1], context);
    // The completion runs inside the submit call, before it returns. Callers must not hold
    // anything across StartIocbCommand that the completion routine also needs.
    ASSERT_EQ(completed, context);
    EXPECT_EQ(context->response, context->iocb);
    EXPECT_EQ((context->iocb->ownerStatus & DHI_IOCB_STATUS_MASK) >> DHI_IOCB_STATUS_SHIFT,
              IOSTAT_LOCAL_REJECT);
    EXPECT_EQ(context->iocb->parameterBytes[0], DHI_REASON_NO_RESOURCES);
    // Completing a request does not free its context; the owner returns it to the pool of the ring
    // it came from.
    DhiCommonFreeIocbContext(port()->rings[1], context);
}

}  // namespace
