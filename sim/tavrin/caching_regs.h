// Register map, firmware codes and entry types of the caching adapter model, as the driver of the
// family sees them. Model-side names; the driver keeps its own.
#pragma once

#include <cstdint>

namespace sim::tavrin::kw {

// BAR0 (control window).
constexpr uint32_t kDoorbell = 0x20A04;
constexpr uint32_t kHostStatus = 0x21B70;  // Vallor2HostStsReg
constexpr uint32_t kInterruptMask = 0x21B74;
constexpr uint32_t kTemperatureRegister = 0x184C4;
constexpr uint32_t kPcieModuleA = 0x40018;
constexpr uint32_t kPcieModuleB = 0x41824;
constexpr uint32_t kWarmResetFirst = 0x20200;
constexpr uint32_t kWarmResetLast = 0x21BB4;     // the last 0x3FF write lands at 0x218B4 + 0x300
constexpr uint32_t kWarmResetControl = 0x20200;  // 2, then 3 to 0x20204: controller warm reset
constexpr uint32_t kWarmResetGo = 0x20204;

constexpr uint32_t kStatusMailbox = 0x1;
constexpr uint32_t kStatusResponse = 0x2;
constexpr uint32_t kStatusEvent = 0x4;
constexpr uint32_t kStatusBits = 0x7;

// BAR1 (shared window).
constexpr uint32_t kMailboxIn = 0x00;   // MB0-MB15
constexpr uint32_t kMailboxOut = 0x40;  // MB0-MB7
constexpr uint32_t kAsyncEvent = 0x80;  // AsyncEvent0-7
constexpr uint32_t kRequestIn = 0xA0;
constexpr uint32_t kRequestOut = 0xA4;
constexpr uint32_t kResponseIn = 0xA8;
constexpr uint32_t kResponseOut = 0xAC;
constexpr uint32_t kDeregisterDoorbell = 0xCC;
constexpr uint32_t kHeartbeat = 0xD0;
constexpr uint32_t kDeregisterFlag = 0xD4;
constexpr uint32_t kRings = 0x100;
constexpr uint32_t kEntrySize = 64;

// AsyncEvent0 codes.
constexpr uint16_t kSystemError = 0x8002;
constexpr uint16_t kTransferErrorLast = 0x8004;
constexpr uint16_t kOverTemperature = 0x8005;
constexpr uint16_t kNormalTemperature = 0x8006;
constexpr uint16_t kCriticalTemperature = 0x8007;
constexpr uint16_t kPortUpdate = 0x8014;
constexpr uint16_t kNotStarted = 0x8050;
constexpr uint16_t kStarting = 0x8051;
constexpr uint16_t kStarted = 0x8060;
constexpr uint16_t kInitRequired = 0x8061;
constexpr uint16_t kRebootRequired = 0x8062;
constexpr uint16_t kInitFailure = 0x8401;
constexpr uint16_t kNandFailure = 0x85FD;

// Mailbox commands and statuses.
constexpr uint16_t kAboutFirmware = 0x08;
constexpr uint16_t kExecuteIocb = 0x54;
constexpr uint16_t kInitFirmware = 0x60;
constexpr uint16_t kDeregisterDriver = 0x6A;
constexpr uint16_t kMbComplete = 0x4000;
constexpr uint16_t kMbInvalidCommand = 0x4001;
constexpr uint16_t kMbCommandError = 0x4005;
constexpr uint16_t kMbParameterError = 0x4006;

// Request entries.
constexpr uint8_t kCommandEntry = 0x07;
constexpr uint8_t kContinuation = 0x03;
constexpr uint8_t kTaskManagement = 0x05;
constexpr uint8_t kAbort = 0x08;
constexpr uint8_t kIoctl = 0x0B;
// Response entries.
constexpr uint8_t kStatusEntry = 0x01;
constexpr uint8_t kStatusContinuation = 0x04;
constexpr uint8_t kAbortStatus = 0x08;
constexpr uint8_t kRemoteNotification = 0x0A;
constexpr uint8_t kIoctlReply = 0x0C;
constexpr uint8_t kHandleList = 0x0D;

// Completion statuses the firmware reports.
constexpr uint16_t kCsComplete = 0x00;
constexpr uint16_t kCsReset = 0x05;
constexpr uint16_t kCsTimeout = 0x06;
constexpr uint16_t kCsDataOverrun = 0x07;
constexpr uint16_t kCsDataUnderrun = 0x15;
constexpr uint16_t kCsPortUnavailable = 0x28;
constexpr uint16_t kCsPortLoggedOut = 0x29;

// SCSI status word flags of a status entry.
constexpr uint16_t kSsSenseValid = 0x0200;
constexpr uint16_t kSsResidualOver = 0x0400;
constexpr uint16_t kSsResidualUnder = 0x0800;

// Firmware functions of the driver's own requests.
constexpr uint16_t kFnGetCfgInfo = 1;
constexpr uint16_t kFnGetPortInfo = 2;
constexpr uint16_t kFnGetTgtInfo = 3;
constexpr uint16_t kFnGetTgtNodeInfo = 0x80;
constexpr uint16_t kFnGetTgtNodeIds = 0x81;
constexpr uint16_t kFnCtPassThrough = 0xA8;
constexpr uint16_t kFnHostInfo = 153;

constexpr unsigned kMaxTargets = 1024;

}  // namespace sim::tavrin::kw
