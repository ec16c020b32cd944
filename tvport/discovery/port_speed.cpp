// The adapter's speed capability (FDMI port attributes, the RDP answer, the management
// interfaces): a constant table by adapter class and minimum speed. Reads the adapter record
// only; any IRQL.
#include "tvport/discovery/fdmi.h"

#define TV_NVR_MIN_SPEED 0x0C0           // NVRAM: minimum link-speed code
#define TV_XF5_MIN_SPEED_SET 0x00002000  // ExtraFlags5 bit 13: the NVRAM sets a minimum
#define TV_XF4_NO_4G 0x0080              // ExtraFlags4 bit 7: 4 Gb/s not offered
#define TV_MAX_SPEED_16G 22              // MaxSupportedSpeed of the 16 Gb/s 27xx parts
#define TV_MIN_SPEED_ANY 0               // table row: any other minimum code

namespace {

// Speeds as one bit per rate, converted to an encoding at the end.
enum : UCHAR {
    S1 = 0x01,
    S2 = 0x02,
    S4 = 0x04,
    S8 = 0x08,
    S16 = 0x10,
    S32 = 0x20,
    S64 = 0x40,
};

// One adapter class: the speeds without a minimum, and the rows by minimum code (the first
// row whose code matches, else the row with code 0).
struct TvSpeedRow {
    UCHAR MinCode;
    UCHAR Speeds;
};
struct TvSpeedClass {
    UCHAR NoMinimum;
    TvSpeedRow WithMinimum[3];
    BOOLEAN Drops4G;  // 4 Gb/s removed when ExtraFlags4 bit 7 is set
};

enum TvSpeedClassId { TV_SC_28XX, TV_SC_27XX, TV_SC_27XX_16G, TV_SC_2031, TV_SC_25XX, TV_SC_OTHER };

const TvSpeedClass kSpeedClasses[] = {
    /* 28xx */ {
        S16 | S32 | S64, {{6, S64}, {5, S32 | S64}, {TV_MIN_SPEED_ANY, S16 | S32 | S64}}, FALSE},
    /* 27xx */
    {S8 | S16 | S32, {{5, S32}, {4, S16 | S32}, {TV_MIN_SPEED_ANY, S8 | S16 | S32}}, FALSE},
    /* 27xx 16G */
    {S4 | S8 | S16, {{4, S16}, {3, S8 | S16}, {TV_MIN_SPEED_ANY, S4 | S8 | S16}}, TRUE},
    /* 2031 */ {S4 | S8 | S16, {{TV_MIN_SPEED_ANY, S4 | S8 | S16}}, TRUE},
    /* 25xx */ {S2 | S4 | S8, {{TV_MIN_SPEED_ANY, S2 | S4 | S8}}, FALSE},
    /* other */ {S1 | S2 | S4, {{TV_MIN_SPEED_ANY, S1 | S2 | S4}}, FALSE},
};

// Bits of each rate, S1 to S64, in the two encodings.
const ULONG kFdmiBits[7] = {0x1, 0x2, 0x8, 0x10, 0x20, 0x40, 0x80};
const ULONG kRdpBits[7] = {0x8000, 0x4000, 0x2000, 0x0800, 0x0400, 0x0200, 0x0100};

BOOLEAN TvIs28xxDevice(USHORT DeviceId) {
    return DeviceId == 0x2081 || DeviceId == 0x2089 || DeviceId == 0x2281 || DeviceId == 0x2289;
}

TvSpeedClassId TvSpeedClassOf(TvDeviceExtension* Adapter) {
    if (TvIs28xxDevice(Adapter->DeviceId)) {
        return TV_SC_28XX;
    }
    if (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) {
        return Adapter->MaxSupportedSpeed == TV_MAX_SPEED_16G ? TV_SC_27XX_16G : TV_SC_27XX;
    }
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) {
        return TV_SC_2031;
    }
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) {
        return TV_SC_25XX;
    }
    return TV_SC_OTHER;
}

}  // namespace

ULONG TvGetPortSpeedBits(TvDeviceExtension* Adapter, UCHAR Encoding) {
    const TvSpeedClass* c = &kSpeedClasses[TvSpeedClassOf(Adapter)];
    UCHAR speeds = c->NoMinimum;
    if (Adapter->ExtraFlags5 & TV_XF5_MIN_SPEED_SET) {
        const UCHAR code = Adapter->Nvram[TV_NVR_MIN_SPEED];
        for (const TvSpeedRow& row : c->WithMinimum) {
            if (row.MinCode == code || row.MinCode == TV_MIN_SPEED_ANY) {
                speeds = row.Speeds;
                break;
            }
        }
    }
    if (c->Drops4G && (Adapter->ExtraFlags4 & TV_XF4_NO_4G)) {
        speeds &= (UCHAR)~S4;
    }
    const ULONG* bits = Encoding == TV_SPEED_BITS_FDMI ? kFdmiBits : kRdpBits;
    ULONG result = 0;
    for (ULONG i = 0; i < 7; i++) {
        if (speeds & (1u << i)) {
            result |= bits[i];
        }
    }
    return result;
}
