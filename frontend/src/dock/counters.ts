// The dock's counters, from the per-type totals of the live session.
export type CounterKey = 'ALL' | 'CHAT' | 'FOLLOW' | 'SHARE' | 'GIFT' | 'LIKE';

export const COUNTERS: Array<{ key: CounterKey; types: string[] }> = [
  { key: 'ALL', types: [] },
  { key: 'CHAT', types: ['message'] },
  { key: 'FOLLOW', types: ['follow'] },
  { key: 'SHARE', types: ['share'] },
  { key: 'GIFT', types: ['gift'] },
  { key: 'LIKE', types: ['like'] },
];

export function counter_values(totals: Record<string, unknown>): Record<CounterKey, number> {
  const value = (type: string) => {
    const count = totals[type];
    return typeof count === 'number' && Number.isFinite(count) && count > 0 ? count : 0;
  };
  const all = Object.keys(totals).reduce((sum, type) => sum + value(type), 0);
  return {
    ALL: all,
    CHAT: value('message'),
    FOLLOW: value('follow'),
    SHARE: value('share'),
    GIFT: value('gift'),
    LIKE: value('like'),
  };
}
