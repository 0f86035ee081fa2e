// The page's visible texts looked up by key in its own translation tables, so the tests
// follow the wording wherever the tables change it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { repoRoot } from './harness.mjs';

function table(language) {
  return JSON.parse(readFileSync(join(repoRoot, 'ui', 'src', 'i18n', 'locales', `${language}.json`), 'utf8'));
}

const escapeForPattern = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// `t(key, values)` as the page renders it; `t.pattern(key)` matches it with any values.
export function textsOf(language = 'en') {
  const strings = table(language);
  const raw = (key) => {
    const found = key.split('.').reduce((node, part) => node?.[part], strings);
    if (typeof found !== 'string') throw new Error(`no text ${key} in ${language}.json`);
    return found;
  };
  // A count picks the plural form the tables hold for it, as i18next does.
  const plurals = new Intl.PluralRules(language);
  const lookup = (key, values) => {
    if (typeof values.count === 'number') {
      const form = `${key}_${plurals.select(values.count)}`;
      if (typeof form.split('.').reduce((node, part) => node?.[part], strings) === 'string') return raw(form);
    }
    return raw(key);
  };
  const t = (key, values = {}) => lookup(key, values).replace(/\{\{(\w+)\}\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
  t.pattern = (key) => new RegExp(raw(key).split(/\{\{\w+\}\}/).map(escapeForPattern).join('.*?'));
  return t;
}

export const t = textsOf('en');
