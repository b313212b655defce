// Every command and event through the client, against real OBS with the
// plug-in, with obs-websocket as OBS's independent view (one OBS for the file).
import assert from "node:assert/strict";
import { dirname } from "node:path";
import { after, before, test } from "node:test";
import { CommandError, TessilLink } from "../../lib/index.js";
import { Obs, nextEmission } from "../support/obs.mjs";

let obs;
let link;
let initial;

before(async () => {
  obs = await Obs.start({ websocket: true, browserSources: true });
  link = new TessilLink({ tokenFile: obs.info.tokenFile, reconnect: false, app: "js-client-tests" });
  initial = await link.connect();
});

after(async () => {
  await link?.close();
  const stopped = await obs?.stop();
  await obs?.quit();
  assert.ok(stopped.clean, stopped.problems);
});

/** Resolves once no event has come for quietMs (OBS's start-up scenes.changed, say). */
async function quiet(quietMs = 750) {
  for (;;) {
    const came = await nextEmission(link, "event", quietMs).then(
      () => true,
      () => false,
    );
    if (!came) return;
  }
}

async function until(probe, expected, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (Date.now() > deadline || JSON.stringify(value) === JSON.stringify(expected)) {
      assert.deepEqual(value, expected);
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test("linking gives OBS's status, which status() repeats", async () => {
  assert.deepEqual(initial, {
    streaming: false,
    recording: false,
    replayBuffer: false,
    canvas: { w: 1280, h: 720 },
    povShown: false,
    dualShown: false,
    scene: "Main",
    povSources: obs.info.povSources,
    browserSources: true,
  });
  assert.equal(link.state, "ready");
  assert.equal(link.hello.protocol, 2);
  assert.ok(link.hello.obs.startsWith(obs.info.obsVersion.split(".")[0] + "."), link.hello.obs);
  assert.deepEqual(await link.status(), initial);
  assert.deepEqual(link.lastStatus, initial);
});

test("scenes.list lists the scenes; scene.set and scene.current switch, and scene.changed follows the reply", async () => {
  assert.deepEqual(await link.scenesList(), {
    current: "Main",
    scenes: [
      { name: "Main", items: ["Cam B", "Cam A", "Overlay", "Own View"] },
      { name: "Second", items: ["Cam A", "Cam B"] },
    ],
  });
  const switches = [
    ["scene.set", "Second", "Main"],
    ["scene.current", "Main", "Second"],
  ];
  for (const [cmd, name, previous] of switches) {
    const order = [];
    const changed = nextEmission(link, "scene.changed").then((event) => order.push(event));
    const data = cmd === "scene.set" ? await link.sceneSet(name) : await link.sceneCurrent(name);
    order.push({ previous: data.previous });
    await changed;
    assert.deepEqual(order, [{ previous }, { op: "event", event: "scene.changed", name }]);
    assert.equal(link.lastStatus.scene, name);
    assert.equal((await obs.call("GetCurrentProgramScene")).currentProgramSceneName, name);
  }
});

test("a failed command rejects with a CommandError carrying its code, text and data", async () => {
  const cases = [
    [() => link.sceneSet("Nowhere"), "scene_not_found", "no scene named Nowhere", { previous: "Main" }],
    [() => link.sceneCurrent(""), "scene_name_missing", "no scene name given", { previous: "Main" }],
    [
      () => link.itemVisible({ name: "Nothing", visible: true }),
      "source_not_found",
      "no source named Nothing in scene Main",
      { found: false },
    ],
    [() => link.replaySave(), "replay_buffer_off", "OBS's replay buffer is off (Settings > Output > Replay Buffer)", undefined],
    [
      () => link.overlaysInstall(Array.from({ length: 33 }, (_, i) => ({ name: `Overlay ${i}` }))),
      "too_many_overlays",
      "too many overlays in one request (at most 32)",
      undefined,
    ],
    [() => link.request("scene.list"), "unknown_command", "unknown command scene.list", undefined],
  ];
  for (const [run, code, text, data] of cases) {
    const error = await run().then(
      () => assert.fail(`${code}: resolved`),
      (e) => e,
    );
    assert.ok(error instanceof CommandError, String(error));
    assert.deepEqual({ code: error.code, error: error.error, data: error.data }, { code, error: text, data });
  }
});

test("item.visible hides, shows and toggles the items of a source", async () => {
  const { sceneItemId } = await obs.call("GetSceneItemId", { sceneName: "Main", sourceName: "Overlay" });
  const enabled = async () =>
    (await obs.call("GetSceneItemEnabled", { sceneName: "Main", sceneItemId })).sceneItemEnabled;
  for (const [args, visible] of [
    [{ name: "Overlay", visible: false }, false],
    [{ name: "Overlay", toggle: true }, true],
    [{ name: "Overlay", visible: false, allScenes: true }, false],
    [{ name: "Overlay", visible: true, scene: "Main" }, true],
  ]) {
    assert.deepEqual(await link.itemVisible(args), { found: true, visible });
    assert.equal(await enabled(), visible);
  }
});

test("overlays.install adds browser sources to the current scene, then updates them", async () => {
  const url = "http://127.0.0.1:47840/alerts";
  const sources = [{ name: "Tessil · Alerts", url, audio: true }];
  assert.deepEqual(await link.overlaysInstall(sources), { added: 1, updated: 0 });
  assert.deepEqual(await link.overlaysInstall(sources), { added: 0, updated: 1 });
  const { inputSettings } = await obs.call("GetInputSettings", { inputName: "Tessil · Alerts" });
  assert.equal(inputSettings.url, url);
  await obs.call("GetSceneItemId", { sceneName: "Main", sourceName: "Tessil · Alerts" });
});

test("pov.show, pov.hide, dual.show and dual.hide change what status reports", async () => {
  const flags = async () => {
    const { povShown, dualShown } = await link.status();
    return { povShown, dualShown };
  };
  assert.equal(await link.povShow({ slot: 1 }), undefined);
  await until(flags, { povShown: true, dualShown: false });
  assert.equal(await link.povHide(), undefined);
  await until(flags, { povShown: false, dualShown: false });
  assert.deepEqual(await link.dualShow({ slot: 0, opacity: 0.5 }), { source: "Cam A", slot: 0, shown: true });
  await until(flags, { povShown: false, dualShown: true });
  assert.equal(await link.dualHide(), undefined);
  await until(flags, { povShown: false, dualShown: false });
});

test("pov.changed and dual.changed reach every linked client after the reply", async () => {
  const other = new TessilLink({ tokenFile: obs.info.tokenFile, reconnect: false });
  await other.connect();
  try {
    const steps = [
      ["dual.changed", true, () => link.dualShow({ slot: 1 })],
      ["dual.changed", false, () => link.dualHide()],
      ["pov.changed", true, () => link.povShow({ slot: 0 })],
      ["pov.changed", false, () => link.povHide()],
    ];
    for (const [name, shown, run] of steps) {
      const order = [];
      const seen = nextEmission(link, name).then((event) => order.push(event));
      const seenByOther = nextEmission(other, name);
      await run();
      order.push("reply");
      await seen;
      assert.deepEqual(order, ["reply", { op: "event", event: name, shown }]);
      assert.deepEqual(await seenByOther, { op: "event", event: name, shown });
      const member = name === "pov.changed" ? "povShown" : "dualShown";
      assert.equal(link.lastStatus[member], shown);
      assert.equal(other.lastStatus[member], shown);
    }
  } finally {
    await other.close();
  }
});

test("scenes.changed follows a rename made in OBS", async () => {
  await quiet();
  for (const [sceneName, newSceneName] of [
    ["Second", "Second (renamed)"],
    ["Second (renamed)", "Second"],
  ]) {
    const changed = nextEmission(link, "scenes.changed");
    await obs.call("SetSceneName", { sceneName, newSceneName });
    assert.deepEqual(await changed, { op: "event", event: "scenes.changed" });
  }
});

test("the plug-in's hotkeys send hotkey events", async () => {
  for (const action of ["clip", "replay", "pov"]) {
    const pressed = nextEmission(link, "hotkey");
    await obs.call("TriggerHotkeyByName", { hotkeyName: `tessil.link.${action}` });
    assert.deepEqual(await pressed, { op: "event", event: "hotkey", action });
  }
});

test("replay.start, replay.save and replay.stop, with their events", async () => {
  const started = nextEmission(link, "replay.started", 30_000);
  assert.equal(await link.replayStart(), undefined);
  await started;
  assert.equal(link.lastStatus.replayBuffer, true);

  const saved = nextEmission(link, "replay.saved", 30_000);
  assert.equal(await link.replaySave(), undefined);
  const { path } = await saved;
  assert.equal(dirname(path), obs.info.recordingsDir);

  const stopped = nextEmission(link, "replay.stopped", 30_000);
  assert.equal(await link.replayStop(), undefined);
  await stopped;
  assert.equal(link.lastStatus.replayBuffer, false);
  await obs.command({ cmd: "outputs-idle" });
});

test("recording and streaming started and stopped in OBS send their events", async () => {
  await obs.command({ cmd: "rtmp-listener" });
  const outputs = [
    ["record", "recording", "StartRecord", "StopRecord"],
    ["stream", "streaming", "StartStream", "StopStream"],
  ];
  for (const [output, member, start, stop] of outputs) {
    const started = nextEmission(link, `${output}.started`, 30_000);
    await obs.call(start);
    assert.deepEqual(await started, { op: "event", event: `${output}.started` });
    assert.equal(link.lastStatus[member], true);
    const stopped = nextEmission(link, `${output}.stopped`, 30_000);
    await obs.call(stop);
    assert.deepEqual(await stopped, { op: "event", event: `${output}.stopped` });
    assert.equal(link.lastStatus[member], false);
    assert.equal((await link.status())[member], false);
    await obs.command({ cmd: "outputs-idle" });
  }
});
