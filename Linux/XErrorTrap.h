// Catches the X errors of the requests one thread makes on one connection while the trap lives,
// in place of Xlib's default handler, which ends the process. Errors of other connections or
// threads go to the handler that was there before (GDK's, for GTK's own connection).
// The thread that uses the connection; traps nest.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace linuxdesktop {

class XErrorTrap {
public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits for the server to have handled every request made so far (XSync), then gives what
    // failed, one description each ("BadValue (integer parameter out of range) in
    // XTEST.2"), and forgets them.
    std::vector<std::string> take();

private:
    friend int trapError(Display* display, XErrorEvent* error);
    struct Failure {
        unsigned char errorCode;
        unsigned char requestCode;
        unsigned char minorCode;
    };
    Display* display_;
    XErrorTrap* outer_;
    // Only noted in the handler, which may make no request; described by take().
    std::vector<Failure> failures_;
};

}  // namespace linuxdesktop
