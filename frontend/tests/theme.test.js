import { describe, expect, it } from 'vitest'
import {
  applyTheme,
  EARLIER_THEME_STORAGE_KEY,
  effectiveTheme,
  readTheme,
  storeTheme,
  THEME_STORAGE_KEY,
} from '../src/theme.js'

function storage(value, key = THEME_STORAGE_KEY) {
  const map = new Map(value === undefined ? [] : [[key, value]])
  return {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, v),
    removeItem: (k) => map.delete(k),
    map,
  }
}

describe('theme', () => {
  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['auto', 'auto'],
    [undefined, 'auto'],
    ['Dark', 'auto'],
    ['blue', 'auto'],
  ])('reads %s as %s', (stored, want) => {
    expect(readTheme(storage(stored))).toBe(want)
  })

  it('keeps a choice stored under the earlier name', () => {
    const s = storage('light', EARLIER_THEME_STORAGE_KEY)
    expect(readTheme(s)).toBe('light')
    expect(s.map.get(THEME_STORAGE_KEY)).toBe('light')
    expect(s.map.has(EARLIER_THEME_STORAGE_KEY)).toBe(false)
    storeTheme(s, 'dark')
    expect(readTheme(s)).toBe('dark')
  })

  it('reads auto when storage throws', () => {
    expect(readTheme({ getItem: () => { throw new Error('x') } })).toBe('auto')
  })

  it('stores only known themes', () => {
    const s = storage()
    storeTheme(s, 'sepia')
    expect(s.map.has(THEME_STORAGE_KEY)).toBe(false)
    storeTheme(s, 'light')
    expect(s.map.get(THEME_STORAGE_KEY)).toBe('light')
  })

  it.each([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['auto', true, 'dark'],
    ['auto', false, 'light'],
  ])('%s with dark preference %s is %s', (theme, prefersDark, want) => {
    expect(effectiveTheme(theme, prefersDark)).toBe(want)
  })

  it('sets the class and the backgrounds', () => {
    const classes = new Set(['theme-light'])
    const doc = {
      documentElement: {
        classList: { toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)) },
        style: {},
      },
      body: { style: {} },
    }
    applyTheme(doc, 'dark')
    expect([...classes]).toEqual(['theme-dark'])
    expect(doc.documentElement.style.background).toBe('#0e1124')
    expect(doc.body.style.background).toBe('#0e1124')
    applyTheme(doc, 'light')
    expect([...classes]).toEqual(['theme-light'])
    expect(doc.body.style.background).toBe('#f6f9fc')
  })
})
