// Builders of tvport's persisted registry values from their documented layouts.
#include "tvport/testing/registry_values.h"

#include <cstdio>

namespace tv::testing {
namespace {

// Low byte first, so 0x1234 is stored as 34 12. The index is unchecked: callers size the buffer
// before writing.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Copies the name in array order, with no byte swap, unlike the integer writers above.
void PutName(std::vector<uint8_t>& b, size_t at, const Wwn& n) {
    for (size_t i = 0; i < 8; i++)
        b[at + i] = n[i];
}

}  // namespace

std::string GlobalKey() {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tvport\\Parameters\\Device";
}
std::string AdapterKey(unsigned ordinal) {
    return GlobalKey() + std::to_string(ordinal);
}

// Eight hex pairs and seven dashes take 23 characters plus the terminator, which fits the 32-byte
// buffer.
std::string SubValue(const Wwn& n, const std::string& sub) {
    char text[32];
    std::snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x", n[0], n[1], n[2],
                  n[3], n[4], n[5], n[6], n[7]);
    return std::string(text) + "\\" + sub;
}

// Records lie back to back with no header, so record 2 starts at byte 320 and an empty list gives
// an empty value.
std::vector<uint8_t> VpDatabase(const std::vector<RegVp>& records) {
    std::vector<uint8_t> b(records.size() * 160, 0);
    for (size_t r = 0; r < records.size(); r++) {
        const RegVp& v = records[r];
        const size_t at = r * 160;
        PutName(b, at + 0, v.port_name);
        PutName(b, at + 8, v.node_name);
        for (size_t i = 0; i < 16; i++)
            b[at + 16 + i] = v.tag[i];
        // At most 48 UTF-16 units are written, bytes 32 to 127, so a long name is cut before it
        // reaches the signature at 128. A name that fills the field has no terminator.
        for (size_t i = 0; i < v.name.size() && i < 48; i++)
            Put16(b, at + 32 + 2 * i, static_cast<uint16_t>(v.name[i]));
        b[at + 128] = v.signature;
        b[at + 129] = v.version;
        Put16(b, at + 130, v.flags);
        b[at + 132] = v.size;
        b[at + 133] = v.port_priority;
        Put16(b, at + 134, v.vfid);
        b[at + 136] = v.san_priority;
    }
    return b;
}

// The size is fixed at 32 + 256 * 32 = 8224 bytes whatever the number of devices: unused slots
// stay zero and devices past the 256th are dropped.
std::vector<uint8_t> DeviceDatabase(const std::vector<RegDevice>& devices) {
    std::vector<uint8_t> b(8224, 0);
    for (size_t i = 0; i < devices.size() && i < 256; i++) {
        const size_t at = 32 + 32 * i;
        for (size_t k = 0; k < 3; k++)
            b[at + 12 + k] = devices[i].port_id[k];
        PutName(b, at + 16, devices[i].node_name);
        PutName(b, at + 24, devices[i].port_name);
    }
    return b;
}

std::vector<uint8_t> LinkSpeedDatabase(const std::vector<RegLinkSpeed>& entries, int count) {
    std::vector<uint8_t> b(8224, 0);
    // A negative count stores the real number of entries; any other value is stored as given, so
    // the header can disagree with the entries that follow.
    Put16(b, 2, static_cast<uint16_t>(count < 0 ? entries.size() : count));
    for (size_t i = 0; i < entries.size() && i < 256; i++) {
        PutName(b, 32 + 32 * i, entries[i].port_name);
        Put32(b, 32 + 32 * i + 16, entries[i].speed);
    }
    return b;
}

std::vector<uint8_t> LunData(const std::vector<RegLunEntry>& entries, int count) {
    std::vector<uint8_t> b(entries.size() * 2080, 0);
    // With no entries the value still needs four bytes to hold the count at offset 2.
    if (b.size() < 4)
        b.resize(4, 0);
    Put16(b, 2, static_cast<uint16_t>(count < 0 ? entries.size() : count));
    for (size_t e = 0; e < entries.size(); e++) {
        PutName(b, e * 2080 + 40, entries[e].port_name);
        // One byte per LUN, starting at offset 64 of the entry, so a LUN number must stay below
        // 2080 - 64 = 2016. The OR sets only the top bit.
        for (unsigned lun : entries[e].hidden)
            b[e * 2080 + 64 + lun] |= 0x80;
    }
    return b;
}

// The size field is the caller's value, not derived from the 24 bytes built here, so the two may
// differ.
std::vector<uint8_t> ReplacementName(uint32_t version, uint32_t size, const Wwn& port_name,
                                     const Wwn& boot_target) {
    std::vector<uint8_t> b(24, 0);
    Put32(b, 0, version);
    Put32(b, 4, size);
    PutName(b, 8, port_name);
    PutName(b, 16, boot_target);
    return b;
}

// The stored length must match what DeviceDatabase returns. With no LUN entries, LUN values
// already under the key are left as they are.
void PersistDevices(sim::Registry& registry, const std::string& key, const Wwn& adapter,
                    const std::vector<RegDevice>& devices, const std::vector<RegLunEntry>& luns) {
    registry.set_dword(key, SubValue(adapter, "Length"), 8224);
    registry.set_binary(key, SubValue(adapter, "Data"), DeviceDatabase(devices));
    if (!luns.empty()) {
        std::vector<uint8_t> data = LunData(luns);
        registry.set_dword(key, SubValue(adapter, "LunLength"), static_cast<uint32_t>(data.size()));
        registry.set_binary(key, SubValue(adapter, "LunData"), data);
    }
}

}  // namespace tv::testing
