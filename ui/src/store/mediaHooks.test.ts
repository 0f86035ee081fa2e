import { describe, expect, it, vi } from 'vitest';
import { createMediaHooks } from './mediaHooks';
import { idleCallControl, idleHuddleControl, type CallControl } from './peers';

describe('media hooks', () => {
  it('stand idle until the call and huddle stores register, then reach their current state', () => {
    const hooks = createMediaHooks();
    expect(hooks.calls()).toBe(idleCallControl);
    expect(hooks.huddles()).toBe(idleHuddleControl);
    let current: CallControl = { ...idleCallControl, phase: 'outgoing', hangup: vi.fn(() => Promise.resolve()) };
    hooks.registerCalls(() => current);
    expect(hooks.calls().phase).toBe('outgoing');
    current = { ...current, phase: 'connected' };
    expect(hooks.calls().phase).toBe('connected');
  });
});
