// The gift stage's animation page. The gift-stage overlay frames it (?mode=live) and posts the
// room's gifts and joins to it; opened on its own it shows buttons that simulate them. The
// query also carries the overlay's settings: backdrop=0 hides the backdrop, step=<ms> sets how
// long each event holds the stage.
import '../styles/gift-stage.css';

export interface StageEvent {
  kind: 'gift' | 'join';
  name: string;
  giftName?: string;
  giftCount?: number;
  giftImageUrl?: string;
}

const ART = '/assets';
const CHARACTERS = ['forest-gremlin', 'pastel-dragon', 'spark-plush'];
const QUEUE_LIMIT = 24;
const DEFAULT_STEP_MS = 1400;

/** The sheet holds one row per character and the columns idle, hop and wave. */
const SHEET_COLUMNS = 3;
const POSE_HOP = 1;
const POSE_WAVE = 2;

function safe_picture(url: unknown): string {
  if (typeof url !== 'string') return '/gift-icons/rose.png';
  const text = url.trim();
  if (/^https?:\/\//i.test(text) || (text.startsWith('/') && !text.startsWith('//'))) return text;
  return '/gift-icons/rose.png';
}

export function step_from_query(value: string | null): number {
  const number = Number(value);
  return Number.isFinite(number) && number >= 500 && number <= 10_000 ? number : DEFAULT_STEP_MS;
}

const params = new URLSearchParams(window.location.search);
const step_ms = step_from_query(params.get('step'));

const root = document.getElementById('app')!;
root.className = 'stage';
if (params.get('backdrop') !== '0') {
  const backdrop = document.createElement('img');
  backdrop.className = 'stage-backdrop';
  backdrop.src = `${ART}/stage/dj-neon-facade.png`;
  backdrop.alt = '';
  root.appendChild(backdrop);
}
const lights = document.createElement('div');
lights.className = 'stage-lights';
const floor = document.createElement('div');
floor.className = 'stage-floor';
const cast = document.createElement('div');
cast.className = 'stage-cast';
root.append(lights, floor, cast);

function picture(class_name: string, src: string): HTMLImageElement {
  const image = document.createElement('img');
  image.className = class_name;
  image.src = src;
  image.alt = '';
  return image;
}

/** A chibi cell of the sheet: the character's row, the pose's column. */
function chibi(row: number, pose: number): HTMLElement {
  const cell = document.createElement('span');
  cell.className = 'chibi';
  cell.style.backgroundImage = `url(${ART}/chibi/sheet.png)`;
  cell.style.backgroundPosition = `${(pose / (SHEET_COLUMNS - 1)) * 100}% ${(row / (CHARACTERS.length - 1)) * 100}%`;
  return cell;
}

const actors = CHARACTERS.map((id, row) => {
  const actor = document.createElement('div');
  actor.className = `character character-${id}`;
  const bubble = document.createElement('div');
  bubble.className = 'bubble';
  actor.append(picture('wings', `${ART}/effects/wings-pastel.png`), bubble, picture('character-art', `${ART}/characters/${id}.png`));
  cast.appendChild(actor);
  return { actor, bubble, row };
});

const queue: StageEvent[] = [];
let turn = 0;
let busy = false;

function perform(event: StageEvent) {
  const next = actors[turn % actors.length];
  turn += 1;
  if (!next) return;
  const { actor, bubble, row } = next;
  bubble.replaceChildren();
  const name = document.createElement('strong');
  name.textContent = event.name || 'viewer';
  bubble.appendChild(name);
  if (event.kind === 'gift') {
    const gift = picture('gift-picture', safe_picture(event.giftImageUrl));
    gift.referrerPolicy = 'no-referrer';
    const line = document.createElement('span');
    line.textContent = `${event.giftName || 'Gift'} ×${Math.max(1, Math.floor(event.giftCount ?? 1))}`;
    bubble.append(chibi(row, POSE_HOP), gift, line);
  } else {
    const line = document.createElement('span');
    line.textContent = 'bergabung!';
    bubble.append(chibi(row, POSE_WAVE), line);
  }
  actor.classList.remove('act-gift', 'act-join');
  void actor.offsetWidth;
  actor.classList.add(event.kind === 'gift' ? 'act-gift' : 'act-join');
}

function next() {
  const event = queue.shift();
  if (!event) {
    busy = false;
    return;
  }
  busy = true;
  perform(event);
  setTimeout(next, step_ms);
}

export function enqueue(events: StageEvent[]) {
  queue.push(...events);
  if (queue.length > QUEUE_LIMIT) queue.splice(0, queue.length - QUEUE_LIMIT);
  if (!busy) next();
}

window.addEventListener('message', (message) => {
  if (message.origin !== window.location.origin) return;
  const data = message.data as { type?: unknown; events?: unknown };
  if (!data || data.type !== 'vanto-gift-stage' || !Array.isArray(data.events)) return;
  enqueue(
    data.events
      .filter((item): item is StageEvent => !!item && typeof item === 'object' && ((item as StageEvent).kind === 'gift' || (item as StageEvent).kind === 'join'))
      .slice(0, QUEUE_LIMIT),
  );
});

if (params.get('mode') !== 'live') {
  const controls = document.createElement('div');
  controls.className = 'simulator';
  const button = (label: string, event: StageEvent) => {
    const element = document.createElement('button');
    element.textContent = label;
    element.addEventListener('click', () => enqueue([event]));
    controls.appendChild(element);
  };
  button('Gift', { kind: 'gift', name: 'Penonton', giftName: 'Rose', giftCount: 5, giftImageUrl: '/gift-icons/rose.png' });
  button('Join', { kind: 'join', name: 'Penonton baru' });
  document.body.appendChild(controls);
}
