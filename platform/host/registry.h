// The registry store: an in-memory tree of keys with REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ,
// REG_DWORD, REG_QWORD and REG_BINARY values. Key and value names compare case-insensitively
// and keep the case they were created with. Strings are stored as Windows stores them
// (UTF-16LE with a terminating zero, REG_MULTI_SZ with a double zero); the typed helpers
// convert from and to UTF-8. Loadable from and savable to a readable text file, so that a value
// written in one run is read by a driver at its next start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class RegType : uint32_t {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    MultiSz = 7,
    Qword = 11,
};

struct RegValue {
    RegType type = RegType::None;
    std::vector<uint8_t> data;  // raw bytes as Windows keeps them

    std::optional<std::string> as_string() const;  // Sz, ExpandSz
    std::optional<std::vector<std::string>> as_multi_sz() const;
    std::optional<uint32_t> as_dword() const;
    std::optional<uint64_t> as_qword() const;
};

// Paths are full kernel paths, as
//   "\Registry\Machine\System\CurrentControlSet\Services\tvport\Parameters\Device";
// a leading "HKLM\" or "HKEY_LOCAL_MACHINE\" is read as "\Registry\Machine\". Empty
// components (doubled or trailing backslashes) are ignored; "" and "\" name the root.
class Registry {
  public:
    Registry();
    ~Registry();

    bool key_exists(std::string_view path) const;
    void create_key(std::string_view path);                             // with every missing parent
    bool delete_key(std::string_view path);                             // with its subkeys
    std::vector<std::string> subkeys(std::string_view path) const;      // creation order
    std::vector<std::string> value_names(std::string_view path) const;  // creation order

    void set(std::string_view path, std::string_view name, RegValue value);  // creates the key
    void set_sz(std::string_view path, std::string_view name, std::string_view utf8);
    void set_expand_sz(std::string_view path, std::string_view name, std::string_view utf8);
    void set_multi_sz(std::string_view path, std::string_view name,
                      const std::vector<std::string>& utf8);
    void set_dword(std::string_view path, std::string_view name, uint32_t value);
    void set_qword(std::string_view path, std::string_view name, uint64_t value);
    void set_binary(std::string_view path, std::string_view name, std::vector<uint8_t> bytes);
    const RegValue* get(std::string_view path, std::string_view name) const;
    bool delete_value(std::string_view path, std::string_view name);

    // Text form:   [\Registry\Machine\...\Key]
    //              "Name"=sz:"text"          (escapes \\ \" \n)
    //              "Name"=expand_sz:"text"
    //              "Name"=multi_sz:"a","b"
    //              "Name"=dword:0x00000001
    //              "Name"=qword:0x0000000000000001
    //              "Name"=hex:01,02,ff
    //              "Name"=hex(1):41,00,42      (any type; bytes a typed form cannot give back)
    // Escapes in strings also include \r, \t and \xHH. Lines starting with ';' are
    // comments. load() replaces the whole store; false with `error` set when the file cannot
    // be read or a line is malformed ("FILE: line N: ..."; the store is unchanged then).
    bool load(const std::string& file, std::string* error = nullptr);
    bool save(const std::string& file, std::string* error = nullptr) const;
    std::string to_text() const;
    bool from_text(std::string_view text, std::string* error = nullptr);

    // Helpers for the encodings.
    static std::vector<uint8_t> utf16_of(std::string_view utf8, bool terminate = true);
    static std::string utf8_of(const uint8_t* utf16le, size_t bytes);  // stops at a zero

  private:
    struct Key;
    Key* find(std::string_view path) const;
    Key* make(std::string_view path);
    std::unique_ptr<Key> root_;
};

}  // namespace sim
