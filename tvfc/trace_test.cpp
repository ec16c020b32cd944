// The ring walk (ring images -> raw lines) and the decoder (raw logs -> text), fed through
// tvfc_unit with images and files written here from the documented layouts.
#include <cstdio>

#include "tvfc/tvfc_fixture.h"

namespace tvfc::testing {
namespace {

constexpr uint32_t kMarker = 0x4E525654;  // "TVRN" in memory order
// The two flags lengthen the four-word header (marker, flags and id, sequence, adapter). kWide
// adds a second adapter word and kStamped two time words after it, so a record with both has seven
// header words before its payload.
constexpr uint32_t kWide = 0x80000000, kStamped = 0x40000000;

// Builds the image a walk reads: two word indices, then the ring. first is where the walk starts
// and next is one past the last written word; both count 32-bit words from the start of the ring,
// not bytes from the start of the image.
std::string Image(uint32_t first, uint32_t next, const std::vector<uint32_t>& ring) {
    std::string b;
    auto put = [&b](uint32_t v) {
        // Low byte first, so the image is the same whatever the byte order of the machine that
        // builds it.
        for (int i = 0; i < 4; ++i)
            b += char(v >> (8 * i));
    };
    put(first);
    put(next);
    for (uint32_t w : ring)
        put(w);
    return b;
}

// Reads exactly four characters, so shorter text must be padded with zeros by the caller. The
// uint8_t casts stop a negative char from spreading its sign over the other bytes, and the last
// cast keeps the shift by 24 out of signed int.
uint32_t Text4(const char* s) {  // four characters as the ring holds them
    return uint8_t(s[0]) | uint8_t(s[1]) << 8 | uint8_t(s[2]) << 16 | uint32_t(uint8_t(s[3])) << 24;
}

class TvfcRingWalk : public TvfcTest {
  protected:
    // Runs the walk in the unit program and returns the lines it wrote. Both output files must
    // match, so callers check only one. ring_bytes is passed apart from the image so that a test
    // can make the two disagree.
    std::string Walk(const std::string& image, int slot, uint32_t ring_bytes, bool text = false) {
        Write("ring.bin", image);
        Unit({"walk", "ring.bin", std::to_string(slot), std::to_string(ring_bytes),
              text ? "1" : "0"});
        EXPECT_EQ(Read("walk1.log"), Read("walk2.log"));
        return Read("walk1.log");
    }
};

TEST_F(TvfcRingWalk, RecordsBecomeRawLinesOfTheirHeaderAndPayloadWords) {
    std::vector<uint32_t> ring(16, 0);
    // A plain record, then one with a two-word adapter and a time stamp.
    uint32_t words[] = {kMarker, 0x5,    7,      0xABCD, 1, 2, kMarker, kWide | kStamped | 0x10, 8,
                        0x1111,  0x2222, 0x01dc, 0x9bff, 3};
    // Fourteen words are copied, so words 14 and 15 stay zero. next = 14 ends the walk just before
    // them.
    std::copy(std::begin(words), std::end(words), ring.begin());
    EXPECT_EQ(Walk(Image(0, 14, ring), 3, 64),
              "03 4e525654 00000005 00000007 0000abcd 00000001 00000002 \n"
              "03 4e525654 c0000010 00000008 00001111 00002222 000001dc 00009bff 00000003 \n");
}

TEST_F(TvfcRingWalk, EdgesOfTheRingAndOfTheWrittenPart) {
    struct Case {
        const char* what;
        uint32_t first, next;
        std::vector<uint32_t> ring;
        std::string lines;
    };
    std::vector<uint32_t> wrapped(16, 0);
    // The record starts at word 13 of 16, so its fourth header word lands at index 0 and its one
    // payload word at index 1. That makes next 2, which is lower than first.
    wrapped[13] = kMarker, wrapped[14] = 0, wrapped[15] = 9, wrapped[0] = 0xAD, wrapped[1] = 0x77;
    std::vector<uint32_t> header_only = {kMarker, 0, 4, 0xAD, 0, 0, 0, 0};
    std::vector<uint32_t> long_payload(64, 0);
    long_payload[0] = kMarker, long_payload[1] = 0, long_payload[2] = 1, long_payload[3] = 2;
    // The payload fills words 4 to 43. The second marker at 44 shows that the walk passes over the
    // eight words it does not write and still finds the next record.
    for (int i = 0; i < 40; ++i)
        long_payload[4 + i] = 0x100 + i;
    long_payload[44] = kMarker, long_payload[45] = 0, long_payload[46] = 2, long_payload[47] = 2;
    std::string thirty_two = "00 4e525654 00000000 00000001 00000002 ";
    for (int i = 0; i < 32; ++i) {
        // Eight hex digits, a space and the terminating zero take exactly ten bytes.
        char w[10];
        std::snprintf(w, sizeof w, "%08x ", 0x100 + i);
        thirty_two += w;
    }
    thirty_two += "\n00 4e525654 00000000 00000002 00000002 \n";
    // A stamped header needs six words, but next = 4 leaves only four written, so no line may come
    // out, not even a partial one.
    std::vector<uint32_t> cut = {kMarker, kStamped, 4, 0xAD, 0, 0, 0, 0};
    const Case cases[] = {
        {"first == next", 3, 3, header_only, ""},
        {"a record three words before the end wraps", 13, 2, wrapped,
         "00 4e525654 00000000 00000009 000000ad 00000077 \n"},
        {"a header ending at next", 0, 4, header_only, "00 4e525654 00000000 00000004 000000ad \n"},
        {"40 payload words give 32", 0, 48, long_payload, thirty_two},
        {"a header that runs past next", 0, 4, cut, ""},
        {"first outside the image", 8, 2, header_only, ""},
        {"next outside the image", 0, 0xFFFFFFFF, header_only, ""},
        {"words before the first marker are skipped",
         8,
         6,
         {0, 0, kMarker, 1, 2, 3, 0, 0, 0x5A, 0x5A},
         "00 4e525654 00000001 00000002 00000003 \n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Walk(Image(c.first, c.next, c.ring), 0, uint32_t(c.ring.size() * 4)), c.lines)
            << c.what;
    // The walk keeps to this image's words even when a larger ring was reported elsewhere.
    EXPECT_EQ(Walk(Image(0, 12, header_only), 0, 4096), "");
    // 4096 bytes would hold index 12, but the image has only 8 words. The walk must test its
    // indices against the smaller size and log the refusal.
    EXPECT_NE(LogText().find("TvWriteRawTraceRecords: slot 0 first 0x0 next 0xc outside 8 dwords"),
              std::string::npos);
}

TEST_F(TvfcRingWalk, TextRecordsAreWrittenAsTextOnOneLine) {
    struct Case {
        const char* text;  // a multiple of four characters, zero-padded
        std::string line;
    };
    const Case cases[] = {
        {"100% sure\n\0\0", "100% sure\n"},     // "%" unchanged, one newline
        {"no newline\0\0", "no newline\n"},     // one is added
        {"two\nlines\n\0\0", "two\\nlines\n"},  // an inner newline stays on the line
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> ring = {kMarker, 0, 1, 0xAD};
        size_t n = 0;
        // Stops at the first multiple of four where both this character and the one before it are
        // zero. "100% sure" with its newline is 10 characters, two zeros pad it to 12, and the
        // literal's own terminator sits at index 12. A text without a padding zero would send the
        // loop past its end.
        while (c.text[n] != 0 || n % 4 != 0 || n == 0 || c.text[n - 1] != 0)
            ++n;
        for (size_t i = 0; i < n; i += 4)
            ring.push_back(Text4(c.text + i));
        size_t used = ring.size();
        // Four unwritten words follow the record, so its text has to end at next (7 for a
        // 12-character text) and not at the end of the ring.
        ring.resize(used + 4, 0);
        EXPECT_EQ(Walk(Image(0, uint32_t(used), ring), 1, uint32_t(ring.size() * 4), true),
                  "01 4e525654 00000000 00000001 000000ad " + c.line)
            << c.text;
    }
}

// ---- decoding --------------------------------------------------------------------------------

// 2026-03-04 05:06:07.500 UTC and the same plus 1 ms and 2 ms, as FILETIME words.
constexpr uint32_t kTimeHigh = 0x01dcab94, kTimeLow = 0x9bff94c0;
// The time words must equal kTimeHigh and kTimeLow, and the driver version must match the one the
// tests put in tv23msgs.txt. The newline has to stay last, because some tests insert a word at
// size() - 1.
const char kHeader[] =
    "DriverBaseTimestamp: (01dcab94 9bff94c0) 2026/03/04 05:06:07.500 DriverVersion: 1.2.3 "
    "TraceVersion: 2\n";

// Builds one line in the form the walk writes: a two-digit slot, then each word in hex. A text
// takes the place of the closing newline, so it must bring its own.
std::string Raw(int slot, std::vector<uint32_t> words, const std::string& text = "") {
    char field[16];
    std::snprintf(field, sizeof field, "%02d ", slot);
    std::string line = field;
    for (uint32_t w : words) {
        std::snprintf(field, sizeof field, "%08x ", w);
        line += field;
    }
    return line + (text.empty() ? "\n" : text);
}

class TvfcDecode : public TvfcTest {
  protected:
    // Returns the decoded text after checking that both output files agree. That check holds only
    // because the appended file is removed first; otherwise a second decode in one test would find
    // the earlier text in it. The program's own output stays in last_.
    std::string Decode(const std::string& raw, bool text_mode = false) {
        Write("raw.log", raw);
        std::filesystem::remove(dir_ + "/tvtraces.txt");  // appended by every decode
        std::vector<std::string> args = {"decode", "raw.log"};
        if (text_mode)
            args.push_back("text");
        last_ = Unit(args);
        EXPECT_EQ(Read("tvtraces.txt"), Read("tvtrcliv.txt"));
        return Read("tvtrcliv.txt");
    }
    sim::win32::ProgramResult last_;
};

TEST_F(TvfcDecode, SlotsMergeInTimeOrderAndTiesGoToTheLowerSlot) {
    // The doubled backslash puts the two characters \n into the file as part of the message, while
    // the last newline ends the file's line. The other message files here are written the same
    // way.
    Write("tv23msgs.txt", "Driver Version: 1.2.3\n0x00000001 // value %d\\n\n");
    const uint32_t f = kStamped | 1;
    // Slot 3 comes first in the log although slot 0 has the earliest record, so file order cannot
    // give the expected result. The last two valid records share a time and settle the tie.
    std::string raw = std::string(kHeader) +
                      Raw(3, {kMarker, f, 1, 0x33, kTimeHigh, kTimeLow + 10000, 31}) +
                      Raw(0, {kMarker, f, 1, 0x00, kTimeHigh, kTimeLow, 1}) +
                      Raw(3, {kMarker, f, 2, 0x33, kTimeHigh, kTimeLow + 20000, 32}) +
                      Raw(0, {kMarker, f, 2, 0x00, kTimeHigh, kTimeLow + 20000, 2}) +
                      Raw(32, {kMarker, f, 9, 0x99, kTimeHigh, kTimeLow, 9});  // no slot 32
    std::string out = Decode(raw);
    EXPECT_EQ(out, std::string("\n") + kHeader + "\n" +
                       "00000001: 00000000: 2026/03/04 05:06:07.500 value 1\n"
                       "00000001: 00000033: 2026/03/04 05:06:07.501 value 31\n"
                       "00000002: 00000000: 2026/03/04 05:06:07.502 value 2\n"
                       "00000002: 00000033: 2026/03/04 05:06:07.502 value 32\n");
    // Two slots, two temporary files, both gone afterwards.
    size_t left = 0;
    // rfind with position 0 matches only at the start of the name. The extension test keeps
    // raw.log itself out of the count.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        left += e.path().filename().string().rfind("raw", 0) == 0 && e.path().extension() == ".tmp";
    EXPECT_EQ(left, 0u);
}

TEST_F(TvfcDecode, ARepeatedHeaderIsPrintedOnceAndAMismatchedSectionIsLeftOut) {
    Write("tv23msgs.txt", "Driver Version: 1.2.3\n0x00000002 // n=%u\\n\n");
    std::string other = kHeader;
    other.replace(other.find("1.2.3"), 5, "9.9.9");
    std::string raw = std::string(kHeader) + Raw(0, {kMarker, 2, 1, 0xA, 5}) + kHeader +
                      Raw(0, {kMarker, 2, 2, 0xA, 6}) + other + Raw(0, {kMarker, 2, 3, 0xA, 7});
    // The second identical header leaves no trace in the output. The 9.9.9 header is still
    // printed, but a notice stands in for its record.
    EXPECT_EQ(Decode(raw),
              std::string("\n") + kHeader + "\n00000001: 0000000A: n=5\n00000002: 0000000A: n=6\n" +
                  "\n" + other + "\n" +
                  "*** This section of trace logs not decoded due to missing or mismatched "
                  "message file ***\n");
}

TEST_F(TvfcDecode, TextModeNeedsNoMessageFile) {
    std::string header = kHeader;
    // The word goes before the header's newline. It alone selects text mode here, since Decode is
    // called without its text argument.
    header.insert(header.size() - 1, " NoMsgFile");
    std::string raw = header + Raw(0, {kMarker, 0, 1, 0xA}, "100% up\\ntwo\n") +
                      Raw(0, {kMarker, 0, 2, 0xA}, "plain\n");
    EXPECT_FALSE(Exists("tv23msgs.txt"));
    // The walk's escaping is undone: backslash and n in the raw line become a real line break,
    // while the percent sign passes through unchanged.
    EXPECT_EQ(Decode(raw), "\n" + header + "\n00000001: 0000000A: 100% up\ntwo\n" +
                               "00000002: 0000000A: plain\n");
}

TEST_F(TvfcDecode, ArgumentRecordsTakeTheirWordsConversionByConversion) {
    Write("tv23msgs.txt",
          "Driver Version: 1.2.3\n"
          "0x00000003 // dev %s at %p\\n\n"
          "0x00000004 // %d and %d\\n\n"
          "0x00000005 // %08x|%-4d|%c|%%|%5.3u\\n\n");
    // In the first record %s takes words up to the one holding a zero byte, here two, and %p takes
    // the next two, high half first. In the third, %% takes no word, so 42 goes to %5.3u and
    // prints as two spaces and 042.
    std::string raw = std::string(kHeader) +
                      Raw(0, {kMarker, kWide | 3, 1, 0xA, 0xB, Text4("abcd"), Text4("ef\0\0"),
                              0x12345678, 0x9ABCDEF0}) +
                      Raw(0, {kMarker, 4, 2, 0xA, 1}) +  // one word short: dropped
                      Raw(0, {kMarker, 5, 3, 0xA, 0xBEEF, 7, 'Z', 42}) +
                      Raw(0, {kMarker, 6, 4, 0xA, 1}) +                    // no such message
                      Raw(0, {kMarker, kStamped | 4, 5, 0xA, kTimeHigh});  // time cut: dropped
    EXPECT_EQ(Decode(raw), std::string("\n") + kHeader + "\n" +
                               "00000001: 0000000A0000000B: dev abcdef at 123456789ABCDEF0\n"
                               "00000003: 0000000A: 0000beef|7   |Z|%|  042\n"
                               "00000004: 0000000A: ................ msgId 00000006 not found\n");
    EXPECT_NE(last_.output.find("TraceUtil: MsgID 00000006 not found at seqNumber 00000004 "
                                "adapterId 0000000A"),
              std::string::npos);
}

TEST_F(TvfcDecode, SourceFileNamesFollowTheTraceVersion) {
    // This message file has no version line, and its section is decoded all the same.
    Write("tv23msgs.txt", "0x00010007 // hi\\n\n");
    Write("tvfiles.h", "// sources\n#include \"tv2xver.h\"\n#include \"tvinit.cpp\"\n");
    std::string v1 = kHeader;
    v1.replace(v1.find("TraceVersion: 2"), 15, "TraceVersion: 1");
    // The upper half of the id, 1, picks an include line counted from zero, so tvinit.cpp and not
    // tv2xver.h; the comment line does not count. Trace version 2 shows the id as six hex digits,
    // while version 1 shows only its low part, 7, in brackets.
    EXPECT_EQ(Decode(std::string(kHeader) + Raw(0, {kMarker, 0x10007, 1, 0xA})),
              std::string("\n") + kHeader + "\n00000001: 0000000A: {tvinit.cpp  010007} hi\n");
    EXPECT_EQ(Decode(v1 + Raw(0, {kMarker, 0x10007, 1, 0xA})),
              "\n" + v1 + "\n00000001: 0000000A: [tvinit.cpp       7] hi\n");
    std::filesystem::remove(dir_ + "/tvfiles.h");
    // Without the source list the prefix is left out and the message is still decoded.
    EXPECT_EQ(Decode(std::string(kHeader) + Raw(0, {kMarker, 0x10007, 1, 0xA})),
              std::string("\n") + kHeader + "\n00000001: 0000000A: hi\n");
}

TEST_F(TvfcDecode, AHostileMessageFileGivesTextAndNeverDrivesTheFormatter) {
    std::string huge(600, 'x');
    Write("tv23msgs.txt",
          "0x00000001 // %n%s%n\\n\n"
          "0x00000002 // %*d|%.*d|%lld|%I64x|%99999d|%d\\n\n"
          "0x00000003 // " +
              huge + "%d\n");
    std::string raw = std::string(kHeader) + Raw(0, {kMarker, 1, 1, 0xA, Text4("ok\0\0")}) +
                      Raw(0, {kMarker, 2, 2, 0xA, 5}) + Raw(0, {kMarker, 3, 3, 0xA, 5});
    std::string out = Decode(raw);
    // %n is copied as text and takes no word, so the record's first word still reaches %s.
    EXPECT_NE(out.find("00000001: 0000000A: %nok%n\n"), std::string::npos) << out;
    // None of the five unsupported conversions may use up a word, or the final %d would not get
    // the 5.
    EXPECT_NE(out.find("00000002: 0000000A: %*d|%.*d|%lld|%I64x|%99999d|5\n"), std::string::npos)
        << out;
    // The 600-character line is read as its first 511 characters; the rest is no line of its own.
    EXPECT_EQ(out.find("msgId"), std::string::npos) << out;
    size_t line = out.find("00000003: 0000000A: xxx");
    ASSERT_NE(line, std::string::npos) << out;
    // The prefix "00000003: 0000000A: " is 20 characters long, and the rest must fit the
    // 512-character line limit.
    EXPECT_LE(out.size() - line, 20u + 512u);
}

TEST_F(TvfcDecode, AFirmwareDumpIsCutFromTheTraceBetweenItsMarkers) {
    std::string header = kHeader;
    header.insert(header.size() - 1, " NoMsgFile");
    std::string raw = header + Raw(2, {kMarker, 0, 1, 0xA}, "before\n") +
                      Raw(2, {kMarker, 0, 2, 0xA}, "Firmware Dump [BEG] now\n") +
                      Raw(2, {kMarker, 0, 3, 0xA}, "word 1\n") +
                      Raw(2, {kMarker, 0, 4, 0xA}, "Firmware Dump [END]\n") +
                      Raw(2, {kMarker, 0, 5, 0xA}, "after\n");
    Write("raw.log", raw);
    Unit({"extract", "raw.log"});
    // The slot number, 2, names the file. The marker lines come out in a fixed form, so the
    // trailing "now" is gone, and the records outside the markers are left out.
    EXPECT_EQ(Read("tvfwdump_02.txt"), "Firmware Dump [BEG]\nword 1\nFirmware Dump [END]\n");
    EXPECT_FALSE(Exists("dummy.log"));
    EXPECT_FALSE(Exists("tvfwdump_00.txt"));
}

}  // namespace
}  // namespace tvfc::testing
