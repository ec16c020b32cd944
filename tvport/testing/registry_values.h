// Test-side builders of the registry values a management tool persists for tvport, written from
// the documented layouts (byte offsets, little-endian fields), and where the values live. Host
// code; nothing here reads the driver's own records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/registry.h"

namespace tv::testing {

using Wwn = std::array<uint8_t, 8>;

// The driver's shared device-parameters key ('Device') and adapter N's own key ('DeviceN').
std::string GlobalKey();
std::string AdapterKey(unsigned ordinal = 0);
// "aa-bb-cc-dd-ee-ff-gg-hh" + "\" + sub: the name of a sub-value of a port name.
std::string SubValue(const Wwn& port_name, const std::string& sub);

// One record of a virtual-port database (160 bytes).
struct RegVp {
    Wwn port_name{};
    Wwn node_name{};
    std::array<uint8_t, 16> tag{};
    std::u16string name;  // at most 48 characters are kept in the record
    uint8_t signature = 0, version = 0, size = 0;
    uint16_t flags = 0;  // bit 0 port priority, bit 1 VFID, bit 2 SAN priority valid
    uint8_t port_priority = 0;
    uint16_t vfid = 0;
    uint8_t san_priority = 0;
};
std::vector<uint8_t> VpDatabase(const std::vector<RegVp>& records);

// One entry of the device database "Data" (8,224 bytes, 256 entries).
struct RegDevice {
    std::array<uint8_t, 3> port_id{};  // domain, area, AL_PA
    Wwn node_name{};
    Wwn port_name{};
};
std::vector<uint8_t> DeviceDatabase(const std::vector<RegDevice>& devices);

// "TargetLinkSpeedDB" (8,224 bytes): `count` as stored (the entries given, when negative).
struct RegLinkSpeed {
    Wwn port_name{};
    uint32_t speed = 0;
};
std::vector<uint8_t> LinkSpeedDatabase(const std::vector<RegLinkSpeed>& entries, int count = -1);

// "LunData": 2,080-byte entries; `count` is written at offset 2 (the entries given, when
// negative). Each hidden LUN's byte gets bit 7 (0x80).
struct RegLunEntry {
    Wwn port_name{};
    std::vector<unsigned> hidden;
};
std::vector<uint8_t> LunData(const std::vector<RegLunEntry>& entries, int count = -1);

// The replacement port-name record ("Norvik", 24 bytes).
std::vector<uint8_t> ReplacementName(uint32_t version, uint32_t size, const Wwn& port_name,
                                     const Wwn& boot_target);

// Writes a persisted device database with its "Length" (and, when `luns` is not empty, the LUN
// masks with their "LunLength") under `key` for the adapter port name `adapter`.
void PersistDevices(sim::Registry& registry, const std::string& key, const Wwn& adapter,
                    const std::vector<RegDevice>& devices,
                    const std::vector<RegLunEntry>& luns = {});

}  // namespace tv::testing
