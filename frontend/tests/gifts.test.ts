import { describe, expect, it } from 'vitest';
import { bundled_icon, find_gift, gifts_from_catalog, pick_from_text, search_gifts } from '../src/lib/gifts';
import { initial_choice, test_options, target_event_type } from '../src/lib/test-events';

const entry = (giftName: string, giftId: string, diamondCount: number, localImageUrl = '', remoteImageUrl = '') => ({ giftName, giftId, diamondCount, localImageUrl, remoteImageUrl });

// The server's paths as a page of the desktop program's scheme reaches them.
const server_address = (path: string) => `http://127.0.0.1:18991${path}`;
const catalogue = gifts_from_catalog({
  gifts: [
    entry('Rose', '5655', 1, '/gift-icons/rose.png', 'https://cdn.example/rose.png'),
    entry('  ', '1', 1),
    entry('White Rose', '', 10, '', 'https://cdn.example/white.png'),
    entry('Galaxy', '', 1000),
    { giftName: 'Doughnut', diamondCount: 30, localImageUrl: '', remoteImageUrl: '' },
  ],
}, server_address);

describe('gift catalogue', () => {
  it('keeps named gifts with their id, the server’s picture first, then ours, the live service’s last', () => {
    expect(catalogue).toEqual([
      {
        id: '5655',
        name: 'Rose',
        diamonds: 1,
        image: '/gift-icons/rose.png',
        icons: ['http://127.0.0.1:18991/gift-icons/rose.png', '/gift-icons/rose.png', 'https://cdn.example/rose.png'],
      },
      { id: '', name: 'White Rose', diamonds: 10, image: 'https://cdn.example/white.png', icons: ['/gift-icons/white_rose.png', 'https://cdn.example/white.png'] },
      { id: '', name: 'Galaxy', diamonds: 1000, image: '', icons: ['/gift-icons/galaxy.png'] },
      { id: '', name: 'Doughnut', diamonds: 30, image: '', icons: ['/gift-icons/doughnut.png'] },
    ]);
  });

  it.each([
    ["You 're awesome", '/gift-icons/you_re_awesome.png'],
    ['  Hat and Mustache ', '/gift-icons/hat_and_mustache.png'],
    ['¡¿', ''],
  ])('finds the bundled picture of %j at %j', (name, address) => {
    expect(bundled_icon(name)).toBe(address);
  });

  it.each([
    ['ros', ['Rose', 'White Rose']],
    ['ROSE', ['Rose', 'White Rose']],
    ['white', ['White Rose']],
    ['  ', ['Rose', 'White Rose', 'Galaxy']],
    ['nothing', []],
  ])('searching %j lists %j (at most three)', (text, names) => {
    expect(search_gifts(catalogue, text, 3).map((gift) => gift.name)).toEqual(names);
  });

  it('takes a typed name as it stands, with the catalogue’s id only for a gift it knows', () => {
    expect(find_gift(catalogue, ' rose ')?.id).toBe('5655');
    expect(pick_from_text(catalogue, 'rose')).toEqual({ name: 'rose', id: '5655', image: '/gift-icons/rose.png', diamonds: 1 });
    // A name typed over an earlier pick loses that pick's id: a rule must not keep matching the old gift.
    expect(pick_from_text(catalogue, 'Rosee')).toEqual({ name: 'Rosee', id: '', image: '', diamonds: 0 });
  });
});

describe('test event options', () => {
  const gift = { name: 'Rose', id: '5655', image: '/gift-icons/rose.png', diamonds: 1 };
  it.each([
    ['like-alert', { event_type: '', like_count: 40 }, { eventType: 'like', likeCount: 40 }],
    ['like-alert', { event_type: '', like_count: 12.6 }, { eventType: 'like', likeCount: 13 }],
    ['like-alert', { event_type: '', like_count: Number.NaN }, { eventType: 'like', likeCount: 120 }],
    ['chat-box', { event_type: 'like', like_count: 7 }, { eventType: 'like', likeCount: 7 }],
    ['gift-alert', { event_type: 'follow' }, { eventType: 'follow' }],
    ['gift-alert', { gift, gift_count: 3 }, { eventType: 'gift', giftName: 'Rose', giftId: '5655', giftImageUrl: '/gift-icons/rose.png', giftCount: 3, diamondCount: 1 }],
    ['chat-box', { event_type: 'gift', gift: { ...gift, name: '  ' }, gift_count: 0 }, { eventType: 'gift', giftName: 'Gift', giftId: '5655', giftImageUrl: '/gift-icons/rose.png', giftCount: 1, diamondCount: 1 }],
    ['gift-stage-interactive', {}, { eventType: 'message' }],
  ] as const)('%s with %j sends %j', (target, choice, expected) => {
    expect(test_options(target, { ...initial_choice(), ...choice } as Parameters<typeof test_options>[1])).toEqual(expected);
  });

  it('starts from the overlay’s own options', () => {
    expect(initial_choice({ giftName: 'Galaxy', giftCount: 5, giftImageUrl: '/gift-icons/galaxy.png', eventType: 'Gift' })).toEqual({
      event_type: '',
      like_count: 120,
      gift: { name: 'Galaxy', id: '', image: '/gift-icons/galaxy.png', diamonds: 0 },
      gift_count: 5,
    });
    expect(target_event_type('superfan-overlay')).toBe('superFan');
  });
});
