/*
 * Decodes the WebSocket frames a client sends and encodes the headers of frames the server writes.
 * consumeInput is the entry point for each read: it enforces the buffer limit, completes the
 * upgrade once, then hands the buffer to processFrames. processFrames unmasks each complete frame
 * in place, answers close and ping, and passes text frames holding a JSON object to the sink.
 * Every path that ends a connection sets client.closing before telling the sink, and that flag
 * stops the frame loop through client.handling().
 */
#include "server/framing.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "server/handshake.h"
#include "server/json_guard.h"
#include "server/link_client.h"
#include "server/wire_sink.h"

namespace {
void closeConnection(LinkClient &client, WireSink &sink)
{
	client.closing = true;
	sink.disconnect();
}

void refuse(LinkClient &client, WireSink &sink)
{
	client.closing = true;
	sink.refuse();
}

bool isJsonSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A message is an object: text that cannot start one is not looked at.
bool mayBeObject(const char *payload, qsizetype size)
{
	// Leading JSON whitespace is skipped; an empty or all-whitespace payload counts as not an
	// object.
	qsizetype i = 0;
	while (i < size && isJsonSpace(payload[i]))
		i++;
	return i < size && payload[i] == '{';
}

void handleTextFrame(LinkClient &client, const char *payload, qsizetype size,
		     WireSink &sink)
{
	// After authentication, such text is dropped without an answer.
	if (!mayBeObject(payload, size)) {
		// Before authentication it cannot be the "auth" object.
		if (!client.authenticated)
			refuse(client, sink);
		return;
	}
	// Text that jsonSafeToParse rejects is dropped without an answer, as is a parse that yields no
	// object.
	if (!jsonSafeToParse(payload, size))
		return;
	// fromRawData wraps the payload without a copy; the parse finishes before the buffer is
	// touched again.
	const QJsonDocument document =
		QJsonDocument::fromJson(QByteArray::fromRawData(payload, size));
	if (document.isObject())
		sink.handleMessage(document.object());
}
}

QByteArray frameHeader(int opcode, uint64_t payloadSize)
{
	QByteArray header;
	header.reserve(10);
	// 0x80 sets FIN, so every frame is sent whole. Example: a 300-byte text payload gets 0x81,
	// 126, 0x01, 0x2C; 70000 bytes take 127 and eight big-endian length bytes.
	header.append(char(0x80 | (opcode & 0x0F)));
	if (payloadSize <= 125) {
		header.append(char(payloadSize));
	} else if (payloadSize <= 0xFFFF) {
		header.append(char(126));
		header.append(char(payloadSize >> 8));
		header.append(char(payloadSize & 0xFF));
	} else {
		header.append(char(127));
		for (int shift = 56; shift >= 0; shift -= 8)
			header.append(char((payloadSize >> shift) & 0xFF));
	}
	return header;
}

bool processFrames(LinkClient &client, WireSink &sink, QDeadlineTimer deadline)
{
	QByteArray &buffer = client.buffer;
	// Frames are walked in place: the consumed bytes leave the buffer in
	// one move at the end, whatever the number of frames.
	auto *base = reinterpret_cast<uint8_t *>(buffer.data());
	const uint64_t size = uint64_t(buffer.size());
	uint64_t offset = 0;
	bool outOfTime = false;
	unsigned frames = 0;
	bool outputFull = false;
	while (client.handling() && !outOfTime && !outputFull) {
		uint8_t *bytes = base + offset;
		const uint64_t available = size - offset;
		if (available < 2)
			break;

		const int opcode = bytes[0] & 0x0F;
		const bool masked = bytes[1] & 0x80;
		uint64_t length = bytes[1] & 0x7F;
		uint64_t headerSize = 2;
		// 126 and 127 announce a 16-bit or 64-bit big-endian length after the first two bytes; a
		// partial header waits for the next read without consuming anything.
		if (length == 126) {
			if (available < 4)
				break;
			length = uint64_t(bytes[2]) << 8 | bytes[3];
			headerSize = 4;
		} else if (length == 127) {
			if (available < 10)
				break;
			length = 0;
			for (int i = 2; i < 10; i++)
				length = length << 8 | bytes[i];
			headerSize = 10;
		}
		// A data frame larger than the connection may send is not
		// waited for: before authentication it cannot be "auth".
		if (opcode < OpClose && !client.authenticated &&
		    length > uint64_t(maxUnlinkedFrameSize)) {
			refuse(client, sink);
			break;
		}
		// Close, ping and pong frames pass both limits, since the checks cover only opcodes below
		// OpClose.
		if (opcode < OpClose && length > uint64_t(maxLinkedFrameSize)) {
			closeConnection(client, sink);
			break;
		}
		const uint8_t *key = nullptr;
		// The four-byte masking key follows the length bytes and counts as part of the header.
		if (masked) {
			if (available < headerSize + 4)
				break;
			key = bytes + headerSize;
			headerSize += 4;
		}
		// Compared without forming header + length, which could wrap:
		// a length that can never arrive just waits for the limit.
		if (length > available - headerSize)
			break;

		char *payload = reinterpret_cast<char *>(bytes + headerSize);
		const auto payloadSize = qsizetype(length);
		// Unmasked in place, byte i with key[i % 4]; no copy is needed because these bytes leave
		// the buffer below.
		if (key)
			for (uint64_t i = 0; i < length; i++)
				payload[i] = char(payload[i] ^ key[i & 3]);
		// Advanced before the frame is acted on, so a frame that closes the connection is still
		// removed with the rest.
		offset += headerSize + length;

		switch (opcode) {
		case OpClose:
			sink.sendFrame(OpClose, QByteArray());
			closeConnection(client, sink);
			break;
		case OpPing:
			sink.sendFrame(OpPong,
				       QByteArray(payload, payloadSize));
			break;
		case OpText:
			handleTextFrame(client, payload, payloadSize, sink);
			break;
		default:
			break;
		}
		// The short-circuit counts only non-text frames: each text frame checks the clock, and
		// otherwise every 64th other frame does.
		if (opcode == OpText || ++frames % 64 == 0)
			outOfTime = deadline.hasExpired();
		// Only text and ping frames queue output here, so only they check it.
		if (opcode == OpText || opcode == OpPing)
			outputFull = sink.outputFull();
	}
	// One removal for the whole walk; base and bytes point into the buffer and stay valid only
	// until here.
	if (offset > 0)
		buffer.remove(0, qsizetype(offset));
	return outOfTime || outputFull;
}

bool consumeInput(LinkClient &client, WireSink &sink, QDeadlineTimer deadline)
{
	// A buffer already over the limit closes the connection before any of it is parsed; exactly
	// maxClientBufferSize bytes still pass.
	if (client.buffer.size() > maxClientBufferSize) {
		closeConnection(client, sink);
		return false;
	}
	if (!client.handshakeDone) {
		// A negative end means the request head has not fully arrived: the call returns and waits
		// for more input. Frames that followed a complete head in the same read are handled in
		// this same call.
		const int headEnd = findRequestHeadEnd(client);
		if (headEnd < 0)
			return false;
		if (!acceptHandshake(client, headEnd, sink)) {
			closeConnection(client, sink);
			return false;
		}
	}
	return processFrames(client, sink, deadline);
}

void consumeInput(LinkClient &client, WireSink &sink)
{
	// With no deadline, processFrames stops only at an incomplete frame, a closing or dropped
	// connection, or full output.
	consumeInput(client, sink, QDeadlineTimer::Forever);
}
