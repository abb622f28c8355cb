// A picked file goes to the desktop program a piece at a time: each piece is read from the file
// (Blob.slice), never the whole file at once, and sent as its own call, so that the page keeps
// answering and holds at most a piece or two while a file of tens of megabytes goes up.

/**
 * A quarter of a megabyte of the file per call (the program takes up to four megabytes): each
 * piece crosses the bridge as text several times over, and smaller pieces keep what the page
 * holds meanwhile, and each stretch of work on its thread, small.
 */
export const PIECE_BYTES = 256 * 1024;

/** The [start, end) ranges in which a file of `size` bytes is sent; an empty file is one empty piece. */
export function piece_ranges(size: number, piece_bytes = PIECE_BYTES): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  for (let start = 0; start < size; start += piece_bytes) ranges.push([start, Math.min(size, start + piece_bytes)]);
  return ranges.length > 0 ? ranges : [[0, 0]];
}

/** How an upload reaches the program; `send` answers the stored file for the last piece, null before. */
export interface PieceChannel<T> {
  begin(): Promise<string>;
  read(start: number, end: number): Promise<string>;
  send(upload_id: string, offset: number, base64: string): Promise<T | null>;
  cancel(upload_id: string): Promise<unknown>;
  /**
   * Cancels as the page goes, by a request that outlives it: in the desktop program a command
   * call made then never leaves the page, since the bridge carries it in the page's own messages.
   */
  cancel_leaving(upload_id: string): void;
}

/**
 * Sends a file of `size` bytes in order and resolves to what the program stored. `on_progress`
 * hears the whole percent sent after each piece. A failed piece, and the page going away
 * meanwhile, cancel the upload, so that the program removes what it had written (an upload whose
 * cancel is lost all the same ends a minute after its last piece).
 */
export async function upload_in_pieces<T>(size: number, channel: PieceChannel<T>, on_progress?: (percent: number) => void): Promise<T> {
  const upload_id = await channel.begin();
  const cancel = () => {
    channel.cancel(upload_id).catch(() => {});
  };
  const leave = () => channel.cancel_leaving(upload_id);
  const target = typeof window === 'undefined' ? null : window;
  target?.addEventListener('pagehide', leave);
  try {
    let stored: T | null = null;
    for (const [start, end] of piece_ranges(size)) {
      stored = await channel.send(upload_id, start, await channel.read(start, end));
      on_progress?.(size === 0 ? 100 : Math.floor((end * 100) / size));
    }
    if (stored === null) throw new Error('upload-unfinished');
    return stored;
  } catch (error) {
    cancel();
    throw error;
  } finally {
    target?.removeEventListener('pagehide', leave);
  }
}

/** The bytes of part of a file as base64, encoded by the browser rather than in script. */
export function read_base64(file: Blob, start: number, end: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('read-failed'));
    reader.readAsDataURL(file.slice(start, end));
  });
}
