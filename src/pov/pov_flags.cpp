/*
 * Holds the two POV flags and a single watcher as function-local statics, and calls the watcher
 * only when a setter actually changes a value.
 */
#include "pov/pov_flags.h"

namespace {
PovFlags &flags()
{
	static PovFlags state;
	return state;
}

PovFlagWatcher &watcher()
{
	static PovFlagWatcher current;
	return current;
}

void change(bool &flag, PovFlag which, bool value)
{
	// Setting a flag to its current value tells nobody.
	if (flag == value)
		return;
	flag = value;
	// Copied: the watcher may replace itself.
	const PovFlagWatcher tell = watcher();
	if (tell)
		tell(which, value);
}
}

const PovFlags &povFlags()
{
	return flags();
}

void setPovShown(bool shown)
{
	change(flags().povShown, PovFlag::PovShown, shown);
}

void setDualShown(bool shown)
{
	change(flags().dualShown, PovFlag::DualShown, shown);
}

void watchPovFlags(PovFlagWatcher next)
{
	watcher() = std::move(next);
}
