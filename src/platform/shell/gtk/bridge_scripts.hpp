#pragma once

#include <string_view>

namespace vanto::gtk_bridge {

// The script world in which the native message handler is visible. Pages and their frames
// never run code there; only the relay below does, in the top-level frame.
inline constexpr char const* WORLD_NAME = "vanto-bridge";
inline constexpr char const* HANDLER_NAME = "vanto";

// Runs in the bridge world of the top-level frame. It takes a request only when the top
// window itself posted it (a framed page's messages have another source) and answers with a
// reply message to the same window. Requests reach native code as JSON text.
inline constexpr std::string_view RELAY_SCRIPT = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.vanto;
  if (!handler) return;
  const TAG = '__vantoBridge';
  const post = (id, ok, value) => window.postMessage({ [TAG]: 'reply', id, ok, value }, '*');
  const text_of = (error) => {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  };
  window.addEventListener('message', (event) => {
    if (event.source !== window) return;
    const data = event.data;
    if (!data || typeof data !== 'object' || data[TAG] !== 'request' || typeof data.id !== 'number') return;
    let request;
    try {
      request = JSON.stringify({ name: String(data.name), args: data.args === undefined ? {} : data.args });
    } catch (error) {
      post(data.id, false, text_of(error));
      return;
    }
    handler.postMessage(request).then(
      (reply) => post(data.id, true, reply),
      (error) => post(data.id, false, text_of(error)));
  });
})();)js";

// Runs in the page's own world of the top-level frame: window.vanto.invoke(name, args) gives
// a promise of the JSON reply (rejected with the error text), window.vanto.on(event, handler)
// a promise of a function that stops listening. Native code hands events to
// __vantoBridgeDeliver as arguments.
inline constexpr std::string_view PAGE_SCRIPT = R"js((() => {
  if (window.vanto) return;
  const TAG = '__vantoBridge';
  const pending = new Map();
  const listeners = new Map();
  let next_id = 1;
  // Names this document to the shell, so that its first listener replaces those of the
  // document before it in the window, in the order the page's own calls arrive.
  const document_id = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('');
  window.addEventListener('message', (event) => {
    if (event.source !== window) return;
    const data = event.data;
    if (!data || typeof data !== 'object' || data[TAG] !== 'reply') return;
    const entry = pending.get(data.id);
    if (!entry) return;
    pending.delete(data.id);
    if (!data.ok) {
      entry.reject(data.value);
      return;
    }
    let value;
    try {
      value = JSON.parse(data.value);
    } catch (error) {
      entry.reject(String(error));
      return;
    }
    entry.resolve(value);
  });
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = next_id++;
    pending.set(id, { resolve, reject });
    try {
      window.postMessage({ [TAG]: 'request', id, name: String(name), args: args === undefined ? {} : args }, '*');
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
  const on = async (event, handler) => {
    const listener_id = await invoke('shell:event|listen', { event, document: document_id });
    listeners.set(listener_id, { event, handler });
    return () => {
      listeners.delete(listener_id);
      invoke('shell:event|unlisten', { event, eventId: listener_id }).catch(() => {});
    };
  };
  Object.defineProperty(window, '__vantoBridgeDeliver', {
    value: (event, ids_text, payload_text) => {
      const ids = JSON.parse(ids_text);
      for (const id of ids) {
        const entry = listeners.get(id);
        if (!entry || entry.event !== event) continue;
        try {
          entry.handler(JSON.parse(payload_text));
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.defineProperty(window, 'vanto', { value: Object.freeze({ invoke, on }), enumerable: true });
})();)js";

// The body of the function that native code calls with the arguments event, ids and
// payload (the latter two as JSON text); nothing of an event is ever part of script text.
inline constexpr std::string_view DELIVER_BODY
    = "const deliver = window.__vantoBridgeDeliver; if (typeof deliver === 'function') deliver(event, ids, payload);";

}
