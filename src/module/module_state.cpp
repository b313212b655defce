/*
 * Holds the single ModuleState and a mutex-guarded pointer that lets other threads post work to
 * the link server's thread. publishLinkServer and postToLinkServer share publishedMutex, so
 * clearing the pointer waits for any post in progress. restartLinkServer listens with the current
 * config and, when that fails, records another loaded copy.
 */
#include "module/module_state.h"

#include "common/link_log.h"
#include "config/link_config.h"
#include "module/other_copy.h"
#include "server/link_server.h"

#include <obs-module.h>

#include <QMetaObject>
#include <QObject>

#include <mutex>

namespace {
std::mutex publishedMutex;
LinkServer *publishedServer = nullptr;
}

void publishLinkServer(LinkServer *server)
{
	std::lock_guard<std::mutex> lock(publishedMutex);
	publishedServer = server;
}

bool postToLinkServer(const std::function<void()> &work)
{
	std::lock_guard<std::mutex> lock(publishedMutex);
	if (!publishedServer)
		return false;
	// The lock covers only the queuing; the work runs later on the server's thread.
	QMetaObject::invokeMethod(publishedServer, work, Qt::QueuedConnection);
	return true;
}

ModuleState &moduleState()
{
	static ModuleState state;
	return state;
}

bool restartLinkServer()
{
	LinkServer *server = moduleState().linkServer.get();
	if (!server)
		return false;
	const LinkConfig &config = linkConfig();
	const bool listening = server->listen(config.port, config.allowLan);
	ModuleState &state = moduleState();
	// Searched only on failure; a successful listen clears any earlier finding.
	state.otherCopy = listening ? std::string()
				    : otherLoadedCopy(obs_current_module());
	if (!state.otherCopy.empty()) {
		const char *self =
			obs_get_module_binary_path(obs_current_module());
		linkLog(LOG_WARNING,
			"another copy of Tessil Link is loaded in this OBS and serves the link: %s; this copy (%s) stays off. Remove one of the two",
			state.otherCopy.c_str(), self ? self : "?");
	}
	return listening;
}

int linkedClientCount()
{
	LinkServer *server = moduleState().linkServer.get();
	return server ? server->linkedCount() : 0;
}
