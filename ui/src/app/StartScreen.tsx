import { ShieldCheck } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isInsideShell } from '../native';

/** The card shown while no vault is open: the product, its guarantees and the preview notice. */
export function StartScreen() {
  const { t } = useTranslation();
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
        {!isInsideShell() && <div className="error-box">{t('common.browserPreviewBanner')}</div>}
      </section>
    </main>
  );
}
