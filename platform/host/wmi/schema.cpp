// MOF parsing and data-block layout. The parser reads the subset of MOF that WMI data providers
// declare: qualifier lists, classes with a superclass, properties (scalars, fixed arrays,
// arrays sized by another property, embedded classes) and methods with in and out parameters.
// Data blocks lay items out in WmiDataId order, each at its natural alignment.
#include "schema.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "names.h"

namespace sim::wmi {

namespace {

// ---- tokens -----------------------------------------------------------------------------------

struct Token {
    // End is the default kind, so a token that next() returns unfilled means the end of the text.
    // Punct holds exactly one character in `text`, which is_punct() relies on when it reads
    // text[0].
    enum class Kind { End, Word, Number, Text, Punct };
    Kind kind = Kind::End;
    std::string text;
    // Set for Number tokens only. It stays 0 for words and strings, and so does a qualifier value
    // taken from one.
    uint64_t number = 0;
    unsigned line = 1;
};

// Produces tokens on demand. It keeps a view and copies nothing up front, so the MOF text must
// outlive the lexer.
class Lexer {
  public:
    explicit Lexer(std::string_view text) : s_(text) {}

    // At the end of the text this returns End however often it is called, so the parser's loops
    // must test for End themselves or they would never finish.
    Token next() {
        skip();
        Token t;
        // Taken after skip() and before the token is read, so an error names the line where the
        // token starts, even for a string that spans lines.
        t.line = line_;
        if (p_ >= s_.size())
            return t;
        char c = s_[p_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t b = p_;
            while (p_ < s_.size() &&
                   (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_'))
                ++p_;
            t.kind = Token::Kind::Word;
            t.text = std::string(s_.substr(b, p_ - b));
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            size_t b = p_;
            // Takes letters as well as digits, so that 0x1F stays one token. Base 0 below then
            // picks the radix from the prefix: 0x1F is 31 and 010 is 8.
            while (p_ < s_.size() && std::isalnum(static_cast<unsigned char>(s_[p_])))
                ++p_;
            t.kind = Token::Kind::Number;
            t.text = std::string(s_.substr(b, p_ - b));
            t.number = std::strtoull(t.text.c_str(), nullptr, 0);
        } else if (c == '"') {
            t.kind = Token::Kind::Text;
            ++p_;
            while (p_ < s_.size() && s_[p_] != '"') {
                // The character after a backslash is taken as it stands, apart from n, which
                // becomes a newline. An escaped quote therefore does not end the string.
                if (s_[p_] == '\\' && p_ + 1 < s_.size()) {
                    ++p_;
                    t.text += s_[p_] == 'n' ? '\n' : s_[p_];
                } else {
                    if (s_[p_] == '\n')
                        ++line_;
                    t.text += s_[p_];
                }
                ++p_;
            }
            if (p_ >= s_.size()) {
                t.kind = Token::Kind::Punct;  // unterminated: reported as an unexpected token
                t.text = "\"";
                return t;
            }
            ++p_;
        } else {
            t.kind = Token::Kind::Punct;
            t.text = std::string(1, c);
            ++p_;
        }
        return t;
    }

  private:
    // Moves to the next token, past white space, NUL characters, comments, and lines from a #
    // onward, so preprocessor directives are ignored rather than parsed.
    void skip() {
        while (p_ < s_.size()) {
            char c = s_[p_];
            if (c == '\n') {
                ++line_;
                ++p_;
            } else if (std::isspace(static_cast<unsigned char>(c)) || c == 0) {
                ++p_;
            } else if (c == '#' || s_.substr(p_, 2) == "//") {
                while (p_ < s_.size() && s_[p_] != '\n')
                    ++p_;
            } else if (s_.substr(p_, 2) == "/*") {
                size_t end = s_.find("*/", p_ + 2);
                for (size_t i = p_; i < std::min(end, s_.size()); ++i)
                    line_ += s_[i] == '\n';
                p_ = end == std::string_view::npos ? s_.size() : end + 2;
            } else {
                return;
            }
        }
    }
    std::string_view s_;
    size_t p_ = 0;
    unsigned line_ = 1;
};

// ---- qualifiers -------------------------------------------------------------------------------

struct Qualifier {
    std::string name;
    std::string text;  // the value of a string argument
    // Meaningful only for a numeric argument; it is 0 for a bare qualifier, a word or a string.
    uint64_t number = 0;
    bool has_value = false;
};

using Qualifiers = std::vector<Qualifier>;

// Returns the first match, or null. The result points into `q` and lives no longer than that list.
const Qualifier* find_q(const Qualifiers& q, std::string_view name) {
    for (const auto& x : q) {
        if (same_name(x.name, name))
            return &x;
    }
    return nullptr;
}

// Thrown by Parser::fail() and caught in SchemaSet::add_mof(), which turns it into a false result
// with this message.
struct ParseError {
    std::string message;
};

// Recursive descent with one token of lookahead. `tok_` is the next token not yet consumed: the
// is_ functions look at it, while expect(), word() and advance() move past it.
class Parser {
  public:
    // Loads the first token, so that `tok_` is valid before any parsing function looks at it.
    explicit Parser(std::string_view text) : lex_(text) { advance(); }

    // Either the whole text parses or ParseError is thrown, so the caller never receives part of a
    // file.
    std::vector<std::shared_ptr<ClassSchema>> parse() {
        std::vector<std::shared_ptr<ClassSchema>> out;
        while (tok_.kind != Token::Kind::End) {
            Qualifiers q = qualifiers();
            if (!is_word("class"))
                fail("expected a class declaration");
            advance();
            out.push_back(parse_class(q));
        }
        return out;
    }

    // Prefix for error messages. parse_class() sets it once the name is known and clears it at the
    // end, so an error between classes is reported against "MOF" instead.
    std::string current_class;

  private:
    [[noreturn]] void fail(const std::string& what) {
        std::string near = tok_.kind == Token::Kind::End ? "the end" : "'" + tok_.text + "'";
        throw ParseError{(current_class.empty() ? std::string("MOF") : "class " + current_class) +
                         ": line " + std::to_string(tok_.line) + ": " + what + " near " + near};
    }
    void advance() { tok_ = lex_.next(); }
    bool is_punct(char c) const { return tok_.kind == Token::Kind::Punct && tok_.text[0] == c; }
    bool is_word(std::string_view w) const {
        return tok_.kind == Token::Kind::Word && same_name(tok_.text, w);
    }
    void expect(char c) {
        if (!is_punct(c))
            fail(std::string("expected '") + c + "'");
        advance();
    }
    // Consumes a word and returns it. `what` goes into the error message and so carries its
    // article, as in "a type".
    std::string word(const char* what) {
        if (tok_.kind != Token::Kind::Word)
            fail(std::string("expected ") + what);
        std::string w = tok_.text;
        advance();
        return w;
    }

    // Reads an optional bracketed list such as [WmiDataId(1), read]. Without an opening bracket it
    // consumes nothing and returns an empty list, so it can be called before any declaration.
    Qualifiers qualifiers() {
        Qualifiers out;
        if (!is_punct('['))
            return out;
        advance();
        while (!is_punct(']')) {
            Qualifier q;
            q.name = word("a qualifier");
            if (is_punct('(')) {
                advance();
                q.has_value = true;
                if (tok_.kind == Token::Kind::Text) {
                    while (tok_.kind == Token::Kind::Text) {  // "a" "b" concatenate
                        q.text += tok_.text;
                        advance();
                    }
                } else if (tok_.kind == Token::Kind::Number || tok_.kind == Token::Kind::Word) {
                    // A word is accepted as a value too, for arguments such as TRUE or a property
                    // name; its number is then 0.
                    q.text = tok_.text;
                    q.number = tok_.number;
                    advance();
                } else {
                    fail("expected a qualifier value");
                }
                expect(')');
            } else if (is_punct('{')) {  // value lists (ValueMap and the like): kept as text
                while (!is_punct('}')) {
                    // Needed to leave the loop: at the end of the text advance() keeps yielding
                    // End and no closing brace would ever arrive.
                    if (tok_.kind == Token::Kind::End)
                        fail("unterminated qualifier list");
                    advance();
                }
                advance();
            }
            while (is_punct(':')) {  // flavors
                advance();
                word("a flavor");
            }
            out.push_back(q);
            if (is_punct(','))
                advance();
            else if (!is_punct(']'))
                fail("expected ',' or ']'");
        }
        advance();
        return out;
    }

    // Returns false for MOF types that the layout code has no case for. Any name that is not a
    // built-in type is taken as an embedded class without checking that it exists, because that
    // class may be declared later or in another MOF. The lookup happens when a block is encoded or
    // decoded.
    bool type_of(const std::string& name, Property& p) {
        static const std::pair<const char*, Type> kTypes[] = {
            {"sint8", Type::Sint8},   {"uint8", Type::Uint8},   {"sint16", Type::Sint16},
            {"uint16", Type::Uint16}, {"sint32", Type::Sint32}, {"uint32", Type::Uint32},
            {"sint64", Type::Sint64}, {"uint64", Type::Uint64}, {"boolean", Type::Boolean},
            {"string", Type::String}};
        for (const auto& [n, t] : kTypes) {
            if (same_name(name, n)) {
                p.type = t;
                return true;
            }
        }
        if (same_name(name, "real32") || same_name(name, "real64") || same_name(name, "char16") ||
            same_name(name, "datetime") || same_name(name, "ref")) {
            return false;
        }
        p.type = Type::Object;
        p.object_class = name;
        return true;
    }

    // type name [ '[' N ']' ] with its qualifiers applied.
    Property member(const Qualifiers& q, const std::string& type, const std::string& name) {
        Property p;
        p.name = name;
        if (!type_of(type, p))
            fail("type " + type + " of " + name + " is not supported");
        if (is_punct('[')) {
            advance();
            p.array = true;
            if (tok_.kind == Token::Kind::Number) {
                p.fixed_count = static_cast<uint32_t>(tok_.number);
                // Zero has to be refused here because a fixed_count of 0 means "not a fixed array"
                // everywhere else.
                if (p.fixed_count == 0)
                    fail("array " + name + " of no elements");
                advance();
            }
            expect(']');
        }
        // A data_id of 0 stands for a member without WmiDataId: parse_class() drops such
        // properties and rejects such parameters.
        if (const Qualifier* x = find_q(q, "WmiDataId"))
            p.data_id = static_cast<uint32_t>(x->number);
        if (const Qualifier* x = find_q(q, "WmiSizeIs"))
            p.size_is = x->text;
        if (const Qualifier* x = find_q(q, "MaxLen"))
            p.max_length = static_cast<uint32_t>(x->number);
        p.key = find_q(q, "key") != nullptr;
        p.in = find_q(q, "in") != nullptr;
        p.out = find_q(q, "out") != nullptr;
        // Only members that are part of a data block need a known length, so an array without a
        // WmiDataId passes.
        if (p.array && p.fixed_count == 0 && p.size_is.empty() && p.data_id != 0)
            fail("array " + name + " has neither a size nor WmiSizeIs");
        return p;
    }

    // This order is the order of the items in the block. It also puts equal ids next to each
    // other, which check_items() depends on.
    static void sort_items(std::vector<Property>& items) {
        std::stable_sort(items.begin(), items.end(), [](const Property& a, const Property& b) {
            return a.data_id < b.data_id;
        });
    }

    // Expects the items sorted. Duplicate ids are found by comparing neighbours, and each
    // WmiSizeIs must name a non-array item with a lower id, because the decoder has to know the
    // count before it reaches the array. With N at id 1, an array at id 2 may be sized by N; the
    // other way round is refused.
    void check_items(const std::vector<Property>& items, const std::string& what) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0 && items[i].data_id == items[i - 1].data_id)
                fail(what + ": WmiDataId " + std::to_string(items[i].data_id) + " twice");
            if (items[i].size_is.empty())
                continue;
            bool earlier = false;
            for (size_t j = 0; j < i; ++j)
                earlier |= same_name(items[j].name, items[i].size_is) && !items[j].array;
            if (!earlier)
                fail(what + ": " + items[i].name + " is sized by " + items[i].size_is +
                     ", which is no earlier item");
        }
    }

    // Starts just behind the word "class" and ends behind the closing brace and an optional
    // semicolon. The qualifiers were read before that word, so the caller passes them in.
    std::shared_ptr<ClassSchema> parse_class(const Qualifiers& q) {
        auto c = std::make_shared<ClassSchema>();
        c->name = word("a class name");
        current_class = c->name;
        if (is_punct(':')) {
            advance();
            c->superclass = word("a superclass");
        }
        if (const Qualifier* g = find_q(q, "guid")) {
            // A guid qualifier is optional, but one that is present has to parse. A class without
            // it can be found by name only.
            c->guid = parse_guid(g->text);
            if (!c->guid)
                fail("guid \"" + g->text + "\" is not a GUID");
        }
        expect('{');
        while (!is_punct('}')) {
            if (tok_.kind == Token::Kind::End)
                fail("class not closed");
            Qualifiers mq = qualifiers();
            std::string type = word("a type");
            std::string name = word("a member name");
            // Methods and properties both begin with qualifiers, a type and a name, so only the
            // parenthesis tells them apart. A method's return type is read into `type` and not
            // kept.
            if (is_punct('(')) {
                advance();
                Method m;
                m.name = name;
                if (const Qualifier* id = find_q(mq, "WmiMethodId"))
                    m.id = static_cast<uint32_t>(id->number);
                else
                    fail("method " + name + " has no WmiMethodId");
                while (!is_punct(')')) {
                    Qualifiers pq = qualifiers();
                    std::string ptype = word("a parameter type");
                    std::string pname = word("a parameter name");
                    Property p = member(pq, ptype, pname);
                    if (p.data_id == 0)
                        fail("parameter " + pname + " of " + name + " has no WmiDataId");
                    if (!p.in && !p.out)
                        fail("parameter " + pname + " of " + name + " is neither in nor out");
                    // A parameter marked both in and out goes into both lists, since input and
                    // output are separate blocks with their own layout.
                    if (p.in)
                        m.in.push_back(p);
                    if (p.out)
                        m.out.push_back(p);
                    if (is_punct(','))
                        advance();
                    else if (!is_punct(')'))
                        fail("expected ',' or ')'");
                }
                advance();
                sort_items(m.in);
                sort_items(m.out);
                // Each direction is checked on its own: a size parameter that is only an input
                // cannot size an array in the output.
                check_items(m.in, "method " + name + " input");
                check_items(m.out, "method " + name + " output");
                c->methods.push_back(std::move(m));
            } else {
                Property p = member(mq, type, name);
                c->properties.push_back(std::move(p));
            }
            expect(';');
        }
        advance();
        if (is_punct(';'))
            advance();
        // InstanceName and Active are the service's own; the data block holds the rest.
        std::vector<Property> items;
        for (auto& p : c->properties) {
            if (p.data_id != 0)
                items.push_back(p);
        }
        // Sorting must come before the check, as check_items() compares neighbours only.
        sort_items(items);
        check_items(items, "properties");
        c->properties = std::move(items);
        current_class.clear();
        return c;
    }

    Lexer lex_;
    Token tok_;
};

// ---- layout -----------------------------------------------------------------------------------

size_t scalar_size(Type t) {
    switch (t) {
        case Type::Sint8:
        case Type::Uint8:
        case Type::Boolean:
            return 1;
        case Type::Sint16:
        case Type::Uint16:
        // For a string this is the alignment of its 16-bit length field, not its size. The encoder
        // and decoder handle strings before they ask for a scalar size.
        case Type::String:
            return 2;
        case Type::Sint32:
        case Type::Uint32:
            return 4;
        case Type::Sint64:
        case Type::Uint64:
            return 8;
        case Type::Object:
            return 1;
    }
    return 1;
}

// An embedded class is aligned like a C struct, to its most demanding member: one with a uint8 and
// a uint64 gets 8. For an array this is the alignment of one element. An unknown class counts as
// 1, and the depth limit ends the recursion for a class that embeds itself.
size_t alignment(const SchemaSet& set, const Property& p, int depth = 0) {
    if (p.type != Type::Object)
        return scalar_size(p.type);
    const ClassSchema* c = set.find(p.object_class);
    size_t a = 1;
    if (c != nullptr && depth < 8) {
        for (const auto& q : c->properties)
            a = std::max(a, alignment(set, q, depth + 1));
    }
    return a;
}

// Rounds up to a multiple of `a`, which must not be zero: 5 becomes 8 for an alignment of 4, and 8
// stays 8.
size_t align_to(size_t v, size_t a) {
    return (v + a - 1) / a * a;
}

// Declared ahead because items and elements call each other: an embedded object is itself a list
// of items.
bool decode_items(const SchemaSet& set, const std::vector<Property>& items, const uint8_t* data,
                  size_t size, size_t& offset, Instance& out, std::string* error, int depth);

// Reads one value at `offset` and moves `offset` past it. `v` is assigned only on success, and
// `error` may be null.
bool decode_element(const SchemaSet& set, const Property& p, const uint8_t* data, size_t size,
                    size_t& offset, Value& v, std::string* error, int depth) {
    // Offsets count from the start of the whole block, also inside embedded objects. Nothing is
    // skipped after a value; the next one does its own aligning.
    offset = align_to(offset, alignment(set, p));
    auto short_block = [&]() {
        if (error != nullptr)
            *error = p.name + " runs past the " + std::to_string(size) + "-byte block";
        return false;
    };
    if (p.type == Type::Object) {
        const ClassSchema* c = set.find(p.object_class);
        // The depth limit stops a class that embeds itself, directly or through others, from
        // recursing without end.
        if (c == nullptr || depth >= 8) {
            if (error != nullptr)
                *error = p.name + ": embedded class " + p.object_class + " is not known";
            return false;
        }
        auto inner = std::make_shared<Instance>();
        inner->class_name = c->name;
        if (!decode_items(set, c->properties, data, size, offset, *inner, error, depth + 1))
            return false;
        v.kind = Value::Kind::Object;
        v.object = inner;
        return true;
    }
    if (p.type == Type::String) {
        // The length field has to fit before it is read, and the text it announces is checked
        // separately below.
        if (offset + 2 > size)
            return short_block();
        uint16_t bytes;
        std::memcpy(&bytes, data + offset, 2);
        offset += 2;
        if (offset + bytes > size)
            return short_block();
        // The length counts bytes, not characters. `offset` later moves by the full byte count, so
        // an odd length does not shift the items that follow by a byte.
        std::u16string s(bytes / 2, u'\0');
        std::memcpy(s.data(), data + offset, s.size() * 2);
        offset += bytes;
        // Drops terminators that were counted in the length: 6 bytes holding A, B and a NUL decode
        // to "AB".
        while (!s.empty() && s.back() == u'\0')
            s.pop_back();
        v = Value::of_string(std::move(s));
        return true;
    }
    size_t n = scalar_size(p.type);
    if (offset + n > size)
        return short_block();
    uint64_t raw = 0;
    // Copies the value into the low bytes of a zeroed 64-bit integer, which relies on a
    // little-endian host. Using memcpy also means `data` itself need not be aligned.
    std::memcpy(&raw, data + offset, n);
    offset += n;
    switch (p.type) {
        case Type::Boolean:
            v = Value::of_bool(raw != 0);
            break;
        case Type::Sint8:
            // Narrowing to the item's own width first restores the sign: a raw 0xFF becomes -1,
            // not 255. The wider signed types work the same way.
            v = Value::of_signed(static_cast<int8_t>(raw));
            break;
        case Type::Sint16:
            v = Value::of_signed(static_cast<int16_t>(raw));
            break;
        case Type::Sint32:
            v = Value::of_signed(static_cast<int32_t>(raw));
            break;
        case Type::Sint64:
            v = Value::of_signed(static_cast<int64_t>(raw));
            break;
        default:
            v = Value::of_unsigned(raw);
            break;
    }
    return true;
}

// The element count of an array item: fixed, or the value of its size property.
bool element_count(const Property& p, const Instance& so_far, uint64_t& count, std::string* error) {
    // A plain item counts as one, so decode_items() can apply its size check to arrays and single
    // items alike.
    if (!p.array) {
        count = 1;
        return true;
    }
    if (p.fixed_count != 0) {
        count = p.fixed_count;
        return true;
    }
    // Looks among the items decoded so far. check_items() has made sure that the size item comes
    // before the array.
    const Value* n = so_far.get(p.size_is);
    if (n == nullptr || (n->kind != Value::Kind::Unsigned && n->kind != Value::Kind::Signed)) {
        if (error != nullptr)
            *error = p.name + ": its size " + p.size_is + " is not set";
        return false;
    }
    // A negative signed count is taken as zero; cast directly, it would turn into a huge number.
    count =
        n->kind == Value::Kind::Unsigned ? n->u : static_cast<uint64_t>(std::max<int64_t>(0, n->i));
    return true;
}

// Decodes the items in order and stores each in `out` at once, so later arrays can look up their
// counts there. On failure `out` keeps the items read before the error.
bool decode_items(const SchemaSet& set, const std::vector<Property>& items, const uint8_t* data,
                  size_t size, size_t& offset, Instance& out, std::string* error, int depth) {
    for (const Property& p : items) {
        uint64_t count;
        if (!element_count(p, out, count, error))
            return false;
        // The count may come straight from the data, so it is bounded before the loop starts. A
        // single item has a count of 1, so this also refuses an empty block for a list that has
        // items.
        if (count > size) {  // even one-byte elements could not fit
            if (error != nullptr)
                *error = p.name + ": " + std::to_string(count) + " elements in a " +
                         std::to_string(size) + "-byte block";
            return false;
        }
        if (!p.array) {
            Value v;
            if (!decode_element(set, p, data, size, offset, v, error, depth))
                return false;
            out.put(p.name, std::move(v));
            continue;
        }
        Value array;
        array.kind = Value::Kind::Array;
        for (uint64_t i = 0; i < count; ++i) {
            Value v;
            if (!decode_element(set, p, data, size, offset, v, error, depth))
                return false;
            array.items.push_back(std::move(v));
        }
        out.put(p.name, std::move(array));
    }
    return true;
}

bool encode_element(const SchemaSet& set, const Property& p, const Value* v,
                    std::vector<uint8_t>& out, std::string* error, int depth);

bool encode_items(const SchemaSet& set, const std::vector<Property>& items, const Instance& given,
                  std::vector<uint8_t>& out, std::string* error, int depth) {
    // A variable array's count property follows the array when the caller left it unset.
    Instance in = given;
    // A separate pass ahead of the writing, because the count lies before its array in the block.
    // With N unset and three elements given, N becomes 3 and is then written first. A count the
    // caller did set is kept. All this happens on a copy, so the caller's instance does not
    // change.
    for (const Property& p : items) {
        if (!p.array || p.size_is.empty())
            continue;
        const Value* a = in.get(p.name);
        const Value* n = in.get(p.size_is);
        if ((n == nullptr || n->is_null()) && a != nullptr && a->kind == Value::Kind::Array)
            in.put(p.size_is, Value::of_unsigned(a->items.size()));
    }
    for (const Property& p : items) {
        const Value* v = in.get(p.name);
        if (!p.array) {
            if (!encode_element(set, p, v, out, error, depth))
                return false;
            continue;
        }
        uint64_t count;
        if (p.fixed_count != 0) {
            count = p.fixed_count;
        } else if (!element_count(p, in, count, error)) {
            // With no usable count the array is treated as empty; if elements were given all the
            // same, the comparison below rejects them.
            count = 0;
        }
        size_t given_items = v != nullptr && v->kind == Value::Kind::Array ? v->items.size() : 0;
        // Too many elements are an error, while too few are filled up: a fixed array of 4 given 2
        // elements gets two zero elements, written through the null `item` below.
        if (given_items > count) {
            if (error != nullptr)
                *error = p.name + ": " + std::to_string(given_items) + " elements for " +
                         std::to_string(count);
            return false;
        }
        for (uint64_t i = 0; i < count; ++i) {
            const Value* item = i < given_items ? &v->items[i] : nullptr;
            if (!encode_element(set, p, item, out, error, depth))
                return false;
        }
    }
    return true;
}

// Appends one value, mirroring decode_element(). The current size of `out` is the offset in the
// block. A null `v` is written as zeros, as an empty string, or as an object whose members are all
// unset.
bool encode_element(const SchemaSet& set, const Property& p, const Value* v,
                    std::vector<uint8_t>& out, std::string* error, int depth) {
    // Fills the gap with zero bytes. It uses the same alignment() as the decoder, so both sides
    // agree on where each item starts.
    out.resize(align_to(out.size(), alignment(set, p)), 0);
    if (p.type == Type::Object) {
        const ClassSchema* c = set.find(p.object_class);
        if (c == nullptr || depth >= 8) {
            if (error != nullptr)
                *error = p.name + ": embedded class " + p.object_class + " is not known";
            return false;
        }
        Instance empty;
        // A missing object is encoded from an empty instance instead of being skipped, so the
        // items after it keep their places.
        const Instance& inner = v != nullptr && v->object ? *v->object : empty;
        return encode_items(set, c->properties, inner, out, error, depth + 1);
    }
    if (p.type == Type::String) {
        std::u16string s = v != nullptr && v->kind == Value::Kind::String ? v->s : u"";
        // The length field has 16 bits and counts bytes: 0x7FFF characters make 65534 bytes and
        // fit, while one more would make 65536.
        if (s.size() > 0x7FFF) {
            if (error != nullptr)
                *error = p.name + ": a string of " + std::to_string(s.size()) + " characters";
            return false;
        }
        uint16_t bytes = static_cast<uint16_t>(s.size() * 2);
        // Kept as an index because the resize may move the buffer; data() is called again
        // afterwards. The text is written without a terminator.
        size_t at = out.size();
        out.resize(at + 2 + bytes);
        std::memcpy(out.data() + at, &bytes, 2);
        std::memcpy(out.data() + at + 2, s.data(), bytes);
        return true;
    }
    uint64_t raw = 0;
    if (v != nullptr) {
        switch (v->kind) {
            case Value::Kind::Bool:
                raw = v->b ? 1 : 0;
                break;
            case Value::Kind::Signed:
                // Negative numbers keep their two's complement bits, and the copy below takes the
                // low bytes: -1 in a sint16 is written as FF FF.
                raw = static_cast<uint64_t>(v->i);
                break;
            case Value::Kind::Unsigned:
                raw = v->u;
                break;
            case Value::Kind::Null:
                break;
            // Strings, arrays and objects have no scalar form, so they fail here rather than being
            // written as zero.
            default:
                if (error != nullptr)
                    *error = p.name + ": a value of the wrong kind";
                return false;
        }
    }
    size_t n = scalar_size(p.type);
    size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, &raw, n);
    return true;
}

}  // namespace

// Returns the first match or null. The pointer refers into `methods` and becomes invalid if that
// vector changes.
const Method* ClassSchema::method(std::string_view n) const {
    for (const auto& m : methods) {
        if (same_name(m.name, n))
            return &m;
    }
    return nullptr;
}

// For a parsed class the list holds only members with a WmiDataId, so a name such as InstanceName
// declared without one gives null.
const Property* ClassSchema::property(std::string_view n) const {
    for (const auto& p : properties) {
        if (same_name(p.name, n))
            return &p;
    }
    return nullptr;
}

// Parses the whole text before touching the set, so a faulty MOF leaves the known classes as they
// were. `error` may be null.
bool SchemaSet::add_mof(std::string_view mof, std::string* error) {
    Parser parser(mof);
    std::vector<std::shared_ptr<ClassSchema>> parsed;
    try {
        parsed = parser.parse();
    } catch (const ParseError& e) {
        if (error != nullptr)
            *error = e.message;
        return false;
    }
    for (auto& c : parsed) {
        auto same = [&](const std::shared_ptr<ClassSchema>& x) {
            return same_name(x->name, c->name);
        };
        // A class declared again replaces the earlier one, also within a single MOF, and moves to
        // the end of the list. Pointers that find() or all() returned for the replaced class must
        // not be used afterwards unless something else still shares ownership of it.
        classes_.erase(std::remove_if(classes_.begin(), classes_.end(), same), classes_.end());
        classes_.push_back(c);
    }
    // Event classes: derived, directly or not, from WMIEvent.
    for (auto& c : classes_) {
        // Goes through all classes, not just the new ones, because a new class can be the missing
        // link between an older one and WMIEvent. The name is compared before the lookup, so
        // WMIEvent itself need not be declared. The limit of 16 steps ends a chain of superclasses
        // that runs in a circle.
        std::string super = c->superclass;
        for (int depth = 0; depth < 16 && !super.empty(); ++depth) {
            if (same_name(super, "WMIEvent")) {
                c->event = true;
                break;
            }
            const ClassSchema* s = find(super);
            super = s != nullptr ? s->superclass : "";
        }
    }
    return true;
}

// A withdrawn class is treated as unknown. The encoder, the decoder and the superclass walk in
// add_mof() look classes up here, so withdrawing a class affects them too.
const ClassSchema* SchemaSet::find(std::string_view name) const {
    for (const auto& c : classes_) {
        if (same_name(c->name, name) && !withdrawn(c->name))
            return c.get();
    }
    return nullptr;
}

const ClassSchema* SchemaSet::find(const GUID& guid) const {
    for (const auto& c : classes_) {
        // The order of the tests matters: the optional guid has to be known to be set before it is
        // dereferenced.
        if (c->guid && std::memcmp(&*c->guid, &guid, sizeof guid) == 0 && !withdrawn(c->name))
            return c.get();
    }
    return nullptr;
}

// Only hides the name; the schema stays in `classes_`, so restore() can bring it back without
// parsing again. The mark belongs to the name, so adding a MOF that redeclares the class does not
// lift it.
void SchemaSet::withdraw(std::string_view name) {
    if (!withdrawn(name))
        withdrawn_.emplace_back(name);
}

// Has no effect on a name that was not withdrawn.
void SchemaSet::restore(std::string_view name) {
    std::erase_if(withdrawn_, [name](const std::string& w) { return same_name(w, name); });
}

bool SchemaSet::withdrawn(std::string_view name) const {
    for (const auto& w : withdrawn_) {
        if (same_name(w, name))
            return true;
    }
    return false;
}

// Lists the visible classes in the order they were added.
std::vector<const ClassSchema*> SchemaSet::all() const {
    std::vector<const ClassSchema*> out;
    for (const auto& c : classes_) {
        if (!withdrawn(c->name))
            out.push_back(c.get());
    }
    return out;
}

// Like the other of_ functions, sets the kind together with the one member that belongs to it.
// Readers choose the member by `kind`, so the two must always agree.
Value Value::of_bool(bool v) {
    Value x;
    x.kind = Kind::Bool;
    x.b = v;
    return x;
}
Value Value::of_signed(int64_t v) {
    Value x;
    x.kind = Kind::Signed;
    x.i = v;
    return x;
}
Value Value::of_unsigned(uint64_t v) {
    Value x;
    x.kind = Kind::Unsigned;
    x.u = v;
    return x;
}
Value Value::of_string(std::u16string v) {
    Value x;
    x.kind = Kind::String;
    x.s = std::move(v);
    return x;
}
// Makes an array with one unsigned value per byte, the same shape that decoding a uint8 array
// gives.
Value Value::of_bytes(const std::vector<uint8_t>& bytes) {
    Value x;
    x.kind = Kind::Array;
    for (uint8_t b : bytes)
        x.items.push_back(of_unsigned(b));
    return x;
}
// The reverse of of_bytes(). Each element gives its low byte, so a signed -1 becomes 0xFF; a value
// that has no elements gives an empty vector.
std::vector<uint8_t> Value::bytes() const {
    std::vector<uint8_t> out;
    for (const auto& v : items)
        out.push_back(
            static_cast<uint8_t>(v.kind == Kind::Signed ? static_cast<uint64_t>(v.i) : v.u));
    return out;
}

// Null means that the property is absent, which differs from a property present with a Null value;
// encode_items() checks for both when it fills in counts.
const Value* Instance::get(std::string_view name) const {
    for (const auto& [k, v] : properties) {
        if (same_name(k, name))
            return &v;
    }
    return nullptr;
}

bool decode(const SchemaSet& set, const std::vector<Property>& items, const uint8_t* data,
            size_t size, Instance& out, std::string* error) {
    // Starts at the beginning of the block. Bytes left over after the last item are not an error.
    size_t offset = 0;
    return decode_items(set, items, data, size, offset, out, error, 0);
}

bool encode(const SchemaSet& set, const std::vector<Property>& items, const Instance& in,
            std::vector<uint8_t>& out, std::string* error) {
    // Emptied first because the encoder uses the size of `out` as its offset; leftover content
    // would shift every item. After a failure it may hold part of a block.
    out.clear();
    return encode_items(set, items, in, out, error, 0);
}

std::string guid_text(const GUID& g) {
    // The text has 38 characters, 36 plus two braces, so with the terminator it needs 39 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Accepts the text with or without braces and returns nullopt for anything malformed. The result
// matches guid_text(), braces included.
std::optional<GUID> parse_guid(std::string_view text) {
    if (!text.empty() && text.front() == '{') {
        // A lone opening brace fails here too, since its last character is not a closing one; the
        // length computed below therefore cannot wrap around.
        if (text.back() != '}')
            return std::nullopt;
        text = text.substr(1, text.size() - 2);
    }
    // The length is tested first, so the four dash positions exist by the time they are read.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-')
        return std::nullopt;
    std::string hex;
    for (char c : text) {
        if (c == '-')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        hex += c;
    }
    // Positions count hex digits with the dashes removed: Data1 takes digits 0 to 7, Data2 8 to
    // 11, Data3 12 to 15, and Data4 the last 16, two for each byte.
    auto field = [&](size_t at, size_t digits) {
        return std::strtoull(hex.substr(at, digits).c_str(), nullptr, 16);
    };
    GUID g;
    g.Data1 = static_cast<ULONG>(field(0, 8));
    g.Data2 = static_cast<USHORT>(field(8, 4));
    g.Data3 = static_cast<USHORT>(field(12, 4));
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<UCHAR>(field(16 + 2 * i, 2));
    return g;
}

}  // namespace sim::wmi
