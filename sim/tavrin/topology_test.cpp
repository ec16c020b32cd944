// Tests of the Tavrin firmware on a private loop and on a point-to-point link: the topology and
// address GET_ID reports, the logins the firmware makes on its own, the port list, I/O to a
// loop target by its loop ID, and loop re-initialisation (a LIP reset by mailbox 0x72, a port
// leaving the loop).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::command_entry;
using testing::DmaBuffer;
using testing::TavrinBench;

// Each test builds a simulated fabric, puts the adapter's host port on it, starts the firmware
// through TavrinBench and checks what it answers to raw mailbox commands and I/O entries. The
// fixture's helpers make the ports and the private loop, `port_list()` turns the firmware's port
// list into a map from port ID to loop ID, and `events_among()` reduces the bench's event log to
// chosen codes. The port has to be connected before `start()`, because the tests expect the logins
// to be in place once it returns. Simulated time moves on only as the bench or `host.run_for()`
// runs it, so tests of later events run the host and then call `service()` before they look.
fabric::Wwn kAdapterWwpn = 0x210000005E2532A0ull;

class TavrinTopology : public sim::testing::HostTest {
  protected:
    std::shared_ptr<fabric::HostPort> host_port(fabric::Fabric& fab) {
        fabric::HostPortConfig hc;
        hc.name = "tavrin0";
        hc.wwpn = kAdapterWwpn;
        // The node name is the port name with its top byte one lower: 0x210000005E2532A0 gives
        // 0x200000005E2532A0.
        hc.wwnn = kAdapterWwpn - 0x0100000000000000ull;
        return fab.add_host_port(hc);
    }
    // A `wwpn` of 0 means a port name derived from `n`. The node name comes from `n` in either
    // case, so a port name chosen by the caller leaves it unchanged.
    fabric::TargetConfig target(uint32_t n, fabric::Wwn wwpn = 0) {
        fabric::TargetConfig tc;
        tc.name = "tgt" + std::to_string(n);
        tc.wwpn = wwpn ? wwpn : fabric::make_wwpn(n);
        tc.wwnn = fabric::make_wwnn(n);
        fabric::LunConfig lc;
        lc.blocks = 1024;
        tc.luns.push_back(lc);
        return tc;
    }
    // The adapter's host port and targets tgt1..tgt<targets>, all on private loop "loop1" of `fab`.
    struct PrivateLoop {
        std::shared_ptr<fabric::HostPort> port;
        std::vector<fabric::Target*> targets;
    };
    // The adapter joins the loop before the targets do. The returned target pointers refer to
    // objects added to `fab`, so `fab` has to outlive the result.
    PrivateLoop private_loop(fabric::Fabric& fab, uint32_t targets) {
        fabric::Loop& loop = fab.add_loop({"loop1", 4});
        PrivateLoop pl{host_port(fab), {}};
        fab.attach(*pl.port, loop);
        for (uint32_t n = 1; n <= targets; ++n)
            pl.targets.push_back(&fab.add_target(target(n)));
        for (fabric::Target* t : pl.targets)
            fab.attach(*t, loop);
        return pl;
    }
};

TEST_F(TavrinTopology, PrivateLoopPortsAreLoggedInAndListedByLoopId) {
    fabric::Fabric fab(host);
    PrivateLoop loop = private_loop(fab, 2);
    fabric::Target& a = *loop.targets[0];
    fabric::Target& b = *loop.targets[1];
    TavrinBench bench(host);
    bench.adapter().connect(loop.port);
    ASSERT_TRUE(bench.start());

    auto id = bench.mailbox({0x0020, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(id);
    ASSERT_EQ(id->status(), 0x4000);
    EXPECT_EQ(id->mb[6], 0) << "private loop";
    EXPECT_EQ(id->mb[2] & 0xFF, loop.port->link().al_pa) << "own AL_PA";

    DmaBuffer list(host, 0x2828, "port list");
    uint64_t p = list.physical();
    // The buffer's 64-bit address is spread over four mailboxes: bits 31-16 in 2, 15-0 in 3, 63-48
    // in 6 and 47-32 in 7. An address of 0x123456780 gives 0x2345, 0x6780, 0 and 1. Mailbox 8 is
    // the buffer size, 0x2828 or 10,280 bytes, room for 257 entries of 40 bytes.
    auto pl = bench.mailbox({0x0075, 4, uint16_t(p >> 16), uint16_t(p), 0, 0, uint16_t(p >> 48),
                             uint16_t(p >> 32), 0x2828});
    ASSERT_TRUE(pl);
    ASSERT_EQ(pl->status(), 0x4000);
    ASSERT_EQ(pl->mb[1], 80) << "two 40-byte entries";
    // Loop IDs are masked to 11 bits below, so 0xFFFF cannot be one and marks "not found".
    uint16_t a_loop_id = 0xFFFF;
    for (int i = 0; i < 2; ++i) {
        const uint8_t* e = list.data() + 40 * i;
        // The port ID takes three bytes, lowest first, in bytes 8 to 10 of the entry.
        uint32_t pid = e[8] | (e[9] << 8) | (e[10] << 16);
        fabric::Wwn pn = 0;
        for (int k = 7; k >= 0; --k)
            pn = (pn << 8) | e[24 + k];  // least significant byte first
        EXPECT_LT(le16(e + 14) & 0x7FF, 0x7F0);
        // The two entries may come in either order; one that is not the first target's has to be
        // the second's.
        if (pid == a.port_id()) {
            EXPECT_EQ(pn, a.wwpn());
            a_loop_id = le16(e + 14) & 0x7FF;
        } else {
            EXPECT_EQ(pid, b.port_id());
        }
    }
    ASSERT_NE(a_loop_id, 0xFFFF);

    DmaBuffer in(host, 512, "read");
    std::vector<uint8_t> block(512, 0xC3);
    // The block is written straight to the LUN, so the pattern can reach `in` only through the
    // READ(10) of LBA 5 below.
    a.lun(0)->write_blocks(5, 1, block.data());
    // This TEST UNIT READY takes the pending unit attention; without it the READ would receive
    // that instead of its data.
    bench.submit(command_entry(1, a_loop_id, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    ASSERT_EQ(bench.wait_responses(1).size(), 1u);  // unit attention
    bench.submit(command_entry(2, a_loop_id, 0, {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 0x0002, 512,
                               {{in.physical(), 512}}));
    auto st = bench.wait_responses(1);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(le16(&st[0][8]), 0u);
    EXPECT_EQ(0, std::memcmp(in.data(), block.data(), 512));
}

// Loop IDs of the port list (GET_PORT_LIST), by port ID.
std::map<uint32_t, uint16_t> port_list(TavrinBench& bench, Host& host) {
    DmaBuffer list(host, 0x2828, "port list");
    uint64_t p = list.physical();
    auto pl = bench.mailbox({0x0075, 4, uint16_t(p >> 16), uint16_t(p), 0, 0, uint16_t(p >> 48),
                             uint16_t(p >> 32), 0x2828});
    std::map<uint32_t, uint16_t> out;
    // A refused or unanswered command gives an empty map, so the failure shows in the caller's
    // check of the size or of a port.
    if (!pl || pl->status() != 0x4000)
        return out;
    // The count is in bytes: 80 reads entries at 0 and 40 and stops at 80. It has to stay within
    // the 10,280 bytes of `list`, because nothing here limits it.
    for (unsigned at = 0; at + 40 <= pl->mb[1]; at += 40) {
        const uint8_t* e = list.data() + at;
        // Two entries with the same port ID collapse into one, the later winning, so the map's
        // size counts distinct port IDs.
        out[e[8] | (e[9] << 8) | (e[10] << 16)] = le16(e + 14) & 0x7FF;
    }
    return out;
}

// GET_PORT_LIST reads mailboxes 1-8 only: format 4 is the one served, and whatever mailbox 9
// still holds from an earlier command does not choose a virtual port.
TEST_F(TavrinTopology, PortListChecksItsFormatAndIgnoresMailboxNine) {
    fabric::Fabric fab(host);
    PrivateLoop loop = private_loop(fab, 1);
    TavrinBench bench(host);
    bench.adapter().connect(loop.port);
    ASSERT_TRUE(bench.start());
    DmaBuffer list(host, 0x2828, "port list");
    uint64_t p = list.physical();
    for (uint16_t format : {0, 1, 5}) {
        auto pl = bench.mailbox({0x0075, format, uint16_t(p >> 16), uint16_t(p), 0, 0,
                                 uint16_t(p >> 48), uint16_t(p >> 32), 0x2828});
        ASSERT_TRUE(pl);
        EXPECT_EQ(pl->status(), 0x4002) << "format " << format;
    }
    // A value's position in the list is its mailbox number, so the tenth value, 1, is the leftover
    // in mailbox 9.
    auto pl = bench.mailbox({0x0075, 4, uint16_t(p >> 16), uint16_t(p), 0, 0, uint16_t(p >> 48),
                             uint16_t(p >> 32), 0x2828, 1});
    ASSERT_TRUE(pl);
    EXPECT_EQ(pl->status(), 0x4000);
    EXPECT_EQ(pl->mb[1], 40) << "the physical port's one loop login";
}

// The codes of the asynchronous events seen, in order, among `codes`.
TEST_F(TavrinTopology, PortListAndGetIdFaultsChangeOnlyWhatTheyName) {
    fabric::Fabric fab(host);
    PrivateLoop loop = private_loop(fab, 1);
    TavrinBench bench(host);
    bench.adapter().connect(loop.port);
    ASSERT_TRUE(bench.start());
    // The entry uses the layout `port_list()` reads, with the loop ID low byte first: 0xFD, 0x07
    // becomes 0x07FD, which the 0x7FF mask leaves whole.
    std::array<uint8_t, 40> extra{};
    extra[8] = 0xE8;   // AL_PA of a port the loop does not hold
    extra[14] = 0xFD;  // loop ID 0x7FD
    extra[15] = 0x07;
    bench.adapter().faults().port_list_extra.push_back(extra);
    auto listed = port_list(bench, host);
    ASSERT_EQ(listed.size(), 2u) << "the target's entry and the appended one";
    EXPECT_EQ(listed.at(0xE8), 0x07FD);
    EXPECT_EQ(listed.count(loop.targets[0]->port_id()), 1u);

    // `port_list()` cannot be used with this fault: it would follow the count of 65,520 bytes past
    // its 10,280-byte buffer. The mailbox is therefore issued directly and only the count is
    // checked.
    bench.adapter().faults().port_list_count = 0xFFF0;
    DmaBuffer list(host, 0x2828, "port list");
    uint64_t p = list.physical();
    auto pl = bench.mailbox({0x0075, 4, uint16_t(p >> 16), uint16_t(p), 0, 0, uint16_t(p >> 48),
                             uint16_t(p >> 32), 0x2828});
    ASSERT_TRUE(pl);
    EXPECT_EQ(pl->mb[1], 0xFFF0) << "the count answered, whatever was written";

    bench.adapter().faults().get_id_topology = 7;
    auto id = bench.mailbox({0x0020, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(id);
    EXPECT_EQ(id->mb[6], 7);
    EXPECT_EQ(id->mb[2] & 0xFF, loop.port->link().al_pa) << "the rest as before";
}

// Order and repeats are kept and other codes dropped, so comparing the result with a list checks
// sequence and number at once, undisturbed by unrelated events.
std::vector<uint16_t> events_among(const TavrinBench& bench,
                                   std::initializer_list<uint16_t> codes) {
    std::vector<uint16_t> out;
    for (const auto& e : bench.async_events)
        if (std::find(codes.begin(), codes.end(), e[0]) != codes.end())
            out.push_back(e[0]);
    return out;
}

TEST_F(TavrinTopology, LipResetReinitialisesTheLoopAndEndsCommandsInFlight) {
    fabric::Fabric fab(host);
    PrivateLoop loop = private_loop(fab, 1);
    fabric::Target& a = *loop.targets[0];
    TavrinBench bench(host);
    bench.adapter().connect(loop.port);
    ASSERT_TRUE(bench.start());
    uint16_t a_loop_id = port_list(bench, host).at(a.port_id());
    bench.submit(command_entry(1, a_loop_id, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    ASSERT_EQ(bench.wait_responses(1).size(), 1u);  // unit attention

    // The target has to be silent while command 2 reaches it, which the 2 ms allow for; otherwise
    // the command would complete normally and leave nothing in flight. Normal mode returns before
    // the LIP so that the target can answer the new login.
    a.set_mode(fabric::TargetMode::kSilent);
    bench.submit(command_entry(2, a_loop_id, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}, 60));
    host.run_for(2 * kMillisecond);
    a.set_mode(fabric::TargetMode::kNormal);
    // Events from the start-up would otherwise be counted in the sequence expected below.
    bench.async_events.clear();
    const uint8_t own = loop.port->link().al_pa;
    // Mailbox 2 holds 0xFF above the adapter's own AL_PA, so an AL_PA of 0x01 would give 0xFF01.
    // The 0x8013 event has to carry the same value.
    auto lip = bench.mailbox({0x0072, 0x0008, uint16_t(0xFF00 | own), 0});
    ASSERT_TRUE(lip);
    EXPECT_EQ(lip->status(), 0x4000);
    auto st = bench.wait_responses(1);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(le16(&st[0][8]), 0x05u) << "reset";
    host.run_for(50 * kMillisecond);
    bench.service();

    std::vector<uint16_t> expected = {0x8013, 0x8010, 0x8011, 0x8014};
    EXPECT_EQ(events_among(bench, {0x8010, 0x8011, 0x8013, 0x8014}), expected);
    for (const auto& e : bench.async_events)
        if (e[0] == 0x8013) {
            EXPECT_EQ(e[1], 0xFF00 | own) << "the LIP reset primitive sent";
        }
    auto state = bench.mailbox({0x0069});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->mb[1], 3) << "ready again";
    EXPECT_EQ(port_list(bench, host).count(a.port_id()), 1u) << "logged in again";
    // The loop ID was read before the reset, so this also requires the target to be reachable
    // under its old ID afterwards.
    bench.submit(command_entry(3, a_loop_id, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    auto tur = bench.wait_responses(1);
    ASSERT_EQ(tur.size(), 1u);
    EXPECT_EQ(le16(&tur[0][8]), 0u);
}

TEST_F(TavrinTopology, PortThatLeavesTheLoopLeavesThePortList) {
    fabric::Fabric fab(host);
    PrivateLoop loop = private_loop(fab, 2);
    fabric::Target& a = *loop.targets[0];
    fabric::Target& b = *loop.targets[1];
    TavrinBench bench(host);
    bench.adapter().connect(loop.port);
    ASSERT_TRUE(bench.start());
    ASSERT_EQ(port_list(bench, host).size(), 2u);
    // The address is saved while the port is still on the loop, since the last check needs the one
    // it had there.
    const uint32_t b_id = b.port_id();
    bench.async_events.clear();
    fab.detach(b);
    host.run_for(50 * kMillisecond);
    bench.service();
    EXPECT_TRUE(bench.has_async(0x8010)) << "LIP";
    auto ports = port_list(bench, host);
    EXPECT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports.count(a.port_id()), 1u);
    EXPECT_EQ(ports.count(b_id), 0u);
}

TEST_F(TavrinTopology, LipResetOnAFabricIsAPortUpdate) {
    TavrinBench bench(host);
    bench.fabric();
    ASSERT_TRUE(bench.start());
    bench.async_events.clear();
    auto lip = bench.mailbox({0x0072, 0x0008, 0xFF00, 0});
    ASSERT_TRUE(lip);
    EXPECT_EQ(lip->status(), 0x4000);
    host.run_for(10 * kMillisecond);
    bench.service();
    // The LIP codes are in the filter though none is expected, so a loop event on a fabric would
    // fail the comparison.
    std::vector<uint16_t> expected = {0x8014};
    EXPECT_EQ(events_among(bench, {0x8010, 0x8011, 0x8012, 0x8013, 0x8014}), expected);
}

struct P2pCase {
    fabric::Wwn partner;
    uint32_t expected_own_id;
};

class TavrinPointToPoint : public TavrinTopology, public ::testing::WithParamInterface<P2pCase> {};

TEST_P(TavrinPointToPoint, HigherPortNameChoosesTheAddresses) {
    const P2pCase pc = GetParam();
    fabric::Fabric fab(host);
    auto hp = host_port(fab);
    // Only the partner's port name differs between the cases; the adapter's is fixed, so the
    // comparison of the two names decides who assigns the addresses.
    fabric::Target& t = fab.add_target(target(1, pc.partner));
    fab.connect_point_to_point(*hp, t);
    TavrinBench bench(host);
    bench.adapter().connect(hp);
    ASSERT_TRUE(bench.start());
    auto id = bench.mailbox({0x0020, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(id);
    ASSERT_EQ(id->status(), 0x4000);
    EXPECT_EQ(id->mb[6], 2) << "point to point";
    EXPECT_EQ(id->mb[2], pc.expected_own_id);
    // The test sends no login itself; the target must already hold a process login from the
    // address the adapter was given.
    EXPECT_TRUE(t.process_logged_in(pc.expected_own_id));
    EXPECT_EQ(bench.adapter().state().ports.at(1).login_state, 6);
}

// The adapter's name is 0x210000005E2532A0. The partner 0x21FF0000000000FF is higher, so it
// chooses and the adapter gets ID 2; against the lower name the adapter chooses and has ID 1.
INSTANTIATE_TEST_SUITE_P(Names, TavrinPointToPoint,
                         ::testing::Values(P2pCase{fabric::make_wwpn(1), 0x000001},
                                           P2pCase{0x21FF0000000000FFull, 0x000002}),
                         [](const ::testing::TestParamInfo<P2pCase>& info) {
                             // The case name depends only on the expected ID, and gtest needs
                             // unique names, so another case with ID 1 or 2 needs a different
                             // naming rule.
                             bool lower = info.param.expected_own_id == 1;
                             return lower ? "PartnerLower" : "PartnerHigher";
                         });

}  // namespace
}  // namespace sim::tavrin
