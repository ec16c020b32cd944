// T10 protection detection on the model: the array's LUNs answer Storport's short INQUIRY, the
// driver's probe asks again with 255 bytes, and the LUN's protection bit decides whether later
// reads and writes go out as protected commands whose tuples the target checks.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tvport/core/internal_scsi.h"
#include "tvport/core/queues.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

// A LUN of the array the rule names: vendor "DIFARRAY", direct access, `bytes` of standard
// INQUIRY data (byte 4 = bytes - 5), byte 170 bit 7 set when `dif` and the data reach it; T10
// protection type 1 when `dif`.
sim::fabric::LunConfig dif_array_lun(uint64_t lun, bool dif, size_t bytes = 255) {
    sim::fabric::LunConfig c;
    c.lun = lun;
    c.blocks = 2048;
    c.vendor = "DIFARRAY";
    c.product = "PI DISK";
    c.protection_type = dif ? 1 : 0;
    c.inquiry_vendor_specific.assign(bytes > 96 ? bytes - 96 : 0, 0);
    if (bytes > 170 && dif)
        c.inquiry_vendor_specific[170 - 96] = 0x80;
    return c;
}

class DifProbeTest : public IoTest {
  protected:
    // Boots a 25xx adapter with a target of `luns`, presents it as device 0 and lets Storport
    // scan it (each standard INQUIRY of the scan is 36 bytes).
    void Begin(std::vector<sim::fabric::LunConfig> luns, const std::string& parameters = "") {
        ASSERT_NE(Boot(0x2532, parameters), nullptr);
        target_ = &AddTarget(1, std::move(luns));
        entry_ = Present(*target_, 0, 0, 0x81);
        ReadyAndRescan();
    }
    bool DifBit(unsigned lun) const { return (entry_->DifLunMap[lun / 8] >> (lun % 8)) & 1; }
    // Entry types left on the request rings for `loop_id` (the ring keeps what was written).
    std::set<uint8_t> CommandTypes(uint16_t loop_id) {
        std::set<uint8_t> types;
        for (ULONG q = 0; q < a_->NumQueueDescriptors; q++) {
            TvQueueDescriptor* d = &a_->QueueDescriptors[q];
            if (d->RequestRing == nullptr)
                continue;
            for (ULONG i = 0; i < a_->RequestRingDepth; i++) {
                const UCHAR* e = d->RequestRing + i * 64;
                if ((e[0] == 0x18 || e[0] == 0x68) && FcReadLe16(e, 8) == loop_id)
                    types.insert(e[0]);
            }
        }
        return types;
    }
    // Clears the rings' command entries (read from the test's side: nothing the driver reads).
    void WipeRings() {
        for (ULONG q = 0; q < a_->NumQueueDescriptors; q++) {
            TvQueueDescriptor* d = &a_->QueueDescriptors[q];
            for (ULONG i = 0; d->RequestRing != nullptr && i < a_->RequestRingDepth; i++)
                if (d->RequestRing[i * 64] == 0x18 || d->RequestRing[i * 64] == 0x68)
                    d->RequestRing[i * 64] = 0;
        }
    }
    // An INQUIRY of `bytes` to `lun`, as an application would send it (`evpd`: page 0x80).
    sim::storport::ScsiResult Inquiry(uint8_t bytes, uint8_t lun = 0, bool evpd = false) {
        sim::storport::ScsiRequest q;
        q.address = {0, 0, lun};
        q.cdb = {0x12, uint8_t(evpd ? 1 : 0), uint8_t(evpd ? 0x80 : 0), 0, bytes, 0};
        q.direction = sim::storport::DataDirection::In;
        q.data.resize(bytes);
        return adapter_->execute(q);
    }
    sim::fabric::Target* target_ = nullptr;
    TvDeviceDataEntry* entry_ = nullptr;
};

TEST_F(DifProbeTest, ProbeDecidesEachLunAndProtectedLunsUseProtectedCommands) {
    Begin({dif_array_lun(0, true), dif_array_lun(1, false), dif_array_lun(2, true, 172)});
    EXPECT_TRUE(a_->ExtraFlags5 & TV_XF5_T10_DIF);
    EXPECT_TRUE(DifBit(0));   // byte 4 = 250, byte 170 bit 7 set
    EXPECT_FALSE(DifBit(1));  // byte 170 clear
    EXPECT_TRUE(DifBit(2));   // 172 bytes, byte 4 = 167: the smallest answer that decides
    EXPECT_TRUE(HasLine("TvProcDIFCmdComp: T10 DIF is enabled for B:T:L 00:00:02"));
    // A long enough answer decides at once, and clears a bit set before.
    entry_->DifLunMap[0] |= 0x02;
    ASSERT_TRUE(Inquiry(255, 1).completed);
    EXPECT_FALSE(DifBit(1));
    EXPECT_TRUE(HasLine("TvProcDIFCmdComp: T10 DIF is disabled for B:T:L 00:00:01"));
    EXPECT_EQ(a_->DifProbeFree, (1u << TV_DIF_PROBES) - 1) << "every probe record came back";
    // The probes never reached Storport: the scan saw its own three LUNs, each once.
    EXPECT_EQ(adapter_->luns().size(), 3u);

    for (unsigned lun : {0u, 1u}) {
        SCOPED_TRACE(lun);
        WipeRings();
        std::vector<uint8_t> data(8 * 512);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = uint8_t(i * 7 + lun);
        ASSERT_TRUE(adapter_->write({0, 0, uint8_t(lun)}, 40, data).ok());
        auto read = adapter_->read({0, 0, uint8_t(lun)}, 40, 8);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.data, data);
        EXPECT_EQ(CommandTypes(0x81), (std::set<uint8_t>{uint8_t(lun == 0 ? 0x68 : 0x18)}));
    }
}

TEST_F(DifProbeTest, OtherDevicesAndInquiriesChangeNothing) {
    sim::fabric::LunConfig other = dif_array_lun(0, true);
    other.vendor = "SIMFC";
    sim::fabric::LunConfig tape = dif_array_lun(1, true);
    tape.peripheral_type = 0x01;
    Begin({other, tape, dif_array_lun(2, false)});
    EXPECT_FALSE(DifBit(0));
    EXPECT_FALSE(DifBit(1));
    entry_->DifLunMap[0] |= 0x04;
    const uint64_t before = model_->state().fcp_commands;
    ASSERT_TRUE(Inquiry(255, 2, true).completed);  // a VPD page is not looked at
    EXPECT_TRUE(DifBit(2));
    EXPECT_EQ(model_->state().fcp_commands, before + 1);
    ASSERT_TRUE(Inquiry(255, 2).completed);
    EXPECT_FALSE(DifBit(2));
    EXPECT_EQ(a_->DifProbeFree, (1u << TV_DIF_PROBES) - 1);
}

TEST_F(DifProbeTest, ShortArrayGetsOneProbePerInquiry) {
    // The array's data stay below 172 bytes even for the probe: one probe, the bit unchanged.
    Begin({dif_array_lun(0, true, 96)});
    const uint64_t before = model_->state().fcp_commands;
    entry_->DifLunMap[0] = 0x01;
    ASSERT_TRUE(Inquiry(96).completed);
    host.run_for(sim::kSecond);  // the probe sent from the INQUIRY's completion ends
    EXPECT_EQ(model_->state().fcp_commands, before + 2);  // the INQUIRY and one probe
    EXPECT_EQ(entry_->DifLunMap[0], 0x01);
    EXPECT_EQ(a_->DifProbeFree, (1u << TV_DIF_PROBES) - 1);
}

TEST_F(DifProbeTest, NoFreeRecordSendsNoProbe) {
    Begin({dif_array_lun(0, false)});
    const uint64_t before = model_->state().fcp_commands;
    a_->DifProbeFree = 0;  // every record in flight
    entry_->DifLunMap[0] = 0x01;
    ASSERT_TRUE(Inquiry(36).completed);
    EXPECT_EQ(model_->state().fcp_commands, before + 1);
    EXPECT_EQ(entry_->DifLunMap[0], 0x01);
    a_->DifProbeFree = (1u << TV_DIF_PROBES) - 1;
}

TEST_F(DifProbeTest, InquiryDataChangedProbesTheLunAgain) {
    Begin({dif_array_lun(0, true)});
    ASSERT_TRUE(DifBit(0));
    entry_->DifLunMap[0] = 0;  // as if the array had reported it unprotected before
    // The next command ends with UNIT ATTENTION, INQUIRY DATA HAS CHANGED (3F/03).
    sim::tavrin::ForcedCompletion ua;
    ua.scsi_status = 0x02;
    ua.sense = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3F, 0x03, 0, 0, 0, 0};
    model_->faults().completions.push_back(ua);
    const uint64_t before = model_->state().fcp_commands;
    auto r = adapter_->read({0, 0, 0}, 0, 1);
    EXPECT_TRUE(r.completed);
    host.run_for(sim::kSecond);
    EXPECT_TRUE(DifBit(0)) << "the probe after the unit attention read the array's answer";
    EXPECT_GE(model_->state().fcp_commands, before + 2);
    EXPECT_EQ(a_->DifProbeFree, (1u << TV_DIF_PROBES) - 1);
}

// A probe that cannot go out sends nothing, leaves the ring and the outstanding table as they
// were and the LUN's bit as it was, and its record goes back to the set.
TEST_F(DifProbeTest, ProbeThatCannotGoOutReturnsItsRecord) {
    Begin({dif_array_lun(0, true)});
    ShareTracing();
    TvQueueDescriptor* q0 = TvGetQueueDescriptor(a_, 0);
    ASSERT_NE(q0, nullptr);
    const ULONG slots = q0->SlotCount != 0 ? q0->SlotCount : TV_QD_OUTSTANDING_SLOTS;
    struct Case {
        const char* name;
        bool no_slot, no_doorbell;
        USHORT base_lun;  // with peripheral addressing LUNs 0-255 have an FCP address
        UCHAR lun;
        const char* line;  // what the sender says, or null
    } cases[] = {
        {"every slot taken", true, false, 0, 0,
         "TvLumivaultSendScsiCommandToRcp: Error - No tag handles left"},
        {"doorbell refused", false, true, 0, 0, nullptr},
        {"LUN 256 has no address", false, false, 255, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ULONG64> saved(q0->Outstanding, q0->Outstanding + slots);
        const ULONG flags = q0->Flags;
        const PUCHAR doorbell = q0->Doorbell;
        if (c.no_slot) {
            for (ULONG s = 0; s < slots; ++s)
                if (q0->Outstanding[s] == 0)
                    q0->Outstanding[s] = 0x010CBD0F;
        }
        if (c.no_doorbell) {
            // Queue 0 as a queue with its own doorbell page, which is gone.
            q0->Flags |= TV_QD_OWN_DOORBELL;
            q0->Doorbell = nullptr;
        }
        entry_->DifLunMap[0] = 0;
        const USHORT in = q0->RequestIn;
        const ULONG outstanding = q0->OutstandingCount;
        const uint64_t before = model_->state().fcp_commands;
        const USHORT base = entry_->BaseLun;
        entry_->BaseLun = c.base_lun;
        SCSI_REQUEST_BLOCK trigger = {};
        trigger.Length = sizeof(trigger);
        trigger.Function = SRB_FUNCTION_EXECUTE_SCSI;
        trigger.TimeOutValue = 10;
        trigger.Lun = c.lun;
        AsDriver(sim::kDispatchLevel, [&] { TvSendDifInquiry(a_, &trigger); });
        entry_->BaseLun = base;
        EXPECT_EQ(q0->RequestIn, in);
        EXPECT_EQ(q0->OutstandingCount, outstanding);
        EXPECT_EQ(a_->DifProbeFree, (1u << TV_DIF_PROBES) - 1);
        if (c.line != nullptr) {
            EXPECT_TRUE(HasLine(c.line));
        }
        std::copy(saved.begin(), saved.end(), q0->Outstanding);
        q0->Flags = flags;
        q0->Doorbell = doorbell;
        host.run_for(10 * sim::kMillisecond);
        EXPECT_EQ(model_->state().fcp_commands, before) << "nothing reached the firmware";
        EXPECT_EQ(entry_->DifLunMap[0], 0);
    }
    // With room again the same call probes the LUN and decides its bit.
    SCSI_REQUEST_BLOCK trigger = {};
    trigger.Length = sizeof(trigger);
    trigger.Function = SRB_FUNCTION_EXECUTE_SCSI;
    trigger.TimeOutValue = 10;
    AsDriver(sim::kDispatchLevel, [&] { TvSendDifInquiry(a_, &trigger); });
    host.run_for(10 * sim::kMillisecond);
    EXPECT_TRUE(DifBit(0));
    EXPECT_EQ(a_->DifProbeFree, (1u << TV_DIF_PROBES) - 1);
}

}  // namespace
}  // namespace tv::testing
