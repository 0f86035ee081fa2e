import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { useAppStore } from '../store/appStore';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { contact } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';
import { CallDock } from './CallDock';
import { CALLS_UNAVAILABLE_TEXT, useCallStore } from './callStore';
import { HuddleDock } from './HuddleDock';
import { HUDDLE_UNAVAILABLE_TEXT, useHuddleStore } from './huddleStore';

const callInitial = useCallStore.getState();
const huddleInitial = useHuddleStore.getState();

beforeEach(() => {
  resetPageStores();
  useCallStore.setState(callInitial, true);
  useHuddleStore.setState(huddleInitial, true);
});

describe('call dock', () => {
  // jsdom, like WebKitGTK builds without WebRTC, has no RTCPeerConnection.
  it('shows the runtime text when the web view cannot place calls, until dismissed', async () => {
    useAppStore.setState({ contacts: [contact({ peer_id: 'quor_2' })] });
    renderInEnglish(<CallDock />);
    await act(() => useCallStore.getState().startCall('quor_2', 'video'));
    expect(screen.getByRole('alert').textContent).toBe(CALLS_UNAVAILABLE_TEXT);
    expect(useCallStore.getState().phase).toBe('idle');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows an incoming call in full, with both accept buttons, even when minimized', () => {
    useCallStore.setState({ phase: 'incoming', direction: 'incoming', callId: 'c', peerId: 'p', peerName: HOSTILE_TEXT, media: 'video', minimized: true, dtlsFingerprintShort: 'ABCDEF0123456789' });
    renderInEnglish(<CallDock />);
    expect(screen.getByRole('dialog', { name: 'Encrypted Call' })).toBeTruthy();
    for (const name of ['Decline', 'Accept Audio', 'Accept Video']) expect(screen.getByRole('button', { name })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Minimize' })).toBeNull();
    expect(screen.getByText('· DTLS ABCDEF01')).toBeTruthy();
    expectShownAsText();
  });

  it('collapses an active call to a pill and offers the camera only in video calls', () => {
    useCallStore.setState({ phase: 'connecting', callId: 'c', peerId: 'p', peerName: 'B', media: 'audio' });
    renderInEnglish(<CallDock />);
    expect(screen.queryByRole('button', { name: 'Turn Camera Off' })).toBeNull();
    expect(document.querySelector('.call-avatar-orb')?.textContent).toBe('B');
    expect(screen.getByText('Establishing E2EE media…')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    expect(document.querySelector('.call-mini-pill')).not.toBeNull();
    expect(screen.getByRole('button', { name: 'End Call' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Expand' }));
    act(() => useCallStore.setState({ media: 'video' }));
    expect(screen.getByRole('button', { name: 'Turn Camera Off' })).toBeTruthy();
  });
});

describe('huddle dock', () => {
  it('shows the channel, the chips by connection state, and leaves', async () => {
    useHuddleStore.setState({
      activeHuddle: { spaceId: 's', channelId: 'ch', channelName: 'general', joinedAtMs: Date.now(), muted: true },
      participantsByChannel: {
        ch: [
          { peerId: 'me', name: 'Ada', muted: true, connected: true, updatedAtMs: 0 },
          { peerId: 'b', name: HOSTILE_TEXT, muted: false, connected: false, updatedAtMs: 0 },
        ],
      },
    });
    renderInEnglish(<HuddleDock />);
    expect(screen.getByRole('region', { name: 'Encrypted Voice Huddle' })).toBeTruthy();
    expect(screen.getByText('#general')).toBeTruthy();
    const chips = document.querySelectorAll('.huddle-peer-chip');
    expect([...chips].map((c) => c.classList.contains('is-connected'))).toEqual([true, false]);
    expectShownAsText();
    expect(screen.getByRole('button', { name: 'Unmute Microphone' })).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Leave' })));
    expect(useHuddleStore.getState().activeHuddle).toBeNull();
  });

  it('shows the runtime text, and dismissing it clears every channel list', async () => {
    useHuddleStore.setState({ participantsByChannel: { other: [{ peerId: 'b', name: 'B', muted: false, connected: false, updatedAtMs: 0 }] } });
    renderInEnglish(<HuddleDock />);
    await act(() => useHuddleStore.getState().joinHuddle('s', 'ch', 'general'));
    expect(screen.getByRole('alert').textContent).toBe(HUDDLE_UNAVAILABLE_TEXT);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(useHuddleStore.getState().participantsByChannel).toEqual({});
  });

  it('says so when the huddle ended because every link was lost, until dismissed', () => {
    useHuddleStore.setState({ connectionLost: true });
    renderInEnglish(<HuddleDock />);
    expect(screen.getByRole('alert').textContent).toBe('The huddle ended: the connection to the other members was lost.');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
