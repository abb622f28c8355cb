// Draws the front end's own pictures and sounds into public/. Run by hand (`npm run art`) when
// the artwork changes; its output is committed so that a build needs nothing but the sources.
// The larger pictures come from canvas-art.mjs, drawn in headless Chromium.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { Mp3Encoder } from '@breezystack/lamejs';
import { draw_in_chromium } from './canvas-art.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'public');

function write(path, bytes) {
  const file = join(out, path);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, bytes);
}

// ---- PNG ----
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
// Each row takes the filter whose output sums smallest (as signed bytes): the usual heuristic,
// which lets deflate see the large flat areas and straight edges of the drawn pictures.
function filter_rows(raw, width, height, rgba) {
  const stride = width * 4;
  const candidates = Array.from({ length: 5 }, () => Buffer.alloc(stride));
  for (let y = 0; y < height; y += 1) {
    const row = rgba.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rgba.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    let best = 0;
    let best_cost = Infinity;
    for (let type = 0; type < 5; type += 1) {
      const out = candidates[type];
      let cost = 0;
      for (let i = 0; i < stride; i += 1) {
        const a = i >= 4 ? row[i - 4] : 0;
        const b = up[i];
        const c = i >= 4 ? up[i - 4] : 0;
        let predictor = 0;
        if (type === 1) predictor = a;
        else if (type === 2) predictor = b;
        else if (type === 3) predictor = (a + b) >> 1;
        else if (type === 4) {
          const p = a + b - c;
          const pa = Math.abs(p - a);
          const pb = Math.abs(p - b);
          const pc = Math.abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        const value = (row[i] - predictor) & 0xff;
        out[i] = value;
        cost += value < 128 ? value : 256 - value;
      }
      if (cost < best_cost) {
        best_cost = cost;
        best = type;
      }
    }
    raw[y * (stride + 1)] = best;
    candidates[best].copy(raw, y * (stride + 1) + 1);
  }
}
function png(width, height, rgba, filtered = false) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    raw[y * (width * 4 + 1)] = 0;
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  if (filtered) filter_rows(raw, width, height, rgba);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- tiny painter: shapes are coverage functions sampled 4 x 4 per pixel ----
function canvas(size) {
  return { size, data: Buffer.alloc(size * size * 4) };
}
function paint(c, inside, colour) {
  const { size, data } = c;
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      let hits = 0;
      for (let sy = 0; sy < 4; sy += 1) for (let sx = 0; sx < 4; sx += 1) if (inside((x + (sx + 0.5) / 4) / size, (y + (sy + 0.5) / 4) / size)) hits += 1;
      if (!hits) continue;
      const [r, g, b, a = 1] = typeof colour === 'function' ? colour(x / size, y / size) : colour;
      const alpha = (hits / 16) * a;
      const i = (y * size + x) * 4;
      const dst_a = data[i + 3] / 255;
      const out_a = alpha + dst_a * (1 - alpha);
      const mix = (src, dst) => Math.round((src * alpha + dst * dst_a * (1 - alpha)) / (out_a || 1));
      data[i] = mix(r, data[i]);
      data[i + 1] = mix(g, data[i + 1]);
      data[i + 2] = mix(b, data[i + 2]);
      data[i + 3] = Math.round(out_a * 255);
    }
  }
}
const circle = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
const round_rect = (x0, y0, x1, y1, r) => (x, y) => {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const dx = Math.max(x0 + r - x, 0, x - (x1 - r));
  const dy = Math.max(y0 + r - y, 0, y - (y1 - r));
  return dx * dx + dy * dy <= r * r;
};
const polygon = (points) => (x, y) => {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i, i += 1) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
};
const heart = (cx, cy, s) => (x, y) => {
  const u = (x - cx) / s;
  const v = -(y - cy) / s + 0.25;
  return (u * u + v * v - 1) ** 3 - u * u * v * v * v <= 0;
};
function hsl(h, s, l) {
  const k = (n) => (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  const f = (n) => l - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return [Math.round(f(0) * 255), Math.round(f(8) * 255), Math.round(f(4) * 255)];
}
const vertical = (top, bottom) => (_x, y) => top.map((value, i) => Math.round(value + (bottom[i] - value) * y));

// ---- pictures ----
function logo(size) {
  const c = canvas(size);
  paint(c, round_rect(0.04, 0.04, 0.96, 0.96, 0.22), (x, y) => {
    const t = (x + y) / 2;
    return [Math.round(255 - 130 * t), Math.round(61 + 20 * t), Math.round(127 + 128 * t)];
  });
  paint(c, polygon([[0.2, 0.24], [0.36, 0.24], [0.5, 0.62], [0.64, 0.24], [0.8, 0.24], [0.58, 0.8], [0.42, 0.8]]), [255, 255, 255]);
  paint(c, circle(0.78, 0.74, 0.07), [255, 224, 102]);
  return c;
}

function placeholder_avatar(size) {
  const c = canvas(size);
  paint(c, () => true, [214, 208, 228]);
  paint(c, circle(0.5, 0.4, 0.19), [150, 140, 172]);
  paint(c, (x, y) => (x - 0.5) ** 2 / 0.1 + (y - 1.02) ** 2 / 0.16 <= 1, [150, 140, 172]);
  return c;
}

function hash(text) {
  let h = 2166136261;
  for (const ch of text) h = Math.imul(h ^ ch.charCodeAt(0), 16777619) >>> 0;
  return h;
}

function gift_icon(name) {
  const hue = hash(name) % 360;
  const c = canvas(168);
  paint(c, circle(0.5, 0.5, 0.47), vertical(hsl(hue, 0.85, 0.68), hsl((hue + 40) % 360, 0.8, 0.45)));
  if (/rose|rosa|bouquet|flower/.test(name)) {
    paint(c, polygon([[0.47, 0.5], [0.53, 0.5], [0.53, 0.86], [0.47, 0.86]]), [46, 160, 67]);
    paint(c, (x, y) => (x - 0.36) ** 2 / 0.012 + (y - 0.68) ** 2 / 0.004 <= 1, [60, 190, 80]);
    paint(c, circle(0.5, 0.38, 0.17), [225, 29, 72]);
    paint(c, circle(0.44, 0.34, 0.08), [251, 113, 133]);
    paint(c, circle(0.56, 0.42, 0.07), [190, 18, 60]);
  } else if (/heart|love|kiss/.test(name)) {
    paint(c, heart(0.5, 0.5, 0.26), [255, 255, 255]);
    paint(c, heart(0.5, 0.5, 0.2), [244, 63, 94]);
  } else {
    paint(c, round_rect(0.24, 0.44, 0.76, 0.8, 0.04), [255, 255, 255]);
    paint(c, round_rect(0.2, 0.32, 0.8, 0.46, 0.04), [255, 255, 255]);
    const ribbon = hsl((hue + 180) % 360, 0.85, 0.5);
    paint(c, polygon([[0.45, 0.32], [0.55, 0.32], [0.55, 0.8], [0.45, 0.8]]), ribbon);
    paint(c, (x, y) => (x - 0.4) ** 2 / 0.008 + (y - 0.27) ** 2 / 0.003 <= 1, ribbon);
    paint(c, (x, y) => (x - 0.6) ** 2 / 0.008 + (y - 0.27) ** 2 / 0.003 <= 1, ribbon);
  }
  return c;
}

function ico(images) {
  // images: [[size, png bytes], ...]; PNG-compressed entries, as modern icon files carry them.
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(([size, bytes], index) => {
    const at = 6 + 16 * index;
    head[at] = size >= 256 ? 0 : size;
    head[at + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, at + 4);
    head.writeUInt16LE(32, at + 6);
    head.writeUInt32LE(bytes.length, at + 8);
    head.writeUInt32LE(offset, at + 12);
    offset += bytes.length;
  });
  return Buffer.concat([head, ...images.map(([, bytes]) => bytes)]);
}

// ---- sounds: short synthesised chimes, MPEG layer III ----
function chime(notes, seconds) {
  const rate = 24000;
  const samples = new Int16Array(Math.round(rate * seconds));
  for (const [start, frequency, length] of notes) {
    for (let i = 0; i < length * rate; i += 1) {
      const t = i / rate;
      const index = Math.round(start * rate) + i;
      if (index >= samples.length) break;
      const envelope = Math.min(1, t * 80) * Math.exp(-t * 5);
      const value = (Math.sin(2 * Math.PI * frequency * t) + 0.35 * Math.sin(4 * Math.PI * frequency * t)) * envelope * 0.32;
      samples[index] = Math.max(-32767, Math.min(32767, samples[index] + value * 32767));
    }
  }
  const encoder = new Mp3Encoder(1, rate, 96);
  const parts = [];
  for (let i = 0; i < samples.length; i += 1152) parts.push(Buffer.from(encoder.encodeBuffer(samples.subarray(i, i + 1152))));
  parts.push(Buffer.from(encoder.flush()));
  return Buffer.concat(parts);
}

const GIFT_NAMES = [
  '10669', '11808', '15385', '5897', '62817', 'a_shard_of_hope', 'alfa_gank', 'bff_necklace', 'blow_a_kiss', 'bouquet',
  'bouquet_flower', 'bubblegum', 'cake_slice', 'cap', 'chicken_and_cola', 'clap_clap', 'coffee', 'community_heart',
  'community_style', 'divine_fingers', 'doughnut', 'dragon_crown', 'dragon_flame', 'fairy_wings', 'finger_heart', 'fireworks',
  'freestyle', 'fried', 'future_city', 'galaxy', 'game_controller', 'gg', 'glow_stick', 'go_hamster', 'goool', 'hammer',
  'hand_heart', 'hand_heart_5924', 'hat_and_mustache', 'headphone', 'heart_me', 'hearts', 'hot_shot_eucup', 'i_love_you',
  'ice_cream_cone', 'jollie_s_community', 'leon_s_adventure', 'little_wing', 'love_you_so_much', 'meteor_shower',
  'mishka_bear', 'money_gun', 'mystery_mask', 'orange_juice', 'padang_rice', 'perfume', 'phoenix', 'pop', 'popular_vote',
  'power_hug', 'rhythm_bot', 'rock_star', 'rosa', 'rose', 'rust_reforged', 'shell_energy', 'side_by_side', 'spinning_soccer',
  'spirits_up', 'sunglasses', 'superwoman', 'swan', 'sweet_flutter', 'team_cheers', 'team_power', 'tiktok', 'train',
  'unicorn_fantasy', 'wave_firework', 'whale_diving', 'whistle', 'white_rose', 'wink_wink', 'you_re_awesome',
];

const logo_png = png(512, 512, logo(512).data);
write('vanto-logo.png', logo_png);
write('branding/vanto-logo.png', logo_png);
write('img_placeholder.png', png(128, 128, placeholder_avatar(128).data));
write('favicon.ico', ico([16, 32, 48, 256].map((size) => [size, png(size, size, logo(size).data)])));
for (const name of GIFT_NAMES) write(`gift-icons/${name}.png`, png(168, 168, gift_icon(name).data));
write('sound/follow_alert.mp3', chime([[0, 784, 0.5], [0.14, 1047, 0.9]], 1.2));
write('sound/gift_alert.mp3', chime([[0, 659, 0.4], [0.1, 880, 0.4], [0.2, 1175, 0.9]], 1.3));
write(
  'overlay-themes/chat/momo/bg.svg',
  `<svg xmlns="http://www.w3.org/2000/svg" width="600" height="200" viewBox="0 0 600 200">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#ffd1e3"/><stop offset="1" stop-color="#ffb3cf"/></linearGradient></defs>
<rect width="600" height="200" fill="url(#g)"/>
<g fill="#fff" opacity=".45"><circle cx="40" cy="40" r="10"/><circle cx="150" cy="160" r="14"/><circle cx="300" cy="30" r="8"/><circle cx="460" cy="150" r="12"/><circle cx="560" cy="50" r="9"/></g>
<g fill="#ff7aa8" opacity=".35"><path d="M520 120c-8-10-24-6-24 6 0 10 24 24 24 24s24-14 24-24c0-12-16-16-24-6z"/><path d="M90 90c-5-6-15-4-15 4 0 6 15 15 15 15s15-9 15-15c0-8-10-10-15-4z"/></g>
</svg>
`,
);

// Gift pictures that come as WebP: the name picks the drawing, the hash its colours.
const WEBP_GIFTS = {
  cheer_for_you: { symbol: 'pompom' },
  club_power: { symbol: 'bolt' },
  creeper: { symbol: 'vine' },
  gg_5655: { symbol: 'text', text: 'GG' },
  heart_me_5655: { symbol: 'heart' },
  love_you_so_much_5655: { symbol: 'hearts' },
  orange_juice_5655: { symbol: 'juice' },
  placeholder: { symbol: 'box', top: '#e4e2ee', bottom: '#b9b6cc' },
  rose: { symbol: 'rose' },
  song_of_harvest: { symbol: 'wheat' },
  you_re_awesome_5655: { symbol: 'star' },
};
const css_rgb = ([r, g, b]) => `rgb(${r},${g},${b})`;

// The gift stage's art lives under /assets/ (which its page loads) and again under /gift-stage/.
const stage_files = (path) => [`assets/${path}`, `gift-stage/${path}`];
const CANVAS_JOBS = [
  ...['forest-gremlin', 'pastel-dragon', 'spark-plush'].flatMap((id) => [
    { files: stage_files(`characters/${id}.png`), kind: 'character', width: 1024, height: 1536, args: { id, finished: true } },
    { files: stage_files(`characters/${id}-source.png`), kind: 'character', width: 1024, height: 1536, args: { id, finished: false } },
  ]),
  { files: stage_files('chibi/sheet.png'), kind: 'sheet', width: 1254, height: 1254 },
  { files: stage_files('effects/wings-pastel.png'), kind: 'wings', width: 1536, height: 1024 },
  { files: stage_files('stage/dj-neon-facade.png'), kind: 'backdrop', width: 1594, height: 986 },
  { files: ['leaderboard/leaderboard_like.png'], kind: 'leaderboard', width: 1536, height: 1024 },
  { files: ['youtube/sealtape.png'], kind: 'tape', width: 1366, height: 768 },
  ...Object.entries(WEBP_GIFTS).map(([name, look]) => {
    const hue = hash(name) % 360;
    const args = { top: css_rgb(hsl(hue, 0.85, 0.68)), bottom: css_rgb(hsl((hue + 40) % 360, 0.8, 0.45)), ...look };
    return { files: [`gift-icons/${name}.webp`], kind: 'gift', width: 168, height: 168, type: 'image/webp', args };
  }),
].map((job) => ({ type: 'image/png', args: {}, ...job }));

const drawn = await draw_in_chromium(CANVAS_JOBS, join(here, '..'));
CANVAS_JOBS.forEach((job, index) => {
  const bytes = job.type === 'image/png' ? png(job.width, job.height, drawn[index], true) : drawn[index];
  job.files.forEach((file) => write(file, bytes));
});

// Small pictures of the page starter set, served under their fixed names.
const icon = (body) => `<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none">${body}</svg>\n`;
write('file.svg', icon('<path d="M3.5 1.5h6l3 3v10h-9z" stroke="#666" stroke-linejoin="round"/><path d="M9.5 1.5v3h3M5.5 8h5M5.5 10.5h5" stroke="#666"/>'));
write('globe.svg', icon('<circle cx="8" cy="8" r="6.5" stroke="#666"/><path d="M1.5 8h13M8 1.5c-2.2 2.4-2.2 10.6 0 13M8 1.5c2.2 2.4 2.2 10.6 0 13" stroke="#666"/>'));
write('next.svg', icon('<circle cx="8" cy="8" r="6.5" stroke="#666"/><path d="M6.5 5l3 3-3 3" stroke="#666" stroke-linecap="round" stroke-linejoin="round"/>'));
write('vercel.svg', icon('<path d="M8 12.5V3.5M4.5 7L8 3.5 11.5 7" stroke="#666" stroke-linecap="round" stroke-linejoin="round"/><path d="M3 14.5h10" stroke="#666" stroke-linecap="round"/>'));
write('window.svg', icon('<rect x="1.5" y="2.5" width="13" height="11" rx="1.5" stroke="#666"/><path d="M1.5 5.5h13" stroke="#666"/><circle cx="3.5" cy="4" r=".6" fill="#666"/><circle cx="5.3" cy="4" r=".6" fill="#666"/>'));

console.log(`make-art: ${GIFT_NAMES.length + Object.keys(WEBP_GIFTS).length} gift icons, logo, placeholder, favicon, 2 sounds, ${CANVAS_JOBS.length - Object.keys(WEBP_GIFTS).length} canvas pictures, 5 starter icons`);
