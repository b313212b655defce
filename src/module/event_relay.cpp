/*
 * Relays OBS front-end events, squad and dual POV flag changes, and source renames to the linked
 * clients as named events. It also runs the module's own steps when loading finishes, when a scene
 * collection is swapped, and at exit. Each entry point first checks that ModuleState holds a
 * server, and does nothing without one. Scene-list changes go through queueScenesChanged, which
 * stays silent from the CHANGING event of a collection swap until its CHANGED event.
 */
#include "module/event_relay.h"

#include <obs.hpp>

#include <QJsonObject>
#include <QMetaObject>

#include "module/browser_dock.h"
#include "module/hotkeys.h"
#include "module/module_state.h"
#include "obs/scene_lookup.h"
#include "pov/dual_pov.h"
#include "server/link_server.h"

namespace {
// How long OBS's exit may wait for clients to take their last messages.
constexpr int exitDeliveryMs = 250;

// Callers check for the server first, since it is used here without a test.
void broadcast(const char *name, const QJsonObject &data = QJsonObject())
{
	moduleState().linkServer->broadcastEvent(QString::fromUtf8(name), data);
}

QString currentSceneName()
{
	// The front-end hands back a new reference, which OBSSourceAutoRelease releases; with no
	// current scene the name is empty, not null.
	OBSSourceAutoRelease scene = obs_frontend_get_current_scene();
	const char *name = scene ? obs_source_get_name(scene) : nullptr;
	return QString::fromUtf8(name ? name : "");
}

QString lastReplayPath()
{
	// The path belongs to the caller, so it is copied before bfree; a null path gives an empty
	// string.
	char *path = obs_frontend_get_last_replay();
	const QString text = QString::fromUtf8(path ? path : "");
	bfree(path);
	return text;
}
}

void onFrontendEvent(enum obs_frontend_event event, void *)
{
	ModuleState &state = moduleState();
	if (!state.linkServer)
		return;

	switch (event) {
	case OBS_FRONTEND_EVENT_STREAMING_STARTED:
		broadcast("stream.started");
		break;
	case OBS_FRONTEND_EVENT_STREAMING_STOPPED:
		broadcast("stream.stopped");
		break;
	case OBS_FRONTEND_EVENT_RECORDING_STARTED:
		broadcast("record.started");
		break;
	case OBS_FRONTEND_EVENT_RECORDING_STOPPED:
		broadcast("record.stopped");
		break;
	case OBS_FRONTEND_EVENT_SCENE_CHANGED:
		markProgramWindowCopies();
		broadcast("scene.changed", {{"name", currentSceneName()}});
		break;
	case OBS_FRONTEND_EVENT_STUDIO_MODE_ENABLED:
		markProgramWindowCopies();
		break;
	case OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED:
		queueScenesChanged();
		break;
	case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
		// Cleared before queueScenesChanged below, which would otherwise still see the swap and
		// send nothing.
		state.sceneCollectionChanging = false;
		resetDualPov();
		queueScenesChanged();
		break;
	case OBS_FRONTEND_EVENT_EXIT:
		// libobs frees every hotkey before it unloads the modules, so
		// their bindings can only be read now.
		saveHotkeyBindings();
		// Removed while the front-end can still take the call; exitHandled tells unloadTessilLink
		// not to repeat this or the save.
		obs_frontend_remove_event_callback(onFrontendEvent, nullptr);
		state.exitHandled = true;
		shutdownDualPov();
		// Broadcast before the server stops, and deliverBeforeExit lets clients take it for up to
		// exitDeliveryMs.
		broadcast("obs.exit");
		state.linkServer->deliverBeforeExit(exitDeliveryMs);
		state.linkServer->stop();
		break;
	case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTED:
		broadcast("replay.started");
		break;
	case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPED:
		broadcast("replay.stopped");
		break;
	case OBS_FRONTEND_EVENT_FINISHED_LOADING:
		clearDualLeftovers();
		startBrowserDock();
		queueScenesChanged();
		break;
	case OBS_FRONTEND_EVENT_REPLAY_BUFFER_SAVED:
		broadcast("replay.saved", {{"path", lastReplayPath()}});
		break;
	case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
		// Suppresses scenes.changed while the old collection is torn down; the CHANGED event
		// clears it and sends one.
		state.sceneCollectionChanging = true;
		resetDualPov();
		break;
	default:
		break;
	}
}

void onPovFlagChanged(PovFlag flag, bool value)
{
	if (!moduleState().linkServer)
		return;
	// PovShown maps to pov.changed, and any other flag to dual.changed.
	const QJsonObject members{{"shown", value}};
	if (flag == PovFlag::PovShown)
		broadcast("pov.changed", members);
	else
		broadcast("dual.changed", members);
}

void queueScenesChanged()
{
	ModuleState &state = moduleState();
	if (!state.linkServer || state.sceneCollectionChanging)
		return;
	state.linkServer->queueEvent(QStringLiteral("scenes.changed"));
}

void onSourceRename(void *, calldata_t *cd)
{
	auto *source = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
	if (!source)
		return;
	const obs_source_type type = obs_source_get_type(source);
	// Renames of other source types, such as filters or transitions, queue nothing.
	if (type != OBS_SOURCE_TYPE_INPUT && type != OBS_SOURCE_TYPE_SCENE)
		return;
	// libobs may rename on any thread: the rest happens on the server's,
	// and nothing is queued without a server.
	postToLinkServer(queueScenesChanged);
}
