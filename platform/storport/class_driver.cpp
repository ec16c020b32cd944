// The disk class driver's retry decision for the requests it sends (reads, writes and the
// test's class requests): which completions it sends again, after what delay, and how often.
// Decides from the SRB status, the SCSI status and the autosense data only; the re-send itself
// is the request flow's (requests.cpp). README.md gives the table.
#include <algorithm>

#include "port_internal.h"

namespace sim::storport::detail {

namespace {

constexpr unsigned kClassRetryLimit = 4;              // re-sends per request
constexpr Nanoseconds kBecomingReadyDelay = kSecond;  // NOT READY, becoming ready
constexpr Nanoseconds kTargetBusyDelay = kSecond;     // SCSI status BUSY as an error

constexpr uint8_t kSenseNotReady = 0x02;
constexpr uint8_t kSenseUnitAttention = 0x06;
constexpr uint8_t kAscNotReady = 0x04;
constexpr uint8_t kAscqBecomingReady = 0x01;

struct Sense {
    uint8_t key = 0, asc = 0, ascq = 0;
};

// Key, ASC and ASCQ of fixed-format (0x70, 0x71) or descriptor-format (0x72, 0x73) sense data.
std::optional<Sense> sense_of(const std::vector<uint8_t>& s) {
    if (s.empty())
        return std::nullopt;
    uint8_t code = s[0] & 0x7F;
    bool fixed = code == 0x70 || code == 0x71;
    bool descriptor = code == 0x72 || code == 0x73;
    if (fixed && s.size() >= 14)
        return Sense{uint8_t(s[2] & 0x0F), s[12], s[13]};
    if (descriptor && s.size() >= 4)
        return Sense{uint8_t(s[1] & 0x0F), s[2], s[3]};
    return std::nullopt;
}

}  // namespace

unsigned class_attempts() {
    return kClassRetryLimit + 1;
}

Nanoseconds attempt_bound(uint32_t timeout_seconds) {
    // The time-out, both reset requests at their limit, the hold and a retry's delay.
    Nanoseconds recovered = (timeout_seconds + 2ull * kResetRequestTimeoutSeconds + 2) * kSecond +
                            kResetHold + kBecomingReadyDelay;
    return std::max<Nanoseconds>((2ull * timeout_seconds + 10) * kSecond, recovered);
}

std::optional<Nanoseconds> class_retry_delay(const RequestRecord& r) {
    const ScsiResult& result = r.result;
    if (result.class_retries >= kClassRetryLimit || !result.port_error.empty())
        return std::nullopt;
    switch (SRB_STATUS(result.srb_status)) {
        case SRB_STATUS_BUS_RESET:
        case SRB_STATUS_ABORTED:
        case SRB_STATUS_TIMEOUT:
        case SRB_STATUS_COMMAND_TIMEOUT:
        case SRB_STATUS_SELECTION_TIMEOUT:
            return Nanoseconds{0};
        case SRB_STATUS_ERROR:
            break;
        default:
            // Success, bad requests, no such device, underruns, a busy Storport gave up on.
            return std::nullopt;
    }
    switch (result.scsi_status) {
        case SCSISTAT_BUSY:
            return kTargetBusyDelay;
        case SCSISTAT_QUEUE_FULL:  // Storport's busy retries gave up on it
        case SCSISTAT_RESERVATION_CONFLICT:
            return std::nullopt;
        case SCSISTAT_CHECK_CONDITION:
            break;
        default:
            return Nanoseconds{0};  // a target or controller error
    }
    if (!(result.srb_status & SRB_STATUS_AUTOSENSE_VALID))
        return Nanoseconds{0};
    std::optional<Sense> sense = sense_of(result.sense);
    if (!sense)
        return std::nullopt;
    if (sense->key == kSenseUnitAttention)
        return Nanoseconds{0};
    if (sense->key == kSenseNotReady && sense->asc == kAscNotReady &&
        sense->ascq == kAscqBecomingReady) {
        return kBecomingReadyDelay;
    }
    return std::nullopt;
}

}  // namespace sim::storport::detail
