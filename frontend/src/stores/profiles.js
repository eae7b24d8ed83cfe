// Which profile each tool runs on, the picker rows built from it, switching (one switch at a time
// across both tools), deleting a custom configuration, and each key row's balance.

import { computed, reactive } from 'vue'
import { errorText } from '../bridge.js'
import { balanceNeedsAsk, balanceView } from '../lib/balance.js'
import { buildPickerOptions, currentProfileId, KEY_PREFIX, toolOptions } from '../lib/picker.js'

export function createProfiles({ bridge, account, lines, toast, confirm, now = () => Date.now() }) {
  const state = reactive({
    profileState: { current: {}, profiles: [] },
    switching: {}, // tool → profile id being switched to
    balances: {}, // key text → {state: 'loading'|'ready'|'error', summary, at}
  })

  const options = computed(() =>
    buildPickerOptions(account.state.keys, state.profileState.profiles, lines.state.activeName),
  )
  const anySwitching = computed(() => Object.keys(state.switching).length > 0)

  function setProfileState(ps) {
    if (!ps || typeof ps !== 'object' || Array.isArray(ps)) return
    state.profileState = {
      current: ps.current && typeof ps.current === 'object' ? ps.current : {},
      profiles: Array.isArray(ps.profiles) ? ps.profiles : [],
    }
  }

  async function load() {
    try {
      setProfileState(await bridge.GetProfileState())
    } catch {
      // Keeps the last state.
    }
  }

  function current(tool) {
    return currentProfileId(state.profileState, tool)
  }

  function rowsFor(tool) {
    return toolOptions(options.value, tool)
  }

  async function select(tool, option) {
    if (anySwitching.value || !option || option.disabled || current(tool) === option.id) return
    state.switching = { ...state.switching, [tool]: option.id }
    try {
      if (option.id.startsWith(KEY_PREFIX) && option.keyText) {
        const keyId = option.keyId || option.id.slice(KEY_PREFIX.length)
        await bridge.SwitchAppToKey(tool, keyId, option.keyName, option.keyText)
      } else {
        await bridge.SwitchAppProfile(tool, option.id)
      }
    } catch (err) {
      toast.show(errorText(err) || '切换失败', { kind: 'danger' })
    } finally {
      const next = { ...state.switching }
      delete next[tool]
      state.switching = next
      await Promise.all([load(), lines.loadActive()])
    }
  }

  async function removeCustom(option) {
    const yes = await confirm.ask({
      title: `删除自定义配置「${option.label}」？`,
      body: '该配置的全文内容会被删除，此操作无法撤销。当前正在使用它的应用需要先切回官方或其他配置。',
      confirmLabel: '删除',
      color: 'danger',
    })
    if (!yes) return
    try {
      await bridge.RemoveCustomConfig(option.id)
    } catch (err) {
      toast.show(errorText(err) || '删除自定义配置失败', { kind: 'danger' })
    }
    await load()
  }

  // Asks the balance of every key row once (failed answers again after five minutes, or all of
  // them when forced by the refresh button).
  function loadBalances(force = false) {
    const texts = new Set(options.value.filter((o) => o.keyText).map((o) => o.keyText))
    for (const text of texts) {
      if (!balanceNeedsAsk(state.balances[text], now(), force)) continue
      state.balances[text] = { state: 'loading', summary: null, at: now() }
      bridge.GetUsageSummaryForKey(text).then(
        (summary) => {
          state.balances[text] = { state: 'ready', summary, at: now() }
        },
        () => {
          state.balances[text] = { state: 'error', summary: null, at: now() }
        },
      )
    }
  }

  function balanceFor(option) {
    const entry = option.keyText ? state.balances[option.keyText] : null
    if (!entry || entry.state !== 'ready') return null
    return balanceView(entry.summary, account.state.features.toast_thresholds)
  }

  return { state, options, anySwitching, setProfileState, load, current, rowsFor, select, removeCustom, loadBalances, balanceFor }
}
