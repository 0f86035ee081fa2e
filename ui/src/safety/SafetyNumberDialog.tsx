import { useMemo } from 'react';
import { Check, Copy, ShieldAlert, ShieldCheck, ShieldQuestion } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { ModalDialog } from '../components/ModalDialog';
import { copyTextToClipboard } from '../components/clipboard';
import { useFlash } from '../components/useFlash';
import { useAppStore } from '../store/appStore';
import { buildSafetyPattern, safetyPatternPath } from './safetyPattern';

export const DIGITS_COPIED_MS = 1_800;
const GROUPS = 12;

/** Shows a contact's safety number and picture, and marks the contact verified or not. Nothing while closed. */
export function SafetyNumberDialog() {
  const open = useAppStore((s) => s.activeModal === 'safetyNumber');
  return open ? <SafetyNumber /> : null;
}

function SafetyNumber() {
  const { t } = useTranslation();
  const contact = useAppStore((s) => s.contacts.find((c) => c.peer_id === s.selectedPeerId) ?? null);
  const closeModal = useAppStore((s) => s.closeModal);
  const setContactVerified = useAppStore((s) => s.setContactVerified);
  const [copied, flashCopied] = useFlash(DIGITS_COPIED_MS);
  const path = useMemo(() => (contact ? safetyPatternPath(buildSafetyPattern(contact.safety_number.qr_payload)) : ''), [contact]);

  if (!contact) return null;
  const groups = contact.safety_number.groups;
  const verified = contact.verification_status === 'verified';
  const copy = async () => {
    if (await copyTextToClipboard(groups.join(' '))) flashCopied(true);
  };

  let pill;
  if (verified) {
    pill = (
      <span className="quor-pill success">
        <ShieldCheck size={13} aria-hidden="true" />
        {t('safety.statusVerified')}
      </span>
    );
  } else if (contact.verification_status === 'key_changed') {
    pill = (
      <span className="quor-pill warning">
        <ShieldAlert size={13} aria-hidden="true" />
        {t('safety.statusKeyChanged')}
      </span>
    );
  } else {
    pill = (
      <span className="quor-pill">
        <ShieldQuestion size={13} aria-hidden="true" />
        {t('safety.statusUnverified')}
      </span>
    );
  }

  return (
    <ModalDialog
      open
      title={`${t('safety.title')} — ${contact.display_name}`}
      icon={<ShieldCheck size={18} color="var(--accent)" aria-hidden="true" />}
      onClose={() => closeModal('safetyNumber')}
      footer={
        <>
          <button type="button" className="quor-btn" onClick={() => void copy()}>
            {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            {copied ? t('sidebar.copied') : t('safety.copyDigits')}
          </button>
          <button
            type="button"
            className={verified ? 'quor-btn' : 'quor-btn quor-btn-primary'}
            onClick={() => void setContactVerified(contact.peer_id, !verified).catch(() => {})}
          >
            <ShieldCheck size={14} aria-hidden="true" />
            {verified ? t('safety.markUnverified') : t('safety.markVerified')}
          </button>
        </>
      }
    >
      <p className="field-hint">{t('safety.subtitle')}</p>
      <div>{pill}</div>
      <div className="qr-frame">
        <svg width={168} height={168} style={{ display: 'block', margin: '0 auto' }} viewBox="-1 -1 27 27" role="img" aria-label={t('safety.qrCaption')} shapeRendering="crispEdges">
          <rect x={-1} y={-1} width={27} height={27} fill="#ffffff" />
          <path d={path} fill="#0d1c38" />
        </svg>
        <div style={{ fontSize: 11, fontWeight: 600, textAlign: 'center' }}>{t('safety.qrCaption')}</div>
      </div>
      <output className="safety-grid" aria-label={t('safety.title')}>
        {Array.from({ length: GROUPS }, (_, i) => (
          <span key={i}>{groups[i] ?? ''}</span>
        ))}
      </output>
      <span className="mono" style={{ fontSize: 11, color: 'var(--fg-muted)', wordBreak: 'break-all' }}>
        Peer ID: {contact.peer_id}
      </span>
    </ModalDialog>
  );
}
