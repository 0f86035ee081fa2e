import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  Lock,
  Maximize2,
  Mic,
  MicOff,
  Minimize2,
  MonitorUp,
  Phone,
  PhoneOff,
  ShieldCheck,
  SlidersHorizontal,
  Video,
  VideoOff,
  X,
} from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useShallow } from 'zustand/react/shallow';
import { formatClock } from '../polls/inBand';
import { useCallStore, type MediaDeviceOption } from './callStore';
import { useElapsedSeconds } from './useElapsedSeconds';
import { avatarLetters } from '../components/avatarLetters';

/** Points a media element at a stream and starts playback; a refused start is left alone. */
function bindMedia(element: HTMLMediaElement | null, stream: MediaStream | null): void {
  if (!element) return;
  if (element.srcObject !== stream) element.srcObject = stream;
  if (stream) element.play()?.catch(() => {});
}

function hasLiveVideo(stream: MediaStream | null): boolean {
  return stream?.getVideoTracks().some((t) => t.readyState === 'live') ?? false;
}

function DeviceRow(props: { icon: ReactNode; label: string; devices: MediaDeviceOption[]; selected: string; onPick: (id: string) => void }) {
  return (
    <label className="call-device-row">
      {props.icon}
      <select className="quor-input" aria-label={props.label} value={props.selected} onChange={(e) => props.onPick(e.target.value)}>
        {props.devices.map((d) => (
          <option key={d.deviceId} value={d.deviceId}>
            {d.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function CallErrorToast() {
  const { t } = useTranslation();
  const error = useCallStore((s) => s.error);
  const forceCleanup = useCallStore((s) => s.forceCleanup);
  if (!error) return null;
  return (
    <div className="call-error-toast" role="alert">
      <span>{error}</span>
      <button type="button" className="reaction-add-btn" aria-label={t('common.cancel')} onClick={forceCleanup}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

/** The overlay of the one call: ringing, connecting, connected or collapsed to a pill. */
export function CallDock() {
  const { t } = useTranslation();
  const call = useCallStore(
    useShallow((s) => ({
      phase: s.phase,
      peerName: s.peerName,
      peerVerified: s.peerVerified,
      media: s.media,
      muted: s.muted,
      cameraOff: s.cameraOff,
      screenSharing: s.screenSharing,
      minimized: s.minimized,
      connectedAtMs: s.connectedAtMs,
      dtlsFingerprintShort: s.dtlsFingerprintShort,
      localStream: s.localStream,
      remoteStream: s.remoteStream,
      remoteTrackRev: s.remoteTrackRev,
      audioDevices: s.audioDevices,
      videoDevices: s.videoDevices,
      selectedAudioId: s.selectedAudioId,
      selectedVideoId: s.selectedVideoId,
    })),
  );
  const actions = useCallStore.getState;
  const [drawerOpen, setDrawerOpen] = useState(false);
  const elapsed = useElapsedSeconds(call.phase === 'connected' ? call.connectedAtMs : null);

  const localVideo = useRef<HTMLVideoElement | null>(null);
  const remoteVideo = useRef<HTMLVideoElement | null>(null);
  const remoteAudio = useRef<HTMLAudioElement | null>(null);
  const { localStream, remoteStream } = call;
  const bindLocal = useCallback((el: HTMLVideoElement | null) => {
    localVideo.current = el;
    bindMedia(el, localStream);
  }, [localStream]);
  const bindRemoteVideo = useCallback((el: HTMLVideoElement | null) => {
    remoteVideo.current = el;
    bindMedia(el, remoteStream);
  }, [remoteStream]);
  const bindRemoteAudio = useCallback((el: HTMLAudioElement | null) => {
    remoteAudio.current = el;
    bindMedia(el, remoteStream);
  }, [remoteStream]);
  useEffect(() => {
    bindMedia(localVideo.current, localStream);
    bindMedia(remoteVideo.current, remoteStream);
    bindMedia(remoteAudio.current, remoteStream);
  }, [localStream, remoteStream, call.remoteTrackRev, call.minimized, call.cameraOff, call.media]);

  if (call.phase === 'idle') return <CallErrorToast />;

  const statusText = call.phase === 'connected' ? formatClock(elapsed) : t(`v11.state_${call.phase}`);
  const muteIcon = call.muted ? <MicOff size={16} color="var(--danger)" aria-hidden="true" /> : <Mic size={16} aria-hidden="true" />;
  const muteTitle = call.muted ? t('v11.unmuteMic') : t('v11.muteMic');
  const hiddenAudio = <audio ref={bindRemoteAudio} autoPlay playsInline hidden />;

  if (call.minimized && call.phase !== 'incoming') {
    return (
      <div className="call-mini-pill">
        {hiddenAudio}
        <span className={`call-live-dot${call.phase === 'connected' ? ' is-live' : ''}`} aria-hidden="true" />
        <strong className="call-peer-name">{call.peerName}</strong>
        <span className="mono" style={{ color: 'var(--accent)' }}>
          {statusText}
        </span>
        <button type="button" className="reaction-add-btn" title={muteTitle} aria-label={muteTitle} onClick={actions().toggleMute}>
          {muteIcon}
        </button>
        <button type="button" className="reaction-add-btn" title={t('v11.expandCall')} aria-label={t('v11.expandCall')} onClick={() => actions().setMinimized(false)}>
          <Maximize2 size={16} aria-hidden="true" />
        </button>
        <button type="button" className="reaction-add-btn danger" title={t('v11.hangup')} aria-label={t('v11.hangup')} onClick={() => void actions().hangup()}>
          <PhoneOff size={16} aria-hidden="true" />
        </button>
      </div>
    );
  }

  const remoteVideoLive = hasLiveVideo(remoteStream);
  const showVideoStage = call.media === 'video' || remoteVideoLive;
  const avatar = (
    <>
      <div className={`call-avatar-orb${call.phase === 'incoming' || call.phase === 'outgoing' ? ' is-ringing' : ''}`} aria-hidden="true">
        {avatarLetters(call.peerName)}
      </div>
      <span className="mono">{statusText}</span>
    </>
  );
  const showLocalPreview = hasLiveVideo(localStream) && !call.cameraOff;
  const toggleDrawer = () => {
    if (!drawerOpen) void actions().refreshMediaDevices();
    setDrawerOpen(!drawerOpen);
  };

  return (
    <section className="call-overlay-dock" role="dialog" aria-label={t('v11.callTitle')}>
      {hiddenAudio}
      <header className="call-overlay-head">
        <span className={`call-live-dot${call.phase === 'connected' ? ' is-live' : ''}`} aria-hidden="true" />
        <div className="call-peer">
          <div className="call-peer-line">
            <strong className="call-peer-name">{call.peerName}</strong>
            {call.peerVerified && <ShieldCheck size={15} color="var(--success)" aria-hidden="true" />}
          </div>
          <div className="call-badge-line">
            <Lock size={11} aria-hidden="true" />
            <span>{t('v11.e2eeCallBadge')}</span>
            {call.dtlsFingerprintShort && <span className="mono">· DTLS {call.dtlsFingerprintShort.slice(0, 8)}</span>}
          </div>
        </div>
        {call.phase !== 'incoming' && (
          <button type="button" className="quor-icon-btn" style={{ width: 30, height: 30 }} title={t('v11.minimizeCall')} aria-label={t('v11.minimizeCall')} onClick={() => actions().setMinimized(true)}>
            <Minimize2 size={15} aria-hidden="true" />
          </button>
        )}
      </header>

      <div className="call-stage">
        {showVideoStage ? (
          <>
            <video ref={bindRemoteVideo} className="call-remote-video" autoPlay playsInline muted />
            {!remoteVideoLive && <div className="call-audio-stage call-stage-overlay">{avatar}</div>}
            {showLocalPreview && <video ref={bindLocal} className="call-local-pip" autoPlay playsInline muted />}
          </>
        ) : (
          <div className="call-audio-stage">{avatar}</div>
        )}
      </div>

      {call.phase === 'incoming' ? (
        <div className="call-controls">
          <button type="button" className="quor-btn call-btn-danger" onClick={() => void actions().declineIncomingCall()}>
            <PhoneOff size={16} aria-hidden="true" />
            {t('v11.decline')}
          </button>
          <button type="button" className="quor-btn call-btn-accept" onClick={() => void actions().acceptIncomingCall(false)}>
            <Phone size={16} aria-hidden="true" />
            {t('v11.acceptAudio')}
          </button>
          {call.media === 'video' && (
            <button type="button" className="quor-btn quor-btn-primary" onClick={() => void actions().acceptIncomingCall(true)}>
              <Video size={16} aria-hidden="true" />
              {t('v11.acceptVideo')}
            </button>
          )}
        </div>
      ) : (
        <>
          {drawerOpen && (
            <div className="call-device-drawer">
              {call.audioDevices.length > 0 && (
                <DeviceRow icon={<Mic size={15} aria-hidden="true" />} label={t('v12.devicePickerTooltip')} devices={call.audioDevices} selected={call.selectedAudioId} onPick={(id) => void actions().switchAudioDevice(id)} />
              )}
              {call.media === 'video' && call.videoDevices.length > 0 && (
                <DeviceRow icon={<Video size={15} aria-hidden="true" />} label={t('v12.devicePickerTooltip')} devices={call.videoDevices} selected={call.selectedVideoId} onPick={(id) => void actions().switchVideoDevice(id)} />
              )}
            </div>
          )}
          <div className="call-controls">
            <button type="button" className={`quor-icon-btn${call.muted ? ' is-active' : ''}`} title={muteTitle} aria-label={muteTitle} onClick={actions().toggleMute}>
              {muteIcon}
            </button>
            {call.media === 'video' && (
              <button
                type="button"
                className={`quor-icon-btn${call.cameraOff ? ' is-active' : ''}`}
                title={call.cameraOff ? t('v11.cameraOn') : t('v11.cameraOff')}
                aria-label={call.cameraOff ? t('v11.cameraOn') : t('v11.cameraOff')}
                onClick={actions().toggleCamera}
              >
                {call.cameraOff ? <VideoOff size={16} color="var(--danger)" aria-hidden="true" /> : <Video size={16} aria-hidden="true" />}
              </button>
            )}
            <button
              type="button"
              className={`quor-icon-btn${call.screenSharing ? ' is-active' : ''}`}
              title={call.screenSharing ? t('v11.stopShare') : t('v11.shareScreen')}
              aria-label={call.screenSharing ? t('v11.stopShare') : t('v11.shareScreen')}
              onClick={() => void actions().toggleScreenShare()}
            >
              <MonitorUp size={16} aria-hidden="true" />
            </button>
            <button type="button" className={`quor-icon-btn${drawerOpen ? ' is-active' : ''}`} title={t('v12.devicePickerTooltip')} aria-label={t('v12.devicePickerTooltip')} onClick={toggleDrawer}>
              <SlidersHorizontal size={16} aria-hidden="true" />
            </button>
            <button type="button" className="quor-btn call-btn-danger" onClick={() => void actions().hangup()}>
              <PhoneOff size={16} aria-hidden="true" />
              {t('v11.hangup')}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
