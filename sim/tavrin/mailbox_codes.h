// Mailbox command codes (mailbox 0 in) and completion statuses (mailbox 0 out) of the Tavrin
// ROM and firmware, shared by the mailbox, mailbox-IOCB, diagnostics and strictness code.
#pragma once

#include <cstdint>

namespace sim::tavrin {

namespace mbx {
constexpr uint16_t kWriteRemoteRegister = 0x01;  // Quenna: address in 1-2, value in 3-4
constexpr uint16_t kExecuteFirmware = 0x02;
constexpr uint16_t kLoadFlashFirmware = 0x03;
constexpr uint16_t kDumpRam = 0x05;
constexpr uint16_t kRegisterTest = 0x06;
constexpr uint16_t kVerifyChecksum = 0x07;
constexpr uint16_t kAboutFirmware = 0x08;
constexpr uint16_t kReadRemoteRegister = 0x09;  // Quenna: address in 1-2, value back in 3-4
constexpr uint16_t kLoadRamExtended = 0x0B;
constexpr uint16_t kDumpRamExtended = 0x0C;
constexpr uint16_t kSerdes = 0x10;
constexpr uint16_t kStopFirmware = 0x14;
constexpr uint16_t kPortParams = 0x1A;
constexpr uint16_t kMultiQueueInit = 0x1F;
constexpr uint16_t kGetId = 0x20;
constexpr uint16_t kGetRetryCount = 0x22;
constexpr uint16_t kTraceControl = 0x27;
constexpr uint16_t kGetFirmwareOptions = 0x28;
constexpr uint16_t kGenerateSystemError = 0x2A;
constexpr uint16_t kReadSfp = 0x31;
constexpr uint16_t kSetAdditionalOptions = 0x38;
constexpr uint16_t kSetGetFcLedConfig = 0x3B;  // 27xx class
constexpr uint16_t kRestartNicFirmware = 0x3D;
constexpr uint16_t kFlashAccess = 0x3E;
constexpr uint16_t kGetResourceCounts = 0x42;
constexpr uint16_t kDPortDiagnostics = 0x47;
constexpr uint16_t kInitializeFirmware = 0x48;
constexpr uint16_t kGetVpDatabase = 0x49;
constexpr uint16_t kGetVpDatabaseEntry = 0x4A;
constexpr uint16_t kExecuteIocb = 0x54;
constexpr uint16_t kSetParameters = 0x59;
constexpr uint16_t kGetParameters = 0x5A;
constexpr uint16_t kInitializeFirmwareOld = 0x60;
constexpr uint16_t kGetPortDatabase = 0x64;
constexpr uint16_t kGetFirmwareState = 0x69;
constexpr uint16_t kGetPortName = 0x6A;
constexpr uint16_t kGetLinkStatus = 0x6D;
constexpr uint16_t kScr = 0x70;
constexpr uint16_t kLipReset = 0x72;
constexpr uint16_t kGetPortList = 0x75;
}  // namespace mbx

namespace st {
constexpr uint16_t kComplete = 0x4000;
constexpr uint16_t kInvalidCommand = 0x4001;
constexpr uint16_t kParameterError = 0x4002;
constexpr uint16_t kCommandError = 0x4005;
constexpr uint16_t kNotFound = 0x4006;
constexpr uint16_t kNotLoggedInNs = 0x400A;
constexpr uint16_t kBusy = 0x0004;
}  // namespace st

}  // namespace sim::tavrin
