import { describe, expect, it } from 'vitest'
import { createAnnouncements } from '../src/stores/announcements.js'

function fakeBridge(answers = {}) {
  const calls = []
  const handlers = {}
  const bridge = {
    calls,
    emit: (name, payload) => handlers[name]?.(payload),
    on: (name, fn) => {
      handlers[name] = fn
      return () => delete handlers[name]
    },
  }
  for (const m of ['GetAnnouncements', 'MarkAnnouncementsRead', 'RefreshAnnouncements']) {
    bridge[m] = async (...args) => {
      calls.push([m, ...args])
      const a = answers[m]
      if (a instanceof Error) throw a
      return typeof a === 'function' ? a(...args) : a
    }
  }
  return bridge
}

const ann = (id, fields = {}) => ({ id, title: `公告${id}`, content: '', priority: 'normal', is_read: false, ...fields })
const list = (announcements, important = 0) => ({
  announcements,
  unread_count: announcements.filter((a) => !a.is_read).length,
  unread_important_count: important,
})

describe('announcements store', () => {
  it('opens the forced dialog once per page life', () => {
    const s = createAnnouncements({ bridge: fakeBridge(), log: () => {} })
    s.applyAnnouncements(list([ann(1, { priority: 'important' })], 1))
    expect(s.state.dialog).toEqual({ open: true, mode: 'force', id: null })
    s.closeModal()
    s.applyAnnouncements(list([ann(1, { priority: 'important' })], 1))
    expect(s.state.dialog.open).toBe(false)
  })

  it('takes missing fields as empty and keeps the error', () => {
    const s = createAnnouncements({ bridge: fakeBridge(), log: () => {} })
    s.applyAnnouncements({ error: '公告刷新失败，请稍后重试' })
    expect(s.state.list).toEqual([])
    expect(s.state.unreadCount).toBe(0)
    expect(s.error.value).toBe('公告刷新失败，请稍后重试')
    expect(s.state.dialog.open).toBe(false)
  })

  it('keeps a dismissed banner away only while its announcement is unread', () => {
    const s = createAnnouncements({ bridge: fakeBridge(), log: () => {} })
    s.applyAnnouncements(list([ann(1, { is_read: true }), ann(2), ann(3)]))
    expect(s.banner.value.id).toBe(2)
    s.dismissBanner()
    expect(s.banner.value.id).toBe(3)
    s.applyAnnouncements(list([ann(2), ann(3)]))
    expect(s.banner.value.id).toBe(3)
    s.applyAnnouncements(list([ann(2, { is_read: true }), ann(3)]))
    expect(s.state.dismissedId).toBeNull()
    s.applyAnnouncements(list([ann(2), ann(3)]))
    expect(s.banner.value.id).toBe(2)
  })

  it('marks every unread announcement and closes the dialog even when marking fails', async () => {
    const bridge = fakeBridge({ MarkAnnouncementsRead: new Error('网络错误') })
    const s = createAnnouncements({ bridge, log: () => {} })
    s.applyAnnouncements(list([ann(1, { priority: 'important' }), ann(2, { is_read: true }), ann(3)], 1))
    await s.markAllRead()
    expect(bridge.calls).toEqual([['MarkAnnouncementsRead', [1, 3]]])
    expect(s.state.dialog.open).toBe(false)
  })

  it('subscribes and loads once, whoever starts it', async () => {
    const bridge = fakeBridge({ GetAnnouncements: list([ann(7)]) })
    const s = createAnnouncements({ bridge, log: () => {} })
    s.start()
    s.start()
    await Promise.resolve()
    expect(bridge.calls).toEqual([['GetAnnouncements']])
    bridge.emit('announcements-updated', list([ann(8)]))
    expect(s.state.list.map((a) => a.id)).toEqual([8])
  })
})
