// Clock services: the tick, system and interrupt time from the host's virtual clock, the local
// time by the host's time-zone bias, and the calendar split of a system time. Callable at any
// IRQL; nothing here reads the real clock.
#include <cstdint>

#include "kernel_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

constexpr ULONG kTimeIncrement = 156250;          // 15.625 ms in 100-ns units
constexpr int64_t kTicksPerMinute = 600000000LL;  // 100-ns units
constexpr int64_t kDaysFrom1601To1970 = 134774;

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

extern "C" ULONG KeQueryTimeIncrement(void) {
    return kTimeIncrement;
}

extern "C" void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = host().system_time();
}

extern "C" void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = host().system_time();
}

extern "C" ULONGLONG KeQueryInterruptTime(void) {
    return host().now() / 100;
}

extern "C" void KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    CurrentCount->QuadPart = static_cast<LONGLONG>(host().now() / 100 / kTimeIncrement);
}

extern "C" void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    LocalTime->QuadPart =
        SystemTime->QuadPart - int64_t(host().timezone_bias_minutes) * kTicksPerMinute;
}

extern "C" void RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields) {
    const uint64_t ticks = static_cast<uint64_t>(Time->QuadPart);
    const uint64_t total_ms = ticks / 10000;
    const uint64_t days = total_ms / 86400000;
    const uint64_t ms_of_day = total_ms % 86400000;
    int64_t year;
    unsigned month, day;
    civil_from_days(static_cast<int64_t>(days) - kDaysFrom1601To1970, year, month, day);
    TimeFields->Year = static_cast<CSHORT>(year);
    TimeFields->Month = static_cast<CSHORT>(month);
    TimeFields->Day = static_cast<CSHORT>(day);
    TimeFields->Hour = static_cast<CSHORT>(ms_of_day / 3600000);
    TimeFields->Minute = static_cast<CSHORT>(ms_of_day / 60000 % 60);
    TimeFields->Second = static_cast<CSHORT>(ms_of_day / 1000 % 60);
    TimeFields->Milliseconds = static_cast<CSHORT>(ms_of_day % 1000);
    TimeFields->Weekday = static_cast<CSHORT>((days + 1) % 7);  // 1601-01-01 was a Monday
}
