/*
 * Drives the plug-in's load and unload entry points against libobs and a frontend double, checking
 * what load sets up (listening server, token, token file, Tools menu item), what unload takes
 * down, and which module log lines each step writes in which order. A test that loads first calls
 * seedConfig, because load takes its port and token from that config.json. Each test that loads
 * also calls obs_module_unload before it ends. moduleLines picks the module's own log lines out of
 * everything captured by their "[tessil-link] " prefix.
 */
#include <gtest/gtest.h>

#include <obs-module.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include "config/link_config.h"
#include "frontend_double.h"
#include "link_clients.h"
#include "log_capture.h"
#include "module/module_state.h"
#include "obs_fixture.h"
#include "server/link_server.h"
#include "wait.h"

namespace {
class ModuleLifecycle : public ObsTest {
protected:
	void SetUp() override
	{
		ObsTest::SetUp();
		// Picked before seedConfig writes it into config.json, so the port the module listens on
		// is one this test found free.
		port = freeTcpPort();
	}

	// A configuration with a port of this test's own and a known token.
	void seedConfig(bool allowLan = false)
	{
		// A fresh test environment may lack the plug-in's config directory; mkpath creates it and
		// succeeds if it already exists.
		QDir().mkpath(pluginConfigDir());
		QFile file(configJsonPath());
		ASSERT_TRUE(file.open(QIODevice::WriteOnly));
		file.write(QStringLiteral(R"({"token": "tok", "port": %1,
			"allowLan": %2})")
				   .arg(port)
				   .arg(allowLan ? "true" : "false")
				   .toUtf8());
	}

	std::vector<std::string> moduleLines()
	{
		std::vector<std::string> lines;
		// rfind with start position 0 can only match at index 0, so only lines beginning with the
		// prefix are kept.
		for (const LogLine &line : capturedLog())
			if (line.text.rfind("[tessil-link] ", 0) == 0)
				lines.push_back(line.text);
		return lines;
	}

	int port = 0;
};

// QString::asprintf follows printf rules, so the pattern must hold exactly one %d for the single
// int.
std::string format(const char *pattern, int value)
{
	return QString::asprintf(pattern, value).toStdString();
}
}

// The expected order is waiting, loaded, linked, unloaded: the server is listening before the
// loaded line is written, and the linked line only appears once the client below has linked.
TEST_F(ModuleLifecycle, LoadAndUnloadRunInOrder)
{
	seedConfig();
	// Without a locale the menu shows its text key (see the next test), so en-US is set to get the
	// name Tessil Link.
	obs_module_set_locale("en-US");
	ASSERT_TRUE(obs_module_load());

	ASSERT_NE(moduleState().linkServer, nullptr);
	EXPECT_TRUE(moduleState().linkServer->isListening());
	EXPECT_EQ(moduleState().linkServer->serverPort(), port);
	EXPECT_EQ(linkConfig().token, "tok");
	EXPECT_TRUE(QFile::exists(tokenFilePath()));
	ASSERT_EQ(frontend::toolsMenuItems().size(), 1u);
	EXPECT_EQ(frontend::toolsMenuItems()[0].name, "Tessil Link");

	WsClient client;
	ASSERT_TRUE(client.openAndLink(port, "tok"));
	EXPECT_TRUE(waitUntil([] { return linkedClientCount() == 1; }));

	obs_module_unload();
	EXPECT_EQ(moduleState().linkServer, nullptr);
	EXPECT_EQ(linkedClientCount(), 0);
	EXPECT_TRUE(client.waitDisconnected());
	// Unloaded without an exit event: the callback goes at unload.
	EXPECT_EQ(frontend::eventCallbackCount(), 0u);
	EXPECT_EQ(frontend::strayCallbackRemovals(), 0);

	const std::vector<std::string> expected = {
		format("[tessil-link] waiting for Tessil on ws://127.0.0.1:%d",
		       port),
		"[tessil-link] Tessil Link loaded (version 0.1.0)",
		"[tessil-link] Tessil 1.2 linked",
		"[tessil-link] Tessil Link unloaded",
	};
	EXPECT_EQ(moduleLines(), expected);
	// Any module line at a level other than info or warning, such as an error, fails the test.
	for (const LogLine &line : capturedLog()) {
		if (line.text.rfind("[tessil-link] ", 0) == 0) {
			EXPECT_TRUE(line.level == LOG_INFO ||
				    line.level == LOG_WARNING)
				<< line.text;
		}
	}
}

TEST_F(ModuleLifecycle, WithoutLocaleTextsShowTheirKeys)
{
	seedConfig();
	ASSERT_TRUE(obs_module_load());
	ASSERT_EQ(frontend::toolsMenuItems().size(), 1u);
	EXPECT_EQ(frontend::toolsMenuItems()[0].name, "TessilLink.Menu");
	EXPECT_STREQ(obs_module_text("TessilLink.Nothing"),
		     "TessilLink.Nothing");
	obs_module_unload();
}

// Needs no load: obs_module_text works from the locale alone; an unknown locale uses the English
// texts, and an unknown key still comes back as itself.
TEST_F(ModuleLifecycle, ALanguageWithoutItsFileFallsBackToEnglish)
{
	obs_module_set_locale("xx-XX");
	EXPECT_STREQ(obs_module_text("TessilLink.Menu"), "Tessil Link");
	EXPECT_STREQ(obs_module_text("TessilLink.Nothing"),
		     "TessilLink.Nothing");
}

// Another listener on the port makes listen fail, yet load still returns true and adds the menu
// item; the warning starts with the port number, and the text after "(" is the system's reason,
// which is not pinned.
TEST_F(ModuleLifecycle, APortInUseStillLoadsTheModule)
{
	QTcpServer occupier;
	ASSERT_TRUE(occupier.listen(QHostAddress::LocalHost, quint16(port)));
	seedConfig();
	obs_module_set_locale("en-US");

	ASSERT_TRUE(obs_module_load());
	EXPECT_FALSE(moduleState().linkServer->isListening());
	EXPECT_EQ(frontend::toolsMenuItems().size(), 1u);

	const std::vector<std::string> lines = moduleLines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].rfind(
			  format("[tessil-link] cannot listen on port %d (",
				 port),
			  0),
		  0u)
		<< lines[0];
	EXPECT_EQ(lines[1], "[tessil-link] Tessil Link loaded (version 0.1.0)");
	EXPECT_EQ(countLogLines(LOG_WARNING, lines[0]), 1);
	// A plain listener that is not a module leaves otherCopy empty.
	EXPECT_EQ(moduleState().otherCopy, "");
	obs_module_unload();
}

TEST_F(ModuleLifecycle, APortHeldByAnotherCopyOfThePluginNamesThatCopy)
{
	// A second copy as OBS opens it from the user's plug-in folder: a
	// module file of the same name elsewhere. The occupier stands in for
	// its listening server.
	QTemporaryDir userFolder;
	const QString copy = userFolder.filePath("tessil-link.so");
	// The stub module is copied into a temporary folder under the same file name and opened, so
	// libobs knows two modules named tessil-link.so at different paths.
	ASSERT_TRUE(QFile::copy(TESSIL_STUB_MODULE_PATH, copy));
	obs_module_t *copyModule = nullptr;
	ASSERT_EQ(obs_open_module(&copyModule, copy.toUtf8().constData(),
				  nullptr),
		  MODULE_SUCCESS);
	QTcpServer occupier;
	ASSERT_TRUE(occupier.listen(QHostAddress::LocalHost, quint16(port)));
	seedConfig();
	obs_module_set_locale("en-US");

	ASSERT_TRUE(obs_module_load());
	EXPECT_FALSE(moduleState().linkServer->isListening());
	// otherCopy holds the path of the other module file, which is also named in the warning line.
	EXPECT_EQ(moduleState().otherCopy, copy.toStdString());
	const std::vector<std::string> lines = moduleLines();
	ASSERT_EQ(lines.size(), 3u);
	const std::string otherCopyLine =
		"[tessil-link] another copy of Tessil Link is loaded in this OBS and serves the link: " +
		copy.toStdString() + "; this copy (" + TESSIL_STUB_MODULE_PATH +
		") stays off. Remove one of the two";
	EXPECT_EQ(lines[1], otherCopyLine);
	EXPECT_EQ(countLogLines(LOG_WARNING, otherCopyLine), 1);

	// Once the copy is gone (the port is free), this one listens.
	occupier.close();
	// With the port free again, restartLinkServer succeeds and otherCopy is cleared.
	ASSERT_TRUE(restartLinkServer());
	EXPECT_EQ(moduleState().otherCopy, "");
	obs_module_unload();
}

TEST_F(ModuleLifecycle, LanAccessListensOnEveryAddress)
{
	seedConfig(true);
	ASSERT_TRUE(obs_module_load());
	EXPECT_EQ(
		countLogLines(
			LOG_INFO,
			format("[tessil-link] waiting for Tessil on ws://0.0.0.0:%d",
			       port)),
		1);
	// A plain TCP connect to the port succeeds while the server is bound to every address.
	RawClient client;
	EXPECT_TRUE(client.connectTo(port));
	obs_module_unload();
}

TEST_F(ModuleLifecycle, RestartDropsLinkedClients)
{
	seedConfig();
	ASSERT_TRUE(obs_module_load());
	WsClient client;
	ASSERT_TRUE(client.openAndLink(port, "tok"));
	ASSERT_TRUE(waitUntil([] { return linkedClientCount() == 1; }));

	EXPECT_TRUE(restartLinkServer());
	EXPECT_EQ(linkedClientCount(), 0);
	EXPECT_TRUE(client.waitDisconnected());
	// Clients dropped by a restart do not produce a "Tessil disconnected" line.
	EXPECT_FALSE(logContains("Tessil disconnected"));
	obs_module_unload();
}

// Nothing was loaded, so there is no server: restartLinkServer returns false and no client is
// linked.
TEST_F(ModuleLifecycle, NoServerMeansNothingLinked)
{
	EXPECT_EQ(linkedClientCount(), 0);
	EXPECT_FALSE(restartLinkServer());
	obs_module_unload(); // unloading what never loaded is harmless
	// The log may be empty or hold other lines, but none of them carry the module's prefix.
	EXPECT_TRUE(capturedLog().empty() || !logContains("[tessil-link]"));
}
