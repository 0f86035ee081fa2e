#include "shell/bridge/bridge_script.hpp"

namespace quorvane::shell {

std::string_view bridge_script() {
  // Calls and events travel over one same-origin WebSocket, whose first
  // message is the session secret. The secret arrives once in the fragment
  // and is kept in this origin's session storage, which no other port can
  // read and which a reload keeps. Dialogs have no native form in a browser:
  // they ask for a path with the browser's prompt.
  return R"js((() => {
  'use strict';
  if ('__QUORVANE__' in window) return;
  const sessionKey = 'quorvane-session';
  const sessionSecret = (() => {
    try {
      const handed = new RegExp(`^#${sessionKey}=([0-9a-f]{64})$`).exec(location.hash);
      if (handed) {
        sessionStorage.setItem(sessionKey, handed[1]);
        history.replaceState(history.state, '', location.pathname + location.search);
      }
      return sessionStorage.getItem(sessionKey) ?? '';
    } catch {
      return '';
    }
  })();
  const socket = new WebSocket(`ws://${location.host}/__quorvane/ws`);
  const opened = new Promise((resolve, reject) => {
    socket.addEventListener('open', () => {
      socket.send(sessionSecret);
      resolve();
    });
    socket.addEventListener('close', () => reject('connection to Quorvane closed'));
  });
  opened.catch(() => {});
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  socket.addEventListener('message', (message) => {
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
  });
  socket.addEventListener('close', () => {
    for (const call of pending.values()) call.reject('connection to Quorvane closed');
    pending.clear();
  });

  const invoke = (cmd, args) =>
    opened.then(
      () =>
        new Promise((resolve, reject) => {
          const id = nextId++;
          const text = JSON.stringify({ id, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) });
          pending.set(id, { resolve, reject });
          socket.send(text);
        }),
    );

  const listen = (event, callback) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => callback(payload);
    listeners.get(name).add(entry);
    const unlisten = () => listeners.get(name)?.delete(entry);
    return opened.then(() => unlisten);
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
