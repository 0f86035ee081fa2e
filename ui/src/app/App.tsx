import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { OnboardingCard } from '../onboarding/OnboardingCard';
import { LeftRail } from '../rail/LeftRail';
import { useAppStore } from '../store/appStore';
import { useIdleLock, usePurgeTimer, useShortcuts, useWindowTitle } from './useAppTimers';
import { usePageEvents } from './usePageEvents';

export function App() {
  const { t } = useTranslation();
  const loading = useAppStore((s) => s.loading);
  const unlocked = useAppStore((s) => s.vaultStatus?.initialized === true && s.vaultStatus.unlocked);

  useEffect(() => {
    void useAppStore.getState().bootstrap();
  }, []);
  usePageEvents();
  useShortcuts();
  useWindowTitle();
  useIdleLock();
  usePurgeTimer();

  if (loading) {
    return (
      <main className="onboarding-shell">
        <span className="quor-pill accent">{t('app.name')}…</span>
      </main>
    );
  }
  if (!unlocked) return <OnboardingCard />;
  return (
    <main className="app-shell">
      <LeftRail />
    </main>
  );
}
