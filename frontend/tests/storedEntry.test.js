import { describe, expect, it } from 'vitest'
import { readEntry, removeEntry, writeEntry } from '../src/lib/storedEntry.js'

function storage(entries = {}, { failWrites = false } = {}) {
  const map = new Map(Object.entries(entries))
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => {
      if (failWrites) throw new Error('QuotaExceededError')
      map.set(k, String(v))
    },
    removeItem: (k) => {
      if (failWrites) throw new Error('read-only')
      map.delete(k)
    },
  }
}

describe('stored entries under a changed name', () => {
  it.each([
    ['only the current name', { now: 'a' }, 'a', { now: 'a' }],
    ['only the earlier name: moved', { was: 'b' }, 'b', { now: 'b' }],
    ['both: the current one wins, the earlier stays', { now: 'a', was: 'b' }, 'a', { now: 'a', was: 'b' }],
    ['neither', {}, null, {}],
    ['an empty value is a value', { now: '' , was: 'b' }, '', { now: '', was: 'b' }],
  ])('%s', (name, entries, want, after) => {
    const s = storage(entries)
    expect(readEntry(s, 'now', 'was')).toBe(want)
    expect(Object.fromEntries(s.map)).toEqual(after)
  })

  it('keeps reading the earlier name while the move cannot be written', () => {
    const s = storage({ was: 'b' }, { failWrites: true })
    expect(readEntry(s, 'now', 'was')).toBe('b')
    expect(readEntry(s, 'now', 'was')).toBe('b')
    expect(Object.fromEntries(s.map)).toEqual({ was: 'b' })
  })

  it('writes under the current name and drops the earlier one', () => {
    const s = storage({ was: 'old' })
    writeEntry(s, 'now', 'new', 'was')
    expect(Object.fromEntries(s.map)).toEqual({ now: 'new' })
    removeEntry(s, 'now', 'was')
    expect(s.map.size).toBe(0)
  })

  it('does nothing without storage or when it throws', () => {
    const throwing = { getItem: () => { throw new Error('denied') }, setItem: () => { throw new Error('denied') }, removeItem: () => { throw new Error('denied') } }
    expect(readEntry(undefined, 'now', 'was')).toBe(null)
    expect(readEntry(throwing, 'now', 'was')).toBe(null)
    expect(() => writeEntry(throwing, 'now', 'x', 'was')).not.toThrow()
    expect(() => removeEntry(throwing, 'now', 'was')).not.toThrow()
  })
})
