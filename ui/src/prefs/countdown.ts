/** Time left until a disappearing message expires, as "59s", "2m", "2h" or "7d" (rounded up). */
export function formatCountdown(expiresAtMs: number, nowMs: number = Date.now()): string {
  const s = Math.max(0, Math.ceil((expiresAtMs - nowMs) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3_600) return `${Math.ceil(s / 60)}m`;
  if (s < 86_400) return `${Math.ceil(s / 3_600)}h`;
  return `${Math.ceil(s / 86_400)}d`;
}
