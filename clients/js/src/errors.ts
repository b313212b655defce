// What a request or a link can end with, as Error subclasses.
import type { Hello } from "./protocol";

/** Why a connection ended. */
export type EndReason =
  /** the plug-in refused the token (the connection closes right after) */
  | { kind: "denied" }
  /** OBS is closing; it announced it with obs.exit */
  | { kind: "obs.exit" }
  /** the connection failed or broke: refused, dropped, no pong in time, ... */
  | { kind: "network"; error: Error }
  /** the token file could not be read (OBS with the plug-in has not run yet?) */
  | { kind: "token"; error: Error }
  /** the plug-in speaks another protocol version */
  | { kind: "protocol"; hello: Hello }
  /** close() was called */
  | { kind: "closed" };

export function describeEnd(reason: EndReason): string {
  switch (reason.kind) {
    case "denied":
      return "the plug-in refused the token";
    case "obs.exit":
      return "OBS is closing";
    case "network":
      return `the connection failed: ${reason.error.message}`;
    case "token":
      return `the token file could not be read: ${reason.error.message}`;
    case "protocol":
      return `the plug-in speaks protocol ${String(reason.hello.protocol)}, not 2`;
    case "closed":
      return "the client closed the link";
  }
}

/** An ok:false reply: the command ran and failed. */
export class CommandError<Code extends string = string, Data = unknown> extends Error {
  /** the stable code for a program to act on (a later plug-in may add codes) */
  readonly code: Code;
  /** the error text as the plug-in wrote it, for people */
  readonly error: string;
  /** the data the failed reply carried, if any */
  readonly data: Data;
  readonly cmd: string;

  constructor(cmd: string, code: Code, error: string, data: Data) {
    super(`${cmd} failed: ${error} (${code})`);
    this.name = "CommandError";
    this.cmd = cmd;
    this.code = code;
    this.error = error;
    this.data = data;
  }
}

/** No reply came in time. The outcome is unknown: the request may still take effect. */
export class RequestTimeoutError extends Error {
  readonly outcome = "unknown";
  readonly cmd: string;
  readonly id: number;
  readonly timeoutMs: number;

  constructor(cmd: string, id: number, timeoutMs: number) {
    super(
      `${cmd} (id ${id}) got no reply within ${timeoutMs} ms: its outcome is unknown, ` +
        "OBS may still carry it out (a late reply is dropped)",
    );
    this.name = "RequestTimeoutError";
    this.cmd = cmd;
    this.id = id;
    this.timeoutMs = timeoutMs;
  }
}

/** The link ended while a request waited for its reply; its outcome is unknown. */
export class LinkClosedError extends Error {
  readonly outcome = "unknown";
  readonly cmd: string;
  readonly reason: EndReason;

  constructor(cmd: string, reason: EndReason) {
    super(`${cmd}: the link ended before the reply (${describeEnd(reason)}); its outcome is unknown`);
    this.name = "LinkClosedError";
    this.cmd = cmd;
    this.reason = reason;
  }
}

/** A request made while no link was up: nothing was sent. */
export class NotLinkedError extends Error {
  readonly cmd: string;
  readonly state: string;

  constructor(cmd: string, state: string) {
    super(`${cmd}: not linked (the link is ${state}); nothing was sent`);
    this.name = "NotLinkedError";
    this.cmd = cmd;
    this.state = state;
  }
}

/** The link could not be made or ended for good (connect() rejects with it). */
export class LinkEndedError extends Error {
  readonly reason: EndReason;

  constructor(reason: EndReason) {
    super(describeEnd(reason));
    this.name = "LinkEndedError";
    this.reason = reason;
  }
}
