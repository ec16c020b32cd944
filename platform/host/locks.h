// Lock discipline. Every spin lock the stand-ins hand out (Storport's DPC, start-I/O and
// interrupt locks, MSI-X message locks, kernel spin locks) is acquired and released through this
// tracker, which checks what the Windows verifier checks: a lock taken twice, released without
// being held, or taken out of ascending rank order is a violation. Ranks are per lock class
// (DPC < start-I/O < interrupt < MSI message n, in message order); kernel spin locks carry no
// order among themselves. A refused acquisition is remembered, so that the release the driver
// makes for it is matched to it instead of being reported as a second fault.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Host;

constexpr int kRankUnordered = -1;

struct HeldLock {
    const void* lock;
    std::string name;
    int rank;
    uint8_t previous_irql;
};

// One acquisition or release, kept while recording is on (for tests of lock order).
struct LockEvent {
    bool acquired;
    const void* lock;
    std::string name;
    int rank;
};

class LockTracker {
  public:
    explicit LockTracker(Host& host);
    // Records the acquisition (after raising IRQL to `irql`, which the tracker does) and
    // returns true, or reports the violation and returns false (the lock is then not held, and
    // the refusal is remembered until a release of the lock matches it or no lock is held).
    bool acquire(const char* call, const void* lock, std::string_view name, int rank, uint8_t irql);
    // Releases and restores the IRQL recorded at acquisition (or `new_irql` when given).
    // Releasing a lock other than the most recent one (allowed, as on Windows) keeps the
    // level and hands the saved level to the lock acquired after it, so the level never drops
    // below what a held lock needs and the last release returns to the level before the first.
    // The first release of a lock after a refused acquisition of it belongs to that acquisition:
    // it changes nothing and reports nothing.
    bool release(const char* call, const void* lock, int new_irql = -1);
    bool held(const void* lock) const;
    // Oldest first. Valid until the next acquisition or release.
    std::span<const HeldLock> held_locks() const { return {held_.data(), held_count_}; }
    int highest_rank() const;
    // An acquisition the caller refused itself (an IRQL rule): its release is matched the same way.
    void note_refused(const void* lock) { refused_.push_back(lock); }
    size_t refused_pending() const { return refused_.size(); }  // refusals not yet released
    // Recording of every successful acquisition and release, in order.
    void set_recording(bool on) { recording_ = on; }
    const std::vector<LockEvent>& history() const { return history_; }
    void clear_history() { history_.clear(); }

  private:
    Host& host_;
    // The held locks are the first held_count_ records; the records past them are kept with
    // their name's memory, so that taking a lock allocates nothing once the tracker has warmed.
    std::vector<HeldLock> held_;
    size_t held_count_ = 0;
    std::vector<const void*> refused_;  // locks whose acquisition was refused, oldest first
    bool recording_ = false;
    std::vector<LockEvent> history_;
};

}  // namespace sim
