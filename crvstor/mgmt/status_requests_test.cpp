// The management FCF-table read against an adapter whose READ_FCF_TABLE answers the test
// scripts: where the walk stops (no next record, the caller's room with the stop flag, a record
// read before, the bound of 32 records), a failed read, and the one slot per adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/fcport/fcoe_fixture.h"

namespace {

// One READ_FCF_TABLE answer: the response status, the record's FCF index and the next index.
struct Answer {
    UCHAR status;
    USHORT index;
    USHORT next;
    bool drained = false;  // completed by a mailbox drain, never having reached the adapter
};

// Each request runs to its end inside Send: the start-I/O hook dispatches it, and Drive answers
// its reads until the completion path finishes it. A test sets script before it calls Send.
class FcfTableRead : public crv::testing::FcDhi4Test {
  protected:
    void SetUp() override {
        FcDhi4Test::SetUp();
        Build();
        adapter()->portObject = port();
        adapter()->DHILevel = DHI_LEVEL_4;
        // Both bits of 0x5000 must be set, together with the port object and the DHI level above,
        // or the handler answers 2 before it reads anything.
        port()->familyMask = 0x5000;  // an FCoE adapter
        SetStartIoHook([this](PSCSI_REQUEST_BLOCK srb) {
            if (CrvStorHandleIoControl(adapter(), srb)) {
                Drive();  // the adapter answers while the request pends
            } else {
                // FALSE means the handler has already written its answer and holds nothing, so the
                // hook completes the request. A pending one is completed at the end of its walk,
                // and completing it here too would do so twice.
                StorPortNotification(RequestComplete, adapter(), srb);
            }
        });
    }

    // Answers every READ_FCF_TABLE the read issues, through the completion it installed.
    void Drive() {
        // A completion may issue the walk's next read, which lands in this queue, so the loop runs
        // until the walk stops asking. The context is taken off first because the queue can grow
        // during the call.
        while (!issued.empty()) {
            MbxContext* c = issued.front();
            issued.erase(issued.begin());
            auto* qz = static_cast<QZMbxContext*>(c->owner);
            auto* dma = static_cast<UCHAR*>(qz->dmaBuffer);
            // Request and answer share the buffer: the requested index has to be read before the
            // clearing below wipes it.
            requested.push_back(FcReadLe16(dma, 16));
            Answer a = script(FcReadLe16(dma, 16));
            std::memset(dma + 16, 0, 564);
            dma[4] = a.status;
            FcWriteLe16(dma, 20, a.next);
            FcWriteLe16(dma, 24 + 32, a.index);        // the record's FCF index
            // The offset of 0x80 keeps the priority nonzero, which is how Entries tells a written
            // entry from an untouched one: index 7 is stored as 0x87.
            FcWriteLe32(dma, 24 + 8, 0x80 + a.index);  // its FIP priority
            // The mailbox itself succeeds, so a failure can come only from the response status or
            // the drained flag.
            c->request.image.header.status = 0;
            if (a.drained) {
                c->request.flags |= DHI_MBX_FLAG_DRAINED;
            }
            c->completionRoutine(c, &c->request);
        }
    }

    static std::vector<uint8_t> Request(uint8_t flags, uint16_t room) {
        // An 8-byte header and 552 bytes for each entry: room 4 takes 2216 bytes. The zero fill
        // marks entries as unwritten.
        std::vector<uint8_t> p(8 + 552 * room, 0);
        p[0] = 1;
        p[1] = flags;
        FcWriteLe16(p.data(), 2, 0xFFFF);
        FcWriteLe16(p.data(), 4, room);
        return p;
    }
    sim::storport::IoctlMiniportResult Send(std::vector<uint8_t> payload) {
        requested.clear();
        return storAdapter()->ioctl_miniport("KT6000", 0x80000141, std::move(payload));
    }
    // FCF indexes of the entries written, in order.
    static std::vector<USHORT> Entries(const sim::storport::IoctlMiniportResult& r, size_t room) {
        std::vector<USHORT> out;
        for (size_t i = 0; i < room; ++i) {
            // The priority is the last four bytes of an entry; for the second entry that is 8 +
            // 552 + 548 = 1108.
            ULONG priority = FcReadLe32(r.data.data(), 8 + 552 * i + 548);
            if (priority != 0)
                out.push_back(USHORT(priority - 0x80));
        }
        return out;
    }

    std::function<Answer(USHORT)> script;
    std::vector<USHORT> requested;
};

TEST_F(FcfTableRead, TheWalkEndsWhereTheTableTheRoomOrItsBoundsSay) {
    struct Case {
        const char* what;
        std::function<Answer(USHORT)> script;
        uint8_t flags;
        uint16_t room;
        uint32_t returnCode;
        uint16_t count;
        std::vector<USHORT> entries;
        size_t reads;
    };
    const Case cases[] = {
        {"next index 0 ends the table",
         [](USHORT i) {
             return i == 0xFFFF ? Answer{0, 7, 9} : Answer{0, 9, 0};
         },
         0,
         4,
         0,
         2,
         {7, 9},
         2},
        {"next index 0xFFFF ends the table",
         [](USHORT i) {
             return i == 0xFFFF ? Answer{0, 7, 9} : Answer{0, 9, 0xFFFF};
         },
         0,
         4,
         0,
         2,
         {7, 9},
         2},
        {"the stop flag ends the walk at the room",
         [](USHORT i) {
             return Answer{0, USHORT(i == 0xFFFF ? 1 : i), USHORT(i == 0xFFFF ? 2 : i + 1)};
         },
         1,
         2,
         0,
         2,
         {1, 2},
         2},
        {"a chain back to a record read ends",
         [](USHORT i) {
             // The records run 1, 2, 1: the third read returns a record already seen, so it ends
             // the walk without being counted.
             return i == 0xFFFF ? Answer{0, 1, 2} : i == 2 ? Answer{0, 2, 1} : Answer{0, 1, 2};
         },
         0,
         4,
         0,
         2,
         {1, 2},
         3},
        {"an endless chain ends after 32 records",
         [](USHORT i) {
             // Without the stop flag the walk goes on counting past the room: 3 entries are
             // written, 32 counted, and 3 < 32 gives return code 7.
             return Answer{0, USHORT(i == 0xFFFF ? 1 : i), USHORT(i == 0xFFFF ? 2 : i + 1)};
         },
         0,
         3,
         7,
         32,
         {1, 2, 3},
         32},
        {"a drained read fails the request",
         [](USHORT i) {
             return i == 0xFFFF ? Answer{0, 1, 2} : Answer{0, 2, 3, true};
         },
         0,
         4,
         5,
         0,
         {1},
         2},
        {"a failed read fails the request",
         [](USHORT i) {
             return i == 0xFFFF ? Answer{0, 1, 2} : Answer{0x42, 2, 3};
         },
         0,
         4,
         5,
         0,
         {1},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script = c.script;
        auto r = Send(Request(c.flags, c.room));
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.return_code, c.returnCode);
        // A failed walk leaves the count field alone, so it still holds the caller's room.
        if (c.returnCode != 5) {
            EXPECT_EQ(FcReadLe16(r.data.data(), 4), c.count);
        }
        EXPECT_EQ(Entries(r, c.room), c.entries);
        EXPECT_EQ(requested.size(), c.reads);
        // A slot left taken would make the next case answer 4.
        EXPECT_EQ(adapter()->ioState.heldFcfTableSrb, nullptr);
    }
}

TEST_F(FcfTableRead, OneReadPerAdapterAndOnlyOnFcoePorts) {
    script = [](USHORT) { return Answer{0, 1, 0xFFFF}; };
    int other = 0;
    adapter()->ioState.heldFcfTableSrb = &other;
    auto r = Send(Request(0, 1));
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.return_code, 4u);
    EXPECT_TRUE(requested.empty());
    // The refused request must leave the slot to its holder.
    EXPECT_EQ(adapter()->ioState.heldFcfTableSrb, &other);
    adapter()->ioState.heldFcfTableSrb = nullptr;

    // 0x9000 & 0x5000 is 0x1000: one shared bit is not enough to pass as FCoE.
    port()->familyMask = 0x9000;  // an FC adapter
    r = Send(Request(0, 1));
    EXPECT_EQ(r.return_code, 2u);
    EXPECT_TRUE(requested.empty());
}

}  // namespace
