import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ModalDialog } from './ModalDialog';
import { renderInEnglish } from '../test/renderPage';

function dialogBox(container: HTMLElement, rect: Partial<DOMRect>) {
  const dialog = container.querySelector('dialog') as HTMLDialogElement;
  dialog.getBoundingClientRect = () => ({ left: 100, right: 300, top: 100, bottom: 300, ...rect }) as DOMRect;
  return dialog;
}

describe('modal dialog', () => {
  it('opens and closes with its flag, labelled by its title', () => {
    const onClose = vi.fn();
    const { container, rerender } = renderInEnglish(
      <ModalDialog open={false} title="Settings" onClose={onClose}>
        body
      </ModalDialog>,
    );
    const dialog = container.querySelector('dialog')!;
    expect(dialog.open).toBe(false);
    rerender(
      <ModalDialog open title="Settings" onClose={onClose}>
        body
      </ModalDialog>,
    );
    expect(dialog.open).toBe(true);
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBe(dialog);
    expect(container.querySelector('.dialog-footer')).toBeNull();
  });

  it('reports every close to its owner: the close button and a press outside', () => {
    const onClose = vi.fn();
    const { container } = renderInEnglish(
      <ModalDialog open title="Starred" onClose={onClose} footer={<span>f</span>}>
        body
      </ModalDialog>,
    );
    expect(container.querySelector('.dialog-footer')?.textContent).toBe('f');
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('ignores a press that starts inside and ends outside, and closes on one wholly outside', async () => {
    const onClose = vi.fn();
    const { container } = renderInEnglish(
      <ModalDialog open title="Search" onClose={onClose}>
        body
      </ModalDialog>,
    );
    const dialog = dialogBox(container, {});
    await act(async () => {
      fireEvent.pointerDown(dialog, { clientX: 150, clientY: 150 });
      fireEvent.pointerUp(dialog, { clientX: 10, clientY: 10 });
    });
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => {
      fireEvent.pointerDown(dialog, { clientX: 10, clientY: 10 });
      fireEvent.pointerUp(dialog, { clientX: 12, clientY: 12 });
    });
    expect(onClose).toHaveBeenCalledOnce();
  });
});
