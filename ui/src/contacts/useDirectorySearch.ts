import { useEffect, useState } from 'react';
import { nativeApi } from '../native';
import type { DirectoryPeerEntry } from '../native/types';

/** Typing pauses this long before the relay's directory is asked. */
export const DIRECTORY_SEARCH_DELAY_MS = 220;

/**
 * The relay directory's answer for a query: asked at once for a blank query, else after a short
 * pause; a newer query cancels the wait and drops the older answer. Without a relay nothing is
 * asked, and a failed search reads as no results.
 */
export function useDirectorySearch(active: boolean, query: string, relayUrl: string | null) {
  const [results, setResults] = useState<DirectoryPeerEntry[]>([]);
  const [searching, setSearching] = useState(false);

  useEffect(() => {
    if (!active) return;
    let current = true;
    const search = async () => {
      if (!relayUrl) {
        setResults([]);
        return;
      }
      setSearching(true);
      const found = await nativeApi.searchServerDirectory(query).catch(() => [] as DirectoryPeerEntry[]);
      if (!current) return;
      setResults(Array.isArray(found) ? found : []);
      setSearching(false);
    };
    const blank = query.trim() === '';
    const timer = blank ? undefined : setTimeout(() => void search(), DIRECTORY_SEARCH_DELAY_MS);
    if (blank) void search();
    return () => {
      current = false;
      clearTimeout(timer);
      setSearching(false);
    };
  }, [active, query, relayUrl]);

  return { results, searching };
}
