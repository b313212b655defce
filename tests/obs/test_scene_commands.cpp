/*
 * Tests the scene commands against libobs and a front-end double. The fixture registers a
 * front-end event callback that records every event into `events`. It builds scenes from named
 * feed sources and groups, and can hold a manual transition at a chosen time on output channel 0.
 * Each test compares the command's JSON reply, the plug-in's captured log lines and the recorded
 * events with the expected values.
 */
#include <gtest/gtest.h>

#include <obs-module.h>
#include <obs.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <string>
#include <vector>

#include "duplicates.h"
#include "feed_sources.h"
#include "frontend_double.h"
#include "log_capture.h"
#include "obs/scene_commands.h"
#include "obs/scene_lookup.h"
#include "obs_fixture.h"
#include "server/command_table.h"
#include "test_kinds.h"
#include "wait.h"

namespace {
// Compact output makes the comparison byte-exact. QJsonObject keeps its keys sorted, so "items" is
// written before "name".
std::string json(const QJsonObject &object)
{
	return QJsonDocument(object)
		.toJson(QJsonDocument::Compact)
		.toStdString();
}

QJsonObject parse(const char *text)
{
	// Text that is not valid JSON gives a null document, whose object() is empty.
	return QJsonDocument::fromJson(text).object();
}

// The plug-in's own log lines, as "<level> <text>".
std::vector<std::string> linkLines()
{
	std::vector<std::string> out;
	// rfind with position 0 can only match at the start, so it works as a starts-with test.
	for (const LogLine &line : capturedLog())
		if (line.text.rfind("[tessil-link]", 0) == 0)
			out.push_back(std::to_string(line.level) + " " +
				      line.text);
	return out;
}

void recordEvent(obs_frontend_event event, void *param)
{
	// `param` is the fixture's `events` vector, registered in SetUp.
	static_cast<std::vector<obs_frontend_event> *>(param)->push_back(event);
}

class SceneCommandTest : public ObsTest {
protected:
	void SetUp() override
	{
		ObsTest::SetUp();
		// If the base fixture failed, no callback is registered for a run that is already aborted.
		if (HasFatalFailure())
			return;
		obs_frontend_add_event_callback(recordEvent, &events);
	}

	void TearDown() override
	{
		// Channel 0 is emptied and the transition cleared before `transition` drops its reference,
		// so the next test starts with no output source.
		obs_set_output_source(0, nullptr);
		if (transition)
			obs_transition_clear(transition);
		transition = nullptr;
		feeds.clear();
		ObsTest::TearDown();
	}

	obs_source_t *feed(const std::string &name) { return feeds.get(name); }

	obs_sceneitem_t *add(obs_source_t *scene, const std::string &name)
	{
		return obs_scene_add(obs_scene_from_source(scene), feed(name));
	}

	// A group holding one item of each named source, bottom to top. Its
	// name may repeat.
	obs_sceneitem_t *addGroup(obs_source_t *sceneSource, const char *name,
				  const std::vector<std::string> &children)
	{
		obs_scene_t *scene = obs_scene_from_source(sceneSource);
		obs_sceneitem_t *group = duplicates::addGroup(scene, name);
		for (const std::string &child : children)
			obs_sceneitem_group_add_item(
				group, obs_scene_add(scene, feed(child)));
		// Adding to a group moves the item: find the moved ones.
		obs_scene_t *inner = obs_sceneitem_group_get_scene(group);
		// Moving each child to the top in list order leaves the last one topmost. For {"B", "A"},
		// A ends above B, which is why the listing shows "G/A" before "G/B".
		for (const std::string &child : children)
			obs_sceneitem_set_order(
				obs_scene_find_source(inner, child.c_str()),
				OBS_ORDER_MOVE_TOP);
		return group;
	}

	static void markDualPovWindow(obs_sceneitem_t *item)
	{
		OBSDataAutoRelease settings =
			obs_sceneitem_get_private_settings(item);
		obs_data_set_bool(settings, DUAL_POV_MARKER, true);
	}

	// Puts a manual transition on output channel 0 and waits until the
	// video thread has brought its time to `time`.
	bool holdTransitionAt(float time, obs_source_t *from, obs_source_t *to)
	{
		// The transition is created once and reused by every case of a test.
		if (!transition)
			transition = obs_source_create_private(
				TEST_TRANSITION_KIND, "Fade", nullptr);
		obs_set_output_source(0, transition);
		// Stops any transition left running by an earlier case before the new one is set up.
		obs_transition_force_stop(transition);
		obs_transition_set(transition, from);
		obs_transition_start(transition, OBS_TRANSITION_MODE_MANUAL, 0,
				     to);
		// With zero torque, the manual time takes the set value directly instead of easing towards
		// it.
		obs_transition_set_manual_torque(transition, 0.0f, 0.0f);
		obs_transition_set_manual_time(transition, time);
		// Exact float equality works because the times used (0, 0.5 and 1) are exactly
		// representable.
		return waitUntil([&] {
			return obs_transition_get_time(transition) == time;
		});
	}

	FeedSources feeds;
	OBSSourceAutoRelease transition;
	std::vector<obs_frontend_event> events;
};

TEST_F(SceneCommandTest, ListsItemsTopMostFirstWithGroupPaths)
{
	// Items are added bottom to top.
	obs_source_t *main = frontend::addScene("Main");
	add(main, "Background");
	add(main, "Cam");
	// libobs names an unnamed public source itself; a private one stays
	// without a name.
	OBSSourceAutoRelease unnamed =
		obs_source_create_private(TEST_FEED_KIND, nullptr, nullptr);
	// Items of this nameless private source appear nowhere in the listing, neither at the top
	// level nor inside G.
	obs_scene_add(obs_scene_from_source(main), unnamed);
	obs_sceneitem_t *group = addGroup(main, "G", {"B", "A"});
	obs_sceneitem_group_add_item(
		group, obs_scene_add(obs_scene_from_source(main), unnamed));
	// A second "Cam", above the group. The listing names Cam once, at this higher place, and drops
	// the lower one.
	add(main, "Cam");
	// Listed as an item already: its children still are.
	addGroup(main, "G2", {"X"});
	// This feed sits above group G2 and shares its name. "G2" is listed once, from this item, and
	// the group's child still follows as "G2/X".
	add(main, "G2");
	// Marked items are left out. The marked group also hides its child "Inside".
	markDualPovWindow(add(main, "Window"));
	markDualPovWindow(addGroup(main, "Marked group", {"Inside"}));
	add(main, "Top");
	// A scene without items still appears, with an empty "items" array.
	frontend::addScene("Empty");
	obs_source_t *second = frontend::addScene("Second");
	add(second, "Cam");
	add(second, "Top");
	// "current" reports the program scene.
	frontend::setProgramScene(second);

	const QJsonObject expected{
		{"current", "Second"},
		{"scenes",
		 QJsonArray{
			 QJsonObject{
				 {"name", "Main"},
				 {"items",
				  QJsonArray{"Top", "G2", "G2/X", "Cam", "G",
					     "G/A", "G/B", "Background"}},
			 },
			 QJsonObject{{"name", "Empty"}, {"items", QJsonArray{}}},
			 QJsonObject{{"name", "Second"},
				     {"items", QJsonArray{"Top", "Cam"}}},
		 }},
	};
	EXPECT_EQ(json(listScenes()), json(expected));
}

TEST_F(SceneCommandTest, ListWithoutScenesOrWithoutCurrentScene)
{
	// With no scenes at all, "current" is an empty string, not null.
	EXPECT_EQ(json(listScenes()), R"({"current":"","scenes":[]})");

	add(frontend::addScene("Scène · 1"), "Caméra");
	// Without a program scene, "current" is empty while the scenes are still listed. Non-ASCII
	// names pass through unchanged.
	frontend::setProgramScene(nullptr);
	EXPECT_EQ(
		json(listScenes()),
		R"({"current":"","scenes":[{"items":["Caméra"],"name":"Scène · 1"}]})");
}

TEST_F(SceneCommandTest, SetSceneSwitchesAndReportsThePreviousScene)
{
	frontend::addScene("A");
	frontend::addScene("B");
	frontend::addScene("Scène");

	// "previous" is the scene current before the command, in every reply.
	struct Case {
		const char *cmd;
		const char *args;
		const char *before; // null: no current scene
		const char *error;
		const char *after;
		const char *switchLogged; // null: no switch, nothing logged
	};
	const std::vector<Case> cases = {
		{"scene.set", R"({"name":"B"})", "A", "", "B", "A -> B"},
		{"scene.current", R"({"name":"B"})", "A", "", "B", "A -> B"},
		{"scene.set", R"({"name":"Scène"})", "A", "", "Scène",
		 "A -> Scène"},
		{"scene.set", R"({"name":"B"})", nullptr, "", "B", " -> B"},
		// Already current: nothing to do.
		{"scene.set", R"({"name":"A"})", "A", "", "A", nullptr},
		{"scene.current", R"({"name":"A"})", "A", "", "A", nullptr},
		// Exact names only.
		{"scene.set", R"({"name":"b"})", "A", "no scene named b", "A",
		 nullptr},
		{"scene.set", R"({"name":"B "})", "A", "no scene named B ", "A",
		 nullptr},
		{"scene.set", R"({"name":"Scene"})", "A",
		 "no scene named Scene", "A", nullptr},
		{"scene.current", R"({"name":"xyz"})", "A",
		 "no scene named xyz", "A", nullptr},
		{"scene.set", R"({"name":"xyz"})", nullptr,
		 "no scene named xyz", nullptr, nullptr},
		{"scene.set", R"({})", "A", "no scene name given", "A",
		 nullptr},
		{"scene.set", R"({"name":""})", "A", "no scene name given", "A",
		 nullptr},
		{"scene.current", R"({"name":7})", "B", "no scene name given",
		 "B", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
		// A null `before` clears the program scene, which the " -> B" log line reflects.
		OBSSourceAutoRelease before =
			c.before ? findSceneByName(c.before) : nullptr;
		frontend::setProgramScene(before);
		// Log and events are reset per case, so each case checks only its own effects.
		clearCapturedLog();
		events.clear();

		CommandError error;
		QJsonObject data;
		dispatchCommand(c.cmd, parse(c.args), error, data);

		EXPECT_EQ(error.text.toStdString(), c.error);
		// "previous" is present even on error, and is "" when nothing was current.
		EXPECT_EQ(json(data),
			  json(QJsonObject{
				  {"previous", c.before ? c.before : ""}}));
		OBSSourceAutoRelease after = obs_frontend_get_current_scene();
		EXPECT_EQ(sourceName(after), c.after ? c.after : "");
		// A switch logs one line at level 300 (LOG_INFO) and raises exactly one SCENE_CHANGED
		// event.
		if (c.switchLogged) {
			EXPECT_EQ(linkLines(),
				  std::vector<std::string>{
					  std::string(
						  "300 [tessil-link] scene: ") +
					  c.switchLogged});
			EXPECT_EQ(events,
				  std::vector<obs_frontend_event>{
					  OBS_FRONTEND_EVENT_SCENE_CHANGED});
		} else {
			EXPECT_TRUE(linkLines().empty());
			EXPECT_TRUE(events.empty());
		}
	}
}

TEST_F(SceneCommandTest, StudioModeRefusesToSwitchDuringATransition)
{
	// Video must run so that the video thread advances the transition time that holdTransitionAt
	// waits for.
	ASSERT_TRUE(startVideo());
	obs_source_t *a = frontend::addScene("A");
	obs_source_t *b = frontend::addScene("B");
	add(a, "Cam");
	add(b, "Cam");

	enum Channel { Transition, Empty, Scene };
	struct Case {
		const char *what;
		bool studio;
		Channel channel;
		float time;
		const char *name;
		const char *error;
	};
	const char *busy = "OBS is in the middle of a transition; try again";
	// Only a transition strictly between 0 and 1 in studio mode refuses. "already current" and
	// "unknown scene" return their usual results, so those checks come before the busy check.
	const std::vector<Case> cases = {
		{"half-way", true, Transition, 0.5f, "B", busy},
		{"just started", true, Transition, 0.0f, "B", ""},
		{"just ended", true, Transition, 1.0f, "B", ""},
		{"half-way, already current", true, Transition, 0.5f, "A", ""},
		{"half-way, unknown scene", true, Transition, 0.5f, "C",
		 "no scene named C"},
		{"half-way outside studio mode", false, Transition, 0.5f, "B",
		 ""},
		{"nothing on channel 0", true, Empty, 0.0f, "B", ""},
		{"a scene on channel 0", true, Scene, 0.0f, "B", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.channel == Transition) {
			ASSERT_TRUE(holdTransitionAt(c.time, a, b));
		} else {
			// For the Empty and Scene cases no transition is on channel 0, so nothing can be busy.
			obs_set_output_source(0,
					      c.channel == Scene ? a : nullptr);
		}
		frontend::setStudioMode(c.studio);
		frontend::setProgramScene(a);
		// The preview is cleared so that finding B there afterwards proves the command switched
		// it.
		frontend::setPreviewScene(nullptr);
		clearCapturedLog();
		events.clear();

		CommandError error;
		QJsonObject data;
		dispatchCommand("scene.set", QJsonObject{{"name", c.name}},
				error, data);

		EXPECT_EQ(error.text.toStdString(), c.error);
		EXPECT_EQ(json(data), R"({"previous":"A"})");
		// A switch happened only if there was no error and the target was not already the current
		// scene A.
		const bool switched = *c.error == '\0' &&
				      std::string(c.name) != "A";
		EXPECT_EQ(
			linkLines(),
			switched
				? std::vector<
					  std::string>{"300 [tessil-link] scene: A -> B"}
				: std::vector<std::string>{});
		// In studio mode the front-end switches the preview; the
		// program stays until the user transitions.
		OBSSourceAutoRelease program = obs_frontend_get_current_scene();
		OBSSourceAutoRelease preview =
			obs_frontend_get_current_preview_scene();
		if (c.studio) {
			EXPECT_EQ(program.Get(), a);
			EXPECT_EQ(preview.Get(), switched ? b : nullptr);
		} else {
			EXPECT_EQ(program.Get(), switched ? b : a);
		}
		EXPECT_EQ(events.size(), switched ? 1u : 0u);
	}
}
} // namespace
