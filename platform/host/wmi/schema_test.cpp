// MOF parsing and data-block layout: the standard adapter class laid out at the documented
// offsets, alignment of mixed items, arrays sized by another item, and parse errors that name
// the class and line. Hostile blocks (counts and string lengths past the end) are refused.
#include "wmi/schema.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wmi/service.h"

namespace sim::wmi {
namespace {

// Returns a set by value holding the classes of standard_mof(). A function with a result cannot
// use ASSERT_TRUE, which returns void, so a parse failure is recorded here and the caller goes on;
// callers stop at their own check of find(). Pointers from find() refer to schemas the set owns,
// so each test keeps its set in a local.
SchemaSet standard() {
    SchemaSet set;
    std::string error;
    EXPECT_TRUE(set.add_mof(standard_mof(), &error)) << error;
    return set;
}

// Copies the two bytes instead of casting the pointer, since counts can sit at offsets with no
// alignment guarantee. The result is in host order, which matches the block on a little-endian
// host. The caller must keep at + 2 within the vector.
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

TEST(WmiSchema, AdapterAttributesLayOutAtTheDocumentedOffsets) {
    SchemaSet set = standard();
    // The lower-case spelling is deliberate input: lookup by name must ignore case.
    const ClassSchema* c = set.find("msfc_fcadapterhbaattributes");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->guid.has_value());
    EXPECT_EQ(guid_text(*c->guid), "{F8F3EA26-AB2C-4593-8B84-C56428E6BEDB}");
    EXPECT_FALSE(c->event);
    Instance i;
    i.put("UniqueAdapterId", Value::of_unsigned(0x1122334455667788ull));
    // An eight-byte array has byte alignment, so it can sit at 12, where a 64-bit integer would
    // have moved to 16.
    i.put("NodeWWN", Value::of_bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    i.put("VendorSpecificID", Value::of_unsigned(0x20311077));
    // The strings are counted with the full field size, as the drivers fill them.
    i.put("Manufacturer", Value::of_string(std::u16string(64, u'M')));
    i.put("SerialNumber", Value::of_string(std::u16string(64, u'S')));
    // Nine strings of 256 characters take 2 + 512 = 514 bytes each. Model starts at 288, so
    // ModelDescription is at 802 and MfgDomain at 288 + 8 * 514 = 4400, which ends at 4914.
    for (const char* name :
         {"Model", "ModelDescription", "NodeSymbolicName", "HardwareVersion", "DriverVersion",
          "OptionROMVersion", "FirmwareVersion", "DriverName", "MfgDomain"}) {
        i.put(name, Value::of_string(std::u16string(256, u'x')));
    }
    std::vector<uint8_t> block;
    std::string error;
    ASSERT_TRUE(encode(set, c->properties, i, block, &error)) << error;
    // encode stops after the last item and adds no tail padding; a caller that needs the rounded
    // size has to round it itself.
    EXPECT_EQ(block.size(), 4914u);       // 4920 with the block's 8-byte rounding
    EXPECT_EQ(block[12], 1);              // NodeWWN
    // The low byte of 0x20311077 comes first, as the block is little-endian.
    EXPECT_EQ(block[20], 0x77);           // VendorSpecificID
    // The count is in bytes, not characters: 64 UTF-16 units give 128. The next string follows at
    // 28 + 2 + 128 = 158.
    EXPECT_EQ(u16_at(block, 28), 128);    // Manufacturer
    EXPECT_EQ(u16_at(block, 158), 128);   // SerialNumber
    EXPECT_EQ(u16_at(block, 288), 512);   // Model
    EXPECT_EQ(u16_at(block, 802), 512);   // ModelDescription
    EXPECT_EQ(u16_at(block, 4400), 512);  // MfgDomain
    // Decoding into a fresh instance shows that the values come from the block and not from what
    // was put in above.
    Instance back;
    ASSERT_TRUE(decode(set, c->properties, block.data(), block.size(), back, &error)) << error;
    EXPECT_EQ(back.get("VendorSpecificID")->u, 0x20311077u);
    EXPECT_EQ(back.get("NodeWWN")->bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(back.get("MfgDomain")->s, std::u16string(256, u'x'));
}

// A little-endian block written field by field at the offsets the drivers document.
struct Block {
    // Starts as zeros, so fields and padding that a test does not write read as zero.
    std::vector<uint8_t> bytes;
    explicit Block(size_t size) : bytes(size, 0) {}
    // T sets how many bytes are written, so callers name it explicitly: a plain literal would be
    // written as an int. The offset plus the size of T must stay within the block. Returning the
    // block lets writes be chained.
    template <class T>
    Block& at(size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    // Writes ascending bytes, so a field read from a shifted offset shows a different value:
    // fill(32, 16, 0xC0) leaves C0 to CF. Values wrap past 0xFF.
    Block& fill(size_t offset, size_t count, uint8_t first) {
        for (size_t i = 0; i < count; ++i)
            bytes[offset + i] = static_cast<uint8_t>(first + i);
        return *this;
    }
};

// Follows property names through embedded objects, so {"Statistics", "TxFrames"} looks up TxFrames
// inside the Statistics object. A missing name, a step through a value that holds no object and an
// empty path all give nullptr. Array elements are not entered. The result points into the instance
// and lasts no longer than the value there.
const Value* item(const Instance& i, const std::vector<const char*>& path) {
    const Instance* at = &i;
    const Value* v = nullptr;
    for (const char* name : path) {
        v = at != nullptr ? at->get(name) : nullptr;
        if (v == nullptr)
            return nullptr;
        at = v->object.get();
    }
    return v;
}

TEST(WmiSchema, StatisticsManagementAndLunMappingBlocksDecodeAtTheDocumentedOffsets) {
    SchemaSet set = standard();
    // One block with the values expected in it. The expected numbers are int64_t for signed and
    // unsigned properties alike; the loop below picks the member to compare by the value's kind.
    struct Case {
        const char* cls;
        size_t size;
        Block block;
        std::vector<std::pair<std::vector<const char*>, int64_t>> expected;
    };
    // HBAStatus ends at 12, but the embedded Statistics holds 64-bit counters and so starts at 16.
    // The first counter is -1, which also checks that the sign survives.
    Block stats(136);
    stats.at<uint64_t>(0, 0x1122334455667788ull).at<uint32_t>(8, 1).at<int64_t>(16, -1);
    // Counter k lies at 24 + 8 * k and holds 100 + k, so a value tells its own offset: 108 belongs
    // to k = 8, at 24 + 64 = 88. The last one, k = 13, is at 128 and ends the block at 136.
    for (size_t k = 0; k < 14; ++k)
        stats.at<int64_t>(24 + 8 * k, static_cast<int64_t>(100 + k));
    // The 16 bytes at 32 are not in the expected list; the comparison after encoding covers them.
    Block fc3(56);
    fc3.at<uint32_t>(16, 10)
        .at<uint32_t>(20, 0x010203)
        .at<uint16_t>(30, 0x1234)
        .fill(32, 16, 0xC0)
        .at<uint16_t>(50, 2);
    // Single-byte items need no alignment, so the block is an odd 19 bytes with no padding at its
    // end.
    Block map(19);
    map.fill(0, 16, 1).at<uint8_t>(16, 3).at<uint8_t>(17, 4).at<uint8_t>(18, 5);
    // One more byte at 16 moves the bus, target and LUN up by one compared with the block above.
    Block map_ex(20);
    map_ex.fill(0, 16, 1).at<uint8_t>(16, 9);
    map_ex.at<uint8_t>(17, 3).at<uint8_t>(18, 4).at<uint8_t>(19, 5);
    Block caps(4);
    caps.at<uint16_t>(2, 127);
    const Case cases[] = {
        {"MSFC_FibrePortHBAStatistics",
         136,
         stats,
         {{{"UniquePortId"}, 0x1122334455667788ll},
          {{"HBAStatus"}, 1},
          {{"Statistics", "SecondsSinceLastReset"}, -1},
          {{"Statistics", "TxFrames"}, 100},
          {{"Statistics", "DumpedFrames"}, 107},
          {{"Statistics", "LinkFailureCount"}, 108},   // offset 88
          {{"Statistics", "InvalidCRCCount"}, 113}}},  // offset 128
        {"MSFC_FC3MgmtInfo",
         56,
         fc3,
         {{{"unittype"}, 10},
          {{"PortId"}, 0x010203},
          {{"UDPPort"}, 0x1234},
          {{"TopologyDiscoveryFlags"}, 2}}},
        {"MSFC_NPIVLUNMappingInformation",
         19,
         map,
         {{{"OSBus"}, 3}, {{"OSTarget"}, 4}, {{"OSLUN"}, 5}}},
        {"MSFC_NPIVLUNMappingInformationEx",
         20,
         map_ex,
         {{{"OSScsiPort"}, 9}, {{"OSBus"}, 3}, {{"OSTarget"}, 4}, {{"OSLUN"}, 5}}},
        {"MSFC_FibrePortNPIVCapabilities", 4, caps, {{{"MaxNumberOfVirtualPorts"}, 127}}},
    };
    for (const Case& c : cases) {
        const ClassSchema* schema = set.find(c.cls);
        ASSERT_NE(schema, nullptr) << c.cls;
        EXPECT_TRUE(schema->guid.has_value()) << c.cls;
        // A new instance for each case keeps values of the previous class out of the comparison.
        Instance i;
        std::string error;
        ASSERT_TRUE(decode(set, schema->properties, c.block.bytes.data(), c.size, i, &error))
            << c.cls << ": " << error;
        for (const auto& [path, value] : c.expected) {
            const Value* v = item(i, path);
            ASSERT_NE(v, nullptr) << c.cls << " " << path.front();
            // A value fills i or u according to its kind, so reading the wrong member would
            // compare the default 0.
            EXPECT_EQ(v->kind == Value::Kind::Signed ? v->i : static_cast<int64_t>(v->u), value)
                << c.cls << " " << path.back();
        }
        // One byte short of the block: refused.
        EXPECT_FALSE(decode(set, schema->properties, c.block.bytes.data(), c.size - 1, i, &error))
            << c.cls;
        // Laid out again, the block is the same bytes.
        std::vector<uint8_t> again;
        // The instance has been through the refused decode by now, so this also requires that a
        // failed decode leaves it fit to encode to the full block. Padding has to come out as
        // zeros to match.
        ASSERT_TRUE(encode(set, schema->properties, i, again, &error)) << c.cls << ": " << error;
        EXPECT_EQ(again,
                  std::vector<uint8_t>(c.block.bytes.begin(), c.block.bytes.begin() + c.size))
            << c.cls;
    }
}

// The NPIV attributes block: a 20-byte header and 176-byte entries from offset 20, as many as
// NumberVirtualPorts says; a count past the block is refused.
TEST(WmiSchema, NpivAttributesCarryTheirCountedVirtualPortEntries) {
    SchemaSet set = standard();
    const ClassSchema* c = set.find("MSFC_FibrePortNPIVAttributes");
    ASSERT_NE(c, nullptr);
    // Two entries, at 20 and 196, make 372 bytes. The same block serves below for the counts that
    // are too large.
    Block b(20 + 2 * 176);
    b.fill(0, 8, 0x20).fill(8, 8, 0x50).at<uint32_t>(16, 2);
    // The port id and the second name character depend on e, and the WWPN starts at 0x30 or 0x38,
    // so reading the wrong entry is noticed. Bytes 160 to 167 of the entry stay zero.
    for (size_t e = 0; e < 2; ++e) {
        size_t at = 20 + 176 * e;
        b.at<uint32_t>(at + 4, static_cast<uint32_t>(0x010100 + e))
            .at<uint16_t>(at + 8, u'v')
            .at<uint16_t>(at + 10, static_cast<uint16_t>(u'0' + e))
            .fill(at + 136, 16, 0x70)
            .fill(at + 152, 8, static_cast<uint8_t>(0x30 + 8 * e))
            .fill(at + 168, 8, 0x90);
    }
    Instance i;
    std::string error;
    ASSERT_TRUE(decode(set, c->properties, b.bytes.data(), b.bytes.size(), i, &error)) << error;
    const Value* ports = i.get("VirtualPorts");
    ASSERT_NE(ports, nullptr);
    ASSERT_EQ(ports->items.size(), 2u);
    const Instance& second = *ports->items[1].object;
    EXPECT_EQ(second.get("FCId")->u, 0x010101u);
    // VirtualName is an array of 16-bit integers in this class, with no byte count in front, so
    // its characters are read as items and not through s.
    EXPECT_EQ(second.get("VirtualName")->items[0].u, uint64_t{u'v'});
    EXPECT_EQ(second.get("VirtualName")->items[1].u, uint64_t{u'1'});
    EXPECT_EQ(second.get("Tag")->bytes().front(), 0x70);
    EXPECT_EQ(second.get("WWPN")->bytes().front(), 0x38);
    // The field was filled from 0x90, so its eighth byte is 0x97.
    EXPECT_EQ(second.get("FabricName")->bytes().back(), 0x97);
    // No virtual ports: the header and one unused entry (196 bytes) decode to none.
    Block none(196);
    ASSERT_TRUE(decode(set, c->properties, none.bytes.data(), none.bytes.size(), i, &error))
        << error;
    // The instance still held two ports from the first decode, so decoding must replace the array
    // and not append to it. The 176 bytes after the header are left unread: a block may be longer
    // than its items need.
    EXPECT_TRUE(i.get("VirtualPorts")->items.empty());
    // A count of three in a block that holds two, and a count no block could hold.
    for (uint32_t hostile : {3u, 0xFFFFFFFFu}) {
        // Three entries would need 20 + 3 * 176 = 548 bytes, and the block has 372.
        b.at<uint32_t>(16, hostile);
        EXPECT_FALSE(decode(set, c->properties, b.bytes.data(), b.bytes.size(), i, &error))
            << hostile;
    }
}

// Method parameters of the adapter, event-control and virtual-port method classes, laid out as
// the drivers read and write them.
TEST(WmiSchema, StandardMethodParametersLayOutAsTheDriversReadThem) {
    SchemaSet set = standard();
    std::string error;
    const ClassSchema* adapter = set.find("MSFC_HBAAdapterMethods");
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(adapter->method("GetFC4Statistics"), nullptr);
    EXPECT_EQ(adapter->method("GetFC4Statistics")->id, 13u);
    Instance in;
    in.put("PortWWN", Value::of_bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    in.put("FC4Type", Value::of_unsigned(8));
    std::vector<uint8_t> input;
    ASSERT_TRUE(encode(set, adapter->method("GetFC4Statistics")->in, in, input, &error)) << error;
    // The one-byte FC4Type follows the eight bytes of PortWWN directly. The schema's type decides
    // the width, although the value was put as a 64-bit number.
    EXPECT_EQ(input, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 8}));  // 9 bytes
    // The status takes 0 to 3, and the record of 64-bit counters is aligned to 8. Its last
    // counter, at 40, ends the block at 48.
    Block fc4(48);
    fc4.at<uint32_t>(0, 28).at<int64_t>(8, 11).at<int64_t>(40, 55);
    Instance out;
    ASSERT_TRUE(
        decode(set, adapter->method("GetFC4Statistics")->out, fc4.bytes.data(), 48, out, &error))
        << error;
    EXPECT_EQ(out.get("HBAStatus")->u, 28u);
    EXPECT_EQ(item(out, {"FC4Statistics", "InputRequests"})->i, 11);
    EXPECT_EQ(item(out, {"FC4Statistics", "OutputMegabytes"})->i, 55);

    // GetDiscoveredPortAttributes: 8 bytes in; HBAStatus and the 120-byte record at 4 out.
    const Method* discovered = adapter->method("GetDiscoveredPortAttributes");
    ASSERT_NE(discovered, nullptr);
    in = Instance{};
    in.put("PortIndex", Value::of_unsigned(0));
    in.put("DiscoveredPortIndex", Value::of_unsigned(7));
    ASSERT_TRUE(encode(set, discovered->in, in, input, &error)) << error;
    // The vector still held the nine bytes of the previous call, so encode must replace its
    // contents. Both indexes are 32-bit and little-endian.
    EXPECT_EQ(input, (std::vector<uint8_t>{0, 0, 0, 0, 7, 0, 0, 0}));
    // The record starts at 4, right after the status. PortWWN is 8 bytes into it, at 12, and the
    // last field is 116 bytes in, at 120, ending at 124.
    Block attributes(124);
    attributes.fill(12, 8, 0x21).at<uint32_t>(120, 5);
    ASSERT_TRUE(decode(set, discovered->out, attributes.bytes.data(), 124, out, &error)) << error;
    EXPECT_EQ(item(out, {"PortAttributes", "PortWWN"})->bytes().front(), 0x21);
    EXPECT_EQ(item(out, {"PortAttributes", "NumberofDiscoveredPorts"})->u, 5u);
    // With 123 bytes the final 32-bit field is cut by one byte, which is enough to refuse the
    // block.
    EXPECT_FALSE(decode(set, discovered->out, attributes.bytes.data(), 123, out, &error));

    const ClassSchema* events = set.find("MSFC_EventControl");
    ASSERT_NE(events, nullptr);
    // The first entry is written as std::pair so that the list's element type can be deduced; the
    // braces after it convert to that type.
    for (auto [name, id] :
         {std::pair{"AddPort", 20u}, {"RemovePort", 21u}, {"AddLink", 30u}, {"RemoveLink", 31u}}) {
        ASSERT_NE(events->method(name), nullptr) << name;
        EXPECT_EQ(events->method(name)->id, id) << name;
    }
    ASSERT_NE(set.find("MSFC_FibrePortHBAMethods"), nullptr);
    EXPECT_EQ(set.find("MSFC_FibrePortHBAMethods")->method("ResetStatistics")->id, 1u);

    // Creating a virtual port: WWPN at 0, WWNN at 8, Tag at 16, the name's byte count at 32 and
    // its characters from 34.
    const ClassSchema* npiv = set.find("MSFC_FibrePortNPIVMethods");
    ASSERT_NE(npiv, nullptr);
    in = Instance{};
    in.put("WWPN", Value::of_bytes({0x21, 0, 0, 0, 0, 0, 0, 1}));
    in.put("WWNN", Value::of_bytes({0x20, 0, 0, 0, 0, 0, 0, 1}));
    in.put("Tag", Value::of_bytes(std::vector<uint8_t>(16, 0x7A)));
    // This parameter is a counted string, unlike the fixed array of the same name in the
    // attributes block.
    in.put("VirtualName", Value::of_string(u"vp1"));
    ASSERT_TRUE(encode(set, npiv->method("CreateVirtualPort")->in, in, input, &error)) << error;
    // 34 bytes up to the first character plus three characters of two bytes give 40: no terminator
    // is written.
    ASSERT_EQ(input.size(), 40u);
    EXPECT_EQ(input[8], 0x20);
    EXPECT_EQ(input[31], 0x7A);
    EXPECT_EQ(u16_at(input, 32), 6);
    EXPECT_EQ(u16_at(input, 34), u'v');
    EXPECT_EQ(u16_at(input, 38), u'1');
    ASSERT_NE(set.find("MSFC_FibrePortNPIVMethodsEx"), nullptr);
    EXPECT_EQ(set.find("MSFC_FibrePortNPIVMethodsEx")->method("RescanVirtualPortEx")->id, 6u);
}

TEST(WmiSchema, PortAttributesEmbedTheResultsRecordAtItsAlignment) {
    SchemaSet set = standard();
    const ClassSchema* c = set.find("MSFC_FibrePortHBAAttributes");
    ASSERT_NE(c, nullptr);
    // Two values of the record are set, yet the block must have its full length, so encode has to
    // lay out absent properties as well.
    auto inner = std::make_shared<Instance>();
    inner->put("PortWWN", Value::of_bytes({9, 9, 9, 9, 9, 9, 9, 9}));
    inner->put("NumberofDiscoveredPorts", Value::of_unsigned(7));
    // Value has no factory for objects, so kind and object are set by hand; both are needed, as
    // kind defaults to Null.
    Value attributes;
    attributes.kind = Value::Kind::Object;
    attributes.object = inner;
    Instance i;
    i.put("Attributes", attributes);
    std::vector<uint8_t> block;
    std::string error;
    ASSERT_TRUE(encode(set, c->properties, i, block, &error)) << error;
    // The 120-byte record needs 4-byte alignment and starts at 12, not at 16 as the record of
    // 64-bit counters does. PortWWN is then at 12 + 8 = 20, the last field at 12 + 116 = 128, and
    // the end at 132.
    EXPECT_EQ(block.size(), 132u);  // 136 with the rounding
    EXPECT_EQ(block[20], 9);        // PortWWN
    EXPECT_EQ(block[128], 7);       // NumberofDiscoveredPorts
}

// The items are declared out of WmiDataId order, and their widths force padding. Count has id 3
// and Items id 4, because an array's size must come from an earlier item. InstanceName has no id
// and so takes no space in the block.
constexpr const char* kMixed = R"(
[guid("{00000001-0000-0000-0000-000000000001}")]
class Mixed : WMIEvent
{
    [key] string InstanceName;
    [WmiDataId(3)] uint8 Count;
    [WmiDataId(1)] uint8 Flag;
    [WmiDataId(2)] uint64 Wide;
    [WmiDataId(4), WmiSizeIs("Count")] uint16 Items[];
    [WmiDataId(5)] string Name;
};
)";

TEST(WmiSchema, ItemsFollowWmiDataIdOrderAtTheirNaturalAlignment) {
    SchemaSet set;
    std::string error;
    // The base class is part of the same text, ahead of the class derived from it.
    ASSERT_TRUE(set.add_mof(std::string("class WMIEvent {};") + kMixed, &error)) << error;
    const ClassSchema* c = set.find("Mixed");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->event);
    // The five items with a WmiDataId are counted, InstanceName is not. Flag comes first by its id
    // of 1, though Count is declared before it.
    ASSERT_EQ(c->properties.size(), 5u);
    EXPECT_EQ(c->properties[0].name, "Flag");
    Instance i;
    i.put("Flag", Value::of_unsigned(1));
    i.put("Wide", Value::of_unsigned(0x0102030405060708ull));
    Value items;
    items.kind = Value::Kind::Array;
    items.items = {Value::of_unsigned(0xAAAA), Value::of_unsigned(0xBBBB),
                   Value::of_unsigned(0xCCCC)};
    i.put("Items", items);  // Count is left unset: it follows the array
    i.put("Name", Value::of_string(u"ab"));
    std::vector<uint8_t> block;
    ASSERT_TRUE(encode(set, c->properties, i, block, &error)) << error;
    // Flag at 0, Wide at 8, Count at 16, Items at 18, Name at 24: "ab" counted.
    std::vector<uint8_t> expected = {1,    0,    0,    0,    0, 0, 0,   0, 8,    7,
                                     6,    5,    4,    3,    2, 1, 3,   0, 0xAA, 0xAA,
                                     0xBB, 0xBB, 0xCC, 0xCC, 4, 0, 'a', 0, 'b',  0};
    // Flag is followed by seven bytes of padding so that Wide is aligned to 8, and Count by one so
    // that the 16-bit Items start at an even offset. Count comes out as 3 from the array's length.
    EXPECT_EQ(block, expected);
    Instance back;
    ASSERT_TRUE(decode(set, c->properties, block.data(), block.size(), back, &error)) << error;
    EXPECT_EQ(back.get("Items")->items.size(), 3u);
    EXPECT_EQ(back.get("Name")->s, u"ab");

    // Hostile blocks: a count past the end, a string length past the end, a cut item.
    std::vector<uint8_t> bad = expected;
    // 200 elements of two bytes would need 400 bytes from offset 18, in a block of 30.
    bad[16] = 200;
    EXPECT_FALSE(decode(set, c->properties, bad.data(), bad.size(), back, &error));
    // The message must name the array that does not fit, so that a bad block can be traced to its
    // item.
    EXPECT_NE(error.find("Items"), std::string::npos) << error;
    bad = expected;
    // The length becomes 0xFFFE, or 65534 bytes. It is even, so the string is refused for running
    // past the end and not for half a character.
    bad[24] = 0xFE;
    bad[25] = 0xFF;
    EXPECT_FALSE(decode(set, c->properties, bad.data(), bad.size(), back, &error));
    // Twelve bytes end in the middle of Wide, which occupies 8 to 15.
    EXPECT_FALSE(decode(set, c->properties, expected.data(), 12, back, &error));
}

// One MOF text that must be refused. The label also becomes the test's name, so it has to stay
// unique among the cases once its punctuation is replaced.
struct BrokenMof {
    const char* what;
    const char* mof;
    const char* message;  // the error names the class and the line
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BrokenMof. Failures then show the label instead of the raw bytes of the struct.
void PrintTo(const BrokenMof& c, std::ostream* os) {
    *os << c.what;
}

class WmiSchemaErrors : public ::testing::TestWithParam<BrokenMof> {};

TEST_P(WmiSchemaErrors, NameTheClassAndTheLine) {
    SchemaSet set;
    std::string error;
    EXPECT_FALSE(set.add_mof(GetParam().mof, &error));
    // The message is searched for as a substring, so the parser may add text around it.
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    // In the first case Good is complete before Bad fails, and it must not be added either.
    EXPECT_TRUE(set.all().empty());  // nothing of a broken text is added
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WmiSchemaErrors,
    ::testing::Values(
        BrokenMof{"a real number", "class Good {};\nclass Bad\n{\n  [WmiDataId(1)] real32 X;\n};",
                  "class Bad: line 4: type real32 of X is not supported"},
        BrokenMof{"the same data id twice",
                  "class Twice {\n [WmiDataId(1)] uint8 A;\n [WmiDataId(1)] uint8 B;\n};",
                  "class Twice: line 4: properties: WmiDataId 1 twice"},
        BrokenMof{"sized by a later item",
                  "class Later {\n [WmiDataId(1), WmiSizeIs(\"N\")] uint8 A[];\n"
                  " [WmiDataId(2)] uint32 N;\n};",
                  "class Later: line 4: properties: A is sized by N, which is no earlier item"},
        BrokenMof{"a method without an id", "class M {\n void Go([in, WmiDataId(1)] uint32 X);\n};",
                  "class M: line 2: method Go has no WmiMethodId"},
        BrokenMof{"a parameter without a data id",
                  "class P {\n [WmiMethodId(1)] void Go([in] uint32 X);\n};",
                  "class P: line 2: parameter X of Go has no WmiDataId"},
        BrokenMof{"an unclosed class", "class Open {\n [WmiDataId(1)] uint8 A;\n",
                  "class Open: line 3: class not closed"},
        BrokenMof{"a guid that is none", "[guid(\"{1234}\")] class G {};",
                  "class G: line 1: guid \"{1234}\" is not a GUID"},
        BrokenMof{"an array without a size", "class A {\n [WmiDataId(1)] uint8 Open[];\n};",
                  "class A: line 2: array Open has neither a size nor WmiSizeIs"}),
    [](const ::testing::TestParamInfo<BrokenMof>& info) {
        // GoogleTest rejects spaces in parameterized test names, so "a real number" becomes
        // "a_real_number". The cast is needed because isalnum is undefined for negative char
        // values.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

}  // namespace
}  // namespace sim::wmi

namespace sim::wmi {
namespace {

TEST(WmiSchema, AWithdrawnClassIsUnknownByNameAndGuidUntilRestored) {
    SchemaSet set = standard();
    const ClassSchema* c = set.find("MSFC_FCAdapterHBAAttributes");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->guid.has_value());
    // Copied so that the lookups by GUID below do not depend on the schema they are looking for.
    const GUID guid = *c->guid;
    const size_t all = set.all().size();
    set.withdraw("msfc_fcadapterhbaattributes");  // names compare without case
    EXPECT_EQ(set.find("MSFC_FCAdapterHBAAttributes"), nullptr);
    EXPECT_EQ(set.find(guid), nullptr);
    // Exactly one class disappears from the list, so all() must leave out withdrawn classes as the
    // two find() calls do.
    EXPECT_EQ(set.all().size(), all - 1);
    EXPECT_NE(set.find("MSFC_FibrePortHBAAttributes"), nullptr);  // the others stay
    set.restore("MSFC_FCAdapterHBAAttributes");
    // The same pointer comes back: withdrawing hides the schema without destroying or parsing it
    // again, so pointers obtained earlier remain usable. The spelling differs from the one
    // withdrawn, so restore must ignore case too.
    EXPECT_EQ(set.find("MSFC_FCAdapterHBAAttributes"), c);
    EXPECT_EQ(set.find(guid), c);
}

}  // namespace
}  // namespace sim::wmi
