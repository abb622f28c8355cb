import { afterEach, describe, expect, it, vi } from 'vitest';
import { PIECE_BYTES, piece_ranges, upload_in_pieces, type PieceChannel } from '../src/lib/upload-pieces';

// A program that stores what it is sent, as the desktop program does: pieces in order, the
// stored name for the last one; `fail_at` refuses the piece at that offset.
function fake_program(size: number, fail_at?: number) {
  const calls: string[] = [];
  const channel: PieceChannel<string> = {
    begin: async () => {
      calls.push('begin');
      return 'u1';
    },
    read: async (start, end) => `${start}-${end}`,
    send: async (id, offset, base64) => {
      calls.push(`send ${id} ${offset} ${base64}`);
      if (offset === fail_at) throw new Error('Upload piece refused');
      return base64.endsWith(`-${size}`) ? 'stored.mp3' : null;
    },
    cancel: async (id) => calls.push(`cancel ${id}`),
    cancel_leaving: (id) => calls.push(`cancel leaving ${id}`),
  };
  return { calls, channel };
}

describe('upload in pieces', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('cuts a file into pieces that cover it in order', () => {
    const cases: Array<[number, Array<[number, number]>]> = [
      [0, [[0, 0]]],
      [1, [[0, 1]]],
      [PIECE_BYTES, [[0, PIECE_BYTES]]],
      [
        2 * PIECE_BYTES + 5,
        [
          [0, PIECE_BYTES],
          [PIECE_BYTES, 2 * PIECE_BYTES],
          [2 * PIECE_BYTES, 2 * PIECE_BYTES + 5],
        ],
      ],
    ];
    for (const [size, ranges] of cases) expect([size, piece_ranges(size)]).toEqual([size, ranges]);
  });

  it('sends each piece at its offset, says the percent sent and answers the stored file', async () => {
    const size = 3 * PIECE_BYTES - 7;
    const { calls, channel } = fake_program(size);
    const progress: number[] = [];
    await expect(upload_in_pieces(size, channel, (percent) => progress.push(percent))).resolves.toBe('stored.mp3');
    expect(calls).toEqual(['begin', `send u1 0 0-${PIECE_BYTES}`, `send u1 ${PIECE_BYTES} ${PIECE_BYTES}-${2 * PIECE_BYTES}`, `send u1 ${2 * PIECE_BYTES} ${2 * PIECE_BYTES}-${size}`]);
    expect(progress).toEqual([33, 66, 100]);
  });

  it('cancels the upload when a piece fails, and by a request that outlives the page when it goes away meanwhile', async () => {
    const failing = fake_program(2 * PIECE_BYTES, PIECE_BYTES);
    await expect(upload_in_pieces(2 * PIECE_BYTES, failing.channel)).rejects.toThrow('Upload piece refused');
    expect(failing.calls.at(-1)).toBe('cancel u1');

    // The page, as far as its leaving goes.
    const page = new EventTarget();
    vi.stubGlobal('window', page);
    const leaving = fake_program(2 * PIECE_BYTES);
    const send = leaving.channel.send;
    leaving.channel.send = async (id, offset, base64) => {
      if (offset === 0) page.dispatchEvent(new Event('pagehide'));
      return send(id, offset, base64);
    };
    await upload_in_pieces(2 * PIECE_BYTES, leaving.channel);
    expect(leaving.calls).toContain('cancel leaving u1');
    // Once the upload ended the page's leaving no longer touches it.
    const count = leaving.calls.length;
    page.dispatchEvent(new Event('pagehide'));
    expect(leaving.calls.length).toBe(count);
  });
});
