import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { TriangleAlert } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { ModalDialog } from './ModalDialog';
import { useAppStore, type VaultReplacement } from '../store/appStore';

export interface ReplaceVaultConfirm {
  /** Asks before a restore or transfer replaces a vault with an identity; true when there is none to lose. */
  confirmReplace: () => Promise<boolean>;
  /** The question, to render once where the action lives. */
  confirmDialog: ReactNode;
}

/** The question a restore or a received transfer asks before it replaces the identity and its messages. */
export function useReplaceVaultConfirm(): ReplaceVaultConfirm {
  const { t } = useTranslation();
  const describeVaultReplacement = useAppStore((s) => s.describeVaultReplacement);
  const [asking, setAsking] = useState<VaultReplacement | null>(null);
  const answer = useRef<((replace: boolean) => void) | null>(null);

  const settle = useCallback((replace: boolean) => {
    const resolve = answer.current;
    answer.current = null;
    setAsking(null);
    resolve?.(replace);
  }, []);
  // A question left open when its panel goes away counts as No.
  useEffect(() => () => answer.current?.(false), []);

  const confirmReplace = useCallback(async () => {
    const replaced = await describeVaultReplacement();
    if (replaced === null) return true;
    answer.current?.(false);
    return new Promise<boolean>((resolve) => {
      answer.current = resolve;
      setAsking(replaced);
    });
  }, [describeVaultReplacement]);

  const who = asking === null ? null : { name: asking.displayName, peer: asking.peerId };
  const confirmDialog = (
    <ModalDialog
      open={asking !== null}
      title={t('vaultReplace.title')}
      icon={<TriangleAlert size={18} aria-hidden="true" />}
      onClose={() => settle(false)}
      footer={
        <>
          <button type="button" className="quor-btn" onClick={() => settle(false)}>
            {t('common.cancel')}
          </button>
          <button type="button" className="quor-btn quor-btn-danger" onClick={() => settle(true)}>
            {t('vaultReplace.confirm')}
          </button>
        </>
      }
    >
      {asking !== null && who !== null && (
        <>
          <p>
            {asking.messages === null
              ? t('vaultReplace.replacesAll', who)
              : t('vaultReplace.replacesCount', { ...who, count: asking.messages })}
          </p>
          <p className="field-hint">{t('vaultReplace.lost')}</p>
        </>
      )}
    </ModalDialog>
  );
  return { confirmReplace, confirmDialog };
}
