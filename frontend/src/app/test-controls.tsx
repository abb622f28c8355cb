// An overlay's test in the editor: the event type (the overlay's own unless the user picks
// another), a like count for likes, and a gift from the catalogue (or typed) for gifts.
import { useState } from 'preact/hooks';
import { tiktok_test } from '../lib/services';
import { chosen_type, initial_choice, test_options, TEST_EVENT_TYPES, type TestChoice, type TestEventType } from '../lib/test-events';
import { event_label, translate } from '../lib/i18n';
import { use_text } from '../ui/i18n-hook';
import { GiftPicker } from '../ui/gift-picker';
import { use_test_note } from '../ui/test-note';

export function TestControls({ target, options }: { target: string; options?: Record<string, unknown> | undefined }) {
  const { t, lang } = use_text();
  const [choice, set_choice] = useState<TestChoice>(() => initial_choice(options));
  const test = use_test_note();
  const change = (patch: Partial<TestChoice>) => set_choice((old) => ({ ...old, ...patch }));
  const type = chosen_type(target, choice);
  const whole = (input: EventTarget | null) => Math.round(Number((input as HTMLInputElement).value));

  return (
    <div class="test-controls">
      <label>
        {t('test_event_type')}
        <select class="test-event-type" value={choice.event_type} onChange={(e) => change({ event_type: (e.currentTarget as HTMLSelectElement).value as TestEventType | '' })}>
          <option value="">{t('test_type_default')}</option>
          {TEST_EVENT_TYPES.map((event_type) => (
            <option key={event_type} value={event_type}>
              {event_label(event_type, lang)}
            </option>
          ))}
        </select>
      </label>
      {type === 'like' && (
        <label class="small-field">
          {t('test_like_count')}
          <input class="test-like-count" type="number" min={1} step={1} value={choice.like_count} onInput={(e) => change({ like_count: whole(e.currentTarget) })} />
        </label>
      )}
      {type === 'gift' && (
        <>
          <div class="field-group">
            <span class="field-label">{t('game_rule_gift')}</span>
            <GiftPicker value={choice.gift.name} label={t('gift_pick')} on_change={(gift) => change({ gift })} />
          </div>
          <label class="small-field">
            {t('test_gift_count')}
            <input type="number" min={1} step={1} value={choice.gift_count} onInput={(e) => change({ gift_count: whole(e.currentTarget) })} />
          </label>
        </>
      )}
      <button
        class={`button secondary${test.busy ? ' busy' : ''}`}
        disabled={test.busy}
        aria-busy={test.busy}
        onClick={() => void test.send(() => tiktok_test(target, test_options(target, choice)))}
      >
        {t('send_test')}
      </button>
      <TestNoteLine note={test.note} failed={test.failed} />
    </div>
  );
}

/**
 * The note beside test buttons, whole, on lines of its own. Its room is that of the longest
 * answer it usually gives (sent, but not stored in time) in the chosen language, kept whether a
 * note shows or not, so that nothing under it moves when one comes or goes.
 */
export function TestNoteLine({ note, failed }: { note: string; failed: boolean }) {
  const { lang } = use_text();
  return (
    <span class={failed ? 'test-note error' : 'test-note muted'} role="status" data-room={translate('test_event_store_timeout', lang)}>
      <span>{note}</span>
    </span>
  );
}
