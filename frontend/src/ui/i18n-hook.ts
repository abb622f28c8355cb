import { useEffect, useState } from 'preact/hooks';
import { get_lang, on_lang_change, translate, type Lang, type TextKey } from '../lib/i18n';

export function use_text(): { t: (key: TextKey) => string; lang: Lang } {
  const [lang, set_lang_state] = useState<Lang>(get_lang);
  useEffect(() => {
    const stop = on_lang_change(set_lang_state);
    // The listener starts after the first drawing; a change that came in between told nobody
    // here, and would leave this part in the old language beside the rest of the page.
    set_lang_state(get_lang());
    return stop;
  }, []);
  return { t: (key: TextKey) => translate(key, lang), lang };
}
