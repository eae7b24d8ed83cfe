import { beforeAll, describe, expect, it } from 'vitest'

let rules
beforeAll(async () => {
  await import('../public/notification-bell.js')
  rules = globalThis.CorvaletCreateNotificationBell.rules
})

const item = (id, fields = {}) => ({ id, title: `标题${id}`, body: `正文${id}`, is_read: false, ...fields })

describe('notification bell rules', () => {
  it.each([
    ['new unread items pop up on any load', { showToast: false, loaded: false }, ['n:1', 'n:3']],
    ['not-new items wait for a toast load after a successful one', { showToast: true, loaded: false }, ['n:1', 'n:3']],
    ['after a successful load a toast load pops up every unread unseen item', { showToast: true, loaded: true }, ['n:1', 'n:2', 'n:3']],
    ['a plain load never pops up items the back end did not mark new', { showToast: false, loaded: true }, ['n:1', 'n:3']],
  ])('%s', (_name, mode, expected) => {
    const items = [item('n:1', { is_new: true }), item('n:2'), item('n:3', { is_new: true }), item('n:4', { is_new: true, is_read: true }), item('local:5', { is_new: true })]
    const fresh = rules.freshItems(items, new Set(['local:5']), mode)
    expect(fresh.map((it) => it.id)).toEqual(expected)
  })

  it('writes one toast for several fresh items', () => {
    expect(rules.toastBody([item('n:1')])).toBe('正文n:1')
    expect(rules.toastBody([item('n:1'), item('n:2'), item('n:3')])).toBe('正文n:1 另有 2 条新通知，请查看消息中心。')
  })

  it('keeps only the current ids once the seen set passes 1000', () => {
    const old = new Set(Array.from({ length: 1000 }, (_, i) => `n:${i}`))
    expect(rules.nextSeen(old, [item('n:5')]).size).toBe(1000)
    const next = rules.nextSeen(old, [item('n:5'), item('n:2000')])
    expect([...next]).toEqual(['n:5', 'n:2000'])
  })

  it.each([
    [0, ''],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [105, '99+'],
  ])('shows %i unread as "%s"', (n, text) => {
    expect(rules.badgeText(n)).toBe(text)
  })

  it('shows nothing for an invalid time', () => {
    expect(rules.formatTime('不是时间')).toBe('')
    expect(rules.formatTime('')).toBe('')
    expect(rules.formatTime('2025-03-04T05:06:00+08:00')).toMatch(/\d\d\D\d\d\D+\d\d:\d\d/)
  })
})
