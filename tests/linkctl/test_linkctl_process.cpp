// The built tessil-linkctl, run as a child process against a real
// LinkServer that this test's event loop serves.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "config/link_config.h"
#include "config/link_token.h"
#include "frontend_double.h"
#include "obs/status.h"
#include "obs_fixture.h"
#include "server/link_server.h"
#include "wait.h"

namespace {
// The token the test server expects: SetUp stores it in linkConfig and linked() passes it to the
// tool with --token.
constexpr char testToken[] = "Kq7mZx2PvR9tYw3HnB4cLd8FgJ6s";

// Also used to build expected error texts, so those must match the --url argument byte for byte.
QString url(int port)
{
	return QString("ws://127.0.0.1:%1").arg(port);
}

// Joins the arguments with single spaces for SCOPED_TRACE, so a failing case names the command
// line it ran.
std::string show(const QStringList &arguments)
{
	return arguments.join(' ').toStdString();
}

// One run of the tool; the test's event loop runs while it does.
class Linkctl {
public:
	// Starts the built tool at TESSIL_LINKCTL_PATH and returns at once; the test's event loop
	// keeps serving the LinkServer while the child runs. A case can pass its own environment to
	// change a single variable such as XDG_CONFIG_HOME.
	void start(const QStringList &arguments,
		   const QProcessEnvironment &environment =
			   QProcessEnvironment::systemEnvironment())
	{
		process.setProcessEnvironment(environment);
		process.start(TESSIL_LINKCTL_PATH, arguments);
	}

	// False when it is still running after `timeoutMs` (it is killed).
	bool finish(int timeoutMs = 20000)
	{
		// Polls through waitUntil instead of blocking in waitForFinished, so this process's server
		// can answer the child while the test waits.
		const bool ended = waitUntil(
			[this] {
				return process.state() == QProcess::NotRunning;
			},
			timeoutMs);
		// A child still running at the timeout is killed and reaped, so no process outlives the
		// test and the reads below get all it wrote.
		if (!ended) {
			process.kill();
			process.waitForFinished();
		}
		// Read only after the child has ended, so each buffer holds the whole of its output.
		out = process.readAllStandardOutput();
		err = process.readAllStandardError();
		// A crash or a kill counts as failure even when the exit code would match.
		return ended && process.exitStatus() == QProcess::NormalExit;
	}

	int exitCode() const { return process.exitCode(); }

	QProcess process;
	QByteArray out;
	QByteArray err;
};

// Each test gets a fresh LinkServer on a free port, checking testToken, and two scenes; the cases
// below find Main current at the start.
class LinkctlTest : public ObsTest {
protected:
	void SetUp() override
	{
		ObsTest::SetUp();
		// The server checks clients against linkConfig().token, the value linked() also gives the
		// tool.
		linkConfig().token = testToken;
		server = std::make_unique<LinkServer>();
		port = freeTcpPort();
		// If the port was taken after freeTcpPort returned, this fatal assert stops the test
		// before any tool runs.
		ASSERT_TRUE(server->listen(port, false));
		frontend::addScene("Main");
		frontend::addScene("Other");
	}

	void TearDown() override
	{
		// Reverse of SetUp: the server goes before the base fixture's teardown.
		server.reset();
		ObsTest::TearDown();
	}

	// The arguments with the test server's address and token in front.
	QStringList linked(const QStringList &arguments) const
	{
		return QStringList{"--url", url(port), "--token", testToken} +
		       arguments;
	}

	std::string currentScene() const
	{
		// OBSSourceAutoRelease drops the reference the call returns; an empty string stands for no
		// current scene.
		OBSSourceAutoRelease scene = obs_frontend_get_current_scene();
		return scene ? obs_source_get_name(scene) : "";
	}

	std::unique_ptr<LinkServer> server;
	int port = 0;
};
}

// All cases share one server and one OBS, so scene changes carry over: case three switches to
// Other, and case four's raw scene.set reports previous Other and goes back to Main.
TEST_F(LinkctlTest, RequestsPrintTheReplyAndExitByItsOk)
{
	// Compact JSON with id 1, the id of the tool's single request in every reply here.
	const QByteArray status =
		QJsonDocument(QJsonObject{{"op", "res"},
					  {"id", 1},
					  {"ok", true},
					  {"data", statusData()}})
			.toJson(QJsonDocument::Compact);
	struct Case {
		QStringList arguments;
		int exitCode;
		QByteArray out;
		QByteArray err;
		std::string sceneAfter;
	};
	// The exit code follows the reply's ok: 0 for true, 1 for false, and a failure also puts its
	// error text on stderr while the full reply still goes to stdout. Printed keys come out
	// sorted.
	const std::vector<Case> cases = {
		{{"status"}, 0, status + "\n", "", "Main"},
		{{"scene", "Nope"},
		 1,
		 R"({"code":"scene_not_found","data":{"previous":"Main"},)"
		 R"("error":"no scene named Nope","id":1,"ok":false,"op":"res"})"
		 "\n",
		 "tessil-linkctl: no scene named Nope\n",
		 "Main"},
		{{"scene", "Other"},
		 0,
		 R"({"data":{"previous":"Main"},"id":1,"ok":true,"op":"res"})"
		 "\n",
		 "",
		 "Other"},
		{{"raw", "scene.set", R"({"name":"Main"})"},
		 0,
		 R"({"data":{"previous":"Other"},"id":1,"ok":true,"op":"res"})"
		 "\n",
		 "",
		 "Main"},
		{{"raw", "Status"},
		 1,
		 R"({"code":"unknown_command","error":"unknown command Status",)"
		 R"("id":1,"ok":false,"op":"res"})"
		 "\n",
		 "tessil-linkctl: unknown command Status\n",
		 "Main"},
		{{"replay", "start"},
		 0,
		 R"({"id":1,"ok":true,"op":"res"})"
		 "\n",
		 "",
		 "Main"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(show(c.arguments));
		Linkctl tool;
		tool.start(linked(c.arguments));
		ASSERT_TRUE(tool.finish());
		EXPECT_EQ(tool.exitCode(), c.exitCode);
		EXPECT_EQ(tool.out.toStdString(), c.out.toStdString());
		EXPECT_EQ(tool.err.toStdString(), c.err.toStdString());
		EXPECT_EQ(currentScene(), c.sceneAfter);
	}
	// Only the replay start case reaches the frontend, so six runs leave a count of one.
	EXPECT_EQ(frontend::replayStartCount(), 1);
}

// Failing to get any reply gives exit code 2 with nothing on stdout, unlike a refused request,
// which gives 1.
TEST_F(LinkctlTest, NoLinkExitsWithTwoAndSaysWhy)
{
	// Accepts connections and never answers.
	QTcpServer silent;
	// Port 0 lets the system choose; serverPort() reads the chosen port for the case below.
	ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
	// Nothing in this test listens on this port, so connecting to it fails.
	const int closedPort = freeTcpPort();

	struct Case {
		const char *name;
		QStringList arguments;
		QByteArray err; // the whole of stderr, or its start
		// False only for the no-server case, whose text after ": " is the system's connection
		// error; that case is checked to be one line ending in a newline.
		bool whole;
	};
	const std::vector<Case> cases = {
		{"wrong token",
		 {"--url", url(port), "--token", "Kq7mZx2PvR9tYw3HnB4cLd8FgJ6t",
		  "status"},
		 "tessil-linkctl: the link refused the token (see --token)\n",
		 true},
		{"no server",
		 {"--url", url(closedPort), "--token", testToken, "status"},
		 "tessil-linkctl: cannot connect to " +
			 url(closedPort).toUtf8() + ": ",
		 false},
		{"server that never answers",
		 {"--url", url(silent.serverPort()), "--token", testToken,
		  "--timeout", "300", "status"},
		 "tessil-linkctl: cannot connect to " +
			 url(silent.serverPort()).toUtf8() + " within 300 ms\n",
		 true},
		{"bad usage",
		 {"--url", url(port), "--token", testToken, "scene"},
		 "tessil-linkctl: scene takes one scene name; see "
		 "'tessil-linkctl help scene'\n",
		 true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Linkctl tool;
		tool.start(c.arguments);
		ASSERT_TRUE(tool.finish());
		EXPECT_EQ(tool.exitCode(), 2);
		EXPECT_TRUE(tool.out.isEmpty()) << tool.out.toStdString();
		if (c.whole) {
			EXPECT_EQ(tool.err.toStdString(), c.err.toStdString());
		} else {
			EXPECT_TRUE(tool.err.startsWith(c.err))
				<< tool.err.toStdString();
			EXPECT_EQ(tool.err.count('\n'), 1);
			EXPECT_TRUE(tool.err.endsWith('\n'));
		}
	}
	// None of the four runs left a client linked, the wrong-token run included.
	EXPECT_EQ(server->linkedCount(), 0);
}

// No --url or token is passed: help needs no server. The help subcommand and a --help after a
// command both print that command's text.
TEST_F(LinkctlTest, HelpGoesToStandardOutput)
{
	const std::vector<std::pair<QStringList, QString>> cases = {
		{{"--help"}, helpText()},
		{{"help", "item"}, helpText("item")},
		{{"item", "--help"}, helpText("item")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(show(c.first));
		Linkctl tool;
		tool.start(c.first);
		ASSERT_TRUE(tool.finish());
		EXPECT_EQ(tool.exitCode(), 0);
		EXPECT_EQ(tool.out.toStdString(), c.second.toStdString());
		EXPECT_TRUE(tool.err.isEmpty());
	}
}

// Without --token the tool reads the token file: writeTokenFile puts one where the tool finds it,
// and an empty XDG_CONFIG_HOME makes the read fail with exit code 2.
TEST_F(LinkctlTest, TokenComesFromTheTokenFileWithoutTokenOption)
{
	writeTokenFile(linkConfig());
	Linkctl found;
	found.start({"--url", url(port), "scenes"});
	ASSERT_TRUE(found.finish());
	EXPECT_EQ(found.exitCode(), 0) << found.err.toStdString();
	// Only the data member is compared; items are empty because no sources were added to either
	// scene.
	EXPECT_EQ(QJsonDocument::fromJson(found.out).object().value("data"),
		  QJsonObject({{"current", "Main"},
			       {"scenes",
				QJsonArray{QJsonObject{{"name", "Main"},
						       {"items", QJsonArray()}},
					   QJsonObject{{"name", "Other"},
						       {"items",
							QJsonArray()}}}}}));

	// The expected path shows the file is looked for at tessil/link-token.txt under
	// XDG_CONFIG_HOME; the text after "(" is the system's reason and is not pinned.
	QTemporaryDir elsewhere;
	ASSERT_TRUE(elsewhere.isValid());
	QProcessEnvironment environment =
		QProcessEnvironment::systemEnvironment();
	environment.insert("XDG_CONFIG_HOME", elsewhere.path());
	Linkctl missing;
	missing.start({"--url", url(port), "status"}, environment);
	ASSERT_TRUE(missing.finish());
	EXPECT_EQ(missing.exitCode(), 2);
	EXPECT_TRUE(missing.out.isEmpty());
	EXPECT_TRUE(missing.err.startsWith(
		"tessil-linkctl: cannot read the token file " +
		elsewhere.path().toUtf8() + "/tessil/link-token.txt ("))
		<< missing.err.toStdString();
}

// With --count 1 the tool stays linked until one event arrives, then exits with 0.
TEST_F(LinkctlTest, EventsArePrintedOneALineUpToTheCount)
{
	Linkctl tool;
	tool.start(linked({"events", "--count", "1"}));
	// An event broadcast before the tool has linked would reach no one, so the test waits for the
	// link first.
	ASSERT_TRUE(waitUntil([this] { return server->linkedCount() == 1; }));
	EXPECT_EQ(server->clientList().front()->app, "tessil-linkctl");

	server->broadcastEvent("scene.changed", QJsonObject{{"name", "Main"}});
	ASSERT_TRUE(tool.finish());
	EXPECT_EQ(tool.exitCode(), 0) << tool.err.toStdString();
	// The event's fields are printed merged with op and event, keys sorted.
	EXPECT_EQ(tool.out.toStdString(),
		  R"({"event":"scene.changed","name":"Main","op":"event"})"
		  "\n");
	EXPECT_TRUE(tool.err.isEmpty());
	// After the tool exits its connection closes and the server drops it from its client list.
	EXPECT_TRUE(waitUntil([this] { return server->clientList().empty(); }));
}

// Without --count the stream runs until the link ends: an obs.exit event first makes it exit with
// 0, a closed connection without one gives 2 and a message on stderr.
TEST_F(LinkctlTest, EventStreamEndsWithTheLink)
{
	struct Case {
		const char *name;
		bool obsExits;
		int exitCode;
		QByteArray out;
		QByteArray err;
	};
	const std::vector<Case> cases = {
		{"OBS exits", true, 0,
		 R"({"action":"clip","event":"hotkey","op":"event"})"
		 "\n"
		 R"({"event":"obs.exit","op":"event"})"
		 "\n",
		 ""},
		{"link stopped", false, 2,
		 R"({"action":"clip","event":"hotkey","op":"event"})"
		 "\n",
		 "tessil-linkctl: " + url(port).toUtf8() +
			 " closed the connection\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The first case's stop() leaves the server closed, so the second case listens again on
		// the same port.
		ASSERT_TRUE(server->isListening() ||
			    server->listen(port, false));
		Linkctl tool;
		tool.start(linked({"events"}));
		ASSERT_TRUE(waitUntil(
			[this] { return server->linkedCount() == 1; }));
		server->broadcastEvent("hotkey",
				       QJsonObject{{"action", "clip"}});
		if (c.obsExits)
			server->broadcastEvent("obs.exit", QJsonObject());
		// Both cases stop the server; only whether obs.exit came first decides the exit code.
		server->stop();
		ASSERT_TRUE(tool.finish());
		EXPECT_EQ(tool.exitCode(), c.exitCode);
		EXPECT_EQ(tool.out.toStdString(), c.out.toStdString());
		EXPECT_EQ(tool.err.toStdString(), c.err.toStdString());
	}
}
