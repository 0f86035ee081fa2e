import { MailWarning } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { failureText } from '../attachments/attachmentFiles';
import type { SpaceSummary } from '../native/types';
import { useSpaceStore } from '../store/spaceStore';

/**
 * Another invitation to a workspace this device already holds was refused.
 * Nothing tells which invitation is genuine, so the user is shown who sent
 * it and may leave the held workspace and join through it in one step.
 */
export function RefusedInvitationsNotice({ space }: { space: SpaceSummary }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (space.refused_invitations.length === 0) return null;

  const take = async (inviterPeerId: string) => {
    setBusy(inviterPeerId);
    setFailure(null);
    try {
      await useSpaceStore.getState().leaveOrDeleteSpace(space.space_id, inviterPeerId);
    } catch (reason) {
      setFailure(failureText(reason));
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="warning-card refused-invitations" role="alert">
      <strong>
        <MailWarning size={13} aria-hidden="true" /> {t('spaces.refusedInviteTitle')}
      </strong>
      {space.refused_invitations.map((invitation) => (
        <div key={invitation.inviter_peer_id} className="refused-invitation">
          <span>
            {t('spaces.refusedInviteDesc', { name: invitation.inviter_name, peer: invitation.inviter_peer_id })}
          </span>
          <button type="button" className="quor-btn" disabled={busy !== null} onClick={() => void take(invitation.inviter_peer_id)}>
            {t('spaces.refusedInviteTake', { name: invitation.inviter_name })}
          </button>
        </div>
      ))}
      {failure !== null && <span className="refused-invitation-failure">{failure}</span>}
    </div>
  );
}
