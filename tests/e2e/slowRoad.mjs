// Roads between the programs: TCP relays on loopback that the test controls.
// A road with lag: a TCP relay on loopback that holds every chunk for a random while before
// passing it on, in order, so signals between programs arrive late and at uneven times.
import { createServer, connect } from 'node:net';

// Forwards connections on a free loopback port to `targetPort`, each chunk late by up to `maxLagMs`.
export function openSlowRoad(targetPort, maxLagMs) {
  const sockets = new Set();
  const server = createServer((inbound) => {
    const outbound = connect(targetPort, '127.0.0.1');
    for (const socket of [inbound, outbound]) {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => {});
    }
    pipeLate(inbound, outbound, maxLagMs);
    pipeLate(outbound, inbound, maxLagMs);
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () =>
      done({
        port: server.address().port,
        close: () =>
          new Promise((closed) => {
            for (const socket of sockets) socket.destroy();
            server.close(() => closed());
          }),
      }),
    );
  });
}

// A road with lag that the test also cuts and holds: `cut()` drops every open connection, with
// whatever it still carried, and turns new ones away; `hold()` takes new connections but passes
// nothing either way; `holdLive()` passes new plain calls but holds a new connection that asks to
// be upgraded to a live one (a WebSocket), as while a program waits for its next try to reconnect;
// `mend()` passes everything again, what was held first.
export function openControlledRoad(targetPort, maxLagMs) {
  const sockets = new Set();
  let state = 'open';
  let held = [];
  const track = (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
  };
  const join = (inbound) => {
    const outbound = connect(targetPort, '127.0.0.1');
    track(outbound);
    pipeLate(inbound, outbound, maxLagMs);
    pipeLate(outbound, inbound, maxLagMs);
  };
  // Paused, the socket keeps what arrives until it is joined to the relay.
  const holdBack = (inbound) => {
    inbound.pause();
    held.push(inbound);
  };
  const server = createServer((inbound) => {
    track(inbound);
    if (state === 'cut') inbound.destroy();
    else if (state === 'held') holdBack(inbound);
    else if (state === 'liveHeld') {
      whenHeadIsIn(inbound, (asksUpgrade) => {
        // A road mended while the head was coming in holds nothing back.
        if (asksUpgrade && state === 'liveHeld') return holdBack(inbound);
        join(inbound);
        inbound.resume();
      });
    } else join(inbound);
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () =>
      done({
        port: server.address().port,
        cut: () => {
          state = 'cut';
          for (const socket of sockets) socket.destroy();
          held = [];
        },
        hold: () => {
          state = 'held';
        },
        holdLive: () => {
          state = 'liveHeld';
        },
        mend: () => {
          state = 'open';
          for (const inbound of held.splice(0)) {
            if (!inbound.destroyed) {
              join(inbound);
              inbound.resume();
            }
          }
        },
        close: () =>
          new Promise((closed) => {
            for (const socket of sockets) socket.destroy();
            server.close(() => closed());
          }),
      }),
    );
  });
}

// Reads the head of the request coming in on `inbound`, puts it back with the socket paused, and
// tells `decide` whether it asks for an upgrade.
function whenHeadIsIn(inbound, decide) {
  const chunks = [];
  const read = (chunk) => {
    chunks.push(chunk);
    const head = Buffer.concat(chunks);
    if (!head.includes('\r\n\r\n')) return;
    inbound.off('data', read);
    inbound.pause();
    inbound.unshift(head);
    decide(/^upgrade:\s*websocket/im.test(head.toString('latin1')));
  };
  inbound.on('data', read);
}

// Each chunk leaves no earlier than the one before it, so the stream stays whole.
function pipeLate(from, to, maxLagMs) {
  let lastDue = 0;
  from.on('data', (chunk) => {
    const due = Math.max(lastDue, Date.now() + Math.random() * maxLagMs);
    lastDue = due;
    setTimeout(() => {
      if (!to.destroyed) to.write(chunk);
    }, due - Date.now());
  });
  from.on('end', () => setTimeout(() => to.end(), Math.max(0, lastDue - Date.now())));
  from.on('close', () => setTimeout(() => to.destroy(), Math.max(0, lastDue - Date.now()) + 10));
}
