// The note beside a page's test buttons, for the latest test they sent.
import { useEffect, useState } from 'preact/hooks';
import { CADENCE } from '../lib/cadence';
import { start_poller } from '../lib/poller';
import { tiktok_messages } from '../lib/services';
import { translate } from '../lib/i18n';
import { test_failure_text, TestEventNotStored } from '../lib/test-events';
import { use_in_flight } from './in-flight-hook';
import { use_text } from './i18n-hook';

export interface TestNote {
  /** '✓' once the event is stored, what failed otherwise, '' before an answer; in the chosen language, also after a change of it. */
  note: string;
  failed: boolean;
  /** A test is on its way: its note says so, and no other test is sent until it is answered. */
  busy: boolean;
  /** Runs one test, unless one is on its way; its answer becomes the note. Never rejects. */
  send: (test: () => Promise<void>) => Promise<void>;
  /**
   * The events waiting to be stored were cleared: a test event that was not stored never will be,
   * so its note goes rather than turn "✓" when the count of waiting events drops to none.
   */
  forget_unstored: () => void;
}

// 'stored later': not stored at its answer, and no longer waiting since (stored, or cleared).
type Outcome = 'stored' | 'stored later' | { failure: unknown } | null;

// Past the end of any feed: the reply then carries no event, only the counts.
const NO_EVENTS_SINCE = Number.MAX_SAFE_INTEGER;
const TEST_REQUEST = 'test';

export function use_test_note(): TestNote {
  const { lang } = use_text();
  const [outcome, set_outcome] = useState<Outcome>(null);
  // An event the database did not take in time stays with the program, which stores it once the
  // file is free: the note says so then, instead of "not stored" for good.
  useEffect(() => {
    if (outcome === null || typeof outcome === 'string' || !(outcome.failure instanceof TestEventNotStored)) return;
    const poller = start_poller(async () => {
      const reply = await tiktok_messages(NO_EVENTS_SINCE);
      if (reply.unstored === undefined) poller.stop();
      else if (reply.unstored === 0) set_outcome((current) => (current === outcome ? 'stored later' : current));
    }, () => CADENCE.unstored_events);
    return () => poller.stop();
  }, [outcome]);
  const requests = use_in_flight();
  const send = (test: () => Promise<void>) => {
    const sent = requests.run(TEST_REQUEST, () => {
      set_outcome(null);
      return test().then(
        () => set_outcome('stored'),
        (failure: unknown) => set_outcome({ failure }),
      );
    });
    return sent ?? Promise.resolve();
  };
  const forget_unstored = () =>
    set_outcome((current) =>
      current === 'stored later' || (current !== null && typeof current === 'object' && current.failure instanceof TestEventNotStored) ? null : current,
    );
  const busy = requests.has(TEST_REQUEST);
  if (busy) return { note: translate('busy_test_event', lang), failed: false, busy, send, forget_unstored };
  if (outcome === null) return { note: '', failed: false, busy, send, forget_unstored };
  if (typeof outcome === 'string') return { note: '✓', failed: false, busy, send, forget_unstored };
  return { note: test_failure_text(outcome.failure, lang), failed: true, busy, send, forget_unstored };
}
