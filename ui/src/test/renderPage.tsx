import { render } from '@testing-library/react';
import type { ReactElement, ReactNode } from 'react';
import { I18nextProvider } from 'react-i18next';
import { createI18n } from '../i18n';
import { useAppStore } from '../store/appStore';
import { useSpaceStore } from '../store/spaceStore';
import { useSettingsDialogStore } from '../settings/settingsDialogStore';

const appInitial = useAppStore.getState();
const spaceInitial = useSpaceStore.getState();

/** Fresh page stores for each test (the page uses one instance of each). */
export function resetPageStores(): void {
  useAppStore.setState(appInitial, true);
  useSpaceStore.setState(spaceInitial, true);
  useSettingsDialogStore.getState().reset();
}

export function renderInEnglish(ui: ReactElement) {
  localStorage.setItem('quorvane-language', 'en');
  const i18n = createI18n();
  const wrapper = ({ children }: { children: ReactNode }) => <I18nextProvider i18n={i18n}>{children}</I18nextProvider>;
  return { i18n, ...render(ui, { wrapper }) };
}
