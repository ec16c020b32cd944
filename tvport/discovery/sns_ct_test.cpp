// Name-server CT requests as the driver builds them: the bytes and the request length of every
// command, for the physical port and a virtual port, on a bare adapter record.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tvport/core/devext.h"
#include "tvport/core/io.h"
#include "tvport/core/queues.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"
#include "tvport/testing/tv_fixture.h"

namespace {

// The header every request starts with: revision 1, GS type FC, subtype 02, then the code.
std::vector<uint8_t> Header(uint16_t code, uint16_t size_words = 0) {
    // The code and the size are stored big-endian at offsets 8 and 10, so a size of 148 words
    // gives 0x00, 0x94 at 10 and 11. A payload begins at offset 16, which the fixed offsets in the
    // tests below build on.
    return {0x01,
            0,
            0,
            0,
            0xFC,
            0x02,
            0,
            0,
            uint8_t(code >> 8),
            uint8_t(code),
            uint8_t(size_words >> 8),
            uint8_t(size_words),
            0,
            0,
            0,
            0};
}

// The first part is taken by value so that it can be extended and handed back, which lets calls
// nest: header, then payload, then text.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the characters without a terminating zero; the zeros after a text come from the padding
// in the byte comparison.
std::vector<uint8_t> Text(const std::string& s) {
    return {s.begin(), s.end()};
}

// The two ports' addresses differ in the last byte and their node names in the first two, so a
// request that took the other port's values fails the comparison.
const uint8_t kOwnId[3] = {0x0A, 0x0B, 0x0C};
const uint8_t kOwnNode[8] = {0x20, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
const uint8_t kVpId[3] = {0x0A, 0x0B, 0x0D};
const uint8_t kVpNode[8] = {0x2F, 0x01, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
// This text has 41 characters and the node text 32. The case table repeats both counts as
// literals, in the length bytes and in the request lengths, so changing a text means changing
// those numbers too.
const char kPortText[] = "Tavrin Port0 WWPN 21:00:00:00:5e:25:32:a0";
const char kNodeText[] = "TV2532 FW:v8.08.01 DVR:v2.1.4.10";

// The builder is called directly on a record that SetUp fills by hand, so no adapter is booted for
// these tests.
class SnsCtTest : public ::testing::Test {
  protected:
    void SetUp() override {
        a_ = std::make_unique<TvDeviceExtension>();
        // There is one entry more than MaxVp allows: index 3 is real memory but beyond the limit,
        // so the out-of-range test does not depend on what lies behind the vector.
        vps_.assign(4, TvVpTableEntry{});
        // The record holds a raw pointer into the vector's storage, so vps_ must not be resized or
        // reassigned after this.
        a_->VpTable = vps_.data();
        a_->MaxVp = 3;
        std::memcpy(a_->AdapterPortId, kOwnId, 3);
        std::memcpy(a_->NodeName, kOwnNode, 8);
        std::memcpy(vps_[1].PortId, kVpId, 3);
        std::memcpy(vps_[1].NodeName, kVpNode, 8);
        std::strcpy(vps_[1].VirtualName, "vport one");
        std::strcpy(a_->SymbolicPortName, kPortText);
        a_->SymbolicPortNameLength = UCHAR(std::strlen(kPortText));
        std::strcpy(a_->SymbolicNodeName, kNodeText);
        a_->SymbolicNodeNameLength = UCHAR(std::strlen(kNodeText));
        // With this fill a zero in the result proves that the builder wrote it, and a remaining
        // 0xEE that it left the byte alone.
        std::memset(buffer_, 0xEE, sizeof(buffer_));  // an earlier response's bytes
    }
    // Returns the request length the builder reports and leaves the bytes in buffer_. Repeated
    // calls in a test reuse the buffer without refilling it.
    ULONG Build(USHORT code, ULONG argument, ULONG response = 0) {
        return TvBuildSnsCtIu(a_.get(), buffer_, code, argument, response);
    }
    std::vector<uint8_t> Bytes(size_t n) const { return {buffer_, buffer_ + n}; }

    std::unique_ptr<TvDeviceExtension> a_;
    std::vector<TvVpTableEntry> vps_;
    UCHAR buffer_[512];
};

struct CtCase {
    const char* name;
    uint16_t code;
    ULONG argument;
    // Reaches the size field in only some commands: the cases with 608 and 2096 bytes expect (n -
    // 16) / 4 words, while the two 24-byte cases expect 0.
    ULONG response_bytes;
    USHORT port;
    // The length the builder returns, which can exceed the listed bytes: the GaNxt case lists 20
    // bytes but expects 281.
    ULONG length;
    std::vector<uint8_t> bytes;  // from offset 0; every later byte of the first 89 is zero
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of a dump of the struct.
void PrintTo(const CtCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<uint8_t> Rft() {
    // Four bytes of port address, then the start of a 32-byte type map. FC-4 type 8 is bit 8 of
    // the map's first big-endian word, 0x00000100, so the 0x01 falls in that word's third byte.
    std::vector<uint8_t> p = {0, 0x01, 0x02, 0x03, 0, 0, 0x01};
    // 4 address bytes and 32 map bytes make 36; with the 16-byte header that is the 52 expected in
    // the table.
    p.resize(36, 0);
    return Cat(Header(0x0217), p);
}

// The physical-port RnnId case passes 0x999999 and still expects the adapter's own address, so
// that command ignores its argument, while RftId and RffId carry theirs. In the RspnId cases the
// length byte is at 20, the text starts at 21 and the result is 41 + 22 = 63; in RsnnNn the length
// byte is at 24, the text starts at 25 and the result is 32 + 25 = 57.
const CtCase kCases[] = {
    // 608-byte response: (608 - 16) / 4 = 148 words.
    {"GaNxt", 0x0100, 0x010203, 608, 0, 281, Cat(Header(0x0100, 148), {0, 0x01, 0x02, 0x03})},
    {"GpnId", 0x0112, 0x010203, 24, 0, 20, Cat(Header(0x0112), {0, 0x01, 0x02, 0x03})},
    {"GfpnId", 0x011C, 0x0A0B0C, 24, 0, 20, Cat(Header(0x011C), {0, 0x0A, 0x0B, 0x0C})},
    // 131 entries of 16 bytes: (2096 - 16) / 4 = 520 words.
    {"GidFt", 0x0171, 0x00000008, 2096, 0, 20, Cat(Header(0x0171, 520), {0, 0, 0, 0x08})},
    {"GidFtWithoutArgumentSendsZeroes", 0x0171, 0, 2096, 0, 20,
     Cat(Header(0x0171, 520), {0, 0, 0, 0})},
    {"GnnFt", 0x0173, 0x01000008, 2096, 0, 20, Cat(Header(0x0173, 520), {0x01, 0, 0, 0x08})},
    {"RnnIdPhysicalPort", 0x0213, 0x999999, 0, 0, 28,
     Cat(Cat(Header(0x0213), {0, 0x0A, 0x0B, 0x0C}),
         {0x20, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0})},
    {"RnnIdVirtualPort", 0x0213, 0, 0, 1, 28,
     Cat(Cat(Header(0x0213), {0, 0x0A, 0x0B, 0x0D}),
         {0x2F, 0x01, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0})},
    {"RftId", 0x0217, 0x010203, 0, 0, 52, Rft()},
    {"RffId", 0x021F, 0x010203, 0, 0, 24,
     Cat(Header(0x021F), {0, 0x01, 0x02, 0x03, 0, 0, 0x02, 0x08})},
    {"RspnIdPhysicalPort", 0x0218, 0, 0, 0, 41 + 22,
     Cat(Cat(Header(0x0218), {0, 0x0A, 0x0B, 0x0C, 41}), Text(kPortText))},
    // A virtual port: its own name, the physical port's length byte.
    {"RspnIdVirtualPort", 0x0218, 0, 0, 1, 41 + 22,
     Cat(Cat(Header(0x0218), {0, 0x0A, 0x0B, 0x0D, 41}), Text("vport one"))},
    {"RsnnNn", 0x0239, 0, 0, 0, 32 + 25,
     Cat(Cat(Header(0x0239), {0x20, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0, 32}),
         Text(kNodeText))},
    {"OtherCommandGoesOutLong", 0x0121, 0x010203, 0, 0, 281,
     Cat(Header(0x0121), {0, 0x01, 0x02, 0x03})},
};

// Adds the parameter to the plain fixture by inheritance, so that SnsCtTest itself stays usable
// for the TEST_F cases.
class SnsCtBytes : public SnsCtTest, public ::testing::WithParamInterface<CtCase> {};

TEST_P(SnsCtBytes, RequestBytesAndLength) {
    const CtCase& c = GetParam();
    // The builder reads the port from the record rather than from an argument, so it has to be set
    // before Build; 0 is the physical port.
    a_->CurrentVpIndex = c.port;
    EXPECT_EQ(Build(c.code, c.argument, c.response_bytes), c.length);
    std::vector<uint8_t> expected = c.bytes;
    // 89 bytes reach the end of the longest text field: 16 of header, 8 of node name, 1 length
    // byte and 64 of text. Padding with zeros also checks that the builder cleared the 0xEE fill
    // up to there.
    expected.resize(89, 0);
    EXPECT_EQ(Bytes(89), expected);
}

// The case name becomes the test's suffix, so it must be unique and made of characters GoogleTest
// accepts in a name, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(SnsCt, SnsCtBytes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both names are 100 characters long, so the length byte, the returned length and the copied text
// must all be limited to 64, not just one of them.
TEST_F(SnsCtTest, SymbolicNamesAreCutToTheirSixtyFourByteFields) {
    const std::string longName(100, 'n');
    std::strcpy(a_->SymbolicNodeName, longName.c_str());
    a_->SymbolicNodeNameLength = 100;
    std::strcpy(a_->SymbolicPortName, longName.c_str());
    a_->SymbolicPortNameLength = 100;
    EXPECT_EQ(Build(0x0239, 0), 64u + 25);
    EXPECT_EQ(buffer_[24], 64);
    // The text starts at 25, so its 64th character is at 25 + 63 = 88.
    EXPECT_EQ(buffer_[88], 'n');
    EXPECT_EQ(buffer_[89], 0xEE) << "nothing written past the field";
    // Built over the previous request on purpose: offsets 25 to 88 still hold 'n' when this call
    // starts.
    EXPECT_EQ(Build(0x0218, 0), 64u + 22);
    EXPECT_EQ(buffer_[20], 64);
    EXPECT_EQ(buffer_[84], 'n');
    // The shorter layout ends its text at 21 + 63 = 84. Offset 85 held an 'n' from the first
    // request, so a zero here shows that the buffer is cleared before each build.
    EXPECT_EQ(buffer_[85], 0);
}

TEST_F(SnsCtTest, PortBeyondTheTableSendsOnlyTheLengthOfItsName) {
    // Valid indexes are 0 to 2, so the limit itself is the first one refused.
    a_->CurrentVpIndex = 3;  // MaxVp is 3
    EXPECT_EQ(Build(0x0218, 0), 41u + 22);
    EXPECT_EQ(buffer_[20], 41);
    // Offsets 21 to 84 are the whole 64-byte text field; the length byte before it still counts 41
    // characters.
    for (int i = 21; i < 85; ++i)
        EXPECT_EQ(buffer_[i], 0) << i;
}

// ---- the CT pass-through sender on the model -------------------------------------------------

// One processor, so that queue 0 alone serves; the firmware stops consuming request entries,
// so that what the sender leaves on the ring can be read.
class CtSendTest : public tv::testing::IoTest {
  protected:
    void SetUp() override {
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
    }
    // Each test calls this first. It is a void function because ASSERT macros return from the
    // function they stand in, and q_ can only be looked up once Boot has set up the queues.
    void Begin() {
        ASSERT_NE(Boot(0x2532), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        model_->faults().request_ring_stalled = true;
        q_ = TvGetQueueDescriptor(a_, 0);
        ASSERT_NE(q_, nullptr);
    }
    // Sends 20 command bytes at `command`, the response into the same buffer (0x110 bytes).
    ULONG Send(ULONG64 command, UCHAR server = TV_CT_SERVER_NAME, UCHAR vp = 0) {
        ULONG result = 0;
        AsDriver(sim::kDispatchLevel, [&] {
            // The 20, the 0x110 and the 11 come back in the expected entry as 0x14, as 0x10 0x01
            // and as 0x0B. Command and response share one address, so both address fields of the
            // entry are equal.
            result = TvSendSrblessCtCommandToRcp(a_, server, command, 20, command, 0x110, 11, vp);
        });
        return result;
    }
    ULONG64 NsBuffer() const { return a_->UncachedRegionPhysical[TV_UR_NS_CT]; }
    // Ring entries are 64 bytes each; the index is not wrapped here, so callers pass a position
    // taken from RequestIn.
    const UCHAR* Entry(USHORT index) const { return q_->RequestRing + index * 64; }
    bool EntryIsZero(USHORT index) const {
        const UCHAR zero[64] = {};
        return std::memcmp(Entry(index), zero, 64) == 0;
    }
    TvQueueDescriptor* q_ = nullptr;
};

TEST_F(CtSendTest, NameServerEntryBytesAndSignature) {
    Begin();
    // An owed marker would go out first and take the ring position read below.
    a_->bSendMarkerFlag = 0;
    // Position and handle are read before the send, because a successful send moves both on.
    const USHORT in = q_->RequestIn;
    const ULONG slot = q_->NextHandle + 1;
    const ULONG64 address = NsBuffer();
    ASSERT_EQ(Send(address, TV_CT_SERVER_NAME, 2), 0u);
    std::vector<uint8_t> a(8);
    for (int i = 0; i < 8; ++i)
        a[i] = uint8_t(address >> (8 * i));
    // clang-format off
    const std::vector<uint8_t> expected = {
        0x29, 0x01, 0x85, 0x00, uint8_t(slot), uint8_t(slot >> 8), 0, 0,  // type, handle
        0, 0, 0xFC, 0x07, 0x01, 0x00, 0x02, 0x00,        // status, 7FC, 1 segment, VP 2
        0x0B, 0x00, 0, 0, 0x01, 0x00, 0, 0,              // 11 s, 1 response segment
        0, 0, 0, 0, 0, 0, 0, 0,
        0x10, 0x01, 0, 0, 0x14, 0, 0, 0,                 // response 0x110, command 20 bytes
        a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],  // command address
        0x14, 0, 0, 0, a[0], a[1], a[2], a[3],           // its length, the response address
        a[4], a[5], a[6], a[7], 0x10, 0x01, 0, 0};       // and length
    // clang-format on
    EXPECT_EQ(std::vector<uint8_t>(Entry(in), Entry(in) + 64), expected);
    // The handle in the entry is also the index into the outstanding table, where the signature
    // tells whose request a completion belongs to.
    EXPECT_EQ(q_->Outstanding[slot], 0x010CBD0Fu) << "the name-server signature";
    EXPECT_EQ(q_->RequestIn, (in + 1) % a_->RequestRingDepth);
}

TEST_F(CtSendTest, SignatureFollowsTheCommandBuffer) {
    Begin();
    struct Case {
        ULONG64 address;
        ULONG64 signature;
    };
    const Case cases[] = {
        {a_->UncachedRegionPhysical[TV_UR_SHARED], 0x010CBD06},  // FDMI payloads
        {a_->UncachedRegionPhysical[TV_UR_GFO], 0x010CBD10},     // fabric priority
        {NsBuffer(), 0x010CBD0F},
    };
    for (const Case& c : cases) {
        // Read anew in each round, since the previous send used up a handle.
        const ULONG slot = q_->NextHandle + 1;
        ASSERT_EQ(Send(c.address), 0u);
        EXPECT_EQ(q_->Outstanding[slot], c.signature) << std::hex << c.address;
    }
}

TEST_F(CtSendTest, ManagementServerGoesToThePortsManagementLogin) {
    Begin();
    a_->LoopIdBase = 0x81;
    a_->CurrRcpConfig = 3;
    a_->VpTable[0].MsLoopId = 0;
    // With the table cleared no loop id is marked, so the outcome follows from the base alone:
    // 0x81 leads to 0x82 for the port whose MsLoopId is still 0.
    for (ULONG& w : a_->LoopIdTable)
        w = 0;
    const USHORT in = q_->RequestIn;
    ASSERT_EQ(Send(NsBuffer(), TV_CT_SERVER_MANAGEMENT, 0), 0u);
    EXPECT_EQ(a_->VpTable[0].MsLoopId, 0x82);
    // Bytes 10 and 11 hold the loop id in little-endian order, where the name-server entry above
    // has 0x07FC.
    EXPECT_EQ(Entry(in)[10], 0x82);
    EXPECT_EQ(Entry(in)[11], 0x00);
}

// Every failure leaves the ring position, the ring entry and the outstanding table as they were.
TEST_F(CtSendTest, FailuresLeaveRingAndSlotsAsTheyWere) {
    Begin();
    // The marker owed first and refused (no doorbell page): nothing goes out.
    const ULONG flags = q_->Flags;
    // Flags and doorbell are kept to be put back after the first two failures; the later ones need
    // a working doorbell.
    PUCHAR doorbell = q_->Doorbell;
    q_->Flags |= TV_QD_OWN_DOORBELL;
    q_->Doorbell = nullptr;
    a_->bSendMarkerFlag = 1;
    USHORT in = q_->RequestIn;
    ULONG outstanding = q_->OutstandingCount;
    EXPECT_EQ(Send(NsBuffer()), 1u);
    EXPECT_TRUE(HasLine("TvSendSrblessCtCommandToRcp: Error sending marker"));
    // No marker owed, the doorbell refused: the entry is withdrawn.
    a_->bSendMarkerFlag = 0;
    EXPECT_EQ(Send(NsBuffer()), 2u);
    EXPECT_EQ(q_->RequestIn, in);
    EXPECT_TRUE(EntryIsZero(in));
    EXPECT_EQ(q_->OutstandingCount, outstanding);
    // NextHandle still names the slot that was tried, and a zero there means free.
    EXPECT_EQ(q_->Outstanding[q_->NextHandle], 0u) << "the slot given back";
    q_->Flags = flags;
    q_->Doorbell = doorbell;

    // No free outstanding slot.
    const ULONG slots = q_->SlotCount != 0 ? q_->SlotCount : TV_QD_OUTSTANDING_SLOTS;
    // The table is saved because the loop below fills just the free slots; entries really
    // outstanding keep their values, and the later sends need the free slots back.
    std::vector<ULONG64> saved(q_->Outstanding, q_->Outstanding + slots);
    for (ULONG s = 0; s < slots; ++s)
        if (q_->Outstanding[s] == 0)
            q_->Outstanding[s] = 0x010CBD0F;
    EXPECT_EQ(Send(NsBuffer()), 3u);
    EXPECT_TRUE(HasLine("TvSendSrblessCtCommandToRcp24: No tag handles left"));
    EXPECT_EQ(q_->RequestIn, in);
    EXPECT_TRUE(EntryIsZero(in));
    std::copy(saved.begin(), saved.end(), q_->Outstanding);

    // A full ring: the firmware consumes nothing, so depth - 1 entries fit.
    ULONG sent = 0;
    // The bound on sent ends the loop even if the ring were never reported full.
    while (sent <= a_->RequestRingDepth && Send(NsBuffer()) == 0)
        ++sent;
    // One entry stays empty so that a full ring differs from an empty one, and entries already
    // waiting take room as well. With a depth of 128, in at 5 and out at 3, two are waiting and
    // 125 more fit.
    EXPECT_EQ(sent, ULONG(a_->RequestRingDepth - 1 -
                          ((in + a_->RequestRingDepth - q_->RequestOut) % a_->RequestRingDepth)));
    EXPECT_TRUE(HasLine("TvSendSrblessCtCommandToRcp24: Request Q is full"));
    outstanding = q_->OutstandingCount;
    in = q_->RequestIn;
    // A full ring gives the same result, 2, as a refused doorbell; the trace line tells them
    // apart.
    EXPECT_EQ(Send(NsBuffer()), 2u);
    EXPECT_EQ(q_->RequestIn, in);
    EXPECT_EQ(q_->OutstandingCount, outstanding);
}

// Mailbox-style commands as entries: a fabric-port login and logout go as login entries, any
// other command as a mailbox entry; the logout carries its own signature.
TEST_F(CtSendTest, MailboxWordsBecomeLoginOrMailboxEntries) {
    Begin();
    a_->bSendMarkerFlag = 0;
    struct Case {
        // In the first login case word 1 becomes the loop id, 0x23 0x01, and words 2 and 3 join to
        // the address 0x010203, stored low byte first. The option 0x0002 moves up four bits to
        // 0x0020, and the port, 3, follows it.
        std::vector<uint16_t> words;  // 0 command, 1-3, 4 option, 5, 6, 7, 8, 9
        // In the mailbox case words 0 to 3 fill offsets 8 to 15, word 6 goes to 20, word 7 to 22,
        // word 9 to 26 and word 4 to 28. Words 5 and 8 carry values that must not show up in this
        // range.
        std::vector<uint8_t> bytes;   // entry bytes 0-3 and 8-31
        uint32_t signature;
    };
    // clang-format off
    const Case cases[] = {
        {{0x006F, 0x0123, 0x0001, 0x0203, 0x0002, 0, 0, 0, 0, 0},
         {0x52, 0x01, 0x85, 0x00,
          0, 0, 0x23, 0x01, 0x20, 0x00, 0x03, 0x00, 0x03, 0x02, 0x01, 0x00,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x010CBD0F},
        {{0x0071, 0x0124, 0x0001, 0x0204, 0x0008, 0, 0, 0, 0, 0},
         {0x52, 0x01, 0x85, 0x00,
          0, 0, 0x24, 0x01, 0x80, 0x00, 0x03, 0x00, 0x04, 0x02, 0x01, 0x00,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x010CBD0D},
        {{0x0070, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888, 0x9999},
         {0x39, 0x01, 0x80, 0x00,
          0x70, 0x00, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0, 0, 0, 0,
          0x66, 0x66, 0x77, 0x77, 0, 0, 0x99, 0x99, 0x44, 0x44, 0, 0}, 0x010CBD0F},
    };
    // clang-format on
    for (const Case& c : cases) {
        const USHORT in = q_->RequestIn;
        const ULONG slot = q_->NextHandle + 1;
        USHORT words[32] = {};
        std::copy(c.words.begin(), c.words.end(), words);
        // Starts as a failure, so the check below passes only if the call really ran and returned
        // 0.
        ULONG result = 1;
        AsDriver(sim::kDispatchLevel, [&] { result = TvSendSrblessMbxCommandToRcp(a_, words, 3); });
        ASSERT_EQ(result, 0u) << std::hex << c.words[0];
        // Bytes 4 to 7 are left out because the handle changes from send to send; its low byte is
        // checked separately.
        std::vector<uint8_t> got(Entry(in), Entry(in) + 4);
        got.insert(got.end(), Entry(in) + 8, Entry(in) + 32);
        EXPECT_EQ(got, c.bytes) << std::hex << c.words[0];
        EXPECT_EQ(Entry(in)[4], uint8_t(slot)) << "the handle is the slot";
        EXPECT_EQ(q_->Outstanding[slot], c.signature) << std::hex << c.words[0];
    }
}

// ---- polled registrations on the switch's name server ----------------------------------------

TEST_F(CtSendTest, PolledRegistrationsReachTheNameServer) {
    Begin();
    // Undoes the stall from Begin, since this test reads the outcome at the switch and not entries
    // left on the ring.
    model_->faults().request_ring_stalled = false;
    // The address the switch gave the adapter, as the discovery pass learns it from GET_ID.
    uint32_t own = 0;
    for (const sim::fabric::NameServerEntry& n : fabric_->name_server_entries())
        if (n.port_name == 0x210000005E2532A0ull)
            own = n.port_id;
    ASSERT_NE(own, 0u);
    // The address is split high byte first: 0x010203 would give 0x01, 0x02, 0x03.
    a_->AdapterPortId[0] = uint8_t(own >> 16);
    a_->AdapterPortId[1] = uint8_t(own >> 8);
    a_->AdapterPortId[2] = uint8_t(own);
    AsDriver(sim::kPassiveLevel, [&] {
        TvRegisterRcpDevice(a_);
        TvRegisterRcpFeature(a_);
        TvRegisterRcpNodeName24(a_);
        TvRegisterRcpSymbolicNodeName24(a_);
    });
    const sim::fabric::NameServerEntry* e = fabric_->name_server_entry(own);
    ASSERT_NE(e, nullptr) << std::hex << own;
    EXPECT_TRUE(e->is_fc4_type(0x08));
    EXPECT_FALSE(e->is_fc4_type(0x28)) << "FCP only";
    // Must hold before the next line, because at() throws for a missing key.
    ASSERT_EQ(e->fc4_features.count(0x08), 1u);
    EXPECT_EQ(e->fc4_features.at(0x08), 0x02) << "initiator";
    EXPECT_EQ(e->node_name, 0x200000005E2532A0ull);
    EXPECT_EQ(e->symbolic_node_name, std::string(a_->SymbolicNodeName, a_->SymbolicNodeNameLength));
    for (const char* line : {"TvRegisterRcpDevice: Register FC-4 type returned success",
                             "TvRegisterRcpFeature: Register FC-4 feature succeeded",
                             "TvRegisterRcpNodeName24: Register NN succeeded",
                             "TvRegisterRcpSymbolicNodeName24: Register Symbolic NN succeeded"})
        EXPECT_TRUE(HasLine(line)) << line;
}

TEST_F(CtSendTest, PolledRegistrationFailuresAreTold) {
    Begin();
    model_->faults().request_ring_stalled = false;
    // A registration for an address not the port's own is rejected (reason 9, unable to
    // perform).
    a_->AdapterPortId[0] = 0x7E, a_->AdapterPortId[1] = 0x7E, a_->AdapterPortId[2] = 0x7E;
    AsDriver(sim::kPassiveLevel, [&] { TvRegisterRcpNodeName24(a_); });
    EXPECT_TRUE(HasLine("TvRegisterRcpNodeName24: Register NN failed, Status 8001 ReasonCode 9"));
    EXPECT_FALSE(HasLine("TvRegisterRcpNodeName24: Register NN succeeded"));
    // The command itself now fails, so the driver must report the mailbox status and not a reject
    // from the name server.
    model_->fail_mailbox(0x0054, 0x4005);
    AsDriver(sim::kPassiveLevel, [&] { TvRegisterRcpNodeName24(a_); });
    EXPECT_TRUE(HasLine("TvRegisterRcpNodeName24: EXECUTE_COMMAND_IOCB failed, MbStatus 4005"));
    a_->FwDumpFlag |= TV_FWD_DISABLED;  // the dump the engine starts goes no further
    // Here no answer comes at all, the third way to fail after a reject and an error status.
    model_->drop_mailbox(0x0054);
    AsDriver(sim::kPassiveLevel, [&] { TvRegisterRcpFeature(a_); });
    EXPECT_TRUE(HasLine("TvRegisterRcpFeature: SEND_SNS_COMMAND fatal error"));
}

}  // namespace
