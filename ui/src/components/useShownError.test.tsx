import { act, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { PaneError } from '../chat/paneParts';
import { ErrorBox } from './FormParts';
import { useAppStore } from '../store/appStore';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

beforeEach(resetPageStores);

const CLOSED = 'connection to Quorvane closed';
const alertText = () => screen.queryByRole('alert')?.textContent ?? null;

describe.each([
  ['a pane', PaneError],
  ['a form', ErrorBox],
] as const)('the error box of %s', (_where, Box) => {
  it('reads a closed connection in the page language and drops it once the connection is back', () => {
    const view = renderInEnglish(<Box error={CLOSED} />);
    expect(alertText()).toBe('The connection to Quorvane closed before an answer came; try again once it is back.');
    act(() => void useAppStore.getState().noteProgramBack().catch(() => {}));
    expect(alertText()).toBeNull();
    // A later failure of the same kind shows again, and any other failure stays through a return.
    view.rerender(<Box error="Contact quor_9 not found" />);
    act(() => void useAppStore.getState().noteProgramBack().catch(() => {}));
    expect(alertText()).toBe('Contact quor_9 not found');
    view.rerender(<Box error={CLOSED} />);
    expect(alertText()).toMatch(/^The connection to Quorvane closed/);
  });
});
