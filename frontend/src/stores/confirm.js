// The shared confirmation dialog: one question at a time, answered true or false. Escape and a
// click outside answer false.

import { reactive } from 'vue'

export function createConfirm() {
  const state = reactive({ open: false, title: '', body: '', confirmLabel: '确认', cancelLabel: '取消', color: 'danger' })
  let resolver = null

  function ask({ title, body = '', confirmLabel = '确认', cancelLabel = '取消', color = 'danger' }) {
    if (resolver) resolver(false)
    Object.assign(state, { open: true, title, body, confirmLabel, cancelLabel, color })
    return new Promise((resolve) => {
      resolver = resolve
    })
  }

  function answer(value) {
    if (!state.open) return
    state.open = false
    const r = resolver
    resolver = null
    r?.(Boolean(value))
  }

  return { state, ask, answer }
}
