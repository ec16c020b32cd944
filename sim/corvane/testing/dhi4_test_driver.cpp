// Test-side DHI-4 driver: every image here is written from the adapter's documented layout
// (bootstrap mailbox, DHI_CONFIG, create bodies, doorbells, WQEs, SGEs), independently of the
// model's own code. Host C++; owns and unmaps the DMA memory it allocates.
#include "sim/corvane/testing/dhi4_test_driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/dma.h"

namespace sim::corvane::testing {

// Acts as the host side of the simulated adapter: it builds command images in DMA memory it owns,
// starts them with register writes and runs the simulation until the answer shows up. The port
// must be initialised first, because the bootstrap mailbox then carries the commands that post SGL
// pages and create the queues. Once the queues are engaged, a request takes an XRI and a tag,
// fills that XRI's SGL page, posts a WQE and waits for its tag. Waiting runs one shared consumer
// loop, which empties the event and completion queues and sorts what it finds into containers that
// the waiters look in.
uint64_t DmaBlock::pa_of(size_t offset) const {
    uint64_t physical = 0;
    uint32_t contiguous = 0;
    space->translate(va + offset, &physical, &contiguous, 1);
    return physical;
}

// Type 6 replaces just the doorbell locations, while type 0 also moves the semaphore and the
// bootstrap mailbox. Any other type keeps the members' default locations.
Dhi4TestDriver::Dhi4TestDriver(Host& host, PciFunction& fn, uint8_t if_type)
    : host_(host), fn_(fn), if_type_(if_type), memory_(host) {
    if (if_type == 6) {
        cq_db_ = {1, 0x0C0};
        eq_db_ = {1, 0x120};
        mq_db_ = {1, 0x160};
        wq_db_ = {1, 0x040};
        rq_db_ = {1, 0x080};
    } else if (if_type == 0) {
        semaphore_ = {1, 0x0AC};
        bmbx_reg_ = {2, 0x160};
        // Completion and event queues share one doorbell register here, so the written value has
        // to tell them apart; arm_cq leaves bit 10 clear and arm_eq sets it.
        cq_db_ = eq_db_ = {2, 0x120};
        mq_db_ = {2, 0x140};
        wq_db_ = {2, 0x040};
        rq_db_ = {2, 0x0A0};
    }
    bmbx_ = alloc(4096, "test bootstrap mailbox");
    subsystem_buffer_ = alloc(65536, "test subsystem buffer");
}

Dhi4TestDriver::~Dhi4TestDriver() = default;

// A DmaBlock is a plain view that can be copied freely; the list here is the owner. Every copy
// handed out therefore dangles once the driver is destroyed. The mapping is removed before the
// memory is freed, so the adapter's address space never points at freed memory.
DmaBlocks::~DmaBlocks() {
    for (DmaBlock& b : blocks) {
        host.dma().unmap(b.va, b.length);
        std::free(b.va);
    }
}

DmaBlock DmaBlocks::alloc(size_t length, const std::string& owner, bool contiguous) {
    // Rounds up to whole pages, as aligned_alloc wants a size that is a multiple of the alignment;
    // with 4096-byte pages a request for 100 bytes becomes 4096. The block's length is the rounded
    // one, not the length asked for.
    size_t rounded = (length + kPageSize - 1) / kPageSize * kPageSize;
    DmaBlock b;
    b.va = static_cast<uint8_t*>(std::aligned_alloc(kPageSize, rounded));
    std::memset(b.va, 0, rounded);
    b.length = rounded;
    host.dma().map(b.va, rounded, owner, contiguous);
    b.space = &host.dma();
    b.pa = b.pa_of(0);
    blocks.push_back(b);
    return b;
}

DmaBlock Dhi4TestDriver::alloc(size_t length, const std::string& owner) {
    return memory_.alloc(length, owner);
}

uint32_t Dhi4TestDriver::read_reg(int bar, uint32_t offset) {
    // The register's BAR number is doubled to get the device's BAR index, since a 64-bit BAR fills
    // two slots: BAR 1 here is index 2.
    return uint32_t(fn_.device().bar_read(2 * bar, offset, 4));
}

void Dhi4TestDriver::write_reg(int bar, uint32_t offset, uint32_t value) {
    fn_.device().bar_write(2 * bar, offset, 4, value);
}

void enable_bus_master(PciFunction& fn) {
    // Writes the whole command register rather than changing two bits in it, so any other command
    // bit that was set is cleared.
    fn.config_write(pcicfg::kCommand, 2, pcicfg::kCommandMemory | pcicfg::kCommandBusMaster);
}

void enable_msix(PciFunction& fn) {
    unsigned cap = fn.find_capability(pcicfg::kCapMsix);
    // Read, change and write back, so that the other bits of the control word survive while the
    // enable bit goes on and the function mask goes off.
    uint32_t control = fn.config_read(cap + 2, 2);
    fn.config_write(cap + 2, 2,
                    (control | pcicfg::kMsixEnable) & ~uint32_t(pcicfg::kMsixFunctionMask));
}

void Dhi4TestDriver::enable_bus_master() {
    testing::enable_bus_master(fn_);
}

void Dhi4TestDriver::enable_msix() {
    testing::enable_msix(fn_);
}

bool Dhi4TestDriver::run_until(const std::function<bool()>& pred, Nanoseconds timeout) {
    // The time-out is relative, but the host takes an absolute deadline on its own clock.
    return host_.run_until(pred, host_.now() + timeout);
}

// ---- bring-up -------------------------------------------------------------------------------

bool Dhi4TestDriver::wait_ready() {
    // Readiness needs all three registers to agree in the same poll. The upper half of the
    // semaphore is ignored, and the mailbox must show its ready bit before bmbx() may be used.
    return run_until(
        [&] {
            return (read(port_status_) & (1u << 23)) && (read(semaphore_) & 0xFFFF) == 0xC000 &&
                   (read(bmbx_reg_) & 1);
        },
        60 * kSecond);
}

bool Dhi4TestDriver::initialise_port() {
    if (!run_until([&] { return read(port_status_) & (1u << 23); }, 60 * kSecond))
        return false;
    write(port_control_, 0x08000000);
    if (!run_until(
            [&] {
                // One read supplies both bits, so they are judged from the same moment and not
                // from two different states of the port.
                uint32_t s = read(port_status_);
                return (s & (1u << 23)) && !(s & (1u << 31));
            },
            30 * kSecond))
        return false;
    return wait_ready();
}

uint16_t Dhi4TestDriver::bmbx(std::array<uint8_t, 256>& mqe, std::array<uint8_t, 16>* mcqe,
                              Nanoseconds timeout) {
    // The image and the 16-byte completion behind it form one 272-byte area. The completion is
    // cleared first so that one left by the previous command cannot be taken for the new one.
    std::memcpy(bmbx_.va, mqe.data(), 256);
    std::memset(bmbx_.va + 256, 0, 16);
    uint64_t p = bmbx_.pa;
    uint32_t hi = uint32_t(p >> 32), lo = uint32_t(p);
    // The address goes over in two writes, told apart by bit 1. The first carries address bits 34
    // and up, the second bits 4 to 33, so the buffer must be 16-byte aligned. For address
    // 0x123456000 the writes are 0x00000002 and then 0x48D15800.
    write(bmbx_reg_, (hi & ~3u) | 2);
    // The ready bit must return after the first half before the second is written, and again
    // before the reply is read. On a time-out the caller's image is left unchanged.
    if (!run_until([&] { return read(bmbx_reg_) & 1; }, timeout))
        return 0xFFFE;
    write(bmbx_reg_, ((lo >> 2) & 0x3FFFFFFC) | (hi << 30));
    if (!run_until([&] { return read(bmbx_reg_) & 1; }, timeout))
        return 0xFFFE;
    std::memcpy(mqe.data(), bmbx_.va, 256);
    if (mcqe)
        std::memcpy(mcqe->data(), bmbx_.va + 256, 16);
    return le16(mqe.data(), 2);
}

uint8_t Dhi4TestDriver::subsystem(uint16_t word, uint8_t version, std::vector<uint8_t>& payload,
                                  bool embedded, bool on_mq,
                                  std::optional<uint32_t> request_length) {
    // The first 16 bytes of the payload are the request header, filled in here, so callers place
    // their own fields from offset 16. The same vector is overwritten with the reply.
    if (payload.size() < 16)
        payload.resize(16);
    // The word holds the opcode in its low byte and the subsystem in its high byte: 0x010D is
    // stored as 0x0D, 0x01.
    payload[0] = uint8_t(word & 0xFF);
    payload[1] = uint8_t(word >> 8);
    put_le32(payload.data(), 4, 0);
    // An explicit request_length changes just the length announced in this header; the mailbox
    // image below still gives the payload's real size.
    put_le32(payload.data(), 8, request_length.value_or(uint32_t(payload.size())));
    put_le32(payload.data(), 12, version);
    std::array<uint8_t, 256> mqe{};
    mqe[0] = 1;
    mqe[1] = 0x9B;
    put_le32(mqe.data(), 8, uint32_t(payload.size()));
    if (on_mq) {
        put_le32(mqe.data(), 12, 0xFFFFFFFF);
        put_le32(mqe.data(), 16, 0xFFFFFFFF);
    }
    // An embedded payload starts at byte 24 of the 256-byte image, which leaves 232 bytes;
    // anything longer is cut in both directions. Larger requests go through the shared subsystem
    // buffer, whose 65536 bytes the payload must not exceed.
    if (embedded) {
        put_le32(mqe.data(), 4, 1);
        std::memcpy(mqe.data() + 24, payload.data(), std::min<size_t>(payload.size(), 232));
    } else {
        put_le32(mqe.data(), 4, 1u << 3);
        std::memset(subsystem_buffer_.va, 0, 16416);
        std::memcpy(subsystem_buffer_.va, payload.data(), payload.size());
        put_le64(mqe.data(), 24, subsystem_buffer_.pa);
        put_le32(mqe.data(), 32, 65536);
    }
    uint16_t status = on_mq ? mq_command(mqe) : bmbx(mqe);
    // The 16-bit time-out value is turned into 0xFE to fit the return type. In that case the
    // payload keeps the request, and last_additional_ still belongs to an earlier command.
    if (status == 0xFFFE)
        return 0xFE;
    if (embedded)
        std::memcpy(payload.data(), mqe.data() + 24, std::min<size_t>(payload.size(), 232));
    else
        std::memcpy(payload.data(), subsystem_buffer_.va, payload.size());
    last_additional_ = payload[5];
    return payload[4];
}

// ---- queues ---------------------------------------------------------------------------------

namespace {
void put_pages(std::vector<uint8_t>& p, size_t at, const DmaBlock& ring, size_t page_size,
               unsigned pages) {
    // Each ring page is translated separately, because neighbouring virtual pages need not be
    // neighbours physically. The payload must already be large enough to hold 8 bytes per page
    // from `at`.
    for (unsigned i = 0; i < pages; ++i)
        put_le64(p.data(), at + 8 * i, ring.pa_of(i * page_size));
}

// Places the queue's ring pages at `pages_at` of a creation request, runs it embedded on the
// bootstrap mailbox and takes the new queue's id from the response (payload offset 16).
// Returns nullopt when the firmware refuses the request.
std::optional<TestQueue> run_create(Dhi4TestDriver& driver, TestQueue q, std::vector<uint8_t>& p,
                                    uint16_t word, uint8_t version, size_t pages_at,
                                    size_t page_size, unsigned pages) {
    put_pages(p, pages_at, q.ring, page_size, pages);
    // A time-out arrives as 0xFE and so also gives nullopt. The ring memory of a refused queue
    // stays with the driver until it is destroyed.
    if (driver.subsystem(word, version, p, true) != 0)
        return std::nullopt;
    q.id = le16(p.data(), 16);
    return q;
}
}  // namespace

std::optional<TestQueue> Dhi4TestDriver::create_eq(bool auto_valid) {
    TestQueue q;
    // 2048 entries of 4 bytes make 8192 bytes, hence the two 4096-byte pages passed to run_create.
    // The entry count, ring size and page count must change together.
    q.entries = 2048;
    q.entry_size = 4;
    q.auto_valid = auto_valid;
    q.ring = alloc(8192, "test EQ");
    std::vector<uint8_t> p(100);
    put_le16(p.data(), 16, 2);
    put_le32(p.data(), 20, (1u << 29) | (auto_valid ? 1u << 28 : 0));
    put_le32(p.data(), 24, 3u << 26);
    return run_create(*this, q, p, 0x010D, auto_valid ? 2 : 0, 36, 4096, 2);
}

std::optional<TestQueue> Dhi4TestDriver::create_cq(uint16_t eq_id, uint8_t version,
                                                   bool auto_valid) {
    TestQueue q;
    q.entries = 1024;
    q.entry_size = 16;
    q.auto_valid = auto_valid;
    q.ring = alloc(16384, "test CQ");
    std::vector<uint8_t> p(68);
    put_le16(p.data(), 16, 4);
    put_le32(p.data(), 20, (2u << 27) | (1u << 29) | (1u << 31) | (auto_valid ? 1u << 15 : 0));
    // The two layouts keep the event queue's id in different places: version 2 as a plain 16-bit
    // field, the others from bit 22 of the word, where 10 bits fit. An id of 3 becomes 0x00C00000.
    if (version == 2) {
        put_le16(p.data(), 18, 1);
        put_le16(p.data(), 24, eq_id);
    } else {
        put_le32(p.data(), 24, uint32_t(eq_id) << 22);
    }
    return run_create(*this, q, p, 0x010C, version, 36, 4096, 4);
}

std::optional<TestQueue> Dhi4TestDriver::create_mq_ext(uint16_t cq_id, uint32_t async_events) {
    TestQueue q;
    q.entries = 16;
    q.entry_size = 256;
    q.cq_id = cq_id;
    q.ring = alloc(4096, "test MQ");
    std::vector<uint8_t> p(104);
    put_le16(p.data(), 16, 1);
    put_le16(p.data(), 18, cq_id);
    put_le32(p.data(), 20, async_events);
    put_le32(p.data(), 24, 5u << 16);
    put_le32(p.data(), 28, 1u << 31);
    return run_create(*this, q, p, 0x015A, 1, 40, 4096, 1);
}

std::optional<TestQueue> Dhi4TestDriver::create_wq(uint16_t cq_id, unsigned entry_size) {
    TestQueue q;
    q.entries = 256;
    q.entry_size = entry_size;
    q.cq_id = cq_id;
    size_t bytes = 256u * entry_size;
    q.ring = alloc(bytes, "test WQ");
    // Work queue pages are 8192 bytes: 256 entries of 64 bytes need 2 pages, and 256 entries of
    // 128 bytes need 4.
    unsigned pages = unsigned(bytes / 8192);
    std::vector<uint8_t> p(60);
    put_le16(p.data(), 16, uint16_t(pages));
    put_le16(p.data(), 18, cq_id);
    put_le32(p.data(), 20, 2u | ((entry_size == 128 ? 6u : 5u) << 8));
    // The entry count lies in the upper half of the word written just before, so it has to come
    // second or that 32-bit write would zero it. create_rq depends on the same order.
    put_le16(p.data(), 22, 256);
    return run_create(*this, q, p, 0x0C01, 1, 28, 8192, pages);
}

std::optional<TestQueue> Dhi4TestDriver::create_rq(uint16_t cq_id, uint32_t buffer_size) {
    TestQueue q;
    q.entries = 512;
    q.entry_size = 8;
    q.cq_id = cq_id;
    q.ring = alloc(4096, "test RQ");
    std::vector<uint8_t> p(100);
    put_le16(p.data(), 16, 1);
    put_le16(p.data(), 18, 1u << 15);
    put_le32(p.data(), 20, 1u | (2u << 8));
    put_le16(p.data(), 22, 512);
    put_le16(p.data(), 30, cq_id);
    put_le32(p.data(), 32, buffer_size);
    return run_create(*this, q, p, 0x0C05, 1, 36, 4096, 1);
}

bool Dhi4TestDriver::post_sgl_pages(uint16_t first, uint16_t count) {
    // One block backs all the pages, and each XRI gets a 4096-byte view into it. At 16 bytes per
    // XRI from offset 20, the fixed request has room for at most 1024 of them; the second 8 bytes
    // of each entry stay zero.
    DmaBlock pages = alloc(size_t(count) * 4096, "test SGL pages");
    std::vector<uint8_t> p(16412);  // the fixed request length of POST_SGL_PAGES
    put_le16(p.data(), 16, first);
    put_le16(p.data(), 18, count);
    for (uint16_t i = 0; i < count; ++i) {
        DmaBlock page = pages;
        page.va = pages.va + size_t(i) * 4096;
        page.length = 4096;
        page.pa = page.pa_of(0);
        put_le64(p.data(), 20 + 16u * i, page.pa);
        sgl_pages_[uint16_t(first + i)] = page;
    }
    if (subsystem(0x0C03, 0, p, false) != 0)
        return false;
    // The XRIs become available to next_xri() only after the firmware accepted their pages, so no
    // request can be built on a refused one.
    for (uint16_t i = 0; i < count; ++i)
        free_xris_.push_back(uint16_t(first + i));
    return true;
}

void Dhi4TestDriver::arm_cq(const TestQueue& q, uint32_t consumed) {
    // The count of consumed entries takes 13 bits from bit 16, and bit 29 asks for rearming. Three
    // entries consumed on queue 5 give 0x20030005.
    uint32_t count = ((consumed & 0x1FFF) | 0x2000) << 16;
    if (if_type_ == 6)
        write(cq_db_, count | q.id);
    else
        write(cq_db_, count | ((q.id & 0x7C00u) << 1) | (q.id & 0x3FFu));
}

void Dhi4TestDriver::arm_eq(const TestQueue& q, uint32_t consumed) {
    uint32_t count = (consumed & 0x1FFF) << 16;
    if (if_type_ == 6)
        write(eq_db_, count | (q.id & 0xFFFu) | 0x20000000);
    else
        write(eq_db_, count | ((q.id & 0x3E00u) << 2) | 0x600 | (q.id & 0x1FFu) | 0x20000000);
}

bool Dhi4TestDriver::engage_queues() {
    // Queues are created parents first, since each request names the id of the queue it reports
    // to. The completion queue's position fixes its role, and service() relies on it: 0 for the
    // MQ, 1 for FCP work, 2 for ELS and CT work, 3 for received frames. On failure the queues
    // created so far remain.
    auto e = create_eq();
    if (!e)
        return false;
    eq = *e;
    for (auto& c : cq) {
        auto created = create_cq(eq.id);
        if (!created)
            return false;
        c = *created;
    }
    auto w0 = create_wq(cq[1].id), w1 = create_wq(cq[2].id);
    if (!w0 || !w1)
        return false;
    wq = {*w0, *w1};
    auto r0 = create_rq(cq[3].id, 128), r1 = create_rq(cq[3].id, 4096);
    if (!r0 || !r1)
        return false;
    rq = {*r0, *r1};
    auto m = create_mq_ext(cq[0].id);
    if (!m)
        return false;
    mq = *m;
    for (auto& c : cq)
        arm_cq(c);
    arm_eq(eq);
    // Buffers are posted last, when both receive queues are stored and the completion path is
    // armed for frames that may arrive.
    populate_rq();
    return true;
}

// ---- consumption ----------------------------------------------------------------------------

unsigned Dhi4TestDriver::service() {
    unsigned total = 0;
    uint32_t eqes = 0;
    for (;;) {
        uint8_t* e = eq.ring.va + size_t(eq.index) * 4;
        uint32_t entry = le32(e, 0);
        // With auto-valid the valid bit changes its meaning on every lap and is compared with the
        // phase. Without it, a set bit means new, so the consumer must clear it or the same entry
        // would be taken again on the next lap.
        bool valid = eq.auto_valid ? bool(entry & 1) == eq.phase : (entry & 1);
        if (!valid)
            break;
        if (!eq.auto_valid)
            put_le32(e, 0, entry & ~1u);
        if (++eq.index == eq.entries) {
            eq.index = 0;
            eq.phase = !eq.phase;
        }
        ++eqes;
        ++eqes_seen;
        uint16_t cq_id = uint16_t(entry >> 16);
        // An entry naming a queue that is not in the list is still consumed and counted, but
        // nothing is drained for it.
        for (size_t k = 0; k < cq.size(); ++k) {
            TestQueue& c = cq[k];
            if (c.id != cq_id)
                continue;
            uint32_t n = 0;
            for (;;) {
                uint8_t* raw = c.ring.va + size_t(c.index) * 16;
                Cqe x;
                for (int i = 0; i < 4; ++i)
                    x.w[i] = le32(raw, 4 * i);
                bool v = c.auto_valid ? bool(x.w[3] >> 31) == c.phase : bool(x.w[3] >> 31);
                if (!v)
                    break;
                if (!c.auto_valid)
                    put_le32(raw, 12, x.w[3] & ~(1u << 31));
                if (++c.index == c.entries) {
                    c.index = 0;
                    c.phase = !c.phase;
                }
                ++n;
                // The first queue carries both mailbox completions and asynchronous events. They
                // are kept apart so that an event such as a link attention cannot be mistaken for
                // the answer mq_command() waits for.
                if (k == 0) {
                    (x.async() ? async_events : mcqes).push_back(x);
                } else if (k == 3) {
                    ReceivedFrame f;
                    f.status = x.status();
                    f.rb_index = uint16_t((x.w[0] >> 16) & 0xFFF);
                    if (f.status == 0x10) {
                        // The ring's 512 entries share 64 buffers, in the same pattern
                        // populate_rq() wrote. Index 70 means slot 6, with its header at byte 768
                        // and its data at byte 24576.
                        size_t slot = f.rb_index % 64;
                        std::memcpy(f.header.data(), rq_header_buffers_.va + slot * 128, 24);
                        uint16_t length = uint16_t(x.w[2] >> 16);
                        f.payload.assign(rq_data_buffers_.va + slot * 4096,
                                         rq_data_buffers_.va + slot * 4096 + length);
                        // The frame is copied out before the buffer is lent again, because the
                        // adapter may overwrite it from then on. One doorbell on the header queue
                        // returns both the header and the data buffer.
                        write(rq_db_, rq[0].id | (1u << 16));
                    }
                    frames.push_back(f);
                } else if (x.code() == 1 || x.code() == 13) {
                    // Completions are filed by request tag, so requests may finish in any order. A
                    // second completion with a tag not yet collected would replace the first.
                    work[x.request_tag()] = x;  // 13: an FC-NVMe optimised good completion
                } else if (x.code() == 2) {
                    releases.push_back(x);
                } else if (x.code() == 5) {
                    xri_aborted.push_back(x);
                }
            }
            total += n;
            // Done even when the queue turned out empty, since a queue that is not rearmed would
            // not announce its next completion.
            arm_cq(c, n);
        }
    }
    // All event entries are acknowledged in one write, after their completion queues were drained.
    // With none consumed it simply arms the queue again.
    arm_eq(eq, eqes);
    return total;
}

uint16_t Dhi4TestDriver::mq_command(std::array<uint8_t, 256>& mqe, Cqe* mcqe, Nanoseconds timeout) {
    uint32_t slot = mq.index;
    std::memcpy(mq.ring.va + size_t(slot) * 256, mqe.data(), 256);
    write(mq_db_, mq.id | (1u << 16));
    // Drops completions nobody collected. Clearing after the doorbell loses nothing, because
    // completions reach this list through service(), which first runs in the wait below.
    mcqes.clear();
    if (!run_until(
            [&] {
                service();
                return !mcqes.empty();
            },
            timeout))
        return 0xFFFE;
    if (mcqe)
        *mcqe = mcqes.front();
    mcqes.pop_front();
    // The adapter writes its reply over the command in the ring, so the slot is read back before
    // the index moves on.
    std::memcpy(mqe.data(), mq.ring.va + size_t(slot) * 256, 256);
    mq.index = (mq.index + 1) % mq.entries;
    return le16(mqe.data(), 2);
}

// ---- work queues ----------------------------------------------------------------------------

void Dhi4TestDriver::write_sgl(uint16_t xri, const std::vector<Sge>& sges) {
    // at() throws for an XRI whose page was never posted. The whole page is cleared first so that
    // no entry of an earlier exchange survives; it holds at most 256 entries of 16 bytes.
    DmaBlock& page = sgl_pages_.at(xri);
    std::memset(page.va, 0, 4096);
    for (size_t i = 0; i < sges.size(); ++i) {
        uint8_t* e = page.va + 16 * i;
        // The high half of the address comes first in an SGE, the reverse of words 1 and 2 of a
        // WQE.
        put_le32(e, 0, uint32_t(sges[i].address >> 32));
        put_le32(e, 4, uint32_t(sges[i].address));
        // Bit 31 marks the final entry, which is how the end of the list is told.
        put_le32(e, 8, (sges[i].offset & 0xFFFFF) | (i + 1 == sges.size() ? 1u << 31 : 0));
        put_le32(e, 12, sges[i].length);
    }
}

void Dhi4TestDriver::write_sgl_entry(uint16_t xri, size_t index,
                                     const std::array<uint8_t, 16>& entry) {
    // Puts a raw entry over one slot. It must follow write_sgl(), which would otherwise wipe it
    // with the rest of the page.
    std::memcpy(sgl_pages_.at(xri).va + 16 * index, entry.data(), 16);
}

void Dhi4TestDriver::post_wqe(TestQueue& q, const std::array<uint32_t, 16>& wqe) {
    std::array<uint32_t, 32> whole{};
    std::copy(wqe.begin(), wqe.end(), whole.begin());
    post_wqe128(q, whole);
}

void Dhi4TestDriver::post_wqe128(TestQueue& q, const std::array<uint32_t, 32>& wqe) {
    uint8_t* slot = q.ring.va + size_t(q.index) * q.entry_size;
    std::memset(slot, 0, q.entry_size);
    // Copies as many words as the queue's entry size allows, so on a 64-byte queue words 16 to 31
    // are dropped.
    for (unsigned i = 0; i < q.entry_size / 4 && i < wqe.size(); ++i)
        put_le32(slot, 4 * i, wqe[i]);
    // Announces one entry: bit 24 is the count and bits 16 to 23 the slot just filled. Slot 5 of
    // queue 7 gives 0x01050007.
    write(wq_db_, ((((q.index & 0xFF) | 0x100)) << 16) | q.id);
    q.index = (q.index + 1) % q.entries;
}

std::optional<Cqe> Dhi4TestDriver::wait_work(uint16_t tag, Nanoseconds timeout) {
    if (!run_until(
            [&] {
                service();
                return work.count(tag) != 0;
            },
            timeout))
        return std::nullopt;
    // Taken out of the map so the tag can be used again. Completions for other tags met during the
    // wait stay there for their own waiters.
    Cqe c = work[tag];
    work.erase(tag);
    return c;
}

void Dhi4TestDriver::populate_rq() {
    rq_header_buffers_ = alloc(64 * 128, "test RQ header buffers");
    rq_data_buffers_ = alloc(64 * 4096, "test RQ data buffers");
    // Entry i of both rings describes one pair, header and data. Every buffer appears in 8
    // entries, but just 64 entries are published, so no buffer is lent twice at a time; service()
    // keeps that balance by returning one for each frame it copies.
    for (uint32_t i = 0; i < 512; ++i) {
        put_le64(rq[0].ring.va, 8 * i, rq_header_buffers_.pa_of((i % 64) * 128));
        put_le64(rq[1].ring.va, 8 * i, rq_data_buffers_.pa_of((i % 64) * 4096));
    }
    write(rq_db_, rq[0].id | (64u << 16));
}

uint16_t Dhi4TestDriver::next_xri() {
    // Hands XRIs out in rotation without reserving them. With 64 posted, the 65th call returns the
    // first again, so its exchange must be finished by then. post_sgl_pages() must have succeeded
    // before, as front() needs a non-empty list.
    uint16_t x = free_xris_.front();
    free_xris_.erase(free_xris_.begin());
    free_xris_.push_back(x);
    return x;
}

std::optional<WorkResult> Dhi4TestDriver::els_request(uint32_t d_id,
                                                      const std::vector<uint8_t>& payload,
                                                      uint16_t context, uint8_t context_type,
                                                      uint32_t s_id_word, uint32_t max_response) {
    std::array<uint32_t, 16> w{};
    w[4] = s_id_word;
    w[5] = d_id;
    w[6] = uint32_t(context) << 16;
    // The context type in bits 2 and 3 tells what the context in word 6 is; the lab fixture passes
    // 3 with an FCFI for FLOGI and 1 with a VPI for PLOGI.
    w[7] = (0x8Au << 8) | (uint32_t(context_type) << 2) | (2u << 16) | (20u << 24);
    w[11] = 0xC | 0xFFFF0000u;
    return request_with_response(w, payload, max_response, "ELS");
}

std::optional<WorkResult> Dhi4TestDriver::ct_request(uint16_t rpi,
                                                     const std::vector<uint8_t>& payload,
                                                     uint32_t max_response) {
    std::array<uint32_t, 16> w{};
    w[5] = (0x02u << 24) | (0x20u << 16) | 0x00;  // R_CTL unsolicited control, TYPE CT
    // The remote port is named by its RPI, which leaves word 5 free for R_CTL and TYPE where an
    // ELS request has its D_ID.
    w[6] = uint32_t(rpi) << 16;
    w[7] = (0xC2u << 8) | (2u << 16) | (1u << 20) | (10u << 24);
    w[11] = 8 | 0xFFFF0000u;
    return request_with_response(w, payload, max_response, "CT");
}

// Word 6 carries the command's context in its upper half; the XRI goes in the lower half.
std::optional<WorkResult> Dhi4TestDriver::request_with_response(std::array<uint32_t, 16> w,
                                                                const std::vector<uint8_t>& payload,
                                                                uint32_t max_response,
                                                                const char* kind) {
    uint16_t xri = next_xri(), tag = next_tag();
    // Buffers are new for each request and live as long as the driver, so an answer arriving after
    // a time-out still lands in mapped memory.
    DmaBlock request = alloc(payload.size(), std::string("test ") + kind + " request");
    DmaBlock response = alloc(max_response, std::string("test ") + kind + " response");
    std::memcpy(request.va, payload.data(), payload.size());
    write_sgl(xri, {{request.pa, uint32_t(payload.size())}, {response.pa, max_response}});
    w[0] = uint32_t(payload.size());
    w[1] = uint32_t(request.pa);
    w[2] = uint32_t(request.pa >> 32);
    w[3] = uint32_t(payload.size());
    w[6] |= xri;
    w[9] = tag;
    w[10] = (1u << 7) | (1u << 9) | (1u << 14);
    w[15] = max_response;
    post_wqe(wq[1], w);
    auto c = wait_work(tag);
    if (!c)
        return std::nullopt;
    WorkResult r;
    r.cqe = *c;
    // The completion's word 1 gives the response length, capped at the buffer size. A failed
    // request also returns a result, so callers must check the status in cqe.
    r.response.assign(response.va, response.va + std::min<uint32_t>(c->w[1], max_response));
    return r;
}

std::optional<Dhi4TestDriver::FcpResult> Dhi4TestDriver::fcp(
    uint16_t rpi, const std::array<uint8_t, 16>& cdb, uint64_t lun, uint32_t length, bool read,
    const std::vector<uint8_t>& write_data, uint16_t* xri_out, uint32_t abort_tag, bool wait,
    uint16_t* tag_out) {
    uint16_t xri = next_xri(), tag = next_tag();
    // The XRI and tag are reported before the command is posted, so a caller that does not wait
    // can still abort it or collect it later with wait_work().
    if (xri_out)
        *xri_out = xri;
    if (tag_out)
        *tag_out = tag;
    DmaBlock cmnd = alloc(32, "test FCP_CMND");
    DmaBlock rsp = alloc(64, "test FCP_RSP");
    // At least one byte is asked for, so a command without data does not ask for an empty block.
    DmaBlock data = alloc(std::max<uint32_t>(length, 1), "test FCP data");
    auto image = make_fcp_cmnd(lun, cdb, length, read && length, !read && length);
    std::memcpy(cmnd.va, image.data(), 32);
    if (!read && !write_data.empty())
        std::memcpy(data.va, write_data.data(), std::min<size_t>(length, write_data.size()));
    std::vector<Sge> sges{{cmnd.pa, 32}, {rsp.pa, 64}};
    // Data is described in pieces of up to 64 KB: 150000 bytes become 65536, 65536 and 18928. Just
    // the first byte of a piece is translated, so each piece must be physically contiguous.
    for (uint32_t off = 0; off < length; off += 65536)
        sges.push_back({data.pa_of(off), std::min<uint32_t>(65536, length - off), off});
    write_sgl(xri, sges);
    // The length decides before the direction: without data the command is 0x9C even when `read`
    // is set.
    uint8_t command = length == 0 ? 0x9C : read ? 0x9A : 0x98;
    std::array<uint32_t, 16> w{};
    w[0] = 32;
    w[1] = uint32_t(cmnd.pa);
    w[2] = uint32_t(cmnd.pa >> 32);
    // Equals the 32 bytes of FCP_CMND plus the 64 bytes of FCP_RSP that lead the SGL.
    w[3] = 96;
    w[4] = length;
    w[6] = xri | uint32_t(rpi) << 16;
    w[7] = (uint32_t(command) << 8) | (2u << 16) | (length ? 2u << 20 : 0) | (30u << 24);
    w[8] = abort_tag;
    w[9] = tag;
    w[10] = (1u << 7) | (1u << 8) | (1u << 14) | (read ? 1u << 13 : 0);
    w[11] = (read || length == 0 ? 0 : 1) | 0xFFFF0000u;
    post_wqe(wq[0], w);
    FcpResult r;
    // Without waiting the result is present but empty; it shows that the command was posted, not
    // that it succeeded.
    if (!wait)
        return r;
    auto c = wait_work(tag);
    if (!c)
        return std::nullopt;
    r.cqe = *c;
    r.rsp.assign(rsp.va, rsp.va + 64);
    // Copies the full requested length; bytes the adapter did not transfer read as zero, because
    // the block was cleared on allocation.
    if (read)
        r.data.assign(data.va, data.va + length);
    return r;
}

// ---- payload builders -----------------------------------------------------------------------

std::vector<uint8_t> make_login(uint8_t command, uint64_t wwpn, uint64_t wwnn) {
    // Four bytes of command word and 112 bytes of service parameters. The class 3 parameters start
    // at 68, after 16 common bytes, two 8-byte names and two 16-byte class blocks from offset 4.
    std::vector<uint8_t> p(116);
    p[0] = command;
    const uint8_t common[16] = {0x20, 0x20, 0x00, 0x10, 0x88, 0x00, 0x08, 0x00,
                                0x00, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x07, 0xD0};
    std::memcpy(p.data() + 4, common, 16);
    put_be64(p.data(), 20, wwpn);
    put_be64(p.data(), 28, wwnn);
    p[68] = 0x80;  // class 3 valid
    p[74] = 0x08;  // receive data field size 2048
    p[77] = 0xFF;  // concurrent sequences
    p[81] = 0x01;  // open sequences per exchange
    return p;
}

std::vector<uint8_t> make_prli_fcp_initiator() {
    std::vector<uint8_t> p(20);
    p[0] = 0x20;
    // The length of one service parameter page, 16 bytes; with the 4-byte header it gives the
    // total of 20 below.
    p[1] = 0x10;
    p[3] = 20;
    p[4] = 0x08;   // FCP
    p[6] = 0x20;   // establish image pair
    p[19] = 0x22;  // initiator function, read XFER_RDY disabled
    return p;
}

std::vector<uint8_t> make_gid_ft(uint8_t fc4_type) {
    std::vector<uint8_t> p(20);
    p[0] = 0x01;  // revision
    p[4] = 0xFC;  // directory service
    p[5] = 0x02;  // name server
    p[8] = 0x01;  // GID_FT 0x0171
    p[9] = 0x71;
    p[19] = fc4_type;
    return p;
}

std::array<uint8_t, 32> make_fcp_cmnd(uint64_t lun, const std::array<uint8_t, 16>& cdb,
                                      uint32_t fcp_dl, bool read, bool write) {
    std::array<uint8_t, 32> c{};
    // Writes the LUN in two bytes with the top two bits clear, so 14 bits count: LUN 0x123 becomes
    // 0x01, 0x23. The other six LUN bytes stay zero.
    c[0] = uint8_t(lun >> 8) & 0x3F;
    c[1] = uint8_t(lun);
    c[11] = uint8_t((read ? 2 : 0) | (write ? 1 : 0));
    std::memcpy(c.data() + 12, cdb.data(), 16);
    // FCP fields are big-endian, unlike the little-endian adapter images; the length follows the
    // 16-byte CDB that starts at 12.
    put_be32(c.data(), 28, fcp_dl);
    return c;
}

}  // namespace sim::corvane::testing
