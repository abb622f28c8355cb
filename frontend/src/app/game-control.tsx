// The game's controls in the dashboard: start and reset a match, hand the running battle the
// editor's settings, and push either side by hand (a gift given off-stream, a correction). Under
// the controls the battle as the server holds it: read as often as the overlay reads it while a
// match runs, and at once from each control's reply.
import { useEffect, useRef, useState } from 'preact/hooks';
import { query, request_json } from '../lib/api';
import { game_state_cadence } from '../lib/cadence';
import { phase_label, reply_order, type GameConfig } from '../lib/game';
import { start_poller } from '../lib/poller';
import { GAME_STATE } from '../lib/replies';
import type { GameState } from '../lib/types';
import { failure_text } from '../lib/i18n';
import { use_text } from '../ui/i18n-hook';
import { use_in_flight } from '../ui/in-flight-hook';

/** What a hand-made hit is called on the stage. */
const MANUAL_LABEL = 'Manual';
const GAME_REQUEST = 'game';

const percent = (power: number, config: GameConfig | null) => {
  const target = Math.max(1, typeof config?.targetPercent === 'number' ? config.targetPercent : 100);
  return Math.min(100, Math.round((power / target) * 100));
};

export function GameControl({ sid, config }: { sid: string; config: GameConfig }) {
  const { t, lang } = use_text();
  const [battle, set_battle] = useState<GameState | null>(null);
  const [amount, set_amount] = useState(10);
  const [note, set_note] = useState('');
  const requests = use_in_flight();
  // The polls and the controls' replies can cross: only the reply to the latest request sent is shown.
  const order = useRef(reply_order());
  const phase = useRef('idle');
  const show = (ticket: number, state: GameState) => {
    if (!order.current.accept(ticket)) return;
    phase.current = state.phase;
    set_battle(state);
  };

  useEffect(() => {
    const poller = start_poller(async () => {
      const ticket = order.current.send();
      show(ticket, await request_json(`/api/game/state${query({ sid })}`, GAME_STATE));
    }, () => game_state_cadence(phase.current, false));
    return () => poller.stop();
  }, [sid]);

  const post = (path: string, body: Record<string, unknown>) => {
    requests.run(GAME_REQUEST, () => {
      set_note('');
      const ticket = order.current.send();
      return request_json(path, GAME_STATE, { method: 'POST', body: { sid, ...body } })
        .then((state) => {
          show(ticket, state);
          set_note('✓');
        })
        .catch((error) => set_note(failure_text('failed_game', error)));
    });
  };
  const busy = requests.has(GAME_REQUEST);
  const name = (side: 'left' | 'right') => config.contestants?.[side]?.displayName || t(side === 'left' ? 'game_side_left' : 'game_side_right');

  return (
    <div class="game-control">
      <h3>{t('game_control')}</h3>
      <div class="row">
        <button class="button secondary" disabled={busy} onClick={() => post('/api/game/control', { action: 'start', overlay: config })}>
          {t('game_start')}
        </button>
        <button class="button ghost" disabled={busy} onClick={() => post('/api/game/control', { action: 'reset', overlay: config })}>
          {t('game_reset')}
        </button>
        <button class="button ghost" disabled={busy} onClick={() => post('/api/game/state', { overlay: config })}>
          {t('game_apply')}
        </button>
      </div>
      <div class="row">
        <label class="small-field">
          {t('game_amount')}
          <input
            type="number"
            min={1}
            max={999}
            value={amount}
            onInput={(e) => {
              const number = Number((e.currentTarget as HTMLInputElement).value);
              if (Number.isFinite(number)) set_amount(Math.min(999, Math.max(0, number)));
            }}
          />
        </label>
        {(['left', 'right'] as const).map((side) => (
          <button key={side} class="button secondary game-add" data-side={side} disabled={amount <= 0 || busy} onClick={() => post('/api/game/power', { side, amount, label: MANUAL_LABEL })}>
            +{amount} {name(side)}
          </button>
        ))}
      </div>
      {/* Its room is kept whether a note shows or not, so that the battle's line under it stays put. */}
      <p class="game-control-note muted" role="status">
        {busy ? t('busy_game') : note}
      </p>
      {battle && (
        <div class="game-control-state muted">
          {t('game_phase')}: {phase_label(battle.phase, lang)} · {name('left')} {percent(battle.leftPower, battle.overlay)}% ★ {battle.leftScore} — {name('right')}{' '}
          {percent(battle.rightPower, battle.overlay)}% ★ {battle.rightScore}
        </div>
      )}
    </div>
  );
}
