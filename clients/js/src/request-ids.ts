// Request ids: 1 upward, within the 32-bit signed range, wrapping back to 1
// and skipping 0 (the id of a request the plug-in could not read) and any id
// still in use.

export const MAX_REQUEST_ID = 2_147_483_647;

export class RequestIds {
  private last: number;

  constructor(start = 1) {
    this.last = start - 1;
  }

  /** The next id for which inUse(id) is false. */
  next(inUse: (id: number) => boolean): number {
    for (;;) {
      this.last = this.last >= MAX_REQUEST_ID ? 1 : this.last + 1;
      if (!inUse(this.last)) return this.last;
    }
  }
}
