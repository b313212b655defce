// Events and replies on one connection: what a request's own handling
// raises follows its reply; what happens while a handler waits on an OBS
// dialog is not held back until the dialog closes.

#include <QTimer>

#include "frontend_double.h"
#include "server_fixture.h"
#include "wait.h"

namespace {
QJsonObject event(const char *name, QJsonObject members = QJsonObject())
{
	members.insert("op", "event");
	members.insert("event", name);
	return members;
}

QJsonObject request(int id, const char *cmd)
{
	return QJsonObject{{"op", "req"}, {"id", id}, {"cmd", cmd}};
}

const QJsonObject okReply(int id)
{
	return QJsonObject{{"op", "res"}, {"id", id}, {"ok", true}};
}
}

using EventOrderTest = LinkServerTest;

TEST_F(EventOrderTest, AnEventARequestRaisesFollowsItsReply)
{
	WsClient requester, other;
	ASSERT_TRUE(requester.openAndLink(port, linkTestToken));
	ASSERT_TRUE(other.openAndLink(port, linkTestToken));
	// OBS raises its replay buffer event inside the start call.
	frontend::onReplayBufferStart(
		[&] { server->broadcastEvent("replay.started", {}); });

	requester.sendJson(request(7, "replay.start"));
	EXPECT_EQ(requester.next(), okReply(7));
	EXPECT_EQ(requester.next(), event("replay.started"));
	EXPECT_EQ(other.next(), event("replay.started"));

	// Several events, one request: all after the reply, in their order.
	frontend::onReplayBufferStart([&] {
		server->broadcastEvent("replay.started", {});
		server->broadcastEvent("scene.changed", {{"name", "A"}});
	});
	requester.sendJson(request(8, "replay.start"));
	EXPECT_EQ(requester.next(), okReply(8));
	EXPECT_EQ(requester.next(), event("replay.started"));
	EXPECT_EQ(requester.next(), event("scene.changed", {{"name", "A"}}));
	pumpEvents(50);
	EXPECT_TRUE(requester.messages.isEmpty());
}

TEST_F(EventOrderTest, EventsWhileADialogIsOpenAreNotHeldBack)
{
	WsClient requester, other;
	ASSERT_TRUE(requester.openAndLink(port, linkTestToken));
	ASSERT_TRUE(other.openAndLink(port, linkTestToken));

	bool seenDuringDialog = false;
	frontend::onReplayBufferStart([&] {
		// The dialog's event loop: the streamer switches scenes meanwhile.
		QTimer::singleShot(5, [&] {
			server->broadcastEvent("scene.changed",
					       {{"name", "B"}});
		});
		seenDuringDialog =
			waitUntil([&] { return !other.messages.isEmpty(); });
	});
	requester.sendJson(request(3, "replay.start"));

	EXPECT_EQ(requester.next(), event("scene.changed", {{"name", "B"}}));
	EXPECT_EQ(requester.next(), okReply(3));
	EXPECT_TRUE(seenDuringDialog);
	EXPECT_EQ(other.next(), event("scene.changed", {{"name", "B"}}));
}
