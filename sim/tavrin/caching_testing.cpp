// The caching adapter bench: register access, the mailbox and ring protocols and the entry
// builders, written from the documented register map and entry layouts (never from the model's
// own tables), so that tests check the model against the documentation.
#include "sim/tavrin/caching_testing.h"

#include <cstring>

#include "platform/host/byte_order.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin::testing {

namespace {

// BAR 0 offsets. In the status register the bench uses bit 0 for a mailbox answer, bit 1 for
// responses and bit 2 for an event, and acknowledges each by writing all ones except that bit.
constexpr uint32_t kDoorbell = 0x20A04;
constexpr uint32_t kStatus = 0x21B70;
constexpr uint32_t kMask = 0x21B74;
constexpr int kBar0 = 0, kBar1 = 1;

}  // namespace

CachingBench::CachingBench(Host& host, CachingConfig config) : host_(host) {
    adapter_ = std::make_shared<CachingAdapter>(std::move(config));
    fn_ = &host_.pci().add(adapter_);
    iocb_area_ = std::make_unique<DmaBuffer>(host_, 4096, "Execute IOCB area");
    data_ = std::make_unique<DmaBuffer>(host_, 64 * 1024, "data area");
}

// The adapter is disconnected before the bench gives up its reference to the host port.
CachingBench::~CachingBench() {
    adapter_->disconnect();
    host_port_.reset();
}

// Built on first use, so a bench that never asks for a fabric runs with the adapter unconnected.
// The host port takes its names from the adapter's own configuration, which keeps the two in
// agreement.
fabric::Fabric& CachingBench::fabric() {
    if (!fabric_) {
        fabric_ = std::make_unique<fabric::Fabric>(host_);
        fabric::SwitchConfig sc;
        sc.name = "sw1";
        switch_ = &fabric_->add_switch(sc);
        fabric::HostPortConfig hc;
        hc.name = "caching0";
        hc.wwpn = adapter_->config().port_name[0];
        hc.wwnn = adapter_->config().node_name;
        host_port_ = fabric_->add_host_port(hc);
        fabric_->attach(*host_port_, *switch_);
        adapter_->connect(host_port_);
    }
    return *fabric_;
}

fabric::Switch& CachingBench::fabric_switch() {
    // Called for its side effect: switch_ is set only while the fabric is being built.
    fabric();
    return *switch_;
}

fabric::Target& CachingBench::add_target(uint32_t n, unsigned luns) {
    fabric::Target& t = fabric().add_target(bench_target(n, luns));
    fabric_->attach(t, *switch_);
    return t;
}

uint32_t CachingBench::read0(uint32_t offset) {
    return uint32_t(adapter_->bar_read(kBar0, offset, 4));
}
void CachingBench::write0(uint32_t offset, uint32_t value) {
    adapter_->bar_write(kBar0, offset, 4, value);
}
uint32_t CachingBench::read1(uint32_t offset) {
    return uint32_t(adapter_->bar_read(kBar1, offset, 4));
}
void CachingBench::write1(uint32_t offset, uint32_t value) {
    adapter_->bar_write(kBar1, offset, 4, value);
}

bool CachingBench::wait_state(uint32_t code, Nanoseconds timeout) {
    Nanoseconds deadline = host_.now() + timeout;
    while (read1(0x80) != code) {
        if (host_.now() >= deadline)
            return false;
        // The predicate is never true, so this simply lets the host run for 10 ms between polls. A
        // wait can therefore end up to one step past its deadline.
        host_.run_until([] { return false; }, host_.now() + 10 * kMillisecond);
    }
    return true;
}

// Valid once the adapter is ready and before events arrive: service() reads event words from 0x80
// to 0x9C, which overlap these registers, hence the cached copy. Both ring indices restart at
// zero, so calling this with traffic under way would lose the bench's place.
CachingGeometry CachingBench::read_geometry() {
    geometry_.request_depth = uint16_t(read1(0x94));
    geometry_.response_depth = uint16_t(read1(0x98));
    uint32_t doorbells = read1(0x9C);
    // The low half is the ring doorbell and the high half the mailbox one: 0x00050004 gives 4 and
    // 5.
    geometry_.ring_doorbell = uint16_t(doorbells);
    geometry_.mailbox_doorbell = uint16_t(doorbells >> 16);
    request_in_ = response_out_ = 0;
    return geometry_;
}

std::optional<CachingMailboxAnswer> CachingBench::mailbox(std::vector<uint32_t> in,
                                                          Nanoseconds timeout) {
    // Parameters go in from the last down to word 1, and the command in word 0 follows. The vector
    // must hold at least the command.
    for (size_t i = in.size(); i-- > 1;)
        write1(uint32_t(4 * i), in[i]);
    write1(0, in[0]);
    // Until read_geometry() has cached a doorbell, the value comes from the upper half of 0xCC.
    uint32_t doorbell = geometry_.mailbox_doorbell ? geometry_.mailbox_doorbell : read1(0xCC) >> 16;
    write0(kDoorbell, doorbell);
    if (!host_.run_until([this] { return (read0(kStatus) & 1) != 0; }, host_.now() + timeout))
        return std::nullopt;
    CachingMailboxAnswer a;
    for (int i = 0; i < 8; ++i)
        a.mb[i] = read1(0x40 + 4 * i);
    // Acknowledged only after all eight answer words have been copied out.
    write0(kStatus, 0xFFFFFFFE);
    return a;
}

bool CachingBench::start() {
    if (!wait_state(0x8060))
        return false;
    read_geometry();
    auto about = mailbox({0x08});
    if (!about || about->status() != 0x4000)
        return false;
    auto init = mailbox({0x60, 0});
    if (!init || init->status() != 0x4000)
        return false;
    // Bits 0 to 2, the same three that the bench polls in the status register.
    write0(kMask, 7);
    return true;
}

bool CachingBench::start_and_discover(Nanoseconds timeout) {
    if (!start())
        return false;
    // Events are drained inside the predicate, one per evaluation. The whole history is searched,
    // so a matching event already recorded ends the wait at once.
    return host_.run_until(
        [this] {
            service();
            return has_event(0x8014, 0xFFFF);
        },
        host_.now() + timeout);
}

bool CachingBench::has_event(uint32_t code, uint32_t ae1) const {
    for (const auto& e : events)
        if (e[0] == code && e[1] == ae1)
            return true;
    return false;
}

// Takes at most one event per call, copying its eight words before the acknowledgement.
void CachingBench::service() {
    if (!(read0(kStatus) & 4))
        return;
    std::array<uint32_t, 8> e;
    for (int i = 0; i < 8; ++i)
        e[i] = read1(0x80 + 4 * i);
    events.push_back(e);
    write0(kStatus, 0xFFFFFFFB);
}

std::optional<std::vector<uint8_t>> CachingBench::execute_iocb(const std::vector<uint8_t>& entry) {
    // The entry occupies the first 64 bytes and the answer is read from the next 64. Clearing both
    // keeps an earlier call's answer from being mistaken for this one. The entry must supply at
    // least 64 bytes.
    std::memset(iocb_area_->data(), 0, 128);
    std::memcpy(iocb_area_->data(), entry.data(), 64);
    uint64_t pa = iocb_area_->physical();
    auto a = mailbox({0x54, 64, uint32_t(pa), uint32_t(pa >> 32)});
    if (!a || a->status() != 0x4000)
        return std::nullopt;
    return std::vector<uint8_t>(iocb_area_->data() + 64, iocb_area_->data() + 128);
}

// Needs the geometry from start() and a length that is a multiple of 64. A command with
// continuation entries is written whole, because the new index is published once, after the loop.
void CachingBench::submit(const std::vector<uint8_t>& entries) {
    for (size_t at = 0; at < entries.size(); at += 64) {
        uint32_t base = 0x100 + uint32_t(request_in_) * 64;
        for (uint32_t w = 0; w < 16; ++w)
            write1(base + 4 * w, le32(entries.data(), at + 4 * w));
        // With a depth of 128, slot 127 is followed by slot 0.
        request_in_ = uint16_t((request_in_ + 1) % geometry_.request_depth);
    }
    write1(0xA0, request_in_);
    write0(kDoorbell, geometry_.ring_doorbell);
}

std::vector<std::vector<uint8_t>> CachingBench::take_responses() {
    uint16_t in = uint16_t(read1(0xA8));
    // The response ring follows the request ring directly: 128 request entries put it at 0x100 +
    // 0x2000 = 0x2100.
    uint32_t base = 0x100 + uint32_t(geometry_.request_depth) * 64;
    std::vector<std::vector<uint8_t>> out;
    while (response_out_ != in) {
        std::vector<uint8_t> e(64);
        for (uint32_t w = 0; w < 16; ++w)
            put_le32(e.data(), 4 * w, read1(base + uint32_t(response_out_) * 64 + 4 * w));
        out.push_back(std::move(e));
        response_out_ = uint16_t((response_out_ + 1) % geometry_.response_depth);
    }
    write1(0xAC, response_out_);
    write0(kStatus, 0xFFFFFFFD);
    return out;
}

// May return more than count, since each pass takes everything waiting, or fewer on a timeout, so
// callers should check the size. Events are serviced along the way.
std::vector<std::vector<uint8_t>> CachingBench::wait_responses(size_t count, Nanoseconds timeout) {
    host_.run_until(
        [&] {
            service();
            if (read0(kStatus) & 2)
                for (auto& e : take_responses())
                    responses_.push_back(std::move(e));
            return responses_.size() >= count;
        },
        host_.now() + timeout);
    auto out = std::move(responses_);
    responses_.clear();
    return out;
}

// ---- builders -----------------------------------------------------------------------------------

std::vector<uint8_t> caching_command(uint32_t handle, uint16_t target, uint8_t lun,
                                     const std::vector<uint8_t>& cdb, uint16_t flags,
                                     uint32_t bytes, const std::vector<DataSegment>& segments,
                                     uint16_t timeout) {
    size_t n = segments.size();
    // The first entry holds one segment and each continuation five, rounded up: 1 segment needs
    // one entry, 6 need two, 7 need three.
    size_t entries = 1 + (n > 1 ? (n - 1 + 4) / 5 : 0);
    std::vector<uint8_t> set(64 * entries, 0);
    uint8_t* e = set.data();
    e[0] = 0x07;
    e[1] = uint8_t(entries);
    put_le32(e, 4, handle);
    put_le16(e, 12, target);
    put_le16(e, 14, timeout);
    put_le16(e, 16, uint16_t(n));
    e[21] = lun;
    put_le16(e, 28, flags);
    // Shorter CDBs stay zero-padded; anything beyond 16 bytes is cut off.
    std::memcpy(e + 32, cdb.data(), std::min<size_t>(16, cdb.size()));
    put_le32(e, 48, bytes);
    if (n) {
        put_le64(e, 52, segments[0].address);
        put_le32(e, 60, segments[0].length);
    }
    for (size_t i = 1; i < n; ++i) {
        // Segment 5 lands in the second entry at offset 52, its length filling the last four
        // bytes; segment 6 opens the third entry at offset 4.
        uint8_t* x = &set[64 * (1 + (i - 1) / 5)];
        x[0] = 0x03;
        x[1] = 1;
        put_le64(x, 4 + 12 * ((i - 1) % 5), segments[i].address);
        put_le32(x, 12 + 12 * ((i - 1) % 5), segments[i].length);
    }
    return set;
}

std::vector<uint8_t> caching_ioctl(uint32_t handle, uint32_t requester, uint16_t function,
                                   uint64_t request, uint32_t request_bytes, uint64_t response,
                                   uint32_t response_bytes, uint32_t parameters) {
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x0B;
    e[1] = 1;
    put_le32(e.data(), 4, handle);
    put_le32(e.data(), 8, requester);
    put_le16(e.data(), 12, function);
    // Each byte count is stored twice, as its low 16 bits here and in full beside the buffer
    // address. A zero count also leaves the segment count and address zero.
    put_le16(e.data(), 14, uint16_t(request_bytes));
    put_le16(e.data(), 16, request_bytes ? 1 : 0);
    put_le16(e.data(), 18, uint16_t(response_bytes));
    put_le16(e.data(), 20, response_bytes ? 1 : 0);
    if (request_bytes)
        put_le64(e.data(), 24, request);
    put_le32(e.data(), 32, request_bytes);
    if (response_bytes)
        put_le64(e.data(), 36, response);
    put_le32(e.data(), 44, response_bytes);
    put_le32(e.data(), 48, parameters);
    return e;
}

}  // namespace sim::tavrin::testing
