// The beacon LED of every family the driver starts: on the 24xx and 25xx families the driver
// toggles the two LED pins of the GPIO data register once a second; on Quenna FC it writes the
// LED registers through the firmware's remote-register commands; on the 27xx class the firmware
// blinks by itself. Start-I/O context or the retry timer; the mailbox commands wait in the
// caller's context. Touches only the GPIO register, the firmware options, the LED registers and
// the adapter's blink phase and beacon flag.
#include "tvport/diag/led.h"

#include "tvport/core/init_fw.h"
#include "tvport/core/mailbox.h"

#define TV_REG_GPIO_DATA 0x4C
#define TV_GPIO_LED_OFF 0x00140000  // both LED pins driven, levels low
#define TV_GPIO_LED_ON 0x00140014   // both LED pins driven, levels high

#define TV_MBC_GET_FW_OPTIONS 0x0028
#define TV_MBC_SET_GET_FC_LED_CONFIG 0x003B
#define TV_FWOPT1_DRIVER_LED 0x0040  // options word 1 bit 6: the LEDs are the driver's
#define TV_FWOPT1_BIT8 0x0100        // options word 1 bit 8: cleared while the driver blinks

// 27xx class: the blink configuration of SET_GET_FC_LED_CONFIG.
#define TV_LED27_SELECT 0x000F
#define TV_LED27_PATTERN 0x0230
#define TV_LED27_ENABLE 0x4000

// Quenna FC: the two LED registers of function 0 and of every other function, and the values
// of the two blink phases.
#define TV_QLED_F0_FIRST 0x00201320
#define TV_QLED_F0_SECOND 0x00201324
#define TV_QLED_FN_FIRST 0x00201328
#define TV_QLED_FN_SECOND 0x0020132C
#define TV_QLED_LIT 0x40002000
#define TV_QLED_DARK 0x40004000

namespace {

BOOLEAN TvIsQuennaFc(TvDeviceExtension* Adapter) {
    return (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) &&
           (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) == 0;
}

BOOLEAN TvIs27xxClass(TvDeviceExtension* Adapter) {
    return (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) != 0;
}

VOID TvWriteGpio(TvDeviceExtension* Adapter, ULONG Value) {
    TvWriteRegister24(Adapter, TV_REG_GPIO_DATA, Value);
}

// GET_FW_OPTIONS (4 registers in, mailboxes 1-3 zero); TRUE with the answer in Out.
BOOLEAN TvGetFwOptions(TvDeviceExtension* Adapter, TvMailboxWords& Out) {
    TvMailboxWords in = {};
    in[0] = TV_MBC_GET_FW_OPTIONS;
    return TvMailboxCommandEx(Adapter, Out, 4, 4, in);
}

// SET_ADDITIONAL_FW_OPTIONS with mailboxes 1-3 (4 in, 2 out); TRUE when it succeeded.
BOOLEAN TvSetAddtlFwOptions(TvDeviceExtension* Adapter, USHORT Mb1, USHORT Mb2, USHORT Mb3,
                            TvMailboxWords& Out) {
    TvMailboxWords in = {};
    in[0] = TV_MBC_SET_ADDTL_FW_OPTIONS;
    in[1] = Mb1;
    in[2] = Mb2;
    in[3] = Mb3;
    return TvMailboxCommandEx(Adapter, Out, 4, 2, in);
}

// WRITE_REMOTE_REG: address in mailboxes 1-2, value in 3-4 (5 in, 2 out).
BOOLEAN TvWriteRemoteReg(TvDeviceExtension* Adapter, ULONG Address, ULONG Value,
                         TvMailboxWords& Out) {
    TvMailboxWords in = {};
    in[0] = TV_MBC_WRITE_REMOTE_REG;
    in[1] = (USHORT)Address;
    in[2] = (USHORT)(Address >> 16);
    in[3] = (USHORT)Value;
    in[4] = (USHORT)(Value >> 16);
    return TvMailboxCommandEx(Adapter, Out, 5, 2, in);
}

// Quenna FC: Value into both LED registers of the adapter's function.
BOOLEAN TvWriteQuennaLeds(TvDeviceExtension* Adapter, ULONG Value, TvMailboxWords& Out) {
    const BOOLEAN f0 = Adapter->FunctionNumber == 0;
    return TvWriteRemoteReg(Adapter, f0 ? TV_QLED_F0_FIRST : TV_QLED_FN_FIRST, Value, Out) &&
           TvWriteRemoteReg(Adapter, f0 ? TV_QLED_F0_SECOND : TV_QLED_FN_SECOND, Value, Out);
}

// A capture or a system error's recovery owns the firmware: no option commands meanwhile.
BOOLEAN TvDumpOrErrorPending(TvDeviceExtension* Adapter) {
    return (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) ||
           (Adapter->AdapterFlags & (TV_AF_SYSTEM_ERROR | TV_AF_RECOVERY_REQUESTED));
}

// 24xx and 25xx: the driver blinks the GPIO pins; the firmware is told the LEDs are the driver's.
// The options sent are built only from options the firmware returned.
VOID TvProcessLED24(TvDeviceExtension* Adapter, ULONG BeaconCode) {
    TvMailboxWords out = {};
    if (BeaconCode == TV_BEACON_ON) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvProcessLED: LED_ON \n");
        if (!TvGetFwOptions(Adapter, out)) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvProcessLED: MBOX_CMD_GET_FW_OPTIONS cmd failed %x\n",
                    out[0]);
            return;
        }
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvProcessLED: EXIOCTL ON MBOX_CMD_GET_FW_OPTIONS mb0-3 %04x %04x %04x %04x\n",
                out[0], out[1], out[2], out[3]);
        const USHORT mb1 = (USHORT)((out[1] & ~TV_FWOPT1_BIT8) | TV_FWOPT1_DRIVER_LED);
        const USHORT mb3 = out[3];
        if (!TvSetAddtlFwOptions(Adapter, mb1, 0, mb3, out)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvProcessLED: MBOX_CMD_SET_ADDTL_FW_OPTIONS cmd failed %x\n", out[0]);
        }
        Adapter->BlinkLed = 0;
        Adapter->LedBeacon = 1;
        TvWriteGpio(Adapter, TV_GPIO_LED_ON);
        return;
    }
    TvDebug(TV_DBG_STARTUP, Adapter, "TvProcessLED: LED_OFF \n");
    TvWriteGpio(Adapter, TV_GPIO_LED_OFF);
    Adapter->LedBeacon = 0;
    if (TvDumpOrErrorPending(Adapter)) {
        return;
    }
    if (!TvGetFwOptions(Adapter, out)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcessLED: MBOX_CMD_GET_FW_OPTIONS cmd failed %x\n",
                out[0]);
        return;
    }
    TvDebug(TV_DBG_STARTUP, Adapter,
            "TvProcessLED: MBOX_CMD_GET_FW_OPTIONS (FW Options) mb0-3 %x %x %x %x\n", out[0],
            out[1], out[2], out[3]);
    const USHORT mb1 = (USHORT)(out[1] & ~(TV_FWOPT1_BIT8 | TV_FWOPT1_DRIVER_LED));
    const USHORT mb3 = out[3];
    if (!TvSetAddtlFwOptions(Adapter, mb1, 0, mb3, out)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcessLED: MBOX_CMD_SET_ADDTL_FW_OPTIONS cmd failed %x\n", out[0]);
    }
}

}  // namespace

VOID TvProcessLED(TvDeviceExtension* Adapter, ULONG BeaconCode) {
    if (BeaconCode != TV_BEACON_ON && BeaconCode != TV_BEACON_OFF) {
        return;
    }
    if (TvIs27xxClass(Adapter)) {
        TvProcessLEDTollis(Adapter, BeaconCode);
    } else if (TvIsQuennaFc(Adapter)) {
        TvProcessLEDquenna(Adapter, BeaconCode);
    } else {
        TvProcessLED24(Adapter, BeaconCode);
    }
}

VOID TvProcessLEDTollis(TvDeviceExtension* Adapter, ULONG BeaconCode) {
    TvDebug(TV_DBG_STARTUP, Adapter, "TvProcessLEDTollis: DriverAttr 0x%08X\n", BeaconCode);
    TvMailboxWords out = {};
    if (BeaconCode == TV_BEACON_ON) {
        if (!TvSetAddtlFwOptions(Adapter, TV_FWOPT1_DRIVER_LED, 0, 0, out)) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvProcessLEDTollis: MBOX_CMD_SET_ADDTL_FW_OPTIONS cmd (disable LED control) failed mb0-1 %x %x\n",
                out[0], out[1]);
            return;
        }
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvProcessLEDTollis: MBOX_CMD_SET_ADDTL_FW_OPTIONS cmd (disable LED control) successful\n");
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcessLEDTollis: turn LED blink on now \n");
        TvMailboxWords in = {};
        in[0] = TV_MBC_SET_GET_FC_LED_CONFIG;
        in[1] = TV_LED27_SELECT;
        in[2] = TV_LED27_PATTERN;
        in[3] = TV_LED27_PATTERN;
        in[4] = TV_LED27_ENABLE;
        if (TvMailboxCommandEx(Adapter, out, 5, 2, in)) {
            Adapter->LedBeacon = 1;
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvProcessLEDTollis: MBOX_CMD_SET_GET_FC_LED_CONFIG cmd successful (turn LED on)\n");
        } else {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvProcessLEDTollis: MBOX_CMD_SET_GET_FC_LED_CONFIG cmd (turn LED on) failed mb0-1 %x %x\n",
                out[0], out[1]);
        }
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvProcessLEDTollis: turn LED blink off now \n");
    if (TvSetAddtlFwOptions(Adapter, 0, 0, 0, out)) {
        Adapter->LedBeacon = 0;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvProcessLEDTollis: MBOX_CMD_SET_ADDTL_FW_OPTIONS cmd (clear disable LED control) successful\n");
    } else {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvProcessLEDTollis: MBOX_CMD_SET_ADDTL_FW_OPTIONS cmd (clear disable LED control) failed mb0-1 %x %x\n",
            out[0], out[1]);
    }
}

VOID TvProcessLEDquenna(TvDeviceExtension* Adapter, ULONG BeaconCode) {
    TvMailboxWords out = {};
    if (BeaconCode == TV_BEACON_ON) {
        if (!TvSetAddtlFwOptions(Adapter, TV_FWOPT1_DRIVER_LED, 0, 0, out)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvProcessLEDquenna: MBOX_CMD_SET_ADDTL_FW_OPTIONS cmd failed mb0-1 %x %x\n",
                    out[0], out[1]);
            return;
        }
        if (TvWriteQuennaLeds(Adapter, TV_QLED_LIT, out)) {
            Adapter->BlinkLed = 0;
            Adapter->LedBeacon = 1;
            TvDebug(
                TV_DBG_STARTUP, Adapter,
                "TvProcessLEDquenna: MBOX_CMD_WRITE_REMOTE_REG cmds are successful, beaconing is turned on\n");
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvProcessLEDquenna: MBOX_CMD_WRITE_REMOTE_REG cmd failed mb0-1 %x %x\n",
                    out[0], out[1]);
        }
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvProcessLEDquenna: LED_OFF \n");
    if (TvSetAddtlFwOptions(Adapter, 0, 0, 0, out)) {
        Adapter->LedBeacon = 0;
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvProcessLEDquenna: Beaconing is successfully turned off\n");
    } else {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcessLEDquenna: MBOX_CMD_SET_ADDTL_FW_OPTIONS cmd failed mb0-1 %x %x\n",
                out[0], out[1]);
    }
}

VOID TvBlinkLED(TvDeviceExtension* Adapter) {
    if (TvIs27xxClass(Adapter)) {
        return;
    }
    if (TvIsQuennaFc(Adapter)) {
        TvBlinkLEDquenna(Adapter);
        return;
    }
    if (Adapter->BlinkLed == 1) {
        Adapter->BlinkLed = 0;
        TvWriteGpio(Adapter, TV_GPIO_LED_ON);
    } else {
        Adapter->BlinkLed = 1;
        TvWriteGpio(Adapter, TV_GPIO_LED_OFF);
    }
    TvReadRegister24(Adapter, TV_REG_GPIO_DATA);
}

VOID TvBlinkLEDquenna(TvDeviceExtension* Adapter) {
    TvMailboxWords out = {};
    const BOOLEAN lit = Adapter->BlinkLed == 1;
    if (!TvWriteQuennaLeds(Adapter, lit ? TV_QLED_LIT : TV_QLED_DARK, out)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvBlinkLEDquenna: MBOX_CMD_WRITE_REMOTE_REG cmd failed mb0-1 %x %x\n", out[0],
                out[1]);
        return;
    }
    TvDebug(TV_DBG_STARTUP, Adapter,
            "TvBlinkLEDquenna: MBOX_CMD_WRITE_REMOTE_REG cmds are successful\n");
    Adapter->BlinkLed = lit ? 0 : 1;
}
