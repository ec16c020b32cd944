// The firmware images supplied with the driver (generated at build time for the simulated
// firmware): one for the 24xx family, one for the 25xx family and later. Words in host order;
// dword 7 of the first segment is the attribute word.
#pragma once

extern const unsigned int TvRiscCodeImage24[];
extern const unsigned int TvRiscCodeImage24Words;
extern const unsigned int TvRiscCodeImage25[];
extern const unsigned int TvRiscCodeImage25Words;
