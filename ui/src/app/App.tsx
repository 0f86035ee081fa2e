import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { CallDock } from '../calls/CallDock';
import { HuddleDock } from '../calls/HuddleDock';
import { ChatView } from '../chat/ChatView';
import { AddContactDialog } from '../contacts/AddContactDialog';
import { NetworkStudio } from '../network/NetworkStudio';
import { OnboardingCard } from '../onboarding/OnboardingCard';
import { LeftRail } from '../rail/LeftRail';
import { QuickSearchDialog } from '../search/QuickSearchDialog';
import { StarredDialog } from '../search/StarredDialog';
import { SafetyNumberDialog } from '../safety/SafetyNumberDialog';
import { SettingsDialog } from '../settings/SettingsDialog';
import { ChannelDialog } from '../spaces/ChannelDialog';
import { ChannelView } from '../spaces/ChannelView';
import { CreateSpaceDialog } from '../spaces/CreateSpaceDialog';
import { SpaceMembersDialog } from '../spaces/SpaceMembersDialog';
import { SpaceSidebar } from '../spaces/SpaceSidebar';
import { ContactSidebar } from '../sidebar/ContactSidebar';
import { useAppStore } from '../store/appStore';
import { useSpaceStore } from '../store/spaceStore';
import { useIdleLock, usePurgeTimer, useShortcuts, useWindowTitle } from './useAppTimers';
import { usePageEvents } from './usePageEvents';
import { ConnectionLostNotice } from './ConnectionLostNotice';
import { MovedAwayNotice, useMovedAway } from './MovedAwayNotice';
import { VaultReplacedNotice } from './VaultReplacedNotice';

export function App() {
  const { t } = useTranslation();
  const loading = useAppStore((s) => s.loading);
  const section = useSpaceStore((s) => s.activeSection);
  const unlocked = useAppStore((s) => s.vaultStatus?.initialized === true && s.vaultStatus.unlocked);
  const movedAway = useMovedAway();

  useEffect(() => {
    void useAppStore.getState().bootstrap();
  }, []);
  usePageEvents();
  useShortcuts();
  useWindowTitle();
  useIdleLock();
  usePurgeTimer();

  if (loading) {
    return (
      <main className="onboarding-shell">
        <span className="quor-pill accent">{t('app.name')}…</span>
      </main>
    );
  }
  if (!unlocked) {
    return (
      <>
        <OnboardingCard />
        <ConnectionLostNotice />
      </>
    );
  }
  return (
    <>
      <main className={movedAway ? 'app-shell moved-away' : 'app-shell'}>
        <MovedAwayNotice />
        <LeftRail />
        {section === 'dm' && (
          <>
            <ContactSidebar />
            <ChatView />
          </>
        )}
        {section === 'space' && (
          <>
            <SpaceSidebar />
            <ChannelView />
          </>
        )}
      </main>
      <AddContactDialog />
      <SafetyNumberDialog />
      <NetworkStudio />
      <SettingsDialog />
      <QuickSearchDialog />
      <StarredDialog />
      <CreateSpaceDialog />
      <ChannelDialog />
      <SpaceMembersDialog />
      <CallDock />
      <HuddleDock />
      <VaultReplacedNotice />
      <ConnectionLostNotice />
    </>
  );
}
