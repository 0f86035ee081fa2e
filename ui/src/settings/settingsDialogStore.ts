import { create } from 'zustand';
import { failureText } from '../attachments/attachmentFiles';
import type { DeviceTransferOffer, TransferEndReason, TransferEndedEventDto, VaultStorageStats } from '../native/types';
import { useAppStore } from '../store/appStore';

// The settings dialog's own state. The dialog draws nothing while closed, so what it must show again
// when reopened (status lines, a running transfer with its link, code and Stop, what was typed, the
// fold-outs left open) lives here, and actions started in it finish here even if it closes meanwhile.

export interface Status {
  kind: 'ok' | 'err';
  text: string;
}

export type SettingsPanel = 'name' | 'passphrase' | 'backup' | 'transfer' | 'prekeys' | 'storage';

export interface PanelState {
  busy: boolean;
  status: Status | null;
}

export type PassphraseField = 'current' | 'next' | 'confirm';

export interface SettingsDialogState {
  panels: Record<SettingsPanel, PanelState>;
  passphrase: Record<PassphraseField, string>;
  backupPassphrase: string;
  backupRunning: 'export' | 'restore' | null;
  transferOffer: DeviceTransferOffer | null;
  /** When the held offer's server stops at the latest (ms since the epoch, this page's clock). */
  transferEndsAt: number | null;
  /** Why the held offer's server stopped; null while it serves. */
  transferEnded: TransferEndReason | null;
  stats: VaultStorageStats | null;
  /** Fold-outs the user opened. */
  openFolds: Readonly<Record<string, boolean>>;
}

export interface SettingsDialogActions {
  /**
   * Runs a panel's action with its busy flag; the action answers its success text (null for none)
   * and a failure shows its own text. The result lands here even when the dialog closed meanwhile.
   */
  run(panel: SettingsPanel, action: () => Promise<string | null>): Promise<void>;
  setStatus(panel: SettingsPanel, status: Status | null): void;
  setPassphraseField(field: PassphraseField, value: string): void;
  clearPassphraseFields(): void;
  setBackupPassphrase(value: string): void;
  setBackupRunning(kind: 'export' | 'restore' | null): void;
  /** Holds a fresh offer (it ends `expires_in_secs` from now), or drops it. */
  setTransferOffer(offer: DeviceTransferOffer | null): void;
  /** The program says an offer's server stopped; only the held offer is concerned. */
  noteTransferEnded(ended: TransferEndedEventDto): void;
  setStats(stats: VaultStorageStats): void;
  setFoldOpen(fold: string, open: boolean): void;
  reset(): void;
}

export type SettingsDialogStore = SettingsDialogState & SettingsDialogActions;

const idle: PanelState = { busy: false, status: null };

const initialState = (): SettingsDialogState => ({
  panels: { name: idle, passphrase: idle, backup: idle, transfer: idle, prekeys: idle, storage: idle },
  passphrase: { current: '', next: '', confirm: '' },
  backupPassphrase: '',
  backupRunning: null,
  transferOffer: null,
  transferEndsAt: null,
  transferEnded: null,
  stats: null,
  openFolds: {},
});

/** Builds the dialog's store; it starts afresh whenever the vault locks, as the dialog did. */
export function createSettingsDialogStore(app: typeof useAppStore = useAppStore) {
  const store = create<SettingsDialogStore>()((set, get) => {
    const updatePanel = (panel: SettingsPanel, change: Partial<PanelState>) =>
      set((s) => ({ panels: { ...s.panels, [panel]: { ...s.panels[panel], ...change } } }));
    return {
      ...initialState(),

      async run(panel, action) {
        updatePanel(panel, { busy: true });
        try {
          const ok = await action();
          if (ok !== null) updatePanel(panel, { status: { kind: 'ok', text: ok } });
        } catch (reason) {
          updatePanel(panel, { status: { kind: 'err', text: failureText(reason) } });
        } finally {
          updatePanel(panel, { busy: false });
        }
      },

      setStatus: (panel, status) => updatePanel(panel, { status }),
      setPassphraseField: (field, value) => set((s) => ({ passphrase: { ...s.passphrase, [field]: value } })),
      clearPassphraseFields: () => set({ passphrase: initialState().passphrase }),
      setBackupPassphrase: (backupPassphrase) => set({ backupPassphrase }),
      setBackupRunning: (backupRunning) => set({ backupRunning }),
      setTransferOffer: (transferOffer) =>
        set({
          transferOffer,
          transferEndsAt: transferOffer ? Date.now() + transferOffer.expires_in_secs * 1000 : null,
          transferEnded: null,
        }),
      noteTransferEnded: ({ lan_url, reason }) => {
        if (get().transferOffer?.lan_url === lan_url) set({ transferEnded: reason });
      },
      setStats: (stats) => set({ stats }),
      setFoldOpen: (fold, open) => {
        if ((get().openFolds[fold] ?? false) !== open) set((s) => ({ openFolds: { ...s.openFolds, [fold]: open } }));
      },
      reset: () => set(initialState()),
    };
  });
  // What was typed and shown belongs to the vault that was open.
  app.subscribe((s, prev) => {
    if (prev.vaultStatus?.unlocked === true && s.vaultStatus?.unlocked !== true) store.getState().reset();
  });
  return store;
}

export const useSettingsDialogStore = createSettingsDialogStore();

/** One panel's busy flag and status line, with the store's actions bound to that panel. */
export function usePanel(panel: SettingsPanel) {
  const state = useSettingsDialogStore((s) => s.panels[panel]);
  const { run, setStatus } = useSettingsDialogStore.getState();
  return {
    busy: state.busy,
    status: state.status,
    run: (action: () => Promise<string | null>) => run(panel, action),
    fail: (text: string) => setStatus(panel, { kind: 'err', text }),
    setStatus: (status: Status | null) => setStatus(panel, status),
  };
}
