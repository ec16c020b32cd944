// Management requests to crvcna loaded on a DHI-4 adapter cabled to a fabric switch, sent as a
// tool sends them (user mode) and as a partner driver sends them (kernel mode): the requests the
// dispatcher answers itself, and the codes that carry code pointers or kernel buffers, which a
// user-mode sender never gets past the dispatcher with.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/storport/port.h"
#include "tests/crvcna_scenario.h"

namespace {

constexpr uint8_t kSuccess = 0x01;
constexpr uint8_t kInvalidRequest = 0x06;

class CrvcnaMgmtDispatch : public crv::testing::CrvcnaScenario {};

TEST_F(CrvcnaMgmtDispatch, TheLoadedDriverDispatchesManagementRequestsAndGatesKernelOnlyCodes) {
    AddAdapter();
    std::string error;
    sim::storport::Adapter* adapter = Start(&error);
    ASSERT_NE(adapter, nullptr) << error;
    host.run_for(5 * sim::kSecond);

    struct Case {
        const char* signature;
        uint32_t code;
        int8_t mode;
        uint32_t payload;
        uint8_t srbStatus;
        uint32_t returnCode;
    };
    const Case cases[] = {
        {"KT6000", 0x8000011F, UserMode, 4, kSuccess, 0},
        {"KT6000", 0x8001011F, KernelMode, 8, kSuccess, 0},
        // Authentication without an authentication context answers return code 11.
        {"KT6000", 0x80000330, UserMode, 4, kSuccess, 11},
        // The code-pointer and kernel-buffer codes from a tool.
        {"KT6000", 0x80000120, UserMode, 64, kInvalidRequest, 0},
        {"KT6000", 0x80000125, UserMode, 64, kInvalidRequest, 0},
        {"KT6000", 0x80000133, UserMode, 128, kInvalidRequest, 0},
        {"KT6000", 0x80000200, UserMode, 64, kInvalidRequest, 0},
        // Unknown codes and signatures.
        {"KT6000", 0x80000313, UserMode, 4, kInvalidRequest, 0},
        {"KT6000", 0x80000205, UserMode, 4, kInvalidRequest, 0},
        {"NOSUCH", 0x8000011F, UserMode, 4, kInvalidRequest, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signature) + " " + std::to_string(c.code));
        sim::storport::IoctlMiniportResult r = adapter->ioctl_miniport(
            c.signature, c.code, std::vector<uint8_t>(c.payload, 0), 30, 0, c.mode);
        EXPECT_EQ(SRB_STATUS(r.srb_status), c.srbStatus);
        EXPECT_EQ(r.return_code, c.returnCode);
    }
    adapter->stop();
}

}  // namespace
