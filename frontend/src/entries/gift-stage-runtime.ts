// The gift stage's animation page. The gift-stage overlay frames it (?mode=live) and posts the
// room's gifts and joins to it; opened on its own it shows buttons that simulate them.
import '../styles/gift-stage.css';

export interface StageEvent {
  kind: 'gift' | 'join';
  name: string;
  giftName?: string;
  giftCount?: number;
  giftImageUrl?: string;
}

const CHARACTERS = [
  { id: 'forest-gremlin', body: '#5fcf6a', belly: '#c9f5b0', ear: '#3e9f4a' },
  { id: 'pastel-dragon', body: '#f7a6d8', belly: '#ffe1f2', ear: '#c978d8' },
  { id: 'spark-plush', body: '#ffd45c', belly: '#fff3c4', ear: '#f29a38' },
];
const QUEUE_LIMIT = 24;
const STEP_MS = 1400;

function character_svg(colours: (typeof CHARACTERS)[number]): SVGSVGElement {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 200 220');
  svg.setAttribute('class', 'character-art');
  const shape = (tag: string, attributes: Record<string, string>) => {
    const element = document.createElementNS(ns, tag);
    for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
    svg.appendChild(element);
  };
  shape('ellipse', { cx: '100', cy: '212', rx: '70', ry: '8', fill: 'rgba(0,0,0,.35)' });
  shape('path', { d: 'M45 70 L30 20 L75 50 Z', fill: colours.ear });
  shape('path', { d: 'M155 70 L170 20 L125 50 Z', fill: colours.ear });
  shape('ellipse', { cx: '100', cy: '130', rx: '78', ry: '82', fill: colours.body });
  shape('ellipse', { cx: '100', cy: '155', rx: '48', ry: '45', fill: colours.belly });
  shape('circle', { cx: '72', cy: '105', r: '13', fill: '#1d1630' });
  shape('circle', { cx: '128', cy: '105', r: '13', fill: '#1d1630' });
  shape('circle', { cx: '76', cy: '100', r: '4', fill: '#fff' });
  shape('circle', { cx: '132', cy: '100', r: '4', fill: '#fff' });
  shape('path', { d: 'M85 130 Q100 145 115 130', stroke: '#1d1630', 'stroke-width': '5', fill: 'none', 'stroke-linecap': 'round' });
  shape('ellipse', { cx: '58', cy: '128', rx: '10', ry: '6', fill: 'rgba(255,90,140,.45)' });
  shape('ellipse', { cx: '142', cy: '128', rx: '10', ry: '6', fill: 'rgba(255,90,140,.45)' });
  return svg;
}

function safe_picture(url: unknown): string {
  if (typeof url !== 'string') return '/gift-icons/rose.png';
  const text = url.trim();
  if (/^https?:\/\//i.test(text) || (text.startsWith('/') && !text.startsWith('//'))) return text;
  return '/gift-icons/rose.png';
}

const root = document.getElementById('app')!;
root.className = 'stage';
const lights = document.createElement('div');
lights.className = 'stage-lights';
const floor = document.createElement('div');
floor.className = 'stage-floor';
const cast = document.createElement('div');
cast.className = 'stage-cast';
root.append(lights, floor, cast);

const actors = CHARACTERS.map((colours) => {
  const actor = document.createElement('div');
  actor.className = `character character-${colours.id}`;
  const bubble = document.createElement('div');
  bubble.className = 'bubble';
  actor.append(bubble, character_svg(colours));
  cast.appendChild(actor);
  return { actor, bubble };
});

const queue: StageEvent[] = [];
let turn = 0;
let busy = false;

function perform(event: StageEvent) {
  const next = actors[turn % actors.length];
  turn += 1;
  if (!next) return;
  const { actor, bubble } = next;
  bubble.replaceChildren();
  const name = document.createElement('strong');
  name.textContent = event.name || 'viewer';
  bubble.appendChild(name);
  if (event.kind === 'gift') {
    const picture = document.createElement('img');
    picture.src = safe_picture(event.giftImageUrl);
    picture.alt = '';
    picture.referrerPolicy = 'no-referrer';
    const line = document.createElement('span');
    line.textContent = `${event.giftName || 'Gift'} ×${Math.max(1, Math.floor(event.giftCount ?? 1))}`;
    bubble.append(picture, line);
  } else {
    const line = document.createElement('span');
    line.textContent = 'bergabung!';
    bubble.appendChild(line);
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
  setTimeout(next, STEP_MS);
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

if (new URLSearchParams(window.location.search).get('mode') !== 'live') {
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
