// Management request dispatch: which handler a request reaches by signature, control code (with
// the 64-bit and virtual-port bits), adapter state and requestor mode; the codes the dispatcher
// answers itself; the kernel-only codes; the time-out rule; and the checked payload accessor.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/testing/crv_fixture.h"

namespace {

using crv::testing::CrvAdapterTest;

class MgmtDispatchTest : public CrvAdapterTest {
  protected:
    void SetUp() override {
        CrvAdapterTest::SetUp();
        CommonRing();
        SetStartIoHook([this](PSCSI_REQUEST_BLOCK srb) {
            auto* header = static_cast<PSRB_IO_CONTROL>(CrvSrbGetDataBuffer(srb));
            pending_ = CrvStorHandleIoControl(adapter(), srb);
            seenTimeout_ = header != nullptr ? header->Timeout : 0;
            if (!pending_)
                StorPortNotification(RequestComplete, adapter(), srb);
        });
    }

    sim::storport::IoctlMiniportResult Send(const char* signature, uint32_t code,
                                            std::vector<uint8_t> payload, int8_t mode = UserMode,
                                            uint32_t timeout = 30) {
        return storAdapter()->ioctl_miniport(signature, code, std::move(payload), timeout, 0, mode);
    }
    bool Traced(const std::string& text) { return CommonRing().contains(text); }

    bool pending_ = false;
    uint32_t seenTimeout_ = 0;
};

struct RouteCase {
    const char* signature;
    uint32_t code;
    int8_t mode;
    uint32_t payloadLength;
    uint8_t srbStatus;
    uint32_t returnCode;
    const char* trace;  // the line that shows where the request went; null: none checked
};

// Where requests go. Handlers the management subsystem has not built answer INVALID_REQUEST
// and name themselves.
TEST_F(MgmtDispatchTest, RequestsReachTheHandlerOfTheirSignatureAndCode) {
    const RouteCase cases[] = {
        {"KT6000", 0x80000100, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvStorIoctlReturnHbaInfo not built: code: 80000100"},
        // The 64-bit caller bit is masked off.
        {"KT6000", 0x80010144, UserMode, 8, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvStorIoctlGetTrunkInfo not built: code: 80000144"},
        {"KT6000", 0x80000000, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvStorHandleCorvaneIoControl: Unrecognized sub-ioctl: code: 80000000"},
        {"KT6000", 0x80000313, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvStorHandleVirtIoctl: Unrecognized sub-ioctl: code: 80000313"},
        {"KT6000", 0x8000011F, UserMode, 4, SRB_STATUS_SUCCESS, 0, nullptr},
        {"KT6000", 0x80000318, UserMode, 4, SRB_STATUS_SUCCESS, 0, nullptr},
        {"KT6000", 0x80000319, UserMode, 4, SRB_STATUS_SUCCESS, 0, nullptr},
        // HBAAPI is required for 0x80000203-0x80000213 and refused elsewhere.
        {"HBAAPI", 0x80000205, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvStorHbaApiGetPortStatistics not built"},
        {"KT6000", 0x80000205, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        {"HBAAPI", 0x80000100, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        // The CT pass-through under the HBAAPI signature: a port without fabric login answers
        // return code -1.
        {"HBAAPI", 0x80000208, UserMode, 20, SRB_STATUS_SUCCESS, 0xFFFFFFFF, nullptr},
        // Target mapping: index 0 in bits 20-27 is the physical port.
        {"HBAAPI", 0x8000020A, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvStorHbaApiFcpTargetMapping not built"},
        {"HBAAPI", 0x8030020A, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvVirtualFcpTargetMapping not built"},
        // Authentication without an authentication context: 0x80000333 still goes through.
        {"KT6000", 0x80000330, UserMode, 4, SRB_STATUS_SUCCESS, 11, nullptr},
        {"KT6000", 0x80000336, UserMode, 4, SRB_STATUS_SUCCESS, 11, nullptr},
        {"KT6000", 0x80000333, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvAuthIoctl not built: code: 80000333"},
        // The inline ring copies: room 0 against the fixture's common ring, no per-port ring.
        {"KT6000", 0x80000147, UserMode, 4, SRB_STATUS_SUCCESS, 2,
         "CrvStorIoctl: calling CrvStorUtilReadTraceBufferV2..."},
        {"KT6000", 0x80000148, UserMode, 4, SRB_STATUS_SUCCESS, 1,
         "CrvStorIoctl: calling CrvStorUtilReadTempBufferV2..."},
        {"KT6000", 0x80000147, UserMode, 3, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        // Virtual-port delete with EnableNPIV off: success, nothing done.
        {"KT6000", 0x80000312, UserMode, 8, SRB_STATUS_SUCCESS, 0, nullptr},
        // Create (0x80000310): the 300-byte record from byte 32, reserved while NPIV is off.
        {"KT6000", 0x80000310, UserMode, 304, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvVirtualReserveVport not built"},
        {"KT6000", 0x80010310, UserMode, 304, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvVirtualReserveVport not built"},
        {"KT6000", 0x80000311, UserMode, 280, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvVirtualCreateVport not built"},
        // OEM signatures by class and code.
        {"ZEVCSMI", 3, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvOemCsmiGetCntlrStatus not built"},
        {"ZEVFC", 2, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, "CrvOemFcScsiPassthru not built"},
        {"ZQOS", 6, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, "CrvZevSetQosGlobalFlag not built"},
        {"MXTOOL", 7, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, "CrvOemToolResetLun not built"},
        {"MXTOOL", 11, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvOemFcScsiPassthru not built: code: B"},
        {"ZQOS", 1, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        // Bytes after the reference string are not compared; case is.
        {"KT6000xy", 0x80000100, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvStorIoctlReturnHbaInfo not built: code: 80000100"},
        {"kt6000", 0x80000100, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        {"HBAAPI", 0x80010203, UserMode, 8, SRB_STATUS_INVALID_REQUEST, 0,
         "CrvStorHbaApiGetAdapterAttributes not built: code: 80000203"},
        {"KT6000", 0x80000208, UserMode, 20, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        {"KT6000", 0x80000202, UserMode, 4, SRB_STATUS_SUCCESS, 1,
         "CrvStorIoctlResetTraceBuffer: Trace Buffer Reset..."},
        {"HBAAPI", 0x80000202, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        {"CRVCNA", 0x80000100, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        {"KT600", 0x80000100, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::string(c.signature) + " " + std::to_string(c.code));
        auto r = Send(c.signature, c.code, std::vector<uint8_t>(c.payloadLength, 0), c.mode);
        EXPECT_EQ(r.srb_status, c.srbStatus);
        EXPECT_EQ(r.return_code, c.returnCode);
        EXPECT_FALSE(pending_);
        if (c.trace != nullptr) {
            EXPECT_TRUE(Traced(c.trace)) << c.trace;
        }
    }
}

// A request whose signature the dispatchers do not know names no handler at all.
TEST_F(MgmtDispatchTest, RefusedSignaturesAndShortCreatesReachNoHandler) {
    const RouteCase cases[] = {
        {"KT6000", 0x80000205, UserMode, 4, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        {"KT6000", 0x80000310, UserMode, 303, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        {"KT6000", 0x80010310, UserMode, 303, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        {"KT6000", 0x80000311, UserMode, 279, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
        {"KT6000", 0x80010311, UserMode, 283, SRB_STATUS_INVALID_REQUEST, 0, nullptr},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.payloadLength));
        auto r = Send(c.signature, c.code, std::vector<uint8_t>(c.payloadLength, 0), c.mode);
        EXPECT_EQ(r.srb_status, c.srbStatus);
    }
    EXPECT_FALSE(Traced("not built"));
}

// Codes that carry a code pointer or a kernel buffer are served only to a kernel-mode sender.
TEST_F(MgmtDispatchTest, KernelOnlyCodesAreRefusedToUserModeSenders) {
    struct Case {
        uint32_t code;
        const char* handler;
    };
    const Case cases[] = {
        {0x80000120, "CrvStorIoctlEnableCtReceive not built"},
        {0x80000123, nullptr},
        {0x80000124, nullptr},
        {0x80000125, nullptr},
        {0x80000126, nullptr},
        {0x80000133, nullptr},
        {0x80000200, "CrvStorIoctlTraceBuffer: Trace Buffer is NULL"},
        {0x80000201, "CrvStorIoctlReadTraceBuffer: calling"},
        {0x80000300, "CrvStorIoctlScsiMap not built"},
        {0x80000401, "CrvStorIoctlReadTraceBufferEx: calling"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        char refusal[96];
        std::snprintf(refusal, sizeof(refusal), "Kernel caller required: code: %X", c.code);
        for (uint32_t layout : {0U, 0x00010000U}) {
            auto user = Send("KT6000", c.code | layout, std::vector<uint8_t>(64, 0x5A), UserMode);
            EXPECT_EQ(user.srb_status, SRB_STATUS_INVALID_REQUEST);
            EXPECT_EQ(user.return_code, 0U);
            EXPECT_TRUE(Traced(refusal));
            if (c.handler != nullptr) {
                EXPECT_FALSE(Traced(c.handler));
            }
        }
        if (c.handler != nullptr) {
            Send("KT6000", c.code | 0x00010000, std::vector<uint8_t>(64, 0), KernelMode);
            EXPECT_TRUE(Traced(c.handler));
        }
    }
    EXPECT_TRUE(Traced("CrvStorHandleCorvaneIoControl: Kernel caller required: code: 80000120"));
    // An ordinary code from user mode is not gated.
    Send("KT6000", 0x80000100, {0, 0, 0, 0}, UserMode);
    EXPECT_TRUE(Traced("CrvStorIoctlReturnHbaInfo not built"));
}

TEST_F(MgmtDispatchTest, ARequestWithoutAnIrpCountsAsUserMode) {
    std::vector<uint8_t> block(sizeof(SCSI_REQUEST_BLOCK), 0);
    std::vector<uint8_t> data(sizeof(SRB_IO_CONTROL) + 16, 0);
    auto* header = reinterpret_cast<PSRB_IO_CONTROL>(data.data());
    header->HeaderLength = sizeof(SRB_IO_CONTROL);
    std::memcpy(header->Signature, "KT6000", 6);
    header->ControlCode = 0x80000125;
    header->Length = 16;
    auto* srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(block.data());
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_IO_CONTROL;
    srb->DataBuffer = data.data();
    srb->DataTransferLength = static_cast<ULONG>(data.size());
    EXPECT_FALSE(CrvStorIoctlIsKernelCaller(srb));
    EXPECT_FALSE(CrvStorHandleIoControl(adapter(), srb));
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(Traced("Kernel caller required: code: 80000125"));
    IRP irp{};
    irp.RequestorMode = KernelMode;
    srb->OriginalRequest = &irp;
    EXPECT_TRUE(CrvStorIoctlIsKernelCaller(srb));
    irp.RequestorMode = UserMode;
    EXPECT_FALSE(CrvStorIoctlIsKernelCaller(srb));
}

TEST_F(MgmtDispatchTest, OemRequestsOnAnOfflineDhi23AdapterAnswerNoHba) {
    adapter()->DHILevel = 3;
    adapter()->offLine = 1;
    EXPECT_EQ(Send("MXTOOL", 4, {0, 0, 0, 0}).srb_status, SRB_STATUS_NO_HBA);
    EXPECT_FALSE(Traced("CrvOemToolSetLogMode"));
    // A KT6000 request is not subject to the off-line rule.
    EXPECT_EQ(Send("KT6000", 0x8000011F, {0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
    adapter()->DHILevel = DHI_LEVEL_4;
    Send("MXTOOL", 4, {0, 0, 0, 0});
    EXPECT_TRUE(Traced("CrvOemToolSetLogMode not built"));
}

TEST_F(MgmtDispatchTest, ATimeOutOfZeroBecomesTen) {
    struct Case {
        const char* signature;
        uint32_t code;
        uint32_t timeout;
        uint32_t seen;
    };
    const Case cases[] = {
        {"KT6000", 0x8000011F, 0, 10},
        {"KT6000", 0x8000011F, 45, 45},
        {"ZQOS", 5, 0, 10},
        {"MXTOOL", 9, 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signature) + " " + std::to_string(c.timeout));
        Send(c.signature, c.code, {0, 0, 0, 0}, UserMode, c.timeout);
        EXPECT_EQ(seenTimeout_, c.seen);
    }
}

// The management-trace switch adds one line per request with the code as sent.
TEST_F(MgmtDispatchTest, TheManagementTraceSwitchNamesEachRequest) {
    Send("KT6000", 0x8001011F, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(Traced("Processing sub-ioctl"));
    DhiDriver.traceTopics |= DHI_TRACE_MANAGEMENT;
    Send("KT6000", 0x8001011F, {0, 0, 0, 0, 0, 0, 0, 0});
    DhiDriver.traceTopics &= ~DHI_TRACE_MANAGEMENT;
    EXPECT_TRUE(Traced("CrvStorHandleCorvaneIoControl: Processing sub-ioctl: code: 8001011F..."));
}

TEST_F(MgmtDispatchTest, EnabledNpivSendsCreatesAndDeletesToTheVirtualPortHandlers) {
    adapter()->EnableNPIV = 1;
    Send("KT6000", 0x80000310, std::vector<uint8_t>(304, 0));
    EXPECT_TRUE(Traced("CrvVirtualCreateVport not built: code: 80000310"));
    EXPECT_EQ(Send("KT6000", 0x80000312, std::vector<uint8_t>(8, 0)).srb_status,
              SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(Traced("CrvVirtualDeleteVport not built"));
}

TEST_F(MgmtDispatchTest, FindingNoVirtualPortByNameAnswersAllOnesInWordTwo) {
    struct Case {
        uint32_t length;  // payload bytes
        bool written;
    };
    for (Case c : {Case{16, true}, Case{12, true}, Case{11, false}}) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> data(sizeof(SRB_IO_CONTROL) + 16, 0x11);
        auto* header = reinterpret_cast<PSRB_IO_CONTROL>(data.data());
        header->HeaderLength = sizeof(SRB_IO_CONTROL);
        std::memcpy(header->Signature, "KT6000\0\0", 8);
        header->ControlCode = 0x8000031B;
        header->Length = c.length;
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_IO_CONTROL;
        srb.DataBuffer = data.data();
        srb.DataTransferLength = sizeof(SRB_IO_CONTROL) + c.length;
        EXPECT_FALSE(CrvStorHandleIoControl(adapter(), &srb));
        EXPECT_EQ(srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
        const uint8_t* word2 = data.data() + sizeof(SRB_IO_CONTROL) + 8;
        std::vector<uint8_t> got(word2, word2 + 4);
        EXPECT_EQ(got, c.written ? (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x00})
                                 : std::vector<uint8_t>(4, 0x11));
        EXPECT_EQ(data[sizeof(SRB_IO_CONTROL)], 0x11);
    }
}

// The accessor every handler uses: n bytes after the 28- or 32-byte header, within the SRB's
// transfer length; the header's Length is the caller's claim and sizes nothing.
TEST(MgmtPayloadAccessor, BoundsThePayloadByTheTransferLengthAlone) {
    struct Case {
        uint32_t code;
        uint32_t headerLength;  // SRB_IO_CONTROL.Length
        uint32_t transfer;      // DataTransferLength
        uint32_t want;
        int offset;  // expected payload offset, -1 refused
    };
    const Case cases[] = {
        {0x80000100, 16, 44, 16, 28},
        {0x80000100, 16, 44, 17, -1},
        // A tool that leaves Length 0, or claims more than it sent.
        {0x80000100, 0, 44, 16, 28},
        {0x80000100, 0xFFFFFFF0, 44, 17, -1},
        {0x80000100, 8, 64, 36, 28},
        // A 64-bit caller's payload starts at byte 32.
        {0x80010100, 0, 52, 20, 32},
        {0x80010100, 0, 52, 21, -1},
        {0x80000100, 0, 28, 0, 28},
        {0x80010100, 0, 28, 0, -1},
        // No room for the header itself.
        {0x80000100, 16, 27, 0, -1},
        {0x80000100, 0, 64, 0xFFFFFFFF, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.headerLength) + " " +
                     std::to_string(c.transfer) + " " + std::to_string(c.want));
        std::vector<uint8_t> data(128, 0);
        auto* header = reinterpret_cast<PSRB_IO_CONTROL>(data.data());
        header->HeaderLength = sizeof(SRB_IO_CONTROL);
        header->ControlCode = c.code;
        header->Length = c.headerLength;
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_IO_CONTROL;
        srb.DataBuffer = data.data();
        srb.DataTransferLength = c.transfer;
        PUCHAR p = CrvStorIoctlGetPayload(&srb, c.want);
        if (c.offset < 0)
            EXPECT_EQ(p, nullptr);
        else
            EXPECT_EQ(p, data.data() + c.offset);
    }
}

// The one size check: payload offset + fixed part + count x element, in 64 bits, against the
// transfer length. Hostile counts whose 32-bit products wrap must not pass.
TEST(MgmtPayloadAccessor, RoomIsMeasuredInSixtyFourBits) {
    struct Case {
        uint32_t offset;  // 28 or 32
        uint32_t transfer;
        uint64_t fixedEnd;
        uint32_t count;
        uint32_t elementSize;
        bool room;
    };
    const Case cases[] = {
        {28, 68, 40, 0, 4, true},
        {28, 68, 40, 1, 4, false},
        {28, 72, 40, 1, 4, true},
        {32, 72, 40, 0, 4, true},
        {32, 72, 40, 1, 4, false},
        // 40 + 4 x count wraps to 0 in 32 bits.
        {28, 68, 40, 0x3FFFFFF6, 4, false},
        {28, 0xFFFFFFFF, 40, 0x40000000, 4, false},
        {28, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF, false},
        {28, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFF0ULL, 1, 16, false},
        // Room for three 116-byte rows after an 8-byte count, both layouts.
        {28, 28 + 8 + 3 * 116, 8, 3, 116, true},
        {28, 28 + 8 + 3 * 116 - 1, 8, 3, 116, false},
        {32, 32 + 8 + 3 * 116, 8, 3, 116, true},
        {32, 28 + 8 + 3 * 116, 8, 3, 116, false},
        // Room 0.
        {28, 36, 8, 0, 116, true},
        {28, 35, 8, 0, 116, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.transfer) + " " +
                     std::to_string(c.fixedEnd) + " " + std::to_string(c.count) + " x " +
                     std::to_string(c.elementSize));
        std::vector<uint8_t> data(sizeof(SRB_IO_CONTROL), 0);
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_IO_CONTROL;
        srb.DataBuffer = data.data();
        srb.DataTransferLength = c.transfer;
        EXPECT_EQ(CrvStorIoctlHasRoom(&srb, c.offset, c.fixedEnd, c.count, c.elementSize) != 0,
                  c.room);
    }
}

}  // namespace
