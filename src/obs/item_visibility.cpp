/*
 * Shows, hides or toggles the scene items that display a named source, either in one scene plus
 * its program duplicate or across all scenes, and writes the outcome into a JSON object.
 * collectInScene resolves the scene and gathers the items, returning a coded error when the scene
 * or the source is missing. With allScenes, each source is also muted when hidden and unmuted when
 * shown.
 */
#include "obs/item_visibility.h"

#include <obs-frontend-api.h>

#include "obs/scene_lookup.h"

namespace {
// The items of one scene showing `name`, then those of its program copy.
CommandError collectInScene(const QString &sceneName, const std::string &name,
			    SceneItemList &items)
{
	// An empty name means the current scene; in both cases the reference is released by
	// OBSSourceAutoRelease.
	OBSSourceAutoRelease scene =
		sceneName.isEmpty()
			? OBSSourceAutoRelease(obs_frontend_get_current_scene())
			: findSceneByName(sceneName);
	if (!scene)
		return sceneName.isEmpty()
			       ? CommandError(
					 "no_current_scene",
					 QStringLiteral("no current scene"))
			       : CommandError(
					 "scene_not_found",
					 QStringLiteral("no scene named ") +
						 sceneName);

	items = findItemsByName(obs_scene_from_source(scene), name);
	OBSSourceAutoRelease duplicate = programDuplicate(scene);
	if (duplicate) {
		const SceneItemList copies =
			findItemsByName(obs_scene_from_source(duplicate), name);
		items.insert(items.end(), copies.begin(), copies.end());
	}
	if (items.empty())
		return CommandError(
			"source_not_found",
			QStringLiteral("no source named ") +
				QString::fromStdString(name) +
				QStringLiteral(" in scene ") +
				QString::fromStdString(sourceName(scene)));
	return CommandError();
}
}

CommandError setItemVisible(const QString &scene, const QString &name, int mode,
			    bool allScenes, QJsonObject &data)
{
	// Set to false first, so every early error return still reports found.
	data.insert(QStringLiteral("found"), false);
	const std::string sourceNameUtf8 = name.toStdString();
	if (sourceNameUtf8.empty())
		return CommandError("source_name_missing",
				    QStringLiteral("no source name given"));

	SceneItemList items;
	if (allScenes) {
		items = findItemsInAllScenes(sourceNameUtf8);
		if (items.empty())
			return CommandError(
				"source_not_found",
				QStringLiteral("no source named ") + name +
					QStringLiteral(" in any scene"));
	} else {
		const CommandError error =
			collectInScene(scene, sourceNameUtf8, items);
		if (error.failed())
			return error;
	}

	// Toggle follows the first item: if it is shown and a later one is hidden, both end hidden.
	const bool visible = mode < 0 ? !obs_sceneitem_visible(items.front())
				      : mode == VisibilityShow;
	for (const SceneItemRef &item : items) {
		obs_sceneitem_set_visible(item, visible);
		if (allScenes)
			obs_source_set_muted(obs_sceneitem_get_source(item),
					     !visible);
	}
	data.insert(QStringLiteral("found"), true);
	data.insert(QStringLiteral("visible"), visible);
	return CommandError();
}
