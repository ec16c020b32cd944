// WMI class schemas and their values: the parser for the MOF text a driver carries as its
// "MOFDATA" resource (and the service's own standard classes), and the conversion between a
// data block as a provider lays it out and an instance of the class. Host code.
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::wmi {

enum class Type {
    Sint8,
    Uint8,
    Sint16,
    Uint16,
    Sint32,
    Uint32,
    Sint64,
    Uint64,
    Boolean,
    String,
    Object
};

struct ClassSchema;

// A property or a method parameter.
struct Property {
    std::string name;
    Type type = Type::Uint32;
    std::string object_class;  // Type::Object: the embedded class
    uint32_t data_id = 0;      // WmiDataId (0: not in the data block, InstanceName and Active)
    bool array = false;
    uint32_t fixed_count = 0;  // name[N]; 0 with array: the count comes from size_is
    std::string size_is;       // WmiSizeIs("Other"): the property holding the element count
    uint32_t max_length = 0;   // MaxLen(n) of a string (UTF-16 units), 0: none
    bool key = false;
    bool in = false, out = false;  // method parameters
};

struct Method {
    std::string name;
    uint32_t id = 0;            // WmiMethodId
    std::vector<Property> in;   // by WmiDataId
    std::vector<Property> out;  // by WmiDataId
};

struct ClassSchema {
    std::string name;
    std::string superclass;
    std::optional<GUID> guid;
    bool event = false;                // derived from WMIEvent
    std::vector<Property> properties;  // the data block's items, by WmiDataId
    std::vector<Method> methods;
    const Method* method(std::string_view name) const;
    const Property* property(std::string_view name) const;
};

// Classes by name (compared without case, as WMI compares them).
class SchemaSet {
  public:
    // Parses `mof` and adds its classes. False, with `error` naming the class and the line,
    // when the text is not a MOF this parser reads; nothing is added then.
    bool add_mof(std::string_view mof, std::string* error);
    const ClassSchema* find(std::string_view name) const;
    const ClassSchema* find(const GUID& guid) const;
    std::vector<const ClassSchema*> all() const;
    // A withdrawn class is unknown to every lookup (as on a machine whose WMI repository lacks
    // it) until it is restored; the providers keep their registrations.
    void withdraw(std::string_view name);
    void restore(std::string_view name);
    bool withdrawn(std::string_view name) const;

  private:
    std::vector<std::shared_ptr<ClassSchema>> classes_;
    std::vector<std::string> withdrawn_;
};

// A property value as clients see it.
struct Value {
    enum class Kind { Null, Bool, Signed, Unsigned, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    std::u16string s;
    std::vector<Value> items;
    std::shared_ptr<struct Instance> object;

    static Value of_bool(bool v);
    static Value of_signed(int64_t v);
    static Value of_unsigned(uint64_t v);
    static Value of_string(std::u16string v);
    static Value of_bytes(const std::vector<uint8_t>& bytes);
    bool is_null() const { return kind == Kind::Null; }
    std::vector<uint8_t> bytes() const;  // an array of integers as bytes (low byte each)
};

struct Instance {
    std::string class_name;
    std::map<std::string, Value> properties;  // names as the schema spells them
    const Value* get(std::string_view name) const;
    void put(const std::string& name, Value v) { properties[name] = std::move(v); }
};

// Reads the items of `schema` (or of method parameters) from a data block. False with `error`
// when the block is shorter than its items say or an item is malformed.
bool decode(const SchemaSet& set, const std::vector<Property>& items, const uint8_t* data,
            size_t size, Instance& out, std::string* error);
// Lays the items out as a provider reads them: each at its natural alignment, strings counted.
bool encode(const SchemaSet& set, const std::vector<Property>& items, const Instance& in,
            std::vector<uint8_t>& out, std::string* error);

std::string guid_text(const GUID& guid);  // "{27EFABA4-362A-4F20-920B-ED66E280FCF5}"
std::optional<GUID> parse_guid(std::string_view text);

}  // namespace sim::wmi
