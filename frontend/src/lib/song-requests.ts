// What the song-request pages send: the dock's actions per item and the settings body.

/** The actions the dock offers for an item of this status, in the order of their buttons. */
export function actions_for(status: string | undefined): string[] {
  switch (status) {
    case 'candidate':
      return ['confirm', 'reject'];
    case 'waiting':
      return ['start', 'moveUp', 'moveDown', 'skip', 'remove'];
    case 'active':
      return ['complete', 'skip', 'remove'];
    default:
      return ['remove'];
  }
}

export interface SettingsForm {
  enabled: boolean;
  prefixes: string;
  smartAiEnabled: boolean;
  theme: string;
  overlayTitle: string;
  visibleCount: number;
}

export interface SettingsView {
  enabled?: boolean;
  prefixes?: unknown;
  smartAiEnabled?: boolean;
  hasApiKey?: boolean;
  maskedApiKey?: string;
  theme?: string;
  overlayTitle?: string;
  visibleCount?: number;
  maxList?: number;
  model?: string;
}

export function form_from_view(view: SettingsView | null | undefined): SettingsForm {
  const prefixes = Array.isArray(view?.prefixes) ? view!.prefixes.filter((p): p is string => typeof p === 'string') : ['request', 'req'];
  return {
    enabled: view?.enabled === true,
    prefixes: prefixes.join(', '),
    smartAiEnabled: view?.smartAiEnabled === true,
    theme: view?.theme === 'vanto-playlist' ? 'vanto-playlist' : 'karaoke-queue',
    overlayTitle: typeof view?.overlayTitle === 'string' ? view.overlayTitle : 'REQUEST LAGU',
    visibleCount: typeof view?.visibleCount === 'number' ? view.visibleCount : 5,
  };
}

/** The PUT body: the key only when one was typed, so that saving never touches a stored key. */
export function settings_body(form: SettingsForm, typed_key: string, test_connection: boolean): Record<string, unknown> {
  const body: Record<string, unknown> = {
    enabled: form.enabled,
    prefixes: form.prefixes.split(',').map((prefix) => prefix.trim()).filter((prefix) => prefix !== ''),
    smartAiEnabled: form.smartAiEnabled,
    theme: form.theme,
    overlayTitle: form.overlayTitle,
    visibleCount: Math.round(form.visibleCount),
    testConnection: test_connection,
  };
  if (typed_key.trim() !== '') body.groqApiKey = typed_key.trim();
  return body;
}
