/*
 * Answers the scene commands: listScenes builds a JSON list of the front-end scenes with their
 * item names and the current scene, and setScene switches the current scene after checking the
 * name and, in studio mode, that no transition is running. Item names come from listedItemNames in
 * the same form the item lookup accepts, and dual POV windows are left out of them.
 */
#include "obs/scene_commands.h"

#include <obs-frontend-api.h>

#include <QJsonArray>
#include <QSet>

#include "common/link_log.h"
#include "obs/frontend_scenes.h"
#include "obs/scene_lookup.h"

namespace {
// Names under which "item.visible" finds the scene's items: top-most first,
// each group followed by "group/child" for its children, each name once.
QJsonArray listedItemNames(obs_scene_t *scene)
{
	QJsonArray names;
	QSet<QString> listed;
	// Keeps only the first occurrence of a name, so two items of one source appear once.
	auto list = [&](const std::string &name) {
		const QString text = QString::fromStdString(name);
		if (!listed.contains(text)) {
			listed.insert(text);
			names.append(text);
		}
	};

	const SceneItemList items = sceneItems(scene);
	// Walks backwards because sceneItems lists bottom to top, and the reverse gives top-most
	// first.
	for (auto item = items.rbegin(); item != items.rend(); ++item) {
		if (isDualPovWindow(*item))
			continue;
		const std::string name = itemSourceName(*item);
		if (!name.empty())
			list(name);
		if (!obs_sceneitem_is_group(*item))
			continue;
		const SceneItemList children = groupItems(*item);
		for (auto child = children.rbegin(); child != children.rend();
		     ++child) {
			const std::string childName = itemSourceName(*child);
			if (!childName.empty())
				list(name + "/" + childName);
		}
	}
	return names;
}

bool transitionInProgress()
{
	// Channel 0 holds the program transition; with no transition there, nothing counts as in
	// progress.
	OBSSourceAutoRelease channel = obs_get_output_source(0);
	if (!channel ||
	    obs_source_get_type(channel) != OBS_SOURCE_TYPE_TRANSITION)
		return false;
	const float time = obs_transition_get_time(channel);
	// Transition time runs from 0 to 1, and only a value strictly between, e.g. 0.4, means a
	// transition is mid-way.
	return time > 0.0f && time < 1.0f;
}
}

QJsonObject listScenes()
{
	QJsonArray scenes;
	{
		FrontendScenes list;
		for (size_t i = 0; i < list.size(); i++)
			scenes.append(QJsonObject{
				{"name",
				 QString::fromStdString(sourceName(list[i]))},
				{"items", listedItemNames(obs_scene_from_source(
						  list[i]))},
			});
	}
	OBSSourceAutoRelease current = obs_frontend_get_current_scene();
	return QJsonObject{
		{"current", QString::fromStdString(sourceName(current))},
		{"scenes", scenes},
	};
}

CommandError setScene(const QString &name, QJsonObject &data)
{
	OBSSourceAutoRelease current = obs_frontend_get_current_scene();
	const std::string previous = sourceName(current);
	// Filled before any check, so every return, error or not, carries the previous scene.
	data.insert(QStringLiteral("previous"),
		    QString::fromStdString(previous));

	OBSSourceAutoRelease target = findSceneByName(name);
	if (!target)
		return name.isEmpty()
			       ? CommandError(
					 "scene_name_missing",
					 QStringLiteral("no scene name given"))
			       : CommandError(
					 "scene_not_found",
					 QStringLiteral("no scene named ") +
						 name);
	// Asking for the scene already shown succeeds without touching OBS.
	if (target.Get() == current.Get())
		return CommandError();
	if (obs_frontend_preview_program_mode_active() &&
	    transitionInProgress())
		return CommandError(
			"transition_in_progress",
			QStringLiteral(
				"OBS is in the middle of a transition; try again"));

	// OBS stores the new scene before the call returns: the reply, sent
	// after this, is then true for anyone who asks OBS.
	obs_frontend_set_current_scene(target);
	linkLog(LOG_INFO, "scene: %s -> %s", previous.c_str(),
		sourceName(target).c_str());
	return CommandError();
}
