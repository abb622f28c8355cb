// Entry of every overlay page: the page's kind picks the overlay, which loads on its own.
import { h, render, type ComponentType } from 'preact';
import '../styles/overlay.css';
import { fit_stage, load_overlay_context, type OverlayContext } from '../overlays/runtime';

type OverlayModule = { default: ComponentType<{ context: OverlayContext }> };

const LOADERS: Record<string, () => Promise<OverlayModule>> = {
  chat: () => import('../overlays/chat'),
  join: () => import('../overlays/joins'),
  follow: () => import('../overlays/alerts'),
  gift: () => import('../overlays/alerts'),
  'like-alert': () => import('../overlays/alerts'),
  superfan: () => import('../overlays/alerts'),
  absen: () => import('../overlays/absen'),
  'gift-leaderboard': () => import('../overlays/leaderboard'),
  'like-leaderboard': () => import('../overlays/leaderboard'),
  'like-scatter': () => import('../overlays/scatter'),
  'viewer-status': () => import('../overlays/viewer'),
  branding: () => import('../overlays/branding'),
  static: () => import('../overlays/static-item'),
  'song-request': () => import('../overlays/song-request'),
  'youtube-playlist': () => import('../overlays/youtube-list'),
  'youtube-list': () => import('../overlays/youtube-list'),
  'youtube-player': () => import('../overlays/youtube-player'),
  'game-interactive': () => import('../overlays/game'),
  'gift-stage': () => import('../overlays/gift-stage'),
};

async function main() {
  const kind = document.body.dataset.kind ?? '';
  const default_id = document.body.dataset.overlayId ?? '';
  const root = document.getElementById('app')!;
  root.className = 'ov-stage';
  fit_stage(root);
  const [module, context] = await Promise.all([
    (LOADERS[kind] ?? (() => import('../overlays/unfinished')))(),
    load_overlay_context(kind, default_id),
  ]);
  root.classList.add(`theme-${context.theme}`, `kind-${kind}`);
  render(h(module.default, { context }), root);
}

main();
