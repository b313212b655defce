// The client against a stand-in server in this process: what real OBS does
// not show on demand (late replies, dropped connections, missing pongs,
// another protocol version).
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import {
  CommandError,
  LinkClosedError,
  LinkEndedError,
  NotLinkedError,
  RequestTimeoutError,
  TessilLink,
} from "../../lib/index.js";
import { FakePlugin, STATUS, TOKEN } from "../support/fake-plugin.mjs";
import { nextEmission } from "../support/obs.mjs";

const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

async function serve(options) {
  const plugin = await FakePlugin.start(options);
  cleanups.push(() => plugin.stop());
  return plugin;
}

function linkTo(plugin, options = {}) {
  const link = new TessilLink({ port: plugin.port, token: TOKEN, reconnect: false, heartbeat: false, ...options });
  cleanups.push(() => link.close());
  return link;
}

test("only auth goes out before ready; requests then count their ids from 1", async () => {
  const plugin = await serve({ onRequest: (message, connection) => FakePlugin.reply(connection, message) });
  const link = linkTo(plugin, { app: "Companion", appVersion: "2.0" });
  await assert.rejects(link.request("status"), NotLinkedError);
  assert.deepEqual(await link.connect(), STATUS);
  assert.deepEqual(link.lastStatus, STATUS);
  await link.sceneSet("Main");
  await link.dualHide();
  assert.deepEqual(plugin.connections[0].received, [
    { op: "auth", token: TOKEN, app: "Companion", version: "2.0" },
    { op: "req", id: 1, cmd: "scene.set", args: { name: "Main" } },
    { op: "req", id: 2, cmd: "dual.hide" },
  ]);
});

test("a request without a reply in time fails as unknown; its late reply does not answer the next one", async () => {
  let held;
  const plugin = await serve({
    onRequest: (message, connection) => {
      if (!held) {
        held = message;
        return;
      }
      // Replies come in request order: the late one first.
      FakePlugin.reply(connection, held, { data: { previous: "late" } });
      FakePlugin.reply(connection, message, { data: { previous: "on time" } });
    },
  });
  const link = linkTo(plugin, { requestTimeoutMs: 50 });
  await link.connect();
  const timedOut = await link.sceneSet("A").catch((e) => e);
  assert.ok(timedOut instanceof RequestTimeoutError);
  assert.equal(timedOut.outcome, "unknown");
  assert.match(timedOut.message, /scene.set \(id 1\) got no reply within 50 ms: .* may still carry it out/);
  assert.deepEqual(await link.request("scene.set", { name: "B" }, { timeoutMs: 5000 }), { previous: "on time" });
});

test("an ok:false reply is a CommandError with its code, text and data", async () => {
  const plugin = await serve({
    onRequest: (message, connection) =>
      connection.socket.send(
        JSON.stringify({
          op: "res",
          id: message.id,
          ok: false,
          code: "scene_not_found",
          error: "no scene named Nowhere",
          data: { previous: "Main" },
        }),
      ),
  });
  const link = linkTo(plugin);
  await link.connect();
  const error = await link.sceneSet("Nowhere").catch((e) => e);
  assert.ok(error instanceof CommandError);
  assert.deepEqual(
    { code: error.code, error: error.error, data: error.data, cmd: error.cmd },
    { code: "scene_not_found", error: "no scene named Nowhere", data: { previous: "Main" }, cmd: "scene.set" },
  );
});

test("a dropped connection fails the waiting requests and is reported as the network's", async () => {
  const plugin = await serve({ onRequest: (_message, connection) => connection.socket.terminate() });
  const link = linkTo(plugin);
  await link.connect();
  const ended = nextEmission(link, "disconnected");
  const error = await link.status().catch((e) => e);
  assert.ok(error instanceof LinkClosedError);
  assert.equal(error.reason.kind, "network");
  assert.match(error.message, /outcome is unknown/);
  const [reason, info] = await ended;
  assert.equal(reason.kind, "network");
  assert.ok(reason.error instanceof Error);
  assert.deepEqual(info, { wasLinked: true });
  assert.equal(link.state, "closed");
  assert.equal(link.lastStatus, undefined);
});

test("close() fails the waiting requests and ends the link for good", async () => {
  const plugin = await serve();
  const link = linkTo(plugin, { reconnect: true });
  await link.connect();
  const waiting = link.status();
  await link.close();
  const error = await waiting.catch((e) => e);
  assert.ok(error instanceof LinkClosedError);
  assert.deepEqual(error.reason, { kind: "closed" });
  assert.equal(link.state, "closed");
});

test("no pong in time counts as a dead connection", async () => {
  const plugin = await serve({ autoPong: false });
  const link = linkTo(plugin, { heartbeat: { intervalMs: 30, timeoutMs: 60 } });
  await link.connect();
  const [reason] = await nextEmission(link, "disconnected");
  assert.equal(reason.kind, "network");
  assert.equal(reason.error.message, "no pong within 60 ms");
});

test("pongs in time keep the link", async () => {
  const plugin = await serve();
  const link = linkTo(plugin, { heartbeat: { intervalMs: 20, timeoutMs: 40 } });
  await link.connect();
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(link.state, "ready");
});

test("unknown ops, events and members are ignored; known events are passed on in order", async () => {
  const plugin = await serve({
    onRequest: (message, connection) => {
      const send = (value) => connection.socket.send(JSON.stringify(value));
      send({ op: "later", id: message.id });
      send({ op: "event", event: "later.thing", id: message.id });
      send({ op: "res", id: message.id, ok: true, data: { previous: "Main", later: 1 }, later: true });
      send({ op: "event", event: "scene.changed", name: "Second", later: [1] });
    },
  });
  const link = linkTo(plugin);
  await link.connect();
  const order = [];
  link.on("event", (event) => order.push(event));
  const changed = nextEmission(link, "scene.changed");
  assert.deepEqual(await link.sceneSet("Second"), { previous: "Main", later: 1 });
  order.push("reply awaited");
  assert.deepEqual(await changed, { op: "event", event: "scene.changed", name: "Second", later: [1] });
  assert.deepEqual(order, ["reply awaited", { op: "event", event: "scene.changed", name: "Second", later: [1] }]);
  assert.equal(link.lastStatus.scene, "Second");
});

test("a plug-in of another protocol is not linked", async () => {
  const plugin = await serve({ protocol: 3 });
  const link = linkTo(plugin, { reconnect: true });
  const error = await link.connect().catch((e) => e);
  assert.ok(error instanceof LinkEndedError);
  assert.equal(error.reason.kind, "protocol");
  assert.deepEqual(plugin.connections[0].received, []);
});

test("reconnects after failed attempts and dropped links, reading the token each time, with fresh state", async () => {
  let connections = 0;
  const plugin = await serve({
    onConnection: (connection) => {
      connections += 1;
      if (connections <= 2) {
        connection.socket.terminate();
        return false;
      }
      return true;
    },
  });
  let reads = 0;
  const link = linkTo(plugin, {
    token: () => {
      reads += 1;
      return TOKEN;
    },
    reconnect: { initialDelayMs: 20, maxDelayMs: 100, jitter: 0 },
  });
  const ends = [];
  link.on("disconnected", (reason, info) => ends.push([reason.kind, info]));
  await link.connect();
  assert.deepEqual(ends, [
    ["network", { wasLinked: false, reconnectInMs: 20 }],
    ["network", { wasLinked: false, reconnectInMs: 40 }],
  ]);
  assert.equal(reads, 3);

  plugin.status = { ...STATUS, scene: "Second", streaming: true };
  const ready = nextEmission(link, "ready");
  plugin.connections.at(-1).socket.terminate();
  const [status, hello] = await ready;
  assert.deepEqual(status, plugin.status);
  assert.equal(hello.protocol, 2);
  assert.deepEqual(ends.at(-1), ["network", { wasLinked: true, reconnectInMs: 20 }]);
});

test("a refused token that was given is not tried again", async () => {
  const plugin = await serve();
  const link = linkTo(plugin, { token: "not-the-token", reconnect: { initialDelayMs: 10 } });
  const ended = nextEmission(link, "disconnected");
  const error = await link.connect().catch((e) => e);
  assert.ok(error instanceof LinkEndedError);
  assert.deepEqual(error.reason, { kind: "denied" });
  assert.deepEqual(await ended, [{ kind: "denied" }, { wasLinked: false }]);
  assert.equal(plugin.connections.length, 1);
});
