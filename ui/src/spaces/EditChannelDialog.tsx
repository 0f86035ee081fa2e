import { useState } from 'react';
import { Save, SlidersHorizontal } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { ChannelWritePolicy, SpaceChannelSummary } from '../native/types';
import { BusyButton, CaptionedGroup, TextField } from '../components/FormParts';
import { ModalDialog } from '../components/ModalDialog';
import { TabRow } from '../components/TabRow';

export interface ChannelEdit {
  name: string;
  topic: string;
  writePolicy: ChannelWritePolicy;
}

/** Renames a channel, changes its topic and posting permission; filled anew on each opening. */
export function EditChannelDialog(props: { channel: SpaceChannelSummary | null; onClose: () => void; onSave: (edit: ChannelEdit) => Promise<void> }) {
  const { t } = useTranslation();
  const { channel } = props;
  return (
    <ModalDialog open={channel !== null} title={t('v5.editChannelTitle')} icon={<SlidersHorizontal size={18} aria-hidden="true" />} onClose={props.onClose}>
      {channel && <EditChannelForm key={channel.channel_id} channel={channel} onClose={props.onClose} onSave={props.onSave} />}
    </ModalDialog>
  );
}

function EditChannelForm(props: { channel: SpaceChannelSummary; onClose: () => void; onSave: (edit: ChannelEdit) => Promise<void> }) {
  const { t } = useTranslation();
  const [name, setName] = useState(props.channel.name);
  const [topic, setTopic] = useState(props.channel.topic);
  const [writePolicy, setWritePolicy] = useState<ChannelWritePolicy>(props.channel.write_policy);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    try {
      await props.onSave({ name: name.trim(), topic: topic.trim(), writePolicy });
    } finally {
      setSaving(false);
    }
  };
  return (
    <>
      <TextField id="edit-channel-name" label={t('spaces.channelNameLabel')} mono value={name} onChange={setName} />
      <TextField id="edit-channel-topic" label={t('spaces.channelTopicLabel')} value={topic} onChange={setTopic} />
      <CaptionedGroup caption={t('spaces.writePolicyLabel')}>
        <TabRow
          tabs={[
            { id: 'all_members', content: t('spaces.policyAllMembers') },
            { id: 'moderators_and_above', content: t('spaces.policyAnnouncement') },
          ]}
          current={writePolicy}
          onChoose={setWritePolicy}
        />
      </CaptionedGroup>
      <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
        <button type="button" className="quor-btn" onClick={props.onClose}>
          {t('common.cancel')}
        </button>
        <BusyButton className="quor-btn quor-btn-primary" busy={saving} disabled={name.trim() === ''} icon={Save} onClick={() => void save()}>
          {t('settings.saveProfile')}
        </BusyButton>
      </div>
    </>
  );
}
