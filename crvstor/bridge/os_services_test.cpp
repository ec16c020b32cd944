// OS services: checked lists, memory and string helpers, symbolic names, version, time
// increment and the PCI-bridge registry probe.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/registry.h"
#include "platform/kernel/kernel.h"

namespace {

using crv::testing::CrvAdapterTest;
using OsServicesTest = CrvAdapterTest;

// The list links through the embedded LIST_ENTRY and owns nothing. CONTAINING_RECORD steps back
// from a link's address to the Item around it, so the tests can read value from whatever entry a
// removal returns.
struct Item {
    LIST_ENTRY link;
    int value;
};

// Tail inserts with head removals give first-in, first-out order. Taking out the middle entry must
// join its neighbours, so 1 and then 3 come back and the list ends empty.
TEST_F(OsServicesTest, ListsKeepOrder) {
    LIST_ENTRY head;
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};
    CrvSanityInitializeListHead(&head);
    EXPECT_TRUE(CrvSanityIsListEmpty(&head));
    CrvSanityInsertTailList(&head, &a.link);
    CrvSanityInsertTailList(&head, &b.link);
    CrvSanityInsertTailList(&head, &c.link);
    CrvSanityRemoveEntryList(&b.link);
    EXPECT_EQ(CONTAINING_RECORD(CrvSanityRemoveHeadList(&head), Item, link)->value, 1);
    EXPECT_EQ(CONTAINING_RECORD(CrvSanityRemoveHeadList(&head), Item, link)->value, 3);
    EXPECT_TRUE(CrvSanityIsListEmpty(&head));
}

// The fast-fail stops the machine; the child prints the broken rule before it ends.
void ReportToStderr(sim::Host& host) {
    // EXPECT_DEATH matches its pattern against the child's stderr, so the violation text has to be
    // written there for the death tests below to see it.
    host.set_violation_handler(
        [](const sim::Violation& v) { std::fprintf(stderr, "%s\n", v.text().c_str()); });
}

// The list is sound until a's forward link is overwritten. The second insert reaches a as the
// current tail, and a tail whose Flink is not the head is what the check must catch.
void InsertIntoCorruptList(sim::Host& host) {
    ReportToStderr(host);
    LIST_ENTRY head;
    Item a{{}, 1};
    Item b{{}, 2};
    CrvSanityInitializeListHead(&head);
    CrvSanityInsertTailList(&head, &a.link);
    a.link.Flink = &b.link;  // the last entry no longer points at the head
    CrvSanityInsertTailList(&head, &b.link);
}

// Once b.Blink is the head, following b.Blink->Flink leads to a instead of back to b. Unlinking on
// such links would drop a from the list without notice, so the removal must stop.
void RemoveWithBrokenNeighbour(sim::Host& host) {
    ReportToStderr(host);
    LIST_ENTRY head;
    Item a{{}, 1};
    Item b{{}, 2};
    CrvSanityInitializeListHead(&head);
    CrvSanityInsertTailList(&head, &a.link);
    CrvSanityInsertTailList(&head, &b.link);
    b.link.Blink = &head;  // b's back link skips a
    CrvSanityRemoveEntryList(&b.link);
}

// The statement runs in a child process, so the handler it installs and the list it corrupts do
// not reach the parent's host.
TEST_F(OsServicesTest, InsertIntoCorruptListFastFails) {
    EXPECT_DEATH(InsertIntoCorruptList(host), "corrupt list entry");
}

TEST_F(OsServicesTest, RemoveWithBrokenNeighbourFastFails) {
    EXPECT_DEATH(RemoveWithBrokenNeighbour(host), "corrupt list entry");
}

TEST_F(OsServicesTest, MemoryHelpers) {
    UCHAR a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UCHAR b[8] = {1, 2, 3, 9, 5, 6, 7, 8};
    EXPECT_EQ(CrvSanityMemCompare(a, a, 8), 0);
    // The result is the difference of the first unequal bytes, not just a sign: index 3 holds 4
    // and 9, giving -5 here and 5 with the arguments swapped.
    EXPECT_EQ(CrvSanityMemCompare(a, b, 8), 4 - 9);
    EXPECT_EQ(CrvSanityMemCompare(b, a, 8), 9 - 4);
    UCHAR target[8] = {};
    CrvSanityMemCopy(target, a, 0);
    // A negative length must copy nothing, just like zero. Taken as an unsigned count it would run
    // far past both buffers.
    CrvSanityMemCopy(target, a, -3);
    EXPECT_TRUE(CrvSanityIsZeroBuffer(target, 8));
    CrvSanityMemCopy(target, a, 8);
    EXPECT_EQ(std::memcmp(target, a, 8), 0);
    // A plain forward byte copy would spread a[0] over the whole range and leave a[6] at 1. A
    // correct move gives 1, 1, 2, 3, 4, 5, 6, 8.
    CrvSanityMemMove(a + 1, a, 6);  // overlapping
    EXPECT_EQ(a[1], 1);
    EXPECT_EQ(a[6], 6);
    ULONG64 words[2] = {0x1111, 0x2222};
    ULONG64 copy[2] = {};
    // The count is in 64-bit words. If it were taken as bytes, copy[1] would still be zero.
    CrvSanityCopyWithBarrier(copy, words, 2);
    EXPECT_EQ(copy[1], 0x2222u);
}

struct EqualCase {
    const char* a;
    const char* b;
    BOOLEAN ignoreCase;
    bool equal;
};

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of EqualCase.
void PrintTo(const EqualCase& c, std::ostream* os) {
    *os << '"' << c.a << "\" vs \"" << c.b << '"';
}

class StringsEqualTest : public ::testing::TestWithParam<EqualCase> {};

TEST_P(StringsEqualTest, ComparesPrintableRuns) {
    const EqualCase& c = GetParam();
    EXPECT_EQ(CrvSanityStringsEqual(c.a, c.b, c.ignoreCase) != 0, c.equal) << c.a << " / " << c.b;
}

// A run ends at the first unprintable character, so an empty string equals a lone tab. A longer
// run is not equal to its own prefix, as "abcd" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringsEqualTest,
    ::testing::Values(EqualCase{"ABC", "abc\n", TRUE, true},  // the line feed ends the run
                      EqualCase{"ABC", "abcd", TRUE, false}, EqualCase{"ABC", "abc", FALSE, false},
                      EqualCase{"abc", "abc", FALSE, true}, EqualCase{"", "\t", TRUE, true},
                      EqualCase{"EnableNPIV=0", "enablenpiv=0", TRUE, true}),
    [](const ::testing::TestParamInfo<EqualCase>& info) {
        const EqualCase& c = info.param;
        auto spelled = [](const char* text) {
            // An empty string is spelled out, since otherwise one side of the case name would
            // vanish.
            std::string s = *text ? "" : "empty";
            for (const char* p = text; *p; ++p) {
                s += *p == '\n'   ? std::string(" LF")
                     : *p == '\t' ? std::string(" TAB")
                                  : std::string(1, *p);
            }
            return s;
        };
        return sim::testing::CaseName(spelled(c.a) + " vs " + spelled(c.b) +
                                      (c.ignoreCase ? " any case" : " exact case"));
    });

TEST_F(OsServicesTest, WideAndNarrowCopies) {
    WCHAR wide[8];
    // The '#' filler shows any write beyond what a copy is allowed to touch.
    std::fill(std::begin(wide), std::end(wide), u'#');
    CrvSanityAnsiToWide(wide, "abc", 2);  // exactly two characters
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[1], u'b');
    EXPECT_EQ(wide[2], u'#');
    char narrow[8];
    std::memset(narrow, '#', sizeof(narrow));
    // The copy stops after the NUL and does not pad: with a count of 8, narrow[3] keeps its
    // filler.
    CrvSanityWideToAnsi(narrow, u"xy", 8);  // up to and including the NUL
    EXPECT_STREQ(narrow, "xy");
    EXPECT_EQ(narrow[3], '#');
    std::memset(narrow, '#', sizeof(narrow));
    // The count runs out before the NUL, so no terminator is written and the result is compared by
    // length instead of as a C string.
    CrvSanityWideToAnsi(narrow, u"xyz", 2);
    EXPECT_EQ(std::string(narrow, 3), "xy#");
    char copy[8];
    CrvSanityStrCopy(copy, "hello");
    EXPECT_STREQ(copy, "hello");
    EXPECT_EQ(CrvSanityStrLen("hello"), 5u);
}

TEST_F(OsServicesTest, SymbolicNameFormsUseTheWwpnBytesInMemoryOrder) {
    char name[CRV_SYMBOLIC_NAME_SIZE];
    const UCHAR wwpn[8] = {0x10, 0x00, 0x00, 0x5E, 0x90, 0x12, 0x34, 0x56};
    ULONG low, high;
    // Copying the bytes keeps their memory order inside the two words. On a little-endian host low
    // is 0x5E000010, so a formatter that printed the words as plain numbers would reverse each
    // group of four.
    std::memcpy(&low, wwpn, 4);
    std::memcpy(&high, wwpn + 4, 4);
    // Virtual port 0 gives the short form, and the name passed with it does not appear.
    CrvSanityMakeSymbolicName(low, high, 0, "ignored", name);
    EXPECT_STREQ(name, "Corvane PPN-10:00:00:5E:90:12:34:56");
    CrvSanityMakeSymbolicName(low, high, 7, "vport-seven", name);
    EXPECT_STREQ(name, "Corvane PPN-10:00:00:5E:90:12:34:56 Vport-7 VName-vport-seven");
    // A 200-character name cannot fit, so the result is cut to 127 characters and still ends in a
    // NUL.
    std::string longName(200, 'n');
    CrvSanityMakeSymbolicName(low, high, 255, longName.c_str(), name);
    EXPECT_EQ(std::strlen(name), 127u);
}

TEST_F(OsServicesTest, OsVersionReportsServerAndWorkstation) {
    RTL_OSVERSIONINFOEXW version;
    ULONG major = 0, minor = 0;
    BOOLEAN server = FALSE;
    sim::kernel::OsVersion v;
    v.major = 6;
    v.minor = 3;
    v.product_type = VER_NT_SERVER;
    sim::kernel::set_os_version(host, v);
    EXPECT_TRUE(CrvSanityGetOsVersion(&version, &major, &minor, &server));
    EXPECT_EQ(major, 6u);
    EXPECT_EQ(minor, 3u);
    EXPECT_TRUE(server);
    // server is still TRUE from the first call, so the second call has to write FALSE itself for
    // the check to pass.
    v.product_type = VER_NT_WORKSTATION;
    sim::kernel::set_os_version(host, v);
    EXPECT_TRUE(CrvSanityGetOsVersion(&version, &major, &minor, &server));
    EXPECT_FALSE(server);
}

TEST_F(OsServicesTest, TimeIncrementIsInTimesHundred) {
    // KeQueryTimeIncrement counts in 100-nanosecond units, so the product is in nanoseconds.
    EXPECT_EQ(CrvSanityQueryTimeIncrement(), KeQueryTimeIncrement() * 100);
}

TEST_F(OsServicesTest, BridgeProbeOpensTheBridgesEnumKey) {
    const char* key =
        "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1022&DEV_7450&SUBSYS_00000000&REV_13";
    EXPECT_FALSE(CrvSanityIsAmd8131Present());
    host.registry().create_key(key);
    EXPECT_TRUE(CrvSanityIsAmd8131Present());
    // The probe has just found the key, which is the path that opens a handle. An empty list shows
    // that it was closed again.
    EXPECT_TRUE(sim::kernel::open_handles(host, crv::testing::kDriverName).empty());
    // A key with only the vendor and device part must not count; the probe needs the full name
    // with subsystem and revision.
    host.registry().delete_key(key);
    host.registry().create_key(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1022&DEV_7450");
    EXPECT_FALSE(CrvSanityIsAmd8131Present());
}

}  // namespace
