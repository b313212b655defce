#include "server/link_server.h"

#include <QAbstractEventDispatcher>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>

#include "common/link_log.h"
#include "server/framing.h"
#include "server/protocol.h"
#include "server/socket_close.h"
#include "server/wire_sink.h"

namespace {
// How long one read may go on handling a connection's frames before the
// event loop serves OBS and the other connections; the rest of the buffer
// is handled right after, by a queued call. One client pipelining thousands
// of requests then delays the others by a slice, not by all of them.
constexpr int readSliceMs = 8;
// How often connections whose output is over the limit are looked at.
constexpr int outputCheckMs = 250;

// The read path's view of one connection of the server.
class ClientSink : public WireSink {
public:
	ClientSink(LinkServer &server, LinkClient &client)
		: server(server),
		  client(client)
	{
	}

	void writeRaw(const QByteArray &bytes) override
	{
		if (!client.dropped)
			client.socket->write(bytes);
	}
	void sendFrame(int opcode, const QByteArray &payload) override
	{
		server.sendFrame(client, opcode, payload);
	}
	void sendHello() override { server.sendJson(client, helloMessage()); }
	void handleMessage(const QJsonObject &message) override
	{
		server.handleMessage(client, message);
	}
	void disconnect() override { server.closeClient(client); }
	void refuse() override { server.refuseClient(client); }
	bool outputFull() const override { return server.outputFull(client); }

private:
	LinkServer &server;
	LinkClient &client;
};
}

LinkServer::LinkServer()
{
	connect(&server, &QTcpServer::newConnection, this,
		&LinkServer::onNewConnection);
	eventTimer.setSingleShot(true);
	connect(&eventTimer, &QTimer::timeout, this,
		&LinkServer::flushQueuedEvents);
	outputTimer.setInterval(outputCheckMs);
	connect(&outputTimer, &QTimer::timeout, this,
		&LinkServer::closeStalledClients);
	clock.start();
	// A handler waiting in a nested event loop (an OBS dialog) holds
	// nothing back: what happens meanwhile is not its doing.
	if (QAbstractEventDispatcher *dispatcher =
		    QAbstractEventDispatcher::instance())
		connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
			this, &LinkServer::releaseHeldEvents);
}

LinkServer::~LinkServer()
{
	stop();
}

bool LinkServer::listen(int port, bool allowLan)
{
	stop();
	// Port 0 would let the system pick a port that the companion
	// application cannot know; other values do not fit a TCP port.
	if (port < 1 || port > 65535) {
		linkLog(LOG_WARNING, "cannot listen on port %d (%s)", port,
			"the port must be a number from 1 to 65535");
		return false;
	}
	const QHostAddress address = allowLan ? QHostAddress::Any
					      : QHostAddress::LocalHost;
	if (!server.listen(address, static_cast<quint16>(port))) {
		linkLog(LOG_WARNING, "cannot listen on port %d (%s)", port,
			server.errorString().toUtf8().constData());
		return false;
	}
	linkLog(LOG_INFO, "waiting for Tessil on ws://%s:%d",
		allowLan ? "0.0.0.0" : "127.0.0.1", port);
	return true;
}

void LinkServer::deliverBeforeExit(int budgetMs)
{
	// Nothing more is read or handled: what a client sends from now on
	// is dropped, and the events written so far ("obs.exit" last) are
	// the last thing it gets. Each connection is closed as any other the
	// server ends, only here without the event loop, and the deadline is
	// looked at before each step of each connection (a step's work is
	// bounded), however many there are.
	const QDeadlineTimer deadline(budgetMs);
	std::vector<SocketClose> closes;
	for (const std::unique_ptr<LinkClient> &client : clients) {
		client->socket->disconnect(this);
		client->closing = true;
		closes.emplace_back(client->socket);
	}
	while (!closes.empty()) {
		for (auto it = closes.begin(); it != closes.end();) {
			if (deadline.hasExpired())
				return;
			if (it->advance())
				it = closes.erase(it);
			else
				++it;
		}
		if (!closes.empty())
			QThread::msleep(static_cast<unsigned long>(
				qBound(qint64(0), deadline.remainingTime(),
				       qint64(2))));
	}
}

void LinkServer::stop()
{
	heldEvents.clear();
	std::vector<std::unique_ptr<LinkClient>> dropped;
	dropped.swap(clients);
	for (std::unique_ptr<LinkClient> &client : dropped)
		releaseClient(std::move(client));
	if (server.isListening())
		server.close();
}

int LinkServer::linkedCount() const
{
	int count = 0;
	for (const std::unique_ptr<LinkClient> &client : clients)
		if (client->authenticated)
			count++;
	return count;
}

void LinkServer::onNewConnection()
{
	while (QTcpSocket *socket = server.nextPendingConnection()) {
		clients.push_back(std::make_unique<LinkClient>(socket));
		LinkClient *client = clients.back().get();
		client->serial = nextSerial++;
		socket->setReadBufferSize(socketReadBufferSize);
		// Replies and events are small and each is written whole: sent
		// at once, not held back until the peer acknowledges what went
		// before (a companion app that has just sent its request would
		// otherwise wait on its own delayed acknowledgement, 40 ms on
		// Linux, whenever an event reached it just before the reply).
		socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
		connect(socket, &QTcpSocket::readyRead, this,
			[this, client]() { onReadyRead(client); });
		connect(socket, &QTcpSocket::disconnected, this,
			[this, client]() { onDisconnected(client); });
		connect(socket, &QTcpSocket::bytesWritten, this,
			[this, client]() { onBytesWritten(client); });
	}
}

void LinkServer::onReadyRead(LinkClient *client)
{
	// A closing connection is released when its read unwinds.
	if (client->closing)
		return;
	// A read handled further up the stack owns the buffer; what arrives
	// meanwhile waits in the socket (bounded by its read buffer size) for
	// that read or the next notification.
	if (client->busy)
		return;
	// The peer is not taking what it asked for: its input waits until the
	// output has gone (onBytesWritten).
	if (outputFull(*client)) {
		client->readPaused = true;
		return;
	}

	client->busy = true;
	ClientSink sink(*this, *client);
	const QDeadlineTimer deadline(readSliceMs);
	bool unfinished = false;
	do {
		// Complete frames left by the last read are handled before
		// anything more is taken from the socket: a peer that sends
		// faster than it is served is held back by TCP, and what waits
		// in memory stays within one read.
		if (!client->inputWaiting)
			// Asked for exactly what the socket holds in one block
			// (the usual case), Qt hands the block over as it is;
			// readAll would copy it and leave the emptied block
			// allocated in the socket for as long as the
			// connection lives.
			client->buffer.append(client->socket->read(
				client->socket->bytesAvailable()));
		unfinished = consumeInput(*client, sink, deadline);
		client->inputWaiting = unfinished;
	} while (!unfinished && client->handling() &&
		 client->socket->bytesAvailable() > 0);
	client->busy = false;
	// A buffer consumed entirely keeps no memory: emptied, it would keep
	// its capacity (16 KiB or more for any read, up to the limit after a
	// large one) on every idle connection.
	if (client->buffer.isEmpty())
		client->buffer = QByteArray();

	// Dropped while in use above, by the peer leaving or by `stop` while
	// a handler ran the event loop: the socket was kept for this read,
	// which now lets both go. Nothing more is sent.
	if (client->dropped) {
		closeAfterLastMessage(client->socket);
		delete client;
		return;
	}
	// Closed by what it sent (a refusal, a close frame, a limit): the
	// record goes, and the socket delivers what was written first.
	if (client->closing) {
		removeClient(client);
		return;
	}
	if (unfinished) {
		if (outputFull(*client))
			client->readPaused = true;
		else
			resumeReadingLater(*client);
	}
	// What this read produced goes out now rather than when the event
	// loop next polls the socket, which can be after OBS has repainted
	// whatever the request changed. Nothing touches the record after
	// this: a failing write may drop the connection inside the call.
	client->socket->flush();
}

void LinkServer::resumeReadingLater(LinkClient &client)
{
	if (client.resumePosted)
		return;
	client.resumePosted = true;
	// Queued on the server: a call still pending when the server goes is
	// dropped with it, and one for a connection that went meanwhile finds
	// no record.
	const quint64 serial = client.serial;
	QMetaObject::invokeMethod(
		this,
		[this, serial]() {
			for (const std::unique_ptr<LinkClient> &record :
			     clients) {
				if (record->serial != serial)
					continue;
				record->resumePosted = false;
				onReadyRead(record.get());
				return;
			}
		},
		Qt::QueuedConnection);
}

void LinkServer::onDisconnected(LinkClient *client)
{
	removeClient(client);
}

void LinkServer::removeClient(LinkClient *client)
{
	for (auto it = clients.begin(); it != clients.end(); ++it) {
		if (it->get() != client)
			continue;
		std::unique_ptr<LinkClient> record = std::move(*it);
		clients.erase(it);
		if (record->authenticated)
			linkLog(LOG_INFO, "Tessil disconnected");
		releaseClient(std::move(record));
		return;
	}
}

void LinkServer::closeClient(LinkClient &client)
{
	client.closing = true;
	// Within a read (the usual case) the record goes when it unwinds.
	if (!client.busy)
		removeClient(&client);
}

void LinkServer::releaseClient(std::unique_ptr<LinkClient> client)
{
	// No later signal of the socket may reach the freed record.
	client->socket->disconnect(this);
	if (client->busy) {
		// A read further up the stack (a handler running the event
		// loop) still uses the record and its socket: it frees the
		// record and closes the socket when it unwinds. Deleting the
		// socket now would let a nested event loop free it under that
		// read.
		client->dropped = true;
		client.release();
		return;
	}
	// What the server already queued on the socket (a last message)
	// goes out first.
	closeAfterLastMessage(client->socket);
}

bool LinkServer::outputFull(LinkClient &client)
{
	if (client.socket->bytesToWrite() <= maxPendingOutput)
		return false;
	if (client.outputProgressAt == 0) {
		client.outputProgressAt = qMax<qint64>(clock.elapsed(), 1);
		if (!outputTimer.isActive())
			outputTimer.start();
	}
	return true;
}

void LinkServer::onBytesWritten(LinkClient *client)
{
	if (client->socket->bytesToWrite() > maxPendingOutput / 2) {
		// The peer took some: however slowly, it is not stalled.
		if (client->outputProgressAt != 0)
			client->outputProgressAt =
				qMax<qint64>(clock.elapsed(), 1);
		return;
	}
	client->outputProgressAt = 0;
	if (!client->readPaused)
		return;
	client->readPaused = false;
	// Not from here: this can run inside a flush of the read path.
	resumeReadingLater(*client);
}

void LinkServer::closeStalledClients()
{
	const qint64 now = clock.elapsed();
	std::vector<QPointer<QTcpSocket>> stalled;
	bool waiting = false;
	for (const std::unique_ptr<LinkClient> &client : clients) {
		if (client->outputProgressAt == 0)
			continue;
		// A connection whose reading waits for its peer stays on the
		// clock until the peer has taken enough to read on (half the
		// limit); every bit the peer takes meanwhile sets the clock
		// back, so only a peer that stops taking anything is closed.
		if (!client->readPaused &&
		    client->socket->bytesToWrite() <= maxPendingOutput)
			client->outputProgressAt = 0;
		else if (now - client->outputProgressAt >= stallMs)
			stalled.emplace_back(client->socket);
		else
			waiting = true;
	}
	if (!waiting)
		outputTimer.stop();
	// The peer has taken nothing for long: its output is thrown away
	// with the connection. Aborting reports the disconnection inside the
	// call, so the list of clients is not walked meanwhile.
	for (const QPointer<QTcpSocket> &socket : stalled)
		if (socket)
			socket->abort();
}
