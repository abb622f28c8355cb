// The requests a page has on their way, by the control that sent them: a control whose request
// has not been answered shows that it is working and does not send it a second time.

export class InFlight {
  private readonly keys = new Set<string>();

  constructor(private readonly changed: () => void = () => {}) {}

  has(key: string): boolean {
    return this.keys.has(key);
  }

  get any(): boolean {
    return this.keys.size > 0;
  }

  /**
   * Runs `work` for `key` unless a request of that key is still on its way, in which case it is
   * not sent again and null is answered; the key is free again once the answer (or failure) came.
   */
  run<T>(key: string, work: () => Promise<T>): Promise<T> | null {
    if (this.keys.has(key)) return null;
    this.keys.add(key);
    this.changed();
    let answer: Promise<T>;
    try {
      answer = work();
    } catch (error) {
      answer = Promise.reject(error);
    }
    return answer.finally(() => {
      this.keys.delete(key);
      this.changed();
    });
  }
}
