// Times and dates of message lists. Clock times follow the web view's locale; divider dates follow
// the page language.

const DAY_MS = 86_400_000;

// One formatter for every row: `toLocaleTimeString` builds a new one per call, which a long list feels.
const clockTime = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

export function formatMessageTime(ms: number): string {
  try {
    return clockTime.format(ms);
  } catch {
    return '';
  }
}

export function dateKey(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, '0')}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

export function dateDividerLabel(ms: number, today: string, yesterday: string, language: string, now = Date.now()): string {
  const key = dateKey(ms);
  if (key === dateKey(now)) return today;
  if (key === dateKey(now - DAY_MS)) return yesterday;
  try {
    return new Date(ms).toLocaleDateString(language, { day: 'numeric', month: 'short', year: 'numeric' });
  } catch {
    return key;
  }
}

/** The default file name of a transcript: letters, digits, "-" and "_" of the name, else "chat". */
export function transcriptFileName(name: string, extension: 'md' | 'json'): string {
  const base = name
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, '-')
    .replace(/^-/, '')
    .replace(/-$/, '');
  return `quorvane-${base || 'chat'}.${extension}`;
}
