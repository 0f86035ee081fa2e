/*
 * Supplies the JavaScript that gives a browser page its window.__QUORVANE__ object. The script
 * takes the session secret from the meta element or session storage, then opens the WebSocket and
 * sends it first. invoke numbers each call and parks its promise in pending until a message with
 * the same id settles it; messages carrying an event name go to the callbacks in listeners
 * instead. When the socket closes, parked calls are rejected and a timer reconnects, while
 * listeners stay registered. openUrl and the dialogs work in the browser without the socket.
 */
#include "shell/bridge/bridge_script.hpp"

namespace quorvane::shell {

// The view points at a string literal, so it stays valid for the whole run. The session key,
// socket path and header name are spelled out in the script and must match the constants in
// bridge_script.hpp. The secret is sent before opened resolves, so no call can precede it. args is
// stringified on its own first and travels as a string inside the message. Reconnect pauses run
// 250, 500, 1000, 2000, 4000, then 5000 ms, and return to 250 once a socket opens. Callbacks are
// copied before delivery, so one may unlisten while an event is being handed out.
std::string_view bridge_script() {
  // Calls and events travel over a same-origin WebSocket, whose first
  // message is the session secret; a closed one is replaced. The secret arrives once, in the body of
  // the token exchange's answer (an element placed just ahead of this script, never in an address
  // the browser keeps), and is kept in this origin's session storage, which no other port can
  // read and which a reload keeps; the page's own fetches (attachment
  // contents) carry it in a header. Dialogs have no native form in a browser:
  // they ask for a path with the browser's prompt.
  return R"js((() => {
  'use strict';
  if ('__QUORVANE__' in window) return;
  const sessionKey = 'quorvane-session';
  const sessionSecret = (() => {
    try {
      const handed = document.querySelector(`meta[name="${sessionKey}"]`);
      if (handed) {
        const secret = handed.getAttribute('content') ?? '';
        handed.remove();
        if (/^[0-9a-f]{64}$/.test(secret)) sessionStorage.setItem(sessionKey, secret);
        // The spent token leaves the address bar.
        history.replaceState(history.state, '', location.pathname);
      }
      return sessionStorage.getItem(sessionKey) ?? '';
    } catch {
      return '';
    }
  })();
  const closedText = 'connection to Quorvane closed';
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let socket = null;
  let opened = null;
  let reconnectMs = 250;

  const onMessage = (message) => {
    let data;
    try {
      data = JSON.parse(message.data);
    } catch {
      return;
    }
    if (typeof data.event === 'string') {
      for (const callback of [...(listeners.get(data.event) ?? [])]) {
        try {
          callback(data.payload);
        } catch (error) {
          console.error(error);
        }
      }
      return;
    }
    const call = pending.get(data.id);
    if (!call) return;
    pending.delete(data.id);
    if ('err' in data) call.reject(data.err);
    else call.resolve(data.ok);
  };

  // A closed connection fails what it carried at once, and another is opened after a pause that
  // grows while the program stays out of reach; the page hears when it is lost, to say so, and
  // when it is back, to read again what it may have missed meanwhile.
  const connect = (again) => {
    const current = new WebSocket(`ws://${location.host}/__quorvane/ws`);
    socket = current;
    opened = new Promise((resolve, reject) => {
      current.addEventListener('open', () => {
        current.send(sessionSecret);
        reconnectMs = 250;
        resolve();
        if (again) window.dispatchEvent(new Event('quorvane:reconnected'));
      });
      current.addEventListener('close', () => reject(closedText));
    });
    opened.catch(() => {});
    current.addEventListener('message', onMessage);
    current.addEventListener('close', () => {
      for (const call of pending.values()) call.reject(closedText);
      pending.clear();
      window.dispatchEvent(new Event('quorvane:disconnected'));
      setTimeout(() => connect(true), reconnectMs);
      reconnectMs = Math.min(reconnectMs * 2, 5000);
    });
  };
  connect(false);

  // A call goes on the connection open when it is made, or fails: one sent into a closed
  // connection would never be answered.
  const invoke = (cmd, args) => {
    const current = socket;
    return opened.then(
      () =>
        new Promise((resolve, reject) => {
          if (socket !== current || current.readyState !== WebSocket.OPEN) {
            reject(closedText);
            return;
          }
          const id = nextId++;
          const text = JSON.stringify({ id, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) });
          pending.set(id, { resolve, reject });
          current.send(text);
        }),
    );
  };

  const listen = (event, callback) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => callback(payload);
    listeners.get(name).add(entry);
    const unlisten = () => listeners.get(name)?.delete(entry);
    // Listeners outlive a connection: the next one brings their events again.
    return opened.then(
      () => unlisten,
      () => unlisten,
    );
  };

  const linkSchemes = ['http:', 'https:', 'mailto:', 'tel:'];
  const openUrl = (url) => {
    let parsed;
    try {
      parsed = new URL(String(url));
    } catch {
      return Promise.reject('not a valid link: ' + String(url));
    }
    if (!linkSchemes.includes(parsed.protocol)) return Promise.reject('links of this kind are not opened: ' + parsed.protocol);
    window.open(parsed.href, '_blank', 'noopener,noreferrer');
    return Promise.resolve();
  };

  const askPath = (message, suggestion) => {
    const answer = window.prompt(message, suggestion ?? '');
    return answer === null || answer.trim() === '' ? null : answer.trim();
  };

  const api = Object.freeze({
    invoke,
    listen,
    requestHeaders: Object.freeze({ 'X-Quorvane-Session': sessionSecret }),
    setTitle: (title) => {
      document.title = String(title);
      return Promise.resolve();
    },
    openFileDialog: (options = {}) => {
      const label = options.title ?? (options.directory ? 'Path of the folder' : 'Path of the file');
      const path = askPath(label);
      return Promise.resolve(path === null ? null : options.multiple ? [path] : path);
    },
    saveFileDialog: (options = {}) => Promise.resolve(askPath(options.title ?? 'Save as', options.defaultPath)),
    openUrl,
  });
  Object.defineProperty(window, '__QUORVANE__', { value: api, enumerable: true });
})();
)js";
}

}  // namespace quorvane::shell
