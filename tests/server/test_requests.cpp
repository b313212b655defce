/*
 * Checks how linked clients' requests are parsed, dispatched and answered, and tests the argument
 * helpers and the command table directly. Wire tests send req messages and compare each res reply
 * as a whole, while Counts snapshots show which replay action ran. Other tests check that
 * pipelined and flooded requests keep their order, that a flood is handled in slices so other
 * clients are still answered, and that the rest of a flood is dropped with its connection or its
 * server. The scene.set test checks when the reply is sent relative to the switch call, and the
 * last test checks the per-connection input buffer's capacity.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "config/link_config.h"
#include "frontend_double.h"
#include "server/command_table.h"
#include "server/request.h"
#include "server_fixture.h"
#include "test_kinds.h"
#include "wait.h"

namespace {
// A value as a client's JSON text would carry it.
QJsonValue fromJson(const QByteArray &text)
{
	// Wrapping the text in an array lets a bare scalar parse as a document, so a number keeps the
	// double that JSON parsing gives it, such as 2147483648, which is beyond int.
	return QJsonDocument::fromJson("[" + text + "]").array().at(0);
}

// The default member initializers read the counters when a Counts is constructed. Two snapshots
// taken around a request give how many of each replay action it caused.
struct Counts {
	int starts = frontend::replayStartCount();
	int stops = frontend::replayStopCount();
	int saves = frontend::replaySaveCount();
};
}

using RequestTest = LinkServerTest;

TEST_F(RequestTest, RequestsAreAnsweredByTheirCommandRow)
{
	frontend::addScene("Main");
	linkConfig().povSources = {"Cam"};
	// The data of the status reply must match this exactly, including the scene and povSources set
	// just above.
	const QByteArray status =
		R"({"streaming":false,"recording":false,"replayBuffer":false,)"
		R"("canvas":{"w":1920,"h":1080},"povShown":false,)"
		R"("dualShown":false,"browserSources":true,"scene":"Main",)"
		R"("povSources":["Cam"]})";
	const QByteArray bufferOff =
		R"x("OBS's replay buffer is off (Settings > Output > Replay Buffer)")x";

	// reply is the whole expected reply, replayBuffer is applied before sending, and starts, stops
	// and saves are the expected changes in the counters.
	struct Case {
		QByteArray request;
		QByteArray reply;
		bool replayBuffer = false;
		int starts = 0, stops = 0, saves = 0;
	};
	// The id is echoed only when it is a whole number in the 32-bit int range; for example 12.0
	// comes back as 12. A missing, string, fractional, out-of-range or boolean id comes back as 0,
	// but the command still runs. A missing or non-string cmd puts an empty name into the unknown
	// command error. Command names match case-sensitively, and args or extra members that a
	// command does not use are ignored.
	const Case cases[] = {
		{R"({"op":"req","id":7,"cmd":"replay.start"})",
		 R"({"op":"res","id":7,"ok":true})", false, 1},
		{R"({"op":"req","cmd":"replay.stop"})",
		 R"({"op":"res","id":0,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":"7","cmd":"replay.stop"})",
		 R"({"op":"res","id":0,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":7.5,"cmd":"replay.stop"})",
		 R"({"op":"res","id":0,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":2147483648,"cmd":"replay.stop"})",
		 R"({"op":"res","id":0,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":-2147483649,"cmd":"replay.stop"})",
		 R"({"op":"res","id":0,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":1e300,"cmd":"replay.stop"})",
		 R"({"op":"res","id":0,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":true,"cmd":"replay.stop"})",
		 R"({"op":"res","id":0,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":-2147483648,"cmd":"replay.stop"})",
		 R"({"op":"res","id":-2147483648,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":2147483647,"cmd":"replay.stop"})",
		 R"({"op":"res","id":2147483647,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":12.0,"cmd":"replay.stop"})",
		 R"({"op":"res","id":12,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":1,"cmd":"Status"})",
		 R"({"op":"res","id":1,"ok":false,"error":"unknown command Status","code":"unknown_command"})"},
		{R"({"op":"req","id":1})",
		 R"({"op":"res","id":1,"ok":false,"error":"unknown command ","code":"unknown_command"})"},
		{R"({"op":"req","id":1,"cmd":7})",
		 R"({"op":"res","id":1,"ok":false,"error":"unknown command ","code":"unknown_command"})"},
		{R"({"op":"req","id":1,"cmd":"sc\u00e8ne.list"})",
		 R"({"op":"res","id":1,"ok":false,"error":"unknown command sc\u00e8ne.list","code":"unknown_command"})"},
		{R"({"op":"req","id":2,"cmd":"status"})",
		 R"({"op":"res","id":2,"ok":true,"data":)" + status + "}"},
		{R"({"op":"req","id":3,"cmd":"replay.save"})",
		 R"({"op":"res","id":3,"ok":false,"error":)" + bufferOff +
			 R"(,"code":"replay_buffer_off"})"},
		{R"({"op":"req","id":3,"cmd":"replay.save"})",
		 R"({"op":"res","id":3,"ok":true})", true, 0, 0, 1},
		{R"({"op":"req","id":4,"cmd":"replay.stop","args":[1]})",
		 R"({"op":"res","id":4,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":4,"cmd":"replay.stop","args":"x"})",
		 R"({"op":"res","id":4,"ok":true})", false, 0, 1},
		{R"({"op":"req","id":4,"cmd":"replay.stop","extra":{}})",
		 R"({"op":"res","id":4,"ok":true})", false, 0, 1},
	};

	WsClient client;
	ASSERT_TRUE(client.openAndLink(port, linkTestToken));
	for (const Case &c : cases) {
		SCOPED_TRACE(c.request.toStdString());
		// Set per case: replay.save fails with replay_buffer_off while the buffer is inactive and
		// succeeds while it is active.
		frontend::setReplayBufferActive(c.replayBuffer);
		const Counts before;
		client.socket.sendTextMessage(QString::fromUtf8(c.request));
		// json parses the expected reply text, so member order in the literal does not matter.
		EXPECT_EQ(client.next(), json(c.reply));
		const Counts after;
		EXPECT_EQ(after.starts - before.starts, c.starts);
		EXPECT_EQ(after.stops - before.stops, c.stops);
		EXPECT_EQ(after.saves - before.saves, c.saves);
	}
	ASSERT_NO_FATAL_FAILURE(expectNothingPending(client));
}

TEST_F(RequestTest, PipelinedRequestsAreAnsweredInOrder)
{
	WsClient client;
	ASSERT_TRUE(client.openAndLink(port, linkTestToken));
	// commands[id % 4] sends replay.start for ids with remainder 3, such as 3, 7 and 59. That is
	// 15 of the 60, which count / 4 checks. The unknown name and the failing replay.save must
	// still be answered in position.
	const char *commands[] = {"status", "replay.save", "nothing",
				  "replay.start"};
	const int count = 60;
	for (int id = 1; id <= count; id++)
		client.sendJson(
			{{"op", "req"}, {"id", id}, {"cmd", commands[id % 4]}});
	ASSERT_TRUE(waitUntil([&] { return client.messages.size() == count; }));
	for (int id = 1; id <= count; id++)
		EXPECT_EQ(client.messages[id - 1].value("id"), id);
	EXPECT_EQ(frontend::replayStartCount(), count / 4);
}

TEST_F(RequestTest, FloodIsHandledInSlicesWhileOthersAreServed)
{
	RawClient flood;
	ASSERT_NO_FATAL_FAILURE(linkRaw(flood));
	WsClient other;
	ASSERT_TRUE(other.openAndLink(port, linkTestToken));

	// Far more requests than one read may handle, put in the server's
	// buffer at once as if they had come in one read.
	const int count = 20000;
	QByteArray frames;
	for (int id = 1; id <= count; id++)
		frames += requestFrame(id, "status");
	// The frames go straight into the server's per-client buffer and readyRead is emitted by hand,
	// so the server sees 20000 requests in one read. A buffer left non-empty shows that it handled
	// only part of them.
	LinkClient *record = this->record(0);
	ASSERT_TRUE(record);
	record->buffer += frames;
	Q_EMIT record->socket->readyRead();
	EXPECT_FALSE(record->buffer.isEmpty())
		<< "the read handled the whole flood at once";

	// The other client is answered while the flood is still in hand.
	EXPECT_EQ(other.request("status", {}, 1).value("ok"), true);
	EXPECT_FALSE(record->buffer.isEmpty());

	// Every flooded request is answered once, in order.
	for (int id = 1; id <= count; id++) {
		// Allows up to 10000 ms per reply while the remaining slices are worked through.
		const QJsonObject reply = flood.readJson(10000);
		ASSERT_EQ(reply.value("id"), id);
	}
	ASSERT_NO_FATAL_FAILURE(expectNothingPending(flood));
}

TEST_F(RequestTest, RestOfAFloodIsDroppedWithItsConnectionOrServer)
{
	// The queued call that would go on with a flood finds nothing once
	// the connection, or the whole server, has gone.
	for (const bool wholeServer : {false, true}) {
		SCOPED_TRACE(wholeServer ? "server deleted"
					 : "connection closed");
		if (!server) {
			server = std::make_unique<LinkServer>();
			ASSERT_TRUE(server->listen(port, false));
		}
		RawClient flood;
		ASSERT_NO_FATAL_FAILURE(linkRaw(flood));
		QByteArray frames;
		for (int id = 1; id <= 20000; id++)
			frames += requestFrame(id, "replay.start");
		LinkClient *record = this->record(0);
		ASSERT_TRUE(record);
		record->buffer += frames;
		const int startsBefore = frontend::replayStartCount();
		Q_EMIT record->socket->readyRead();
		ASSERT_FALSE(record->buffer.isEmpty());
		// How many replay.start requests ran in the first slice, before the connection or server
		// goes away.
		const int handled = frontend::replayStartCount() - startsBefore;

		if (wholeServer) {
			server.reset();
		} else {
			server->closeClient(*record);
			ASSERT_TRUE(waitUntil(
				[&] { return server->clientList().empty(); }));
		}
		// After 200 ms of event processing fewer than all 20000 have run. With the server deleted,
		// not one more ran after the first slice.
		pumpEvents(200);
		EXPECT_LT(frontend::replayStartCount() - startsBefore, 20000);
		if (wholeServer) {
			EXPECT_EQ(frontend::replayStartCount() - startsBefore,
				  handled);
		}
	}
}

// Only numbers with an exact 32-bit int value pass through: 3.0 gives 3 and -2147483648 is kept.
// 2147483648, fractions, tiny values, strings, booleans, null, containers, NaN and infinity all
// give 0.
TEST(RequestArgs, IntegerIsAWhole32BitNumberOrZero)
{
	struct Case {
		QJsonValue value;
		int expected;
	};
	// -2147483647 - 1 writes the int minimum without a literal that would overflow int.
	const Case cases[] = {
		{0, 0},
		{1, 1},
		{-1, -1},
		{3.0, 3},
		{2147483647, 2147483647},
		{fromJson("2147483647"), 2147483647},
		{fromJson("-2147483648"), -2147483647 - 1},
		{fromJson("2147483648"), 0},
		{fromJson("-2147483649"), 0},
		{fromJson("4294967296"), 0},
		{fromJson("1e300"), 0},
		{fromJson("-1e300"), 0},
		{fromJson("1.7976931348623157e308"), 0},
		{fromJson("7.5"), 0},
		{fromJson("-0.5"), 0},
		{fromJson("1e-300"), 0},
		{fromJson("-0.0"), 0},
		{fromJson("\"7\""), 0},
		{true, 0},
		{QJsonValue::Null, 0},
		{QJsonValue::Undefined, 0},
		{QJsonArray{7}, 0},
		{QJsonObject{{"v", 7}}, 0},
		{std::numeric_limits<double>::quiet_NaN(), 0},
		{std::numeric_limits<double>::infinity(), 0},
	};
	// The failure message prints the value as compact JSON by wrapping it in an array.
	for (const Case &c : cases)
		EXPECT_EQ(integerArg(c.value), c.expected)
			<< QJsonDocument(QJsonArray{c.value})
				   .toJson(QJsonDocument::Compact)
				   .toStdString();
}

TEST(RequestArgs, BooleanIsTrueOnlyForJsonTrue)
{
	EXPECT_TRUE(booleanArg(true));
	// Neither a string, a number nor a container holding true counts as true.
	const QJsonValue falseOnes[] = {
		false,
		QString("true"),
		1,
		0,
		QJsonValue::Null,
		QJsonValue::Undefined,
		QJsonArray{true},
		QJsonObject{{"v", true}},
	};
	for (const QJsonValue &value : falseOnes)
		EXPECT_FALSE(booleanArg(value))
			<< QJsonDocument(QJsonArray{value})
				   .toJson(QJsonDocument::Compact)
				   .toStdString();
}

TEST(RequestArgs, NumberIsAFiniteNumberOrTheDefault)
{
	const double fallback = 0.25;
	// Any finite number is kept, from the largest double down to the smallest subnormal 5e-324;
	// 18446744073709551616 (2 to the 64th) parses as a double. Non-numbers, NaN and infinities
	// give the fallback.
	const double huge = std::numeric_limits<double>::max();
	struct Case {
		QJsonValue value;
		double expected;
	};
	const Case cases[] = {
		{2.5, 2.5},
		{0, 0.0},
		{-7, -7.0},
		{fromJson("1.7976931348623157e308"), huge},
		{fromJson("-1.7976931348623157e308"), -huge},
		{fromJson("18446744073709551616"), 18446744073709551616.0},
		{fromJson("5e-324"), 5e-324},
		{QString("2.5"), fallback},
		{true, fallback},
		{QJsonValue::Null, fallback},
		{QJsonValue::Undefined, fallback},
		{QJsonArray{1}, fallback},
		{QJsonObject{}, fallback},
		// Not in JSON text, but the rule covers them.
		{std::numeric_limits<double>::quiet_NaN(), fallback},
		{std::numeric_limits<double>::infinity(), fallback},
		{-std::numeric_limits<double>::infinity(), fallback},
	};
	for (const Case &c : cases)
		EXPECT_EQ(numberArg(c.value, fallback), c.expected)
			<< QJsonDocument(QJsonArray{c.value})
				   .toJson(QJsonDocument::Compact)
				   .toStdString();
}

TEST(RequestArgs, CommandArgsTakeTheirDefaults)
{
	// Each ArgDef names a member and its type. Only scale gives its own default, 0.3; the others
	// fall back to their type's zero or empty value.
	const std::vector<ArgDef> defs = {
		{"count", ArgType::Integer}, {"on", ArgType::Boolean},
		{"name", ArgType::Text},     {"scale", ArgType::Number, 0.3},
		{"names", ArgType::Array},
	};

	// Missing members and members of another JSON type alike.
	const QJsonObject missing;
	// Every member has a JSON type other than the one declared for it, so each accessor must fall
	// back exactly as it does for a missing member.
	const QJsonObject wrongTypes{{"count", "3"},
				     {"on", 1},
				     {"name", 5},
				     {"scale", "0.5"},
				     {"names", "a,b"}};
	for (const QJsonObject &given : {missing, wrongTypes}) {
		const CommandArgs args(given, defs);
		EXPECT_EQ(args.integer("count"), 0);
		EXPECT_FALSE(args.boolean("on"));
		EXPECT_EQ(args.text("name"), "");
		EXPECT_EQ(args.number("scale"), 0.3);
		EXPECT_EQ(args.array("names"), QJsonArray());
		// raw returns the member as it was given, whatever its type, even where text returns the
		// default.
		EXPECT_EQ(args.raw("name"), given.value("name"));
	}

	const QJsonObject right{{"count", 3},
				{"on", true},
				{"name", "Cam"},
				{"scale", 0.5},
				{"names", QJsonArray{"a", "b"}}};
	const CommandArgs args(right, defs);
	EXPECT_EQ(args.integer("count"), 3);
	EXPECT_TRUE(args.boolean("on"));
	EXPECT_EQ(args.text("name"), "Cam");
	EXPECT_EQ(args.number("scale"), 0.5);
	EXPECT_EQ(args.array("names"), QJsonArray({"a", "b"}));
	// A number the row does not declare defaults to 0.
	EXPECT_EQ(CommandArgs(missing, defs).number("other"), 0.0);
}

TEST(CommandTable, NamesAreUnique)
{
	std::set<std::string> names;
	// Inserting into a set fails on a repeated name. The four core commands must then each be
	// present once.
	for (const CommandRow &row : commandTable())
		EXPECT_TRUE(names.insert(row.name).second) << row.name;
	for (const char *name :
	     {"status", "replay.save", "replay.start", "replay.stop"})
		EXPECT_EQ(names.count(name), 1u) << name;
}

// OBS starts the transition inside obs_frontend_set_current_scene and stores
// the new scene only later in the same call: a reply sent from inside the
// call would reach a client that then finds OBS still on the old scene. The
// reply leaves once the call has returned, and it is the only one.
TEST_F(RequestTest, SceneSetIsAnsweredOnlyAfterTheSwitchCallReturns)
{
	obs_source_t *a = frontend::addScene("A");
	frontend::addScene("B");
	frontend::setProgramScene(a);
	// A private transition of the test kind is set as output channel 0, so the double's scene
	// switch below can start it.
	OBSSourceAutoRelease transition = obs_source_create_private(
		TEST_TRANSITION_KIND, "Fade", nullptr);
	obs_set_output_source(0, transition);
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(linkRaw(client));

	// Starts true, so the test also fails if the hook never ran.
	bool arrivedInsideTheCall = true;
	frontend::onSetCurrentScene([&](obs_source_t *scene) {
		obs_transition_start(transition, OBS_TRANSITION_MODE_AUTO, 0,
				     scene);
		// Still inside the switch call, this records whether the reply reaches the client within
		// 200 ms; it must not.
		arrivedInsideTheCall = client.waitInSystem(200);
	});
	client.send(textFrame(
		R"({"op":"req","id":5,"cmd":"scene.set","args":{"name":"B"}})"));
	// data.previous names the scene that was current before the switch, "A".
	EXPECT_EQ(
		client.readJson(),
		json(R"({"op":"res","id":5,"ok":true,"data":{"previous":"A"}})"));
	EXPECT_FALSE(arrivedInsideTheCall);
	// The hook and output source are cleared so that no later switch runs the hook.
	frontend::onSetCurrentScene(nullptr);
	obs_set_output_source(0, nullptr);
	ASSERT_NO_FATAL_FAILURE(expectNothingPending(client));
}

// An idle connection keeps no input buffer: emptying it would keep its
// capacity (16 KiB or more) for as long as the connection lives.
TEST_F(RequestTest, AnIdleConnectionKeepsNoInputBuffer)
{
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(linkRaw(client));
	client.send(requestFrame(1, "status"));
	EXPECT_EQ(client.readJson().value("id"), 1);
	// After a whole frame is handled, the buffer's capacity must be 0, not just its size.
	EXPECT_EQ(record(0)->buffer.capacity(), 0);

	// Part of a frame waits in the buffer for the rest.
	const QByteArray frame = requestFrame(2, "status");
	// The first five bytes of the frame wait in record 0's buffer until the rest arrives.
	client.send(frame.left(5));
	ASSERT_TRUE(waitBuffered(0, 5));
	client.send(frame.mid(5));
	EXPECT_EQ(client.readJson().value("id"), 2);
	// Once the completed frame is handled, the buffer is released again.
	EXPECT_EQ(record(0)->buffer.capacity(), 0);
}
