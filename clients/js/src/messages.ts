// The message types the link is used with, built on the generated ones.
import type { Commands, Events, StatusObject } from "./protocol";

/** Every event the client knows, by its name. */
export type LinkEvents = Events;

export type LinkEventName = keyof LinkEvents;
export type LinkEvent = LinkEvents[LinkEventName];

export type CommandName = keyof Commands;

type RequestOf<C extends CommandName> = Commands[C]["request"];
type ReplyOf<C extends CommandName> = Commands[C]["reply"];

/** The arguments of a command ("args" of its request). */
export type ArgsOf<C extends CommandName> = RequestOf<C> extends { args?: infer A } ? A : never;

/** The data of a command's successful reply; undefined for commands without data. */
export type DataOf<C extends CommandName> =
  Extract<ReplyOf<C>, { ok: true }> extends { data: infer D } ? D : undefined;

/** The data a failed reply of a command carries (undefined when it carries none). */
export type FailureDataOf<C extends CommandName> =
  Extract<ReplyOf<C>, { ok: false }> extends { data: infer D } ? D : undefined;

/** The codes a command's failed replies carry. */
export type ErrorCodeOf<C extends CommandName> = Extract<ReplyOf<C>, { ok: false }> extends { code: infer K }
  ? K
  : never;

/** The status object without the members a later plug-in may add. */
export type LinkStatus = StatusObject;
