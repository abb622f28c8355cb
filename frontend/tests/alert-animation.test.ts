import { afterEach, describe, expect, it } from 'vitest';
import {
  AnimationPreparation,
  READY_MARK,
  animation_data,
  forget_animation,
  prepare_animation,
  prepared_animation,
  type AnimationPlayer,
  type LoadAnimation,
  type PreparationState,
} from '../src/overlays/alert-animation';

interface FakePlayer extends AnimationPlayer {
  id: number;
  size: number;
  log: string[];
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

/** Lets every settled promise's callbacks run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * A stand-in for the player library: counts the loads of each address and makes players that
 * record what was done to them. `data` decides whether the animation parses; `library` whether
 * loading itself succeeds, and when (a deferred promise holds it back).
 */
function fake_library({ parses = true, library }: { parses?: boolean; library?: Promise<void> } = {}) {
  const loads: string[] = [];
  const players: FakePlayer[] = [];
  const load: LoadAnimation = async (url) => {
    loads.push(url);
    await library;
    return async (size) => {
      if (!parses) throw new Error('not an animation');
      const log: string[] = [];
      const player: FakePlayer = {
        id: players.length + 1,
        size,
        log,
        canvas: { remove: () => log.push('removed') } as unknown as HTMLCanvasElement,
        play: () => log.push('play'),
        rewind: () => log.push('rewind'),
        destroy: () => log.push('destroy'),
      };
      players.push(player);
      return player;
    };
  };
  return { load, loads, players };
}

const PARTY = '/api/uploads/animations/ses_1/like-alert-1-party.json';
const CONFETTI = '/api/uploads/animations/ses_1/like-alert-2-confetti.lottie';

afterEach(() => {
  forget_animation();
  performance.clearMarks(READY_MARK);
});

describe('an alert animation prepared as the page loads', () => {
  it('loads once and holds a player at the picture size that a card takes without waiting', async () => {
    const library = fake_library();
    const preparation = new AnimationPreparation(PARTY, 150, library.load);
    expect(preparation.state).toBe('preparing');
    expect(preparation.take_ready()).toBeNull();
    await settle();
    expect(preparation.state).toBe('ready');
    expect(library.loads).toEqual([PARTY]);
    expect(performance.getEntriesByName(READY_MARK).map((mark) => (mark as PerformanceMark).detail)).toEqual([PARTY]);
    const first = preparation.take_ready() as FakePlayer;
    expect([first.id, first.size]).toEqual([1, 150]);
    // Taken: a second card at the same moment waits for a player of its own.
    expect(preparation.take_ready()).toBeNull();
    const second = (await preparation.take()) as FakePlayer;
    expect([second.id, second.size]).toEqual([2, 150]);
    expect(library.loads).toEqual([PARTY]);
  });

  it('gives a card that came before the animation was ready the prepared player, not another', async () => {
    const gate = deferred<void>();
    const library = fake_library({ library: gate.promise });
    const preparation = new AnimationPreparation(PARTY, 170, library.load);
    const early = preparation.take();
    await settle();
    expect(library.players).toEqual([]);
    gate.resolve();
    expect(((await early) as FakePlayer).id).toBe(1);
    expect(library.players.length).toBe(1);
  });

  it('keeps one player between cards, rewound and off the page, and lets the others go', async () => {
    const library = fake_library();
    const preparation = new AnimationPreparation(PARTY, 96, library.load);
    await settle();
    const cards = [preparation.take_ready()!, await preparation.take(), await preparation.take()] as FakePlayer[];
    for (const player of cards) preparation.give_back(player);
    expect(cards.map((player) => [player.id, player.log])).toEqual([
      [1, ['removed', 'rewind']],
      [2, ['removed', 'destroy']],
      [3, ['removed', 'destroy']],
    ]);
    // The next card takes the kept one at once.
    expect(preparation.take_ready()).toBe(cards[0]);
  });

  it('is broken, and so shows the built-in picture, when the file cannot be loaded or does not parse', async () => {
    const cases: Array<[string, ReturnType<typeof fake_library>]> = [
      ['loading fails', fake_library({ library: Promise.reject(new Error('gone')) })],
      ['does not parse', fake_library({ parses: false })],
    ];
    for (const [name, library] of cases) {
      const preparation = new AnimationPreparation(PARTY, 150, library.load);
      await settle();
      expect([name, preparation.state, preparation.take_ready()]).toEqual([name, 'broken', null]);
      await expect(preparation.take()).rejects.toThrow();
    }
  });
});

describe('alerts that come while the animation is prepared', () => {
  it('wait until it is ready or broken, and not past the hold limit', async () => {
    const never = new Promise<void>(() => {});
    const cases: Array<[string, ReturnType<typeof fake_library>, PreparationState]> = [
      ['ready', fake_library(), 'ready'],
      ['broken', fake_library({ parses: false }), 'broken'],
      ['still loading at the limit', fake_library({ library: never }), 'preparing'],
    ];
    for (const [name, library, state] of cases) {
      // The limit is far off unless nothing else can end the wait.
      const preparation = new AnimationPreparation(PARTY, 150, library.load, state === 'preparing' ? 20 : 60_000);
      expect([name, preparation.holding]).toEqual([name, true]);
      await preparation.settled;
      expect([name, preparation.state, preparation.holding]).toEqual([name, state, false]);
    }
  });
});

describe('the page keeps one preparation, for the animation its settings name', () => {
  it('starts once for the same file and size, and anew for another file or size', async () => {
    const library = fake_library();
    const first = prepare_animation(PARTY, 150, library.load);
    expect(prepare_animation(PARTY, 150, library.load)).toBe(first);
    expect(prepared_animation(PARTY, 150)).toBe(first);
    await settle();
    const held = first.take_ready()!;
    const other = prepare_animation(CONFETTI, 150, library.load);
    await settle();
    expect(other).not.toBe(first);
    expect(prepared_animation(PARTY, 150)).toBeNull();
    expect(library.loads).toEqual([PARTY, CONFETTI]);
    // The card still showing the old animation lets its player go when it leaves.
    first.give_back(held);
    expect((held as FakePlayer).log).toEqual(['removed', 'destroy']);
    expect(other.take_ready()).not.toBeNull();
    prepare_animation(CONFETTI, 96, library.load);
    expect(library.loads).toEqual([PARTY, CONFETTI, CONFETTI]);
  });

  it('lets go of the spare of a file no longer named, also when it arrives after the change', async () => {
    const gate = deferred<void>();
    const library = fake_library({ library: gate.promise });
    prepare_animation(PARTY, 150, library.load);
    forget_animation();
    expect(prepared_animation(PARTY, 150)).toBeNull();
    gate.resolve();
    await settle();
    expect(library.players.map((player) => player.log)).toEqual([['destroy']]);
  });
});

describe('animation data', () => {
  const bytes = (values: number[]) => new Uint8Array(values).buffer;
  it('keeps a .lottie archive as bytes and gives Lottie JSON as text', () => {
    const archive = bytes([0x50, 0x4b, 0x03, 0x04, 0x14, 0x00]);
    expect(animation_data(archive)).toBe(archive);
    const json = new TextEncoder().encode('{"v":"5.7.4","layers":[]}').buffer as ArrayBuffer;
    expect(animation_data(json)).toBe('{"v":"5.7.4","layers":[]}');
    expect(animation_data(bytes([0x50, 0x4b]))).toBe('PK');
    expect(animation_data(bytes([]))).toBe('');
  });
});
