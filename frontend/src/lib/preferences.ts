// Preferences the pages keep in the program: through the commands inside a window of the shell,
// through the overlay server's /api/preferences elsewhere (the dock, which the shell frames from
// the overlay server, and "main" opened in a browser).
import { query, request_json } from './api';
import { in_shell, invoke } from './bridge';
import { IGNORED } from './replies';

/** The stored value of a read reply ({ok, value: {value, updatedAt}}), or undefined when there is none. */
export function stored_value(reply: unknown): unknown {
  if (!reply || typeof reply !== 'object') return undefined;
  const record = (reply as { ok?: unknown; value?: unknown }).value;
  if ((reply as { ok?: unknown }).ok !== true || !record || typeof record !== 'object') return undefined;
  return (record as { value?: unknown }).value;
}

export async function read_preference(namespace: string, key: string): Promise<unknown> {
  const reply = in_shell()
    ? await invoke('get_preference', IGNORED, { namespace, key })
    : await request_json(`/api/preferences${query({ namespace, key })}`, IGNORED);
  return stored_value(reply);
}

export async function write_preference(namespace: string, key: string, value: unknown): Promise<void> {
  if (in_shell()) {
    await invoke('set_preference', IGNORED, { namespace, key, value });
    return;
  }
  await request_json('/api/preferences', IGNORED, { method: 'PUT', body: { namespace, key, value } });
}
