// The waits between reconnection attempts: exponential, capped, with jitter.

export interface ReconnectOptions {
  /** the wait before the first attempt after a link ended (ms) */
  initialDelayMs?: number;
  /** the longest wait (ms) */
  maxDelayMs?: number;
  /** how much longer each wait is than the one before */
  factor?: number;
  /** the share of each wait drawn at random, 0 (none) to 1 (the whole wait) */
  jitter?: number;
}

export const RECONNECT_DEFAULTS: Required<ReconnectOptions> = {
  initialDelayMs: 500,
  maxDelayMs: 30_000,
  factor: 2,
  jitter: 0.5,
};

/**
 * The wait before attempt number `failures + 1` after `failures` attempts in
 * a row that did not link: the capped exponential wait, less a random part
 * of up to `jitter` of it, so that clients do not all come back at once.
 */
export function reconnectDelay(
  failures: number,
  options: Required<ReconnectOptions>,
  random: () => number = Math.random,
): number {
  const full = Math.min(options.maxDelayMs, options.initialDelayMs * Math.pow(options.factor, Math.max(0, failures)));
  return Math.round(full * (1 - options.jitter * random()));
}
