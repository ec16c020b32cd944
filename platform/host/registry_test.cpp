// The registry store: names, the value encodings, and the text file round trip.
#include "registry.h"

#include <filesystem>
#include <fstream>

#include "testing.h"

namespace sim {
namespace {

// The canonical spelling of one key. Tests that reach it through the HKLM or HKEY_LOCAL_MACHINE
// prefix, or in another case, must land on this same key.
constexpr const char* kKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tvport\\Parameters\\Device";

TEST(Registry, NamesCompareCaseInsensitivelyAndKeepTheirFirstCase) {
    Registry reg;
    reg.set_dword(kKey, "DriverParameter", 1);
    // Path and name differ from the first write only in prefix and case, so this must overwrite 1
    // with 2. A second entry would show up in value_names below.
    reg.set_dword("HKLM\\SYSTEM\\currentcontrolset\\services\\TVPORT\\parameters\\device",
                  "driverparameter", 2);
    EXPECT_EQ(reg.value_names(kKey), (std::vector<std::string>{"DriverParameter"}));
    // get() gives a null pointer for a missing value, so this has to be an ASSERT: it ends the
    // test before the line below dereferences a result.
    ASSERT_NE(
        reg.get(
            "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\tvport\\Parameters\\Device",
            "DRIVERPARAMETER"),
        nullptr);
    EXPECT_EQ(reg.get(kKey, "DriverParameter")->as_dword(), 2u);
    EXPECT_EQ(reg.subkeys("\\registry\\machine\\system\\currentcontrolset\\services"),
              (std::vector<std::string>{"tvport"}));
    // The trailing backslash adds an empty path component, which is ignored.
    EXPECT_TRUE(reg.key_exists("\\Registry\\Machine\\System\\"));
    EXPECT_FALSE(reg.key_exists("\\Registry\\Machine\\Software"));
}

TEST(Registry, KeysAndValuesListInCreationOrderAndDeleteWithTheirSubkeys) {
    Registry reg;
    // Creates S and B on the way to Deep. B before A, and z before a below, are deliberately not
    // alphabetical, so a sorted listing would fail.
    reg.create_key("HKLM\\S\\B\\Deep");
    reg.create_key("HKLM\\S\\A");
    reg.set_sz("HKLM\\S", "z", "1");
    reg.set_sz("HKLM\\S", "a", "2");
    EXPECT_EQ(reg.subkeys("HKLM\\S"), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(reg.value_names("HKLM\\S"), (std::vector<std::string>{"z", "a"}));
    EXPECT_TRUE(reg.delete_key("HKLM\\s\\b"));
    EXPECT_FALSE(reg.key_exists("HKLM\\S\\B\\Deep"));
    // The key went with the previous delete, and deleting an absent key reports false. The root on
    // the next line is refused too.
    EXPECT_FALSE(reg.delete_key("HKLM\\S\\B"));
    EXPECT_FALSE(reg.delete_key("\\"));
    EXPECT_TRUE(reg.delete_value("HKLM\\S", "Z"));
    EXPECT_FALSE(reg.delete_value("HKLM\\S", "z"));
    EXPECT_EQ(reg.get("HKLM\\Nowhere", "a"), nullptr);
}

TEST(Registry, ValuesAreStoredInWindowsEncodings) {
    Registry reg;
    reg.set_sz("HKLM\\K", "s", "A\xC3\xA9\xF0\x9F\x98\x80");  // "Aé" and U+1F600
    reg.set_multi_sz("HKLM\\K", "m", {"a", "bc"});
    reg.set_dword("HKLM\\K", "d", 0x12345678);
    reg.set_qword("HKLM\\K", "q", 0x0102030405060708ull);
    // U+1F600 lies above 0xFFFF and needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose
    // upper bits give 0xD83D and lower ten bits 0xDE00, each stored low byte first. The last two
    // bytes are the terminator.
    EXPECT_EQ(reg.get("HKLM\\K", "s")->data,
              (std::vector<uint8_t>{0x41, 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    // Each string ends in its own 16-bit zero, and one more zero ends the list, hence the four
    // zero bytes after 'c', 0.
    EXPECT_EQ(reg.get("HKLM\\K", "m")->data,
              (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
    EXPECT_EQ(reg.get("HKLM\\K", "d")->data, (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(reg.get("HKLM\\K", "q")->data, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(reg.get("HKLM\\K", "s")->as_string(), "A\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(reg.get("HKLM\\K", "m")->as_multi_sz(), (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(reg.get("HKLM\\K", "q")->as_qword(), 0x0102030405060708ull);
    EXPECT_FALSE(reg.get("HKLM\\K", "d")->as_string().has_value());              // wrong type
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the commas inside the braces.
    EXPECT_FALSE((RegValue{RegType::Dword, {1, 2, 3}}.as_dword().has_value()));  // wrong size
}

TEST(Registry, TextFormIsTheDocumentedOne) {
    Registry reg;
    const char* key = "HKLM\\Software\\Tv";
    reg.set_sz(key, "Name", "a\"b\\c\nd");
    reg.set_expand_sz(key, "Path", "%SystemRoot%");
    reg.set_multi_sz(key, "List", {"x", "y"});
    reg.set_dword(key, "Count", 42);
    reg.set_qword(key, "Big", 0x1122334455667788ull);
    reg.set_binary(key, "Blob", {0x01, 0x02, 0xFF});
    // A raw string, so each backslash is literal and the newline in "Name" appears as the two
    // characters \n. Parent keys get their own section even without values, and 42 is padded to
    // eight hex digits.
    const char* expected = R"([\Registry]

[\Registry\Machine]

[\Registry\Machine\Software]

[\Registry\Machine\Software\Tv]
"Name"=sz:"a\"b\\c\nd"
"Path"=expand_sz:"%SystemRoot%"
"List"=multi_sz:"x","y"
"Count"=dword:0x0000002a
"Big"=qword:0x1122334455667788
"Blob"=hex:01,02,ff
)";
    EXPECT_EQ(reg.to_text(), expected);
}

// A store with every kind of value, including bytes the typed forms cannot express.
void fill_awkward(Registry& reg) {
    // The content is fixed, so filling a second store gives an equal one to compare against.
    const char* key = "HKLM\\System\\CurrentControlSet\\Services\\crvcna\\Parameters";
    reg.set_sz(key, "Quotes \"and\" \\slashes\\", "line one\nline \"two\"\r\n\ttab \\ end\x01");
    // The literal is split before "e" because a hex escape takes every hex digit that follows:
    // \x9Fe would be read as one number.
    reg.set_sz(key, "Unicode",
               "Gr\xC3\xBC\xC3\x9F"
               "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
    reg.set_sz(key, "", "default value");
    reg.set_sz(key, "Empty", "");
    // The comma inside the second string must not be taken for a separator between strings.
    reg.set_multi_sz(key, "Targets", {"50:06:01:60", "with,comma", "\xC3\xA9"});
    reg.set_multi_sz(key, "None", {});
    reg.set_binary(key, "Blob", {0x00, 0x7F, 0x80, 0xFF});
    reg.set_binary(key, "NoBytes", {});
    reg.set_dword(key, "DriverParameter", 0xFFFFFFFF);
    reg.set_qword(key, "Wwn", 0x2000005E10000000ull);
    // Three bytes are not a whole number of UTF-16 units, so quoted text could not give them back.
    reg.set(key, "OddSz", RegValue{RegType::Sz, {0x41, 0x00, 0x42}});                 // odd length
    // Reading as text stops at the first zero and would lose the 0x42.
    reg.set(key, "Embedded", RegValue{RegType::Sz, {0x41, 0, 0, 0, 0x42, 0, 0, 0}});  // zero inside
    reg.set(key, "ShortDword", RegValue{RegType::Dword, {1, 2, 3}});
    reg.set(key, "Untyped", RegValue{RegType::None, {9}});
    // 0x1F has no enumerator. The cast is valid because RegType has a fixed underlying type, and
    // the number itself must survive the round trip.
    reg.set(key, "Custom", RegValue{static_cast<RegType>(0x1F), {1, 2}});
    reg.create_key("HKLM\\Empty\\Leaf");
    // A reader that ended the section header at the first ']' would cut this name short.
    reg.create_key("HKLM\\Odd]Name");
}

// Walks both stores from `path` down. A failed ASSERT leaves only the current call, so sibling
// keys are still compared.
void expect_same_store(const Registry& a, const Registry& b, const std::string& path) {
    // Comparing vectors also compares order, so creation order has to survive as well.
    ASSERT_EQ(a.value_names(path), b.value_names(path)) << path;
    for (const std::string& name : a.value_names(path)) {
        const RegValue* va = a.get(path, name);
        const RegValue* vb = b.get(path, name);
        ASSERT_NE(vb, nullptr) << path << " " << name;
        EXPECT_EQ(va->type, vb->type) << name;
        EXPECT_EQ(va->data, vb->data) << name;
    }
    ASSERT_EQ(a.subkeys(path), b.subkeys(path)) << path;
    // Starting from "\" this builds paths such as "\\Registry"; the doubled backslash is ignored.
    for (const std::string& sub : a.subkeys(path))
        expect_same_store(a, b, path + "\\" + sub);
}

TEST(Registry, TextRoundTripKeepsEveryKeyValueAndByte) {
    Registry original;
    fill_awkward(original);
    std::string text = original.to_text();
    Registry copy;
    std::string error;
    ASSERT_TRUE(copy.from_text(text, &error)) << error << "\n" << text;
    expect_same_store(original, copy, "\\");
    EXPECT_EQ(copy.to_text(), text);
    // The number in parentheses is the RegType value: 1 for Sz here, 4 for Dword below.
    EXPECT_NE(text.find("\"OddSz\"=hex(1):41,00,42"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ShortDword\"=hex(4):01,02,03"), std::string::npos) << text;
}

TEST(Registry, FileRoundTripCarriesValuesToTheNextRun) {
    std::string file = ::testing::TempDir() + "registry_round_trip.txt";
    {
        // The inner scope destroys this store before the load, so the values can only come from
        // the file.
        Registry first_run;
        fill_awkward(first_run);
        std::string error;
        ASSERT_TRUE(first_run.save(file, &error)) << error;
    }
    Registry next_run;
    std::string error;
    ASSERT_TRUE(next_run.load(file, &error)) << error;
    Registry reference;
    fill_awkward(reference);
    expect_same_store(reference, next_run, "\\");
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    std::filesystem::remove(file);
}

TEST(Registry, MalformedTextIsRefusedWithItsLineNumberAndTheStoreIsUnchanged) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"\"x\"=sz:\"a\"\n", "line 1: value before the first [key]"},
        {"[\\A\n", "line 1: expected '[key path]'"},
        {"[\\A]\n\"x\"=dword:0x1\n\"y\"=dwrd:0x1\n", "line 3: unknown value type 'dwrd'"},
        {"[\\A]\n\"x\"=sz:\"unterminated\n", "line 2: unterminated string"},
        {"[\\A]\n\"x\"=dword:0x123456789\n", "line 2: number too large"},
        {"[\\A]\n\"x\"=dword:12\n", "line 2: expected a 0x number"},
        {"[\\A]\n\"x\"=hex:0g\n", "line 2: expected two hex digits"},
        {"[\\A]\n\"x\" sz:\"a\"\n", "line 2: expected '=' after the value name"},
        {"[\\A]\n\"x\"=sz:\"a\" trailing\n", "line 2: unexpected text after the value"},
        {"; comment\n\n[\\A]\n\"x\"=multi_sz:\"a\"\"b\"\n", "line 4: expected ',' between strings"},
        {"[\\A]\r\n\"x\"=sz:\"bad \\q escape\"\r\n", "line 2: unknown escape \\q"},
    };
    for (const Case& c : cases) {
        Registry reg;
        reg.set_dword("HKLM\\Keep", "v", 7);
        std::string before = reg.to_text();
        std::string error;
        EXPECT_FALSE(reg.from_text(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(reg.to_text(), before);
    }
}

TEST(Registry, LoadOfAMissingFileFailsAndNamesIt) {
    Registry reg;
    reg.set_dword("HKLM\\Keep", "v", 7);
    std::string error;
    EXPECT_FALSE(reg.load("/nonexistent/registry.txt", &error));
    EXPECT_NE(error.find("/nonexistent/registry.txt"), std::string::npos);
    EXPECT_EQ(reg.get("HKLM\\Keep", "v")->as_dword(), 7u);
}

TEST(Registry, MalformedFileNamesTheFileAndTheLine) {
    std::string file = ::testing::TempDir() + "registry_malformed.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load() opens it.
    std::ofstream(file) << "[\\A]\n\"ok\"=dword:0x1\nnot a value\n";
    Registry reg;
    std::string error;
    // EXPECT rather than ASSERT, so the file is removed even when a check fails.
    EXPECT_FALSE(reg.load(file, &error));
    EXPECT_EQ(error, file + ": line 3: expected '\"'");
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace sim
