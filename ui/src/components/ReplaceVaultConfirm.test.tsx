import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { VaultReplacedNotice } from '../app/VaultReplacedNotice';
import { OnboardingCard } from '../onboarding/OnboardingCard';
import { BackupPanel } from '../settings/VaultPanels';
import { useAppStore } from '../store/appStore';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { networkStatus, profile, vaultStatus } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

beforeEach(resetPageStores);

const LINK = 'quorvane://transfer/eyJ1cmwiOiJodHRwOi8vMTI3LjAuMC4xOjkvdCIsImNvZGUiOiJjIn0';
const commands = (shell: FakeShell) => shell.calls.map((c) => c.cmd);

async function receiveLink() {
  fireEvent.change(screen.getByLabelText('Receive from another device'), { target: { value: LINK } });
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Receive Vault' })));
}

describe('replacing a vault that holds an identity', () => {
  it('asks first at the unlock screen, naming the identity, and receives nothing on Cancel', async () => {
    const shell = installFakeShell();
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus({ display_name: 'Ada', peer_id: 'quor_ada' }) });
    renderInEnglish(<OnboardingCard />);
    await receiveLink();
    const question = screen.getByRole('dialog', { name: 'Replace the vault on this device?' });
    expect(question.textContent).toContain('the identity Ada (quor_ada) and all its messages');
    expect(question.textContent).toContain('Messages newer than the backup are lost for good');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })));
    expect(commands(shell)).not.toContain('receive_device_transfer');
    expect((question as HTMLDialogElement).open).toBe(false);

    await receiveLink();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Replace vault' })));
    expect(shell.calls.find((c) => c.cmd === 'receive_device_transfer')?.args).toEqual({ transferUriOrUrl: LINK, pairingCode: null });
  });

  it('says the vault was replaced and which passphrase opens it, until it is opened', async () => {
    const shell = installFakeShell();
    const locked = vaultStatus({ display_name: 'Bo', peer_id: 'quor_bo', passphrase_protected: true });
    shell.answers.receive_device_transfer = locked;
    shell.answers.get_vault_status = locked;
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus({ display_name: 'Ada', peer_id: 'quor_ada' }) });
    const { i18n } = renderInEnglish(<OnboardingCard />);
    await receiveLink();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Replace vault' })));
    expect(screen.getByRole('status').textContent).toBe(i18n.t('vaultReplace.doneLocked'));
    expect(screen.getByText('Bo · quor_bo')).toBeTruthy();
  });

  it('says the vault was replaced and whose it is now when it opened by itself, until read', async () => {
    const shell = installFakeShell();
    const keyed = vaultStatus({ display_name: 'Bo', peer_id: 'quor_bo', passphrase_protected: false });
    shell.answers = {
      receive_device_transfer: keyed,
      get_vault_status: keyed,
      unlock_vault: profile({ display_name: 'Bo', peer_id: 'quor_bo' }),
      get_profile: profile({ display_name: 'Bo', peer_id: 'quor_bo' }),
      list_contacts: [],
      get_network_status: networkStatus(),
      list_spaces: [],
    };
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus({ display_name: 'Ada', peer_id: 'quor_ada' }) });
    const { i18n } = renderInEnglish(
      <>
        <OnboardingCard />
        <VaultReplacedNotice />
      </>,
    );
    await receiveLink();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Replace vault' })));
    expect(useAppStore.getState().vaultStatus?.unlocked).toBe(true);
    expect(screen.getByRole('status').textContent).toBe(i18n.t('vaultReplace.doneOpen', { name: 'Bo', peer: 'quor_bo' }) + 'OK');
    fireEvent.click(screen.getByRole('button', { name: 'OK' }));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('counts the messages of an open vault before a restore, in Turkish too', async () => {
    const shell = installFakeShell();
    shell.openDialogAnswer = '/backups/ada.quorvault';
    shell.answers.get_vault_storage_stats = { dm_messages_count: 3_000, space_messages_count: 20 };
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus({ unlocked: true, display_name: 'Ada', peer_id: 'quor_ada' }) });
    const { i18n } = renderInEnglish(<BackupPanel />);
    await act(async () => void (await i18n.changeLanguage('tr')));
    fireEvent.change(screen.getByLabelText('Yedek parolası (en az 4 karakter)'), { target: { value: 'backup secret' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Yedekten Geri Yükle' })));
    const question = screen.getByRole('dialog', { name: 'Bu cihazdaki kasa değiştirilsin mi?' });
    expect(question.textContent).toContain('Ada (quor_ada) kimliği ve 3020 mesajı');
    expect(commands(shell)).not.toContain('restore_encrypted_backup');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Kasayı değiştir' })));
    expect(shell.calls.find((c) => c.cmd === 'restore_encrypted_backup')?.args).toEqual({
      backupPassphrase: 'backup secret',
      srcPath: '/backups/ada.quorvault',
    });
  });

  it('asks nothing when there is no identity to lose', async () => {
    const shell = installFakeShell();
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus({ initialized: false, peer_id: null, display_name: null }) });
    renderInEnglish(<OnboardingCard />);
    await receiveLink();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(commands(shell)).toContain('receive_device_transfer');
  });

  it('shows a hostile display name as text only', async () => {
    installFakeShell();
    const hostile = '<img src=x onerror=alert(1)>';
    useAppStore.setState({ loading: false, vaultStatus: vaultStatus({ display_name: hostile, peer_id: 'quor_x' }) });
    const { container } = renderInEnglish(<OnboardingCard />);
    await receiveLink();
    expect(container.querySelector('dialog img')).toBeNull();
    expect(screen.getByRole('dialog').textContent).toContain(`the identity ${hostile} (quor_x)`);
  });
});
