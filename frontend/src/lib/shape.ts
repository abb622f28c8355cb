// Checks that a reply of the native side has the shape the pages read, before any view touches it.
//
// Small hand-written checks rather than a schema library: the replies are a dozen plain records,
// the checks below cover every form they take (text, numbers, flags, fixed words, lists, maps,
// either-or), and each record's check is written against its interface in types.ts, so the
// compiler refuses a check that forgets a field or gives it the wrong kind. A library would add
// a dependency to every overlay page that OBS keeps open for hours, for no check we need more.
//
// A check never copies: a reply that passes is handed on as it came, extra members included.

/** Where a reply went wrong: the member's path and what it should have been. */
class ShapeFault extends Error {
  constructor(
    readonly path: string,
    readonly expected: string,
  ) {
    super(`${path || 'reply'} ${expected}`);
  }
}

/** The error a caller sees for a reply of the wrong shape; its message names the call and the member. */
export class ReplyShapeError extends Error {
  constructor(
    readonly source: string,
    readonly path: string,
    readonly expected: string,
  ) {
    super(`unexpected-reply: ${source}: ${path || 'reply'} ${expected}`);
  }
}

/** Answers the value with its type when it has the shape, throws a fault naming the member otherwise. */
export type Shape<T> = (value: unknown, path: string) => T;

/** Checks a reply; a wrong shape becomes a `ReplyShapeError` that names `source` (the route or command). */
export function check_reply<T>(source: string, shape: Shape<T>, value: unknown): T {
  try {
    return shape(value, '');
  } catch (error) {
    if (error instanceof ShapeFault) throw new ReplyShapeError(source, error.path, error.expected);
    throw error;
  }
}

const member_path = (path: string, key: string) => (path ? `${path}.${key}` : key);

export const text: Shape<string> = (value, path) => {
  if (typeof value !== 'string') throw new ShapeFault(path, 'must be a text');
  return value;
};

export const number: Shape<number> = (value, path) => {
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new ShapeFault(path, 'must be a number');
  return value;
};

export const boolean: Shape<boolean> = (value, path) => {
  if (typeof value !== 'boolean') throw new ShapeFault(path, 'must be true or false');
  return value;
};

/** Any JSON value: for members the pages pass on without reading. */
export const anything: Shape<unknown> = (value) => value;

export function one_of<const Word extends string | boolean>(...words: Word[]): Shape<Word> {
  return (value, path) => {
    if (!words.includes(value as Word)) throw new ShapeFault(path, `must be one of ${words.map((word) => JSON.stringify(word)).join(', ')}`);
    return value as Word;
  };
}

export function nullable<T>(shape: Shape<T>): Shape<T | null> {
  return (value, path) => (value === null ? null : shape(value, path));
}

export function list<T>(item: Shape<T>): Shape<T[]> {
  return (value, path) => {
    if (!Array.isArray(value)) throw new ShapeFault(path, 'must be a list');
    value.forEach((entry, index) => item(entry, `${path}[${index}]`));
    return value as T[];
  };
}

function is_object(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** An object whose every member has the same shape (counts per event type, for one). */
export function map_of<T>(member: Shape<T>): Shape<Record<string, T>> {
  return (value, path) => {
    if (!is_object(value)) throw new ShapeFault(path, 'must be an object');
    for (const [key, entry] of Object.entries(value)) member(entry, member_path(path, key));
    return value as Record<string, T>;
  };
}

/** An object with no members at all. */
export const empty: Shape<Record<string, never>> = (value, path) => {
  if (!is_object(value)) throw new ShapeFault(path, 'must be an object');
  if (Object.keys(value).length > 0) throw new ShapeFault(path, 'must be empty');
  return value as Record<string, never>;
};

/** The first of the shapes that fits; when neither does, the first one's fault, as the main form's is the telling one. */
export function either<A, B>(first: Shape<A>, second: Shape<B>): Shape<A | B> {
  return (value, path) => {
    try {
      return first(value, path);
    } catch (error) {
      if (!(error instanceof ShapeFault)) throw error;
      try {
        return second(value, path);
      } catch (other) {
        if (!(other instanceof ShapeFault)) throw other;
        throw error;
      }
    }
  };
}

interface OptionalMember<T> {
  readonly optional: Shape<T>;
}

/** A member the server writes only in some replies: absent passes, present must fit. */
export function optional<T>(shape: Shape<T>): OptionalMember<T> {
  return { optional: shape };
}

type OptionalKeys<T> = { [K in keyof T]-?: {} extends Pick<T, K> ? K : never }[keyof T];
type RequiredKeys<T> = Exclude<keyof T, OptionalKeys<T>>;

/** One check per member of T: required members a shape, optional ones `optional(shape)`. */
export type Members<T> = { [K in RequiredKeys<T>]-?: Shape<T[K]> } & { [K in OptionalKeys<T>]-?: OptionalMember<Exclude<T[K], undefined>> };

export function record<T extends object>(members: Members<T>): Shape<T> {
  const entries = Object.entries(members) as [string, Shape<unknown> | OptionalMember<unknown>][];
  return (value, path) => {
    if (!is_object(value)) throw new ShapeFault(path, 'must be an object');
    for (const [key, member] of entries) {
      const inner = member_path(path, key);
      if (typeof member === 'function') {
        if (!(key in value)) throw new ShapeFault(inner, 'is missing');
        member(value[key], inner);
      } else if (value[key] !== undefined) {
        member.optional(value[key], inner);
      }
    }
    return value as T;
  };
}
