// Register map of the Tavrin 24xx-style register window, the doorbell pages and the chip's flash
// address space, as the model decodes them. Offsets and bits only; the handlers that act on
// them are in adapter.cpp (registers), flash_port.cpp (flash) and queues.cpp (doorbells).
#pragma once

#include <cstdint>

namespace sim::tavrin::reg {

// ---- register window (BAR 0), byte offsets --------------------------------------------------
constexpr uint32_t kFlashAddress = 0x00;  // flash address; bit 31 handshake
constexpr uint32_t kFlashData = 0x04;
constexpr uint32_t kControlStatus = 0x08;
constexpr uint32_t kInterruptControl = 0x0C;
constexpr uint32_t kInterruptStatus = 0x10;
constexpr uint32_t kRequestIn = 0x1C;         // request queue 0 in index (host writes)
constexpr uint32_t kRequestOut = 0x20;        // request queue 0 out index (firmware)
constexpr uint32_t kResponseIn = 0x24;        // response queue 0 in index (firmware)
constexpr uint32_t kResponseOut = 0x28;       // response queue 0 out index (host writes)
constexpr uint32_t kPointerUpdateIn = 0x2C;   // 24xx pointer-update ring producer (host)
constexpr uint32_t kPointerUpdateOut = 0x30;  // its consumer (chip)
constexpr uint32_t kRiscToHost = 0x44;
constexpr uint32_t kHccr = 0x48;
constexpr uint32_t kGpioData = 0x4C;
constexpr uint32_t kGpioEnable = 0x50;
constexpr uint32_t kIoWindowBase = 0x54;
constexpr uint32_t kHostSemaphore = 0x58;  // host-to-host semaphore (MCTP dump)
constexpr uint32_t kMailbox0 = 0x80;       // 32 mailboxes of 16 bits
constexpr unsigned kMailboxCount = 32;
constexpr uint32_t kWindowControl = 0xC0;
constexpr uint32_t kWindowStatus = 0xC8;
constexpr uint32_t kSemaphore = 0xD8;     // through window base 0x7010
constexpr uint32_t kWindowSize = 0x1000;  // BAR 0 size

// Control and status.
constexpr uint32_t kCsSoftReset = 0x00000001;
constexpr uint32_t kCsFlashWriteEnable = 0x00000002;
constexpr uint32_t kCsDmaShutdown = 0x00000010;
constexpr uint32_t kCsDmaActive = 0x00020000;
constexpr uint32_t kCsCommandDmaShutdown = 0x00010030;
constexpr uint32_t kCsCommandSoftReset = 0x00010031;

// Interrupt control and status.
constexpr uint32_t kIcrEnable = 0x00000008;
constexpr uint32_t kIsrRiscInterrupt = 0x00000008;

// RISC-to-host status.
constexpr uint32_t kR2hInterrupt = 0x00008000;
constexpr uint32_t kR2hPaused = 0x00000100;
constexpr uint8_t kKindRomMailbox = 0x01;
constexpr uint8_t kKindRomMailboxError = 0x02;
constexpr uint8_t kKindMailbox = 0x10;
constexpr uint8_t kKindMailboxError = 0x11;
constexpr uint8_t kKindAsync = 0x12;
constexpr uint8_t kKindResponse0 = 0x13;
constexpr uint8_t kKindResponseMq = 0x14;

// HCCR commands (written) and bits (read).
constexpr uint32_t kHccrSetHostInterrupt = 0x50000000;
constexpr uint32_t kHccrClearRiscInterrupt = 0xA0000000;
constexpr uint32_t kHccrPauseRisc = 0x30000000;
constexpr uint32_t kHccrReleaseRisc = 0x40000000;
constexpr uint32_t kHccrClearHostInterrupt = 0x60000000;
constexpr uint32_t kHccrResetRisc = 0x10000000;
constexpr uint32_t kHccrHostInterruptPending = 0x00000040;
constexpr uint32_t kHccrRiscPaused = 0x00000020;

// I/O window base values.
constexpr uint32_t kWindowSemaphore = 0x7010;
constexpr uint32_t kWindowStatusBlock = 0x7C00;

// Semaphore register.
constexpr uint32_t kSemHeld = 0x0001;
constexpr uint32_t kSemForce = 0x8000;
constexpr uint32_t kSemHeldMask = 0x00010000;
constexpr uint32_t kSemForceMask = 0x80000000;

// Window status.
constexpr uint32_t kWsRamParity = 0x0008;

// GPIO value written at reset (LED bits enabled, all off).
constexpr uint32_t kGpioResetValue = 0x00140000;

// ROM product identifier "RCP " in mailboxes 1 and 2.
constexpr uint16_t kProductId1 = 0x5243;
constexpr uint16_t kProductId2 = 0x5020;

// ---- doorbell window: one 4-KiB page per queue ---------------------------------------------
constexpr uint32_t kDoorbellPage = 0x1000;
constexpr uint32_t kDbRequestIn = 0x00;
constexpr uint32_t kDbRequestOut = 0x04;
constexpr uint32_t kDbResponseIn = 0x08;
constexpr uint32_t kDbResponseOut = 0x0C;

// ---- chip flash address space (flash address register values) ------------------------------
constexpr uint32_t kFlashHandshake = 0x80000000;
constexpr uint32_t kFlashConfigSpace = 0x7FFD0000;  // + command: flash part configuration
constexpr uint32_t kNvramSpace = 0x7FFE0000;        // + dword: 24xx NVRAM part
constexpr uint32_t kNvramConfigSpace = 0x7FFF0000;  // + command: NVRAM part configuration

}  // namespace sim::tavrin::reg
