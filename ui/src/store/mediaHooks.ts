import { idleCallControl, idleHuddleControl, type CallControl, type HuddleControl } from './peers';

/**
 * How the main store reaches the call and huddle stores without importing them (they import the
 * main store): each registers a getter of its current state here when it is created.
 */
export interface MediaHooks {
  registerCalls(calls: () => CallControl): void;
  registerHuddles(huddles: () => HuddleControl): void;
  /** The registered call store, or an idle stand-in before one exists. */
  calls(): CallControl;
  huddles(): HuddleControl;
}

export function createMediaHooks(): MediaHooks {
  let calls = () => idleCallControl;
  let huddles = () => idleHuddleControl;
  return {
    registerCalls(getter) {
      calls = getter;
    },
    registerHuddles(getter) {
      huddles = getter;
    },
    calls: () => calls(),
    huddles: () => huddles(),
  };
}

/** The page's hooks: the page's call and huddle stores register themselves here. */
export const pageMediaHooks = createMediaHooks();
