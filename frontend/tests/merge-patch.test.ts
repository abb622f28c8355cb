import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { merge_diff, type JsonObject } from '../src/lib/merge-patch';
import { apply_patch, type DroppedRecord } from './state-program';

// The one table of cases that the program's tests read too (tests/common/merge_patch_test.cpp),
// so that what the page sends and what the program stores of it cannot drift apart.
interface Cases {
  diff: Array<{ rule: string; bases: JsonObject[]; target: JsonObject; patch: JsonObject; stored?: JsonObject }>;
  apply: Array<{ rule: string; target: unknown; patch: unknown; result: unknown; dropped?: DroppedRecord[] }>;
  both_orders: Array<{ rule: string; target: JsonObject; patches: [JsonObject, JsonObject]; result: JsonObject }>;
}

const cases = JSON.parse(readFileSync(resolve(__dirname, '..', '..', 'tests', 'fixtures', 'merge_patch_cases.json'), 'utf8')) as Cases;

const alerts = (...items: JsonObject[]) => ({ overlays: items });

describe('merge diff', () => {
  it.each(cases.diff.map((row) => [row.rule, row] as const))('%s', (_, row) => {
    expect(merge_diff(row.bases, row.target)).toEqual(row.patch);
    for (const base of row.bases) {
      const dropped: DroppedRecord[] = [];
      expect(apply_patch(base, row.patch, dropped)).toEqual(row.stored ?? row.target);
      expect(dropped).toEqual([]);
    }
  });

  it('two pages that change two records of one list, or two members, both keep their change', () => {
    const loaded = { title: 'x', ...alerts({ id: 'follow', text: 'a' }, { id: 'gift', text: 'b' }) };
    const desktop = { title: 'x', ...alerts({ id: 'follow', text: 'a', sound: 'ding.mp3' }, { id: 'gift', text: 'b' }) };
    const tab = { title: 'y', ...alerts({ id: 'follow', text: 'a' }, { id: 'gift', text: 'hadiah' }) };
    const stored = apply_patch(apply_patch(loaded, merge_diff([loaded], desktop)), merge_diff([loaded], tab));
    expect(stored).toEqual({ title: 'y', ...alerts({ id: 'follow', text: 'a', sound: 'ding.mp3' }, { id: 'gift', text: 'hadiah' }) });
  });

  // Page A removes a record that page B, still showing it, renames; or another client puts
  // something else in place of the list. Whichever is taken first, B's rename never stores the
  // record as the member it changed.
  const record = { id: 'r1', name: 'A', sound: 'ding.mp3', color: '#ff0000' };
  const loaded = { title: 'x', ...alerts(record, { id: 'r2', name: 'keep' }) };
  const renamed = { title: 'x', ...alerts({ ...record, name: 'B' }, { id: 'r2', name: 'keep' }) };
  it.each<[string, JsonObject, JsonObject]>([
    ['a record one page removes stays removed', { title: 'x', ...alerts({ id: 'r2', name: 'keep' }) }, { title: 'x', ...alerts({ id: 'r2', name: 'keep' }) }],
    ['a list another client turns into a text stays a text', { title: 'x', overlays: 'off' }, { title: 'x', overlays: 'off' }],
    ['a list another client removes stays removed', { title: 'x' }, { title: 'x' }],
  ])('%s, whichever page is first', (_, other, result) => {
    const rename = merge_diff([loaded], renamed);
    const other_patch = merge_diff([loaded], other);
    expect(apply_patch(apply_patch(loaded, other_patch), rename)).toEqual(result);
    expect(apply_patch(apply_patch(loaded, rename), other_patch)).toEqual(result);
  });
});

describe('the program applying a patch, as the tests stand in for it', () => {
  it.each(cases.apply.map((row) => [row.rule, row] as const))('%s', (_, row) => {
    const dropped: DroppedRecord[] = [];
    expect(apply_patch(row.target, row.patch, dropped)).toEqual(row.result);
    expect(dropped).toEqual(row.dropped ?? []);
  });

  it.each(cases.both_orders.map((row) => [row.rule, row] as const))('%s', (_, row) => {
    const [first, second] = row.patches;
    expect(apply_patch(apply_patch(row.target, first), second)).toEqual(row.result);
    expect(apply_patch(apply_patch(row.target, second), first)).toEqual(row.result);
  });
});
