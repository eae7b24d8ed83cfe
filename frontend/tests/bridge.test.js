import { describe, expect, it, vi } from 'vitest'
import { CallError, createBridge, errorText, EVENTS, METHODS, TOKEN_STORAGE_KEY } from '../src/bridge.js'

// --- fakes -----------------------------------------------------------------------------------

function fakeWebkitWindow(replyFor) {
  const sent = []
  const win = {
    webkit: {
      messageHandlers: {
        corvalet: {
          postMessage(text) {
            sent.push(text)
            return replyFor(JSON.parse(text))
          },
        },
      },
    },
    fetch: () => {
      throw new Error('the desktop window must not use HTTP')
    },
  }
  return { win, sent }
}

// A WebView2 window: each posted message is kept; `answer` and `send` play the native side.
function fakeWebview2Window() {
  const sent = []
  const listeners = []
  const win = {
    chrome: {
      webview: {
        postMessage(value) {
          sent.push(structuredClone(value))
        },
        addEventListener(type, fn) {
          if (type === 'message') listeners.push(fn)
        },
      },
    },
    fetch: () => {
      throw new Error('the desktop window must not use HTTP')
    },
  }
  const send = (data) => listeners.forEach((fn) => fn({ data }))
  const answer = (id, reply) => send({ id, reply })
  return { win, sent, send, answer }
}

class FakeEventSource {
  static instances = []
  constructor(url) {
    this.url = url
    this.listeners = new Map()
    this.closed = false
    FakeEventSource.instances.push(this)
  }
  addEventListener(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, [])
    this.listeners.get(name).push(fn)
  }
  close() {
    this.closed = true
  }
  emit(name, data) {
    for (const fn of this.listeners.get(name) ?? []) fn({ type: name, data })
  }
}

function fakeStorage(initial = {}) {
  const map = new Map(Object.entries(initial))
  return {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
    map,
  }
}

function fakeHttpWindow({ search = '', pathname = '/', hash = '', respond } = {}) {
  const requests = []
  const history = { state: null, replaced: [], replaceState(state, _title, url) { this.replaced.push(url) } }
  const win = {
    location: { search, pathname, hash },
    history,
    EventSource: FakeEventSource,
    fetch: async (url, init) => {
      requests.push({ url, init })
      return respond(url, init)
    },
  }
  return { win, requests, history }
}

function jsonResponse(status, body) {
  return new Response(body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body), { status })
}

// --- the catalogue ---------------------------------------------------------------------------

describe('catalogue', () => {
  it('names 76 distinct methods in alphabetical order and the 8 events', () => {
    expect(METHODS).toHaveLength(76)
    expect(new Set(METHODS).size).toBe(76)
    expect([...METHODS]).toEqual([...METHODS].sort())
    expect([...EVENTS]).toEqual([
      'status', 'profiles-updated', 'notifications-updated', 'announcements-updated',
      'line-routing-warning', 'endpoint-switched', 'line-health-updated', 'tool-progress',
    ])
  })

  it('offers every method as a function that calls it by name', async () => {
    const { win, sent } = fakeWebkitWindow(async () => '{"result":1}')
    const bridge = createBridge({ window: win })
    for (const name of METHODS) {
      expect(typeof bridge[name]).toBe('function')
      await expect(bridge[name]('a')).resolves.toBe(1)
    }
    expect(sent.map((t) => JSON.parse(t).method)).toEqual([...METHODS])
  })
})

describe('errorText', () => {
  it.each([
    ['plain text', '网络错误', '网络错误'],
    ['Error prefix', 'Error: 网络错误', '网络错误'],
    ['Error prefix with more blanks', 'Error: \t 网络错误', '网络错误'],
    ['only the leading prefix goes', 'Error: Error: x', 'Error: x'],
    ['no blank after the colon is not the prefix', 'Error:x', 'Error:x'],
    ['prefix elsewhere stays', '失败 Error: x', '失败 Error: x'],
    ['an Error object', new Error('Error: 登录失败'), '登录失败'],
    ['an object with a message', { message: 'm' }, 'm'],
    ['nothing', undefined, ''],
  ])('%s', (_label, input, want) => {
    expect(errorText(input)).toBe(want)
  })
})

// --- the desktop window ----------------------------------------------------------------------

describe('desktop window transport', () => {
  it('is chosen when the script message handler exists', () => {
    const { win } = fakeWebkitWindow(async () => '{}')
    expect(createBridge({ window: win }).transport).toBe('webkit')
  })

  it.each([
    ['no arguments', 'GetVersion', [], { method: 'GetVersion', args: [] }],
    ['text and text', 'Login', ['a@b.c', 'pw"\n'], { method: 'Login', args: ['a@b.c', 'pw"\n'] }],
    ['boolean', 'CheckToolUpdates', [true], { method: 'CheckToolUpdates', args: [true] }],
    ['list of integers', 'MarkAnnouncementsRead', [[1, 2]], { method: 'MarkAnnouncementsRead', args: [[1, 2]] }],
    [
      'table of text',
      'ValidateCustomConfig',
      ['claude-code', { '~/.claude/settings.json': '{}' }],
      { method: 'ValidateCustomConfig', args: ['claude-code', { '~/.claude/settings.json': '{}' }] },
    ],
  ])('encodes %s as one JSON message', async (_label, method, args, want) => {
    const { win, sent } = fakeWebkitWindow(async () => '{}')
    await createBridge({ window: win }).call(method, ...args)
    expect(sent).toHaveLength(1)
    expect(typeof sent[0]).toBe('string')
    expect(JSON.parse(sent[0])).toEqual(want)
  })

  it.each([
    ['text result', '{"result":"1.0.8"}', '1.0.8'],
    ['record result', '{"result":{"current":{},"profiles":[]}}', { current: {}, profiles: [] }],
    ['false result', '{"result":false}', false],
    ['null result', '{"result":null}', null],
    ['no result member', '{}', undefined],
    ['an object instead of text', { result: [1, 2] }, [1, 2]],
    ['a null error member is no error', '{"result":3,"error":null}', 3],
  ])('resolves a %s', async (_label, reply, want) => {
    const { win } = fakeWebkitWindow(async () => reply)
    await expect(createBridge({ window: win }).GetVersion()).resolves.toEqual(want)
  })

  it.each([
    ['error text', '{"error":"请先登录"}', '请先登录'],
    ['error text with the prefix', '{"error":"Error: 请先登录"}', '请先登录'],
    ['an empty error text', '{"error":""}', ''],
    ['invalid JSON', 'not json', 'invalid reply to FetchKeys'],
    ['a JSON array', '[1]', 'invalid reply to FetchKeys'],
  ])('rejects on %s', async (_label, reply, message) => {
    const { win } = fakeWebkitWindow(async () => reply)
    const err = await createBridge({ window: win }).FetchKeys().catch((e) => e)
    expect(err).toBeInstanceOf(CallError)
    expect(err).toBeInstanceOf(Error)
    expect(err.message).toBe(message)
    expect(err.method).toBe('FetchKeys')
  })

  it('rejects with the text of a failed message, without the prefix', async () => {
    const { win } = fakeWebkitWindow(() => Promise.reject(new Error('Error:  暂只支持 Claude Code 和 Codex')))
    const err = await createBridge({ window: win }).LaunchTool('vim').catch((e) => e)
    expect(err).toBeInstanceOf(CallError)
    expect(err.message).toBe('暂只支持 Claude Code 和 Codex')
  })

  it('rejects when posting throws at once', async () => {
    const { win } = fakeWebkitWindow(() => {
      throw new TypeError('handler gone')
    })
    await expect(createBridge({ window: win }).Quit()).rejects.toThrow('handler gone')
  })

  it('delivers emitted events to every subscriber until it unsubscribes', () => {
    const { win } = fakeWebkitWindow(async () => '{}')
    const bridge = createBridge({ window: win })
    const a = []
    const b = []
    const offA = bridge.on('status', (p) => a.push(p))
    bridge.on('status', (p) => b.push(p))
    win.__corvaletEmit('status', { state: 'connected' })
    win.__corvaletEmit('profiles-updated', { current: {} })
    offA()
    offA()
    win.__corvaletEmit('status', { state: 'logged_out', error: '登录已过期' })
    expect(a).toEqual([{ state: 'connected' }])
    expect(b).toEqual([{ state: 'connected' }, { state: 'logged_out', error: '登录已过期' }])
  })

  it('keeps two subscriptions of the same handler apart and survives a throwing handler', () => {
    const { win } = fakeWebkitWindow(async () => '{}')
    const bridge = createBridge({ window: win })
    const seen = []
    const handler = (p) => seen.push(p)
    bridge.on('line-health-updated', () => {
      throw new Error('boom')
    })
    const off1 = bridge.on('line-health-updated', handler)
    bridge.on('line-health-updated', handler)
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    win.__corvaletEmit('line-health-updated', null)
    off1()
    win.__corvaletEmit('line-health-updated', null)
    spy.mockRestore()
    expect(seen).toEqual([null, null, null])
  })

  it('refuses a handler that is not a function', () => {
    const { win } = fakeWebkitWindow(async () => '{}')
    expect(() => createBridge({ window: win }).on('status', null)).toThrow(TypeError)
  })
})

// --- the development host --------------------------------------------------------------------

describe('WebView2 window transport', () => {
  it('is chosen when chrome.webview exists', () => {
    const { win } = fakeWebview2Window()
    expect(createBridge({ window: win }).transport).toBe('webview2')
  })

  it('posts each call as one message with its own id and resolves with its reply', async () => {
    const { win, sent, answer } = fakeWebview2Window()
    const bridge = createBridge({ window: win })
    const version = bridge.GetVersion()
    const login = bridge.Login('a@b.c', 'pw"\n')
    expect(sent).toEqual([
      { id: 1, method: 'GetVersion', args: [] },
      { id: 2, method: 'Login', args: ['a@b.c', 'pw"\n'] },
    ])
    // Answers may come in any order; each goes to its own call.
    answer(2, { error: 'Error: 请先登录' })
    answer(1, { result: '1.0.8' })
    await expect(version).resolves.toBe('1.0.8')
    const err = await login.catch((e) => e)
    expect(err).toBeInstanceOf(CallError)
    expect(err.message).toBe('请先登录')
    expect(err.method).toBe('Login')
  })

  it.each([
    ['no result member', {}, undefined],
    ['no reply at all', undefined, undefined],
    ['a record', { result: { current: {}, profiles: [] } }, { current: {}, profiles: [] }],
    ['false', { result: false }, false],
  ])('resolves %s', async (_label, reply, want) => {
    const { win, answer } = fakeWebview2Window()
    const call = createBridge({ window: win }).GetProfileState()
    answer(1, reply)
    await expect(call).resolves.toEqual(want)
  })

  it('ignores answers to no call and messages it does not know, and answers a call once', async () => {
    const { win, send, answer } = fakeWebview2Window()
    const call = createBridge({ window: win }).GetPlatform()
    answer(7, { result: 'linux' })
    send('text')
    send(null)
    send([1])
    answer(1, { result: 'windows' })
    answer(1, { result: 'again' })
    await expect(call).resolves.toBe('windows')
  })

  it('rejects when posting throws at once', async () => {
    const { win } = fakeWebview2Window()
    win.chrome.webview.postMessage = () => {
      throw new Error('Error: view gone')
    }
    await expect(createBridge({ window: win }).Quit()).rejects.toThrow('view gone')
  })

  it('delivers events to their subscribers until they unsubscribe', () => {
    const { win, send } = fakeWebview2Window()
    const bridge = createBridge({ window: win })
    const got = []
    const off = bridge.on('status', (p) => got.push(['status', p]))
    bridge.on('line-health-updated', (p) => got.push(['line', p]))
    send({ event: 'status', payload: { state: 'connected' } })
    send({ event: 'line-health-updated', payload: null })
    send({ event: 'profiles-updated', payload: { current: {} } })
    off()
    send({ event: 'status', payload: { state: 'logged_out' } })
    expect(got).toEqual([
      ['status', { state: 'connected' }],
      ['line', null],
    ])
  })
})

describe('development host transport', () => {
  it('posts the arguments as a JSON array with the bearer token', async () => {
    const { win, requests } = fakeHttpWindow({ search: '?token=T0k', respond: () => jsonResponse(200, { result: [] }) })
    const bridge = createBridge({ window: win, storage: fakeStorage() })
    expect(bridge.transport).toBe('http')
    await bridge.SwitchAppToKey('codex', '12', '主密钥', 'cv-abc')
    await bridge.GetVersion()
    expect(requests).toHaveLength(2)
    expect(requests[0].url).toBe('/call/SwitchAppToKey')
    expect(requests[0].init.method).toBe('POST')
    expect(requests[0].init.headers.Authorization).toBe('Bearer T0k')
    expect(JSON.parse(requests[0].init.body)).toEqual(['codex', '12', '主密钥', 'cv-abc'])
    expect(requests[1].url).toBe('/call/GetVersion')
    expect(requests[1].init.body).toBe('[]')
  })

  it.each([
    ['a text result', 200, { result: '1.0.8' }, '1.0.8'],
    ['a record result', 200, { result: { state: 'idle' } }, { state: 'idle' }],
    ['no result member', 200, {}, undefined],
  ])('resolves %s', async (_label, status, body, want) => {
    const { win } = fakeHttpWindow({ respond: () => jsonResponse(status, body) })
    await expect(createBridge({ window: win, token: 't' }).GetStatus()).resolves.toEqual(want)
  })

  it.each([
    ['an error answer', 200, { error: '密钥不存在' }, '密钥不存在'],
    ['an error answer with the prefix', 200, { error: 'Error: 密钥不存在' }, '密钥不存在'],
    ['bad arguments', 400, { error: 'argument 1: want string' }, 'argument 1: want string'],
    ['a wrong token', 401, { error: 'unauthorized' }, 'unauthorized'],
    ['an unknown method without a body', 404, undefined, 'HTTP 404'],
    ['a server failure with text', 500, 'oops', 'HTTP 500'],
    ['a success that is not JSON', 200, 'oops', 'invalid reply to GetStatus'],
  ])('rejects on %s', async (_label, status, body, message) => {
    const { win } = fakeHttpWindow({ respond: () => jsonResponse(status, body) })
    const err = await createBridge({ window: win, token: 't' }).GetStatus().catch((e) => e)
    expect(err).toBeInstanceOf(CallError)
    expect(err.message).toBe(message)
  })

  it('rejects with the network failure text', async () => {
    const { win } = fakeHttpWindow({
      respond: () => {
        throw new TypeError('Failed to fetch')
      },
    })
    await expect(createBridge({ window: win, token: 't' }).GetStatus()).rejects.toThrow('Failed to fetch')
  })

  it('takes the token from the address, keeps it for reloads and removes it from the address', async () => {
    const storage = fakeStorage()
    const first = fakeHttpWindow({ search: '?x=1&token=a%2Bb&y=2', pathname: '/index.html', hash: '#h', respond: () => jsonResponse(200, {}) })
    await createBridge({ window: first.win, storage }).Quit()
    expect(first.requests[0].init.headers.Authorization).toBe('Bearer a+b')
    expect(storage.map.get(TOKEN_STORAGE_KEY)).toBe('a+b')
    expect(first.history.replaced).toEqual(['/index.html?x=1&y=2#h'])

    const reload = fakeHttpWindow({ respond: () => jsonResponse(200, {}) })
    await createBridge({ window: reload.win, storage }).Quit()
    expect(reload.requests[0].init.headers.Authorization).toBe('Bearer a+b')
    expect(reload.history.replaced).toEqual([])

    const fresh = fakeHttpWindow({ search: '?token=new', respond: () => jsonResponse(200, {}) })
    await createBridge({ window: fresh.win, storage }).Quit()
    expect(fresh.requests[0].init.headers.Authorization).toBe('Bearer new')
    expect(storage.map.get(TOKEN_STORAGE_KEY)).toBe('new')
  })

  it('still works when storage throws', async () => {
    const storage = {
      getItem() {
        throw new Error('denied')
      },
      setItem() {
        throw new Error('denied')
      },
    }
    const { win, requests } = fakeHttpWindow({ search: '?token=z', respond: () => jsonResponse(200, {}) })
    await createBridge({ window: win, storage }).Quit()
    expect(requests[0].init.headers.Authorization).toBe('Bearer z')
  })

  it('opens one event stream on first subscription and decodes each event', () => {
    FakeEventSource.instances = []
    const { win } = fakeHttpWindow({ respond: () => jsonResponse(200, {}) })
    const bridge = createBridge({ window: win, token: 't/k' })
    expect(FakeEventSource.instances).toHaveLength(0)

    const got = []
    const off = bridge.on('tool-progress', (p) => got.push(['progress', p]))
    bridge.on('tool-progress', (p) => got.push(['progress2', p]))
    bridge.on('line-health-updated', (p) => got.push(['health', p]))
    bridge.on('notifications-updated', (p) => got.push(['notif', p]))
    expect(FakeEventSource.instances).toHaveLength(1)
    const es = FakeEventSource.instances[0]
    expect(es.url).toBe('/events?token=t%2Fk')
    expect(es.listeners.get('tool-progress')).toHaveLength(1)

    es.emit('tool-progress', '{"phase":"done","percent":100}')
    es.emit('line-health-updated', 'null')
    es.emit('notifications-updated', '')
    off()
    es.emit('tool-progress', '{"phase":"running"}')
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    es.emit('tool-progress', '{broken')
    spy.mockRestore()

    expect(got).toEqual([
      ['progress', { phase: 'done', percent: 100 }],
      ['progress2', { phase: 'done', percent: 100 }],
      ['health', null],
      ['notif', undefined],
      ['progress2', { phase: 'running' }],
    ])
    bridge.close()
    expect(es.closed).toBe(true)
  })
})
