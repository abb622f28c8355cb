import { describe, expect, it } from 'vitest';
import { ALERT_MEDIA_LIMIT_BYTES, address_of_upload, read_alert_media, refuse_file, upload_address, write_alert_media } from '../src/lib/alert-media';

describe('alert media', () => {
  it('refuses a file before sending it, and says why', () => {
    const cases: Array<[Parameters<typeof refuse_file>[0], string, number, string | null]> = [
      ['sound', 'ding.MP3', 1000, null],
      ['sound', 'ding.ogg', ALERT_MEDIA_LIMIT_BYTES, null],
      ['sound', 'ding.ogg', ALERT_MEDIA_LIMIT_BYTES + 1, 'am_refused_size'],
      ['sound', 'ding.png', 1000, 'am_refused_sound_type'],
      ['sound', 'ding', 1000, 'am_refused_sound_type'],
      ['sound', '.mp3', 1000, 'am_refused_sound_type'],
      ['sound', 'empty.wav', 0, 'am_refused_empty'],
      ['picture', 'star.webp', 1000, null],
      ['picture', 'party.lottie', 1000, null],
      ['picture', 'party.json', 1000, null],
      ['picture', 'clip.mp4', 1000, 'am_refused_picture_type'],
      ['picture', 'ding.wav', 1000, 'am_refused_picture_type'],
    ];
    for (const [slot, name, size, reason] of cases) expect([name, refuse_file(slot, { name, size })]).toEqual([name, reason]);
  });

  it('addresses only uploaded files, by the last three parts of the written path', () => {
    expect(address_of_upload('/home/a/.local/share/vanto/assets/sounds/ses_1/follow-alert-17-ding.mp3')).toBe('/api/uploads/sounds/ses_1/follow-alert-17-ding.mp3');
    expect(address_of_upload('C:\\data\\assets\\images\\default\\logo-1-a.png')).toBe('/api/uploads/images/default/logo-1-a.png');
    expect(address_of_upload('a/b')).toBe('');
    for (const bad of ['https://evil.example/x.mp3', '/sound/follow_alert.mp3', '/api/uploads/a/../b.mp3', '/api/uploads/a/b/c/d.mp3', '/api/uploads/a//b.mp3', 7]) {
      expect([bad, upload_address(bad)]).toEqual([bad, '']);
    }
  });

  it('keeps the sound and the picture in the overlay settings, and clears one without the other', () => {
    const sound = { url: '/api/uploads/sounds/default/a-1-ding.mp3', name: 'Ding.mp3' };
    const picture = { url: '/api/uploads/images/default/a-1-star.png', name: 'Star.png' };
    const both = write_alert_media(write_alert_media({ volume: 50 }, 'sound', sound), 'picture', picture);
    expect(both.volume).toBe(50);
    expect(read_alert_media(both)).toEqual({ sound, picture });
    expect(read_alert_media(write_alert_media(both, 'sound', null))).toEqual({ sound: null, picture });
    expect(read_alert_media({ alertMedia: { sound: { url: 'https://evil.example/x.mp3' } } })).toEqual({ sound: null, picture: null });
  });
});
