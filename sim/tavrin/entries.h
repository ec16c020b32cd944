// Request and response entry formats the Tavrin firmware exchanges with the driver: 64-byte
// little-endian entries, their type codes and the field offsets the model reads and writes,
// plus the dword-swapped and port-ID field forms. Offsets only; execution lives in iocb.cpp and
// fc_port.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/host/byte_order.h"

namespace sim::tavrin {

constexpr size_t kEntrySize = 64;
using Entry = std::array<uint8_t, kEntrySize>;
// The largest data field of one Fibre Channel frame.
constexpr size_t kMaxFramePayload = 2112;

// Each group of four bytes reversed: how CDBs, LUN fields and sense data travel in entries.
inline void swap_dwords(const uint8_t* in, uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; ++i)
        out[i] = in[(i & ~size_t{3}) + 3 - (i & 3)];
}
// Port IDs in entries: AL_PA, area, domain.
inline uint32_t rd_port_id(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16);
}
inline void wr_port_id(uint8_t* p, uint32_t id) {
    p[0] = static_cast<uint8_t>(id);
    p[1] = static_cast<uint8_t>(id >> 8);
    p[2] = static_cast<uint8_t>(id >> 16);
}

namespace entry {

// Common header.
constexpr size_t kType = 0;
constexpr size_t kCount = 1;
constexpr size_t kSystem = 2;
constexpr size_t kStatus = 3;  // entry status in responses; response queue byte in requests
constexpr size_t kHandle = 4;
constexpr size_t kStamp = 60;
constexpr uint32_t kFreeStamp = 0xDEADDEAD;
constexpr uint8_t kEntryStatusInvalid = 0x04;  // entry status of a request not executed

// Request types.
constexpr uint8_t kMarker = 0x04;
constexpr uint8_t kContinuation = 0x0A;
constexpr uint8_t kTaskManagement = 0x14;
constexpr uint8_t kCommand = 0x18;
constexpr uint8_t kCtPassThrough = 0x29;
constexpr uint8_t kVpControl = 0x30;
constexpr uint8_t kVpModify = 0x31;
constexpr uint8_t kAbort = 0x33;
constexpr uint8_t kMailboxIocb = 0x39;
constexpr uint8_t kCommandHostIu = 0x48;
constexpr uint8_t kLogin = 0x52;
constexpr uint8_t kElsPassThrough = 0x53;
constexpr uint8_t kAbtsResponse = 0x55;
constexpr uint8_t kCommandCrc = 0x68;
constexpr uint8_t kCommandHostIuCrc = 0x6A;
constexpr uint8_t kEvfp = 0x79;

// Response types.
constexpr uint8_t kStatusEntry = 0x03;
constexpr uint8_t kStatusContinuation = 0x10;
constexpr uint8_t kQueueFull = 0x11;
constexpr uint8_t kQueueFullOther = 0x19;
constexpr uint8_t kHandleList = 0x22;
constexpr size_t kHandleListCount = 2;  // u16, in place of the system byte and entry status
constexpr size_t kHandleListSlots = 4;  // u16 slots
constexpr unsigned kHandleListMax = 28;
constexpr uint8_t kReportIdAcquisition = 0x32;
constexpr uint8_t kPureElsFirst = 0x51;
constexpr uint8_t kAbtsReceived = 0x54;
constexpr uint8_t kFlogiAcceptContinuation = 0x6F;

// PURE (received ELS, 0x51).
constexpr size_t kPureVpIndex = 6;
constexpr size_t kPureStatusFlags = 8;
constexpr size_t kPureHandle = 10;
constexpr size_t kPureFrameSize = 12;
constexpr size_t kPureSof = 14;
constexpr size_t kPureExchange = 16;
constexpr size_t kPureFrame = 20;       // header and payload as little-endian dwords
constexpr size_t kPureFrameBytes = 44;  // in the first entry (to its end); 60 in each continuation

// ELS pass-through (0x53).
constexpr size_t kElsCompletion = 8;
constexpr size_t kElsHandle = 10;
constexpr size_t kElsVpIndex = 14;
constexpr size_t kElsExchange = 16;
constexpr size_t kElsOpcode = 22;
constexpr size_t kElsDestination = 24;
constexpr size_t kElsControl = 30;
constexpr size_t kElsReceiveBytes = 32;
constexpr size_t kElsTransmitBytes = 36;
constexpr size_t kElsTransmitAddress = 40;
constexpr size_t kElsReceiveAddress = 52;
constexpr uint16_t kElsAccept = 0x2000;
constexpr uint16_t kElsReject = 0x4000;
constexpr uint16_t kElsTerminate = 0x6000;
constexpr uint16_t kElsOriginate = 0x0800;

// Command entry (0x18, 0x48, 0x68, 0x6A share the first 52 bytes).
constexpr size_t kCmdLoopId = 8;
constexpr size_t kCmdTimeout = 10;
constexpr size_t kCmdDsdCount = 12;
constexpr size_t kCmdLun = 16;
constexpr size_t kCmdControl = 24;
constexpr size_t kCmdTaskAttribute = 26;
constexpr size_t kCmdCdb = 28;
constexpr size_t kCmdIuLength = 26;   // 0x48: length of the command IU
constexpr size_t kCmdIuAddress = 28;  // 0x48: physical address of the command IU
constexpr size_t kCmdByteCount = 44;
constexpr size_t kCmdPortId = 48;
constexpr size_t kCmdVpIndex = 51;
constexpr size_t kCmdDsd0 = 52;
constexpr uint16_t kControlRead = 0x0002;
constexpr uint16_t kControlWrite = 0x0001;
constexpr uint16_t kControlDsdList = 0x0004;

// Command with T10 protection, 0x68: the second slot (offsets from the first entry's start).
constexpr size_t kCrcReferenceTag = 52;
constexpr size_t kCrcApplicationTag = 56;
constexpr size_t kCrcOptions = 64;  // 0x0000014A from the driver; the firmware's own word
constexpr size_t kCrcReadFlag = 70;
constexpr size_t kCrcInterval = 72;  // 16 bits
constexpr size_t kCrcHostBytes = 76;
constexpr size_t kCrcDsd0 = 80;  // four segments, then continuation entries from 128
// 0x6A: the protection context (CTX_CRC_2) by address at 52, its length (64) at 60.
constexpr size_t kCtxHandle = 0;
constexpr size_t kCtxReferenceTag = 4;
constexpr size_t kCtxApplicationTag = 8;
constexpr size_t kCtxReadFlag = 18;
constexpr size_t kCtxInterval = 20;  // 32 bits
constexpr size_t kCtxHostBytes = 24;
constexpr size_t kCtxSegments = 40;  // segment list (or the single segment) and its length
constexpr size_t kCtxSegmentsBytes = 48;
constexpr size_t kCtxSize = 64;
constexpr uint8_t kTupleBytes = 8;

// Status entry (0x03).
constexpr size_t kStsCompletion = 8;
constexpr size_t kStsOxId = 10;
constexpr size_t kStsResidual = 12;
constexpr size_t kStsStateFlags = 18;
constexpr size_t kStsQualifier = 20;
constexpr size_t kStsScsiStatus = 22;
constexpr size_t kStsFcpResidual = 24;
constexpr size_t kStsSenseLength = 28;
constexpr size_t kStsResponseLength = 32;
constexpr size_t kStsData = 36;
constexpr size_t kStsDataBytes = 28;
constexpr uint16_t kSsResponseValid = 0x0100;
constexpr uint16_t kSsSenseValid = 0x0200;
constexpr uint16_t kSsResidualOver = 0x0400;
constexpr uint16_t kSsResidualUnder = 0x0800;

// Firmware completion statuses.
constexpr uint16_t kCsComplete = 0x00;
constexpr uint16_t kCsIncomplete = 0x01;
constexpr uint16_t kCsDma = 0x02;
constexpr uint16_t kCsTransport = 0x03;
constexpr uint16_t kCsSelectionTimeout = 0x04;
constexpr uint16_t kCsReset = 0x05;
constexpr uint16_t kCsAborted = 0x05;
constexpr uint16_t kCsTimeout = 0x06;
constexpr uint16_t kCsDataOverrun = 0x07;
constexpr uint16_t kCsDataUnderrun = 0x15;
constexpr uint16_t kCsQueueFull = 0x1C;
constexpr uint16_t kCsPortUnavailable = 0x28;
constexpr uint16_t kCsPortLoggedOut = 0x29;
constexpr uint16_t kCsPortConfigChanged = 0x2A;
constexpr uint16_t kCsOutOfResources = 0x2C;
constexpr uint16_t kCsLoginError = 0x31;

// Marker (0x04).
constexpr size_t kMarkerLoopId = 8;
constexpr size_t kMarkerModifier = 10;
constexpr size_t kMarkerLun = 16;

// Task management (0x14).
constexpr size_t kTmLoopId = 8;
constexpr size_t kTmTimeout = 14;
constexpr size_t kTmLun = 16;
constexpr size_t kTmControl = 24;
constexpr size_t kTmPortId = 48;
constexpr size_t kTmVpIndex = 51;
constexpr uint32_t kTmTargetReset = 0x00000002;
constexpr uint32_t kTmLunReset = 0x00000010;

// Abort (0x33).
constexpr size_t kAbortLoopId = 8;
constexpr size_t kAbortOptions = 10;
constexpr size_t kAbortVictim = 12;
constexpr size_t kAbortVictimQueue = 16;
constexpr size_t kAbortPortId = 48;

// CT pass-through (0x29).
constexpr size_t kCtCompletion = 8;
constexpr size_t kCtHandle = 10;
constexpr size_t kCtCommandDsds = 12;
constexpr size_t kCtVpIndex = 14;
constexpr size_t kCtTimeout = 16;
constexpr size_t kCtResponseDsds = 20;
constexpr size_t kCtDetail = 22;
constexpr size_t kCtResidual = 24;
constexpr size_t kCtResponseBytes = 32;
constexpr size_t kCtCommandBytes = 36;
constexpr size_t kCtCommandAddress = 40;
constexpr size_t kCtCommandLength = 48;
constexpr size_t kCtResponseAddress = 52;
constexpr size_t kCtResponseLength = 60;

// Login / logout (0x52).
constexpr size_t kLoginCompletion = 8;
constexpr size_t kLoginHandle = 10;
constexpr size_t kLoginControl = 12;
constexpr size_t kLoginVpIndex = 14;
constexpr size_t kLoginPortId = 16;
constexpr size_t kLoginResponseSize = 19;
constexpr size_t kLoginIoParam0 = 20;
constexpr size_t kLoginIoParam1 = 24;
constexpr size_t kLoginIoParam2 = 28;
constexpr uint16_t kLoginOpMask = 0x000F;
constexpr uint16_t kLoginOpLogin = 0x0000;
constexpr uint16_t kLoginOpAdisc = 0x0003;
constexpr uint16_t kLoginOpLogout = 0x0008;
constexpr uint16_t kLoginCondPlogi = 0x0010;  // option 1: skip PLOGI when already logged in
constexpr uint16_t kLoginSkipPrli = 0x0020;   // option 2: PLOGI only
constexpr uint16_t kLoginPriority = 0x1000;
// Login failure codes in I/O parameter 0.
constexpr uint32_t kLoginErrPortIdUsed = 0x1A;
constexpr uint32_t kLoginErrHandleUsed = 0x1B;
constexpr uint32_t kLoginErrNoHandles = 0x1C;
constexpr uint32_t kLoginErrResource = 0x03;
constexpr uint32_t kLoginErrTimeout = 0x04;
constexpr uint32_t kLoginErrNotLoggedIn = 0x09;
constexpr uint32_t kLoginErrElsReject = 0x18;
// Success bits in I/O parameter 0.
constexpr uint32_t kLoginFcpTarget = 0x0010;
constexpr uint32_t kLoginFcpInitiator = 0x0020;
constexpr uint32_t kLoginRetry = 0x0100;

// Mailbox IOCB (0x39): mailboxes 0-3 at 8-14, 6-7 at 20-22, 9 at 26, 10 at 28 in the request;
// mailboxes 0-7 at 8-22 in the status entry.
constexpr size_t kMbxIocbMb0 = 8;

}  // namespace entry

// Well-known N_Port handles of the firmware.
namespace handle {
constexpr uint16_t kManagementServer = 0x7FA;
constexpr uint16_t kFabricController = 0x7FD;
constexpr uint16_t kNameServer = 0x7FC;
constexpr uint16_t kFabricPort = 0x7FE;
constexpr uint16_t kBroadcast = 0x7FF;
constexpr uint16_t kMaxHandles = 0x800;
}  // namespace handle

}  // namespace sim::tavrin
