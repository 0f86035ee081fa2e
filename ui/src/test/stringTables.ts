import { stringTables } from '../i18n';

/** The entry a dotted key names in one table: its text, a section, or undefined when there is none. */
export function tableEntry(language: keyof typeof stringTables, key: string): unknown {
  return key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], stringTables[language]);
}
