import type { InitializeVaultInput, TransportMode } from '../native/types';

export const DEFAULT_DISPLAY_NAME = 'QuorUser';

/** The shortest backup passphrase the page accepts (the settings dialog checks the same). */
export const MIN_BACKUP_PASSPHRASE_LENGTH = 4;

export interface CreateFields {
  displayName: string;
  passphrase: string;
  transportMode: TransportMode;
  relayUrl: string;
  relayToken: string;
  startEmbedded: boolean;
}

const orNull = (text: string): string | null => {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
};

/** What a new identity is created with: trimmed texts, empties as null, no relay for LAN only. */
export function createVaultInput(fields: CreateFields): InitializeVaultInput {
  const lanOnly = fields.transportMode === 'lan_only';
  return {
    displayName: fields.displayName.trim() || DEFAULT_DISPLAY_NAME,
    passphrase: orNull(fields.passphrase),
    transportMode: fields.transportMode,
    relayUrl: lanOnly ? null : orNull(fields.relayUrl),
    relayToken: lanOnly ? null : orNull(fields.relayToken),
    startEmbeddedServer: !lanOnly && fields.startEmbedded,
  };
}

/** Passphrase length in characters (code points), after trimming. */
export function passphraseLength(text: string): number {
  return [...text.trim()].length;
}
