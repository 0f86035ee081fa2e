// Looks at the open pane's message list from inside the page, for a conversation's rows
// (`.message-row`) or a channel's cards (`.space-msg-card`). Each takes [row selector, text] and
// is run in the page, e.g. page.waitForFunction(rowOnScreenInPage, ['.message-row', 'hello']).

// Whether the row holding `text` is on screen in the message list.
export function rowOnScreenInPage([selector, text]) {
  const scroller = document.querySelector('.chat-pane .messages-scroll');
  const row = [...(scroller?.querySelectorAll(selector) ?? [])].find((r) => r.textContent.includes(text));
  if (!row) return false;
  const view = scroller.getBoundingClientRect();
  const box = row.getBoundingClientRect();
  return box.bottom > view.top && box.top < view.bottom;
}

// Whether a row holding `text` is drawn in the message list.
export function rowDrawnInPage([selector, text]) {
  return [...document.querySelectorAll(`.chat-pane .messages-scroll ${selector}`)].some((r) => r.textContent.includes(text));
}

// A person scrolling up, again whenever more came in above, until the row holding `text` is on
// screen; run again and again until it answers true.
export function scrollUpUntilRowInPage([selector, text]) {
  const scroller = document.querySelector('.chat-pane .messages-scroll');
  const row = [...scroller.querySelectorAll(selector)].find((r) => r.textContent.includes(text));
  if (row) {
    const view = scroller.getBoundingClientRect();
    const box = row.getBoundingClientRect();
    if (box.bottom > view.top && box.top < view.bottom) return true;
  }
  if (scroller.scrollTop > 0) scroller.scrollTop = Math.max(0, scroller.scrollTop - 4 * scroller.clientHeight);
  return false;
}
