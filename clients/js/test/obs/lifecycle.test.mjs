// How links begin and end against real OBS with the plug-in: a wrong token,
// the token file found where the plug-in writes it, OBS closing, and the
// link coming back with OBS's fresh state when OBS starts again (one OBS
// for the file, started twice).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { LinkEndedError, NotLinkedError, TessilLink, tokenFilePath } from "../../lib/index.js";
import { Obs, nextEmission } from "../support/obs.mjs";

let obs;
const stops = [];

before(async () => {
  obs = await Obs.start();
});

after(async () => {
  if (obs) stops.push(await obs.stop());
  await obs?.quit();
  for (const stopped of stops) assert.ok(stopped.clean, stopped.problems);
});

test("a wrong token is denied, and a token that was given is not tried again", async () => {
  const link = new TessilLink({ token: obs.info.token + "x", reconnect: { initialDelayMs: 10 } });
  const ends = [];
  link.on("disconnected", (...args) => ends.push(args));
  const error = await link.connect().catch((e) => e);
  assert.ok(error instanceof LinkEndedError, String(error));
  assert.deepEqual(error.reason, { kind: "denied" });
  assert.deepEqual(ends, [[{ kind: "denied" }, { wasLinked: false }]]);
  assert.equal(link.state, "closed");
});

test("OBS closing ends the link with obs.exit; the link comes back with OBS's state when OBS starts again", async () => {
  // The token from the file where the plug-in writes it for this system.
  process.env.XDG_CONFIG_HOME = obs.info.configHome;
  assert.equal(tokenFilePath(), obs.info.tokenFile);
  const link = new TessilLink({ reconnect: { initialDelayMs: 100, maxDelayMs: 400 }, heartbeat: { intervalMs: 500 } });
  try {
    await link.connect();
    await link.sceneSet("Second");

    const exit = nextEmission(link, "obs.exit", 30_000);
    const ended = nextEmission(link, "disconnected", 30_000);
    const stopping = obs.stop();
    assert.deepEqual(await exit, { op: "event", event: "obs.exit" });
    const [reason, info] = await ended;
    assert.deepEqual(reason, { kind: "obs.exit" });
    assert.equal(info.wasLinked, true);
    assert.ok(info.reconnectInMs > 0);
    assert.equal(link.lastStatus, undefined);
    await assert.rejects(link.status(), NotLinkedError);
    stops.push(await stopping);

    // While OBS is away the attempts fail on the network and go on.
    const [refused, again] = await nextEmission(link, "disconnected", 10_000);
    assert.equal(refused.kind, "network");
    assert.match(refused.error.message, /ECONNREFUSED/);
    assert.equal(again.wasLinked, false);

    // OBS saved the collection with "Second" current, and says so again.
    const ready = nextEmission(link, "ready", 60_000);
    await obs.restart();
    const [status] = await ready;
    assert.equal(status.scene, "Second");
    assert.deepEqual(await link.status(), status);
    assert.equal(link.state, "ready");
  } finally {
    await link.close();
  }
});
