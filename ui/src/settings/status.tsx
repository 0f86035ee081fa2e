import { useCallback, useState } from 'react';
import { failureText } from '../attachments/attachmentFiles';

export interface Status {
  kind: 'ok' | 'err';
  text: string;
}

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

/** One panel's busy flag and status line; a native failure shows its own text. */
export function usePanelAction() {
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<Status | null>(null);
  const run = useCallback(async (action: () => Promise<string | null>) => {
    setBusy(true);
    try {
      const ok = await action();
      if (ok !== null) setStatus({ kind: 'ok', text: ok });
    } catch (reason) {
      setStatus({ kind: 'err', text: failureText(reason) });
    } finally {
      setBusy(false);
    }
  }, []);
  const fail = useCallback((text: string) => setStatus({ kind: 'err', text }), []);
  return { busy, status, setStatus, run, fail };
}
