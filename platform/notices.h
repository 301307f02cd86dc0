// Moments of the board that a person running the program should hear of, in the board's own
// voice on stderr (not the system's start-up log): the platform sees them in the calls the
// system makes. Only the program listens; a test board has no listener.
#pragma once

#include <functional>

namespace platform {

enum class Notice {
    DriveMissing,      // the system looked for drive C: and its folder is not there
    ComputerResetDone, // the computer's reset line was released: the link is served from now on
    MainThreadHalted,  // the system halted its main thread for good
};

using NoticeListener = std::function<void(Notice)>;

// The listener for every notice from now on (an empty one: none).
void set_notice_listener(NoticeListener listener);
// Tells the listener, if there is one.
void notify(Notice notice);

} // namespace platform
