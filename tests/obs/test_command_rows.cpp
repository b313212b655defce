/*
 * Runs commands through dispatchCommand directly, without a server, and checks the error text,
 * error code and reply data each returns along with its effect on scene items and sources. The
 * fixture puts one source, Cam, into two scenes, so a command can be seen touching one scene, both
 * or neither. Table cases run in order against one fixture: the item.visible table resets
 * visibility and mute before each case, while the overlays table relies on an earlier row's Chat
 * source to show an update.
 */
#include <gtest/gtest.h>

#include <obs-module.h>
#include <obs.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

#include "frontend_double.h"
#include "log_capture.h"
#include "obs/scene_commands.h"
#include "obs_fixture.h"
#include "server/command_table.h"
#include "test_kinds.h"

// The command rows of the scene, item and overlay commands: how each reads
// its arguments before the handler runs.

namespace {
// QJsonObject keeps its keys sorted, so the text is stable for comparing with the literals below.
std::string json(const QJsonObject &object)
{
	return QJsonDocument(object)
		.toJson(QJsonDocument::Compact)
		.toStdString();
}

// Text that is not a valid JSON object gives an empty object.
QJsonObject parse(const char *text)
{
	return QJsonDocument::fromJson(text).object();
}

// Empty error and code mean success; data is "{}" when the command wrote nothing.
struct Reply {
	std::string error;
	std::string data;
	std::string code;
};

// The command writes its failure into error and its result into data; both come back as text so
// cases can compare them with literals.
Reply run(const char *cmd, const QJsonObject &args)
{
	CommandError error;
	QJsonObject data;
	dispatchCommand(cmd, args, error, data);
	return {error.text.toStdString(), json(data), error.code.toStdString()};
}

// Scene "Main" (current) holding a shown, unmuted "Cam"; "Other" holds a
// "Cam" too.
class CommandRowTest : public ObsTest {
protected:
	void SetUp() override
	{
		ObsTest::SetUp();
		if (HasFatalFailure())
			return;
		// One source added to both scenes gives two scene items: hiding one item leaves the
		// other's visibility alone, while mute belongs to the shared source.
		cam = obs_source_create(TEST_FEED_KIND, "Cam", nullptr,
					nullptr);
		mainCam = obs_scene_add(
			obs_scene_from_source(frontend::addScene("Main")), cam);
		otherCam = obs_scene_add(
			obs_scene_from_source(frontend::addScene("Other")),
			cam);
	}

	void TearDown() override
	{
		// Drops the test's reference to Cam before the base fixture tears libobs down.
		cam = nullptr;
		ObsTest::TearDown();
	}

	OBSSourceAutoRelease cam;
	// Items belong to their scenes; the fixture keeps plain pointers and uses them only while the
	// scenes exist.
	obs_sceneitem_t *mainCam = nullptr;
	obs_sceneitem_t *otherCam = nullptr;
};

// Rejected arguments stop before any handler runs and leave data empty. The rows show visible must
// be a JSON boolean and toggle counts only as JSON true.
TEST_F(CommandRowTest, ItemVisibleNeedsABooleanVisibleOrATrueToggle)
{
	const std::string needs =
		R"(item.visible needs "visible": true or false, or "toggle": true)";
	struct Case {
		const char *args;
		const char *error;
		const char *data;
		bool mainShown;
		bool otherShown;
		// Per the allScenes row, hiding Cam in every scene also mutes the shared source.
		bool muted;
	};
	const std::vector<Case> cases = {
		// The check: no handler runs, no data.
		{R"({})", needs.c_str(), "{}", true, true, false},
		{R"({"name":"Cam"})", needs.c_str(), "{}", true, true, false},
		{R"({"name":"Cam","visible":"true"})", needs.c_str(), "{}",
		 true, true, false},
		{R"({"name":"Cam","visible":"false"})", needs.c_str(), "{}",
		 true, true, false},
		{R"({"name":"Cam","visible":1})", needs.c_str(), "{}", true,
		 true, false},
		{R"({"name":"Cam","visible":0})", needs.c_str(), "{}", true,
		 true, false},
		{R"({"name":"Cam","visible":null})", needs.c_str(), "{}", true,
		 true, false},
		{R"({"name":"Cam","toggle":false})", needs.c_str(), "{}", true,
		 true, false},
		{R"({"name":"Cam","toggle":"true","visible":"false"})",
		 needs.c_str(), "{}", true, true, false},
		{R"({"name":"Cam","toggle":1,"allScenes":true})", needs.c_str(),
		 "{}", true, true, false},
		// A boolean "visible".
		{R"({"name":"Cam","visible":false})", "",
		 R"({"found":true,"visible":false})", false, true, false},
		{R"({"name":"Cam","visible":true})", "",
		 R"({"found":true,"visible":true})", true, true, false},
		{R"({"name":"Cam","visible":false,"toggle":false})", "",
		 R"({"found":true,"visible":false})", false, true, false},
		{R"({"name":"Cam","visible":false,"toggle":"true"})", "",
		 R"({"found":true,"visible":false})", false, true, false},
		// A true "toggle" wins over whatever "visible" says.
		{R"({"name":"Cam","toggle":true})", "",
		 R"({"found":true,"visible":false})", false, true, false},
		{R"({"name":"Cam","toggle":true,"visible":true})", "",
		 R"({"found":true,"visible":false})", false, true, false},
		{R"({"name":"Cam","toggle":true,"visible":"x"})", "",
		 R"({"found":true,"visible":false})", false, true, false},
		// "allScenes" is true only as JSON true.
		{R"({"name":"Cam","visible":false,"allScenes":true})", "",
		 R"({"found":true,"visible":false})", false, false, true},
		{R"({"name":"Cam","visible":false,"allScenes":"true"})", "",
		 R"({"found":true,"visible":false})", false, true, false},
		{R"({"name":"Cam","visible":false,"allScenes":1})", "",
		 R"({"found":true,"visible":false})", false, true, false},
		// "name" and "scene" are text, anything else is empty.
		{R"({"visible":true})", "no source name given",
		 R"({"found":false})", true, true, false},
		{R"({"name":5,"visible":false})", "no source name given",
		 R"({"found":false})", true, true, false},
		{R"({"name":"Cam","visible":false,"scene":"Other"})", "",
		 R"({"found":true,"visible":false})", true, false, false},
		{R"({"name":"Cam","visible":false,"scene":7})", "",
		 R"({"found":true,"visible":false})", false, true, false},
		{R"({"name":"Cam","visible":false,"scene":"Nope"})",
		 "no scene named Nope", R"({"found":false})", true, true,
		 false},
		{R"({"name":"Ghost","visible":false,"scene":"Nope","allScenes":true})",
		 "no source named Ghost in any scene", R"({"found":false})",
		 true, true, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args);
		// Each case starts with both items shown and Cam unmuted, so a toggle always turns shown
		// into hidden.
		obs_sceneitem_set_visible(mainCam, true);
		obs_sceneitem_set_visible(otherCam, true);
		obs_source_set_muted(cam, false);

		const Reply reply = run("item.visible", parse(c.args));
		EXPECT_EQ(reply.error, c.error);
		EXPECT_EQ(reply.data, c.data);
		EXPECT_EQ(obs_sceneitem_visible(mainCam), c.mainShown);
		EXPECT_EQ(obs_sceneitem_visible(otherCam), c.otherShown);
		EXPECT_EQ(obs_source_muted(cam), c.muted);
	}
}

// Only an array is read: an object, a string or a missing sources key installs nothing and still
// logs "0 added, 0 updated", three lines in all. The last row finds the Chat source the second row
// added and updates it.
TEST_F(CommandRowTest, OverlaysInstallTakesOnlyAnArray)
{
	struct Case {
		const char *args;
		const char *data;
	};
	const std::vector<Case> cases = {
		{R"({"sources":{"name":"Chat","url":"http://a/"}})",
		 R"({"added":0,"updated":0})"},
		{R"({"sources":[{"name":"Chat","url":"http://a/"}]})",
		 R"({"added":1,"updated":0})"},
		{R"({"sources":"Chat"})", R"({"added":0,"updated":0})"},
		{R"({})", R"({"added":0,"updated":0})"},
		{R"({"sources":[{"name":"Chat","url":"http://b/"}]})",
		 R"({"added":0,"updated":1})"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args);
		const Reply reply = run("overlays.install", parse(c.args));
		EXPECT_EQ(reply.error, "");
		EXPECT_EQ(reply.data, c.data);
	}
	EXPECT_EQ(countLogLines(LOG_INFO,
				"[tessil-link] overlays: 0 added, 0 updated"),
		  3);
}

// Every failure carries a stable code beside its text; a success carries
// neither.
TEST_F(CommandRowTest, EveryFailureCarriesItsCode)
{
	// 33 entries, one past the limit of 32 that the error text names.
	QJsonArray tooMany;
	for (int i = 0; i < 33; i++)
		tooMany.append(QJsonObject{{"name", QString::number(i)}});
	struct Case {
		const char *cmd;
		QJsonObject args;
		const char *error;
		const char *code;
	};
	// A success leaves both text and code empty; source_not_found serves both the one-scene and
	// the all-scenes wording. Command names match case-sensitively, so Status is unknown.
	const std::vector<Case> cases = {
		{"item.visible", parse(R"({"name":"Cam"})"),
		 R"(item.visible needs "visible": true or false, or "toggle": true)",
		 "visible_missing"},
		{"item.visible", parse(R"({"visible":true})"),
		 "no source name given", "source_name_missing"},
		{"item.visible",
		 parse(R"({"name":"Cam","visible":true,"scene":"Nope"})"),
		 "no scene named Nope", "scene_not_found"},
		{"item.visible", parse(R"({"name":"Ghost","visible":true})"),
		 "no source named Ghost in scene Main", "source_not_found"},
		{"item.visible",
		 parse(R"({"name":"Ghost","visible":true,"allScenes":true})"),
		 "no source named Ghost in any scene", "source_not_found"},
		{"item.visible", parse(R"({"name":"Cam","visible":true})"), "",
		 ""},
		{"scene.set", parse(R"({})"), "no scene name given",
		 "scene_name_missing"},
		{"scene.current", parse(R"({"name":"Nope"})"),
		 "no scene named Nope", "scene_not_found"},
		{"scene.set", parse(R"({"name":"Other"})"), "", ""},
		{"pov.show", parse(R"({})"),
		 "no squad POV sources chosen (Tools > Tessil Link)",
		 "no_pov_sources"},
		{"dual.show", parse(R"({})"),
		 "no squad POV sources chosen (Tools > Tessil Link)",
		 "no_pov_sources"},
		{"replay.save", parse(R"({})"),
		 "OBS's replay buffer is off (Settings > Output > Replay Buffer)",
		 "replay_buffer_off"},
		{"overlays.install", QJsonObject{{"sources", tooMany}},
		 "too many overlays in one request (at most 32)",
		 "too_many_overlays"},
		{"Status", parse(R"({})"), "unknown command Status",
		 "unknown_command"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cmd);
		const Reply reply = run(c.cmd, c.args);
		EXPECT_EQ(reply.error, c.error);
		EXPECT_EQ(reply.code, c.code);
	}
}

// Unknown arguments are ignored; the data equals listScenes(), here both scenes each holding Cam.
TEST_F(CommandRowTest, ScenesListAnswersTheListing)
{
	const Reply reply = run("scenes.list", parse(R"({"ignored":1})"));
	EXPECT_EQ(reply.error, "");
	EXPECT_EQ(reply.data, json(listScenes()));
	EXPECT_EQ(
		reply.data,
		R"({"current":"Main","scenes":[{"items":["Cam"],"name":"Main"},{"items":["Cam"],"name":"Other"}]})");
}
} // namespace
