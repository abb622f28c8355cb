// Whole live events for the tests, as the server writes them, with only the members a test cares
// about given; everything else takes the value of an event that says nothing.
import type { EventActions, LiveEvent } from '../src/lib/types';

export const NO_ACTIONS: EventActions = {
  likeCount: 0,
  giftName: '',
  giftCount: 0,
  giftId: '',
  giftImageUrl: '',
  diamondCount: 0,
  absent: false,
  followed: false,
  shared: false,
};

export type EventFields = Partial<Omit<LiveEvent, 'actions'>> & { actions?: Partial<EventActions> };

export function live_event({ actions, ...fields }: EventFields = {}): LiveEvent {
  return {
    id: '',
    username: '',
    displayName: '',
    avatar: '',
    badgeLevelUser: 0,
    badgeImageUrl: '',
    time: '00:00:00',
    receivedAt: 0,
    seq: 0,
    message: '',
    eventType: 'message',
    ...fields,
    actions: { ...NO_ACTIONS, ...actions },
  };
}
