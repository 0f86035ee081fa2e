import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SettingsDialog } from './SettingsDialog';
import { useSettingsDialogStore } from './settingsDialogStore';
import type { DiagnosticsDto } from '../native/types';
import { useAppStore } from '../store/appStore';
import { installFakeShell } from '../test/fakeShell';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { networkStatus, profile, vaultStatus } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

beforeEach(resetPageStores);

const diagnostics = (count: number): DiagnosticsDto => ({
  version: '1.4.0',
  build: '22',
  profile_name: 'default',
  vault_path: '/v',
  log_path: '/l',
  logs: Array.from({ length: count }, (_, i) => ({ timestamp: '', level: 'info' as const, message: i === 0 ? HOSTILE_TEXT : `line ${i}` })),
});

function openSettings(passphraseProtected: boolean, inside = true) {
  const shell = inside ? installFakeShell() : null;
  if (shell) {
    shell.answers = {
      get_app_diagnostics: diagnostics(45),
      get_vault_storage_stats: {
        db_bytes: 2_048, contacts_count: 1, spaces_count: 0, channels_count: 0, dm_messages_count: 3,
        space_messages_count: 4, attachments_count: 1, attachments_bytes: 10, pending_chunks_count: 0, starred_count: 2,
      },
      change_vault_passphrase: profile({ passphrase_protected: true }),
      get_network_status: networkStatus(),
    };
  }
  useAppStore.setState({ activeModal: 'settings', profile: profile({ passphrase_protected: passphraseProtected }) });
  renderInEnglish(<SettingsDialog />);
  return shell;
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

describe('settings dialog', () => {
  it('saves no blank display name and shows no status for it', async () => {
    const shell = openSettings(false)!;
    await act(async () => {});
    fireEvent.change(field('Display Name'), { target: { value: '   ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
    expect(shell.calls.some((c) => c.cmd === 'update_settings')).toBe(false);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('sets a first passphrase with null as the current one, after checking the confirmation as typed', async () => {
    const shell = openSettings(false)!;
    await act(async () => {});
    expect(screen.queryByLabelText('Current passphrase')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Remove Passphrase' })).toBeNull();
    expect(screen.queryByText('Auto-lock after inactivity')).toBeNull();
    fireEvent.change(field('New passphrase'), { target: { value: 'secret' } });
    fireEvent.change(field('Confirm new passphrase'), { target: { value: 'secret ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enable Argon2id Passphrase' }));
    expect(screen.getByRole('alert').textContent).toBe('New passphrases do not match.');
    fireEvent.change(field('Confirm new passphrase'), { target: { value: 'secret' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Enable Argon2id Passphrase' })));
    expect(shell.calls.find((c) => c.cmd === 'change_vault_passphrase')?.args).toEqual({ currentPassphrase: null, newPassphrase: 'secret' });
    expect(screen.getByText(/^✓ Vault re-encrypted/)).toBeTruthy();
    expect(field('New passphrase').value).toBe('');
  });

  it('asks for the current passphrase before removing it', async () => {
    openSettings(true);
    await act(async () => {});
    fireEvent.click(screen.getByRole('button', { name: 'Remove Passphrase' }));
    expect(screen.getByRole('alert').textContent).toBe('Please enter your current vault passphrase first.');
    expect(screen.getByText('Auto-lock after inactivity')).toBeTruthy();
  });

  it('passes a short backup passphrase to the export, which answers with its own text; a cancelled dialog adds nothing', async () => {
    const shell = openSettings(false)!;
    await act(async () => {});
    fireEvent.change(field('Backup passphrase (min 4 characters)'), { target: { value: 'abcd' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Export Backup (.quorvault)' })));
    expect(shell.calls.some((c) => c.cmd === 'export_encrypted_backup')).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
    shell.saveDialogAnswer = '/tmp/b.quorvault';
    shell.failures.export_encrypted_backup = 'invalid workspace operation: Backup passphrase must be at least 6 characters';
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Export Backup (.quorvault)' })));
    expect(screen.getByRole('alert').textContent).toBe('invalid workspace operation: Backup passphrase must be at least 6 characters');
  });

  it('shows storage statistics, compacts, and lists at most thirty log lines as text', async () => {
    const shell = openSettings(false)!;
    shell.answers.compact_vault = { bytes_before: 4_096, bytes_after: 2_048, expired_purged: 1, stale_chunks_removed: 2, orphaned_removed: 3 };
    await act(async () => {});
    expect(screen.getByText('Vault Storage · 2.0 KiB')).toBeTruthy();
    expect(screen.getByText('7')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Optimize & Compact Vault (VACUUM)' })));
    expect(screen.getByText(/^✓ Vault compacted: 4\.0 KiB → 2\.0 KiB \(6 stale/)).toBeTruthy();
    expect(document.querySelectorAll('.proof-wire')).toHaveLength(30);
    expectShownAsText();
  });

  it('shows a running transfer, its link, code and Stop, and the status lines again when reopened', async () => {
    const shell = openSettings(false)!;
    shell.answers.update_settings = profile();
    shell.answers.start_device_transfer = { transfer_uri: 'quorvane://transfer/abc', lan_url: 'http://127.0.0.1:9/t', pairing_code: '482913', expires_in_secs: 180, size_bytes: 4_096 };
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
    fireEvent.click(screen.getByText('Move to Another Device'));
    // The dialog closes before the program answers; the offer still arrives.
    const answer = shell.hold('start_device_transfer');
    fireEvent.click(screen.getByRole('button', { name: 'Start 1-Shot Transfer' }));
    act(() => useAppStore.getState().setActiveModal(null));
    expect(document.querySelector('dialog')).toBeNull();
    await act(async () => answer());
    await act(async () => useAppStore.getState().setActiveModal('settings'));
    expect(screen.getByText(/^✓ Display name saved/)).toBeTruthy();
    expect(screen.getByText('quorvane://transfer/abc')).toBeTruthy();
    expect(screen.getByText('482913')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Stop Transfer' }));
    expect(shell.calls.some((c) => c.cmd === 'stop_device_transfer')).toBe(true);
    expect(screen.queryByText('482913')).toBeNull();
  });

  it('counts the offer down and, once the program says its server stopped, shows it ended without link or code', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    try {
      const shell = openSettings(false)!;
      const offer = (lan_url: string) => ({ transfer_uri: `quorvane://transfer/${lan_url.length}`, lan_url, pairing_code: '482913', expires_in_secs: 180, size_bytes: 4_096 });
      shell.answers.start_device_transfer = offer('http://127.0.0.1:9/t');
      fireEvent.click(screen.getByText('Move to Another Device'));
      await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Start 1-Shot Transfer' })));
      expect(screen.getByText('Ready · 4.0 KiB · 180s')).toBeTruthy();
      act(() => vi.advanceTimersByTime(61_000));
      expect(screen.getByText('Ready · 4.0 KiB · 119s')).toBeTruthy();

      // Another offer's end is not this one's.
      act(() => useSettingsDialogStore.getState().noteTransferEnded({ lan_url: 'http://127.0.0.1:8/old', reason: 'stopped' }));
      expect(screen.getByText('482913')).toBeTruthy();

      act(() => vi.advanceTimersByTime(200_000));
      expect(screen.getByText('Ready · 4.0 KiB · 0s')).toBeTruthy();
      act(() => useSettingsDialogStore.getState().noteTransferEnded({ lan_url: 'http://127.0.0.1:9/t', reason: 'expired' }));
      expect(screen.getByText('Offer expired · start a new transfer')).toBeTruthy();
      expect(screen.queryByText('482913')).toBeNull();
      expect(screen.queryByText(/^quorvane:\/\/transfer\//)).toBeNull();
      expect(screen.queryByRole('button', { name: 'Stop Transfer' })).toBeNull();

      // A new offer counts from its own start.
      shell.answers.start_device_transfer = offer('http://127.0.0.1:10/u');
      await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Start 1-Shot Transfer' })));
      expect(screen.getByText('Ready · 4.0 KiB · 180s')).toBeTruthy();
      act(() => useSettingsDialogStore.getState().noteTransferEnded({ lan_url: 'http://127.0.0.1:10/u', reason: 'completed' }));
      expect(screen.getByText('Sent in full · check the vault on the other device')).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('starts afresh after the vault locked', async () => {
    openSettings(false);
    await act(async () => {});
    fireEvent.change(field('New passphrase'), { target: { value: 'typed' } });
    act(() => useAppStore.setState({ activeModal: null, vaultStatus: vaultStatus({ unlocked: true }) }));
    act(() => useAppStore.setState({ vaultStatus: vaultStatus({ unlocked: false }) }));
    await act(async () => useAppStore.setState({ activeModal: 'settings', vaultStatus: vaultStatus({ unlocked: true }) }));
    expect(field('New passphrase').value).toBe('');
  });

  it('disables native actions and shows no statistics outside the shell', () => {
    openSettings(true, false);
    for (const name of ['Change Passphrase', 'Export Backup (.quorvault)', 'Restore from Backup', 'Start 1-Shot Transfer']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled, name).toBe(true);
    }
    expect(screen.queryByText(/Vault Storage/)).toBeNull();
  });
});
