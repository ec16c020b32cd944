// Register map, bits, mailbox and IOCB codes and memory layouts of the Corvane DHI-2/3 host
// interface, as the simulated adapter and its tests use them. Constants only.
#pragma once

#include <cstdint>

namespace sim::corvane::dhi23 {

// ---- BARs ---------------------------------------------------------------------------------------
constexpr int kMemoryBar = 0;    // access range 0: adapter memory (mailbox, host group, BIOS block)
constexpr int kRegisterBar = 1;  // access range 1: HA, CA, HS, HC
constexpr uint64_t kMemorySize = 4096;
constexpr uint64_t kRegisterBarSize = 4096;
constexpr uint32_t kScratchPadOffset = 0x58;  // configuration space
constexpr uint32_t kScratchPadValid = 0xC0000000;

// ---- control registers (BAR 1) -----------------------------------------------------------------
constexpr uint32_t kRegHa = 0x0;  // host attention, write one to clear
constexpr uint32_t kRegCa = 0x4;  // chip attention
constexpr uint32_t kRegHs = 0x8;  // host status
constexpr uint32_t kRegHc = 0xC;  // host control

// HA: ring i nibble at 4i (bit 4i room, bit 4i + 3 response posted), link, mailbox, error.
constexpr uint32_t kHaRingRoom(unsigned ring) {
    return 0x1u << (4 * ring);
}
constexpr uint32_t kHaRingResponse(unsigned ring) {
    return 0x8u << (4 * ring);
}
constexpr uint32_t kHaLink = 1u << 29;
constexpr uint32_t kHaMailbox = 1u << 30;
constexpr uint32_t kHaError = 1u << 31;

// CA: ring i put moved (0x8 << 4i), tell me when ring i has room (0x1 << 4i), mailbox.
constexpr uint32_t kCaRingPut(unsigned ring) {
    return 0x8u << (4 * ring);
}
constexpr uint32_t kCaRingRoom(unsigned ring) {
    return 0x1u << (4 * ring);
}
constexpr uint32_t kCaMailbox = 1u << 30;

// HS.
constexpr uint32_t kHsUseCr = 1u << 5;
constexpr uint32_t kHsFatalTemperature = 1u << 8;
constexpr uint32_t kHsGlobalResetOutstanding = 1u << 21;
constexpr uint32_t kHsMailboxReady = 1u << 22;
constexpr uint32_t kHsFirmwareReady = 1u << 23;
constexpr uint32_t kHsResetRequested = 1u << 26;
constexpr uint32_t kHsTrap = 1u << 29;

// HC: interrupt enables (mailbox, rings 0-3, link), selective reset.
constexpr uint32_t kHcMailbox = 1u << 0;
constexpr uint32_t kHcRing(unsigned ring) {
    return 1u << (1 + ring);
}
constexpr uint32_t kHcLink = 1u << 29;
constexpr uint32_t kHcError = 1u << 31;
constexpr uint32_t kHcSelectiveReset = 1u << 27;

// ---- adapter memory (BAR 0), in 32-bit words
// -----------------------------------------------------
constexpr unsigned kMailboxWords = 64;  // bytes 0-255 before CONFIG_PORT
constexpr unsigned kAdapterExtensionOffset = 256;
constexpr unsigned kWordHeartbeat = 41;
constexpr unsigned kWordHostInfo1 = 42;
constexpr unsigned kWordHostInfo2 = 43;
constexpr unsigned kWordTemperature = 44;
constexpr unsigned kHostGroupDhi2 = 48;          // host-group offset
constexpr unsigned kHostGroupErbm = 32;          // DHI-3 mode with ERBM
constexpr unsigned kWordBios = 768;              // the BIOS block, eight dwords
constexpr uint32_t kBiosSignature = 0x534F4942;  // "BIOS" as a little-endian dword

// ---- host memory
// ---------------------------------------------------------------------------------
constexpr unsigned kPcbSize = 4096;
constexpr unsigned kHostMailboxInPcb = 128;  // the host mailbox copy at PCB + 128
constexpr unsigned kHostMailboxBytes = 128;  // what the driver copies and the adapter answers
constexpr unsigned kHostExtensionOffset = 320;
constexpr unsigned kPortGroupOffset = 224;     // from the host mailbox
constexpr unsigned kPortGroupInbOffset = 216;  // DHI-3 with INB: attention word and counter first
constexpr uint32_t kPcbMailboxSize = 2368;
constexpr unsigned kRings = 4;
constexpr unsigned kHbqEntries = 256;
constexpr unsigned kHbqEntrySize = 16;

// ---- mailbox
// -------------------------------------------------------------------------------------
constexpr uint8_t kOwnerAdapter = 0x01;  // byte 0 bit 0
constexpr uint8_t kOwnerHost = 0x02;     // byte 0 bit 1, set with it on submission

constexpr uint8_t kMbxReadNv = 0x02;
constexpr uint8_t kMbxInitLink = 0x05;
constexpr uint8_t kMbxDownLink = 0x06;
constexpr uint8_t kMbxConfigLink = 0x07;
constexpr uint8_t kMbxConfigRing = 0x09;
constexpr uint8_t kMbxResetRing = 0x0A;
constexpr uint8_t kMbxReadConfig = 0x0B;
constexpr uint8_t kMbxReadSparm = 0x0D;
constexpr uint8_t kMbxReadRev = 0x11;
constexpr uint8_t kMbxReadLnkStat = 0x12;
constexpr uint8_t kMbxUnregLogin = 0x14;
constexpr uint8_t kMbxReadLa = 0x15;
constexpr uint8_t kMbxClearLa = 0x16;
constexpr uint8_t kMbxDump = 0x17;
constexpr uint8_t kMbxRestart = 0x1A;
constexpr uint8_t kMbxSetVar = 0x21;
constexpr uint8_t kMbxUnregDid = 0x23;
constexpr uint8_t kMbxKillBoard = 0x24;
constexpr uint8_t kMbxConfigMsi = 0x30;
constexpr uint8_t kMbxHeartbeat = 0x31;
constexpr uint8_t kMbxAsynchEna = 0x33;
constexpr uint8_t kMbxReadEventLog = 0x38;  // the firmware's event log into host buffers
constexpr uint8_t kMbxConfigHbq = 0x7C;
constexpr uint8_t kMbxPauseHbq = 0x7D;
constexpr uint8_t kMbxResumeHbq = 0x7E;
constexpr uint8_t kMbxConfigPort = 0x88;
constexpr uint8_t kMbxReadSparm64 = 0x8D;
constexpr uint8_t kMbxRegLogin = 0x93;
constexpr uint8_t kMbxReadTopology = 0x95;
constexpr uint8_t kMbxRegVpi = 0x96;
constexpr uint8_t kMbxUnregVpi = 0x97;

// UNREG_LOGIN flags (mailbox word 3).
constexpr uint32_t kUnregKeepRpi = 0x80000000;
constexpr uint32_t kUnregReleaseRpi = 0x40000000;

constexpr uint16_t kMbxSuccess = 0x0000;
constexpr uint16_t kMbxFailed = 0x0001;
constexpr uint16_t kMbxIllegalCommand = 0x0002;
constexpr uint16_t kMbxIllegalField = 0x0003;
constexpr uint16_t kMbxRpiFull = 0x000C;
constexpr uint16_t kMbxNoResources = 0x000D;
constexpr uint16_t kMbxNotRegistered = 0x0020;
constexpr uint16_t kMbxInvalidLinkSpeed = 0x0500;
constexpr uint16_t kMbxDhi3Refused = 0xFFFF;

constexpr uint32_t kReadRevRequest = 0x88000000;  // word 1 of the request
constexpr uint32_t kReadRevValid = 1u << 30;      // word 1 of the reply
constexpr uint32_t kConfigPortDhi3 = 0x3000000;   // word 1: DHI-3 mode wanted
constexpr uint32_t kConfigPortWord9 = 1u << 31;
constexpr uint32_t kConfigRingWord2 = 0x08000800;
constexpr uint32_t kDumpToExtension = 0x32;  // DUMP word 1: data into the extension area
constexpr uint32_t kDumpInline = 0x12;       // DUMP word 1: data from mailbox word 5
// READ_EVENT_LOG word 3: one inbound BDE, or a list of them.
constexpr unsigned kEventLogMaxBdes = 64;
constexpr uint32_t kEventLogReservedBit = 1u << 29;  // word 1: must be clear
constexpr uint16_t kRegionOptionRom = 4;
constexpr uint16_t kRegionVpd = 14;
constexpr uint16_t kRegionConfig = 22;
constexpr uint32_t kKillBoardWord1 = 0xFFFFFFFF;
constexpr uint32_t kKillBoardInterlock = 0x2402;  // word 0 after a host-memory KILL_BOARD
constexpr uint32_t kKillBoardDhi1 = 0x2401;       // word 0 of the adapter-memory variant

// CONFIG_PORT features (word 10 requested, word 11 granted).
constexpr uint32_t kFeatErbm = 0x004;
constexpr uint32_t kFeatInb = 0x008;
constexpr uint32_t kFeatCrp = 0x040;
constexpr uint32_t kFeatNpiv = 0x080;
constexpr uint32_t kFeatVsan = 0x200;
constexpr uint32_t kFeatRedirection = 0x400;
constexpr uint32_t kFeatBase = 0x800;
constexpr uint32_t kFeatKnown =
    kFeatErbm | kFeatInb | kFeatCrp | kFeatNpiv | kFeatVsan | kFeatRedirection | kFeatBase;
constexpr uint32_t kFeatDhi3Only = kFeatErbm | kFeatInb | kFeatCrp | kFeatRedirection;

// INIT_LINK flags (bytes 8-9).
constexpr uint16_t kLinkPointToPoint = 0x0002;
constexpr uint16_t kLinkLoop = 0x0004;
constexpr uint16_t kLinkAutoTopology = 0x0400;
constexpr uint16_t kLinkFixedSpeed = 0x0800;
constexpr uint16_t kLinkFlag4000 = 0x4000;
constexpr uint16_t kLinkFlagsKnown =
    kLinkPointToPoint | kLinkLoop | kLinkAutoTopology | kLinkFixedSpeed | kLinkFlag4000;

// CONFIG_MSI: the attention bits that may raise messages.
constexpr uint32_t kMsiSources = 0x60008888;

// ---- IOCBs
// ---------------------------------------------------------------------------------------
constexpr unsigned kCommandSizeDhi2 = 32, kCommandSizeDhi3 = 128;
constexpr unsigned kResponseSizeDhi2 = 32, kResponseSizeDhi3 = 64;
constexpr uint8_t kIocbOwner = 0x01;  // byte 28 bit 0
constexpr uint8_t kIocbLast = 0x02;   // byte 28 bit 1

constexpr uint8_t kCmdAbortTag = 0x0E;
constexpr uint8_t kCmdCloseXri = 0x11;
constexpr uint8_t kCmdCreateXri = 0x12;
constexpr uint8_t kCmdSequenceSend = 0x82;
constexpr uint8_t kCmdSequenceResponse = 0x83;
constexpr uint8_t kCmdElsRequest = 0x8A;
constexpr uint8_t kCmdAbortLun = 0x8C;
constexpr uint8_t kCmdElsResponse = 0x95;
constexpr uint8_t kCmdBlsResponse = 0x97;
constexpr uint8_t kCmdFcpWrite = 0x98;
constexpr uint8_t kCmdFcpRead = 0x9A;
constexpr uint8_t kCmdFcpCommand = 0x9C;
constexpr uint8_t kCmdGenRequest = 0xC2;
constexpr uint8_t kCmdPostBuffer = 0xC6;

constexpr uint8_t kRspExchangeAborted = 0x17;
constexpr uint8_t kRspAsynchStatus = 0x7C;
constexpr uint8_t kRspHbqReceive = 0xB5;           // the buffer holding a sequence's end
constexpr uint8_t kRspHbqReceiveContinued = 0xB7;  // the sequence goes on in the next buffer
constexpr uint8_t kRspHbqReturned = 0xCA;
constexpr uint8_t kRspReceive = 0xC1;
constexpr uint8_t kRspReceiveIncomplete = 0xC9;  // the posted buffers ran out before its end
constexpr uint8_t kRspReceiveContinued = 0xCD;

constexpr uint8_t kStatusSuccess = 0;
constexpr uint8_t kStatusFcpRsp = 1;
constexpr uint8_t kStatusLocalReject = 3;
constexpr uint8_t kStatusRemoteReject = 6;
constexpr uint8_t kStatusFabricReject = 7;
constexpr uint8_t kStatusLsRjt = 9;

// Local reject reasons (byte 16).
constexpr uint8_t kLrInvalidRpi = 0x04;
constexpr uint8_t kLrIllegalCommand = 0x06;
constexpr uint8_t kLrSequenceTimeout = 0x02;
constexpr uint8_t kLrNoResources = 0x11;
constexpr uint8_t kLrAbortRequested = 0x16;
constexpr uint8_t kLrLunAborted = 0x25;  // ended by the abort of its LUN's exchanges
constexpr uint8_t kLrLinkDown = 0x1A;

// Asynchronous status event codes (bytes 22-23).
constexpr uint16_t kAsyncTemperatureWarning = 0x100;
constexpr uint16_t kAsyncTemperatureSafe = 0x101;
constexpr uint16_t kAsyncAbtsTimeout = 0x102;

// BDE flags (word 0 byte 3).
constexpr uint8_t kBdeOutbound = 0x00;
constexpr uint8_t kBdeImmediate = 0x01;
constexpr uint8_t kBdeInbound = 0x08;
constexpr uint8_t kBdeFcpRsp = 0x0C;
constexpr uint8_t kBdeList = 0x40;

// The ring ordinal bits of an I/O tag (bytes 24-25).
constexpr uint16_t kIoTagRingBits = 0x6000;

// The rings FCP commands arrive on: SCSI commands on ring 0, the driver's own probes on ring 2.
constexpr unsigned kRingFcp = 0, kRingGeneric = 2;

// The extended FCP IOCB of DHI-3 mode: the embedded FCP_CMND's offset and the BDE count byte.
constexpr uint32_t kExtendedFcpCmnd = 96;
constexpr unsigned kExtendedBdeCount = 40;

}  // namespace sim::corvane::dhi23
