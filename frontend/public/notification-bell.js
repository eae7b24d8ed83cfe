// The notification bell: a trigger with the unread count, a small message centre with the
// account's notifications and the site's announcements, and a toast for fresh notifications.
//
// A plain script of its own, loaded by the page document before the page code. It builds its
// elements only through the framework's element builder (no inline handlers, no HTML strings), so
// nothing a notification says can become markup. The page calls the factory once:
//
//   CorvaletCreateNotificationBell({ h, ref, onMounted, onUnmounted, announcements,
//                                    announcementError, refreshAnnouncements, bridge })
//
// and gets the component CorvaletNotificationBell.
;(function (root) {
  'use strict'

  const TOAST_MS = 8000
  const SEEN_LIMIT = 1000
  const NOTICE_FOOT = '在线时约每 15 秒同步 · 余额 5 元提醒、2 元紧急提醒 · 人民币。'
  const ANNOUNCE_FOOT = '公告与网站已读状态同步，最多显示最近 20 条。'

  // The items of one load that pop up: unread, not seen before, and marked new by the back end, or,
  // once an earlier load has succeeded and this one may show toasts, any unread unseen item.
  function freshItems(items, seen, { showToast, loaded }) {
    return items.filter((it) => !it.is_read && !seen.has(it.id) && (it.is_new || (showToast && loaded)))
  }

  // The toast's text under the title: the first fresh item's body, and how many more there are.
  function toastBody(fresh) {
    const body = fresh[0]?.body ?? ''
    if (fresh.length < 2) return body
    return `${body} 另有 ${fresh.length - 1} 条新通知，请查看消息中心。`
  }

  // The seen set after a load: every item's id added; past the limit only the current ids remain.
  function nextSeen(seen, items) {
    const next = new Set(seen)
    for (const it of items) next.add(it.id)
    return next.size > SEEN_LIMIT ? new Set(items.map((it) => it.id)) : next
  }

  function badgeText(n) {
    if (!(n > 0)) return ''
    return n > 99 ? '99+' : String(n)
  }

  // "created_at" in local time, two-digit month, day, hour and minute; an invalid date shows nothing.
  function formatTime(text) {
    const date = new Date(text)
    if (typeof text !== 'string' || text === '' || Number.isNaN(date.getTime())) return ''
    return date.toLocaleString('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false })
  }

  function messageOf(err) {
    const text = err && typeof err.message === 'string' ? err.message : typeof err === 'string' ? err : ''
    return text.replace(/^Error: \s*/, '')
  }

  const BELL_PATHS = ['M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9', 'M10.3 21a1.94 1.94 0 0 0 3.4 0']

  function createBell({ h, ref, onMounted, onUnmounted, announcements, announcementError, refreshAnnouncements, bridge }) {
    const icon = (paths, size) =>
      h(
        'svg',
        { class: 'cvb-icon', width: size, height: size, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true', focusable: 'false' },
        paths.map((d) => h('path', { d })),
      )

    return {
      name: 'CorvaletNotificationBell',
      setup() {
        const open = ref(false)
        const tab = ref('notices')
        const feed = ref({ items: [], unread_count: 0 })
        const busy = ref(false)
        const error = ref('')
        const toast = ref(null)
        const box = ref(null)

        let live = true
        let epoch = 0
        let requests = 0
        let loaded = false
        let seen = new Set()
        let toastTimer = null
        const unsubscribe = []

        function hideToast() {
          if (toastTimer !== null) clearTimeout(toastTimer)
          toastTimer = null
          toast.value = null
        }

        function showToast(item) {
          if (toastTimer !== null) clearTimeout(toastTimer)
          toast.value = item
          toastTimer = setTimeout(() => {
            toastTimer = null
            toast.value = null
          }, TOAST_MS)
        }

        async function load(withToast = false) {
          const myEpoch = epoch
          const myRequest = ++requests
          const current = () => live && myEpoch === epoch && myRequest === requests
          let answer
          try {
            answer = await bridge.GetNotifications()
          } catch {
            if (current()) error.value = '无法读取通知，请重试'
            return
          }
          if (!current()) return
          const items = Array.isArray(answer?.items) ? answer.items : []
          const fresh = freshItems(items, seen, { showToast: withToast, loaded })
          if (fresh.length > 0) {
            showToast({ title: fresh[0].title, body: toastBody(fresh) })
            bridge.AcknowledgeNotificationAlerts(fresh.map((it) => it.id)).catch(() => {})
          }
          seen = nextSeen(seen, items)
          loaded = true
          feed.value = { ...answer, items }
          error.value = ''
        }

        async function refresh() {
          if (busy.value) return
          busy.value = true
          error.value = ''
          const notices = bridge.RefreshNotifications().then(
            async () => {
              await load()
              return true
            },
            async () => {
              await load()
              return false
            },
          )
          const announced = refreshAnnouncements().then(
            () => true,
            () => false,
          )
          const [noticesOk, announcedOk] = await Promise.all([notices, announced])
          const warnings = []
          if (!noticesOk) warnings.push('通知同步失败，保留已有通知')
          if (!announcedOk) warnings.push('公告暂时无法刷新，余额通知仍可查看')
          if (warnings.length > 0) error.value = warnings.join('；')
          busy.value = false
        }

        function reset() {
          epoch++
          loaded = false
          seen = new Set()
          feed.value = { items: [], unread_count: 0 }
          hideToast()
          open.value = false
          load()
        }

        async function markNotices(ids) {
          try {
            await bridge.MarkNotificationsRead(ids)
          } catch (err) {
            error.value = messageOf(err) || '操作失败，请重试'
            return
          }
          await load()
        }

        async function markAll() {
          if (tab.value === 'notices') {
            await markNotices(feed.value.items.filter((it) => !it.is_read).map((it) => it.id))
            return
          }
          try {
            await bridge.MarkAnnouncementsRead(announcements.unread.value.map((a) => a.id))
            await refreshAnnouncements()
          } catch {
            error.value = '公告标记失败，请稍后重试'
          }
        }

        function toggle() {
          open.value = !open.value
          if (open.value) load()
        }

        function onDocumentClick(ev) {
          if (open.value && box.value && !box.value.contains(ev.target)) open.value = false
        }

        function onKey(ev) {
          if (ev.key !== 'Escape') return
          open.value = false
          hideToast()
        }

        onMounted(() => {
          load()
          document.addEventListener('click', onDocumentClick)
          document.addEventListener('keydown', onKey)
          unsubscribe.push(bridge.on('notifications-updated', () => load(true)))
          unsubscribe.push(bridge.on('status', reset))
        })

        onUnmounted(() => {
          live = false
          epoch++
          hideToast()
          for (const off of unsubscribe.splice(0)) off()
          document.removeEventListener('click', onDocumentClick)
          document.removeEventListener('keydown', onKey)
        })

        function tabButton(id, label, unread) {
          const selected = tab.value === id
          return h(
            'button',
            {
              type: 'button',
              role: 'tab',
              class: ['cvb-tab', selected && 'is-selected'],
              'aria-selected': selected ? 'true' : 'false',
              onClick: () => {
                tab.value = id
              },
            },
            unread ? `${label} · ${unread}` : label,
          )
        }

        function item(entry, notice) {
          const unread = !entry.is_read
          const children = [
            h('span', { class: 'cvb-item-head' }, [
              h('span', { class: 'cvb-item-title' }, String(entry.title ?? '')),
              h('span', { class: 'cvb-item-time' }, formatTime(entry.created_at)),
            ]),
          ]
          if (notice && entry.body) children.push(h('span', { class: 'cvb-item-body' }, String(entry.body)))
          if (unread) children.push(h('span', { class: 'cvb-item-unread' }, '未读'))
          const onClick = notice
            ? () => markNotices([entry.id])
            : () => {
                open.value = false
                announcements.openDetail(entry.id)
              }
          return h('li', { key: `${notice ? 'n' : 'a'}-${entry.id}` }, [
            h('button', { type: 'button', class: ['cvb-item', unread && 'is-unread'], onClick }, children),
          ])
        }

        function panel() {
          const notices = tab.value === 'notices'
          const noticeUnread = Number(feed.value.unread_count) || 0
          const annUnread = Number(announcements.state.unreadCount) || 0
          const entries = notices ? feed.value.items : announcements.state.list
          const hasUnread = notices ? feed.value.items.some((it) => !it.is_read) : announcements.unread.value.length > 0
          const errorText = error.value || (notices ? (feed.value.error ?? '') : (announcementError.value ?? ''))
          let empty = '暂无通知。充值到账或余额不足时会在这里提醒。'
          if (!notices) empty = announcementError.value ? '暂时无法获取公告' : '暂无公告'
          return h('div', { class: 'cvb-panel', role: 'dialog', 'aria-label': '通知中心', 'data-testid': 'bell-panel' }, [
            h('div', { class: 'cvb-panel-head' }, [
              h('h2', { class: 'cvb-heading' }, '消息中心'),
              h('button', { type: 'button', class: 'cvb-refresh', 'aria-label': '刷新消息', disabled: busy.value, onClick: refresh }, busy.value ? '刷新中…' : '刷新'),
            ]),
            h('div', { class: 'cvb-tabs', role: 'tablist' }, [tabButton('notices', '通知', noticeUnread), tabButton('announcements', '公告', annUnread)]),
            errorText ? h('p', { class: 'cvb-error', role: 'alert', 'data-testid': 'bell-error' }, errorText) : null,
            entries.length > 0
              ? h('ul', { class: 'cvb-list', 'aria-label': notices ? '账户通知' : '站点公告' }, entries.map((e) => item(e, notices)))
              : h('p', { class: 'cvb-empty' }, empty),
            hasUnread ? h('button', { type: 'button', class: 'cvb-mark-all', onClick: markAll }, '全部标记已读') : null,
            h('p', { class: 'cvb-foot' }, notices ? NOTICE_FOOT : ANNOUNCE_FOOT),
          ])
        }

        function toastView() {
          const t = toast.value
          return h('div', { class: 'cvb-toast-host', 'aria-live': 'polite' }, [
            t
              ? h('div', { class: 'cvb-toast', role: 'status', 'data-testid': 'bell-toast' }, [
                  h('p', { class: 'cvb-toast-title' }, String(t.title ?? '')),
                  h('p', { class: 'cvb-toast-body' }, String(t.body ?? '')),
                  h('div', { class: 'cvb-toast-actions' }, [
                    h(
                      'button',
                      {
                        type: 'button',
                        class: 'cvb-toast-view',
                        onClick: () => {
                          tab.value = 'notices'
                          open.value = true
                          hideToast()
                        },
                      },
                      '查看通知',
                    ),
                    h('button', { type: 'button', class: 'cvb-toast-close', onClick: hideToast }, '关闭提醒'),
                  ]),
                ])
              : null,
          ])
        }

        return () => {
          const badge = badgeText((Number(feed.value.unread_count) || 0) + (Number(announcements.state.unreadCount) || 0))
          return h('div', { class: 'cvb', ref: box }, [
            h('button', { type: 'button', class: ['cvb-trigger', open.value && 'is-open'], title: '通知和公告', 'aria-label': '通知和公告', 'aria-expanded': open.value ? 'true' : 'false', onClick: toggle }, [
              icon(BELL_PATHS, 18),
              badge ? h('span', { class: 'cvb-badge', 'data-testid': 'bell-badge' }, badge) : null,
            ]),
            open.value ? panel() : null,
            toastView(),
          ])
        }
      },
    }
  }

  createBell.rules = Object.freeze({ freshItems, toastBody, nextSeen, badgeText, formatTime })
  root.CorvaletCreateNotificationBell = createBell
})(globalThis)
