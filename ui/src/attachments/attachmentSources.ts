import { useEffect, useReducer, useState, type RefObject } from 'react';
import { fetchAttachmentContent } from '../native';

// The contents of attachments the page shows or plays, as object URLs. Rows carry no file
// contents: a view holds the content while it is near the screen and lets go when it leaves, and
// the last to let go aborts the fetch or revokes the URL, so the page keeps the bytes of what is
// on screen only, however many photos a conversation has.

export interface AttachmentSourceState {
  /** An object URL of the content; null while it loads, after a failure, or when not held. */
  url: string | null;
  /** The native side's refusal, for the view to show. */
  error: string | null;
}

export interface AttachmentSources {
  /**
   * Holds the content of attachment `id`, fetching it on the first hold; `onChange` hears when it
   * arrives or fails. Returns the release; call it once.
   */
  hold(id: string, mimeType: string, onChange: () => void): () => void;
  state(id: string): AttachmentSourceState;
  /** How many contents are held (fetching or fetched). */
  heldCount(): number;
}

export type FetchContent = (id: string, signal: AbortSignal) => Promise<Blob>;

export interface ObjectUrls {
  create(blob: Blob): string;
  revoke(url: string): void;
}

const NOT_HELD: AttachmentSourceState = { url: null, error: null };

interface Entry {
  listeners: Set<() => void>;
  abort: AbortController;
  state: AttachmentSourceState;
}

const errorText = (reason: unknown) => (typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason));

export function createAttachmentSources(fetchContent: FetchContent, urls: ObjectUrls): AttachmentSources {
  const entries = new Map<string, Entry>();

  const settle = (entry: Entry, state: AttachmentSourceState) => {
    entry.state = state;
    for (const listener of [...entry.listeners]) listener();
  };

  const load = (id: string, mimeType: string, entry: Entry) => {
    fetchContent(id, entry.abort.signal).then(
      // The bytes keep the type the row names: the shell serves them as a generic type.
      (blob) => {
        if (entry.abort.signal.aborted) return;
        settle(entry, { url: urls.create(blob.slice(0, blob.size, mimeType)), error: null });
      },
      (reason: unknown) => {
        if (!entry.abort.signal.aborted) settle(entry, { url: null, error: errorText(reason) });
      },
    );
  };

  return {
    hold(id, mimeType, onChange) {
      let entry = entries.get(id);
      if (!entry) {
        entry = { listeners: new Set(), abort: new AbortController(), state: NOT_HELD };
        entries.set(id, entry);
        load(id, mimeType, entry);
      }
      const held = entry;
      // A listener of its own per hold, so two views of one photo each count.
      const listener = () => onChange();
      held.listeners.add(listener);
      return () => {
        if (!held.listeners.delete(listener) || held.listeners.size > 0) return;
        entries.delete(id);
        held.abort.abort();
        if (held.state.url !== null) urls.revoke(held.state.url);
      };
    },
    state: (id) => entries.get(id)?.state ?? NOT_HELD,
    heldCount: () => entries.size,
  };
}

/** The page's contents, fetched from the shell. */
export const pageAttachmentSources = createAttachmentSources((id, signal) => fetchAttachmentContent(id, signal), {
  create: (blob) => URL.createObjectURL(blob),
  revoke: (url) => URL.revokeObjectURL(url),
});

/** The content of an attachment while `wanted`, held from `sources` and released when no longer wanted. */
export function useAttachmentSource(
  id: string,
  mimeType: string,
  wanted: boolean,
  sources: AttachmentSources = pageAttachmentSources,
): AttachmentSourceState {
  const [, changed] = useReducer((n: number) => n + 1, 0);
  useEffect(() => (wanted ? sources.hold(id, mimeType, changed) : undefined), [id, mimeType, wanted, sources]);
  return wanted ? sources.state(id) : NOT_HELD;
}

/** How far beyond its list's visible part a view still counts as near (about a screen of rows). */
export const NEAR_VIEW_MARGIN_PX = 400;

/**
 * Whether the element is within NEAR_VIEW_MARGIN_PX of the visible part of the list that scrolls
 * it (its nearest ".scroller"; the window when none). Where the browser cannot tell, it counts as
 * near.
 */
export function useNearView(ref: RefObject<Element | null>): boolean {
  const observable = typeof IntersectionObserver !== 'undefined';
  const [near, setNear] = useState(!observable);
  useEffect(() => {
    const element = ref.current;
    if (!element || !observable) return;
    const observer = new IntersectionObserver((entries) => setNear(entries[entries.length - 1]!.isIntersecting), {
      root: element.closest('.scroller'),
      rootMargin: `${NEAR_VIEW_MARGIN_PX}px 0px`,
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref, observable]);
  return near;
}
