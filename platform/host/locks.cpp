// Spin-lock discipline: which locks are held, in which order, and the IRQL each acquisition
// raised from. The locks' own state (the stand-ins' lock records) is not touched here.
#include "locks.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "host.h"

namespace sim {

LockTracker::LockTracker(Host& host) : host_(host) {}

bool LockTracker::held(const void* lock) const {
    for (const HeldLock& h : held_locks()) {
        if (h.lock == lock)
            return true;
    }
    return false;
}

int LockTracker::highest_rank() const {
    int highest = kRankUnordered;
    for (const HeldLock& h : held_locks())
        highest = std::max(highest, h.rank);
    return highest;
}

// Checks the acquisition, then raises to `irql` (never lowering) and records the level it
// came from. A refused acquisition leaves the level and the held set unchanged.
bool LockTracker::acquire(const char* call, const void* lock, std::string_view name, int rank,
                          uint8_t irql) {
    for (const HeldLock& h : held_locks()) {
        if (h.lock == lock) {
            host_.violation(call, "spin lock acquired twice",
                            "'" + std::string(name) + "' is already held");
            refused_.push_back(lock);
            return false;
        }
    }
    if (rank >= 0) {
        const HeldLock* highest = nullptr;
        for (const HeldLock& h : held_locks()) {
            if (h.rank >= 0 && (highest == nullptr || h.rank > highest->rank))
                highest = &h;
        }
        if (highest != nullptr && rank <= highest->rank) {
            host_.violation(call, "spin lock acquired out of order",
                            "'" + std::string(name) + "' (rank " + std::to_string(rank) +
                                ") acquired while holding '" + highest->name + "' (rank " +
                                std::to_string(highest->rank) + ")");
            refused_.push_back(lock);
            return false;
        }
    }
    uint8_t previous = host_.irql();
    if (irql > previous)
        host_.raise_irql(irql);
    if (held_count_ == held_.size())
        held_.emplace_back();
    HeldLock& h = held_[held_count_++];
    h.lock = lock;
    if (h.name != name)  // a reused record mostly held this same lock before
        h.name.assign(name);
    h.rank = rank;
    h.previous_irql = previous;
    if (recording_)
        history_.push_back(LockEvent{true, lock, h.name, rank});
    return true;
}

// Releasing the most recently acquired lock lowers to the level saved when it was acquired
// (or `new_irql`). Releasing an older lock (Windows allows any order) leaves the level alone
// and hands its saved level to the lock acquired right after it, so the last release returns
// to the level before the first acquisition and the level never drops below what a lock still
// held was acquired at.
bool LockTracker::release(const char* call, const void* lock, int new_irql) {
    for (size_t i = refused_.size(); i-- > 0;) {
        if (refused_[i] == lock) {
            refused_.erase(refused_.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    size_t index = held_count_;
    for (size_t i = 0; i < held_count_; ++i) {
        if (held_[i].lock == lock)
            index = i;
    }
    if (index == held_count_) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", lock);
        host_.violation(call, "spin lock released without being held",
                        std::string("the lock at ") + address + " is not held");
        return false;
    }
    if (recording_)
        history_.push_back(LockEvent{false, lock, held_[index].name, held_[index].rank});
    uint8_t restore = new_irql >= 0 ? static_cast<uint8_t>(new_irql) : held_[index].previous_irql;
    bool top = index + 1 == held_count_;
    if (!top)
        held_[index + 1].previous_irql = restore;
    // The released record goes past the held ones, keeping its name's memory.
    std::rotate(held_.begin() + static_cast<std::ptrdiff_t>(index),
                held_.begin() + static_cast<std::ptrdiff_t>(index + 1),
                held_.begin() + static_cast<std::ptrdiff_t>(held_count_));
    --held_count_;
    if (held_count_ == 0)
        refused_.clear();  // a refusal still open here is never going to be released
    if (top && restore != host_.irql())
        host_.lower_irql(restore);
    return true;
}

}  // namespace sim
