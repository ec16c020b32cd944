// The registry store: the key tree, typed values in Windows's byte encodings, and the text
// file form that carries values from one run to the next. Knows nothing of who reads it; the
// Storport and kernel stand-ins apply the IRQL and access rules.
#include "registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "byte_order.h"
#include "names.h"

namespace sim {

// A tree of keys holds named values as raw bytes with a type, and text files carry it between
// runs. Paths are split into names and walked from the root: find stops at a missing key, while
// make creates it. The setters encode into bytes, and the as_ functions decode them and give
// nothing when type or size does not fit. to_text writes the tree line by line; from_text builds a
// separate tree and swaps it in after the last good line. Pointers from get lead into the tree and
// last until the key's values change or the tree is replaced.
struct Registry::Key {
    std::string name;
    // Keys are held by pointer, so a Key stays at its address when this vector grows. make and
    // from_text keep plain pointers to keys while adding others.
    std::vector<std::unique_ptr<Key>> subkeys;             // creation order
    // A value, unlike a key, sits directly in its vector, so adding or erasing one can move the
    // others and invalidate a pointer got from get.
    std::vector<std::pair<std::string, RegValue>> values;  // creation order

    Key* subkey_named(std::string_view part) const;
};

namespace {

bool starts_with_folded(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_name(text.substr(0, prefix.size()), prefix);
}

// Key names along a path; "HKLM\" and "HKEY_LOCAL_MACHINE\" stand for "\Registry\Machine\".
std::vector<std::string_view> split_path(std::string_view path) {
    // The parts are views into the caller's path or into literals, so the path must outlive them.
    std::vector<std::string_view> parts;
    for (std::string_view alias :
         {std::string_view("HKEY_LOCAL_MACHINE"), std::string_view("HKLM")}) {
        // The alias must be a whole first name: "HKLM\Software" is expanded, but "HKLMx\Software"
        // is an ordinary path.
        if (starts_with_folded(path, alias) &&
            (path.size() == alias.size() || path[alias.size()] == '\\')) {
            parts.push_back("Registry");
            parts.push_back("Machine");
            path.remove_prefix(alias.size());
            break;
        }
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        // Empty names are dropped, so leading, trailing and doubled backslashes do not matter:
        // "\a\\b\" gives "a" and "b". An empty path or "\" gives no parts, which stands for the
        // root.
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// ---- UTF-8 / UTF-16 --------------------------------------------------------------------

// Decodes one code point; malformed input gives U+FFFD and consumes one byte.
uint32_t decode_utf8(std::string_view s, size_t* i) {
    // The caller guarantees that *i is inside the string. Every path moves *i forward, so a
    // decoding loop comes to an end on any input.
    unsigned char c = static_cast<unsigned char>(s[*i]);
    uint32_t cp;
    int extra;
    if (c < 0x80) {
        ++*i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        extra = 3;
    } else {
        ++*i;
        return 0xFFFD;
    }
    // The sequence would run past the end. Only the lead byte is consumed, so a cut-off E2 82
    // gives two replacement characters, one for each byte.
    if (*i + extra >= s.size()) {
        ++*i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char d = static_cast<unsigned char>(s[*i + k]);
        if ((d & 0xC0) != 0x80) {
            ++*i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (d & 0x3F);
    }
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Refuses forms longer than needed (C0 80 decodes to 0, below the two-byte minimum of 0x80),
    // values beyond Unicode's range and surrogates, which would otherwise become stray UTF-16
    // units. The table is indexed by the number of continuation bytes.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*i;
        return 0xFFFD;
    }
    *i += extra + 1;
    return cp;
}

// Expects a valid code point. Surrogates are not filtered here; utf8_of replaces unpaired ones
// before calling.
void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Low byte first, as Windows stores UTF-16.
void append_unit(std::vector<uint8_t>* out, uint16_t unit) {
    out->push_back(unit & 0xFF);
    out->push_back(unit >> 8);
}

// Each string brings its own terminator, and one more zero unit ends the list. An empty list is
// therefore two zero bytes, not zero bytes of data.
std::vector<uint8_t> multi_sz_bytes(const std::vector<std::string>& strings) {
    std::vector<uint8_t> data;
    for (const std::string& s : strings) {
        std::vector<uint8_t> one = Registry::utf16_of(s, true);
        data.insert(data.end(), one.begin(), one.end());
    }
    append_unit(&data, 0);
    return data;
}

// ---- text form -------------------------------------------------------------------------

void append_quoted(std::string* out, std::string_view s) {
    out->push_back('"');
    for (char c : s) {
        // Line breaks must be escaped because from_text cuts the text into lines before it looks
        // at quotes.
        switch (c) {
            case '\\':
                *out += "\\\\";
                break;
            case '"':
                *out += "\\\"";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                // The cast keeps bytes from 0x80 up out of this branch where char is signed, so
                // UTF-8 text stays readable in the file.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(c));
                    *out += buffer;
                } else {
                    out->push_back(c);
                }
        }
    }
    out->push_back('"');
}

void append_hex_bytes(std::string* out, const std::vector<uint8_t>& data) {
    char buffer[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", data[i]);
        if (i > 0)
            out->push_back(',');
        *out += buffer;
    }
}

// The value's data in the text form. Typed forms are used only where they give back exactly
// the stored bytes; anything else is written as hex(type) so nothing is lost.
std::string value_text(const RegValue& v) {
    std::string out;
    char buffer[32];
    switch (v.type) {
        case RegType::Sz:
        case RegType::ExpandSz: {
            auto s = v.as_string();
            // Decoding stops at the first zero unit and replaces bad surrogates, so encoding again
            // shows whether anything was lost. A string without its terminator, or with data after
            // it, fails the comparison and goes out as hex.
            if (s && Registry::utf16_of(*s, true) == v.data) {
                out = v.type == RegType::Sz ? "sz:" : "expand_sz:";
                append_quoted(&out, *s);
                return out;
            }
            break;
        }
        case RegType::MultiSz: {
            auto list = v.as_multi_sz();
            // An empty string inside the list also fails here, since decoding takes it for the end
            // of the list.
            if (list && multi_sz_bytes(*list) == v.data) {
                out = "multi_sz:";
                for (size_t i = 0; i < list->size(); ++i) {
                    if (i > 0)
                        out.push_back(',');
                    append_quoted(&out, (*list)[i]);
                }
                return out;
            }
            break;
        }
        case RegType::Dword:
            // A value of this type whose data is not exactly four bytes yields nothing here and
            // falls through to the hex form.
            if (auto d = v.as_dword()) {
                std::snprintf(buffer, sizeof buffer, "dword:0x%08x", *d);
                return buffer;
            }
            break;
        case RegType::Qword:
            if (auto q = v.as_qword()) {
                std::snprintf(buffer, sizeof buffer, "qword:0x%016llx",
                              static_cast<unsigned long long>(*q));
                return buffer;
            }
            break;
        case RegType::Binary:
            out = "hex:";
            append_hex_bytes(&out, v.data);
            return out;
        default:
            break;
    }
    // Reached for types without a form of their own and for typed values whose bytes do not fit
    // their type. The type number is kept in hex so that parse_value can restore it.
    std::snprintf(buffer, sizeof buffer, "hex(%x):", static_cast<unsigned>(v.type));
    out = buffer;
    append_hex_bytes(&out, v.data);
    return out;
}

// A cursor over one line of the text form.
struct LineParser {
    std::string_view line;
    size_t pos = 0;
    std::string error;

    bool at_end() const { return pos >= line.size(); }
    // Takes exactly this character and does not skip blanks, so spaces around '=' or ',' in the
    // text are errors.
    bool eat(char c) {
        if (pos < line.size() && line[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Returns false so that callers can report and leave in one statement. The first message wins,
    // as it is closest to the cause.
    bool fail(std::string message) {
        if (error.empty())
            error = std::move(message);
        return false;
    }
    int hex_digit(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    // On success pos is just past the closing quote. The output may hold part of the string after
    // a failure.
    bool quoted(std::string* out) {
        if (!eat('"'))
            return fail("expected '\"'");
        out->clear();
        while (pos < line.size()) {
            char c = line[pos++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            // A lone backslash at the end of the line leaves the loop and counts as an
            // unterminated string.
            if (pos >= line.size())
                break;
            char e = line[pos++];
            switch (e) {
                case '\\':
                    out->push_back('\\');
                    break;
                case '"':
                    out->push_back('"');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'x': {
                    // Both digits are bounds-checked before pos moves. The escape yields one raw
                    // byte, not a code point: \x0b gives the single byte 0x0B.
                    int hi = pos < line.size() ? hex_digit(line[pos]) : -1;
                    int lo = pos + 1 < line.size() ? hex_digit(line[pos + 1]) : -1;
                    if (hi < 0 || lo < 0)
                        return fail("bad \\x escape");
                    out->push_back(static_cast<char>(hi * 16 + lo));
                    pos += 2;
                    break;
                }
                default:
                    return fail(std::string("unknown escape \\") + e);
            }
        }
        return fail("unterminated string");
    }
    bool number(uint64_t* out, int max_digits) {
        if (!(eat('0') && (eat('x') || eat('X'))))
            return fail("expected a 0x number");
        uint64_t v = 0;
        int digits = 0;
        while (pos < line.size() && hex_digit(line[pos]) >= 0) {
            // The limit counts digits, including leading zeros, so v cannot overflow: 8 digits fit
            // a dword and 16 fit a qword. 0x000000001 is refused as a dword although its value is
            // small.
            if (++digits > max_digits)
                return fail("number too large");
            v = v * 16 + static_cast<uint64_t>(hex_digit(line[pos++]));
        }
        if (digits == 0)
            return fail("expected hex digits");
        *out = v;
        return true;
    }
    bool hex_bytes(std::vector<uint8_t>* out) {
        out->clear();
        // No digits at all is valid and means a value with zero bytes of data.
        if (at_end())
            return true;
        for (;;) {
            int hi = pos < line.size() ? hex_digit(line[pos]) : -1;
            int lo = pos + 1 < line.size() ? hex_digit(line[pos + 1]) : -1;
            // A trailing comma ends up here, because after a comma another byte must follow.
            if (hi < 0 || lo < 0)
                return fail("expected two hex digits");
            out->push_back(static_cast<uint8_t>(hi * 16 + lo));
            pos += 2;
            if (at_end())
                return true;
            if (!eat(','))
                return fail("expected ',' between bytes");
        }
    }
};

// Parses `"Name"=type:data` into a value.
bool parse_value(LineParser& p, std::string* name, RegValue* value) {
    if (!p.quoted(name))
        return false;
    if (!p.eat('='))
        return p.fail("expected '=' after the value name");
    // The search starts after '=', so a colon within the quoted name is not mistaken for the end
    // of the type.
    size_t colon = p.line.find(':', p.pos);
    if (colon == std::string_view::npos)
        return p.fail("expected 'type:' after '='");
    std::string_view type = p.line.substr(p.pos, colon - p.pos);
    p.pos = colon + 1;
    if (type == "sz" || type == "expand_sz") {
        std::string s;
        if (!p.quoted(&s))
            return false;
        value->type = type == "sz" ? RegType::Sz : RegType::ExpandSz;
        // The terminator is added here; the text form does not show it.
        value->data = Registry::utf16_of(s, true);
    } else if (type == "multi_sz") {
        std::vector<std::string> list;
        while (!p.at_end()) {
            // The comma is required from the second string on. After `"a",` the loop has eaten the
            // comma and quoted then fails, so a trailing comma is an error.
            if (!list.empty() && !p.eat(','))
                return p.fail("expected ',' between strings");
            std::string s;
            if (!p.quoted(&s))
                return false;
            list.push_back(std::move(s));
        }
        value->type = RegType::MultiSz;
        value->data = multi_sz_bytes(list);
    } else if (type == "dword" || type == "qword") {
        uint64_t v;
        if (!p.number(&v, type == "dword" ? 8 : 16))
            return false;
        value->type = type == "dword" ? RegType::Dword : RegType::Qword;
        value->data.clear();
        // Stored low byte first whatever the byte order of the host: dword:0x12345678 becomes 78
        // 56 34 12.
        for (int i = 0; i < (type == "dword" ? 4 : 8); ++i)
            value->data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else if (type == "hex") {
        value->type = RegType::Binary;
        if (!p.hex_bytes(&value->data))
            return false;
    } else if (type.size() > 5 && type.substr(0, 4) == "hex(" && type.back() == ')') {
        uint64_t t = 0;
        for (char c : type.substr(4, type.size() - 5)) {
            int d = p.hex_digit(c);
            // Tested before multiplying, so the type number stays within 32 bits: from 0xFFFFFFF
            // one more digit gives at most 0xFFFFFFFF.
            if (d < 0 || t > 0xFFFFFFF)
                return p.fail("bad type number in hex(...)");
            t = t * 16 + static_cast<uint64_t>(d);
        }
        value->type = static_cast<RegType>(t);
        if (!p.hex_bytes(&value->data))
            return false;
    } else {
        return p.fail("unknown value type '" + std::string(type) + "'");
    }
    // Trailing blanks count as unexpected text too, since the line was only trimmed at its start.
    if (!p.at_end())
        return p.fail("unexpected text after the value");
    return true;
}

}  // namespace

// ---- RegValue --------------------------------------------------------------------------

std::optional<std::string> RegValue::as_string() const {
    if (type != RegType::Sz && type != RegType::ExpandSz)
        return std::nullopt;
    // Reads up to the first zero unit or the end of the data, so a missing terminator is
    // tolerated.
    return Registry::utf8_of(data.data(), data.size());
}

std::optional<std::vector<std::string>> RegValue::as_multi_sz() const {
    if (type != RegType::MultiSz)
        return std::nullopt;
    std::vector<std::string> list;
    size_t i = 0;
    // Works on whole 16-bit units and ignores an odd last byte. For "a", "b" the bytes are 61 00
    // 00 00 62 00 00 00 00 00: the strings start at 0 and 4, and the zero unit at 8 ends the list.
    // If the data ends early, the last string is still returned.
    while (i + 1 < data.size()) {
        size_t end = i;
        while (end + 1 < data.size() && (data[end] != 0 || data[end + 1] != 0))
            end += 2;
        if (end == i)
            break;  // an empty string ends the list
        list.push_back(Registry::utf8_of(data.data() + i, end - i));
        i = end + 2;
    }
    return list;
}

std::optional<uint32_t> RegValue::as_dword() const {
    // The size is checked as well as the type because set and the hex form can store any bytes
    // under any type.
    if (type != RegType::Dword || data.size() != 4)
        return std::nullopt;
    return le32(data.data());
}

std::optional<uint64_t> RegValue::as_qword() const {
    if (type != RegType::Qword || data.size() != 8)
        return std::nullopt;
    return le64(data.data());
}

// ---- encodings -------------------------------------------------------------------------

std::vector<uint8_t> Registry::utf16_of(std::string_view utf8, bool terminate) {
    std::vector<uint8_t> out;
    // Enough for the whole result: no UTF-8 byte yields more than one 16-bit unit, and the extra
    // two bytes are the terminator.
    out.reserve(utf8.size() * 2 + 2);
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t cp = decode_utf8(utf8, &i);
        if (cp >= 0x10000) {
            // Code points beyond 16 bits become a surrogate pair. U+1F600 leaves 0xF600, whose
            // upper bits give D83D and lower ten bits DE00.
            cp -= 0x10000;
            append_unit(&out, static_cast<uint16_t>(0xD800 | (cp >> 10)));
            append_unit(&out, static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            append_unit(&out, static_cast<uint16_t>(cp));
        }
    }
    if (terminate)
        append_unit(&out, 0);
    return out;
}

std::string Registry::utf8_of(const uint8_t* utf16le, size_t bytes) {
    std::string out;
    size_t units = bytes / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = uint32_t(utf16le[2 * i]) | uint32_t(utf16le[2 * i + 1]) << 8;
        if (u == 0)
            break;
        // A high surrogate counts only together with a low one right after it, hence the look at
        // the next unit. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and the extra ++i
        // skips the second half.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t v = uint32_t(utf16le[2 * i + 2]) | uint32_t(utf16le[2 * i + 3]) << 8;
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(&out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        // An unpaired surrogate has no valid UTF-8 form and becomes U+FFFD. That loses the
        // original unit, which value_text detects by encoding again.
        append_utf8(&out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

// ---- the tree --------------------------------------------------------------------------

Registry::Registry() : root_(std::make_unique<Key>()) {}
// Defined here because destroying the tree needs the full definition of Key, which this source
// file provides.
Registry::~Registry() = default;

// The direct subkey called `part` (names compare case-insensitively), or nullptr.
Registry::Key* Registry::Key::subkey_named(std::string_view part) const {
    for (const auto& sub : subkeys) {
        if (same_name(sub->name, part))
            return sub.get();
    }
    return nullptr;
}

// An empty path finds the root. The key returned can be modified even though the method is const.
Registry::Key* Registry::find(std::string_view path) const {
    Key* key = root_.get();
    for (std::string_view part : split_path(path)) {
        Key* next = key->subkey_named(part);
        if (next == nullptr)
            return nullptr;
        key = next;
    }
    return key;
}

// Existing keys are matched without regard to case and keep their spelling; only new ones take the
// spelling in the path. Missing parents are created on the way.
Registry::Key* Registry::make(std::string_view path) {
    Key* key = root_.get();
    for (std::string_view part : split_path(path)) {
        Key* next = key->subkey_named(part);
        if (next == nullptr) {
            key->subkeys.push_back(std::make_unique<Key>());
            next = key->subkeys.back().get();
            // The name is copied because `part` is a view into the caller's path.
            next->name = std::string(part);
        }
        key = next;
    }
    return key;
}

bool Registry::key_exists(std::string_view path) const {
    return find(path) != nullptr;
}

void Registry::create_key(std::string_view path) {
    make(path);
}

bool Registry::delete_key(std::string_view path) {
    std::vector<std::string_view> parts = split_path(path);
    if (parts.empty())
        return false;  // the root stays
    Key* parent = root_.get();
    // Stops one name short of the end, since erasing needs the parent's list and not just the key.
    // A missing parent ends the walk with nullptr.
    for (size_t i = 0; i + 1 < parts.size() && parent != nullptr; ++i) {
        Key* next = nullptr;
        for (auto& sub : parent->subkeys) {
            if (same_name(sub->name, parts[i]))
                next = sub.get();
        }
        parent = next;
    }
    if (parent == nullptr)
        return false;
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
        if (same_name((*it)->name, parts.back())) {
            // The key owns its subkeys, so the whole subtree goes with it, and pointers to its
            // values become invalid.
            parent->subkeys.erase(it);
            return true;
        }
    }
    return false;
}

// A missing key and a key without subkeys both give an empty list; key_exists tells them apart.
std::vector<std::string> Registry::subkeys(std::string_view path) const {
    std::vector<std::string> names;
    if (Key* key = find(path)) {
        for (auto& sub : key->subkeys)
            names.push_back(sub->name);
    }
    return names;
}

std::vector<std::string> Registry::value_names(std::string_view path) const {
    std::vector<std::string> names;
    if (Key* key = find(path)) {
        for (auto& [name, value] : key->values)
            names.push_back(name);
    }
    return names;
}

// Creates the key if needed. Replacing keeps the value's place in the order as well as its name,
// so the saved text changes in one line only.
void Registry::set(std::string_view path, std::string_view name, RegValue value) {
    Key* key = make(path);
    for (auto& [existing, v] : key->values) {
        if (same_name(existing, name)) {
            v = std::move(value);  // the name keeps the case it was created with
            return;
        }
    }
    key->values.emplace_back(std::string(name), std::move(value));
}

void Registry::set_sz(std::string_view path, std::string_view name, std::string_view utf8) {
    set(path, name, RegValue{RegType::Sz, utf16_of(utf8, true)});
}

void Registry::set_expand_sz(std::string_view path, std::string_view name, std::string_view utf8) {
    set(path, name, RegValue{RegType::ExpandSz, utf16_of(utf8, true)});
}

void Registry::set_multi_sz(std::string_view path, std::string_view name,
                            const std::vector<std::string>& utf8) {
    set(path, name, RegValue{RegType::MultiSz, multi_sz_bytes(utf8)});
}

void Registry::set_dword(std::string_view path, std::string_view name, uint32_t value) {
    std::vector<uint8_t> data(4);
    // Shifting writes the low byte first, the layout that as_dword reads back.
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<uint8_t>(value >> (8 * i));
    set(path, name, RegValue{RegType::Dword, std::move(data)});
}

void Registry::set_qword(std::string_view path, std::string_view name, uint64_t value) {
    std::vector<uint8_t> data(8);
    for (int i = 0; i < 8; ++i)
        data[i] = static_cast<uint8_t>(value >> (8 * i));
    set(path, name, RegValue{RegType::Qword, std::move(data)});
}

void Registry::set_binary(std::string_view path, std::string_view name,
                          std::vector<uint8_t> bytes) {
    set(path, name, RegValue{RegType::Binary, std::move(bytes)});
}

// The pointer refers to the stored value, not a copy. nullptr means that either the key or the
// value is missing.
const RegValue* Registry::get(std::string_view path, std::string_view name) const {
    Key* key = find(path);
    if (key == nullptr)
        return nullptr;
    for (auto& [existing, v] : key->values) {
        if (same_name(existing, name))
            return &v;
    }
    return nullptr;
}

bool Registry::delete_value(std::string_view path, std::string_view name) {
    Key* key = find(path);
    if (key == nullptr)
        return false;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (same_name(it->first, name)) {
            key->values.erase(it);
            return true;
        }
    }
    // The key itself stays, even when its last value has gone.
    return false;
}

// ---- text form -------------------------------------------------------------------------

std::string Registry::to_text() const {
    // Depth first, in creation order, every key written (so empty keys survive a round trip);
    // values of the root itself, if any, go under "[\]".
    std::string out;
    auto write_values = [&out](const Key& k) {
        for (const auto& [name, value] : k.values) {
            append_quoted(&out, name);
            out += '=';
            out += value_text(value);
            out += '\n';
        }
    };
    // A lambda cannot name itself, so it receives itself as `self` in order to recurse.
    auto write_key = [&](auto& self, const Key& k, const std::string& path) -> void {
        if (!out.empty())
            out.push_back('\n');
        out += "[" + path + "]\n";
        write_values(k);
        for (const auto& sub : k.subkeys)
            self(self, *sub, path + "\\" + sub->name);
    };
    // The root has no name and so no header of its own. Without values it is left out, and reading
    // the text back gives a root anyway.
    if (!root_->values.empty()) {
        out += "[\\]\n";
        write_values(*root_);
    }
    for (const auto& sub : root_->subkeys)
        write_key(write_key, *sub, "\\" + sub->name);
    return out;
}

bool Registry::from_text(std::string_view text, std::string* error) {
    Registry staged;  // parsed apart, swapped in only when every line is good
    // The key that value lines belong to, set by the last header. It stays valid while further
    // keys are added, because keys do not move.
    Key* current = nullptr;
    size_t line_number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        // Files with Windows line ends are accepted; the \r would otherwise count as text after
        // the value.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        size_t indent = line.find_first_not_of(" \t");
        if (indent == std::string_view::npos || line[indent] == ';')
            continue;
        line.remove_prefix(indent);
        LineParser p{line, 0, {}};
        if (line[0] == '[') {
            // The last bracket closes the path, so a key name may itself contain ']'. The header
            // "[\]" has no names in its path and selects the root.
            size_t close = line.rfind(']');
            if (close == std::string_view::npos || close == 0 ||
                line.find_first_not_of(" \t", close + 1) != std::string_view::npos) {
                p.fail("expected '[key path]'");
            } else {
                current = staged.make(line.substr(1, close - 1));
            }
        } else if (current == nullptr) {
            p.fail("value before the first [key]");
        } else {
            std::string name;
            RegValue value;
            if (parse_value(p, &name, &value)) {
                // A name repeated under one key, in any case, keeps its first position and
                // spelling but takes the later data.
                bool replaced = false;
                for (auto& [existing, v] : current->values) {
                    if (same_name(existing, name)) {
                        v = value;
                        replaced = true;
                    }
                }
                if (!replaced)
                    current->values.emplace_back(std::move(name), std::move(value));
            }
        }
        // Reading stops at the first bad line. Only the staged tree has changed, so the registry
        // keeps its previous content.
        if (!p.error.empty()) {
            if (error)
                *error = "line " + std::to_string(line_number) + ": " + p.error;
            return false;
        }
    }
    // The old tree moves into `staged` and is destroyed on return, so pointers got from get before
    // this call no longer hold. Keys absent from the text are gone: loading replaces and does not
    // merge.
    root_.swap(staged.root_);
    return true;
}

bool Registry::load(const std::string& file, std::string* error) {
    // Binary mode passes the bytes through unchanged, so save and load see the same line ends on
    // every platform.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error)
            *error = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Checks the source stream only. Copying an empty file sets the fail bit of `text`, yet an
    // empty file is valid and loads as an empty registry.
    if (in.bad()) {
        if (error)
            *error = "cannot read " + file;
        return false;
    }
    std::string message;
    if (!from_text(text.str(), &message)) {
        if (error)
            *error = file + ": " + message;
        return false;
    }
    return true;
}

// Writes a sibling temporary file and renames it over `file`, so a failed save never leaves
// a half-written store behind.
bool Registry::save(const std::string& file, std::string* error) const {
    std::string temporary = file + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            if (error)
                *error = "cannot write " + temporary + ": " + std::strerror(errno);
            return false;
        }
        out << to_text();
        // Pushes buffered data out now, so that a full disk shows in the test below and not in the
        // destructor, where it would go unnoticed.
        out.flush();
        if (!out) {
            if (error)
                *error = "cannot write " + temporary;
            std::remove(temporary.c_str());
            return false;
        }
    }
    // The inner block has closed the stream by now, so the file is complete before it takes the
    // place of the old one.
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        if (error)
            *error = "cannot replace " + file + ": " + std::strerror(errno);
        // The old file is left as it was; only the temporary one is removed. The error text was
        // built first because remove may change errno.
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
