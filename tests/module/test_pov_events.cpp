// "pov.changed" and "dual.changed": sent to every linked client when the
// state that status reports as povShown and dualShown changes, after the
// reply of the request that changed it, and also when something else
// changed it (a delayed step, a scene collection switch).

#include <gtest/gtest.h>

#include <obs.hpp>

#include <QJsonArray>
#include <QJsonObject>

#include "frontend_double.h"
#include "loaded_module.h"
#include "test_kinds.h"
#include "wait.h"

namespace {
QJsonObject event(const char *name, bool shown)
{
	return QJsonObject{{"op", "event"}, {"event", name}, {"shown", shown}};
}

QJsonObject okReply(int id)
{
	return QJsonObject{{"op", "res"}, {"id", id}, {"ok", true}};
}

class PovEvents : public LoadedModule {
protected:
	void SetUp() override
	{
		LoadedModule::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_TRUE(startVideoForSceneItems());
		obs_scene_t *main =
			obs_scene_from_source(frontend::addScene("Main"));
		for (const char *name : {"Cam A", "Cam B"}) {
			sources.emplace_back(obs_source_create(
				TEST_FEED_KIND, name, nullptr, nullptr));
			obs_sceneitem_set_visible(
				obs_scene_add(main, sources.back()), false);
		}
		load({{"povSources",
		       QJsonArray{QJsonObject{{"name", "Cam A"}},
				  QJsonObject{{"name", "Cam B"}}}}});
		ASSERT_TRUE(app.openAndLink(port, "tok"));
		ASSERT_TRUE(other.openAndLink(port, "tok"));
	}

	void TearDown() override
	{
		sources.clear();
		LoadedModule::TearDown();
	}

	// Sends a request and returns what the app received once `count`
	// messages came (its reply first, when all is well) and 50 ms more.
	QList<QJsonObject> send(int id, const char *cmd, QJsonObject args,
				int count = 1)
	{
		app.sendJson(QJsonObject{{"op", "req"},
					 {"id", id},
					 {"cmd", cmd},
					 {"args", args}});
		return received(count);
	}

	QList<QJsonObject> received(int count)
	{
		waitUntil([&] { return app.messages.size() >= count; });
		pumpEvents(50);
		QList<QJsonObject> all = app.messages;
		app.messages.clear();
		return all;
	}

	// The replies stripped of their data, for comparing with okReply.
	static QList<QJsonObject> withoutData(QList<QJsonObject> messages)
	{
		for (QJsonObject &message : messages)
			message.remove("data");
		return messages;
	}

	std::vector<OBSSourceAutoRelease> sources;
	WsClient app;
	WsClient other;
};
}

TEST_F(PovEvents, EachChangeIsSentOnceAfterItsReply)
{
	using List = QList<QJsonObject>;
	EXPECT_EQ(withoutData(send(1, "dual.show", {{"slot", 1}}, 2)),
		  List({okReply(1), event("dual.changed", true)}));
	// Shown already: the window moves, the state does not change.
	EXPECT_EQ(withoutData(send(2, "dual.show", {{"slot", 1}, {"x", 0.5}})),
		  List({okReply(2)}));
	// Told when the switch happens, after the delay.
	EXPECT_EQ(send(3, "pov.show", {{"slot", 0}, {"delayMs", 200}}, 2),
		  List({okReply(3), event("pov.changed", true)}));
	EXPECT_EQ(send(4, "pov.show", {{"slot", 1}}), List({okReply(4)}));
	EXPECT_EQ(send(5, "pov.hide", {}, 2),
		  List({okReply(5), event("pov.changed", false)}));
	EXPECT_EQ(send(6, "dual.hide", {}, 2),
		  List({okReply(6), event("dual.changed", false)}));
	EXPECT_EQ(send(7, "dual.hide", {}), List({okReply(7)}));

	// What the app was told, the other client was told too.
	waitUntil([&] { return other.messages.size() >= 4; });
	EXPECT_EQ(other.messages,
		  List({event("dual.changed", true), event("pov.changed", true),
			event("pov.changed", false),
			event("dual.changed", false)}));
}

TEST_F(PovEvents, ASceneCollectionSwitchTakesTheWindowAway)
{
	ASSERT_EQ(
		withoutData(send(1, "dual.show", {{"slot", 0}}, 2)),
		QList<QJsonObject>({okReply(1), event("dual.changed", true)}));
	frontend::fireEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
	EXPECT_EQ(received(1),
		  QList<QJsonObject>({event("dual.changed", false)}));
	frontend::fireEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
	EXPECT_EQ(app.request("status").value("data").toObject().value(
			  "dualShown"),
		  false);
}
