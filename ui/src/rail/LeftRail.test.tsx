import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { LeftRail } from './LeftRail';
import { badgeText, isOnline, spaceGradient, spaceInitials } from './railModel';
import type { SpaceSummary } from '../native/types';
import { useAppStore } from '../store/appStore';
import { useSpaceStore } from '../store/spaceStore';
import { contact, networkStatus, profile } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

beforeEach(resetPageStores);

const hostile = '<img src=x onerror=alert(1)>';

describe('rail values', () => {
  it.each([
    ['  design   team  alpha ', 'DT'],
    ['   ', 'S'],
    ['ışık', 'I'],
  ])('initials of %j are %s', (name, initials) => {
    expect(spaceInitials(name)).toBe(initials);
  });

  it('gives a workspace the same gradient every time, hashing UTF-16 units', () => {
    expect(spaceGradient('spc_0011')).toBe(spaceGradient('spc_0011'));
    expect(spaceGradient('')).toBe('linear-gradient(135deg, #2d73c4 0% , #5cc4ff 100%)'.replace(' , ', ', '));
    expect(spaceGradient('😀')).toMatch(/^linear-gradient\(135deg, #/);
  });

  it('is online through the built-in server or a LAN endpoint while the relay is down', () => {
    expect(isOnline(networkStatus({ relay_state: 'disconnected', embedded_relay_running: true }))).toBe(true);
    expect(isOnline(networkStatus({ relay_state: 'disconnected', lan_enabled: true, lan_endpoint: 'http://10.0.0.2:1' }))).toBe(true);
    expect(isOnline(networkStatus({ relay_state: 'error', lan_enabled: true, lan_endpoint: null }))).toBe(false);
  });

  it('caps badges at 99+', () => {
    expect(badgeText(99)).toBe('99');
    expect(badgeText(100)).toBe('99+');
  });
});

describe('left rail', () => {
  it('counts only unmuted conversations and has no lock button without a passphrase', () => {
    useAppStore.setState({
      profile: profile({ passphrase_protected: false }),
      contacts: [contact({ unread_count: 4 }), contact({ peer_id: 'm', unread_count: 50, is_muted: true })],
    });
    renderInEnglish(<LeftRail />);
    expect(within(screen.getByRole('button', { name: 'Direct Messages' })).getByText('4')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Lock Vault' })).toBeNull();
  });

  it('renders a hostile workspace name as text only', () => {
    useSpaceStore.setState({
      spaces: [{ space_id: 'spc_1', name: hostile, current_epoch: 3, unread_total: 0, channels: [] } as unknown as SpaceSummary],
    });
    const { container } = renderInEnglish(<LeftRail />);
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByRole('button', { name: hostile }).getAttribute('title')).toBe(`${hostile} · MLS Epoch #3`);
  });

  it('opens dialogs and marks the open one', () => {
    useAppStore.setState({ profile: profile({ passphrase_protected: true }) });
    renderInEnglish(<LeftRail />);
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(useAppStore.getState().activeModal).toBe('settings');
    expect(screen.getByRole('button', { name: 'Settings' }).className).toContain('is-active');
    expect(screen.getByRole('button', { name: 'Direct Messages' }).className).not.toContain('is-active');
    fireEvent.click(screen.getByRole('button', { name: 'Create Encrypted Workspace' }));
    expect(useSpaceStore.getState().spaceModal).toBe('createSpace');
  });
});
