#pragma once

// What obs_scene_duplicate keeps of a scene's items across libobs versions.
// libobs 29 leaves the items' private settings behind; from 30 on the copy
// has them too (30.2.3 and 32.2.2 measured).

#include <obs.h>

constexpr bool sceneCopiesLoseItemSettings()
{
#if LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(30, 0, 0)
	return false;
#else
	return true;
#endif
}
