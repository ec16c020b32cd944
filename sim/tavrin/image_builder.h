// Builds what a Tavrin card carries from a lab description: firmware images in the two-segment
// format the driver's loader reads, NVRAM parameter blocks and VPD per PCI function, and whole
// flash images laid out per family (flash layout table and its locator, flash descriptor table,
// boot-code chain, image status regions, NVRAM, VPD, QoS and NPIV blocks, firmware regions).
// Test-side code: the adapter model, the tests and the generation of tvport's supplied firmware
// images use it; no driver links it. All formats are written from their documented layouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/tavrin/families.h"

namespace sim::tavrin {

using Name = std::array<uint8_t, 8>;  // a port or node name, wire order (most significant first)

// ---- firmware images ----------------------------------------------------------------------
// Segment header words: 0 segment number, 1 checksum adjustment (the 32-bit sum of all words
// of a segment is 0), 2 RISC load address, 3 length in words (header included), 4-6 version,
// 7 attributes, 8-13 zero, 14-15 the signature bytes "TAVRIN" as stored (the big-endian flash and
// file form; words 0x54415652 and 0x494E0000). The body is a
// deterministic pattern of the seed.
// A firmware dump template appended behind the two segments (27xx class): word 2 the array's
// length in words, the template proper 28 bytes in and 32 bytes shorter than the array, its
// 32-bit words adding up to 0 (checksum_delta spoils that); length_words other than 0 writes that
// length into word 2 instead (an array reaching past the region).
struct DumpTemplateSpec {
    uint32_t body_words = 64;
    uint32_t checksum_delta = 0;
    uint32_t length_words = 0;
};
constexpr uint32_t kDumpTemplateHeaderWords = 7;
constexpr uint32_t kDumpTemplateTrailerWords = 1;

struct FirmwareSpec {
    uint32_t segment1_address = 0x100000;
    uint32_t segment1_words = 0x8000;
    uint32_t segment2_address = 0x110000;
    uint32_t segment2_words = 0x2000;
    uint32_t major = 8, minor = 8, subminor = 1;
    uint32_t attributes =
        0x40;  // 0x40 multi-queue / per-queue interrupts, 0x4 INITIALIZE_FIRMWARE 0x48
    uint32_t seed = 1;
    std::optional<DumpTemplateSpec> dump_template;
};

constexpr uint32_t kFwHeaderWords = 16;
constexpr uint32_t kFwAttrMultiQueue = 0x40;
constexpr uint32_t kFwAttrInitFw48 = 0x4;

// Stand-ins for the two images supplied with tvport, with the sizes of its descriptors.
FirmwareSpec firmware_spec_24xx();  // 0x100000 / 0xC9F0, 0x112000 / 0x3744 words
FirmwareSpec firmware_spec_25xx();  // 0x100000 / 0xD622, 0x116000 / 0x371F words

// The image in host order (the form supplied with the driver).
std::vector<uint32_t> build_firmware(const FirmwareSpec& recipe);
// The flash and management-file form: every word stored big-endian.
std::vector<uint8_t> firmware_bytes_big_endian(const std::vector<uint32_t>& words);

struct SegmentCheck {
    bool header_ok = false;    // address word matches, length within bounds, signature right
    bool checksum_ok = false;  // 32-bit word sum is 0
    bool version_ok = false;   // words 4-7 neither all 0 nor all 0xFFFFFFFF
};
// Checks one segment that starts at `words` (at most `available` words present) and is
// expected at RISC address `address`.
SegmentCheck check_segment(const uint32_t* words, size_t available, uint32_t address);

// A C++ source that defines `const unsigned int <array_name>[]` with the words (and
// `const unsigned int <array_name>Words`), in the style of a generated firmware file. The
// text is the caller's to place (tvport's build writes it to tvport/firmware/).
std::string firmware_cpp_source(const std::vector<uint32_t>& words, std::string_view array_name,
                                std::string_view comment);

// ---- NVRAM and VPD --------------------------------------------------------------------------
// One 512-byte NVRAM parameter block. Defaults are those of the driver's default image; a lab
// names the port and node names and overrides what it is about.
struct NvramSpec {
    Name port_name{0x21, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
    Name node_name{0x20, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
    bool node_name_valid = true;       // firmware options 1 bit 14
    uint16_t frame_size = 2048;        // 0x0C
    uint16_t execution_throttle = 16;  // 0x0E
    uint16_t login_retry_count = 8;    // 0x24
    uint16_t login_timeout = 30;       // 0x2A
    uint32_t options1 = 0x2006;        // 0x2C (bit 14 from node_name_valid)
    uint32_t options2 = 0x1020;        // 0x30
    uint32_t options3 = 0x4000;        // 0x34
    uint16_t host_params = 0x0C02;     // 0x100
    uint16_t host_params2 = 0;         // 0x102
    uint16_t port_down_retry = 30;     // 0x154
    uint8_t link_down_timeout = 30;    // 0x156
    std::string model = "TVN2532";     // 0x1E0, eight bytes, blank padded
    // Raw bytes written last (offset, bytes): anything the lab wants that has no field here.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> patches;
    bool valid_signature = true;  // "RCP " at 0
    bool valid_checksum = true;   // dword sum 0 (checksum at 0x1FC)
};

constexpr size_t kNvramBytes = 512;
std::array<uint8_t, kNvramBytes> build_nvram(const NvramSpec& recipe);
// The driver's validity rule: signature "RCP ", version dword non-zero, 32-bit dword sum 0.
bool nvram_valid(const uint8_t* block);

struct VpdSpec {
    std::string identifier = "Tavrin FC adapter";
    std::string part_number = "TVN-2532-01";
    std::string serial_number = "TVS0000001";
    std::string engineering_change = "EC-A01";
    std::string manufacture_id = "TV";
};
std::array<uint8_t, 512> build_vpd(const VpdSpec& recipe);

// ---- flash images ---------------------------------------------------------------------------
// A sparse image of the serial flash part: 4-KiB pages, erased bytes read 0xFF.
class FlashImage {
  public:
    FlashImage() = default;
    explicit FlashImage(uint32_t size) : size_(size) {}
    uint32_t size() const { return size_; }
    uint8_t byte(uint32_t address) const;
    void read(uint32_t address, void* out, size_t length) const;
    void write(uint32_t address, const void* data, size_t length);
    uint32_t dword_le(uint32_t byte_address) const;  // four bytes read little-endian
    void write_dword_le(uint32_t byte_address, uint32_t value);
    void erase(uint32_t address, uint32_t length);  // back to 0xFF
    size_t pages_in_use() const { return pages_.size(); }

  private:
    static constexpr uint32_t kPage = 4096;
    uint32_t size_ = 0;
    std::map<uint32_t, std::vector<uint8_t>> pages_;
};

struct FlashRegion {
    uint16_t code;
    uint32_t begin;
    uint32_t size;
    uint8_t attributes = 0;
};

struct BootImageSpec {
    uint8_t code_type;         // 0 x86 BIOS, 1 FCode, 3 EFI
    uint16_t revision;         // high byte major, low byte minor
    uint32_t length = 0x4000;  // bytes, a multiple of 512
};

// One entry of the NPIV configuration block.
struct NpivEntrySpec {
    uint16_t flags = 1;  // bit 0 in use
    uint16_t vfid = 0;
    uint8_t qos = 0;
    uint8_t san_priority = 0;
    Name port_name{};
    Name node_name{};
};

// One target record of the QoS target block (the flash's per-LUN fabric priorities).
struct QosTargetSpec {
    Name port_name{};
    std::array<uint8_t, 256> lun_priority{};
};

// The QoS target block as it lies in the QoS region: a 16-byte header (version 1, a checksum
// that makes the 16-bit word sum 0, the block's length, the record count), then one 272-byte
// record per target: port name, 8 reserved bytes, a priority byte per LUN 0-255.
std::vector<uint8_t> qos_target_block(const std::vector<QosTargetSpec>& targets);

struct FlashSpec {
    Family family = Family::k25xx;
    // NVRAM (and VPD) per PCI function; missing functions get a default block whose port name
    // ends in 0xA0 + the function number.
    std::vector<NvramSpec> nvram;
    std::vector<VpdSpec> vpd;
    // Firmware kept in flash (the 2031 and the 27xx class always start from it).
    std::optional<FirmwareSpec> firmware = FirmwareSpec{};
    // Tollis and Dravo: second image set and the image status regions (0 = neither valid).
    std::optional<FirmwareSpec> secondary_firmware;
    unsigned active_image = 1;
    uint16_t primary_generation = 1, secondary_generation = 0;
    // MPI and PEP firmware versions (Tollis, Dravo).
    std::array<uint8_t, 3> mpi_version{1, 2, 3};
    std::array<uint8_t, 3> pep_version{4, 5, 6};
    std::vector<BootImageSpec> boot_images{{0, 0x0357}, {1, 0x0210}, {3, 0x0612}};
    bool flt_locator = true;  // 25xx class: locator behind the last boot image
    bool flt_valid = true;    // false: the table is written with a wrong checksum
    bool fdt_valid = true;
    uint8_t temperature_format = 1;  // format byte of the temperature area (region A6)
    // QoS and NPIV blocks per function (absent: left erased).
    std::map<unsigned, std::vector<uint8_t>> qos_blocks;
    std::map<unsigned, std::vector<NpivEntrySpec>> npiv_blocks;
    // Keen SAN QoS data at its fixed address, per function.
    std::map<unsigned, std::vector<uint8_t>> keen_qos;
};

// The flash layout regions of a family as the builder lays them out (and writes into the
// layout table). The 24xx and 25xx layouts are the driver's built-in tables A and B.
std::vector<FlashRegion> flash_layout(Family family);
std::optional<FlashRegion> find_layout_region(Family family, uint16_t code);
// Region codes the builder uses by PCI function.
uint16_t nvram_region(Family family, unsigned function);
uint16_t vpd_region(Family family, unsigned function);
uint16_t qos_region(Family family, unsigned function);
uint16_t npiv_region(Family family, unsigned function);
uint32_t keen_qos_address(Family family, unsigned function);

FlashImage build_flash(const FlashSpec& recipe);

// The 24xx family's separate NVRAM part (512 dwords: VPD and NVRAM of function 0, then of
// every other function).
std::vector<uint8_t> build_nvram_part(const FlashSpec& recipe);

// Reading a built flash the way the firmware does: the layout table (from the locator when
// there is one), then a region by code. nullopt when the table is missing or invalid.
std::optional<FlashRegion> flash_region(const FlashImage& flash, Family family, uint16_t code);
uint32_t flt_address(const FlashImage& flash, Family family);

// 16-bit helpers for the layout formats.
uint16_t sum16(const uint8_t* bytes, size_t length);

}  // namespace sim::tavrin
