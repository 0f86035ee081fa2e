// Development-only page object for looking at the screens outside the shell. Never bundled: the
// screen server injects it in front of the built page.
// Query: ?lang=en|tr&theme=light|dark&view=chat|settings|safety|gallery|addContact|network|networkFeed|call|incoming
(function () {
  const q = new URLSearchParams(location.search);
  localStorage.setItem('quorvane-language', q.get('lang') || 'en');
  localStorage.setItem('quorvane-color-scheme', q.get('theme') || 'light');
  const view = q.get('view') || 'chat';
  const now = Date.now();
  const png =
    'data:image/svg+xml;base64,' +
    btoa('<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><defs><linearGradient id="g"><stop offset="0" stop-color="#2d73c4"/><stop offset="1" stop-color="#5cc4ff"/></linearGradient></defs><rect width="320" height="180" fill="url(#g)"/><circle cx="250" cy="50" r="26" fill="#fff8"/></svg>');
  const proof = (n) => ({
    protocol: 'X3DH + Double Ratchet (ChaCha20-Poly1305)', used_x3dh: n === 0, ratchet_n: n, ratchet_pn: 0,
    dh_pub_short: '7f3a91c2', ciphertext_bytes: 180 + n, ciphertext_sha256: '9c1d0e4b7a2f6c3d', wire_preview_b64: 'QVZ4eGZ0b0JxR2x0c2h4eU5hU2Z3d0xQ',
  });
  const contact = (o) => ({
    peer_id: 'quor_5f2c9a1d7e3b4c6a8d0e1f2a', display_name: 'Deniz Kaya', ik_sign_pub_hex: 'aa', ik_dh_pub_hex: 'bb',
    verification_status: 'verified',
    safety_number: { groups: ['31415', '92653', '58979', '32384', '62643', '38327', '95028', '84197', '16939', '93751', '05820', '97494'], numeric: '', qr_payload: 'quorvane-safety-v1:demo' },
    has_active_session: true, relay_url: null, lan_endpoint: null, unread_count: 0, last_message_preview: null,
    last_message_at_ms: now, created_at_ms: now, disappearing_ttl_secs: 0, is_muted: false, is_pinned: false, is_blocked: false, is_self_notes: false, ...o,
  });
  const contacts = [
    contact({ is_pinned: true, last_message_preview: 'Sure — see the **plan** at https://example.org/plan' }),
    contact({ peer_id: 'quor_a1b2c3d4e5f60718293a4b5c', display_name: 'Mert Aydın', verification_status: 'key_changed', unread_count: 3, last_message_preview: '::quorpoll::{"q":"Friday lunch?","o":["Pide","Mantı"],"m":false}' }),
    contact({ peer_id: 'quor_0f1e2d3c4b5a69788796a5b4', display_name: 'Lena Vogel', verification_status: 'unverified', is_muted: true, last_message_preview: '::quorcall::{"duration":75,"media":"video","outcome":"completed"}' }),
    contact({ peer_id: 'quor_self', display_name: 'me', is_self_notes: true, last_message_preview: 'Passport renewal' }),
  ];
  const msg = (id, o) => ({
    id, peer_id: contacts[0].peer_id, direction: 'incoming', text: '', sent_at_ms: now - 3_600_000, delivery_state: 'delivered',
    transport: 'relay', proof: proof(Number(id.slice(1))), reply_to_msg_id: null, reply_preview: null, attachment: null,
    edited_at_ms: null, expires_at_ms: null, is_deleted: false, is_starred: false, reactions: [], ...o,
  });
  const messages = [
    msg('m1', { text: 'Hi! Did you get the **draft** of the talk? Slides are at https://example.org/slides.', sent_at_ms: now - 90_000_000 }),
    msg('m2', { direction: 'outgoing', text: 'Yes — reading it now. The `ratchet` part is ||really neat||.', delivery_state: 'read', sent_at_ms: now - 89_000_000, reactions: [{ emoji: '🔥', count: 1, peer_ids: [], reacted_by_me: false }] }),
    msg('m3', { text: '```js\nconst key = await deriveKey(secret);\n```', sent_at_ms: now - 7_000_000 }),
    msg('m4', { direction: 'outgoing', text: '::quorpoll::{"q":"Where do we rehearse?","o":["Office","Café","Online"],"m":false}', sent_at_ms: now - 6_000_000, reactions: [{ emoji: '__poll:0', count: 2, peer_ids: [], reacted_by_me: true }, { emoji: '__poll:2', count: 1, peer_ids: [], reacted_by_me: false }] }),
    msg('m5', { text: 'Venue photo:', attachment: { attachment_id: 'a1', filename: 'venue.svg', mime_type: 'image/svg+xml', size_bytes: 48_213, sha256_hex: 'b7e23ec29af22b0b4e41da31e868d57226121c84', preview_data_url: png, received_chunks: 1, total_chunks: 1 }, sent_at_ms: now - 5_000_000, is_starred: true }),
    msg('m6', { text: '::quorcall::{"duration":754,"media":"audio","outcome":"completed"}', direction: 'outgoing', transport: 'local', proof: { ...proof(6), protocol: 'WebRTC DTLS-SRTP + Signal Double Ratchet' }, delivery_state: 'encrypted_local', sent_at_ms: now - 4_000_000 }),
    msg('m7', { direction: 'outgoing', text: 'Sending the recording next, @deniz.', reply_to_msg_id: 'm5', reply_preview: 'Venue photo:', delivery_state: 'failed', transport: 'lan', sent_at_ms: now - 60_000, expires_at_ms: now + 3_000_000 }),
    msg('m8', { text: '', attachment: { attachment_id: 'a2', filename: 'talk-notes.pdf', mime_type: 'application/pdf', size_bytes: 2_411_520, sha256_hex: '4e07408562bedb8b60ce05c1decfe3ad16b72230', preview_data_url: null, received_chunks: 3, total_chunks: 7 }, sent_at_ms: now - 30_000 }),
  ];
  const profile = {
    peer_id: 'quor_9d8c7b6a5f4e3d2c1b0a9f8e', display_name: 'Ada', ik_sign_pub_hex: 'aa', ik_dh_pub_hex: 'bb', passphrase_protected: true,
    transport_mode: 'hybrid', relay_url: 'https://relay.example', has_relay_token: false, server_discoverable: true, send_read_receipts: true,
    lan_enabled: true, embedded_relay_port: 49160, remaining_opks: 21, invite_uri: 'quorvane://invite/eyJkZW1vIjp0cnVlfQ',
  };
  const network = {
    transport_mode: 'hybrid', relay_url: 'https://relay.example', has_relay_token: false, server_discoverable: true, relay_state: 'connected',
    relay_error: null, server_service: null, server_transport: null, online_peers: [contacts[0].peer_id], embedded_relay_running: false,
    embedded_relay_url: null, embedded_relay_lan_url: null, embedded_relay_health: null, lan_enabled: true, lan_endpoint: 'http://192.168.1.20:49161',
    lan_share_endpoint: 'http://192.168.1.20:49161', lan_peers: [{ peer_id: 'quor_lan', display_name: 'Kitchen laptop', endpoint_url: 'http://192.168.1.31:49161', last_seen_ms: now }],
    recent_envelopes: [0, 1, 2].map((i) => ({
      id: `env${i}`, direction: i === 1 ? 'incoming' : 'outgoing', transport: i === 2 ? 'lan' : 'relay-ws', from_peer_id: 'a', to_peer_id: 'b',
      payload_bytes: 412 + i * 37, payload_preview_b64: 'eyJ2IjoxLCJjdCI6Ilp4OWZRcDJL', timestamp_ms: now - i * 1000,
    })),
  };
  const answers = {
    get_vault_status: { initialized: true, unlocked: true, passphrase_protected: true, peer_id: profile.peer_id, display_name: 'Ada' },
    get_profile: profile, list_contacts: contacts, get_network_status: network, list_spaces: [], list_messages: messages,
    search_server_directory: [
      { peer_id: 'quor_7c6b5a4f3e2d1c0b9a8f7e6d', display_name: 'Selin Arslan', online: true, updated_at_ms: now },
      { peer_id: 'quor_1a2b3c4d5e6f708192a3b4c5', display_name: 'Tom Becker', online: false, updated_at_ms: now },
    ],
    get_app_diagnostics: { version: '1.4.0', build: '22', profile_name: 'default', vault_path: '/home/ada/.local/share/quorvane/vault.db', log_path: '/home/ada/.local/share/quorvane/quorvane.log', logs: [{ timestamp: '', level: 'info', message: 'Relay connected' }, { timestamp: '', level: 'warn', message: 'LAN peer timed out' }] },
    test_relay_server: { ok: false, resolved_url: null, latency_ms: null, status_code: 404, error_kind: 'route_not_deployed', health: null, error: 'HTTP 404' },
    get_vault_storage_stats: { db_bytes: 3_481_600, contacts_count: 4, spaces_count: 0, channels_count: 0, dm_messages_count: 812, space_messages_count: 0, attachments_count: 9, attachments_bytes: 2_600_000, pending_chunks_count: 4, starred_count: 3 },
  };
  // Workspace views (view=space|thread|spaceMembers|createSpace): one workspace with three channels.
  const member = (peer_id, display_name, role, is_self = false) => ({ peer_id, display_name, ik_sign_pub_hex: 'ee', role, joined_epoch: 1, joined_at_ms: now, is_self });
  const channel = (channel_id, name, o) => ({
    channel_id, space_id: 'spc_1', name, topic: '', write_policy: 'all_members', unread_count: 0, created_at_ms: now, created_by: profile.peer_id,
    last_message_preview: null, last_message_at_ms: null, disappearing_ttl_secs: 0, ...o,
  });
  const workspace = {
    space_id: 'spc_1', name: 'Zinthoral Core Team', description: 'Release coordination', transport_policy: 'hybrid', relay_url: 'https://relay.example',
    has_custom_relay_token: false, allow_lan_hybrid: true, current_epoch: 4, confirmation_tag_short: 'a3f09c11d2e47b58', my_role: 'owner', created_at_ms: now,
    created_by: profile.peer_id, unread_total: 5,
    channels: [channel('ch_1', 'genel', { topic: 'Everything about the 1.4 release' }), channel('ch_2', 'duyurular', { write_policy: 'moderators_and_above', unread_count: 2 }), channel('ch_3', 'gelistirme', { unread_count: 3, disappearing_ttl_secs: 3600 })],
    members: [member(profile.peer_id, 'Ada', 'owner', true), member(contacts[0].peer_id, 'Deniz Kaya', 'admin'), member('quor_m1', 'Team Lead', 'moderator'), member('quor_m2', 'Mert Aydın', 'member'), member('quor_g1', 'Lena Vogel', 'guest')],
  };
  const spaceProof = (g) => ({ protocol: 'MLS Epoch-Ratchet (ChaCha20-Poly1305 + Ed25519)', epoch: 4, generation: g, confirmation_tag_short: 'a3f09c11d2e47b58', sender_sig_short: 'k3J9aQ0vX1mZ8pLw', ciphertext_bytes: 212 + g, ciphertext_sha256: '5d41402abc4b2a76', wire_preview_b64: 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYX' });
  const post = (id, o) => ({
    id, space_id: 'spc_1', channel_id: 'ch_1', thread_root_id: null, sender_peer_id: contacts[0].peer_id, sender_name: 'Deniz Kaya', sender_role: 'admin',
    epoch: 4, generation: Number(id.slice(1)), text: '', sent_at_ms: now - 3_000_000, transport: 'relay', reply_count: 0, last_reply_at_ms: null,
    proof: spaceProof(Number(id.slice(1))), attachment: null, edited_at_ms: null, expires_at_ms: null, is_deleted: false, is_pinned: false, is_starred: false, reactions: [], ...o,
  });
  if (view.startsWith('space') || view === 'thread' || view === 'createSpace') {
    answers.list_spaces = [workspace];
    answers.list_space_messages = [
      post('p1', { text: 'Release **1.4** freeze is on Friday. Please land fixes by Thursday.', is_pinned: true, sent_at_ms: now - 90_000_000, reply_count: 2, last_reply_at_ms: now - 80_000_000, reactions: [{ emoji: '👍', count: 3, peer_ids: [], reacted_by_me: true }] }),
      post('p2', { sender_peer_id: profile.peer_id, sender_name: 'Ada', sender_role: 'owner', text: 'Changelog draft: https://example.org/changelog — @Team_Lead can you review?', transport: 'hybrid', edited_at_ms: now - 2_000_000 }),
      post('p3', { sender_peer_id: 'quor_m2', sender_name: 'Mert Aydın', sender_role: 'member', text: '::quorpoll::{"q":"Release call time?","o":["10:00","14:00"],"m":false}', transport: 'lan', reactions: [{ emoji: '__poll:1', count: 2, peer_ids: [], reacted_by_me: false }] }),
      post('p4', { sender_peer_id: 'quor_g1', sender_name: 'Lena Vogel', sender_role: 'guest', text: '', is_deleted: true }),
    ];
    answers.list_thread_replies = [
      post('r1', { thread_root_id: 'p1', sender_peer_id: 'quor_m1', sender_name: 'Team Lead', sender_role: 'moderator', text: 'Two fixes left on my side.' }),
      post('r2', { thread_root_id: 'p1', sender_peer_id: profile.peer_id, sender_name: 'Ada', sender_role: 'owner', text: 'Thanks — tracking them.', expires_at_ms: now + 600_000 }),
    ];
  }
  const listeners = {};
  const emit = (event, payload) => (listeners[event] || []).forEach((cb) => cb(payload));
  window.__QUORVANE__ = {
    invoke: (cmd) => Promise.resolve(cmd in answers ? answers[cmd] : null),
    listen: (event, cb) => {
      (listeners[event] ||= []).push(cb);
      return Promise.resolve(() => {});
    },
    setTitle: () => Promise.resolve(),
    openFileDialog: () => Promise.resolve(null),
    saveFileDialog: () => Promise.resolve(null),
    openUrl: () => Promise.resolve(),
  };
  const click = (selector) => document.querySelector(selector)?.click();
  const actions = {
    settings: () => window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', ctrlKey: true })),
    safety: () => click('.chat-header-actions button[title^="Verify"], .chat-header-actions button[title^="Güvenlik"]'),
    gallery: () => click('.chat-header-actions button[title^="Media"], .chat-header-actions button[title^="Medya"]'),
    addContact: () => click('.sidebar-header .quor-btn-primary'),
    space: () => click('.space-rail-btn'),
    thread: () => {
      click('.space-rail-btn');
      setTimeout(() => click('.thread-trigger-btn.has-replies'), 900);
    },
    spaceMembers: () => {
      click('.space-rail-btn');
      setTimeout(() => click('.space-members-fold .quor-pill'), 400);
    },
    spaceSettings: () => {
      click('.space-rail-btn');
      setTimeout(() => click('.space-transport-btn'), 400);
    },
    createSpace: () => click('.space-add-btn'),
    network: () => {
      click('.workspace-rail button[aria-label="Network & Server"], .workspace-rail button[aria-label="Ağ ve Sunucu"]');
      setTimeout(() => [...document.querySelectorAll('.network-row .quor-btn')].find((b) => /^Test/.test(b.textContent))?.click(), 100);
    },
    networkFeed: () => {
      actions.network();
      setTimeout(() => {
        document.querySelector('.network-feed')?.setAttribute('open', '');
        const body = document.querySelector('dialog[open] .dialog-body');
        if (body) body.scrollTop = body.scrollHeight;
      }, 300);
    },
    call: () => click('.chat-header-actions button[aria-label^="Encrypted Voice"], .chat-header-actions button[aria-label^="Şifreli Sesli"]'),
    incoming: () =>
      emit('quorvane://call-signal', {
        peer_id: contacts[0].peer_id, call_id: 'demo-call', signal_kind: 'offer', media: 'video',
        sdp: 'v=0\r\na=fingerprint:sha-256 4F:A2:19:C7:0B:3E:88:D1:5A:60:2C:9E:F4:17:B3:06\r\n', candidate_json: null, sent_at_ms: Date.now(),
      }),
  };
  const poll = setInterval(() => {
    if (!document.querySelector('.contact-row')) return;
    if (!document.querySelector('.chat-header')) return click('.contact-row');
    clearInterval(poll);
    setTimeout(() => actions[view]?.(), 300);
  }, 200);
})();
