// A bridge for store tests: answers are set per method (a value, an Error to reject with, or a
// function of the arguments); every call is recorded with its arguments. `on` subscribes to
// events as the real bridge does, and `emit` sends one to the subscribers.
export function fakeBridge(answers = {}) {
  const calls = []
  const handlers = new Map() // event name -> Set of handlers
  function on(event, handler) {
    if (!handlers.has(event)) handlers.set(event, new Set())
    handlers.get(event).add(handler)
    return () => handlers.get(event).delete(handler)
  }
  function emit(event, payload) {
    for (const handler of [...(handlers.get(event) ?? [])]) handler(payload)
  }
  const bridge = new Proxy(
    {},
    {
      get: (_, name) => {
        if (name === 'on') return on
        return async (...args) => {
          calls.push([name, ...args])
          const answer = answers[name]
          if (answer instanceof Error) throw answer
          return typeof answer === 'function' ? answer(...args) : answer
        }
      },
    },
  )
  return { bridge, calls, answers, emit, names: () => calls.map(([name]) => name) }
}

// A toast store that keeps what it was asked to show.
export function fakeToast() {
  const shown = []
  return {
    shown,
    show: (text, options = {}) => shown.push({ text, ...options }),
    failure: (title, err) => shown.push({ text: title, kind: 'danger', error: err }),
  }
}

// Lets every pending promise callback run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0))
