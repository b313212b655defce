#pragma once

// A link client on plain blocking sockets, usable from a thread of its own
// while the test's thread runs the server's event loop.

#include <QByteArray>

#include "link_clients.h"

class BlockingClient {
public:
	BlockingClient() = default;
	BlockingClient(const BlockingClient &) = delete;
	BlockingClient &operator=(const BlockingClient &) = delete;
	~BlockingClient();

	// Connects to the loopback port; a receive buffer size other than 0
	// is set before connecting (a small one lets the server's output pile
	// up sooner).
	bool connectTo(int port, int receiveBuffer = 0);
	// Sends the upgrade request and takes the answer and "hello".
	bool open();
	// open(), then "auth" with `token` and its "ready".
	bool link(const QByteArray &token);
	bool sendAll(const QByteArray &bytes);
	// Waits at most `timeoutMs` for one frame. False on time-out or when
	// the connection ended (see `ended`).
	bool readFrame(ServerFrame &frame, int timeoutMs = 5000,
		       int maxRead = 1 << 20);
	// Waits for the end of the stream after the last frame: true for a
	// clean end, false for a reset, a time-out or more data.
	bool readEnd(int timeoutMs = 5000);
	void shutdownWrite();

	int fd = -1;
	// Microseconds to sleep after each read: a slow but steady reader.
	int paceUs = 0;
	// The server closed (0) or reset (the error) the connection.
	bool ended = false;
	int error = 0;

private:
	bool receive(int timeoutMs, int maxRead);
	bool takeFrame(ServerFrame &frame);

	QByteArray input;
};
