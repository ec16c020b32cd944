// Chip reset: the hardware semaphore shared by the card's functions, DMA shut-down, the RISC's
// soft reset, the wait for its ROM and the product-identifier test. Touches only the reset and
// semaphore registers; what the firmware loads afterwards belongs to fw_load.cpp.
#include "tvport/core/chip.h"

#include "tvport/core/errorlog.h"
#include "tvport/core/mailbox.h"

#define TV_RR_CONTROL_STATUS 0x08
#define TV_RR_GPIO_DATA 0x4C
#define TV_RR_IO_WINDOW_BASE 0x54
#define TV_RR_SEMAPHORE 0xD8

#define TV_CS_DMA_SHUTDOWN 0x00010030  // shut DMA down
#define TV_CS_SOFT_RESET 0x00010031    // DMA shut down plus soft reset of the RISC
#define TV_CS_RESET_RUNNING 0x00000001
#define TV_CS_DMA_ACTIVE 0x00020000
#define TV_GPIO_BEFORE_RESET 0x00140000  // LED bits enabled, all off

#define TV_WINDOW_SEMAPHORE 0x7010
#define TV_SEM_REQUEST 0x00010001  // bit 0 through its write-enable bit 16
#define TV_SEM_GIVE_UP 0x00010000
#define TV_SEM_SET_FORCE 0x80008000  // bit 15 through its write-enable bit 31
#define TV_SEM_CLEAR_FORCE 0x80000000
#define TV_SEM_HELD 0x00000001
#define TV_SEM_FORCE 0x00008000

#define TV_SEM_TRIES 250
#define TV_SEM_FORCE_TRIES 200
#define TV_SEM_STALL_US 10000
#define TV_SEM_STALL_MS 10
#define TV_SEM_BUDGET_MS 4500
#define TV_SEM_PASSES (TV_SEM_BUDGET_MS / TV_SEM_STALL_MS)  // retries, as if each took one stall

#define TV_DMA_POLLS 30000
#define TV_ROM_IDLE_POLLS 10000
#define TV_RESET_POLLS 6000000
#define TV_ROM_IDLE_MASK 0xFFFF  // mailbox 0 cleared by the soft reset
#define TV_ROM_BUSY_MASK 0x7BFF  // mailbox 0 bits other than 0x8400
#define TV_PRODUCT_ID_1 0x5243   // "RC"
#define TV_PRODUCT_ID_2 0x5020   // "P "

namespace {

// A register write followed by a barrier and, where the write must have reached the chip, a
// read-back of the same register.
VOID TvRrWrite(TvDeviceExtension* Adapter, ULONG Offset, ULONG Value, BOOLEAN ReadBack) {
    TvWriteRegister24(Adapter, Offset, Value);
    if (ReadBack) {
        (VOID) TvReadRegister24(Adapter, Offset);
    }
}

// One access to the semaphore register through the I/O window.
VOID TvRrSemaphoreWrite(TvDeviceExtension* Adapter, ULONG Value) {
    TvRrWrite(Adapter, TV_RR_IO_WINDOW_BASE, TV_WINDOW_SEMAPHORE, FALSE);
    TvRrWrite(Adapter, TV_RR_SEMAPHORE, Value, FALSE);
}

ULONG TvRrSemaphoreRead(TvDeviceExtension* Adapter) {
    TvRrWrite(Adapter, TV_RR_IO_WINDOW_BASE, TV_WINDOW_SEMAPHORE, FALSE);
    return TvReadRegister24(Adapter, TV_RR_SEMAPHORE);
}

// One 10-ms stall of the semaphore wait, counted in *Elapsed; TRUE when the 4.5-s budget of the
// whole acquisition is spent.
BOOLEAN TvRrSemaphoreStall(ULONG* Elapsed) {
    StorPortStallExecution(TV_SEM_STALL_US);
    *Elapsed += TV_SEM_STALL_MS;
    return (BOOLEAN)(*Elapsed > TV_SEM_BUDGET_MS);
}

enum TvRrPolled { TV_RR_POLL_CONTROL_STATUS, TV_RR_POLL_MAILBOX0 };

// Reads the control/status register or mailbox 0 until none of the bits of Mask is set, at most
// Polls times, stalling StallUs after every read that still found one. Returns the last value
// read; *Reads, when given, counts the reads that still found a bit set.
ULONG TvRrPollClear(TvDeviceExtension* Adapter, TvRrPolled Register, ULONG Mask, ULONG Polls,
                    ULONG StallUs, ULONG* Reads) {
    ULONG value = 0;
    ULONG n = 0;
    for (; n < Polls; n++) {
        value = Register == TV_RR_POLL_MAILBOX0 ? TvReadMailbox24(Adapter, 0)
                                                : TvReadRegister24(Adapter, TV_RR_CONTROL_STATUS);
        if ((value & Mask) == 0) {
            break;
        }
        StorPortStallExecution(StallUs);
    }
    if (Reads != nullptr) {
        *Reads = n;
    }
    return value;
}

}  // namespace

// Ends holding the semaphore, acquired or forced, within 4.5 s of waiting (10-ms stalls counted
// over the whole call). A retry that stalls nowhere (the force flag gone at the first look and
// back at the next request) costs no time, so the retries have a budget of their own: as many
// as 10-ms slots fit in 4.5 s, then the semaphore is forced. PASSIVE at start-up, or the DPC or
// timer during recovery; no lock (the semaphore itself arbitrates with the card's other
// functions). Never released here: the soft reset that follows clears it.
VOID TvI2CAcquireSemaphore(TvDeviceExtension* Adapter) {
    ULONG elapsed = 0;
    BOOLEAN force = FALSE;
    for (ULONG pass = 0;; pass++) {
        if (pass == TV_SEM_PASSES) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvI2CAcquireSemaphore: force flag back at every retry, goto FORCE\n");
            break;
        }
        BOOLEAN held = FALSE;
        ULONG value = 0;
        for (ULONG tries = 0; tries < TV_SEM_TRIES; tries++) {
            TvRrSemaphoreWrite(Adapter, TV_SEM_REQUEST);
            value = TvRrSemaphoreRead(Adapter);
            if (value & TV_SEM_HELD) {
                TvDebug(TV_DBG_STARTUP, Adapter, "TvI2CAcquireSemaphore: bit0==1 before 2.5 sec\n");
                held = TRUE;
                break;
            }
            if (TvRrSemaphoreStall(&elapsed)) {
                TvDebug(TV_DBG_STARTUP, Adapter,
                        "TvI2CAcquireSemaphore: exceeded elapsed time 4.5sec (A)\n");
                force = TRUE;
                break;
            }
        }
        if (force) {
            break;
        }
        if (!held) {
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvI2CAcquireSemaphore: bit0==0, 2.5-sec timed out, goto FORCE\n");
            force = TRUE;
            break;
        }
        if ((value & TV_SEM_FORCE) == 0) {
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvI2CAcquireSemaphore: bit0==1, bit15==0, goto ACQUIRED\n");
            TvDebug(TV_DBG_ERROR, Adapter, "TvI2CAcquireSemaphore: acquired\n");
            return;
        }

        // Another function forced the semaphore: give up the request and wait for its flag.
        TvRrSemaphoreWrite(Adapter, TV_SEM_GIVE_UP);
        BOOLEAN cleared = FALSE;
        for (ULONG tries = 0; tries < TV_SEM_FORCE_TRIES; tries++) {
            if ((TvRrSemaphoreRead(Adapter) & TV_SEM_FORCE) == 0) {
                TvDebug(TV_DBG_STARTUP, Adapter, "TvI2CAcquireSemaphore: bit15==0 before 2 sec\n");
                cleared = TRUE;
                break;
            }
            if (TvRrSemaphoreStall(&elapsed)) {
                TvDebug(TV_DBG_STARTUP, Adapter,
                        "TvI2CAcquireSemaphore: exceeded elapsed time 4.5sec (B)\n");
                force = TRUE;
                break;
            }
        }
        if (force) {
            break;
        }
        if (!cleared) {
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvI2CAcquireSemaphore: 2-sec timed out and bit15==1\n");
            TvRrSemaphoreWrite(Adapter, TV_SEM_CLEAR_FORCE);
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvI2CAcquireSemaphore: retrying\n");
    }

    TvDebug(TV_DBG_ERROR, Adapter, "TvI2CAcquireSemaphore: forcing\n");
    TvRrSemaphoreWrite(Adapter, TV_SEM_SET_FORCE);
    TvDebug(TV_DBG_ERROR, Adapter, "TvI2CAcquireSemaphore: acquired\n");
}

// Brings the RISC back to its ROM: TRUE when the ROM answered with the product identifier
// "RCP ". Refused while a firmware dump is being captured. Busy-waits in 5-, 10- and 100-µs
// stalls (at most about a minute with a chip that never comes back). PASSIVE at start-up, or the
// DPC or timer during recovery, with interrupts not serviced; no lock.
ULONG TvShutdownDma(TvDeviceExtension* Adapter) {
    TvRrWrite(Adapter, TV_RR_CONTROL_STATUS, TV_CS_DMA_SHUTDOWN,
              (BOOLEAN)((Adapter->ExtraFlags & TV_XF_MSIX) == 0));
    return TvRrPollClear(Adapter, TV_RR_POLL_CONTROL_STATUS, TV_CS_DMA_ACTIVE, TV_DMA_POLLS, 10,
                         nullptr);
}

BOOLEAN TvResetRcp(TvDeviceExtension* Adapter) {
    if (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvResetRcp: Skipped because fw debug dump is in progress\n");
        return FALSE;
    }
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) {
        TvI2CAcquireSemaphore(Adapter);
    }

    TvDebug(TV_DBG_STARTUP, Adapter, "TvResetRcp: [BEG]\n");
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    Adapter->LastResetTimeLow = (ULONG)now.QuadPart;
    Adapter->LastResetTimeHigh = (ULONG)((ULONG64)now.QuadPart >> 32);
    Adapter->ResetCount++;
    Adapter->ResetStatus = 0;

    const ULONG r2h = TvReadRegister24(Adapter, TV_REG_RISC_TO_HOST);
    if (r2h == 0xFFFFFFFF) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvResetRcp: RCP Regs not accessible, intrStat %x\n", r2h);
        TvLogError(Adapter, nullptr, TV_ERR_REGISTERS, 0xFFFFFFFF);
        return FALSE;
    }

    const BOOLEAN readBack = (Adapter->ExtraFlags & TV_XF_MSIX) == 0;
    TvRrWrite(Adapter, TV_RR_GPIO_DATA, TV_GPIO_BEFORE_RESET, readBack);
    const ULONG afterDma = TvShutdownDma(Adapter);

    TvRrWrite(Adapter, TV_RR_CONTROL_STATUS, TV_CS_SOFT_RESET,
              (BOOLEAN)(readBack && (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) == 0));
    StorPortStallExecution(100);

    const USHORT afterFirst = (USHORT)TvRrPollClear(Adapter, TV_RR_POLL_MAILBOX0, TV_ROM_IDLE_MASK,
                                                    TV_ROM_IDLE_POLLS, 5, nullptr);
    const ULONG afterSecond = TvRrPollClear(Adapter, TV_RR_POLL_CONTROL_STATUS, TV_CS_RESET_RUNNING,
                                            TV_RESET_POLLS, 5, nullptr);
    ULONG polls = 0;
    const USHORT mailbox0 = (USHORT)TvRrPollClear(Adapter, TV_RR_POLL_MAILBOX0, TV_ROM_BUSY_MASK,
                                                  TV_RESET_POLLS, 5, &polls);

    // The diagnostic words travel in the mailbox snapshot (16-bit words, as captured there), in
    // the slots the time-out message names: 0 to 4, then the poll count's halves in 6 and 7.
    USHORT* diag = Adapter->MailboxSnapshot;
    diag[0] = (USHORT)afterDma;
    diag[1] = afterFirst;
    diag[2] = (USHORT)afterSecond;
    diag[3] = mailbox0;
    diag[4] = TvReadMailbox24(Adapter, 0);
    diag[6] = (USHORT)polls;
    diag[7] = (USHORT)(polls >> 16);
    if (diag[4] & TV_ROM_BUSY_MASK) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvResetRcp: Chip reset timeout mb0 %x mb1 %x mb2 %x, mb3 %x mb4 %x mb6 %x mb7 %x\n",
            diag[0], diag[1], diag[2], diag[3], diag[4], diag[6], diag[7]);
        return FALSE;
    }

    const USHORT id1 = TvReadMailbox24(Adapter, 1);
    const USHORT id2 = TvReadMailbox24(Adapter, 2);
    if (id1 != TV_PRODUCT_ID_1 || id2 != TV_PRODUCT_ID_2) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvResetRcp: Failed chip product ID test, MB0-3 %04x %04x %04x %04x\n",
                TvReadMailbox24(Adapter, 0), id1, id2, TvReadMailbox24(Adapter, 3));
        return FALSE;
    }
    if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvResetRcp: (AF %x) AFLAG_FATAL_ERROR is set, clear it\n",
                Adapter->AdapterFlags);
        Adapter->AdapterFlags &= ~TV_AF_SYSTEM_ERROR;
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvResetRcp: (AF %x) Clear update cfg flag\n",
            Adapter->AdapterFlags);
    return TRUE;
}
