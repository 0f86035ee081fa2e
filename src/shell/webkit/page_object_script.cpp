/*
 * Holds the JavaScript that connects the page to the program. Calls go out as a JSON text of cmd
 * and args, with args itself encoded as JSON text, to one of two message handlers; the JSON reply
 * becomes a resolved value or a rejection. Events come in through `__QUORVANE_EVENT__`, which
 * parses the payload once and passes it to the listeners of that name.
 */
#include "shell/webkit/page_object_script.hpp"

namespace quorvane::shell {

// The script spells out the handler names and the event function, so they must match
// kCommandHandler, kFacilityHandler and kEventFunction. Each listen() wraps its callback anew, so
// registering one function twice gives two entries, each removed by its own returned function.
std::string_view window_page_object_script() {
  // Every reply is a JSON answer {"ok":…} or {"err":"…"}, so a failure reaches
  // the page as exactly the error text, never wrapped in an Error object.
  return R"js((() => {
  'use strict';
  if ('__QUORVANE__' in window) return;
  const handlers = window.webkit.messageHandlers;
  const post = (handler, cmd, args) =>
    Promise.resolve()
      .then(() => handlers[handler].postMessage(JSON.stringify({ cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) })))
      .then((reply) => {
        const answer = JSON.parse(reply);
        if ('err' in answer) throw answer.err;
        return answer.ok;
      });
  const listeners = new Map();
  Object.defineProperty(window, '__QUORVANE_EVENT__', {
    value: (name, payloadText) => {
      const callbacks = listeners.get(name);
      if (!callbacks) return;
      const payload = JSON.parse(payloadText);
      for (const callback of [...callbacks]) {
        try {
          callback(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  const listen = (event, callback) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => callback(payload);
    listeners.get(name).add(entry);
    return Promise.resolve(() => {
      listeners.get(name)?.delete(entry);
    });
  };
  const api = Object.freeze({
    invoke: (cmd, args) => post('quorvane', cmd, args),
    listen,
    setTitle: (title) => post('quorvane_shell', 'set_title', { title: String(title) }).then(() => undefined),
    openFileDialog: (options) => post('quorvane_shell', 'open_file_dialog', options ?? {}),
    saveFileDialog: (options) => post('quorvane_shell', 'save_file_dialog', options ?? {}),
    openUrl: (url) => post('quorvane_shell', 'open_url', { url: String(url) }).then(() => undefined),
  });
  Object.defineProperty(window, '__QUORVANE__', { value: api, enumerable: true });
})();
)js";
}

}  // namespace quorvane::shell
