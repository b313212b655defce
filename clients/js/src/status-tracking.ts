// Keeps a copy of the status object up to date from the events that report
// its members.
import type { LinkEvent, LinkStatus } from "./messages";

/** The status after an event (the same object when the event changes nothing in it). */
export function statusAfter(status: LinkStatus, event: LinkEvent): LinkStatus {
  switch (event.event) {
    case "stream.started":
    case "stream.stopped":
      return { ...status, streaming: event.event === "stream.started" };
    case "record.started":
    case "record.stopped":
      return { ...status, recording: event.event === "record.started" };
    case "replay.started":
    case "replay.stopped":
      return { ...status, replayBuffer: event.event === "replay.started" };
    case "pov.changed":
      return { ...status, povShown: event.shown };
    case "dual.changed":
      return { ...status, dualShown: event.shown };
    case "scene.changed": {
      const { scene: _previous, ...rest } = status;
      return event.name ? { ...rest, scene: event.name } : rest;
    }
    default:
      return status;
  }
}
