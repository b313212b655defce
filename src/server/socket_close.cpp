#include "server/socket_close.h"

#include <QTimer>

#if defined(Q_OS_UNIX)
#include <sys/socket.h>
#endif

namespace {
// What one step reads and drops of the peer's input at most, besides what
// Qt holds: a peer that keeps sending cannot hold the caller for long.
constexpr int discardChunk = 65536;
constexpr int maxDiscardChunks = 4;

// Drives a SocketClose from the socket's signals, a Qt child of the socket.
class LingeringClose : public QObject {
public:
	LingeringClose(QTcpSocket *socket, int lingerMs)
		: QObject(socket),
		  socket(socket),
		  steps(socket)
	{
		connect(socket, &QTcpSocket::readyRead, this,
			&LingeringClose::step);
		connect(socket, &QTcpSocket::bytesWritten, this,
			&LingeringClose::step);
		connect(socket, &QTcpSocket::disconnected, this,
			&LingeringClose::step);
		QTimer::singleShot(lingerMs, this, &LingeringClose::finish);
	}

	void step()
	{
		// A socket being destroyed (its QTcpSocket part gone) still
		// signals its disconnection: there is nothing left to close.
		if (sender() && !qobject_cast<QTcpSocket *>(sender()))
			finished = true;
		if (!finished && steps.advance())
			finish();
	}

private:
	void finish()
	{
		if (finished)
			return;
		finished = true;
		// Deleting the socket deletes this too.
		socket->abort();
		socket->deleteLater();
	}

	QTcpSocket *socket;
	SocketClose steps;
	bool finished = false;
};
}

bool SocketClose::advance()
{
	if (!socket || socket->state() != QAbstractSocket::ConnectedState)
		return true;
	socket->readAll();
#if defined(Q_OS_UNIX)
	// A buffered Qt socket reads from the system only when notified:
	// what arrived since is still there, and the end of the stream too.
	const int descriptor = int(socket->socketDescriptor());
	char scratch[discardChunk];
	for (int i = 0; i < maxDiscardChunks && !peerClosed; i++) {
		const ssize_t got = recv(descriptor, scratch, sizeof(scratch),
					 MSG_DONTWAIT);
		if (got == 0)
			peerClosed = true;
		if (got <= 0)
			break;
	}
	if (!writeShut && socket) {
		socket->flush();
		if (socket &&
		    socket->state() == QAbstractSocket::ConnectedState &&
		    socket->bytesToWrite() == 0) {
			shutdown(descriptor, SHUT_WR);
			writeShut = true;
		}
	}
#else
	socket->disconnectFromHost();
	writeShut = peerClosed = true;
#endif
	return !socket || socket->state() != QAbstractSocket::ConnectedState ||
	       (writeShut && peerClosed);
}

void closeAfterLastMessage(QTcpSocket *socket, int lingerMs)
{
	if (socket->state() != QAbstractSocket::ConnectedState) {
		socket->deleteLater();
		return;
	}
	auto *close = new LingeringClose(socket, lingerMs);
	close->step();
}
