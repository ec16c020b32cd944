// The firmware checks every field it reads: each case sends a request (a mailbox command, a
// subsystem command or a work queue entry) as crvcna's host interface and FC port layer build
// it, which runs without a protocol error, and then the same request with one field wrong (a
// length word, a reserved bit, an unknown option bit, a value in the wrong unit), which the
// firmware refuses with "illegal field" (or a local reject) and a protocol error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/corvane/testing/dhi4_fixture.h"

namespace sim::corvane::testing {
namespace {

class Dhi4Strictness;

struct StrictCase {
    const char* name;
    const char* error;  // a part of the protocol error the wrong request raises
    // Sends the request, with the one wrong field when `wrong`; returns the command's status:
    // the MQE status, the subsystem status or the work completion's status, which all answer a
    // refused field with 0x03 (illegal field; local reject).
    std::function<uint16_t(Dhi4Strictness&, bool wrong)> send;
};

void PrintTo(const StrictCase& c, std::ostream* os) {
    *os << c.name;
}

class Dhi4Strictness : public Dhi4Lab, public ::testing::WithParamInterface<StrictCase> {
  public:
    using Dhi4Lab::driver;
    using Dhi4Lab::fcfi;
    using Dhi4Lab::mqe;
    using Dhi4Lab::own_wwnn;
    using Dhi4Lab::own_wwpn;

    const Dhi4State& state() const { return adapter->state(); }
    const std::array<uint8_t, 8>& wwpn() const { return adapter->config().wwpn; }

    // An embedded DHI_CONFIG on the bootstrap mailbox built here from the documented layout, so
    // that the envelope itself can be made wrong: byte 0 bit 0, code 0x9B, word 4 bit 0, the
    // payload length at 8, tags at 12 and 16, the payload from byte 24.
    uint16_t embedded(uint16_t word, uint32_t request_length, uint32_t payload_length,
                      const std::function<void(std::array<uint8_t, 256>&)>& change = {}) {
        auto m = mqe(0x9B);
        m[0] = 1;
        put_le32(m.data(), 4, 1);
        put_le32(m.data(), 8, payload_length);
        put_le16(m.data(), 24, word);
        put_le32(m.data(), 24 + 8, request_length);
        if (change)
            change(m);
        return driver->bmbx(m);
    }

    // The pages of a fresh ring into a create request at `at`.
    void pages(std::vector<uint8_t>& p, size_t at, size_t bytes, size_t page_size) {
        DmaBlock ring = driver->alloc(bytes, "strictness ring");
        for (size_t i = 0; i < bytes / page_size; ++i) {
            put_le32(p.data(), at + 8 * i, uint32_t(ring.pa_of(i * page_size)));
            put_le32(p.data(), at + 8 * i + 4, uint32_t(ring.pa_of(i * page_size) >> 32));
        }
    }

  protected:
    void SetUp() override {
        build();
        bring_up();
        start_link();
    }
};

// FLOGI on the ELS WQ as the driver's ELS request WQE carries it: the payload BDE in words 0-2,
// D_ID in word 5, the FCFI context (type 3) in word 6, command 0x8A with class 3 and a 20 s
// timer in word 7, request tag in word 9, word 10 bits 7, 9 and 14, word 11 as given (command
// type 0xC, the default CQ), maximum response length in word 15.
uint16_t flogi(Dhi4Strictness& t, uint32_t word11) {
    std::vector<uint8_t> payload = make_login(0x04, t.own_wwpn(), t.own_wwnn());
    uint16_t xri = t.driver->next_xri(), tag = t.driver->next_tag();
    DmaBlock request = t.driver->alloc(payload.size(), "strictness FLOGI");
    DmaBlock response = t.driver->alloc(340, "strictness FLOGI accept");
    std::memcpy(request.va, payload.data(), payload.size());
    t.driver->write_sgl(xri, {{request.pa, uint32_t(payload.size())}, {response.pa, 340}});
    std::array<uint32_t, 16> w{};
    w[0] = uint32_t(payload.size());
    w[1] = uint32_t(request.pa);
    w[2] = uint32_t(request.pa >> 32);
    w[3] = uint32_t(payload.size());
    w[5] = 0xFFFFFE;
    w[6] = (uint32_t(t.fcfi) << 16) | xri;
    w[7] = (0x8Au << 8) | (3u << 2) | (2u << 16) | (20u << 24);
    w[9] = tag;
    w[10] = (1u << 7) | (1u << 9) | (1u << 14);
    w[11] = word11;
    w[15] = 340;
    t.driver->post_wqe(t.driver->wq[1], w);
    auto cqe = t.driver->wait_work(tag);
    return cqe ? cqe->status() : 0xFFFF;
}

uint16_t init_vfi(Dhi4Strictness& t, bool wrong) {
    auto m = t.mqe(0xA3);
    put_le16(m.data(), 4, 0);
    put_le16(m.data(), 6, wrong ? 0 : 0x1000);
    put_le16(m.data(), 8, t.fcfi);
    put_le16(m.data(), 10, 0);
    return t.driver->bmbx(m);
}

// REG_VFI of the default VPI: E_D_TOV 2,000 ms, R_A_TOV 2 s.
std::array<uint8_t, 256> reg_vfi(Dhi4Strictness& t) {
    auto m = t.mqe(0x9F);
    put_le16(m.data(), 4, 0);
    put_le16(m.data(), 6, 0x1000);
    put_le16(m.data(), 8, t.fcfi);
    put_le16(m.data(), 10, 0);
    std::memcpy(m.data() + 12, t.wwpn().data(), 8);
    put_le32(m.data(), 32, 2000);
    put_le32(m.data(), 36, 2);
    return m;
}

// INIT_LINK: loop with automatic fallback, as the driver's default topology selects.
std::array<uint8_t, 256> init_link(Dhi4Strictness& t) {
    auto m = t.mqe(0x05);
    put_le16(m.data(), 8, 0x4404);
    return m;
}

// REG_RPI of RPI 5 for N_Port 0x010200 with a 112-byte service-parameter buffer.
std::array<uint8_t, 256> reg_rpi(Dhi4Strictness& t) {
    DmaBlock sp = t.driver->alloc(112, "strictness service parameters");
    auto m = t.mqe(0x93);
    put_le16(m.data(), 4, 5);
    put_le32(m.data(), 8, 0x010200);
    put_le32(m.data(), 12, 112);
    put_le32(m.data(), 16, uint32_t(sp.pa));
    put_le32(m.data(), 20, uint32_t(sp.pa >> 32));
    return m;
}

// CONFIG_LINK: E_D_TOV 2,000 ms at 16, 1,500 at 20, R_A_TOV 2 s at 24, 256 at 28.
std::array<uint8_t, 256> config_link(Dhi4Strictness& t) {
    auto m = t.mqe(0x07);
    put_le32(m.data(), 16, 2000);
    put_le32(m.data(), 20, 1500);
    put_le32(m.data(), 24, 2);
    put_le32(m.data(), 28, 256);
    return m;
}

// CREATE_EQ: 2 pages, valid, 2,048 entries (code 3 in bits 26-28 of word 24).
std::vector<uint8_t> create_eq(Dhi4Strictness& t) {
    std::vector<uint8_t> p(100);
    put_le16(p.data(), 16, 2);
    put_le32(p.data(), 20, 1u << 29);
    put_le32(p.data(), 24, 3u << 26);
    t.pages(p, 36, 8192, 4096);
    return p;
}

// CREATE_WQ version 1: 2 pages of 8 KB, 64-byte entries (size code 5), 256 entries.
std::vector<uint8_t> create_wq(Dhi4Strictness& t) {
    std::vector<uint8_t> p(60);
    put_le16(p.data(), 16, 2);
    put_le16(p.data(), 18, t.driver->cq[1].id);
    put_le32(p.data(), 20, 2u | (5u << 8));
    put_le16(p.data(), 22, 256);
    t.pages(p, 28, 16384, 8192);
    return p;
}

// CREATE_MQ_EXT version 1 on CQ 0: the event map of link, FCoE, group 5 and port events.
std::vector<uint8_t> create_mq_ext(Dhi4Strictness& t) {
    std::vector<uint8_t> p(104);
    put_le16(p.data(), 16, 1);
    put_le16(p.data(), 18, t.driver->cq[0].id);
    put_le32(p.data(), 20, 0x00030026);
    put_le32(p.data(), 24, 5u << 16);
    put_le32(p.data(), 28, 1u << 31);
    t.pages(p, 40, 4096, 4096);
    return p;
}

const StrictCase kCases[] = {
    // ---- DHI mailbox commands ----
    {"InitVfiWithoutItsFlag", "INIT_VFI flags", init_vfi},
    {"RegVfiRaTovInMilliseconds", "R_A_TOV 2000 s",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = reg_vfi(t);
         if (wrong)
             put_le32(m.data(), 36, 2000);
         return t.driver->bmbx(m);
     }},
    {"RegVfiWithoutItsFlag", "REG_VFI flags",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = reg_vfi(t);
         if (wrong)
             put_le16(m.data(), 6, 0);
         return t.driver->bmbx(m);
     }},
    {"RegVfiReservedBitOfTheNPortIdWord", "REG_VFI word 40",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = reg_vfi(t);
         put_le32(m.data(), 40, wrong ? 1u << 25 : 0);
         return t.driver->bmbx(m);
     }},
    {"ConfigLinkRaTovInMilliseconds", "R_A_TOV 2000 s",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = config_link(t);
         if (wrong)
             put_le32(m.data(), 24, 2000);
         return t.driver->bmbx(m);
     }},
    {"InitLinkUnknownFlagBit", "INIT_LINK flags",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = init_link(t);
         if (wrong)
             put_le16(m.data(), 8, 0x4404 | 0x0001);
         return t.driver->bmbx(m);
     }},
    {"InitLinkSpeedWithoutTheFixedSpeedFlag", "INIT_LINK speed",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = init_link(t);
         if (wrong)
             put_le32(m.data(), 12, 20);
         return t.driver->bmbx(m);
     }},
    {"InitLinkWithoutATopology", "no single topology",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = init_link(t);
         if (wrong)
             put_le16(m.data(), 8, 0x4000);
         return t.driver->bmbx(m);
     }},
    {"RequestFeaturesUnknownBit", "REQUEST_FEATURES",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = t.mqe(0x9D);
         put_le32(m.data(), 8, wrong ? 0x4112 | 0x0001 : 0x4112);
         return t.driver->bmbx(m);
     }},
    {"RegRpiServiceParametersOfTheWrongLength", "parameter buffer word at 12",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = reg_rpi(t);
         if (wrong)
             put_le32(m.data(), 12, 116);
         return t.driver->bmbx(m);
     }},
    {"RegRpiReservedByteOfTheDidWord", "REG_RPI word 8",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = reg_rpi(t);
         if (wrong)
             put_le32(m.data(), 8, 0x01010200);
         return t.driver->bmbx(m);
     }},
    {"UnregRpiUnknownScope", "UNREG_RPI scope 2",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = t.mqe(0x14);
         put_le16(m.data(), 4, 0);  // every RPI of VPI 0
         put_le16(m.data(), 6, wrong ? 0x8000 : 0x4000);
         return t.driver->bmbx(m);
     }},
    {"UnregRpiOfEveryLoginNamesNoRpi", "UNREG_RPI of every login names RPI 7",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = t.mqe(0x14);
         put_le16(m.data(), 4, wrong ? 7 : 0xFFFF);
         put_le16(m.data(), 6, 0xC000);  // scope 3: every login of the function
         return t.driver->bmbx(m);
     }},
    {"RegVpiReservedBitOfTheNPortIdWord", "REG_VPI word 8",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = t.mqe(0x96);
         put_le32(m.data(), 8, 0x010100 | (wrong ? 1u << 25 : 0));
         std::memcpy(m.data() + 12, t.wwpn().data(), 8);
         return t.driver->bmbx(m);
     }},
    {"RegFcfiReservedBitOfTheVlanWord", "REG_FCFI VLAN word",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = t.mqe(0xA0);
         put_le16(m.data(), 8, 0xFFFF);
         put_le16(m.data(), 10, t.driver->rq[0].id);
         put_le16(m.data(), 12, 0xFFFF);
         put_le16(m.data(), 14, 0xFFFF);
         put_le32(m.data(), 32, wrong ? 1u << 13 : 0);
         return t.driver->bmbx(m);
     }},
    {"ReadSparmBufferWordWithItsHighByteSet", "parameter buffer word at 12",
     [](Dhi4Strictness& t, bool wrong) {
         DmaBlock sp = t.driver->alloc(112, "strictness own parameters");
         auto m = t.mqe(0x8D);
         put_le32(m.data(), 12, wrong ? 0x01000070 : 112);
         put_le32(m.data(), 16, uint32_t(sp.pa));
         put_le32(m.data(), 20, uint32_t(sp.pa >> 32));
         return t.driver->bmbx(m);
     }},
    {"DumpOfAnUnknownType", "DUMP type 5",
     [](Dhi4Strictness& t, bool wrong) {
         DmaBlock area = t.driver->alloc(1024, "strictness dump area");
         auto m = t.mqe(0x17);
         put_le32(m.data(), 4, wrong ? 5 : 2);
         put_le32(m.data(), 8, 22);
         put_le32(m.data(), 12, 1024);
         put_le32(m.data(), 16, uint32_t(area.pa));
         put_le32(m.data(), 20, uint32_t(area.pa >> 32));
         return t.driver->bmbx(m);
     }},
    {"RegionDumpNamingALink", "DUMP word 4",
     [](Dhi4Strictness& t, bool wrong) {
         DmaBlock area = t.driver->alloc(1024, "strictness dump area");
         auto m = t.mqe(0x17);
         put_le32(m.data(), 4, 2 | (wrong ? 1u << 24 : 0));
         put_le32(m.data(), 8, 22);
         put_le32(m.data(), 12, 1024);
         put_le32(m.data(), 16, uint32_t(area.pa));
         put_le32(m.data(), 20, uint32_t(area.pa >> 32));
         return t.driver->bmbx(m);
     }},
    {"SfpDumpWithAReservedBitBesideItsLink", "DUMP word 4",
     [](Dhi4Strictness& t, bool wrong) {
         DmaBlock area = t.driver->alloc(512, "strictness SFP pages");
         auto m = t.mqe(0x17);
         put_le32(m.data(), 4, 3 | (1u << 24) | (wrong ? 1u << 8 : 0));  // link 1
         put_le16(m.data(), 8, 0xA2);
         put_le32(m.data(), 12, 256);
         put_le32(m.data(), 16, uint32_t(area.pa + 256));
         put_le32(m.data(), 20, uint32_t((area.pa + 256) >> 32));
         return t.driver->bmbx(m);
     }},
    {"ReservedByteZeroOfAMailboxCommand", "MQE byte 0",
     [](Dhi4Strictness& t, bool wrong) {
         auto m = t.mqe(0x11);  // READ_REV
         m[0] = wrong ? 1 : 0;
         return t.driver->bmbx(m);
     }},

    // ---- the DHI_CONFIG envelope ----
    {"DhiConfigTagOnTheBootstrapMailbox", "tag",
     [](Dhi4Strictness& t, bool wrong) {
         return t.embedded(0x013D, 16, 16, [wrong](auto& m) {
             if (wrong)
                 put_le32(m.data(), 12, 0xFFFFFFFF);
         });
     }},
    {"DhiConfigEmbeddedWithAScatterEntry", "scatter entries",
     [](Dhi4Strictness& t, bool wrong) {
         return t.embedded(0x013D, 16, 16,
                           [wrong](auto& m) { put_le32(m.data(), 4, wrong ? 9 : 1); });
     }},
    {"DhiConfigReservedWord20", "word 20",
     [](Dhi4Strictness& t, bool wrong) {
         return t.embedded(0x013D, 16, 16,
                           [wrong](auto& m) { put_le32(m.data(), 20, wrong ? 1 : 0); });
     }},
    {"SubsystemHeaderReservedBytes", "header bytes 2-3",
     [](Dhi4Strictness& t, bool wrong) {
         return t.embedded(0x013D, 16, 16,
                           [wrong](auto& m) { put_le16(m.data(), 26, wrong ? 1 : 0); });
     }},

    // ---- subsystem request lengths, forms and versions ----
    {"CreateEqRequestLength96", "request length is 0x60, must be 0x64",
     [](Dhi4Strictness& t, bool wrong) {
         auto p = create_eq(t);
         return uint16_t(t.driver->subsystem(0x010D, 0, p, true, false, wrong ? 96 : 100));
     }},
    {"SoftResetRequestLength32", "request length is 0x20, must be 0x10",
     [](Dhi4Strictness& t, bool wrong) { return t.embedded(0x013D, wrong ? 32 : 16, 16); }},
    {"SetBeaconPayloadLongerThanItsRequest", "MQE payload length is 0x18, must be 0x14",
     [](Dhi4Strictness& t, bool wrong) {
         return t.embedded(0x0145, 4, wrong ? 24 : 20, [](auto& m) {
             m[24 + 16] = 0x40;  // FC port, physical port 0
             m[24 + 17] = 1;     // beacon on
         });
     }},
    {"CreateWqVersion1RequestLength56", "request length is 0x38, must be 0x3C",
     [](Dhi4Strictness& t, bool wrong) {
         auto p = create_wq(t);
         return uint16_t(t.driver->subsystem(0x0C01, 1, p, true, false, wrong ? 56 : 60));
     }},
    {"GetParametersSentEmbedded", "embedded, must be non-embedded",
     [](Dhi4Strictness& t, bool wrong) {
         std::vector<uint8_t> p(100);
         return uint16_t(t.driver->subsystem(0x01B5, 0, p, wrong));
     }},
    {"PostSglPagesRequestLengthOfTheBatchOnly", "request length is 0x30, must be 0x401C",
     [](Dhi4Strictness& t, bool wrong) {
         DmaBlock sgl = t.driver->alloc(2 * 4096, "strictness SGLs");
         std::vector<uint8_t> p(16412);
         put_le16(p.data(), 16, 100);  // XRIs 100 and 101
         put_le16(p.data(), 18, 2);
         for (int i = 0; i < 2; ++i) {
             put_le32(p.data(), 20 + 16 * i, uint32_t(sgl.pa_of(4096u * i)));
             put_le32(p.data(), 24 + 16 * i, uint32_t(sgl.pa_of(4096u * i) >> 32));
         }
         if (wrong)
             return uint16_t(t.driver->subsystem(0x0C03, 0, p, false, false, 48));
         return uint16_t(t.driver->subsystem(0x0C03, 0, p, false));
     }},
    {"CreateCqVersion1", "version 1",
     [](Dhi4Strictness& t, bool wrong) {
         std::vector<uint8_t> p(68);
         put_le16(p.data(), 16, 4);
         put_le32(p.data(), 20, (2u << 27) | (1u << 29) | (1u << 31));
         put_le32(p.data(), 24, uint32_t(t.driver->eq.id) << 22);
         t.pages(p, 36, 16384, 4096);
         return uint16_t(t.driver->subsystem(0x010C, wrong ? 1 : 0, p, true));
     }},

    // ---- subsystem request bodies ----
    {"CreateEqWithoutItsValidBit", "CREATE_EQ without its valid bit",
     [](Dhi4Strictness& t, bool wrong) {
         auto p = create_eq(t);
         if (wrong)
             put_le32(p.data(), 20, 0);
         return uint16_t(t.driver->subsystem(0x010D, 0, p, true));
     }},
    {"CreateEqAutoValidInVersion0", "CREATE_EQ word 20",
     [](Dhi4Strictness& t, bool wrong) {
         auto p = create_eq(t);
         if (wrong)
             put_le32(p.data(), 20, (1u << 29) | (1u << 28));
         return uint16_t(t.driver->subsystem(0x010D, 0, p, true));
     }},
    {"CreateMqExtUnknownEventBit", "CREATE_MQ_EXT event map",
     [](Dhi4Strictness& t, bool wrong) {
         auto p = create_mq_ext(t);
         if (wrong)
             put_le32(p.data(), 20, 0x00030026 | (1u << 3));
         return uint16_t(t.driver->subsystem(0x015A, 1, p, true));
     }},
    {"CreateWqUnknownEntrySizeCode", "entry size code 7",
     [](Dhi4Strictness& t, bool wrong) {
         auto p = create_wq(t);
         if (wrong)
             put_le32(p.data(), 20, 2u | (7u << 8));
         return uint16_t(t.driver->subsystem(0x0C01, 1, p, true));
     }},
    {"CreateWqPagesNotOfEightKilobytes", "page size code",
     [](Dhi4Strictness& t, bool wrong) {
         auto p = create_wq(t);
         if (wrong)
             p[20] = 1;
         return uint16_t(t.driver->subsystem(0x0C01, 1, p, true));
     }},

    // ---- work queue entries ----
    {"ElsRequestWithTheCommandTypeOfACtRequest", "command type 0x8, must be 0xC",
     [](Dhi4Strictness& t, bool wrong) { return flogi(t, (wrong ? 8 : 0xC) | 0xFFFF0000u); }},
    {"ElsIdOutsideAFipEls", "ELS id",
     [](Dhi4Strictness& t, bool wrong) {
         return flogi(t, 0xC | (wrong ? 1u << 4 : 0) | 0xFFFF0000u);
     }},
    {"ReservedBitsOfWord11", "word 11 bits 0-15",
     [](Dhi4Strictness& t, bool wrong) {
         return flogi(t, 0xC | (wrong ? 1u << 8 : 0) | 0xFFFF0000u);
     }},
};

TEST_P(Dhi4Strictness, WrongFieldIsAProtocolErrorAndAnIllegalField) {
    const StrictCase& c = GetParam();
    expect_protocol_errors = true;
    uint16_t right = c.send(*this, false);
    ASSERT_TRUE(state().protocol_errors.empty())
        << "the request as the driver builds it was refused: " << state().protocol_errors[0];
    EXPECT_NE(right, 0x0003) << "the well-formed request";
    EXPECT_EQ(c.send(*this, true), 0x0003);
    ASSERT_EQ(state().protocol_errors.size(), 1u);
    EXPECT_NE(state().protocol_errors[0].find(c.error), std::string::npos)
        << state().protocol_errors[0];
}

INSTANTIATE_TEST_SUITE_P(Fields, Dhi4Strictness, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StrictCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sim::corvane::testing
