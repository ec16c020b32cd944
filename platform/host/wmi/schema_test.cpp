// MOF parsing and data-block layout: the standard adapter class laid out at the documented
// offsets, alignment of mixed items, arrays sized by another item, and parse errors that name
// the class and line. Hostile blocks (counts and string lengths past the end) are refused.
#include "wmi/schema.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wmi/service.h"

namespace sim::wmi {
namespace {

SchemaSet standard() {
    SchemaSet set;
    std::string error;
    EXPECT_TRUE(set.add_mof(standard_mof(), &error)) << error;
    return set;
}

uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

TEST(WmiSchema, AdapterAttributesLayOutAtTheDocumentedOffsets) {
    SchemaSet set = standard();
    const ClassSchema* c = set.find("msfc_fcadapterhbaattributes");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->guid.has_value());
    EXPECT_EQ(guid_text(*c->guid), "{F8F3EA26-AB2C-4593-8B84-C56428E6BEDB}");
    EXPECT_FALSE(c->event);
    Instance i;
    i.put("UniqueAdapterId", Value::of_unsigned(0x1122334455667788ull));
    i.put("NodeWWN", Value::of_bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    i.put("VendorSpecificID", Value::of_unsigned(0x20311077));
    // The strings are counted with the full field size, as the drivers fill them.
    i.put("Manufacturer", Value::of_string(std::u16string(64, u'M')));
    i.put("SerialNumber", Value::of_string(std::u16string(64, u'S')));
    for (const char* name :
         {"Model", "ModelDescription", "NodeSymbolicName", "HardwareVersion", "DriverVersion",
          "OptionROMVersion", "FirmwareVersion", "DriverName", "MfgDomain"}) {
        i.put(name, Value::of_string(std::u16string(256, u'x')));
    }
    std::vector<uint8_t> block;
    std::string error;
    ASSERT_TRUE(encode(set, c->properties, i, block, &error)) << error;
    EXPECT_EQ(block.size(), 4914u);       // 4920 with the block's 8-byte rounding
    EXPECT_EQ(block[12], 1);              // NodeWWN
    EXPECT_EQ(block[20], 0x77);           // VendorSpecificID
    EXPECT_EQ(u16_at(block, 28), 128);    // Manufacturer
    EXPECT_EQ(u16_at(block, 158), 128);   // SerialNumber
    EXPECT_EQ(u16_at(block, 288), 512);   // Model
    EXPECT_EQ(u16_at(block, 802), 512);   // ModelDescription
    EXPECT_EQ(u16_at(block, 4400), 512);  // MfgDomain
    Instance back;
    ASSERT_TRUE(decode(set, c->properties, block.data(), block.size(), back, &error)) << error;
    EXPECT_EQ(back.get("VendorSpecificID")->u, 0x20311077u);
    EXPECT_EQ(back.get("NodeWWN")->bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(back.get("MfgDomain")->s, std::u16string(256, u'x'));
}

TEST(WmiSchema, PortAttributesEmbedTheResultsRecordAtItsAlignment) {
    SchemaSet set = standard();
    const ClassSchema* c = set.find("MSFC_FibrePortHBAAttributes");
    ASSERT_NE(c, nullptr);
    auto inner = std::make_shared<Instance>();
    inner->put("PortWWN", Value::of_bytes({9, 9, 9, 9, 9, 9, 9, 9}));
    inner->put("NumberofDiscoveredPorts", Value::of_unsigned(7));
    Value attributes;
    attributes.kind = Value::Kind::Object;
    attributes.object = inner;
    Instance i;
    i.put("Attributes", attributes);
    std::vector<uint8_t> block;
    std::string error;
    ASSERT_TRUE(encode(set, c->properties, i, block, &error)) << error;
    EXPECT_EQ(block.size(), 132u);  // 136 with the rounding
    EXPECT_EQ(block[20], 9);        // PortWWN
    EXPECT_EQ(block[128], 7);       // NumberofDiscoveredPorts
}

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
    ASSERT_TRUE(set.add_mof(std::string("class WMIEvent {};") + kMixed, &error)) << error;
    const ClassSchema* c = set.find("Mixed");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->event);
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
    EXPECT_EQ(block, expected);
    Instance back;
    ASSERT_TRUE(decode(set, c->properties, block.data(), block.size(), back, &error)) << error;
    EXPECT_EQ(back.get("Items")->items.size(), 3u);
    EXPECT_EQ(back.get("Name")->s, u"ab");

    // Hostile blocks: a count past the end, a string length past the end, a cut item.
    std::vector<uint8_t> bad = expected;
    bad[16] = 200;
    EXPECT_FALSE(decode(set, c->properties, bad.data(), bad.size(), back, &error));
    EXPECT_NE(error.find("Items"), std::string::npos) << error;
    bad = expected;
    bad[24] = 0xFE;
    bad[25] = 0xFF;
    EXPECT_FALSE(decode(set, c->properties, bad.data(), bad.size(), back, &error));
    EXPECT_FALSE(decode(set, c->properties, expected.data(), 12, back, &error));
}

struct BrokenMof {
    const char* what;
    const char* mof;
    const char* message;  // the error names the class and the line
};
void PrintTo(const BrokenMof& c, std::ostream* os) {
    *os << c.what;
}

class WmiSchemaErrors : public ::testing::TestWithParam<BrokenMof> {};

TEST_P(WmiSchemaErrors, NameTheClassAndTheLine) {
    SchemaSet set;
    std::string error;
    EXPECT_FALSE(set.add_mof(GetParam().mof, &error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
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
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

}  // namespace
}  // namespace sim::wmi
