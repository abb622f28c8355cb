// The note beside a page's test buttons, for the latest test they sent.
import { useState } from 'preact/hooks';
import { test_failure_text } from '../lib/test-events';
import { use_text } from './i18n-hook';

export interface TestNote {
  /** '✓' once the event is stored, what failed otherwise, '' before an answer; in the chosen language, also after a change of it. */
  note: string;
  failed: boolean;
  /** Runs one test; its answer becomes the note. Never rejects. */
  send: (test: () => Promise<void>) => Promise<void>;
}

export function use_test_note(): TestNote {
  const { lang } = use_text();
  const [outcome, set_outcome] = useState<'stored' | { failure: unknown } | null>(null);
  const send = (test: () => Promise<void>) => {
    set_outcome(null);
    return test().then(
      () => set_outcome('stored'),
      (failure: unknown) => set_outcome({ failure }),
    );
  };
  if (outcome === null) return { note: '', failed: false, send };
  if (outcome === 'stored') return { note: '✓', failed: false, send };
  return { note: test_failure_text(outcome.failure, lang), failed: true, send };
}
