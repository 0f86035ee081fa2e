// Added to the window's page by the window test (never by the program): tries
// an inline script and two external links, then reports what happened.
(() => {
  let violation = null;
  document.addEventListener('securitypolicyviolation', (event) => {
    violation = { policy: event.originalPolicy, directive: event.effectiveDirective };
  });
  const report = (data) => window.__QUORVANE__.invoke('report', data);
  const whenPainted = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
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
    await report({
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
