// The chosen theme and the one in effect; "auto" follows the system and changes with it.

import { reactive } from 'vue'
import { applyTheme, effectiveTheme, readTheme, storeTheme } from '../theme.js'

export function createThemeStore({ storage, matchMedia, doc }) {
  const state = reactive({ choice: readTheme(storage), effective: 'dark' })
  let media = null

  function refresh() {
    const prefersDark = media ? media.matches : true
    state.effective = effectiveTheme(state.choice, prefersDark)
    if (doc) applyTheme(doc, state.effective)
  }

  function start() {
    media = matchMedia?.('(prefers-color-scheme: dark)') ?? null
    media?.addEventListener?.('change', refresh)
    refresh()
  }

  function stop() {
    media?.removeEventListener?.('change', refresh)
  }

  function choose(theme) {
    storeTheme(storage, theme)
    state.choice = readTheme({ getItem: () => theme })
    refresh()
  }

  return { state, start, stop, choose }
}
