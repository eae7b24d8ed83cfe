import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createToast, TOAST_MS } from '../src/stores/toast.js'

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('hides a message after its duration', () => {
    const t = createToast()
    t.show('一条消息')
    vi.advanceTimersByTime(TOAST_MS.normal - 1)
    expect(t.state.current?.message).toBe('一条消息')
    vi.advanceTimersByTime(1)
    expect(t.state.current).toBeNull()
  })

  it('restarts the timer when a new message replaces the old one', () => {
    const t = createToast()
    t.show('第一条', { duration: TOAST_MS.lineSwitch })
    vi.advanceTimersByTime(15_000)
    t.show('第二条', { duration: TOAST_MS.lineWarning })
    vi.advanceTimersByTime(TOAST_MS.lineWarning - 1)
    expect(t.state.current?.message).toBe('第二条')
    vi.advanceTimersByTime(1)
    expect(t.state.current).toBeNull()
  })

  it('shows failures as title: text for six seconds, without the Error prefix', () => {
    const t = createToast()
    t.failure('切换线路失败', new Error('Error: 不认识这条线路'))
    expect(t.state.current).toMatchObject({ message: '切换线路失败: 不认识这条线路', kind: 'danger' })
    vi.advanceTimersByTime(TOAST_MS.failure)
    expect(t.state.current).toBeNull()
  })

  it('runs an action only while its own message is shown', async () => {
    const t = createToast()
    const run = vi.fn()
    const id = t.show('已切换', { action: { label: '撤销', run } })
    t.show('另一条')
    await t.runAction(id)
    expect(run).not.toHaveBeenCalled()
    expect(t.state.current?.action).toBeNull()

    const again = t.show('已切换', { action: { label: '撤销', run } })
    await t.runAction(again)
    expect(run).toHaveBeenCalledTimes(1)
    expect(t.state.current).toBeNull()
  })

  it('a closed message leaves no timer that hides the next one early', () => {
    const t = createToast()
    t.show('a')
    vi.advanceTimersByTime(7000)
    t.close()
    t.show('b')
    vi.advanceTimersByTime(7000)
    expect(t.state.current?.message).toBe('b')
  })
})
