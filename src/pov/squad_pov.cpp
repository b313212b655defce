/*
 * Shows and hides full-screen squad POV sources through one pending step on a single-shot timer.
 * showPov and hidePov each bump a generation counter and schedule a step that acts only if no
 * later request has bumped it since. A show step first makes the dual window give way, and a hide
 * step brings it back. setPovSourceShown changes visibility in every scene and in the program
 * copy, and mutes hidden sources.
 */
#include "pov/squad_pov.h"

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <functional>
#include <vector>

#include "config/link_config.h"
#include "common/link_log.h"
#include "obs/scene_lookup.h"
#include "pov/dual_pov.h"
#include "obs/frontend_scenes.h"
#include "pov/pov_flags.h"

namespace {
// The one pending step: a later request replaces it, so superseded steps
// (each with a delay of up to about 24 days) never pile up in memory.
QPointer<QTimer> &stepTimer()
{
	static QPointer<QTimer> timer;
	return timer;
}

std::function<void()> &pendingStep()
{
	static std::function<void()> step;
	return step;
}

void runLater(int ms, std::function<void()> step)
{
	startPov();
	pendingStep() = std::move(step);
	// Restarting the single-shot timer drops the earlier wait, so only the latest step runs.
	stepTimer()->start(ms);
}

void runPendingStep()
{
	std::function<void()> step;
	// Taken out before running, so a step that schedules another does not overwrite itself
	// mid-call.
	step.swap(pendingStep());
	if (step)
		step();
}

void setShownIn(obs_scene_t *scene, const std::string &name, bool shown)
{
	// Dual windows show the same source and are left as they are.
	for (const SceneItemRef &item : sceneItems(scene))
		if (itemSourceName(item) == name && !isDualPovWindow(item))
			obs_sceneitem_set_visible(item, shown);
}

void showStep(const std::string &name, uint32_t generation)
{
	SquadPovState &state = squadPovState();
	if (generation != state.povGeneration)
		return;
	dualMakeWay();
	// A copy: the list may not change under the walk, but stay safe.
	const std::vector<std::string> sources = linkConfig().povSources;
	// Only the requested source ends up shown; every other listed source is hidden.
	for (const std::string &listed : sources)
		setPovSourceShown(listed, listed == name);
	setPovShown(true);
	state.povShownAtMs = QDateTime::currentMSecsSinceEpoch();
	linkLog(LOG_INFO, "POV: showing %s", name.c_str());
}

void hideStep(uint32_t generation, int backDelayMs)
{
	if (generation != squadPovState().povGeneration)
		return;
	const std::vector<std::string> sources = linkConfig().povSources;
	for (const std::string &listed : sources)
		setPovSourceShown(listed, false);
	setPovShown(false);
	linkLog(LOG_INFO, "POV: back to your own view");
	dualReturnAfterSwap(backDelayMs);
}
}

SquadPovState &squadPovState()
{
	static SquadPovState state;
	return state;
}

void startPov()
{
	if (stepTimer())
		return;
	auto *timer = new QTimer();
	timer->setSingleShot(true);
	timer->setTimerType(Qt::PreciseTimer);
	// The timer is its own connection context, so deleting it also drops the connection; the
	// QPointer turns null if the timer is deleted.
	QObject::connect(timer, &QTimer::timeout, timer, runPendingStep);
	stepTimer() = timer;
}

void stopPov()
{
	delete stepTimer().data();
	stepTimer() = nullptr;
	pendingStep() = nullptr;
}

bool povStepPending()
{
	return stepTimer() && stepTimer()->isActive();
}

CommandError showPov(int slot, int delayMs)
{
	const std::vector<std::string> &sources = linkConfig().povSources;
	if (sources.empty())
		return CommandError(
			"no_pov_sources",
			QStringLiteral(
				"no squad POV sources chosen (Tools > Tessil Link)"));

	const int position = std::clamp(slot, 0, int(sources.size()) - 1);
	const std::string name = sources[size_t(position)];
	// The step captures this number; any later showPov or hidePov makes it stale, and the step
	// then returns without acting.
	const uint32_t generation = ++squadPovState().povGeneration;
	runLater(std::max(delayMs, 0),
		 [name, generation]() { showStep(name, generation); });
	return CommandError();
}

void hidePov(int delayMs, int minShownMs)
{
	const uint32_t generation = ++squadPovState().povGeneration;
	const PovHideTiming timing =
		povHideTiming(delayMs, minShownMs, squadPovState().povShownAtMs,
			      QDateTime::currentMSecsSinceEpoch());
	const int backDelayMs = timing.backDelayMs;
	runLater(timing.waitMs, [generation, backDelayMs]() {
		hideStep(generation, backDelayMs);
	});
}

PovHideTiming povHideTiming(int delayMs, int minShownMs, int64_t shownAtMs,
			    int64_t nowMs)
{
	// Time still owed to the minimum display: e.g. a minimum of 3000, shown at 10000 and now 11000
	// gives 2000, so a 500 ms delay waits 2000.
	const int64_t remaining =
		std::max<int64_t>(int64_t(minShownMs) + shownAtMs - nowMs, 0);
	const int64_t wait = std::max<int64_t>(delayMs, remaining);
	// The wait is capped to fit an int, and the dual window returns 500 ms after the hide only
	// when a delay was asked for.
	return {int(std::min<int64_t>(wait, INT_MAX)), delayMs > 0 ? 500 : 0};
}

void setPovSourceShown(const std::string &name, bool shown)
{
	{
		FrontendScenes scenes;
		for (size_t i = 0; i < scenes.size(); i++)
			setShownIn(obs_scene_from_source(scenes[i]), name,
				   shown);
	}
	OBSSourceAutoRelease current = obs_frontend_get_current_scene();
	OBSSourceAutoRelease duplicate = programDuplicate(current);
	if (duplicate)
		setShownIn(obs_scene_from_source(duplicate), name, shown);

	OBSSourceAutoRelease source = obs_get_source_by_name(name.c_str());
	// Hidden sources are muted, and the shown one is unmuted.
	if (source)
		obs_source_set_muted(source, !shown);
}
