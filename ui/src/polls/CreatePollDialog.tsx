import { useState, type FormEvent } from 'react';
import { BarChart3, Plus, Send, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { ModalDialog } from '../components/ModalDialog';
import { BusyButton, ErrorBox } from '../components/FormParts';
import { useBusyAction } from '../components/useBusyAction';
import { fitsOneMessage, isTooLongRefusal, MESSAGE_TEXT_JSON_BYTES } from '../chat/messageLength';
import { buildPollText, MAX_POLL_OPTIONS } from './inBand';

interface OptionRow {
  id: number;
  text: string;
}

const FRESH_ROWS: OptionRow[] = [
  { id: 1, text: '' },
  { id: 2, text: '' },
];

interface CreatePollProps {
  open: boolean;
  onClose: () => void;
  onSubmitPoll: (text: string) => Promise<void>;
  /** Bytes the poll's text may take in JSON: a message's by default, a workspace post's in a channel. */
  textBound?: number;
}

/** Writes a poll; the caller sends its text like any message. Nothing while closed. */
export function CreatePollDialog(props: CreatePollProps) {
  return props.open ? <PollForm {...props} /> : null;
}

function PollForm(props: CreatePollProps) {
  const { t } = useTranslation();
  const [question, setQuestion] = useState('');
  const [rows, setRows] = useState<OptionRow[]>(FRESH_ROWS);
  const [nextId, setNextId] = useState(3);
  const [multiple, setMultiple] = useState(false);
  const { busy, error, setError, run } = useBusyAction();

  const filled = rows.filter((r) => r.text.trim() !== '');
  const valid = question.trim() !== '' && filled.length >= 2 && !busy;

  const resetAndClose = () => {
    setQuestion('');
    setRows(FRESH_ROWS);
    setNextId(3);
    setMultiple(false);
    setError(null);
    props.onClose();
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!valid) return;
    const text = buildPollText({ question, options: filled.map((r) => r.text), allowMultiple: multiple });
    // Refused while the poll is still in the dialog, so nothing is lost.
    if (!fitsOneMessage(text, props.textBound ?? MESSAGE_TEXT_JSON_BYTES)) {
      setError(t('v7.pollTooLong'));
      return;
    }
    void run(
      async () => {
        await props.onSubmitPoll(text);
        resetAndClose();
      },
      (reason) => {
        const said = typeof reason === 'string' ? reason : String(reason);
        return isTooLongRefusal(said) ? t('v7.pollTooLong') : said;
      },
    );
  };

  return (
    <ModalDialog open title={t('v7.createPollTitle')} icon={<BarChart3 size={18} aria-hidden="true" />} onClose={resetAndClose}>
      {/* autoComplete off: the browser keeps neither the question nor the options. */}
      <form className="field-group" autoComplete="off" onSubmit={submit}>
        <p className="field-hint">{t('v7.createPollHint')}</p>
        <label htmlFor="poll-question">{t('v7.pollQuestionLabel')}</label>
        <input
          id="poll-question"
          className="quor-input"
          required
          placeholder={t('v7.pollQuestionPlaceholder')}
          value={question}
          onChange={(e) => setQuestion(e.target.value)}
        />
        <span className="field-label">{t('v7.pollOptionsLabel')}</span>
        {rows.map((row, i) => (
          <div key={row.id} style={{ display: 'flex', gap: 6 }}>
            <input
              className="quor-input"
              aria-label={t('v7.pollOptionPlaceholder', { n: i + 1 })}
              placeholder={t('v7.pollOptionPlaceholder', { n: i + 1 })}
              value={row.text}
              onChange={(e) => setRows(rows.map((r) => (r.id === row.id ? { ...r, text: e.target.value } : r)))}
            />
            {rows.length > 2 && (
              <button
                type="button"
                className="quor-icon-btn"
                aria-label={`${t('rich.deleteAction')} ${i + 1}`}
                onClick={() => setRows(rows.filter((r) => r.id !== row.id))}
              >
                <X size={15} aria-hidden="true" />
              </button>
            )}
          </div>
        ))}
        {rows.length < MAX_POLL_OPTIONS && (
          <button
            type="button"
            className="quor-btn"
            onClick={() => {
              setRows([...rows, { id: nextId, text: '' }]);
              setNextId(nextId + 1);
            }}
          >
            <Plus size={14} aria-hidden="true" />
            {t('v7.addPollOption')}
          </button>
        )}
        <label className="check-row">
          <input type="checkbox" checked={multiple} onChange={(e) => setMultiple(e.target.checked)} />
          {t('v7.pollAllowMultiple')}
        </label>
        <ErrorBox error={error} />
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          <button type="button" className="quor-btn" onClick={resetAndClose}>
            {t('common.cancel')}
          </button>
          <BusyButton type="submit" busy={busy} disabled={!valid} icon={Send} className="quor-btn quor-btn-primary">
            {t('v7.sendPollBtn')}
          </BusyButton>
        </div>
      </form>
    </ModalDialog>
  );
}
