// Boxes that never shrink while the page shows them: a rule whose action needs fewer fields than
// before keeps the room it had, so that a page scrolled to its end is not pulled up by itself
// (the browser takes back scrolling that no content is left for) and nothing moves under the
// streamer's pointer. A box that goes (a rule removed) takes its room with it.
import { useLayoutEffect, useRef } from 'preact/hooks';

export function use_kept_heights(): (node: HTMLElement | null) => void {
  const nodes = useRef(new Set<HTMLElement>());
  // After every render, before it is painted: each box at least as tall as it has been.
  useLayoutEffect(() => {
    for (const node of nodes.current) {
      if (!node.isConnected) {
        nodes.current.delete(node);
        continue;
      }
      const kept = Number.parseFloat(node.style.minHeight) || 0;
      const height = node.getBoundingClientRect().height;
      if (height > kept) node.style.minHeight = `${Math.ceil(height)}px`;
    }
  });
  return (node) => {
    if (node) nodes.current.add(node);
  };
}
