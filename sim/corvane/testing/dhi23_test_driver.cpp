// The DHI-2/3 test driver: registers, mailbox, PCB and rings, interrupt analysis and the FC
// requests of the main road, each image written from the documented layout.
#include "sim/corvane/testing/dhi23_test_driver.h"

#include <cstdlib>
#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/dma.h"

namespace sim::corvane::testing {

namespace {

// Byte offsets in BAR 1, used through reg() and set_reg(). A source in HA is cleared by writing
// its bit back, which is why mailbox() and isr() write the same masks they test.
constexpr uint32_t kHa = 0x0, kCa = 0x4, kHs = 0x8, kHc = 0xC;
constexpr uint32_t kHaMailbox = 1u << 30, kHaLink = 1u << 29, kHaError = 1u << 31;
constexpr uint32_t kCaMailbox = 1u << 30;
constexpr uint32_t kInterruptEnables = 0x2000001F;
// The HA bit of each MSI-X message crvcna maps: rings 0-3, link, mailbox.
constexpr unsigned kMessageBits[] = {3, 7, 11, 15, 29, 30};

// Packs flags into the top byte and the size into the low 24 bits of word 0, then the address, low
// half first. The size is not masked, so it must fit 24 bits or it spills into the flags. For
// example, flags 0x08 with 340 bytes gives 0x08000154.
std::array<uint32_t, 3> bde(uint8_t flags, uint32_t size, uint64_t address) {
    return {(uint32_t(flags) << 24) | size, uint32_t(address), uint32_t(address >> 32)};
}

}  // namespace

// config_ring() sends these and takes the mask count from the size of the vector. An index above 3
// gets the masks of ring 3.
std::vector<uint32_t> ring_masks(unsigned ring) {
    switch (ring) {
        case 0:
            return {0x08FF06F8, 0xE2FF04F8};
        case 1:
            return {0x01FE22FF};
        case 2:
            return {0x05FF04FF};
        default:
            return {0xE1FF04F8, 0x20FF04F8};
    }
}

Dhi23TestDriver::Dhi23TestDriver(Host& host, PciFunction& fn)
    : host_(host), fn_(fn), memory_(host) {}

Dhi23TestDriver::~Dhi23TestDriver() {
    // The connected handler captures this driver, so it must be gone before the object is.
    if (fn_.interrupt_connected())
        fn_.disconnect_interrupt();
}

// Rings and the PCB are physically contiguous, as the driver's uncached extension is.
DmaBlock Dhi23TestDriver::alloc(size_t length, const std::string& owner) {
    return memory_.alloc(length, owner, true);
}

uint32_t Dhi23TestDriver::reg(uint32_t offset) {
    return uint32_t(fn_.device().bar_read(1, offset, 4));
}
void Dhi23TestDriver::set_reg(uint32_t offset, uint32_t value) {
    fn_.device().bar_write(1, offset, 4, value);
}
// Addresses BAR 0 by 32-bit word, so word 64, where mailbox() puts its extension, is byte 256.
uint32_t Dhi23TestDriver::mem(unsigned word) {
    return uint32_t(fn_.device().bar_read(0, 4ull * word, 4));
}
void Dhi23TestDriver::set_mem(unsigned word, uint32_t value) {
    fn_.device().bar_write(0, 4ull * word, 4, value);
}

void Dhi23TestDriver::enable_bus_master() {
    testing::enable_bus_master(fn_);
}

void Dhi23TestDriver::enable_msix() {
    testing::enable_msix(fn_);
}

void Dhi23TestDriver::enable_msi() {
    unsigned cap = fn_.find_capability(pcicfg::kCapMsi);
    fn_.config_write(cap + 2, 2, pcicfg::kMsiEnable);
}

bool Dhi23TestDriver::run_until(const std::function<bool()>& pred, Nanoseconds timeout) {
    return host_.run_until(pred, host_.now() + timeout);
}

// ---- bring-up ---------------------------------------------------------------------------------

bool Dhi23TestDriver::reset(bool restart) {
    // HC goes to zero first so that no interrupt reaches isr() while the mailbox area, 64 words,
    // is wiped.
    set_reg(kHc, 0);
    for (unsigned i = 0; i < 64; ++i)
        set_mem(i, 0);
    if (restart) {
        set_mem(1, 1);  // byte 4: no restart hint clear
        // The restart command is only laid in adapter memory, without the owner bit 0x01 and
        // without a write to CA. It has to be there before HC bit 27 is set below.
        set_mem(0, (0x1Au << 8) | 0x02);
    }
    set_reg(kHc, 1u << 27);
    // A restart waits for bits 22 and 23 of HS together, a plain reset for bit 22 alone. One of
    // two required bits is not enough, since the masked value must equal the whole mask.
    uint32_t ready = restart ? 0x00C00000 : 0x00400000;
    bool ok = run_until([&] { return (reg(kHs) & ready) == ready; }, 30 * kSecond);
    // The driver forgets the old configuration even when the wait timed out. With granted at zero
    // mailbox() goes back to adapter memory, and with interrupts off it polls. The tag counters
    // run on, so tags do not restart with the rings.
    dhi3 = false;
    granted = 0;
    interrupts = false;
    command_put = response_get = {};
    for (auto& r : responses)
        r.clear();
    return ok;
}

uint16_t Dhi23TestDriver::mailbox(std::array<uint8_t, 256>& image, Nanoseconds timeout,
                                  std::vector<uint8_t>* extension) {
    // The place of the mailbox is fixed here for the whole command. config_port() sets granted
    // only after this call returns, so the answer to CONFIG_PORT is still read from adapter
    // memory, and the next command is the first to use the host copy.
    bool host = granted != 0;
    image[0] |= 0x03;
    // Cleared before CA is written, so an earlier mailbox attention cannot pass for the completion
    // of this command.
    mailbox_done_ = false;
    if (!host) {
        if (extension)
            for (size_t i = 0; i + 4 <= extension->size(); i += 4)
                set_mem(unsigned(64 + i / 4), le32(extension->data(), i));
        for (unsigned i = 1; i < 64; ++i)
            set_mem(i, le32(image.data(), 4 * i));
        // Word 0 carries the owner bit and goes last. Written earlier, it would hand the adapter a
        // command whose other words are not yet in place.
        set_mem(0, le32(image.data(), 0));
    } else {
        if (extension)
            std::memcpy(host_mailbox_va() + 320, extension->data(), extension->size());
        // The host copy exchanges the first 128 bytes only, so the upper half of the image keeps
        // what the caller had there.
        std::memcpy(host_mailbox_va(), image.data(), 128);
    }
    set_reg(kCa, kCaMailbox);
    auto owner_clear = [&] { return host ? !(host_mailbox_va()[0] & 1) : !(mem(0) & 1); };
    // With interrupts on, handle_attention() reports the completion, because isr() or the adapter
    // may already have cleared the HA bit. Polling needs both the HA bit and a cleared owner bit.
    bool done = run_until(
        [&] { return interrupts ? mailbox_done_ : ((reg(kHa) & kHaMailbox) && owner_clear()); },
        timeout);
    // A timeout returns 0xFFFE in place of a status, and the image then holds no answer.
    if (!done)
        return 0xFFFE;
    // A polled completion has no interrupt routine to clear it. Left set, the bit would satisfy
    // half of the next command's wait at once.
    if (!interrupts)
        set_reg(kHa, kHaMailbox);
    if (host) {
        std::memcpy(image.data(), host_mailbox_va(), 128);
        if (extension)
            std::memcpy(extension->data(), host_mailbox_va() + 320, extension->size());
        host_mailbox_va()[0] &= uint8_t(~0x02);
    } else {
        for (unsigned i = 0; i < 64; ++i)
            put_le32(image.data(), 4 * i, mem(i));
        if (extension)
            for (size_t i = 0; i + 4 <= extension->size(); i += 4)
                put_le32(extension->data(), i, mem(unsigned(64 + i / 4)));
        set_mem(0, le32(image.data(), 0) & ~0x02u);
    }
    image[0] &= uint8_t(~0x02);
    return uint16_t(image[2] | image[3] << 8);
}

uint16_t Dhi23TestDriver::config_port(bool want_dhi3, uint32_t features) {
    // Allocated once and reused by later calls. The ring areas fit the larger DHI-3 entries: 4
    // rings of 128 entries take 65536 bytes at 128 bytes per command and 32768 at 64 per response.
    if (!pcb.va) {
        pcb = alloc(4096, "test PCB");
        command_rings = alloc(65536, "test command rings");
        response_rings = alloc(32768, "test response rings");
    }
    std::memset(pcb.va, 0, 4096);
    features |= 0x800;
    bool inb = want_dhi3 && (features & 0x8), erbm = want_dhi3 && (features & 0x4);
    // Word index in BAR 0 of the indexes the host writes. It is settled before the PCB is filled
    // because the PCB tells the adapter this address, and config_ring(), issue(), drain() and
    // put_hbq_buffers() write relative to it.
    host_group = erbm ? 32 : 48;
    unsigned cs = want_dhi3 ? 128 : 32, rs = want_dhi3 ? 64 : 32;
    put_le32(pcb.va, 0, 3);
    put_le32(pcb.va, 4, 2368);
    put_le64(pcb.va, 8, pcb.pa + 128);
    put_le64(pcb.va, 16, fn_.bar_address(0) + 4ull * host_group);
    // Where the adapter writes its own indexes, relative to the mailbox copy at PCB + 128. Byte
    // 224 is word 56, the first ring index. With INB the area starts 8 bytes earlier, at word 54,
    // to hold the attention and its counter, so the ring indexes stay at word 56 either way.
    put_le64(pcb.va, 24, pcb.pa + 128 + (inb ? 216 : 224));
    for (unsigned i = 0; i < 4; ++i) {
        // Each ring has a 24-byte descriptor. Ring 2 has its own at byte 80; for DHI-3 its
        // commands start at 2 * 128 * 128 = 32768 and its responses at 2 * 128 * 64 = 16384, for
        // DHI-2 both at 8192. issue() and drain() must compute the same positions.
        uint8_t* r = pcb.va + 32 + 24 * i;
        put_le32(r, 0, 128);
        put_le64(r, 4, command_rings.pa + uint64_t(i) * 128 * cs);
        put_le32(r, 12, 128);
        put_le64(r, 16, response_rings.pa + uint64_t(i) * 128 * rs);
    }
    // Lets a test alter the finished PCB before the command hands its address to the adapter.
    if (tamper_pcb)
        tamper_pcb(pcb.va);
    std::array<uint8_t, 256> m{};
    m[1] = 0x88;
    if (want_dhi3)
        put_le32(m.data(), 4, 0x3000000);
    put_le64(m.data(), 8, pcb.pa);
    put_le32(m.data(), 16, 0x12345678);  // HBAInitParm
    put_le32(m.data(), 36, 1u << 31);
    put_le32(m.data(), 40, features);
    if (features & 0x4)
        put_le16(m.data(), 54, 8);
    if (features & 0x80) {
        put_le32(m.data(), 60, 256);
        put_le32(m.data(), 64, 16);
    }
    uint16_t status = mailbox(m);
    // Taken over on success only, from word 11 of the answer. A nonzero grant is what switches
    // mailbox() to the host copy.
    if (status == 0) {
        dhi3 = want_dhi3;
        granted = le32(m.data(), 44);
    }
    return status;
}

uint16_t Dhi23TestDriver::config_ring(unsigned ring) {
    std::vector<uint32_t> masks = ring_masks(ring);
    std::array<uint8_t, 256> m{};
    m[1] = 0x09;
    m[4] = uint8_t(ring);
    m[6] = uint8_t(masks.size());
    put_le32(m.data(), 8, 0x08000800);
    for (size_t i = 0; i < masks.size(); ++i)
        put_le32(m.data(), 12 + 4 * i, masks[i]);
    uint16_t status = mailbox(m);
    if (status == 0) {
        // Each ring has two words in the host group, command put then response get: ring 2 with
        // the group at word 48 uses words 52 and 53. They are zeroed together with the driver's
        // own positions, since a difference would make one side see entries that were never
        // written.
        set_mem(host_group + 2 * ring, 0);
        set_mem(host_group + 2 * ring + 1, 0);
        command_put[ring] = response_get[ring] = 0;
    }
    return status;
}

bool Dhi23TestDriver::enable_interrupts(bool use_msix) {
    msix = use_msix;
    // The handler is connected before any source is enabled, so the first interrupt finds it.
    fn_.connect_interrupt([this](uint32_t message) { return isr(message); }, "dhi23 test");
    if (use_msix) {
        enable_msix();
        std::array<uint8_t, 256> m{};
        m[1] = 0x30;
        put_le32(m.data(), 8, 0x60008888);
        // The mask above names the same six HA bits as kMessageBits. The table of message numbers
        // has a byte per HA bit, reversed within each 32-bit word, hence the XOR with 3: the link,
        // bit 29, puts its message 4 at byte 32 + 30 = 62.
        for (unsigned n = 0; n < 6; ++n)
            m[32 + (kMessageBits[n] ^ 3)] = uint8_t(n);
        if (mailbox(m) != 0)
            return false;
        auto_clear = le32(m.data(), 112);
    }
    // Set only after the command above, which still had to poll: HC was zero, so waiting for an
    // interrupt would have run into the timeout.
    interrupts = true;
    set_reg(kHc, kInterruptEnables);
    return true;
}

// ---- interrupts ---------------------------------------------------------------------------------

// The line routine reads the attention (the INB word when its counter moved), masks everything
// while it works, clears what it took (not the error bit) and restores HC; a message routine
// takes only its own source and clears it unless the adapter auto-clears it.
bool Dhi23TestDriver::isr(uint32_t message) {
    // This branch also serves MSI, where one message stands for every source and the attention has
    // to be read.
    if (!msix) {
        uint32_t a = 0;
        bool inb = dhi3 && (granted & 0x8);
        // A moved counter means a new attention word in host memory, which saves the register
        // read. An unchanged one means the word was already handled, so HA is read instead.
        if (inb && le32(host_mailbox_va(), 55 * 4) != inb_counter_seen) {
            inb_counter_seen = le32(host_mailbox_va(), 55 * 4);
            a = le32(host_mailbox_va(), 54 * 4);
            ++inb_reads;
        }
        if (!a)
            a = reg(kHa);
        // Zero means that the interrupt is not this adapter's. All ones is what a PCI read returns
        // when no device answers.
        if (a == 0 || a == 0xFFFFFFFF)
            return false;
        ++line_interrupts;
        set_reg(kHc, 0);
        // Cleared before the work, not after: an event that arrives during handle_attention() sets
        // its bit anew and signals once HC is restored, where a late clear would wipe it unseen.
        set_reg(kHa, a & ~kHaError);
        handle_attention(a);
        set_reg(kHc, kInterruptEnables);
        return true;
    }
    // Counted before the range check, so a message outside the map shows in the counters although
    // it is not handled.
    ++messages[message];
    if (message >= 6)
        return false;
    uint32_t bit = 1u << kMessageBits[message];
    if (!(auto_clear & bit))
        set_reg(kHa, bit);
    handle_attention(bit);
    return true;
}

void Dhi23TestDriver::handle_attention(uint32_t a) {
    if (a & kHaLink)
        ++link_attentions;
    if (a & kHaMailbox) {
        ++mailbox_attentions;
        mailbox_done_ = true;
    }
    // Each ring owns four HA bits, of which the lowest reports room and the highest responses. For
    // ring 2 these are 0x100 and 0x800.
    for (unsigned i = 0; i < 4; ++i) {
        if (a & (0x1u << (4 * i)))
            ++room_attentions;
        if (a & (0x8u << (4 * i)))
            drain(i);
    }
}

// ---- rings
// ----------------------------------------------------------------------------------------

uint16_t Dhi23TestDriver::next_tag(unsigned ring) {
    // The low 13 bits count and wrap to 0 after 0x1FFF; the top three hold the ring, so rings
    // never share a tag. Index 1 on ring 2 gives 0x4001.
    next_index_[ring] = uint16_t((next_index_[ring] + 1) & 0x1FFF);
    return uint16_t(next_index_[ring] | (ring << 13));
}

uint32_t Dhi23TestDriver::adapter_command_get(unsigned ring) {
    // The adapter keeps its positions in host memory as pairs from word 56, command get then
    // response put: ring 1 has words 58 and 59.
    return le32(host_mailbox_va(), (56 + 2 * ring) * 4);
}
uint32_t Dhi23TestDriver::adapter_response_put(unsigned ring) {
    return le32(host_mailbox_va(), (57 + 2 * ring) * 4);
}

std::vector<uint8_t> Dhi23TestDriver::command(uint8_t code, uint16_t tag, uint16_t context) {
    // The callers fill in the BDE words and add the BDE count to byte 28, so they must OR into
    // that byte to keep the owner and last bits.
    std::vector<uint8_t> c(command_size());
    put_le16(c.data(), 24, tag);
    put_le16(c.data(), 26, context);
    c[28] = 0x01 | 0x02;  // owner, last
    c[29] = code;
    c[30] = 2;  // class 3
    if (dhi3)
        put_le64(c.data(), 32, 0xFFFF800000000000ull | (++address_seq_ << 6));
    return c;
}

void Dhi23TestDriver::issue(unsigned ring, std::vector<uint8_t> iocb, bool ring_ca) {
    // The put index is not compared with the adapter's get index, so the caller must keep the ring
    // from filling. The entry must hold at least command_size() bytes.
    uint32_t put = command_put[ring];
    std::memcpy(command_rings.va + (ring * 128 + put) * command_size(), iocb.data(),
                command_size());
    command_put[ring] = (put + 1) % 128;
    // Published after the entry is in memory, since the adapter may fetch up to this index. With
    // ring_ca false the index moves but CA is left alone.
    set_mem(host_group + 2 * ring, command_put[ring]);
    if (ring_ca)
        set_reg(kCa, 0x8u << (4 * ring));
}

unsigned Dhi23TestDriver::drain(unsigned ring) {
    unsigned n = 0;
    // The limit of one full ring ends the loop even if the adapter's put index is a value that get
    // can never reach.
    while (response_get[ring] != adapter_response_put(ring) && n < 128) {
        const uint8_t* e = response_rings.va + (ring * 128 + response_get[ring]) * response_size();
        responses[ring].push_back({std::vector<uint8_t>(e, e + response_size())});
        response_get[ring] = (response_get[ring] + 1) % 128;
        ++n;
    }
    // Written once for the batch and after the copies, because it gives the slots back to the
    // adapter.
    if (n)
        set_mem(host_group + 2 * ring + 1, response_get[ring]);
    return n;
}

std::optional<Response> Dhi23TestDriver::wait_response(unsigned ring, uint16_t tag,
                                                       Nanoseconds timeout) {
    std::optional<Response> found;
    run_until(
        [&] {
            // With interrupts on, isr() drains the ring and this only searches what it collected.
            // Responses with other tags stay queued for their own waiters, so requests may
            // complete in any order.
            if (!interrupts)
                drain(ring);
            for (auto it = responses[ring].begin(); it != responses[ring].end(); ++it) {
                if (it->tag() == tag) {
                    found = *it;
                    responses[ring].erase(it);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

// ---- FC requests ------------------------------------------------------------------------------

// A request with a BDE list: `bdes` describe `buffers` in order; the response buffer is
// buffers[response_index] (the payload read back).
std::optional<Dhi23TestDriver::Result> Dhi23TestDriver::request(
    unsigned ring, std::vector<uint8_t> iocb, const std::vector<std::array<uint32_t, 3>>& bdes,
    const std::vector<DmaBlock>& buffers, size_t response_index) {
    DmaBlock list = alloc(12 * bdes.size(), "test BDE list");
    for (size_t i = 0; i < bdes.size(); ++i)
        for (int w = 0; w < 3; ++w)
            put_le32(list.va, 12 * i + 4 * w, bdes[i][w]);
    // The command itself carries a single BDE that points to the list. Two entries take 24 bytes,
    // so word 0 becomes 0x40000018.
    std::array<uint32_t, 3> l = bde(0x40, uint32_t(12 * bdes.size()), list.pa);
    for (int w = 0; w < 3; ++w)
        put_le32(iocb.data(), 4 * w, l[w]);
    iocb[28] |= 1u << 2;  // one BDE: the list
    uint16_t tag = uint16_t(iocb[24] | iocb[25] << 8);
    issue(ring, iocb);
    auto rsp = wait_response(ring, tag);
    if (!rsp)
        return std::nullopt;
    Result r;
    r.rsp = *rsp;
    const DmaBlock& b = buffers[response_index];
    // The whole buffer is returned, by its BDE size, whatever the adapter wrote. The caller judges
    // the length and the status from rsp, and bdes and buffers must match index by index.
    r.payload.assign(b.va, b.va + (bdes[response_index][0] & 0xFFFFFF));
    return r;
}

std::optional<Dhi23TestDriver::Result> Dhi23TestDriver::els_request(
    uint32_t d_id, const std::vector<uint8_t>& payload, uint16_t rpi, uint32_t s_id_word) {
    DmaBlock req = alloc(payload.size(), "test ELS request");
    DmaBlock rsp = alloc(340, "test ELS response");
    std::memcpy(req.va, payload.data(), payload.size());
    std::vector<uint8_t> c = command(0x8A, next_tag(2), rpi);
    put_le32(c.data(), 16, s_id_word);
    put_le32(c.data(), 20, d_id);
    c[31] = 20;
    // Index 1 selects the response buffer, so the payload is 340 bytes long however short the
    // answer was.
    return request(2, c, {bde(0x00, uint32_t(payload.size()), req.pa), bde(0x08, 340, rsp.pa)},
                   {req, rsp}, 1);
}

std::optional<Dhi23TestDriver::Result> Dhi23TestDriver::ct_request(
    uint16_t rpi, const std::vector<uint8_t>& payload) {
    DmaBlock req = alloc(payload.size(), "test CT request");
    DmaBlock rsp = alloc(4096, "test CT response");
    std::memcpy(req.va, payload.data(), payload.size());
    std::vector<uint8_t> c = command(0xC2, next_tag(2), rpi);
    put_le32(c.data(), 20, (0x02u << 24) | (0x20u << 16));  // R_CTL unsolicited control, TYPE CT
    c[31] = 20;
    return request(2, c, {bde(0x00, uint32_t(payload.size()), req.pa), bde(0x08, 4096, rsp.pa)},
                   {req, rsp}, 1);
}

std::optional<Dhi23TestDriver::Result> Dhi23TestDriver::fcp(
    uint16_t rpi, const std::array<uint8_t, 16>& cdb, uint32_t length, bool read,
    const std::vector<uint8_t>& write_data, uint32_t abort_tag, bool wait, uint16_t* tag_out) {
    DmaBlock cmnd = alloc(32, "test FCP_CMND");
    DmaBlock rsp = alloc(64, "test FCP_RSP");
    // A command without data still asks for one byte, so that the allocation is never of length
    // zero.
    DmaBlock data = alloc(std::max<size_t>(length, 1), "test FCP data");
    std::array<uint8_t, 32> c = make_fcp_cmnd(0, cdb, length, read && length, !read && length);
    std::memcpy(cmnd.va, c.data(), c.size());
    if (!read && length)
        std::memcpy(data.va, write_data.data(), std::min<size_t>(length, write_data.size()));
    // The length decides first: without data the read flag has no effect.
    uint8_t code = length == 0 ? 0x9C : read ? 0x9A : 0x98;
    uint16_t tag = next_tag(0);
    if (tag_out)
        *tag_out = tag;
    std::vector<uint8_t> iocb = command(code, tag, rpi);
    put_le32(iocb.data(), 12, abort_tag);
    put_le32(iocb.data(), 16, length);
    // The order is fixed: FCP_CMND, FCP_RSP, then data if there is any.
    std::vector<std::array<uint32_t, 3>> bdes{bde(0x00, 32, cmnd.pa), bde(0x08, 64, rsp.pa)};
    if (length)
        bdes.push_back(bde(read ? 0x08 : 0x00, length, data.pa));
    // Builds the same list as request() but returns after issuing. The empty result is no failure
    // here; the response can be collected later with wait_response(0, tag) and the tag from
    // tag_out.
    if (!wait) {
        DmaBlock list = alloc(12 * bdes.size(), "test BDE list");
        for (size_t i = 0; i < bdes.size(); ++i)
            for (int w = 0; w < 3; ++w)
                put_le32(list.va, 12 * i + 4 * w, bdes[i][w]);
        std::array<uint32_t, 3> l = bde(0x40, uint32_t(12 * bdes.size()), list.pa);
        for (int w = 0; w < 3; ++w)
            put_le32(iocb.data(), 4 * w, l[w]);
        iocb[28] |= 1u << 2;
        issue(0, iocb);
        return std::nullopt;
    }
    auto r = request(0, iocb, bdes, {cmnd, rsp, data}, 1);
    if (!r)
        return std::nullopt;
    // request() returned buffer 1, the FCP_RSP, as the payload. It moves to its own field and the
    // data buffer takes its place; for a write that is the data sent.
    r->fcp_rsp = r->payload;
    r->payload.assign(data.va, data.va + length);
    return r;
}

std::optional<Dhi23TestDriver::Result> Dhi23TestDriver::fcp_extended_read(
    uint16_t rpi, const std::array<uint8_t, 16>& cdb, uint32_t length, unsigned pieces) {
    DmaBlock rsp = alloc(64, "test FCP_RSP");
    std::vector<DmaBlock> data;
    std::vector<uint32_t> sizes(pieces, length / pieces);
    // The last piece takes the remainder: 1000 bytes in 3 pieces are 333, 333 and 334. At least
    // one piece is required.
    sizes.back() = length - (length / pieces) * (pieces - 1);
    for (unsigned i = 0; i < pieces; ++i)
        data.push_back(alloc(sizes[i], "test FCP data"));
    std::array<uint8_t, 32> c = make_fcp_cmnd(0, cdb, length, true, false);
    uint16_t tag = next_tag(0);
    // Built by hand at the full 128 bytes, so it needs a port configured for DHI-3, whose command
    // entries have that size.
    std::vector<uint8_t> iocb(128, 0);
    put_le32(iocb.data(), 0, 0x01000020);  // 32 bytes of immediate data
    put_le32(iocb.data(), 4, 96);          // at byte 96
    put_le32(iocb.data(), 16, length);
    put_le16(iocb.data(), 24, tag);
    put_le16(iocb.data(), 26, rpi);
    iocb[28] = 0x01;  // owner; not the last entry, no BDE in words 0-2: the extended form
    iocb[29] = 0x9A;
    iocb[30] = 0x22;
    put_le32(iocb.data(), 48, 0x0C000040);  // FCP_RSP, 64 bytes
    put_le32(iocb.data(), 52, uint32_t(rsp.pa));
    put_le32(iocb.data(), 56, uint32_t(rsp.pa >> 32));
    // Three data BDEs of 12 bytes from byte 60 end exactly at byte 96, where the FCP_CMND starts.
    // A fourth would overwrite it, so more pieces go into a list, and the count becomes 2: the
    // FCP_RSP and the list.
    if (pieces <= 3) {
        iocb[40] = uint8_t(1 + pieces);
        for (unsigned i = 0; i < pieces; ++i) {
            put_le32(iocb.data(), 60 + 12 * i, 0x08000000 | sizes[i]);
            put_le32(iocb.data(), 64 + 12 * i, uint32_t(data[i].pa));
            put_le32(iocb.data(), 68 + 12 * i, uint32_t(data[i].pa >> 32));
        }
    } else {
        DmaBlock list = alloc(12 * pieces, "test BDE list");
        for (unsigned i = 0; i < pieces; ++i) {
            put_le32(list.va, 12 * i, 0x08000000 | sizes[i]);
            put_le32(list.va, 12 * i + 4, uint32_t(data[i].pa));
            put_le32(list.va, 12 * i + 8, uint32_t(data[i].pa >> 32));
        }
        iocb[40] = 2;
        put_le32(iocb.data(), 60, 0x40000000 | (12 * pieces));
        put_le32(iocb.data(), 64, uint32_t(list.pa));
        put_le32(iocb.data(), 68, uint32_t(list.pa >> 32));
    }
    for (unsigned i = 0; i < 32; ++i)
        iocb[96 + (i ^ 3)] = c[i];
    issue(0, iocb);
    auto response = wait_response(0, tag);
    if (!response)
        return std::nullopt;
    Result r;
    r.rsp = *response;
    r.fcp_rsp.assign(rsp.va, rsp.va + 64);
    for (unsigned i = 0; i < pieces; ++i)
        r.payload.insert(r.payload.end(), data[i].va, data[i].va + sizes[i]);
    return r;
}

void Dhi23TestDriver::post_buffers(unsigned ring, unsigned count, uint32_t size) {
    for (unsigned i = 0; i < count; ++i) {
        DmaBlock b = alloc(size, "test receive buffer");
        uint16_t tag = next_tag(ring);
        std::vector<uint8_t> c = command(0xC6, tag);
        std::array<uint32_t, 3> d = bde(0x08, size, b.pa);
        for (int w = 0; w < 3; ++w)
            put_le32(c.data(), 4 * w, d[w]);
        put_le32(c.data(), 12, tag);
        c[28] |= 1u << 2;
        // Recorded under its tag before the entry is issued, so the buffer can be looked up as
        // soon as the adapter uses it.
        receive_buffers[tag] = b;
        issue(ring, c);
    }
}

uint16_t Dhi23TestDriver::config_hbq(unsigned ring) {
    // 256 entries of 16 bytes fill the 4096 exactly. Byte 8 selects the ring as a bit, so ring 1
    // is 0x02.
    hbq_ring = alloc(4096, "test HBQ");
    hbq_put = 0;
    std::array<uint8_t, 256> m{};
    m[1] = 0x7C;
    m[5] = 1;
    m[6] = 1;
    m[8] = uint8_t(1u << ring);
    put_le16(m.data(), 10, uint16_t(2 * ring));
    put_le16(m.data(), 14, 256);
    put_le64(m.data(), 16, hbq_ring.pa);
    put_le32(m.data(), 40, 0x01FE22FF);
    return mailbox(m);
}

void Dhi23TestDriver::put_hbq_buffers(unsigned ring, unsigned count, uint32_t size) {
    for (unsigned i = 0; i < count; ++i) {
        DmaBlock b = alloc(size, "test HBQ buffer");
        uint16_t tag = ++hbq_tag;
        uint8_t* e = hbq_ring.va + 16 * hbq_put;
        std::array<uint32_t, 3> d = bde(0x08, size, b.pa);
        for (int w = 0; w < 3; ++w)
            put_le32(e, 4 * w, d[w]);
        put_le32(e, 12, tag);  // queue 0
        hbq_buffers[tag] = b;
        hbq_put = (hbq_put + 1) % 256;
    }
    // Published once, after all entries are written. As with the rings, there is no check for
    // room, so the caller must not overrun the 256 entries.
    set_mem(host_group + 16 + 2 * ring, hbq_put);
}

}  // namespace sim::corvane::testing
