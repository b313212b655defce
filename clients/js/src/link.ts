// The link to the plug-in: one connection at a time, linked with the token,
// requests matched to their replies, events passed on, and a new connection
// with a back-off when one ends.
import { EventEmitter } from "node:events";
import WebSocket from "ws";
import { RECONNECT_DEFAULTS, reconnectDelay, type ReconnectOptions } from "./backoff";
import { CommandError, LinkEndedError, NotLinkedError, type EndReason } from "./errors";
import type {
  ArgsOf,
  CommandName,
  DataOf,
  LinkEvent,
  LinkEventName,
  LinkEvents,
  LinkStatus,
} from "./messages";
import { PendingRequests, type Reply } from "./pending-requests";
import { PROTOCOL_VERSION, EVENT_NAMES, type Hello } from "./protocol";
import { RequestIds } from "./request-ids";
import { statusAfter } from "./status-tracking";
import { readTokenFile, tokenFilePath } from "./token-file";

export const DEFAULT_PORT = 47841;
// IPv4 loopback, literally: the plug-in does not listen on ::1, which
// "localhost" may resolve to first.
export const DEFAULT_HOST = "127.0.0.1";

export type LinkState = "idle" | "connecting" | "authenticating" | "ready" | "reconnecting" | "closed";

export interface HeartbeatOptions {
  /** how often to ping a linked connection (ms) */
  intervalMs?: number;
  /** how long to wait for the pong before the connection counts as dead (ms) */
  timeoutMs?: number;
}

export interface LinkOptions {
  host?: string;
  port?: number;
  /**
   * The link token, or a function that gives it. Without one, the token file
   * (tokenFile, or the plug-in's own path for this system) is read before
   * every attempt.
   */
  token?: string | (() => string | Promise<string>);
  tokenFile?: string;
  /** the application's name and version, sent with the token (OBS logs the version) */
  app?: string;
  appVersion?: string;
  /** how long a request waits for its reply before its outcome counts as unknown (ms) */
  requestTimeoutMs?: number;
  /** how long an attempt may take from connecting to "ready" (ms) */
  linkTimeoutMs?: number;
  /** reconnect after a link ends (true: the defaults); false: do not */
  reconnect?: boolean | ReconnectOptions;
  /** ping a linked connection; false: do not */
  heartbeat?: boolean | HeartbeatOptions;
}

export interface DisconnectInfo {
  /** the connection had linked (got "ready") before it ended */
  wasLinked: boolean;
  /** the wait before the next attempt (ms); undefined when there is none */
  reconnectInMs?: number;
}

type EventListeners = { [E in LinkEventName]: [LinkEvents[E]] };

/** The link's own events, beside each plug-in event under its name. */
export interface LinkListeners extends EventListeners {
  /** linked: the fresh status of OBS (again after each reconnection) */
  ready: [LinkStatus, Hello];
  /** an attempt or a link ended, and why */
  disconnected: [EndReason, DisconnectInfo];
  state: [LinkState, LinkState];
  /** every plug-in event this client knows */
  event: [LinkEvent];
}

export interface RequestOptions {
  timeoutMs?: number;
}

const KNOWN_EVENTS = new Set<string>(EVENT_NAMES);
const CLOSE_WAIT_MS = 2000;

// A connection attempt and everything that lives only as long as it does.
interface Attempt {
  socket: WebSocket | null;
  endReason: EndReason | null;
  lastError: Error | null;
  linked: boolean;
  authSent: boolean;
  linkTimer: NodeJS.Timeout | null;
  pingTimer: NodeJS.Timeout | null;
  pongTimer: NodeJS.Timeout | null;
}

export interface TessilLink {
  on<K extends keyof LinkListeners>(name: K, listener: (...args: LinkListeners[K]) => void): this;
  once<K extends keyof LinkListeners>(name: K, listener: (...args: LinkListeners[K]) => void): this;
  off<K extends keyof LinkListeners>(name: K, listener: (...args: LinkListeners[K]) => void): this;
  emit<K extends keyof LinkListeners>(name: K, ...args: LinkListeners[K]): boolean;
}

export class TessilLink extends EventEmitter {
  private readonly options: LinkOptions;
  private readonly reconnectOptions: Required<ReconnectOptions> | null;
  private readonly heartbeatOptions: Required<HeartbeatOptions> | null;
  private readonly ids = new RequestIds();
  private pending = new PendingRequests();
  private attempt: Attempt | null = null;
  private currentState: LinkState = "idle";
  private failures = 0;
  private reconnectTimer: NodeJS.Timeout | null = null;
  private waiters: Array<{ resolve: (status: LinkStatus) => void; reject: (error: Error) => void }> = [];
  private closing: Promise<void> | null = null;
  private currentStatus: LinkStatus | undefined;
  private currentHello: Hello | undefined;

  constructor(options: LinkOptions = {}) {
    super();
    this.options = options;
    const reconnect = options.reconnect ?? true;
    this.reconnectOptions = reconnect === false ? null : { ...RECONNECT_DEFAULTS, ...(reconnect === true ? {} : reconnect) };
    const heartbeat = options.heartbeat ?? true;
    this.heartbeatOptions =
      heartbeat === false ? null : { intervalMs: 10_000, timeoutMs: 5_000, ...(heartbeat === true ? {} : heartbeat) };
  }

  get state(): LinkState {
    return this.currentState;
  }

  /** OBS's status as "ready" gave it, kept up to date by events and status(); undefined unless linked. */
  get lastStatus(): LinkStatus | undefined {
    return this.currentStatus;
  }

  /** The current connection's "hello"; undefined before it came. */
  get hello(): Hello | undefined {
    return this.currentHello;
  }

  /**
   * Starts linking (unless already under way) and resolves with OBS's status
   * once linked. With reconnection on it waits through failed attempts; it
   * rejects with a LinkEndedError when the client gives up (reconnection
   * off, the token refused when it was given, another protocol, close()).
   */
  connect(): Promise<LinkStatus> {
    if (this.currentState === "ready" && this.currentStatus) return Promise.resolve(this.currentStatus);
    const linked = new Promise<LinkStatus>((resolve, reject) => this.waiters.push({ resolve, reject }));
    if (this.currentState === "idle" || this.currentState === "closed") {
      this.closing = null;
      this.failures = 0;
      void this.startAttempt();
    }
    return linked;
  }

  /** Ends the link for good: no reconnection, waiting requests fail. */
  close(): Promise<void> {
    if (this.closing) return this.closing;
    this.closing = new Promise<void>((resolve) => {
      if (this.reconnectTimer) {
        clearTimeout(this.reconnectTimer);
        this.reconnectTimer = null;
      }
      const attempt = this.attempt;
      if (!attempt) {
        this.giveUp({ kind: "closed" });
        resolve();
        return;
      }
      attempt.endReason ??= { kind: "closed" };
      const socket = attempt.socket;
      if (!socket) {
        // Still reading the token: the attempt ends as soon as it has it.
        this.once("state", () => resolve());
        return;
      }
      const force = setTimeout(() => socket.terminate(), CLOSE_WAIT_MS);
      socket.once("close", () => {
        clearTimeout(force);
        resolve();
      });
      socket.close();
    });
    return this.closing;
  }

  /**
   * Sends one request and resolves with its reply's data. Rejects with a
   * CommandError (ok:false), a RequestTimeoutError (no reply in time: the
   * outcome is unknown), a LinkClosedError (the link ended first: unknown
   * too) or a NotLinkedError (nothing was sent).
   */
  request<C extends CommandName>(cmd: C, args?: ArgsOf<C>, options: RequestOptions = {}): Promise<DataOf<C>> {
    const attempt = this.attempt;
    // Once the connection is ending (obs.exit came, say) nothing more is read.
    if (this.currentState !== "ready" || !attempt?.socket || attempt.endReason) {
      return Promise.reject(new NotLinkedError(cmd, this.currentState));
    }
    const socket = attempt.socket;
    const id = this.ids.next((candidate) => this.pending.inUse(candidate));
    const message: Record<string, unknown> = { op: "req", id, cmd };
    if (args !== undefined) message.args = args;
    return new Promise<DataOf<C>>((resolve, reject) => {
      this.pending.add(
        id,
        cmd,
        options.timeoutMs ?? this.options.requestTimeoutMs ?? 10_000,
        (reply) => {
          if (reply.ok === true) {
            resolve(reply.data as DataOf<C>);
          } else {
            const code = typeof reply.code === "string" ? reply.code : "";
            const text = typeof reply.error === "string" ? reply.error : "";
            reject(new CommandError(cmd, code, text, reply.data));
          }
        },
        reject,
      );
      socket.send(JSON.stringify(message));
    });
  }

  // -- one helper per command ----------------------------------------------

  /** OBS's status; also refreshes `lastStatus`. */
  async status(): Promise<LinkStatus> {
    const status = await this.request("status");
    if (this.currentState === "ready") this.currentStatus = status;
    return status;
  }

  replaySave(): Promise<undefined> {
    return this.request("replay.save");
  }

  replayStart(): Promise<undefined> {
    return this.request("replay.start");
  }

  replayStop(): Promise<undefined> {
    return this.request("replay.stop");
  }

  overlaysInstall(sources: NonNullable<ArgsOf<"overlays.install">["sources"]>): Promise<DataOf<"overlays.install">> {
    return this.request("overlays.install", { sources });
  }

  scenesList(): Promise<DataOf<"scenes.list">> {
    return this.request("scenes.list");
  }

  sceneSet(name: string): Promise<DataOf<"scene.set">> {
    return this.request("scene.set", { name });
  }

  /** The second name of scene.set: it switches scenes too. */
  sceneCurrent(name: string): Promise<DataOf<"scene.current">> {
    return this.request("scene.current", { name });
  }

  itemVisible(args: ArgsOf<"item.visible">): Promise<DataOf<"item.visible">> {
    return this.request("item.visible", args);
  }

  povShow(args: ArgsOf<"pov.show"> = {}): Promise<undefined> {
    return this.request("pov.show", args);
  }

  povHide(args: ArgsOf<"pov.hide"> = {}): Promise<undefined> {
    return this.request("pov.hide", args);
  }

  dualShow(args: ArgsOf<"dual.show"> = {}): Promise<DataOf<"dual.show">> {
    return this.request("dual.show", args);
  }

  dualHide(): Promise<undefined> {
    return this.request("dual.hide");
  }

  // -- the state machine ---------------------------------------------------

  private setState(next: LinkState): void {
    const previous = this.currentState;
    if (previous === next) return;
    this.currentState = next;
    this.emit("state", next, previous);
  }

  private async startAttempt(): Promise<void> {
    this.reconnectTimer = null;
    const attempt: Attempt = {
      socket: null,
      endReason: null,
      lastError: null,
      linked: false,
      authSent: false,
      linkTimer: null,
      pingTimer: null,
      pongTimer: null,
    };
    this.attempt = attempt;
    this.setState("connecting");
    let token: string;
    try {
      token = await this.readToken();
    } catch (error) {
      attempt.endReason ??= { kind: "token", error: asError(error) };
    }
    if (attempt.endReason) {
      this.finish(attempt);
      return;
    }
    const host = this.options.host ?? DEFAULT_HOST;
    const url = `ws://${host.includes(":") ? `[${host}]` : host}:${this.options.port ?? DEFAULT_PORT}/`;
    const linkTimeoutMs = this.options.linkTimeoutMs ?? 10_000;
    const socket = new WebSocket(url, {
      perMessageDeflate: false,
      handshakeTimeout: linkTimeoutMs,
      followRedirects: false,
      // One message at a time, each after the code awaiting the one before
      // has run: a reply's awaiter sees it before the events that follow it.
      allowSynchronousEvents: false,
    });
    attempt.socket = socket;
    attempt.linkTimer = setTimeout(() => {
      attempt.endReason ??= { kind: "network", error: new Error(`not linked within ${linkTimeoutMs} ms`) };
      socket.terminate();
    }, linkTimeoutMs);
    socket.on("open", () => this.setState("authenticating"));
    socket.on("message", (data, isBinary) => {
      if (!isBinary) this.received(attempt, token, data.toString());
    });
    socket.on("pong", () => {
      if (attempt.pongTimer) clearTimeout(attempt.pongTimer);
      attempt.pongTimer = null;
    });
    socket.on("error", (error) => {
      attempt.lastError ??= error;
    });
    socket.on("close", (code) => {
      attempt.endReason ??= {
        kind: "network",
        error: attempt.lastError ?? new Error(`the connection was closed (code ${code})`),
      };
      this.finish(attempt);
    });
  }

  private async readToken(): Promise<string> {
    const token = this.options.token;
    if (typeof token === "string") return token;
    if (typeof token === "function") return token();
    return readTokenFile(this.options.tokenFile ?? tokenFilePath());
  }

  private received(attempt: Attempt, token: string, text: string): void {
    if (attempt.endReason || this.attempt !== attempt) return;
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null || Array.isArray(message)) return;
    const fields = message as Record<string, unknown>;
    const socket = attempt.socket as WebSocket;
    if (!attempt.linked) {
      if (fields.op === "hello" && !attempt.authSent) {
        const hello = fields as unknown as Hello;
        this.currentHello = hello;
        if (hello.protocol !== PROTOCOL_VERSION) {
          attempt.endReason = { kind: "protocol", hello };
          socket.close();
          return;
        }
        attempt.authSent = true;
        socket.send(
          JSON.stringify({
            op: "auth",
            token,
            app: this.options.app ?? "tessil-link-client",
            version: this.options.appVersion ?? "0.1.0",
          }),
        );
      } else if (fields.op === "ready" && attempt.authSent) {
        this.linked(attempt, fields);
      } else if (fields.op === "denied") {
        attempt.endReason = { kind: "denied" };
      }
      return;
    }
    if (fields.op === "res" && typeof fields.id === "number") {
      this.pending.settle(fields as unknown as Reply);
    } else if (fields.op === "event" && typeof fields.event === "string" && KNOWN_EVENTS.has(fields.event)) {
      const event = fields as unknown as LinkEvent;
      if (event.event === "obs.exit") attempt.endReason = { kind: "obs.exit" };
      if (this.currentStatus) this.currentStatus = statusAfter(this.currentStatus, event);
      this.emit(event.event, event as never);
      this.emit("event", event);
    }
  }

  private linked(attempt: Attempt, ready: Record<string, unknown>): void {
    const { op: _op, ...status } = ready;
    attempt.linked = true;
    if (attempt.linkTimer) clearTimeout(attempt.linkTimer);
    attempt.linkTimer = null;
    this.failures = 0;
    this.currentStatus = status as unknown as LinkStatus;
    this.startHeartbeat(attempt);
    this.setState("ready");
    const waiters = this.waiters;
    this.waiters = [];
    for (const waiter of waiters) waiter.resolve(this.currentStatus);
    this.emit("ready", this.currentStatus, this.currentHello as Hello);
  }

  private startHeartbeat(attempt: Attempt): void {
    const heartbeat = this.heartbeatOptions;
    const socket = attempt.socket;
    if (!heartbeat || !socket) return;
    attempt.pingTimer = setInterval(() => {
      if (attempt.pongTimer) return;
      attempt.pongTimer = setTimeout(() => {
        attempt.endReason ??= { kind: "network", error: new Error(`no pong within ${heartbeat.timeoutMs} ms`) };
        socket.terminate();
      }, heartbeat.timeoutMs);
      socket.ping();
    }, heartbeat.intervalMs);
  }

  private finish(attempt: Attempt): void {
    if (this.attempt !== attempt) return;
    this.attempt = null;
    for (const timer of [attempt.linkTimer, attempt.pongTimer]) if (timer) clearTimeout(timer);
    if (attempt.pingTimer) clearInterval(attempt.pingTimer);
    attempt.socket?.removeAllListeners("message");
    const reason = attempt.endReason as EndReason;
    const pending = this.pending;
    this.pending = new PendingRequests();
    this.currentStatus = undefined;
    pending.failAll(reason);

    const retry =
      this.reconnectOptions !== null &&
      !this.closing &&
      reason.kind !== "closed" &&
      reason.kind !== "protocol" &&
      !(reason.kind === "denied" && typeof this.options.token === "string");
    if (!retry) {
      this.emit("disconnected", reason, { wasLinked: attempt.linked });
      this.giveUp(reason);
      return;
    }
    const delay = reconnectDelay(this.failures, this.reconnectOptions as Required<ReconnectOptions>);
    this.failures += 1;
    this.setState("reconnecting");
    this.reconnectTimer = setTimeout(() => void this.startAttempt(), delay);
    this.emit("disconnected", reason, { wasLinked: attempt.linked, reconnectInMs: delay });
  }

  private giveUp(reason: EndReason): void {
    this.currentStatus = undefined;
    this.setState("closed");
    const waiters = this.waiters;
    this.waiters = [];
    for (const waiter of waiters) waiter.reject(new LinkEndedError(reason));
  }
}

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(String(error));
}
