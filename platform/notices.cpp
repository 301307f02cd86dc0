// The board's notices to the program.
#include "platform/notices.h"

#include <mutex>

namespace platform {

namespace {
std::mutex g_listener_mutex;
NoticeListener g_listener;
} // namespace

void set_notice_listener(NoticeListener listener) {
    std::lock_guard lock(g_listener_mutex);
    g_listener = std::move(listener);
}

void notify(Notice notice) {
    NoticeListener listener;
    {
        std::lock_guard lock(g_listener_mutex);
        // The listener is copied under the lock and called after it is released, so a listener may
        // itself call set_notice_listener without deadlocking on this mutex.
        listener = g_listener;
    }
    if (listener) {
        listener(notice);
    }
}

} // namespace platform
