#pragma once

#include <functional>

// Two process-wide flags, touched only on the user-interface thread.
struct PovFlags {
	// A squad POV source is shown full-screen.
	bool povShown = false;
	// The linked application wants the dual POV window.
	bool dualShown = false;
};

enum class PovFlag { PovShown, DualShown };
using PovFlagWatcher = std::function<void(PovFlag flag, bool value)>;

const PovFlags &povFlags();
// Each setter tells the watcher when the flag's value changes, whatever
// changed it (a request, a deferred step, a scene collection switch).
void setPovShown(bool shown);
void setDualShown(bool shown);
// One watcher at a time; an empty one stops the calls.
void watchPovFlags(PovFlagWatcher watcher);
