// A page part's requests on their way (see lib/in-flight.ts), redrawn as each is sent and answered.
import { useReducer, useState } from 'preact/hooks';
import { InFlight } from '../lib/in-flight';

export function use_in_flight(): InFlight {
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  const [requests] = useState(() => new InFlight(() => redraw(undefined)));
  return requests;
}
