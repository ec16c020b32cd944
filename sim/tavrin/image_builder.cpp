// Builders for firmware images, NVRAM, VPD and whole flash images of the Tavrin families.
// Layouts follow the documented formats; the per-family region placement of the 2031 and the
// 27xx class is the model's own (the driver finds it through the layout table).
#include "sim/tavrin/image_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "platform/host/byte_order.h"

namespace sim::tavrin {

namespace {

// "TAVRIN" as the image stores it (big-endian words): word 14 holds "TAVR", the first two bytes
// of word 15 "IN". These are the words' values, as loaded into RISC memory.
constexpr uint32_t kSignatureWord14 = 0x54415652;  // 'T' 'A' 'V' 'R'
constexpr uint32_t kSignatureWord15 = 0x494E0000;  // 'I' 'N' 0 0

void build_segment(std::vector<uint32_t>& out, uint32_t number, uint32_t address, uint32_t words,
                   const FirmwareSpec& recipe) {
    if (words < kFwHeaderWords)
        throw std::invalid_argument("firmware segment shorter than its header");
    size_t start = out.size();
    out.resize(start + words, 0);
    uint32_t* s = out.data() + start;
    s[0] = number;
    s[2] = address;
    s[3] = words;
    s[4] = recipe.major;
    s[5] = recipe.minor;
    s[6] = recipe.subminor;
    s[7] = recipe.attributes;
    s[14] = kSignatureWord14;
    s[15] = kSignatureWord15;
    uint32_t x = recipe.seed * 2654435761u + number * 40503u + 1;
    for (uint32_t i = kFwHeaderWords; i < words; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = x;
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i < words; ++i)
        sum += s[i];
    s[1] = 0u - sum;
}

const std::vector<FlashRegion> kTableA = {
    {0x07, 0x00000, 0x40000},  {0x87, 0x40000, 0x8000},  {0x88, 0x48000, 0x8000},
    {0x21, 0x50000, 0x8000},   {0x29, 0x58000, 0x4000},  {0x2A, 0x5C000, 0x4000},
    {0x23, 0x60000, 0x20000},  {0x01, 0x80000, 0x40000}, {0x24, 0xC0000, 0x40000},
    {0xFF, 0x00000, 0x100000},
};

const std::vector<FlashRegion> kTableB = {
    {0x07, 0x000000, 0x40000}, {0x11, 0x040000, 0x40000}, {0x01, 0x080000, 0x40000},
    {0x12, 0x0C0000, 0x30000}, {0x87, 0x0F0000, 0x8000},  {0x88, 0x0F8000, 0x8000},
    {0x13, 0x100000, 0x10000}, {0x50, 0x110000, 0x200},   {0x51, 0x110200, 0x200},
    {0x52, 0x110400, 0x200},   {0x53, 0x110600, 0x200},   {0x58, 0x110800, 0xF800},
    {0x14, 0x120000, 0x200},   {0x15, 0x120200, 0x200},   {0x16, 0x120400, 0x200},
    {0x17, 0x120600, 0x200},   {0x18, 0x120800, 0xF800},  {0x19, 0x130000, 0x10000},
    {0x1A, 0x140000, 0x80},    {0x1B, 0x140080, 0xF80},   {0x1C, 0x141000, 0x1000},
    {0x26, 0x142000, 0x1000},  {0x08, 0x143000, 0x5000},  {0x2B, 0x148000, 0x8000},
    {0x1D, 0x150000, 0x800},   {0x1E, 0x150800, 0x800},   {0x1F, 0x151000, 0x800},
    {0x20, 0x151800, 0x800},   {0x27, 0x152000, 0xE000},  {0x21, 0x160000, 0x8000},
    {0x22, 0x168000, 0x8000},  {0x29, 0x170000, 0x4000},  {0x2A, 0x174000, 0x4000},
    {0x28, 0x178000, 0x8000},  {0x23, 0x180000, 0x40000}, {0x24, 0x1C0000, 0x40000},
    {0x30, 0x120000, 0x10000}, {0x31, 0x150000, 0x10000}, {0xFF, 0x000000, 0x200000},
};

const std::vector<FlashRegion> kQuennaFcLayout = {
    {0x01, 0x100000, 0x200000}, {0x24, 0x300000, 0xC0000},  {0x87, 0x3C0000, 0x8000},
    {0x88, 0x3C8000, 0x8000},   {0x29, 0x3D0000, 0x4000},   {0x2A, 0x3D4000, 0x4000},
    {0x14, 0x3E0000, 0x200},    {0x15, 0x3E0200, 0x200},    {0x16, 0x3E0400, 0x200},
    {0x17, 0x3E0600, 0x200},    {0xA6, 0x3E1000, 0x1000},   {0x1A, 0x3F0000, 0x80},
    {0x1C, 0x3F1000, 0x1000},   {0x07, 0x800000, 0x100000}, {0xFF, 0x000000, 0x1000000},
};

const std::vector<FlashRegion> kTollisLayout = {
    {0x07, 0x000000, 0x100000},  {0x09, 0x100000, 0x100000}, {0x01, 0x200000, 0x100000},
    {0x02, 0x300000, 0x0E0000},  {0x1A, 0x3F0000, 0x80},     {0x1C, 0x3F1000, 0x1000},
    {0x95, 0x3F2000, 0x1000},    {0x96, 0x3F3000, 0x1000},   {0x14, 0x3F4000, 0x200},
    {0x15, 0x3F4200, 0x200},     {0x16, 0x3F4400, 0x200},    {0x17, 0x3F4600, 0x200},
    {0xD4, 0x3F4800, 0x200},     {0xD5, 0x3F4A00, 0x200},    {0xD6, 0x3F4C00, 0x200},
    {0xD7, 0x3F4E00, 0x200},     {0xA6, 0x3F5000, 0x1000},   {0x87, 0x3F6000, 0x1000},
    {0x88, 0x3F7000, 0x1000},    {0x3C, 0x3F8000, 0x1000},   {0x3D, 0x3F9000, 0x1000},
    {0x29, 0x500000, 0x4000},    {0x2A, 0x504000, 0x4000},   {0x5E, 0x508000, 0x4000},
    {0x5F, 0x50C000, 0x4000},    {0xD3, 0x600000, 0x100000}, {0xD1, 0x700000, 0x40000},
    {0xF0, 0x740000, 0x40000},   {0xF1, 0x780000, 0x40000},  {0x24, 0x800000, 0x400000},
    {0xFF, 0x000000, 0x1000000},
};

const std::vector<FlashRegion> kDravoLayout = {
    {0x1A, 0x010000, 0x80},     {0x1C, 0x011000, 0x1000},    {0x95, 0x012000, 0x1000},
    {0x96, 0x013000, 0x1000},   {0x14, 0x014000, 0x200},     {0x15, 0x014200, 0x200},
    {0x16, 0x014400, 0x200},    {0x17, 0x014600, 0x200},     {0xD4, 0x014800, 0x200},
    {0xD5, 0x014A00, 0x200},    {0xD6, 0x014C00, 0x200},     {0xD7, 0x014E00, 0x200},
    {0x10C, 0x015000, 0x200},   {0x10E, 0x015200, 0x200},    {0x110, 0x015400, 0x200},
    {0x112, 0x015600, 0x200},   {0xA6, 0x016000, 0x1000},    {0x87, 0x018000, 0x1000},
    {0x88, 0x019000, 0x1000},   {0x3C, 0x01A000, 0x1000},    {0x3D, 0x01B000, 0x1000},
    {0x29, 0x020000, 0x4000},   {0x2A, 0x024000, 0x4000},    {0x5E, 0x028000, 0x4000},
    {0x5F, 0x02C000, 0x4000},   {0x07, 0x100000, 0x100000},  {0x09, 0x200000, 0x100000},
    {0x01, 0x300000, 0x100000}, {0x02, 0x500000, 0x100000},  {0xD3, 0x600000, 0x100000},
    {0xD1, 0x700000, 0x40000},  {0xF0, 0x740000, 0x40000},   {0xF1, 0x780000, 0x40000},
    {0x24, 0x800000, 0x400000}, {0xFF, 0x000000, 0x1000000},
};

bool first_port_function(unsigned function) {
    return function == 0 || function == 2 || function == 6;
}

// One region of the layout or an exception: the builder's own layouts always hold what it writes.
FlashRegion need_region(Family family, uint16_t code) {
    auto r = find_layout_region(family, code);
    if (!r)
        throw std::logic_error("flash layout lacks region " + std::to_string(code));
    return *r;
}

void write_firmware(FlashImage& flash, uint32_t begin, uint32_t room, const FirmwareSpec& recipe,
                    bool valid_signature) {
    auto words = build_firmware(recipe);
    if (!valid_signature)
        words[14] ^= 0x00FF0000;
    auto bytes = firmware_bytes_big_endian(words);
    if (bytes.size() > room)
        throw std::invalid_argument("firmware image does not fit its flash region");
    flash.write(begin, bytes.data(), bytes.size());
}

// A small image with the firmware header format for the MPI firmware region: version in words
// 4-6, stored big-endian like every firmware image.
void write_mpi_image(FlashImage& flash, uint32_t begin, const std::array<uint8_t, 3>& version) {
    FirmwareSpec recipe;
    recipe.segment1_address = 0;
    recipe.segment1_words = 64;
    recipe.segment2_words = 16;
    recipe.major = version[0];
    recipe.minor = version[1];
    recipe.subminor = version[2];
    recipe.attributes = 0;
    auto bytes = firmware_bytes_big_endian(build_firmware(recipe));
    flash.write(begin, bytes.data(), bytes.size());
}

// The PEP image: dword 19 as the chip delivers it carries major in bits 24-31, minor in 16-23
// and subminor in 8-15.
void write_pep_image(FlashImage& flash, uint32_t begin, const std::array<uint8_t, 3>& version) {
    std::vector<uint8_t> image(128, 0);
    uint32_t d19 = (static_cast<uint32_t>(version[0]) << 24) |
                   (static_cast<uint32_t>(version[1]) << 16) |
                   (static_cast<uint32_t>(version[2]) << 8);
    put_le32(&image[19 * 4], d19);
    flash.write(begin, image.data(), image.size());
}

void write_image_status(FlashImage& flash, uint32_t begin, bool active, uint16_t generation) {
    uint8_t s[16] = {};
    s[0] = active ? 1 : 0;
    s[1] = static_cast<uint8_t>(generation);
    s[2] = static_cast<uint8_t>(generation >> 8);
    put_le32(&s[12], 0xFACEFADE);
    uint32_t sum = le32(&s[0]) + le32(&s[4]) + le32(&s[12]);
    put_le32(&s[8], 0u - sum);
    flash.write(begin, s, sizeof s);
}

// Boot-code chain in PCI expansion ROM format, returning the address behind the last image.
uint32_t write_boot_chain(FlashImage& flash, uint32_t begin,
                          const std::vector<BootImageSpec>& images) {
    uint32_t at = begin;
    for (size_t i = 0; i < images.size(); ++i) {
        const auto& img = images[i];
        uint32_t length = std::max<uint32_t>(512, (img.length + 511) / 512 * 512);
        std::vector<uint8_t> b(length, 0);
        b[0] = 0x55;
        b[1] = 0xAA;
        put_le16(&b[0x18], 0x1C);
        uint8_t* pcir = &b[0x1C];
        std::memcpy(pcir, "PCIR", 4);
        put_le16(pcir + 0x04, kTavrinVendorId);
        put_le16(pcir + 0x0A, 0x18);
        put_le16(pcir + 0x10, static_cast<uint16_t>(length / 512));
        put_le16(pcir + 0x12, img.revision);
        pcir[0x14] = img.code_type;
        pcir[0x15] = (i + 1 == images.size()) ? 0x80 : 0x00;
        flash.write(at, b.data(), b.size());
        at += length;
    }
    return at;
}

void write_locator(FlashImage& flash, uint32_t at, uint32_t flt) {
    uint8_t l[16] = {};
    std::memcpy(l, "TFLT", 4);
    put_le16(&l[4], static_cast<uint16_t>(flt));
    put_le16(&l[6], static_cast<uint16_t>(flt >> 16));
    uint16_t sum = 0;
    for (int w = 0; w < 7; ++w)
        sum = static_cast<uint16_t>(sum + le16(&l[2 * w]));
    put_le16(&l[14], static_cast<uint16_t>(0u - sum));
    flash.write(at, l, sizeof l);
}

void write_flt(FlashImage& flash, uint32_t at, const std::vector<FlashRegion>& regions,
               bool valid) {
    std::vector<uint8_t> t(8 + 16 * regions.size(), 0);
    put_le16(&t[0], 1);
    put_le16(&t[2], static_cast<uint16_t>(16 * regions.size()));
    for (size_t i = 0; i < regions.size(); ++i) {
        uint8_t* e = &t[8 + 16 * i];
        put_le16(e, regions[i].code);
        e[2] = regions[i].attributes;
        put_le32(e + 4, regions[i].size);
        put_le32(e + 8, regions[i].begin);
        put_le32(e + 12, regions[i].begin + regions[i].size - 1);
    }
    uint16_t sum = 0;
    for (size_t w = 0; w < t.size() / 2; ++w)
        if (w != 2)
            sum = static_cast<uint16_t>(sum + le16(&t[2 * w]));
    put_le16(&t[4], static_cast<uint16_t>(0u - sum + (valid ? 0 : 1)));
    flash.write(at, t.data(), t.size());
}

void write_fdt(FlashImage& flash, uint32_t at, uint32_t flash_bytes, bool valid) {
    uint8_t f[128] = {};
    std::memcpy(f, "TVID", 4);
    f[0x20] = 0x03;  // status-register protection, write-enable command needed
    f[0x21] = 0xD8;  // sector erase
    f[0x23] = 0x06;  // write enable
    f[0x24] = 0x00;  // status value: unprotected
    f[0x25] = 0x01;  // write status register
    f[0x26] = 0x39;  // sector unprotect
    f[0x27] = 0x9F;  // read ID
    put_le32(&f[0x28], 0x10000);
    put_le32(&f[0x30], flash_bytes / 1024);
    f[0x38] = 0x00;
    f[0x39] = 0x9C;  // status value: protected
    put_le16(&f[0x3C], 200);
    f[0x3E] = 0x36;  // sector protect
    uint16_t sum = 0;
    for (int w = 0; w < 63; ++w)
        sum = static_cast<uint16_t>(sum + le16(&f[2 * w]));
    put_le16(&f[0x7E], static_cast<uint16_t>(0u - sum + (valid ? 0 : 1)));
    flash.write(at, f, sizeof f);
}

std::vector<uint8_t> build_npiv(const std::vector<NpivEntrySpec>& entries) {
    std::vector<uint8_t> b(16 + 24 * 256, 0xFF);
    std::fill(b.begin(), b.begin() + 16, 0);
    put_le16(&b[0], 0x7654);
    for (size_t i = 0; i < entries.size() && i < 256; ++i) {
        uint8_t* e = &b[16 + 24 * i];
        std::memset(e, 0, 24);
        put_le16(e, entries[i].flags);
        put_le16(e + 2, entries[i].vfid);
        e[4] = entries[i].qos;
        e[5] = entries[i].san_priority;
        std::memcpy(e + 8, entries[i].port_name.data(), 8);
        std::memcpy(e + 16, entries[i].node_name.data(), 8);
    }
    uint16_t sum = 0;
    for (size_t w = 0; w < 3080; ++w)
        sum = static_cast<uint16_t>(sum + le16(&b[2 * w]));
    put_le16(&b[14], static_cast<uint16_t>(0u - sum));
    return b;
}

NvramSpec default_nvram(Family family, unsigned function) {
    NvramSpec n;
    n.port_name[7] = static_cast<uint8_t>(0xA0 | function);
    n.node_name[7] = static_cast<uint8_t>(0xA0 | function);
    char model[8];
    std::snprintf(model, sizeof model, "TVN%04X", unsigned(family_info(family).default_device_id));
    n.model = model;
    return n;
}

}  // namespace

// ---- firmware ------------------------------------------------------------------------------

FirmwareSpec firmware_spec_24xx() {
    FirmwareSpec s;
    s.segment1_address = 0x100000;
    s.segment1_words = 0xC9F0;
    s.segment2_address = 0x112000;
    s.segment2_words = 0x3744;
    s.attributes = 0x40;
    s.seed = 24;
    return s;
}

FirmwareSpec firmware_spec_25xx() {
    FirmwareSpec s;
    s.segment1_address = 0x100000;
    s.segment1_words = 0xD622;
    s.segment2_address = 0x116000;
    s.segment2_words = 0x371F;
    s.attributes = 0x40;
    s.seed = 25;
    return s;
}

std::vector<uint32_t> build_firmware(const FirmwareSpec& recipe) {
    std::vector<uint32_t> out;
    out.reserve(recipe.segment1_words + recipe.segment2_words);
    build_segment(out, 1, recipe.segment1_address, recipe.segment1_words, recipe);
    build_segment(out, 2, recipe.segment2_address, recipe.segment2_words, recipe);
    if (recipe.dump_template) {
        const DumpTemplateSpec& t = *recipe.dump_template;
        const uint32_t words = kDumpTemplateHeaderWords + t.body_words + kDumpTemplateTrailerWords;
        std::vector<uint32_t> array(words, 0);
        array[0] = 0x54504C54;  // "TPLT"
        array[2] = t.length_words != 0 ? t.length_words : words;
        uint32_t sum = 0;
        for (uint32_t i = 0; i + 1 < t.body_words; ++i) {
            array[kDumpTemplateHeaderWords + i] = 0x01000000u * (recipe.seed & 0xFF) + i;
            sum += array[kDumpTemplateHeaderWords + i];
        }
        if (t.body_words != 0)
            array[kDumpTemplateHeaderWords + t.body_words - 1] = 0u - sum + t.checksum_delta;
        out.insert(out.end(), array.begin(), array.end());
    }
    return out;
}

std::vector<uint8_t> firmware_bytes_big_endian(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) {
        out[4 * i + 0] = static_cast<uint8_t>(words[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(words[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(words[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(words[i]);
    }
    return out;
}

SegmentCheck check_segment(const uint32_t* words, size_t available, uint32_t address) {
    SegmentCheck c;
    if (available < kFwHeaderWords)
        return c;
    uint32_t length = words[3];
    c.header_ok = words[2] == address && length >= kFwHeaderWords && length <= available &&
                  words[14] == kSignatureWord14 && (words[15] & 0xFFFF0000) == kSignatureWord15;
    bool all_zero = true, all_ones = true;
    for (int i = 4; i <= 7; ++i) {
        all_zero = all_zero && words[i] == 0;
        all_ones = all_ones && words[i] == 0xFFFFFFFF;
    }
    c.version_ok = !all_zero && !all_ones;
    if (length >= kFwHeaderWords && length <= available) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < length; ++i)
            sum += words[i];
        c.checksum_ok = sum == 0;
    }
    return c;
}

std::string firmware_cpp_source(const std::vector<uint32_t>& words, std::string_view array_name,
                                std::string_view comment) {
    std::ostringstream s;
    s << "// " << comment << "\n// Generated; do not edit.\n\n";
    s << "extern const unsigned int " << array_name << "[];\n";
    s << "extern const unsigned int " << array_name << "Words;\n\n";
    s << "const unsigned int " << array_name << "Words = " << words.size() << ";\n";
    s << "const unsigned int " << array_name << "[] = {\n";
    char buf[16];
    for (size_t i = 0; i < words.size(); ++i) {
        if (i % 8 == 0)
            s << "   ";
        std::snprintf(buf, sizeof buf, " 0x%08X,", words[i]);
        s << buf;
        if (i % 8 == 7 || i + 1 == words.size())
            s << "\n";
    }
    s << "};\n";
    return s.str();
}

// ---- NVRAM and VPD ----------------------------------------------------------------------------

std::array<uint8_t, kNvramBytes> build_nvram(const NvramSpec& recipe) {
    std::array<uint8_t, kNvramBytes> b{};
    if (recipe.valid_signature)
        std::memcpy(&b[0], "RCP ", 4);
    put_le32(&b[0x08], 1);
    put_le16(&b[0x0C], recipe.frame_size);
    put_le16(&b[0x0E], recipe.execution_throttle);
    std::memcpy(&b[0x14], recipe.port_name.data(), 8);
    if (recipe.node_name_valid)
        std::memcpy(&b[0x1C], recipe.node_name.data(), 8);
    put_le16(&b[0x24], recipe.login_retry_count);
    put_le16(&b[0x2A], recipe.login_timeout);
    uint32_t options1 = recipe.options1;
    if (recipe.node_name_valid)
        options1 |= 0x4000;
    else
        options1 &= ~0x4000u;
    put_le32(&b[0x2C], options1);
    put_le32(&b[0x30], recipe.options2);
    put_le32(&b[0x34], recipe.options3);
    put_le16(&b[0x100], recipe.host_params);
    put_le16(&b[0x102], recipe.host_params2);
    b[0x148] = 5;
    put_le16(&b[0x150], 0x80);
    put_le16(&b[0x154], recipe.port_down_retry);
    b[0x156] = recipe.link_down_timeout;
    std::string model = recipe.model.substr(0, 8);
    model.resize(8, ' ');
    std::memcpy(&b[0x1E0], model.data(), 8);
    for (const auto& [offset, bytes] : recipe.patches) {
        if (offset + bytes.size() > kNvramBytes - 4)
            throw std::out_of_range("NVRAM patch beyond the block");
        std::memcpy(&b[offset], bytes.data(), bytes.size());
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < kNvramBytes - 4; i += 4)
        sum += le32(&b[i]);
    put_le32(&b[0x1FC], 0u - sum + (recipe.valid_checksum ? 0 : 1));
    return b;
}

bool nvram_valid(const uint8_t* block) {
    if (std::memcmp(block, "RCP ", 4) != 0)
        return false;
    if (le32(block + 8) == 0)
        return false;
    uint32_t sum = 0;
    for (size_t i = 0; i < kNvramBytes; i += 4)
        sum += le32(block + i);
    return sum == 0;
}

std::array<uint8_t, 512> build_vpd(const VpdSpec& recipe) {
    std::array<uint8_t, 512> b{};
    size_t at = 0;
    auto need = [&](size_t n) {
        if (at + n > b.size())
            throw std::length_error("VPD does not fit 512 bytes");
    };
    need(3 + recipe.identifier.size());
    b[at++] = 0x82;
    put_le16(&b[at], static_cast<uint16_t>(recipe.identifier.size()));
    at += 2;
    std::memcpy(&b[at], recipe.identifier.data(), recipe.identifier.size());
    at += recipe.identifier.size();
    size_t ro_start = at;
    need(3);
    b[at++] = 0x90;
    at += 2;  // length filled below
    auto keyword = [&](const char* k, const std::string& v) {
        size_t n = std::min<size_t>(v.size(), 255);
        need(3 + n);
        b[at++] = static_cast<uint8_t>(k[0]);
        b[at++] = static_cast<uint8_t>(k[1]);
        b[at++] = static_cast<uint8_t>(n);
        std::memcpy(&b[at], v.data(), n);
        at += n;
    };
    keyword("PN", recipe.part_number);
    keyword("EC", recipe.engineering_change);
    keyword("SN", recipe.serial_number);
    keyword("MN", recipe.manufacture_id);
    // RV: one checksum byte making the sum of all bytes up to it zero.
    need(5);
    b[at++] = 'R';
    b[at++] = 'V';
    b[at++] = 1;
    size_t rv = at++;
    put_le16(&b[ro_start + 1], static_cast<uint16_t>(at - ro_start - 3));
    uint8_t sum = 0;
    for (size_t i = 0; i < rv; ++i)
        sum = static_cast<uint8_t>(sum + b[i]);
    b[rv] = static_cast<uint8_t>(0u - sum);
    b[at++] = 0x78;
    return b;
}

// ---- FlashImage -------------------------------------------------------------------------------

uint8_t FlashImage::byte(uint32_t address) const {
    if (size_ == 0)
        return 0xFF;
    address %= size_;
    auto it = pages_.find(address / kPage);
    return it == pages_.end() ? 0xFF : it->second[address % kPage];
}

void FlashImage::read(uint32_t address, void* out, size_t length) const {
    auto* o = static_cast<uint8_t*>(out);
    if (size_ == 0) {
        std::memset(o, 0xFF, length);
        return;
    }
    while (length > 0) {
        uint32_t a = address % size_;
        uint32_t in_page = a % kPage;
        size_t n = std::min<size_t>({length, kPage - in_page, size_ - a});
        auto it = pages_.find(a / kPage);
        if (it == pages_.end())
            std::memset(o, 0xFF, n);
        else
            std::memcpy(o, it->second.data() + in_page, n);
        o += n;
        address = static_cast<uint32_t>(a + n);
        length -= n;
    }
}

void FlashImage::write(uint32_t address, const void* data, size_t length) {
    if (size_ == 0)
        throw std::logic_error("write to a flash image without a size");
    const auto* d = static_cast<const uint8_t*>(data);
    while (length > 0) {
        uint32_t a = address % size_;
        uint32_t in_page = a % kPage;
        size_t n = std::min<size_t>({length, kPage - in_page, size_ - a});
        auto& page = pages_[a / kPage];
        if (page.empty())
            page.assign(kPage, 0xFF);
        std::memcpy(page.data() + in_page, d, n);
        d += n;
        address = static_cast<uint32_t>(a + n);
        length -= n;
    }
}

uint32_t FlashImage::dword_le(uint32_t byte_address) const {
    uint8_t b[4];
    read(byte_address, b, 4);
    return le32(b);
}

void FlashImage::write_dword_le(uint32_t byte_address, uint32_t value) {
    uint8_t b[4];
    put_le32(b, value);
    write(byte_address, b, 4);
}

void FlashImage::erase(uint32_t address, uint32_t length) {
    if (size_ == 0)
        return;
    for (uint32_t a = address; a < address + length;) {
        uint32_t page = (a % size_) / kPage;
        uint32_t in_page = (a % size_) % kPage;
        uint32_t n = std::min(kPage - in_page, address + length - a);
        auto it = pages_.find(page);
        if (it != pages_.end()) {
            if (in_page == 0 && n == kPage)
                pages_.erase(it);
            else
                std::fill(it->second.begin() + in_page, it->second.begin() + in_page + n, 0xFF);
        }
        a += n;
    }
}

// ---- layouts ---------------------------------------------------------------------------------

std::vector<FlashRegion> flash_layout(Family family) {
    switch (family) {
        case Family::k24xx:
            return kTableA;
        case Family::k25xx:
            return kTableB;
        case Family::kQuennaFc:
            return kQuennaFcLayout;
        case Family::kTollis:
            return kTollisLayout;
        case Family::kDravo:
            return kDravoLayout;
    }
    return {};
}

std::optional<FlashRegion> find_layout_region(Family family, uint16_t code) {
    for (const auto& r : flash_layout(family))
        if (r.code == code)
            return r;
    return std::nullopt;
}

// A per-function region code: on the four-function families the code of each function (and
// `beyond` past the fourth), elsewhere the first port's code or the second's.
static uint16_t function_region(Family family, unsigned function, const uint16_t (&codes)[4],
                                uint16_t beyond) {
    if (family == Family::kTollis || family == Family::kDravo)
        return function < 4 ? codes[function] : beyond;
    return first_port_function(function) ? codes[0] : codes[1];
}

uint16_t nvram_region(Family family, unsigned function) {
    static const uint16_t codes[] = {0x15, 0x17, 0xD5, 0xD7};
    return function_region(family, function, codes, 0);
}

uint16_t vpd_region(Family family, unsigned function) {
    static const uint16_t codes[] = {0x14, 0x16, 0xD4, 0xD6};
    return function_region(family, function, codes, 0);
}

uint16_t qos_region(Family family, unsigned function) {
    static const uint16_t codes[] = {0x87, 0x88, 0x3C, 0x3D};
    return function_region(family, function, codes, 0);
}

uint16_t npiv_region(Family family, unsigned function) {
    static const uint16_t codes[] = {0x29, 0x2A, 0x5E, 0x5F};
    return function_region(family, function, codes, 0x5F);  // further functions share the last
}

uint32_t keen_qos_address(Family family, unsigned function) {
    if (family == Family::kTollis || family == Family::kDravo)
        return 0x440000 + 0x20000 * (function & 3);
    return first_port_function(function) ? 0xFC0000 : 0xFE0000;
}

uint16_t sum16(const uint8_t* bytes, size_t length) {
    uint16_t s = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        s = static_cast<uint16_t>(s + le16(bytes + i));
    return s;
}

// ---- flash images --------------------------------------------------------------------------

FlashImage build_flash(const FlashSpec& recipe) {
    const FamilyInfo& fi = family_info(recipe.family);
    FlashImage flash(fi.flash_bytes);
    const auto layout = flash_layout(recipe.family);
    const bool two_images = recipe.family == Family::kTollis || recipe.family == Family::kDravo;

    // Boot code and the locator behind it.
    uint32_t boot_begin = need_region(recipe.family, 0x07).begin;
    uint32_t boot_end = write_boot_chain(flash, boot_begin, recipe.boot_images);
    if (two_images)
        write_boot_chain(flash, need_region(recipe.family, 0x09).begin, recipe.boot_images);
    uint32_t flt_at = fi.flt_address;
    if (recipe.family != Family::k24xx && recipe.flt_locator && !recipe.boot_images.empty())
        write_locator(flash, boot_end, flt_at);

    // Layout table and descriptor table.
    write_flt(flash, flt_at, layout, recipe.flt_valid);
    uint32_t fdt_at =
        recipe.family == Family::k24xx ? 0x44000 : need_region(recipe.family, 0x1A).begin;
    write_fdt(flash, fdt_at, fi.flash_bytes, recipe.fdt_valid);

    // Firmware.
    if (recipe.firmware) {
        uint16_t code = recipe.family == Family::k25xx ? 0x12 : 0x01;
        FlashRegion r = need_region(recipe.family, code);
        write_firmware(flash, r.begin, r.size, *recipe.firmware, true);
    }
    if (recipe.secondary_firmware) {
        uint16_t code = recipe.family == Family::k25xx ? 0x01 : 0x02;
        FlashRegion r = need_region(recipe.family, code);
        write_firmware(flash, r.begin, r.size, *recipe.secondary_firmware, true);
    }
    if (two_images) {
        bool primary_active = recipe.active_image == 1;
        bool secondary_active = recipe.active_image == 2;
        if (recipe.active_image != 0) {
            write_image_status(flash, need_region(recipe.family, 0x95).begin, primary_active,
                               recipe.primary_generation);
            write_image_status(flash, need_region(recipe.family, 0x96).begin, secondary_active,
                               recipe.secondary_generation);
        }
        write_mpi_image(flash, need_region(recipe.family, 0xD3).begin, recipe.mpi_version);
        write_mpi_image(flash, need_region(recipe.family, 0xF0).begin, recipe.mpi_version);
        write_pep_image(flash, need_region(recipe.family, 0xD1).begin, recipe.pep_version);
        write_pep_image(flash, need_region(recipe.family, 0xF1).begin, recipe.pep_version);
    }
    if (auto tca = find_layout_region(recipe.family, 0xA6))
        flash.write_dword_le(tca->begin + 0x28, static_cast<uint32_t>(recipe.temperature_format)
                                                    << 16);

    // Per-function blocks.
    if (!fi.nvram_part) {
        for (unsigned f = 0; f < fi.functions; ++f) {
            NvramSpec n =
                f < recipe.nvram.size() ? recipe.nvram[f] : default_nvram(recipe.family, f);
            auto block = build_nvram(n);
            flash.write(need_region(recipe.family, nvram_region(recipe.family, f)).begin,
                        block.data(), block.size());
            VpdSpec v = f < recipe.vpd.size() ? recipe.vpd[f] : VpdSpec{};
            auto vpd = build_vpd(v);
            flash.write(need_region(recipe.family, vpd_region(recipe.family, f)).begin, vpd.data(),
                        vpd.size());
            if (recipe.family == Family::kDravo) {
                static const uint16_t secondary[] = {0x10C, 0x10E, 0x110, 0x112};
                flash.write(need_region(recipe.family, secondary[f]).begin, vpd.data(), vpd.size());
            }
        }
    }
    for (const auto& [function, block] : recipe.qos_blocks) {
        FlashRegion r = need_region(recipe.family, qos_region(recipe.family, function));
        if (block.size() > r.size)
            throw std::invalid_argument("QoS block larger than its region");
        flash.write(r.begin, block.data(), block.size());
    }
    for (const auto& [function, entries] : recipe.npiv_blocks) {
        FlashRegion r = need_region(recipe.family, npiv_region(recipe.family, function));
        auto block = build_npiv(entries);
        flash.write(r.begin, block.data(), block.size());
    }
    for (const auto& [function, block] : recipe.keen_qos)
        flash.write(keen_qos_address(recipe.family, function), block.data(), block.size());
    return flash;
}

std::vector<uint8_t> qos_target_block(const std::vector<QosTargetSpec>& targets) {
    std::vector<uint8_t> b(16 + 272 * targets.size(), 0);
    put_le16(&b[0], 1);
    put_le32(&b[4], static_cast<uint32_t>(b.size()));
    put_le16(&b[8], static_cast<uint16_t>(targets.size()));
    for (size_t r = 0; r < targets.size(); ++r) {
        uint8_t* rec = &b[16 + 272 * r];
        std::memcpy(rec, targets[r].port_name.data(), 8);
        std::memcpy(rec + 16, targets[r].lun_priority.data(), 256);
    }
    put_le16(&b[2], static_cast<uint16_t>(0u - sum16(b.data(), b.size())));
    return b;
}

std::vector<uint8_t> build_nvram_part(const FlashSpec& recipe) {
    std::vector<uint8_t> part(512 * 4, 0xFF);
    for (unsigned f = 0; f < 2; ++f) {
        NvramSpec n = f < recipe.nvram.size() ? recipe.nvram[f] : default_nvram(recipe.family, f);
        auto block = build_nvram(n);
        VpdSpec v = f < recipe.vpd.size() ? recipe.vpd[f] : VpdSpec{};
        auto vpd = build_vpd(v);
        std::memcpy(&part[(f == 0 ? 0x000 : 0x100) * 4], vpd.data(), vpd.size());
        std::memcpy(&part[(f == 0 ? 0x080 : 0x180) * 4], block.data(), block.size());
    }
    return part;
}

uint32_t flt_address(const FlashImage& flash, Family family) {
    const FamilyInfo& fi = family_info(family);
    if (family == Family::k24xx)
        return fi.flt_address;
    // Walk the boot chain for the locator, as the driver does.
    auto boot = find_layout_region(family, 0x07);
    if (!boot)
        return fi.flt_address;
    uint32_t at = boot->begin;
    for (int guard = 0; guard < 64; ++guard) {
        uint8_t head[0x1C];
        flash.read(at, head, sizeof head);
        if (head[0] != 0x55 || head[1] != 0xAA)
            return fi.flt_address;
        uint32_t pcir = at + le16(&head[0x18]);
        uint8_t p[0x18];
        flash.read(pcir, p, sizeof p);
        if (std::memcmp(p, "PCIR", 4) != 0)
            return fi.flt_address;
        at += le16(&p[0x10]) * 512u;
        if (p[0x15] & 0x80)
            break;
    }
    uint8_t l[16];
    flash.read(at, l, sizeof l);
    if (std::memcmp(l, "TFLT", 4) != 0)
        return fi.flt_address;
    uint16_t sum = 0;
    for (int w = 0; w < 7; ++w)
        sum = static_cast<uint16_t>(sum + le16(&l[2 * w]));
    if (static_cast<uint16_t>(0u - sum) != le16(&l[14]))
        return fi.flt_address;
    return le16(&l[4]) | (static_cast<uint32_t>(le16(&l[6])) << 16);
}

std::optional<FlashRegion> flash_region(const FlashImage& flash, Family family, uint16_t code) {
    uint32_t at = flt_address(flash, family);
    uint8_t h[8];
    flash.read(at, h, sizeof h);
    uint16_t version = le16(&h[0]);
    uint16_t length = le16(&h[2]);
    if (version == 0 || length > 4096)
        return std::nullopt;
    std::vector<uint8_t> t(8 + length);
    flash.read(at, t.data(), t.size());
    uint16_t sum = 0;
    for (size_t w = 0; w < t.size() / 2; ++w)
        if (w != 2)
            sum = static_cast<uint16_t>(sum + le16(&t[2 * w]));
    if (static_cast<uint16_t>(0u - sum) != le16(&t[4]))
        return std::nullopt;
    for (size_t i = 0; i < length / 16u; ++i) {
        const uint8_t* e = &t[8 + 16 * i];
        if (le16(e) == code)
            return FlashRegion{code, le32(e + 8), le32(e + 4), e[2]};
    }
    return std::nullopt;
}

}  // namespace sim::tavrin
