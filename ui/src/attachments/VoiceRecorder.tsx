import { useEffect, useRef, useState } from 'react';
import { Mic, Paperclip, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { formatClock } from '../polls/inBand';
import { failureText, localTimeDigits, readAttachmentFile, type PendingAttachment } from './attachmentFiles';

export const VOICE_NOTE_MAX_SECONDS = 45;
const VOICE_BITS_PER_SECOND = 20_000;
const RECORDER_SLICE_MS = 250;
const VOICE_TYPES = ['audio/webm;codecs=opus', 'audio/mp4', 'audio/webm', 'audio/ogg;codecs=opus'];

export function pickVoiceMimeType(isSupported: (type: string) => boolean): string | null {
  return VOICE_TYPES.find((type) => isSupported(type)) ?? null;
}

function voiceExtension(type: string): string {
  return type.includes('mp4') ? 'm4a' : type.includes('ogg') ? 'ogg' : 'webm';
}

interface Recording {
  stream: MediaStream;
  recorder: MediaRecorder;
  chunks: Blob[];
  discard: boolean;
  ticker: ReturnType<typeof setInterval>;
}

/** Records a short voice note; the result becomes the composer's pending attachment. */
export function VoiceRecorder(props: {
  disabled: boolean;
  onRecorded: (attachment: PendingAttachment) => void;
  onError: (text: string) => void;
}) {
  const { t } = useTranslation();
  const [recording, setRecording] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const current = useRef<Recording | null>(null);
  // Set from the click until the recorder runs, so a second click during the permission prompt
  // cannot open a second microphone stream.
  const starting = useRef(false);
  const mounted = useRef(true);
  const callbacks = useRef(props);
  callbacks.current = props;

  const cleanUp = () => {
    const rec = current.current;
    if (!rec) return;
    clearInterval(rec.ticker);
    for (const track of rec.stream.getTracks()) track.stop();
    current.current = null;
    setRecording(false);
    setElapsed(0);
  };

  const stop = (discard: boolean) => {
    const rec = current.current;
    if (!rec) return;
    rec.discard = discard;
    if (rec.recorder.state === 'inactive') cleanUp();
    else rec.recorder.stop();
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      stop(true);
    };
  }, []);

  useEffect(() => {
    if (recording && elapsed >= VOICE_NOTE_MAX_SECONDS) stop(false);
  }, [recording, elapsed]);

  const start = async () => {
    if (props.disabled || current.current || starting.current) return;
    if (!navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === 'undefined') {
      props.onError(t('v4.voiceUnsupported'));
      return;
    }
    starting.current = true;
    try {
      await record();
    } finally {
      starting.current = false;
    }
  };

  const record = async () => {
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    } catch {
      callbacks.current.onError(t('v4.voicePermissionDenied'));
      return;
    }
    const release = () => {
      for (const track of stream.getTracks()) track.stop();
    };
    if (!mounted.current) {
      release();
      return;
    }
    const chosen = pickVoiceMimeType((type) => MediaRecorder.isTypeSupported(type));
    let recorder: MediaRecorder;
    try {
      recorder = new MediaRecorder(stream, {
        ...(chosen ? { mimeType: chosen } : {}),
        audioBitsPerSecond: VOICE_BITS_PER_SECOND,
      });
    } catch {
      release();
      callbacks.current.onError(t('v4.voiceUnsupported'));
      return;
    }
    const rec: Recording = { stream, recorder, chunks: [], discard: false, ticker: setInterval(() => setElapsed((s) => s + 1), 1_000) };
    current.current = rec;
    recorder.ondataavailable = (event) => {
      if (event.data.size > 0) rec.chunks.push(event.data);
    };
    recorder.onstop = () => {
      const type = recorder.mimeType || chosen || 'audio/webm';
      const blob = new Blob(rec.chunks, { type });
      cleanUp();
      if (rec.discard || blob.size === 0) return;
      const file = new File([blob], `voice-${localTimeDigits()}.${voiceExtension(type)}`, { type: type.split(';')[0] });
      readAttachmentFile(file).then(
        (attachment) => callbacks.current.onRecorded(attachment),
        (reason: unknown) => callbacks.current.onError(failureText(reason)),
      );
    };
    recorder.start(RECORDER_SLICE_MS);
    setRecording(true);
  };

  if (!recording) {
    return (
      <button
        type="button"
        className="quor-icon-btn"
        title={t('v4.voiceRecordTooltip')}
        aria-label={t('v4.voiceRecordTooltip')}
        disabled={props.disabled}
        onClick={() => void start()}
      >
        <Mic size={17} aria-hidden="true" />
      </button>
    );
  }
  return (
    <div className="voice-rec-bar">
      <span className="voice-rec-dot" aria-hidden="true" />
      <span className="mono">{formatClock(elapsed)}</span>
      <button type="button" className="quor-icon-btn" title={t('common.cancel')} aria-label={t('common.cancel')} onClick={() => stop(true)}>
        <X size={16} aria-hidden="true" />
      </button>
      <button type="button" className="quor-btn quor-btn-accent" title={t('v4.voiceStopAndAttach')} onClick={() => stop(false)}>
        <Paperclip size={14} aria-hidden="true" />
        {t('v4.voiceAttach')}
      </button>
    </div>
  );
}
