// The configuration editor: a custom configuration to add or edit, or the file of a tool that
// runs on a service key ("key" mode, which saves only the user's own changes).

import { computed, reactive } from 'vue'
import { errorText } from '../bridge.js'
import { formatJson } from '../lib/jsonFormat.js'

function listOf(value) {
  return Array.isArray(value) ? value : []
}

export function createEditor({ bridge, onSaved = () => {} }) {
  const state = reactive({
    open: false,
    mode: 'add',
    tool: '',
    id: '',
    profileId: '',
    name: '',
    tabs: [],
    active: 0,
    loading: false,
    saving: false,
    error: '',
    remarks: null, // {renameError, ignored: [{path, key}]} after a key-mode save with remarks
  })
  let generation = 0

  const canSave = computed(
    () =>
      !state.loading &&
      !state.saving &&
      state.name.trim() !== '' &&
      state.tabs.length > 0 &&
      state.tabs.every((t) => t.text.trim() !== ''),
  )

  function files() {
    return Object.fromEntries(state.tabs.map((t) => [t.path, t.text]))
  }

  async function load(gen) {
    try {
      if (state.mode === 'key') {
        const cfg = await bridge.GetKeyProfileConfig(state.profileId, state.tool)
        if (gen !== generation) return
        state.name = cfg?.name ?? ''
        state.tabs = listOf(cfg?.files).map((f) => ({
          path: f.path,
          language: f.language ?? '',
          text: f.text ?? '',
          managed: listOf(f.managed),
          yours: listOf(f.yours),
          removed: listOf(f.removed),
          disk: listOf(f.disk),
        }))
      } else {
        const templates = listOf(await bridge.GetCustomConfigTemplates(state.tool))
        if (gen !== generation) return
        let stored = {}
        if (state.mode === 'edit') {
          const detail = await bridge.GetCustomConfig(state.id)
          if (gen !== generation) return
          if (detail?.name) state.name = detail.name
          stored = detail?.files && typeof detail.files === 'object' ? detail.files : {}
        }
        state.tabs = templates.map((t) => ({
          path: t.path,
          language: t.language ?? '',
          text: typeof stored[t.path] === 'string' ? stored[t.path] : (t.template ?? ''),
          managed: [],
          yours: [],
          removed: [],
          disk: [],
        }))
      }
      state.active = 0
    } catch (err) {
      if (gen === generation) state.error = errorText(err) || '读取配置失败'
    } finally {
      if (gen === generation) state.loading = false
    }
  }

  // mode "add" (tool), "edit" (tool, id, label) or "key" (tool, profileId).
  function open({ mode, tool, id = '', label = '', profileId = '' }) {
    bridge.EnterWideMode().catch(() => {})
    generation++
    Object.assign(state, {
      open: true,
      mode,
      tool,
      id,
      profileId,
      name: mode === 'edit' ? label : '',
      tabs: [],
      active: 0,
      loading: true,
      saving: false,
      error: '',
      remarks: null,
    })
    load(generation)
  }

  function finish() {
    generation++
    state.open = false
    state.remarks = null
    bridge.ExitWideMode().catch(() => {})
  }

  // "取消" or a click outside; refused while saving or while the remarks are shown.
  function close() {
    if (!state.open || state.saving || state.remarks) return false
    finish()
    return true
  }

  function format() {
    const tab = state.tabs[state.active]
    if (!tab) return
    const result = formatJson(tab.text)
    if (result.ok) {
      tab.text = result.text
      state.error = ''
    } else {
      state.error = `无法格式化：${tab.path} 目前不是合法的 JSON（${result.error}）`
    }
  }

  function report(newId) {
    finish()
    onSaved(newId)
  }

  async function save() {
    if (!canSave.value) return
    state.saving = true
    state.error = ''
    const name = state.name.trim()
    const payload = files()
    try {
      await bridge.ValidateCustomConfig(state.tool, payload)
      if (state.mode === 'key') {
        const result = await bridge.SaveKeyProfileConfig(state.profileId, state.tool, name, payload)
        const ignored = listOf(result?.ignored)
        if (ignored.length > 0 || result?.rename_error) {
          state.remarks = { renameError: result?.rename_error ?? '', ignored }
          return
        }
        report()
      } else if (state.mode === 'edit') {
        await bridge.UpdateCustomConfig(state.id, state.tool, name, payload, '', '')
        report()
      } else {
        const newId = await bridge.AddCustomConfig(state.tool, name, payload, '', '')
        report(newId)
      }
    } catch (err) {
      state.error = errorText(err) || '保存失败,请重试'
    } finally {
      state.saving = false
    }
  }

  // "知道了" on the remarks panel reports the save.
  function acknowledge() {
    if (state.remarks) report()
  }

  return { state, canSave, open, close, format, save, acknowledge }
}
