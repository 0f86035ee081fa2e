// The only module that touches the object the desktop shell installs on the window before any
// page script runs. Everything else reaches the native side through the bindings built on this.

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenFileDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
}

export interface SaveFileDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export type Unsubscribe = () => void;

/** The page object of the shell (the web-view window and the loopback bridge install the same). */
export interface ShellPageObject {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): Promise<() => void>;
  setTitle(title: string): Promise<void>;
  openFileDialog(options: OpenFileDialogOptions): Promise<string | string[] | null>;
  saveFileDialog(options: SaveFileDialogOptions): Promise<string | null>;
  openUrl(url: string): Promise<void>;
  /** Headers the page's own fetches from the shell carry: the browser bridge's session proof. */
  readonly requestHeaders?: Readonly<Record<string, string>>;
}

const PAGE_OBJECT_KEY = '__QUORVANE__';

/** The text a call fails with when the browser bridge's connection closed before its answer. */
export const CONNECTION_CLOSED_ERROR = 'connection to Quorvane closed';

/** Sent by the browser bridge when its connection to the program closed or could not be opened. */
export const DISCONNECTED_EVENT = 'quorvane:disconnected';

/** Sent by the browser bridge when its connection to the program is back: events may have been missed meanwhile. */
export const RECONNECTED_EVENT = 'quorvane:reconnected';

/** The text a command call fails with when the page runs in an ordinary browser. */
export const OUTSIDE_SHELL_ERROR = 'The Quorvane desktop application is required for this action.';

/** True when the page runs inside the shell (its page object is on the window). */
export function isInsideShell(): boolean {
  return typeof window !== 'undefined' && PAGE_OBJECT_KEY in window;
}

function pageObject(): ShellPageObject | null {
  if (!isInsideShell()) return null;
  return (window as unknown as Record<string, ShellPageObject>)[PAGE_OBJECT_KEY] ?? null;
}

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/** Keys whose value is undefined are left out; the native side reads them as absent. */
function withoutUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const sent: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) sent[key] = value;
  }
  return sent;
}

/**
 * Invokes a native command. Resolves with its JSON result; rejects with the native error text
 * (always a string), or at once when the page runs outside the shell.
 */
export function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = pageObject();
  if (shell === null) return Promise.reject(OUTSIDE_SHELL_ERROR);
  let pending: Promise<unknown>;
  try {
    pending = shell.invoke(command, withoutUndefined(args));
  } catch (reason) {
    return Promise.reject(errorText(reason));
  }
  return pending.then(
    (result) => result as T,
    (reason: unknown) => Promise.reject(errorText(reason)),
  );
}

/** Where both shells serve one stored attachment's content, on the page's own origin. */
export const ATTACHMENT_ROUTE = '/__quorvane/attachment/';

/**
 * Why the shell gave no attachment content: `gone` (no such complete file, or its message expired
 * or was deleted), `locked` (the vault is), `busy` (too many reads at once, or no answer at all:
 * worth asking again shortly), `failed` (anything else).
 */
export type AttachmentRefusal = 'gone' | 'locked' | 'busy' | 'failed';

const REFUSAL_OF_STATUS: Readonly<Record<number, AttachmentRefusal>> = { 404: 'gone', 423: 'locked', 503: 'busy' };

/**
 * The content of one complete attachment of the open vault, fetched when the page shows or plays
 * it (lists carry no file contents). Rejects with an `AttachmentRefusal`, with the abort when
 * `signal` ends it, or at once (`failed`) when the page runs outside the shell.
 */
export async function fetchAttachmentContent(attachmentId: string, signal?: AbortSignal): Promise<Blob> {
  const shell = pageObject();
  if (shell === null) throw 'failed' satisfies AttachmentRefusal;
  let response: Response;
  try {
    response = await fetch(ATTACHMENT_ROUTE + encodeURIComponent(attachmentId), {
      signal,
      cache: 'no-store',
      headers: { ...shell.requestHeaders },
    });
  } catch (reason) {
    if (signal?.aborted) throw reason;
    throw 'busy' satisfies AttachmentRefusal;
  }
  if (!response.ok) {
    await response.body?.cancel().catch(() => {});
    throw REFUSAL_OF_STATUS[response.status] ?? ('failed' satisfies AttachmentRefusal);
  }
  return response.blob();
}

const doNothing: Unsubscribe = () => {};

/**
 * Listens to a named page event. Outside the shell nothing is registered and the returned
 * unsubscribe does nothing.
 */
export async function listenEvent(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe> {
  const shell = pageObject();
  if (shell === null) return doNothing;
  const unlisten = await shell.listen(event, handler);
  let active = true;
  // The shell's unlisten may not tolerate a second call; callers may unsubscribe more than once.
  return () => {
    if (!active) return;
    active = false;
    unlisten();
  };
}

/** Sets the native window title; failures and the browser preview are ignored. */
export function setWindowTitle(title: string): void {
  const shell = pageObject();
  if (shell === null) return;
  try {
    void shell.setTitle(title).catch(() => {});
  } catch {
    // a missing title facility must not break the page
  }
}

/** Shows the native open dialog for one file; resolves to its path or null (cancel, preview mode). */
export async function openFileDialog(options: OpenFileDialogOptions): Promise<string | null> {
  const shell = pageObject();
  if (shell === null) return null;
  const chosen = await shell.openFileDialog(Object.freeze({ ...options, multiple: false, directory: false }));
  return typeof chosen === 'string' ? chosen : null;
}

/** Shows the native save dialog; resolves to the chosen path or null (cancel, preview mode). */
export async function saveFileDialog(options: SaveFileDialogOptions): Promise<string | null> {
  const shell = pageObject();
  if (shell === null) return null;
  const chosen = await shell.saveFileDialog(Object.freeze({ ...options }));
  return typeof chosen === 'string' && chosen !== '' ? chosen : null;
}

/**
 * Opens a web link in the system browser inside the shell, or in a new browser window outside it.
 * Only http and https links leave the page.
 */
export function openExternalUrl(url: string): void {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return;
  const shell = pageObject();
  if (shell === null) {
    window.open(parsed.href, '_blank', 'noopener,noreferrer');
    return;
  }
  void shell.openUrl(parsed.href).catch(() => {});
}
