// The game's controls in the dashboard: start and reset a match, hand the running battle the
// editor's settings, and push either side by hand (a gift given off-stream, a correction). Every
// reply is the battle as the server holds it, shown under the controls.
import { useState } from 'preact/hooks';
import { request_json } from '../lib/api';
import type { GameConfig } from '../lib/game';
import { GAME_STATE } from '../lib/replies';
import type { GameState } from '../lib/types';
import { failure_text } from '../lib/i18n';
import { use_text } from '../ui/i18n-hook';

/** What a hand-made hit is called on the stage. */
const MANUAL_LABEL = 'Manual';

const percent = (power: number, config: GameConfig | null) => {
  const target = Math.max(1, typeof config?.targetPercent === 'number' ? config.targetPercent : 100);
  return Math.min(100, Math.round((power / target) * 100));
};

export function GameControl({ sid, config }: { sid: string; config: GameConfig }) {
  const { t } = use_text();
  const [battle, set_battle] = useState<GameState | null>(null);
  const [amount, set_amount] = useState(10);
  const [note, set_note] = useState('');

  const post = (path: string, body: Record<string, unknown>) => {
    set_note('');
    request_json(path, GAME_STATE, { method: 'POST', body: { sid, ...body } })
      .then((state) => {
        set_battle(state);
        set_note('✓');
      })
      .catch((error) => set_note(failure_text('failed_game', error)));
  };
  const name = (side: 'left' | 'right') => config.contestants?.[side]?.displayName || t(side === 'left' ? 'game_side_left' : 'game_side_right');

  return (
    <div class="game-control">
      <h3>{t('game_control')}</h3>
      <div class="row">
        <button class="button secondary" onClick={() => post('/api/game/control', { action: 'start', overlay: config })}>
          {t('game_start')}
        </button>
        <button class="button ghost" onClick={() => post('/api/game/control', { action: 'reset', overlay: config })}>
          {t('game_reset')}
        </button>
        <button class="button ghost" onClick={() => post('/api/game/state', { overlay: config })}>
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
          <button key={side} class="button secondary game-add" data-side={side} disabled={amount <= 0} onClick={() => post('/api/game/power', { side, amount, label: MANUAL_LABEL })}>
            +{amount} {name(side)}
          </button>
        ))}
        <span class="muted">{note}</span>
      </div>
      {battle && (
        <div class="game-control-state muted">
          {t('game_phase')}: {battle.phase} · {name('left')} {percent(battle.leftPower, battle.overlay)}% ★ {battle.leftScore} — {name('right')}{' '}
          {percent(battle.rightPower, battle.overlay)}% ★ {battle.rightScore}
        </div>
      )}
    </div>
  );
}
