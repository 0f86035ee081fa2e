import { useEffect, useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { setWindowTitle } from '../native';
import { COLOR_SCHEME_KEY } from '../prefs/keys';
import { colorSchemeFromStoredValue, showColorScheme } from '../prefs/preferences';
import { useAppStore } from '../store/appStore';
import { StartScreen } from './StartScreen';
import { subscribePageEvents, type PageEventHandlers } from './pageEvents';
import { unreadTotal, windowTitle } from './windowTitle';

const ignore = () => {};

function useStartup(): void {
  useEffect(() => {
    void useAppStore.getState().bootstrap();
  }, []);

  useEffect(() => {
    const store = useAppStore.getState;
    // Events whose stores are not built yet are received and dropped.
    const handlers: PageEventHandlers = {
      message: ignore,
      receipt: ignore,
      typing: ignore,
      networkChanged: () => void store().refreshNetwork().catch(ignore),
      dmMutated: ignore,
      callSignal: ignore,
      spaceUpdated: ignore,
      spaceMessage: ignore,
      spaceHuddle: ignore,
    };
    const unsubscribe = subscribePageEvents(handlers);

    // Another document of this origin changed the scheme: follow it on this page's document only.
    const onStorage = (event: StorageEvent) => {
      if (event.key === COLOR_SCHEME_KEY) showColorScheme(colorSchemeFromStoredValue(event.newValue));
    };
    window.addEventListener('storage', onStorage);
    return () => {
      unsubscribe();
      window.removeEventListener('storage', onStorage);
    };
  }, []);
}

function useWindowTitle(): void {
  const contacts = useAppStore((s) => s.contacts);
  const total = useMemo(() => unreadTotal(contacts, []), [contacts]);
  useEffect(() => {
    const title = windowTitle(total);
    document.title = title;
    setWindowTitle(title);
  }, [total]);
}

export function App() {
  useStartup();
  useWindowTitle();
  const { t } = useTranslation();
  const loading = useAppStore((s) => s.loading);
  const vaultStatus = useAppStore((s) => s.vaultStatus);

  if (loading) {
    return (
      <main className="onboarding-shell">
        <span className="quor-pill accent">{t('app.name')}…</span>
      </main>
    );
  }
  if (!vaultStatus || !vaultStatus.initialized || !vaultStatus.unlocked) {
    return <StartScreen />;
  }
  return <main className="app-shell" />;
}
