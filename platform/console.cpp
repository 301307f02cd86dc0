// The console keyboard: a queue of key bytes fed by the viewer, by tests and by the shared
// pin bank's key ring.
#include "platform/console.h"

#include "platform/board.h"
#include "platform/board_impl.h"

namespace platform {

namespace {
// How often a waiting reader looks at the shared key ring, which has no way to wake it.
constexpr std::chrono::milliseconds kRingPoll{1};
} // namespace

void KeyQueue::push(uint8_t key) {
    {
        std::lock_guard lock(mutex_);
        keys_.push_back(key);
    }
    cv_.notify_all();
}

void KeyQueue::drain_ring_locked() {
    if (ring_ == nullptr) {
        return;
    }
    uint8_t key = 0;
    while (ring_->key_pop(key)) {
        keys_.push_back(key);
    }
}

bool KeyQueue::pressed() {
    std::lock_guard lock(mutex_);
    drain_ring_locked();
    return !keys_.empty();
}

uint8_t KeyQueue::read(const Board& board) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (board.stopped()) {
            throw Shutdown{};
        }
        drain_ring_locked();
        if (!keys_.empty()) {
            const uint8_t key = keys_.front();
            keys_.pop_front();
            return key;
        }
        if (ring_ != nullptr) {
            cv_.wait_for(lock, kRingPoll);
        } else {
            cv_.wait(lock);
        }
    }
}

void KeyQueue::wake() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

} // namespace platform

bool ConsoleKeyPressed() {
    return platform::Board::current().impl().keys->pressed();
}

uint8_t ConsoleReadKey() {
    platform::Board& board = platform::Board::current();
    return board.impl().keys->read(board);
}
