// Added to the real window's page by the window test and the start-up benchmark: once
// the onboarding card's form is in the page and two frames have been drawn, one console
// line says so with the card's heading and its first form's heading and button texts and the wall-clock time.
(() => {
  const report = () => {
    const card = document.querySelector('.onboarding-card');
    const form = card?.querySelector('form');
    const texts = [card?.querySelector('h1'), form?.querySelector('h2'), form?.querySelector('button[type=submit]')].map((node) => node?.textContent.trim() ?? null);
    console.info(`QUORVANE-PAINTED ${JSON.stringify({ at: Date.now(), texts })}`);
  };
  const watch = () => {
    const check = () => {
      if (!document.querySelector('.onboarding-card form')) return false;
      requestAnimationFrame(() => requestAnimationFrame(report));
      return true;
    };
    if (check()) return;
    const observer = new MutationObserver(() => {
      if (check()) observer.disconnect();
    });
    observer.observe(document.documentElement, { childList: true, subtree: true });
  };
  if (document.documentElement) watch();
  else document.addEventListener('DOMContentLoaded', watch);
})();
