// The page's colour theme: the user's choice ("dark", "light" or "auto", kept under
// "corvalet-theme", earlier "rf-theme") and the effective theme that "auto" resolves to from the
// system's colour-scheme preference.

import { readEntry, writeEntry } from './lib/storedEntry.js'

export const THEME_STORAGE_KEY = 'corvalet-theme'
export const EARLIER_THEME_STORAGE_KEY = 'rf-theme'
export const THEMES = Object.freeze(['dark', 'light', 'auto'])
export const BACKGROUNDS = Object.freeze({ dark: '#0e1124', light: '#f6f9fc' })

export function readTheme(storage) {
  const stored = readEntry(storage, THEME_STORAGE_KEY, EARLIER_THEME_STORAGE_KEY)
  return THEMES.includes(stored) ? stored : 'auto'
}

export function storeTheme(storage, theme) {
  if (!THEMES.includes(theme)) return
  writeEntry(storage, THEME_STORAGE_KEY, theme, EARLIER_THEME_STORAGE_KEY)
}

export function effectiveTheme(theme, prefersDark) {
  if (theme === 'dark' || theme === 'light') return theme
  return prefersDark ? 'dark' : 'light'
}

// Sets the page class and the document and body background for an effective theme.
export function applyTheme(doc, effective) {
  const root = doc.documentElement
  root.classList.toggle('theme-dark', effective === 'dark')
  root.classList.toggle('theme-light', effective === 'light')
  root.style.background = BACKGROUNDS[effective]
  if (doc.body) doc.body.style.background = BACKGROUNDS[effective]
}
