/*
 * Drives the server's WebSocket framing with hand-built client frames. It checks the encoding of
 * server frame headers, the ping/pong echo in every length form, and the order of several frames
 * taken in one read. It also covers frames split across reads, unmasked frames, FIN and
 * continuation handling, dropped opcodes, text that is no JSON object, the close echo, and
 * declared lengths that can never arrive. Each fixture test first opens (upgrades) or links
 * (authenticates) a raw client, sends bytes, then reads replies back as frames or JSON. It also
 * inspects the server's per-client record and buffer.
 */
#include "frontend_double.h"
#include "log_capture.h"
#include "server/framing.h"
#include "server_fixture.h"
#include "wait.h"

namespace {
// Bytes with a pattern, so that a wrong unmasking shows.
QByteArray patterned(int size)
{
	// The buffer starts uninitialized because the loop writes every byte. The values run 3, 10,
	// 17, … modulo 256, so a byte unmasked with the wrong key byte differs from the expected one.
	QByteArray bytes(size, Qt::Uninitialized);
	for (int i = 0; i < size; i++)
		bytes[i] = char(i * 7 + 3);
	return bytes;
}

// Consumes exactly one message, so calls must follow the order in which the server answers.
void expectResponse(RawClient &client, int id)
{
	const QJsonObject reply = client.readJson();
	EXPECT_EQ(reply.value("op"), "res");
	EXPECT_EQ(reply.value("id"), id);
}
}

using FramingTest = LinkServerTest;

TEST(FrameHeader, UsesTheShortestLengthForm)
{
	struct Case {
		int opcode;
		uint64_t size;
		const char *hex;
	};
	// First byte 0x81 is FIN (0x80) with opcode 1. Size 125 fits the 7-bit field (7d). At 126 the
	// field reads 7e and a 16-bit length follows (007e). At 65536 it reads 7f and an 8-byte length
	// follows. Server frames carry no mask bit.
	const Case cases[] = {
		{0x1, 0, "8100"},
		{0x1, 125, "817d"},
		{0x1, 126, "817e007e"},
		{0x1, 65535, "817effff"},
		{0x1, 65536, "817f0000000000010000"},
		{0x1, 0x100000000ull, "817f0000000100000000"},
		{0xA, 3, "8a03"},
		{0x8, 0, "8800"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(frameHeader(c.opcode, c.size).toHex(), c.hex)
			<< c.size;
}

TEST_F(FramingTest, PingIsAnsweredByAPongWithTheSamePayload)
{
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(openRaw(client));

	client.send(RawClient::frame(0x9, "abc"));
	ServerFrame pong;
	ASSERT_TRUE(client.readFrame(pong));
	EXPECT_EQ(pong.firstByte, 0x8A);
	EXPECT_EQ(pong.payload, "abc");

	// Larger payloads come back in each length form.
	struct Case {
		int size;
		int headerSize;
	};
	// Header sizes match the three length forms: 2 bytes up to 125, 4 up to 65535, 10 beyond.
	const Case cases[] = {
		{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		const QByteArray payload = patterned(c.size);
		client.send(RawClient::frame(0x9, payload));
		ASSERT_TRUE(client.readFrame(pong));
		EXPECT_EQ(pong.firstByte, 0x8A);
		EXPECT_EQ(pong.headerSize, c.headerSize);
		EXPECT_TRUE(pong.payload == payload);
	}
}

TEST_F(FramingTest, FramesOfOneReadAreHandledInOrder)
{
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(linkRaw(client));

	// Three frames go out in one send, so the server must handle them in sequence: response 1,
	// then the pong, then response 2.
	client.send(requestFrame(1, "replay.start") +
		    RawClient::frame(0x9, "between") +
		    requestFrame(2, "replay.stop"));
	expectResponse(client, 1);
	ServerFrame pong;
	ASSERT_TRUE(client.readFrame(pong));
	EXPECT_EQ(pong.payload, "between");
	expectResponse(client, 2);
	EXPECT_EQ(frontend::replayStartCount(), 1);
	EXPECT_EQ(frontend::replayStopCount(), 1);
}

TEST_F(FramingTest, SplitFrameIsHandledOnceItIsComplete)
{
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(linkRaw(client));
	const QByteArray frame = requestFrame(9, "replay.start");

	// Cut points: inside the header, inside the masking key, inside and
	// at the end of the payload.
	const std::pair<int, int> cuts[] = {
		{1, 4},
		{2, 6},
		{6, int(frame.size()) - 1},
	};
	for (const auto &cut : cuts) {
		SCOPED_TRACE(std::to_string(cut.first) + "/" +
			     std::to_string(cut.second));
		const int startsBefore = frontend::replayStartCount();
		client.send(frame.left(cut.first));
		ASSERT_TRUE(waitBuffered(0, cut.first));
		client.send(frame.mid(cut.first, cut.second - cut.first));
		// The waits confirm the server has buffered each partial piece before anything is checked.
		ASSERT_TRUE(waitBuffered(0, cut.second));
		EXPECT_EQ(frontend::replayStartCount(), startsBefore);
		// A frame that is still incomplete gets no reply and runs no command.
		EXPECT_TRUE(client.received.isEmpty());

		client.send(frame.mid(cut.second));
		expectResponse(client, 9);
		EXPECT_EQ(frontend::replayStartCount(), startsBefore + 1);
		ASSERT_NO_FATAL_FAILURE(expectNothingPending(client));
		// Once handled, the complete frame leaves nothing behind in the server's buffer.
		EXPECT_TRUE(record(0)->buffer.isEmpty());
	}
}

TEST_F(FramingTest, UnmaskedFramesAreHandledLikeMaskedOnes)
{
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(linkRaw(client));

	// The false argument builds the frame with no mask bit and no key.
	client.send(RawClient::frame(
		0x1, R"({"op":"req","id":3,"cmd":"replay.start"})", false));
	expectResponse(client, 3);
	EXPECT_EQ(frontend::replayStartCount(), 1);

	client.send(RawClient::frame(0x9, "plain", false));
	ServerFrame pong;
	ASSERT_TRUE(client.readFrame(pong));
	EXPECT_EQ(pong.payload, "plain");
}

TEST_F(FramingTest, FinIsIgnoredAndContinuationsAreDropped)
{
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(linkRaw(client));

	const QByteArray request =
		R"({"op":"req","id":5,"cmd":"replay.start"})";
	// None of these frames has FIN set. The text frame is still handled, while both continuation
	// frames are dropped even when final, so only one response comes.
	client.send(RawClient::frame(0x1, request, true, false) +
		    RawClient::frame(0x0, request, true, false) +
		    RawClient::frame(0x0, request, true, true));
	expectResponse(client, 5);
	ASSERT_NO_FATAL_FAILURE(expectNothingPending(client));
	EXPECT_EQ(frontend::replayStartCount(), 1);
}

TEST_F(FramingTest, OtherOpcodesAreDropped)
{
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(linkRaw(client));

	// Each carries a request that would be answered as a text frame.
	const QByteArray request =
		R"({"op":"req","id":4,"cmd":"replay.start"})";
	// Continuation, binary, reserved data, pong and reserved control opcodes, all carrying a
	// request, must get no reply and must not close the connection.
	for (const int opcode : {0x0, 0x2, 0x3, 0x7, 0xA, 0xB, 0xF}) {
		SCOPED_TRACE(opcode);
		ASSERT_NO_FATAL_FAILURE(expectNothingPending(
			client, RawClient::frame(opcode, request)));
	}
	EXPECT_EQ(frontend::replayStartCount(), 0);
	EXPECT_TRUE(client.isConnected());
}

TEST_F(FramingTest, TextThatIsNoJsonObjectGetsNoAnswer)
{
	// Text that cannot start an object (refused before linking, see
	// LinkLimitsTest), then text that starts one and is no valid object.
	const QByteArray notObjects[] = {
		"[1,2]", "[{\"op\":\"auth\"}]",
		"42",    "\"text\"",
		"null",  "true",
		"",      "\xff\xfe{}",
	};
	const QByteArray payloads[] = {
		"{",
		"{\"op\":\"req\",\"id\":1,\"cmd\":\"replay.start\"} x",
		// A repeated key: the message is dropped whole (Qt 5.15 would
		// leak the value it replaces), whatever the key.
		"{\"a\":{\"b\":1},\"a\":{\"b\":1}}",
		"{\"op\":\"req\",\"id\":1,\"cmd\":\"replay.start\","
		"\"cmd\":\"replay.start\"}",
		"{\"op\":[1],\"op\":\"auth\",\"token\":\"" +
			QByteArray(linkTestToken) + "\"}",
	};
	// Before linking such a frame is not a first message, so it is not
	// refused; after linking it is no request.
	for (const bool linked : {false, true}) {
		SCOPED_TRACE(linked ? "linked" : "not linked");
		RawClient client;
		if (linked)
			ASSERT_NO_FATAL_FAILURE(linkRaw(client));
		else
			ASSERT_NO_FATAL_FAILURE(openRaw(client));
		QByteArray frames;
		for (const QByteArray &payload : payloads)
			frames += textFrame(payload);
		// These are sent only when linked, since as a first frame they would be refused.
		if (linked)
			for (const QByteArray &payload : notObjects)
				frames += textFrame(payload);
		ASSERT_NO_FATAL_FAILURE(expectNothingPending(client, frames));
		EXPECT_TRUE(client.isConnected());
		if (!linked) {
			// A valid auth still links afterwards, showing that none of the bad frames counted as
			// a refused first message.
			client.send(authFrame(linkTestToken));
			EXPECT_EQ(client.readJson().value("op"), "ready");
		}
	}
	EXPECT_EQ(frontend::replayStartCount(), 0);
	// No refusal is logged in either pass.
	EXPECT_EQ(countLogLines(LOG_WARNING,
				logged("refused a client with a wrong token")),
		  0);
}

TEST_F(FramingTest, CloseIsEchoedEmptyAndNothingBehindItIsHandled)
{
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(linkRaw(client));

	// Status 1000 and a reason, then a request in the same read.
	client.send(RawClient::frame(0x8, QByteArray::fromHex("03e8") + "bye") +
		    requestFrame(1, "replay.start"));
	EXPECT_TRUE(client.waitDisconnected());
	EXPECT_EQ(client.received.toHex(), "8800");
	EXPECT_EQ(frontend::replayStartCount(), 0);
	EXPECT_TRUE(waitUntil([&] { return server->clientList().empty(); }));
	EXPECT_EQ(countLogLines(LOG_INFO, logged("Tessil disconnected")), 1);
}

TEST_F(FramingTest, LengthThatCanNeverArriveJustWaits)
{
	struct Case {
		const char *header;
		bool masked;
	};
	// Pings: a data frame this large closes the connection at once.
	const Case cases[] = {
		{"89ffffffffffffffffff", true},
		{"897fffffffffffffffff", false},
		// With the key, header plus length wraps to zero.
		{"89fffffffffffffffff2", true},
		{"89ff8000000000000000", true},
		{"89ff0000000080000000", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.header);
		// Waiting for the previous client to go keeps record(0) pointing at the new one.
		ASSERT_TRUE(waitUntil(
			[&] { return server->clientList().empty(); }));
		RawClient client;
		ASSERT_NO_FATAL_FAILURE(linkRaw(client));
		QByteArray bytes = QByteArray::fromHex(c.header);
		if (c.masked)
			bytes += QByteArray::fromHex("01020304");
		bytes += R"({"op":"req","id":1,"cmd":"replay.start"})";
		client.send(bytes);
		ASSERT_TRUE(waitBuffered(0, bytes.size()));
		pumpEvents(20);
		EXPECT_TRUE(client.isConnected());
		EXPECT_TRUE(client.received.isEmpty());
		// The whole input stays buffered unconsumed: the server waits for the payload rather than
		// closing or acting.
		EXPECT_EQ(record(0)->buffer, bytes);
	}
	EXPECT_EQ(frontend::replayStartCount(), 0);
}
