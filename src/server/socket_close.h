#pragma once

#include <QPointer>
#include <QTcpSocket>

// How long a connection being closed waits for its peer to close its side
// once the last message has gone out.
constexpr int closeLingerMs = 2000;

// Closing a socket that holds unread input makes the system reset the
// connection, and the peer's system then drops whatever the peer had not yet
// read: a last message ("denied", "obs.exit", the answer to a close frame)
// would be lost whenever the peer keeps writing. So every connection the
// server ends goes through the same steps: nothing more it sends is handled
// (it is read and dropped), what was written goes out, the write side is
// shut so that the peer reads the end of the stream right after the last
// message, and the socket is closed once the peer has closed its side too.
class SocketClose {
public:
	explicit SocketClose(QTcpSocket *socket) : socket(socket) {}

	// Does what can be done without waiting, a bounded amount of work:
	// drops some of the peer's input, writes what is buffered and shuts
	// the write side once all of it went to the system. True once the
	// peer has closed its side (or the connection is gone): closing the
	// socket then loses nothing.
	bool advance();

private:
	// A QAbstractSocket: its destructor may still signal the steps, when
	// the QTcpSocket part is gone already.
	QPointer<QAbstractSocket> socket;
	bool writeShut = false;
	bool peerClosed = false;
};

// Takes the socket (nothing else may use it) and ends its connection with
// SocketClose's steps on the event loop; the socket is deleted once the peer
// has closed, or after `lingerMs` in any case.
void closeAfterLastMessage(QTcpSocket *socket, int lingerMs = closeLingerMs);
