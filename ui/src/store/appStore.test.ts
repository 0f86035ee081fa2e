import { describe, expect, it } from 'vitest';
import { createAppStore } from './appStore';
import { nativeApi } from '../native';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { contact, networkStatus, profile, vaultStatus } from '../test/records';

function shellWithVault(status: ReturnType<typeof vaultStatus>): FakeShell {
  const shell = installFakeShell();
  shell.answers = {
    get_vault_status: status,
    unlock_vault: profile(),
    get_profile: profile(),
    list_contacts: [contact()],
    get_network_status: networkStatus(),
  };
  return shell;
}

const commandsOf = (shell: FakeShell) => shell.calls.map((c) => c.cmd).sort();

describe('start-up', () => {
  it('outside the shell ends loading with a locked, empty status and calls nothing', async () => {
    const store = createAppStore();
    await store.getState().bootstrap();
    expect(store.getState()).toMatchObject({
      loading: false,
      vaultStatus: { initialized: false, unlocked: false, passphrase_protected: false, peer_id: null, display_name: null },
    });
  });

  it('opens a vault without passphrase by itself and loads profile, contacts and network', async () => {
    const shell = shellWithVault(vaultStatus({ passphrase_protected: false }));
    const store = createAppStore();
    await store.getState().bootstrap();
    expect(shell.calls[1]).toEqual({ cmd: 'unlock_vault', args: { passphrase: null } });
    expect(store.getState()).toMatchObject({ loading: false, error: null, vaultStatus: { unlocked: true } });
    expect(store.getState().contacts).toHaveLength(1);
    expect(store.getState().network?.relay_state).toBe('unconfigured');
  });

  it('leaves a passphrase-protected vault locked', async () => {
    const shell = shellWithVault(vaultStatus());
    const store = createAppStore();
    await store.getState().bootstrap();
    expect(commandsOf(shell)).toEqual(['get_vault_status']);
    expect(store.getState()).toMatchObject({ loading: false, vaultStatus: { unlocked: false }, profile: null });
  });

  it('only refreshes an already unlocked vault', async () => {
    const shell = shellWithVault(vaultStatus({ unlocked: true }));
    const store = createAppStore();
    await store.getState().bootstrap();
    expect(commandsOf(shell)).toEqual(['get_network_status', 'get_profile', 'get_vault_status', 'list_contacts']);
    expect(store.getState().profile?.display_name).toBe('Ada');
  });

  it('records a failure and ends loading, so the start card shows', async () => {
    const shell = shellWithVault(vaultStatus({ passphrase_protected: false }));
    shell.failures.unlock_vault = 'vault lock poisoned';
    const store = createAppStore();
    await store.getState().bootstrap();
    expect(store.getState()).toMatchObject({ loading: false, error: 'vault lock poisoned', vaultStatus: { unlocked: false } });
  });

  it('works against injected bindings', async () => {
    const api = { ...nativeApi, getVaultStatus: () => Promise.resolve(vaultStatus({ initialized: false, passphrase_protected: false })) };
    const store = createAppStore({ api, insideShell: () => true });
    await store.getState().bootstrap();
    expect(store.getState().vaultStatus?.initialized).toBe(false);
  });
});

describe('display preferences', () => {
  it('start from storage and apply on change', () => {
    localStorage.setItem('quorvane-color-scheme', 'dark');
    localStorage.setItem('quorvane-autolock-mins', '15');
    const store = createAppStore();
    expect(store.getState()).toMatchObject({ colorScheme: 'dark', highContrast: false, autoLockMinutes: 15 });
    store.getState().setHighContrast(true);
    store.getState().setColorScheme('system');
    store.getState().setAutoLockMinutes(0);
    expect(store.getState()).toMatchObject({ colorScheme: 'system', highContrast: true, autoLockMinutes: 0 });
    expect(document.documentElement.dataset.contrast).toBe('high');
    expect(localStorage.getItem('quorvane-color-scheme')).toBeNull();
    expect(localStorage.getItem('quorvane-autolock-mins')).toBeNull();
    store.getState().setHighContrast(false);
  });
});
