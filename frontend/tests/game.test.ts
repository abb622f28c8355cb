import { describe, expect, it } from 'vitest';
import { live_event } from './fixtures';
import { game_config_defaults, gift_hit, gift_key, reply_order, tug_position } from '../src/lib/game';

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
