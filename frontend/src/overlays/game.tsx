// The gift battle: gifts from the room push each side's beam; the server keeps score.
import { useEffect, useRef, useState } from 'preact/hooks';
import confetti from 'canvas-confetti';
import { game_events_cadence, game_state_cadence } from '../lib/cadence';
import { query, request_json } from '../lib/api';
import { start_poller } from '../lib/poller';
import { empty_feed, merge_feed, type FeedState } from '../lib/feed';
import { celebration, game_config_defaults, gift_hit, reply_order, tug_position, win_watch, WIN_SOUND, type Contestant, type GameConfig } from '../lib/game';
import type { GameState, LiveEvent } from '../lib/types';
import { EVENTS_REPLY, GAME_CONFIG, GAME_STATE } from '../lib/replies';
import { check_reply, ReplyShapeError } from '../lib/shape';
import { after_mark, type OverlayContext } from './runtime';

const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function accepts_gift(event: LiveEvent): boolean {
  if (event.eventType !== 'gift' || event.manualHighlight === true) return false;
  return !event.testTarget || event.testTarget === 'game-interactive';
}

/** The saved settings as a configuration; settings of the wrong shape leave the defaults. */
function settings_config(settings: unknown): GameConfig {
  try {
    return check_reply('game settings', GAME_CONFIG, settings);
  } catch (error) {
    if (error instanceof ReplyShapeError) return {};
    throw error;
  }
}

/** A won match, as the settings allow: the win sound and a burst of confetti in the winner's colours. */
function celebrate(config: GameConfig, side: 'left' | 'right'): void {
  const plan = celebration(config);
  if (plan.sound) {
    const sound = new Audio(WIN_SOUND);
    sound.volume = plan.sound_volume;
    // Broadcasting software plays sound without a gesture; a browser that refuses stays silent.
    sound.play().catch(() => {});
  }
  if (plan.confetti) {
    const contestant = config.contestants?.[side] ?? {};
    const colors = [contestant.beamColor, contestant.accentColor, '#ffffff'].filter((color): color is string => typeof color === 'string' && color !== '');
    confetti({ particleCount: 160, spread: 80, startVelocity: 48, origin: { x: side === 'left' ? 0.25 : 0.75, y: 0.65 }, colors });
  }
}

/** What the stage shows before the server's first answer. */
const NO_GAME: GameState = { phase: 'idle', leftPower: 0, rightPower: 0, leftScore: 0, rightScore: 0, winner: null, countdownEndsAt: 0, overlay: null };

export default function GameOverlay({ context }: { context: OverlayContext }) {
  const sid = context.query.sid;
  const config = useRef<GameConfig>({ ...game_config_defaults(), ...settings_config(context.settings) });
  const [game, set_game] = useState<GameState>(NO_GAME);
  const phase = useRef('idle');

  useEffect(() => {
    // Hits are posted without waiting while the state keeps polling, so replies can overtake each
    // other; only the reply to the latest request sent so far is drawn.
    const order = reply_order();
    const wins = win_watch();
    const apply = (ticket: number, next: GameState) => {
      if (!order.accept(ticket)) return;
      phase.current = next.phase;
      if (next.overlay) config.current = next.overlay;
      set_game(next);
      if (!wins.fresh(next) || (next.winner !== 'left' && next.winner !== 'right')) return;
      try {
        celebrate(config.current, next.winner);
      } catch {
        // A browser without sound or canvas still draws the win.
      }
    };
    const send = (path: string, body?: unknown) => {
      const ticket = order.send();
      const options = body === undefined ? {} : { method: 'POST', body };
      return request_json(path, GAME_STATE, options).then((next) => apply(ticket, next));
    };
    send('/api/game/state', { sid, overlay: config.current }).catch(() => {});
    const state_poller = start_poller(() => send(`/api/game/state${query({ sid })}`), () => game_state_cadence(phase.current, false));

    let feed: FeedState<LiveEvent> = empty_feed();
    let first = true;
    const events_poller = start_poller(async () => {
      const reply = await request_json(`/api/tiktok/events${query({ types: 'message', events: 'gift', messageSince: feed.latest_seq })}`, EVENTS_REPLY);
      const merged = merge_feed(
        feed,
        { items: reply.messages.filter(accepts_gift), latest_seq: reply.latestMessageSeq, clear_seq: reply.messageClearSeq },
        60,
      );
      feed = merged.state;
      if (merged.reset) {
        first = false;
        return true;
      }
      // The first read is history, but for the gifts that came while the overlay waited for its settings.
      const fresh = first ? after_mark(merged.added, context.opened.messages, reply.latestMessageSeq) : merged.added;
      for (const event of fresh) {
        const hit = gift_hit(config.current.giftRules, event);
        if (!hit) continue;
        const body = { sid, side: hit.side, amount: hit.amount, label: hit.label, messageSeq: event.seq };
        send('/api/game/power', body).catch(() => {});
      }
      first = false;
      return false;
    }, () => game_events_cadence(phase.current, false));
    return () => {
      state_poller.stop();
      events_poller.stop();
      confetti.reset();
    };
  }, []);

  const overlay = game.overlay ?? config.current;
  const left: Contestant = overlay.contestants?.left ?? {};
  const right: Contestant = overlay.contestants?.right ?? {};
  const target = Math.max(1, num(overlay.targetPercent) || 100);
  const left_power = num(game.leftPower);
  const right_power = num(game.rightPower);
  const position = tug_position(left_power, right_power, target);
  const current_phase = game.phase;
  const countdown = Math.max(0, Math.ceil((num(game.countdownEndsAt) - Date.now()) / 1000));
  const winner = game.winner === 'left' ? left : game.winner === 'right' ? right : null;
  const rules = Array.isArray(overlay.giftRules) ? overlay.giftRules : [];
  const hint = (side: string) =>
    rules
      .filter((rule) => rule && rule.side === side && rule.giftName)
      .map((rule) => rule.giftName)
      .slice(0, 2)
      .join(' / ');

  return (
    <div class="game">
      <div class="game-title">{overlay.name || 'Game Interactive'}</div>
      <div class="game-sides">
        <Side contestant={left} score={num(game.leftScore)} power={left_power} target={target} hint={hint('left')} align="left" />
        <div class="game-vs">VS</div>
        <Side contestant={right} score={num(game.rightScore)} power={right_power} target={target} hint={hint('right')} align="right" />
      </div>
      <div class="game-beam">
        <span class="beam-left" style={{ width: `${position * 100}%`, background: left.beamColor || '#d71920' }} />
        <span class="beam-right" style={{ width: `${(1 - position) * 100}%`, background: right.beamColor || '#59b7ff' }} />
        <span class="beam-spark" style={{ left: `${position * 100}%` }} />
      </div>
      {game.lastEvent?.id && (
        <div class={`game-hit hit-${game.lastEvent.side === 'right' ? 'right' : 'left'}`} key={game.lastEvent.id}>
          +{Math.round(num(game.lastEvent.amount) * 10) / 10} {game.lastEvent.label ?? ''}
        </div>
      )}
      {current_phase === 'countdown' && countdown > 0 && <div class="game-banner game-countdown">{countdown}</div>}
      {current_phase === 'winner' && winner && (
        <div class="game-banner game-winner" style={{ borderColor: winner.beamColor }}>
          <small>MENANG!</small>
          {winner.displayName || ''}
        </div>
      )}
      {current_phase === 'idle' && <div class="game-idle">Kirim gift untuk memulai pertarungan!</div>}
    </div>
  );
}

function Side({ contestant, score, power, target, hint, align }: { contestant: Contestant; score: number; power: number; target: number; hint: string; align: 'left' | 'right' }) {
  return (
    <div class={`game-side side-${align}`} style={{ borderColor: contestant.beamColor }}>
      <div class="side-code" style={{ background: contestant.accentColor || '#333' }}>
        {(contestant.countryCode || '').slice(0, 3)}
      </div>
      <div class="side-name">{contestant.displayName || ''}</div>
      <div class="side-power">{Math.min(100, Math.round((power / target) * 100))}%</div>
      <div class="side-score">★ {score}</div>
      {hint && <div class="side-hint">{hint}</div>}
    </div>
  );
}
