import { describe, expect, it } from 'vitest';
import { DEFAULT_SESSION_ID, read_overlay_query, resolve_session_id } from '../src/lib/session';

describe('sid rule', () => {
  it('the default session id has the session form itself', () => {
    expect(resolve_session_id(DEFAULT_SESSION_ID)).toBe(DEFAULT_SESSION_ID);
  });

  it.each([
    ['ses_0123456789abcdef0123', 'ses_0123456789abcdef0123'],
    ['ses_0123456789ABCDEF0123', DEFAULT_SESSION_ID],
    ['ses_0123456789abcdef012', DEFAULT_SESSION_ID],
    ['ses_0123456789abcdef01234', DEFAULT_SESSION_ID],
    ['SES_0123456789abcdef0123', DEFAULT_SESSION_ID],
    [' ses_0123456789abcdef0123', DEFAULT_SESSION_ID],
    ['default', DEFAULT_SESSION_ID],
    ['', DEFAULT_SESSION_ID],
    [null, DEFAULT_SESSION_ID],
  ])('%j stands for %s', (raw, expected) => {
    expect(resolve_session_id(raw)).toBe(expected);
  });

  it('reads the overlay query values with the page default overlay id', () => {
    expect(read_overlay_query('?sid=x&theme=glass&cfg=main', 'chat-main')).toEqual({
      sid: DEFAULT_SESSION_ID,
      theme: 'glass',
      cfg: 'main',
      overlay_id: 'chat-main',
      item_id: '',
    });
    expect(read_overlay_query('?overlayId=chat-highlight&itemId=a1', 'chat-main')).toMatchObject({
      overlay_id: 'chat-highlight',
      item_id: 'a1',
      cfg: '',
    });
  });
});
