import { ShieldCheck } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isInsideShell } from '../native';
import { useAppStore } from '../store/appStore';
import { CreateForm } from './CreateForm';
import { RestoreFoldout, TransferFoldout } from './Foldouts';
import { UnlockForm } from './UnlockForm';

/** The only screen while no vault is open: unlock, or create an identity; restore or receive below. */
export function OnboardingCard() {
  const { t } = useTranslation();
  const locked = useAppStore((s) => s.vaultStatus?.initialized === true && !s.vaultStatus.unlocked);
  const insideShell = isInsideShell();
  return (
    <main className="onboarding-shell">
      <section className="onboarding-card">
        <div className="brand-hero">
          <span className="brand-mark">
            <ShieldCheck size={24} aria-hidden="true" />
          </span>
          <div>
            <h1>{t('app.name')}</h1>
            <p className="brand-subtitle">{t('app.subtitle')}</p>
          </div>
        </div>
        <div className="pill-row">
          <span className="quor-pill accent">{t('app.e2eeBadge')}</span>
          <span className="quor-pill success">{t('app.zeroKnowledge')}</span>
        </div>
        {!insideShell && <div className="error-box">{t('common.browserPreviewBanner')}</div>}
        {locked ? <UnlockForm /> : <CreateForm insideShell={insideShell} />}
        <RestoreFoldout insideShell={insideShell} />
        <TransferFoldout insideShell={insideShell} />
      </section>
    </main>
  );
}
