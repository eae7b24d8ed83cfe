// The signed-in account as the page sees it: connection state, e-mail, the selected key and the
// account's key list, the features, and the errors of the status events and of sign-in.

import { reactive } from 'vue'
import { DEFAULT_THRESHOLDS } from '../lib/balance.js'

export const DEFAULT_FEATURES = Object.freeze({
  usage_card_enabled: true,
  toast_thresholds: DEFAULT_THRESHOLDS,
})

export function createAccount({ bridge }) {
  const state = reactive({
    connState: 'idle',
    errorMessage: '',
    substatus: '',
    email: '',
    keyName: '',
    keyText: '',
    keys: [],
    features: { ...DEFAULT_FEATURES },
    loginError: '',
  })

  function keyTextByName(name) {
    if (!name) return ''
    const key = state.keys.find((k) => k && k.name === name)
    return typeof key?.key === 'string' ? key.key : ''
  }

  // Replaces the key list and finds the selected key's text again by its name.
  function setKeys(list) {
    if (!Array.isArray(list)) return
    state.keys = list
    const text = keyTextByName(state.keyName)
    if (text) state.keyText = text
  }

  // The usage question lets the back end watch the balance for its notices; its answer is not shown.
  async function usageCheck() {
    if (!state.keyText && !state.keyName) return
    try {
      await bridge.GetUsageSummary()
    } catch {
      // Background question: failures are not shown.
    }
  }

  async function loadFeatures() {
    try {
      const f = await bridge.GetFeatures()
      if (f && typeof f === 'object') {
        state.features = {
          usage_card_enabled: f.usage_card_enabled !== false,
          toast_thresholds: { ...DEFAULT_THRESHOLDS, ...(f.toast_thresholds ?? {}) },
        }
      }
    } catch {
      // Keeps the defaults.
    }
  }

  // The cached list first, then the site's in the background; each answer replaces the list.
  function reloadKeyList() {
    const cached = bridge.GetCachedKeys().then(setKeys, () => {})
    const fetched = bridge.FetchKeys().then(setKeys, () => {})
    return Promise.all([cached, fetched])
  }

  function clearSession() {
    state.email = ''
    state.keyName = ''
    state.keyText = ''
    state.keys = []
  }

  return { state, setKeys, keyTextByName, usageCheck, loadFeatures, reloadKeyList, clearSession }
}
