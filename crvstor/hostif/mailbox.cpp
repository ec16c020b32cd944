// The polled management mailbox: the start-up and management paths write a command straight
// into the DHI-2/3 mailbox (the adapter memory window, or the host copy once the port object
// has moved it), poll for the answer in 100 µs steps and copy it back; the pass-through form
// also moves extension data. Runs under the adapter lock at raised IRQL for up to the command's
// management time-out (300 seconds for the long commands); answers busy while the port's own
// engine owns the mailbox. DHI-4 adapters go through the bridge's DHI-4 mailbox.
#include "crvstor/hostif/mailbox.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"

// Event code logged when a polled command ends without an answer. A command that completes with a
// nonzero mailbox status does not log it.
#define CRV_EVENT_MANAGEMENT_MAILBOX_FAILED 311
// The last of the 32 submitted words. The pass-through puts the extension offset in the indexed
// word, so a higher index would name a word that is never sent.
#define CRV_MBX_EXT_MAX_INDEX 31

namespace {

// Commands listed here may poll for 300 seconds and all others for 30. The wait is a stall loop
// under the adapter lock, so adding an entry lengthens the time the lock can be held.
const UCHAR CrvStorLongMailboxCommands[] = {0x03, 0x17, 0x1B, 0x1C, 0x1D,
                                            0x32, 0x81, 0x98, 0x9C, 0xA5};

// Where the management path finds the mailbox and the host-attention registers.
struct CrvMailboxLocation {
    CrvDeviceExtension* adapter;
    BOOLEAN useDhim;  // the adapter memory window (no host copy yet)
    PULONG window;    // adapter memory window
    // Null while the mailbox is still in the adapter window. It is volatile because the poll loop
    // rereads word 0 while the adapter changes it.
    volatile ULONG* hostCopy;
    // A byte pointer, so the DHI_REG_ offsets can be added to it directly.
    PUCHAR registers;
};

// Extension data moved with the command (pass-through form only).
struct CrvMailboxExtension {
    // One buffer serves both directions: wordsIn words are sent from its start, then wordsOut
    // words of the answer overwrite it from the start. Words past wordsOut keep what the caller
    // put there.
    PULONG data;
    ULONG wordsIn;
    ULONG wordsOut;
};

// Chooses the mailbox location once per command from the host mailbox pointer. The busy check, the
// hand-off and the poll then share this snapshot, so they all address the same mailbox.
void CrvStorGetMailboxLocation(CrvDeviceExtension* Adapter, CrvMailboxLocation* Location) {
    Location->adapter = Adapter;
    Location->hostCopy = (volatile ULONG*)Adapter->ioState.hostMailbox;
    Location->useDhim = (BOOLEAN)(Location->hostCopy == nullptr);
    Location->window = (PULONG)Adapter->dhi23Range0;
    Location->registers = (PUCHAR)Adapter->dhi23Range1;
}

ULONG CrvStorReadRegister(CrvMailboxLocation* Location, ULONG Offset) {
    return StorPortReadRegisterUlong(Location->adapter, (PULONG)(Location->registers + Offset));
}

void CrvStorWriteRegister(CrvMailboxLocation* Location, ULONG Offset, ULONG Value) {
    StorPortWriteRegisterUlong(Location->adapter, (PULONG)(Location->registers + Offset), Value);
}

// Index counts 32-bit words. The window needs the StorPort register accessors because it is
// adapter memory, while the host copy is read as ordinary volatile memory.
ULONG CrvStorReadMailboxWord(CrvMailboxLocation* Location, ULONG Index) {
    if (Location->useDhim) {
        return StorPortReadRegisterUlong(Location->adapter, Location->window + Index);
    }
    return Location->hostCopy[Index];
}

void CrvStorWriteMailboxWord(CrvMailboxLocation* Location, ULONG Index, ULONG Value) {
    if (Location->useDhim) {
        StorPortWriteRegisterUlong(Location->adapter, Location->window + Index, Value);
    } else {
        Location->hostCopy[Index] = Value;
    }
}

// Writes bytes 2-3 only, so the owner and command bytes of word 0 stay as the caller or the
// adapter left them.
void CrvStorSetImageStatus(PULONG Image, USHORT Status) {
    ((DhiMailbox*)Image)->header.status = Status;
}

// Steps shared by both management forms once the mailbox was found free: hand the command
// (words 0 to Count-1) and any extension data to the adapter, poll, copy the answer back (64
// words) and hand the mailbox back. Returns the mailbox status, 254 or 255.
USHORT CrvStorRunMailBox(CrvMailboxLocation* Location, PULONG Image, ULONG Count,
                         const CrvMailboxExtension* Extension) {
    CrvDeviceExtension* adapter = Location->adapter;
    DhiMailbox* image = (DhiMailbox*)Image;
    UCHAR command = image->header.command;

    // The bridge is told before the command reaches the adapter, whatever the outcome of the
    // command turns out to be.
    if (command == MBX_DOWN_LINK) {
        CrvDebugTraceAdapter(adapter, "CrvStorIssueMailBox: Issuing DOWN_LINK command...\n");
        CrvBridgeDownLink(adapter);
    }
    ULONG hostControl = CrvStorReadRegister(Location, DHI_REG_HC);
    // The mailbox interrupt is turned off while this routine polls. The flag records whether it
    // was on, so a port that had it off does not get it switched on at the end. For example,
    // 0x2000001F becomes 0x2000001E and is later restored.
    BOOLEAN hostControlChanged = (BOOLEAN)((hostControl & DHI_HC_MAILBOX_INTERRUPT) != 0);
    if (hostControlChanged) {
        CrvStorWriteRegister(Location, DHI_REG_HC, hostControl & ~DHI_HC_MAILBOX_INTERRUPT);
    }

    if (Location->useDhim) {
        // Word 0 is left out on purpose, because its owner bits hand the mailbox over. With Count
        // 13 the loop writes words 1 to 12, and window words from 13 on keep their old contents.
        for (ULONG i = 1; i < Count; i++) {
            CrvStorWriteMailboxWord(Location, i, Image[i]);
        }
        if (Extension != nullptr) {
            // The window pointer counts words, so byte offset 256 becomes word 64, just past the
            // 64 mailbox words.
            PULONG extension = Location->window + DHI_MBX_ADAPTER_EXTENSION_OFFSET / 4;
            for (ULONG i = 0; i < Extension->wordsIn; i++) {
                StorPortWriteRegisterUlong(adapter, extension + i, Extension->data[i]);
            }
        }
        // This write comes last in the window: once the adapter sees its owner bit, the other
        // words and the extension data must already be in place.
        image->header.owner |= DHI_MBX_OWNER_BITS;
        CrvStorWriteMailboxWord(Location, 0, Image[0]);
    } else {
        if (Extension != nullptr && adapter->portObject != nullptr) {
            Dhi23AbCopyMailboxExtension(adapter->portObject, Extension->data, Extension->wordsIn,
                                        1);
        }
        image->header.owner |= DHI_MBX_OWNER_BITS;
        // The host copy gets 32 words whatever Count is. With Count 8, image words 8 to 31 are
        // sent too, so the caller's image must be filled that far.
        for (ULONG i = 0; i < DHI_MBX_SUBMIT_WORDS; i++) {
            Location->hostCopy[i] = Image[i];
        }
        // Makes the host memory writes visible before the register write below tells the adapter
        // to fetch them.
        KeMemoryBarrier();
    }
    // Signals the adapter that a command is ready. Everything it will read must be written before
    // this point.
    CrvStorWriteRegister(Location, DHI_REG_CA, DHI_CA_MAILBOX);
    BOOLEAN autoClear = Dhi23AbIsMsiAutoClear(adapter->portObject);

    // The time-out in seconds becomes a number of 100 µs steps: 30 seconds gives 300,000 polls and
    // 300 seconds gives 3,000,000.
    ULONG polls = CrvStorIoctlGetMbxTimeout(command) * DHI_MBX_MGMT_POLLS_PER_SECOND;
    // The result if the loop runs out. Only an error attention or a completed command replaces it.
    USHORT status = MBX_TIMEOUT;
    BOOLEAN complete = FALSE;
    ULONG attention = 0;
    for (ULONG poll = 0; poll < polls; poll++) {
        ULONG word0 = CrvStorReadMailboxWord(Location, 0);
        // With the window, the attention bit is taken as set and the owner bit alone decides. With
        // the host copy, the HA register is read as well, so both the attention and the returned
        // ownership are required.
        attention = Location->useDhim ? DHI_HA_MAILBOX : CrvStorReadRegister(Location, DHI_REG_HA);
        if (CrvStorIsManagementTraceOn()) {
            CrvDebugTraceAdapter(adapter,
                                 "CrvStorIssueMailBox: haCopy: %X: usingAutoClear: %d...\n",
                                 attention, (ULONG)autoClear);
        }
        // Tested before the error bit, so an answer that has fully arrived is still accepted when
        // an error attention is raised in the same read.
        if ((attention & DHI_HA_MAILBOX) && !(word0 & DHI_MBX_OWNER_ADAPTER)) {
            complete = TRUE;
            break;
        }
        if (attention & DHI_HA_ERROR) {
            status = MBX_FAILED;
            break;
        }
        StorPortStallExecution(DHI_MBX_MGMT_POLL_INTERVAL_US);
    }

    if (complete) {
        // In auto-clear mode the whole value read is written back, so other attention bits seen
        // with the answer are acknowledged too. With 0x40000008 read, 0x40000008 is written, but
        // 0x40000000 in normal mode.
        CrvStorWriteRegister(Location, DHI_REG_HA, autoClear ? attention : DHI_HA_MAILBOX);
        // At least 64 words come back however few were sent, so the image must have room for 64
        // even when Count is 4.
        ULONG words = Count > DHI_MBX_POLLED_COPY_WORDS ? Count : DHI_MBX_POLLED_COPY_WORDS;
        for (ULONG i = 0; i < words; i++) {
            Image[i] = CrvStorReadMailboxWord(Location, i);
        }
        // Extension data is read before the mailbox is handed back below, while the area still
        // belongs to this command.
        if (Extension != nullptr) {
            if (Location->useDhim) {
                PULONG extension = Location->window + DHI_MBX_ADAPTER_EXTENSION_OFFSET / 4;
                for (ULONG i = 0; i < Extension->wordsOut; i++) {
                    Extension->data[i] = StorPortReadRegisterUlong(adapter, extension + i);
                }
            } else if (adapter->portObject != nullptr) {
                Dhi23AbCopyMailboxExtension(adapter->portObject, Extension->data,
                                            Extension->wordsOut, 0);
            }
        }
        // The adapter's own status, taken from the words just copied. It may be nonzero and still
        // counts as a completed command.
        status = image->header.status;
    } else {
        CrvDebugTraceAdapter(
            adapter, "CrvStorIssueMailBox: Command: %X: failed: Length: %d: Status: %X...\n",
            (ULONG)command, Count, (ULONG)status);
        CrvStorEventLog(adapter, CRV_EVENT_MANAGEMENT_MAILBOX_FAILED, command, status, 0, 0);
        // The command code goes in bits 8-15 of the report argument, so command 0x11 contributes
        // 0x1100.
        CrvBridgeReportError(adapter, DHI_EVENT_SEVERITY_ERROR, CRV_REPORT_MAILBOX_FAILURE,
                             (ULONG)command << 8);
    }

    if (hostControlChanged) {
        CrvStorWriteRegister(Location, DHI_REG_HC, hostControl);
    }
    // Clears bit 1, the host's part of the hand-off. The busy checks test both owner bits, so
    // leaving it set would make the next command find the mailbox busy.
    image->header.owner &= (UCHAR)~DHI_MBX_OWNER_HOST_SET;
    if (Location->useDhim) {
        CrvStorWriteMailboxWord(Location, 0, Image[0]);
    } else {
        // Only the owner byte of the host copy is changed, so bit 0, the command and the status
        // stay as they are there.
        volatile UCHAR* owner = (volatile UCHAR*)Location->hostCopy;
        *owner = (UCHAR)(*owner & ~DHI_MBX_OWNER_HOST_SET);
    }
    // On a time-out or error attention nothing was copied back, so this is where 254 or 255
    // reaches the caller's image. After a completion it rewrites the same value.
    image->header.status = status;
    return status;
}

}  // namespace

BOOLEAN CrvStorIsManagementTraceOn() {
    // The cast alone would not do: the comparison reduces the mask result to 0 or 1 before it is
    // narrowed to BOOLEAN.
    return (BOOLEAN)((DhiDriver.traceTopics & DHI_TRACE_MANAGEMENT) != 0);
}

ULONG CrvStorIoctlGetMbxTimeout(UCHAR Command) {
    for (UCHAR longCommand : CrvStorLongMailboxCommands) {
        if (Command == longCommand) {
            return DHI_MBX_LONG_TIMEOUT;
        }
    }
    return DHI_MBX_DEFAULT_TIMEOUT;
}

// The image holds 64 words: a count outside 1 to 64 is refused before the adapter is touched.
BOOLEAN CrvStorMailboxCarriesHostAddresses(UCHAR Command) {
    return (BOOLEAN)(Command == MBX_CONFIG_PORT || Command == MBX_CONFIG_HBQ);
}

// Every outcome is reported through the status in Image, since there is no return value. The owner
// test and the hand-off in CrvStorRunMailBox are separate steps, which is why the adapter lock
// must be held across both.
void CrvStorIssueMailBox(PULONG Image, ULONG Count, CrvDeviceExtension* Adapter) {
    // Count is unsigned, so a caller's negative value arrives as a huge one and is refused here as
    // well.
    if (Count == 0 || Count > DHI_MBX_POLLED_COPY_WORDS) {
        CrvStorSetImageStatus(Image, MBX_FAILED);
        return;
    }
    if (Adapter->DHILevel == DHI_LEVEL_4) {
        CrvStorSetImageStatus(Image, (USHORT)CrvBridgeIssueDhi4Mailbox(Image, nullptr, Adapter));
        return;
    }
    CrvMailboxLocation location;
    CrvStorGetMailboxLocation(Adapter, &location);
    ULONG word0 = CrvStorReadMailboxWord(&location, 0);
    UCHAR command = ((DhiMailbox*)Image)->header.command;
    if (CrvStorIsManagementTraceOn()) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorIssueMailBox: Issuing command: mbW0: %X: cmdW0: %X: useDHIM: %d: timeoutValue: %d...\n",
            word0, Image[0], (ULONG)location.useDhim, CrvStorIoctlGetMbxTimeout(command));
    }
    // Either owner bit means that another user has the mailbox. Only the image's status is changed
    // and the mailbox itself is left alone.
    if (word0 & DHI_MBX_OWNER_BITS) {
        CrvStorSetImageStatus(Image, MBX_BUSY);
        return;
    }
    CrvStorRunMailBox(&location, Image, Count, nullptr);
}

// Both the SRB's transfer length and the SRB_IO_CONTROL's Length must cover the payload before
// it is read. CONFIG_PORT and CONFIG_HBQ are refused: their words carry the host physical
// addresses of the running port's mailbox, rings and receive queues.
BOOLEAN CrvStorIoctlIssueMbWExtInSynch(CrvDeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb) {
    PSRB_IO_CONTROL control = (PSRB_IO_CONTROL)SrbGetDataBuffer(Srb);
    ULONG length = SrbGetDataTransferLength(Srb);
    // The fixed header must be present before ControlCode and Length can be read from it.
    if (control == nullptr || length < CRV_MBX_EXT_HEADER_LENGTH) {
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    ULONG payloadOffset = CRV_MBX_EXT_HEADER_LENGTH;
    if (control->ControlCode & CRV_MBX_EXT_LONG_HEADER_FLAG) {
        payloadOffset += CRV_MBX_EXT_LONG_HEADER_EXTRA;
    }
    // The payload begins at byte 28, or 32 with the long header, and takes 2,316 bytes. The buffer
    // must therefore hold 2,344 or 2,348 bytes.
    ULONG needed = payloadOffset + sizeof(CrvMbxExtRequest);
    // Length does not count the 28-byte header, so it is compared with 2,316, or with 2,320 for
    // the long form.
    if (length < needed || control->Length < needed - CRV_MBX_EXT_HEADER_LENGTH ||
        Adapter->DHILevel == DHI_LEVEL_4) {
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    CrvMbxExtRequest* request = (CrvMbxExtRequest*)((PUCHAR)control + payloadOffset);
    PULONG image = (PULONG)request->mailbox;

    // Placed after the size checks because it writes a status into the request. The SRB succeeds,
    // and the caller learns of the refusal from mailbox status 250.
    if (Adapter->portObject != nullptr && DhiCommonIsTemperatureCritical(Adapter->portObject)) {
        CrvStorSetImageStatus(image, MBX_TEMPERATURE_CRITICAL);
        SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
        return FALSE;
    }
    UCHAR command = ((DhiMailbox*)image)->header.command;
    // Index 0 would overwrite the command word itself. The limit of 512 words matches the
    // request's extension array and bounds the copies in both directions.
    if (request->index < 1 || request->index > CRV_MBX_EXT_MAX_INDEX ||
        request->wordsIn > DHI_MBX_EXTENSION_WORDS || request->wordsOut > DHI_MBX_EXTENSION_WORDS ||
        CrvStorMailboxCarriesHostAddresses(command)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }

    CrvMailboxLocation location;
    CrvStorGetMailboxLocation(Adapter, &location);
    ULONG savedWord = image[request->index];
    // The adapter needs the byte offset of the extension area for the location in use: 256 in the
    // window or 320 in the host copy. The caller cannot know which applies, so the word is filled
    // in here.
    image[request->index] =
        location.useDhim ? DHI_MBX_ADAPTER_EXTENSION_OFFSET : DHI_MBX_HOST_EXTENSION_OFFSET;
    ULONG word0 = CrvStorReadMailboxWord(&location, 0);
    if (CrvStorIsManagementTraceOn()) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorIssueMbExt: Issuing command: mbW0: %X: cmdW0: %X: useDHIM: %d: timeoutValue: %d...\n",
            word0, image[0], (ULONG)location.useDhim, CrvStorIoctlGetMbxTimeout(command));
    }
    USHORT status;
    if (word0 & DHI_MBX_OWNER_BITS) {
        status = MBX_BUSY;
    } else {
        CrvMailboxExtension extension;
        extension.data = (PULONG)request->extension;
        extension.wordsIn = request->wordsIn;
        extension.wordsOut = request->wordsOut;
        status = CrvStorRunMailBox(&location, image, DHI_MBX_SUBMIT_WORDS, &extension);
    }
    // The caller's word is put back on the busy path too. After a completed command this replaces
    // whatever the adapter returned in that word.
    image[request->index] = savedWord;
    CrvStorSetImageStatus(image, status);
    // Only busy is passed on as an SRB status. A time-out or adapter error still completes the SRB
    // with success, and the caller must look at mailbox bytes 2-3.
    SrbSetSrbStatus(Srb, status == MBX_BUSY ? SRB_STATUS_BUSY : SRB_STATUS_SUCCESS);
    return FALSE;
}
