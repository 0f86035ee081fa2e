import { expect } from 'vitest';

/** Peer text that would create an element if it were ever parsed as markup. */
export const HOSTILE_TEXT = '<img src=x onerror=alert(1)>';

/** The hostile text is shown as text somewhere, and no element came of it. */
export function expectShownAsText(root: ParentNode = document.body): void {
  expect(document.querySelector('img[src="x"], img[onerror]')).toBeNull();
  expect(root.textContent ?? '').toContain(HOSTILE_TEXT);
}
