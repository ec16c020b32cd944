// SCSI logical-unit behaviour of modelled targets (SPC/SBC): command decoding, sparse RAM
// storage with T10 protection information, sense data, persistent reservations. Transport
// (FCP exchanges, unit-attention bookkeeping per initiator) belongs to target.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/fabric/fabric.h"

namespace sim::fabric {

namespace scsi {
constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kBusy = 0x08;
constexpr uint8_t kReservationConflict = 0x18;
constexpr uint8_t kTaskSetFull = 0x28;

constexpr uint8_t kNoSense = 0x0;
constexpr uint8_t kNotReady = 0x2;
constexpr uint8_t kMediumError = 0x3;
constexpr uint8_t kIllegalRequest = 0x5;
constexpr uint8_t kUnitAttention = 0x6;
constexpr uint8_t kAbortedCommand = 0xB;

// Operation codes (byte 0 of the CDB) the targets serve.
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kRead6 = 0x08;
constexpr uint8_t kWrite6 = 0x0A;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kPersistentReserveIn = 0x5E;
constexpr uint8_t kPersistentReserveOut = 0x5F;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kSynchronizeCache16 = 0x91;
constexpr uint8_t kServiceActionIn16 = 0x9E;
constexpr uint8_t kReportLuns = 0xA0;
constexpr uint8_t kRead12 = 0xA8;
constexpr uint8_t kWrite12 = 0xAA;

// Task management flags (FCP_CMND byte 10) and the FCP_RSP_INFO response codes of their answer.
constexpr uint8_t kAbortTaskSet = 0x02;
constexpr uint8_t kClearTaskSet = 0x04;
constexpr uint8_t kLogicalUnitReset = 0x10;
constexpr uint8_t kTargetReset = 0x20;
constexpr uint8_t kClearAca = 0x40;
constexpr uint8_t kTmfComplete = 0x00;
constexpr uint8_t kTmfNotSupported = 0x04;
constexpr uint8_t kTmfIncorrectLun = 0x09;
}  // namespace scsi

struct ScsiOutcome {
    uint8_t status = scsi::kGood;
    std::vector<uint8_t> sense;    // fixed-format sense data when status is CHECK CONDITION
    std::vector<uint8_t> data_in;  // data for the initiator (before FCP_DL is applied)
};

// Fixed-format sense data (18 bytes).
std::vector<uint8_t> make_sense(uint8_t key, uint8_t asc, uint8_t ascq);
ScsiOutcome check_condition(uint8_t key, uint8_t asc, uint8_t ascq);

// T10-DIF guard: CRC-16 with polynomial 0x8BB7, initial value 0, no reflection.
uint16_t t10_crc16(const uint8_t* data, size_t length);

// Decodes the 8-byte FCP LUN field; false when the addressing method is not one the model
// serves (the LUN then does not exist).
bool decode_lun(const uint8_t* field, uint64_t& lun);
// Encodes a LUN for REPORT LUNS in the given addressing method.
std::array<uint8_t, 8> encode_lun(uint64_t lun, LunAddressing addressing);

struct ScsiLogic {
    // For a command that carries data to the target: the bytes it needs. Returns false with
    // `error` set when the CDB is refused before any data moves.
    static bool data_out_length(const Lun& lun, const uint8_t* cdb, uint32_t& length,
                                ScsiOutcome& error);
    // Executes a command on an existing LUN for the initiator with port name `initiator`.
    static ScsiOutcome execute(Target& target, Lun& lun, Wwn initiator, const uint8_t* cdb,
                               const std::vector<uint8_t>& data_out);
    // Commands to a LUN that does not exist (INQUIRY, REPORT LUNS, REQUEST SENSE answer).
    static ScsiOutcome execute_absent(Target& target, const uint8_t* cdb);
    static bool is_data_out(const uint8_t* cdb);
};

}  // namespace sim::fabric
