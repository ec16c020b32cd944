// Tests of the Tavrin firmware's virtual ports: control-block VPs and VP modify entries log in
// with FDISC and are reported by port-ID acquisition entries; VP control disables them; the VP
// database and GET_ID answer per VP; a VP logs in to the name server on its own handle.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::ct_entry;
using testing::DmaBuffer;
using testing::login_entry;
using testing::ns_request;
using testing::TavrinBench;

// The tests act as the driver: they start the bench, submit raw 64-byte entries or mailbox
// commands, and check response bytes at fixed offsets. Responses are taken in order, so each wait
// has to ask for exactly the entries its step produces or later checks would look at the wrong
// ones. VP 1 comes from the control block and VP 2 from a modify entry, with names that differ in
// the second byte. Fabric-side state, such as assigned IDs, name server entries and tapped
// sequences, confirms what the firmware reports.
const Name kVp1Port{0x21, 0x01, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
const Name kVp1Node{0x20, 0x01, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
const Name kVp2Port{0x21, 0x02, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
const Name kVp2Node{0x20, 0x02, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};

class TavrinNpiv : public sim::testing::HostTest {
  protected:
    // Keeps the port-ID acquisition entries (type 0x32) in arrival order, so that tests can index
    // them whatever else was posted between them.
    std::vector<std::vector<uint8_t>> reports(const std::vector<std::vector<uint8_t>>& entries) {
        std::vector<std::vector<uint8_t>> r;
        for (const auto& e : entries)
            if (e[0] == 0x32)
                r.push_back(e);
        return r;
    }
    // The report holds the port ID low byte first: bytes 03 02 01 give 0x010203.
    uint32_t id_of(const std::vector<uint8_t>& r) { return r[12] | (r[13] << 8) | (r[14] << 16); }
    // Starts the firmware on the bench's fabric with VP 1 (options 0x38) in the control block.
    bool start_with_vp1(TavrinBench& bench) {
        testing::IcbSpec icb;
        icb.vps.push_back({0x38, {kVp1Port, kVp1Node}});
        bench.fabric();
        return bench.start(icb);
    }
};

TEST_F(TavrinNpiv, ControlBlockVpAcquiresAPortIdAndIsReported) {
    TavrinBench bench(host);
    ASSERT_TRUE(start_with_vp1(bench));
    // Two reports are due: one of format 0, then the VP's own of format 1, which report_id posts
    // once the FDISC is answered.
    auto got = reports(bench.wait_responses(2));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][15], 0) << "format 0 first";
    EXPECT_EQ(got[1][15], 1);
    EXPECT_EQ(got[1][10], 1) << "VP index";
    EXPECT_EQ(got[1][11], 0) << "acquired";
    uint32_t vp_id = id_of(got[1]);
    EXPECT_NE(vp_id, bench.host_port()->port_id());
    const auto ids = bench.host_port()->assigned_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), vp_id), ids.end()) << "the fabric assigned it";

    // Mailbox 9 selects the VP. The ID comes back split, low 16 bits in mailbox 2 and the domain
    // in the low byte of mailbox 3: 0x010203 gives 0x0203 and 0x01.
    auto id = bench.mailbox({0x0020, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    ASSERT_TRUE(id);
    EXPECT_EQ(((id->mb[3] & 0xFF) << 16) | id->mb[2], int(vp_id));
    DmaBuffer db(host, 24, "vp database entry");
    uint64_t p = db.physical();
    // The buffer address is spread over four mailboxes: bits 31-16 in 2, 15-0 in 3, 63-48 in 6 and
    // 47-32 in 7. Mailbox 9 is the VP index.
    auto e = bench.mailbox({0x004A, 0, uint16_t(p >> 16), uint16_t(p), 0, 0, uint16_t(p >> 48),
                            uint16_t(p >> 32), 0, 1});
    ASSERT_TRUE(e);
    ASSERT_EQ(e->status(), 0x4000);
    EXPECT_EQ(le16(db.data()) & 1, 1) << "active";
    EXPECT_EQ(db.data()[2], 0x38);
    // Each dword of the name is byte-reversed in the database: i = 0 maps to offset 4 + 3, so the
    // name's leading 21 01 00 00 is stored as 00 00 01 21.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(db.data()[4 + ((i & ~3) + 3 - (i & 3))], kVp1Port[i]) << i;
    EXPECT_EQ(db.data()[20] << 16 | db.data()[21] << 8 | db.data()[22], int(vp_id))
        << "domain first";
    // VP 5 was never configured, so the same command has to fail instead of returning an empty
    // entry.
    auto missing = bench.mailbox({0x004A, 0, uint16_t(p >> 16), uint16_t(p), 0, 0,
                                  uint16_t(p >> 48), uint16_t(p >> 32), 0, 5});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status(), 0x4006);

    // The VP's port database of the fabric port (handle 0x7FE, mailbox 9 = VP index): logged
    // in, the F_Port's port name at 24 and the fabric's node name at 32, as the FDISC accept
    // gave them; a VP that has none is not found.
    DmaBuffer pdb(host, 64, "port database");
    const uint64_t q = pdb.physical();
    auto fport = bench.mailbox({0x0064, 0x07FE, uint16_t(q >> 16), uint16_t(q), 0, 0,
                                uint16_t(q >> 48), uint16_t(q >> 32), 0, 1});
    ASSERT_TRUE(fport);
    ASSERT_EQ(fport->status(), 0x4000);
    // 6 is the login state acquire_vp stores for the F_Port when the FDISC is accepted.
    EXPECT_EQ(pdb.data()[2], 6);
    const fabric::Switch& sw = bench.fabric_switch();
    const fabric::Wwn names[2] = {sw.fabric_port_name(0), sw.fabric_name()};
    // The switch keeps names as 64-bit numbers, and the port database holds them most significant
    // byte first, without the dword reversal of the VP database.
    for (int n = 0; n < 2; ++n)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(pdb.data()[24 + 8 * n + i], uint8_t(names[n] >> (56 - 8 * i))) << n << i;
    auto none = bench.mailbox({0x0064, 0x07FE, uint16_t(q >> 16), uint16_t(q), 0, 0,
                               uint16_t(q >> 48), uint16_t(q >> 32), 0, 5});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status(), 0x4006);
}

TEST_F(TavrinNpiv, VpModifyEnablesAndVpControlDisables) {
    TavrinBench bench(host);
    bench.add_target(1);
    ASSERT_TRUE(bench.start());
    std::vector<uint8_t> modify(64, 0);
    modify[0] = 0x31;
    modify[1] = 1;
    modify[2] = 0x80;
    modify[4] = 0x77;
    modify[9] = 0x20;  // flags bit 13
    modify[12] = 1;    // enable
    modify[13] = 1;
    modify[14] = 2;  // VP index
    modify[16] = 0x38;
    std::memcpy(&modify[20], kVp2Port.data(), 8);
    std::memcpy(&modify[28], kVp2Node.data(), 8);
    bench.submit(modify);
    // The modify status has to come first and the acquisition report second, since
    // execute_vp_modify completes the entry before it calls acquire_vp.
    auto got = bench.wait_responses(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][0], 0x31);
    EXPECT_EQ(le16(&got[0][10]), 0u);
    EXPECT_EQ(got[0][14], 2);
    ASSERT_EQ(got[1][0], 0x32);
    EXPECT_EQ(got[1][10], 2);
    EXPECT_EQ(got[1][11], 0);
    uint32_t vp_id = id_of(got[1]);

    // The VP logs in to the name server under its own 0x7FC and registers there.
    bench.submit(login_entry(0x78, 0x7FC, 0x0020, 0xFFFFFC, 0x85, 2));
    auto ns = bench.wait_responses(1);
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(le16(&ns[0][8]), 0u);
    DmaBuffer ct(host, 4096, "ct");
    auto rft = ns_request(0x0217, vp_id, 52);
    // Bit 8 of the FC-4 type map stands for FCP. The map starts at byte 20, after the 16-byte CT
    // header and the port ID, and its first word is big-endian, so types 8 to 15 are in byte 22
    // and type 8 is its lowest bit.
    rft[22] = 0x01;
    std::memcpy(ct.data(), rft.data(), rft.size());
    // Request and response share one buffer: 52 bytes go out from its start, and the 16-byte
    // answer, a bare CT header, lands at offset 2048.
    auto entry = ct_entry(0x79, 0x7FC, ct.physical(), 52, ct.physical(2048), 16);
    // The VP index makes the request leave from VP 2's login; handle 0x7FC alone does not say
    // which port's name server login is meant.
    entry[14] = 2;
    bench.submit(entry);
    auto st = bench.wait_responses(1);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0][14], 2) << "VP index echoed";
    // Looking the entry up by the VP's ID shows that the registration was made for the VP and not
    // for the physical port.
    const fabric::NameServerEntry* ne = bench.fabric().name_server_entry(vp_id);
    ASSERT_TRUE(ne);
    EXPECT_TRUE(ne->is_fc4_type(8));

    std::vector<uint8_t> control(64, 0);
    control[0] = 0x30;
    control[1] = 1;
    control[2] = 0x80;
    control[4] = 0x7A;
    // execute_vp_control takes any non-zero command as a disable.
    control[12] = 11;  // disable
    control[14] = 1;
    control[16] = 0x02;  // bit for VP index 2
    bench.submit(control);
    // Only the control status is expected: the reply to the VP's LOGO just ends its exchange and
    // posts nothing to the driver.
    auto off = bench.wait_responses(1);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0][0], 0x30);
    EXPECT_EQ(le16(&off[0][10]), 0u);
    auto id = bench.mailbox({0x0020, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0});
    ASSERT_TRUE(id);
    EXPECT_EQ(id->status(), 0x4005);
    EXPECT_EQ(id->mb[1], 0x1B) << "ID no longer acquired";
}

TEST_F(TavrinNpiv, FabricWithoutFreeIdsReportsAFailedAcquisition) {
    TavrinBench bench(host);
    // This has to be set before the fabric is brought up in start_with_vp1. The physical port
    // still logs in, so two reports are expected as in the successful case, and only the status of
    // the second differs.
    bench.switch_config.npiv_ids_per_port = 0;
    ASSERT_TRUE(start_with_vp1(bench));
    auto got = reports(bench.wait_responses(2));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1][10], 1);
    EXPECT_EQ(got[1][11], 1) << "acquisition failed";
}

}  // namespace
}  // namespace sim::tavrin

namespace sim::tavrin {
namespace {

TEST_F(TavrinNpiv, FlogiAcceptIsHandedToTheDriverWhenAsked) {
    TavrinBench bench(host);
    testing::IcbSpec icb;
    icb.options3 |= 0x0004;
    bench.fabric();
    ASSERT_TRUE(bench.start(icb));
    // The 116-byte accept does not fit in the report, so it follows in two continuation entries.
    // Each has room for 60 bytes after its 4-byte header, which splits the payload into 60 and 56.
    auto got = bench.wait_responses(3);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_EQ(got[0][0], 0x32);
    EXPECT_EQ(got[0][10], 0) << "physical port";
    EXPECT_EQ(got[0][15], 1);
    EXPECT_EQ(le16(&got[0][38]) & 0x1FF, 116) << "payload size";
    EXPECT_EQ(got[1][0], 0x6F);
    EXPECT_EQ(got[2][0], 0x6F);
    // The credit is in payload bytes 6 and 7. Reversing the second dword puts byte 7 at entry
    // offset 8 and byte 6 at 9, so a little-endian read gives the value directly.
    EXPECT_EQ(le16(&got[1][8]), bench.fabric_switch().config().bb_credit)
        << "attached port's BB credit";
    EXPECT_EQ(got[1][4 + 3], 0x02) << "LS_ACC code in the first dword, reversed";
}

TEST_F(TavrinNpiv, EvfpFromTheSwitchIsAnsweredThroughAnEvfpEntry) {
    TavrinBench bench(host);
    bench.fabric();
    ASSERT_TRUE(bench.start());
    DmaBuffer buf(host, 512, "EVFP buffer");
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x79;
    e[1] = 1;
    e[4] = 0x21;
    e[10] = 0xFE;
    e[11] = 0x07;
    e[18] = 0x10;  // GET_VSAN_PARAMETERS
    uint64_t bp = buf.physical();
    // Both data segments, at 40 and 52, name the same buffer; each is an 8-byte address followed
    // by a 4-byte length.
    for (int i = 0; i < 8; ++i)
        e[40 + i] = e[52 + i] = uint8_t(bp >> (8 * i));
    e[49] = e[61] = 0x02;  // 512 bytes
    bench.submit(e);
    auto st = bench.wait_responses(1);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0][0], 0x79);
    EXPECT_EQ(le16(&st[0][8]), 0u);
    EXPECT_EQ(st[0][18], 0x10);
    // The VF_ID map starts at the most significant bit: VF_ID 0 would be 0x80, and VF_ID 1 is
    // 0x40.
    EXPECT_EQ(buf.data()[0], 0x40) << "VF_ID 1 allowed";

    std::vector<fabric::Sequence> seen;
    // The tap goes in before the switch sends its EVFP, so that the firmware's answer is among the
    // recorded sequences.
    bench.fabric().add_tap([&](const fabric::Sequence& s) { seen.push_back(s); });
    bench.fabric().send_evfp(bench.host_port()->port_id());
    auto pure = bench.wait_responses(1);
    ASSERT_EQ(pure.size(), 1u);
    ASSERT_EQ(pure[0][0], 0x51);
    EXPECT_EQ(pure[0][47], 0x7F) << "EVFP's command code where the driver reads it";
    EXPECT_EQ(le16(&pure[0][12]) & 0xFFF, 24 + 32) << "frame size: header and the SYNC payload";
    ASSERT_EQ(pure[0].size(), 128u) << "the payload's end in one continuation entry";
    EXPECT_EQ(pure[0][64], 0x10);
    // The address ties the answer to the exchange the switch opened. The rest of the entry,
    // including handle 0x7FE and both segments, is reused from the first request.
    std::memcpy(&e[24], &pure[0][16], 4);  // receive exchange address
    e[4] = 0x22;
    e[18] = 0x40;  // START_EVFP_RESPONSE
    // The first payload byte is the ELS command code, here LS_ACC, which the search through the
    // tapped sequences looks for.
    buf.data()[0] = 0x02;
    bench.submit(e);
    auto rsp = bench.wait_responses(1);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(le16(&rsp[0][8]), 0u);
    bool answered = false;
    // A zero completion status shows only that the entry was processed; finding the accept on the
    // fabric, sent from the host port's ID, shows that it really went out.
    for (const auto& s : seen)
        if (s.s_id == bench.host_port()->port_id() && s.is_els_reply() && s.command() == 0x02)
            answered = true;
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace sim::tavrin
