// The page's only way to the back end: the bound methods of the application object, called as
// promise-returning functions, and the back end's named events.
//
// Three carriers exist and the page does not care which one it runs on:
//  - the desktop window on Linux (WebKitGTK): a script message handler named "corvalet" answers
//    each postMessage with a promise of the JSON text {"result": V} or {"error": "TEXT"}; events
//    arrive by the native side evaluating window.__corvaletEmit(name, payload).
//  - the desktop window on Windows (WebView2): window.chrome.webview.postMessage({id, method,
//    args}); the window answers with a web message {id, reply: {"result": V} or {"error": "TEXT"}}
//    and sends each event as a web message {event: NAME, payload: V}.
//  - the development host (plain HTTP on loopback): POST /call/<Method> with a bearer token and a
//    JSON array of the arguments, same answer shape; events as Server-Sent Events from /events.
//    The host hands the token to the page in the query string of the first load.

import { EVENTS, METHODS } from './catalogue.js'

export { EVENTS, METHODS }

// sessionStorage key that keeps the development host's token across reloads of the tab.
export const TOKEN_STORAGE_KEY = 'corvalet-devhost-token'

// A rejected bound-method call. `message` is the back end's error text as the user should see it.
export class CallError extends Error {
  constructor(message, method) {
    super(message)
    this.name = 'CallError'
    this.method = method
  }
}

// The user-facing text of any rejection. The web view's own promise machinery may put "Error: "
// in front of the back end's text, which must never reach the screen.
export function errorText(err) {
  let text
  if (err instanceof Error) text = err.message
  else if (typeof err === 'string') text = err
  else if (err && typeof err === 'object' && typeof err.message === 'string') text = err.message
  else text = err == null ? '' : String(err)
  return text.replace(/^Error: \s*/, '')
}

// Turns one answer of either carrier into the call's value, or throws its error.
export function decodeReply(reply, method) {
  let body = reply
  if (typeof reply === 'string') {
    try {
      body = JSON.parse(reply)
    } catch {
      throw new CallError(`invalid reply to ${method}`, method)
    }
  }
  if (body === null || body === undefined) return undefined
  if (typeof body !== 'object' || Array.isArray(body)) {
    throw new CallError(`invalid reply to ${method}`, method)
  }
  if (Object.hasOwn(body, 'error') && body.error !== null && body.error !== undefined) {
    throw new CallError(errorText(String(body.error)), method)
  }
  return body.result
}

function webkitTransport(win) {
  const handler = win.webkit.messageHandlers.corvalet
  return {
    name: 'webkit',
    async call(method, args) {
      let reply
      try {
        reply = await handler.postMessage(JSON.stringify({ method, args }))
      } catch (err) {
        throw new CallError(errorText(err), method)
      }
      return decodeReply(reply, method)
    },
    start(dispatch) {
      // One entry point for every event; the native side passes the payload as a JSON value.
      win.__corvaletEmit = (name, payload) => dispatch(String(name), payload)
    },
    subscribe() {},
  }
}

function webview2Transport(win) {
  const webview = win.chrome.webview
  const pending = new Map()
  let nextId = 1
  let dispatchFn = null
  webview.addEventListener('message', (ev) => {
    const data = ev?.data
    if (data === null || typeof data !== 'object' || Array.isArray(data)) return
    if (Object.hasOwn(data, 'id')) {
      const entry = pending.get(data.id)
      if (!entry) return
      pending.delete(data.id)
      try {
        entry.resolve(decodeReply(data.reply ?? null, entry.method))
      } catch (err) {
        entry.reject(err)
      }
    } else if (typeof data.event === 'string' && dispatchFn) {
      dispatchFn(data.event, data.payload)
    }
  })
  return {
    name: 'webview2',
    call(method, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++
        pending.set(id, { resolve, reject, method })
        try {
          webview.postMessage({ id, method, args })
        } catch (err) {
          pending.delete(id)
          reject(new CallError(errorText(err), method))
        }
      })
    },
    start(dispatch) {
      dispatchFn = dispatch
    },
    subscribe() {},
  }
}

function parseEventData(data) {
  if (data === undefined || data === null || data === '') return undefined
  return JSON.parse(data)
}

function httpTransport({ fetchFn, EventSourceImpl, token, base }) {
  let source = null
  const listened = new Set()
  let dispatchFn = null

  function ensureSource() {
    if (!source) {
      if (!EventSourceImpl) return null
      source = new EventSourceImpl(`${base}/events?token=${encodeURIComponent(token)}`)
    }
    return source
  }

  return {
    name: 'http',
    async call(method, args) {
      let res
      try {
        res = await fetchFn(`${base}/call/${encodeURIComponent(method)}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        })
      } catch (err) {
        throw new CallError(errorText(err), method)
      }
      const text = await res.text()
      let body
      try {
        body = text === '' ? undefined : JSON.parse(text)
      } catch {
        body = undefined
      }
      if (body && typeof body === 'object' && !Array.isArray(body) && Object.hasOwn(body, 'error')) {
        return decodeReply(body, method)
      }
      if (!res.ok) throw new CallError(`HTTP ${res.status}`, method)
      if (body === undefined) throw new CallError(`invalid reply to ${method}`, method)
      return decodeReply(body, method)
    },
    start(dispatch) {
      dispatchFn = dispatch
    },
    subscribe(name) {
      if (listened.has(name)) return
      const es = ensureSource()
      if (!es) return
      listened.add(name)
      es.addEventListener(name, (ev) => {
        let payload
        try {
          payload = parseEventData(ev.data)
        } catch {
          console.error(`corvalet: event ${name} carried invalid JSON`)
          return
        }
        dispatchFn(name, payload)
      })
    },
    close() {
      if (source) source.close()
      source = null
      listened.clear()
    },
  }
}

// Reads the development host's token: from the page's query string on the first load (then kept
// in sessionStorage and taken out of the address bar), from sessionStorage on reloads.
export function readDevhostToken(location, storage, history) {
  try {
    const params = new URLSearchParams(location?.search ?? '')
    const token = params.get('token') ?? ''
    if (token) {
      try {
        storage?.setItem(TOKEN_STORAGE_KEY, token)
      } catch {
        // Storage may be switched off; the token then lives only as long as this load.
      }
      params.delete('token')
      if (history?.replaceState && location?.pathname !== undefined) {
        const query = params.toString()
        history.replaceState(history.state ?? null, '', location.pathname + (query ? `?${query}` : '') + (location.hash ?? ''))
      }
      return token
    }
  } catch {
    // A malformed query string: fall back to the stored token.
  }
  try {
    return storage?.getItem(TOKEN_STORAGE_KEY) ?? ''
  } catch {
    return ''
  }
}

export function hasWebkitHandler(win) {
  return Boolean(win?.webkit?.messageHandlers?.corvalet)
}

export function hasWebview2(win) {
  return typeof win?.chrome?.webview?.postMessage === 'function'
}

// Builds a bridge over whichever carrier the window offers. Every dependency can be replaced,
// which is how the tests drive both carriers.
export function createBridge(options = {}) {
  const win = options.window ?? globalThis.window ?? globalThis
  let transport
  if (hasWebkitHandler(win)) {
    transport = webkitTransport(win)
  } else if (hasWebview2(win)) {
    transport = webview2Transport(win)
  } else {
    const fetchFn = options.fetch ?? ((...a) => win.fetch(...a))
    const EventSourceImpl = options.EventSource ?? win.EventSource
    const storage = options.storage !== undefined ? options.storage : safeSessionStorage(win)
    const token = options.token ?? readDevhostToken(win.location, storage, win.history)
    transport = httpTransport({ fetchFn, EventSourceImpl, token, base: options.base ?? '' })
  }

  const handlers = new Map()

  function dispatch(name, payload) {
    const set = handlers.get(name)
    if (!set) return
    for (const entry of [...set]) {
      try {
        entry.handler(payload)
      } catch (err) {
        console.error(`corvalet: handler of ${name} failed`, err)
      }
    }
  }
  transport.start(dispatch)

  function call(method, ...args) {
    if (typeof method !== 'string' || method === '') {
      return Promise.reject(new CallError('method name required', String(method)))
    }
    return transport.call(method, args)
  }

  // Subscribes to an event by name; every delivery reaches the handler until the returned
  // function is called.
  function on(name, handler) {
    if (typeof handler !== 'function') throw new TypeError('event handler must be a function')
    let set = handlers.get(name)
    if (!set) {
      set = new Set()
      handlers.set(name, set)
    }
    const entry = { handler }
    set.add(entry)
    transport.subscribe(name)
    return () => {
      set.delete(entry)
    }
  }

  const bridge = { transport: transport.name, call, on, close: () => transport.close?.() }
  for (const name of METHODS) {
    bridge[name] = (...args) => call(name, ...args)
  }
  return Object.freeze(bridge)
}

function safeSessionStorage(win) {
  try {
    return win.sessionStorage ?? null
  } catch {
    return null
  }
}

let shared = null

// The page-wide bridge, made on first use.
export function getBridge() {
  if (!shared) shared = createBridge()
  return shared
}
