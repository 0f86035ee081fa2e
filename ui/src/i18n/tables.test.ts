import { describe, expect, it } from 'vitest';
import { stringTables } from '.';

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ''): [string, string][] {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === 'string' ? [[prefix + name, value] as [string, string]] : flatten(value, `${prefix}${name}.`),
  );
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1] ?? '').sort();
}

const en = flatten(stringTables.en as Tree);
const tr = flatten(stringTables.tr as Tree);

const PLACEHOLDER_NAMES = [
  'time', 'count', 'epoch', 'total', 'delivered', 'channel', 'ms', 'size', 'policy', 'role',
  'url', 'online', 'resolved', 'name', 'n', 'received', 'before', 'after', 'cleaned', 'secs', 'peer', 'confirmed', 'message',
];

describe('string tables', () => {
  it('hold 540 keys in 25 sections', () => {
    expect(en).toHaveLength(540);
    expect(Object.keys(stringTables.en)).toHaveLength(25);
  });

  it('use exactly the known placeholder names', () => {
    const used = new Set(en.flatMap(([, text]) => placeholders(text)));
    expect([...used].sort()).toEqual([...PLACEHOLDER_NAMES].sort());
  });

  it('hold the same keys in the same order', () => {
    expect(tr.map(([key]) => key)).toEqual(en.map(([key]) => key));
  });

  it('use the same placeholders in both languages', () => {
    const trByKey = new Map(tr);
    for (const [key, text] of en) {
      expect(placeholders(trByKey.get(key) ?? ''), key).toEqual(placeholders(text));
    }
  });

  it('hold no empty texts and no markup', () => {
    for (const [key, text] of [...en, ...tr]) {
      expect(text.trim(), key).not.toBe('');
      expect(text, key).not.toMatch(/<[a-z/!]/i);
    }
  });
});
