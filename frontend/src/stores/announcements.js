// The service's announcements, shared by the bell, the banner on the main screen and the
// announcement dialog. It lives as long as the page: the forced dialog opens at most once per page
// life, and a dismissed banner stays dismissed only while its announcement is unread.

import { computed, reactive } from 'vue'

const CLOSED = Object.freeze({ open: false, mode: 'none', id: null })

export function createAnnouncements({ bridge, log = (...a) => console.warn(...a) }) {
  const state = reactive({
    error: '',
    list: [],
    unreadCount: 0,
    unreadImportantCount: 0,
    dismissedId: null,
    forceShown: false,
    dialog: { ...CLOSED },
  })
  let started = false

  const unread = computed(() => state.list.filter((a) => a && a.is_read === false))
  const banner = computed(() => unread.value.find((a) => a.id !== state.dismissedId) ?? null)
  const detail = computed(() =>
    state.dialog.mode === 'detail' ? (state.list.find((a) => a.id === state.dialog.id) ?? null) : null,
  )
  const error = computed(() => state.error)

  function count(value) {
    return Number.isFinite(value) ? value : 0
  }

  function applyAnnouncements(answer) {
    const list = answer && typeof answer === 'object' ? answer : {}
    state.error = typeof list.error === 'string' ? list.error : ''
    state.list = Array.isArray(list.announcements) ? list.announcements : []
    state.unreadCount = count(list.unread_count)
    state.unreadImportantCount = count(list.unread_important_count)
    if (state.dismissedId !== null && !unread.value.some((a) => a.id === state.dismissedId)) state.dismissedId = null
    if (!state.forceShown && state.unreadImportantCount > 0) {
      state.forceShown = true
      state.dialog = { open: true, mode: 'force', id: null }
    }
  }

  async function loadAnnouncements() {
    try {
      applyAnnouncements(await bridge.GetAnnouncements())
    } catch (err) {
      log('corvalet: announcements could not be read', err)
    }
  }

  // Called by every component that shows announcements; only the first call subscribes and loads.
  function start() {
    if (started) return
    started = true
    bridge.on('announcements-updated', applyAnnouncements)
    loadAnnouncements()
  }

  function openDetail(id) {
    state.dialog = { open: true, mode: 'detail', id }
    bridge.MarkAnnouncementsRead([id]).catch((err) => log('corvalet: announcement not marked read', err))
  }

  function closeModal() {
    state.dialog = { ...CLOSED }
  }

  async function markAllRead() {
    const ids = unread.value.map((a) => a.id)
    if (ids.length === 0) {
      closeModal()
      return
    }
    try {
      await bridge.MarkAnnouncementsRead(ids)
    } catch (err) {
      log('corvalet: announcements not marked read', err)
    } finally {
      closeModal()
    }
  }

  function dismissBanner() {
    if (banner.value) state.dismissedId = banner.value.id
  }

  // What the bell's refresh and "全部标记已读" run for announcements.
  async function refresh() {
    await bridge.RefreshAnnouncements()
    await loadAnnouncements()
  }

  return { state, unread, banner, detail, error, start, applyAnnouncements, loadAnnouncements, openDetail, closeModal, markAllRead, dismissBanner, refresh }
}
