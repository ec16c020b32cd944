// The Tavrin test bench: register access, the mailbox protocol, ring handling and entry
// builders, all written from the documented register map and entry layouts (never from the
// model's own tables), so that tests check the model against the documentation.
#include "sim/tavrin/testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/host/byte_order.h"

namespace sim::tavrin::testing {

namespace {

// Drives a simulated adapter the way a driver would: through its register and doorbell windows,
// and through a request and a response ring in DMA memory. Bring-up must run in order: reset,
// image load, ring initialization, then polling for readiness; everything after the reset goes
// through the one mailbox call. That call, the service loop and the response wait all poll the
// same interrupt bit, and whichever sees an interrupt records and acknowledges it. Ring positions
// are bench state that initialization sets back to zero. The free functions only fill byte
// vectors, which tests then submit.
constexpr uint32_t kFree = 0xDEADDEAD;

fabric::Wwn wwn_of(const Name& n) {
    fabric::Wwn w = 0;
    // The first byte ends up most significant: 21 00 00 00 5E 25 32 A0 becomes 0x210000005E2532A0.
    for (uint8_t b : n)
        w = (w << 8) | b;
    return w;
}

// Segments `first` onwards in continuation entries (type 0x0A, five segments each) from entry
// `entry` of `set` on; `set` already has room for them.
void put_continuations(std::vector<uint8_t>& set, size_t entry,
                       const std::vector<DataSegment>& segments, size_t first) {
    for (size_t i = first; i < segments.size(); ++i) {
        // With `first` = 1 and seven segments, segments 1 to 5 fill slots 0 to 4 of the first
        // continuation and segment 6 opens the next one.
        size_t cont = (i - first) / 5, slot = (i - first) % 5;
        uint8_t* x = &set[64 * (entry + cont)];
        x[0] = 0x0A;
        // Segments take 12 bytes each from byte 4 on, so the fifth ends exactly at byte 64.
        put_le64(x + 4 + 12 * slot, segments[i].address);
        put_le32(x + 12 + 12 * slot, segments[i].length);
    }
}

// Bytes 0-25 and 28-43 that the command entries 0x18 and 0x68 share: type and entry count,
// handle, loop ID, timeout, segment count, the SAM LUN (byte 1 = LUN number), the direction
// flags and the CDB; LUN and CDB are stored as little-endian dwords.
void put_command_header(uint8_t* e, uint8_t type, size_t entries, uint32_t handle, uint16_t loop_id,
                        uint16_t timeout, size_t segments, uint8_t lun, uint16_t direction,
                        const std::vector<uint8_t>& cdb) {
    e[0] = type;
    e[1] = static_cast<uint8_t>(entries);
    put_le32(e + 4, handle);
    put_le16(e + 8, loop_id);
    put_le16(e + 10, timeout);
    put_le16(e + 12, static_cast<uint16_t>(segments));
    uint8_t sam[8] = {0, lun, 0, 0, 0, 0, 0, 0};
    // The index runs backwards within each dword, so the LUN number in sam[1] lands in byte 18 of
    // the entry.
    for (int i = 0; i < 8; ++i)
        e[16 + i] = sam[(i & ~3) + 3 - (i & 3)];
    put_le16(e + 24, direction);
    uint8_t c[16] = {};
    // A short CDB is padded with zeros and one longer than 16 bytes is cut.
    std::memcpy(c, cdb.data(), std::min<size_t>(cdb.size(), 16));
    // The same swap as for the LUN: the operation code, cdb[0], lands in byte 31.
    for (int i = 0; i < 16; ++i)
        e[28 + i] = c[(i & ~3) + 3 - (i & 3)];
}

}  // namespace

// ---- DMA buffers -------------------------------------------------------------------------------

DmaBuffer::DmaBuffer(Host& host, size_t bytes, const char* owner) : host_(host), size_(bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 8,256 bytes become
    // 12,288. Only the requested size is mapped for devices and reported by size().
    size_t rounded = (bytes + 4095) / 4096 * 4096;
    data_ = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded));
    if (!data_)
        throw std::bad_alloc();
    std::memset(data_, 0, rounded);
    host_.dma().map(data_, size_, owner);
}

DmaBuffer::~DmaBuffer() {
    // The mapping goes before the memory, so no device mapping is left pointing at freed pages.
    host_.dma().unmap(data_, size_);
    std::free(data_);
}

uint64_t DmaBuffer::physical(size_t offset) const {
    uint64_t phys = 0;
    uint32_t contiguous = 0;
    // The length of the contiguous run is dropped. A caller that gives a device one base address
    // for a longer range relies on that range being physically contiguous.
    if (!host_.dma().translate(data_ + offset, &phys, &contiguous))
        throw std::logic_error("buffer not mapped");
    return phys;
}

// ---- bench -------------------------------------------------------------------------------------

TavrinBench::TavrinBench(Host& host, TavrinConfig config) : host_(host) {
    adapter_ = std::make_shared<TavrinAdapter>(std::move(config));
    fn_ = &host_.pci().add(adapter_);
    // The extra slot only enlarges the buffer: submit() still wraps at kRequestDepth and
    // initialize() still announces that depth.
    size_t extra = adapter_->family().class27 ? 1 : 0;
    request_ring_ =
        std::make_unique<DmaBuffer>(host_, (kRequestDepth + extra) * 64, "request ring 0");
    response_ring_ = std::make_unique<DmaBuffer>(host_, kResponseEntries * 64, "response ring 0");
}

// The adapter is disconnected before the bench gives up its port reference, and both happen before
// the members, the fabric among them, are destroyed. The disconnect also runs when no fabric was
// ever built.
TavrinBench::~TavrinBench() {
    adapter_->disconnect();
    host_port_.reset();
}

// Builds the fabric, switch and host port on the first call and returns the same fabric
// afterwards. `switch_config` is copied at that moment, so a test must set it before anything that
// reaches this method, add_target() included.
fabric::Fabric& TavrinBench::fabric() {
    if (!fabric_) {
        fabric_ = std::make_unique<fabric::Fabric>(host_);
        fabric::SwitchConfig sc = switch_config;
        if (sc.name.empty())
            sc.name = "sw1";
        switch_ = &fabric_->add_switch(sc);
        fabric::HostPortConfig hc;
        hc.name = "tavrin0";
        // A default IcbSpec supplies the port names, so the fabric's host port carries the names
        // that a default initialize() gives the adapter. A test that passes other names to
        // initialize() does not change the port.
        IcbSpec icb;
        hc.wwpn = wwn_of(icb.port_name);
        hc.wwnn = wwn_of(icb.node_name);
        host_port_ = fabric_->add_host_port(hc);
        fabric_->attach(*host_port_, *switch_);
        adapter_->connect(host_port_);
    }
    return *fabric_;
}

fabric::Switch& TavrinBench::fabric_switch() {
    // Called for its side effect: switch_ is null until the fabric has been built.
    fabric();
    return *switch_;
}

std::shared_ptr<fabric::HostPort> TavrinBench::host_port() {
    fabric();
    return host_port_;
}

fabric::TargetConfig bench_target(uint32_t n, unsigned luns) {
    fabric::TargetConfig tc;
    tc.name = "tgt" + std::to_string(n);
    tc.wwpn = fabric::make_wwpn(n);
    tc.wwnn = fabric::make_wwnn(n);
    for (unsigned l = 0; l < luns; ++l) {
        fabric::LunConfig lc;
        lc.lun = l;
        lc.blocks = 2048;
        tc.luns.push_back(lc);
    }
    return tc;
}

fabric::Target& TavrinBench::add_target(uint32_t n, unsigned luns) {
    // fabric() has to come first, because the attach below uses fabric_ and switch_ directly.
    fabric::Target& t = fabric().add_target(bench_target(n, luns));
    fabric_->attach(t, *switch_);
    return t;
}

uint32_t TavrinBench::read32(uint32_t offset) {
    return static_cast<uint32_t>(adapter_->bar_read(TavrinAdapter::kRegisterBar, offset, 4));
}
void TavrinBench::write32(uint32_t offset, uint32_t value) {
    adapter_->bar_write(TavrinAdapter::kRegisterBar, offset, 4, value);
}
uint16_t TavrinBench::read_mailbox(unsigned n) {
    // Mailboxes are 16 bits wide and packed from 0x80 on, so mailbox 31 sits at 0xBE.
    return static_cast<uint16_t>(adapter_->bar_read(TavrinAdapter::kRegisterBar, 0x80 + 2 * n, 2));
}
void TavrinBench::write_mailbox(unsigned n, uint16_t value) {
    adapter_->bar_write(TavrinAdapter::kRegisterBar, 0x80 + 2 * n, 2, value);
}
uint32_t TavrinBench::read_doorbell(uint32_t offset) {
    return static_cast<uint32_t>(adapter_->bar_read(TavrinAdapter::kDoorbellBar, offset, 4));
}
void TavrinBench::write_doorbell(uint32_t offset, uint32_t value) {
    adapter_->bar_write(TavrinAdapter::kDoorbellBar, offset, 4, value);
}

uint32_t TavrinBench::read_flash_dword(uint32_t dword_address) {
    // The address is written with bit 31 clear, before the base is added; the loop then waits for
    // bit 31 to read back set, which marks the data register as valid.
    write32(0x00, (dword_address & 0x7FFFFFFF) + adapter_->family().spi_base);
    for (int i = 0; i < 20000; ++i) {
        if (read32(0x00) & 0x80000000u)
            return read32(0x04);
        host_.stall(10 * kMicrosecond);
    }
    // Reached after 20,000 polls of 10 us, 200 ms in all. The caller cannot tell this from a flash
    // dword that holds zero.
    return 0;
}

bool TavrinBench::reset_chip() {
    write32(0x4C, 0x00140000);
    write32(0x08, 0x00010030);
    // Waits up to 300 ms for bit 17 to clear. Like the waits below, it falls through when time
    // runs out; only the checks at the end decide the result.
    for (int i = 0; i < 30000 && (read32(0x08) & 0x20000); ++i)
        host_.stall(10 * kMicrosecond);
    write32(0x08, 0x00010031);
    host_.stall(100 * kMicrosecond);
    int i = 0;
    for (; i < 10000 && read_mailbox(0) != 0; ++i)
        host_.stall(5 * kMicrosecond);
    for (i = 0; i < 600000 && (read32(0x08) & 1); ++i)
        host_.stall(5 * kMicrosecond);
    // The mask leaves out bits 10 and 15, so a mailbox 0 with only those bits set counts as
    // finished. The limit is 600,000 polls of 5 us, or 3 s.
    for (i = 0; i < 600000 && (read_mailbox(0) & 0x7BFF); ++i)
        host_.stall(5 * kMicrosecond);
    if (read_mailbox(0) & 0x7BFF)
        return false;
    return read_mailbox(1) == 0x5243 && read_mailbox(2) == 0x5020;
}

bool TavrinBench::has_async(uint16_t code) const {
    // Mailbox 0 of a recorded event holds its code.
    for (const auto& e : async_events)
        if (e[0] == code)
            return true;
    return false;
}

// Records one pending interrupt and acknowledges it. The caller has already read `r2h` and seen
// the pending bit; the low byte is the kind.
void TavrinBench::service_one(uint32_t r2h) {
    serviced_r2h.push_back(r2h);
    uint8_t kind = r2h & 0xFF;
    if (kind == 0x12) {
        std::array<uint16_t, 8> mb{};
        // The mailboxes are copied before the acknowledgement, since the next queued interrupt may
        // bring new values once this one is cleared.
        for (unsigned n = 0; n < 8; ++n)
            mb[n] = read_mailbox(n);
        async_events.push_back(mb);
    }
    write32(0x48, 0xA0000000);
    // Kind 0x12 also announces responses when its upper half, mailbox-style event data, is 0x8040.
    // The ring is read after the acknowledgement, so entries that arrive later can raise an
    // interrupt of their own.
    if (kind == 0x13 || kind == 0x14 || (kind == 0x12 && (r2h >> 16) == 0x8040))
        collect_responses();
}

void TavrinBench::service() {
    // Interrupts queue behind each other: the next one shows a moment after the clear.
    for (int guard = 0; guard < 10000; ++guard) {
        if (read32(0x10) & 0x8) {
            service_one(read32(0x44));
            continue;
        }
        // Nothing is pending right now, but a queued interrupt may still be on its way, so the
        // loop ends only if the bit is still clear 5 us later.
        host_.run_for(5 * kMicrosecond);
        if (!(read32(0x10) & 0x8))
            break;
    }
    // Picks up entries that reached the ring without an interrupt that made service_one() collect
    // them.
    collect_responses();
}

std::optional<MailboxAnswer> TavrinBench::mailbox(std::vector<uint16_t> in, Nanoseconds timeout) {
    // Decrementing inside the condition lets the unsigned index reach 0 and stop there. Mailbox 0,
    // the command code, is therefore written last, with its parameters already in place.
    for (size_t i = in.size(); i-- > 0;)
        write_mailbox(static_cast<unsigned>(i), in[i]);
    write32(0x48, 0x50000000);
    // One deadline covers the whole wait, so events serviced on the way do not extend it.
    Nanoseconds deadline = host_.now() + timeout;
    while (true) {
        bool got = host_.run_until([this] { return (read32(0x10) & 0x8) != 0; }, deadline);
        if (!got)
            return std::nullopt;
        uint32_t r2h = read32(0x44);
        uint8_t kind = r2h & 0xFF;
        // These four kinds complete a command, whether it succeeded or not; callers must check
        // status(). All other kinds are serviced and the wait goes on.
        if (kind == 0x01 || kind == 0x02 || kind == 0x10 || kind == 0x11) {
            MailboxAnswer a;
            a.r2h = r2h;
            // All 32 mailboxes are saved before the acknowledgement releases them for the next
            // interrupt.
            for (unsigned n = 0; n < 32; ++n)
                a.mb[n] = read_mailbox(n);
            write32(0x48, 0xA0000000);
            serviced_r2h.push_back(r2h);
            return a;
        }
        service_one(r2h);
    }
}

bool TavrinBench::load_and_start(const std::vector<uint32_t>& image) {
    // In dwords: 128 slots of 64 bytes hold 2,048 of them, so a chunk exactly fills the ring's
    // ordinary slots.
    const uint32_t chunk = kRequestDepth * 16;
    // The ring serves as scratch memory here, so loading must not happen while request entries are
    // queued in it.
    DmaBuffer& staging = *request_ring_;
    uint32_t start = image.size() > 3 ? image[2] : 0;
    size_t at = 0;
    // Each segment starts with a header whose dword 2 is its load address and dword 3 its length.
    // The length counts the header too, as the copy starts at `at` and the next segment begins
    // `length` dwords on. The image must really hold that many dwords.
    for (int seg = 0; seg < 2 && at + 4 <= image.size(); ++seg) {
        uint32_t risc = image[at + 2];
        uint32_t length = image[at + 3];
        for (uint32_t done = 0; done < length;) {
            uint32_t n = std::min(chunk, length - done);
            for (uint32_t i = 0; i < n; ++i)
                put_le32(staging.data() + 4 * i, image[at + done + i]);
            uint64_t p = staging.physical();
            // Device addresses count dwords, as `done` does. For 0x100800, mailbox 1 carries
            // 0x0800 and mailbox 8 carries 0x0010; the host address is spread over mailboxes 2, 3,
            // 6 and 7.
            uint32_t r = risc + done;
            auto a =
                mailbox({0x000B, uint16_t(r), uint16_t(p >> 16), uint16_t(p), uint16_t(n >> 16),
                         uint16_t(n), uint16_t(p >> 48), uint16_t(p >> 32), uint16_t(r >> 16)});
            if (!a || a->status() != 0x4000)
                return false;
            done += n;
        }
        at += length;
    }
    auto v = mailbox({0x0007, uint16_t(start >> 16), uint16_t(start)});
    if (!v || v->status() != 0x4000)
        return false;
    std::vector<uint16_t> test(32, 0);
    test[0] = 0x0006;
    auto t = mailbox(test);
    if (!t || t->status() != 0x4000)
        return false;
    auto e = mailbox({0x0002, uint16_t(start >> 16), uint16_t(start), 0, 0, 0, 0, 0, 0, 0, 0, 0});
    return e && e->status() == 0x4000;
}

bool TavrinBench::initialize(const IcbSpec& recipe, uint16_t command) {
    // The control block is built in the request ring itself, which saves a buffer but overwrites
    // any entries still queued there.
    uint8_t* b = request_ring_->data();
    std::memset(b, 0, 1412);
    put_le16(b + 0, 1);
    put_le16(b + 4, recipe.frame_size);
    put_le16(b + 6, 0xFFFF);
    std::memcpy(b + 12, recipe.port_name.data(), 8);
    std::memcpy(b + 20, recipe.node_name.data(), 8);
    put_le16(b + 32, 8);
    put_le16(b + 36, kResponseEntries);
    put_le16(b + 38, kRequestDepth);
    put_le64(b + 44, request_ring_->physical());
    put_le64(b + 52, response_ring_->physical());
    if (recipe.pointer_update_ring) {
        put_le16(b + 42, 512);
        put_le64(b + 60, recipe.pointer_update_ring);
    }
    put_le16(b + 90, recipe.login_timeout);
    put_le32(b + 92, recipe.options1);
    put_le32(b + 96, recipe.options2);
    put_le32(b + 100, recipe.options3);
    put_le16(b + 128, static_cast<uint16_t>(recipe.vps.size()));
    put_le16(b + 130, 2);
    // Each record takes 20 bytes from byte 132 on. Sixty-four of them end exactly at byte 1,412,
    // the end of the block cleared above.
    for (size_t i = 0; i < recipe.vps.size(); ++i) {
        uint8_t* e = b + 132 + 20 * i;
        e[2] = recipe.vps[i].first;
        std::memcpy(e + 4, recipe.vps[i].second.first.data(), 8);
        std::memcpy(e + 12, recipe.vps[i].second.second.data(), 8);
    }
    // A slot counts as free only while its last dword holds the stamp; a merely zeroed slot would
    // be taken for a response. The stamps must be in place before the command lets the adapter
    // write to the ring.
    for (unsigned i = 0; i < kResponseEntries; ++i) {
        std::memset(response_ring_->data() + 64 * i, 0, 64);
        put_le32(response_ring_->data() + 64 * i + 60, kFree);
    }
    // Reset before the command, because mailbox() may already collect responses through
    // response_out_ while it waits.
    request_in_ = response_out_ = 0;
    uint64_t p = request_ring_->physical();
    auto a = mailbox(
        {command, 0, uint16_t(p >> 16), uint16_t(p), 0, 0, uint16_t(p >> 48), uint16_t(p >> 32)});
    // Wiped only after the mailbox call has returned, as the adapter reads the block during the
    // command. Requests then start on a zeroed ring, even if the command failed.
    std::memset(b, 0, request_ring_->size());
    return a && a->status() == 0x4000;
}

bool TavrinBench::wait_ready(Nanoseconds timeout) {
    Nanoseconds deadline = host_.now() + timeout;
    while (host_.now() < deadline) {
        // A missing or failed answer just leads to another try. Each call has its own 2 s limit,
        // so the total wait can run past the deadline.
        auto a = mailbox({0x0069});
        if (a && a->status() == 0x4000 && a->mb[1] == 3)
            return true;
        host_.run_for(10 * kMillisecond);
        service();
    }
    return false;
}

bool TavrinBench::start(const IcbSpec& icb) {
    if (!reset_chip())
        return false;
    FirmwareSpec recipe;
    recipe.segment1_words = 0x1000;
    recipe.segment2_words = 0x400;
    if (!load_and_start(build_firmware(recipe)))
        return false;
    if (!initialize(icb))
        return false;
    return wait_ready();
}

// Copies whole 64-byte entries and ignores a shorter tail. The adapter's progress is not checked,
// so the caller must keep the number of unconsumed entries below kRequestDepth.
void TavrinBench::submit(const std::vector<uint8_t>& entries) {
    for (size_t at = 0; at + 64 <= entries.size(); at += 64) {
        std::memcpy(request_ring_->data() + 64 * request_in_, &entries[at], 64);
        request_in_ = static_cast<uint16_t>((request_in_ + 1) % kRequestDepth);
    }
    // Published once, after all slots are filled, so the adapter never sees a command without its
    // continuation entries.
    write32(0x1C, request_in_);
}

// Moves every complete response set from the ring to responses_. The stamp in a slot's last dword
// is the only sign of whether it has been written.
void TavrinBench::collect_responses() {
    bool moved = false;
    while (true) {
        uint8_t* e = response_ring_->data() + 64 * response_out_;
        if (le32(e + 60) == kFree)
            break;
        // Byte 1 is the entry count of the set; zero is treated as one.
        unsigned count = e[1] ? e[1] : 1;
        // Sets may wrap: three entries from slot 62 end in slot 0. If the last one is still
        // stamped free, the whole set stays for a later call.
        unsigned last = (response_out_ + count - 1) % kResponseEntries;
        if (le32(response_ring_->data() + 64 * last + 60) == kFree)
            break;  // set incomplete
        std::vector<uint8_t> set;
        for (unsigned i = 0; i < count; ++i) {
            uint8_t* x = response_ring_->data() + 64 * ((response_out_ + i) % kResponseEntries);
            set.insert(set.end(), x, x + 64);
            // Stamped again before the out index is published, so the adapter cannot get the slot
            // back with old contents that would pass for a new response.
            put_le32(x + 60, kFree);
        }
        responses_.push_back(set);
        response_out_ = static_cast<uint16_t>((response_out_ + count) % kResponseEntries);
        moved = true;
    }
    if (moved)
        write32(0x28, response_out_);
}

std::vector<std::vector<uint8_t>> TavrinBench::take_responses() {
    collect_responses();
    std::vector<std::vector<uint8_t>> out;
    out.swap(responses_);
    return out;
}

// May return more than `count` sets, since each pass takes all that are there, and fewer when the
// deadline passes. A count of zero returns at once without touching the ring.
std::vector<std::vector<uint8_t>> TavrinBench::wait_responses(size_t count, Nanoseconds timeout) {
    std::vector<std::vector<uint8_t>> got;
    Nanoseconds deadline = host_.now() + timeout;
    while (got.size() < count) {
        auto more = take_responses();
        got.insert(got.end(), more.begin(), more.end());
        if (got.size() >= count)
            break;
        bool any = host_.run_until(
            [this] {
                // Watches the ring as well as the interrupt bit, so a response is noticed even if
                // no interrupt announces it.
                return (read32(0x10) & 0x8) != 0 ||
                       le32(response_ring_->data() + 64 * response_out_ + 60) != kFree;
            },
            deadline);
        if (!any)
            break;
        // Interrupts are only recorded and acknowledged here; the next pass of the outer loop
        // collects the entries they announced.
        for (int guard = 0; guard < 1000 && (read32(0x10) & 0x8); ++guard) {
            uint32_t r2h = read32(0x44);
            serviced_r2h.push_back(r2h);
            if ((r2h & 0xFF) == 0x12) {
                std::array<uint16_t, 8> mb{};
                for (unsigned n = 0; n < 8; ++n)
                    mb[n] = read_mailbox(n);
                async_events.push_back(mb);
            }
            write32(0x48, 0xA0000000);
        }
    }
    return got;
}

// ---- entry builders
// ------------------------------------------------------------------------------

std::vector<uint8_t> command_entry(uint32_t handle, uint16_t loop_id, uint8_t lun,
                                   const std::vector<uint8_t>& cdb, uint16_t direction,
                                   uint32_t bytes, const std::vector<DataSegment>& segments,
                                   uint16_t timeout, uint32_t port_id) {
    // Rounds up to whole continuations of five after the one segment in the command: 6 segments
    // need one, 7 need two. The test keeps the subtraction from wrapping on an empty list.
    size_t continuations = segments.size() > 1 ? (segments.size() - 1 + 4) / 5 : 0;
    std::vector<uint8_t> set(64 * (1 + continuations), 0);
    uint8_t* e = set.data();
    put_command_header(e, 0x18, 1 + continuations, handle, loop_id, timeout, segments.size(), lun,
                       direction, cdb);
    put_le32(e + 44, bytes);
    // The port ID goes in low byte first: 0x010203 is stored as 03 02 01.
    e[48] = uint8_t(port_id);
    e[49] = uint8_t(port_id >> 8);
    e[50] = uint8_t(port_id >> 16);
    if (!segments.empty()) {
        put_le64(e + 52, segments[0].address);
        put_le32(e + 60, segments[0].length);
    }
    put_continuations(set, 1, segments, 1);
    return set;
}

std::vector<uint8_t> protected_command_entry(uint32_t handle, uint16_t loop_id, uint8_t lun,
                                             const std::vector<uint8_t>& cdb, uint16_t direction,
                                             uint32_t host_bytes, uint32_t reference_tag,
                                             const std::vector<DataSegment>& segments,
                                             uint16_t timeout) {
    // The second slot holds four segments, so 5 to 9 segments need one continuation and 10 need
    // two.
    size_t continuations = segments.size() > 4 ? (segments.size() - 4 + 4) / 5 : 0;
    size_t slots = segments.empty() ? 1 : 2 + continuations;
    std::vector<uint8_t> set(64 * slots, 0);
    uint8_t* e = set.data();
    put_command_header(e, 0x68, slots, handle, loop_id, timeout, segments.size(), lun, direction,
                       cdb);
    // The wire count includes protection data: 4,096 host bytes become 4,160.
    put_le32(e + 44, protected_bytes(host_bytes));
    put_le32(e + 52, reference_tag);
    std::memset(e + 58, 0xFF, 4);
    if (slots > 1) {
        // From here on, offsets lie in the second slot, which starts at byte 64. It carries the
        // plain host byte count, unlike the first slot.
        put_le32(e + 64, 0x0000014A);
        put_le16(e + 70, direction == 2 ? 1 : 0);
        put_le16(e + 72, 512);
        put_le32(e + 76, host_bytes);
        // Four segments of 12 bytes from byte 80 end at byte 128, exactly the end of the second
        // slot.
        for (size_t i = 0; i < segments.size() && i < 4; ++i) {
            put_le64(e + 80 + 12 * i, segments[i].address);
            put_le32(e + 88 + 12 * i, segments[i].length);
        }
        put_continuations(set, 2, segments, 4);
    }
    return set;
}

// Always a single entry: further segments are reached through the context, never through
// continuations. `byte_count` is stored as given, so a caller that wants protection bytes counted
// must add them, which protected_command_entry does itself.
std::vector<uint8_t> protected_host_iu_entry(uint32_t handle, uint16_t loop_id, uint16_t direction,
                                             bool segment_list, uint64_t iu, uint32_t byte_count,
                                             uint16_t segment_count, uint64_t context,
                                             uint16_t timeout) {
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x6A;
    e[1] = 1;
    put_le32(&e[4], handle);
    put_le16(&e[8], loop_id);
    put_le16(&e[10], timeout);
    put_le16(&e[12], segment_count);
    put_le16(&e[24], static_cast<uint16_t>(direction | (segment_list ? 0x0004 : 0)));
    put_le16(&e[26], 32);
    put_le64(&e[28], iu);
    put_le32(&e[44], byte_count);
    put_le64(&e[52], context);
    // Matches the 64 bytes that protection_context() clears and fills.
    put_le32(&e[60], 64);
    return e;
}

// `ctx` must have room for 64 bytes. As in protected_command_entry, the host byte count goes in
// without protection bytes.
void protection_context(uint8_t* ctx, uint32_t handle, uint32_t reference_tag, bool read,
                        uint32_t host_bytes, uint64_t segments, uint32_t segments_bytes) {
    std::memset(ctx, 0, 64);
    put_le32(ctx + 0, handle);
    put_le32(ctx + 4, reference_tag);
    std::memset(ctx + 10, 0xFF, 4);
    put_le16(ctx + 18, read ? 1 : 0);
    put_le32(ctx + 20, 512);
    put_le32(ctx + 24, host_bytes);
    put_le64(ctx + 40, segments);
    put_le32(ctx + 48, segments_bytes);
}

fabric::LunConfig dif_array_lun(uint64_t lun, bool dif, size_t inquiry_bytes) {
    fabric::LunConfig lc;
    lc.lun = lun;
    lc.blocks = 2048;
    lc.vendor = "DIFARRAY";
    lc.product = "PI DISK";
    lc.protection_type = dif ? 1 : 0;
    // The vendor-specific part starts at byte 96 of the INQUIRY data, so 255 bytes leave 159 here
    // and 96 or fewer leave none.
    lc.inquiry_vendor_specific.assign(inquiry_bytes > 96 ? inquiry_bytes - 96 : 0, 0);
    // Byte 170 exists only from 171 bytes on; it is index 74 of this vector.
    if (inquiry_bytes > 170 && dif)
        lc.inquiry_vendor_specific[170 - 96] = 0x80;
    return lc;
}

std::vector<uint8_t> login_entry(uint32_t handle, uint16_t loop_id, uint16_t control,
                                 uint32_t port_id, uint8_t system, uint8_t vp) {
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x52;
    e[1] = 1;
    e[2] = system;
    put_le32(&e[4], handle);
    // The loop ID sits at byte 10 here and in the CT entry, not at byte 8 as in the command
    // entries.
    put_le16(&e[10], loop_id);
    put_le16(&e[12], control);
    e[14] = vp;
    e[16] = uint8_t(port_id);
    e[17] = uint8_t(port_id >> 8);
    e[18] = uint8_t(port_id >> 16);
    return e;
}

std::vector<uint8_t> ct_entry(uint32_t handle, uint16_t loop_id, uint64_t command,
                              uint32_t command_bytes, uint64_t response, uint32_t response_bytes,
                              uint8_t system, uint16_t timeout) {
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x29;
    e[1] = 1;
    e[2] = system;
    put_le32(&e[4], handle);
    put_le16(&e[10], loop_id);
    put_le16(&e[12], 1);
    put_le16(&e[16], timeout);
    put_le16(&e[20], 1);
    // Both lengths appear twice: as totals here, response first, and again as the lengths of the
    // single command and response segments below.
    put_le32(&e[32], response_bytes);
    put_le32(&e[36], command_bytes);
    put_le64(&e[40], command);
    put_le32(&e[48], command_bytes);
    put_le64(&e[52], response);
    put_le32(&e[60], response_bytes);
    return e;
}

std::vector<uint8_t> marker_entry(uint8_t modifier, uint16_t loop_id, uint8_t lun) {
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x04;
    e[1] = 1;
    put_le16(&e[8], loop_id);
    e[10] = modifier;
    // Byte 18 is also where the dword swap in put_command_header puts the LUN number.
    e[18] = lun;
    return e;
}

std::vector<uint8_t> ns_request(uint16_t command, uint32_t word16, size_t bytes,
                                uint16_t max_size_words) {
    // At least 20 bytes are allocated so that the fixed fields can be written whatever `bytes` is;
    // the final resize cuts the request back. With `bytes` = 16, word16 is dropped.
    std::vector<uint8_t> r(std::max<size_t>(bytes, 20), 0);
    r[0] = 0x01;
    r[4] = 0xFC;
    r[5] = 0x02;
    r[8] = uint8_t(command >> 8);
    r[9] = uint8_t(command);
    r[10] = uint8_t(max_size_words >> 8);
    r[11] = uint8_t(max_size_words);
    r[16] = uint8_t(word16 >> 24);
    r[17] = uint8_t(word16 >> 16);
    r[18] = uint8_t(word16 >> 8);
    r[19] = uint8_t(word16);
    r.resize(bytes);
    return r;
}

std::string device_case_name(uint16_t device_id) {
    char text[16];
    // Four upper-case hex digits, padded with zeros: 0x2532 gives Device2532, which fits the
    // buffer with its terminator.
    std::snprintf(text, sizeof text, "Device%04X", device_id);
    return text;
}

}  // namespace sim::tavrin::testing
