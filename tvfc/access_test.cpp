// tvfc's adapter access: the requests every sender builds, byte for byte, against recording
// ports; the numbering of answering ports; the probe; the names of WMI status codes and the
// chip classes of device ids.
#include <cstring>

#include "platform/host/devices.h"
#include "tvfc/tvfc_fixture.h"

namespace tvfc::testing {
namespace {

// Reads four bytes, lowest first, so 01 10 00 F0 gives 0xF0001001. The top byte is widened to
// uint32_t before the shift, because a byte of 0x80 or more would not fit a signed int there.
// There is no bounds check: at + 4 must not exceed the size of b.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
// The inverse of Le32. It writes four bytes from b on, whatever the alignment, and the caller must
// have room for them.
void PutLe32(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[i] = uint8_t(v >> (8 * i));
}

// A SCSI port device that records every request and answers it as the test says.
struct RecordingPort {
    // Tavrin fills in a Status and patterned data, Foreign succeeds with an all-zero reply, and
    // Failing completes with an error status and no bytes. All three record the request first.
    enum class Kind { Tavrin, Foreign, Failing };
    Kind kind = Kind::Tavrin;
    uint32_t status = 0;  // the Status put into a Tavrin reply
    // These three vectors grow together, one entry per call, so the same index describes the same
    // request. Clear them together or the indexes drift apart.
    std::vector<std::vector<uint8_t>> requests;
    std::vector<uint32_t> codes;
    std::vector<size_t> out_lengths;
};

class TvfcAccess : public TvfcTest {
  protected:
    // Registers the port as device \\.\ScsiN: with a handler that keeps a pointer to ports_[n]. A
    // test can therefore change the status through the returned reference after registration, and
    // the next reply shows it. n must be 0 to 7.
    RecordingPort& AddPort(int n, RecordingPort::Kind kind = RecordingPort::Kind::Tavrin) {
        ports_[n].kind = kind;
        RecordingPort* p = &ports_[n];
        host.devices().add("\\\\.\\Scsi" + std::to_string(n) + ":", "test",
                           [p](const sim::IoctlRequest& r) {
                               const auto* in = static_cast<const uint8_t*>(r.input);
                               // The request is copied before any reply byte is written, so the
                               // record stays true even if input and output share one buffer.
                               p->requests.emplace_back(in, in + r.input_length);
                               p->codes.push_back(r.code);
                               p->out_lengths.push_back(r.output_length);
                               auto* out = static_cast<uint8_t*>(r.output);
                               if (p->kind == RecordingPort::Kind::Failing)
                                   return sim::IoctlResult{int32_t(0xC0000010), 0};
                               if (p->kind == RecordingPort::Kind::Foreign) {
                                   // The Status field at 44 becomes 0 as well, so Status alone
                                   // cannot tell this port from an adapter that reports success.
                                   std::memset(out, 0, r.output_length);
                                   return sim::IoctlResult{0, r.output_length};
                               }
                               // Only the Status and the data from byte 116 on are written; the
                               // rest of the header stays as the output buffer held it.
                               PutLe32(out + 44, p->status);
                               // Data byte k becomes 0x11 + k, wrapping to 0 at k = 239, so a
                               // shifted or truncated copy shows up in the comparison. A reply of
                               // 116 bytes or less gets no data.
                               for (size_t i = 116; i < r.output_length; ++i)
                                   out[i] = uint8_t(0x11 + i - 116);
                               return sim::IoctlResult{0, r.output_length};
                           });
        return *p;
    }
    // A fixed array, so the pointers held by the device handlers stay valid however many ports are
    // added.
    RecordingPort ports_[8];
};

// Instances count only the ports that pass the probe, in port order. Of ports 2 to 6 only 2 and 5
// pass, so instance 0 is port 2 and instance 1 is port 5. Instance 2 finds no port, and the unit
// prints 164.
TEST_F(TvfcAccess, TheInstanceThPortThatAnswersTheProbeServesTheInstance) {
    AddPort(2);
    AddPort(3, RecordingPort::Kind::Foreign);  // completes anything, but is no adapter of ours
    AddPort(4, RecordingPort::Kind::Failing);
    AddPort(5).status = 20;  // tvport's answer to a request it does not build still counts
    AddPort(6).status = 99;  // a Status tvport never answers with does not
    auto r = Unit({"port", "0", "1", "2"});
    EXPECT_EQ(r.output, "2\n5\n164\n");
    // The probe: a node query of 812 bytes asking for 696.
    ASSERT_FALSE(ports_[2].requests.empty());
    const auto& probe = ports_[2].requests[0];
    // 812 is the 116 bytes before the data plus the 696 bytes of node data.
    EXPECT_EQ(probe.size(), 812u);
    EXPECT_EQ(Le32(probe, 16), 0xF0001001u);
    EXPECT_EQ(probe[40], 1);
    EXPECT_EQ(Le32(probe, 60), 696u);
}

TEST_F(TvfcAccess, EverySenderBuildsItsRequestByteForByte) {
    RecordingPort& port = AddPort(2);
    struct Case {
        const char* sender;
        // Length and offset are passed to the sender as arguments. The expected size is 116 +
        // length, for example 116 + 9 = 125 for the write; the probe is the exception, as it takes
        // length 0 and still sends 812 bytes.
        uint32_t length, offset;
        size_t size;
        uint32_t code;
        uint16_t subcode;
        // The plain queries leave all three at 0. Layout, read and write put their length in
        // request_len, read and write carry the flash offset in reserved1, and only the probe sets
        // response_len.
        uint32_t request_len, reserved1, response_len;
        bool data_out;  // the caller's bytes travel in the request
    };
    const Case cases[] = {
        {"node", 696, 0, 812, 0xF0001001, 1, 0, 0, 0, false},
        {"port", 56, 0, 172, 0xF0001001, 2, 0, 0, 0, false},
        {"chip", 80, 0, 196, 0xF0001001, 8, 0, 0, 0, false},
        {"layout", 40, 0, 156, 0xF0001015, 0, 40, 0, 0, true},
        {"read", 24, 0x12340, 140, 0xF0001012, 0xFFFF, 24, 0x12340, 0, false},
        {"write", 9, 0x80000, 125, 0xF000100D, 0xFFFF, 9, 0x80000, 0, true},
        {"probe", 0, 0, 812, 0xF0001001, 1, 0, 0, 696, false},
    };
    for (const Case& c : cases) {
        // Emptying the record makes requests[0] this sender's own request, and the count of 1 then
        // shows that nothing else was sent along with it.
        port.requests.clear();
        port.codes.clear();
        port.out_lengths.clear();
        auto r = Unit({"send", c.sender, "2", std::to_string(c.length), std::to_string(c.offset)});
        ASSERT_EQ(port.requests.size(), 1u) << c.sender;
        const auto& b = port.requests[0];
        EXPECT_EQ(port.codes[0], 0x4D008u) << c.sender;  // IOCTL_SCSI_MINIPORT
        EXPECT_EQ(port.out_lengths[0], c.size) << c.sender;
        ASSERT_EQ(b.size(), c.size) << c.sender;
        EXPECT_EQ(Le32(b, 0), 28u) << c.sender;
        // Compares all eight signature bytes, so the zero padding is checked too, which a string
        // comparison would miss.
        EXPECT_EQ(std::memcmp(b.data() + 4, "NRVT\0\0\0\0", 8), 0) << c.sender;
        EXPECT_EQ(Le32(b, 12), 5u) << c.sender;
        EXPECT_EQ(Le32(b, 16), c.code) << c.sender;
        EXPECT_EQ(Le32(b, 20), 0u) << c.sender;
        // The length field leaves out the 28-byte header in front: a node query of 812 bytes
        // carries 784.
        EXPECT_EQ(Le32(b, 24), c.size - 28) << c.sender;
        EXPECT_EQ(b[40] | b[41] << 8, c.subcode) << c.sender;
        EXPECT_EQ(Le32(b, 44), 0u) << c.sender;
        EXPECT_EQ(Le32(b, 52), c.reserved1) << c.sender;
        EXPECT_EQ(Le32(b, 56), c.request_len) << c.sender;
        EXPECT_EQ(Le32(b, 60), c.response_len) << c.sender;
        EXPECT_EQ(Le32(b, 68) | Le32(b, 72), 0u) << c.sender;  // all adapters
        // Senders with data_out must carry the caller's pattern A0, A1 and so on. For the others
        // the data area must be zero, so no stale memory goes out with a request.
        for (size_t i = 116; i < b.size(); ++i)
            ASSERT_EQ(b[i], c.data_out ? uint8_t(0xA0 + i - 116) : 0) << c.sender << " " << i;
        // The reply's data comes back to the caller; a write's data stays the caller's.
        std::string reply = std::strcmp(c.sender, "write") == 0
                                ? "a0a1a2a3a4a5a6a7a8"
                                : std::string("1112131415161718191a1b1c1d1e1f20")
                                      .substr(0, std::min<size_t>(c.length, 16) * 2);
        // The unit prints at most 16 data bytes as hex: 696 bytes of node data give 32 digits, and
        // the probe with length 0 gives an empty line.
        EXPECT_EQ(r.output, std::string(c.sender) + " ok\n" + reply + "\n") << c.sender;
    }
    auto node = Unit({"send", "node", "2", "696", "0"});
    EXPECT_EQ(node.output, "node ok\n1112131415161718191a1b1c1d1e1f20\n");
}

// Port 1 fails the call itself, while port 2 completes it with Status 6. The caller sees the same
// "failed" for both, and only the log message tells them apart.
TEST_F(TvfcAccess, AFailedCallOrAStatusFailsTheSenderWithItsOwnMessage) {
    AddPort(1, RecordingPort::Kind::Failing);
    AddPort(2).status = 6;
    struct Case {
        const char* sender;
        const char* name;
    };
    const Case cases[] = {{"node", "TvQueryHbaNode"},
                          {"port", "TvQueryHbaPort"},
                          {"chip", "TvGetHbaDeviceChipProperty"},
                          {"layout", "TvGetOptionRomLayout"},
                          {"read", "TvGetOptionRomOffsetIoctl"},
                          {"write", "TvUpdateOptionRomOffset"}};
    for (const Case& c : cases) {
        auto failed = Unit({"send", c.sender, "1", "16", "0"});
        EXPECT_EQ(failed.output, std::string(c.sender) + " failed\n");
        EXPECT_NE(LogText().find(std::string(c.name) + ": DeviceIoControl failed\n"),
                  std::string::npos)
            << c.name;
        auto status = Unit({"send", c.sender, "2", "16", "0"});
        EXPECT_EQ(status.output, std::string(c.sender) + " failed\n");
        // The log text is matched letter for letter, spelling included, and the Status appears in
        // hex without leading zeros.
        EXPECT_NE(LogText().find(std::string(c.name) + ": Ioclt failed, pExIoctlStatus 0x6\n"),
                  std::string::npos)
            << c.name;
        // A port that does not exist fails as a failed call.
        Unit({"send", c.sender, "7", "16", "0"});
        EXPECT_NE(LogText().find(std::string(c.name) + ": DeviceIoControl failed\n"),
                  std::string::npos)
            << c.name;
    }
}

// 0x20005 bytes are two full pieces of 0x10000 and a rest of 5. With 116 bytes in front of each,
// the requests are 0x10074, 0x10074 and 121 bytes long, and the offset moves on by 0x10000 each
// time.
TEST_F(TvfcAccess, ALongFlashReadGoesInPiecesOf64KiB) {
    RecordingPort& port = AddPort(2);
    auto r = Unit({"send", "readrom", "2", std::to_string(0x20005), "0x100000"});
    // Only the first ten characters are compared, because the data that was read follows them.
    EXPECT_EQ(r.output.substr(0, 10), "readrom 1\n");
    ASSERT_EQ(port.requests.size(), 3u);
    const uint32_t offsets[3] = {0x100000, 0x110000, 0x120000};
    const size_t sizes[3] = {0x10074, 0x10074, 121};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(port.requests[i].size(), sizes[i]);
        EXPECT_EQ(Le32(port.requests[i], 24), sizes[i] - 28);
        EXPECT_EQ(Le32(port.requests[i], 52), offsets[i]);
        EXPECT_EQ(Le32(port.requests[i], 56), sizes[i] - 116);
    }
    // The handler reads the status at each call, so this turns the already registered port into
    // one that refuses. The whole output is then compared, which shows that no data is printed
    // after a failure.
    port.status = 9;
    EXPECT_EQ(Unit({"send", "readrom", "2", std::to_string(0x20005), "0"}).output, "readrom 0\n");
}

// Codes next to known ones, such as 40009 and 8004103B, check that a code without a name comes out
// as lower-case hex instead of borrowing a neighbour's name.
TEST_F(TvfcAccess, WbemStatusNamesAndChipClasses) {
    auto names = Unit({"wbem", "0", "1", "40006", "40008", "40009", "80041001", "80041010",
                       "8004103A", "8004103B", "80042001", "80042002", "80042003", "2"});
    EXPECT_EQ(names.output,
              "WBEM_NO_ERROR/WBEM_S_NO_ERROR/WBEM_S_SAME\nWBEM_S_FALSE\nWBEM_OPERATION_CANCELLED\n"
              "WBEM_S_DUPLICATE_OBJECTS\n0x40009\nWBEM_E_FAILED\nWBEM_E_INVALID_CLASS\n"
              "WBEM_E_INVALID_OBJECT_PATH\n0x8004103b\nWBEM_E_RETRY_LATER\n"
              "WBEM_E_RESOURCE_CONTENTION\n0x80042003\n0x2\n");
    auto chips =
        Unit({"chip", "8031", "2031", "8021", "8044", "2071", "2081", "2089", "2171", "2261",
              "2271", "2281", "2289", "2371", "2971", "2422", "2532", "2031", "2072", "0"});
    // 8031 and 2031 share class 83, and 2071 belongs to 27. Its neighbour 2072 does not: it gives
    // 20, its own first two digits, and 0 gives 00.
    EXPECT_EQ(chips.output,
              "83\n83\n82\n84\n27\n27\n27\n27\n27\n27\n27\n27\n27\n27\n24\n25\n83\n20\n00\n");
}

}  // namespace
}  // namespace tvfc::testing

namespace tvfc::testing {
namespace {

// A port that serves the trace requests from a script: the init parameters, then one reply
// per poll (Status, DetailStatus, ring image).
struct TracePort {
    struct Reply {
        uint32_t status = 0, detail = 0;
        // Must hold at least the 8 bytes of the two positions that Ring writes in front, since the
        // reply's length field is computed as size - 8.
        std::string image;
    };
    std::vector<Reply> replies;
    // Counts the scripted replies handed out. A poll after the script has run out is answered with
    // Status 20 and is not counted.
    size_t polls = 0;
    // Matches the 16 words of 4 bytes that Ring builds; change both together.
    uint32_t ring_bytes = 64;
};

class TvfcTraceLoop : public TvfcTest {
  protected:
    // The handler keeps the pointer t and advances its polls, so the TracePort must outlive every
    // run that uses the device.
    void AddTracePort(int n, TracePort* t) {
        host.devices().add(
            "\\\\.\\Scsi" + std::to_string(n) + ":", "test", [t](const sim::IoctlRequest& r) {
                auto* b = static_cast<uint8_t*>(r.output);
                std::vector<uint8_t> in(static_cast<const uint8_t*>(r.input),
                                        static_cast<const uint8_t*>(r.input) + r.input_length);
                uint32_t code = Le32(in, 16);
                PutLe32(b + 44, 0);
                if (code == 0xF0006C94) {
                    PutLe32(b + 116, t->ring_bytes);
                    PutLe32(b + 116 + 16, 2);  // version; flags 0: arguments
                } else if (code == 0xF0006C88 && t->polls < t->replies.size()) {
                    const TracePort::Reply& reply = t->replies[t->polls++];
                    PutLe32(b + 44, reply.status);
                    PutLe32(b + 48, reply.detail);
                    // The length leaves out the two positions: an image of 72 bytes reports 64.
                    PutLe32(b + 60, uint32_t(reply.image.size() - 8));
                    std::memcpy(b + 116, reply.image.data(),
                                std::min(reply.image.size(), r.output_length - 116));
                } else {
                    // Other requests, the adapter probe included, get Status 20, which still
                    // counts as an adapter's answer, so the port is found without scripting a
                    // probe reply.
                    PutLe32(b + 44, 20);
                }
                return sim::IoctlResult{0, r.output_length};
            });
    }
    // Builds a 72-byte image: first, next, then 16 words. Shorter word lists are padded with zeros
    // and longer ones are cut.
    static std::string Ring(uint32_t first, uint32_t next, std::vector<uint32_t> words) {
        words.resize(16, 0);
        std::string b(8 + 64, '\0');
        PutLe32(reinterpret_cast<uint8_t*>(&b[0]), first);
        PutLe32(reinterpret_cast<uint8_t*>(&b[4]), next);
        for (size_t i = 0; i < 16; ++i)
            PutLe32(reinterpret_cast<uint8_t*>(&b[8 + 4 * i]), words[i]);
        return b;
    }
};

TEST_F(TvfcTraceLoop, TheCaptureEndsOnAStatusOnADumpCapturedAndOnAKey) {
    const uint32_t m = 0x4E525654;
    struct Case {
        const char* what;
        std::vector<TracePort::Reply> replies;
        bool key;
        // The number of replies the capture must have consumed. The key case scripts four but
        // expects two, so it is the key and not the end of the script that stops the loop.
        size_t polls;
        std::string ended;
    };
    const Case cases[] = {
        {"a Status",
         {{0, 0, Ring(0, 5, {m, 1, 1, 0xA, 7})}, {16, 0, Ring(0, 0, {})}},
         false,
         2,
         "IOCTL_PQM_CC_GET_TRACE_BUFFER failed with pExtIoctl->Status 10\n"},
        {"a dump captured", {{0, 1, Ring(0, 5, {m, 1, 1, 0xA, 7})}}, false, 1, ""},
        {"a key",
         {{0, 0, Ring(0, 5, {m, 1, 1, 0xA, 7})},
          {0, 0, Ring(2, 2, {})},
          {0, 0, Ring(2, 2, {})},
          {0, 0, Ring(2, 2, {})}},
         true,
         2,
         ""},
    };
    for (const Case& c : cases) {
        TracePort port;
        port.replies = c.replies;
        // The device left by the previous round points to a TracePort that no longer exists, so it
        // is removed before the new one is added under the same name.
        host.devices().remove("\\\\.\\Scsi1:");
        AddTracePort(1, &port);
        sim::win32::ProgramOptions o;
        if (c.key)
            o.keys.push_back({'q', 0, 3});  // seen by the third look at the keyboard
        auto r = Run({"-trace"}, o);
        // All three endings exit with 0, even the one where the driver returned a Status. That
        // Status, 16, is printed in hex as 10.
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(port.polls, c.polls) << c.what;
        EXPECT_NE(r.output.find("Capturing... Hit any key to stop\n"), std::string::npos) << c.what;
        if (!c.ended.empty()) {
            EXPECT_NE(r.output.find(c.ended), std::string::npos) << c.what << "\n" << r.output;
        }
        // The words of the first poll must reach the live log however the capture ends, even when
        // the same reply reports the dump.
        EXPECT_NE(Read("tvrawliv.log").find("00 4e525654 00000001 00000001 0000000a 00000007 \n"),
                  std::string::npos)
            << c.what;
    }
}

TEST_F(TvfcTraceLoop, ARawLogThatCannotBeOpenedStopsTheCapture) {
    TracePort port;
    // One reply is scripted so that a poll would raise the count; with an empty script polls would
    // stay 0 and the check below would prove nothing.
    port.replies = {{0, 0, Ring(0, 0, {})}};
    AddTracePort(0, &port);
    // A directory with a file in it: it survives the deletion of the old trace files.
    for (const char* name : {"tvrawdat.log", "tvrawliv.log"}) {
        // Both names are cleared in each pass, so only the log under test is blocked.
        std::filesystem::remove_all(dir_ + "/tvrawdat.log");
        std::filesystem::remove_all(dir_ + "/tvrawliv.log");
        std::filesystem::create_directories(dir_ + "/" + name);
        Write(std::string(name) + "/keep", "x");
        auto r = Run({"-trace"});
        const char* how = std::string(name) == "tvrawdat.log" ? "append" : "write";
        EXPECT_NE(r.output.find(std::string("File ") + name + " open to " + how + " failed 5\n"),
                  std::string::npos)
            << r.output;
        // No poll may happen when either log fails to open, so both opens have to come before the
        // first poll. The early exit must also leave no handle open.
        EXPECT_EQ(port.polls, 0u);
        EXPECT_EQ(r.open_handles, 0u);
    }
}

}  // namespace
}  // namespace tvfc::testing
