import { CommandError, RequestTimeoutError, TessilLink, describeEnd } from "tessil-link-client";

// Reads the token from the plug-in's token file before every attempt, and
// reconnects with a back-off whenever the link ends.
const link = new TessilLink({ app: "My Companion", appVersion: "1.0.0" });

link.on("ready", (status) => {
  // Each (re)connection starts from OBS's state as it is now.
  console.log(`linked to OBS ${link.hello?.obs}: scene ${status.scene ?? "(none)"}, streaming ${status.streaming}`);
});

link.on("disconnected", (reason, info) => {
  const next = info.reconnectInMs === undefined ? "giving up" : `trying again in ${info.reconnectInMs} ms`;
  console.log(`link ended: ${describeEnd(reason)}; ${next}`);
});

link.on("scene.changed", (event) => console.log(`on air: ${event.name}`));
link.on("scenes.changed", () => void showScenes());
link.on("replay.saved", (event) => console.log(`replay saved to ${event.path}`));
link.on("hotkey", (event) => {
  if (event.action === "pov") void run(() => link.povShow({ slot: 0 }));
});
link.on("pov.changed", (event) => console.log(`squad POV ${event.shown ? "on" : "off"}`));

async function showScenes(): Promise<void> {
  const { current, scenes } = await link.scenesList();
  for (const scene of scenes) console.log(`${scene.name === current ? "*" : " "} ${scene.name}: ${scene.items.join(", ")}`);
}

async function switchTo(name: string): Promise<void> {
  try {
    const { previous } = await link.sceneSet(name);
    console.log(`switched from ${previous} to ${name}`);
  } catch (error) {
    if (error instanceof CommandError && error.code === "transition_in_progress") {
      console.log("OBS is in a transition; trying again in a second");
      setTimeout(() => void switchTo(name), 1000);
    } else if (error instanceof CommandError && error.code === "scene_not_found") {
      console.log(`no scene named ${name}`);
    } else if (error instanceof RequestTimeoutError) {
      // Unknown, not failed: the switch may still happen. scene.changed tells.
      console.log(error.message);
    } else {
      throw error;
    }
  }
}

async function run(action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
  } catch (error) {
    console.log(error instanceof Error ? error.message : error);
  }
}

async function main(): Promise<void> {
  process.on("SIGINT", () => void link.close());
  await link.connect();
  await showScenes();
  await switchTo(process.argv[2] ?? "Gameplay");
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
