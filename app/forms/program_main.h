// The program's start: the application object, the main window over the
// book table that the caller makes, and the message loop until the window
// closes.
//
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY set, and no Qt
// platform chosen) the program says so, runs on Qt's offscreen platform and
// saves a picture of its window instead of waiting for a person. The option
// "--screenshot FILE" does the same on any platform. In that mode message
// boxes are written to the standard error stream, since nobody could close
// them, and the password and login dialogs are not shown (an encrypted table
// fails with the engine's error).
#pragma once

#include <functional>
#include <string>

namespace kelpar::reader {

class TBookSource;

inline constexpr const char* kDefaultScreenshot = "verdanthe-screenshot.png";

struct TProgramOptions {
    std::string Screenshot;  // empty: run for a person
    bool Offscreen = false;  // no display: the offscreen platform
    std::string Error;       // a usage error, to print before leaving
};

// True when a window system can be reached, or a Qt platform was chosen.
bool HasDisplay();
TProgramOptions ParseProgramOptions(int argc, char** argv, bool has_display);

// Runs the program; make_table gives the window its book table.
int ProgramMain(int argc, char** argv, const std::function<TBookSource*()>& make_table);

}  // namespace kelpar::reader
