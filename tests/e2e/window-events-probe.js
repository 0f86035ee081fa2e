// Added to the page by the window test and the hidden-tab test (never by the program): again and again it has the
// stand-in program announce an incoming message, counts the chimes the page plays for it instead of
// playing them, and reports each round: whether the chime came, and whether the page was hidden and
// drew frames meanwhile.
(() => {
  const invoke = (name, args) => window.__QUORVANE__.invoke(name, args);
  let chimes = 0;
  window.AudioContext = function CountedChime() {
    chimes += 1;
    throw new Error('counted, not played');
  };
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  let round = 0;
  const message = (id) => ({
    id,
    peer_id: 'quor_probe',
    direction: 'incoming',
    text: 'while the window was away',
    sent_at_ms: Date.now(),
    delivery_state: 'delivered',
    transport: 'relay',
    proof: { protocol: '', ratchet_n: 0, ratchet_pn: 0, dh_pub_short: '', ciphertext_bytes: 0, ciphertext_sha256: '', wire_preview_b64: '' },
    reply_to_msg_id: null,
    reply_preview: null,
    attachment: null,
    edited_at_ms: null,
    expires_at_ms: null,
    is_deleted: false,
    is_starred: false,
    reactions: [],
  });
  const next = async () => {
    round += 1;
    const before = chimes;
    let framed = false;
    requestAnimationFrame(() => (framed = true));
    const sentAt = Date.now();
    await invoke('emit_test_event', { name: 'quorvane://message', payload: message(`probe-${round}`) });
    while (chimes === before && Date.now() - sentAt < 2500) await pause(50);
    const chimedAfterMs = chimes > before ? Date.now() - sentAt : null;
    await pause(Math.max(0, 400 - (Date.now() - sentAt)));
    await invoke('report', { round, sentAt, state: document.visibilityState, framed, chimedAfterMs });
    setTimeout(next, 200);
  };
  if (document.readyState === 'complete') next();
  else window.addEventListener('load', () => setTimeout(next, 200));
})();
