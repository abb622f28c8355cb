import { describe, expect, it } from 'vitest';
import { evaluate_rules, input_from_join, input_from_message, new_rule, toggle_delay, type AutomationRule } from '../src/lib/automation';

const rule = (patch: Partial<AutomationRule>): AutomationRule => ({ ...new_rule(patch.id ?? 'r'), ...patch });

describe('reading pushed events', () => {
  it.each([
    [{ eventType: 'message', message: 'hi', username: 'a' }, { trigger: 'message', text: 'hi', username: 'a', amount: 1 }],
    [{ eventType: 'like', actions: { likeCount: 15 } }, { trigger: 'like', amount: 15 }],
    [{ eventType: 'gift', actions: { giftName: 'Rose', giftCount: 0 } }, { trigger: 'gift', amount: 1, gift_name: 'Rose' }],
    [{ eventType: 'gift', actions: { giftName: 'Rose', giftCount: 4 } }, { trigger: 'gift', amount: 4 }],
    [{ eventType: 'follow' }, { trigger: 'follow' }],
    [{ eventType: 'share' }, { trigger: 'share' }],
  ])('%j is read', (payload, expected) => {
    expect(input_from_message(payload)).toMatchObject(expected);
  });

  it.each([
    [{ eventType: 'message', manualHighlight: true }],
    [{ eventType: 'message', testTarget: 'chat-highlight' }],
    [{ eventType: 'superFan' }],
    [{ eventType: 'subNotify' }],
    [{}],
    ['text'],
    [null],
  ])('%j is ignored', (payload) => {
    expect(input_from_message(payload)).toBeNull();
  });

  it('reads the user name of a join', () => {
    expect(input_from_join({ username: 'budi' })).toMatchObject({ trigger: 'join', username: 'budi' });
  });
});

describe('rule matching', () => {
  it('matches chat by a contained word, case-insensitively, and gifts by name', () => {
    const rules = [
      rule({ id: 'chat', trigger: 'message', match: 'Jump' }),
      rule({ id: 'rose', trigger: 'gift', match: 'rose' }),
      rule({ id: 'any-gift', trigger: 'gift', match: '' }),
    ];
    const counters = new Map<string, number>();
    const chat = input_from_message({ eventType: 'message', message: 'please JUMP now' })!;
    expect(evaluate_rules(rules, chat, counters).map((r) => r.id)).toEqual(['chat']);
    const galaxy = input_from_message({ eventType: 'gift', actions: { giftName: 'Galaxy', giftCount: 1 } })!;
    expect(evaluate_rules(rules, galaxy, counters).map((r) => r.id)).toEqual(['any-gift']);
    const rose = input_from_message({ eventType: 'gift', actions: { giftName: 'Rose', giftCount: 1 } })!;
    expect(evaluate_rules(rules, rose, counters).map((r) => r.id)).toEqual(['rose', 'any-gift']);
  });

  it('counts likes towards a threshold and keeps the remainder', () => {
    const rules = [rule({ id: 'likes', trigger: 'like', threshold: 100 })];
    const counters = new Map<string, number>();
    const likes = (count: number) => input_from_message({ eventType: 'like', actions: { likeCount: count } })!;
    expect(evaluate_rules(rules, likes(60), counters)).toHaveLength(0);
    expect(evaluate_rules(rules, likes(60), counters)).toHaveLength(1);
    expect(counters.get('likes')).toBe(20);
  });

  it('skips disabled rules and other triggers', () => {
    const rules = [rule({ id: 'off', trigger: 'follow', enabled: false }), rule({ id: 'share', trigger: 'share' })];
    expect(evaluate_rules(rules, input_from_message({ eventType: 'follow' })!, new Map())).toEqual([]);
  });

  it.each([
    [undefined, 3000],
    [50, 100],
    [100, 100],
    [2500, 2500],
    [Number.NaN, 3000],
  ])('toggle duration %s waits %i ms', (duration, expected) => {
    expect(toggle_delay(duration)).toBe(expected);
  });
});
