// The service's lines as the page shows them: the active line (header chip, settings), the
// user's choice between automatic selection and a pinned line, the health view, and the toasts of
// the line events, which appear on every screen.

import { reactive } from 'vue'
import { errorText } from '../bridge.js'
import { preferenceMessage, reprobeMessage, switchedMessage, undoMessage } from '../lib/lineTexts.js'
import { TOAST_MS } from './toast.js'

export function createLines({ bridge, toast, setTimer = globalThis.setTimeout, isSettingsShown = () => false }) {
  const state = reactive({
    activeName: '',
    activeURL: '',
    options: [],
    pinned: '',
    health: null,
    span: '2h',
    applying: null, // URL being applied; '' for the automatic row; null when idle
    reprobing: false,
  })

  async function loadActive() {
    try {
      const st = await bridge.GetActiveEndpoint()
      if (st && typeof st === 'object') {
        state.activeName = st.name ?? ''
        if (st.url) state.activeURL = st.url
      }
    } catch {
      // Keeps what is shown.
    }
  }

  async function loadSettings() {
    try {
      const s = await bridge.GetEndpointSettings()
      if (s && typeof s === 'object') {
        state.options = Array.isArray(s.options) ? s.options : []
        state.pinned = s.pinned ?? ''
        state.activeURL = s.active_url ?? state.activeURL
        const active = state.options.find((o) => o.url === state.activeURL)
        if (active?.name) state.activeName = active.name
      }
    } catch (err) {
      console.warn('corvalet: line settings not loaded:', errorText(err))
    }
  }

  async function loadHealth() {
    const span = state.span
    try {
      const h = await bridge.GetLineHealth(span)
      if (h && typeof h === 'object' && span === state.span) state.health = h
    } catch {
      // The previous view stays.
    }
  }

  function busy() {
    return state.applying !== null || state.reprobing
  }

  // Pins a line, or turns automatic selection on with an empty URL.
  async function choose(url) {
    if (busy()) return
    if (url && url === state.pinned) return
    state.applying = url
    try {
      const answer = await bridge.SetEndpointPreference(url)
      state.pinned = url
      loadHealth()
      if (answer?.name !== undefined) state.activeName = answer.name
      if (answer?.url) state.activeURL = answer.url
      toast.show(preferenceMessage(answer, url), { kind: 'warn', duration: TOAST_MS.normal })
    } catch (err) {
      toast.failure('切换线路失败', err)
      loadSettings()
    } finally {
      state.applying = null
    }
  }

  async function reprobe() {
    if (busy()) return
    state.reprobing = true
    try {
      const answer = await bridge.ReprobeEndpoints()
      if (answer?.name) state.activeName = answer.name
      if (answer?.url) state.activeURL = answer.url
      await Promise.all([loadSettings(), loadHealth()])
      toast.show(reprobeMessage(answer), { kind: 'warn', duration: TOAST_MS.normal })
    } catch (err) {
      toast.failure('检测线路失败', err)
    } finally {
      setTimer(() => {
        state.reprobing = false
      }, 400)
    }
  }

  function setSpan(span) {
    if (span === state.span) return
    state.span = span
    loadHealth()
  }

  async function undo() {
    try {
      const sw = await bridge.UndoLineSwitch()
      if (sw?.to_name) {
        state.activeName = sw.to_name
        if (sw.to_url) state.activeURL = sw.to_url
        toast.show(undoMessage(sw.to_name), { kind: 'warn', duration: TOAST_MS.normal })
        loadSettings()
        loadHealth()
      }
    } catch (err) {
      toast.show(errorText(err) || '撤销失败', { kind: 'danger', duration: TOAST_MS.normal })
    }
  }

  function onHealthUpdated() {
    if (isSettingsShown()) loadHealth()
  }

  function onRoutingWarning(payload) {
    if (payload && typeof payload.message === 'string' && payload.message) {
      toast.show(payload.message, { kind: 'warn', duration: TOAST_MS.lineWarning })
    }
  }

  function onSwitched(sw) {
    if (!sw || !sw.to_name) return
    state.activeName = sw.to_name
    if (sw.to_url) state.activeURL = sw.to_url
    if (isSettingsShown()) loadHealth()
    const action = sw.can_undo === true ? { label: '撤销', run: undo } : null
    toast.show(switchedMessage(sw), { kind: 'warn', duration: TOAST_MS.lineSwitch, action })
  }

  return { state, loadActive, loadSettings, loadHealth, choose, reprobe, setSpan, undo, busy, onHealthUpdated, onRoutingWarning, onSwitched }
}
