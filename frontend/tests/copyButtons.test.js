import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useCopyButtons } from '../src/lib/copyButtons.js'
import { copyLabel } from '../src/lib/platformText.js'

describe('useCopyButtons', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('says 已复制 only for the text the clipboard took, and goes back after a moment', async () => {
    const written = []
    const { copy, stateOf } = useCopyButtons(async (t) => written.push(t))
    await copy('corvalet codex')
    expect(written).toEqual(['corvalet codex'])
    expect(copyLabel(stateOf('corvalet codex'))).toBe('已复制')
    expect(copyLabel(stateOf('corvalet claude'))).toBe('复制')
    vi.advanceTimersByTime(1500)
    expect(stateOf('corvalet codex')).toBe('')
  })

  it('says 复制失败, never 已复制, when the clipboard refuses, for longer', async () => {
    const { copy, stateOf } = useCopyButtons(() => Promise.reject(new Error('denied')))
    await copy('sudoedit /etc/claude-code/managed-settings.json')
    expect(copyLabel(stateOf('sudoedit /etc/claude-code/managed-settings.json'))).toBe('复制失败')
    vi.advanceTimersByTime(1500)
    expect(stateOf('sudoedit /etc/claude-code/managed-settings.json')).toBe('failed')
    vi.advanceTimersByTime(1500)
    expect(stateOf('sudoedit /etc/claude-code/managed-settings.json')).toBe('')
  })

  it('a later copy is not cleared by the earlier one’s timer', async () => {
    const { copy, stateOf } = useCopyButtons(async () => {})
    await copy('a')
    vi.advanceTimersByTime(1000)
    await copy('b')
    vi.advanceTimersByTime(1000)
    expect(stateOf('b')).toBe('ok')
    expect(stateOf('a')).toBe('')
  })
})
