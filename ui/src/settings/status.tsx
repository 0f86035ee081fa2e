import type { Status } from './settingsDialogStore';

export function formatStatusTime(date = new Date()): string {
  try {
    return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  } catch {
    return '';
  }
}

export function StatusLine({ status }: { status: Status | null }) {
  if (!status) return null;
  return (
    <span className={`status-inline ${status.kind}`} role={status.kind === 'err' ? 'alert' : 'status'}>
      {status.text}
    </span>
  );
}
