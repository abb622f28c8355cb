// What a test event asks of the server: the overlay's target and, per test, the event type the
// user chose with the fields that type carries (a like count; a gift with its id, picture and value).
import type { GiftPick } from './gifts';
import { ApiError } from './api';
import { failure_text, translate, type Lang, type TextKey } from './i18n';

export const TEST_EVENT_TYPES = ['message', 'gift', 'like', 'follow', 'share', 'absent', 'superFan'] as const;
export type TestEventType = (typeof TEST_EVENT_TYPES)[number];

/** The event a target makes when the test names no type, as the server decides it. */
const TARGET_TYPES: Record<string, TestEventType> = {
  'gift-alert': 'gift',
  'game-interactive': 'gift',
  'gifter-stage-highlight': 'gift',
  'like-alert': 'like',
  'like-scatter': 'like',
  'share-test': 'share',
  'follow-alert': 'follow',
  'absen-heart-me': 'absent',
  'superfan-overlay': 'superFan',
};

export function target_event_type(target: string): TestEventType {
  return TARGET_TYPES[target] ?? 'message';
}

/** The user's choices for one test; an empty event type leaves the target's own. */
export interface TestChoice {
  event_type: TestEventType | '';
  like_count: number;
  gift: GiftPick;
  gift_count: number;
}

const LIKE_COUNT = 120;

const is_type = (value: unknown): value is TestEventType => typeof value === 'string' && (TEST_EVENT_TYPES as readonly string[]).includes(value);
const text = (value: unknown) => (typeof value === 'string' ? value : '');
const whole = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : fallback);

/** The choices an overlay's own test options start from. */
export function initial_choice(options: Record<string, unknown> = {}): TestChoice {
  return {
    event_type: is_type(options.eventType) ? options.eventType : '',
    like_count: whole(options.likeCount, LIKE_COUNT),
    gift: {
      name: text(options.giftName) || 'Rose',
      id: text(options.giftId),
      image: text(options.giftImageUrl),
      diamonds: Math.max(0, whole(options.diamondCount, 0)),
    },
    gift_count: Math.max(1, whole(options.giftCount, 1)),
  };
}

/** The event type a test makes under these choices. */
export function chosen_type(target: string, choice: TestChoice): TestEventType {
  return choice.event_type || target_event_type(target);
}

/**
 * The test's body besides its target. The server reads counts only as whole numbers, so they are
 * sent as such; a gift goes with its catalogue id, picture and diamonds (0 lets the server value it).
 */
export function test_options(target: string, choice: TestChoice): Record<string, unknown> {
  const event_type = chosen_type(target, choice);
  const options: Record<string, unknown> = { eventType: event_type };
  if (event_type === 'like') options.likeCount = whole(choice.like_count, LIKE_COUNT);
  if (event_type === 'gift') {
    options.giftName = choice.gift.name.trim() || 'Gift';
    options.giftId = choice.gift.id;
    options.giftImageUrl = choice.gift.image;
    options.giftCount = Math.max(1, whole(choice.gift_count, 1));
    options.diamondCount = Math.max(0, whole(choice.gift.diamonds, 0));
  }
  return options;
}

/**
 * The program's answer to a test event that reached the overlays but is not in the database: its
 * error code, which the page words itself, and its own message, for a code the page does not know.
 */
export class TestEventNotStored extends Error {
  constructor(
    message: string,
    readonly code = '',
  ) {
    super(message);
  }
}

/** The program's codes for a test event that is not stored, and the page's sentence for each. */
const NOT_STORED_REASONS: Readonly<Record<string, TextKey>> = {
  'test-event-not-stored': 'test_event_refused',
  'test-event-store-timeout': 'test_event_store_timeout',
  'database-file-moved': 'test_event_file_moved',
};

/**
 * What a page says beside the test button whose event failed, in the chosen language: the
 * page's own sentence for a reason the program gives by its code (its message is in Indonesian
 * and names a test event otherwise than the page does), else that it is not stored or could not
 * be sent, followed by the program's or the system's own text.
 */
export function test_failure_text(error: unknown, lang?: Lang): string {
  if (error instanceof TestEventNotStored) {
    const reason = NOT_STORED_REASONS[error.code];
    return reason ? translate(reason, lang) : failure_text('test_event_not_stored', error, lang);
  }
  if (error instanceof ApiError && error.message === 'busy') return translate('test_event_busy', lang);
  return failure_text('failed_test_event', error, lang);
}
