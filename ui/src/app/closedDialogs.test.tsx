import { act } from '@testing-library/react';
import { Profiler, type ReactElement } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';
import { AddContactDialog } from '../contacts/AddContactDialog';
import { CreatePollDialog } from '../polls/CreatePollDialog';
import { SafetyNumberDialog } from '../safety/SafetyNumberDialog';
import { ForwardDialog } from '../search/ForwardDialog';
import { QuickSearchDialog } from '../search/QuickSearchDialog';
import { SettingsDialog } from '../settings/SettingsDialog';
import { useAppStore } from '../store/appStore';
import { useSpaceStore } from '../store/spaceStore';
import { contact, networkStatus, profile, space } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

beforeEach(resetPageStores);

const ignore = () => {};

// Fresh records, as each reload of the contact list, the network status or the workspaces brings.
function reload() {
  useAppStore.setState({ contacts: [contact()], network: networkStatus(), profile: profile(), selectedPeerId: 'quor_2' });
  useSpaceStore.setState({ spaces: [space('s1', ['general'])] });
}

describe('closed dialogs', () => {
  it.each<[string, () => ReactElement, boolean]>([
    // name, dialog, whether it keeps its element (and what was typed) while closed
    ['add contact', () => <AddContactDialog />, true],
    ['settings', () => <SettingsDialog />, false],
    ['quick search', () => <QuickSearchDialog />, false],
    ['safety number', () => <SafetyNumberDialog />, false],
    ['forward', () => <ForwardDialog source={null} onClose={ignore} />, false],
    ['poll', () => <CreatePollDialog open={false} onClose={ignore} onSubmitPoll={() => Promise.resolve()} />, false],
  ])('the %s dialog is not drawn again by reloads while closed', (_name, dialog, keepsElement) => {
    reload();
    let renders = 0;
    renderInEnglish(
      <Profiler id="dialog" onRender={() => void (renders += 1)}>
        {dialog()}
      </Profiler>,
    );
    expect(document.querySelector('dialog') !== null).toBe(keepsElement);
    renders = 0;
    for (let i = 0; i < 3; i += 1) act(reload);
    expect(renders).toBe(0);
  });
});
