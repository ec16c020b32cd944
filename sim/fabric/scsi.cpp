// SCSI logical units of modelled targets: sparse RAM storage (with T10 protection tuples),
// INQUIRY and its VPD pages, REPORT LUNS, READ CAPACITY, MODE SENSE, READ/WRITE in all CDB
// sizes, SYNCHRONIZE CACHE, START STOP UNIT and basic persistent reservations. Knows nothing
// of FCP: target.cpp hands it CDBs and data and carries its answers.
#include "sim/fabric/scsi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "sim/fabric/wire.h"

namespace sim::fabric {

// ---- LUN storage ----------------------------------------------------------------------------

namespace {
// Models a logical unit: a CDB and any write data go in, and a ScsiOutcome with status, data or
// sense comes out. data_out_length() gives the size of the data a write needs, and execute() then
// runs the command, or execute_absent() for a LUN that does not exist. execute() handles reads and
// writes first, by way of decode_transfer(), and passes other opcodes through a switch to builders
// such as inquiry() and mode_sense(). Blocks, protection tuples, the stopped flag and reservations
// live in Lun::Store and carry over from one command to the next.
constexpr uint32_t kBlocksPerChunk = 64;
}  // namespace

// Two rules hold for the reservation fields. A stored key is never 0, since registering key 0
// removes the entry. While reserved is true the holder is in registrants: reserving demands a
// registration, and losing it frees the reservation or, in PREEMPT, hands it to the caller.
struct Lun::Store {
    // A missing chunk reads as zeros, so memory is used only where something was written. With
    // 512-byte blocks a chunk takes 64 * 512 = 32768 bytes.
    std::map<uint64_t, std::unique_ptr<uint8_t[]>> chunks;  // chunk index -> data
    std::map<uint64_t, std::array<uint8_t, 8>> protection;  // written blocks' PI
    bool stopped = false;
    // Persistent reservations: registrants by initiator port name.
    std::map<Wwn, uint64_t> registrants;
    bool reserved = false;
    Wwn holder = 0;
    uint8_t type = 0;
    uint32_t generation = 0;
    // These count commands, not blocks: a protected read of 8 blocks adds 1.
    uint64_t protected_reads = 0, protected_writes = 0;
};

// A block size of 0, or one that is no multiple of 512, is replaced by 512: 520 turns into 512,
// while 4096 stays.
Lun::Lun(const LunConfig& config) : config_(config), store_(std::make_unique<Store>()) {
    if (config_.block_size == 0 || config_.block_size % 512)
        config_.block_size = 512;
}

// Defined here because unique_ptr needs the complete Store type to delete it.
Lun::~Lun() = default;

// Goes block by block, since a range may cross both present and missing chunks. Block 130 lies in
// chunk 130 / 64 = 2 at index 2. The range is not checked here: callers must compare it with the
// LUN size first and supply count * block size bytes.
void Lun::read_blocks(uint64_t lba, uint32_t count, uint8_t* out) const {
    const uint32_t bs = config_.block_size;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t b = lba + i;
        auto it = store_->chunks.find(b / kBlocksPerChunk);
        if (it == store_->chunks.end())
            std::memset(out + size_t(i) * bs, 0, bs);
        else
            std::memcpy(out + size_t(i) * bs, it->second.get() + (b % kBlocksPerChunk) * bs, bs);
    }
}

void Lun::write_blocks(uint64_t lba, uint32_t count, const uint8_t* data) {
    const uint32_t bs = config_.block_size;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t b = lba + i;
        auto& chunk = store_->chunks[b / kBlocksPerChunk];
        // For a new chunk, operator[] has just inserted an empty pointer. The chunk is zeroed
        // because one block is written now and its 63 neighbours must still read as zeros.
        if (!chunk) {
            chunk.reset(new uint8_t[size_t(kBlocksPerChunk) * bs]);
            std::memset(chunk.get(), 0, size_t(kBlocksPerChunk) * bs);
        }
        std::memcpy(chunk.get() + (b % kBlocksPerChunk) * bs, data + size_t(i) * bs, bs);
        if (config_.protection_type) {
            // Direct writes get protection information as the target would generate it.
            std::array<uint8_t, 8> pi{};
            uint16_t guard = t10_crc16(data + size_t(i) * bs, bs);
            pi[0] = uint8_t(guard >> 8);
            pi[1] = uint8_t(guard);
            // Type 3 does not tie the reference tag to the address. Otherwise it is the low 32
            // bits of the LBA, so block 0x100000002 gets 2. The application tag in bytes 2 and 3
            // stays 0.
            uint32_t ref = config_.protection_type == 3 ? 0xFFFFFFFFu : uint32_t(b);
            for (int k = 0; k < 4; ++k)
                pi[4 + k] = uint8_t(ref >> (24 - 8 * k));
            store_->protection[b] = pi;
        }
    }
}

uint64_t Lun::protected_reads() const {
    return store_->protected_reads;
}
uint64_t Lun::protected_writes() const {
    return store_->protected_writes;
}

// A block without a stored tuple gets the one that fits a block of zeros, so it agrees with what
// read_blocks() returns. The CRC of zeros is 0, so block 7 of a type 1 LUN gives 00 00 00 00 00 00
// 00 07.
std::array<uint8_t, 8> Lun::protection(uint64_t lba) const {
    auto it = store_->protection.find(lba);
    if (it != store_->protection.end())
        return it->second;
    std::array<uint8_t, 8> pi{};
    std::vector<uint8_t> zero(config_.block_size, 0);
    uint16_t guard = t10_crc16(zero.data(), zero.size());
    pi[0] = uint8_t(guard >> 8);
    pi[1] = uint8_t(guard);
    uint32_t ref = config_.protection_type == 3 ? 0xFFFFFFFFu : uint32_t(lba);
    for (int k = 0; k < 4; ++k)
        pi[4 + k] = uint8_t(ref >> (24 - 8 * k));
    return pi;
}

// Makes the range read as zeros again, freeing chunks that lie wholly inside and clearing part of
// those at the edges. With lba 32 and count 96 the end is 128: blocks 32 to 63 of chunk 0 are
// cleared and chunk 1, blocks 64 to 127, is erased.
void Lun::deallocate_blocks(uint64_t lba, uint64_t count) {
    const uint32_t bs = config_.block_size;
    uint64_t end = lba + count;
    // The loop header has no increment because erase() already yields the next element; the
    // partial case steps forward itself.
    for (auto it = store_->chunks.lower_bound(lba / kBlocksPerChunk);
         it != store_->chunks.end() && it->first * kBlocksPerChunk < end;) {
        uint64_t first = it->first * kBlocksPerChunk, last = first + kBlocksPerChunk;
        if (lba <= first && last <= end) {
            it = store_->chunks.erase(it);
            continue;
        }
        for (uint64_t b = std::max(first, lba); b < std::min(last, end); ++b)
            std::memset(it->second.get() + (b - first) * bs, 0, bs);
        ++it;
    }
    // The tuples must go too, or protection() would return the guard of the old data for blocks
    // that now read as zeros.
    store_->protection.erase(store_->protection.lower_bound(lba),
                             store_->protection.lower_bound(end));
}

// Leaves out the maps' own overhead: one 512-byte block written with protection counts as 32768 +
// 8 = 32776.
size_t Lun::allocated_bytes() const {
    return store_->chunks.size() * size_t(kBlocksPerChunk) * config_.block_size +
           store_->protection.size() * 8;
}

// ---- helpers ------------------------------------------------------------------------------------

std::vector<uint8_t> make_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;  // current error, fixed format
    s[2] = key & 0x0F;
    s[7] = 10;  // additional sense length
    s[12] = asc;
    s[13] = ascq;
    return s;
}

// The sense travels with the status in one outcome. Nothing is kept in the LUN, so a later REQUEST
// SENSE does not see it.
ScsiOutcome check_condition(uint8_t key, uint8_t asc, uint8_t ascq) {
    ScsiOutcome o;
    o.status = scsi::kCheckCondition;
    o.sense = make_sense(key, asc, ascq);
    return o;
}

// CRC with polynomial 0x8BB7, start value 0 and no bit reflection, taken bytewise from a table
// built on the first call. The single byte 0x01 picks table[1], which is 0x8BB7; empty input gives
// 0.
uint16_t t10_crc16(const uint8_t* data, size_t length) {
    static const auto table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = uint16_t(i << 8);
            for (int b = 0; b < 8; ++b)
                c = (c & 0x8000) ? uint16_t(c << 1 ^ 0x8BB7) : uint16_t(c << 1);
            t[i] = c;
        }
        return t;
    }();
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = uint16_t(crc << 8 ^ table[(crc >> 8 ^ data[i]) & 0xFF]);
    return crc;
}

// Reads the forms that encode_lun() writes: 00 05 is LUN 5, 41 2C is flat LUN 0x12C = 300, and D2
// 01 00 00 is extended LUN 65536. When it returns false, lun is left as it was.
bool decode_lun(const uint8_t* f, uint64_t& lun) {
    // Only the first level is used; the levels below must be zero.
    for (int i = 2; i < 8; ++i)
        if (f[i] && !(f[0] == 0xD2 && i < 4))
            return false;
    switch (f[0] >> 6) {
        case 0:  // peripheral device addressing, bus 0
            if (f[0] & 0x3F)
                return false;
            lun = f[1];
            return true;
        case 1:  // flat space
            lun = uint64_t(f[0] & 0x3F) << 8 | f[1];
            return true;
        case 3:  // extended flat space, 4-byte form
            if (f[0] != 0xD2)
                return false;
            lun = uint64_t(f[1]) << 16 | uint64_t(f[2]) << 8 | f[3];
            return true;
        default:
            return false;
    }
}

// The addressing is a preference: a number too large for it falls through to the next wider form.
// LUN 300 asked for as peripheral becomes flat 41 2C, and 20000 (0x4E20) exceeds the 14 flat bits
// and becomes D2 00 4E 20. The extended form holds 24 bits.
std::array<uint8_t, 8> encode_lun(uint64_t lun, LunAddressing addressing) {
    std::array<uint8_t, 8> f{};
    switch (addressing) {
        case LunAddressing::kPeripheral:
            if (lun < 256) {
                f[1] = uint8_t(lun);
                break;
            }
            [[fallthrough]];
        case LunAddressing::kFlat:
            if (lun < 0x4000) {
                f[0] = uint8_t(0x40 | (lun >> 8));
                f[1] = uint8_t(lun);
                break;
            }
            [[fallthrough]];
        case LunAddressing::kExtended:
            f[0] = 0xD2;
            f[1] = uint8_t(lun >> 16);
            f[2] = uint8_t(lun >> 8);
            f[3] = uint8_t(lun);
            break;
    }
    return f;
}

namespace {

// valid means that the opcode is a read or write, not that the range fits the LUN; callers still
// have to check lba and blocks.
struct Transfer {
    uint64_t lba = 0;
    uint32_t blocks = 0;
    uint8_t protect = 0;  // RDPROTECT / WRPROTECT
    bool write = false;
    bool valid = false;
};

// Reads as far as CDB byte 13 for the 16-byte forms, so the caller must supply the whole CDB.
Transfer decode_transfer(const uint8_t* cdb) {
    Transfer t;
    switch (cdb[0]) {
        case scsi::kRead6:
        case scsi::kWrite6:
            t.lba = (uint32_t(cdb[1] & 0x1F) << 16) | uint32_t(cdb[2]) << 8 | cdb[3];
            // In the 6-byte form a length of 0 means 256 blocks, while in the longer forms it
            // means no blocks and is no error. This form has a 21-bit LBA and no protect field.
            t.blocks = cdb[4] ? cdb[4] : 256;
            t.write = cdb[0] == scsi::kWrite6;
            t.valid = true;
            break;
        case scsi::kRead10:
        case scsi::kWrite10:
            t.lba = be32(cdb + 2);
            t.blocks = be16(cdb + 7);
            t.protect = cdb[1] >> 5;
            t.write = cdb[0] == scsi::kWrite10;
            t.valid = true;
            break;
        case scsi::kRead12:
        case scsi::kWrite12:
            t.lba = be32(cdb + 2);
            t.blocks = be32(cdb + 6);
            t.protect = cdb[1] >> 5;
            t.write = cdb[0] == scsi::kWrite12;
            t.valid = true;
            break;
        case scsi::kRead16:
        case scsi::kWrite16:
            t.lba = be64(cdb + 2);
            t.blocks = be32(cdb + 10);
            t.protect = cdb[1] >> 5;
            t.write = cdb[0] == scsi::kWrite16;
            t.valid = true;
            break;
        default:
            break;
    }
    return t;
}

// Runs after the length fields are filled in, so an initiator with a small buffer still learns the
// full size and can ask again.
void clip(ScsiOutcome& o, uint32_t allocation) {
    if (o.data_in.size() > allocation)
        o.data_in.resize(allocation);
}

ScsiOutcome good(std::vector<uint8_t> data = {}) {
    ScsiOutcome o;
    o.data_in = std::move(data);
    return o;
}

// lun may be null, because INQUIRY has to succeed even for a LUN number with nothing behind it;
// the qualifier in byte 0 then says so.
std::vector<uint8_t> standard_inquiry(const Lun* lun) {
    std::vector<uint8_t> d(96, 0);
    if (!lun) {
        d[0] = 0x7F;  // qualifier 011b: no logical unit here
        d[2] = 0x06;
        d[3] = 0x12;
        d[4] = 91;
        return d;
    }
    const LunConfig& c = lun->config();
    d[0] = c.peripheral_type & 0x1F;
    d[1] = c.removable ? 0x80 : 0x00;
    d[2] = 0x06;                             // SPC-4
    d[3] = 0x12;                             // HiSup, response data format 2
    d[5] = c.protection_type ? 0x01 : 0x00;  // PROTECT
    d[7] = 0x02;                             // CmdQue
    wire::put_text(d, 8, c.vendor, 8);
    wire::put_text(d, 16, c.product, 16);
    wire::put_text(d, 32, c.revision, 4);
    // Version descriptors: SAM-5, SPC-4, SBC-3, FCP-4.
    wire::put16(d, 58, 0x00A0);
    wire::put16(d, 60, 0x0460);
    wire::put16(d, 62, 0x04C0);
    wire::put16(d, 64, 0x0A40);
    d.insert(d.end(), c.inquiry_vendor_specific.begin(), c.inquiry_vendor_specific.end());
    // Counts the bytes after byte 4, so 96 bytes give 91. It is set once the vendor bytes are in,
    // and stops at 255, the most a byte can hold.
    d[4] = uint8_t(std::min<size_t>(d.size() - 5, 255));
    return d;
}

ScsiOutcome inquiry(const Target& target, const Lun* lun, const uint8_t* cdb) {
    bool evpd = cdb[1] & 0x01;
    uint8_t page = cdb[2];
    uint32_t alloc = be16(cdb + 3);
    if (!evpd) {
        if (page)
            return check_condition(scsi::kIllegalRequest, 0x24, 0x00);
        ScsiOutcome o = good(standard_inquiry(lun));
        clip(o, alloc);
        return o;
    }
    if (!lun)
        return check_condition(scsi::kIllegalRequest, 0x25, 0x00);
    const LunConfig& c = lun->config();
    std::vector<uint8_t> d(4, 0);
    d[0] = c.peripheral_type & 0x1F;
    d[1] = page;
    switch (page) {
        case 0x00: {
            std::vector<uint8_t> pages = {0x00, 0x80, 0x83};
            if (c.protection_type)
                pages.push_back(0x86);
            d.insert(d.end(), pages.begin(), pages.end());
            break;
        }
        case 0x80: {
            // Without a configured serial, one is made of 16 hex digits of port name and 4 of LUN
            // number, so LUNs up to 0xFFFF on one target differ.
            std::string serial = c.serial;
            if (serial.empty()) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%016llX%04llX", (unsigned long long)target.wwpn(),
                              (unsigned long long)(lun->lun() & 0xFFFF));
                serial = buf;
            }
            d.insert(d.end(), serial.begin(), serial.end());
            break;
        }
        case 0x83: {
            // Logical unit NAA designator, target port name (NAA), relative target port.
            std::vector<uint8_t> id = {0x01, 0x03, 0x00, 0x08};
            // Each designator is a 4-byte header, ending in its length, plus the value. The three
            // take 12 + 12 + 8 = 32 bytes, which becomes the page length.
            Wwn naa = lun_designator(target, *lun);
            for (int i = 0; i < 8; ++i)
                id.push_back(uint8_t(naa >> (56 - 8 * i)));
            std::vector<uint8_t> port = {0x01, 0x93, 0x00, 0x08};  // FC, PIV, target port, NAA
            for (int i = 0; i < 8; ++i)
                port.push_back(uint8_t(target.wwpn() >> (56 - 8 * i)));
            std::vector<uint8_t> rel = {0x01, 0x94, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01};
            d.insert(d.end(), id.begin(), id.end());
            d.insert(d.end(), port.begin(), port.end());
            d.insert(d.end(), rel.begin(), rel.end());
            break;
        }
        case 0x86: {
            if (!c.protection_type)
                return check_condition(scsi::kIllegalRequest, 0x24, 0x00);
            std::vector<uint8_t> ext(60, 0);
            // The field names the set of types supported: 0 for type 1, 1 for types 1 and 2, 3 for
            // types 1 and 3. The first byte is therefore 0x07, 0x0F or 0x1F.
            uint8_t spt = c.protection_type == 1 ? 0 : c.protection_type == 2 ? 1 : 3;
            ext[0] = uint8_t(spt << 3 | 0x07);  // SPT, GRD_CHK, APP_CHK, REF_CHK
            ext[1] = 0x07;                      // HEADSUP, ORDSUP, SIMPSUP
            d.insert(d.end(), ext.begin(), ext.end());
            break;
        }
        default:
            return check_condition(scsi::kIllegalRequest, 0x24, 0x00);
    }
    // Leaves out the 4-byte header, and has to be set before clip() shortens the data.
    wire::put16(d, 2, uint16_t(d.size() - 4));
    ScsiOutcome o = good(std::move(d));
    clip(o, alloc);
    return o;
}

ScsiOutcome report_luns(const std::vector<Lun*>& luns, const uint8_t* cdb) {
    uint32_t alloc = be32(cdb + 6);
    // The smallest buffer accepted holds the 8-byte header and one 8-byte entry.
    if (alloc < 16)
        return check_condition(scsi::kIllegalRequest, 0x24, 0x00);
    if (cdb[2] > 0x02)
        return check_condition(scsi::kIllegalRequest, 0x24, 0x00);
    std::vector<Lun*> sorted = luns;
    std::sort(sorted.begin(), sorted.end(), [](Lun* a, Lun* b) { return a->lun() < b->lun(); });
    std::vector<uint8_t> d(8, 0);
    // Counts the entries without the header: three LUNs give 24 in an answer of 32 bytes.
    wire::put32(d, 0, uint32_t(sorted.size() * 8));
    for (Lun* l : sorted) {
        auto f = encode_lun(l->lun(), l->config().addressing);
        d.insert(d.end(), f.begin(), f.end());
    }
    ScsiOutcome o = good(std::move(d));
    clip(o, alloc);
    return o;
}

ScsiOutcome request_sense(const uint8_t* cdb, uint8_t key, uint8_t asc, uint8_t ascq) {
    if (cdb[1] & 0x01)
        return check_condition(scsi::kIllegalRequest, 0x24, 0x00);  // descriptor
    ScsiOutcome o = good(make_sense(key, asc, ascq));
    clip(o, cdb[4]);
    return o;
}

// Header, block descriptor and pages are built apart because the header carries lengths of what
// follows. Page control 1 asks which fields can be changed, and zeroed page bodies answer that
// none can. Page controls 0 and 2, current and default values, get the same answer.
ScsiOutcome mode_sense(const Lun& lun, const uint8_t* cdb) {
    bool ten = cdb[0] == scsi::kModeSense10;
    bool dbd = cdb[1] & 0x08;
    uint8_t pc = cdb[2] >> 6, page = cdb[2] & 0x3F;
    if (pc == 3)
        return check_condition(scsi::kIllegalRequest, 0x39, 0x00);  // saving unsupported
    bool changeable = pc == 1;
    std::vector<uint8_t> pages;
    auto caching = [&] {
        std::vector<uint8_t> p(20, 0);
        p[0] = 0x08;
        p[1] = 18;
        if (!changeable)
            p[2] = 0x04;  // WCE
        pages.insert(pages.end(), p.begin(), p.end());
    };
    auto control = [&] {
        std::vector<uint8_t> p(12, 0);
        p[0] = 0x0A;
        p[1] = 10;
        if (!changeable) {
            p[2] = 0x02;  // GLTSD
            p[3] = 0x10;  // unrestricted reordering
            if (lun.config().protection_type)
                p[5] = 0x80;             // ATO
            wire::put16(p, 10, 0xFFFF);  // busy timeout period
        }
        pages.insert(pages.end(), p.begin(), p.end());
    };
    switch (page) {
        case 0x08:
            caching();
            break;
        case 0x0A:
            control();
            break;
        // Asks for all pages, so a page added under its own code has to be added here as well.
        case 0x3F:
            caching();
            control();
            break;
        default:
            return check_condition(scsi::kIllegalRequest, 0x24, 0x00);
    }
    std::vector<uint8_t> bd;
    if (!dbd) {
        bd.assign(8, 0);
        uint64_t blocks = lun.blocks();
        wire::put32(bd, 0, blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(blocks));
        wire::put24(bd, 5, lun.block_size());
        if (changeable)
            std::fill(bd.begin(), bd.end(), 0);
    }
    std::vector<uint8_t> d;
    uint8_t device_specific = 0x10;  // DPOFUA
    if (ten) {
        d.assign(8, 0);
        d[3] = device_specific;
        wire::put16(d, 6, uint16_t(bd.size()));
    } else {
        d.assign(4, 0);
        d[2] = device_specific;
        d[3] = uint8_t(bd.size());
    }
    d.insert(d.end(), bd.begin(), bd.end());
    d.insert(d.end(), pages.begin(), pages.end());
    // The length leaves out its own field. With descriptor and both pages the 10-byte form has 8 +
    // 8 + 32 = 48 bytes and reports 46; the 6-byte form has 44 and reports 43.
    if (ten)
        wire::put16(d, 0, uint16_t(d.size() - 2));
    else
        d[0] = uint8_t(d.size() - 1);
    ScsiOutcome o = good(std::move(d));
    clip(o, ten ? be16(cdb + 7) : cdb[4]);
    return o;
}

// Whether a reservation held by someone else blocks this command from `who`.
bool reservation_blocks(const Lun::Store& s, Wwn who, bool write, bool media) {
    if (!s.reserved || s.holder == who || !media)
        return false;
    bool registered = s.registrants.count(who) != 0;
    // Decides for initiators other than the holder. Under type 5 an unregistered one may read but
    // not write, and under type 6 it may do neither; a registered one passes both. Types 1 and 3
    // ignore registration.
    switch (s.type) {
        case 1:
            return write;  // write exclusive
        case 3:
            return true;  // exclusive access
        case 5:
        case 7:
            return write && !registered;  // write exclusive, registrants only / all
        case 6:
        case 8:
            return !registered;  // exclusive access, registrants only / all
        default:
            return false;
    }
}

}  // namespace

bool ScsiLogic::is_data_out(const uint8_t* cdb) {
    switch (cdb[0]) {
        case scsi::kWrite6:
        case scsi::kWrite10:
        case scsi::kWrite12:
        case scsi::kWrite16:
        case scsi::kPersistentReserveOut:
            return true;
        default:
            return false;
    }
}

// Gives the number of bytes to fetch before the command runs. On false, error holds the answer and
// length is not to be used. Whether the unit is stopped or reserved is tested in execute().
bool ScsiLogic::data_out_length(const Lun& lun, const uint8_t* cdb, uint32_t& length,
                                ScsiOutcome& error) {
    if (cdb[0] == scsi::kPersistentReserveOut) {
        length = be32(cdb + 5);
        if (length != 24) {
            error = check_condition(scsi::kIllegalRequest, 0x1A, 0x00);  // parameter list length
            return false;
        }
        return true;
    }
    Transfer t = decode_transfer(cdb);
    if (!t.valid || !t.write) {
        length = 0;
        return true;
    }
    if (t.protect && !lun.config().protection_type) {
        error = check_condition(scsi::kIllegalRequest, 0x24, 0x00);
        return false;
    }
    // The second test catches a sum that wraps at 64 bits: LBA 0xFFFFFFFFFFFFFFFF with 2 blocks
    // gives 1, which would pass the first.
    if (t.lba + t.blocks > lun.blocks() || t.lba + t.blocks < t.lba) {
        error = check_condition(scsi::kIllegalRequest, 0x21, 0x00);
        return false;
    }
    length = uint32_t(uint64_t(t.blocks) * (lun.block_size() + (t.protect ? 8 : 0)));
    return true;
}

// INQUIRY, REPORT LUNS and REQUEST SENSE are answered without a LUN, so an initiator can find out
// what exists. Other commands fail with logical unit not supported.
ScsiOutcome ScsiLogic::execute_absent(Target& target, const uint8_t* cdb) {
    switch (cdb[0]) {
        case scsi::kInquiry:
            return inquiry(target, nullptr, cdb);
        case scsi::kReportLuns: {
            std::vector<Lun*> luns;
            for (auto& l : target.luns_)
                luns.push_back(l.get());
            return report_luns(luns, cdb);
        }
        case scsi::kRequestSense:
            return request_sense(cdb, scsi::kIllegalRequest, 0x25, 0x00);
        default:
            return check_condition(scsi::kIllegalRequest, 0x25, 0x00);
    }
}

// For reads and writes the order of the tests decides which error is seen when several apply:
// stopped, reservation conflict, protect field, then range. initiator is the port name that
// reservations are kept under.
ScsiOutcome ScsiLogic::execute(Target& target, Lun& lun, Wwn initiator, const uint8_t* cdb,
                               const std::vector<uint8_t>& data_out) {
    Lun::Store& s = *lun.store_;
    const uint32_t bs = lun.block_size();
    const uint8_t pi_type = lun.config().protection_type;

    Transfer t = decode_transfer(cdb);
    if (t.valid) {
        if (s.stopped)
            return check_condition(scsi::kNotReady, 0x04, 0x02);
        if (reservation_blocks(s, initiator, t.write, true)) {
            ScsiOutcome o;
            o.status = scsi::kReservationConflict;
            return o;
        }
        if (t.protect && !pi_type)
            return check_condition(scsi::kIllegalRequest, 0x24, 0x00);
        if (t.lba + t.blocks > lun.blocks() || t.lba + t.blocks < t.lba)
            return check_condition(scsi::kIllegalRequest, 0x21, 0x00);
        // With protection each block is followed by its tuple in the buffer, so 512-byte blocks
        // lie 520 bytes apart and 8 of them take 4160.
        const uint32_t stride = bs + (t.protect ? 8 : 0);
        if (!t.write) {
            std::vector<uint8_t> d(size_t(t.blocks) * stride);
            std::vector<uint8_t> block(bs);
            for (uint32_t i = 0; i < t.blocks; ++i) {
                lun.read_blocks(t.lba + i, 1, d.data() + size_t(i) * stride);
                if (t.protect) {
                    auto pi = lun.protection(t.lba + i);
                    std::memcpy(d.data() + size_t(i) * stride + bs, pi.data(), 8);
                }
            }
            s.protected_reads += t.protect ? 1 : 0;
            return good(std::move(d));
        }
        // Write: with WRPROTECT the initiator's tuples are checked before anything is stored.
        if (data_out.size() < size_t(t.blocks) * stride)
            return check_condition(scsi::kAbortedCommand, 0x4B, 0x00);  // data phase error
        // A separate pass over the blocks, so a bad tuple in the last one is found before the
        // first is stored, and a refused write leaves the LUN unchanged.
        if (t.protect) {
            for (uint32_t i = 0; i < t.blocks; ++i) {
                const uint8_t* blk = data_out.data() + size_t(i) * stride;
                const uint8_t* pi = blk + bs;
                if (be16(pi + 2) == 0xFFFF)
                    continue;  // application tag escape
                if (be16(pi) != t10_crc16(blk, bs))
                    return check_condition(scsi::kAbortedCommand, 0x10, 0x01);
                // The expected tag is the low 32 bits of the LBA, so a write starting at
                // 0x100000000 must carry 0, 1, 2 and so on.
                if (pi_type != 3 && be32(pi + 4) != uint32_t(t.lba + i))
                    return check_condition(scsi::kAbortedCommand, 0x10, 0x03);
            }
        }
        for (uint32_t i = 0; i < t.blocks; ++i) {
            const uint8_t* blk = data_out.data() + size_t(i) * stride;
            lun.write_blocks(t.lba + i, 1, blk);
            if (t.protect) {
                // Must follow write_blocks(), which has just stored a generated tuple with
                // application tag 0. The initiator's tuple replaces it, so its application tag
                // comes back on a protected read.
                std::array<uint8_t, 8> pi;
                std::memcpy(pi.data(), blk + bs, 8);
                s.protection[t.lba + i] = pi;
            }
        }
        s.protected_writes += t.protect ? 1 : 0;
        return good();
    }

    switch (cdb[0]) {
        case scsi::kTestUnitReady:
            if (s.stopped)
                return check_condition(scsi::kNotReady, 0x04, 0x02);
            return good();
        case scsi::kRequestSense:
            return request_sense(cdb, scsi::kNoSense, 0x00, 0x00);
        case scsi::kInquiry:
            return inquiry(target, &lun, cdb);
        case scsi::kReportLuns: {
            std::vector<Lun*> luns;
            for (auto& l : target.luns_)
                luns.push_back(l.get());
            return report_luns(luns, cdb);
        }
        case scsi::kReadCapacity10: {
            std::vector<uint8_t> d(8, 0);
            // The answer is the last address, not the count: 2048 blocks give 2047. A value beyond
            // 32 bits is sent as 0xFFFFFFFF, which tells the initiator to use the 16-byte form.
            uint64_t last = lun.blocks() - 1;
            wire::put32(d, 0, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(last));
            wire::put32(d, 4, bs);
            return good(std::move(d));
        }
        case scsi::kServiceActionIn16: {
            if ((cdb[1] & 0x1F) != 0x10)
                return check_condition(scsi::kIllegalRequest, 0x24, 0x00);
            std::vector<uint8_t> d(32, 0);
            wire::put64(d, 0, lun.blocks() - 1);
            wire::put32(d, 8, bs);
            // Types 1, 2 and 3 give 0x01, 0x03 and 0x05.
            if (pi_type)
                d[12] = uint8_t((pi_type - 1) << 1 | 0x01);  // P_TYPE, PROT_EN
            ScsiOutcome o = good(std::move(d));
            clip(o, be32(cdb + 10));
            return o;
        }
        case scsi::kModeSense6:
        case scsi::kModeSense10:
            return mode_sense(lun, cdb);
        case scsi::kSynchronizeCache10:
        case scsi::kSynchronizeCache16: {
            uint64_t lba = cdb[0] == scsi::kSynchronizeCache10 ? be32(cdb + 2) : be64(cdb + 2);
            uint64_t n = cdb[0] == scsi::kSynchronizeCache10 ? be16(cdb + 7) : be32(cdb + 10);
            // Testing lba by itself rules out a start near the 64-bit limit, whose sum with n
            // could wrap to a small number.
            if (lba > lun.blocks() || lba + n > lun.blocks())
                return check_condition(scsi::kIllegalRequest, 0x21, 0x00);
            if (s.stopped)
                return check_condition(scsi::kNotReady, 0x04, 0x02);
            // Writes go straight into the store, so there is nothing to flush.
            return good();
        }
        case scsi::kStartStopUnit:
            // With a nonzero power condition the START bit does not apply, and the command
            // succeeds without a change. Stopping keeps the data; reads, writes, SYNCHRONIZE CACHE
            // and TEST UNIT READY fail until the next start.
            if ((cdb[4] >> 4) == 0)
                s.stopped = !(cdb[4] & 0x01);
            return good();
        case scsi::kPersistentReserveIn: {
            std::vector<uint8_t> d(8, 0);
            wire::put32(d, 0, s.generation);
            switch (cdb[1] & 0x1F) {
                case 0x00:  // READ KEYS
                    // Keys are listed in port name order but without the names, 8 bytes each, so
                    // two registrants give a length of 16.
                    for (auto& [who, key] : s.registrants) {
                        size_t at = d.size();
                        wire::put64(d, at, key);
                    }
                    wire::put32(d, 4, uint32_t(d.size() - 8));
                    break;
                case 0x01:  // READ RESERVATION
                    // Without a reservation the answer stays an 8-byte header with length 0.
                    // Otherwise it has 24 bytes, with the holder's key at byte 8.
                    if (s.reserved) {
                        wire::put64(d, 8,
                                    s.registrants.count(s.holder) ? s.registrants.at(s.holder) : 0);
                        d.resize(24, 0);
                        d[21] = s.type & 0x0F;  // scope 0 (logical unit), type
                        wire::put32(d, 4, 16);
                    }
                    break;
                case 0x02:  // REPORT CAPABILITIES
                    d.assign(8, 0);
                    wire::put16(d, 0, 8);
                    d[3] = 0x80;                // TMV
                    wire::put16(d, 4, 0xEA00);  // types 8, 7, 6, 5, 3, 1 supported
                    break;
                default:
                    return check_condition(scsi::kIllegalRequest, 0x24, 0x00);
            }
            ScsiOutcome o = good(std::move(d));
            clip(o, be16(cdb + 7));
            return o;
        }
        case scsi::kPersistentReserveOut: {
            if (data_out.size() < 24)
                return check_condition(scsi::kIllegalRequest, 0x1A, 0x00);
            uint64_t key = be64(data_out.data()), sa_key = be64(data_out.data() + 8);
            uint8_t action = cdb[1] & 0x1F, type = cdb[2] & 0x0F;
            auto reg = s.registrants.find(initiator);
            // 0 stands for not registered and cannot clash with a real key, since a zero key is
            // not stored.
            uint64_t mine = reg == s.registrants.end() ? 0 : reg->second;
            auto conflict = [] {
                ScsiOutcome o;
                o.status = scsi::kReservationConflict;
                return o;
            };
            switch (action) {
                case 0x00:  // REGISTER
                case 0x06:  // REGISTER AND IGNORE EXISTING KEY
                    // A newcomer must send key 0, which equals its `mine`, and a registered
                    // initiator its current key. Action 6 skips this test.
                    if (action == 0x00 && key != mine)
                        return conflict();
                    if (sa_key == 0) {
                        s.registrants.erase(initiator);
                        if (s.reserved && s.holder == initiator)
                            s.reserved = false;
                    } else {
                        s.registrants[initiator] = sa_key;
                    }
                    ++s.generation;
                    return good();
                case 0x01:  // RESERVE
                    if (reg == s.registrants.end() || key != mine)
                        return conflict();
                    // The holder may repeat its RESERVE with the same type. Another type conflicts
                    // even for the holder, which has to release first.
                    if (s.reserved && (s.holder != initiator || s.type != type))
                        return conflict();
                    s.reserved = true;
                    s.holder = initiator;
                    s.type = type;
                    return good();
                case 0x02:  // RELEASE
                    if (reg == s.registrants.end() || key != mine)
                        return conflict();
                    if (s.reserved && s.holder == initiator)
                        s.reserved = false;
                    return good();
                case 0x03:  // CLEAR
                    if (reg == s.registrants.end() || key != mine)
                        return conflict();
                    s.registrants.clear();
                    s.reserved = false;
                    ++s.generation;
                    return good();
                case 0x04: {  // PREEMPT
                    if (reg == s.registrants.end() || key != mine)
                        return conflict();
                    // Drops each registrant that used the service action key, except the caller.
                    // erase() supplies the next iterator because the erased one is no longer
                    // valid.
                    for (auto it = s.registrants.begin(); it != s.registrants.end();)
                        it = (it->second == sa_key && it->first != initiator)
                                 ? s.registrants.erase(it)
                                 : std::next(it);
                    // The holder can be missing here only if the loop just removed it. The caller
                    // then takes over with the type from this CDB; otherwise the reservation stays
                    // as it was.
                    if (s.reserved && !s.registrants.count(s.holder)) {
                        s.holder = initiator;
                        s.type = type;
                    }
                    ++s.generation;
                    return good();
                }
                default:
                    return check_condition(scsi::kIllegalRequest, 0x24, 0x00);
            }
        }
        default:
            return check_condition(scsi::kIllegalRequest, 0x20, 0x00);
    }
}

// A configured id comes first. Otherwise the low 32 bits of the port name go to bits 24 to 55 and
// the LUN to the low 24 bits: a name ending in 11223344 and LUN 5 give 0x6011223344000005.
Wwn lun_designator(const Target& target, const Lun& lun) {
    if (lun.config().naa_id)
        return lun.config().naa_id;
    // NAA 6 (registered extended) from the target's port name and the LUN number.
    return 0x6000'0000'0000'0000ull | ((target.wwpn() & 0xFFFF'FFFFull) << 24) |
           (lun.lun() & 0xFFFFFF);
}

}  // namespace sim::fabric
