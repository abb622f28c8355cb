// The game's gift rules in the editor: which gift pushes which side, and by how much.
import type { GiftRule } from '../lib/game';
import { use_text } from '../ui/i18n-hook';
import { GiftPicker } from '../ui/gift-picker';

const RULE_LIMIT = 24;

/** The rules as the editor shows them; what is not a rule object is left out when the list is next saved. */
export function read_gift_rules(value: unknown): GiftRule[] {
  return Array.isArray(value) ? value.filter((rule): rule is GiftRule => !!rule && typeof rule === 'object' && !Array.isArray(rule)) : [];
}

export function new_gift_rule(side: 'left' | 'right', taken: readonly GiftRule[]): GiftRule {
  let index = taken.length + 1;
  while (taken.some((rule) => rule.id === `rule-${index}`)) index += 1;
  return { id: `rule-${index}`, giftId: '', giftName: '', side, percentPerCoin: 1, fixedPercent: 0, maxGainPercent: 12 };
}

export function GiftRulesField({ value, label, on_change }: { value: unknown; label: string; on_change: (rules: GiftRule[]) => void }) {
  const { t } = use_text();
  const rules = read_gift_rules(value);
  const update = (index: number, patch: Partial<GiftRule>) => on_change(rules.map((rule, position) => (position === index ? { ...rule, ...patch } : rule)));
  const number_input = (index: number, key: 'percentPerCoin' | 'fixedPercent' | 'maxGainPercent', text: string) => (
    <label>
      {text}
      <input
        type="number"
        min={0}
        max={999}
        step={0.5}
        value={typeof rules[index]?.[key] === 'number' ? rules[index]![key] : ''}
        onInput={(e) => {
          const number = Number((e.currentTarget as HTMLInputElement).value);
          if (Number.isFinite(number)) update(index, { [key]: Math.min(999, Math.max(0, number)) });
        }}
      />
    </label>
  );
  return (
    <div class="field-group gift-rules">
      <span class="field-label">{label}</span>
      {rules.map((rule, index) => (
        <div class="gift-rule" key={rule.id ?? index}>
          <label>
            {t('game_rule_side')}
            <select value={rule.side === 'right' ? 'right' : 'left'} onChange={(e) => update(index, { side: (e.currentTarget as HTMLSelectElement).value })}>
              <option value="left">{t('game_side_left')}</option>
              <option value="right">{t('game_side_right')}</option>
            </select>
          </label>
          <div class="field-group">
            <span class="field-label">{t('game_rule_gift')}</span>
            {/* A typed name keeps no id of an earlier pick: the rule would otherwise still match the old gift. */}
            <GiftPicker value={rule.giftName ?? ''} label={t('gift_pick')} on_change={(pick) => update(index, { giftName: pick.name, giftId: pick.id })} />
          </div>
          {number_input(index, 'percentPerCoin', t('game_rule_per_coin'))}
          {number_input(index, 'fixedPercent', t('game_rule_fixed'))}
          {number_input(index, 'maxGainPercent', t('game_rule_max'))}
          <button class="button ghost" onClick={() => on_change(rules.filter((_, position) => position !== index))}>
            {t('remove')}
          </button>
        </div>
      ))}
      <div class="row">
        <button class="button secondary" disabled={rules.length >= RULE_LIMIT} onClick={() => on_change([...rules, new_gift_rule(rules.length % 2 === 0 ? 'left' : 'right', rules)])}>
          {t('game_add_rule')}
        </button>
      </div>
    </div>
  );
}
