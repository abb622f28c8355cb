// The gift catalogue as the pages offer it: read once per page from the overlay server, then
// searched by name wherever a page asks for a gift. A typed name that no catalogue gift carries is
// still a gift name (the live room may send gifts the catalogue does not know), only without an id.
import { api_url, request_json } from './api';
import { GIFT_CATALOG } from './replies';
import type { GiftCatalog } from './types';

export interface Gift {
  /** The live service's gift id, empty for gifts that the built-in list names without one. */
  id: string;
  name: string;
  diamonds: number;
  /** A picture address: the server's own copy when it has one, else the live service's. */
  image: string;
  /**
   * The addresses a picker tries in turn for the gift's icon: the server's copy, the front end's
   * own, and only then the live service's, which may load for ever without a network.
   */
  icons: string[];
}

/** What a picker hands on: the gift's name as it stands, with the catalogue's facts when it names a known gift. */
export interface GiftPick {
  name: string;
  id: string;
  image: string;
  diamonds: number;
}

/**
 * The front end's own copy of a gift's picture, named after the gift: the live service's copy is
 * out of reach without a network, and the built-in list names no copy of ours.
 */
export function bundled_icon(name: string): string {
  const slug = name
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '');
  return slug ? `/gift-icons/${slug}.png` : '';
}

/** The catalogue's gifts; `server_address` gives the address of a path the server serves. */
export function gifts_from_catalog(reply: GiftCatalog, server_address: (path: string) => string = api_url): Gift[] {
  return reply.gifts
    .map((item) => {
      const name = item.giftName.trim();
      return {
        id: (item.giftId ?? '').trim(),
        name,
        diamonds: item.diamondCount,
        image: item.localImageUrl || item.remoteImageUrl,
        // The server's copy is a route of the server, which a page of the desktop program's own
        // scheme reaches at the server's address; the front end's copy is served wherever the page is.
        icons: [...new Set([item.localImageUrl ? server_address(item.localImageUrl) : '', bundled_icon(name), item.remoteImageUrl])].filter((address) => address !== ''),
      };
    })
    .filter((gift) => gift.name !== '');
}

const fold = (text: string) => text.trim().toLocaleLowerCase();

/** The catalogue gift a name stands for, compared without letter case and outer spaces. */
export function find_gift(gifts: readonly Gift[], name: string): Gift | undefined {
  const wanted = fold(name);
  return wanted ? gifts.find((gift) => fold(gift.name) === wanted) : undefined;
}

/** Gifts whose name holds the typed text, those that begin with it first, in catalogue order otherwise. */
export function search_gifts(gifts: readonly Gift[], text: string, limit: number): Gift[] {
  const wanted = fold(text);
  if (!wanted) return gifts.slice(0, limit);
  const starting: Gift[] = [];
  const containing: Gift[] = [];
  for (const gift of gifts) {
    const name = fold(gift.name);
    if (name.startsWith(wanted)) starting.push(gift);
    else if (name.includes(wanted)) containing.push(gift);
  }
  return [...starting, ...containing].slice(0, limit);
}

/** A typed name as a pick: a known gift's id, picture and value, or only the name. */
export function pick_from_text(gifts: readonly Gift[], text: string): GiftPick {
  const gift = find_gift(gifts, text);
  return gift ? { name: text, id: gift.id, image: gift.image, diamonds: gift.diamonds } : { name: text, id: '', image: '', diamonds: 0 };
}

export function pick_from_gift(gift: Gift): GiftPick {
  return { name: gift.name, id: gift.id, image: gift.image, diamonds: gift.diamonds };
}

let catalogue: Promise<Gift[]> | null = null;

/** The catalogue, asked for once per page; a failed read is asked for again by the next caller. */
export function load_gifts(): Promise<Gift[]> {
  if (!catalogue) {
    catalogue = request_json('/api/gifts/catalog', GIFT_CATALOG).then((reply) => gifts_from_catalog(reply));
    catalogue.catch(() => {
      catalogue = null;
    });
  }
  return catalogue;
}
