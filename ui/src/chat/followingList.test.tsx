import { act, fireEvent } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DatedMessages, FollowingMessageList } from './paneParts';
import { ESTIMATED_ROW_PX } from './messageWindow';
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

  it('asks for older messages when the reader scrolls up near the top, and keeps the rows on screen in place when they come in', async () => {
    const messages = (from: number) => Array.from({ length: 200 - from }, (_, i) => ({ id: `m${from + i}`, sent_at_ms: 0 }));
    const onNearTop = vi.fn();
    const dated = (from: number) => (
      <FollowingMessageList lastId="m199" highlightedId={null} onNearTop={onNearTop}>
        <DatedMessages messages={messages(from)} render={(m) => <p>{m.id}</p>} />
      </FollowingMessageList>
    );
    const { container, rerender } = renderInEnglish(dated(100));
    const scroller = container.querySelector('.messages-scroll')!;
    const scrollTop = vi.spyOn(Element.prototype, 'scrollTop', 'get').mockReturnValue(5_000);
    fireEvent.scroll(scroller);
    scrollTop.mockReturnValue(300);
    fireEvent.scroll(scroller);
    expect(onNearTop).toHaveBeenCalledTimes(1);
    scrolledTo = [];
    rerender(dated(0));
    expect(scrolledTo).toEqual([300 + 100 * ESTIMATED_ROW_PX]);
    // The view reports its new place, then the reader goes back up to where the older rows came in:
    // the rows drawn are those there, not those a second shift further down.
    scrollTop.mockReturnValue(300 + 100 * ESTIMATED_ROW_PX);
    const drawn = () => [...container.querySelectorAll('p')].map((row) => row.textContent);
    fireEvent.scroll(scroller);
    expect(drawn()).not.toContain('m0');
    scrollTop.mockReturnValue(300);
    fireEvent.scroll(scroller);
    expect(drawn()).toContain('m0');
  });
});
