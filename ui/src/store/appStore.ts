import { create } from 'zustand';
import { isInsideShell, nativeApi, type NativeApi } from '../native';
import type { ContactRecord, LocalProfileSummary, NetworkStatusDto, VaultStatus } from '../native/types';
import {
  applyColorScheme,
  applyHighContrast,
  loadAutoLockMinutes,
  loadColorScheme,
  loadHighContrast,
  saveAutoLockMinutes,
  type ColorScheme,
} from '../prefs/preferences';

export interface AppState {
  loading: boolean;
  error: string | null;
  vaultStatus: VaultStatus | null;
  profile: LocalProfileSummary | null;
  contacts: ContactRecord[];
  network: NetworkStatusDto | null;
  colorScheme: ColorScheme;
  highContrast: boolean;
  autoLockMinutes: number;
}

export interface AppActions {
  bootstrap(): Promise<void>;
  refreshWorkspace(): Promise<void>;
  refreshNetwork(): Promise<void>;
  setAutoLockMinutes(minutes: number): void;
  setColorScheme(scheme: ColorScheme): void;
  setHighContrast(on: boolean): void;
}

export type AppStore = AppState & AppActions;

const LOCKED_PREVIEW_STATUS: VaultStatus = {
  initialized: false,
  unlocked: false,
  passphrase_protected: false,
  peer_id: null,
  display_name: null,
};

function errorText(reason: unknown): string {
  return typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason);
}

export interface AppStoreDeps {
  api: NativeApi;
  insideShell: () => boolean;
}

/** Builds the page's main store; tests pass fake bindings. */
export function createAppStore(deps: AppStoreDeps = { api: nativeApi, insideShell: isInsideShell }) {
  const { api, insideShell } = deps;
  return create<AppStore>()((set, get) => {
    return {
      loading: true,
      error: null,
      vaultStatus: null,
      profile: null,
      contacts: [],
      network: null,
      colorScheme: loadColorScheme(),
      highContrast: loadHighContrast(),
      autoLockMinutes: loadAutoLockMinutes(),

      async bootstrap() {
        if (!insideShell()) {
          set({ loading: false, vaultStatus: LOCKED_PREVIEW_STATUS });
          return;
        }
        try {
          const status = await api.getVaultStatus();
          set({ vaultStatus: status, error: null });
          if (status.initialized && !status.passphrase_protected && !status.unlocked) {
            const profile = await api.unlockVault(null);
            set({ profile, vaultStatus: { ...status, unlocked: true } });
            await get().refreshWorkspace();
          } else if (status.unlocked) {
            await get().refreshWorkspace();
          }
          set({ loading: false });
        } catch (reason) {
          set({ loading: false, error: errorText(reason) });
        }
      },

      async refreshWorkspace() {
        if (!insideShell()) return;
        const [profile, contacts, network] = await Promise.all([
          api.getProfile(),
          api.listContacts(),
          api.getNetworkStatus(),
        ]);
        set({ profile, contacts, network });
      },

      async refreshNetwork() {
        if (!insideShell()) return;
        set({ network: await api.getNetworkStatus() });
      },

      setAutoLockMinutes(minutes) {
        saveAutoLockMinutes(minutes);
        set({ autoLockMinutes: minutes });
      },

      setColorScheme(scheme) {
        applyColorScheme(scheme);
        set({ colorScheme: scheme });
      },

      setHighContrast(on) {
        applyHighContrast(on);
        set({ highContrast: on });
      },
    };
  });
}

export const useAppStore = createAppStore();
