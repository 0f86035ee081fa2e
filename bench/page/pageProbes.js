// Helpers the page benchmarks install in the page (in Chromium through the bridge, in the
// window through the preloaded probe): long tasks, frames, and waiting for something on screen.
// They live on window.__bench.
(() => {
  const bench = { longTasks: [] };
  window.__bench = bench;
  // WebKit does not report long tasks; the list then stays empty.
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) bench.longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    // not reported here
  }
  const frame = () => new Promise((done) => requestAnimationFrame(done));
  const visibleIn = (element, scroller) => {
    const row = element.getBoundingClientRect();
    const view = scroller.getBoundingClientRect();
    return row.height > 0 && row.bottom > view.top && row.top < view.bottom;
  };
  bench.frame = frame;
  // The frame after the one in which the row of message `id` is visible in the list.
  bench.untilShown = async (id, startedAt, limitMs = 60_000) => {
    for (;;) {
      await frame();
      const scroller = document.querySelector('.messages-scroll');
      const match = scroller?.querySelector(`[data-msg-id="${CSS.escape(id)}"]`);
      if (match && visibleIn(match, scroller)) break;
      if (performance.now() - startedAt > limitMs) return null;
    }
    await frame();
    return performance.now() - startedAt;
  };
  // The frame after the one in which the photo of message `id` is decoded and on screen.
  bench.untilPhotoShown = async (id, startedAt, limitMs = 60_000) => {
    for (;;) {
      await frame();
      const scroller = document.querySelector('.messages-scroll');
      const image = scroller?.querySelector(`[data-msg-id="${CSS.escape(id)}"] img.attachment-preview-img`);
      if (image?.complete && image.naturalWidth > 0 && visibleIn(image, scroller)) break;
      if (performance.now() - startedAt > limitMs) return null;
    }
    await frame();
    return performance.now() - startedAt;
  };
  bench.photosHeld = () => document.querySelectorAll('img.attachment-preview-img[src^="blob:"]').length;
  // Clicks `element` (a conversation in the sidebar) and times until the row of message `id`, and
  // then its photo, is on screen.
  bench.openAndTime = async (element, id) => {
    const startedAt = performance.now();
    element.click();
    const [rowMs, photoMs] = await Promise.all([bench.untilShown(id, startedAt), bench.untilPhotoShown(id, startedAt)]);
    return { rowMs, photoMs, longTasks: bench.longTasksSince(startedAt) };
  };
  // Scrolls the open conversation towards its oldest message at 120 px a frame, for at most
  // `frames` frames: the gaps between frames, the photos held after, and whether it is at the top.
  bench.scrollUp = async (frames) => {
    const el = document.querySelector('.messages-scroll');
    const gaps = [];
    let last = await frame();
    for (let i = 0; i < frames && el.scrollTop > 0; i += 1) {
      el.scrollTop -= 120;
      const now = await frame();
      gaps.push(now - last);
      last = now;
    }
    return { gaps, held: bench.photosHeld(), atTop: el.scrollTop === 0 };
  };
  bench.longTasksSince = (since) => bench.longTasks.filter((task) => task.start >= since);
  bench.distanceFromBottom = () => {
    const el = document.querySelector('.messages-scroll');
    return el ? Math.round(el.scrollHeight - el.scrollTop - el.clientHeight) : null;
  };
})();
