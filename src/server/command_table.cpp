/*
 * Maps each command name a client may send to a handler, and reads a request's arguments by their
 * declared type. commandTable builds the rows once as a static vector. On its first call,
 * dispatchCommand indexes those rows by name, then runs the matching handler with a CommandArgs
 * that refers to the request's "args" object and to the row's ArgDefs. Handlers answer through the
 * `error` and `data` out-parameters the caller supplies, and a handler may leave either as it was
 * passed in.
 */
#include "server/command_table.h"

#include <obs-frontend-api.h>

#include <QHash>

#include "obs/item_visibility.h"
#include "obs/overlays.h"
#include "obs/scene_commands.h"
#include "obs/status.h"
#include "pov/dual_pov.h"
#include "pov/squad_pov.h"
#include "server/request.h"

// A missing member comes back as an undefined QJsonValue, which each typed reader below converts
// by its own rule.
QJsonValue CommandArgs::raw(const char *name) const
{
	return args.value(QLatin1String(name));
}

int CommandArgs::integer(const char *name) const
{
	return integerArg(raw(name));
}

bool CommandArgs::boolean(const char *name) const
{
	return booleanArg(raw(name));
}

QString CommandArgs::text(const char *name) const
{
	return raw(name).toString();
}

// The fallback comes from the row's ArgDef of the same name, found by string comparison; a name
// the row does not declare gets 0.0. Example: dual.show without "w" reads numberArg(undefined,
// 0.26).
double CommandArgs::number(const char *name) const
{
	for (const ArgDef &def : defs)
		if (qstrcmp(def.name, name) == 0)
			return numberArg(raw(name), def.fallback);
	return numberArg(raw(name), 0.0);
}

QJsonArray CommandArgs::array(const char *name) const
{
	return raw(name).toArray();
}

namespace {
void runSetScene(const CommandArgs &args, CommandError &error,
		 QJsonObject &data)
{
	error = setScene(args.text("name"), data);
}

void runItemVisible(const CommandArgs &args, CommandError &error,
		    QJsonObject &data)
{
	const bool toggle = args.boolean("toggle");
	// "toggle" wins over "visible"; without it, "visible" must be a real JSON bool, since
	// boolean() reads a missing member as false and would turn an omission into a hide. Example:
	// {"visible":"yes"} gets visible_missing, while {"toggle":true,"visible":false} toggles.
	if (!toggle && !args.raw("visible").isBool()) {
		error = CommandError(
			"visible_missing",
			QStringLiteral(
				"item.visible needs \"visible\": true or false, or \"toggle\": true"));
		return;
	}
	const int mode = toggle ? VisibilityToggle
				: (args.boolean("visible") ? VisibilityShow
							   : VisibilityHide);
	error = setItemVisible(args.text("scene"), args.text("name"), mode,
			       args.boolean("allScenes"), data);
}
}

const std::vector<CommandRow> &commandTable()
{
	// Built once on first call; dispatchCommand keeps pointers to these rows, so the vector must
	// never be changed after it is built.
	static const std::vector<CommandRow> rows = {
		{"status",
		 {},
		 [](const CommandArgs &, CommandError &, QJsonObject &data) {
			 data = statusData();
		 }},
		{"replay.save",
		 {},
		 [](const CommandArgs &, CommandError &error, QJsonObject &) {
			 error = saveReplay();
		 }},
		{"replay.start",
		 {},
		 [](const CommandArgs &, CommandError &, QJsonObject &) {
			 obs_frontend_replay_buffer_start();
		 }},
		{"replay.stop",
		 {},
		 [](const CommandArgs &, CommandError &, QJsonObject &) {
			 obs_frontend_replay_buffer_stop();
		 }},
		{"overlays.install",
		 {{"sources", ArgType::Array}},
		 [](const CommandArgs &args, CommandError &error,
		    QJsonObject &data) {
			 error = installOverlays(args.array("sources"), data);
		 }},
		{"scenes.list",
		 {},
		 [](const CommandArgs &, CommandError &, QJsonObject &data) {
			 data = listScenes();
		 }},
		{"scene.set", {{"name", ArgType::Text}}, runSetScene},
		{"scene.current", {{"name", ArgType::Text}}, runSetScene},
		{"item.visible",
		 {{"toggle", ArgType::Boolean},
		  {"visible", ArgType::Boolean},
		  {"allScenes", ArgType::Boolean},
		  {"name", ArgType::Text},
		  {"scene", ArgType::Text}},
		 runItemVisible},
		{"pov.show",
		 {{"slot", ArgType::Integer}, {"delayMs", ArgType::Integer}},
		 [](const CommandArgs &args, CommandError &error,
		    QJsonObject &) {
			 // showPov's error text is passed through, while hidePov below reports nothing and
			 // leaves the error as it was passed in.
			 error = showPov(args.integer("slot"),
					 args.integer("delayMs"));
		 }},
		{"pov.hide",
		 {{"delayMs", ArgType::Integer},
		  {"minShownMs", ArgType::Integer}},
		 [](const CommandArgs &args, CommandError &, QJsonObject &) {
			 hidePov(args.integer("delayMs"),
				 args.integer("minShownMs"));
		 }},
		// The defaults are the window's resting layout, in canvas
		// fractions, at full opacity.
		{"dual.show",
		 {{"slot", ArgType::Integer},
		  {"x", ArgType::Number, 0.012},
		  {"y", ArgType::Number, 0.19},
		  {"w", ArgType::Number, 0.26},
		  {"opacity", ArgType::Number, 1.0}},
		 [](const CommandArgs &args, CommandError &error,
		    QJsonObject &data) {
			 error = showDual(args.integer("slot"),
					  args.number("x"), args.number("y"),
					  args.number("w"),
					  args.number("opacity"), data);
		 }},
		{"dual.hide",
		 {},
		 [](const CommandArgs &, CommandError &, QJsonObject &) {
			 hideDual();
		 }},
	};
	return rows;
}

void dispatchCommand(const QString &cmd, const QJsonObject &args,
		     CommandError &error, QJsonObject &data)
{
	// Built on the first dispatch from the static rows, whose addresses stay valid for the
	// program's life; should two rows share a name, QHash::insert keeps the later one.
	static const QHash<QString, const CommandRow *> byName = [] {
		QHash<QString, const CommandRow *> index;
		for (const CommandRow &row : commandTable())
			index.insert(QString::fromUtf8(row.name), &row);
		return index;
	}();

	// value() returns nullptr for a name with no row, including a name that differs only in case.
	const CommandRow *row = byName.value(cmd);
	if (!row) {
		error = CommandError("unknown_command",
				     QStringLiteral("unknown command ") + cmd);
		return;
	}
	// The CommandArgs holds references to `args` and to the row's defs, both alive for the whole
	// handler call.
	row->run(CommandArgs(args, row->args), error, data);
}
