// Where the plug-in leaves a copy of the link token for applications on the
// same machine and user account, and reading it.
import { readFile } from "node:fs/promises";
import { homedir } from "node:os";
import * as path from "node:path";

const FOLDER = "tessil";
const FILE = "link-token.txt";

/** The token file's path on a system (process.platform and process.env by default). */
export function tokenFilePath(platform: string = process.platform, env: NodeJS.ProcessEnv = process.env): string {
  if (platform === "win32") {
    const appData = env.APPDATA || path.win32.join(env.USERPROFILE || homedir(), "AppData", "Roaming");
    return path.win32.join(appData, FOLDER, FILE);
  }
  if (platform === "darwin") {
    return path.posix.join(env.HOME || homedir(), "Library", "Application Support", FOLDER, FILE);
  }
  const config = env.XDG_CONFIG_HOME || path.posix.join(env.HOME || homedir(), ".config");
  return path.posix.join(config, FOLDER, FILE);
}

/** The token as the file holds it: its bytes exactly, no line end to strip. */
export async function readTokenFile(file: string = tokenFilePath()): Promise<string> {
  return readFile(file, "utf8");
}
