// A bridge for store tests: answers are set per method (a value, an Error to reject with, or a
// function of the arguments); every call is recorded with its arguments.
export function fakeBridge(answers = {}) {
  const calls = []
  const bridge = new Proxy(
    {},
    {
      get: (_, name) => async (...args) => {
        calls.push([name, ...args])
        const answer = answers[name]
        if (answer instanceof Error) throw answer
        return typeof answer === 'function' ? answer(...args) : answer
      },
    },
  )
  return { bridge, calls, answers, names: () => calls.map(([name]) => name) }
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
