// The client's small parts, by tables: request ids, reconnection waits,
// the token file's path; and the generated types being current.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { MAX_REQUEST_ID, RECONNECT_DEFAULTS, reconnectDelay, tokenFilePath } from "../../lib/index.js";
import { RequestIds } from "../../lib/request-ids.js";

const PACKAGE = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

test("request ids skip 0 and ids in use, and wrap within the int32 range", () => {
  const cases = [
    { start: 1, inUse: [], ids: [1, 2, 3] },
    { start: MAX_REQUEST_ID - 1, inUse: [], ids: [MAX_REQUEST_ID - 1, MAX_REQUEST_ID, 1, 2] },
    { start: MAX_REQUEST_ID, inUse: [1, 3], ids: [MAX_REQUEST_ID, 2, 4] },
  ];
  for (const { start, inUse, ids } of cases) {
    const allocator = new RequestIds(start);
    const taken = new Set(inUse);
    assert.deepEqual(
      ids.map(() => allocator.next((id) => taken.has(id))),
      ids,
    );
  }
  assert.equal(MAX_REQUEST_ID, 2 ** 31 - 1);
});

test("reconnection waits grow, stop at the longest, and draw a part at random", () => {
  const options = { ...RECONNECT_DEFAULTS, initialDelayMs: 500, maxDelayMs: 4000, factor: 2, jitter: 0.5 };
  const cases = [
    { failures: 0, random: 0, wait: 500 },
    { failures: 1, random: 0, wait: 1000 },
    { failures: 3, random: 0, wait: 4000 },
    { failures: 40, random: 0, wait: 4000 },
    { failures: 1, random: 1, wait: 500 },
    { failures: 3, random: 0.5, wait: 3000 },
  ];
  for (const { failures, random, wait } of cases) {
    assert.equal(reconnectDelay(failures, options, () => random), wait, `after ${failures} failures, random ${random}`);
  }
});

test("the token file is where the plug-in writes it on each system", () => {
  const cases = [
    ["linux", { XDG_CONFIG_HOME: "/x/config", HOME: "/home/u" }, "/x/config/tessil/link-token.txt"],
    ["linux", { HOME: "/home/u" }, "/home/u/.config/tessil/link-token.txt"],
    ["darwin", { HOME: "/Users/u" }, "/Users/u/Library/Application Support/tessil/link-token.txt"],
    ["win32", { APPDATA: "C:\\Users\\u\\AppData\\Roaming" }, "C:\\Users\\u\\AppData\\Roaming\\tessil\\link-token.txt"],
  ];
  for (const [platform, env, expected] of cases) assert.equal(tokenFilePath(platform, env), expected);
});

test("src/protocol.ts is what docs/protocol.schema.json gives", () => {
  execFileSync(process.execPath, [join(PACKAGE, "scripts", "generate-protocol.mjs"), "--check"], { stdio: "pipe" });
});

test("the README's example is examples/companion.ts as it stands", () => {
  const readme = readFileSync(join(PACKAGE, "README.md"), "utf8");
  const example = readFileSync(join(PACKAGE, "examples", "companion.ts"), "utf8");
  const block = /```ts\n([\s\S]*?)```/.exec(readme.slice(readme.indexOf("## A complete example")));
  assert.ok(block, "no ts block after \"## A complete example\" in README.md");
  assert.equal(block[1], example);
});
