#pragma once

#include <QJsonObject>
#include <QString>

#include "common/command_error.h"

// "scenes.list": every scene with the names of its items, top-most first.
QJsonObject listScenes();

// "scene.set" / "scene.current": switches to the scene named `name`. Fills
// "previous" in every case; an error text on failure. Returns once OBS
// reports the new scene as its current one.
CommandError setScene(const QString &name, QJsonObject &data);
