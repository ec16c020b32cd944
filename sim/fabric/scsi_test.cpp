// SCSI targets over FCP: unit attentions, INQUIRY and VPD pages, REPORT LUNS addressing
// forms, capacities, READ/WRITE with residuals and bursts, T10 protection information,
// persistent reservations, task management, ABTS and REC, and CHECK CONDITION for the rest.
#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/scsi.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::testing {
namespace {

// The address follows from the set-up below: domain 1 from the switch, area 1 from the port the
// target is attached to, port byte 0. Moving the target to another switch port changes it.
constexpr PortId kTarget = 0x010100;

// Only number 0 gets the serial "SER0", whose four bytes the unit serial number test expects. The
// other LUNs keep an empty one.
LunConfig lun(uint64_t number, uint64_t blocks, uint32_t bs = 512, uint8_t pi = 0,
              LunAddressing a = LunAddressing::kPeripheral) {
    LunConfig c;
    c.lun = number;
    c.blocks = blocks;
    c.block_size = bs;
    c.protection_type = pi;
    c.addressing = a;
    c.vendor = "SIMFC";
    c.product = "RAM DISK";
    c.serial = number == 0 ? "SER0" : "";
    return c;
}

// Every test gets a new switch, initiator and target. The members are initialised in declaration
// order, and both `n` and `t` use `sw`, so `sw` has to stay first. Switch port 0 holds "hba" and
// port 1 the target; tests that add initiators use ports 2 and 3.
class ScsiTest : public FabricTest {
  protected:
    Switch& sw = add_switch("sw1", 1);
    std::unique_ptr<ScriptedNport> n = nport("hba", make_wwpn(1), &sw, 0);
    Target& t = [&]() -> Target& {
        TargetConfig c;
        c.name = "t";
        c.wwpn = make_wwpn(0x10);
        c.wwnn = make_wwnn(0x10);
        c.max_burst = 1024;
        // Each LUN serves a different case: 0 is plain, 1 has type 1 protection, 300 is too large
        // for the one-byte peripheral form and has 4,096-byte blocks, and 0x12345 exceeds the 14
        // bits of the flat form. Tests depend on these sizes, for example 0x7ff as the last block
        // of LUN 0.
        c.luns = {lun(0, 2048), lun(1, 4096, 512, 1), lun(300, 1000, 4096, 0, LunAddressing::kFlat),
                  lun(0x12345, 5ull << 32, 512, 0, LunAddressing::kExtended)};
        Target& tt = fabric.add_target(c);
        fabric.attach(tt, sw, 1);
        return tt;
    }();

    // The logins build on each other, so the order is fixed: fabric login, port login, then
    // process login. Power-on unit attentions are still pending afterwards, which is why most
    // tests begin with clear_ua for each LUN they use.
    void SetUp() override {
        ASSERT_TRUE(n->link_up());
        ASSERT_TRUE(n->flogi());
        ASSERT_TRUE(n->plogi(kTarget));
        ASSERT_TRUE(n->prli(kTarget));
    }
    // The all-zero CDB is TEST UNIT READY, which moves no data. It works on behalf of `n` only and
    // drops the result, so a failure here shows up in the next checked command.
    void clear_ua(uint64_t l) { n->scsi_retry_ua(kTarget, l, hex("00 00 00 00 00 00"), 0); }
    // `read` is the number of bytes the initiator expects (FCP_DL), independent of the length
    // coded in the CDB. Tests make the two differ to provoke residuals.
    ScriptedNport::ScsiResult cmd(uint64_t l, const std::string& cdb, uint32_t read = 0,
                                  const Bytes& write = {}) {
        return n->scsi(kTarget, l, hex(cdb), read, write);
    }
    // A second initiator "hba2" on F_Port 2, logged in to the target with LUN 0's power-on
    // unit attention cleared; null (and a failure) when a login step fails.
    std::unique_ptr<ScriptedNport> other_initiator() {
        auto other = nport("hba2", make_wwpn(2), &sw, 2);
        bool logged_in =
            other->link_up() && other->flogi() && other->plogi(kTarget) && other->prli(kTarget);
        // EXPECT and an explicit return are used because ASSERT macros need a function returning
        // void. The && chain stops at the first failed login step.
        EXPECT_TRUE(logged_in) << "hba2 did not log in to the target";
        if (!logged_in)
            return nullptr;
        other->scsi_retry_ua(kTarget, 0, hex("00 00 00 00 00 00"), 0);
        return other;
    }
};

// The ASSERT leaves only this helper, not the calling test, which goes on with its next statement.
void expect_check(const ScriptedNport::ScsiResult& r, uint8_t key, uint8_t asc, uint8_t ascq) {
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.status, 0x02);
    EXPECT_EQ(r.sense_key(), key);
    EXPECT_EQ(r.asc(), asc);
    EXPECT_EQ(r.ascq(), ascq);
}

TEST_F(ScsiTest, PowerOnUnitAttentionIsReportedOncePerLunAndNotToInquiry) {
    // INQUIRY goes first, with the attention still pending, so that the next command proves it was
    // neither reported nor consumed here.
    auto inq = cmd(0, "12 00 00 00 60 00", 96);
    EXPECT_EQ(inq.status, 0);
    expect_check(cmd(0, "00 00 00 00 00 00"), 0x6, 0x29, 0x00);
    EXPECT_EQ(cmd(0, "00 00 00 00 00 00").status, 0);
    // REQUEST SENSE on another LUN returns its unit attention as data and clears it.
    auto rs = cmd(1, "03 00 00 00 12 00", 18);
    EXPECT_EQ(rs.status, 0);
    // In fixed-format sense, 0x70 marks a current error, the low half of byte 2 is the sense key,
    // and bytes 12 and 13 are ASC and ASCQ. The status stays GOOD because the sense travels as
    // ordinary data.
    EXPECT_EQ(slice(rs.data, 0, 3), hex("70 00 06"));
    EXPECT_EQ(slice(rs.data, 12, 2), hex("29 00"));
    EXPECT_EQ(cmd(1, "00 00 00 00 00 00").status, 0);
    // After a reset every LUN reports it again.
    t.power_on_reset();
    // No new login comes before this command, so the reset is expected to leave the logins in
    // place.
    expect_check(cmd(1, "00 00 00 00 00 00"), 0x6, 0x29, 0x00);
}

TEST_F(ScsiTest, ChangedInquiryDataIsReportedOnceAndInquiryShowsTheNewBytes) {
    EXPECT_EQ(cmd(0, "12 00 00 00 ff 00", 255).data.size(), 96u);
    // Taking the power-on attention first leaves nothing else pending on LUN 0, so the later 3F/03
    // can only stem from the changed INQUIRY data.
    expect_check(cmd(0, "00 00 00 00 00 00"), 0x6, 0x29, 0x00);  // power-on first
    t.change_inquiry_vendor_specific(0, hex("01 02 03"));
    // INQUIRY itself is answered (with the new bytes after byte 95) and leaves the attention.
    auto inq = cmd(0, "12 00 00 00 ff 00", 255);
    ASSERT_EQ(inq.data.size(), 99u);
    EXPECT_EQ(slice(inq.data, 96, 3), hex("01 02 03"));
    // The additional length counts the bytes after byte 4: 99 - 5 = 94.
    EXPECT_EQ(inq.data[4], 94);
    expect_check(cmd(0, "00 00 00 00 00 00"), 0x6, 0x3F, 0x03);
    EXPECT_EQ(cmd(0, "00 00 00 00 00 00").status, 0);
    // LUN 1 reports only its power-on attention.
    expect_check(cmd(1, "00 00 00 00 00 00"), 0x6, 0x29, 0x00);
    EXPECT_EQ(cmd(1, "00 00 00 00 00 00").status, 0);
}

TEST_F(ScsiTest, InquiryAnswersStandardDataAndVpdPages) {
    auto std_inq = cmd(1, "12 00 00 00 ff 00", 255);
    ASSERT_EQ(std_inq.data.size(), 96u);
    // Byte 4 is 0x5b = 91, that is 96 - 5. Byte 5 carries the PROTECT bit.
    EXPECT_EQ(slice(std_inq.data, 0, 8), hex("00 00 06 12 5b 01 00 02"));  // PROTECT on LUN 1
    // Vendor (8), product (16) and revision (4) are fixed-width fields padded with spaces, 28
    // characters in all.
    EXPECT_EQ(std::string(std_inq.data.begin() + 8, std_inq.data.begin() + 36),
              "SIMFC   RAM DISK        1.00");
    auto pages = cmd(1, "12 01 00 00 ff 00", 255);
    EXPECT_EQ(pages.data, hex("00 00 00 04  00 80 83 86"));
    auto serial = cmd(0, "12 01 80 00 ff 00", 255);
    EXPECT_EQ(serial.data, hex("00 80 00 04  53 45 52 30"));
    auto ids = cmd(0, "12 01 83 00 ff 00", 255);
    // A 4-byte page header, then three designators. The first two have 4 bytes of header and an
    // 8-byte name each, so the second begins at 4 + 12 = 16.
    ASSERT_EQ(ids.data.size(), 4u + 12 + 12 + 8);
    EXPECT_EQ(slice(ids.data, 4, 4), hex("01 03 00 08"));
    EXPECT_EQ(ids.data[8] >> 4, 6);  // NAA 6
    // 0x93 combines the protocol-valid bit, association 1 (target port) and type 3 (NAA). The name
    // that follows is the target's port name.
    EXPECT_EQ(slice(ids.data, 16, 12), hex("01 93 00 08  21 00 00 00 5e 00 00 10"));
    auto ext = cmd(1, "12 01 86 00 ff 00", 255);
    EXPECT_EQ(slice(ext.data, 4, 1), hex("07"));  // SPT type 1, all checks
    expect_check(cmd(0, "12 01 99 00 ff 00", 255), 0x5, 0x24, 0x00);
    // A LUN that does not exist: peripheral qualifier 011b.
    auto absent = cmd(7, "12 00 00 00 24 00", 36);
    // 0x7F is the qualifier 011b shifted left by 5 (0x60) plus the unknown device type 0x1F.
    EXPECT_EQ(absent.data[0], 0x7F);
    expect_check(cmd(7, "00 00 00 00 00 00"), 0x5, 0x25, 0x00);
}

TEST_F(ScsiTest, ReportLunsUsesEachLunsAddressingMethod) {
    // LUN 0 still has its power-on attention pending here, yet REPORT LUNS is expected to answer
    // with GOOD.
    auto r = cmd(0, "a0 00 00 00 00 00 00 00 01 00 00 00", 256);
    ASSERT_EQ(r.status, 0);
    // The list length 0x20 is four entries of 8 bytes. Flat addressing sets 0x4000, so 300 (0x12c)
    // becomes 0x412c; the extended form puts 0xd2 before the three bytes of the number.
    EXPECT_EQ(r.data, hex("00 00 00 20 00 00 00 00"
                          "00 00 00 00 00 00 00 00"     // 0, peripheral
                          "00 01 00 00 00 00 00 00"     // 1, peripheral
                          "41 2c 00 00 00 00 00 00"     // 300, flat
                          "d2 01 23 45 00 00 00 00"));  // 0x12345, extended flat
    // The flat and extended forms address those LUNs.
    clear_ua(300);
    auto cap = cmd(300, "25 00 00 00 00 00 00 00 00 00", 8);
    // READ CAPACITY returns the last block address, not the count: 1,000 blocks give 0x3e7,
    // followed by the block size 0x1000.
    EXPECT_EQ(cap.data, hex("00 00 03 e7 00 00 10 00"));
    expect_check(cmd(0, "a0 00 00 00 00 00 00 00 00 08 00 00", 8), 0x5, 0x24, 0x00);  // too short
}

TEST_F(ScsiTest, CapacitiesReportSizeAndProtection) {
    clear_ua(1);
    auto rc16 = cmd(1, "9e 10 00 00 00 00 00 00 00 00 00 00 00 20 00 00", 32);
    // 0xfff is 4,096 - 1. In byte 12 the value 0x01 means protection enabled, with the type field
    // 0 standing for type 1.
    EXPECT_EQ(slice(rc16.data, 0, 14), hex("00 00 00 00 00 00 0f ff  00 00 02 00  01 00"));
    auto rc10 = cmd(0, "25 00 00 00 00 00 00 00 00 00", 8);
    clear_ua(0);
    rc10 = cmd(0, "25 00 00 00 00 00 00 00 00 00", 8);
    EXPECT_EQ(rc10.data, hex("00 00 07 ff 00 00 02 00"));
}

TEST_F(ScsiTest, ReadsAndWritesCarryResidualsAndStayInRange) {
    clear_ua(0);
    Bytes data(4 * 512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i ^ 0x5A);
    // WRITE (10) of 4 blocks in bursts of 1,024 bytes (two XFER_RDY).
    auto w = cmd(0, "2a 00 00 00 00 10 00 00 04 00", 0, data);
    ASSERT_EQ(w.status, 0);
    // The earlier clear_ua moves no data, so the XFER_RDYs found belong to this write: 2,048 bytes
    // / 1,024 per burst = 2.
    size_t xfer_rdy = std::count_if(n->received.begin(), n->received.end(), [](const Sequence& s) {
        return s.r_ctl == rctl::kDataDescriptor;
    });
    EXPECT_EQ(xfer_rdy, 2u);
    // READ (12) with a larger FCP_DL: underrun residual.
    auto r = cmd(0, "a8 00 00 00 00 10 00 00 00 04 00 00", 4096);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(r.flags & 0x08, 0x08);
    // 4,096 bytes expected minus 2,048 delivered.
    EXPECT_EQ(r.residual, 2048u);
    // READ (6) with a smaller FCP_DL: the first bytes only, overrun residual.
    auto r6 = cmd(0, "08 00 00 10 04 00", 1024);
    ASSERT_EQ(r6.status, 0);
    EXPECT_EQ(r6.data, slice(data, 0, 1024));
    EXPECT_EQ(r6.flags & 0x04, 0x04);
    EXPECT_EQ(r6.residual, 1024u);
    // A write that offers less data than the CDB asks for moves nothing.
    auto short_w = cmd(0, "2a 00 00 00 00 20 00 00 04 00", 0, Bytes(512, 0xEE));
    expect_check(short_w, 0x5, 0x24, 0x00);
    // The CDB asks for 4 * 512 = 2,048 bytes but only 512 are offered, which counts as an overrun.
    EXPECT_EQ(short_w.flags & 0x04, 0x04);
    auto after = cmd(0, "28 00 00 00 00 20 00 00 01 00", 512);
    // Blocks from 0x20 on were not written before, so zeros instead of 0xEE show that not even the
    // first block was stored.
    EXPECT_EQ(after.data, Bytes(512, 0));
    // Out of range, and unknown operation codes.
    expect_check(cmd(0, "28 00 00 00 07 ff 00 00 02 00", 1024), 0x5, 0x21, 0x00);
    expect_check(cmd(0, "d7 00 00 00 00 00", 0), 0x5, 0x20, 0x00);
}

// Block with T10 protection tuple: guard (CRC-16), application tag, reference tag.
Bytes protected_block(uint8_t fill, uint32_t ref, bool bad_guard = false) {
    Bytes b(512, fill);
    // The guard covers the 512 data bytes only, so it has to be computed before the tuple is
    // appended to the same buffer.
    uint16_t guard = t10_crc16(b.data(), b.size());
    if (bad_guard)
        guard ^= 1;
    b.push_back(uint8_t(guard >> 8));
    b.push_back(uint8_t(guard));
    b.push_back(0);
    b.push_back(0);
    // The reference tag is big-endian like the guard. The finished block has 512 + 8 = 520 bytes.
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(ref >> (24 - 8 * i)));
    return b;
}

TEST_F(ScsiTest, T10ProtectionIsCheckedOnWriteAndReturnedOnRead) {
    clear_ua(1);
    // The guard of an all-zero 512-byte block is 0 for this CRC; a 0x01 fill checks the table.
    EXPECT_EQ(t10_crc16(Bytes(512, 0).data(), 512), 0x0000);
    // The nine digits "123456789" are the customary check input for CRCs.
    EXPECT_EQ(t10_crc16(hex("31 32 33 34 35 36 37 38 39").data(), 9), 0xD0DB);
    // With type 1 protection the reference tag must equal the low 32 bits of the block address,
    // hence 8 and 9 for a write starting at block 8.
    Bytes two = protected_block(0x11, 8);
    Bytes b9 = protected_block(0x22, 9);
    two.insert(two.end(), b9.begin(), b9.end());
    ASSERT_EQ(cmd(1, "2a 20 00 00 00 08 00 00 02 00", 0, two).status, 0);  // WRPROTECT 001
    // Two blocks with their tuples: 2 * 520 = 1,040 bytes.
    auto back = cmd(1, "28 20 00 00 00 08 00 00 02 00", 1040);
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.data, two);
    // Without RDPROTECT the data comes without tuples.
    auto plain = cmd(1, "28 00 00 00 00 08 00 00 01 00", 512);
    EXPECT_EQ(plain.data, Bytes(512, 0x11));
    // A wrong guard or reference tag is refused and nothing is stored.
    expect_check(cmd(1, "2a 20 00 00 00 10 00 00 01 00", 0, protected_block(0x33, 16, true)), 0xB,
                 0x10, 0x01);
    // The guard is right here, but tag 17 does not match block 16 (0x10), so the code is 10/03 and
    // not 10/01.
    expect_check(cmd(1, "2a 20 00 00 00 10 00 00 01 00", 0, protected_block(0x33, 17)), 0xB, 0x10,
                 0x03);
    EXPECT_EQ(cmd(1, "28 00 00 00 00 10 00 00 01 00", 512).data, Bytes(512, 0));
    // Only the good protected transfers count: one write, one read.
    const Lun* pi_lun = t.lun(1);
    ASSERT_TRUE(pi_lun);
    // The counter goes up per command, not per block: the two-block write counts once.
    EXPECT_EQ(pi_lun->protected_writes(), 1u);
    EXPECT_EQ(pi_lun->protected_reads(), 1u);
    // Protection fields on a LUN without protection are invalid.
    clear_ua(0);
    expect_check(cmd(0, "28 20 00 00 00 00 00 00 01 00", 520), 0x5, 0x24, 0x00);
}

TEST_F(ScsiTest, ModeSenseAndStartStopUnit) {
    clear_ua(0);
    auto ms = cmd(0, "1a 00 08 00 ff 00", 255);
    ASSERT_EQ(ms.status, 0);
    // The length byte excludes itself: 4 header bytes, 8 of descriptor and 20 of caching page make
    // 32, so 0x1f.
    EXPECT_EQ(slice(ms.data, 0, 4), hex("1f 00 10 08"));  // length, DPOFUA, 8-byte descriptor
    EXPECT_EQ(slice(ms.data, 4, 8), hex("00 00 08 00 00 00 02 00"));
    EXPECT_EQ(slice(ms.data, 12, 3), hex("08 12 04"));  // caching page, WCE
    expect_check(cmd(0, "1a 00 19 00 ff 00", 255), 0x5, 0x24, 0x00);
    // Bit 0 of byte 4 is START. While the unit is stopped, media access fails with 04/02 until a
    // start command arrives.
    ASSERT_EQ(cmd(0, "1b 00 00 00 00 00").status, 0);  // stop
    expect_check(cmd(0, "28 00 00 00 00 00 00 00 01 00", 512), 0x2, 0x04, 0x02);
    ASSERT_EQ(cmd(0, "1b 00 00 00 01 00").status, 0);  // start
    EXPECT_EQ(cmd(0, "28 00 00 00 00 00 00 00 01 00", 512).status, 0);
}

TEST_F(ScsiTest, PersistentReservationKeepsOtherInitiatorsOut) {
    auto other = other_initiator();
    ASSERT_TRUE(other);
    clear_ua(0);
    Bytes reg(24, 0);
    // For the first registration the reservation key in bytes 0 to 7 stays zero. Later actions,
    // such as `res` below, must carry the registered key there.
    wire::put64(reg, 8, 0xAB);                                             // service action key
    ASSERT_EQ(cmd(0, "5f 00 00 00 00 00 00 00 18 00", 0, reg).status, 0);  // REGISTER
    Bytes res(24, 0);
    wire::put64(res, 0, 0xAB);
    ASSERT_EQ(cmd(0, "5f 01 03 00 00 00 00 00 18 00", 0, res).status,
              0);  // RESERVE, exclusive access
    // Exclusive access bars reads as well as writes from other initiators, so a plain READ is
    // enough to show the conflict.
    auto blocked = other->scsi(kTarget, 0, hex("28 00 00 00 00 00 00 00 01 00"), 512);
    EXPECT_EQ(blocked.status, 0x18);
    auto keys = cmd(0, "5e 00 00 00 00 00 00 00 ff 00", 255);
    EXPECT_EQ(slice(keys.data, 4, 12), hex("00 00 00 08  00 00 00 00 00 00 00 ab"));
    auto rsv = cmd(0, "5e 01 00 00 00 00 00 00 ff 00", 255);
    // The 8-byte header is followed by the key (8), 4 obsolete bytes and one reserved byte, which
    // puts scope and type at 21.
    EXPECT_EQ(rsv.data[21], 0x03);
    ASSERT_EQ(cmd(0, "5f 02 03 00 00 00 00 00 18 00", 0, res).status, 0);  // RELEASE
    EXPECT_EQ(other->scsi(kTarget, 0, hex("28 00 00 00 00 00 00 00 01 00"), 512).status, 0);
}

TEST_F(ScsiTest, LunResetAbortsAndRaisesUnitAttentionForOtherInitiators) {
    auto other = other_initiator();
    ASSERT_TRUE(other);
    clear_ua(0);
    // There is no CDB; the last argument is the task management flags byte, here LOGICAL UNIT
    // RESET.
    auto tmf = n->scsi(kTarget, 0, {}, 0, {}, 0x10);
    ASSERT_TRUE(tmf.completed);
    EXPECT_EQ(tmf.flags & 0x01, 0x01);
    // The response code is byte 3 of the response information.
    EXPECT_EQ(tmf.rsp_info, hex("00 00 00 00 00 00 00 00"));  // function complete
    EXPECT_EQ(cmd(0, "00 00 00 00 00 00").status, 0);         // the sender sees none
    expect_check(other->scsi(kTarget, 0, hex("00 00 00 00 00 00"), 0), 0x6, 0x29, 0x03);
    auto unknown = n->scsi(kTarget, 0, {}, 0, {}, 0x80);
    EXPECT_EQ(unknown.rsp_info, hex("00 00 00 04 00 00 00 00"));  // not supported
}

TEST_F(ScsiTest, AbtsAndRecFollowTheExchange) {
    clear_ua(0);
    // A silent target takes the command but does not answer, which leaves an exchange open for REC
    // and ABTS to find.
    t.set_mode(TargetMode::kSilent);
    Sequence c;
    c.r_ctl = rctl::kUnsolicitedCmd;
    c.type = fctype::kFcp;
    c.d_id = kTarget;
    c.s_id = n->id();
    c.f_ctl = fctl::kRequest;
    c.ox_id = 0x0abc;
    // 32 zero bytes form a complete FCP_CMND: LUN 0, TEST UNIT READY, no data.
    c.payload.assign(32, 0);
    n->port().send(c);
    settle();
    EXPECT_EQ(t.open_exchanges(), 1u);
    // Going back to normal lets the target answer the REC; the exchange opened earlier stays open.
    t.set_mode(TargetMode::kNormal);
    auto rec = n->els(kTarget, hex("13 00 00 00  00 01 00 00  0a bc ff ff"));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->command(), els::kLsAcc);
    EXPECT_EQ(slice(rec->payload, 4, 2), hex("0a bc"));
    // Originator address 0x010000 (the initiator), a reserved byte, then responder address
    // 0x010100 (the target).
    EXPECT_EQ(slice(rec->payload, 9, 7), hex("01 00 00  00 01 01 00"));
    Sequence abts;
    abts.r_ctl = rctl::kBlsAbts;
    abts.d_id = kTarget;
    abts.s_id = n->id();
    abts.f_ctl = fctl::kRequest;
    abts.ox_id = 0x0abc;
    auto acc = n->exchange(abts);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->r_ctl, rctl::kBlsBaAcc);
    EXPECT_EQ(slice(acc->payload, 4, 2), hex("0a bc"));
    EXPECT_EQ(slice(acc->payload, 10, 2), hex("ff ff"));
    EXPECT_EQ(t.open_exchanges(), 0u);
    abts.ox_id = 0x0bad;
    auto rjt = n->exchange(abts);
    ASSERT_TRUE(rjt);
    EXPECT_EQ(rjt->r_ctl, rctl::kBlsBaRjt);
    auto rec_unknown = n->els(kTarget, hex("13 00 00 00  00 01 00 00  0b ad ff ff"));
    // LS_RJT with reason 0x09, unable to perform the request, and explanation 0x17, invalid
    // OX_ID-RX_ID combination.
    EXPECT_EQ(rec_unknown->payload, hex("01 00 00 00 00 09 17 00"));
}

// An ABTS from the initiator for its exchange OX_ID.
Sequence abts_for(const std::unique_ptr<ScriptedNport>& from, uint16_t ox_id) {
    Sequence s;
    s.r_ctl = rctl::kBlsAbts;
    s.d_id = kTarget;
    s.s_id = from->id();
    s.f_ctl = fctl::kRequest;
    s.ox_id = ox_id;
    return s;
}

TEST_F(ScsiTest, TargetThatIgnoresAbtsKeepsTheExchangeAndAnswersNothing) {
    clear_ua(0);
    t.set_mode(TargetMode::kSilent);
    // Borrows the addressing fields from the ABTS helper, then turns the sequence into a command
    // by replacing R_CTL, type and payload.
    Sequence c = abts_for(n, 0x0abd);
    c.r_ctl = rctl::kUnsolicitedCmd;
    c.type = fctype::kFcp;
    c.payload.assign(32, 0);
    n->port().send(c);
    settle();
    ASSERT_EQ(t.open_exchanges(), 1u);
    // Normal mode is restored first, so the missing answer below comes from the ignore setting and
    // not from silence.
    t.set_mode(TargetMode::kNormal);
    t.set_ignore_abts(true);
    Sequence abts = abts_for(n, 0x0abd);
    EXPECT_FALSE(n->exchange(abts, 5 * kMillisecond));
    EXPECT_EQ(t.open_exchanges(), 1u);
    // An ignored ABTS is still counted as received.
    EXPECT_EQ(t.counters().abts_received, 1u);
    t.set_ignore_abts(false);
    auto acc = n->exchange(abts);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->r_ctl, rctl::kBlsBaAcc);
    EXPECT_EQ(t.open_exchanges(), 0u);
}

TEST_F(ScsiTest, TaskManagementAnswerCodeCanBeForced) {
    clear_ua(0);
    // The previous LUN reset test gets code 0x00 for the same request, so 0x04 here shows the
    // override at work.
    t.set_task_management_code(uint8_t(0x04));
    auto reset = n->scsi(kTarget, 0, {}, 0, {}, 0x10);
    ASSERT_TRUE(reset.completed);
    EXPECT_EQ(reset.rsp_info, hex("00 00 00 04 00 00 00 00"));
    t.set_task_management_code(std::nullopt);
    reset = n->scsi(kTarget, 0, {}, 0, {}, 0x20);
    ASSERT_TRUE(reset.completed);
    EXPECT_EQ(reset.rsp_info, hex("00 00 00 00 00 00 00 00"));
}

TEST_F(ScsiTest, CommandsWithoutLoginsAreAnsweredWithLogoOrPrlo) {
    auto stranger = nport("hba3", make_wwpn(3), &sw, 3);
    ASSERT_TRUE(stranger->link_up());
    ASSERT_TRUE(stranger->flogi());
    // With a fabric login only, the command draws a LOGO. After the port login below, the missing
    // process login draws a PRLO instead.
    auto r = stranger->scsi(kTarget, 0, hex("00 00 00 00 00 00"), 0, {}, 0, 5 * kMillisecond);
    EXPECT_FALSE(r.completed);
    EXPECT_TRUE(r.rejected);
    EXPECT_EQ(stranger->unsolicited.back().command(), els::kLogo);
    ASSERT_TRUE(stranger->plogi(kTarget));
    r = stranger->scsi(kTarget, 0, hex("00 00 00 00 00 00"), 0, {}, 0, 5 * kMillisecond);
    EXPECT_TRUE(r.rejected);
    EXPECT_EQ(stranger->unsolicited.back().command(), els::kPrlo);
}

TEST(ScsiLunTest, SparseStorageHoldsOnlyWrittenBlocks) {
    Lun l(lun(0, 1ull << 40));  // 512 TiB declared
    EXPECT_EQ(l.allocated_bytes(), 0u);
    Bytes b(512, 0x77);
    // The highest valid block, which would need the whole 512 TiB if storage were not sparse.
    l.write_blocks((1ull << 40) - 1, 1, b.data());
    Bytes out(512);
    l.read_blocks((1ull << 40) - 1, 1, out.data());
    EXPECT_EQ(out, b);
    l.read_blocks(12345, 1, out.data());
    EXPECT_EQ(out, Bytes(512, 0));
    // Allows for allocation in chunks of up to 64 blocks (32 KiB). It is checked after the read of
    // block 12345, so reading an unwritten block must not push the total above that.
    EXPECT_LE(l.allocated_bytes(), size_t(64) * 512);
}

}  // namespace
}  // namespace sim::fabric::testing
