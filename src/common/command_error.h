#pragma once

#include <QString>

// How a command failed: a short stable code for programs (the reply's
// "code") beside the text for people (its "error"). Both empty when the
// command succeeded. The texts are part of the protocol as they stand; the
// codes let a client tell failures apart without reading them.
struct CommandError {
	QString code;
	QString text;

	CommandError() = default;
	CommandError(const char *code, const QString &text)
		: code(QString::fromLatin1(code)),
		  text(text)
	{
	}

	bool failed() const { return !text.isEmpty(); }
	// The text, for callers that only show or compare it.
	operator QString() const { return text; }
	friend bool operator==(const CommandError &error, const QString &text)
	{
		return error.text == text;
	}
};
