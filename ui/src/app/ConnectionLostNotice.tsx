import { WifiOff } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useAppStore } from '../store/appStore';

/** Says that the page is cut off from its program while the connection is being opened again. */
export function ConnectionLostNotice() {
  const { t } = useTranslation();
  const reachable = useAppStore((s) => s.programReachable);
  if (reachable) return null;
  return (
    <div role="status" className="connection-lost-notice">
      <WifiOff size={15} aria-hidden="true" />
      <span>{t('connection.lost')}</span>
    </div>
  );
}
