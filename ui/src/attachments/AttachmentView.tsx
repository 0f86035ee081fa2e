import { useRef, useState } from 'react';
import { Download, FileAudio, FileText, ImageIcon, LoaderCircle, X, ZoomIn } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isInsideShell, nativeApi, saveFileDialog } from '../native';
import type { AttachmentMeta } from '../native/types';
import { failureText, formatByteSize } from './attachmentFiles';
import { useAttachmentSource, useNearView, type AttachmentProblem } from './attachmentSources';
import { Lightbox } from './Lightbox';

const SPEEDS = [1, 1.5, 2] as const;

const PROBLEM_TEXTS: Readonly<Record<AttachmentProblem, string>> = {
  gone: 'rich.attachmentGone',
  locked: 'rich.attachmentLocked',
  failed: 'rich.attachmentUnreadable',
};

/** Chunks received of an attachment still arriving, as a rounded percentage; null when complete. */
export function chunkProgress(attachment: Pick<AttachmentMeta, 'received_chunks' | 'total_chunks'>): number | null {
  const { received_chunks: received, total_chunks: total } = attachment;
  if (!(total > 0 && received < total)) return null;
  return Math.min(100, Math.round((received / total) * 100));
}

/**
 * A received attachment: image or player, name, size and hash, save, chunk progress. The content
 * of a complete image or audio file is fetched while the card is near the screen (or its lightbox
 * is open, or it plays) and let go when it leaves.
 */
export function AttachmentView({ attachment }: { attachment: AttachmentMeta }) {
  const { t } = useTranslation();
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [lightbox, setLightbox] = useState(false);
  const [speed, setSpeed] = useState<number>(1);
  const [playing, setPlaying] = useState(false);
  const player = useRef<HTMLAudioElement>(null);
  const card = useRef<HTMLDivElement>(null);

  const isImage = attachment.mime_type.startsWith('image/');
  const isAudio = attachment.mime_type.startsWith('audio/');
  const progress = chunkProgress(attachment);
  const incomplete = progress !== null;
  const playable = (isImage || isAudio) && !incomplete;
  const near = useNearView(card);
  // A voice note playing keeps its content while its row scrolls on.
  const source = useAttachmentSource(attachment.attachment_id, attachment.mime_type, playable && (near || lightbox || playing));

  const save = async () => {
    if (saving) return;
    setSaving(true);
    setNotice(null);
    try {
      if (isInsideShell()) {
        const path = await saveFileDialog({ defaultPath: attachment.filename });
        if (path === null) return;
        await nativeApi.saveAttachmentToPath(attachment.attachment_id, path);
        setNotice(t('rich.attachmentSaved'));
      }
    } catch (reason) {
      setNotice(failureText(reason));
    } finally {
      setSaving(false);
    }
  };

  const cycleSpeed = () => {
    const next = SPEEDS[(SPEEDS.indexOf(speed as (typeof SPEEDS)[number]) + 1) % SPEEDS.length]!;
    setSpeed(next);
    if (player.current) player.current.playbackRate = next;
  };

  return (
    <div ref={card} className="attachment-card">
      {playable && source.problem !== null && <span className="status-inline">{t(PROBLEM_TEXTS[source.problem])}</span>}
      {isImage && playable && source.problem === null && (
        <button type="button" className="attachment-img-btn" title={t('v5.openLightbox')} onClick={() => setLightbox(true)}>
          {source.url !== null ? (
            <img className="attachment-preview-img" src={source.url} alt={attachment.filename} />
          ) : (
            <span className="attachment-img-placeholder" aria-hidden="true">
              <ImageIcon size={22} />
            </span>
          )}
          <span className="quor-pill attachment-zoom-pill" aria-hidden="true">
            <ZoomIn size={12} />
          </span>
        </button>
      )}
      {isAudio && playable && source.problem === null && (
        <div className="audio-player-row">
          <audio
            ref={player}
            className="attachment-audio-player"
            controls
            preload="metadata"
            src={source.url ?? undefined}
            onPlay={(e) => {
              e.currentTarget.playbackRate = speed;
              setPlaying(true);
            }}
            onPause={() => setPlaying(false)}
          />
          <button type="button" className="voice-speed-btn" title={t('v10.playbackSpeed')} onClick={cycleSpeed}>
            {speed}×
          </button>
        </div>
      )}
      <div className="attachment-meta-row">
        {isAudio ? <FileAudio size={16} aria-hidden="true" /> : <FileText size={16} aria-hidden="true" />}
        <div style={{ minWidth: 0, flex: 1, display: 'grid' }}>
          <span className="attachment-name">{attachment.filename}</span>
          <span className="mono attachment-digest">
            {formatByteSize(attachment.size_bytes)} · SHA {attachment.sha256_hex.slice(0, 10)}
          </span>
        </div>
        <button type="button" className="quor-btn" disabled={saving || incomplete} onClick={() => void save()}>
          {incomplete ? (
            <>
              <LoaderCircle size={14} className="spin" aria-hidden="true" />
              {attachment.received_chunks}/{attachment.total_chunks}
            </>
          ) : (
            <>
              <Download size={14} aria-hidden="true" />
              {t('rich.saveFile')}
            </>
          )}
        </button>
      </div>
      {incomplete && (
        <div className="chunk-progress-wrap">
          <div className="chunk-progress-bar" role="progressbar" aria-valuenow={progress} aria-valuemin={0} aria-valuemax={100}>
            <div className="chunk-progress-fill" style={{ width: `${progress}%` }} />
          </div>
          <span>{t('v8.receivingChunks', { received: attachment.received_chunks, total: attachment.total_chunks })}</span>
        </div>
      )}
      {notice && <span className="status-inline">{notice}</span>}
      {lightbox && isImage && playable && (
        <Lightbox label={attachment.filename} onClose={() => setLightbox(false)}>
          <div className="lightbox-bar">
            <div style={{ minWidth: 0, display: 'grid' }}>
              <span className="attachment-name">{attachment.filename}</span>
              <span className="mono" style={{ fontSize: 11 }}>
                {formatByteSize(attachment.size_bytes)} · SHA-256 {attachment.sha256_hex.slice(0, 16)}…
              </span>
            </div>
            <div style={{ display: 'flex', gap: 6 }}>
              <button type="button" className="quor-btn quor-btn-primary" disabled={saving} onClick={() => void save()}>
                <Download size={14} aria-hidden="true" />
                {t('rich.saveFile')}
              </button>
              <button type="button" className="quor-icon-btn" aria-label={t('safety.close')} onClick={() => setLightbox(false)}>
                <X size={18} aria-hidden="true" />
              </button>
            </div>
          </div>
          {source.url !== null ? (
            <img className="lightbox-img" src={source.url} alt={attachment.filename} />
          ) : (
            <LoaderCircle size={28} className="spin lightbox-loading" aria-hidden="true" />
          )}
        </Lightbox>
      )}
    </div>
  );
}
