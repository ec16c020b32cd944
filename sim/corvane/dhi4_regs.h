// Register map, register bits, command codes and entry formats of the simulated Corvane DHI-4
// adapter, as the adapter's firmware defines them. Shared by the model's files only; tests
// write their images from the documented layout with their own constants.
#pragma once

#include <cstdint>

namespace sim::corvane::dhi4 {

// ---- PCI identification --------------------------------------------------------------------
constexpr unsigned kScratchPadOffset = 0x58;           // config dword read by find-adapter
constexpr uint32_t kScratchPadSignature = 0xC0000000;  // bits 31-29 = 110b
constexpr uint32_t kScratchPadSignatureMask = 0xE0000000;

// ---- registers (byte offsets within their BAR) -----------------------------------------------
enum class Reg {
    None,
    Semaphore,
    Bmbx,
    CqDoorbell,  // IFType 0/2: shared with the EQ doorbell (bit 10 marks an EQ)
    EqDoorbell,  // IFType 6 only
    MqDoorbell,
    WqDoorbell,
    RqDoorbell,
    PortStatus,
    PortControl,
    Error1,
    Error2,
    PhysDevControl,
    UeStatusLow,
    UeStatusHigh,
    UeMaskLow,
    UeMaskHigh,
    DppDoorbell,  // IFType 6 direct packet push doorbell (BAR 2)
};

// IFType 6 direct packet push: the doorbell in BAR 1, one 128-byte WQE window per DPP WQ at
// the start of BAR 2.
constexpr uint32_t kDppDoorbellOffset = 0x800;
constexpr uint32_t kDppWindowSize = 128;
constexpr unsigned kDppWindows = 32;
// Dual-chute mode: per-queue doorbells in BAR 2, one dword each, WQs then RQs.
constexpr uint32_t kChuteWqDoorbells = 0x1000;
constexpr uint32_t kChuteRqDoorbells = 0x2000;
constexpr uint32_t kFunctionModeDualChute = 1u << 11;

// Semaphore (POST stage) values, low 16 bits.
constexpr uint32_t kSemaphoreReady = 0xC000;  // POST_STAGE_ARMFW_READY
constexpr uint32_t kSemaphoreStageMask = 0xF000;
constexpr uint32_t kSemaphoreUnrecoverable = 0xF000;
constexpr uint32_t kSemaphoreRecovering = 0xE000;
constexpr uint32_t kSemaphoreResetting = 0x0001;  // any stage below ready

// Port status register bits.
constexpr uint32_t kPortStatusReady = 1u << 23;
constexpr uint32_t kPortStatusResetNeeded = 1u << 24;
constexpr uint32_t kPortStatusDumpInProgress = 1u << 25;
constexpr uint32_t kPortStatusError = 1u << 31;
// Port control: initialise the port.
constexpr uint32_t kPortControlInitialize = 0x08000000;
// Physical-device control commands.
constexpr uint32_t kPhysDevRestart = 2;
constexpr uint32_t kPhysDevDump = 6;

// Bootstrap mailbox register.
constexpr uint32_t kBmbxReady = 1u << 0;
constexpr uint32_t kBmbxHighHalf = 1u << 1;
constexpr uint32_t kBmbxAddressMask = 0xFFFFFFFC;

// Doorbell fields.
constexpr uint32_t kDoorbellArm = 1u << 29;
constexpr uint32_t kEqDoorbellClearInterrupt = 1u << 9;
constexpr uint32_t kEqDoorbellIsEq = 1u << 10;

// ---- mailbox queue entry ----------------------------------------------------------------------
constexpr unsigned kMqeSize = 256;
constexpr unsigned kMcqeSize = 16;
constexpr unsigned kBmbxRegionSize = kMqeSize + kMcqeSize;

// DHI mailbox command codes (MQE byte 1).
constexpr uint8_t kMbxReadNv = 0x02;
constexpr uint8_t kMbxInitLink = 0x05;
constexpr uint8_t kMbxConfigLink = 0x07;
constexpr uint8_t kMbxReadConfig = 0x0B;
constexpr uint8_t kMbxReadSparm = 0x0D;
constexpr uint8_t kMbxReadRev = 0x11;
constexpr uint8_t kMbxReadLnkStat = 0x12;
constexpr uint8_t kMbxUnregRpi = 0x14;
constexpr uint8_t kMbxDump = 0x17;
constexpr uint8_t kMbxProbe = 0x31;
constexpr uint8_t kMbxReadSparm64 = 0x8D;
constexpr uint8_t kMbxRegRpi = 0x93;
constexpr uint8_t kMbxReadTopology = 0x95;
constexpr uint8_t kMbxRegVpi = 0x96;
constexpr uint8_t kMbxUnregVpi = 0x97;
constexpr uint8_t kMbxDhiConfig = 0x9B;
constexpr uint8_t kMbxRequestFeatures = 0x9D;
constexpr uint8_t kMbxResumeRpi = 0x9E;
constexpr uint8_t kMbxRegVfi = 0x9F;
constexpr uint8_t kMbxRegFcfi = 0xA0;
constexpr uint8_t kMbxUnregVfi = 0xA1;
constexpr uint8_t kMbxUnregFcfi = 0xA2;
constexpr uint8_t kMbxInitVfi = 0xA3;
constexpr uint8_t kMbxInitVpi = 0xA4;
constexpr uint8_t kMbxReadVendorData = 0xA5;

// Mailbox completion statuses this firmware returns (MQE bytes 2-3, MCQE word 0).
constexpr uint16_t kMbxSuccess = 0x0000;
constexpr uint16_t kMbxFailed = 0x0001;          // generic failure of a known command
constexpr uint16_t kMbxIllegalCommand = 0x0002;  // command code the firmware does not know
constexpr uint16_t kMbxIllegalField = 0x0003;    // a field out of range
constexpr uint16_t kMbxRpiFull = 0x000C;         // 12: no RPI can be registered
constexpr uint16_t kMbxNoResources = 0x000D;     // 13
constexpr uint16_t kMbxNotRegistered = 0x0020;   // UNREG of something never registered
constexpr uint16_t kMbxInvalidLinkSpeed = 0x0500;

// MCQE flags (word 3).
constexpr uint32_t kMcqeConsumed = 1u << 27;
constexpr uint32_t kMcqeCompleted = 1u << 28;
constexpr uint32_t kMcqeAsync = 1u << 30;
constexpr uint32_t kMcqeValid = 1u << 31;

// DHI_CONFIG (0x9B) MQE layout.
constexpr unsigned kCfgFlags = 4;  // bit 0 embedded, bits 3-7 scatter count
constexpr unsigned kCfgPayloadLength = 8;
constexpr unsigned kCfgTagLow = 12;
constexpr unsigned kCfgTagHigh = 16;
constexpr unsigned kCfgPayload = 24;  // embedded payload or the scatter entry
constexpr unsigned kEmbeddedPayloadMax = kMqeSize - kCfgPayload;  // 232
constexpr uint32_t kNonEmbeddedBufferMax = 65536;

// Subsystem command words (subsystem << 8 | opcode).
constexpr uint16_t kSubCreateCq = 0x010C;
constexpr uint16_t kSubCreateEq = 0x010D;
constexpr uint16_t kSubCreateMq = 0x0115;
constexpr uint16_t kSubNop = 0x0121;
constexpr uint16_t kSubModifyEqDelay = 0x0129;
constexpr uint16_t kSubQueryFwConfig = 0x013A;
constexpr uint16_t kSubSoftReset = 0x013D;
constexpr uint16_t kSubSetBeacon = 0x0145;
constexpr uint16_t kSubGetPortName = 0x014D;
constexpr uint16_t kSubCreateMqExt = 0x015A;
constexpr uint16_t kSubSetHostData = 0x015D;
constexpr uint16_t kSubGetExtentInfo = 0x019A;
constexpr uint16_t kSubAllocExtents = 0x019C;
constexpr uint16_t kSubReadObject = 0x01AB;
constexpr uint16_t kSubGetDhi4Parameters = 0x01B5;
constexpr uint16_t kSubSetFeature = 0x01BF;
constexpr uint16_t kSubCreateWq = 0x0C01;
constexpr uint16_t kSubPostSglPages = 0x0C03;
constexpr uint16_t kSubCreateRq = 0x0C05;
constexpr uint16_t kSubReadFcfTable = 0x0C08;
constexpr uint16_t kSubAddFcfTable = 0x0C09;
constexpr uint16_t kSubPostHdrTemplates = 0x0C0B;
constexpr uint16_t kSubRediscoverFcf = 0x0C10;

// Subsystem response statuses (payload byte 4) and additional statuses (byte 5).
constexpr uint8_t kSubSuccess = 0x00;
constexpr uint8_t kSubFailed = 0x01;
constexpr uint8_t kSubIllegalRequest = 0x02;
constexpr uint8_t kSubIllegalField = 0x03;
constexpr uint8_t kSubInsufficientResources = 0x04;
constexpr uint8_t kAddStatusNone = 0x00;
constexpr uint8_t kAddStatusNotSupported = 0x01;
constexpr uint8_t kAddStatusObjectNotFound = 0x02;
constexpr uint8_t kAddStatusBeaconAlreadySet = 0x67;

// ---- queue entries ----------------------------------------------------------------------------
constexpr unsigned kEqeSize = 4;
constexpr unsigned kCqeSize = 16;
constexpr unsigned kRqeSize = 8;
constexpr uint32_t kEqeValid = 1u << 0;
constexpr uint32_t kCqeValid = 1u << 31;  // word 3
constexpr uint32_t kCqeXb = 1u << 28;     // word 3: exchange busy
// CQE codes (word 3 bits 16-23) on work completion queues.
constexpr uint8_t kCqeWorkCompletion = 1;
constexpr uint8_t kCqeWqeRelease = 2;
constexpr uint8_t kCqeXriAborted = 5;
constexpr uint8_t kCqeOptimisedGood = 13;  // FC-NVMe: a good ERSP folded into the entry
constexpr uint8_t kCqeReceive = 4;  // carried on receive CQEs; the driver dispatches by CQ kind

// Work completion statuses (CQE byte 1).
constexpr uint8_t kWcSuccess = 0x00;
constexpr uint8_t kWcFcpRspError = 0x01;
constexpr uint8_t kWcRemoteStop = 0x02;
constexpr uint8_t kWcLocalReject = 0x03;
constexpr uint8_t kWcRemoteReject = 0x06;  // P_RJT / P_BSY from the remote port
constexpr uint8_t kWcFabricReject = 0x07;  // F_RJT / F_BSY from the fabric
constexpr uint8_t kWcLsRjt = 0x09;
// Local reject reasons (CQE word 2).
constexpr uint32_t kLrNoResources = 0x11;
constexpr uint32_t kLrAbortRequested = 0x16;
constexpr uint32_t kLrInvalidRpi = 0x04;
constexpr uint32_t kLrLoopOpenFailure = 0x18;
constexpr uint32_t kLrLinkDown = 0x1A;
constexpr uint32_t kLrSequenceTimeout = 0x02;  // the exchange's word-7 timer ran out
constexpr uint32_t kLrIllegalCommand = 0x06;

// Receive CQE statuses (byte 1).
constexpr uint8_t kRxFrameReceived = 0x10;
constexpr uint8_t kRxHeaderRqFull = 0x12;
constexpr uint8_t kRxDataRqFull = 0x13;

// Asynchronous event codes (CQE byte 13) and the FC link attention types (byte 1).
constexpr uint8_t kAsyncLinkState = 1;
constexpr uint8_t kAsyncFcoeFip = 2;
constexpr uint8_t kAsyncGrp5 = 5;
constexpr uint8_t kAsyncFcLink = 16;
constexpr uint8_t kAsyncPortEvent = 17;
constexpr uint8_t kFcLinkUp = 1;
constexpr uint8_t kFcLinkDown = 2;
// LINK_STATE statuses (byte 1) and FCOE_FIP event types (byte 14).
constexpr uint8_t kLinkPhysicalDown = 0;
constexpr uint8_t kLinkPhysicalUp = 1;
constexpr uint8_t kLinkLogicalDown = 2;
constexpr uint8_t kLinkLogicalUp = 3;
constexpr uint8_t kFipNewFcf = 1;
constexpr uint8_t kFipFcfDead = 3;
constexpr uint8_t kFipClearVirtualLink = 4;
constexpr uint8_t kFipFcfModified = 5;

// ---- work queue entries -----------------------------------------------------------------------
constexpr uint8_t kWqeAbort = 0x0F;
constexpr uint8_t kWqeSequenceSend = 0x82;
constexpr uint8_t kWqeElsRequest = 0x8A;
constexpr uint8_t kWqeElsResponse = 0x95;
constexpr uint8_t kWqeBlsAccept = 0x97;
constexpr uint8_t kWqeFcpWrite = 0x98;
constexpr uint8_t kWqeFcpRead = 0x9A;
constexpr uint8_t kWqeFcpCommand = 0x9C;
constexpr uint8_t kWqeGenRequest = 0xC2;
constexpr uint8_t kWqeSendFrame = 0xE1;
constexpr uint8_t kWqeFcpWriteProtected = 0xF8;
constexpr uint8_t kWqeFcpReadProtected = 0xFA;
// Word 10 / word 11 bits.
constexpr uint32_t kWqeW10Nvme = 1u << 4;  // FCP commands: the IU is an FC-NVMe CMD IU
constexpr uint32_t kWqeW10InlineSgl = 1u << 11;
constexpr uint32_t kWqeW10Form128 = 1u << 15;
constexpr uint32_t kWqeW11Wqec = 1u << 7;
// Abort criteria (word 3 bits 8-15).
constexpr uint8_t kAbortByXri = 1;
constexpr uint8_t kAbortByTag = 2;

// SGE word 2.
constexpr uint32_t kSgeLast = 1u << 31;
constexpr uint32_t kSgeTypeShift = 27;
constexpr uint32_t kSgeTypeMask = 0xF;
constexpr uint32_t kSgeTypeSkip = 0xC;
constexpr uint32_t kSgeTypeSeed = 0x8;  // protection seed: reference tags and check enables

// Protection information on FCP WQEs: word 7 bits 0-1 ask the adapter to check and strip (read)
// or insert (write) an 8-byte tuple per 512-byte block; the seed SGE, which must follow the
// FCP_CMND and FCP_RSP entries, gives the first reference tag (word 0 for reads, word 1 for
// writes), byte 14 = 0x08 with 0x60 when the tuples read are to be checked, byte 15 = 0x01.
constexpr uint32_t kWqeW7ProtectionMask = 0x3;
constexpr uint32_t kWqeW7ProtectionStrip = 0x2;
constexpr uint32_t kWqeW7ProtectionInsert = 0x3;
constexpr uint32_t kPiInterval = 512;
constexpr uint32_t kPiTupleBytes = 8;
constexpr uint8_t kSeedOperation = 0x08;  // seed byte 14, always set
constexpr uint8_t kSeedChecks = 0x60;     // seed byte 14: check guard and reference tag
constexpr uint8_t kSeedByte15 = 0x01;
constexpr uint32_t kFeatureProtection = 0x4;  // REQUEST_FEATURES: protection information
// Completion status of a read whose tuples failed the checks; word 2 names the failed check.
constexpr uint8_t kWcProtectionError = 0x16;
constexpr uint32_t kPiGuardError = 0x01;
constexpr uint32_t kPiReferenceTagError = 0x04;
constexpr uint32_t kSgeMaxLength = 0x10000;

// BDE flags (byte 3 of word 0).
constexpr uint8_t kBdeImmediate = 0x01;
constexpr uint8_t kBdeList = 0x40;

}  // namespace sim::corvane::dhi4
