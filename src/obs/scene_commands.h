#pragma once

#include <QJsonObject>
#include <QString>

// "scenes.list": every scene with the names of its items, top-most first.
QJsonObject listScenes();

// "scene.set" / "scene.current": switches to the scene named `name`. Fills
// "previous" in every case; an error text on failure. Returns once OBS
// reports the new scene as its current one.
QString setScene(const QString &name, QJsonObject &data);
