import { useTranslation } from 'react-i18next';
import { useAppStore } from '../store/appStore';

/**
 * After a restore or a received transfer that opened on its own (a vault without a passphrase), says
 * the vault was replaced and whose identity it now holds, until the user has read it.
 */
export function VaultReplacedNotice() {
  const { t } = useTranslation();
  const replaced = useAppStore((s) => s.vaultReplaced);
  const status = useAppStore((s) => s.vaultStatus);
  if (!replaced || !status?.unlocked) return null;
  return (
    <div role="status" className="vault-replaced-notice">
      <span>{t('vaultReplace.doneOpen', { name: status.display_name ?? '', peer: status.peer_id ?? '' })}</span>
      <button type="button" className="quor-btn" onClick={() => useAppStore.getState().dismissVaultReplaced()}>
        {t('common.ok')}
      </button>
    </div>
  );
}
