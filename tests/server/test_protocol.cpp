/*
 * Drives the link server over real WebSocket connections to check its handshake and event
 * delivery. The first message must be an auth op whose token matches byte for byte; the server
 * then answers with a ready status and logs the client's version. Any other first message gets a
 * denied reply, one warning and a closed connection. Each test opens WsClient or RawClient
 * connections against the fixture's port, sends JSON or raw frames, and checks replies, captured
 * log lines, the frontend double's counters and the server's client list. Between cases a test
 * aborts its client and waits for the server to drop it, so the next case starts with no clients.
 */
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

#include "config/link_config.h"
#include "frontend_double.h"
#include "log_capture.h"
#include "pov/pov_flags.h"
#include "server_fixture.h"
#include "wait.h"

namespace {
// The expected text of the one warning a refused client leaves, shared by the denial tests.
const std::string refusedLine = logged("refused a client with a wrong token");
// The whole reply to a refused first message: any extra member fails the comparison.
const QJsonObject denied{{"op", "denied"}};

// Sends raw text instead of a QJsonObject, so malformed or oddly typed auth messages reach the
// server exactly as written.
void sendText(WsClient &client, const QByteArray &text)
{
	client.socket.sendTextMessage(QString::fromUtf8(text));
}
}

using ProtocolTest = LinkServerTest;

TEST_F(ProtocolTest, ReadyCarriesTheWholeStatusAndTheVersionIsLogged)
{
	// Every value set here reappears in the ready reply below, so the reply is checked against the
	// real status sources.
	frontend::setStreaming(true);
	frontend::setReplayBufferActive(true);
	setPovShown(true);
	linkConfig().povSources = {"Cam A", "Cam B"};
	const QJsonObject status{
		{"op", "ready"},
		{"streaming", true},
		{"recording", false},
		{"replayBuffer", true},
		{"canvas", QJsonObject{{"w", 1920}, {"h", 1080}}},
		{"povShown", true},
		{"dualShown", false},
		{"browserSources", true},
		{"povSources", QJsonArray{"Cam A", "Cam B"}},
	};

	// Without a current scene there is no "scene" member at all.
	for (const bool withScene : {false, true}) {
		SCOPED_TRACE(withScene ? "scene" : "no scene");
		// Each pass counts its own version line, so the previous pass's line must not be counted.
		clearCapturedLog();
		QJsonObject expected = status;
		if (withScene) {
			frontend::addScene("Main");
			expected.insert("scene", "Main");
		}
		WsClient client;
		ASSERT_TRUE(client.open(port));
		// The reply is compared as a whole object: a member that is missing or extra fails. The
		// second pass only adds "scene".
		EXPECT_EQ(client.authenticate(linkTestToken, "1.2"), expected);
		EXPECT_EQ(countLogLines(LOG_INFO, logged("Tessil 1.2 linked")),
			  1);
		EXPECT_EQ(server->linkedCount(), 1);
		// The server keeps the client's app name on its record of the linked client.
		EXPECT_EQ(record(0)->app, "tests");
		ASSERT_NO_FATAL_FAILURE(expectNothingPending(client));
		// Aborting drops the connection at once. Waiting for an empty client list keeps the second
		// pass from seeing two linked clients.
		client.socket.abort();
		ASSERT_TRUE(waitUntil(
			[&] { return server->clientList().empty(); }));
	}
}

TEST_F(ProtocolTest, AnyOtherFirstMessageIsDeniedAndClosed)
{
	QByteArray wrongToken = linkTestToken;
	// Flips exactly one byte, at index 5, to another letter, so only the content differs and the
	// length stays right.
	wrongToken[5] = wrongToken[5] == 'a' ? 'b' : 'a';
	// Covers a wrong token, a token of another JSON type, null and missing tokens, a request
	// before linking, the op in other letter case, no op, a numeric op and an empty object.
	const QByteArray cases[] = {
		R"({"op":"auth","token":")" + wrongToken + R"("})",
		R"({"op":"auth","token":12345,"version":"1.2"})",
		R"({"op":"auth","token":null})",
		R"({"op":"auth"})",
		R"({"op":"req","id":1,"cmd":"replay.start"})",
		R"({"op":"AUTH","token":")" + QByteArray(linkTestToken) +
			R"("})",
		R"({"token":")" + QByteArray(linkTestToken) + R"("})",
		R"({"op":1,"token":")" + QByteArray(linkTestToken) + R"("})",
		"{}",
	};
	for (const QByteArray &text : cases) {
		SCOPED_TRACE(text.toStdString());
		clearCapturedLog();
		WsClient client;
		ASSERT_TRUE(client.open(port));
		sendText(client, text);
		EXPECT_EQ(client.next(), denied);
		// After denied the server closes the connection, and nothing else may arrive before the
		// close.
		EXPECT_TRUE(client.waitDisconnected());
		EXPECT_TRUE(client.messages.isEmpty());
		EXPECT_EQ(countLogLines(LOG_WARNING, refusedLine), 1);
		EXPECT_TRUE(waitUntil(
			[&] { return server->clientList().empty(); }));
	}
	// The replay.start request sent as a first message must not have run.
	EXPECT_EQ(frontend::replayStartCount(), 0);
	// A refused client never linked, so no disconnect line is logged for it.
	EXPECT_EQ(countLogLines(LOG_INFO, logged("Tessil disconnected")), 0);
}

TEST_F(ProtocolTest, TokenMustMatchInLengthAndEveryByte)
{
	// Compared as UTF-8 bytes: a token outside ASCII works too.
	const std::string token = "T\xc3\xb6k\xe2\x82\xacn-42";
	// Undefined marks a case whose auth message leaves out the token member entirely.
	const QJsonValue missing = QJsonValue::Undefined;
	struct Case {
		const char *name;
		std::string configured;
		QJsonValue presented;
		bool linked;
	};
	// The prefix and one-more cases show that length is compared as well as content. The
	// letter-case case shows there is no case folding.
	const Case cases[] = {
		{"right token", token, QString::fromStdString(token), true},
		{"one character changed", token,
		 QString::fromStdString("T\xc3\xb6k\xe2\x82\xacn-43"), false},
		{"prefix", token, QString::fromStdString(token.substr(0, 8)),
		 false},
		{"one character more", token,
		 QString::fromStdString(token + "2"), false},
		{"other letter case", token,
		 QString::fromStdString("t\xc3\xb6k\xe2\x82\xacn-42"), false},
		{"empty", token, QString(""), false},
		{"number", token, 42, false},
		{"missing", token, missing, false},
		// A server without a token links nobody, not even a client
		// that presents none.
		{"none configured, empty presented", "", QString(""), false},
		{"none configured, none presented", "", missing, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Set per case, so each new connection is checked against that case's configured token.
		linkConfig().token = c.configured;
		WsClient client;
		ASSERT_TRUE(client.open(port));
		QJsonObject auth{{"op", "auth"}};
		if (!c.presented.isUndefined())
			auth.insert("token", c.presented);
		client.sendJson(auth);
		EXPECT_EQ(client.next().value("op"),
			  c.linked ? "ready" : "denied");
		EXPECT_EQ(server->linkedCount(), c.linked ? 1 : 0);
		client.socket.abort();
		ASSERT_TRUE(waitUntil(
			[&] { return server->clientList().empty(); }));
	}
}

// Once a client is linked, messages that are not req ops are dropped without a reply or a log
// line. The replay.stop answer at id 5 is the first reply, which shows the earlier messages were
// ignored. The bare cmd member does not start the replay.
TEST_F(ProtocolTest, LinkedClientsOtherMessagesAreIgnored)
{
	WsClient client;
	ASSERT_TRUE(client.openAndLink(port, linkTestToken));
	// Cleared after linking so that the link's own log line is not counted.
	clearCapturedLog();

	client.sendJson({{"op", "auth"}, {"token", linkTestToken}});
	client.sendJson({{"op", "auth"}, {"token", "wrong"}});
	client.sendJson({{"op", "hello"}});
	client.sendJson({{"op", "event"}, {"event", "scene.changed"}});
	client.sendJson({{"cmd", "replay.start"}});
	EXPECT_EQ(client.request("replay.stop", {}, 5),
		  QJsonObject({{"op", "res"}, {"id", 5}, {"ok", true}}));
	ASSERT_NO_FATAL_FAILURE(expectNothingPending(client));
	EXPECT_TRUE(capturedLog().empty());
	EXPECT_EQ(server->linkedCount(), 1);
	EXPECT_EQ(frontend::replayStartCount(), 0);
}

TEST_F(ProtocolTest, EventsReachLinkedClientsOnly)
{
	// Nothing is kept for clients that link later.
	server->broadcastEvent("scene.changed", {{"name", "Early"}});

	// The "Early" event broadcast before anyone linked must not reach these clients; the first
	// message each expects is "X".
	WsClient first, second, notLinked;
	ASSERT_TRUE(first.openAndLink(port, linkTestToken));
	ASSERT_TRUE(second.openAndLink(port, linkTestToken));
	// Opened but never authenticated, so broadcasts must pass it by.
	ASSERT_TRUE(notLinked.open(port));

	server->broadcastEvent("scene.changed", {{"name", "X"}});
	// The envelope's members win over the event's own.
	server->broadcastEvent("hotkey", {{"op", "res"}, {"event", "other"}});

	for (WsClient *client : {&first, &second}) {
		// The "X" event arrives as its own members merged into the op/event envelope.
		EXPECT_EQ(client->next(),
			  QJsonObject({{"op", "event"},
				       {"event", "scene.changed"},
				       {"name", "X"}}));
		// op and event come from the envelope, so the event's own op "res" and event "other" are
		// overwritten.
		EXPECT_EQ(client->next(),
			  QJsonObject({{"op", "event"}, {"event", "hotkey"}}));
		ASSERT_NO_FATAL_FAILURE(expectNothingPending(*client));
	}
	ASSERT_NO_FATAL_FAILURE(expectNothingPending(notLinked));
}

TEST_F(ProtocolTest, QueuedEventsGoOutOnceWhenTheBurstIsOver)
{
	WsClient client;
	ASSERT_TRUE(client.openAndLink(port, linkTestToken));

	// Ten calls 100 ms apart, another name among them.
	for (int i = 0; i < 10; i++) {
		// Ten calls spread over 900 ms. The client must see nothing during the burst, because each
		// queued name waits until the calls stop.
		if (i > 0)
			pumpEvents(100);
		server->queueEvent("scenes.changed");
		// A second name queued in the middle of the burst checks that each distinct name is sent
		// once.
		if (i == 4)
			server->queueEvent("other.changed");
		ASSERT_TRUE(client.messages.isEmpty()) << "call " << i;
	}
	// Timed from the last call, so the printed delay shows how long the quiet period lasts.
	QElapsedTimer sinceLast;
	sinceLast.start();
	pumpEvents(150);
	// Still nothing 150 ms after the last call: the flush waits longer than that.
	EXPECT_TRUE(client.messages.isEmpty());

	ASSERT_TRUE(waitUntil([&] { return client.messages.size() == 2; }));
	printf("queued events flushed %lld ms after the last call\n",
	       static_cast<long long>(sinceLast.elapsed()));
	// An extra wait shows that no second copy of either event arrives.
	pumpEvents(300);
	ASSERT_EQ(client.messages.size(), 2);
	QStringList names;
	for (const QJsonObject &event : client.messages) {
		// Only op and event: a queued event carries no payload.
		EXPECT_EQ(event.size(), 2);
		EXPECT_EQ(event.value("op"), "event");
		names << event.value("event").toString();
	}
	// Sorted because the two names may arrive in either order.
	names.sort();
	EXPECT_EQ(names, QStringList({"other.changed", "scenes.changed"}));
}

TEST_F(ProtocolTest, NothingBehindARefusalIsHandled)
{
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(openRaw(client));
	clearCapturedLog();

	// A wrong token, then a thousand frames that would link the client
	// and run commands, all in one write.
	QByteArray bytes = authFrame("wrong");
	// 500 pairs of auth and request frames make 1000 frames behind the wrong token, all sent in
	// one write.
	for (int i = 0; i < 500; i++)
		bytes += authFrame(linkTestToken) +
			 requestFrame(i, "replay.start");
	client.send(bytes);

	EXPECT_EQ(client.readJson(), denied);
	EXPECT_TRUE(client.waitDisconnected());
	EXPECT_TRUE(client.received.isEmpty());
	EXPECT_EQ(countLogLines(LOG_WARNING, refusedLine), 1);
	// A single log line in total shows the server stopped reading the buffered bytes at the
	// refusal.
	EXPECT_EQ(capturedLog().size(), 1u);
	EXPECT_EQ(frontend::replayStartCount(), 0);
	EXPECT_EQ(server->linkedCount(), 0);
}
