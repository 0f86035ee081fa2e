import { useState } from 'react';
import { Hash, Plus } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { ChannelWritePolicy } from '../native/types';
import { failureText } from '../attachments/attachmentFiles';
import { CaptionedGroup, CancelSubmitFooter, ErrorBox, TextField } from '../components/FormParts';
import { useBusyAction } from '../components/useBusyAction';
import { ModalDialog } from '../components/ModalDialog';
import { useSpaceStore } from '../store/spaceStore';
import { WritePolicyCards } from './WritePolicyCards';

/** Creates a channel in the selected workspace; the form and its error survive closing. */
export function ChannelDialog() {
  const { t } = useTranslation();
  const spaceId = useSpaceStore((s) => s.selectedSpaceId);
  const open = useSpaceStore((s) => s.spaceModal === 'createChannel' && s.selectedSpaceId !== null);
  const closeSpaceModal = useSpaceStore((s) => s.closeSpaceModal);
  const [name, setName] = useState('');
  const [topic, setTopic] = useState('');
  const [writePolicy, setWritePolicy] = useState<ChannelWritePolicy>('all_members');
  const { busy: creating, error, setError, run } = useBusyAction();
  const close = () => closeSpaceModal('createChannel');

  const create = async () => {
    if (spaceId === null) return;
    const trimmed = name.trim();
    if (trimmed === '') return setError(t('spaces.channelNameRequired'));
    await run(async () => {
      await useSpaceStore.getState().createChannel({ spaceId, name: trimmed, topic: topic.trim(), writePolicy });
      setName('');
      setTopic('');
      setWritePolicy('all_members');
      close();
    }, failureText);
  };

  return (
    <ModalDialog
      open={open}
      title={t('spaces.newChannel')}
      icon={<Hash size={18} aria-hidden="true" />}
      onClose={close}
      footer={
        <CancelSubmitFooter
          busy={creating}
          submitDisabled={name.trim() === ''}
          icon={Plus}
          submitLabel={t('spaces.createChannelSubmit')}
          onCancel={close}
          onSubmit={() => void create()}
        />
      }
    >
      <TextField id="channel-name" label={t('spaces.channelNameLabel')} mono placeholder="gelistirme" value={name} onChange={setName} />
      <TextField
        id="channel-topic"
        label={t('spaces.channelTopicLabel')}
        placeholder={t('spaces.channelTopicPlaceholder')}
        value={topic}
        onChange={setTopic}
      />
      <CaptionedGroup caption={t('spaces.writePolicyLabel')}>
        <WritePolicyCards value={writePolicy} onChoose={setWritePolicy} />
      </CaptionedGroup>
      <ErrorBox error={error} />
    </ModalDialog>
  );
}
