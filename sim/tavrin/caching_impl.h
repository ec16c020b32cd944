// Records the caching adapter model's entry and fabric files share: a SCSI command (or task
// management) in progress on the fabric. Model-internal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/tavrin/caching.h"

namespace sim::tavrin {

// "0x1F" for messages.
inline std::string caching_hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

struct CachingAdapter::Command {
    uint32_t handle = 0;
    uint8_t system = 0;  // entry byte 2, echoed in the status entry
    uint16_t target = 0;
    uint64_t lun = 0;
    std::vector<uint8_t> cdb;
    uint16_t direction = 0;  // 1 write, 2 read
    uint32_t length = 0;
    std::vector<std::pair<uint64_t, uint32_t>> segments;
    uint16_t timeout = 0;
    uint8_t task_attribute = 0;
    uint8_t task_management = 0;  // FCP_CNTL task-management flags; 0 for a command
    uint64_t generation = 0;
    uint16_t ox_id = 0;
    // Outcome.
    uint16_t completion = 0;
    uint8_t scsi_status = 0;
    uint8_t fcp_flags = 0;  // FCP_RSP byte 10
    uint32_t residual = 0;
    std::vector<uint8_t> sense;
    bool finished = false;
    std::function<void(std::vector<uint8_t>)> done;  // receives the response entries
};

}  // namespace sim::tavrin
