// What a connection may send and how long it may hold the server, and how
// connections end: limits that refuse, hold back or close, and a last
// message that always arrives before the close.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonDocument>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "blocking_client.h"
#include "log_capture.h"
#include "server/json_guard.h"
#include "server/link_client.h"
#include "server_fixture.h"
#include "wait.h"

namespace {
const std::string refusedLine = logged("refused a client with a wrong token");
const QJsonObject denied{{"op", "denied"}};

// The header of a masked client frame that declares `length` bytes (the
// payload may never follow).
QByteArray declaredFrame(int opcode, quint64 length)
{
	QByteArray header;
	header.append(char(0x80 | opcode));
	header.append(char(0x80 | 127));
	for (int shift = 56; shift >= 0; shift -= 8)
		header.append(char((length >> shift) & 0xFF));
	return header + QByteArray::fromHex("01020304");
}

// JSON text of exactly `size` bytes: `head`, a padding member, "}".
QByteArray padded(const QByteArray &head, int size)
{
	const QByteArray start = head + R"(,"pad":")";
	return start + QByteArray(size - start.size() - 2, 'p') + "\"}";
}

QJsonObject jsonOf(const ServerFrame &frame)
{
	return QJsonDocument::fromJson(frame.payload).object();
}
}

using LinkLimitsTest = LinkServerTest;

TEST_F(LinkLimitsTest, FirstFrameThatCannotBeAuthIsRefusedAtOnce)
{
	const QByteArray auth =
		R"({"op":"auth","token":")" + QByteArray(linkTestToken) + "\"";
	struct Case {
		const char *name;
		QByteArray bytes;
	};
	// Refused from the header or the first byte: the payload of the
	// declared frames never comes, and nothing is parsed.
	const Case cases[] = {
		{"an array", textFrame("[{\"op\":\"auth\"}]")},
		{"a number", textFrame(" 42")},
		{"empty text", textFrame("")},
		{"an auth one byte too large",
		 textFrame(padded(auth, maxUnlinkedFrameSize + 1))},
		{"7 MiB of text declared", declaredFrame(0x1, 7 << 20)},
		{"a binary frame too large",
		 RawClient::frame(0x2,
				  QByteArray(maxUnlinkedFrameSize + 1, 'b'))},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		clearCapturedLog();
		RawClient client;
		ASSERT_NO_FATAL_FAILURE(openRaw(client));
		client.send(c.bytes);
		EXPECT_EQ(client.readJson(), denied);
		EXPECT_TRUE(client.waitDisconnected());
		EXPECT_TRUE(client.received.isEmpty());
		EXPECT_EQ(countLogLines(LOG_WARNING, refusedLine), 1);
		EXPECT_TRUE(waitUntil(
			[&] { return server->clientList().empty(); }));
	}

	// The largest first message allowed links.
	RawClient client;
	ASSERT_NO_FATAL_FAILURE(openRaw(client));
	client.send(textFrame(padded(auth, maxUnlinkedFrameSize)));
	EXPECT_EQ(client.readJson().value("op"), "ready");
}

TEST_F(LinkLimitsTest, LinkedFrameOverTheLimitClosesTheConnection)
{
	// The largest request allowed, its text as costly to read as any: a
	// long array of small numbers.
	QByteArray largest =
		R"({"op":"req","id":7,"cmd":"status","args":{"a":[)";
	while (largest.size() < maxLinkedFrameSize - 64)
		largest += "0,";
	largest += "0]}}";
	largest = padded(largest.left(largest.size() - 1), maxLinkedFrameSize);

	QElapsedTimer timer;
	timer.start();
	const bool safe = jsonSafeToParse(largest.constData(), largest.size());
	const QJsonDocument document = QJsonDocument::fromJson(largest);
	std::printf("[limits] checking and parsing the largest linked frame "
		    "(%d bytes): %.2f ms\n",
		    int(largest.size()), double(timer.nsecsElapsed()) / 1e6);
	ASSERT_TRUE(safe);
	ASSERT_TRUE(document.isObject());

	RawClient client;
	ASSERT_NO_FATAL_FAILURE(linkRaw(client));
	client.send(textFrame(largest));
	EXPECT_EQ(client.readJson(10000).value("id"), 7);

	client.send(declaredFrame(0x1, quint64(maxLinkedFrameSize) + 1));
	EXPECT_TRUE(client.waitDisconnected());
	EXPECT_TRUE(client.received.isEmpty());
	EXPECT_TRUE(waitUntil([&] { return server->clientList().empty(); }));
}

TEST_F(LinkLimitsTest, SlowSteadyReaderGetsEverythingAndStaysOpen)
{
	// The real stall time is 10 s; this reader, taking about 8 MiB/s
	// from the start, needs over a second to bring its output from over
	// the limit down to half of it.
	server->setOutputStallMs(300);
	const int pings = 30;
	BlockingClient client;
	ASSERT_TRUE(client.connectTo(port, 64 * 1024));
	std::atomic<bool> opened{false};
	std::atomic<bool> done{false};
	std::atomic<int> pongs{0};
	std::thread peer([&] {
		if (!client.open()) {
			done = true;
			return;
		}
		opened = true;
		std::thread sender([&] {
			for (int i = 0; i < pings; i++)
				if (!client.sendAll(RawClient::frame(
					    0x9,
					    QByteArray::number(i) +
						    QByteArray(1 << 20, 's'))))
					return;
		});
		client.paceUs = 8000;
		ServerFrame pong;
		while (pongs < pings &&
		       client.readFrame(pong, 5000, 64 * 1024) &&
		       pong.opcode == 0xA &&
		       pong.payload.startsWith(
			       QByteArray::number(pongs.load())))
			pongs++;
		sender.join();
		done = true;
	});
	bool paused = false;
	EXPECT_TRUE(waitUntil(
		[&] {
			const LinkClient *record = this->record(0);
			paused = paused || (record && record->readPaused);
			return done.load();
		},
		30000));
	peer.join();
	EXPECT_TRUE(opened);
	EXPECT_TRUE(paused) << "the output never went over the limit";
	EXPECT_EQ(pongs, pings);
	EXPECT_FALSE(client.ended);
	EXPECT_EQ(server->clientList().size(), 1u);
}

TEST_F(LinkLimitsTest, PipeliningClientIsHeldBackAndAnsweredInFull)
{
	// About 13 MiB of requests, more than the input limit, written
	// without reading; the client reads only once it has written them all
	// or after half a second.
	const int count = 300000;
	QByteArray requests;
	for (int id = 1; id <= count; id++)
		requests += requestFrame(id, "status");
	BlockingClient client;
	ASSERT_TRUE(client.connectTo(port));
	std::atomic<bool> linked{false};
	std::atomic<bool> done{false};
	std::atomic<int> answered{0};
	std::atomic<int> wrong{0};
	std::thread peer([&] {
		linked = client.link(linkTestToken);
		if (!linked) {
			done = true;
			return;
		}
		std::atomic<bool> written{false};
		std::thread writer([&] {
			client.sendAll(requests);
			written = true;
		});
		for (int i = 0; i < 50 && !written; i++)
			usleep(10 * 1000);
		ServerFrame reply;
		while (answered < count && client.readFrame(reply, 10000)) {
			if (jsonOf(reply).value("id").toInt() != answered + 1)
				wrong++;
			answered++;
		}
		writer.join();
		done = true;
	});
	int mostBuffered = 0;
	EXPECT_TRUE(waitUntil(
		[&] {
			if (const LinkClient *record = this->record(0))
				mostBuffered =
					std::max(mostBuffered,
						 int(record->buffer.size()));
			return done.load();
		},
		120000));
	peer.join();
	std::printf("[limits] %d pipelined requests: most input held %d "
		    "bytes\n",
		    count, mostBuffered);
	ASSERT_TRUE(linked);
	EXPECT_EQ(answered, count);
	EXPECT_EQ(wrong, 0);
	EXPECT_FALSE(client.ended);
	EXPECT_EQ(server->clientList().size(), 1u);
	// What waits is what one read took (and the start of a frame), not
	// what the client sent.
	EXPECT_LE(mostBuffered, socketReadBufferSize + 1024);
}

TEST_F(LinkLimitsTest, LastMessageReachesAPeerThatKeepsWriting)
{
	struct Case {
		const char *name;
		QByteArray first;
		int following;
		int expectedOpcode;
	};
	const Case cases[] = {
		{"wrong token, then 10 frames", authFrame("not-the-token"), 10,
		 0x1},
		{"request before auth, then 2 frames",
		 requestFrame(1, "status"), 2, 0x1},
		{"close frame, then 10 frames", RawClient::frame(0x8, {}), 10,
		 0x8},
	};
	const QByteArray following =
		textFrame(padded(R"({"op":"req","id":2,"cmd":"status")", 2000));
	const int tries = 20;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		int delivered = 0;
		int cleanEnds = 0;
		for (int i = 0; i < tries; i++) {
			BlockingClient client;
			ASSERT_TRUE(client.connectTo(port));
			std::atomic<bool> done{false};
			ServerFrame last;
			bool got = false;
			bool clean = false;
			std::thread peer([&] {
				if (client.open()) {
					client.sendAll(c.first);
					for (int f = 0; f < c.following; f++)
						client.sendAll(following);
					got = client.readFrame(last);
					clean = got && client.readEnd();
				}
				done = true;
			});
			waitUntil([&] { return done.load(); }, 10000);
			peer.join();
			if (got && last.opcode == c.expectedOpcode &&
			    (c.expectedOpcode != 0x1 || jsonOf(last) == denied))
				delivered++;
			if (clean)
				cleanEnds++;
		}
		std::printf("[limits] %s: last message %d of %d, clean end %d "
			    "of %d\n",
			    c.name, delivered, tries, cleanEnds, tries);
		EXPECT_EQ(delivered, tries);
		EXPECT_EQ(cleanEnds, tries);
		EXPECT_TRUE(waitUntil(
			[&] { return server->clientList().empty(); }));
	}
}

TEST_F(LinkLimitsTest, ExitWaitLooksAtTheDeadlineForEveryConnection)
{
	// Linked clients that keep sending (frames the server drops) and read
	// nothing: none of them can be done before the deadline, and each
	// step may find megabytes to drop.
	const int count = 100;
	std::vector<std::unique_ptr<BlockingClient>> clients;
	for (int i = 0; i < count; i++)
		clients.push_back(std::make_unique<BlockingClient>());
	std::atomic<int> linked{0};
	std::thread linker([&] {
		for (auto &client : clients)
			if (client->connectTo(port, 64 * 1024) &&
			    client->link(linkTestToken))
				linked++;
	});
	waitUntil([&] { return linked == count; }, 30000);
	linker.join();
	ASSERT_EQ(server->linkedCount(), count);

	std::atomic<bool> flooding{true};
	std::thread flooder([&] {
		const QByteArray junk =
			RawClient::frame(0x2, QByteArray(16 * 1024, 'j'));
		for (auto &client : clients)
			fcntl(client->fd, F_SETFL,
			      fcntl(client->fd, F_GETFL) | O_NONBLOCK);
		while (flooding)
			for (auto &client : clients)
				send(client->fd, junk.constData(),
				     size_t(junk.size()),
				     MSG_DONTWAIT | MSG_NOSIGNAL);
	});
	pumpEvents(200);
	// As at OBS's exit: the event loop no longer runs, input piles up.
	usleep(300 * 1000);
	server->broadcastEvent("obs.exit", QJsonObject());
	const int budgetMs = 100;
	QElapsedTimer timer;
	timer.start();
	server->deliverBeforeExit(budgetMs);
	const qint64 elapsed = timer.elapsed();
	flooding = false;
	flooder.join();
	server->stop();
	std::printf("[limits] exit wait with %d flooding clients: %lld ms "
		    "(budget %d ms)\n",
		    count, static_cast<long long>(elapsed), budgetMs);
	// One step of one connection past the deadline at most: a few
	// milliseconds, with ample room for a loaded machine.
	EXPECT_LT(elapsed, budgetMs + 100);
}
