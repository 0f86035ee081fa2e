import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { copyTextToClipboard } from '../components/clipboard';
import { useFlash } from '../components/useFlash';
import { hostedRelayUrl, nativeApi } from '../native';
import type { RelayProbeDto, TransportMode } from '../native/types';
import { formatStatusTime } from '../settings/status';
import { useAppStore } from '../store/appStore';

/** How often the open dialog re-reads the network status. */
export const NETWORK_POLL_MS = 3_000;
export const DEFAULT_BUILTIN_PORT = 49160;
const COPIED_MS = 1_800;

/**
 * The command that serves the relay routes on one's own server; the dialog only copies it. It
 * runs an installed relay program and fetches nothing.
 */
export const deployCommandText = 'quorvane-relay --bind 0.0.0.0 --port 49160 --route /api/quorvane';

export type CopyTarget = 'deployCmd' | 'lanUrl';

/** The port field as a port: empty, not a number or 0 fall back to the default. */
export function builtinPort(field: string): number {
  const value = Math.trunc(Number(field.trim()));
  return Number.isFinite(value) && value !== 0 ? value : DEFAULT_BUILTIN_PORT;
}

function errorText(reason: unknown): string {
  return typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason);
}

interface RunOptions {
  step?: string;
  /** Failures of quiet actions are not shown. */
  quiet?: boolean;
}

/** State and actions of the network dialog; the dialog component only renders them. */
export function useNetworkStudio(api: Pick<typeof nativeApi, 'testRelayServer'> = nativeApi) {
  const { t } = useTranslation();
  const open = useAppStore((s) => s.activeModal === 'network');
  const profile = useAppStore((s) => s.profile);
  const network = useAppStore((s) => s.network);
  const app = useAppStore.getState;

  const [port, setPort] = useState(String(DEFAULT_BUILTIN_PORT));
  const [builtinToken, setBuiltinToken] = useState('');
  const [relayUrl, setRelayUrl] = useState(hostedRelayUrl);
  const [relayToken, setRelayToken] = useState('');
  const [probe, setProbe] = useState<RelayProbeDto | null>(null);
  const [probeTime, setProbeTime] = useState('');
  const [step, setStep] = useState<string | null>(null);
  // Kept as a table key with its values, so the line follows a change of language.
  const [result, setResult] = useState<{ key: string; values: Record<string, unknown> } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, flashCopied] = useFlash<CopyTarget>(COPIED_MS);

  const profilePort = profile?.embedded_relay_port;
  const profileRelayUrl = profile?.relay_url;
  useEffect(() => {
    if (!open) return;
    setPort(String(profilePort ?? DEFAULT_BUILTIN_PORT));
    setRelayUrl(profileRelayUrl ? profileRelayUrl : hostedRelayUrl);
    const refresh = () => void useAppStore.getState().refreshNetwork().catch(() => {});
    refresh();
    const timer = setInterval(refresh, NETWORK_POLL_MS);
    return () => clearInterval(timer);
  }, [open, profilePort, profileRelayUrl]);

  const mode: TransportMode = network?.transport_mode ?? profile?.transport_mode ?? 'server_only';

  const run = useCallback(async (options: RunOptions, action: () => Promise<void>) => {
    setBusy(true);
    if (!options.quiet) setError(null);
    if (options.step) setStep(options.step);
    try {
      await action();
    } catch (reason) {
      if (!options.quiet) setError(errorText(reason));
    } finally {
      setBusy(false);
      if (options.step) setStep(null);
    }
  }, []);

  const now = () => formatStatusTime();

  async function probeRelay(url: string, token: string | null): Promise<RelayProbeDto> {
    const answer = await api.testRelayServer(url, token);
    setProbe(answer);
    setProbeTime(now());
    return answer;
  }

  const chooseMode = (next: TransportMode) =>
    run({ step: t('network.savingStep1') }, async () => {
      const needsRelay = next !== 'lan_only' && !profile?.relay_url;
      await app().updateSettings({ transportMode: next, ...(needsRelay ? { relayUrl: hostedRelayUrl } : {}) });
      setResult({ key: 'network.savedLocally', values: { time: now() } });
    });

  const testRelay = () => {
    const url = relayUrl.trim();
    if (url === '') return Promise.resolve();
    setResult(null);
    return run({ step: t('network.testingStep1') }, async () => {
      const answer = await probeRelay(url, relayToken.trim() || null);
      if (answer.ok && answer.resolved_url) setRelayUrl(answer.resolved_url);
    });
  };

  const saveRelay = () => {
    setResult(null);
    return run({ step: t('network.savingStep1') }, async () => {
      const url = relayUrl.trim();
      const token = relayToken.trim() || null;
      const transportMode: TransportMode = mode === 'lan_only' && url !== '' ? 'server_only' : mode;
      await app().updateSettings({ relayUrl: url, relayToken: token, transportMode });
      setRelayToken('');
      if (url === '') {
        setProbe(null);
        setResult({ key: 'network.savedLocally', values: { time: now() } });
        return;
      }
      setStep(t('network.savingStep2'));
      const answer = await probeRelay(url, token);
      if (answer.ok) setResult({ key: 'network.savedConnected', values: { ms: answer.latency_ms ?? 0, time: now() } });
    });
  };

  const startBuiltin = () => {
    setProbe(null);
    return run({ step: t('network.startingEmbeddedStep') }, async () => {
      const chosen = builtinPort(port);
      await app().startEmbeddedRelay(chosen, builtinToken.trim() || null, true);
      const url = `http://127.0.0.1:${chosen}`;
      setRelayUrl(url);
      setResult({ key: 'network.embeddedStartedResult', values: { url, time: now() } });
    });
  };

  const stopBuiltin = () =>
    run({}, async () => {
      await app().stopEmbeddedRelay();
      setResult({ key: 'network.embeddedStoppedResult', values: { time: now() } });
    });

  const clearToken = () =>
    run({ quiet: true }, async () => {
      await app().updateSettings({ clearRelayToken: true });
      setResult({ key: 'network.savedLocally', values: { time: now() } });
    });

  const toggleDiscoverable = () => {
    if (!profile) return Promise.resolve();
    return run({ quiet: true }, () => app().updateSettings({ serverDiscoverable: !profile.server_discoverable }));
  };

  const copy = async (target: CopyTarget, text: string) => {
    if (await copyTextToClipboard(text)) flashCopied(target);
  };

  return {
    open,
    profile,
    network,
    mode,
    fields: { port, builtinToken, relayUrl, relayToken },
    setPort,
    setBuiltinToken,
    setRelayUrl,
    setRelayToken,
    probe,
    probeTime,
    step,
    result: result && t(result.key, result.values),
    busy,
    error,
    copied,
    close: () => app().closeModal('network'),
    chooseMode,
    testRelay,
    saveRelay,
    startBuiltin,
    stopBuiltin,
    clearToken,
    toggleDiscoverable,
    copy,
  };
}

export type NetworkStudioModel = ReturnType<typeof useNetworkStudio>;
