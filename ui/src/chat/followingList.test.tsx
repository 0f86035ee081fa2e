import { act, fireEvent } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FollowingMessageList } from './paneParts';
import { renderInEnglish } from '../test/renderPage';

const CONTENT_PX = 9_000;
const VIEW_PX = 600;

let scrolledTo: number[] = [];

beforeEach(() => {
  scrolledTo = [];
  vi.spyOn(Element.prototype, 'scrollHeight', 'get').mockReturnValue(CONTENT_PX);
  vi.spyOn(Element.prototype, 'clientHeight', 'get').mockReturnValue(VIEW_PX);
  vi.spyOn(Element.prototype, 'scrollTop', 'set').mockImplementation((top: number) => void scrolledTo.push(top));
});

const list = (lastId: string | null) => (
  <FollowingMessageList lastId={lastId} highlightedId={null}>
    <div>{lastId}</div>
  </FollowingMessageList>
);

const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

describe('following message list', () => {
  it('lands on the newest message once the rows arrive, not while the list is empty, and again a frame later', async () => {
    const { rerender } = renderInEnglish(list(null));
    await nextFrame();
    expect(scrolledTo).toEqual([]);
    rerender(list('m500'));
    expect(scrolledTo).toEqual([CONTENT_PX]);
    await nextFrame();
    expect(scrolledTo).toEqual([CONTENT_PX, CONTENT_PX]);
  });

  it('follows a new last message at once near the end, and leaves a reader who scrolled up where they are', async () => {
    const { container, rerender } = renderInEnglish(list('a'));
    await nextFrame();
    scrolledTo = [];
    rerender(list('b'));
    expect(scrolledTo).toEqual([CONTENT_PX]);
    const scrollTop = vi.spyOn(Element.prototype, 'scrollTop', 'get').mockReturnValue(CONTENT_PX - VIEW_PX);
    fireEvent.scroll(container.querySelector('.messages-scroll')!);
    scrollTop.mockReturnValue(1_000);
    fireEvent.scroll(container.querySelector('.messages-scroll')!);
    await nextFrame();
    scrolledTo = [];
    rerender(list('c'));
    await nextFrame();
    expect(scrolledTo).toEqual([]);
    expect(container.querySelector('.scroll-bottom-btn')).not.toBeNull();
  });

  it('stays at the end when rows were added below after the scroll its event reports', async () => {
    const { container, rerender } = renderInEnglish(list('a'));
    vi.spyOn(Element.prototype, 'scrollTop', 'get').mockReturnValue(CONTENT_PX - VIEW_PX - 2_000);
    fireEvent.scroll(container.querySelector('.messages-scroll')!);
    await nextFrame();
    scrolledTo = [];
    rerender(list('b'));
    expect(scrolledTo).toEqual([CONTENT_PX]);
    expect(container.querySelector('.scroll-bottom-btn')).toBeNull();
  });
});
