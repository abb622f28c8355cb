// Overlays whose subsystems come later show a quiet notice so that a source is visibly unfinished.
import type { OverlayContext } from './runtime';
import { Unfinished } from './parts';

export default function UnfinishedOverlay({ context }: { context: OverlayContext }) {
  return <Unfinished label={context.kind} />;
}
