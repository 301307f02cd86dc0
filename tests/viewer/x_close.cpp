// Closing a window the way a window manager does: a WM_DELETE_WINDOW client message. The X
// library is loaded at run time, so that the tests link without it; this file keeps the X
// headers and their macros away from the tests.
#include <string>

#include "x_session.h"

#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#include <dlfcn.h>

namespace test::x {

bool request_window_close(const std::string& display_name, unsigned long window) {
    void* library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return false;
    }
    const auto open_display = reinterpret_cast<decltype(&XOpenDisplay)>(::dlsym(library, "XOpenDisplay"));
    const auto intern_atom = reinterpret_cast<decltype(&XInternAtom)>(::dlsym(library, "XInternAtom"));
    const auto send_event = reinterpret_cast<decltype(&XSendEvent)>(::dlsym(library, "XSendEvent"));
    const auto sync = reinterpret_cast<decltype(&XSync)>(::dlsym(library, "XSync"));
    const auto close_display = reinterpret_cast<decltype(&XCloseDisplay)>(::dlsym(library, "XCloseDisplay"));
    bool sent = false;
    if (open_display != nullptr && intern_atom != nullptr && send_event != nullptr && sync != nullptr &&
        close_display != nullptr) {
        if (Display* display = open_display(display_name.c_str()); display != nullptr) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = intern_atom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(intern_atom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            sent = send_event(display, window, False, NoEventMask, &event) != 0;
            sync(display, False);
            close_display(display);
        }
    }
    ::dlclose(library);
    return sent;
}

} // namespace test::x

#else

namespace test::x {

bool request_window_close(const std::string& /*display_name*/, unsigned long /*window*/) {
    return false;
}

} // namespace test::x

#endif
