// One row per page file that the program serves. The key is the file's path under out/,
// which the native asset table embeds as "/" + key; the entry names the script under src/entries;
// `body`, when given, is markup the page shows before its script runs.
const APP_TITLE = 'Vanto Desktop';

const overlay = (route, kind, overlayId) => ({
  key: `overlay/${route}.html`,
  entry: 'overlay',
  title: APP_TITLE,
  data: { kind, overlayId: overlayId ?? '' },
});

export const PAGES = [
  { key: 'index.html', entry: 'redirect', title: APP_TITLE, redirect: '/tiktok' },
  { key: 'login.html', entry: 'redirect', title: APP_TITLE, redirect: '/tiktok' },
  { key: 'register.html', entry: 'redirect', title: APP_TITLE, redirect: '/tiktok' },
  { key: 'forgot-password.html', entry: 'redirect', title: APP_TITLE, redirect: '/tiktok' },
  { key: 'tiktok.html', entry: 'app', title: APP_TITLE, data: { page: 'konektor' } },
  { key: 'dashboard.html', entry: 'app', title: APP_TITLE, data: { page: 'overlay-asset' } },
  { key: 'dashboard/studio.html', entry: 'app', title: APP_TITLE, data: { page: 'overlay-asset' } },
  { key: 'overlays.html', entry: 'app', title: APP_TITLE, data: { page: 'overlay-list' } },
  { key: 'dock-control.html', entry: 'dock', title: APP_TITLE, data: {} },
  { key: '_not-found.html', entry: 'notfound', title: '404: This page could not be found.' },
  { key: '404.html', entry: 'notfound', title: '404: This page could not be found.' },
  { key: 'dock-dialog.html', entry: 'dock-dialog', title: 'VANTO Dock Control', standalone: true },
  // The splash's picture is in the page itself, so that its first paint has it without waiting
  // for a script; the status reads the same in both languages.
  {
    key: 'splashscreen.html',
    entry: 'splash',
    title: 'VANTO',
    standalone: true,
    body:
      '<div class="splash"><img src="/vanto-logo.png" alt="" width="112" height="112">' +
      '<div class="splash-status">Checking connector engine updates</div>' +
      '<div class="splash-bar"><span></span></div><div class="splash-name">VANTO Vovodu Zozurez</div></div>',
  },
  { key: 'gift-stage-runtime/index.html', entry: 'gift-stage-runtime', title: 'Vanto LIVE Stage', standalone: true },
  overlay('chat', 'chat', 'chat-main'),
  overlay('join', 'join', 'join-info'),
  overlay('absen/heart', 'absen', 'absen-heart-me'),
  overlay('chat/absen-alert', 'absen', 'absen-heart-me'),
  overlay('superfan', 'superfan', 'superfan-overlay'),
  overlay('branding/focus', 'branding', 'branding-focus'),
  overlay('follow/alert', 'follow', 'follow-alert'),
  overlay('gift/alert', 'gift', 'gift-alert'),
  overlay('gift/leaderboard', 'gift-leaderboard', 'gift-leaderboard'),
  overlay('gift/stage', 'gift-stage', 'gift-stage-interactive'),
  overlay('like/alert', 'like-alert', 'like-alert'),
  overlay('like/leaderboard', 'like-leaderboard', 'like-leaderboard'),
  overlay('like/scatter', 'like-scatter', 'like-scatter'),
  overlay('viewer/status', 'viewer-status', 'viewer-counter'),
  overlay('game/interactive', 'game-interactive', 'game-interactive'),
  overlay('song-request', 'song-request', 'song-request-playlist'),
  overlay('youtube/player', 'youtube-player', 'youtube-player'),
  overlay('youtube/playlist', 'youtube-playlist', 'youtube-playlist'),
  overlay('youtube/list', 'youtube-list', 'youtube-playlist'),
  overlay('static', 'static', ''),
  { key: 'overlay/dock/chat.html', entry: 'dock', title: APP_TITLE, data: {} },
];

// Fixed files that native code or saved documents name by address; the build fails without them.
export const REQUIRED_FILES = [
  'favicon.ico',
  'img_placeholder.png',
  'vanto-logo.png',
  'branding/vanto-logo.png',
  'sound/follow_alert.mp3',
  'sound/gift_alert.mp3',
  'overlay-themes/chat/momo/bg.svg',
  'gift-icons/blow_a_kiss.png',
  'gift-icons/rose.png',
  'gift-icons/placeholder.webp',
  'youtube/sealtape.png',
  'leaderboard/leaderboard_like.png',
  'fonts/Grandstander-ExtraBold.ttf',
  // The README as a page for developers, and the streamers' help the side bar links to.
  'help.html',
  'help/id.html',
  'help/en.html',
  ...['file', 'globe', 'next', 'vercel', 'window'].map((name) => `${name}.svg`),
  // The gift stage's pictures: its page loads them from assets/; gift-stage/ holds the same files.
  ...['assets', 'gift-stage'].flatMap((folder) => [
    ...['forest-gremlin', 'pastel-dragon', 'spark-plush'].flatMap((id) => [`${folder}/characters/${id}.png`, `${folder}/characters/${id}-source.png`]),
    `${folder}/chibi/sheet.png`,
    `${folder}/effects/wings-pastel.png`,
    `${folder}/stage/dj-neon-facade.png`,
  ]),
];
