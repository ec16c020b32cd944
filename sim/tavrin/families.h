// The Tavrin chip families as the model builds them: PCI identity, where each family keeps its
// PCI capabilities, which BARs it has, where its flash sits in the chip's flash space and how
// large the flash part is. Pure data; the adapter model and the image builder read it, nothing
// here touches a host.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sim::tavrin {

constexpr uint16_t kTavrinVendorId = 0x1077;

enum class Family : uint8_t {
    k24xx,      // 0x2422, 0x2432, 0x5432
    k25xx,      // 0x2532, 0x2533
    kQuennaFc,  // 0x2031
    kTollis,    // 0x2071, 0x2171, 0x2261, 0x2271, 0x2371 (27xx class)
    kDravo,     // 0x2081, 0x2089, 0x2281, 0x2289 (28xx parts of the 27xx class)
};

struct FamilyInfo {
    Family family;
    std::string_view name;  // "24xx", "25xx", "Quenna FC", "Tollis", "Dravo"
    uint16_t default_device_id;
    // Configuration-space placement of the capabilities (offset of the capability header; 0
    // when absent). The PCIe capability's device control lands at pcie_cap + 8 (0x54).
    unsigned pcix_cap;  // 0x2422 only: PCI-X command at pcix_cap + 2 (0x4E)
    unsigned pcie_cap;
    unsigned msi_cap;          // message control at msi_cap + 2
    unsigned msix_cap;         // message control at msix_cap + 2
    unsigned msix_table_size;  // default number of MSI-X messages
    bool second_window;        // a second memory BAR (access range 1)
    bool flash_window;         // the second window is the flash window (Dravo)
    bool doorbell_bar;         // per-queue doorbell pages (25xx and later)
    bool multi_queue;          // MULTI_QUEUE_INIT is served
    bool class26;          // 2031, 27xx, 28xx: per-queue messages carry no status register value
    bool class27;          // 27xx class: request-out shadow words, extended ABOUT_FIRMWARE
    uint32_t spi_base;     // flash data base of the chip's flash address space
    uint32_t flash_bytes;  // size of the serial flash part
    uint32_t flt_address;  // byte address of the flash layout table (default, before a locator)
    bool nvram_part;       // NVRAM and VPD in a separate NVRAM part (24xx) instead of flash
    unsigned functions;    // PCI functions of one card (NVRAM blocks in flash)
};

const FamilyInfo& family_info(Family family);
// The family of a supported device ID; nullopt for IDs the driver refuses (0x8432, 0x8001,
// 0x8031, the caching family 0xF001 and anything unknown).
std::optional<Family> family_of_device(uint16_t device_id);
std::string_view family_name(Family family);

}  // namespace sim::tavrin
