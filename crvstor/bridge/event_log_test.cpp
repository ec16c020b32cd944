// Event codes: severity gating by DriverTraceMask, the 50-slot ring, message ids, the drain to
// the system event log, slots a writer has not published yet, and the message table that the
// event log renders.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/event_log.h"

namespace {

using crv::testing::CrvAdapterTest;

class EventLogTest : public CrvAdapterTest {
  protected:
    // Keeps only records written through StorPortLogSystemEvent. The pointers refer to the host's
    // own records, so collect them after the drain under test and not before.
    std::vector<const sim::EventRecord*> Events() {
        std::vector<const sim::EventRecord*> events;
        for (const sim::EventRecord& r : host.event_log().records()) {
            if (r.source == sim::EventSource::StorPortLogSystemEvent)
                events.push_back(&r);
        }
        return events;
    }
    // Counts every slot whose id is not 0, which includes a slot that is claimed but not yet
    // published.
    ULONG QueuedIds() {
        ULONG count = 0;
        for (const CrvEventLogEntry& e : adapter()->eventRing)
            count += e.messageId != 0;
        return count;
    }
};

TEST_F(EventLogTest, MaskZeroQueuesNothing) {
    adapter()->DriverTraceMask = 0;
    CrvStorEventLog(adapter(), 100, 1, 2, 3, 4);
    CrvStorEventLog(adapter(), 458, 0, 0, 0, 0);
    EXPECT_EQ(QueuedIds(), 0u);
}

// The error in front is turned away before it reaches the ring, so the warning lands in slot 0.
TEST_F(EventLogTest, MaskFourQueuesWarningsOnly) {
    adapter()->DriverTraceMask = 4;
    CrvStorEventLog(adapter(), 100, 1, 2, 0, 0);  // error
    CrvStorEventLog(adapter(), 701, 1, 2, 3, 0);  // warning
    CrvStorEventLog(adapter(), 458, 0, 0, 0, 0);  // information
    ASSERT_EQ(QueuedIds(), 1u);
    // 701 is 0x2BD, so the id is 0x800002BD.
    EXPECT_EQ(adapter()->eventRing[0].messageId, 0x80000000u | 701);
    EXPECT_EQ(adapter()->eventRing[0].arguments[2], 3u);
}

TEST_F(EventLogTest, MaskFifteenQueuesEverySeverityWithItsPrefix) {
    // 15 contains the three severity bits 1, 4 and 8; its bit 2 belongs to no severity.
    adapter()->DriverTraceMask = 15;
    CrvStorEventLog(adapter(), 100, 0, 0, 0, 0);
    CrvStorEventLog(adapter(), 129, 0, 0, 0, 0);
    CrvStorEventLog(adapter(), 101, 0, 0, 0, 0);
    CrvStorEventLog(adapter(), 1402, 0, 0, 0, 0);  // not in the table: an error
    // The codes in hexadecimal: 100 is 0x64, 129 is 0x81, 101 is 0x65 and 1402 is 0x57A, each
    // under the prefix of its severity.
    EXPECT_EQ(adapter()->eventRing[0].messageId, 0xC0000064u);
    EXPECT_EQ(adapter()->eventRing[1].messageId, 0x80000081u);
    EXPECT_EQ(adapter()->eventRing[2].messageId, 0x40000065u);
    EXPECT_EQ(adapter()->eventRing[3].messageId, 0xC000057Au);
}

TEST_F(EventLogTest, FiftyFirstEventIsDroppedAndDrainFreesEverySlot) {
    adapter()->DriverTraceMask = 15;
    // Arguments 0 to 49 fill slots 0 to 49 in order; the event with argument 50 finds no free
    // slot.
    for (ULONG i = 0; i < 51; i++)
        CrvStorEventLog(adapter(), 214, i, 0, 0, 0);
    EXPECT_EQ(QueuedIds(), 50u);
    CrvStorUtilFlushEventLog(adapter());
    auto events = Events();
    ASSERT_EQ(events.size(), 50u);
    EXPECT_EQ(events.back()->strings.at(1), "31");  // argument 49 in hexadecimal; 50 was dropped
    EXPECT_EQ(QueuedIds(), 0u);
    // A second full load shows that the drained slots can really be claimed again, not merely that
    // their ids read 0.
    for (ULONG i = 0; i < 50; i++)
        CrvStorEventLog(adapter(), 214, i, 0, 0, 0);
    EXPECT_EQ(QueuedIds(), 50u);
}

// The values cover the number format: instance 10 becomes "Porta", 0x10200 prints without leading
// zeros, and 0xFFFFFFFF needs all eight digits. Code 204 is 0xCC, an information event, hence the
// id 0x400000CC.
TEST_F(EventLogTest, DrainWritesAdapterNameAndArgumentsInHex) {
    adapter()->DriverTraceMask = 8;
    adapter()->instance = 10;
    CrvStorEventLog(adapter(), 204, 0x2000005E, 0x90123456, 0x10200, 0xFFFFFFFF);
    CrvStorUtilFlushEventLog(adapter());
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->error_code, 0x400000CCu);
    EXPECT_EQ(events[0]->unique_id, 0u);
    EXPECT_EQ(events[0]->strings,
              (std::vector<std::string>{"Porta", "2000005e", "90123456", "10200", "ffffffff"}));
}

TEST_F(EventLogTest, ClaimedButUnpublishedSlotSurvivesTheDrain) {
    adapter()->DriverTraceMask = 15;
    CrvEventLogEntry& claimed = adapter()->eventRing[0];
    claimed.messageId = CRV_EVENT_SLOT_CLAIMED;  // a writer interrupted between claim and publish
    claimed.arguments[0] = 0x1234;
    CrvStorEventLog(adapter(), 100, 7, 0, 0, 0);  // goes to the next free slot
    EXPECT_EQ(adapter()->eventRing[1].messageId, 0xC0000064u);
    CrvStorUtilFlushEventLog(adapter());
    // Just the event in slot 1 is written. The claimed slot must keep both its id and its
    // argument, because its writer will still publish them.
    EXPECT_EQ(Events().size(), 1u);
    EXPECT_EQ(claimed.messageId, CRV_EVENT_SLOT_CLAIMED);
    EXPECT_EQ(claimed.arguments[0], 0x1234u);
    EXPECT_EQ(adapter()->eventRing[1].messageId, 0u);
}

// With mask 0 nothing is queued, yet three trace lines must appear. The trace levels 2, 3 and 4
// are a scale of their own, distinct from the mask bits 1, 4 and 8.
TEST_F(EventLogTest, EveryCodeGoesToSoftwareTracingAtItsLevelWhateverTheMask) {
    CrvStorRegisterTracing(nullptr, nullptr);  // as DriverEntry does on a port with tracing
    adapter()->DriverTraceMask = 0;
    CrvStorEventLog(adapter(), 100, 0x11, 0, 0, 0);
    CrvStorEventLog(adapter(), 701, 0, 0, 0, 0);
    CrvStorEventLog(adapter(), 458, 0, 0, 0, 0);
    std::vector<const sim::DebugLine*> lines;
    for (const sim::DebugLine& l : host.debug().lines()) {
        if (l.channel == sim::DebugChannel::Trace)
            lines.push_back(&l);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]->level, 2u);  // error
    EXPECT_EQ(lines[1]->level, 3u);  // warning
    EXPECT_EQ(lines[2]->level, 4u);  // information
    // The argument 0x11 is traced in hexadecimal without a prefix.
    EXPECT_NE(lines[0]->text.find("event 100: 11"), std::string::npos) << lines[0]->text;
    EXPECT_EQ(QueuedIds(), 0u);
}

TEST_F(EventLogTest, NoAdapterWritesNothing) {
    CrvSanityLogSystemEvent(nullptr, 0xC0000064u, 0, 0, 0, 0);
    // Without an adapter the code still passes through the trace call; the null test after it
    // keeps the ring from being touched.
    CrvStorEventLog(nullptr, 100, 0, 0, 0, 0);
    EXPECT_TRUE(Events().empty());
}

// ---- the message table ----

struct Message {
    // The word after "Severity=" in the table, for example "Informational".
    std::string severity;
    std::string text;  // lines joined with CR LF, each line ending in CR LF
};

// Reads the table line by line in two states. Outside a text it picks up the id and severity and
// ignores unknown lines; "Language=" starts the text and a line holding a single dot ends it and
// stores the message. If the file cannot be opened the map is empty, which the size check of the
// test below reports.
std::map<ULONG, Message> LoadMessageTable() {
    std::ifstream in(CRV_MESSAGE_TABLE);
    std::map<ULONG, Message> table;
    std::string line;
    ULONG id = 0;
    Message current;
    bool inText = false;
    while (std::getline(in, line)) {
        if (inText) {
            if (line == ".") {
                // A repeated id replaces the earlier message, so a duplicate shows up as a count
                // below 88.
                table[id] = current;
                inText = false;
                // Clears the severity too: a message without its own "Severity=" line then fails
                // the comparison instead of inheriting the previous one.
                current = Message{};
            } else {
                current.text += line + "\r\n";
            }
        } else if (line.rfind("MessageId=", 0) == 0) {
            // Base 0 accepts decimal ids as well as ids with a 0x prefix.
            id = std::stoul(line.substr(10), nullptr, 0);
        } else if (line.rfind("Severity=", 0) == 0) {
            current.severity = line.substr(9);
        } else if (line.rfind("Language=", 0) == 0) {
            inText = true;
        }
    }
    return table;
}

// What the event log shows: %2..%6 replaced by the insertion strings.
std::string Render(const std::string& text, const std::vector<std::string>& strings) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // The length test keeps a percent sign at the very end from reading past the text; it is
        // copied as it stands.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '2' && text[i + 1] <= '6') {
            // "%2" takes strings[0] and "%6" strings[4]. A list that is too short makes at()
            // throw, so the test fails instead of rendering a gap.
            out += strings.at(text[i + 1] - '2');
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Ties the message table to the severity table in event_log.cpp: both must hold 88 codes, and each
// message must name the severity the driver looks up for its code.
TEST(EventMessageTableTest, HoldsEightyEightTextsWithTheSeverityTheDriverGives) {
    auto table = LoadMessageTable();
    ASSERT_EQ(table.size(), 88u);
    const std::map<ULONG, std::string> names = {{CRV_EVENT_SEVERITY_ERROR, "Error"},
                                                {CRV_EVENT_SEVERITY_WARNING, "Warning"},
                                                {CRV_EVENT_SEVERITY_INFO, "Informational"}};
    for (const auto& [code, message] : table) {
        EXPECT_EQ(message.severity, names.at(CrvStorGetEventSeverity(code))) << code;
        // Needed before the next line, where size() - 2 would wrap around for a shorter text.
        ASSERT_GE(message.text.size(), 2u);
        EXPECT_EQ(message.text.substr(message.text.size() - 2), "\r\n") << code;
    }
    EXPECT_EQ(table.count(1402), 0u);
    // Texts are compared byte for byte, including the blank before CR LF.
    EXPECT_EQ(table.at(101).text,
              "%2: FLOGI completes sucessfully - NPortId: x%3, RaTov: x%4, EdTov: x%5 \r\n");
    EXPECT_EQ(table.at(1306).text, "%2: \"1306: Link Down timeout\r\n");
}

TEST_F(EventLogTest, DrainedEventRendersWithItsText) {
    auto table = LoadMessageTable();
    adapter()->DriverTraceMask = 15;
    adapter()->instance = 10;
    // Arguments are written in hexadecimal, so 16 arrives as "10" and the text shows "10G".
    CrvStorEventLog(adapter(), 1303, 0x1a, 16, 0, 0);
    CrvStorUtilFlushEventLog(adapter());
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    // Strips the severity prefix: 0x40000517 becomes 0x517, which is 1303, the key in the table.
    ULONG code = events[0]->error_code & 0xFFFF;
    EXPECT_EQ(
        Render(table.at(code).text, events[0]->strings),
        "Porta: Link up event: tag: x1a: link speed: 10G: topology (0 = Pt2Pt, 1 = AL): 0\r\n");
}

}  // namespace
