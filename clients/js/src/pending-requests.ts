// Requests sent on the current connection that wait for their reply.
import { LinkClosedError, RequestTimeoutError, type EndReason } from "./errors";

export interface Reply {
  op: "res";
  id: number;
  ok: boolean;
  error?: unknown;
  code?: unknown;
  data?: unknown;
}

interface Waiting {
  cmd: string;
  timer: NodeJS.Timeout;
  settle: (reply: Reply) => void;
  fail: (error: Error) => void;
}

export class PendingRequests {
  private readonly waiting = new Map<number, Waiting>();
  // Timed out, so the caller has its answer ("unknown"), but the reply may
  // still come on this connection: it is dropped by its id, which stays
  // taken until then.
  private readonly abandoned = new Set<number>();

  get size(): number {
    return this.waiting.size;
  }

  inUse(id: number): boolean {
    return this.waiting.has(id) || this.abandoned.has(id);
  }

  add(id: number, cmd: string, timeoutMs: number, settle: (reply: Reply) => void, fail: (error: Error) => void): void {
    const timer = setTimeout(() => {
      this.waiting.delete(id);
      this.abandoned.add(id);
      fail(new RequestTimeoutError(cmd, id, timeoutMs));
    }, timeoutMs);
    this.waiting.set(id, { cmd, timer, settle, fail });
  }

  /** Hands a reply to its request; a late or unknown reply is dropped. */
  settle(reply: Reply): void {
    if (this.abandoned.delete(reply.id)) return;
    const waiting = this.waiting.get(reply.id);
    if (!waiting) return;
    clearTimeout(waiting.timer);
    this.waiting.delete(reply.id);
    waiting.settle(reply);
  }

  /** The connection ended: every request still waiting fails, its outcome unknown. */
  failAll(reason: EndReason): void {
    const all = [...this.waiting.values()];
    this.waiting.clear();
    this.abandoned.clear();
    for (const waiting of all) {
      clearTimeout(waiting.timer);
      waiting.fail(new LinkClosedError(waiting.cmd, reason));
    }
  }
}
