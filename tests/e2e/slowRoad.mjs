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
