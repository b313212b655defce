/*
 * Finds scenes, items and the program copy of the current scene, and puts the dual POV marker on
 * copies where libobs does not carry it over. Item lists are vectors of references taken during
 * libobs enumeration, so callers may keep them after the enumeration ends. programDuplicate is the
 * path to the studio-mode copy: it checks that the copy belongs to the given scene and, on a
 * libobs that loses item settings, marks its windows through markWindowCopies before returning it.
 * findItemsInAllScenes and markProgramWindowCopies both go through it.
 */
#include "obs/scene_lookup.h"

#include <obs-frontend-api.h>

#include "obs/frontend_scenes.h"

namespace {
bool appendItem(obs_scene_t *, obs_sceneitem_t *item, void *param)
{
	// Each element takes its own reference to the item; returning true keeps the enumeration
	// going.
	static_cast<SceneItemList *>(param)->emplace_back(item);
	return true;
}

void append(SceneItemList &to, const SceneItemList &from)
{
	to.insert(to.end(), from.begin(), from.end());
}

bool sameVec2(const vec2 &a, const vec2 &b)
{
	return a.x == b.x && a.y == b.y;
}

// Everything obs_scene_duplicate copies of an item that the user sees.
bool sameItemLayout(obs_sceneitem_t *a, obs_sceneitem_t *b)
{
	vec2 posA, posB, scaleA, scaleB, boundsA, boundsB;
	obs_sceneitem_get_pos(a, &posA);
	obs_sceneitem_get_pos(b, &posB);
	obs_sceneitem_get_scale(a, &scaleA);
	obs_sceneitem_get_scale(b, &scaleB);
	obs_sceneitem_get_bounds(a, &boundsA);
	obs_sceneitem_get_bounds(b, &boundsB);
	obs_sceneitem_crop cropA, cropB;
	obs_sceneitem_get_crop(a, &cropA);
	obs_sceneitem_get_crop(b, &cropB);
	return sameVec2(posA, posB) && sameVec2(scaleA, scaleB) &&
	       sameVec2(boundsA, boundsB) &&
	       obs_sceneitem_get_rot(a) == obs_sceneitem_get_rot(b) &&
	       obs_sceneitem_get_alignment(a) ==
		       obs_sceneitem_get_alignment(b) &&
	       obs_sceneitem_get_bounds_type(a) ==
		       obs_sceneitem_get_bounds_type(b) &&
	       obs_sceneitem_get_bounds_alignment(a) ==
		       obs_sceneitem_get_bounds_alignment(b) &&
	       obs_sceneitem_visible(a) == obs_sceneitem_visible(b) &&
	       cropA.left == cropB.left && cropA.top == cropB.top &&
	       cropA.right == cropB.right && cropA.bottom == cropB.bottom;
}
}

CanvasSize canvasSize()
{
	obs_video_info info = {};
	if (!obs_get_video_info(&info))
		return {1920, 1080};
	return {info.base_width, info.base_height};
}

std::string sourceName(obs_source_t *source)
{
	// A null source, or one without a name, yields the empty string, so callers can compare names
	// without null checks.
	const char *name = source ? obs_source_get_name(source) : nullptr;
	return name ? name : "";
}

std::string itemSourceName(obs_sceneitem_t *item)
{
	return sourceName(obs_sceneitem_get_source(item));
}

bool isDualPovWindow(obs_sceneitem_t *item)
{
	OBSDataAutoRelease settings = obs_sceneitem_get_private_settings(item);
	return settings && obs_data_get_bool(settings, DUAL_POV_MARKER);
}

SceneItemList sceneItems(obs_scene_t *scene)
{
	SceneItemList items;
	if (scene)
		obs_scene_enum_items(scene, appendItem, &items);
	return items;
}

SceneItemList groupItems(obs_sceneitem_t *group)
{
	SceneItemList items;
	if (group)
		obs_sceneitem_group_enum_items(group, appendItem, &items);
	return items;
}

OBSSourceAutoRelease findSceneByName(const QString &name)
{
	const std::string wanted = name.toStdString();
	FrontendScenes scenes;
	// Returns on the first match, so of two scenes with one name the earlier front-end scene wins;
	// the extra reference is released by the caller's auto-release holder.
	for (size_t i = 0; i < scenes.size(); i++)
		if (sourceName(scenes[i]) == wanted)
			return obs_source_get_ref(scenes[i]);
	return nullptr;
}

OBSSourceAutoRelease programDuplicate(obs_source_t *scene)
{
	// Every condition below must hold; any failure means there is no separate program copy, and
	// null is returned.
	if (!scene || !obs_frontend_preview_program_mode_active())
		return nullptr;
	OBSSourceAutoRelease current = obs_frontend_get_current_scene();
	if (current.Get() != scene)
		return nullptr;
	OBSSourceAutoRelease channel = obs_get_output_source(0);
	if (!channel ||
	    obs_source_get_type(channel) != OBS_SOURCE_TYPE_TRANSITION)
		return nullptr;
	OBSSourceAutoRelease active = obs_transition_get_active_source(channel);
	// The active source must be a scene other than `scene` itself yet carry the same name, which
	// is how the copy is told apart from an unrelated scene on program.
	if (!active || active.Get() == scene || !obs_scene_from_source(active))
		return nullptr;
	if (sourceName(active) != sourceName(scene))
		return nullptr;
	// OBS puts a new copy on program as a transition starts and reports
	// the scene change only once it has ended: until then the copy's
	// windows may still be unmarked, and would pass for the streamer's.
	if (sceneCopiesLoseItemSettings())
		markWindowCopies(obs_scene_from_source(scene),
				 obs_scene_from_source(active));
	return active;
}

void markProgramWindowCopies()
{
	// Looking the copy up marks its windows.
	OBSSourceAutoRelease current = obs_frontend_get_current_scene();
	// Held only so the reference is released at the end; the call itself does the marking.
	OBSSourceAutoRelease duplicate = programDuplicate(current);
}

void markWindowCopies(obs_scene_t *original, obs_scene_t *duplicate)
{
	const SceneItemList from = sceneItems(original);
	const SceneItemList to = sceneItems(duplicate);
	// A different item count means the copy no longer matches place by place, so nothing is
	// marked.
	if (from.size() != to.size())
		return;
	// The window and the streamer's own item show the same source, so a
	// source per place cannot tell them apart: the streamer's items must
	// also be exactly as OBS copied them (a window may be mid-animation).
	// Any doubt, and nothing is marked: a streamer's item never is.
	for (size_t i = 0; i < from.size(); i++)
		if (itemSourceName(from[i]) != itemSourceName(to[i]) ||
		    (!isDualPovWindow(from[i]) &&
		     !sameItemLayout(from[i], to[i])))
			return;
	// Second pass, reached only when every pair matched: each window copy that lacks the marker
	// gets it, e.g. with windows at places 0 and 2 and place 2 already marked, only the copy at
	// place 0 is set.
	for (size_t i = 0; i < from.size(); i++) {
		if (!isDualPovWindow(from[i]) || isDualPovWindow(to[i]))
			continue;
		OBSDataAutoRelease settings =
			obs_sceneitem_get_private_settings(to[i]);
		obs_data_set_bool(settings, DUAL_POV_MARKER, true);
	}
}

SceneItemList findItemsByName(obs_scene_t *scene, const std::string &name)
{
	const SceneItemList top = sceneItems(scene);
	SceneItemList found;

	// Stage one takes top-level items of that source; dual windows are excluded because they show
	// the same source.
	for (const SceneItemRef &item : top)
		if (itemSourceName(item) == name && !isDualPovWindow(item))
			found.push_back(item);
	if (!found.empty())
		return found;

	// "group/child", trying each "/" from the left.
	for (size_t slash = name.find('/'); slash != std::string::npos;
	     slash = name.find('/', slash + 1)) {
		// For "a/b/c" this tries group "a" with child "b/c", then group "a/b" with child "c",
		// stopping at the first split that finds children.
		const std::string groupName = name.substr(0, slash);
		const std::string childName = name.substr(slash + 1);
		for (const SceneItemRef &item : top) {
			if (!obs_sceneitem_is_group(item) ||
			    itemSourceName(item) != groupName)
				continue;
			for (const SceneItemRef &child : groupItems(item))
				if (itemSourceName(child) == childName)
					found.push_back(child);
		}
		if (!found.empty())
			return found;
	}

	// Last stage: the whole name as a child of any group, reached only while found is still empty.
	for (const SceneItemRef &item : top)
		if (obs_sceneitem_is_group(item))
			for (const SceneItemRef &child : groupItems(item))
				if (itemSourceName(child) == name)
					found.push_back(child);
	return found;
}

SceneItemList findItemsInAllScenes(const std::string &name)
{
	SceneItemList found;
	{
		FrontendScenes scenes;
		for (size_t i = 0; i < scenes.size(); i++)
			append(found,
			       findItemsByName(obs_scene_from_source(scenes[i]),
					       name));
	}
	OBSSourceAutoRelease current = obs_frontend_get_current_scene();
	// In studio mode the program copy is searched too, so its items are returned along with the
	// scene's own.
	OBSSourceAutoRelease duplicate = programDuplicate(current);
	if (duplicate)
		append(found,
		       findItemsByName(obs_scene_from_source(duplicate), name));
	return found;
}
