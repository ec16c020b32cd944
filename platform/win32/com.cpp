// COM and the WMI client of a user-mode program, over the host's WMI service: initialisation
// and security (recorded), the locator, the services of root\wmi, instance enumerations, class
// objects with their properties and method signatures, BSTR, VARIANT and SAFEARRAY. Every
// object, string and array the layer hands out is counted; what is still held when the program
// ends is a leak, reported as a host violation and released. Host code; never touches driver
// records, only the service's instances.

// The program's own declarations of the interfaces, so that both sides share one vtable layout.
// In host code WCHAR (and so OLECHAR) is char16_t, the same 16-bit unit as the program's wchar_t.
#define FC_USER_MODE 1
#include <wbemidl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run.h"
#include "wmi_client.h"

namespace {

using sim::win32::detail::run;
using sim::wmi::ClassSchema;
using sim::wmi::Instance;
using sim::wmi::Property;
using sim::wmi::Type;
using sim::wmi::Value;

// WBEM_INFINITE is cast to LONG so that Next can compare it with its signed timeout, where it is
// the one negative value accepted.
constexpr LONG kInfinite = static_cast<LONG>(WBEM_INFINITE);
// Feature bits that mark an array whose descriptor lives in the caller's own storage.
// destroy_array leaves such an array alone instead of reporting it as unknown.
constexpr USHORT kNotOwned = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
// Upper bound on the elements from_variant will copy out of a program's array: 1 << 24 is
// 16,777,216. A larger count is refused before any element is read.
constexpr size_t kMaxArrayElements = 1u << 24;

// Everything the layer has handed out in this run.
struct Tracked {
    // The destructor is virtual because com_end_of_run deletes leaked objects through a Tracked
    // pointer, without knowing their concrete type.
    virtual ~Tracked() = default;
    virtual std::string describe() const = 0;
    // Starts at 1: whoever creates the object owns that first reference and must either hand it to
    // the program or drop it with Release.
    ULONG refs = 1;
};

// The whole state of one run. The three maps hold exactly what is still outstanding: an entry is
// added on allocation and erased on release, so whatever remains in them at the end is a leak.
// They also let the layer recognise a pointer before using it.
struct ComState {
    // CoInitialize calls not yet matched by CoUninitialize. While it is zero, CoCreateInstance and
    // CoInitializeSecurity refuse to work.
    unsigned inits = 0;
    // The concurrency model of the current initialisation; it is compared only while inits is not
    // zero.
    DWORD model = 0;
    bool security_set = false;  // CoInitializeSecurity called, or COM set it at the first connect
    // Keyed by the IUnknown address because that is the pointer the program passes back; the value
    // is the Tracked side of the same object, which lies at a different address.
    std::map<const IUnknown*, Tracked*> objects;
    // The program holds a pointer to the text, which lies 4 bytes into the allocation. The start
    // of the allocation is kept here because that is what has to be freed.
    std::map<const OLECHAR*, void*> strings;     // BSTR -> its allocation
    // The element type recorded at allocation decides how destroy_array disposes of the elements,
    // so it does not depend on descriptor fields the program can write to.
    std::map<const SAFEARRAY*, VARTYPE> arrays;  // element type
    std::vector<std::string> record;
};

// Created by the first com() call of a run and deleted by com_end_of_run, which resets it to null
// so that the next run starts with empty maps and no initialisation.
ComState* g_com = nullptr;

// Every access to the state goes through here, so run() is consulted each time and not just when
// the state is first created. The reference stays valid until com_end_of_run.
ComState& com() {
    run();  // a violation outside a program run
    if (g_com == nullptr)
        g_com = new ComState;
    return *g_com;
}

sim::Host& host() {
    return *run().host;
}

void violation(const char* call, const std::string& message) {
    host().violation("COM", call, message);
}

// Sixteen characters are enough: the longest result is "0x", eight digits and the terminator, 11
// in all.
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// Text of a terminated OLECHAR string (a BSTR or a plain literal); names are ASCII.
std::u16string wide(const OLECHAR* s) {
    // A null pointer gives an empty string, so callers that must tell null from empty, such as
    // SysAllocString, test for null first. Copying stops at the first zero unit; the length prefix
    // of a BSTR is not consulted.
    std::u16string out;
    if (s != nullptr) {
        for (; *s != 0; ++s)
            out.push_back(*s);
    }
    return out;
}

// Each 16-bit unit outside ASCII becomes one '?', so the length is kept but the text is not
// reversible. It serves names, digits and report text; property strings are stored as UTF-16 by
// from_element.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::string narrow(const OLECHAR* s) {
    return narrow(wide(s));
}

// Compares names without regard to case, as WMI does for classes, properties and namespaces. The
// casts to unsigned char are needed because std::tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Builds the BSTR layout: a 4-byte length in bytes, the text, then a terminator that the length
// does not count. For "abc" the block is 4 + 6 + 2 = 12 bytes, the prefix holds 6 and the caller
// gets block + 4. The text is registered in strings, so it has to go back through free_string.
// Returns null when the text is too long or memory runs out.
BSTR alloc_string(const std::u16string& s) {
    size_t bytes = s.size() * sizeof(OLECHAR);
    // The limit keeps the byte count well inside the 32-bit prefix, so the narrowing cast below
    // loses nothing.
    if (bytes > 0x7FFFFFF0u)
        return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(4 + bytes + sizeof(OLECHAR)));
    if (block == nullptr)
        return nullptr;
    uint32_t length = static_cast<uint32_t>(bytes);
    std::memcpy(block, &length, 4);
    auto* text = reinterpret_cast<OLECHAR*>(block + 4);
    std::memcpy(text, s.data(), bytes);
    text[s.size()] = 0;
    com().strings[text] = block;
    return text;
}

// Size in bytes of one array element, with pointers counted as 8. Zero means the layer does not
// handle the type as an element, and VariantClear uses that answer to reject array types.
size_t element_size(VARTYPE vt) {
    switch (vt) {
        case VT_UI1:
        case VT_I1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_BSTR:
        case VT_UNKNOWN:
            return 8;
        default:
            return 0;
    }
}

// Makes a one-dimensional array with lower bound 0 and registers it. The caller must pass a type
// element_size knows; to_variant takes it from vartype. The elements start zeroed, which lets
// destroy_array clean up an array that was only partly filled: the untouched string and object
// slots are null and are skipped.
SAFEARRAY* alloc_array(VARTYPE vt, size_t count) {
    size_t size = element_size(vt);
    auto* a = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    // An empty array still gets room for one element, because calloc with a count of zero may
    // return null, which would look like a failed allocation.
    void* data = std::calloc(count == 0 ? 1 : count, size);
    if (a == nullptr || data == nullptr) {
        std::free(a);
        std::free(data);
        return nullptr;
    }
    a->cDims = 1;
    // The feature bits tell the program that the elements are owned strings or interface pointers.
    // The layer itself goes by the type stored in arrays.
    a->fFeatures = FADF_HAVEVARTYPE | (vt == VT_BSTR      ? FADF_BSTR
                                       : vt == VT_UNKNOWN ? FADF_UNKNOWN
                                                          : 0);
    a->cbElements = static_cast<ULONG>(size);
    a->pvData = data;
    a->rgsabound[0].cElements = static_cast<ULONG>(count);
    a->rgsabound[0].lLbound = 0;
    com().arrays[a] = vt;
    return a;
}

// Frees a string only after finding it in the map, so a pointer the layer does not know is
// reported and never reaches std::free. The entry is erased with the memory, which is how a second
// free of the same pointer is noticed. The call argument names the API in the report. Null is a
// valid no-op.
HRESULT free_string(BSTR s, const char* call) {
    if (s == nullptr)
        return S_OK;
    auto& strings = com().strings;
    auto it = strings.find(s);
    if (it == strings.end()) {
        violation(call, "a string SysAllocString never returned (or freed twice)");
        return E_INVALIDARG;
    }
    std::free(it->second);
    strings.erase(it);
    return S_OK;
}

// Destroys an array with everything in it: strings are freed and interface pointers released, then
// the data and the descriptor go. VariantClear calls it for the program, and to_variant uses it to
// undo a half-built array. A null array succeeds with nothing to do.
HRESULT destroy_array(SAFEARRAY* a) {
    if (a == nullptr)
        return S_OK;
    // Between SafeArrayAccessData and SafeArrayUnaccessData the program holds a raw pointer into
    // the data, so the array must survive until the lock count is back to zero.
    if (a->cLocks != 0)
        return DISP_E_ARRAYISLOCKED;
    auto& arrays = com().arrays;
    auto it = arrays.find(a);
    if (it == arrays.end()) {
        if ((a->fFeatures & kNotOwned) != 0)
            return S_OK;  // the caller's own memory
        violation("VariantClear", "an array the layer never returned (or destroyed twice)");
        return E_INVALIDARG;
    }
    VARTYPE vt = it->second;
    arrays.erase(it);
    for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) {
        // Each string element is a tracked BSTR of its own, so it goes through free_string to
        // leave the map as well as memory.
        if (vt == VT_BSTR)
            free_string(static_cast<BSTR*>(a->pvData)[i], "VariantClear");
        if (vt == VT_UNKNOWN && static_cast<IUnknown**>(a->pvData)[i] != nullptr)
            static_cast<IUnknown**>(a->pvData)[i]->Release();
    }
    std::free(a->pvData);
    std::free(a);
    return S_OK;
}

// ---- objects ----------------------------------------------------------------------------------

template <class Interface>
class Object : public Interface, public Tracked {
  public:
    // Registration happens in the base constructor, so every object made with new is tracked from
    // the start with one reference. iid_ is kept by reference, so the argument must outlive the
    // object; the IID constants of this layer do.
    explicit Object(const IID& iid) : iid_(iid) {
        com().objects[static_cast<IUnknown*>(this)] = this;
    }
    // Answers for IUnknown and for the one interface the object implements; both give the same
    // pointer. Success adds a reference the caller must release, and any other interface sets *ppv
    // to null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
            ++refs;
            *ppv = static_cast<Interface*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // The last release removes the object from the map before deleting it, so ours() and the leak
    // report never see a dead object. The return value is the remaining count; refs cannot be read
    // after the delete.
    ULONG STDMETHODCALLTYPE Release() override {
        if (--refs != 0)
            return refs;
        com().objects.erase(static_cast<IUnknown*>(this));
        delete this;
        return 0;
    }

  private:
    const IID& iid_;
};

// The object behind an interface pointer the program hands back; null when it is none of ours.
template <class T>
T* ours(IUnknown* p) {
    // The pointer is looked up before anything is read through it, so an interface the program
    // implemented itself gives null instead of being treated as one of ours. The dynamic_cast then
    // gives null for one of our objects of another kind, for instance an enumerator where a class
    // object is expected.
    if (p == nullptr)
        return nullptr;
    auto& objects = com().objects;
    auto it = objects.find(p);
    return it == objects.end() ? nullptr : dynamic_cast<T*>(it->second);
}

// A class (with its methods when it is a WMI class), a method's parameter signature, or an
// instance of either. The properties are the schema's; the values are the layer's own copy.
class ClassObject : public Object<IWbemClassObject> {
  public:
    ClassObject() : Object(IID_IWbemClassObject) {}
    std::string class_name;
    // Separates a definition from an instance. A class answers Get with null values, refuses Put
    // and can spawn instances; an instance accepts Put and refuses SpawnInstance and GetMethod.
    bool is_class = false;
    bool keyed = false;  // a WMI class: InstanceName is its key
    std::vector<Property> properties;
    // Shared, not copied, by the instances spawned from a class. It stays null for parameter
    // signatures, so GetMethod finds no methods on them.
    std::shared_ptr<const ClassSchema> schema;  // methods (classes of the service only)
    Instance values;

    std::string describe() const override {
        return std::string(is_class ? "class object " : "instance of ") + class_name + " (" +
               std::to_string(refs) + " references)";
    }

    // Finds a property without regard to case. Get and Put then use the name as the schema spells
    // it to reach the value, so "active" and "Active" refer to the same entry.
    const Property* property(std::string_view name) const {
        for (const auto& p : properties) {
            if (same_name(p.name, name))
                return &p;
        }
        return nullptr;
    }

    HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                                  LONG* plFlavor) override;
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal,
                                  CIMTYPE type) override;
    HRESULT STDMETHODCALLTYPE SpawnInstance(LONG lFlags, IWbemClassObject** ppNew) override;
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppIn,
                                        IWbemClassObject** ppOut) override;

  private:
    // Builds the __Relpath value: the class name for a class, the key path for an instance.
    HRESULT relpath(VARIANT* v) const;
};

// A WMI class's properties as clients see them: the key and Active of every block, then the
// block's items.
std::vector<Property> wmi_class_properties(const ClassSchema& c) {
    // InstanceName and Active are not among the schema's own properties, so they are put in front
    // here. Without them the property lookup in Get and Put would not find either name.
    std::vector<Property> all;
    Property name;
    name.name = "InstanceName";
    name.type = Type::String;
    name.key = true;
    Property active;
    active.name = "Active";
    active.type = Type::Boolean;
    all.push_back(name);
    all.push_back(active);
    all.insert(all.end(), c.properties.begin(), c.properties.end());
    return all;
}

// Common constructor for everything that comes from a schema. The caller owns the one reference
// and fills in values for an instance. A class with a GUID is a WMI class and gets the key
// properties; one without, such as an embedded structure, shows only its own. The schema is
// copied, so the object does not depend on the set it came from.
ClassObject* class_object(const ClassSchema& c, bool is_class) {
    auto* o = new ClassObject;
    o->class_name = c.name;
    o->is_class = is_class;
    o->keyed = c.guid.has_value();
    o->properties = o->keyed ? wmi_class_properties(c) : c.properties;
    o->schema = std::make_shared<ClassSchema>(c);
    return o;
}

const sim::wmi::SchemaSet& schemas() {
    return sim::win32::detail::wmi_schemas();
}

// The CIM type reported by Get and demanded by Put. An array property has its element's type with
// CIM_FLAG_ARRAY added.
CIMTYPE cim_type(const Property& p) {
    CIMTYPE t = CIM_EMPTY;
    switch (p.type) {
        case Type::Sint8:
            t = CIM_SINT8;
            break;
        case Type::Uint8:
            t = CIM_UINT8;
            break;
        case Type::Sint16:
            t = CIM_SINT16;
            break;
        case Type::Uint16:
            t = CIM_UINT16;
            break;
        case Type::Sint32:
            t = CIM_SINT32;
            break;
        case Type::Uint32:
            t = CIM_UINT32;
            break;
        case Type::Sint64:
            t = CIM_SINT64;
            break;
        case Type::Uint64:
            t = CIM_UINT64;
            break;
        case Type::Boolean:
            t = CIM_BOOLEAN;
            break;
        case Type::String:
            t = CIM_STRING;
            break;
        case Type::Object:
            t = CIM_OBJECT;
            break;
    }
    return p.array ? (t | CIM_FLAG_ARRAY) : t;
}

// The automation type a CIM type travels as: 8-bit unsigned as VT_UI1, 8- and 16-bit signed as
// VT_I2, 16- and 32-bit as VT_I4, 64-bit as a decimal VT_BSTR.
VARTYPE vartype(Type t) {
    // The signed carriers lose nothing: a uint16 of 65535 stays positive in a VT_I4, and a uint32
    // of 4294967295 appears as -1 with the same 32 bits, which from_element turns back.
    switch (t) {
        case Type::Uint8:
            return VT_UI1;
        case Type::Sint8:
        case Type::Sint16:
            return VT_I2;
        case Type::Uint16:
        case Type::Sint32:
        case Type::Uint32:
            return VT_I4;
        case Type::Sint64:
        case Type::Uint64:
        case Type::String:
            return VT_BSTR;
        case Type::Boolean:
            return VT_BOOL;
        case Type::Object:
            return VT_UNKNOWN;
    }
    return VT_EMPTY;
}

// Gives a number as 64 raw bits. Signed values are sign-extended, so cutting them down to a
// smaller type keeps the value: -2 becomes 0xFFFFFFFFFFFFFFFE, and its low 16 bits are again -2 as
// a SHORT. Kinds that hold no number give 0.
uint64_t raw_of(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Bool:
            return v.b ? 1 : 0;
        case Value::Kind::Signed:
            return static_cast<uint64_t>(v.i);
        case Value::Kind::Unsigned:
            return v.u;
        default:
            return 0;
    }
}

// Makes a separate class object from an embedded value, with one reference that passes to the
// VARIANT or array element receiving it. Returns null when the schema set does not have the
// property's class.
ClassObject* embedded_object(const Property& p, const Value& v) {
    const ClassSchema* c = schemas().find(p.object_class);
    if (c == nullptr)
        return nullptr;
    ClassObject* o = class_object(*c, false);
    if (v.object)
        o->values = *v.object;
    // Set after the copy, which would overwrite it, so the instance always carries the name as the
    // schema spells it.
    o->values.class_name = c->name;
    return o;
}

// One element of type `t` written at `at` (an element of its automation type).
bool store_element(const Property& p, const Value& v, void* at) {
    uint64_t raw = raw_of(v);
    switch (vartype(p.type)) {
        case VT_UI1:
            *static_cast<BYTE*>(at) = static_cast<BYTE>(raw);
            return true;
        case VT_I2:
            *static_cast<SHORT*>(at) = static_cast<SHORT>(raw);
            return true;
        case VT_I4:
            *static_cast<LONG*>(at) = static_cast<LONG>(raw);
            return true;
        case VT_BOOL:
            *static_cast<VARIANT_BOOL*>(at) = raw != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            return true;
        case VT_BSTR: {
            std::u16string text;
            if (p.type == Type::String) {
                text = v.kind == Value::Kind::String ? v.s : u"";
            } else {
                // A signed 64-bit value has to be printed from v.i: through raw, -1 would come out
                // as 18446744073709551615.
                std::string digits = p.type == Type::Sint64 && v.kind == Value::Kind::Signed
                                         ? std::to_string(v.i)
                                         : std::to_string(raw);
                text.assign(digits.begin(), digits.end());
            }
            BSTR s = alloc_string(text);
            *static_cast<BSTR*>(at) = s;
            return s != nullptr;
        }
        case VT_UNKNOWN: {
            ClassObject* o = embedded_object(p, v);
            *static_cast<IUnknown**>(at) = o;
            return o != nullptr;
        }
        default:
            return false;
    }
}

// Turns a stored value into what the program receives from Get. A missing or null value is a
// successful VT_NULL. The result belongs to the program, which gives it back with VariantClear.
HRESULT to_variant(const Property& p, const Value* v, VARIANT* out) {
    VariantInit(out);
    if (v == nullptr || v->is_null()) {
        out->vt = VT_NULL;
        return S_OK;
    }
    VARTYPE vt = vartype(p.type);
    if (!p.array) {
        // The members of the VARIANT's union share one address, so llVal serves as the slot for
        // any of the types. vt is set only once the store has succeeded, so a failure leaves
        // VT_EMPTY and not a type with no valid content.
        if (!store_element(p, *v, &out->llVal)) {
            VariantInit(out);
            return WBEM_E_OUT_OF_MEMORY;
        }
        out->vt = vt;
        return S_OK;
    }
    const std::vector<Value>& items = v->items;
    SAFEARRAY* a = alloc_array(vt, items.size());
    if (a == nullptr)
        return WBEM_E_OUT_OF_MEMORY;
    for (size_t i = 0; i < items.size(); ++i) {
        // If one element fails, destroy_array frees those already stored along with the array, and
        // nothing half-built reaches the program or the leak report.
        if (!store_element(p, items[i], static_cast<BYTE*>(a->pvData) + i * a->cbElements)) {
            destroy_array(a);
            return WBEM_E_OUT_OF_MEMORY;
        }
    }
    out->vt = VT_ARRAY | vt;
    out->parray = a;
    return S_OK;
}

// The integer an automation element holds; false when it holds none.
bool integer_of(VARTYPE vt, const void* at, int64_t& value, bool& is_signed) {
    // Only VT_UI8 clears is_signed. The smaller unsigned types fit in an int64_t, but a VT_UI8
    // above INT64_MAX arrives here as a negative bit pattern, and the flag tells the caller to
    // read it as unsigned.
    is_signed = true;
    switch (vt) {
        case VT_I1:
            value = *static_cast<const signed char*>(at);
            return true;
        case VT_UI1:
            value = *static_cast<const BYTE*>(at);
            return true;
        case VT_I2:
            value = *static_cast<const SHORT*>(at);
            return true;
        case VT_UI2:
            value = *static_cast<const USHORT*>(at);
            return true;
        case VT_I4:
            value = *static_cast<const LONG*>(at);
            return true;
        case VT_UI4:
            value = *static_cast<const ULONG*>(at);
            return true;
        case VT_I8:
            value = *static_cast<const LONGLONG*>(at);
            return true;
        case VT_UI8:
            value = static_cast<int64_t>(*static_cast<const ULONGLONG*>(at));
            is_signed = false;
            return true;
        default:
            return false;
    }
}

// Converts one automation element to a value of the property's type, refusing what does not fit
// (a VT_I4 for a uint32 is taken as its 32 bits, since uint32 travels as VT_I4).
HRESULT from_element(const Property& p, VARTYPE vt, const void* at, Value& out) {
    // The first three cases demand the exact automation type. Only the integer types below accept
    // carriers of other widths, subject to the range check.
    if (p.type == Type::String) {
        if (vt != VT_BSTR)
            return WBEM_E_TYPE_MISMATCH;
        out = Value::of_string(wide(*static_cast<const BSTR*>(at)));
        return S_OK;
    }
    if (p.type == Type::Boolean) {
        if (vt != VT_BOOL)
            return WBEM_E_TYPE_MISMATCH;
        out = Value::of_bool(*static_cast<const VARIANT_BOOL*>(at) != 0);
        return S_OK;
    }
    if (p.type == Type::Object) {
        ClassObject* o =
            vt == VT_UNKNOWN ? ours<ClassObject>(*static_cast<IUnknown* const*>(at)) : nullptr;
        // An embedded object must come from this layer, be an instance and belong to the class the
        // property declares.
        if (o == nullptr || o->is_class || !same_name(o->class_name, p.object_class))
            return WBEM_E_TYPE_MISMATCH;
        out = Value{};
        out.kind = Value::Kind::Object;
        // The instance is copied, so a later Put on the program's object does not change the value
        // stored here.
        out.object = std::make_shared<Instance>(o->values);
        return S_OK;
    }
    int64_t n = 0;
    bool is_signed = true;
    uint64_t u = 0;
    bool wide_type = p.type == Type::Sint64 || p.type == Type::Uint64;
    if (vt == VT_BSTR && !wide_type)
        return WBEM_E_TYPE_MISMATCH;
    // A leading '-' selects signed parsing; other text is read as unsigned so that the upper half
    // of uint64 fits. "18446744073709551615" gives u at its maximum with is_signed false, and the
    // range check then admits it for uint64 but not for sint64. errno must be cleared first,
    // because strtoll and strtoull set it on overflow but do not reset it.
    if (vt == VT_BSTR) {  // 64-bit values travel as decimal text
        std::string text = narrow(*static_cast<const BSTR*>(at));
        char* end = nullptr;
        errno = 0;
        if (!text.empty() && text[0] == '-') {
            n = std::strtoll(text.c_str(), &end, 10);
        } else {
            u = std::strtoull(text.c_str(), &end, 10);
            n = static_cast<int64_t>(u);
            is_signed = false;
        }
        // Empty text, overflow and anything left after the digits are all refused, so "12x" is a
        // mismatch and not 12.
        if (text.empty() || errno != 0 || *end != 0)
            return WBEM_E_TYPE_MISMATCH;
    } else if (!integer_of(vt, at, n, is_signed)) {
        return WBEM_E_TYPE_MISMATCH;
    } else if (!is_signed) {
        u = static_cast<uint64_t>(n);
    }
    // A VT_I4 of -1 becomes 4294967295 here, before the range check would refuse it as negative.
    // Other carriers are not reinterpreted: a VT_I2 of -1 is still a mismatch for a uint32.
    if (p.type == Type::Uint32 && vt == VT_I4)
        n = static_cast<uint32_t>(n);
    // The low bound is signed and the high bound unsigned, so that one pair can describe both
    // sint64 and uint64.
    struct Range {
        int64_t low;
        uint64_t high;
    };
    Range r{};
    switch (p.type) {
        case Type::Sint8:
            r = {-128, 127};
            break;
        case Type::Uint8:
            r = {0, 0xFF};
            break;
        case Type::Sint16:
            r = {-32768, 32767};
            break;
        case Type::Uint16:
            r = {0, 0xFFFF};
            break;
        case Type::Sint32:
            r = {INT32_MIN, INT32_MAX};
            break;
        case Type::Uint32:
            r = {0, 0xFFFFFFFFu};
            break;
        case Type::Sint64:
            r = {INT64_MIN, INT64_MAX};
            break;
        // Only Uint64 gets this far, since strings, booleans and objects have already returned.
        default:
            r = {0, UINT64_MAX};
            break;
    }
    bool negative = is_signed && n < 0;
    // A negative number is compared with the low bound as signed, any other with the high bound as
    // unsigned. For a uint8, a VT_I2 of 300 exceeds 255 and one of -1 lies below 0, so both are
    // refused. A VT_UI8 of 2^63 for a sint64 is compared through u, not through its negative
    // pattern in n, and exceeds INT64_MAX.
    if (negative ? n < r.low : (is_signed ? static_cast<uint64_t>(n) : u) > r.high)
        return WBEM_E_TYPE_MISMATCH;
    bool signed_type = p.type == Type::Sint8 || p.type == Type::Sint16 || p.type == Type::Sint32 ||
                       p.type == Type::Sint64;
    out = signed_type ? Value::of_signed(n)
                      : Value::of_unsigned(is_signed ? static_cast<uint64_t>(n) : u);
    return S_OK;
}

// The reverse of to_variant. A null pointer, VT_NULL and VT_EMPTY all mean the null value,
// whatever the property's type. Scalars and arrays are not interchangeable. If an element of an
// array fails, out is left partly filled, so callers must discard it on failure, as Put does with
// its local.
HRESULT from_variant(const Property& p, const VARIANT* v, Value& out) {
    if (v == nullptr || v->vt == VT_NULL || v->vt == VT_EMPTY) {
        out = Value{};
        return S_OK;
    }
    if (!p.array) {
        if ((v->vt & VT_ARRAY) != 0)
            return WBEM_E_TYPE_MISMATCH;
        return from_element(p, v->vt, &v->llVal, out);
    }
    if ((v->vt & VT_ARRAY) == 0)
        return WBEM_E_TYPE_MISMATCH;
    VARTYPE vt = static_cast<VARTYPE>(v->vt & ~VT_ARRAY);
    const SAFEARRAY* a = v->parray;
    // The descriptor may have been built by the program itself, so its shape is checked before any
    // element is read: one dimension, an element size that matches the type, a bounded count, and
    // data unless the array is empty. The size check keeps the stride below in step with what
    // from_element reads.
    if (a == nullptr || a->cDims != 1 || a->cbElements != element_size(vt) ||
        a->rgsabound[0].cElements > kMaxArrayElements ||
        (a->pvData == nullptr && a->rgsabound[0].cElements != 0))
        return WBEM_E_INVALID_PARAMETER;
    out = Value{};
    out.kind = Value::Kind::Array;
    for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) {
        Value item;
        HRESULT hr =
            from_element(p, vt, static_cast<const BYTE*>(a->pvData) + i * a->cbElements, item);
        if (FAILED(hr))
            return hr;
        out.items.push_back(std::move(item));
    }
    return S_OK;
}

// Object paths: Class.InstanceName="text", with \\ and \" escaped inside the quotes.
std::u16string escaped(const std::u16string& s) {
    // Inverse of the unescaping in parse_path, so a path from __Relpath can be passed back to
    // GetObject or ExecMethod. The name a\b is written as a\\b.
    std::u16string out;
    for (char16_t c : s) {
        if (c == u'\\' || c == u'"')
            out.push_back(u'\\');
        out.push_back(c);
    }
    return out;
}

// A path without a key names the class itself; has_key tells that apart from a key with an empty
// instance name.
struct ObjectPath {
    std::string class_name;
    bool has_key = false;
    std::string instance_name;
};

// Accepts a bare class name of ASCII letters, digits and underscores, or one followed by a single
// quoted InstanceName key. It splits at the first dot, which the class name cannot contain, so
// dots inside the quoted name do no harm. The key name is matched without regard to case. On
// failure out may already hold the class name.
bool parse_path(const std::u16string& text, ObjectPath& out) {
    size_t dot = text.find(u'.');
    std::u16string cls = text.substr(0, dot);
    if (cls.empty())
        return false;
    for (char16_t c : cls) {
        if (!(c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') ||
              (c >= u'a' && c <= u'z')))
            return false;
    }
    out.class_name = narrow(cls);
    if (dot == std::u16string::npos)
        return true;
    std::u16string key = u"InstanceName=\"";
    std::u16string rest = text.substr(dot + 1);
    // The extra 1 leaves room for the closing quote, so the shortest key accepted is an empty name
    // in quotes.
    if (rest.size() < key.size() + 1 || !same_name(narrow(rest.substr(0, key.size())), narrow(key)))
        return false;
    std::u16string value;
    size_t i = key.size();
    for (; i < rest.size(); ++i) {
        char16_t c = rest[i];
        if (c == u'"')
            break;
        // A backslash must be followed by a backslash or a quote, and the pair yields the second
        // character. Taking the escaped quote here keeps it from ending the name in the test
        // above.
        if (c == u'\\') {
            if (i + 1 >= rest.size() || (rest[i + 1] != u'\\' && rest[i + 1] != u'"'))
                return false;
            c = rest[++i];
        }
        value.push_back(c);
    }
    // When the loop ran out without meeting a quote, i equals the size and this test fails as
    // well, so it refuses both an unterminated name and text after the closing quote.
    if (i + 1 != rest.size())  // the closing quote ends the path
        return false;
    out.has_key = true;
    out.instance_name = narrow(value);
    return true;
}

HRESULT ClassObject::relpath(VARIANT* v) const {
    VariantInit(v);
    std::u16string text;
    if (is_class) {
        text.assign(class_name.begin(), class_name.end());
    } else {
        // An instance has a path only when its class is keyed and its name is a string. Parameter
        // objects, embedded objects without a key and fresh instances not yet named report VT_NULL
        // and succeed.
        const Value* name = values.get("InstanceName");
        if (!keyed || name == nullptr || name->kind != Value::Kind::String) {
            v->vt = VT_NULL;
            return S_OK;
        }
        text.assign(class_name.begin(), class_name.end());
        text += u".InstanceName=\"" + escaped(name->s) + u"\"";
    }
    v->bstrVal = alloc_string(text);
    if (v->bstrVal == nullptr)
        return WBEM_E_OUT_OF_MEMORY;
    v->vt = VT_BSTR;
    return S_OK;
}

// Each output is optional, so a caller can ask for the type or the flavour alone. The value is a
// fresh copy that the caller must clear.
HRESULT ClassObject::Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                         LONG* plFlavor) {
    if (wszName == nullptr || lFlags != 0)
        return WBEM_E_INVALID_PARAMETER;
    std::string name = narrow(wszName);
    // The system property is answered before the lookup because it is computed and does not appear
    // in properties.
    if (same_name(name, "__Relpath")) {
        if (pType != nullptr)
            *pType = CIM_STRING;
        if (plFlavor != nullptr)
            *plFlavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
        return pVal != nullptr ? relpath(pVal) : S_OK;
    }
    const Property* p = property(name);
    if (p == nullptr)
        return WBEM_E_NOT_FOUND;
    if (pType != nullptr)
        *pType = cim_type(*p);
    if (plFlavor != nullptr)
        *plFlavor = WBEM_FLAVOR_ORIGIN_LOCAL;
    // A class has properties but no values, so its values come back as VT_NULL while the type is
    // still reported.
    return pVal != nullptr ? to_variant(*p, is_class ? nullptr : values.get(p->name), pVal) : S_OK;
}

// Puts a value into an instance (the program's copy; nothing reaches the provider). Class
// objects are read-only here.
HRESULT ClassObject::Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE type) {
    if (wszName == nullptr || lFlags != 0)
        return WBEM_E_INVALID_PARAMETER;
    std::string name = narrow(wszName);
    // Names beginning with two underscores are system properties; they are refused before the
    // class check, so the answer is the same for classes and instances.
    if (name.rfind("__", 0) == 0)
        return WBEM_E_READ_ONLY;
    if (is_class)
        return WBEM_E_ILLEGAL_OPERATION;
    const Property* p = property(name);
    if (p == nullptr)
        return WBEM_E_NOT_FOUND;
    // A type of 0 means the caller leaves the type to the schema; any other must match exactly,
    // the array flag included.
    if (type != 0 && type != cim_type(*p))
        return WBEM_E_TYPE_MISMATCH;
    // Conversion goes into a local, so a value that does not fit leaves the property as it was.
    Value v;
    HRESULT hr = from_variant(*p, pVal, v);
    if (FAILED(hr))
        return hr;
    values.put(p->name, std::move(v));
    return WBEM_S_NO_ERROR;
}

// Creates an empty instance to be filled with Put. For a method call the usual order is GetMethod
// on the class, SpawnInstance on the input signature, Put for each parameter, then ExecMethod with
// the instance. The new object shares nothing that changes, so the class can be released first.
HRESULT ClassObject::SpawnInstance(LONG lFlags, IWbemClassObject** ppNew) {
    if (ppNew == nullptr || lFlags != 0)
        return WBEM_E_INVALID_PARAMETER;
    *ppNew = nullptr;
    if (!is_class)
        return WBEM_E_ILLEGAL_OPERATION;
    auto* o = new ClassObject;
    o->class_name = class_name;
    o->keyed = keyed;
    o->properties = properties;
    o->schema = schema;
    o->values.class_name = class_name;
    *ppNew = o;
    return WBEM_S_NO_ERROR;
}

// Returns the signatures as class objects, since the program needs to spawn an instance from the
// input one. Both outputs are cleared before the checks that follow, so a failed lookup leaves
// them null. A null output can also accompany success, when the method has no parameters in that
// direction.
HRESULT ClassObject::GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppIn,
                               IWbemClassObject** ppOut) {
    if (wszName == nullptr || lFlags != 0)
        return WBEM_E_INVALID_PARAMETER;
    if (ppIn != nullptr)
        *ppIn = nullptr;
    if (ppOut != nullptr)
        *ppOut = nullptr;
    if (!is_class)
        return WBEM_E_ILLEGAL_OPERATION;
    const sim::wmi::Method* m = schema ? schema->method(narrow(wszName)) : nullptr;
    if (m == nullptr)
        return WBEM_E_NOT_FOUND;
    auto signature = [](const std::vector<Property>& params) -> ClassObject* {
        if (params.empty())
            return nullptr;  // a method without such parameters has no signature object
        auto* o = new ClassObject;
        o->class_name = "__PARAMETERS";
        o->is_class = true;
        o->properties = params;
        return o;
    };
    if (ppIn != nullptr)
        *ppIn = signature(m->in);
    if (ppOut != nullptr)
        *ppOut = signature(m->out);
    return WBEM_S_NO_ERROR;
}

class Enumerator : public Object<IEnumWbemClassObject> {
  public:
    Enumerator() : Object(IID_IEnumWbemClassObject) {}
    std::string class_name;
    // Each instance is paired with its own schema because a deep enumeration mixes classes. The
    // pointers lead into the set schemas() returns, which must outlive the enumerator.
    std::vector<std::pair<const ClassSchema*, Instance>> instances;
    // Index of the next instance to hand out; it only moves forward.
    size_t next = 0;

    std::string describe() const override {
        return "enumeration of " + class_name + " (" + std::to_string(refs) + " references)";
    }

    // Hands out the next uCount instances (all are at hand: the enumeration is made at
    // CreateInstanceEnum); WBEM_S_FALSE when fewer remain.
    HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                   ULONG* puReturned) override {
        if (apObjects == nullptr || puReturned == nullptr ||
            (lTimeout < 0 && lTimeout != kInfinite))
            return WBEM_E_INVALID_PARAMETER;
        ULONG n = 0;
        // With five instances and uCount 2, the calls return 2, 2 and then 1, the last with
        // WBEM_S_FALSE. Slots past *puReturned are not written. Each object carries one reference
        // that the program must release.
        while (n < uCount && next < instances.size()) {
            const auto& [schema, values] = instances[next++];
            ClassObject* o = class_object(*schema, false);
            o->values = values;
            apObjects[n++] = o;
        }
        *puReturned = n;
        return n == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }
};

class Services : public Object<IWbemServices> {
  public:
    // Services holds no reference to the locator, so the program may release the locator as soon
    // as ConnectServer has returned.
    Services() : Object(IID_IWbemServices) {}
    std::string ns;

    std::string describe() const override {
        return "services of " + ns + " (" + std::to_string(refs) + " references)";
    }

    HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                        IWbemClassObject** ppObject,
                                        IWbemCallResult** ppCallResult) override;
    HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR strFilter, LONG lFlags,
                                                 IWbemContext* pCtx,
                                                 IEnumWbemClassObject** ppEnum) override;
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName,
                                         LONG lFlags, IWbemContext* pCtx,
                                         IWbemClassObject* pInParams,
                                         IWbemClassObject** ppOutParams,
                                         IWbemCallResult** ppCallResult) override;
};

// A bare class name is answered from the schemas alone, without asking the service. A path with a
// key fetches the instance's current values through wmi_get. The caller owns the object returned;
// on failure *ppObject is null.
HRESULT Services::GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                            IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) {
    if (ppObject != nullptr)
        *ppObject = nullptr;
    if (pCtx != nullptr || ppCallResult != nullptr || ppObject == nullptr ||
        (lFlags & ~WBEM_FLAG_RETURN_WBEM_COMPLETE) != 0)
        return WBEM_E_INVALID_PARAMETER;
    ObjectPath path;
    if (strObjectPath == nullptr || !parse_path(wide(strObjectPath), path))
        return WBEM_E_INVALID_OBJECT_PATH;
    const ClassSchema* c = schemas().find(path.class_name);
    if (!path.has_key) {
        if (c == nullptr)
            return WBEM_E_NOT_FOUND;
        *ppObject = class_object(*c, true);
        return WBEM_S_NO_ERROR;
    }
    Instance found;
    uint32_t status = sim::win32::detail::wmi_get(path.class_name, path.instance_name, found);
    // Called before the status is examined, so it runs whether or not the request succeeded.
    sim::win32::detail::interruptions();
    if (status != WBEM_S_NO_ERROR)
        return static_cast<HRESULT>(status);
    ClassObject* o = class_object(*c, false);
    o->values = std::move(found);
    *ppObject = o;
    return WBEM_S_NO_ERROR;
}

// Collects all instances at once and hands back an enumerator over the snapshot; instances that
// change afterwards do not affect it. Unknown flags are refused instead of ignored.
HRESULT Services::CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                     IEnumWbemClassObject** ppEnum) {
    if (ppEnum != nullptr)
        *ppEnum = nullptr;
    constexpr LONG kKnown =
        WBEM_FLAG_SHALLOW | WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;
    if (pCtx != nullptr || ppEnum == nullptr || strFilter == nullptr || (lFlags & ~kKnown) != 0)
        return WBEM_E_INVALID_PARAMETER;
    std::string name = narrow(strFilter);
    const ClassSchema* c = schemas().find(name);
    if (c == nullptr)
        return WBEM_E_INVALID_CLASS;
    // A deep enumeration takes in the classes derived from this one.
    std::vector<const ClassSchema*> classes{c};
    if ((lFlags & WBEM_FLAG_SHALLOW) == 0) {
        // classes grows while it is being walked, so the loop uses an index; push_back would
        // invalidate iterators. If B derives from A and C from B, starting at A adds B in the
        // first round and C in the second, which takes in every level.
        for (size_t k = 0; k < classes.size(); ++k) {
            for (const ClassSchema* d : schemas().all()) {
                if (same_name(d->superclass, classes[k]->name))
                    classes.push_back(d);
            }
        }
    }
    auto* e = new Enumerator;
    e->class_name = c->name;
    for (const ClassSchema* k : classes) {
        std::vector<Instance> found;
        uint32_t status = sim::win32::detail::wmi_enumerate(k->name, found);
        if (status != WBEM_S_NO_ERROR) {
            // The enumerator is already tracked at this point, so it has to be released or a
            // failed call would show up as a leak. This also drops the instances gathered from
            // earlier classes.
            e->Release();
            sim::win32::detail::interruptions();
            return static_cast<HRESULT>(status);
        }
        for (auto& i : found)
            e->instances.emplace_back(k, std::move(i));
    }
    *ppEnum = e;
    sim::win32::detail::interruptions();
    return WBEM_S_NO_ERROR;
}

// Methods run on an instance, so the path must have a key. The method is executed even when the
// caller passes no place for the output; its results are then dropped.
HRESULT Services::ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                             IWbemContext* pCtx, IWbemClassObject* pInParams,
                             IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) {
    if (ppOutParams != nullptr)
        *ppOutParams = nullptr;
    if (pCtx != nullptr || ppCallResult != nullptr || strMethodName == nullptr || lFlags != 0)
        return WBEM_E_INVALID_PARAMETER;
    ObjectPath path;
    if (strObjectPath == nullptr || !parse_path(wide(strObjectPath), path) || !path.has_key)
        return WBEM_E_INVALID_OBJECT_PATH;
    // Points straight at the values of the program's object for the duration of the call; null
    // tells the service that no input object was given.
    const Instance* in = nullptr;
    if (pInParams != nullptr) {
        ClassObject* o = ours<ClassObject>(pInParams);
        if (o == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        in = &o->values;
    }
    Instance result;
    uint32_t status = sim::win32::detail::wmi_exec_method(path.class_name, path.instance_name,
                                                          narrow(strMethodName), in, result);
    sim::win32::detail::interruptions();
    if (status != WBEM_S_NO_ERROR)
        return static_cast<HRESULT>(status);
    const ClassSchema* c = schemas().find(path.class_name);
    const sim::wmi::Method* m = c != nullptr ? c->method(narrow(strMethodName)) : nullptr;
    // An output object is made only when the caller wants it and the method declares output
    // parameters; otherwise *ppOutParams stays null although the call succeeded. Unlike the
    // signatures from GetMethod, this one is an instance, so Get returns its values.
    if (ppOutParams != nullptr && m != nullptr && !m->out.empty()) {
        auto* o = new ClassObject;
        o->class_name = "__PARAMETERS";
        o->properties = m->out;
        o->values = std::move(result);
        *ppOutParams = o;
    }
    return WBEM_S_NO_ERROR;
}

class Locator : public Object<IWbemLocator> {
  public:
    Locator() : Object(IID_IWbemLocator) {}
    std::string describe() const override {
        return "WbemLocator (" + std::to_string(refs) + " references)";
    }
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                            const BSTR strPassword, const BSTR strLocale,
                                            LONG lSecurityFlags, const BSTR strAuthority,
                                            IWbemContext* pCtx,
                                            IWbemServices** ppNamespace) override;
};

// Namespaces: "root\wmi", or "\\host\root\wmi" where host is "." or a name the run answers for
// (the lab's); any other host cannot be reached. Credentials are not checked (and not kept).
HRESULT Locator::ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR,
                               LONG lSecurityFlags, const BSTR, IWbemContext* pCtx,
                               IWbemServices** ppNamespace) {
    if (ppNamespace != nullptr)
        *ppNamespace = nullptr;
    if (ppNamespace == nullptr || strNetworkResource == nullptr || pCtx != nullptr ||
        (lSecurityFlags & ~WBEM_FLAG_CONNECT_USE_MAX_WAIT) != 0)
        return WBEM_E_INVALID_PARAMETER;
    std::string ns = narrow(strNetworkResource);
    ComState& state = com();
    // Set before the outcome is known, so even a failed connection makes a later
    // CoInitializeSecurity answer RPC_E_TOO_LATE.
    state.security_set = true;  // a connection fixes the process's security
    std::string host_name;
    std::string local = ns;
    // For \\lab\root\wmi the search from position 2 finds the backslash after "lab", giving the
    // host "lab" and the local part root\wmi. Without a further backslash the local part is empty
    // and the namespace check below refuses it.
    if (ns.rfind("\\\\", 0) == 0) {
        size_t end = ns.find('\\', 2);
        host_name = ns.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        local = end == std::string::npos ? "" : ns.substr(end + 1);
    }
    HRESULT hr = WBEM_S_NO_ERROR;
    if (!host_name.empty() && host_name != ".") {
        const auto& answered = run().options.wmi_hosts;
        bool known = std::any_of(answered.begin(), answered.end(),
                                 [&](const std::string& h) { return same_name(h, host_name); });
        if (!known)
            hr = WBEM_E_TRANSPORT_FAILURE;
    }
    // The namespace is judged only when the host could be reached, so an unknown host reports the
    // transport failure whatever namespace follows it.
    if (SUCCEEDED(hr) && !same_name(local, "root\\wmi"))
        hr = WBEM_E_INVALID_NAMESPACE;
    // Recorded before the failure return, so the run's record shows refused connections with their
    // result as well.
    state.record.push_back("ConnectServer " + ns + " " + hex(static_cast<uint32_t>(hr)));
    if (FAILED(hr))
        return hr;
    auto* s = new Services;
    s->ns = ns;
    *ppNamespace = s;
    return WBEM_S_NO_ERROR;
}

}  // namespace

namespace sim::win32::detail {

// Empties the state of the run: it reports and frees what is still held, passes on the record and
// resets g_com. Without any COM use in the run it leaves both outputs alone. Elements of a leaked
// array are tracked separately, so an array of two strings gives three entries in the report.
void com_end_of_run(std::vector<std::string>& leaks, std::vector<std::string>& record) {
    if (g_com == nullptr)
        return;
    ComState* state = g_com;
    for (auto& [p, object] : state->objects) {
        leaks.push_back(object->describe());
        // Deleted outright, whatever the reference count. The objects do not hold interface
        // pointers to one another, so the order does not matter.
        delete object;
    }
    state->objects.clear();
    for (auto& [s, block] : state->strings) {
        leaks.push_back("BSTR \"" + narrow(s) + "\"");
        std::free(block);
    }
    for (auto& [a, vt] : state->arrays) {
        leaks.push_back("SAFEARRAY of " + std::to_string(a->rgsabound[0].cElements) + " elements");
        // Only the array's own memory is freed. Strings and objects it pointed to were in their
        // own maps and are gone already, so going through destroy_array here would dispose of them
        // twice.
        std::free(a->pvData);
        std::free(const_cast<SAFEARRAY*>(a));
    }
    std::sort(leaks.begin(), leaks.end());  // the same report whatever the addresses were
    record = std::move(state->record);
    delete state;
    g_com = nullptr;
}

}  // namespace sim::win32::detail

extern "C" {

// QueryInterface and CoCreateInstance compare against these identifiers by value, and each object
// keeps a reference to its own, so they must live as long as the program.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices = {
    0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID IID_IWbemClassObject = {
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

// Counts nested initialisation: the first call returns S_OK, further ones with the same model
// S_FALSE, and each of them needs its CoUninitialize. A different model is refused while the count
// is not zero and accepted again afterwards. The model must be exactly one of the two values;
// combinations with other flags are invalid.
HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    ComState& state = com();
    if (dwCoInit != COINIT_MULTITHREADED && dwCoInit != COINIT_APARTMENTTHREADED)
        return E_INVALIDARG;
    if (state.inits != 0 && state.model != dwCoInit)
        return RPC_E_CHANGED_MODE;
    state.model = dwCoInit;
    return state.inits++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

// A surplus call is ignored so that the unsigned count cannot wrap. Reaching zero releases
// nothing: objects still held stay usable and are counted at the end of the run.
void CoUninitialize(void) {
    ComState& state = com();
    if (state.inits != 0)
        --state.inits;
}

// Recorded, not enforced: the host has no callers to authenticate.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD dwCapabilities,
                             void*) {
    ComState& state = com();
    if (state.inits == 0)
        return CO_E_NOTINITIALIZED;
    // Security can be fixed once per run, either here or by the first connection, so this call has
    // to come before ConnectServer.
    if (state.security_set)
        return RPC_E_TOO_LATE;
    state.security_set = true;
    state.record.push_back("CoInitializeSecurity level " + std::to_string(dwAuthnLevel) +
                           " impersonation " + std::to_string(dwImpLevel) + " capabilities " +
                           hex(dwCapabilities));
    return S_OK;
}

// The locator is the program's way in: ConnectServer on it gives the services, and they give
// everything else.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
    ComState& state = com();
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (state.inits == 0)
        return CO_E_NOTINITIALIZED;
    if (pUnkOuter != nullptr)
        return CLASS_E_NOAGGREGATION;
    // The locator is an in-process server, the only class this COM knows.
    if (!IsEqualCLSID(rclsid, CLSID_WbemLocator) || (dwClsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    auto* locator = new Locator;
    // The locator starts with one reference and QueryInterface adds the caller's. The Release that
    // follows drops the first, leaving exactly one; if the interface was refused, it brings the
    // count to zero and deletes the locator, so nothing leaks.
    HRESULT hr = locator->QueryInterface(riid, ppv);
    locator->Release();
    return hr;
}

// Recorded, not enforced.
HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR*,
                          DWORD dwAuthnLevel, DWORD dwImpLevel, RPC_AUTH_IDENTITY_HANDLE,
                          DWORD dwCapabilities) {
    ComState& state = com();
    if (pProxy == nullptr)
        return E_INVALIDARG;
    if (ours<Services>(pProxy) == nullptr)  // only a connected namespace is a proxy
        return E_NOINTERFACE;
    state.record.push_back("CoSetProxyBlanket authentication " + std::to_string(dwAuthnSvc) +
                           " authorisation " + std::to_string(dwAuthzSvc) + " level " +
                           std::to_string(dwAuthnLevel) + " impersonation " +
                           std::to_string(dwImpLevel) + " capabilities " + hex(dwCapabilities));
    return S_OK;
}

BSTR SysAllocString(const OLECHAR* psz) {
    // Called for its check even when the argument is null and nothing is allocated.
    com();
    return psz == nullptr ? nullptr : alloc_string(wide(psz));
}

void SysFreeString(BSTR bstrString) {
    free_string(bstrString, "SysFreeString");
}

// Sets the type and the reserved fields without looking at the old content, so a VARIANT that owns
// something must go through VariantClear instead. The value itself is left as it is; with VT_EMPTY
// it has no meaning.
void VariantInit(VARIANTARG* pvarg) {
    if (pvarg == nullptr)
        return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

// Releases what the VARIANT owns according to its type and makes it VT_EMPTY, so clearing it twice
// does no harm. On any failure it is left unchanged: after DISP_E_ARRAYISLOCKED the program can
// unlock the array and clear again.
HRESULT VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr)
        return E_INVALIDARG;
    VARTYPE vt = pvarg->vt;
    HRESULT hr = S_OK;
    if ((vt & VT_ARRAY) != 0) {
        // Rejects element types the layer does not handle, and with them any extra flag such as
        // VT_BYREF, before the array pointer is used.
        if (element_size(static_cast<VARTYPE>(vt & ~VT_ARRAY)) == 0)
            return DISP_E_BADVARTYPE;
        hr = destroy_array(pvarg->parray);
    } else {
        switch (vt) {
            case VT_EMPTY:
            case VT_NULL:
            case VT_I1:
            case VT_I2:
            case VT_I4:
            case VT_UI1:
            case VT_UI2:
            case VT_UI4:
            case VT_I8:
            case VT_UI8:
            case VT_BOOL:
                break;
            case VT_BSTR:
                hr = free_string(pvarg->bstrVal, "VariantClear");
                break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                if (pvarg->punkVal != nullptr)
                    pvarg->punkVal->Release();
                break;
            default:
                return DISP_E_BADVARTYPE;
        }
    }
    if (FAILED(hr))
        return hr;
    VariantInit(pvarg);
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr)
        return E_INVALIDARG;
    // Dimensions are counted from 1, so nDim 1 reads the first entry of rgsabound.
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[nDim - 1].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr)
        return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    // The upper bound is inclusive, so an empty array with lower bound 0 gives -1 and a loop from
    // lower to upper bound does not run. The sum is formed in 64 bits so that it cannot overflow
    // before the cast.
    const SAFEARRAYBOUND& b = psa->rgsabound[nDim - 1];
    *plUbound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

// Gives direct access to the elements and locks the array; every success needs one
// SafeArrayUnaccessData, or VariantClear will keep refusing to free the array. Locks nest.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr)
        return E_INVALIDARG;
    // The lock count has 16 bits. One more lock would wrap it to zero and make a locked array look
    // free to destroy.
    if (psa->cLocks == 0xFFFF)
        return E_UNEXPECTED;
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    if (psa == nullptr)
        return E_INVALIDARG;
    // An unlock without a matching lock is refused; decrementing from zero would wrap to 0xFFFF
    // and leave the array locked.
    if (psa->cLocks == 0)
        return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

}  // extern "C"
