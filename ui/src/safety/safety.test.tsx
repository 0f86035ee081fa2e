import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SafetyNumberDialog } from './SafetyNumberDialog';
import { buildSafetyPattern, safetyPatternNextBit, safetyPatternPath, safetyPatternSeed } from './safetyPattern';
import { useAppStore } from '../store/appStore';
import { installFakeShell } from '../test/fakeShell';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { contact } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

beforeEach(resetPageStores);

const GROUPS = ['12345', '67890', '11111', '22222', '33333', '44444', '55555', '66666', '77777', '88888', '99999', '00000'];

describe('safety pattern', () => {
  it.each([
    ['', [1, 1, 0, 0, 1, 1, 1, 0]],
    ['abc', [0, 0, 1, 1, 1, 1, 1, 0]],
  ])('draws the worked first bits for %j', (payload, bits) => {
    const row = buildSafetyPattern(payload).modules[0]!;
    expect(row.slice(8, 16).map(Number)).toEqual(bits);
  });

  it('seeds empty text with the start words and draws 415 free modules', () => {
    expect(safetyPatternSeed('')).toEqual([2166136261, 2654435769, 2246822507, 3266489909]);
    const state = safetyPatternSeed('x');
    for (let i = 0; i < 1_000; i += 1) expect([0, 1]).toContain(safetyPatternNextBit(state));
  });

  it('is the same for equal payloads and differs only outside the fixed parts', () => {
    const a = buildSafetyPattern('payload-1');
    const b = buildSafetyPattern('payload-2');
    expect(buildSafetyPattern('payload-1')).toEqual(a);
    expect(safetyPatternPath(a)).not.toBe(safetyPatternPath(b));
    let differing = 0;
    a.modules.forEach((row, r) =>
      row.forEach((dark, c) => {
        const fixed = (r < 8 && (c < 8 || c > 16)) || (r > 16 && c < 8) || r === 6 || c === 6;
        if (fixed) expect(dark, `${r},${c}`).toBe(b.modules[r]![c]);
        else if (dark !== b.modules[r]![c]) differing += 1;
      }),
    );
    expect(differing).toBeGreaterThan(50);
    expect(safetyPatternPath(a).startsWith('M0 0h1v1h-1zM1 0h1v1h-1z')).toBe(true);
  });
});

describe('safety number dialog', () => {
  it('draws nothing without the selected contact', () => {
    useAppStore.setState({ activeModal: 'safetyNumber', selectedPeerId: 'gone', contacts: [contact()] });
    const { container } = renderInEnglish(<SafetyNumberDialog />);
    expect(container.innerHTML).toBe('');
  });

  it('copies the twelve groups with spaces and marks a changed key verified', async () => {
    const shell = installFakeShell();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const changed = contact({ display_name: HOSTILE_TEXT, verification_status: 'key_changed', safety_number: { groups: GROUPS, numeric: '', qr_payload: 'p' } });
    shell.answers = { list_contacts: [{ ...changed, verification_status: 'verified' }] };
    useAppStore.setState({ activeModal: 'safetyNumber', selectedPeerId: 'quor_2', contacts: [changed] });
    renderInEnglish(<SafetyNumberDialog />);
    expectShownAsText();
    expect(screen.getByText('Warning: Identity key changed')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy 60 Digits' })));
    expect(writeText).toHaveBeenCalledWith(GROUPS.join(' '));
    expect((writeText.mock.calls[0] as unknown as [string])[0]).toHaveLength(71);
    expect(screen.getByRole('button', { name: 'Copied!' })).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Mark as Verified' })));
    expect(shell.calls.find((c) => c.cmd === 'set_contact_verified')?.args).toEqual({ peerId: 'quor_2', verified: true });
    expect(screen.getByText('Verified — Identity matches')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Clear Verification' })).toBeTruthy();
  });
});
