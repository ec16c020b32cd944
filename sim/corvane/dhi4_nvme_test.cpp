// FC-NVMe through the DHI-4 model against the fabric's NVMe port: link-service requests with
// GEN_REQUEST, CMD IUs by reference and embedded, data both ways, the short response, the
// optimised good entry and the ERSP with an error, and the firmware's checks of the WQE and IU.
#include <gtest/gtest.h>

#include "sim/corvane/testing/dhi4_fixture.h"
#include "sim/fabric/nvme/nvme_testing.h"

namespace sim::corvane::testing {
namespace {

namespace fc = sim::fabric;
namespace nv = sim::fabric::nvme;
using nv::testing::Command;

const std::string kSubNqn = "nqn.2026-01.test:sub1";

// Fixture that carries the state of one NVMe association through a test: start() builds the fabric
// and logs in, associate() fills the association, the connections and cntlid, and command() reads
// them. start() has to run first, since the other helpers post on queues and use a login it sets
// up.
class Dhi4Nvme : public Dhi4Lab {
  protected:
    static constexpr uint16_t kNvmeRpi = 3;
    nv::NvmePort* nvme = nullptr;
    // Both IU forms are posted here. wqe_nvme() refuses an embedded CMD IU on a queue whose
    // entries are under 128 bytes, so moving command() to an ordinary WQ would break the embedded
    // form.
    TestQueue wq128;
    uint64_t association = 0;
    // Connection identifiers by queue id, 0 for the admin queue and 1 for the I/O queue. Looking
    // up a queue that is not connected yields 0, which the test without the capability relies on
    // when it sends a command with no association.
    std::map<uint16_t, uint64_t> connection;
    // Next command sequence number per queue, starting at 0. It advances when the IU is built, so
    // a command the adapter refuses still uses one up.
    std::map<uint16_t, uint32_t> csn;
    uint16_t cntlid = 0;

    void start(bool nvme_capable = true) {
        Dhi4Config config;
        config.nvme = nvme_capable;
        build_custom(config, [&](fc::Fabric& net, fc::HostPort& host_port) {
            fc::SwitchConfig sc;
            sc.name = "sw1";
            sc.domain = 1;
            sw = &net.add_switch(sc);
            net.attach(host_port, *sw);
            nv::SubsystemConfig s;
            s.nqn = kSubNqn;
            // The last block is LBA 4095; the error test reads two blocks from there to run one
            // past the end.
            s.namespaces = {{.nsid = 1, .blocks = 4096, .block_size = 512}};
            nv::NvmePortConfig c;
            c.port.name = "nvme0";
            c.port.wwpn = fc::make_wwpn(0x200);
            c.port.wwnn = fc::make_wwnn(0x200);
            c.subsystems = {s};
            nvme = &nv::add_nvme_port(net, c);
            net.attach(nvme->target(), *sw);
        });
        bring_up();
        auto q = driver->create_wq(driver->cq[1].id, 128);
        ASSERT_TRUE(q);
        wq128 = *q;
        start_link();
        fabric_login();
        node_login(nvme->target().port_id(), kNvmeRpi);
        // A PRLI of one service parameter page: 4 header bytes and a 20-byte page (0x14) make the
        // 24 in byte 3. The accept checked below starts with 0x02.
        std::vector<uint8_t> prli(24);
        prli[0] = 0x20;
        prli[1] = 0x14;
        prli[3] = 24;
        prli[4] = 0x28;   // FC-NVMe
        prli[19] = 0x20;  // initiator function
        auto r = driver->els_request(nvme->target().port_id(), prli, kVpi, 1);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->cqe.status(), 0);
        ASSERT_EQ(r->response.at(0), 0x02);
    }

    // An LS request on WQ 1 as the FC-NVMe layer builds it: GEN_REQUEST with R_CTL 0x32 and
    // TYPE 0x28, word 15 repeating the request length.
    std::optional<WorkResult> ls(const std::vector<uint8_t>& payload) {
        uint16_t xri = driver->next_xri(), tag = driver->next_tag();
        DmaBlock request = driver->alloc(payload.size(), "test LS request");
        DmaBlock response = driver->alloc(56, "test LS response");
        std::memcpy(request.va, payload.data(), payload.size());
        // Entry 0 is the request and entry 1 takes the reply. 56 bytes are enough for the longest
        // accept read here, Create Association's, whose connection identifier ends at byte 48 + 8.
        driver->write_sgl(xri, {{request.pa, uint32_t(payload.size())}, {response.pa, 56}});
        std::array<uint32_t, 16> w{};
        w[0] = uint32_t(payload.size());
        w[1] = uint32_t(request.pa);
        w[2] = uint32_t(request.pa >> 32);
        w[3] = uint32_t(payload.size());
        w[5] = 0x32280000;
        w[6] = xri | uint32_t(kNvmeRpi) << 16;
        w[7] = (0xC2u << 8) | (2u << 16) | (4u << 24);
        w[9] = tag;
        w[10] = (1u << 9) | (1u << 13) | (1u << 14);
        w[11] = 8 | 0xFFFF0000u;
        w[15] = uint32_t(payload.size());
        driver->post_wqe(driver->wq[1], w);
        auto c = driver->wait_work(tag);
        if (!c)
            return std::nullopt;
        WorkResult out;
        out.cqe = *c;
        // nvme_ls_reply() reports the bytes it scattered in word 1, so the response is cut to what
        // arrived. A caller can therefore test its size before reading fields.
        out.response.assign(response.va, response.va + std::min<uint32_t>(c->w[1], 56));
        return out;
    }

    struct NvmeResult {
        Cqe cqe;
        std::vector<uint8_t> ersp;  // SGE 1 as the command left it
        std::vector<uint8_t> data;
    };
    enum class Form { kByReference, kEmbedded };

    // The CMD IU of `c` on queue `qid`, its WQE and SGL, posted on the 128-byte WQ; `edit`
    // may spoil the WQE, the IU or the SGL before the doorbell.
    std::optional<NvmeResult> command(
        uint16_t qid, Command c, Form form = Form::kByReference,
        const std::function<void(std::array<uint32_t, 32>&, uint8_t*,
                                 std::vector<Dhi4TestDriver::Sge>&)>& edit = {}) {
        uint16_t xri = driver->next_xri(), tag = driver->next_tag();
        // SQE bytes 2-3 are the command identifier; the XRI serves, being taken afresh for this
        // command. `c` is a copy, so a caller can reuse its own command, as associate() does with
        // the Connect.
        put_le16(c.sqe.data(), 2, xri);
        DmaBlock iu = driver->alloc(96, "test CMD IU");
        DmaBlock ersp = driver->alloc(32, "test ERSP");
        // A command without data still gets a one-byte block, so the allocation is never of zero
        // length; no SGE points to it, because the loop below adds none.
        DmaBlock data = driver->alloc(std::max<uint32_t>(c.data_length, 1), "test NVMe data");
        std::memset(iu.va, 0, 96);
        iu.va[0] = 0xFD;
        iu.va[1] = 0x28;
        put_be16(iu.va, 2, 24);
        // The flags have to agree with the WQE command chosen further down: 1 with 0x98, 2 with
        // 0x9A, 0 with 0x9C. wqe_nvme() refuses any other pairing.
        iu.va[7] = c.write ? 1 : c.data_length ? 2 : 0;
        put_be64(iu.va, 8, connection[qid]);
        put_be32(iu.va, 16, csn[qid]++);
        put_be32(iu.va, 20, c.data_length);
        // The SQE fills IU bytes 24 to 87, and the last 8 of the 96 stay zero. The IU's own fields
        // above are big-endian, while the SQE is little-endian.
        std::memcpy(iu.va + 24, c.sqe.data(), 64);
        if (c.write)
            std::memcpy(data.va, c.write_data.data(), c.data_length);
        std::vector<Dhi4TestDriver::Sge> sges{{iu.pa, 96}, {ersp.pa, 32}};
        // Data goes in pieces of at most 4096 bytes, with offsets that continue from one another
        // as wqe_nvme() demands. A transfer of 10000 bytes would give 4096, 4096 and 1808 at
        // offsets 0, 4096 and 8192.
        for (uint32_t off = 0; off < c.data_length; off += 4096)
            sges.push_back({data.pa_of(off), std::min<uint32_t>(4096, c.data_length - off), off});
        uint8_t command = c.write ? 0x98 : c.data_length ? 0x9A : 0x9C;
        std::array<uint32_t, 32> w{};
        // Length of the CMD IU plus the ERSP buffer, 96 + 32; the adapter refuses any other value,
        // whatever the amount of data.
        w[3] = 128;
        w[4] = c.data_length;
        w[6] = xri | uint32_t(kNvmeRpi) << 16;
        w[7] = (uint32_t(command) << 8) | (2u << 16) | (c.data_length ? 2u << 20 : 0) | (10u << 24);
        w[9] = tag;
        w[10] = (1u << 4) | (c.write ? (1u << 7) | (1u << 8) : 0) |
                (command == 0x9A ? (1u << 7) | (1u << 8) | (1u << 13) : 0);
        w[11] = (c.write ? 1u : 0u) | 0xFFFF0000u;
        if (form == Form::kByReference) {
            w[0] = 96;
            w[1] = uint32_t(iu.pa);
            w[2] = uint32_t(iu.pa >> 32);
            w[10] |= 1u << 14;
        } else {
            // The counterpart of embedded_iu(): words 16-29 carry IU bytes 4-19, 24-31 and 64-95.
            // The adapter makes up the rest itself, taking the data length from word 4, so SQE
            // bytes 8 to 39 as set by the caller do not travel in this form.
            w[0] = 0x01000038;
            w[1] = 64;
            w[10] |= 1u << 15;
            w[16] = le32(iu.va, 4);
            for (unsigned i = 0; i < 3; ++i)
                w[17 + i] = le32(iu.va, 8 + 4 * i);
            w[20] = le32(iu.va, 24);
            w[21] = le32(iu.va, 28);
            for (unsigned i = 0; i < 8; ++i)
                w[22 + i] = le32(iu.va, 64 + 4 * i);
        }
        // The edit sees the finished WQE, IU and SGL. In the embedded form the IU has already been
        // copied into the words, so changing the IU buffer has no effect there; cases that spoil
        // an IU byte must go by reference.
        if (edit)
            edit(w, iu.va, sges);
        driver->write_sgl(xri, sges);
        driver->post_wqe128(wq128, w);
        auto done = driver->wait_work(tag);
        if (!done)
            return std::nullopt;
        NvmeResult r;
        r.cqe = *done;
        // The adapter writes this buffer when it completes with the FCP response error status.
        // After a short response or an optimised good entry it holds nothing from the command.
        r.ersp.assign(ersp.va, ersp.va + 32);
        r.data.assign(data.va, data.va + c.data_length);
        return r;
    }

    // Create Association, admin Connect, CC.EN and CSTS.RDY, one I/O queue connected.
    void associate(uint16_t io_ratio) {
        std::vector<uint8_t> ca(1024);
        ca[0] = 0x03;
        // Lengths count what follows them: 1024 - 8 = 1016 for the descriptor list, and 1016 - 8 =
        // 1008 for its single descriptor.
        put_be32(ca.data(), 4, 1016);
        put_be32(ca.data(), 8, 3);
        put_be32(ca.data(), 12, 1008);
        put_be16(ca.data(), 16, 3);
        put_be16(ca.data(), 56, 0xFFFF);
        // Queue sizes are zero-based, so 31 stands for 32 entries. The Connect commands below give
        // the same size.
        put_be16(ca.data(), 58, 31);
        put_be64(ca.data(), 64, own_wwpn());
        const std::string host_nqn = "nqn.2026-01.test:host-a";
        std::memcpy(ca.data() + 80, host_nqn.data(), host_nqn.size());
        std::memcpy(ca.data() + 336, kSubNqn.data(), kSubNqn.size());
        auto a = ls(ca);
        ASSERT_TRUE(a);
        ASSERT_EQ(a->cqe.status(), 0);
        ASSERT_GE(a->response.size(), 56u);
        ASSERT_EQ(a->response[0], 0x02);
        association = be64(a->response.data(), 32);
        connection[0] = be64(a->response.data(), 48);

        Command connect = nv::testing::sqe(0x7F);
        connect.sqe[4] = 0x01;
        put_le16(connect.sqe.data(), 44, 31);
        std::vector<uint8_t> d(1024);
        put_be64(d.data(), 0, own_wwpn());
        // 0xFFFF asks the subsystem to pick a controller. The I/O queue's Connect must name the
        // one it picked, which is why that field is overwritten later.
        put_le16(d.data(), 16, 0xFFFF);
        std::memcpy(d.data() + 256, kSubNqn.data(), kSubNqn.size());
        std::memcpy(d.data() + 512, host_nqn.data(), host_nqn.size());
        connect = nv::testing::with_write(connect, d);
        auto r = command(0, connect);
        ASSERT_TRUE(r);
        // A Fabrics command always answers with an ERSP; a good one comes back folded.
        ASSERT_EQ(r->cqe.code(), 13);
        // Word 1 of the optimised entry is the first result dword of the NVMe completion; a
        // Connect returns the controller identifier in its low 16 bits.
        cntlid = uint16_t(r->cqe.w[1]);
        ASSERT_NE(nvme->associations().size(), 0u);
        ASSERT_TRUE(nvme->associations()[0].controller);
        EXPECT_EQ(cntlid, nvme->associations()[0].controller->cntlid);

        // Offset 0x14 is CC. The value sets EN (bit 0) with entry sizes as powers of two: 6 for
        // 64-byte submission entries and 4 for 16-byte completion entries.
        auto cc = command(0, nv::testing::NvmeHost::property_set(0x14, 0x00460001));
        ASSERT_TRUE(cc);
        ASSERT_TRUE(driver->run_until([&] {
            auto csts = command(0, nv::testing::NvmeHost::property_get(0x1C, false));
            // The code is tested before word 1, because that word holds the property value just in
            // an optimised entry; in other completions it is a byte count. Bit 0 of CSTS is RDY.
            return csts && csts->cqe.code() == 13 && (csts->cqe.w[1] & 1);
        }));

        // Two descriptors follow the 8-byte header: the association identifier (8 + 8 bytes) and
        // the connection parameters (8 + 48), together the 72 in the list length.
        std::vector<uint8_t> cc_io(80);
        cc_io[0] = 0x04;
        put_be32(cc_io.data(), 4, 72);
        put_be32(cc_io.data(), 8, 7);
        put_be32(cc_io.data(), 12, 8);
        put_be64(cc_io.data(), 16, association);
        put_be32(cc_io.data(), 24, 4);
        put_be32(cc_io.data(), 28, 48);
        put_be16(cc_io.data(), 32, io_ratio);
        put_be16(cc_io.data(), 72, 1);
        put_be16(cc_io.data(), 74, 31);
        auto io = ls(cc_io);
        ASSERT_TRUE(io);
        ASSERT_EQ(io->response.at(0), 0x02);
        connection[1] = be64(io->response.data(), 32);
        Command c1 = connect;
        put_le16(c1.sqe.data(), 42, 1);
        put_le16(c1.write_data.data(), 16, cntlid);
        auto q1 = command(1, c1);
        ASSERT_TRUE(q1);
        ASSERT_EQ(q1->cqe.code(), 13);
    }

    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        // i * 7 repeats every 256 bytes, so without the block number from i >> 9 all 512-byte
        // blocks would be alike and swapped blocks would go unnoticed. With seed 0x31, byte 0 is
        // 0x31 and byte 512 is 0x32.
        for (size_t i = 0; i < n; ++i)
            v[i] = uint8_t(seed + i * 7 + (i >> 9));
        return v;
    }
};

// Written embedded, read back by reference: the blocks reach the namespace and come back; the
// I/O queue's ERSP ratio of 4 turns three completions of four into the short response
// (status 0, the bytes moved in word 1) and the fourth into the optimised good entry.
TEST_F(Dhi4Nvme, VerifiedWriteAndReadInBothIuFormsWithShortAndOptimisedResponses) {
    start();
    ASSERT_NO_FATAL_FAILURE(associate(4));
    auto data = pattern(8 * 512, 0x31);
    // associate() has already sent commands through the same counter, so the test compares a
    // difference: one write and three reads make 4.
    uint64_t commands_before = adapter->state().stats.nvme_commands;
    std::vector<NvmeResult> done;
    auto w = command(1, nv::testing::NvmeHost::write(1, 16, 8, data), Form::kEmbedded);
    ASSERT_TRUE(w);
    done.push_back(*w);
    std::vector<uint8_t> stored(8 * 512);
    // Reads the namespace directly, past the adapter, so a write fault cannot be hidden by a
    // matching fault in the read path.
    nvme->subsystem(kSubNqn)->find_namespace(1)->read_blocks(16, 8, stored.data());
    EXPECT_EQ(stored, data);
    for (int i = 0; i < 3; ++i) {
        auto r = command(1, nv::testing::NvmeHost::read(1, 16, 8, 8 * 512), Form::kByReference);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, data) << "read " << i;
        done.push_back(*r);
    }
    // The queue's Connect was its first completion; the write and reads are its second to
    // fifth, so only the read that is the fourth completion carries an ERSP.
    unsigned optimised = 0, short_rsp = 0;
    for (const NvmeResult& r : done) {
        if (r.cqe.code() == 13) {
            ++optimised;
            EXPECT_EQ(r.cqe.w[1], 0u) << "result of a read or write";
            EXPECT_NE(r.cqe.w[2], 0u) << "response sequence number";
        } else {
            ++short_rsp;
            EXPECT_EQ(r.cqe.code(), 1);
            EXPECT_EQ(r.cqe.status(), 0);
            EXPECT_EQ(r.cqe.w[1], 8u * 512);
        }
    }
    EXPECT_EQ(optimised, 1u);
    EXPECT_EQ(short_rsp, 3u);
    EXPECT_EQ(adapter->state().stats.nvme_commands - commands_before, 4u);
    EXPECT_TRUE(adapter->state().protocol_errors.empty());
}

// A read beyond the namespace: the controller's ERSP (SCT 0, SC 0x80 LBA out of range) lands in
// SGE 1 and the command completes with status 1, word 2 the ERSP's 32 bytes.
TEST_F(Dhi4Nvme, AnErrorErspIsWrittenIntoItsBufferAndCompletesWithStatusOne) {
    start();
    ASSERT_NO_FATAL_FAILURE(associate(1));
    auto r = command(1, nv::testing::NvmeHost::read(1, 4095, 2, 1024));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cqe.code(), 1);
    EXPECT_EQ(r->cqe.status(), 1);
    EXPECT_EQ(r->cqe.w[2], 32u);
    EXPECT_EQ(be16(r->ersp.data(), 2), 8);
    uint16_t status = le16(r->ersp.data(), 30);
    // Bit 0 of the status field is the phase tag, SC is bits 1-8 and SCT bits 9-11. SC 0x80 with
    // SCT 0 thus appears as 0x100 in the low 12 bits.
    EXPECT_EQ((status >> 1) & 0xFF, 0x80);
    EXPECT_EQ((status >> 9) & 7, 0);
}

// Every field the firmware reads is checked: a wrong one ends the WQE with local reject 0x06
// and a protocol error, and nothing reaches the controller.
TEST_F(Dhi4Nvme, WrongFieldsOfTheWqeOrIuAreRefusedBeforeTheWire) {
    start();
    ASSERT_NO_FATAL_FAILURE(associate(1));
    using Edit =
        std::function<void(std::array<uint32_t, 32>&, uint8_t*, std::vector<Dhi4TestDriver::Sge>&)>;
    struct Case {
        const char* name;
        Form form;
        Edit edit;
    };
    // Each case spoils one aspect of a valid 1024-byte read, which has a single data entry, SGE 2,
    // at offset 0. A transfer length of 2048, for example, fails because the data SGEs still add
    // up to 1024.
    const Case cases[] = {
        {"IU format id", Form::kByReference, [](auto&, uint8_t* iu, auto&) { iu[0] = 0x08; }},
        {"IU length", Form::kByReference, [](auto&, uint8_t* iu, auto&) { iu[3] = 0x17; }},
        {"IU flags", Form::kByReference, [](auto&, uint8_t* iu, auto&) { iu[7] = 1; }},
        {"IU data length", Form::kByReference,
         [](auto&, uint8_t* iu, auto&) { put_be32(iu, 20, 512); }},
        {"descriptor length", Form::kByReference, [](auto& w, uint8_t*, auto&) { w[0] = 64; }},
        {"word 3", Form::kByReference, [](auto& w, uint8_t*, auto&) { w[3] = 96; }},
        {"embedded descriptor", Form::kEmbedded,
         [](auto& w, uint8_t*, auto&) { w[0] = 0x01000040; }},
        {"embedded offset", Form::kEmbedded, [](auto& w, uint8_t*, auto&) { w[1] = 32; }},
        {"transfer length", Form::kByReference, [](auto& w, uint8_t*, auto&) { w[4] = 2048; }},
        {"data SGE offset", Form::kByReference,
         [](auto&, uint8_t*, auto& sges) { sges[2].offset = 512; }},
        {"short ERSP entry", Form::kByReference,
         [](auto&, uint8_t*, auto& sges) { sges[1].length = 16; }},
        {"first data segment", Form::kByReference,
         [](auto& w, uint8_t*, auto& sges) {
             // The value 2 in bits 4-6 of word 11 makes the adapter compare words 13-15 with SGE
             // 2. The length is left right, so the address, 512 bytes off, is what fails.
             w[11] |= 2u << 4;
             w[13] = sges[2].length;
             w[14] = uint32_t(sges[2].address + 512);
             w[15] = uint32_t((sges[2].address + 512) >> 32);
         }},
    };
    expect_protocol_errors = true;
    for (const Case& c : cases) {
        size_t errors = adapter->state().protocol_errors.size();
        uint64_t commands = adapter->state().stats.nvme_commands;
        auto r = command(1, nv::testing::NvmeHost::read(1, 0, 2, 1024), c.form, c.edit);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->cqe.status(), 3) << c.name;
        EXPECT_EQ(r->cqe.w[2], 0x06u) << c.name;
        EXPECT_EQ(adapter->state().protocol_errors.size(), errors + 1) << c.name;
        // wqe_nvme() counts a command as its last step, after all checks, so an unchanged counter
        // shows that the WQE was refused.
        EXPECT_EQ(adapter->state().stats.nvme_commands, commands) << c.name;
    }
    // The first data segment repeated correctly is taken.
    auto good = command(1, nv::testing::NvmeHost::read(1, 0, 2, 1024), Form::kByReference,
                        [](auto& w, uint8_t*, auto& sges) {
                            w[11] |= 2u << 4;
                            w[13] = sges[2].length;
                            w[14] = uint32_t(sges[2].address);
                            w[15] = uint32_t(sges[2].address >> 32);
                        });
    ASSERT_TRUE(good);
    // Status 3 is the local reject, and its absence is all this asserts. The Connect used sequence
    // number 0 and the twelve refused reads 1 to 12, so this read goes out with 13.
    EXPECT_NE(good->cqe.status(), 3);
}

// An adapter without the capability refuses FC-NVMe WQEs of both kinds.
TEST_F(Dhi4Nvme, AnAdapterWithoutNvmeRefusesCommandsAndLinkServices) {
    start(false);
    expect_protocol_errors = true;
    std::vector<uint8_t> disconnect(48);
    disconnect[0] = 0x05;
    auto a = ls(disconnect);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cqe.status(), 3);
    EXPECT_EQ(a->cqe.w[2], 0x06u);
    // There is no association here, so the IU carries connection 0. That does not matter: the
    // capability is the first thing wqe_nvme() checks.
    auto r = command(0, nv::testing::NvmeHost::property_get(0x1C, false));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cqe.status(), 3);
    EXPECT_EQ(r->cqe.w[2], 0x06u);
    EXPECT_EQ(adapter->state().protocol_errors.size(), 2u);
    EXPECT_TRUE(nvme->last_ls(0x05) == std::nullopt);
}

// A controller's Disconnect arrives in the RQ pair as an FC-NVMe LS (R_CTL 0x32, TYPE 0x28)
// and a sequence send with R_CTL 0x33 on its exchange answers it.
TEST_F(Dhi4Nvme, AControllerDisconnectArrivesInTheRqPairAndIsAnsweredOnItsExchange) {
    start();
    ASSERT_NO_FATAL_FAILURE(associate(1));
    nvme->disconnect(association);
    ASSERT_TRUE(driver->run_until([&] {
        driver->service();
        return !driver->frames.empty();
    }));
    const ReceivedFrame f = driver->frames.front();
    EXPECT_EQ(f.r_ctl(), 0x32);
    EXPECT_EQ(f.type(), 0x28);
    EXPECT_EQ(f.s_id(), nvme->target().port_id());
    ASSERT_GE(f.payload.size(), 24u);
    EXPECT_EQ(f.payload[0], 0x05);
    EXPECT_EQ(be64(f.payload.data(), 16), association);

    uint16_t xri = driver->next_xri(), tag = driver->next_tag();
    DmaBlock reply = driver->alloc(24, "test LS accept");
    std::memset(reply.va, 0, 24);
    reply.va[0] = 0x02;
    // 16 bytes follow the 8-byte header: a descriptor with tag 1 and length 8, whose first word
    // repeats the first word of the request being accepted.
    put_be32(reply.va, 4, 16);
    put_be32(reply.va, 8, 1);
    put_be32(reply.va, 12, 8);
    std::memcpy(reply.va + 16, f.payload.data(), 4);
    driver->write_sgl(xri, {{reply.pa, 24}});
    std::array<uint32_t, 16> w{};
    w[0] = 24;
    w[1] = uint32_t(reply.pa);
    w[2] = uint32_t(reply.pa >> 32);
    w[5] = 0x33280000;
    w[6] = xri | uint32_t(kNvmeRpi) << 16;
    w[7] = (0x82u << 8) | (2u << 16) | (4u << 24);
    // The high half names the controller's exchange from the received frame, so the reply lands on
    // it; the low half is the driver's own tag, which wait_work() looks for.
    w[9] = tag | uint32_t(f.ox_id()) << 16;
    w[10] = (1u << 8) | (1u << 14);
    w[11] = 8 | 0xFFFF0000u;
    w[12] = 24;
    driver->post_wqe(driver->wq[1], w);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
    // The work completion speaks for the adapter's side alone, so the test also waits until the
    // controller has matched the reply to its Disconnect.
    ASSERT_TRUE(driver->run_until([&] {
        return !nvme->disconnects_sent().empty() && nvme->disconnects_sent().back().answered;
    }));
    EXPECT_TRUE(nvme->disconnects_sent().back().accepted);
}

}  // namespace
}  // namespace sim::corvane::testing
