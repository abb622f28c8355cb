import { useEffect, useState } from 'preact/hooks';
import { get_lang, on_lang_change, translate, type Lang, type TextKey } from '../lib/i18n';

export function use_text(): { t: (key: TextKey) => string; lang: Lang } {
  const [lang, set_lang_state] = useState<Lang>(get_lang());
  useEffect(() => on_lang_change(set_lang_state), []);
  return { t: (key: TextKey) => translate(key, lang), lang };
}
