// Added to the window's page by the window test (never by the program): tries
// an inline script and two external links, fetches the stand-in's attachments
// as the page does (a photo and a voice note to show and play, two refusals),
// then reports what happened.
(() => {
  let violation = null;
  document.addEventListener('securitypolicyviolation', (event) => {
    violation = { policy: event.originalPolicy, directive: event.effectiveDirective };
  });
  const report = (data) => window.__QUORVANE__.invoke('report', data);
  const whenPainted = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  // What the page gets of one attachment: the refusal, or the content as the element shows it.
  const attachment = async (id, show) => {
    try {
      const response = await fetch(`/__quorvane/attachment/${encodeURIComponent(id)}`);
      if (!response.ok) return { status: response.status, text: await response.text() };
      const url = URL.createObjectURL(await response.blob());
      try {
        return { status: response.status, ...(await show(url)) };
      } finally {
        URL.revokeObjectURL(url);
      }
    } catch (error) {
      return { error: String(error) };
    }
  };
  const showImage = (url) => {
    const image = new Image();
    image.src = url;
    return image.decode().then(() => ({ width: image.naturalWidth }), (error) => ({ error: String(error) }));
  };
  const loadAudio = (url) =>
    new Promise((done) => {
      const audio = document.createElement('audio');
      audio.preload = 'metadata';
      audio.addEventListener('loadedmetadata', () => done({ duration: audio.duration }));
      audio.addEventListener('error', () => done({ error: audio.error?.message ?? 'error' }));
      audio.src = url;
    });
  const start = async () => {
    const before = location.href;
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.append(script);
    for (const [href, target] of [
      ['https://example.invalid/followed', ''],
      ['https://example.invalid/new-window', '_blank'],
      ['file:///etc/passwd', ''],
    ]) {
      const link = document.createElement('a');
      link.href = href;
      if (target) link.target = target;
      document.body.append(link);
      link.click();
      link.remove();
    }
    const refused = await window.__QUORVANE__.openUrl('javascript:alert(1)').then(() => 'opened', (error) => error);
    await window.__QUORVANE__.openUrl('https://example.invalid/opened');
    await new Promise((done) => setTimeout(done, 400));
    await whenPainted();
    const attachments = {
      photo: await attachment('att_photo', showImage),
      voice: await attachment('att_voice', loadAudio),
      locked: await attachment('att_locked'),
      missing: await attachment('att_missing'),
    };
    await report({
      attachments,
      before,
      after: location.href,
      inlineRan: window.__inlineRan === true,
      violation,
      refused,
      insideShell: '__QUORVANE__' in window,
      rootChildren: document.getElementById('root')?.childElementCount ?? 0,
    });
  };
  if (document.readyState === 'complete') start();
  else window.addEventListener('load', () => setTimeout(start, 200));
})();
