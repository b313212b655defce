/*
 * Implements a blocking link client over a loopback TCP socket. connectTo must run first; open
 * then sends the upgrade request, reads up to the end of the HTTP answer and expects a "hello"
 * frame, and link adds the "auth" exchange. Bytes read from the socket pile up in input, and
 * takeFrame cuts whole frames off its front. The ended and error fields record how the stream
 * stopped, which readEnd uses.
 */
#include "blocking_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonDocument>

#include <cerrno>
#include <vector>

BlockingClient::~BlockingClient()
{
	if (fd >= 0)
		close(fd);
}

bool BlockingClient::connectTo(int port, int receiveBuffer)
{
	fd = socket(AF_INET, SOCK_STREAM, 0);
	// Set before connecting so the smaller window applies from the handshake on.
	if (receiveBuffer > 0)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
			   sizeof(receiveBuffer));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(quint16(port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return ::connect(fd, reinterpret_cast<sockaddr *>(&address),
			 sizeof(address)) == 0;
}

bool BlockingClient::open()
{
	if (!sendAll(RawClient::upgradeRequest()))
		return false;
	// Bytes after the blank line stay in input as the start of the first frame.
	while (!input.contains("\r\n\r\n"))
		if (!receive(5000, 4096))
			return false;
	input.remove(0, input.indexOf("\r\n\r\n") + 4);
	ServerFrame hello;
	return readFrame(hello) &&
	       QJsonDocument::fromJson(hello.payload).object().value("op") ==
		       "hello";
}

bool BlockingClient::link(const QByteArray &token)
{
	if (!open() ||
	    !sendAll(RawClient::frame(0x1, R"({"op":"auth","token":")" + token +
						   "\"}")))
		return false;
	ServerFrame ready;
	return readFrame(ready) &&
	       QJsonDocument::fromJson(ready.payload).object().value("op") ==
		       "ready";
}

bool BlockingClient::sendAll(const QByteArray &bytes)
{
	qsizetype sent = 0;
	while (sent < bytes.size()) {
		const ssize_t n = send(fd, bytes.constData() + sent,
				       size_t(bytes.size() - sent),
				       MSG_NOSIGNAL);
		// With MSG_NOSIGNAL, a closed peer gives an error instead of SIGPIPE; 0 or -1 fails the
		// whole send.
		if (n <= 0)
			return false;
		sent += n;
	}
	return true;
}

bool BlockingClient::receive(int timeoutMs, int maxRead)
{
	if (ended)
		return false;
	pollfd readable{fd, POLLIN, 0};
	// A time-out (0) or poll error fails without marking the stream ended.
	if (poll(&readable, 1, timeoutMs) <= 0)
		return false;
	std::vector<char> chunk(static_cast<size_t>(maxRead));
	const ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
	// 0 is an orderly close, leaving error at 0; a negative result keeps errno, which lets readEnd
	// tell a close from a reset.
	if (got <= 0) {
		ended = true;
		error = got < 0 ? errno : 0;
		return false;
	}
	input.append(chunk.data(), int(got));
	if (paceUs > 0)
		usleep(useconds_t(paceUs));
	return true;
}

bool BlockingClient::takeFrame(ServerFrame &frame)
{
	if (input.size() < 2)
		return false;
	const auto *b = reinterpret_cast<const uint8_t *>(input.constData());
	// Values 0 to 125 are the length itself; 126 and 127 announce a 16- or 64-bit big-endian
	// length. For example, bytes 81 7E 01 00 give length 256 and a 4-byte header.
	quint64 length = b[1] & 0x7F;
	int header = 2;
	if (length == 126) {
		if (input.size() < 4)
			return false;
		length = quint64(b[2]) << 8 | b[3];
		header = 4;
	} else if (length == 127) {
		if (input.size() < 10)
			return false;
		length = 0;
		for (int i = 2; i < 10; i++)
			length = length << 8 | b[i];
		header = 10;
	}
	// Until the whole frame has arrived, nothing is taken from input.
	if (quint64(input.size()) < header + length)
		return false;
	frame.firstByte = b[0];
	frame.opcode = b[0] & 0x0F;
	frame.headerSize = header;
	frame.payload = input.mid(header, int(length));
	input.remove(0, header + int(length));
	return true;
}

bool BlockingClient::readFrame(ServerFrame &frame, int timeoutMs, int maxRead)
{
	while (!takeFrame(frame))
		if (!receive(timeoutMs, maxRead))
			return false;
	return true;
}

bool BlockingClient::readEnd(int timeoutMs)
{
	if (!input.isEmpty())
		return false;
	// The result is ignored: ended, error and leftover input decide.
	receive(timeoutMs, 4096);
	return ended && error == 0 && input.isEmpty();
}

void BlockingClient::shutdownWrite()
{
	shutdown(fd, SHUT_WR);
}
