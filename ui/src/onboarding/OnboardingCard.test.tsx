import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { OnboardingCard } from './OnboardingCard';
import { createVaultInput } from './createVaultInput';
import { hostedRelayUrl } from '../native';
import { useAppStore } from '../store/appStore';
import { installFakeShell } from '../test/fakeShell';
import { profile, vaultStatus } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

beforeEach(resetPageStores);

describe('identity input', () => {
  const base = { displayName: '', passphrase: '', transportMode: 'server_only', relayUrl: '', relayToken: '', startEmbedded: false } as const;

  it('names an empty identity QuorUser and opens a blank passphrase with a device key', () => {
    expect(createVaultInput({ ...base, passphrase: '   ' })).toMatchObject({ displayName: 'QuorUser', passphrase: null });
  });

  it('sends no relay and starts no server in LAN-only mode', () => {
    expect(
      createVaultInput({ ...base, transportMode: 'lan_only', relayUrl: 'https://r', relayToken: 't', startEmbedded: true }),
    ).toMatchObject({ relayUrl: null, relayToken: null, startEmbeddedServer: false });
  });

  it('trims what it sends', () => {
    expect(createVaultInput({ ...base, displayName: ' Ada ', passphrase: ' pw ', relayUrl: ' https://r ' })).toMatchObject({
      displayName: 'Ada',
      passphrase: 'pw',
      relayUrl: 'https://r',
    });
  });
});

describe('onboarding card', () => {
  it('creates an identity with the hosted relay preset and opens the vault', async () => {
    const shell = installFakeShell();
    shell.answers = { initialize_vault: profile(), get_profile: profile(), list_contacts: [], get_network_status: null, list_spaces: [] };
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus({ initialized: false }) });
    renderInEnglish(<OnboardingCard />);
    fireEvent.change(screen.getByLabelText('Display Name'), { target: { value: ' Ada ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create Encrypted Vault' })));
    expect(shell.calls[0]).toEqual({
      cmd: 'initialize_vault',
      args: {
        displayName: 'Ada',
        passphrase: null,
        transportMode: 'server_only',
        relayUrl: hostedRelayUrl,
        relayToken: null,
        startEmbeddedServer: false,
      },
    });
    expect(useAppStore.getState().vaultStatus?.unlocked).toBe(true);
  });

  it('shows its own text for a wrong passphrase, not the native one', async () => {
    const shell = installFakeShell();
    shell.failures.unlock_vault = 'invalid passphrase';
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus() });
    renderInEnglish(<OnboardingCard />);
    fireEvent.change(screen.getByLabelText('Vault Passphrase'), { target: { value: ' pw ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Unlock Vault' })));
    expect(shell.calls[0]).toEqual({ cmd: 'unlock_vault', args: { passphrase: ' pw ' } });
    expect(screen.getByRole('alert').textContent).toBe('Passphrase verification failed. Please try again.');
  });

  it('never opens the file dialog for a short backup passphrase', async () => {
    const shell = installFakeShell();
    let asked = 0;
    shell.openFileDialog = () => (asked++, Promise.resolve(null));
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus({ initialized: false }) });
    renderInEnglish(<OnboardingCard />);
    fireEvent.change(screen.getByLabelText('Backup passphrase (min 4 characters)'), { target: { value: ' abc ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Restore from Backup' })));
    expect(asked).toBe(0);
    expect(screen.getByRole('alert').textContent).toBe('Backup passphrase must be at least 4 characters.');
  });

  it('shows a hostile display name as text only', () => {
    const hostile = '<img src=x onerror=alert(1)>';
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus({ display_name: hostile }) });
    const { container } = renderInEnglish(<OnboardingCard />);
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByText(`${hostile} · quor_1`)).toBeTruthy();
  });

  it('disables creation, restore and transfer outside the shell', () => {
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus({ initialized: false }) });
    renderInEnglish(<OnboardingCard />);
    for (const name of ['Create Encrypted Vault', 'Restore from Backup', 'Receive Vault']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled, name).toBe(true);
    }
  });
});
