import { describe, expect, it } from 'vitest';
import { stringTables } from '.';
import { tableEntry } from '../test/stringTables';

// Every literal key the components look up must exist in the tables.
const sources = import.meta.glob(['../**/*.tsx', '!../**/*.test.tsx'], { query: '?raw', import: 'default', eager: true }) as Record<
  string,
  string
>;

describe('keys used by components', () => {
  it('exist in the tables', () => {
    // Any quoted "section.entry" text whose section is a table section counts as a key.
    const sections = Object.keys(stringTables.en).join('|');
    const keyLiteral = new RegExp(`'((?:${sections})\\.[\\w.]+)'`, 'g');
    const used = new Set<string>();
    for (const text of Object.values(sources)) {
      for (const m of text.matchAll(keyLiteral)) used.add(m[1]!);
    }
    expect(used.size).toBeGreaterThan(20);
    const missing = [...used].filter((key) => typeof tableEntry('en', key) !== 'string');
    expect(missing).toEqual([]);
  });
});
