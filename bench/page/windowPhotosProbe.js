// Added, after pageProbes.js, to the real window's page by the window's photo benchmark: once the
// main screen shows, it reads Note to Self's list, opens it, scrolls from the newest photo to the
// oldest, and says each step on the console as "QUORVANE-PHOTOS <json>"; the benchmark reads the
// memory at every step it hears.
(() => {
  const say = (step) => console.info(`QUORVANE-PHOTOS ${JSON.stringify(step)}`);
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  const run = async () => {
    const bench = window.__bench;
    const noteToSelf = () => [...document.querySelectorAll('button')].find((button) => button.textContent.includes('Note to Self'));
    while (!noteToSelf()) await bench.frame();
    const contacts = await window.__QUORVANE__.invoke('list_contacts', {});
    const self = contacts.find((contact) => contact.is_self_notes);
    const listedAt = performance.now();
    const list = await window.__QUORVANE__.invoke('list_messages', { peerId: self.peer_id });
    say({ phase: 'listed', listMs: performance.now() - listedAt, listBytes: JSON.stringify(list).length });
    await pause(1000);
    const opened = await bench.openAndTime(noteToSelf(), list.at(-1).id);
    say({ phase: 'opened', rowMs: opened.rowMs, photoMs: opened.photoMs });
    const gaps = [];
    let mostHeld = 0;
    for (let round = 0; round < 400; round += 1) {
      const step = await bench.scrollUp(20);
      gaps.push(...step.gaps);
      mostHeld = Math.max(mostHeld, step.held);
      say({ phase: 'scrolled', held: step.held });
      await pause(100);
      if (step.atTop) break;
    }
    await pause(2000);
    gaps.sort((a, b) => a - b);
    say({ phase: 'done', mostHeld, gapP95Ms: gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.95))] ?? null });
  };
  const start = () => run().catch((error) => say({ phase: 'failed', error: String(error) }));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
