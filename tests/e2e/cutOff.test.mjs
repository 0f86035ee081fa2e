// The page over a connection to its program that the test cuts and restores: it says when it is
// cut off, clears that once back, and a send whose answer was lost with the connection is neither
// given back nor made twice when the program stored it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, realProgramPath } from './harness.mjs';
import { addByInvite, openPeople } from './people.mjs';
import { t } from './texts.mjs';

const skip = !existsSync(realProgramPath) && 'the real program is not built';
const DEAD_RELAY = 'http://127.0.0.1:1/api/quorvane';
const shots = join(buildDir, '..', 'test-logs', 'cut-off');

let people;
let ada;
let bo;
// Ada's page reaches its program through this route: `cut` refuses new connections and `closeAll`
// ends the open ones; `afterFrame` may act on a frame once the program has it. Bo's page connects directly.
const road = { cut: false, sockets: [], afterFrame: null };

before(async () => {
  if (skip) return;
  people = await openPeople(['Ada', 'Bo']);
  [ada, bo] = people.people;
  await ada.page.routeWebSocket(/\/__quorvane\/ws/, (socket) => {
    if (road.cut) {
      void socket.close();
      return;
    }
    const program = socket.connectToServer();
    socket.onMessage((frame) => {
      program.send(frame);
      road.afterFrame?.(frame, socket);
    });
    road.sockets.push(socket);
  });
  await ada.page.reload();
  await ada.onboard({ displayName: 'Ada', relayUrl: DEAD_RELAY });
  const relayUrl = await ada.startOwnRelay();
  await bo.onboard({ displayName: 'Bo', relayUrl });
  await addByInvite(bo, ada, 'Bo');
  await addByInvite(ada, bo, 'Ada');
});

after(async () => {
  await people?.end();
});

const closeAll = () => Promise.all(road.sockets.splice(0).map((socket) => socket.close()));
const directMessages = () => ada.page.getByRole('complementary', { name: t('rail.directMessages') });
const cutOffNotice = () => ada.page.getByRole('status').filter({ hasText: t('connection.lost') });

test('the page says it is cut off while its connection is closed, and clears that once back', { skip, timeout: 120_000 }, async () => {
  await directMessages().getByText(t('common.connected'), { exact: true }).waitFor();
  await ada.noteToSelf().click();

  road.cut = true;
  await closeAll();
  await cutOffNotice().waitFor();
  assert.equal(await directMessages().getByText(t('common.connected'), { exact: true }).count(), 0, 'no longer "Live Connected"');
  await directMessages().getByText(t('common.disconnected'), { exact: true }).waitFor();
  await ada.capture(shots, 'cut-off');

  road.cut = false;
  await cutOffNotice().waitFor({ state: 'detached', timeout: 30_000 });
  await directMessages().getByText(t('common.connected'), { exact: true }).waitFor({ timeout: 30_000 });
});

// Where Ada writes: the conversation she opens, its composer, and who else should read it there.
const conversations = [
  {
    name: 'Note to Self',
    open: () => ada.noteToSelf().click(),
    composer: () => ada.page.getByRole('textbox', { name: t('v5.noteComposerPlaceholder') }),
  },
  { name: 'a contact', open: () => ada.openConversation('Bo'), composer: () => ada.composer(), reader: () => bo },
];

for (const { name, open, composer, reader } of conversations) {
  test(`a send to ${name} whose answer is lost with the connection is found stored: not given back, shown once`, { skip, timeout: 120_000 }, async () => {
    await open();
    await reader?.().openConversation('Ada');
    const stamp = Date.now();
    const text = `kept once ${stamp}`;
    // The program takes the send, then the connection closes before its answer.
    road.afterFrame = (frame, socket) => {
      if (typeof frame === 'string' && frame.includes('"cmd":"send_dm_rich"')) {
        road.afterFrame = null;
        void socket.close();
      }
    };
    await composer().fill(text);
    await ada.page.getByRole('button', { name: t('chat.send'), exact: true }).click();
    await ada.message(text).waitFor({ timeout: 30_000 });
    await cutOffNotice().waitFor({ state: 'detached', timeout: 30_000 });
    assert.equal(await composer().inputValue(), '', 'nothing given back to the composer');
    if (reader) {
      // What Ada sends next arrives after any second copy would have.
      const next = `followed up ${stamp}`;
      await ada.send(next);
      await reader().message(next).waitFor({ timeout: 30_000 });
      assert.equal(await reader().page.locator('.message-row').filter({ hasText: text }).count(), 1, `${reader().name} reads it once`);
    }
    // A reload reads the conversation as the vault keeps it.
    await ada.page.reload();
    await open();
    await ada.message(text).waitFor();
    assert.equal(await ada.page.locator('.message-row').filter({ hasText: text }).count(), 1);
  });
}
