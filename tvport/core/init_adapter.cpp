// Adapter initialisation and firmware start: TvInitializeAdapter takes a found adapter from a
// reset chip to running firmware (load, verify, execute, firmware parameters, queues, ready
// wait, version and trace buffers, template sizing, port update, interrupts and the retry
// timer). Runs polling, with the adapter not yet serviced by interrupts; takes no lock. The
// control block belongs to init_fw_params.cpp, queue placement to multiqueue.cpp.
#include <wdm.h>

#include "tvport/caching/caching.h"
#include "tvport/core/chip.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/init_fw.h"
#include "tvport/core/isr.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/queues.h"
#include "tvport/core/recovery.h"
#include "tvport/core/textlib.h"
#include "tvport/core/tv2xver.h"
#include "tvport/diag/dump.h"
#include "tvport/discovery/devdb.h"
#include "tvport/mgmt/flash.h"

// NVRAM words and bytes the start reads (offsets in the NVRAM image).
#define TV_NVR_MIN_SPEED 0x0C0
// Bit 0 turns the setting on; on the 27xx class the bits from 2 up also go into mailbox 4 of
// EXECUTE FIRMWARE.
#define TV_NVR_RECEIVE_CREDITS 0x196
#define TV_NVR_MIN_WAIT 0x20B          // past the 512-byte block every family stores
#define TV_NVR_HOST_NOT_LOADED 0x0010  // host parameters bit 4: the firmware is in RISC memory
#define TV_NVR_HOST2_NO_CABLE_CUTOFF 0x0800

// Start address assumed when the driver does not load the image and so has no header to take it
// from.
#define TV_FW_DEFAULT_START 0x00100000
#define TV_FW_STATE_READY 3
#define TV_FW_STATE_CONFIG_WAIT 0
#define TV_FW_STATE_LOSS_OF_SYNC 4

// Budgets of the waits (all busy waits; virtual time on the simulated host).
#define TV_READY_STEP_MS 550        // one step of the ready wait
// A step polls at ms 0, 10 and so on up to 540, which makes 55 commands.
#define TV_READY_POLL_EVERY_MS 10   // GET_FW_STATE every 10 ms of a step
// 10 steps of 550 ms, so the cut-off comes after about 5.5 seconds of waiting.
#define TV_READY_NO_CABLE_STEPS 10  // steps without activity before "no cable"
#define TV_READY_EXEMPT_STEPS 50    // budget of the exempt adapters
#define TV_FCSP_POLL_US 10
#define TV_FCSP_POLLS_PER_SECOND 100000
#define TV_DRAIN_STALL_US 100
#define TV_DRAIN_STEPS 10000  // one second of 100-µs steps
// System time counts in 100 ns units, so one minute is 600,000,000.
#define TV_PORT_UPDATE_LIMIT_100NS (60ULL * 10000000ULL)
#define TV_ONE_SECOND_MS 1000

#define TV_REG_INTERRUPT_CONTROL 0x0C
#define TV_ICR_RISC_ENABLE 0x00000008
#define TV_RDP_EXCHANGE_BYTES 516
#define TV_TRACE_CONTROL_EXTENDED 4
#define TV_TRACE_CONTROL_FCE 8
#define TV_TRACE_UNIT_EXTENDED 0x4000  // 16 KB
#define TV_TRACE_UNIT_FCE 0x400        // 1 KB
#define TV_TEMPLATE_HEADER_BYTES 28    // the template begins 28 bytes into its array
#define TV_TEMPLATE_TRAILER_BYTES 4    // and ends 4 bytes before the array's end
#define TV_TARGET_LINK_SPEED_ENTRIES 256
// Eight bytes of port name followed by a four-byte little-endian speed.
#define TV_TARGET_LINK_SPEED_ENTRY_BYTES 12
#define TV_TAG_TEMPLATE TV_MAKE_TAG('T', 'v', 'T', 'p')
#define TV_TAG_RDP TV_MAKE_TAG('T', 'v', 'R', 'd')

namespace {

// What a step of the start decides.
enum TvStartOutcome {
    TV_START_NEXT,               // go on with the next step
    TV_START_RETRY,              // the chip was reset: the attempt starts again
    TV_START_FAIL,               // failure path F
    TV_START_DUMP,               // a firmware dump started: return TRUE
    TV_START_RETRY_AFTER_FATAL,  // a fatal error while draining: reset and retry, bounded
};

// Lives for one call of TvInitializeAdapter and is zeroed once, before the loop over attempts.
// Attempt, Activity and NoReadyRetry therefore carry over from one attempt to the next, while
// NotLoaded and Budget are set again by the steps that use them.
struct TvStartState {
    // Is 1 during the first attempt. The ready wait also raises it inside an attempt to use up the
    // first-attempt retries, so it can run ahead of the number of chip resets.
    ULONG Attempt;         // A
    BOOLEAN NotLoaded;     // the driver did not load the image
    BOOLEAN Activity;      // a firmware state other than 0, 3 and 4 was seen
    BOOLEAN NoReadyRetry;  // the "RISC not ready" retry is spent for this call
    ULONG Budget;          // T, in ready-wait steps
    ULONG Steps;           // s where the wait stopped
    ULONG Options2;        // the control block's firmware options 2
};

// Later parts can pass this test too: TvStartExecute asks for the 27xx class inside a branch taken
// for this flag.
BOOLEAN TvIs25xx(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) != 0);
}
BOOLEAN TvIs26xx(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) != 0);
}
BOOLEAN TvIs27xx(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) != 0);
}
BOOLEAN TvIs28xx(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->ExtraFlags5 & TV_XF5_FLASH_WINDOW) != 0);
}

// The offset is not checked, so callers must stay inside the stored block; TvNvramByte is the one
// for offsets that may lie past it.
USHORT TvNvram16(TvDeviceExtension* Adapter, ULONG Offset) {
    return FcReadLe16(&Adapter->Nvram[Offset]);
}

// An NVRAM byte; offsets past the stored block read as absent (0).
UCHAR TvNvramByte(TvDeviceExtension* Adapter, ULONG Offset) {
    return Offset < TV_NVRAM_BYTES ? Adapter->Nvram[Offset] : (UCHAR)0;
}

BOOLEAN TvDumpInProgress(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) != 0);
}

// The adapters that keep the short budget and ignore the no-cable cut-off.
BOOLEAN TvReadyExempt(TvDeviceExtension* Adapter) {
    // Both the step budget in TvWaitForReady and the no-cable cut-off in TvWaitSteps depend on
    // this answer, so a board added here changes both.
    const USHORT sub = Adapter->SubSystemId;
    return (BOOLEAN)((Adapter->DeviceId == 0x2532 || Adapter->DeviceId == 0x2533) &&
                     Adapter->SubVendorId == 0x1077 &&
                     (sub == 0x165 || sub == 0x166 || sub == 0x176));
}

// OutCount has to reach the last register filled in In, for example 12 when mailbox 11 is used.
// InCount says how many are asked back.
BOOLEAN TvCommand(TvDeviceExtension* Adapter, TvMailboxWords In, UCHAR OutCount, UCHAR InCount,
                  TvMailboxWords Out) {
    // Words the command does not fill then read as 0 and not as stack contents, which lets callers
    // trace or test them even after a failure. The size is taken from the type because an array
    // parameter is a pointer, and sizeof(Out) would be the size of that pointer.
    RtlZeroMemory(Out, sizeof(TvMailboxWords));
    return TvMailboxCommandEx(Adapter, Out, OutCount, InCount, In);
}

// Resets the chip for another attempt; a reset that fails ends the start.
TvStartOutcome TvResetForRetry(TvDeviceExtension* Adapter) {
    // The caller returns this outcome as it is; the attempt loop relies on the chip having been
    // reset already when it sees TV_START_RETRY.
    return TvResetRcp(Adapter) ? TV_START_RETRY : TV_START_FAIL;
}

// Step 4: the chip reset before the attempts, unless find-adapter or restart did it.
BOOLEAN TvStartReset(TvDeviceExtension* Adapter) {
    if (Adapter->AdapterFlags & TV_AF_CHIP_RESET_DONE) {
        return TRUE;
    }
    if (TvResetRcp(Adapter)) {
        return TRUE;
    }
    // The chip's first three mailboxes are saved in the event: mailbox 0 is added to the error id,
    // and 1 and 2 form the value. With 0x0012 and 0x3400 the value is 0x00123400.
    const USHORT mb0 = TvReadMailbox24(Adapter, 0);
    const ULONG value = ((ULONG)TvReadMailbox24(Adapter, 1) << 16) | TvReadMailbox24(Adapter, 2);
    TvLogError(Adapter, nullptr, TV_ERR_RESET_FAILED + mb0, value);
    return FALSE;
}

// Step 7: the image, unless NVRAM says the firmware is already in RISC memory.
TvStartOutcome TvStartLoad(TvDeviceExtension* Adapter, TvStartState* S) {
    // Set again in each attempt, because TvStartExecute passes it to the firmware.
    S->NotLoaded = FALSE;
    if (TvNvram16(Adapter, TV_NVR_HOST_PARAMS) & TV_NVR_HOST_NOT_LOADED) {
        Adapter->FwStartAddress = TV_FW_DEFAULT_START;
        S->NotLoaded = TRUE;
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: RISC code not loaded\n");
        return TV_START_NEXT;
    }
    // The loader clears the flash bit when a flash image fails; the retry decides by the source
    // this attempt used.
    const BOOLEAN fromFlash = (BOOLEAN)((Adapter->AdditionalFlags & TV_ADF_FW_FROM_FLASH) != 0);
    // The loader also leaves FwStartAddress, which the verify and execute commands take from the
    // extension.
    if (TvLoadRiscCodeEx24(Adapter)) {
        return TV_START_NEXT;
    }
    TvLogError(Adapter, nullptr, TV_ERR_FW_LOAD, 0);
    // Only a first attempt that used flash gets a second chance; a failed supplied image, or a
    // later attempt, goes on to the names below and the failure path.
    if (fromFlash && S->Attempt == 1) {
        TvResetRcp(Adapter);
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: Load risc code failed\n");
        // With FwLoad 0 the second attempt takes the image supplied with the driver. Otherwise the
        // bit is set again, since the loader may have cleared it, and the second attempt reads
        // flash once more.
        if (Adapter->FwLoad == 0) {
            Adapter->AdditionalFlags &= (UCHAR)~TV_ADF_FW_FROM_FLASH;
        } else {
            Adapter->AdditionalFlags |= TV_ADF_FW_FROM_FLASH;
        }
        return TV_START_RETRY;
    }
    // The names the adapter reports without firmware: the NVRAM port name, or the locally
    // assigned name when the NVRAM has none.
    UCHAR name[8];
    RtlCopyMemory(name, Adapter->Nvram + TV_NVR_PORT_NAME, 8);
    BOOLEAN zero = TRUE;
    for (ULONG i = 0; i < 8; i++) {
        zero = (BOOLEAN)(zero && name[i] == 0);
    }
    // Eight zero bytes count as no name. The adapter is still reported to the system after a
    // failed start, so it needs some name, and the port and node names get the same one.
    if (zero) {
        TvLocalName(Adapter, name);
    }
    RtlCopyMemory(Adapter->PortName, name, 8);
    RtlCopyMemory(Adapter->NodeName, name, 8);
    return TV_START_FAIL;
}

// Steps 8-11: verify, register test, execute (27xx: the maximum speed).
TvStartOutcome TvStartExecute(TvDeviceExtension* Adapter, TvStartState* S) {
    TvMailboxWords in;
    TvMailboxWords out;
    const ULONG start = Adapter->FwStartAddress;
    RtlZeroMemory(in, sizeof(in));
    in[0] = TV_MBC_VERIFY_CHECKSUM;
    // The address is split high word first: 0x00100000 gives 0x0010 in mailbox 1 and 0 in mailbox
    // 2. The execute command below uses the same split.
    in[1] = (USHORT)(start >> 16);
    in[2] = (USHORT)start;
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: verify cs mb %x %x %x\n", in[0], in[1],
            in[2]);
    if (!TvCommand(Adapter, in, 3, 1, out)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvInitializeAdapter: Verify Checksum cmd failed, Status %x\n", out[0]);
        // A bad checksum may come from one bad transfer, so the first attempt resets and loads
        // again; a later one logs the error and gives up.
        if (S->Attempt > 1) {
            TvLogError(Adapter, nullptr, TV_ERR_FW_VERIFY, out[0]);
            return TV_START_FAIL;
        }
        return TvResetForRetry(Adapter);
    }

    RtlZeroMemory(in, sizeof(in));
    in[0] = TV_MBC_MAILBOX_REGISTER_TEST;
    // All 32 registers go out and come back. A failure here ends the start even in the first
    // attempt, unlike a failed checksum.
    if (!TvCommand(Adapter, in, 32, 32, out)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvInitializeAdapter: MBOX_CMD_MAILBOX_REGISTER_TEST cmd failed, Status %x\n",
                out[0]);
        TvLogError(Adapter, nullptr, TV_ERR_FW_EXECUTE, out[0]);
        return TV_START_FAIL;
    }

    RtlZeroMemory(in, sizeof(in));
    in[0] = TV_MBC_EXECUTE_FIRMWARE;
    in[1] = (USHORT)(start >> 16);
    in[2] = (USHORT)start;
    // 1 tells the firmware that the driver did not load the image itself.
    in[3] = S->NotLoaded ? 1 : 0;
    const USHORT credits = TvNvram16(Adapter, TV_NVR_RECEIVE_CREDITS);
    if (TvIs25xx(Adapter) && (credits & 1)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: Additional receive credits %04x\n",
                credits);
        // The cast keeps 16 bits, so of the shifted value only NVRAM bits 2 to 5 survive. Credits
        // of 0x000D give (0x000C << 10) | 1 = 0x3001.
        in[4] = TvIs27xx(Adapter) ? (USHORT)(((credits & 0xFFFC) << 10) | 1) : (USHORT)1;
    }
    const UCHAR minSpeed = Adapter->Nvram[TV_NVR_MIN_SPEED];
    // Values outside 2 to 5 are ignored, and the firmware then gets no minimum speed.
    if (minSpeed >= 2 && minSpeed <= 5) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: Min speed set in nvram %d\n",
                minSpeed);
        // This bit and the speed in mailbox 11 go together. It is added with OR because mailbox 4
        // may already hold the receive credits.
        in[4] |= 0x0010;
        in[11] = minSpeed;
    }
    // Twelve registers are sent even without a minimum speed; mailbox 11 is then 0 from the
    // clearing above.
    if (!TvCommand(Adapter, in, 12, 3, out)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvInitializeAdapter: EXECUTE FIRMWARE cmd %x:%x failed %x %x\n",
                TV_MBC_EXECUTE_FIRMWARE, (ULONG)S->NotLoaded, out[0], out[1]);
        TvLogError(Adapter, nullptr, TV_ERR_FW_EXECUTE, out[0]);
        return TV_START_FAIL;
    }
    if (TvIs27xx(Adapter)) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: EXECUTE FIRMWARE cmd OK, mbxSts[0,1,2,3] %04x %04x %04x %04x\n",
            out[0], out[1], out[2], out[3]);
        // The low four bits of mailbox 2 select the speed; values other than 1 and 2 are taken as
        // 16G.
        switch (out[2] & 0x0F) {
            case 2:
                Adapter->MaxSupportedSpeed = 100;
                TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: MaxSupportedSpeed 64G\n");
                break;
            case 1:
                Adapter->MaxSupportedSpeed = 50;
                TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: MaxSupportedSpeed 32G\n");
                break;
            default:
                Adapter->MaxSupportedSpeed = 22;
                TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: MaxSupportedSpeed 16G\n");
                break;
        }
    }
    return TV_START_NEXT;
}

// Step 12: what the running firmware reports of itself. A failure only writes its message.
VOID TvStartAbout(TvDeviceExtension* Adapter) {
    TvMailboxWords in;
    TvMailboxWords out;
    RtlZeroMemory(in, sizeof(in));
    in[0] = TV_MBC_ABOUT_FIRMWARE;
    if (!TvCommand(Adapter, in, 1, 26, out)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvInitializeAdapter: MBOX_CMD_ABOUT_FIRMWARE cmd Failed Status %x %x %x %x\n",
                out[0], out[1], out[2], out[3]);
        // Filled in only while nothing is known, so attributes from an earlier successful report
        // are not overwritten by those of the image header.
        if (Adapter->FirmwareAttributes == 0) {
            Adapter->FirmwareAttributes =
                Adapter->FwAttributes;  // the image's, until the firmware says
        }
        return;
    }
    Adapter->FwMajor = out[1];
    // Minor goes in the high byte and sub in the low byte: version 9.8.1 is kept as FwMajor 9 and
    // FwMinorSub 0x0801. TvAfterReadyVersion takes the word apart the same way.
    Adapter->FwMinorSub = (USHORT)((out[2] << 8) | (out[3] & 0xFF));
    Adapter->FirmwareAttributes = out[6];
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: MBOX_CMD_ABOUT_FIRMWARE cmd Status %x %x %x %x Attrib %x\n",
            out[0], out[1], out[2], out[3], out[6]);
    if (TvIs28xx(Adapter)) {
        Adapter->SerdesVersion[0] = (UCHAR)out[7];
        Adapter->SerdesVersion[1] = (UCHAR)(out[8] >> 8);
        Adapter->SerdesVersion[2] = (UCHAR)out[8];
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: Dravo SerDes FW version %d.%d.%d\n",
                Adapter->SerdesVersion[0], Adapter->SerdesVersion[1], Adapter->SerdesVersion[2]);
    }
    if (TvIs27xx(Adapter)) {
        UCHAR* mpi = Adapter->RunningMpiVersion;
        UCHAR* pep = Adapter->RunningPepVersion;
        mpi[0] = (UCHAR)out[10];
        mpi[1] = (UCHAR)(out[11] >> 8);
        mpi[2] = (UCHAR)out[11];
        pep[0] = (UCHAR)out[13];
        pep[1] = (UCHAR)(out[14] >> 8);
        pep[2] = (UCHAR)out[14];
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: Tollis/Dravo running Mpi fw version %d.%d.%d Tollis/Dravo running Pep fw version %d.%d.%d\n",
            mpi[0], mpi[1], mpi[2], pep[0], pep[1], pep[2]);
    }
    // Has to follow the 27xx block above, which fills the MPI version that this test reads.
    if (TvIs28xx(Adapter)) {
        const UCHAR* mpi = Adapter->RunningMpiVersion;
        // The first and third bytes decide and the middle one is not looked at. Both 0 or both 255
        // mean that no MPI firmware answered.
        const BOOLEAN notRunning =
            (BOOLEAN)((mpi[0] == 0 && mpi[2] == 0) || (mpi[0] >= 255 && mpi[2] >= 255));
        if (!notRunning && (out[16] & 0x0200)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitializeAdapter: Dravo MPI Dump Procedure supported\n");
            // TvAfterReadyTemplates looks at this bit later to decide whether the image has a
            // fourth array worth reading.
            Adapter->ExtraFlags5 |= TV_XF5_MPI_DUMP;
        } else if (notRunning) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: Dravo MPI Dump Procedure NOT supported because MPI is not running\n");
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitializeAdapter: Dravo MPI Dump Procedure NOT supported\n");
        }
    }
    // Cleared before the test so that the bit reflects the firmware now running and not one that
    // ran before a restart.
    Adapter->ExtraFlags4 &= (USHORT)~TV_XF4_TEMPERATURE;
    if (TvIs26xx(Adapter)) {
        if (out[16] & 0x0002) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: MBOX_CMD_ABOUT_FIRMWARE Shutdown Temperature Checking attribue is enabled mbx[16] %x\n",
                out[16]);
            Adapter->ExtraFlags4 |= TV_XF4_TEMPERATURE;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: MBOX_CMD_ABOUT_FIRMWARE mbx(16) %x\n",
                out[16]);
        if (out[16] & 0x0001) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: MCTP capable %x\n", out[16] & 1);
        }
    }
}

// Step 13: every queue back to index 0, its doorbell told, responses stamped, message locks.
VOID TvStartResetQueues(TvDeviceExtension* Adapter) {
    // Per-message locks need three things at once: request queues that are not shared, at least
    // two of them, and the BIO_ONLY flag.
    const BOOLEAN locks =
        (BOOLEAN)(!(Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) && Adapter->NumRqs >= 2 &&
                  (Adapter->ExtraFlags4 & TV_XF4_BIO_ONLY));
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue == nullptr) {
            continue;
        }
        queue->RequestIn = 0;
        queue->RequestOut = 0;
        queue->ResponseIn = 0;
        queue->ResponseOut = 0;
        // The entry pointers must return to the ring's start together with the indices; if they
        // disagreed, the next entry would be written or read in the wrong slot.
        queue->NextRequestEntry = queue->RequestRing;
        queue->NextResponseEntry = queue->ResponseRing;
        // Queues without a doorbell of their own are left alone here, although their indices are
        // reset like the others.
        if (queue->Doorbell != nullptr && (queue->Flags & TV_QD_OWN_DOORBELL)) {
            TvWriteDoorbell(Adapter, queue, TV_DOORBELL_REQUEST_IN, 0);
            TvWriteDoorbell(Adapter, queue, TV_DOORBELL_RESPONSE_OUT, 0);
        }
        if (queue->ResponseRing != nullptr) {
            TvStampResponseRing(queue);
        }
        if (locks) {
            MESSAGE_INTERRUPT_INFORMATION* info = &queue->MsiInfo;
            // The queue number doubles as the message number. A failed query turns the lock flag
            // off for that queue alone, so one queue without message information does not affect
            // the rest.
            if (StorPortGetMSIInfo(Adapter, q, info) == STOR_STATUS_SUCCESS) {
                TvDebug(TV_DBG_STARTUP, Adapter,
                        "TvInitializeAdapter: n %02d mid %x mdata %x iv %x il %x im %x\n", q,
                        info->MessageId, info->MessageData, info->InterruptVector,
                        info->InterruptLevel, (ULONG)info->InterruptMode);
                queue->Flags |= TV_QD_MSIX_LOCK;
            } else {
                queue->Flags &= ~TV_QD_MSIX_LOCK;
            }
        }
    }
    // The pointer update ring restarts in the same way, with both indices and the entry pointer at
    // its beginning.
    Adapter->PtrUpdIndex = 0;
    Adapter->PtrUpdConsumer = 0;
    Adapter->PtrUpdEntry = Adapter->PtrUpdRing;
}

// W.2: the FC-SP event 0x801B, polled.
VOID TvWaitForFcspEvent(TvDeviceExtension* Adapter) {
    // Cleared before polling, so an event handled earlier is not taken for the one awaited now.
    Adapter->FcspWord &= (USHORT)~TV_FCSP_EVENT_HANDLED;
    const ULONG rat = (ULONG)Adapter->RATov + 1;
    const ULONG login = Adapter->LoginTimeout > 10 ? Adapter->LoginTimeout : 10;
    // The longest of RATov + 1, the login timeout and 10 seconds, in polls of 10 us. With RATov 10
    // and a login timeout of 20 this gives 20 x 100000 = 2,000,000 polls.
    const ULONG polls = (rat > login ? rat : login) * TV_FCSP_POLLS_PER_SECOND;
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: Waiting for 801b event, WaitCount %d\n",
            polls);
    BOOLEAN received = FALSE;
    for (ULONG i = 0; i < polls; i++) {
        StorPortStallExecution(TV_FCSP_POLL_US);
        // The start runs without interrupts, so a pending one is noticed here by reading the
        // register, and TvIsr is called directly to handle it.
        if (TvReadRegister24(Adapter, TV_REG_RISC_TO_HOST) & TV_R2H_INTERRUPT) {
            Adapter->FcspWord |= TV_FCSP_POLLED;
            TvIsr(Adapter);
        }
        if (Adapter->FcspWord & TV_FCSP_EVENT_HANDLED) {
            received = TRUE;
            break;
        }
        // Read afresh in each poll, because the handler may find that the firmware has turned
        // FC-SP off, and then there is no event to wait for.
        if (!(Adapter->FcspWord & TV_FCSP_ENABLED)) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: FC-SP is disabled by fw\n");
            received = TRUE;
            break;
        }
    }
    // A missing event is traced and nothing more; the ready wait still follows.
    if (!received) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: No 801b event is received\n");
    }
    Adapter->FcspWord &= (USHORT)~TV_FCSP_POLLED;
}

// W.3-W.6: the steps of the ready wait.
TvStartOutcome TvWaitSteps(TvDeviceExtension* Adapter, TvStartState* S) {
    const BOOLEAN exempt = TvReadyExempt(Adapter);
    const BOOLEAN cutoff = (BOOLEAN)(!exempt && !(TvNvram16(Adapter, TV_NVR_HOST_PARAMS2) &
                                                  TV_NVR_HOST2_NO_CABLE_CUTOFF));
    // Not a ready state, so the test after the loop is sound whatever way the loop ends.
    USHORT state = 0xFFFF;
    ULONG s = 0;
    for (; s < S->Budget; s++) {
        // Tested at the top of the eleventh step. Any activity seen, also in an earlier attempt,
        // keeps the wait going, and a budget of 10 steps or fewer runs out before this can apply.
        if (s == TV_READY_NO_CABLE_STEPS && cutoff && !S->Activity) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvInitializeAdapter: No cable detected, TimeCount %x\n", s);
            break;
        }
        BOOLEAN ready = FALSE;
        for (ULONG ms = 0; ms < TV_READY_STEP_MS && !ready; ms++) {
            StorPortStallExecution(1000);
            // The stall comes every millisecond but the command goes out on every tenth, beginning
            // with the first.
            if (ms % TV_READY_POLL_EVERY_MS != 0) {
                continue;
            }
            TvMailboxWords in;
            TvMailboxWords out;
            RtlZeroMemory(in, sizeof(in));
            in[0] = TV_MBC_GET_FW_STATE;
            if (!TvCommand(Adapter, in, 1, 4, out)) {
                TvDebug(TV_DBG_ALWAYS, Adapter,
                        "TvInitializeAdapter: GET_FW_STATE cmd failed, Status %x %x %x %x %x %x\n",
                        out[0], out[1], out[2], out[3], out[4], out[5]);
                // Attempt may already be 2 within the first pass, when TvAfterReady waits a second
                // time; a failed command then ends the start instead of resetting.
                if (S->Attempt > 1) {
                    TvLogError(Adapter, nullptr, TV_ERR_FW_INIT, out[0]);
                    return TV_START_FAIL;
                }
                return TvResetForRetry(Adapter);
            }
            Adapter->FwState[0] = out[1];
            Adapter->FwState[1] = out[2];
            Adapter->FwState[2] = out[3];
            state = out[1];
            if (state == TV_FW_STATE_READY) {
                ready = TRUE;
            } else if (state != TV_FW_STATE_CONFIG_WAIT && state != TV_FW_STATE_LOSS_OF_SYNC) {
                S->Activity = TRUE;
            }
        }
        // Leaves before s is raised, so a link that comes up in the very last step still gives s <
        // Budget and is not confused with a budget that ran out.
        if (ready) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitializeAdapter: FW state is ready (LIP complete/Link up) in %d sec\n",
                    s + 1);
            break;
        }
    }
    S->Steps = s;
    if (state != TV_FW_STATE_READY) {
        // s reaches Budget only when the time is used up; after the cable cut-off it stays at 10,
        // below the budget, and no retry is made. The reset is also limited to the first attempt
        // and to adapters with INITRESET set.
        if (s >= S->Budget && S->Attempt == 1 && (Adapter->ExtendedFlags & TV_EF_INITRESET) &&
            !S->NoReadyRetry) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvInitializeAdapter: RISC not ready, try again\n");
            return TvResetForRetry(Adapter);
        }
        if (s >= S->Budget && S->Attempt == 1) {
            // Marks the first attempt as spent without a reset. TvAfterReady then does not wait a
            // second time, and later errors are treated as those of a second attempt.
            S->Attempt++;
        }
        // A link that is down does not fail the start: the outcome below is still TV_START_NEXT,
        // and LinkUp records the difference.
        Adapter->LinkUp = 0;
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvInitializeAdapter: LIP NOT complete/Link NOT up, FW state (%x) is not ready\n",
                state);
    } else {
        Adapter->LinkUp = 1;
    }
    // Steps already spent count towards the minimum, and each missing one is waited as a full
    // second. With a minimum of 5 and the link ready at s = 2, three more seconds follow. An
    // absent byte reads as 0 and adds nothing.
    const ULONG minimum = TvNvramByte(Adapter, TV_NVR_MIN_WAIT);
    for (; s < minimum; s++) {
        for (ULONG ms = 0; ms < TV_ONE_SECOND_MS; ms++) {
            StorPortStallExecution(1000);
        }
    }
    return TV_START_NEXT;
}

// Step W: the whole ready wait.
TvStartOutcome TvWaitForReady(TvDeviceExtension* Adapter, TvStartState* S) {
    const ULONG timeout = Adapter->LoginTimeout > 1 ? Adapter->LoginTimeout : 1;
    const ULONG retries =
        TvNvram16(Adapter, TV_NVR_RETRY_COUNT) > 1 ? TvNvram16(Adapter, TV_NVR_RETRY_COUNT) : 1;
    // Both factors are at least 1, so the wait makes at least one step. A login timeout of 4 with
    // 8 retries gives 32 steps, or 17.6 seconds at 550 ms each.
    S->Budget = TvReadyExempt(Adapter) ? TV_READY_EXEMPT_STEPS : timeout * retries;
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: Wait for FW ready, Timeout %d\n",
            S->Budget);
    // Done before the steps because they only send GET_FW_STATE and do not run the interrupt
    // routine that handles this event.
    if (Adapter->FcspWord & TV_FCSP_ENABLED) {
        TvWaitForFcspEvent(Adapter);
    }
    return TvWaitSteps(Adapter, S);
}

// R.2-R.4: version, symbolic names, attributes.
VOID TvAfterReadyVersion(TvDeviceExtension* Adapter) {
    TvMailboxWords in;
    TvMailboxWords out;
    RtlZeroMemory(in, sizeof(in));
    in[0] = TV_MBC_ABOUT_FIRMWARE;
    // The 27xx class reads the RAM ranges and second attributes from mailboxes 15-25 as well.
    const UCHAR count = TvIs27xx(Adapter) ? 26 : 14;
    if (TvCommand(Adapter, in, 1, count, out)) {
        Adapter->FwMajor = out[1];
        Adapter->FwMinorSub = (USHORT)((out[2] << 8) | (out[3] & 0xFF));
    } else {
        // After a failed command the version text becomes 0.00.00 rather than keeping the version
        // of earlier firmware.
        Adapter->FwMajor = 0;
        Adapter->FwMinorSub = 0;
    }
    // Minor and sub are padded to two digits, so 9.8.1 is written as 9.08.01.
    TvFormat(Adapter->FwVersionText, sizeof(Adapter->FwVersionText), "%d.%02d.%02d",
             Adapter->FwMajor, Adapter->FwMinorSub >> 8, Adapter->FwMinorSub & 0xFF);

    CHAR* node = Adapter->SymbolicNodeName;
    const ULONG room = sizeof(Adapter->SymbolicNodeName);
    TvZeroMemory(node, room);
    // One byte longer than the field and zeroed first, so the copy ends in a zero even when
    // ModelText fills its field completely.
    CHAR model[sizeof(Adapter->ModelText) + 1];
    TvZeroMemory(model, sizeof(model));
    TvStrCopyN(model, Adapter->ModelText, sizeof(Adapter->ModelText));
    TvFormat(node, room, "%s FW:v%s", model, Adapter->FwVersionText);
    // The driver version is added only while the text is shorter than 32 characters; a long model
    // name with its firmware version goes out without it.
    if (TvStrLen(node) < 32) {
        const ULONG used = TvStrLen(node);
        TvFormat(node + used, room - used, " DVR:v%s", TV_DRIVER_VERSION);
    }
    const ULONG nodeLength = TvStrLen(node);
    // The length is stored in one byte, so it is capped at 255 instead of wrapping.
    Adapter->SymbolicNodeNameLength = (UCHAR)(nodeLength < 0xFF ? nodeLength : 0xFF);
    if (nodeLength >= 32) {
        TvDebug(
            TV_DBG_FLOW, Adapter,
            "TvInitializeAdapter: Model + Firmware Version String (greater than 31 bytes) SymbolicNodeNameLength 0x%x \n",
            nodeLength);
    } else {
        TvDebug(TV_DBG_FLOW, Adapter, "TvInitializeAdapter: SymbolicNodeNameLength 0x%x \n",
                nodeLength);
    }
    const UCHAR* p = Adapter->PortName;
    TvZeroMemory(Adapter->SymbolicPortName, sizeof(Adapter->SymbolicPortName));
    TvFormat(Adapter->SymbolicPortName, sizeof(Adapter->SymbolicPortName),
             "Tavrin Port%d WWPN %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", Adapter->FunctionNumber,
             p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    Adapter->SymbolicPortNameLength = (UCHAR)TvStrLen(Adapter->SymbolicPortName);

    Adapter->FirmwareAttributes = out[6];
    Adapter->FirmwareWord45 = ((ULONG)out[5] << 16) | out[4];
    if (TvIs27xx(Adapter)) {
        Adapter->SharedRamStart = ((ULONG)out[19] << 16) | out[18];
        Adapter->SharedRamEnd = ((ULONG)out[21] << 16) | out[20];
        Adapter->DdrRamStart = ((ULONG)out[23] << 16) | out[22];
        Adapter->DdrRamEnd = ((ULONG)out[25] << 16) | out[24];
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: SharedRAMStartAddr %08x SharedRAMEndAddr %08x DDRRAMStartAddr %08x DDRRAMEndAddr %08x\n",
            Adapter->SharedRamStart, Adapter->SharedRamEnd, Adapter->DdrRamStart,
            Adapter->DdrRamEnd);
        // Replaces the 16-bit value set just above with the full 32 bits; the high half is in
        // mailbox 15, which is among the additional registers asked for on this class.
        Adapter->FirmwareAttributes = ((ULONG)out[15] << 16) | out[6];
        Adapter->FirmwareAttributes2 = ((ULONG)out[17] << 16) | out[16];
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: Risc %d.%d.%d (%x) Driver version %s\n",
            Adapter->FwMajor, Adapter->FwMinorSub >> 8, Adapter->FwMinorSub & 0xFF,
            Adapter->FirmwareAttributes, TV_DRIVER_VERSION);
}

// One trace-control command with a buffer's address in mailboxes 2-5.
BOOLEAN TvTraceControl(TvDeviceExtension* Adapter, TvMailboxWords In, UCHAR OutCount,
                       ULONG64 Physical, TvMailboxWords Out) {
    // Callers clear In and set the operation in mailbox 1 and the size in mailbox 6 first; this
    // fills the command and the address into the caller's own array. Physical 0x123456000 becomes
    // 0x6000, 0x2345, 0x0001 and 0.
    In[0] = TV_MBC_TRACE_CONTROL;
    In[2] = (USHORT)Physical;
    In[3] = (USHORT)(Physical >> 16);
    In[4] = (USHORT)(Physical >> 32);
    In[5] = (USHORT)(Physical >> 48);
    return TvCommand(Adapter, In, OutCount, 4, Out);
}

// R.5: the firmware's trace buffers (25xx parts and later).
VOID TvAfterReadyTraces(TvDeviceExtension* Adapter) {
    if (!TvIs25xx(Adapter)) {
        return;
    }
    TvMailboxWords in;
    TvMailboxWords out;
    PUCHAR trace = Adapter->UncachedRegion[TV_UR_FW_TRACE];
    const ULONG traceBytes = Adapter->UncachedRegionBytes[TV_UR_FW_TRACE];
    if (trace != nullptr && traceBytes != 0) {
        // Emptied before the command, because the firmware may write to the buffer as soon as it
        // knows the address.
        TvZeroMemory(trace, traceBytes);
        RtlZeroMemory(in, sizeof(in));
        in[1] = TV_TRACE_CONTROL_EXTENDED;
        // The size goes out in whole 16 KB units and a remainder is dropped: 0x9000 bytes are
        // announced as 2 units, or 0x8000 bytes.
        in[6] = (USHORT)(traceBytes / TV_TRACE_UNIT_EXTENDED);
        if (TvTraceControl(Adapter, in, 8, Adapter->UncachedRegionPhysical[TV_UR_FW_TRACE], out)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitializeAdapter: Enable extended fw tracing, fwtb buffer size 0x%x\n",
                    traceBytes);
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitializeAdapter: Enable extended fw tracing failed, Status %x\n", out[0]);
        }
    }
    PUCHAR fce = Adapter->UncachedRegion[TV_UR_FC_TRACE];
    const ULONG fceBytes = Adapter->UncachedRegionBytes[TV_UR_FC_TRACE];
    if (fce != nullptr && fceBytes != 0) {
        TvZeroMemory(fce, fceBytes);
        // Needed again, as the array still holds the address and size of the extended trace.
        RtlZeroMemory(in, sizeof(in));
        in[1] = TV_TRACE_CONTROL_FCE;
        in[6] = (USHORT)(fceBytes / TV_TRACE_UNIT_FCE);
        in[9] = TvNvram16(Adapter, TV_NVR_FRAME_SIZE);
        in[10] = TvNvram16(Adapter, TV_NVR_FRAME_SIZE);
        // Eleven registers, three more than for the extended trace, because the frame size travels
        // in mailboxes 9 and 10.
        if (TvTraceControl(Adapter, in, 11, Adapter->UncachedRegionPhysical[TV_UR_FC_TRACE], out)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitializeAdapter: Enable fce tracing, fctb buffer size 0x%x\n", fceBytes);
            for (ULONG i = 0; i < 6; i++) {
                Adapter->FceAnswer[i] = out[i];
            }
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitializeAdapter: Enable fce tracing failed, Status %x\n", out[0]);
        }
    }
}

// Gives a zeroed block or null. Callers carry on without the block after a failure; none of them
// ends the start for lack of memory.
PVOID TvAllocateStart(TvDeviceExtension* Adapter, ULONG Bytes, ULONG Tag) {
    PVOID block = nullptr;
    if (StorPortAllocatePool(Adapter, Bytes, Tag, &block) != STOR_STATUS_SUCCESS) {
        return nullptr;
    }
    if (block != nullptr) {
        TvZeroMemory(block, Bytes);
    }
    return block;
}

// Takes the address of the caller's pointer so that it can be set to null, which makes a second
// call on it do nothing.
VOID TvFreeStart(TvDeviceExtension* Adapter, PVOID* Block) {
    if (*Block != nullptr) {
        StorPortFreePool(Adapter, *Block);
        *Block = nullptr;
    }
}

// A flash word of the firmware image in its stored (big-endian) order.
ULONG TvImageWord(TvDeviceExtension* Adapter, ULONG ByteAddress) {
    // The flash routine wants a dword address, so the byte address is divided by 4 and must be a
    // multiple of 4.
    return FcByteSwap32(TvReadFlashDword24(Adapter, ByteAddress / 4));
}

// One template array of the image at byte Start: read, checked, sized. TRUE when a dump buffer
// was sized and allocated.
BOOLEAN TvSizeTemplate(TvDeviceExtension* Adapter, ULONG Start, ULONG Bytes, ULONG Kind,
                       PVOID* Template, PULONG TemplateBytes, PVOID* Data, PULONG DataBytes,
                       USHORT ValidBit, USHORT BufferBit) {
    // Kind 0 is the firmware template and anything else the MPI one; the same number is passed on
    // to the template walk.
    const BOOLEAN mpi = (BOOLEAN)(Kind != 0);
    ULONG* array = (ULONG*)TvAllocateStart(Adapter, Bytes, TV_TAG_TEMPLATE);
    if (array == nullptr) {
        TvDebug(TV_DBG_ERROR, Adapter,
                mpi ? "TvInitializeAdapter: fail to allocate memory for MPI dump template\n"
                    : "TvInitializeAdapter: fail to allocate memory for fw dump template\n");
        return FALSE;
    }
    // The end address is inclusive, hence the - 1. A start of 0x80000 with 0x400 bytes reads
    // dwords 0x20000 to 0x200FF.
    TvFlashReadRegion24(Adapter, array, Start / 4, Start / 4 + Bytes / 4 - 1);
    for (ULONG i = 0; i < Bytes / 4; i++) {
        array[i] = FcByteSwap32(array[i]);
    }
    // The template proper: 28 bytes in, 32 bytes shorter than its array.
    ULONG* body = (ULONG*)((PUCHAR)array + TV_TEMPLATE_HEADER_BYTES);
    // Bytes must be at least 32 or this unsigned subtraction wraps; the caller checks that. 0x400
    // bytes leave a body of 0x3E0.
    const ULONG bodyBytes = Bytes - TV_TEMPLATE_HEADER_BYTES - TV_TEMPLATE_TRAILER_BYTES;
    // An array that fails the check is freed at once and neither the valid bit nor the adapter's
    // pointers are touched.
    if (!TvTpDumpValidateTemplateArray(Adapter, body, bodyBytes)) {
        TvFreeStart(Adapter, (PVOID*)&array);
        return FALSE;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            mpi ? "TvInitializeAdapter: 4th array is valid\n"
                : "TvInitializeAdapter: 3rd array is valid\n");
    Adapter->DumpTemplateWord |= ValidBit;
    // Swapping a second time restores the words as the flash read delivered them, the form in
    // which the body is walked and kept. The header and trailer words outside the body stay
    // swapped.
    for (ULONG i = 0; i < bodyBytes / 4; i++) {
        body[i] = FcByteSwap32(body[i]);
    }
    *Template = array;
    *TemplateBytes = Bytes;
    ULONG size = 0;
    // With no output buffer the walk only adds up how much a dump would need. The template has
    // already been given to the adapter, so a failure from here on leaves it valid but without a
    // dump buffer.
    if (!TvTpDumpWalkThruTemplate(Adapter, nullptr, Kind, body, &size) || size == 0) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            mpi ? "TvInitializeAdapter: fail walking through MPI template to calculate MPI dump data size\n"
                : "TvInitializeAdapter: fail walking through template to calculate fw dump data size\n");
        return FALSE;
    }
    TvDebug(
        TV_DBG_ERROR, Adapter,
        mpi ? "TvInitializeAdapter: walked through MPI template OK, calculated MPI dump data size 0x%x\n"
            : "TvInitializeAdapter: walked through FW template OK, calculated FW dump data size 0x%x\n",
        size);
    *Data = TvAllocateStart(Adapter, size, TV_TAG_TEMPLATE);
    if (*Data == nullptr) {
        TvDebug(TV_DBG_ERROR, Adapter,
                mpi ? "TvInitializeAdapter: fail to allocate memory for MPI dump data\n"
                    : "TvInitializeAdapter: fail to allocate memory for fw dump data\n");
        return FALSE;
    }
    *DataBytes = size;
    // Set last, when both the buffer and its size are stored, so the bit can be relied on to mean
    // that the two are there.
    Adapter->DumpTemplateWord |= BufferBit;
    return TRUE;
}

// R.6: template dump sizing from the image in flash (27xx class, once). An array that reaches
// past the image's region, or a template array too short to hold a template, is no template.
VOID TvAfterReadyTemplates(TvDeviceExtension* Adapter) {
    if (!TvIs27xx(Adapter) || (Adapter->DumpTemplateWord & TV_DTW_SIZED)) {
        return;
    }
    // Set before the checks, so an image without usable templates is not read again after each
    // restart. It also keeps a later start from allocating over the pointers stored by the first.
    Adapter->DumpTemplateWord |= TV_DTW_SIZED;
    const ULONG begin = Adapter->RiscFlashOffset;
    // The region has to match the image that RiscFlashOffset points at, since its size limits each
    // array below.
    const ULONG regionBytes = TvGetLayoutRegionSize(
        Adapter, Adapter->ActiveImage == 2 ? TV_REGION_FW_SECONDARY : TV_REGION_FW_26XX);
    if (begin == TV_REGION_NOT_FOUND || regionBytes == TV_REGION_NOT_FOUND) {
        return;
    }
    const ULONG end = begin + regionBytes;
    ULONG at = begin;
    ULONG starts[4];
    ULONG lengths[4];
    for (ULONG i = 0; i < 4; i++) {
        // Lengths are read at byte 8 or 12 of an array, so 16 bytes must remain before the
        // region's end.
        if (at + 16 > end) {
            return;
        }
        // The first two arrays are the firmware segments, with their length in word 3; the
        // template arrays after them have it in word 2.
        const ULONG words = TvImageWord(Adapter, at + (i < 2 ? 12 : 8));
        starts[i] = at;
        lengths[i] = words * 4;
        // The division finds a length that overflowed: 0x40000001 words times 4 wraps to 4, and 4
        // / 4 is not 0x40000001. The last test keeps the array inside the region.
        if (words == 0 || lengths[i] / 4 != words || lengths[i] > end - at) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitializeAdapter: array %d at 0x%x len/4 0x%x outside the image\n", i + 1,
                    at, words);
            // Each array starts where the previous one ends, so a bad length among the first three
            // makes everything after it unreachable. A bad fourth one costs only the MPI template.
            if (i < 3) {
                return;
            }
            lengths[3] = 0;
            break;
        }
        at += lengths[i];
        // The fourth array is looked for only on 28xx parts whose firmware reported the MPI dump
        // procedure; elsewhere its length is set to 0 so that the test further down skips it.
        if (i == 2 && !((Adapter->ExtraFlags5 & TV_XF5_MPI_DUMP) && TvIs28xx(Adapter))) {
            lengths[3] = 0;
            break;
        }
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: firstArrayStart 0x%x firstArrayLen/4 0x%x\n", starts[0],
            lengths[0] / 4);
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: secondArrayStart 0x%x secondtArrayLen/4 0x%x\n", starts[1],
            lengths[1] / 4);
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: thirdArrayStart 0x%x thirdArrayLen/4 0x%x\n", starts[2],
            lengths[2] / 4);
    // 28 + 4 = 32 bytes, the least that keeps the body size in TvSizeTemplate from wrapping below
    // zero.
    const ULONG minimum = TV_TEMPLATE_HEADER_BYTES + TV_TEMPLATE_TRAILER_BYTES;
    if (lengths[2] >= minimum) {
        TvSizeTemplate(Adapter, starts[2], lengths[2], 0, &Adapter->FwDumpTemplate,
                       &Adapter->FwDumpTemplateBytes, &Adapter->FwDumpData,
                       &Adapter->FwDumpDataBytes, TV_DTW_FW_TEMPLATE, TV_DTW_FW_DUMP_BUFFER);
    }
    if ((Adapter->ExtraFlags5 & TV_XF5_MPI_DUMP) && TvIs28xx(Adapter) && lengths[3] >= minimum) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: forthArrayStart 0x%x forthArrayLen/4 0x%x\n", starts[3],
                lengths[3] / 4);
        TvSizeTemplate(Adapter, starts[3], lengths[3], 1, &Adapter->MpiDumpTemplate,
                       &Adapter->MpiDumpTemplateBytes, &Adapter->MpiDumpData,
                       &Adapter->MpiDumpDataBytes, TV_DTW_MPI_TEMPLATE, TV_DTW_MPI_DUMP_BUFFER);
    }
}

// R.9: runs the interrupt routine until the chip has nothing more; TV_START_FAIL for an adapter
// that reads all ones, TV_START_RETRY after a fatal error.
TvStartOutcome TvAfterReadyDrain(TvDeviceExtension* Adapter) {
    for (ULONG step = 0; step < TV_DRAIN_STEPS; step++) {
        StorPortStallExecution(TV_DRAIN_STALL_US);
        const ULONG status = TvReadRegister24(Adapter, TV_REG_INTERRUPT_STATUS);
        if (status == 0) {
            return TV_START_NEXT;
        }
        // A device that no longer answers on the bus reads as all ones; running the interrupt
        // routine on such values would make no sense, so the start fails here.
        if (status == 0xFFFFFFFF) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvInitializeAdapter: adapter unreachable, interrupt status %x\n", status);
            return TV_START_FAIL;
        }
        TvIsr(Adapter);
        // The attempt loop clears this bit before each attempt, so finding it set means that the
        // error arose in this one.
        if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
            return TV_START_RETRY_AFTER_FATAL;
        }
    }
    // One second without reaching 0 is reported but not treated as a failure, and the start
    // continues.
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvInitializeAdapter: interrupt status did not clear in %d us, going on\n",
            TV_DRAIN_STEPS * TV_DRAIN_STALL_US);
    return TV_START_NEXT;
}

// R.11: the port update, for at most a minute.
TvStartOutcome TvAfterReadyPortUpdate(TvDeviceExtension* Adapter, TvStartState* S) {
    ULONG result = 0;
    if (Adapter->AdapterFlags & TV_AF_PORT_UPDATE) {
        LARGE_INTEGER begin;
        StorPortQuerySystemTime(&begin);
        do {
            // Both flags are cleared before the update runs. A link change that arrives meanwhile
            // sets the first again, and the loop then makes another pass instead of losing it.
            Adapter->AdapterFlags &= ~(TV_AF_PORT_UPDATE | TV_AF_PORT_UPDATE_MORE);
            LARGE_INTEGER now;
            StorPortQuerySystemTime(&now);
            // Checked between updates, so an update already running is not interrupted. On leaving
            // this way result keeps the value of the last finished update.
            if ((ULONG64)(now.QuadPart - begin.QuadPart) > TV_PORT_UPDATE_LIMIT_100NS) {
                TvDebug(
                    TV_DBG_ALWAYS, Adapter,
                    "TvInitializeAdapter: it took more than 1 min to handle multiple loop state transitions during port update, quit\n");
                break;
            }
            result = TvUpdateDeviceDatabase(Adapter);
        } while ((Adapter->AdapterFlags & TV_AF_PORT_UPDATE) && result != 2);
        if (result == 2) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvInitializeAdapter: TvUpdateDeviceDatabase failed, RetryCount %x\n",
                    S->Attempt);
            // The third failed update ends the start as failed, not as started.
            return S->Attempt > 2 ? TV_START_FAIL : TvResetForRetry(Adapter);
        }
    }
    // Also reached when no update was requested, as result is then still 0. Only an adapter
    // waiting in the port update state moves to ready; other states are kept.
    if (result == 0 && Adapter->AdapterState == TV_AS_PORT_UPDATE) {
        Adapter->AdapterState = TV_AS_READY;
        Adapter->TimerTicks = 0;
    }
    return TV_START_NEXT;
}

// Extra is passed for every format; one that prints just the name ignores the surplus argument.
VOID TvTraceWwpn(TvDeviceExtension* Adapter, PCSTR Format, const UCHAR* N, ULONG Extra) {
    TvDebug(TV_DBG_ERROR, Adapter, Format, N[0], N[1], N[2], N[3], N[4], N[5], N[6], N[7], Extra);
}

// R.12: the persistent target link speeds, once after the registry databases were loaded.
VOID TvAfterReadyLinkSpeeds(TvDeviceExtension* Adapter) {
    if (!(Adapter->ExtraFlags & TV_XF_REGISTRY_LOADED)) {
        return;
    }
    // Cleared before the tables are checked, so a missing table is not looked for again until the
    // registry databases are loaded anew.
    Adapter->ExtraFlags &= ~TV_XF_REGISTRY_LOADED;
    const PUCHAR table = Adapter->UncachedRegion[TV_UR_LINK_SPEED];
    TvDeviceDataEntry* db = Adapter->DeviceDatabase;
    if (table == nullptr || db == nullptr) {
        return;
    }
    ULONG count = FcReadLe16(table);
    // The count comes from stored data, so it is held to the 256 entries the table can have.
    count = count < TV_TARGET_LINK_SPEED_ENTRIES ? count : TV_TARGET_LINK_SPEED_ENTRIES;
    for (ULONG i = 0; i < count; i++) {
        // Four bytes of table header come first, so entry 2 starts at 4 + 2 x 12 = 28.
        const PUCHAR entry = table + 4 + i * TV_TARGET_LINK_SPEED_ENTRY_BYTES;
        const ULONG speed = FcReadLe32(entry + 8);
        BOOLEAN found = FALSE;
        for (ULONG d = 0; d < Adapter->NumDb && !found; d++) {
            if ((db[d].DeviceFlags & TV_DF_IN_USE) &&
                RtlCompareMemory(db[d].PortName, entry, 8) == 8) {
                db[d].TargetLinkSpeed = (UCHAR)speed;
                db[d].DeviceFlags |= TV_DF_LINK_SPEED_ELSEWHERE;
                found = TRUE;
                TvTraceWwpn(
                    Adapter,
                    "TvInitializeAdapter: Found entry in TargetLinkSpeedDB, WWPN %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x, copy LinkSpeed %d to DeviceData\n",
                    entry, speed);
            }
        }
        if (found) {
            continue;
        }
        TvTraceWwpn(
            Adapter,
            "TvInitializeAdapter: Persistent TargetLS device PN=%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x does not exist in DeviceDB, add it to DeviceDB\n",
            entry, 0);
        const USHORT slot = TvGetAvailDeviceData(Adapter, nullptr);
        // Without a free slot this entry is dropped but the loop continues, since later entries
        // may match devices that are already in the database.
        if (slot == TV_DB_NONE || slot >= Adapter->NumDb) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: out of device slot, cannot add persistent TargetLS device to DeviceDB\n");
            continue;
        }
        RtlCopyMemory(db[slot].PortName, entry, 8);
        db[slot].DeviceFlags |= TV_DF_IN_USE | TV_DF_LINK_SPEED_ELSEWHERE;
        // The device is known from the table alone and has not been seen on the link, so it starts
        // offline and the loop below passes it by.
        db[slot].DeviceState = TV_DS_OFFLINE;
        db[slot].TargetLinkSpeed = (UCHAR)speed;
    }
    // Comes after the whole table so that matched entries carry their new speed. Devices that are
    // not online keep the speed and the ELSEWHERE flag but are not queued for work now.
    for (ULONG d = 0; d < Adapter->NumDb; d++) {
        if (db[d].DeviceState == TV_DS_ONLINE && (db[d].DeviceFlags & TV_DF_LINK_SPEED_ELSEWHERE)) {
            db[d].DeviceFlags |= TV_DF_LINK_SPEED_WORK;
        }
    }
}

// R.13-R.15: completed: interrupts on when the DPCs are ready, the timer armed once, flags.
VOID TvAfterReadyFinish(TvDeviceExtension* Adapter) {
    Adapter->ExtraFlags |= TV_XF_INIT_COMPLETE;
    if (!(Adapter->AdapterFlags & TV_AF_INTERRUPTS_HELD) && (Adapter->DpcWord & TV_DPC_READY)) {
        TvWriteRegister24(Adapter, TV_REG_INTERRUPT_CONTROL, TV_ICR_RISC_ENABLE);
        if (!(Adapter->ExtraFlags & TV_XF_MSIX)) {
            // Reading the register back pushes the posted write out to the chip, so interrupts are
            // really enabled before the start goes on.
            TvReadRegister24(Adapter, TV_REG_INTERRUPT_CONTROL);
        }
    }
    // The flag is not among those cleared below, so a restart does not ask for a second timer
    // while one is armed.
    if (!(Adapter->AdapterFlags & TV_AF_TIMER_ARMED)) {
        Adapter->AdapterFlags |= TV_AF_TIMER_ARMED;
        StorPortNotification(RequestTimerCall, Adapter, TvRetryTimer,
                             (ULONG)TV_RETRY_TIMER_PERIOD_US);
    }
    // Left to the end because the steps before still need them: the drain looks at SYSTEM_ERROR,
    // and the second wait in TvAfterReady is skipped when RESTART is set.
    Adapter->AdapterFlags &=
        ~(TV_AF_POLLING | TV_AF_SYSTEM_ERROR | TV_AF_CLEANUP_AFTER_RESET | TV_AF_RESTART);
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: AF %x EF %x XF %x %x %x %x\n",
            Adapter->AdapterFlags, Adapter->ExtendedFlags, Adapter->ExtraFlags,
            Adapter->ExtraFlags2, Adapter->ExtraFlags3, Adapter->ExtraFlags4);
    Adapter->MarkerFlag = 1;
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: Setting marker flag ON %d\n",
            Adapter->MarkerFlag);
    TvDebug(TV_DBG_FLOW, Adapter, "TvInitializeAdapter: [END]\n");
}

// Step R: everything after the ready wait; TV_START_NEXT when the start is complete.
TvStartOutcome TvAfterReady(TvDeviceExtension* Adapter, TvStartState* S) {
    TvDeviceDataEntry* db = Adapter->DeviceDatabase;
    // The chip has been reset, so what the database says about logged-in devices no longer holds.
    // Offline entries keep their state, and the port update further on brings the others up to
    // date.
    for (ULONG d = 0; db != nullptr && d < Adapter->NumDb; d++) {
        if ((db[d].DeviceFlags & TV_DF_IN_USE) && db[d].DeviceState != TV_DS_OFFLINE) {
            db[d].DeviceState = TV_DS_NOT_READY;
        }
    }
    Adapter->NameServerRetryState = 0;
    TvAfterReadyVersion(Adapter);
    TvAfterReadyTraces(Adapter);
    // A crash-dump instance allocates no pool (it runs at DIRQL, inside the dump).
    if (!TvDriver.CrashDump) {
        TvAfterReadyTemplates(Adapter);
    }
    // Kept in the extension and allocated only when absent, so restarts reuse it. Without it the
    // start still completes.
    if (Adapter->RdpExchangeBuffer == nullptr && !TvDriver.CrashDump) {
        Adapter->RdpExchangeBuffer = TvAllocateStart(Adapter, TV_RDP_EXCHANGE_BYTES, TV_TAG_RDP);
        if (Adapter->RdpExchangeBuffer != nullptr) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitializeAdapter: allocate memory for RDP exchanges OK\n");
        } else {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvInitializeAdapter: fail to allocate memory for RDP exchanges\n");
        }
    }
    if (!TvInitNvramHwver(Adapter)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvInitializeAdapter: TvInitNvramHwver returned error\n");
    }
    // Has to come before the test below, because the interrupt routine it runs is what can turn up
    // a port update request.
    TvStartOutcome outcome = TvAfterReadyDrain(Adapter);
    if (outcome != TV_START_NEXT) {
        return outcome;
    }
    // The link showed life but no port update was asked for, so it gets one more full wait.
    // Raising Attempt makes this happen once and turns a failed state command during that wait
    // into the end of the start.
    if (!(Adapter->AdapterFlags & (TV_AF_PORT_UPDATE | TV_AF_RESTART)) && S->Activity &&
        S->Attempt == 1) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvInitializeAdapter: Link down before port update (AS %x) RetryCount %x Wait %d min ...\n",
            Adapter->AdapterState, S->Attempt, S->Budget * S->Attempt);
        S->NoReadyRetry = TRUE;
        S->Attempt++;
        outcome = TvWaitSteps(Adapter, S);
        if (outcome != TV_START_NEXT) {
            return outcome;
        }
    }
    outcome = TvAfterReadyPortUpdate(Adapter, S);
    if (outcome != TV_START_NEXT) {
        return outcome;
    }
    // After the port update, since the link speeds are queued only for devices that the database
    // shows as online.
    TvAfterReadyLinkSpeeds(Adapter);
    TvAfterReadyFinish(Adapter);
    return TV_START_NEXT;
}

// One attempt: steps 7 to 17.
TvStartOutcome TvStartAttempt(TvDeviceExtension* Adapter, TvStartState* S) {
    TvStartOutcome outcome = TvStartLoad(Adapter, S);
    if (outcome != TV_START_NEXT) {
        return outcome;
    }
    outcome = TvStartExecute(Adapter, S);
    if (outcome != TV_START_NEXT) {
        return outcome;
    }
    // Comes after the execute command, as the running firmware answers it, and before the
    // parameters, so its attributes are known when the later steps run.
    TvStartAbout(Adapter);
    // The rings must be at index 0 on the driver's side before the next step announces them to the
    // firmware.
    TvStartResetQueues(Adapter);

    TvMailboxWords out;
    if (!TvInitFirmwareParameters(Adapter, S->Attempt, &S->Options2, out)) {
        // The first failure is answered with a reset and a fresh load; later ones are logged with
        // the status the command returned. A failed multiqueue setup below gets no such second
        // try.
        if (S->Attempt == 1) {
            return TvResetForRetry(Adapter);
        }
        TvLogError(Adapter, nullptr, TV_ERR_FW_MQ_SETUP, out[0]);
        return TV_START_FAIL;
    }
    if (!TvInitMqFw(Adapter, S->Options2)) {
        return TV_START_FAIL;
    }
    TvQueueDescriptor* queue0 = TvGetQueueDescriptor(Adapter, 0);
    // The loader moved the image through this ring, so the last chunk is still in it and must not
    // remain where the firmware looks for requests. Queue 0 and its ring were checked before the
    // first attempt.
    TvZeroMemory(queue0->RequestRing, (ULONG)Adapter->RequestRingDepth * TV_RING_ENTRY_BYTES);

    // A restart does not wait for the link, so Activity, Budget and LinkUp are not updated on this
    // path.
    if (Adapter->AdapterFlags & TV_AF_RESTART) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvInitializeAdapter: Skipping wait for ready\n");
    } else {
        outcome = TvWaitForReady(Adapter, S);
        if (outcome != TV_START_NEXT) {
            return outcome;
        }
    }
    return TvAfterReady(Adapter, S);
}

// Failure path F.
BOOLEAN TvStartFailed(TvDeviceExtension* Adapter) {
    // A running dump needs the chip and the outstanding state as they are, so the cleanup is
    // skipped and the adapter is not disabled here.
    if (TvDumpInProgress(Adapter)) {
        return TRUE;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvInitializeAdapter: FAILED\n");
    TvCleanupAfterReset(Adapter);
    Adapter->AdapterFlags |= TV_AF_DISABLED;
    Adapter->AdapterState = TV_AS_LINK_DOWN;
    Adapter->NameServerRetryState = 0;
    // TRUE on failure as well: callers cannot tell from the result and have to look at
    // TV_AF_DISABLED or the adapter state.
    return TRUE;
}

// The start after the caching-family dispatch.
BOOLEAN TvStartAdapter(TvDeviceExtension* Adapter) {
    Adapter->AdditionalFlags &= (UCHAR)~TV_ADF_FLASH_ACCESS;
    Adapter->FwDumpFlag &= (USHORT)~TV_FWD_IN_PROGRESS;
    // Tested before TV_AF_DISABLED is cleared, so without usable NVRAM the adapter is not marked
    // as enabled even briefly.
    if (Adapter->AdditionalFlags & TV_ADF_NVRAM_INVALID) {
        return TvStartFailed(Adapter);
    }
    Adapter->AdapterFlags &= ~TV_AF_DISABLED;
    Adapter->DisabledReports = 0;
    if (!TvStartReset(Adapter)) {
        return TvStartFailed(Adapter);
    }
    // A restart keeps the queues it already has. The error result 2 is only traced; the check of
    // queue 0 below decides whether the start can go on.
    if (!(Adapter->AdapterFlags & TV_AF_RESTART) && TvPostInitQueues(Adapter) == 2) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: PerfPostQ error \n");
    }
    // Queue 0's request ring carries the firmware image, so without it there is no way to load
    // anything.
    if (TvGetQueueDescriptor(Adapter, 0) == nullptr ||
        TvGetQueueDescriptor(Adapter, 0)->RequestRing == nullptr) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvInitializeAdapter: no queue 0\n");
        return TvStartFailed(Adapter);
    }

    TvStartState state;
    TvZeroMemory(&state, sizeof(state));
    for (;;) {
        // Tested before every attempt: a dump begun during the last one holds the chip, and
        // another reset or load would destroy what it is collecting.
        if (TvDumpInProgress(Adapter)) {
            return TRUE;
        }
        Adapter->AdapterFlags &= ~TV_AF_SYSTEM_ERROR;
        state.Attempt++;
        const TvStartOutcome outcome = TvStartAttempt(Adapter, &state);
        if (outcome == TV_START_NEXT) {
            return TRUE;
        }
        if (outcome == TV_START_FAIL) {
            return TvStartFailed(Adapter);
        }
        if (outcome == TV_START_DUMP) {
            return TRUE;
        }
        // The other retry outcome arrives with the reset already done, whereas this one still
        // needs it.
        if (outcome == TV_START_RETRY_AFTER_FATAL) {
            // A fatal error on every attempt would retry for ever: the third one fails the start.
            if (state.Attempt > 2 || !TvResetRcp(Adapter)) {
                return TvStartFailed(Adapter);
            }
        }
        // The chip reset of this retry answers a recovery that a declined dump asked for during
        // the attempt; a request the last attempt leaves is served by the timer after the start.
        Adapter->AdapterFlags &= ~TV_AF_RECOVERY_REQUESTED;
    }
}

}  // namespace

BOOLEAN TvInitializeAdapter(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvInitializeAdapter: [BEG]\n");
    // These adapters have a start of their own, and none of the steps above run for them.
    if (TvIsCachingFamily(Adapter)) {
        return TvKWInitAdapter(Adapter);
    }
    // Kept for a start that runs inside another (recovery from a routine the drain runs).
    const UCHAR outer = Adapter->StartRunning;
    Adapter->StartRunning = 1;
    const BOOLEAN result = TvStartAdapter(Adapter);
    // Puts back the earlier value rather than 0, so that when a nested start returns, the outer
    // one is still marked as running.
    Adapter->StartRunning = outer;
    return result;
}
