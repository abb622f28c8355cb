import { describe, expect, it } from 'vitest';
import { merge_diff, type JsonObject } from '../src/lib/merge-patch';
import { apply_patch } from './state-program';

const alerts = (...items: JsonObject[]) => ({ overlays: items });

describe('merge diff', () => {
  // Each: the copy the program holds, the page's copy, and the patch expected between them.
  it.each<[string, JsonObject, JsonObject, JsonObject]>([
    ['a changed member only', { a: 1, b: { c: 'x', d: 'y' } }, { a: 1, b: { c: 'x', d: 'z' } }, { b: { d: 'z' } }],
    ['a deleted member, nested too', { a: 1, b: { c: 'x', d: 'y' } }, { b: { c: 'x' } }, { a: null, b: { d: null } }],
    ['an added object goes whole', { a: 1 }, { a: 1, b: { c: [1, 2] } }, { b: { c: [1, 2] } }],
    ['an object in place of a text', { a: 'x' }, { a: { b: 1 } }, { a: { b: 1 } }],
    ['a list without ids goes whole', { a: ['x', 'y'] }, { a: ['x', 'z'] }, { a: ['x', 'z'] }],
    [
      'one record of a list with ids',
      alerts({ id: 'follow', text: 'a', sound: 's.mp3' }, { id: 'gift', text: 'b' }),
      alerts({ id: 'follow', text: 'a' }, { id: 'gift', text: 'c' }),
      { overlays: { $byId: { follow: { sound: null }, gift: { text: 'c' } } } },
    ],
    [
      'a record added at the end and one removed',
      alerts({ id: 'follow', text: 'a' }, { id: 'gift', text: 'b' }),
      alerts({ id: 'gift', text: 'b' }, { id: 'like', text: 'n' }),
      { overlays: { $byId: { follow: null, like: { id: 'like', text: 'n' } } } },
    ],
    ['records from none', { items: [] }, { items: [{ id: 'x', n: 1 }] }, { items: { $byId: { x: { id: 'x', n: 1 } } } }],
    ['records put in another order go whole', alerts({ id: 'a' }, { id: 'b' }), alerts({ id: 'b' }, { id: 'a' }), alerts({ id: 'b' }, { id: 'a' })],
    ['a record inserted before others goes whole', alerts({ id: 'a' }, { id: 'b' }), alerts({ id: 'a' }, { id: 'n' }, { id: 'b' }), alerts({ id: 'a' }, { id: 'n' }, { id: 'b' })],
    ['an id twice goes whole', alerts({ id: 'a' }), alerts({ id: 'a' }, { id: 'a' }), alerts({ id: 'a' }, { id: 'a' })],
    ['nothing changed', { a: [{ id: 'x', b: { c: 1 } }] }, { a: [{ id: 'x', b: { c: 1 } }] }, {}],
  ])('%s', (_, base, target, patch) => {
    expect(merge_diff([base], target)).toEqual(patch);
    expect(apply_patch(base, patch)).toEqual(target);
  });

  it('leaves the page copy whichever of several copies the program holds', () => {
    // The copy the program took, and one sent since whose answer is missing: "b" went back.
    const taken = { a: 'x', b: 'old', items: [{ id: 'i', t: 'one' }] };
    const unanswered = { a: 'x', b: 'new', c: 1, items: [{ id: 'i', t: 'two' }, { id: 'j' }] };
    const target = { a: 'y', b: 'old', items: [{ id: 'i', t: 'one' }] };
    const patch = merge_diff([taken, unanswered], target);
    for (const held of [taken, unanswered]) expect(apply_patch(held, patch)).toEqual(target);
  });

  it('two pages that change two records of one list, or two members, both keep their change', () => {
    const loaded = { title: 'x', ...alerts({ id: 'follow', text: 'a' }, { id: 'gift', text: 'b' }) };
    const desktop = { title: 'x', ...alerts({ id: 'follow', text: 'a', sound: 'ding.mp3' }, { id: 'gift', text: 'b' }) };
    const tab = { title: 'y', ...alerts({ id: 'follow', text: 'a' }, { id: 'gift', text: 'hadiah' }) };
    const stored = apply_patch(apply_patch(loaded, merge_diff([loaded], desktop)), merge_diff([loaded], tab));
    expect(stored).toEqual({ title: 'y', ...alerts({ id: 'follow', text: 'a', sound: 'ding.mp3' }, { id: 'gift', text: 'hadiah' }) });
  });
});
