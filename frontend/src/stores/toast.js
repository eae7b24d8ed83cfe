// The page's one toast: a message with a kind ("warn" or "danger"), an optional action and a close
// button. A new message replaces the old one and restarts the timer; an action belongs to its own
// message and disappears with it.

import { reactive } from 'vue'
import { errorText } from '../bridge.js'

export const TOAST_MS = Object.freeze({
  normal: 8000,
  failure: 6000,
  lineWarning: 12000,
  lineSwitch: 20000,
})

export function createToast({ setTimer = globalThis.setTimeout, clearTimer = globalThis.clearTimeout } = {}) {
  const state = reactive({ current: null })
  let seq = 0
  let timer = null

  function close() {
    if (timer !== null) clearTimer(timer)
    timer = null
    state.current = null
  }

  // Shows a message for `duration` ms. `action` is {label, run}.
  function show(message, { kind = 'warn', duration = TOAST_MS.normal, action = null } = {}) {
    if (timer !== null) clearTimer(timer)
    const id = ++seq
    state.current = { id, message: String(message), kind, action }
    timer = setTimer(() => {
      timer = null
      if (state.current?.id === id) state.current = null
    }, duration)
    return id
  }

  // A failure toast built as title + ": " + the error text.
  function failure(title, err) {
    return show(`${title}: ${errorText(err)}`, { kind: 'danger', duration: TOAST_MS.failure })
  }

  // Runs the action of the message that is still shown; a replaced message's action is gone.
  async function runAction(id) {
    const current = state.current
    if (!current || current.id !== id || !current.action) return
    const { run } = current.action
    close()
    await run()
  }

  return { state, show, failure, close, runAction }
}
