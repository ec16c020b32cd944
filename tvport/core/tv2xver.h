// The driver's version text and the short text of its build options, as the banner of
// DriverEntry, find-adapter's first line and every trace-ring header carry them.
#pragma once

#define TV_DRIVER_VERSION "2.1.4.10"  // at most 10 characters: the trace header holds 10 bytes
#define TV_MODEL_WORD "PORT"

#if defined(__SANITIZE_ADDRESS__)
#define TV_BUILD_OPTIONS "(sim, checked)"
#else
#define TV_BUILD_OPTIONS "(sim)"
#endif

static_assert(sizeof(TV_DRIVER_VERSION) - 1 <= 10, "the trace header holds 10 version bytes");
