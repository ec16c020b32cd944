// The main road through the Tavrin model on a fabric: power-on, reset, firmware load, control
// block, link up and ready, the name server and its GNN_FT/GPN_ID walk, a target login by login
// entry, and FCP WRITE and READ on request ring 0 with the data and status entries checked, then
// stop and restart. Further tests cover the completion statuses, sense data and ring faults.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::command_entry;
using testing::ct_entry;
using testing::DmaBuffer;
using testing::login_entry;
using testing::marker_entry;
using testing::ns_request;
using testing::TavrinBench;

// The value fits in one byte, so the hand-built entries further down set only byte 8 of the
// little-endian handle field. A value above 0xFF would need byte 9 there too.
constexpr uint16_t kTargetHandle = 0x81;
constexpr uint16_t kRead = 0x0002, kWrite = 0x0001;

class TavrinIo : public sim::testing::HostTest {
  protected:
    // A started adapter with one target logged in under kTargetHandle.
    void bring_up(TavrinBench& bench, fabric::Target& target) {
        // The ASSERT macros return without a value, which is why this helper is void. The port ID
        // comes straight from the target, with no name server query.
        ASSERT_TRUE(bench.start());
        bench.submit(login_entry(0x10, kTargetHandle, 0x0000, target.port_id()));
        auto st = bench.wait_responses(1);
        ASSERT_EQ(st.size(), 1u);
        ASSERT_EQ(st[0][0], 0x52);
        ASSERT_EQ(le16(&st[0][8]), 0u) << "login completion status";
        // Consume the unit attention of the target's power-on.
        bench.submit(command_entry(0x11, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
        ASSERT_EQ(bench.wait_responses(1).size(), 1u);
    }
    // Returns only the first response set. An empty vector means that no response came in time, so
    // indexing into the result is valid only after a size check.
    std::vector<uint8_t> run(TavrinBench& bench, const std::vector<uint8_t>& entries) {
        bench.submit(entries);
        auto got = bench.wait_responses(1);
        return got.empty() ? std::vector<uint8_t>{} : got[0];
    }
};

// Each step feeds the next: the port ID read here registers the FC-4 type, the name server walk
// finds the target's port ID, and the login uses that found ID. The commands then need the login
// and a spent unit attention, so the order of the blocks matters.
TEST_F(TavrinIo, MainRoadFromPowerOnToVerifiedWriteAndRead) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(7);
    ASSERT_TRUE(bench.start());
    EXPECT_TRUE(bench.has_async(0x8011)) << "link up";
    EXPECT_TRUE(bench.has_async(0x8014)) << "port update";

    // Own address and topology.
    auto id = bench.mailbox({0x0020, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(id);
    ASSERT_EQ(id->status(), 0x4000);
    // The 24-bit port ID is split over two registers: the low byte of mailbox 3 holds bits 23-16
    // and mailbox 2 the rest. With mb[3] = 0x0001 and mb[2] = 0x0200 the result is 0x010200.
    uint32_t own = (uint32_t(id->mb[3] & 0xFF) << 16) | id->mb[2];
    EXPECT_EQ(own, bench.host_port()->port_id());
    EXPECT_EQ(id->mb[6], 3) << "fabric topology";
    auto retry = bench.mailbox({0x0022});
    ASSERT_TRUE(retry);
    // The register counts in units of 100 ms, so 100 stands for 10 s.
    EXPECT_EQ(retry->mb[3], 100) << "R_A_TOV 10 s from the FLOGI accept";

    // Fabric port name (0x6A) and the name server's port database.
    auto fp = bench.mailbox({0x006A, 0x07FE, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(fp);
    ASSERT_EQ(fp->status(), 0x4000);
    uint64_t fport = 0;
    // The name's first byte sits in the low half of mailbox 2, so each register is byte-swapped
    // before it is shifted in. A register holding 0x0020 contributes 0x2000. Mailboxes 4 and 5 are
    // not part of the name.
    for (uint16_t mb : {fp->mb[2], fp->mb[3], fp->mb[6], fp->mb[7]})
        fport = (fport << 16) | uint16_t((mb << 8) | (mb >> 8));
    EXPECT_EQ(fport, bench.fabric_switch().fabric_port_name(0));
    DmaBuffer db(host, 64, "port database");
    uint64_t dbp = db.physical();
    // The 64-bit buffer address is scattered: mailbox 2 takes bits 31-16, 3 bits 15-0, 6 bits
    // 63-48 and 7 bits 47-32. Swapping the two pairs would aim the DMA at another address.
    auto ns_db = bench.mailbox({0x0064, 0x07FC, uint16_t(dbp >> 16), uint16_t(dbp), 0, 0,
                                uint16_t(dbp >> 48), uint16_t(dbp >> 32), 0, 0, 0});
    ASSERT_TRUE(ns_db);
    ASSERT_EQ(ns_db->status(), 0x4000);
    EXPECT_EQ(db.data()[2], 6) << "logged in to the name server";
    // The port ID is little-endian in the database: bytes 0xFC, 0xFF, 0xFF at offsets 8 to 10 give
    // 0xFFFFFC, the well-known address of the name server.
    EXPECT_EQ(db.data()[8] | (db.data()[9] << 8) | (db.data()[10] << 16), 0xFFFFFC);

    // RFT_ID on the ring, then GNN_FT by EXECUTE_COMMAND_IOCB.
    DmaBuffer ct(host, 4096, "CT buffer");
    // 52 bytes are the 16-byte CT header, the 4-byte port ID and the 32-byte FC-4 type bitmap.
    auto rft = ns_request(0x0217, own, 52);
    // The bitmap starts at offset 20 and consists of big-endian words. Bits 15-8 of word 0 are
    // therefore in byte 22, and type 8 is bit 0 of that byte.
    rft[22] = 0x01;  // FC-4 type 8
    std::memcpy(ct.data(), rft.data(), rft.size());
    // Request and reply share one buffer, the request at offset 0 and the reply at 2048. The reply
    // length of 16 covers the CT header alone, since an accept of RFT_ID carries no payload.
    auto rft_st = run(bench, ct_entry(0x21, 0x07FC, ct.physical(), 52, ct.physical(2048), 16));
    ASSERT_EQ(rft_st.size(), 64u);
    EXPECT_EQ(rft_st[0], 0x29);
    EXPECT_EQ(rft_st[2], 0x85) << "system byte echoed";
    EXPECT_EQ(le32(&rft_st[4]), 0x21u) << "handle echoed";
    EXPECT_EQ(le16(&rft_st[8]), 0u);
    EXPECT_EQ(ct.data()[2048 + 8] << 8 | ct.data()[2048 + 9], 0x8002) << "CT accept";
    // The registration is looked up in the fabric itself, so the check does not rest on the reply
    // alone.
    const fabric::NameServerEntry* mine = bench.fabric().name_server_entry(own);
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->is_fc4_type(8));

    DmaBuffer iocb(host, 128, "IOCB");
    // The CT header gives the room for the reply in 4-byte words without the header itself: (1024
    // - 16) / 4 = 252.
    auto gnn = ns_request(0x0173, 0x00000008, 20, uint16_t((1024 - 16) / 4));
    std::memcpy(ct.data(), gnn.data(), gnn.size());
    auto gnn_entry = ct_entry(0, 0x07FC, ct.physical(), 20, ct.physical(1024), 1024, 0x80);
    // The buffer holds two entries: the request fills bytes 0 to 63 and the status entry is
    // expected from byte 64. Its size must stay at least 128.
    std::memcpy(iocb.data(), gnn_entry.data(), 64);
    uint64_t ip = iocb.physical();
    auto ex = bench.mailbox({0x0054, 0x0040, uint16_t(ip >> 16), uint16_t(ip), 0, 0,
                             uint16_t(ip >> 48), uint16_t(ip >> 32)});
    ASSERT_TRUE(ex);
    ASSERT_EQ(ex->status(), 0x4000);
    EXPECT_EQ(iocb.data()[64], 0x29) << "status entry written behind the request";
    EXPECT_EQ(iocb.data()[66], 0x80);
    const uint8_t* rsp = ct.data() + 1024;
    ASSERT_EQ(rsp[8] << 8 | rsp[9], 0x8002);
    uint32_t found = 0;
    uint64_t node = 0;
    // The list starts behind the 16-byte CT header, and each 16-byte record has a control byte, a
    // 3-byte port ID, 4 reserved bytes and the 8-byte node name. The bound ends the walk after 63
    // records even when no record is marked as last.
    for (size_t at = 16; at + 16 <= 1024; at += 16) {
        uint32_t pid = (rsp[at + 1] << 16) | (rsp[at + 2] << 8) | rsp[at + 3];
        if (pid == target.port_id()) {
            found = pid;
            node = be64(rsp + at + 8);
        }
        // Bit 7 of the control byte marks the last record. It is tested after the comparison
        // because the target may be that last record.
        if (rsp[at] & 0x80)
            break;
    }
    ASSERT_EQ(found, target.port_id());
    EXPECT_EQ(node, target.wwnn());

    // GNN_FT gave the node name only, so the port name needs this second query. Its reply is 24
    // bytes: the 16-byte header and the name at offset 16.
    auto gpn = ns_request(0x0112, found, 20);
    std::memcpy(ct.data(), gpn.data(), gpn.size());
    auto gpn_st = run(bench, ct_entry(0x22, 0x07FC, ct.physical(), 20, ct.physical(2048), 24));
    ASSERT_EQ(le16(&gpn_st[8]), 0u);
    EXPECT_EQ(be64(ct.data() + 2048 + 16), target.wwpn());

    // Target login by login entry: FCP target function in I/O parameter 0.
    auto login = run(bench, login_entry(0x23, kTargetHandle, 0x0000, found));
    ASSERT_EQ(login[0], 0x52);
    EXPECT_EQ(le16(&login[8]), 0u);
    EXPECT_TRUE(le32(&login[20]) & 0x10) << "FCP target";
    EXPECT_TRUE(target.process_logged_in(own));
    // This reuses the buffer that held the name server's record, so from here on db describes the
    // target.
    auto tdb = bench.mailbox({0x0064, kTargetHandle, uint16_t(dbp >> 16), uint16_t(dbp), 0, 0,
                              uint16_t(dbp >> 48), uint16_t(dbp >> 32), 0, 0, 0});
    ASSERT_TRUE(tdb);
    EXPECT_EQ(db.data()[2], 6);
    EXPECT_EQ(be64(db.data() + 24), target.wwpn());

    // The first command after the target's power-on meets its unit attention (29/00).
    auto ua = run(bench, command_entry(0x30, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    ASSERT_EQ(ua.size(), 64u);
    // The 16-bit field at offset 22 carries the SCSI status in its low byte and validity flags
    // above it. A CHECK CONDITION with valid sense therefore shows as 0x0202, if no other flag is
    // set.
    EXPECT_EQ(le16(&ua[22]) & 0xFF, 0x02) << "CHECK CONDITION";
    EXPECT_TRUE(le16(&ua[22]) & 0x0200) << "sense valid";
    uint8_t sense[28];
    // complete_fcp stores sense as byte-swapped dwords from offset 36, and this undoes it. Sense
    // byte 2 is read from 36 + 0 + 3 - 2 = 37, and byte 12 from 36 + 12 + 3 - 0 = 51.
    for (size_t i = 0; i < 28; ++i)
        sense[i] = ua[36 + ((i & ~size_t{3}) + 3 - (i & 3))];
    // In fixed-format sense data the low four bits of byte 2 are the sense key, and byte 12 is the
    // additional sense code.
    EXPECT_EQ(sense[2] & 0x0F, 0x06) << "UNIT ATTENTION";
    EXPECT_EQ(sense[12], 0x29);

    // WRITE(10) of 8 blocks from two segments, READ(10) back through three.
    DmaBuffer out(host, 4096, "write data");
    DmaBuffer in(host, 4096, "read data");
    // Steps of 7 modulo 256 make neighbouring bytes differ, so data shifted by fewer than 256
    // bytes would fail the comparison.
    for (size_t i = 0; i < 4096; ++i)
        out.data()[i] = uint8_t(i * 7 + 3);
    // CDB bytes 2 to 5 are the big-endian block address, 16, and bytes 7 and 8 the block count, 8.
    // With 512-byte blocks that is the 4096 bytes given as the byte count.
    std::vector<uint8_t> write10 = {0x2A, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    // The segments add up to 4096 but split at 1000, inside the second block (bytes 512 to 1023),
    // so dsd_transfer has to cross a segment in the middle of a block. In a 0x18 entry gather_dsds
    // takes the first segment from the entry and the others from 0x0A continuations.
    auto w = run(bench, command_entry(0x31, kTargetHandle, 0, write10, kWrite, 4096,
                                      {{out.physical(), 1000}, {out.physical(1000), 3096}}));
    ASSERT_EQ(w.size(), 64u);
    EXPECT_EQ(w[0], 0x03);
    EXPECT_EQ(w[1], 1);
    EXPECT_EQ(le32(&w[4]), 0x31u);
    EXPECT_EQ(le16(&w[8]), 0u) << "complete";
    EXPECT_EQ(le16(&w[22]), 0u) << "SCSI status good";
    // Offset 60 is the last dword of the status entry's sense area. complete_fcp builds all 64
    // bytes from zero, so a written entry without sense has 0 here.
    EXPECT_NE(le32(&w[60]), 0xDEADDEADu) << "stamp overwritten";
    std::vector<uint8_t> lun_data(4096);
    // Reading the LUN directly checks the WRITE by itself; otherwise a matching error in the READ
    // path could hide one.
    target.lun(0)->read_blocks(16, 8, lun_data.data());
    EXPECT_EQ(0, std::memcmp(lun_data.data(), out.data(), 4096));

    std::vector<uint8_t> read10 = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    auto r = run(
        bench,
        command_entry(0x32, kTargetHandle, 0, read10, kRead, 4096,
                      {{in.physical(), 512}, {in.physical(512), 512}, {in.physical(1024), 3072}}));
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(le32(&r[4]), 0x32u);
    EXPECT_EQ(le16(&r[8]), 0u);
    EXPECT_EQ(0, std::memcmp(in.data(), out.data(), 4096));
    // complete_fcp counts a command whatever its outcome, so the three are the unit attention on
    // 0x30, the WRITE and the READ.
    EXPECT_EQ(bench.adapter().state().fcp_completed, 3u);

    // Stop and restart.
    auto stop = bench.mailbox({0x0014});
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status(), 0x4000);
    // The events from the first start are dropped, so the link-up checked below must come from the
    // restart.
    bench.async_events.clear();
    ASSERT_TRUE(bench.start());
    EXPECT_TRUE(bench.has_async(0x8011));
    // The test logs in again before it sends commands, because execute_command refuses a port
    // whose login state is not 6 with status 0x29.
    bench.submit(login_entry(0x24, kTargetHandle, 0x0000, found));
    auto relogin = bench.wait_responses(1);
    ASSERT_EQ(relogin.size(), 1u);
    EXPECT_EQ(le16(&relogin[0][8]), 0u);
    // The buffer still holds the data of the first READ. Without this clearing the comparison
    // would pass even if nothing were transferred.
    std::memset(in.data(), 0, 4096);
    auto r2 = run(
        bench, command_entry(0x33, kTargetHandle, 0, read10, kRead, 4096, {{in.physical(), 4096}}));
    EXPECT_EQ(le16(&r2[8]), 0u);
    EXPECT_EQ(0, std::memcmp(in.data(), out.data(), 4096));
}

TEST_F(TavrinIo, ShortInquiryIsAnUnderrunWithTheFcpResidual) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    DmaBuffer in(host, 255, "inquiry");
    // Byte 4 of the INQUIRY CDB allows 255 bytes, and the target has fewer to send. The shortfall
    // is what makes the command end as an underrun although its SCSI status is good.
    auto st = run(bench, command_entry(0x40, kTargetHandle, 0, {0x12, 0, 0, 0, 255, 0}, kRead, 255,
                                       {{in.physical(), 255}}));
    ASSERT_EQ(st.size(), 64u);
    EXPECT_EQ(le16(&st[8]), 0x15u) << "data underrun";
    uint16_t ss = le16(&st[22]);
    EXPECT_TRUE(ss & 0x0800) << "residual under";
    EXPECT_EQ(ss & 0xFF, 0u);
    // Offset 24 holds the residual from the target's FCP response. Offset 12 holds the one
    // complete_fcp works out as byte count minus bytes transferred. If 36 bytes had arrived, both
    // would be 255 - 36 = 219.
    uint32_t residual = le32(&st[24]);
    EXPECT_GT(residual, 0u);
    EXPECT_EQ(le32(&st[12]), residual) << "the firmware counted the same shortfall";
    // Standard INQUIRY data has the vendor identification from byte 8, so this shows that the
    // short transfer still delivered its data.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data() + 8), 5), "SIMFC");
}

TEST_F(TavrinIo, CheckConditionCarriesSenseInTheEntryAndAContinuation) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    // 40 bytes of sense exceed the 28 that fit in a status entry. The remaining 12 need (12 + 59)
    // / 60 = 1 continuation, which makes a set of 2 entries or 128 bytes.
    ForcedCompletion fc;
    fc.scsi_status = 0x02;
    fc.sense.resize(40);
    for (size_t i = 0; i < fc.sense.size(); ++i)
        fc.sense[i] = uint8_t(0x70 + i);
    // The forced completion goes to the next command that execute_command handles. It is queued
    // after bring_up, whose own TEST UNIT READY would otherwise use it up.
    bench.adapter().force_completion(fc);
    bench.submit(command_entry(0x41, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    auto got = bench.wait_responses(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& set = got[0];
    ASSERT_EQ(set.size(), 128u) << "status entry and one continuation";
    EXPECT_EQ(set[1], 2);
    uint16_t ss = le16(&set[22]);
    EXPECT_EQ(ss & 0xFF, 0x02);
    EXPECT_TRUE(ss & 0x0200) << "sense length valid";
    // The length field gives the whole sense, not the part held in this entry, so a reader knows
    // how much to take from continuations.
    EXPECT_EQ(le32(&set[28]), 40u);
    // The first 28 sense bytes as big-endian dwords from offset 36.
    for (size_t i = 0; i < 28; ++i)
        EXPECT_EQ(set[36 + ((i & ~size_t{3}) + 3 - (i & 3))], fc.sense[i]) << i;
    EXPECT_EQ(set[64], 0x10) << "status continuation";
    // Continuation entries carry their bytes in plain order from offset 4, without the dword swap
    // of the first entry.
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(set[64 + 4 + i], fc.sense[28 + i]) << i;
}

TEST_F(TavrinIo, CommandsToUnknownHandlesAndDownLinksFailWithPortStatuses) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    // No port was logged in under 0x0123. execute_command checks the link before the port, so
    // status 0x29 appears only while the link is up.
    auto st = run(bench, command_entry(0x50, 0x0123, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    EXPECT_EQ(le16(&st[8]), 0x29u) << "port logged out";

    // A silent target: the command waits; the link goes down and it ends as port unavailable.
    target.set_mode(fabric::TargetMode::kSilent);
    // The timeout of 60 s lies far beyond the time this test runs, so only the link going down can
    // end the command.
    bench.submit(command_entry(0x51, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}, 60));
    host.run_for(5 * kMillisecond);
    EXPECT_TRUE(bench.take_responses().empty());
    bench.adapter().link_down();
    auto down = bench.wait_responses(1);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(le16(&down[0][8]), 0x28u);
    host.run_for(2 * kMillisecond);
    bench.service();
    EXPECT_TRUE(bench.has_async(0x8012)) << "link down event";
    // The start in bring_up has already produced 0x8011 and 0x8014. Clearing them ensures that the
    // checks below see the events of this link_up.
    bench.async_events.clear();
    bench.adapter().link_up();
    host.run_for(20 * kMillisecond);
    bench.service();
    EXPECT_TRUE(bench.has_async(0x8011));
    EXPECT_TRUE(bench.has_async(0x8014));
}

TEST_F(TavrinIo, TimedOutCommandEndsWithTimeoutAndAnAbts) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    target.set_mode(fabric::TargetMode::kSilent);
    // The last argument is the command timeout in seconds. The first wait of 1.5 s must stay below
    // it, and the second adds up to 2 s, so the expiry at 2 s falls within the second.
    bench.submit(command_entry(0x52, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}, 2));
    host.run_for(1500 * kMillisecond);
    EXPECT_TRUE(bench.take_responses().empty());
    target.set_mode(fabric::TargetMode::kNormal);  // so that it counts the ABTS
    auto st = bench.wait_responses(1, 2 * kSecond);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(le16(&st[0][8]), 0x06u);
    // The status entry can be seen before the ABTS has reached the target, so the link gets a
    // little more time before the count is read.
    host.run_for(5 * kMillisecond);
    EXPECT_EQ(target.counters().abts_received, 1u);
}

TEST_F(TavrinIo, AbortEndsTheVictimAndAnswersItself) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    target.set_mode(fabric::TargetMode::kSilent);
    bench.submit(command_entry(0x60, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}, 60));
    host.run_for(2 * kMillisecond);
    // Byte 4 is the abort's own handle and byte 12 the handle of the command to abort. The own
    // handle must not be 0: execute_abort then ends the victim but posts no status for the abort
    // itself.
    std::vector<uint8_t> abort(64, 0);
    abort[0] = 0x33;
    abort[1] = 1;
    abort[4] = 0x61;
    abort[8] = kTargetHandle;
    abort[12] = 0x60;
    auto got = [&] {
        bench.submit(abort);
        return bench.wait_responses(2);
    }();
    // The order is fixed: execute_abort completes the victim first and posts its own status
    // afterwards. Had the victim not been found, there would be no entry for 0x60 and the abort
    // would end as incomplete.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(le32(&got[0][4]), 0x60u);
    EXPECT_EQ(le16(&got[0][8]), 0x05u) << "victim aborted";
    EXPECT_EQ(le32(&got[1][4]), 0x61u);
    EXPECT_EQ(le16(&got[1][8]), 0x00u) << "abort done";
}

TEST_F(TavrinIo, StatusEntryFaultsDropDuplicateAndStaleHandle) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    auto tur = [&](uint32_t handle) {
        return command_entry(handle, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {});
    };
    // This is a reference to the adapter's live fault settings, so each assignment below affects
    // the entries posted after it.
    auto& faults = bench.adapter().faults();
    faults.drop_status_entries = 1;
    bench.submit(tur(0x70));
    host.run_for(10 * kMillisecond);
    EXPECT_TRUE(bench.take_responses().empty()) << "dropped";

    faults.duplicate_status_entries = 1;
    bench.submit(tur(0x71));
    // Exactly two entries, both for 0x71, also show that the dropped status of 0x70 was not merely
    // held back.
    auto dup = bench.wait_responses(2);
    ASSERT_EQ(dup.size(), 2u);
    EXPECT_EQ(le32(&dup[0][4]), 0x71u);
    EXPECT_EQ(le32(&dup[1][4]), 0x71u);

    // The status of command 0x72 arrives under the handle 0x3FF, which no command of this test
    // used.
    faults.stale_handle = 0x3FF;
    auto stale = run(bench, tur(0x72));
    EXPECT_EQ(le32(&stale[4]), 0x3FFu);
}

TEST_F(TavrinIo, StatusEntryFaultOfOneTypeDropsOrDelaysOnlyThatType) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    auto tur = [&](uint32_t handle) {
        return command_entry(handle, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {});
    };
    auto adisc = [&](uint32_t handle) {
        return login_entry(handle, kTargetHandle, 0x0003, 0, 0x88);
    };
    auto& faults = bench.adapter().faults();
    // A dropped login-type entry: the command around it still completes.
    faults.status_entry_faults.push_back({0x52, 1, 0});
    bench.submit(adisc(0x80));
    // 0x81 is the command's own handle here. It equals kTargetHandle by number only, and the two
    // have nothing to do with each other.
    bench.submit(tur(0x81));
    auto got = bench.wait_responses(1);
    // The first wait can return as soon as one entry is there. The extra 10 ms and the merge would
    // reveal a login status that came after it.
    host.run_for(10 * kMillisecond);
    auto more = bench.take_responses();
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], 0x03) << "the command's status entry passes";
    EXPECT_EQ(le32(&got[0][4]), 0x81u);
    EXPECT_TRUE(faults.status_entry_faults.empty()) << "used up";

    // A delayed one arrives after later entries, with its handle and system byte.
    faults.status_entry_faults.push_back({0x52, 1, 50 * kMillisecond});
    bench.submit(adisc(0x82));
    bench.submit(tur(0x83));
    host.run_for(10 * kMillisecond);
    auto early = bench.take_responses();
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(le32(&early[0][4]), 0x83u);
    // Together with the 10 ms above this makes 60 ms, past the delay of 50 ms.
    host.run_for(50 * kMillisecond);
    auto late = bench.take_responses();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0][0], 0x52);
    EXPECT_EQ(late[0][2], 0x88);
    EXPECT_EQ(le32(&late[0][4]), 0x82u);
    EXPECT_EQ(le16(&late[0][8]), 0u) << "ADISC of a logged-in handle succeeds";

    // Once used up, entries of that type pass again.
    auto next = run(bench, adisc(0x84));
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(le32(&next[4]), 0x84u);
}

TEST_F(TavrinIo, FullResponseRingHoldsCompletionsUntilTheHostFreesSlots) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    std::vector<uint8_t> many;
    for (uint32_t h = 0; h < 70; ++h) {
        auto e = command_entry(0x100 + h, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {});
        many.insert(many.end(), e.begin(), e.end());
    }
    // The host takes no responses during the next 50 ms, so the ring fills: 63 entries are written
    // and the other 7 of 70 wait in the adapter's backlog.
    bench.submit(many);
    host.run_for(50 * kMillisecond);
    const auto& rq = bench.adapter().state().response_queues.at(0);
    EXPECT_EQ(rq.backlog.size(), 70u - 63u) << "one slot always stays free";
    auto got = bench.wait_responses(70);
    ASSERT_EQ(got.size(), 70u);
    // The handles 0x100 to 0x145 must come back in the order of submission, so the held entries
    // may neither overtake others nor get lost.
    for (uint32_t h = 0; h < 70; ++h)
        EXPECT_EQ(le32(&got[h][4]), 0x100 + h);
}

TEST_F(TavrinIo, StalledRingIsNotConsumedAndMarkersAreAccepted) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    // execute_marker only records the modifier byte and posts nothing, so a host must not wait for
    // an answer to a marker.
    bench.submit(marker_entry(2));
    host.run_for(kMillisecond);
    ASSERT_EQ(bench.adapter().state().markers.size(), 1u);
    EXPECT_EQ(bench.adapter().state().markers[0], 2);
    EXPECT_TRUE(bench.take_responses().empty()) << "markers are not answered";
    bench.adapter().faults().request_ring_stalled = true;
    bench.submit(command_entry(0x80, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    host.run_for(5 * kMillisecond);
    // The command has no data segments and takes one slot, so the out index trails the in index by
    // exactly one while the ring is stalled.
    EXPECT_EQ(bench.read32(0x20), bench.request_in() - 1u) << "out index stays";
    bench.adapter().faults().request_ring_stalled = false;
    // The in index has not changed; the write itself prompts the adapter to look at the ring
    // again.
    bench.write32(0x1C, bench.request_in());
    auto got = bench.wait_responses(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(bench.read32(0x20), bench.request_in());
}

TEST_F(TavrinIo, LunResetCompletesAsAStatusEntry) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    // This travels to the target as an FCP_CMND with a task management flag. The adapter keeps it
    // under its handle with bit 31 set, 0x80000090, apart from ordinary commands, but the status
    // entry returns the plain 0x90.
    std::vector<uint8_t> tm(64, 0);
    tm[0] = 0x14;
    tm[1] = 1;
    tm[4] = 0x90;
    tm[8] = kTargetHandle;
    tm[14] = 11;
    tm[18] = 0;     // LUN 0
    tm[24] = 0x10;  // LUN reset
    auto st = run(bench, tm);
    ASSERT_EQ(st.size(), 64u);
    EXPECT_EQ(st[0], 0x03);
    EXPECT_EQ(le32(&st[4]), 0x90u);
    EXPECT_EQ(le16(&st[8]), 0u);
}

}  // namespace
}  // namespace sim::tavrin

namespace sim::tavrin {
namespace {

// These tests start the adapter themselves instead of using bring_up, since one of them needs its
// own configuration and control block.
class TavrinIoVariants : public sim::testing::HostTest {};

// Scheme 11: the command IU and a segment list in host memory, the list in two physical pieces
// joined by a chain descriptor and ended by an all-zero descriptor.
TEST_F(TavrinIoVariants, HostMemoryCommandIuWithChainedSegmentList) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(9);
    ASSERT_TRUE(bench.start());
    bench.submit(login_entry(1, kTargetHandle, 0, target.port_id()));
    ASSERT_EQ(bench.wait_responses(1).size(), 1u);
    bench.submit(command_entry(2, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    ASSERT_EQ(bench.wait_responses(1).size(), 1u);  // unit attention

    std::vector<uint8_t> pattern(3 * 512);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i ^ 0x5A);
    // The blocks are placed in the LUN directly, so the test exercises only the READ path with its
    // host-memory structures.
    target.lun(0)->write_blocks(40, 3, pattern.data());

    DmaBuffer data(host, 3 * 512, "data");
    DmaBuffer iu(host, 64, "command IU");
    // A descriptor takes 12 bytes. The first piece holds two, one segment and the chain, and the
    // second holds three, two segments and the terminator.
    DmaBuffer list1(host, 24, "list piece 1");
    DmaBuffer list2(host, 36, "list piece 2");
    uint8_t* c = iu.data();
    c[1] = 0;      // LUN 0
    // For this entry type execute_command takes the data direction from byte 11 of the IU, which
    // replaces the direction bits read from the entry.
    c[11] = 0x02;  // read data
    uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 40, 0, 0, 3, 0};
    std::memcpy(c + 12, cdb, 10);
    c[28] = 0;
    c[29] = 0;
    c[30] = 0x06;
    c[31] = 0x00;  // FCP_DL 1536
    // A descriptor is a little-endian 64-bit address followed by a little-endian 32-bit length.
    auto dsd = [](uint8_t* at, uint64_t address, uint32_t length) {
        for (int i = 0; i < 8; ++i)
            at[i] = uint8_t(address >> (8 * i));
        for (int i = 0; i < 4; ++i)
            at[8 + i] = uint8_t(length >> (8 * i));
    };
    dsd(list1.data(), data.physical(0), 512);
    // gather_list treats the last descriptor of a piece as a chain while segments are still
    // missing. After one of three segments, this one therefore sends it to list2 with 36 bytes to
    // read.
    dsd(list1.data() + 12, list2.physical(), 36);  // chain: next piece, its bytes
    dsd(list2.data(), data.physical(512), 512);
    dsd(list2.data() + 12, data.physical(1024), 512);
    // The terminator also keeps the third segment from being last in its piece. Without it the
    // piece would have two descriptors, and with two of three segments found the last would be
    // followed as a chain. Its length of 512 is no multiple of 12, so the command would end with a
    // DMA error.
    std::memset(list2.data() + 24, 0, 12);  // terminator

    std::vector<uint8_t> e(64, 0);
    e[0] = 0x48;
    e[1] = 1;
    e[4] = 0x44;
    e[8] = kTargetHandle;
    e[10] = 30;
    e[12] = 3;            // three data segments
    // Without the segment list bit gather_dsds would take the descriptor at offset 52 as the only
    // data segment and fail the command, since the count is 3.
    e[24] = 0x02 | 0x04;  // read, segment list
    e[26] = 32;           // IU length
    uint64_t ip = iu.physical();
    for (int i = 0; i < 8; ++i)
        e[28 + i] = uint8_t(ip >> (8 * i));
    // The entry holds the byte count in little-endian order, while the IU holds the same 1536 in
    // big-endian order; the two must agree.
    e[44] = 0x00;
    e[45] = 0x06;  // byte count 1536
    uint64_t lp = list1.physical();
    for (int i = 0; i < 8; ++i)
        e[52 + i] = uint8_t(lp >> (8 * i));
    // This is the size of the first piece only. The size of the second comes from the chain
    // descriptor.
    e[60] = 24;
    bench.submit(e);
    auto st = bench.wait_responses(1);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(le32(&st[0][4]), 0x44u);
    EXPECT_EQ(le16(&st[0][8]), 0u);
    EXPECT_EQ(0, std::memcmp(data.data(), pattern.data(), pattern.size()));
}

// 24xx: in and out indexes travel through the pointer-update ring in host memory.
TEST_F(TavrinIoVariants, PointerUpdateRingCarriesQueueIndexes) {
    TavrinConfig cfg;
    cfg.device_id = 0x2432;
    TavrinBench bench(host, cfg);
    fabric::Target& target = bench.add_target(9);
    DmaBuffer pu(host, 512 * 4, "pointer-update ring");
    testing::IcbSpec icb;
    icb.pointer_update_ring = pu.physical();
    // The start is spelled out because the control block must name the update ring before the
    // firmware is initialized. The order is reset, firmware load, initialization, then the wait
    // for ready.
    ASSERT_TRUE(bench.reset_chip());
    FirmwareSpec fw;
    fw.segment1_words = 0x400;
    fw.segment2_words = 0x100;
    ASSERT_TRUE(bench.load_and_start(build_firmware(fw)));
    ASSERT_TRUE(bench.initialize(icb));
    ASSERT_TRUE(bench.wait_ready());
    EXPECT_EQ(bench.adapter().state().icb->pointer_update_entries, 512);

    auto entry = login_entry(1, kTargetHandle, 0, target.port_id());
    // The login goes into slot 0 by hand, so its in index reaches the adapter only through the
    // update ring.
    std::memcpy(bench.request_ring().data(), entry.data(), 64);
    // One update entry: request queue 0 in index 1.
    pu.data()[0] = 1;
    pu.data()[1] = 0;
    pu.data()[2] = 0;
    pu.data()[3] = 0x00;
    // Register 0x2C is the in index of the update ring itself. It is written after the entry is
    // complete in memory, because the adapter may read the entry from then on.
    bench.write32(0x2C, 1);
    ASSERT_TRUE(
        host.run_until([&] { return bench.read32(0x30) == 1; }, host.now() + 10 * kMillisecond));
    ASSERT_TRUE(
        host.run_until([&] { return bench.read32(0x20) == 1; }, host.now() + 10 * kMillisecond));
    // The response is read straight from ring memory and left unconsumed, so that the update entry
    // below is what moves the out index.
    ASSERT_TRUE(host.run_until([&] { return bench.response_ring().data()[0] == 0x52; },
                               host.now() + 100 * kMillisecond));
    // The response out index through the ring too (queue 0, bit 7 of byte 3).
    pu.data()[4] = 1;
    pu.data()[5] = 0;
    pu.data()[6] = 0;
    pu.data()[7] = 0x80;
    // The value is an index, not a count of new entries: slots 0 and 1 are now both filled.
    bench.write32(0x2C, 2);
    host.run_for(kMillisecond);
    EXPECT_EQ(bench.read32(0x30), 2u);
    EXPECT_EQ(bench.adapter().state().response_queues.at(0).out, 1);
}

// One request of each kind whose status entries a test may hold back: an ADISC by login entry
// (0x52), RFT_ID by CT pass-through (0x29) and SET_PARAMETERS by mailbox entry (0x39). Each
// status entry carries the request's type and handle.
struct HeldKind {
    const char* name;
    // This type selects the request to build, the status entries to hold back and the type
    // expected in the results, so the three stay in step.
    uint8_t type;
};

class TavrinHeldStatus : public TavrinIo, public ::testing::WithParamInterface<HeldKind> {
  protected:
    // The caller owns the CT buffer because the adapter reads the request and writes the reply
    // after this function has returned. Only the CT kind uses it.
    std::vector<uint8_t> request(TavrinBench& bench, DmaBuffer& ct, uint32_t handle) {
        switch (GetParam().type) {
            case 0x52:
                return login_entry(handle, kTargetHandle, 0x0003, 0, 0x88);
            case 0x29: {
                auto rft = ns_request(0x0217, bench.host_port()->port_id(), 52);
                rft[22] = 0x01;  // FC-4 type 8
                std::memcpy(ct.data(), rft.data(), rft.size());
                return ct_entry(handle, 0x07FC, ct.physical(), 52, ct.physical(2048), 16, 0x88);
            }
            default: {
                std::vector<uint8_t> e(64, 0);
                e[0] = 0x39;
                e[1] = 1;
                e[2] = 0x88;
                put_le32(&e[4], handle);
                // execute_mailbox_iocb reads mailbox 0 from offset 8. It records this request and
                // answers at once, without any exchange on the link.
                e[8] = 0x59;  // mailbox 0: SET_PARAMETERS
                return e;
            }
        }
    }
};

TEST_P(TavrinHeldStatus, DropsOrDelaysOnlyTheNamedKindAndOnlyAsOftenAsAsked) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    DmaBuffer ct(host, 4096, "CT buffer");
    auto tur = [&](uint32_t handle) {
        return command_entry(handle, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {});
    };
    const uint8_t type = GetParam().type;
    // Each call takes all that arrived in its time window, as pairs of type and handle in order of
    // arrival. Comparing the whole list also catches entries that should not be there.
    auto handles_after = [&](Nanoseconds t) {
        host.run_for(t);
        std::vector<std::pair<uint8_t, uint32_t>> got;
        for (const auto& e : bench.take_responses())
            got.push_back({e[0], le32(&e[4])});
        return got;
    };
    using Seen = std::vector<std::pair<uint8_t, uint32_t>>;

    // Two dropped, the third written; the command beside them is never held.
    bench.adapter().drop_status_of(type, 2);
    bench.submit(request(bench, ct, 0x90));
    bench.submit(request(bench, ct, 0x91));
    bench.submit(tur(0x92));
    EXPECT_EQ(handles_after(20 * kMillisecond), (Seen{{0x03, 0x92}}));
    bench.submit(request(bench, ct, 0x93));
    EXPECT_EQ(handles_after(20 * kMillisecond), (Seen{{type, 0x93}})) << "the count is used up";

    // Delayed: written 50 ms late, after the entries that followed it.
    bench.adapter().delay_status_of(type, 50 * kMillisecond);
    bench.submit(request(bench, ct, 0x94));
    bench.submit(tur(0x95));
    EXPECT_EQ(handles_after(20 * kMillisecond), (Seen{{0x03, 0x95}}));
    EXPECT_EQ(handles_after(40 * kMillisecond), (Seen{{type, 0x94}}));
    bench.submit(request(bench, ct, 0x96));
    EXPECT_EQ(handles_after(20 * kMillisecond), (Seen{{type, 0x96}}));
}

// The last argument turns each name into the suffix of its test, so a name must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, TavrinHeldStatus,
                         ::testing::Values(HeldKind{"Login", 0x52}, HeldKind{"CtPassThrough", 0x29},
                                           HeldKind{"MailboxEntry", 0x39}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::tavrin
