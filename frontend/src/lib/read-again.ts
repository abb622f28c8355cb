// A read the page cannot do without (an overlay's stored settings, the stored document a page
// takes) is asked again after a failure, a short pause first, then at most a few seconds apart,
// until it answers: a busy or restarting program never leaves a page on what it had by default.

/** The pauses before each next try: doubling, then the last for as long as the reads fail. */
export const READ_PAUSES_MS = [250, 500, 1_000, 2_000, 3_000] as const;

/** The pause before the try that follows `failures` failed ones. */
export function read_pause(failures: number): number {
  return READ_PAUSES_MS[Math.min(Math.max(failures, 1), READ_PAUSES_MS.length) - 1] ?? READ_PAUSES_MS[0];
}

/**
 * Answers what `read` answers once it answers; each failure waits its pause and asks again.
 * `failed` hears of each failure (the first one marks the moment the page began to wait). Once
 * `stopped` says so (the part of the page that asked has gone) it asks no more and rejects with
 * the last failure.
 */
export async function read_until_answered<T>(
  read: () => Promise<T>,
  failed?: (failures: number, error: unknown) => void,
  stopped: () => boolean = () => false,
): Promise<T> {
  for (let failures = 0; ; ) {
    try {
      return await read();
    } catch (error) {
      failures += 1;
      failed?.(failures, error);
      await new Promise((resolve) => setTimeout(resolve, read_pause(failures)));
      if (stopped()) throw error;
    }
  }
}
