/*
 * Reads request arguments and builds replies. handleRequest raises requestsInHand around one
 * command, so events that broadcastEvent receives meanwhile are held and go out only after the
 * reply.
 */
#include "server/request.h"

#include "server/command_table.h"
#include "server/link_server.h"

#include <cmath>
#include <limits>

int integerArg(const QJsonValue &value)
{
	if (!value.isDouble())
		return 0;
	const double number = value.toDouble();
	// Anything that is not a whole 32-bit number gives 0, like a missing value: 2.5, NaN and 3e10
	// all become 0, while 3.0 becomes 3.
	if (!std::isfinite(number) || std::trunc(number) != number ||
	    number < double(std::numeric_limits<int32_t>::min()) ||
	    number > double(std::numeric_limits<int32_t>::max()))
		return 0;
	return int(number);
}

bool booleanArg(const QJsonValue &value)
{
	return value.isBool() && value.toBool();
}

double numberArg(const QJsonValue &value, double defaultValue)
{
	if (!value.isDouble())
		return defaultValue;
	const double number = value.toDouble();
	return std::isfinite(number) ? number : defaultValue;
}

QJsonObject replyFor(int id, const CommandError &error, const QJsonObject &data)
{
	QJsonObject reply{{"op", "res"}, {"id", id}, {"ok", !error.failed()}};
	if (error.failed()) {
		reply.insert(QStringLiteral("error"), error.text);
		reply.insert(QStringLiteral("code"), error.code);
	}
	// An empty result object leaves "data" out of the reply.
	if (!data.isEmpty())
		reply.insert(QStringLiteral("data"), data);
	return reply;
}

void LinkServer::handleRequest(LinkClient &client, const QJsonObject &message)
{
	const int id = integerArg(message.value(QStringLiteral("id")));
	const QString cmd = message.value(QStringLiteral("cmd")).toString();
	const QJsonObject args =
		message.value(QStringLiteral("args")).toObject();

	CommandError error;
	QJsonObject data;
	// Releasing the held events after sendJson puts the reply on the wire before any event the
	// command raised.
	requestsInHand++;
	dispatchCommand(cmd, args, error, data);
	sendJson(client, replyFor(id, error, data));
	requestsInHand--;
	releaseHeldEvents();
}
