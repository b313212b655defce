#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "common/command_error.h"

// Elements one "overlays.install" may carry; a longer list is refused whole.
constexpr int maxOverlaysPerRequest = 32;

// Whether this OBS can make browser sources (it has obs-browser).
bool browserSourcesAvailable();

// "overlays.install": creates or updates one browser source per element of
// `sources` ({"name", "url", "audio"}) and adds the missing ones to the
// current scene, fitted to the canvas. Fills {"added", "updated"}; an error
// text, with nothing changed, for too long a list or an OBS without
// browser sources.
CommandError installOverlays(const QJsonArray &sources, QJsonObject &data);
