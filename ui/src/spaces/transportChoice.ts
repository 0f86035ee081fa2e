import { hostedRelayUrl } from '../native';
import type { RelayProbeDto, SpaceTransportPolicy } from '../native/types';

export const TRANSPORT_POLICIES: readonly SpaceTransportPolicy[] = ['zinthoral_server', 'hybrid', 'custom_server', 'lan_only'];

export interface TransportForm {
  policy: SpaceTransportPolicy;
  relayUrl: string;
  token: string;
  alsoLan: boolean;
}

/** The relay, token and LAN values a transport policy sends; hidden fields of other policies never leak. */
export function transportArguments(form: TransportForm): { relayUrl: string | null; relayToken: string | null; allowLanHybrid: boolean } {
  const custom = form.policy === 'custom_server';
  const token = form.token.trim();
  let relayUrl: string | null = hostedRelayUrl;
  if (custom) relayUrl = form.relayUrl.trim();
  else if (form.policy === 'lan_only') relayUrl = null;
  return {
    relayUrl,
    relayToken: custom && token !== '' ? token : null,
    allowLanHybrid: custom ? form.alsoLan : form.policy !== 'zinthoral_server',
  };
}

/** The address a relay test probes: the typed one for a self-hosted server, else the hosted one. */
export function probeUrl(form: TransportForm): string {
  return form.policy === 'custom_server' ? form.relayUrl.trim() : hostedRelayUrl;
}

export interface ProbeOutcome {
  ok: boolean;
  text: string;
}

/** The line a relay test shows. */
export function probeOutcome(
  answer: RelayProbeDto,
  t: (key: string, values?: Record<string, unknown>) => string,
  time: string,
): ProbeOutcome {
  if (answer.ok && answer.health) {
    return {
      ok: true,
      text: t('network.probeSuccess', { ms: answer.latency_ms ?? 0, online: answer.health.online_connections, time }),
    };
  }
  return { ok: false, text: answer.error ?? t('network.probeUnreachableTitle') };
}
