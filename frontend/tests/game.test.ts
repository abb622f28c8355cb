import { describe, expect, it } from 'vitest';
import { live_event } from './fixtures';
import { celebration, country_name, game_config_defaults, gift_hit, gift_key, hex_color, reply_order, tug_position, win_watch } from '../src/lib/game';

const gift = (giftName: string, giftCount = 1, diamondCount = 1, giftId = '') =>
  live_event({
    eventType: 'gift',
    actions: { giftName, giftCount, diamondCount, giftId },
  });

describe('gift battle rules', () => {
  const rules = game_config_defaults().giftRules;

  it.each([
    ['Rose', 1, 1, { side: 'left', amount: 1 }],
    ['Mawar', 3, 1, { side: 'left', amount: 3 }],
    ['Doughnut', 1, 30, { side: 'right', amount: 12 }],
    ['doughnut!', 2, 5, { side: 'right', amount: 10 }],
    ['Galaxy', 1, 1000, null],
  ])('%s ×%i worth %i each hits %j', (name, count, diamonds, expected) => {
    const hit = gift_hit(rules, gift(name, count, diamonds));
    expect(hit === null ? null : { side: hit.side, amount: hit.amount }).toEqual(expected);
  });

  it('matches a rule by gift id before the name and honours fixed amounts', () => {
    const custom = [{ giftId: '5655', giftName: '', side: 'right', percentPerCoin: 0, fixedPercent: 7, maxGainPercent: 0 }];
    expect(gift_hit(custom, gift('Anything', 1, 1, '5655'))).toMatchObject({ side: 'right', amount: 7 });
    expect(gift_hit(custom, gift('Anything', 1, 1, '1'))).toBeNull();
  });

  it('ignores what is not a gift or has no rules', () => {
    expect(gift_hit(rules, live_event({ eventType: 'like', actions: { giftName: 'Rose' } }))).toBeNull();
    expect(gift_hit('nope', gift('Rose'))).toBeNull();
  });

  it('compares gift names by letters and digits', () => {
    expect(gift_key('  Hat and Mustache! ')).toBe('hat and mustache');
    expect(gift_key('GALAKSI')).toBe('galaxy');
  });

  it.each([
    [0, 0, 100, 0.5],
    [100, 0, 100, 1],
    [0, 100, 100, 0],
    [50, 25, 100, 0.625],
    [10, 0, 0, 1],
  ])('powers %i : %i of %i meet at %f', (left, right, target, position) => {
    expect(tug_position(left, right, target)).toBeCloseTo(position);
  });
});

describe('overlapping game replies', () => {
  // Requests sent in order a, b, c whose replies arrive in the given order; the states drawn.
  it.each([
    [['a', 'b', 'c'], ['a', 'b', 'c']],
    [['b', 'a', 'c'], ['b', 'c']],
    [['c', 'b', 'a'], ['c']],
    [['a', 'c', 'b'], ['a', 'c']],
  ])('replies arriving as %j draw %j', (arrivals, drawn) => {
    const order = reply_order();
    const tickets = new Map(['a', 'b', 'c'].map((name) => [name, order.send()]));
    const shown = arrivals.filter((name) => order.accept(tickets.get(name)!));
    expect(shown).toEqual(drawn);
  });

  it('keeps counting across later requests after a late reply was dropped', () => {
    const order = reply_order();
    const old_poll = order.send();
    const hit = order.send();
    expect(order.accept(hit)).toBe(true);
    expect(order.accept(old_poll)).toBe(false);
    const next_poll = order.send();
    expect(order.accept(next_poll)).toBe(true);
    expect(order.accept(next_poll)).toBe(false);
  });
});

describe('a won match', () => {
  it.each([
    [{}, { sound: true, sound_volume: 0.42, confetti: true }],
    [{ audio: { enabled: false, sfxVolume: 0.9 }, showConfetti: false }, { sound: false, sound_volume: 0.9, confetti: false }],
    [{ audio: { enabled: true, sfxVolume: 4 } }, { sound: true, sound_volume: 1, confetti: true }],
    [{ audio: { sfxVolume: -1 }, showConfetti: true }, { sound: true, sound_volume: 0, confetti: true }],
  ])('settings %j celebrate as %j', (config, expected) => {
    expect(celebration(config)).toEqual(expected);
  });

  const state = (phase: string, winner: string | null, phaseStartedAt = 0) => ({ phase, winner, phaseStartedAt });

  it.each([
    ['a win after a battle', [state('battle', null), state('winner', 'left', 5)], [false, true]],
    ['a win already on the stage when the page opens', [state('winner', 'left', 5), state('winner', 'left', 5)], [false, false]],
    ['every later state of the same win', [state('idle', null), state('winner', 'right', 5), state('winner', 'right', 5)], [false, true, false]],
    ['the next win after a reset', [state('idle', null), state('winner', 'left', 5), state('idle', null), state('winner', 'left', 9)], [false, true, false, true]],
    ['a second win with the automatic start in between', [state('battle', null), state('winner', 'left', 5), state('winner', 'right', 9)], [false, true, true]],
    ['a winner phase without a winner', [state('battle', null), state('winner', null, 5)], [false, false]],
  ])('%s', (_, states, fresh) => {
    const wins = win_watch();
    expect(states.map((item) => wins.fresh(item))).toEqual(fresh);
  });

  it.each([
    ['#D71920', '#d71920'],
    ['#abc', '#aabbcc'],
    ['red', '#000000'],
    [7, '#000000'],
  ])('colour %j reads as %s', (value, expected) => {
    expect(hex_color(value, '#000000')).toBe(expected);
  });

  it('names a country by its code in the page language', () => {
    expect(country_name('pt', 'en')).toBe('Portugal');
    expect(country_name('ID', 'id')).toBe('Indonesia');
    expect(country_name('XX1', 'en')).toBe('');
  });
});
