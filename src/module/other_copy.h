#pragma once

#include <obs-module.h>

#include <string>

// Where another copy of this plug-in is loaded in the same OBS: the binary
// of a module other than `self` with the same file name (a copy installed
// system-wide and one in the user's plug-in folder are both loaded, and
// only the first can listen). Empty when there is none.
std::string otherLoadedCopy(obs_module_t *self);
