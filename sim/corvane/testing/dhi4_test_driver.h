// Test-side driver for the simulated DHI-4 adapter: host code that does what crvcna's host
// interface does at the register level (bootstrap mailbox, subsystem commands, queue creation,
// doorbells, entry consumption, WQE submission, receive buffers), with every image written
// from the documented layout. It owns the DMA memory it hands to the adapter. Used by the
// model's tests only; it never looks inside the model.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/pci.h"

namespace sim::corvane::testing {

// A block of DMA memory handed to the adapter: page-aligned, zeroed, mapped in the host's DMA
// space for the driver's lifetime.
struct DmaBlock {
    uint8_t* va = nullptr;
    size_t length = 0;
    uint64_t pa = 0;                      // physical address of byte 0
    uint64_t pa_of(size_t offset) const;  // per byte (pages may be discontiguous)
    const DmaSpace* space = nullptr;
};

// DMA blocks a test driver owns: allocated page-aligned and zeroed, mapped (physically
// contiguous when asked), unmapped and freed with the owner.
struct DmaBlocks {
    explicit DmaBlocks(Host& host) : host(host) {}
    ~DmaBlocks();
    DmaBlock alloc(size_t length, const std::string& owner, bool contiguous = false);
    Host& host;
    std::vector<DmaBlock> blocks;
};

// Configuration-space steps every test driver takes.
void enable_bus_master(PciFunction& fn);
void enable_msix(PciFunction& fn);

// One queue as the driver keeps it.
struct TestQueue {
    DmaBlock ring;
    uint16_t id = 0xFFFF;
    uint32_t entries = 0;
    uint32_t entry_size = 0;
    uint32_t index = 0;  // host index: next entry to read (EQ/CQ) or write (WQ/MQ)
    uint16_t cq_id = 0;  // WQ/RQ/MQ: the CQ it reports to
    bool auto_valid = false;
    bool phase = true;
};

struct Cqe {
    std::array<uint32_t, 4> w{};
    uint8_t status() const { return uint8_t(w[0] >> 8); }
    uint16_t request_tag() const { return uint16_t(w[0] >> 16); }
    uint8_t code() const { return uint8_t(w[3] >> 16); }
    bool xb() const { return w[3] & (1u << 28); }
    bool async() const { return w[3] & (1u << 30); }
};

// A frame the receive path handed over: the 24-byte header and the payload bytes.
struct ReceivedFrame {
    uint8_t status = 0;
    uint16_t rb_index = 0;
    std::array<uint8_t, 24> header{};
    std::vector<uint8_t> payload;
    uint8_t r_ctl() const { return header[0]; }
    uint32_t d_id() const {
        return uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3];
    }
    uint32_t s_id() const {
        return uint32_t(header[5]) << 16 | uint32_t(header[6]) << 8 | header[7];
    }
    uint8_t type() const { return header[8]; }
    uint32_t f_ctl() const {
        return uint32_t(header[9]) << 16 | uint32_t(header[10]) << 8 | header[11];
    }
    uint16_t ox_id() const { return uint16_t(header[16] << 8 | header[17]); }
    uint16_t rx_id() const { return uint16_t(header[18] << 8 | header[19]); }
};

// Result of a request that went through a WQ: its work completion, the response bytes the
// adapter wrote into the response buffer.
struct WorkResult {
    Cqe cqe;
    std::vector<uint8_t> response;
};

class Dhi4TestDriver {
  public:
    // Registers are reached by the map of the adapter's interface type (0, 2 or 6).
    Dhi4TestDriver(Host& host, PciFunction& fn, uint8_t if_type = 2);
    ~Dhi4TestDriver();

    Host& host() { return host_; }
    PciFunction& function() { return fn_; }

    // ---- memory and registers ------------------------------------------------------------
    DmaBlock alloc(size_t length, const std::string& owner);
    uint32_t read_reg(int bar, uint32_t offset);
    void write_reg(int bar, uint32_t offset, uint32_t value);
    void enable_bus_master();
    void enable_msix();
    // Runs the host until pred() (checked after each event) or `timeout` of virtual time.
    bool run_until(const std::function<bool()>& pred, Nanoseconds timeout = 5 * kSecond);

    // ---- bring-up ------------------------------------------------------------------------
    // Port-status protocol and port initialise; semaphore ready; bootstrap mailbox ready.
    bool wait_ready();
    bool initialise_port();
    // One MQE through the bootstrap mailbox; returns the MQE status (bytes 2-3), 0xFFFE on
    // time-out. `mqe` is updated in place; `mcqe` receives the 16-byte completion.
    uint16_t bmbx(std::array<uint8_t, 256>& mqe, std::array<uint8_t, 16>* mcqe = nullptr,
                  Nanoseconds timeout = 30 * kSecond);
    // A subsystem command: payload (16-byte header + body) embedded in the MQE or in a
    // 64 KB DMA buffer. The request-length word is the payload's size unless `request_length`
    // gives it (the commands whose length word counts the body only). Returns the response
    // status byte (payload byte 4), 0xFE on time-out; the payload holds the response afterwards.
    uint8_t subsystem(uint16_t word, uint8_t version, std::vector<uint8_t>& payload, bool embedded,
                      bool on_mq = false, std::optional<uint32_t> request_length = std::nullopt);
    uint8_t last_additional_status() const { return last_additional_; }

    // ---- queues --------------------------------------------------------------------------
    std::optional<TestQueue> create_eq(bool auto_valid = false);
    std::optional<TestQueue> create_cq(uint16_t eq_id, uint8_t version = 0,
                                       bool auto_valid = false);
    std::optional<TestQueue> create_mq_ext(uint16_t cq_id, uint32_t async_events = 0x00030026);
    std::optional<TestQueue> create_wq(uint16_t cq_id, unsigned entry_size = 64);
    std::optional<TestQueue> create_rq(uint16_t cq_id, uint32_t buffer_size);
    // Registers `count` 4 KB SGL pages for XRIs from `first` (POST_SGL_PAGES).
    bool post_sgl_pages(uint16_t first, uint16_t count);
    DmaBlock& sgl_page(uint16_t xri) { return sgl_pages_.at(xri); }

    void arm_cq(const TestQueue& cq, uint32_t consumed = 0);
    void arm_eq(const TestQueue& eq, uint32_t consumed = 0);

    // The standard layout of the main road: one EQ; CQ 0 mailbox, CQ 1 FCP, CQ 2 ELS/CT,
    // CQ 3 receive; WQ 0 (FCP) on CQ 1, WQ 1 (ELS/CT) on CQ 2; one header/data RQ pair on CQ 3
    // with 64 buffers posted; MQ_EXT on CQ 0; everything armed.
    bool engage_queues();
    TestQueue eq;
    std::array<TestQueue, 4> cq;
    std::array<TestQueue, 2> wq;
    std::array<TestQueue, 2> rq;
    TestQueue mq;

    // ---- consumption ---------------------------------------------------------------------
    // Walks the EQ and every CQ it names, sorting the entries into the lists below, and
    // re-arms both; returns the number of CQEs taken.
    unsigned service();
    std::deque<Cqe> mcqes;             // mailbox completions on the MQ's CQ
    std::deque<Cqe> async_events;      // asynchronous events on the MQ's CQ
    std::map<uint16_t, Cqe> work;      // work completions by request tag
    std::deque<Cqe> releases;          // WQE releases (code 2)
    std::deque<Cqe> xri_aborted;       // code 5
    std::deque<ReceivedFrame> frames;  // received frames
    uint64_t eqes_seen = 0;

    // ---- mailbox queue -------------------------------------------------------------------
    // Posts one MQE on the MQ and waits for its MCQE; returns the MQE status from the ring
    // slot (0xFFFE on time-out), the image updated in place.
    uint16_t mq_command(std::array<uint8_t, 256>& mqe, Cqe* mcqe = nullptr,
                        Nanoseconds timeout = 5 * kSecond);

    // ---- work queues ---------------------------------------------------------------------
    // Writes SGEs into the XRI's SGL page (the last one marked).
    struct Sge {
        uint64_t address;
        uint32_t length;
        uint32_t offset = 0;
    };
    void write_sgl(uint16_t xri, const std::vector<Sge>& sges);
    // Overwrites entry `index` of the XRI's SGL page with the 16 bytes given (a seed SGE).
    void write_sgl_entry(uint16_t xri, size_t index, const std::array<uint8_t, 16>& entry);
    // Inserts a 64-byte WQE and rings the indexed doorbell.
    void post_wqe(TestQueue& q, const std::array<uint32_t, 16>& wqe);
    // The same for a 128-byte WQE on a WQ created with 128-byte entries.
    void post_wqe128(TestQueue& q, const std::array<uint32_t, 32>& wqe);
    std::optional<Cqe> wait_work(uint16_t request_tag, Nanoseconds timeout = 5 * kSecond);

    // ---- receive queues ------------------------------------------------------------------
    // Posts 64 header/data buffer pairs on the RQ pair and keeps them for the frames.
    void populate_rq();

    // ---- FC requests built on the above (main road) ---------------------------------------
    uint16_t next_xri();  // from the pool registered with post_sgl_pages
    uint16_t next_tag() { return ++tag_; }
    // ELS request on WQ 1 with a request payload; returns the completion and the response.
    std::optional<WorkResult> els_request(uint32_t d_id, const std::vector<uint8_t>& payload,
                                          uint16_t context, uint8_t context_type,
                                          uint32_t s_id_word = 0, uint32_t max_response = 340);
    // CT request (GEN_REQUEST) on WQ 1 to the registered RPI.
    std::optional<WorkResult> ct_request(uint16_t rpi, const std::vector<uint8_t>& payload,
                                         uint32_t max_response = 4096);
    // FCP command on WQ 0: READ (data_in) or WRITE (data_out) of `data` bytes.
    struct FcpResult {
        Cqe cqe;
        std::vector<uint8_t> rsp;   // FCP_RSP buffer (64 bytes)
        std::vector<uint8_t> data;  // read data
    };
    std::optional<FcpResult> fcp(uint16_t rpi, const std::array<uint8_t, 16>& cdb, uint64_t lun,
                                 uint32_t length, bool read,
                                 const std::vector<uint8_t>& write_data = {},
                                 uint16_t* xri_out = nullptr, uint32_t abort_tag = 0,
                                 bool wait = true, uint16_t* tag_out = nullptr);

    std::vector<DmaBlock>& blocks() { return memory_.blocks; }

  private:
    struct Reg {
        int bar;
        uint32_t offset;
    };
    uint32_t read(Reg r) { return read_reg(r.bar, r.offset); }
    void write(Reg r, uint32_t v) { write_reg(r.bar, r.offset, v); }
    // A request WQE with its response buffer (ELS or CT request): `w` holds the command's
    // own words; the payload BDE, XRI, tag, flags and response length are set here.
    std::optional<WorkResult> request_with_response(std::array<uint32_t, 16> w,
                                                    const std::vector<uint8_t>& payload,
                                                    uint32_t max_response, const char* kind);

    Host& host_;
    PciFunction& fn_;
    uint8_t if_type_;
    Reg semaphore_{0, 0x400}, bmbx_reg_{0, 0x160}, cq_db_{0, 0x120}, eq_db_{0, 0x120},
        mq_db_{0, 0x140}, wq_db_{0, 0x040}, rq_db_{0, 0x0A0}, port_status_{0, 0x404},
        port_control_{0, 0x408};
    DmaBlocks memory_;
    DmaBlock bmbx_;
    DmaBlock subsystem_buffer_;
    std::map<uint16_t, DmaBlock> sgl_pages_;
    std::vector<uint16_t> free_xris_;
    DmaBlock rq_header_buffers_;
    DmaBlock rq_data_buffers_;
    uint8_t last_additional_ = 0;
    uint16_t tag_ = 0;
};

// Builders of the standard FC payloads the main road sends (wire order).
std::vector<uint8_t> make_login(uint8_t command, uint64_t wwpn, uint64_t wwnn);  // FLOGI/PLOGI
std::vector<uint8_t> make_prli_fcp_initiator();
std::vector<uint8_t> make_gid_ft(uint8_t fc4_type);
std::array<uint8_t, 32> make_fcp_cmnd(uint64_t lun, const std::array<uint8_t, 16>& cdb,
                                      uint32_t fcp_dl, bool read, bool write);

}  // namespace sim::corvane::testing
