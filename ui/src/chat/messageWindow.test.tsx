import { act, fireEvent, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DatedMessages, FollowingMessageList } from './paneParts';
import { ESTIMATED_ROW_PX, OVERSCAN_PX, rowWindow, WINDOW_STEP } from './messageWindow';
import { ChatView } from './ChatView';
import { ChannelView } from '../spaces/ChannelView';
import { useAppStore } from '../store/appStore';
import { useSpaceStore } from '../store/spaceStore';
import { installFakeShell } from '../test/fakeShell';
import { contact, message, networkStatus, profile, space, spaceMessage } from '../test/records';
import { renderInEnglish, resetPageStores } from '../test/renderPage';

describe('row window', () => {
  const even = (px: number) => () => px;
  it.each([
    // name, count, row height, view, expected first and end rows
    ['an empty list', 0, 100, { top: 0, height: 600, followingEnd: true }, 0, 0],
    ['the end of a long list, whatever the view top says', 500, 100, { top: 0, height: 600, followingEnd: true }, 480, 500],
    ['the start', 500, 100, { top: 0, height: 600, followingEnd: false }, 0, 16],
    ['the middle, widened to steps', 500, 100, { top: 20_000, height: 600, followingEnd: false }, 192, 216],
    ['a short list, all of it', 5, 100, { top: 0, height: 600, followingEnd: true }, 0, 5],
    ['a view not laid out yet', 500, ESTIMATED_ROW_PX, { top: 0, height: 0, followingEnd: true }, 472, 500],
  ])('draws %s', (_name, count, px, view, start, end) => {
    const drawn = rowWindow(count, even(px), view);
    expect([drawn.start, drawn.end]).toEqual([start, end]);
    expect(drawn.before).toBe(start * px);
    expect(drawn.after).toBe((count - end) * px);
  });

  it('covers the view and its margins, at the measured heights', () => {
    const heights = Array.from({ length: 300 }, (_, i) => 40 + ((i * 37) % 200));
    const top = 18_000;
    const drawn = rowWindow(heights.length, (i) => heights[i]!, { top, height: 700, followingEnd: false });
    expect(drawn.before).toBeLessThanOrEqual(top - OVERSCAN_PX);
    expect(drawn.before + heights.slice(drawn.start, drawn.end).reduce((a, b) => a + b, 0)).toBeGreaterThanOrEqual(top + 700 + OVERSCAN_PX);
    expect(drawn.start % WINDOW_STEP).toBe(0);
  });
});

// A small layout for the document: rows stacked in the list at the heights of `rowHeight`, the
// list at the top of the scrolled content, a view of VIEW_PX.
const VIEW_PX = 600;
let rowHeight: (id: string) => number;
let scrollTop: number;

const list = () => document.querySelector<HTMLElement>('.message-window');
const padding = (el: HTMLElement, side: 'paddingTop' | 'paddingBottom') => parseFloat(el.style[side]) || 0;
const slots = () => [...document.querySelectorAll<HTMLElement>('[data-slot]')];
const drawnHeight = () => slots().reduce((sum, slot) => sum + rowHeight(slot.dataset.slot!), 0);
const contentHeight = () => {
  const el = list();
  return el ? padding(el, 'paddingTop') + drawnHeight() + padding(el, 'paddingBottom') : 0;
};
const slotTop = (slot: HTMLElement) => {
  let top = padding(list()!, 'paddingTop');
  for (let s = slot.previousElementSibling; s; s = s.previousElementSibling) top += rowHeight((s as HTMLElement).dataset.slot!);
  return top - scrollTop;
};
// The browser's resize reports after a layout: each observed element whose height differs from the
// one last reported to its observer, until a report changes nothing more.
let observers: FakeResizeObserver[];
class FakeResizeObserver {
  private reported = new Map<Element, number>();
  constructor(private readonly report: ResizeObserverCallback) {
    observers.push(this);
  }
  observe(target: Element) {
    if (!this.reported.has(target)) this.reported.set(target, 0);
  }
  unobserve(target: Element) {
    this.reported.delete(target);
  }
  disconnect() {
    this.reported.clear();
  }
  /** Reports what changed since the last time; false when nothing did. */
  deliver(): boolean {
    const entries: ResizeObserverEntry[] = [];
    for (const [target, last] of this.reported) {
      const height = target.isConnected ? target.getBoundingClientRect().height : 0;
      if (height === last) continue;
      this.reported.set(target, height);
      entries.push({ target, borderBoxSize: [{ blockSize: height, inlineSize: 0 }] } as unknown as ResizeObserverEntry);
    }
    if (entries.length > 0) this.report(entries, this as unknown as ResizeObserver);
    return entries.length > 0;
  }
}
function laidOut() {
  for (let pass = 0; pass < 10; pass += 1) {
    let reported = false;
    act(() => {
      for (const observer of observers) reported = observer.deliver() || reported;
    });
    if (!reported) return;
  }
}

const box = (top: number, height: number) => ({ top, bottom: top + height, height, left: 0, right: 0, width: 0, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;

beforeEach(() => {
  observers = [];
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  rowHeight = () => 100;
  scrollTop = 0;
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.dataset.slot ? rowHeight(this.dataset.slot) : 0;
  });
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
    const el = this as HTMLElement;
    if (el.classList.contains('messages-scroll')) return box(0, VIEW_PX);
    if (el.classList.contains('message-window')) return box(-scrollTop, contentHeight());
    if (el.dataset.slot) return box(slotTop(el), rowHeight(el.dataset.slot));
    return box(0, 0);
  });
  vi.spyOn(Element.prototype, 'scrollHeight', 'get').mockImplementation(contentHeight);
  vi.spyOn(Element.prototype, 'clientHeight', 'get').mockReturnValue(VIEW_PX);
  vi.spyOn(Element.prototype, 'scrollTop', 'get').mockImplementation(() => scrollTop);
  vi.spyOn(Element.prototype, 'scrollTop', 'set').mockImplementation((top: number) => {
    scrollTop = Math.max(0, Math.min(top, contentHeight() - VIEW_PX));
  });
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const messages = (count: number) => Array.from({ length: count }, (_, i) => ({ id: `m${i}`, sent_at_ms: 1_000 + i }));

const view = (rows: { id: string; sent_at_ms: number }[]) => (
  <FollowingMessageList lastId={rows.at(-1)?.id ?? null} highlightedId={null}>
    <DatedMessages messages={rows} render={(m) => <div className="message-row">{m.id}</div>} />
  </FollowingMessageList>
);

const scroller = () => document.querySelector('.messages-scroll')!;
const distanceFromBottom = () => contentHeight() - scrollTop - VIEW_PX;
const drawnIds = () => slots().map((s) => s.dataset.slot);

// The user scrolls the view to `top`; answers the row at the top as the user saw it, before the
// list drew what the scroll brought near.
function scrollTo(top: number) {
  scrollTop = top;
  const seen = rowAtTop();
  act(() => void fireEvent.scroll(scroller()));
  laidOut();
  return seen;
}

// The row at the top of the view and how far below the view's top it starts.
function rowAtTop() {
  const slot = slots().find((s) => slotTop(s) + rowHeight(s.dataset.slot!) > 0)!;
  return { id: slot.dataset.slot, offset: slotTop(slot) };
}

describe('windowed message list', () => {
  it('lands on the newest message and draws only rows near the view, in order', () => {
    renderInEnglish(view(messages(500)));
    laidOut();
    expect(distanceFromBottom()).toBe(0);
    const ids = drawnIds();
    expect(ids.at(-1)).toBe('m499');
    expect(ids.length).toBeLessThan(40);
    const first = Number(ids[0]!.slice(1));
    expect(ids).toEqual(ids.map((_, i) => `m${first + i}`));
  });

  it('keeps the row the reader looks at in place when rows above are drawn or change height', () => {
    const rows = messages(500);
    const { rerender } = renderInEnglish(view(rows));
    laidOut();
    scrollTo(scrollTop); // the scroll event of the jump to the end
    scrollTo(30_000);
    // Scrolling up draws rows that were counted at the estimate, shorter than they are.
    for (let step = 0; step < 12; step += 1) {
      const seen = scrollTo(scrollTop - 250);
      expect(rowAtTop()).toEqual(seen);
    }
    // Then every row above the view grows.
    const reading = rowAtTop();
    const readingIndex = Number(reading.id!.slice(1));
    rowHeight = (id) => (Number(id.slice(1)) < readingIndex ? 160 : 100);
    rerender(view([...rows]));
    laidOut();
    expect(rowAtTop()).toEqual(reading);
  });

  it('leaves a reader who stepped up a little from the end there when a row changes height', () => {
    const rows = messages(500);
    const { rerender } = renderInEnglish(view(rows));
    laidOut();
    scrollTo(scrollTop); // the scroll event of the jump to the end
    scrollTo(scrollTop - 100);
    rowHeight = (id) => (id === 'm499' ? 140 : 100);
    rerender(view([...rows]));
    laidOut();
    expect(distanceFromBottom()).toBe(140);
  });

  it('leaves a reader who scrolled up where they are when new rows arrive, and follows the end otherwise', () => {
    const rows = messages(500);
    const { rerender } = renderInEnglish(view(rows));
    laidOut();
    rerender(view(messages(501)));
    laidOut();
    expect(distanceFromBottom()).toBe(0);
    expect(drawnIds().at(-1)).toBe('m500');

    scrollTo(scrollTop);
    scrollTo(10_000);
    const reading = rowAtTop();
    rerender(view(messages(520)));
    laidOut();
    expect(rowAtTop()).toEqual(reading);
    expect(distanceFromBottom()).toBeGreaterThan(0);
  });
});

describe('an edit in progress', () => {
  const ROWS = 200;
  const own = (i: number) => ({ id: `m${i}`, sent_at_ms: 1_000 + i, text: `note ${i}` });

  function openConversation() {
    const peer = contact();
    installFakeShell().answers = { list_contacts: [peer], get_network_status: networkStatus() };
    const rows = Array.from({ length: ROWS }, (_, i) => message({ ...own(i), direction: 'outgoing' }));
    useAppStore.setState({ contacts: [peer], selectedPeerId: peer.peer_id, messagesByPeer: { [peer.peer_id]: rows } });
    renderInEnglish(<ChatView />);
  }

  function openChannel() {
    installFakeShell();
    useAppStore.setState({ profile: profile() });
    const rows = Array.from({ length: ROWS }, (_, i) => spaceMessage({ ...own(i), sender_peer_id: profile().peer_id }));
    useSpaceStore.setState({ activeSection: 'space', spaces: [space('s1', ['c1'])], selectedSpaceId: 's1', selectedChannelId: 'c1', messagesByChannel: { c1: rows } });
    renderInEnglish(<ChannelView />);
  }

  beforeEach(resetPageStores);

  it.each([
    ['a direct conversation', openConversation],
    ['a channel', openChannel],
  ])('in %s keeps its text while its row is far from the view', (_where, open) => {
    open();
    laidOut();
    const last = () => document.querySelector(`[data-msg-id="m${ROWS - 1}"]`) as HTMLElement | null;
    fireEvent.click(within(last()!).getByRole('button', { name: 'Edit' }));
    fireEvent.change(within(last()!).getByRole('textbox', { name: 'Edit' }), { target: { value: 'note, half rewritten' } });
    scrollTo(scrollTop);
    scrollTo(0);
    expect(last()).toBeNull();
    // Back to the end: rows drawn on the way change the estimates, so the end may take a few steps.
    for (let step = 0; step < 5 && last() === null; step += 1) {
      scrollTop = contentHeight() - VIEW_PX;
      act(() => void fireEvent.scroll(scroller()));
      laidOut();
    }
    expect((within(last()!).getByRole('textbox', { name: 'Edit' }) as HTMLTextAreaElement).value).toBe('note, half rewritten');
  });
});
