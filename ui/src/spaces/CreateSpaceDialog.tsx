import { useState } from 'react';
import { CheckCircle2, Hash, LoaderCircle, Plus, Server } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { nativeApi } from '../native';
import { failureText } from '../attachments/attachmentFiles';
import { BusyButton, CaptionedGroup, CancelSubmitFooter, ErrorBox, TextField } from '../components/FormParts';
import { useBusyAction } from '../components/useBusyAction';
import { ModalDialog } from '../components/ModalDialog';
import { clockTime } from '../store/spaceRoles';
import { useSpaceStore } from '../store/spaceStore';
import { DEFAULT_INITIAL_CHANNEL_NAME } from '../native/spaceApi';
import { PolicyCards } from './PolicyCards';
import { CustomServerFields } from './CustomServerFields';
import { probeOutcome, probeUrl, transportArguments, type ProbeOutcome, type TransportForm } from './transportChoice';

interface CreateForm extends TransportForm {
  name: string;
  description: string;
  initialChannel: string;
}

const FRESH_FORM: CreateForm = {
  name: '',
  description: '',
  initialChannel: DEFAULT_INITIAL_CHANNEL_NAME,
  policy: 'zinthoral_server',
  relayUrl: '',
  token: '',
  alsoLan: true,
};

/** Creates a workspace; the form survives closing and resets only after a creation. */
export function CreateSpaceDialog() {
  const { t } = useTranslation();
  const open = useSpaceStore((s) => s.spaceModal === 'createSpace');
  const closeSpaceModal = useSpaceStore((s) => s.closeSpaceModal);
  const [form, setForm] = useState(FRESH_FORM);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<ProbeOutcome | null>(null);
  const { busy: creating, error, setError, run } = useBusyAction();
  const [step, setStep] = useState<string | null>(null);

  const update = (patch: Partial<CreateForm>) => setForm((f) => ({ ...f, ...patch }));
  const close = () => closeSpaceModal('createSpace');

  const test = async () => {
    const url = probeUrl(form);
    if (url === '') {
      setTestResult({ ok: false, text: t('spaces.customUrlRequired') });
      return;
    }
    setTesting(true);
    setTestResult(null);
    setError(null);
    try {
      const token = form.token.trim();
      setTestResult(probeOutcome(await nativeApi.testRelayServer(url, token === '' ? null : token), t, clockTime()));
    } catch (reason) {
      setTestResult({ ok: false, text: failureText(reason) });
    } finally {
      setTesting(false);
    }
  };

  const create = async () => {
    const name = form.name.trim();
    if (name === '') return setError(t('spaces.nameRequired'));
    if (form.policy === 'custom_server' && form.relayUrl.trim() === '') return setError(t('spaces.customUrlRequired'));
    setStep(t('spaces.creatingStep1'));
    await run(async () => {
      try {
        await useSpaceStore.getState().createSpace({
          name,
          description: form.description.trim(),
          initialChannelName: form.initialChannel.trim() || DEFAULT_INITIAL_CHANNEL_NAME,
          transportPolicy: form.policy,
          ...transportArguments(form),
        });
      } finally {
        setStep(null);
      }
      setForm(FRESH_FORM);
      setTestResult(null);
      close();
    }, failureText);
  };

  return (
    <ModalDialog
      open={open}
      title={t('spaces.createTitle')}
      icon={<Hash size={18} aria-hidden="true" />}
      onClose={close}
      footer={
        <CancelSubmitFooter
          busy={creating}
          submitDisabled={form.name.trim() === ''}
          icon={Plus}
          submitLabel={t('spaces.createSubmit')}
          onCancel={close}
          onSubmit={() => void create()}
        />
      }
    >
      <p className="field-hint">{t('spaces.createSubtitle')}</p>
      <TextField
        id="space-name"
        label={t('spaces.nameLabel')}
        placeholder={t('spaces.namePlaceholder')}
        value={form.name}
        onChange={(name) => update({ name })}
      />
      <div className="space-policy-grid">
        <TextField
          id="space-initial-channel"
          label={t('spaces.initialChannelLabel')}
          mono
          placeholder={DEFAULT_INITIAL_CHANNEL_NAME}
          value={form.initialChannel}
          onChange={(initialChannel) => update({ initialChannel })}
        />
        <TextField
          id="space-description"
          label={t('spaces.descriptionLabel')}
          placeholder={t('spaces.descriptionPlaceholder')}
          value={form.description}
          onChange={(description) => update({ description })}
        />
      </div>
      <CaptionedGroup caption={t('spaces.transportPolicyLabel')}>
        <PolicyCards
          value={form.policy}
          withDescriptions
          onChoose={(policy) => {
            update({ policy });
            setTestResult(null);
          }}
        />
      </CaptionedGroup>
      {form.policy === 'custom_server' && (
        <CustomServerFields form={form} onChange={update} tokenPlaceholder={t('network.embeddedTokenPlaceholder')}>
          <div style={{ display: 'flex', alignItems: 'center', gap: 10, flexWrap: 'wrap' }}>
            <BusyButton className="quor-btn" busy={testing} icon={Server} onClick={() => void test()}>
              {t('network.testConnection')}
            </BusyButton>
            {testResult && (
              <span className={`status-inline ${testResult.ok ? 'ok' : 'err'}`} role={testResult.ok ? 'status' : 'alert'}>
                {testResult.text}
              </span>
            )}
          </div>
        </CustomServerFields>
      )}
      {step !== null && (
        <span className="quor-pill accent" role="status">
          {creating ? <LoaderCircle size={12} className="spin" aria-hidden="true" /> : <CheckCircle2 size={12} aria-hidden="true" />}
          {step}
        </span>
      )}
      <ErrorBox error={error} />
    </ModalDialog>
  );
}
