import { act, fireEvent } from '@testing-library/react';
import type { FakeShell } from './fakeShell';

/** Lets every pending promise step run, without letting React draw what they scheduled. */
async function settlePromises(): Promise<void> {
  for (let i = 0; i < 200; i += 1) await Promise.resolve();
}

/**
 * Types as a person does while a send answers slowly (as over a distant relay): "first", Enter,
 * " second" and a second Enter while the send runs, then "!" the moment the send answers, before
 * the page draws again. Each key lands after what the box shows. Returns the composer's text
 * afterwards and, after one more Enter, every text `sendCommand` was asked to send.
 */
export async function typeThroughSlowSend(shell: FakeShell, sendCommand: string, box: () => HTMLTextAreaElement) {
  const release = shell.hold(sendCommand);
  fireEvent.change(box(), { target: { value: 'first' } });
  await act(async () => fireEvent.keyDown(box(), { key: 'Enter' }));
  fireEvent.change(box(), { target: { value: `${box().value} second` } });
  await act(async () => fireEvent.keyDown(box(), { key: 'Enter' }));
  release();
  await settlePromises();
  fireEvent.change(box(), { target: { value: `${box().value}!` } });
  await act(async () => {});
  const left = box().value;
  await act(async () => fireEvent.keyDown(box(), { key: 'Enter' }));
  const sent = shell.calls.filter((c) => c.cmd === sendCommand).map((c) => c.args.text);
  return { left, sent };
}
