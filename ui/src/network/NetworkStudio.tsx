import { Check, Copy, LoaderCircle, RadioTower, Server, TriangleAlert, Wifi } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { ModalDialog } from '../components/ModalDialog';
import { hostedRelayUrl, localRelayUrl } from '../native';
import type { NetworkStatusDto, RelayProbeDto, TransportMode } from '../native/types';
import { deployCommandText, useNetworkStudio, type NetworkStudioModel } from './useNetworkStudio';

const MODES: { mode: TransportMode; label: string; desc: string }[] = [
  { mode: 'server_only', label: 'modes.serverOnly', desc: 'modes.serverOnlyDesc' },
  { mode: 'hybrid', label: 'modes.hybrid', desc: 'modes.hybridDesc' },
  { mode: 'lan_only', label: 'modes.lanOnly', desc: 'modes.lanOnlyDesc' },
];

/** Entries of the envelope feed shown; the native side sends the newest first. */
const FEED_LIMIT = 12;

function Spinner() {
  return <LoaderCircle size={14} className="spin" aria-hidden="true" />;
}

function PanelTitle(props: { icon: ReactNode; title: string; children?: ReactNode }) {
  return (
    <div className="network-panel-title">
      <h3>
        {props.icon}
        {props.title}
      </h3>
      {props.children}
    </div>
  );
}

function RelayStatePill({ network }: { network: NetworkStatusDto | null }) {
  const { t } = useTranslation();
  const state = network?.relay_state ?? 'unconfigured';
  const tone = state === 'connected' ? ' success' : state === 'connecting' ? ' warning' : '';
  return (
    <span className={`quor-pill${tone}`}>
      {t(`common.${state}`, { defaultValue: state })}
      {network?.server_transport ? ` · ${network.server_transport}` : ''}
    </span>
  );
}

function ProbeView({ model, probe }: { model: NetworkStudioModel; probe: RelayProbeDto }) {
  const { t } = useTranslation();
  if (probe.ok && probe.health) {
    return (
      <span className="quor-pill success network-probe-ok">
        {t('network.probeSuccess', { ms: probe.latency_ms ?? 0, online: probe.health.online_connections, time: model.probeTime })}
        {probe.health.token_required ? ` · ${t('network.probeTokenRequired')}` : ''}
      </span>
    );
  }
  const kind = probe.error_kind;
  const [title, desc] =
    kind === 'route_not_deployed'
      ? ['network.probeNotDeployedTitle', 'network.probeNotDeployedDesc']
      : kind === 'auth_required'
        ? ['network.probeAuthRequiredTitle', 'network.probeAuthRequiredDesc']
        : ['network.probeUnreachableTitle', 'network.probeUnreachableDesc'];
  return (
    <div className="warning-card network-probe-card" role="status">
      <TriangleAlert size={18} aria-hidden="true" style={{ flex: 'none' }} />
      <div className="network-warning-body">
        <strong>{t(title)}</strong>
        <span>{t(desc)}</span>
        {kind !== 'auth_required' && (
          <div className="network-row">
            <button type="button" className="quor-btn quor-btn-primary" disabled={model.busy} onClick={() => void model.startBuiltin()}>
              <Server size={15} aria-hidden="true" />
              {t('network.quickStartEmbedded')}
            </button>
            {kind === 'route_not_deployed' && (
              <button type="button" className="quor-btn" onClick={() => void model.copy('deployCmd', deployCommandText)}>
                {model.copied === 'deployCmd' ? <Check size={15} aria-hidden="true" /> : <Copy size={15} aria-hidden="true" />}
                {model.copied === 'deployCmd' ? t('sidebar.copied') : t('network.copyDeployCmd')}
              </button>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

function ModePanel({ model }: { model: NetworkStudioModel }) {
  const { t } = useTranslation();
  const shown = MODES.find((m) => m.mode === model.mode) ?? MODES[0]!;
  return (
    <section className="glass-panel">
      <h3 className="network-panel-heading">{t('modes.label')}</h3>
      <div className="mode-grid">
        {MODES.map(({ mode, label }) => (
          <button
            key={mode}
            type="button"
            className={`mode-card${model.mode === mode ? ' is-active' : ''}`}
            aria-pressed={model.mode === mode}
            disabled={model.busy}
            onClick={() => void model.chooseMode(mode)}
          >
            {t(label)}
          </button>
        ))}
      </div>
      <p className="field-hint">{t(shown.desc)}</p>
    </section>
  );
}

function RelayPanel({ model }: { model: NetworkStudioModel }) {
  const { t } = useTranslation();
  const { relayUrl, relayToken } = model.fields;
  return (
    <section className="glass-panel">
      <PanelTitle icon={<Server size={16} aria-hidden="true" />} title={t('network.externalRelayTitle')}>
        <RelayStatePill network={model.network} />
      </PanelTitle>
      <div className="network-row">
        <button type="button" className={`quor-btn${relayUrl === hostedRelayUrl ? ' quor-btn-primary' : ''}`} onClick={() => model.setRelayUrl(hostedRelayUrl)}>
          1. {t('network.presetZinthorCloud')}
        </button>
        <button type="button" className={`quor-btn${relayUrl === localRelayUrl ? ' quor-btn-accent' : ''}`} onClick={() => model.setRelayUrl(localRelayUrl)}>
          2. {t('network.presetZinthorLocal')}
        </button>
      </div>
      <div className="network-row">
        <input
          type="url"
          className="quor-input mono network-grow"
          aria-label={t('network.externalRelayTitle')}
          placeholder={hostedRelayUrl}
          value={relayUrl}
          onChange={(e) => model.setRelayUrl(e.target.value)}
        />
        <button type="button" className="quor-btn" disabled={model.busy || relayUrl.trim() === ''} onClick={() => void model.testRelay()}>
          {model.step === t('network.testingStep1') ? <Spinner /> : <RadioTower size={15} aria-hidden="true" />}
          {t('network.testConnection')}
        </button>
        <button type="button" className="quor-btn quor-btn-primary" disabled={model.busy} onClick={() => void model.saveRelay()}>
          {t('network.saveRelay')}
        </button>
      </div>
      <div className="network-row">
        <input
          type="password"
          className="quor-input network-grow"
          aria-label={t('network.serverTokenLabel')}
          placeholder={t('network.serverTokenPlaceholder')}
          autoComplete="off"
          value={relayToken}
          onChange={(e) => model.setRelayToken(e.target.value)}
        />
        {model.profile?.has_relay_token && (
          <button type="button" className="quor-btn" onClick={() => void model.clearToken()}>
            {t('network.clearToken')}
          </button>
        )}
      </div>
      {model.step !== null && (
        <span className="quor-pill accent network-status-pill" role="status">
          <Spinner />
          {model.step}
        </span>
      )}
      {model.step === null && model.result !== null && (
        <span className="quor-pill success network-status-pill" role="status">
          {model.result}
        </span>
      )}
      {model.step === null && model.probe !== null && <ProbeView model={model} probe={model.probe} />}
      <label className="check-row">
        <input type="checkbox" checked={model.profile?.server_discoverable !== false} onChange={() => void model.toggleDiscoverable()} />
        {t('network.discoverableToggle')}
      </label>
      <p className="field-hint mono">{t('network.externalRelayHint')}</p>
    </section>
  );
}

function BuiltinPanel({ model }: { model: NetworkStudioModel }) {
  const { t } = useTranslation();
  const network = model.network;
  const health = network?.embedded_relay_running ? network.embedded_relay_health : null;
  return (
    <section className="glass-panel">
      <PanelTitle icon={<Server size={16} aria-hidden="true" />} title={t('network.embeddedTitle')}>
        {network?.embedded_relay_running && <span className="quor-pill success">{t('network.runningAt')}</span>}
      </PanelTitle>
      <p className="field-hint">{t('network.embeddedDesc')}</p>
      {network && health ? (
        <>
          {network.embedded_relay_lan_url && (
            <div className="lan-peer-card network-lan-card">
              <div className="network-grow">
                <div className="field-label">{t('network.lanShareUrl')}</div>
                <span className="mono network-accent">{network.embedded_relay_lan_url}</span>
              </div>
              <button type="button" className="quor-btn" onClick={() => void model.copy('lanUrl', network.embedded_relay_lan_url ?? '')}>
                {model.copied === 'lanUrl' ? <Check size={15} aria-hidden="true" /> : <Copy size={15} aria-hidden="true" />}
                {model.copied === 'lanUrl' ? t('sidebar.copied') : t('network.copyUrl')}
              </button>
            </div>
          )}
          <span className="field-hint">
            {t('network.localUrl')}: <span className="mono">{network.embedded_relay_url ?? ''}</span>
          </span>
          <div className="stat-grid">
            {[
              ['network.relayPeers', health.registered_peers],
              ['network.relayOnline', health.online_connections],
              ['network.relayQueued', health.queued_envelopes],
            ].map(([label, value]) => (
              <div key={label} className="stat-box">
                <div className="stat-val">{value}</div>
                <div className="stat-lbl">{t(String(label))}</div>
              </div>
            ))}
          </div>
          <button type="button" className="quor-btn quor-btn-danger" disabled={model.busy} onClick={() => void model.stopBuiltin()}>
            {t('network.stopEmbedded')}
          </button>
        </>
      ) : (
        <div className="network-row">
          <input
            type="number"
            className="quor-input network-port"
            min={1024}
            max={65535}
            aria-label={t('network.embeddedPort')}
            value={model.fields.port}
            onChange={(e) => model.setPort(e.target.value)}
          />
          <input
            type="password"
            className="quor-input network-grow"
            aria-label={t('network.embeddedTokenPlaceholder')}
            placeholder={t('network.embeddedTokenPlaceholder')}
            autoComplete="off"
            value={model.fields.builtinToken}
            onChange={(e) => model.setBuiltinToken(e.target.value)}
          />
          <button type="button" className="quor-btn quor-btn-primary" disabled={model.busy} onClick={() => void model.startBuiltin()}>
            {t('network.startEmbedded')}
          </button>
        </div>
      )}
    </section>
  );
}

function LanPanel({ network }: { network: NetworkStatusDto | null }) {
  const { t } = useTranslation();
  const on = Boolean(network?.lan_endpoint);
  const endpoint = network?.lan_share_endpoint || network?.lan_endpoint;
  return (
    <section className="glass-panel">
      <PanelTitle icon={<Wifi size={16} aria-hidden="true" />} title={t('network.lanTitle')}>
        <span className={`quor-pill${on ? ' success' : ''}`}>
          {t('network.lanEnabled')}: {on ? 'ON' : 'OFF'}
        </span>
      </PanelTitle>
      <p className="field-hint">{t('network.lanDesc')}</p>
      {endpoint && (
        <span className="field-hint">
          {t('network.lanEndpoint')}: <span className="mono network-accent">{endpoint}</span>
        </span>
      )}
    </section>
  );
}

function EnvelopeFeed({ network }: { network: NetworkStatusDto | null }) {
  const { t } = useTranslation();
  const entries = network?.recent_envelopes ?? [];
  return (
    <details className="glass-panel network-feed">
      <summary>
        {t('network.auditTitle')} ({entries.length})
      </summary>
      {entries.length === 0 ? (
        <p className="field-hint">{t('network.auditEmpty')}</p>
      ) : (
        // A duplicate delivery repeats its envelope id, so the position keeps the rows apart.
        entries.slice(0, FEED_LIMIT).map((e, index) => (
          <div key={`${index}:${e.id}`} className="proof-wire">
            [{e.direction.toUpperCase()} · {e.transport.toUpperCase()} · {e.payload_bytes}B] {e.payload_preview_b64}
          </div>
        ))
      )}
    </details>
  );
}

/** The network dialog: transport mode, relay, built-in server, LAN node and the envelope feed. */
export function NetworkStudio() {
  const { t } = useTranslation();
  const model = useNetworkStudio();
  return (
    <ModalDialog open={model.open} title={t('network.title')} icon={<RadioTower size={18} aria-hidden="true" />} onClose={model.close}>
      <ModePanel model={model} />
      <RelayPanel model={model} />
      <BuiltinPanel model={model} />
      <LanPanel network={model.network} />
      <EnvelopeFeed network={model.network} />
      {model.error && <div className="error-box">{model.error}</div>}
    </ModalDialog>
  );
}
