// Real OBS with the plug-in, through the repository's driver
// (tests/clients/obs_driver.py): one OBS per test file.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const REPO = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "..");

export class Obs {
  /** Starts OBS; resolves once the plug-in listens. */
  static async start({ websocket = false, browserSources = false } = {}) {
    const obs = new Obs([...(websocket ? ["--websocket"] : []), ...(browserSources ? ["--browser-sources"] : [])]);
    obs.info = await obs.next();
    if (!obs.info.ok) throw new Error(`the OBS driver failed: ${obs.info.error}`);
    return obs;
  }

  constructor(flags) {
    this.child = spawn("/usr/bin/python3", ["-m", "tests.clients.obs_driver", ...flags], {
      cwd: REPO,
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.lines = createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
    this.queue = Promise.resolve();
  }

  async next() {
    const { value, done } = await this.lines.next();
    if (done) throw new Error(`the OBS driver ended (exit code ${this.child.exitCode})`);
    return JSON.parse(value);
  }

  /** One driver command; resolves with its answer, rejects when it failed. */
  command(message) {
    const run = async () => {
      this.child.stdin.write(JSON.stringify(message) + "\n");
      const answer = await this.next();
      if (!answer.ok) throw new Error(`${message.cmd}: ${answer.error}`);
      return answer;
    };
    const result = this.queue.then(run);
    this.queue = result.catch(() => {});
    return result;
  }

  /** An obs-websocket request; resolves with its responseData. */
  async call(request, data = {}) {
    return (await this.command({ cmd: "obs", request, data })).data;
  }

  /** Closes OBS as a user does; resolves with {clean, problems, exitCode}. */
  stop() {
    return this.command({ cmd: "stop" });
  }

  /** Starts OBS again on the same configuration. */
  async restart() {
    this.info = await this.command({ cmd: "start" });
    return this.info;
  }

  /** Ends the driver, closing OBS if it runs. */
  async quit() {
    if (this.child.exitCode !== null) return;
    this.child.stdin.end();
    await once(this.child, "exit");
  }
}

/** Resolves with the next emission of an event by an emitter, or rejects after timeoutMs. */
export function nextEmission(emitter, name, timeoutMs = 10_000, accept = () => true) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.off(name, listener);
      reject(new Error(`no ${name} within ${timeoutMs} ms`));
    }, timeoutMs);
    function listener(...args) {
      if (!accept(...args)) return;
      clearTimeout(timer);
      emitter.off(name, listener);
      resolve(args.length > 1 ? args : args[0]);
    }
    emitter.on(name, listener);
  });
}
